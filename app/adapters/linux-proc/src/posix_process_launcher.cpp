#include "norvalis/app/linux_proc/posix_process_launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "norvalis/app/runtime/detail/outcome.hpp"

extern char** environ;

namespace norvalis::app::linux_proc {
namespace {

using ports::LaunchError;
using ports::Termination;

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor readEnd;
    Descriptor writeEnd;
};

std::expected<Pipe, LaunchError> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(LaunchError{"pipe2", errno});
    return Pipe{Descriptor(fds[0]), Descriptor(fds[1])};
}

// What the reaper and the handle share. The pidfd belongs to the reaper
// source, which closes it once the child has been reaped; `signal` uses it
// only while `reaped` is false, under the same mutex the reaper sets it
// under. The reaper's handler holds this state, so the state refers to the
// reaper weakly: the source is held by its pending wait and by the handle.
struct ChildState {
    pid_t pid = 0;
    std::mutex mutex;
    bool reaped = false;
    std::weak_ptr<runtime::FdSource> reaper;
    std::shared_ptr<runtime::detail::Outcome<Termination>> termination =
        std::make_shared<runtime::detail::Outcome<Termination>>();

    // Runs on the reaper's strand each time the pidfd is readable.
    void reap() {
        auto source = reaper.lock();
        if (!source) return;
        siginfo_t info{};
        {
            std::lock_guard lock(mutex);
            if (reaped) return;
            if (::waitid(P_PIDFD, static_cast<id_t>(source->fd()), &info, WEXITED | WNOHANG) != 0) {
                // ECHILD: someone else reaped it, against the rules above;
                // the status is lost and the child is gone.
                if (errno == EINTR || errno == EAGAIN) return;
                info.si_code = CLD_KILLED;
                info.si_status = 0;
            } else if (info.si_pid == 0) {
                return;  // not ended yet
            }
            reaped = true;
        }
        Termination ended;
        if (info.si_code == CLD_EXITED) {
            ended = Termination{Termination::Reason::exit, info.si_status};
        } else {
            ended = Termination{Termination::Reason::uncaughtSignal, info.si_status};
        }
        source->cancel();
        termination->set(ended);
    }
};

class PosixProcess final : public ports::Process {
public:
    PosixProcess(std::shared_ptr<ChildState> state, std::shared_ptr<runtime::FdSource> reaper,
                 std::shared_ptr<runtime::FdSource> out, std::shared_ptr<runtime::FdSource> err,
                 std::shared_ptr<runtime::FdSource> in)
        : state_(std::move(state)),
          reaper_(std::move(reaper)),
          out_(std::move(out)),
          err_(std::move(err)),
          in_(std::move(in)) {}

    pid_t processIdentifier() const override { return state_->pid; }
    std::shared_ptr<runtime::FdSource> standardOutput() const override { return out_; }
    std::shared_ptr<runtime::FdSource> standardError() const override { return err_; }
    std::shared_ptr<runtime::FdSource> standardInput() const override { return in_; }

    bool signal(int signal) override {
        std::lock_guard lock(state_->mutex);
        if (state_->reaped) return false;
        return ::pidfd_send_signal(reaper_->fd(), signal, nullptr, 0) == 0;
    }

    bool isRunning() const override { return !termination().has_value(); }
    std::optional<Termination> termination() const override { return state_->termination->get(); }
    runtime::Async<std::optional<Termination>> wait() override { return state_->termination->wait(); }

private:
    std::shared_ptr<ChildState> state_;
    std::shared_ptr<runtime::FdSource> reaper_;
    std::shared_ptr<runtime::FdSource> out_;
    std::shared_ptr<runtime::FdSource> err_;
    std::shared_ptr<runtime::FdSource> in_;
};

