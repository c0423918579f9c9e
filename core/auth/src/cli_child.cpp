#include "cli_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "app_server_documents.hpp"
#include "norvalis/support/channel.hpp"
#include "norvalis/support/thread_name.hpp"

namespace norvalis::auth {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---------------------------------------------------------------------------
// Command line

CliCommand cli_command(const CliLocations& locations, CliChildMode mode, std::string_view profile_override) {
    CliCommand command;
    command.program = locations.executable;
    switch (mode) {
        case CliChildMode::AppServer:
        case CliChildMode::AppServerWithProfile:
            command.arguments = {
                "app-server", "--listen", "stdio://", "--disable", "plugins", "-c", R"(model_provider="tavlin")"};
            if (mode == CliChildMode::AppServerWithProfile) {
                command.arguments.emplace_back("-c");
                command.arguments.emplace_back(profile_override);
            }
            break;
        case CliChildMode::LoginStatus: command.arguments = {"login", "status", "--disable", "plugins"}; break;
        case CliChildMode::Probe: command.arguments = {"app-server", "--help"}; break;
    }
    command.environment.push_back("VEXIL_HOME=" + locations.home);
    for (const char* name : kPassThroughVariables) {
        if (const char* value = std::getenv(name)) command.environment.push_back(std::string(name) + "=" + value);
    }
    command.working_directory = locations.home;
    return command;
}

// ---------------------------------------------------------------------------
// Preflight

namespace {

constexpr std::int64_t kMinExecutableBytes = 2;
constexpr std::int64_t kMaxExecutableBytes = 1073741824;

AuthFailure config_failure(FailureStage stage, ScreeningRule rule,
                           FailureCategory category = FailureCategory::InvalidConfiguration) {
    return {FailureKind::Unavailable, stage, category, rule};
}

// The path's components with empty and "." components dropped.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

// Whether every symbolic link on the way resolves to nothing: the fully
// resolved form has the same components as the path.
bool resolves_to_itself(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    const std::string text(resolved);
    std::free(resolved);
    return components(text) == components(path);
}

// Owned by the super-user or by us, and writable neither by the group nor by
// others: the rule broken, or none.
ScreeningRule ownership_rule(const struct stat& st, ScreeningRule other_owner, ScreeningRule writable) noexcept {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return other_owner;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return writable;
    return ScreeningRule::None;
}

std::string parent_directory(std::string_view path) {
    const auto slash = path.find_last_of('/');
    if (slash == 0 || slash == std::string_view::npos) return "/";
    return std::string(path.substr(0, slash));
}

ExecutableIdentity identity_of(const struct stat& st) noexcept {
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size)};
}

AuthResult<Preflight> check_executable(const std::string& path) {
    const auto refused = [](ScreeningRule rule) {
        return std::unexpected(config_failure(FailureStage::ExecutablePath, rule));
    };
    if (!is_valid_cli_location(path)) return refused(ScreeningRule::InvalidLocation);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return refused(ScreeningRule::Missing);
    if (S_ISLNK(st.st_mode)) return refused(ScreeningRule::ALink);
    if (!S_ISREG(st.st_mode)) return refused(ScreeningRule::NotARegularFile);
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return refused(ScreeningRule::NotExecutable);
    if (st.st_size < kMinExecutableBytes || st.st_size > kMaxExecutableBytes) {
        return refused(ScreeningRule::EmptyOrTooLarge);
    }
    if (const auto rule = ownership_rule(st, ScreeningRule::OwnedByAnotherUser, ScreeningRule::WritableByGroupOrOthers);
        rule != ScreeningRule::None) {
        return refused(rule);
    }
    struct stat dir {};
    if (::lstat(parent_directory(path).c_str(), &dir) != 0) return refused(ScreeningRule::FolderNotADirectory);
    if (S_ISLNK(dir.st_mode)) return refused(ScreeningRule::LinkOnTheWay);
    if (!S_ISDIR(dir.st_mode)) return refused(ScreeningRule::FolderNotADirectory);
    if (const auto rule =
            ownership_rule(dir, ScreeningRule::FolderOwnedByAnotherUser, ScreeningRule::FolderWritableByGroupOrOthers);
        rule != ScreeningRule::None) {
        return refused(rule);
    }
    if (!resolves_to_itself(path)) return refused(ScreeningRule::LinkOnTheWay);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return refused(ScreeningRule::CannotOpen);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
        return std::unexpected(config_failure(FailureStage::ExecutableIdentity, ScreeningRule::CannotOpen));
    }
    if (identity_of(opened) != identity_of(st)) return refused(ScreeningRule::ChangedWhileChecked);
    return Preflight{identity_of(opened), std::move(fd)};
}

