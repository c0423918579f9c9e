#pragma once

// The Vexil child process: the preflight of the executable and its home, the
// command line and environment of each mode, starting the child in its own
// process group, the line reader, the bounded waits, and stopping the child
// with everything it started.
//
// Invariants:
// - Every wait is at most 25 ms long and re-checks the cancel flag and the
//   deadline (10 ms steps while a session stops).
// - A `CliSession` is running from `spawn_cli` until `stop_session` (or its
//   destruction). After that its standard input is closed, its process group
//   has been sent SIGKILL, the child has been reaped and the reader thread
//   has ended. Nothing else reaps the child, so its process id (and with it
//   the process group id) stays reserved until then.
// - The child inherits descriptors 0, 1 and 2 only, default signal
//   dispositions and an empty signal mask; its environment holds VEXIL_HOME
//   and the pass-through variables that are set here, nothing else.
// - A write to a child that has gone reports EPIPE: the process ignores
//   SIGPIPE (the application does so at start; test programs too).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/auth/records.hpp"
#include "norvalis/support/child_environment.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::auth {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kAppServerLineCap = 1048576;  // line feed included
inline constexpr std::size_t kLoginStatusLineCap = 64;
inline constexpr std::chrono::milliseconds kPollStep{25};
inline constexpr const char* kReaderThreadName = "norvalis-vexil-auth-reader";

// Whether the caller asked to stop (no flag: never).
inline bool raised(CancelFlag cancel) noexcept { return cancel != nullptr && cancel->load(); }

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset() noexcept;

private:
    int fd_ = -1;
};

enum class CliChildMode {
    AppServer,             // stdin and stdout piped, stdout read as lines, stderr discarded
    AppServerWithProfile,  // the same, with a profile override
    LoginStatus,           // stdin and stdout discarded, stderr read as lines
    Probe,                 // everything discarded, no reader
};

struct CliCommand {
    std::string program;                   // the executable path, also argv[0]
    std::vector<std::string> arguments;    // after argv[0]
    std::vector<std::string> environment;  // "NAME=value", the whole environment
    std::string working_directory;
};

// The variables copied from this process's environment when set, in this
// order: the trust anchors the tool's own HTTPS needs, then every child's.
inline constexpr auto kPassThroughVariables = support::joined_variables(
    std::array<const char*, 2>{"VEXIL_CA_CERTIFICATE", "SSL_CERT_FILE"}, support::kChildBaseVariables);

// `profile_override` is used by AppServerWithProfile only.
CliCommand cli_command(const CliLocations& locations, CliChildMode mode, std::string_view profile_override = {});

struct ExecutableIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;

    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

struct Preflight {
    ExecutableIdentity identity;
    UniqueFd executable;  // opened without following a link; the caller closes it
};

// Checks the executable (stage executablePath; owner and write rules for the
// file and its directory included), its identity, the CLI home (homePath) and
// "auth.json" in it (homePolicy), then the executable again; an identity that
// changed in between, or differs from `expected`, is executableChanged.
AuthResult<Preflight> check_cli_files(const CliLocations& locations,
                                      std::optional<ExecutableIdentity> expected = std::nullopt);

// One message of the reader thread.
struct CliLine {
    enum class Kind {
        Line,       // `bytes` is one line, its line feed included, at most the cap long
        End,        // the stream ended cleanly after the last complete line
        ReadError,  // reading the pipe failed
        Malformed,  // a line longer than the cap, or a stream ending inside a line
    };
    Kind kind = Kind::End;
    support::SecretBytes bytes;
};

// What a look at the child (without waiting and without reaping) found.
struct ChildStatus {
    enum class State { Running, Exited, Signaled, Unknown };
    State state = State::Unknown;
    int exit_code = 0;  // for Exited
};

class CliSession {
public:
    CliSession(CliSession&&) noexcept;
    CliSession& operator=(CliSession&&) noexcept;
    CliSession(const CliSession&) = delete;
    CliSession& operator=(const CliSession&) = delete;
    ~CliSession();  // stops a running session

    pid_t pid() const noexcept;
    bool stopped() const noexcept;
    ChildStatus status() const noexcept;

    struct State;

private:
    explicit CliSession(std::unique_ptr<State> state) noexcept;
    friend AuthResult<CliSession> spawn_cli(const CliLocations&, CliChildMode, std::string_view, CancelFlag);
    friend AuthResult<CliLine> read_line(CliSession&, Deadline, CancelFlag, FailureStage);
    friend AuthResult<void> write_line(CliSession&, std::string_view, FailureStage);
    friend void stop_session(CliSession&) noexcept;
    friend void kill_session(CliSession&) noexcept;

    std::unique_ptr<State> state_;
};

// Starts the child of `mode`. Failures carry stage processLaunch, or
// loginStatus for the login-status child: a raised cancel flag is closed /
// unavailable; a child, pipe or reader thread that could not be started is
// unavailable / processStartFailed.
AuthResult<CliSession> spawn_cli(const CliLocations& locations, CliChildMode mode, std::string_view profile_override,
                                 CancelFlag cancel);

// The next message of the reader, waiting until `deadline` in steps of at most
// 25 ms. Failures carry `stage`: cancel flag raised (closed / unavailable),
// deadline passed (timedOut / timeout), session stopped (unavailable /
// unavailable), reader gone without a message (unavailable / the child's
// exit category).
AuthResult<CliLine> read_line(CliSession& session, Deadline deadline, CancelFlag cancel, FailureStage stage);

// The failure a non-line message stands for: End -> the exit category,
// ReadError -> transport, Malformed -> malformedResponse; all unavailable.
AuthFailure line_failure(const CliSession& session, const CliLine& message, FailureStage stage);

// How a closed output is classified: processOutputClosed while the child runs
// (or the question fails), ...ExitedSuccess after exit status 0,
// ...ExitedFailure after another status or a signal.
FailureCategory child_exit_category(const CliSession& session) noexcept;

// Writes the text to the child's standard input; a failed write or a closed
// input is unavailable / transport with `stage`.
AuthResult<void> write_line(CliSession& session, std::string_view text, FailureStage stage);

// Consumes lines until the answer to `expected_id`: up to 64 messages the
// app-server sent on its own are skipped, the 65th fails. Failures carry
// `stage`: the reader's own failure, or unavailable with malformedResponse or
// rpcRejected.
template <class Result>
AuthResult<Result> accept_answer(CliSession& session, std::uint64_t expected_id, FailureStage stage, Deadline deadline,
                                 CancelFlag cancel);

// Stops the reader, closes standard input, gives the child up to 150 ms to
// exit, then kills its whole process group, reaps it and joins the reader.
void stop_session(CliSession& session) noexcept;

// The same without the grace period.
void kill_session(CliSession& session) noexcept;

}  // namespace norvalis::auth
