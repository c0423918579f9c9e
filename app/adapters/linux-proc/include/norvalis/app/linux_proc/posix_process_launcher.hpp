#pragma once

// The Linux `norvalis::app::ports::ProcessLauncher`: children started with `posix_spawn`.
//
// Setup of the child, in the spawn itself (nothing runs between fork and
// exec):
//   - standard input /dev/null, or the read end of a third pipe whose read
//     end the parent closes right after the spawn; standard output and
//     standard error the write ends of two `pipe2(O_CLOEXEC)` pipes, whose
//     write ends the parent closes right after the spawn; every descriptor
//     from 3 up is closed;
//   - the request's environment (entries "name=value") or the parent's; the
//     request's working directory (`posix_spawn_file_actions_addchdir_np`,
//     so a missing directory fails the spawn with its errno) or the parent's;
//   - every signal at its default disposition (the runtime ignores SIGPIPE;
//     a child must not inherit that) and an empty signal mask;
//   - its own process group when asked.
//
// Reaping: one pidfd per child, opened right after the spawn. It is the only
// reaper: when it becomes readable on the io executor, `waitid(P_PIDFD)`
// collects the status. Nothing here calls `waitpid(-1)` or handles SIGCHLD,
// and the application must not either, or a child's status is lost. Signals
// go through `pidfd_send_signal`, so a recycled process id is never hit.
// A child whose `Process` is dropped is still reaped when it ends.
//
// Errors name the call that failed: "pipe2", "posix_spawn" (ENOENT for a
// missing executable, EACCES for one that may not be run; the failed child
// is reaped by the C library), "pidfd_open" (the child is killed and reaped
// before the error is returned).

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/process_launcher.hpp"

namespace norvalis::app::linux_proc {

class PosixProcessLauncher final : public ports::ProcessLauncher {
public:
    // `io` watches the pipes and the pidfds (the runtime's io executor).
    explicit PosixProcessLauncher(boost::asio::any_io_executor io);

    std::expected<std::shared_ptr<ports::Process>, ports::LaunchError> launch(ports::LaunchRequest request) override;

private:
    boost::asio::any_io_executor io_;
};

}  // namespace norvalis::app::linux_proc
