#pragma once

// The fake of `norvalis::app::ports::ProcessLauncher`: no process is started; each launch
// gives a `FakeProcess` that the test scripts.
//
// A `FakeProcess` has real pipes behind its standard output and standard
// error sources, so the code under test reads them exactly as it reads a
// child's: the test writes bytes into them (at most a pipe's capacity, 64 KiB,
// ahead of the reader) and closes them. Ending the process (`exit`,
// `endBySignal`, or a signal it does not ignore) closes both write ends
// first, then completes every `wait()`.
//
// Signals are recorded in order. By default a signal whose default action
// ends a process ends the fake with that signal; `ignore(signal)` makes the
// fake record it and go on (a child that traps SIGTERM). SIGKILL always
// ends it. After the end, `signal` answers false and records nothing.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/runtime/detail/outcome.hpp"

namespace norvalis::app::fakes {

class FakeProcess final : public ports::Process {
public:
    FakeProcess(pid_t pid, ports::LaunchRequest request, boost::asio::any_io_executor io);
    ~FakeProcess() override;

    const ports::LaunchRequest& request() const noexcept { return request_; }

    // False once that output has been closed (or the write failed).
    bool writeStandardOutput(std::string_view bytes);
    bool writeStandardError(std::string_view bytes);
    void closeStandardOutput();
    void closeStandardError();

    void ignore(int signal);
    void exit(int status);
    void endBySignal(int signal);
    std::vector<int> signalsReceived() const;

    pid_t processIdentifier() const override { return pid_; }
    std::shared_ptr<runtime::FdSource> standardOutput() const override { return stdout_; }
    std::shared_ptr<runtime::FdSource> standardError() const override { return stderr_; }
    bool signal(int signal) override;
    bool isRunning() const override;
    std::optional<ports::Termination> termination() const override;
    runtime::Async<std::optional<ports::Termination>> wait() override;

private:
    void end(ports::Termination termination);
    bool write(int& fd, std::string_view bytes);
    void close(int& fd);

    const pid_t pid_;
    const ports::LaunchRequest request_;
    std::shared_ptr<runtime::FdSource> stdout_;
    std::shared_ptr<runtime::FdSource> stderr_;
    mutable std::mutex mutex_;
    int stdoutWriteEnd_ = -1;
    int stderrWriteEnd_ = -1;
    std::set<int> ignored_;
    std::vector<int> signals_;
    std::shared_ptr<runtime::detail::Outcome<ports::Termination>> termination_;
};

class FakeProcessLauncher final : public ports::ProcessLauncher {
public:
    // `io` is where the output sources are watched.
    explicit FakeProcessLauncher(boost::asio::any_io_executor io);

    // The next launch fails with `error`; later launches succeed again.
    void failNextLaunch(ports::LaunchError error);
    // Runs for each successful launch before `launch` returns: script the
    // process here (output written now is there for the first read).
    void onLaunch(std::function<void(FakeProcess&)> script);

    // Every launch asked for, failed ones too, in order.
    std::vector<ports::LaunchRequest> requests() const;
    std::vector<std::shared_ptr<FakeProcess>> processes() const;

    std::expected<std::shared_ptr<ports::Process>, ports::LaunchError> launch(ports::LaunchRequest request) override;

private:
    boost::asio::any_io_executor io_;
    mutable std::mutex mutex_;
    std::optional<ports::LaunchError> nextFailure_;
    std::function<void(FakeProcess&)> script_;
    std::vector<ports::LaunchRequest> requests_;
    std::vector<std::shared_ptr<FakeProcess>> processes_;
    pid_t nextPid_ = 900001;
};

}  // namespace norvalis::app::fakes