// The rule the CLI home breaks, or none.
ScreeningRule home_rule(const std::string& home) {
    if (!is_valid_cli_location(home)) return ScreeningRule::HomeInvalidLocation;
    struct stat st {};
    if (::lstat(home.c_str(), &st) != 0) return ScreeningRule::HomeNotADirectory;
    if (S_ISLNK(st.st_mode)) return ScreeningRule::HomeLinkOnTheWay;
    if (!S_ISDIR(st.st_mode)) return ScreeningRule::HomeNotADirectory;
    return resolves_to_itself(home) ? ScreeningRule::None : ScreeningRule::HomeLinkOnTheWay;
}

// "auth.json" may be missing; an existing one must be a regular file that
// only its owner (the super-user or us) can write. Its contents are never
// read. The rule it breaks, or none.
ScreeningRule credential_file_rule(const std::string& home) {
    std::string path = home;
    if (!path.ends_with('/')) path += '/';
    path += "auth.json";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? ScreeningRule::None : ScreeningRule::CredentialFileUnreadable;
    }
    if (!S_ISREG(st.st_mode)) return ScreeningRule::CredentialFileNotARegularFile;
    return ownership_rule(st, ScreeningRule::CredentialFileOwnedByAnotherUser,
                          ScreeningRule::CredentialFileWritableByGroupOrOthers);
}

}  // namespace

AuthResult<Preflight> check_cli_files(const CliLocations& locations, std::optional<ExecutableIdentity> expected) {
    auto first = check_executable(locations.executable);
    if (!first) return first;
    if (const auto rule = home_rule(locations.home); rule != ScreeningRule::None) {
        return std::unexpected(config_failure(FailureStage::HomePath, rule));
    }
    if (const auto rule = credential_file_rule(locations.home); rule != ScreeningRule::None) {
        return std::unexpected(config_failure(FailureStage::HomePolicy, rule));
    }
    auto second = check_executable(locations.executable);
    if (!second) return second;
    if (second->identity != first->identity || (expected && *expected != second->identity)) {
        return std::unexpected(config_failure(FailureStage::ExecutableIdentity, ScreeningRule::ChangedWhileChecked,
                                              FailureCategory::ExecutableChanged));
    }
    return second;
}

// ---------------------------------------------------------------------------
// Session

struct CliSession::State {
    pid_t pid = -1;
    bool reaped = false;
    bool stopped = false;
    UniqueFd input;  // the child's standard input (app-server modes)
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::optional<support::Receiver<CliLine>> lines;
    std::thread reader;
};

