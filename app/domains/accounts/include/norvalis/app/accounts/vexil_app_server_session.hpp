#pragma once

// One Vexil app-server child and its standard streams: whole JSON objects go
// in on standard input, one per line; lines come out of standard output into
// a bounded queue that the caller takes one at a time, waiting up to a
// deadline; standard error is drained and only counted. Transport only: the
// bridge (vexil_app_server_bridge.hpp) speaks JSON-RPC over it.
//
// launch(): once, before anything else. The child is started through
// `norvalis::app::ports::ProcessLauncher` with the service's executable, its launch
// arguments, exactly its environment, its working directory when given,
// standard input on a pipe, in a process group of its own. The session
// records the child's identity (pid and start time) and claims the group
// only when the child's group id is its pid. A launch error is the
// launcher's, unchanged.
//
// Standard output framing: a line ends at a line feed; bytes after the last
// one wait for the next chunk. A line is decoded as UTF-8 (ill-formed bytes
// become U+FFFD) and trimmed of Unicode white space (so a carriage return
// before the line feed goes); an empty result is dropped. Limits:
//   - 16777216 bytes of a line not yet ended;
//   - 33554432 bytes (raw, line feeds not counted) of lines not yet taken;
//   - 4096 lines not yet taken (one more is refused).
// Passing one stores `outputLimitExceeded` for good: everything buffered is
// dropped, nothing read afterwards is kept (the streams are still drained
// and counted, so the child never blocks on a full pipe), and every later
// readLine fails with it. Bytes of an unended line at end of output are
// never delivered.
//
// readLine(deadline): the deadline is a wall-clock time of the injected
// clock. Fails with `timedOut` once the clock reaches it (even with lines
// pending), with the stored terminal error, with `exitedUnexpectedly`
// {status, stdout bytes, stderr bytes} only after every line has been taken,
// the child has ended and both output streams are closed, or with
// `VexilAppServerCancellation` when the calling task is cancelled (checked
// before the first wait and after each). It blocks the calling thread in
// waits of 10 to 250 ms (10 to 50 ms once the child has ended but its error
// stream is open) and re-checks everything after each. The termination
// status of a child ended by a signal is the signal's number. One reader at
// a time.
//
// send(object): compact JSON, one line feed, one write, under the write
// lock. `inputClosed` once input was closed (after terminate, or after a
// stalled write), `notRunning` once the child has ended, `writeFailed` for a
// failed write. Input is non-blocking: a child that stops reading makes the
// write fail with `writeFailed` after 5 s and closes the input; a terminate
// meanwhile ends the wait at once (the send fails with `inputClosed`), so
// teardown never waits behind a child that does not read. A value that
// cannot be written as UTF-8 JSON is preconditionFailed "Failed to encode
// app-server request.".
//
// terminate(): any number of times, from any thread; never fails. The first
// call closes input and sends SIGTERM to the owned group, to each descendant
// that still matches its identity, and to the child (through its process
// handle); then, when anything was signalled or running, waits up to 1.5 s
// for the child, sends SIGKILL the same way, and waits up to 1.5 s more.
// Descendants are listed once, before the first signal, so a grandchild that
// left the group (and is reparented when the child dies) is still reached by
// pid. The application's own group is never signalled. Later calls only wake
// a waiting reader. Discarding a session does not stop its child.
//
// Threads: the output handlers run on the sources' strands (the launcher's
// io executor); `lock` guards the read state only briefly, the write lock a
// whole send and the bookkeeping of terminate, never its waits.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/vexil_app_server_service.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::accounts {

struct VexilAppServerProcessError {
    struct exitedUnexpectedly {
        std::int32_t terminationStatus = 0;
        std::int64_t stdoutBytes = 0;
        std::int64_t stderrBytes = 0;
        friend bool operator==(const exitedUnexpectedly&, const exitedUnexpectedly&) = default;
    };
    struct inputClosed {
        friend bool operator==(const inputClosed&, const inputClosed&) = default;
    };
    struct notRunning {
        friend bool operator==(const notRunning&, const notRunning&) = default;
    };
    struct outputLimitExceeded {
        friend bool operator==(const outputLimitExceeded&, const outputLimitExceeded&) = default;
    };
    struct timedOut {
        friend bool operator==(const timedOut&, const timedOut&) = default;
    };
    struct writeFailed {
        friend bool operator==(const writeFailed&, const writeFailed&) = default;
    };

    std::variant<exitedUnexpectedly, inputClosed, notRunning, outputLimitExceeded, timedOut, writeFailed> value;

    std::string description() const;
    friend bool operator==(const VexilAppServerProcessError&, const VexilAppServerProcessError&) = default;
};

// The calling task was cancelled.
struct VexilAppServerCancellation {
    static constexpr std::string_view text = "The operation was cancelled.";
    std::string description() const { return std::string(text); }
    friend bool operator==(const VexilAppServerCancellation&, const VexilAppServerCancellation&) = default;
};

class VexilAppServerSession {
public:
    static constexpr std::size_t maximumPartialLineBytes = 16777216;
    static constexpr std::int64_t maximumPendingLineBytes = 33554432;
    static constexpr std::size_t maximumPendingLines = 4096;

    using SendError = std::variant<VexilAppServerProcessError, support::NorvalisError>;
    using ReadError = std::variant<VexilAppServerProcessError, VexilAppServerCancellation>;

    VexilAppServerSession(VexilAppServerService service, std::shared_ptr<ports::ProcessLauncher> launcher,
                          std::shared_ptr<ports::Clock> clock);
    ~VexilAppServerSession();
    VexilAppServerSession(const VexilAppServerSession&) = delete;
    VexilAppServerSession& operator=(const VexilAppServerSession&) = delete;

    std::expected<void, ports::LaunchError> launch();
    std::expected<void, SendError> send(const support::OrderedJSON& object);
    std::expected<std::string, ReadError> readLine(std::chrono::system_clock::time_point deadline);
    void terminate();

    // The child's process id (0 before launch).
    pid_t processIdentifier() const;
    // Whether the session claimed the child's process group at launch.
    bool ownsProcessGroup() const;
    // Bytes read from standard output so far (saturating).
    std::int64_t stdoutByteCount() const;

    struct ReadState;
    struct Ownership;

private:
    void closeInputLocked();

    const VexilAppServerService service_;
    const std::shared_ptr<ports::ProcessLauncher> launcher_;
    const std::shared_ptr<ports::Clock> clock_;
    const std::shared_ptr<ReadState> read_;
    // The child's identity and group, set once by launch.
    std::unique_ptr<Ownership> ownership_;
    std::shared_ptr<ports::Process> process_;

    mutable std::mutex writeLock_;
    // Guarded by writeLock_.
    int stdinFd_ = -1;
    bool stdinClosed_ = false;
    bool terminationStarted_ = false;
    // Wakes a send that waits for room in the pipe when terminate begins.
    int wakeFd_ = -1;
};

}  // namespace norvalis::app::accounts
