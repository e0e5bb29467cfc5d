#pragma once

#include <string>

#include "log/run_log.h"
#include "shell/operator.h"

namespace ruda::ui {

// The console's Operator: a message becomes a run-log line and a line on stderr; questions are
// answered by a preset answer (the command line's --yes), since nobody sits at a service's console.
class HeadlessOperator final : public shell::Operator {
 public:
  explicit HeadlessOperator(bool answer = false) : answer_(answer) {}
  // Messages are also written to the run log once it exists.
  void SetRunLog(log::RunLog* run_log) { run_log_ = run_log; }

  void Inform(std::string_view text, std::string_view title, shell::Icon icon) override;
  bool Ask(std::string_view text, std::string_view title) override;
  void Open(std::string_view path_or_url) override;

 private:
  const bool answer_;
  log::RunLog* run_log_ = nullptr;
};

}  // namespace ruda::ui
