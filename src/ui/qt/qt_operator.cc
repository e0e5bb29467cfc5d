/*
 * Puts the core's messages, questions and open requests in front of the operator from any thread.
 * Inform and Ask build an OperatorMessage and pass it to OnGuiThread. OnGuiThread shows the
 * message directly on the GUI thread, or blocks the caller while RunOnGui queues it there. Once
 * shut_down_ is set, messages go to stderr and questions are answered no. The answerer_ and
 * opener_ hooks, when set, replace the message box and the desktop opener.
 */
#include "ui/qt/qt_operator.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QUrl>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>

namespace ruda::ui {
namespace {

QString ToQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QMessageBox::Icon BoxIcon(shell::Icon icon) {
  switch (icon) {
    case shell::Icon::kWarning:
      return QMessageBox::Warning;
    case shell::Icon::kError:
      return QMessageBox::Critical;
    case shell::Icon::kQuestion:
      return QMessageBox::Question;
    case shell::Icon::kInformation:
      break;
  }
  // Information also covers any value not listed in the switch.
  return QMessageBox::Information;
}

}  // namespace

QtOperator::QtOperator(QObject* parent) : QObject(parent) {}

void QtOperator::Inform(std::string_view text, std::string_view title, shell::Icon icon) {
  OnGuiThread({std::string(text), std::string(title), icon, false});
}

bool QtOperator::Ask(std::string_view text, std::string_view title) {
  return OnGuiThread({std::string(text), std::string(title), shell::Icon::kInformation, true});
}

void QtOperator::Open(std::string_view path_or_url) {
  const std::string target(path_or_url);
  auto open = [this, target] {
    if (opener_) {
      opener_(target);
      return;
    }
    // Handed to the desktop as one argument: never a command line.
    const QString text = QString::fromStdString(target);
    // Text containing "://" is treated as a URL; anything else is treated as a local path.
    const QUrl url = text.contains(QStringLiteral("://")) ? QUrl(text) : QUrl::fromLocalFile(text);
    QDesktopServices::openUrl(url);
  };
  // Nobody waits for the file browser.
  QMetaObject::invokeMethod(this, open, Qt::QueuedConnection);
}

bool QtOperator::OnGuiThread(const OperatorMessage& message) {
  if (shut_down_) {
    std::fprintf(stderr, "%s: %s\n", message.title.c_str(), message.text.c_str());
    return false;
  }
  if (QThread::currentThread() == thread()) return Show(message);
  // Shared with the queued lambda, so a late Show after an early return on shutdown still writes
  // to live memory. The answer stays false if RunOnGui gives up.
  auto answer = std::make_shared<bool>(false);
  RunOnGui([this, message, answer] { *answer = Show(message); });
  return *answer;
}

bool QtOperator::RunOnGui(std::function<void()> fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return true;
  }
  // The promise is shared for the same reason: the lambda may run after this function has returned
  // false.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  QMetaObject::invokeMethod(
      this,
      [fn = std::move(fn), done] {
        fn();
        done->set_value();
      },
      Qt::QueuedConnection);
  // A short poll, so that a teardown on the GUI thread is noticed.
  while (ran.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (shut_down_) return false;
  }
  return true;
}

bool QtOperator::Show(const OperatorMessage& message) {
  if (answerer_) return answerer_(message);
  // Parented to the active window when there is one, so it opens over it.
  QMessageBox box(BoxIcon(message.icon), ToQ(message.title), ToQ(message.text),
                  message.question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  QApplication::activeWindow());
  // Questions default to No, and a plain Ok box returns false, because only Yes counts as an
  // answer.
  if (message.question) box.setDefaultButton(QMessageBox::No);
  return box.exec() == QMessageBox::Yes;
}

}  // namespace ruda::ui
