#pragma once

// The Operator port: the only way the core reaches a person. The Qt front end shows message
// boxes and opens folders; the headless front end writes run-log lines and stderr.

#include <string>
#include <string_view>

namespace ruda::shell {

enum class Icon { kInformation, kWarning, kError, kQuestion };

class Operator {
 public:
  virtual ~Operator() = default;
  // Tells the operator something (a message box). Any thread; may block until acknowledged.
  virtual void Inform(std::string_view text, std::string_view title, Icon icon) = 0;
  // Asks a yes/no question. Any thread; false when nobody can answer.
  virtual bool Ask(std::string_view text, std::string_view title) = 0;
  // Opens a folder or an address in the desktop's default program (never through a shell).
  virtual void Open(std::string_view path_or_url) = 0;
};

}  // namespace ruda::shell
