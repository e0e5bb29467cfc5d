#pragma once

// The QR bot-creation flow in a window of its own: the code, the address it holds, what to do and
// the time left; a new code after each expiry. Used by the qbot_qr_auth tool when it is started
// from the desktop.

#include "accounts/qr.h"

namespace ruda::support {
class Settings;
}

namespace ruda::ui {

// Creates the application object, shows the window and runs the flow on a thread of its own
// until it ends or the window is closed (the result then says it was cancelled). Main thread.
accounts::QrResult RunQrWindow(const support::Settings& settings, accounts::QrOptions options,
                               int& argc, char** argv);

}  // namespace ruda::ui