CliSession::CliSession(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CliSession::CliSession(CliSession&&) noexcept = default;
CliSession& CliSession::operator=(CliSession&& other) noexcept {
    if (this != &other) {
        if (state_) stop_session(*this);
        state_ = std::move(other.state_);
    }
    return *this;
}
CliSession::~CliSession() {
    if (state_) stop_session(*this);
}

pid_t CliSession::pid() const noexcept { return state_ ? state_->pid : -1; }
bool CliSession::stopped() const noexcept { return !state_ || state_->stopped; }

ChildStatus CliSession::status() const noexcept {
    ChildStatus out;
    if (!state_ || state_->reaped || state_->pid <= 0) return out;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return out;
    if (info.si_pid == 0) {
        out.state = ChildStatus::State::Running;
    } else if (info.si_code == CLD_EXITED) {
        out.state = ChildStatus::State::Exited;
        out.exit_code = info.si_status;
    } else {
        out.state = ChildStatus::State::Signaled;
    }
    return out;
}

namespace {

void reader_loop(UniqueFd fd, std::size_t cap, support::Sender<CliLine> sender, const std::atomic<bool>& stop) {
    // One buffer of cap + 1 bytes, never reallocated and wiped at the end:
    // lines may carry the bearer.
    std::vector<char> buffer(cap + 1);
    std::size_t used = 0;
    auto finish = [&](CliLine::Kind kind) { sender.send(CliLine{kind, {}}); };
    while (true) {
        bool receiver_gone = false;
        while (void* found = std::memchr(buffer.data(), '\n', used)) {
            const auto length = static_cast<std::size_t>(static_cast<char*>(found) - buffer.data()) + 1;
            if (length > cap) break;
            auto line = support::SecretBytes::copy_of(std::string_view(buffer.data(), length));
            std::memmove(buffer.data(), buffer.data() + length, used - length);
            support::wipe(buffer.data() + (used - length), length);
            used -= length;
            assert(line.size() <= cap && line.view().back() == '\n');
            if (!sender.send(CliLine{CliLine::Kind::Line, std::move(line)})) {
                receiver_gone = true;
                break;
            }
        }
        if (receiver_gone) break;
        if (used > cap || std::memchr(buffer.data(), '\n', used) != nullptr) {
            finish(CliLine::Kind::Malformed);  // no line feed within the cap
            break;
        }
        if (stop.load()) {
            finish(CliLine::Kind::End);
            break;
        }
        pollfd ready{fd.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(kPollStep.count()));
        if (polled < 0 && errno != EINTR) {
            finish(CliLine::Kind::ReadError);
            break;
        }
        if (polled <= 0) continue;
        const ssize_t n = ::read(fd.get(), buffer.data() + used, buffer.size() - used);
        if (n > 0) {
            used += static_cast<std::size_t>(n);
        } else if (n == 0) {
            finish(used == 0 ? CliLine::Kind::End : CliLine::Kind::Malformed);
            break;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            finish(CliLine::Kind::ReadError);
            break;
        }
    }
    support::wipe(buffer.data(), buffer.size());
}

void wait_for_exit(const CliSession& session, std::chrono::milliseconds budget, std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + budget;
    while (true) {
        const auto status = session.status();
        if (status.state != ChildStatus::State::Running) return;
        if (std::chrono::steady_clock::now() >= until) return;
        std::this_thread::sleep_for(step);
    }
}

void end_session(CliSession::State& state, const CliSession& session, bool grace) noexcept {
    if (state.stopped) return;
    state.stop_flag->store(true);
    state.lines.reset();
    state.input.reset();
    if (grace) wait_for_exit(session, std::chrono::milliseconds(150), std::chrono::milliseconds(10));
    if (state.pid > 0 && !state.reaped) {
        // The group is killed even when the child has exited, so that what it
        // started dies with it.
        ::kill(-state.pid, SIGKILL);
        int status = 0;
        while (::waitpid(state.pid, &status, 0) < 0 && errno == EINTR) {
        }
        state.reaped = true;
    }
    if (state.reader.joinable()) state.reader.join();
    assert(state.reaped || state.pid <= 0);
    state.stopped = true;
}

}  // namespace

void stop_session(CliSession& session) noexcept {
    if (session.state_) end_session(*session.state_, session, true);
}

void kill_session(CliSession& session) noexcept {
    if (session.state_) end_session(*session.state_, session, false);
}

AuthResult<CliSession> spawn_cli(const CliLocations& locations, CliChildMode mode, std::string_view profile_override,
                                 CancelFlag cancel) {
    const FailureStage stage =
        mode == CliChildMode::LoginStatus ? FailureStage::LoginStatus : FailureStage::ProcessLaunch;
    if (raised(cancel)) return std::unexpected(AuthFailure{FailureKind::Closed, stage, FailureCategory::Unavailable});
    const auto start_failure =
        std::unexpected(AuthFailure{FailureKind::Unavailable, stage, FailureCategory::ProcessStartFailed});

    const bool app_server = mode == CliChildMode::AppServer || mode == CliChildMode::AppServerWithProfile;
    const bool reads_lines = mode != CliChildMode::Probe;
    const CliCommand command = cli_command(locations, mode, profile_override);

    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    if (app_server && ::pipe2(input, O_CLOEXEC) != 0) return start_failure;
    UniqueFd input_read(input[0]), input_write(input[1]);
    if (reads_lines && ::pipe2(output, O_CLOEXEC) != 0) return start_failure;
    UniqueFd output_read(output[0]), output_write(output[1]);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return start_failure;
    posix_spawnattr_t attributes;
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return start_failure;
    }

    bool prepared = true;
    auto check = [&](int rc) { prepared = prepared && rc == 0; };
    if (app_server) {
        check(::posix_spawn_file_actions_adddup2(&actions, input_read.get(), STDIN_FILENO));
        check(::posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDOUT_FILENO));
        check(::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    } else if (mode == CliChildMode::LoginStatus) {
        check(::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        check(::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        check(::posix_spawn_file_actions_adddup2(&actions, output_write.get(), STDERR_FILENO));
    } else {
        check(::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        check(::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        check(::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    }
    check(::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
    check(::posix_spawn_file_actions_addchdir_np(&actions, command.working_directory.c_str()));

    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t mask;
    sigemptyset(&mask);
    check(::posix_spawnattr_setflags(&attributes,
                                     POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    check(::posix_spawnattr_setpgroup(&attributes, 0));
    check(::posix_spawnattr_setsigdefault(&attributes, &defaults));
    check(::posix_spawnattr_setsigmask(&attributes, &mask));

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : command.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned =
        prepared ? ::posix_spawn(&pid, command.program.c_str(), &actions, &attributes, argv.data(), envp.data()) : -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    input_read.reset();
    output_write.reset();
    if (spawned != 0) return start_failure;

    auto state = std::make_unique<CliSession::State>();
    state->pid = pid;
    state->input = std::move(input_write);
    CliSession session(std::move(state));
    if (!reads_lines) return session;

    const int flags = ::fcntl(output_read.get(), F_GETFL);
    if (flags < 0 || ::fcntl(output_read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        kill_session(session);
        return start_failure;
    }
    auto [sender, receiver] = support::make_channel<CliLine>();
    const std::size_t cap = app_server ? kAppServerLineCap : kLoginStatusLineCap;
    try {
        session.state_->reader = support::spawn_named_thread(
            kReaderThreadName,
            [fd = std::move(output_read), cap, sender = std::move(sender), stop = session.state_->stop_flag]() mutable {
                reader_loop(std::move(fd), cap, std::move(sender), *stop);
            });
    } catch (const std::system_error&) {
        kill_session(session);
        return start_failure;
    }
    session.state_->lines.emplace(std::move(receiver));
    return session;
}

FailureCategory child_exit_category(const CliSession& session) noexcept {
    const auto status = session.status();
    switch (status.state) {
        case ChildStatus::State::Exited:
            return status.exit_code == 0 ? FailureCategory::ProcessOutputClosedExitedSuccess
                                         : FailureCategory::ProcessOutputClosedExitedFailure;
        case ChildStatus::State::Signaled: return FailureCategory::ProcessOutputClosedExitedFailure;
        case ChildStatus::State::Running:
        case ChildStatus::State::Unknown: break;
    }
    return FailureCategory::ProcessOutputClosed;
}

AuthResult<CliLine> read_line(CliSession& session, Deadline deadline, CancelFlag cancel, FailureStage stage) {
    while (true) {
        if (raised(cancel))
            return std::unexpected(AuthFailure{FailureKind::Closed, stage, FailureCategory::Unavailable});
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return std::unexpected(AuthFailure{FailureKind::TimedOut, stage, FailureCategory::Timeout});
        if (session.stopped() || !session.state_->lines) {
            return std::unexpected(AuthFailure{FailureKind::Unavailable, stage, FailureCategory::Unavailable});
        }
        const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollStep);
        auto message = session.state_->lines->receive_for(wait);
        if (message) return std::move(*message);
        if (message.error() == support::ReceiveError::Disconnected) {
            return std::unexpected(AuthFailure{FailureKind::Unavailable, stage, child_exit_category(session)});
        }
    }
}

AuthFailure line_failure(const CliSession& session, const CliLine& message, FailureStage stage) {
    switch (message.kind) {
        case CliLine::Kind::End: return {FailureKind::Unavailable, stage, child_exit_category(session)};
        case CliLine::Kind::ReadError: return {FailureKind::Unavailable, stage, FailureCategory::Transport};
        case CliLine::Kind::Malformed:
        case CliLine::Kind::Line: break;
    }
    return {FailureKind::Unavailable, stage, FailureCategory::MalformedResponse};
}

AuthResult<void> write_line(CliSession& session, std::string_view text, FailureStage stage) {
    const auto failure = std::unexpected(AuthFailure{FailureKind::Unavailable, stage, FailureCategory::Transport});
    if (session.stopped() || !session.state_->input) return failure;
    while (!text.empty()) {
        const ssize_t n = ::write(session.state_->input.get(), text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

template <class Result>
AuthResult<Result> accept_answer(CliSession& session, std::uint64_t expected_id, FailureStage stage, Deadline deadline,
                                 CancelFlag cancel) {
    int skippable = 64;
    while (true) {
        auto message = read_line(session, deadline, cancel, stage);
        if (!message) return std::unexpected(message.error());
        if (message->kind != CliLine::Kind::Line) return std::unexpected(line_failure(session, *message, stage));
        auto answer = read_answer_line<Result>(message->bytes.view(), expected_id);
        if (!answer) return std::unexpected(AuthFailure{FailureKind::Unavailable, stage, answer.error()});
        if (*answer) return std::move(**answer);
        if (skippable == 0) {
            return std::unexpected(AuthFailure{FailureKind::Unavailable, stage, FailureCategory::MalformedResponse});
        }
        --skippable;
    }
}

template AuthResult<InitializeResult> accept_answer<InitializeResult>(CliSession&, std::uint64_t, FailureStage,
                                                                      Deadline, CancelFlag);
template AuthResult<AppServerAuthStatus> accept_answer<AppServerAuthStatus>(CliSession&, std::uint64_t, FailureStage,
                                                                            Deadline, CancelFlag);
template AuthResult<AccountReadResponse> accept_answer<AccountReadResponse>(CliSession&, std::uint64_t, FailureStage,
                                                                            Deadline, CancelFlag);
template AuthResult<ConfigReadResponse> accept_answer<ConfigReadResponse>(CliSession&, std::uint64_t, FailureStage,
                                                                          Deadline, CancelFlag);

}  // namespace norvalis::auth