// glibc reserves the first two real-time signals (32 and 33, below
// SIGRTMIN) for itself: `sigfillset` leaves them out and `sigaddset` refuses
// them, and without them in the default set its spawn leaves both ignored in
// the child, which an exec keeps. Its spawn resets every signal whose bit is
// set, so the bits are set directly.
void addReservedSignals(sigset_t& set) {
    constexpr int bitsPerWord = 8 * sizeof(unsigned long);
    auto* words = reinterpret_cast<unsigned long*>(&set);
    for (int signal = 32; signal < SIGRTMIN; ++signal) {
        words[(signal - 1) / bitsPerWord] |= 1UL << ((signal - 1) % bitsPerWord);
    }
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Answers the failing call's errno, or 0.
    // `stdinReadEnd` below 0 means /dev/null; `workingDirectory` null means
    // the parent's.
    int prepare(int stdinReadEnd, int stdoutWriteEnd, int stderrWriteEnd, bool ownProcessGroup,
                const char* workingDirectory) {
        if (stdinReadEnd >= 0) {
            if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdinReadEnd, 0)) return rc;
        } else if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
            return rc;
        }
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stdoutWriteEnd, 1)) return rc;
        if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, stderrWriteEnd, 2)) return rc;
        if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
        if (workingDirectory != nullptr) {
            if (int rc = ::posix_spawn_file_actions_addchdir_np(&actions_, workingDirectory)) return rc;
        }

        sigset_t all;
        sigset_t none;
        ::sigfillset(&all);
        addReservedSignals(all);
        ::sigemptyset(&none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (ownProcessGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            if (int rc = ::posix_spawnattr_setpgroup(&attributes_, 0)) return rc;
        }
        if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &all)) return rc;
        if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
        return ::posix_spawnattr_setflags(&attributes_, flags);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

}  // namespace

PosixProcessLauncher::PosixProcessLauncher(boost::asio::any_io_executor io) : io_(std::move(io)) {}

std::expected<std::shared_ptr<ports::Process>, LaunchError> PosixProcessLauncher::launch(ports::LaunchRequest request) {
    auto out = makePipe();
    if (!out) return std::unexpected(out.error());
    auto err = makePipe();
    if (!err) return std::unexpected(err.error());
    Pipe in;
    if (request.standardInputPipe) {
        auto made = makePipe();
        if (!made) return std::unexpected(made.error());
        in = std::move(*made);
    }

    SpawnSetup setup;
    const char* workingDirectory = request.workingDirectory ? request.workingDirectory->c_str() : nullptr;
    if (int rc = setup.prepare(in.readEnd.get(), out->writeEnd.get(), err->writeEnd.get(), request.ownProcessGroup,
                               workingDirectory)) {
        return std::unexpected(LaunchError{"posix_spawn_setup", rc});
    }

    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(request.executablePath.data());
    for (auto& argument : request.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentEntries;
    std::vector<char*> envp;
    if (request.environment) {
        environmentEntries.reserve(request.environment->size());
        for (const auto& [name, value] : *request.environment) environmentEntries.push_back(name + "=" + value);
        for (auto& entry : environmentEntries) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, request.executablePath.c_str(), setup.actions(), setup.attributes(),
                                      argv.data(), request.environment ? envp.data() : environ);
    // The child has its copies (or there is no child): end of file on the
    // read ends must depend on the child alone, and the end of its input on
    // the parent alone.
    out->writeEnd.reset();
    err->writeEnd.reset();
    in.readEnd.reset();
    if (spawned != 0) return std::unexpected(LaunchError{"posix_spawn", spawned});

    Descriptor pidfd(::pidfd_open(pid, 0));
    if (pidfd.get() < 0) {
        const int code = errno;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(LaunchError{"pidfd_open", code});
    }

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    auto reaper = runtime::FdSource::make(runtime::FdSource::Kind::read, pidfd.release(), io_);
    state->reaper = reaper;
    // The handler holds the state: the child is reaped even when every
    // handle is gone.
    reaper->setEventHandler(nullptr, [state] { state->reap(); });
    reaper->activate();

    auto stdoutSource = runtime::FdSource::make(runtime::FdSource::Kind::read, out->readEnd.release(), io_);
    auto stderrSource = runtime::FdSource::make(runtime::FdSource::Kind::read, err->readEnd.release(), io_);
    std::shared_ptr<runtime::FdSource> stdinSource;
    if (in.writeEnd.get() >= 0)
        stdinSource = runtime::FdSource::make(runtime::FdSource::Kind::write, in.writeEnd.release(), io_);
    return std::make_shared<PosixProcess>(std::move(state), std::move(reaper), std::move(stdoutSource),
                                          std::move(stderrSource), std::move(stdinSource));
}

}  // namespace norvalis::app::linux_proc
