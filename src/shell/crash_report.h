#pragma once

// A last word before a fatal signal ends the process: one line on stderr naming the signal and the
// plug-in export the crashing thread was running, if any. Plug-ins run inside the process, so a
// crash is most often theirs; without this line it would end the process silently.

#include <filesystem>

namespace ruda::shell {

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. The handler uses
// async-signal-safe calls only, restores the default action and raises the signal again, so the
// process still ends as the signal says (core dump included). Any thread; idempotent.
void InstallCrashReport();

// Where the handler records which plug-in's export was running (its name and the export's, a line
// each), so that the next start leaves that plug-in disabled. Set before the plug-ins load; a
// path too long for the handler's buffer is not recorded.
void SetCrashMark(const std::filesystem::path& mark);

}  // namespace ruda::shell
