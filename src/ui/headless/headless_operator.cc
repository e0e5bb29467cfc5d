/*
 * Passes the console Operator's calls to stderr and, once SetRunLog has supplied a log, to the run
 * log, with "-" in the receiver, nickname and sender fields. Inform writes to both places. Open
 * writes to the log when there is one, else to stderr. Ask prints the preset answer and returns
 * it.
 */
#include "ui/headless/headless_operator.h"

#include <cstdio>

namespace ruda::ui {

void HeadlessOperator::Inform(std::string_view text, std::string_view title, shell::Icon icon) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data());
  if (run_log_ != nullptr) {
    // An error icon makes the line red; any other icon passes 0.
    const std::uint32_t colour = icon == shell::Icon::kError ? log::kRed : 0;
    run_log_->Log({.event = std::string(title),
                   .content = std::string(text),
                   .colour = colour,
                   .receiver = "-",
                   .nickname = "-",
                   .sender = "-"});
  }
}

bool HeadlessOperator::Ask(std::string_view text, std::string_view title) {
  std::fprintf(stderr, "%.*s: %.*s -> %s\n", static_cast<int>(title.size()), title.data(),
               static_cast<int>(text.size()), text.data(), answer_ ? "yes" : "no");
  return answer_;
}

void HeadlessOperator::Open(std::string_view path_or_url) {
  const std::string text = "打开: " + std::string(path_or_url);
  if (run_log_ != nullptr) {
    run_log_->Log(
        {.event = "提示", .content = text, .receiver = "-", .nickname = "-", .sender = "-"});
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace ruda::ui
