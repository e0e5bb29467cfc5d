#pragma once

// The desktop's Operator: message boxes, questions and opening folders, always on the GUI thread.
// A call from another thread is handed to the GUI thread and waits there for the answer, so the
// core may tell the operator something from any thread; the GUI thread itself never waits for
// such a thread (plug-in commands and account actions run on workers), so this cannot deadlock.
//
// Tests install an answerer: no box is shown, the answerer gets each message on the GUI thread and
// its result answers a question.

#include <QObject>
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "shell/operator.h"

namespace ruda::ui {

struct OperatorMessage {
  std::string text;
  std::string title;
  shell::Icon icon = shell::Icon::kInformation;
  bool question = false;
};

class QtOperator final : public QObject, public shell::Operator {
  Q_OBJECT

 public:
  using Answerer = std::function<bool(const OperatorMessage&)>;
  using Opener = std::function<void(const std::string&)>;

  // Create on the GUI thread.
  explicit QtOperator(QObject* parent = nullptr);

  void Inform(std::string_view text, std::string_view title, shell::Icon icon) override;
  bool Ask(std::string_view text, std::string_view title) override;
  void Open(std::string_view path_or_url) override;

  // Replaces the message boxes (tests, and the teardown once the windows are gone). GUI thread.
  void SetAnswerer(Answerer answerer) { answerer_ = std::move(answerer); }
  // Replaces opening in the desktop's default program (tests). GUI thread.
  void SetOpener(Opener opener) { opener_ = std::move(opener); }
  // The event loop has ended: from now on messages go to stderr and questions are answered No,
  // so a late caller cannot wait for a GUI thread that no longer listens. Any thread.
  void Shutdown() { shut_down_ = true; }
  // Runs fn on the GUI thread and waits until it has run. False (fn not run, or not waited for)
  // once Shutdown was called, so a worker never waits for a GUI thread that is tearing down.
  bool RunOnGui(std::function<void()> fn);

 private:
  bool Show(const OperatorMessage& message);  // GUI thread
  bool OnGuiThread(const OperatorMessage& message);

  std::atomic<bool> shut_down_{false};
  Answerer answerer_;
  Opener opener_;
};

}  // namespace ruda::ui
