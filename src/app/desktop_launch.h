#pragma once

// The desktop window lives in its own program, ruda-desktop (packaged apart, so that the console
// host links no Qt). ruda started without --headless hands its whole command line over to it.

namespace ruda::app {

// Replaces this process with ruda-desktop from this program's own folder, passing argv on.
// Returns only when that fails, with the exit status, after saying on stderr what to install or
// why the program could not start.
int ExecDesktop(int argc, char** argv);

}  // namespace ruda::app
