#include "norvalis/app/accounts/vexil_app_server_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <thread>
#include <utility>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "process_tree.hpp"
#include "utf8_replacing.hpp"

namespace norvalis::app::accounts {

using namespace std::chrono_literals;

namespace {

constexpr auto kSendBound = 5s;
constexpr auto kGracePeriod = 1500ms;
constexpr auto kExitPoll = 50ms;
constexpr auto kLongestSlice = 250ms;
constexpr auto kSliceNearExit = 50ms;
constexpr auto kShortestSlice = 10ms;
// At most this many reads per readiness, so that one flooding stream does
// not hold the strand.
constexpr int kReadsPerWakeup = 16;

std::int64_t saturatingAdd(std::int64_t total, std::size_t more) {
    constexpr auto maximum = std::numeric_limits<std::int64_t>::max();
    if (more > static_cast<std::size_t>(maximum - total)) return maximum;
    return total + static_cast<std::int64_t>(more);
}

}  // namespace

std::string VexilAppServerProcessError::description() const {
    struct Describe {
        std::string operator()(const exitedUnexpectedly& e) const {
            return "Vexil app-server exited unexpectedly (status " + std::to_string(e.terminationStatus) + ", stdout " +
                   std::to_string(e.stdoutBytes) + " bytes, stderr " + std::to_string(e.stderrBytes) + " bytes).";
        }
        std::string operator()(const inputClosed&) const { return "Vexil app-server input is closed."; }
        std::string operator()(const notRunning&) const { return "Vexil app-server is not running."; }
        std::string operator()(const outputLimitExceeded&) const {
            return "Vexil app-server output exceeded its safe limit.";
        }
        std::string operator()(const timedOut&) const { return "Timed out waiting for Vexil app-server response."; }
        std::string operator()(const writeFailed&) const { return "Could not send a request to Vexil app-server."; }
    };
    return std::visit(Describe{}, value);
}

struct VexilAppServerSession::Ownership {
    std::optional<process_tree::ProcessIdentity> root;
    // Guarded by the session's write lock.
    std::optional<process_tree::OwnedProcessGroup> group;
    bool groupAtLaunch = false;
};

struct VexilAppServerSession::ReadState {
    struct PendingLine {
        std::string value;
        std::int64_t rawByteCount = 0;
    };

    std::mutex lock;
    std::condition_variable wakeup;
    // Wake-ups not yet taken by a reader (a counting semaphore).
    std::uint64_t events = 0;

    std::string stdoutBuffer;
    std::deque<PendingLine> pendingLines;
    std::int64_t pendingLineByteCount = 0;
    bool outputLimitExceeded = false;
    std::int64_t stdoutByteCount = 0;
    std::int64_t stderrByteCount = 0;
    bool stdoutClosed = false;
    bool stderrClosed = false;

    void signal(std::uint64_t times = 1) {
        if (times == 0) return;
        {
            std::lock_guard guard(lock);
            events = std::min(events + times, std::numeric_limits<std::uint64_t>::max() / 2);
        }
        wakeup.notify_all();
    }

    // Takes one wake-up, waiting at most `slice` for it.
    void wait(std::chrono::nanoseconds slice) {
        std::unique_lock guard(lock);
        if (wakeup.wait_for(guard, slice, [this] { return events > 0; })) --events;
    }

    // Under `lock`.
    void setOutputLimitExceeded() {
        outputLimitExceeded = true;
        std::string().swap(stdoutBuffer);
        pendingLines.clear();
        pendingLineByteCount = 0;
    }

    // Under `lock`: false when the limit was passed.
    bool append(const char* bytes, std::size_t count) {
        if (count > maximumPartialLineBytes || stdoutBuffer.size() > maximumPartialLineBytes - count) {
            setOutputLimitExceeded();
            return false;
        }
        stdoutBuffer.append(bytes, count);
        return true;
    }

    // Under `lock`: whether a line was queued.
    bool finishLine() {
        std::string raw = std::exchange(stdoutBuffer, std::string());
        const auto rawCount = static_cast<std::int64_t>(raw.size());
        const std::string decoded = decodeUTF8Replacing(raw);
        const std::string_view trimmed = norvalis::support::trim_unicode_white_space(decoded);
        if (trimmed.empty()) return false;
        if (pendingLineByteCount + rawCount > maximumPendingLineBytes || pendingLines.size() >= maximumPendingLines) {
            setOutputLimitExceeded();
            return false;
        }
        pendingLines.push_back(PendingLine{std::string(trimmed), rawCount});
        pendingLineByteCount += rawCount;
        return true;
    }

