#pragma once

// Starting child processes, and the children started.
//
// A child starts with:
//   - standard input from /dev/null, or, with `standardInputPipe`, the read
//     end of a pipe whose write end the parent gets as a write source
//     (`standardInput()`, null otherwise); standard output and standard error
//     on two pipes of their own, handed to the parent as read sources
//     (`norvalis::app::runtime::FdSource`); the parent keeps no write end, so each source reads
//     end of file once the child (and whatever inherited the pipe from it)
//     has closed it;
//   - no other descriptor: everything from 3 up is closed in the child;
//   - every signal at its default disposition and an empty signal mask;
//   - its own process group when `ownProcessGroup` is set, else the parent's;
//   - the parent's environment, or exactly `environment` when one is given
//     (nothing inherited); the parent's working directory, or
//     `workingDirectory` when one is given (a missing one fails the launch).
//
// A `Process` is the parent's only handle on its child: it alone reaps it,
// so its status is never lost to someone else's wait, and it signals through
// a handle that cannot reach a recycled process id. After the child has been
// reaped, `signal` answers false and does nothing.
//
// `wait()` awaits the termination (any number of awaiters, before or after
// the child ends); it answers nullopt only when the awaiting task is
// cancelled. A child that ends by a signal reports `uncaughtSignal` with the
// signal number as its status.
//
// The stdout and stderr sources are the caller's to activate and cancel;
// a launch that fails leaves no child and no descriptor behind.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/fd_source.hpp"

namespace norvalis::app::ports {

struct LaunchRequest {
    // Absolute path of the executable; no search along PATH.
    std::string executablePath;
    // argv[1...]; argv[0] is the executable path.
    std::vector<std::string> arguments;
    bool ownProcessGroup = false;
    // The child's whole environment; none inherits the parent's.
    std::optional<std::map<std::string, std::string>> environment = std::nullopt;
    std::optional<std::string> workingDirectory = std::nullopt;
    // Standard input on a pipe the parent writes, instead of /dev/null.
    bool standardInputPipe = false;
};

struct LaunchError {
    // The call that failed ("pipe2", "posix_spawn", "pidfd_open", ...).
    std::string operation;
    // Its errno value (ENOENT for a missing executable).
    int code = 0;
};

struct Termination {
    enum class Reason { exit, uncaughtSignal };
    Reason reason = Reason::exit;
    // The exit status, or the number of the signal that ended the child.
    int status = 0;

    friend bool operator==(const Termination&, const Termination&) = default;
};

class Process {
public:
    virtual ~Process() = default;

    virtual pid_t processIdentifier() const = 0;
    virtual std::shared_ptr<runtime::FdSource> standardOutput() const = 0;
    virtual std::shared_ptr<runtime::FdSource> standardError() const = 0;
    // The write end of the child's standard input (kind `write`), when the
    // launch asked for a pipe; the caller writes and cancels it (closing it
    // is the child's end of input).
    virtual std::shared_ptr<runtime::FdSource> standardInput() const { return nullptr; }

    // Sends `signal` to the child; false when it has been reaped already.
    virtual bool signal(int signal) = 0;
    virtual bool isRunning() const = 0;
    virtual std::optional<Termination> termination() const = 0;
    virtual runtime::Async<std::optional<Termination>> wait() = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    virtual std::expected<std::shared_ptr<Process>, LaunchError> launch(LaunchRequest request) = 0;
};

}  // namespace norvalis::app::ports
