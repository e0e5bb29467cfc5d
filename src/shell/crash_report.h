#pragma once

// A last word before a fatal signal ends the process: one line on stderr naming the signal and the
// plug-in export the crashing thread was running, if any. Plug-ins run inside the process, so a
// crash is most often theirs; without this line it would end the process silently.

namespace ruda::shell {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. The handler uses
// async-signal-safe calls only, restores the default action and raises the signal again, so the
// process still ends as the signal says (core dump included). Any thread; idempotent.
void InstallCrashReport();

}  // namespace ruda::shell
