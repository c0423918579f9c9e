#pragma once

// The process side of the application, before and around the delegate:
//
// `prepareProcessSignals` runs first, before any thread exists: SIGPIPE is
// ignored, and SIGTERM and SIGINT are unblocked (whatever the parent left
// blocked), so that no thread, and no process started from one (by this
// program or by a library it uses), runs with them blocked. Until the
// delegate installs their handler on the main executor they keep their
// default action: a termination request during the first steps of start-up
// ends the process at once.
//
// `launchMode` reads the arguments and the environment: headless with
// "--headless" or when neither DISPLAY nor WAYLAND_DISPLAY is set (empty
// counts as unset); otherwise with a display.
//
// `runVelmoraNorvalis` is the whole program: signals, the companion launch
// options exported to the children's environment ("VEXIL_CLI_PATH", then
// "VEXIL_HOME"), the runtime, the platform's adapters and the delegate, whose
// start-up is the first task the main executor runs. It returns the exit
// status: 0 after a normal end and when another instance already runs (that
// is logged on the standard error), 1 when start-up failed (why, on the
// standard error and, where the program has a log to write to, in it).
//
// SIGTERM and SIGINT start the delegate's termination; one during its
// graceful end forces it. The main loop ends only once the termination has
// finished; the status is then 0 after the graceful end (with or without a
// capture service) and 1 after a forced one (a recording it did not finalize
// stays in the core's journal for the next start's recovery).

#include <string>
#include <vector>

#include "norvalis/app/ports/environment.hpp"

namespace norvalis::app::main {

void prepareProcessSignals();

enum class VelmoraNorvalisLaunchMode { headless, display };
VelmoraNorvalisLaunchMode launchMode(const std::vector<std::string>& arguments,
                                     const ports::EnvironmentMap& environment);

int runVelmoraNorvalis(int argc, char** argv);

}  // namespace norvalis::app::main