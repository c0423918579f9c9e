#include "norvalis/app/fakes/fake_process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace norvalis::app::fakes {
namespace {

bool endsByDefault(int signal) {
    switch (signal) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU: return false;
        default: return true;
    }
}

std::shared_ptr<runtime::FdSource> makePipeSource(int& writeEnd, const boost::asio::any_io_executor& io) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed for a fake process");
    writeEnd = fds[1];
    return runtime::FdSource::make(runtime::FdSource::Kind::read, fds[0], io);
}

}  // namespace

FakeProcess::FakeProcess(pid_t pid, ports::LaunchRequest request, boost::asio::any_io_executor io)
    : pid_(pid),
      request_(std::move(request)),
      termination_(std::make_shared<runtime::detail::Outcome<ports::Termination>>()) {
    stdout_ = makePipeSource(stdoutWriteEnd_, io);
    stderr_ = makePipeSource(stderrWriteEnd_, io);
}

FakeProcess::~FakeProcess() {
    std::lock_guard lock(mutex_);
    close(stdoutWriteEnd_);
    close(stderrWriteEnd_);
}

bool FakeProcess::write(int& fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd < 0) return false;
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd >= 0;
}

void FakeProcess::close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool FakeProcess::writeStandardOutput(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    return write(stdoutWriteEnd_, bytes);
}

bool FakeProcess::writeStandardError(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    return write(stderrWriteEnd_, bytes);
}

void FakeProcess::closeStandardOutput() {
    std::lock_guard lock(mutex_);
    close(stdoutWriteEnd_);
}

void FakeProcess::closeStandardError() {
    std::lock_guard lock(mutex_);
    close(stderrWriteEnd_);
}

void FakeProcess::ignore(int signal) {
    std::lock_guard lock(mutex_);
    ignored_.insert(signal);
}

void FakeProcess::exit(int status) { end(ports::Termination{ports::Termination::Reason::exit, status}); }

void FakeProcess::endBySignal(int signal) {
    end(ports::Termination{ports::Termination::Reason::uncaughtSignal, signal});
}

void FakeProcess::end(ports::Termination termination) {
    {
        std::lock_guard lock(mutex_);
        if (termination_->get()) return;
        close(stdoutWriteEnd_);
        close(stderrWriteEnd_);
    }
    termination_->set(termination);
}

std::vector<int> FakeProcess::signalsReceived() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

bool FakeProcess::signal(int signal) {
    bool ends = false;
    {
        std::lock_guard lock(mutex_);
        if (termination_->get()) return false;
        signals_.push_back(signal);
        ends = signal == SIGKILL || (endsByDefault(signal) && !ignored_.contains(signal));
    }
    if (ends) endBySignal(signal);
    return true;
}

bool FakeProcess::isRunning() const { return !termination_->get().has_value(); }

std::optional<ports::Termination> FakeProcess::termination() const { return termination_->get(); }

runtime::Async<std::optional<ports::Termination>> FakeProcess::wait() { return termination_->wait(); }

FakeProcessLauncher::FakeProcessLauncher(boost::asio::any_io_executor io) : io_(std::move(io)) {}

void FakeProcessLauncher::failNextLaunch(ports::LaunchError error) {
    std::lock_guard lock(mutex_);
    nextFailure_ = std::move(error);
}

void FakeProcessLauncher::onLaunch(std::function<void(FakeProcess&)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

std::vector<ports::LaunchRequest> FakeProcessLauncher::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::shared_ptr<FakeProcess>> FakeProcessLauncher::processes() const {
    std::lock_guard lock(mutex_);
    return processes_;
}

std::expected<std::shared_ptr<ports::Process>, ports::LaunchError> FakeProcessLauncher::launch(
    ports::LaunchRequest request) {
    std::shared_ptr<FakeProcess> process;
    std::function<void(FakeProcess&)> script;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (nextFailure_) return std::unexpected(*std::exchange(nextFailure_, std::nullopt));
        process = std::make_shared<FakeProcess>(nextPid_++, std::move(request), io_);
        processes_.push_back(process);
        script = script_;
    }
    if (script) script(*process);
    return process;
}

}  // namespace norvalis::app::fakes