    void consumeStdout(const char* bytes, std::size_t count) {
        std::uint64_t queued = 0;
        bool limitSetNow = false;
        {
            std::lock_guard guard(lock);
            stdoutByteCount = saturatingAdd(stdoutByteCount, count);
            if (outputLimitExceeded) return;
            std::size_t position = 0;
            while (position < count) {
                const void* found = std::memchr(bytes + position, '\n', count - position);
                if (found == nullptr) {
                    limitSetNow = !append(bytes + position, count - position);
                    break;
                }
                const auto lineFeed = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
                if (!append(bytes + position, lineFeed - position)) {
                    limitSetNow = true;
                    break;
                }
                if (finishLine()) ++queued;
                if (outputLimitExceeded) {
                    limitSetNow = true;
                    queued = 0;
                    break;
                }
                position = lineFeed + 1;
            }
        }
        signal(queued + (limitSetNow ? 1 : 0));
    }

    void countStderr(std::size_t count) {
        {
            std::lock_guard guard(lock);
            stderrByteCount = saturatingAdd(stderrByteCount, count);
        }
        signal();
    }

    void closeStream(bool isStdout) {
        {
            std::lock_guard guard(lock);
            (isStdout ? stdoutClosed : stderrClosed) = true;
        }
        signal();
    }
};

namespace {

using ReadState = VexilAppServerSession::ReadState;

// Runs on the source's strand each time the pipe is readable.
void drainPipe(const std::shared_ptr<ReadState>& state, runtime::FdSource& source, bool isStdout) {
    char buffer[65536];
    for (int reads = 0; reads < kReadsPerWakeup; ++reads) {
        const ssize_t n = ::read(source.fd(), buffer, sizeof buffer);
        if (n > 0) {
            if (isStdout) {
                state->consumeStdout(buffer, static_cast<std::size_t>(n));
            } else {
                state->countStderr(static_cast<std::size_t>(n));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // End of file, or a read that can never succeed.
        state->closeStream(isStdout);
        source.cancel();
        return;
    }
}

void startReader(const std::shared_ptr<ReadState>& state, const std::shared_ptr<runtime::FdSource>& source,
                 bool isStdout) {
    if (!source) {
        state->closeStream(isStdout);
        return;
    }
    // The source calls its handler only while it is alive, and lets go of
    // it when it closes: a plain pointer back to it is safe.
    runtime::FdSource* raw = source.get();
    source->setEventHandler(nullptr, [state, raw, isStdout] { drainPipe(state, *raw, isStdout); });
    source->activate();
}

bool waitForExit(const std::shared_ptr<ports::Process>& process, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (process->isRunning()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(kExitPoll);
    }
    return true;
}

}  // namespace

VexilAppServerSession::VexilAppServerSession(VexilAppServerService service,
                                             std::shared_ptr<ports::ProcessLauncher> launcher,
                                             std::shared_ptr<ports::Clock> clock)
    : service_(std::move(service)),
      launcher_(std::move(launcher)),
      clock_(std::move(clock)),
      read_(std::make_shared<ReadState>()),
      ownership_(std::make_unique<Ownership>()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

VexilAppServerSession::~VexilAppServerSession() {
    if (stdinFd_ >= 0) ::close(stdinFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::expected<void, ports::LaunchError> VexilAppServerSession::launch() {
    // A write to a child that has gone must fail, not end the application.
    ::signal(SIGPIPE, SIG_IGN);

    ports::LaunchRequest request;
    request.executablePath = service_.vexilCommand;
    request.arguments = VexilAppServerService::launchArguments(service_.launchPurpose);
    request.ownProcessGroup = true;
    request.environment = service_.environment;
    request.workingDirectory = service_.workingDirectoryURL;
    request.standardInputPipe = true;
    auto launched = launcher_->launch(std::move(request));
    if (!launched) return std::unexpected(launched.error());
    process_ = std::move(*launched);

    const pid_t pid = process_->processIdentifier();
    const auto record = process_tree::readProcessRecord(pid);
    {
        std::lock_guard lock(writeLock_);
        if (record) ownership_->root = record->identity;
        if (pid > 1 && record && record->group == pid) {
            ownership_->group = process_tree::OwnedProcessGroup{pid, record->identity};
            ownership_->groupAtLaunch = true;
        }
        if (auto input = process_->standardInput()) {
            // Our own descriptor (closed when we say), sharing the source's
            // non-blocking file description; the source lets go of its own.
            stdinFd_ = ::fcntl(input->fd(), F_DUPFD_CLOEXEC, 3);
            input->cancel();
        }
        if (stdinFd_ < 0) stdinClosed_ = true;
    }
    startReader(read_, process_->standardOutput(), true);
    startReader(read_, process_->standardError(), false);
    return {};
}

void VexilAppServerSession::closeInputLocked() {
    if (stdinClosed_) return;
    stdinClosed_ = true;
    if (stdinFd_ >= 0) ::close(stdinFd_);
    stdinFd_ = -1;
}

std::expected<void, VexilAppServerSession::SendError> VexilAppServerSession::send(const support::OrderedJSON& object) {
    using E = VexilAppServerProcessError;
    std::lock_guard lock(writeLock_);
    if (stdinClosed_) return std::unexpected(E{E::inputClosed{}});
    if (!process_ || !process_->isRunning()) return std::unexpected(E{E::notRunning{}});

    std::string bytes;
    try {
        bytes = object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(
            support::NorvalisError{support::NorvalisError::preconditionFailed{"Failed to encode app-server request."}});
    }
    bytes.push_back('\n');

    const auto giveUpAt = std::chrono::steady_clock::now() + kSendBound;
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(stdinFd_, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // The child stopped reading; part of a line may be in the
                // pipe, so nothing more can be written after it.
                closeInputLocked();
                return std::unexpected(E{E::writeFailed{}});
            }
            pollfd watched[2] = {{stdinFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = ::poll(watched, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
            if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
                closeInputLocked();
                return std::unexpected(E{E::inputClosed{}});
            }
            continue;
        }
        return std::unexpected(E{E::writeFailed{}});
    }
    return {};
}

std::expected<std::string, VexilAppServerSession::ReadError> VexilAppServerSession::readLine(
    std::chrono::system_clock::time_point deadline) {
    using E = VexilAppServerProcessError;
    if (runtime::isCancelled()) return std::unexpected(VexilAppServerCancellation{});
    while (true) {
        const auto now = clock_->wall();
        if (now >= deadline) return std::unexpected(E{E::timedOut{}});
        auto longest = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestSlice);
        {
            std::lock_guard lock(read_->lock);
            if (read_->outputLimitExceeded) return std::unexpected(E{E::outputLimitExceeded{}});
            if (!read_->pendingLines.empty()) {
                auto line = std::move(read_->pendingLines.front());
                read_->pendingLines.pop_front();
                read_->pendingLineByteCount -= line.rawByteCount;
                return std::move(line.value);
            }
        }
        if (!process_ || !process_->isRunning()) {
            std::lock_guard lock(read_->lock);
            // The pipes may have delivered their last lines since the check
            // above: every line written before the exit comes out first.
            if (!read_->pendingLines.empty() || read_->outputLimitExceeded) continue;
            if (read_->stdoutClosed) {
                if (read_->stderrClosed && process_) {
                    const auto ended = process_->termination();
                    return std::unexpected(E{E::exitedUnexpectedly{ended ? ended->status : 0, read_->stdoutByteCount,
                                                                   read_->stderrByteCount}});
                }
                longest = kSliceNearExit;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        read_->wait(std::clamp<std::chrono::nanoseconds>(left, kShortestSlice, longest));
        if (runtime::isCancelled()) return std::unexpected(VexilAppServerCancellation{});
    }
}

void VexilAppServerSession::terminate() {
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto ignored = ::write(wakeFd_, &one, sizeof one);
    }
    std::vector<process_tree::ProcessIdentity> descendants;
    std::optional<process_tree::OwnedProcessGroup> group;
    bool running = false;
    {
        std::lock_guard lock(writeLock_);
        if (terminationStarted_) {
            read_->signal();
            return;
        }
        terminationStarted_ = true;
        if (ownership_->root && process_tree::stillMatches(*ownership_->root)) {
            descendants = process_tree::descendants(ownership_->root->pid);
        }
        group = std::exchange(ownership_->group, std::nullopt);
        closeInputLocked();
        running = process_ && process_->isRunning();
        process_tree::signalOwnedGroup(group, descendants, SIGTERM);
        process_tree::signalDescendants(descendants, SIGTERM);
        if (running) process_->signal(SIGTERM);
    }
    if (process_ && (running || !descendants.empty() || group)) {
        waitForExit(process_, kGracePeriod);
        process_tree::signalOwnedGroup(group, descendants, SIGKILL);
        process_tree::signalDescendants(descendants, SIGKILL);
        if (process_->isRunning() && ownership_->root && process_tree::stillMatches(*ownership_->root)) {
            process_->signal(SIGKILL);
        }
        waitForExit(process_, kGracePeriod);
    }
    read_->signal();
}

pid_t VexilAppServerSession::processIdentifier() const { return process_ ? process_->processIdentifier() : 0; }

bool VexilAppServerSession::ownsProcessGroup() const {
    std::lock_guard lock(writeLock_);
    return ownership_->groupAtLaunch;
}

std::int64_t VexilAppServerSession::stdoutByteCount() const {
    std::lock_guard lock(read_->lock);
    return read_->stdoutByteCount;
}

}  // namespace norvalis::app::accounts
