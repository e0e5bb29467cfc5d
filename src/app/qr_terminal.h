#pragma once

// The QR bot-creation flow on a terminal: the code drawn with half-block characters on stdout,
// then a countdown line that follows the polls, a new code after each expiry. Shared by
// `ruda account qr` and the qbot_qr_auth tool.

#include "accounts/qr.h"

namespace ruda::support {
class Settings;
}

namespace ruda::app {

// Runs the flow on the calling thread; SIGINT and SIGTERM end the wait (the result then says
// so). What is printed never holds the key or the secret.
accounts::QrResult RunQrOnTerminal(const support::Settings& settings,
                                   accounts::QrOptions options = {});

}  // namespace ruda::app
