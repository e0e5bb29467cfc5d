#pragma once

// What an action of the shell's action layer returns to a front end: ok, or a failure of a kind
// with the text the operator reads. The desktop, the control socket, the file-mode command line
// and `ruda dev` show the text as it stands; the kind decides the exit status, the icon and
// whether a caller may try again.

#include <string>
#include <utility>

namespace ruda::shell {

enum class FailureKind {
  kNone,           // ok
  kInvalid,        // a value or an argument the action refuses (the text says what it accepts)
  kNotFound,       // no such account, plug-in or setting
  kExists,         // already there
  kNeedsConfirm,   // a question the caller has to answer first
  kRefused,        // the platform or the state of the host refused it (the text says why)
  kNetwork,        // the platform could not be reached (the text names the step and the host)
  kLoad,           // a plug-in could not be loaded (the text says which kind and why)
  kIo,             // a file could not be read or written
  kNoHost,         // it needs a running host and none runs on the directory
  kInternal,       // a fault of ours (the text holds the exception's)
};

struct ActionResult {
  FailureKind kind = FailureKind::kNone;
  std::string text;   // ok: what the operator is told, may be empty; failure: why
  std::string title;  // the message box's title, where the text is the system's own message

  bool ok() const { return kind == FailureKind::kNone; }
  explicit operator bool() const { return ok(); }

  static ActionResult Ok(std::string text = {}) {
    return {FailureKind::kNone, std::move(text), {}};
  }
  static ActionResult Fail(FailureKind kind, std::string text, std::string title = {}) {
    return {kind, std::move(text), std::move(title)};
  }
};

// An action that also hands back a value (a list, a status).
template <typename T>
struct ActionValue {
  ActionResult result;
  T value{};
};

}  // namespace ruda::shell
