// A recording, measured from outside beside ffmpeg on the same two sources.
//
// Everything runs as separate processes, pinned with this process to the
// same cores (NORVALIS_BENCH_CPUS, a taskset list, "0-2" unless set; every
// child inherits the mask): the test peers' PulseAudio (its tone replaced by
// speech played into the microphone's sink, and other speech played into the
// default sink), Xvfb and the logind bus; a session bus of the run's own;
// the hosted-service double; the fake Vexil tool signed in to the double's
// account; and the test-origin build of the program on a fresh home. The
// bench is the companion: it asks for both permissions, starts a recording
// (through the consent countdown the overlay presents), reads every state
// notification while it records, and stops the recording after
// NORVALIS_RECORDING_MINUTES minutes (2 unless set; a fraction is allowed).
// Beside the recording, for the same time, `ffmpeg -f pulse` captures both
// sources, resampled to 24 kHz mono and Opus-encoded (libopus, 16 kbit/s,
// voice) into two files, and `parec` records the default sink's monitor,
// which the program's helper `ostrel` records too.
//
// Printed, over the recording window (from the first state that says
// recording):
// - CPU per second of recording of the program and its helper (their threads'
//   run time from /proc/<pid>/task/*/schedstat), of ffmpeg, and the ratio;
//   of ostrel and parec, and that ratio;
// - per thread name: CPU per second and wake-ups per second (voluntary and
//   involuntary context switches from /proc/<pid>/task/*/status), and their
//   totals;
// - `companion.stateChanged` notifications per minute and how many of them
//   carried the same state as the one before (compared without any member
//   named "revision");
// - the program's bytes written (/proc/<pid>/io write_bytes, from the start
//   request to the receipt) over the Opus payload the double received, with
//   the frames' count, bytes and how many carry under 20 ms; ffmpeg's bytes
//   written and files;
// - resident memory at 1 and at N minutes, and the time from the stop
//   request to the receipt.
//
// NORVALIS_BENCH_PROGRAM names another build of the test-origin program and
// NORVALIS_BENCH_OSTREL another helper (for a figure before a change).
// Needs the display build of the program (-DNORVALIS_WITH_QT=ON: headless, it
// presents no consent countdown, so a companion's start never begins),
// ffmpeg, espeak-ng and sox, and the test peers' tools (PulseAudio, Xvfb,
// python3-dbusmock).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "program_under_test.hpp"
#include "thread_counters.hpp"
#include "vexil_place.hpp"

// Measures one recording per benchmark iteration and prints the figures once the benchmark library
// has finished. A Fixture takes the run through three stages in a fixed order, the peers, the
// program, then the recording itself, and the first stage that returns a non-empty text ends it
// with that reason. Child owns a spawned process, while Companion keeps an append-only log of
// messages that its reader thread fills and the measuring thread searches by index. CPU time and
// context switches are running totals, so they are read at both ends of the window and subtracted.
// The results go into a Run, kept in a global list because the Fixture and its processes are gone
// by the time main prints it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bench = norvalis::bench;
using JSON = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An empty variable counts as unset, so NORVALIS_BENCH_CPUS= still gives "0-2".
std::string environmentOr(const char* name, const std::string& otherwise) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : otherwise;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- Child processes --------------------------------------------------------------

// A child with its own process group, its standard input from /dev/null and
// its output in files (or its standard output on a pipe); ended with the
// group (SIGTERM, then SIGKILL) when it goes.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const fs::path& output,
          bool pipeStandardOutput = false) {
        // The pointers borrow the strings' own buffers, which outlive the spawn call below. The
        // const_cast is there because posix_spawn takes char* const[]; it does not write through
        // them. Both arrays must end in a null pointer.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int pipe[2] = {-1, -1};
        // O_CLOEXEC keeps both ends out of the other children this process spawns. If one of them
        // inherited the writing end, the pipe would not report its end when this child exits. On
        // failure the object stays with pid_ at -1, which the other methods treat as a child that
        // has ended.
        if (pipeStandardOutput && ::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (pipeStandardOutput) {
            // The copy made on descriptor 1 does not carry close-on-exec, so it survives the exec
            // while the original descriptor does not.
            posix_spawn_file_actions_adddup2(&actions, pipe[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, (output.string() + ".out").c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        posix_spawn_file_actions_addopen(&actions, 2, (output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With group 0 the child leads a new group whose number is its own pid. stop() relies on
        // this when it signals -pid_, and a signal meant for this child's group does not reach the
        // bench.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn does not search PATH, so argv[0] has to be a path, as in "/usr/bin/paplay".
        // When the call fails the contents of pid_ are unspecified, hence the reset to -1.
        if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its writing end so that the child's exit closes the last one.
        // readLine then gets an end of file at once and need not wait out its bound.
        if (pipeStandardOutput) {
            ::close(pipe[1]);
            output_ = pipe[0];
        }
    }
    ~Child() {
        // The child is ended while the pipe is still open, so a last write during its shutdown
        // does not meet a closed reading end.
        stop();
        if (output_ >= 0) ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // It was reaped elsewhere.
    void forget() { pid_ = -1; }
    // Asks without blocking, and reaps the child as soon as it has ended. pid_ then becomes -1, so
    // a later signal cannot hit another process that was given the same number. A child reaped by
    // someone else has to be reported through forget(), because waitpid then returns -1, which
    // counts here as still running.
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    // Reaches the child process alone, not its group as stop() does, and does nothing once the
    // child is known to have ended.
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Waits for the end at most `bound`; true when it ended.
    bool waitFor(std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        // The child is looked at before the clock, so one that has already ended gives true even
        // with a bound of zero. The end is noticed up to about 20 ms late.
        while (running()) {
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // SIGTERM to the group, up to 10 s, then SIGKILL.
    void stop() {
        // The guard also protects other processes: with pid_ at -1, the negated number below would
        // be 1 and the signal would go to process 1.
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // waitFor reaps a child that ends in time and clears pid_. Otherwise SIGKILL, which cannot
        // be caught, makes the blocking waitpid below come back, and pid_ is cleared by hand.
        if (!waitFor(10s)) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }
    // One line of standard output (a pipe), within `bound`.
    std::optional<std::string> readLine(std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        for (;;) {
            // The buffer is searched before anything is read, because one read can bring several
            // lines or part of one. After reading "ab\ncd" the call returns "ab" and leaves "cd"
            // in buffered_ for the next call.
            if (const auto end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            // The time left is worked out again in every round, so a line arriving in small pieces
            // cannot stretch the bound. A poll that times out or is interrupted comes back here
            // and is judged by the clock.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0 || output_ < 0) return std::nullopt;
            pollfd watch{output_, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            // At the end of the pipe or on an error, text without a closing newline is not handed
            // out as a line.
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    // Above zero while there is a child to signal or reap; -1 before a successful start, after
    // reaping and after forget().
    pid_t pid_ = -1;
    int status_ = 0;
    int output_ = -1;
    std::string buffered_;
};

std::vector<std::string> inheritedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Goes through the shell, so redirections and leading VAR=value assignments work in the command.
// True means that it ended with exit status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// ---- /proc -----------------------------------------------------------------------

std::uint64_t statusKilobytes(pid_t pid, const std::string& field) {
    std::istringstream status(bench::fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The colon makes the match exact, so a field whose name merely begins the same way is
        // passed over. For "VmRSS:   20480 kB" the conversion skips the blanks, stops before the
        // unit and gives 20480.
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

std::uint64_t writeBytes(pid_t pid) {
    std::istringstream io(bench::fileText("/proc/" + std::to_string(pid) + "/io"));
    for (std::string line; std::getline(io, line);) {
        // 12 is the length of "write_bytes:". The match is anchored at the start of the line,
        // which keeps out the kernel's separate "cancelled_write_bytes:" line. The counter
        // disappears with the process, so callers have to read it before they end that process.
        if (line.rfind("write_bytes:", 0) == 0) return std::stoull(line.substr(12));
    }
    return 0;
}

// The children of `parent` named `name` (their comm).
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string file = entry.path().filename().string();
        if (file.empty() || !std::isdigit(static_cast<unsigned char>(file[0]))) continue;
        const std::string stat = bench::fileText(entry.path() / "stat");
        // A process name may itself contain spaces and parentheses, so it runs from the first '('
        // to the last ')'. From "812 (a) b) S 700" the name is "a) b"; the text from two
        // characters past the last ')' begins with the state S, followed by the parent 700.
        const auto close = stat.rfind(')');
        const auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // The kernel cuts this name to 15 characters, so a longer `name` would not match.
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) found.push_back(std::stoi(file));
    }
    return found;
}

// The counters of every thread of some processes, each thread's name
// prefixed with its process's label.
using Threads = std::map<std::pair<pid_t, pid_t>, bench::ThreadCounters>;

void addThreads(Threads& into, pid_t pid, const std::string& label) {
    for (auto [tid, counters] : bench::threadCounters(pid)) {
        // The label, such as "program/", keeps equal thread names of different processes in
        // separate rows and is what cpuOf and wakesOf select by. The loop takes each entry by
        // value, so it is a copy that gets renamed.
        counters.name = label + counters.name;
        into[{pid, tid}] = counters;
    }
}

// Differences between two readings, summed over the threads that share a name.
struct NameRow {
    int threads = 0;
    double cpuSeconds = 0;
    std::uint64_t voluntary = 0;
    std::uint64_t involuntary = 0;
};

// What the threads did between two readings, by name; a thread that came in
// between counts from zero.
std::map<std::string, NameRow> byName(const Threads& before, const Threads& after) {
    std::map<std::string, NameRow> rows;
    // The later reading drives the loop, so a thread that ended in between adds nothing. With one
    // thread going from 1.0 s to 1.5 s and a new one of the same name at 0.2 s, the row shows 2
    // threads and 0.7 s.
    for (const auto& [key, now] : after) {
        const auto then = before.find(key);
        const bench::ThreadCounters start = then == before.end() ? bench::ThreadCounters{} : then->second;
        NameRow& row = rows[now.name];
        row.threads += 1;
        row.cpuSeconds += now.cpuSeconds - start.cpuSeconds;
        row.voluntary += now.voluntarySwitches - start.voluntarySwitches;
        row.involuntary += now.involuntarySwitches - start.involuntarySwitches;
    }
    return rows;
}

// Sums the rows of one process. The prefix should include the slash, as in "ostrel/", so that it
// ends where the label ends.
double cpuOf(const std::map<std::string, NameRow>& rows, const std::string& prefix) {
    double total = 0;
    for (const auto& [name, row] : rows) {
        if (name.rfind(prefix, 0) == 0) total += row.cpuSeconds;
    }
    return total;
}

// Adds both kinds of context switch, so a thread that was preempted counts as woken again when it
// resumes.
std::uint64_t wakesOf(const std::map<std::string, NameRow>& rows, const std::string& prefix) {
    std::uint64_t total = 0;
    for (const auto& [name, row] : rows) {
        if (name.rfind(prefix, 0) == 0) total += row.voluntary + row.involuntary;
    }
    return total;
}

// ---- The companion ---------------------------------------------------------------

// The bench's companion connection: it reads the socket all the time on a
// thread of its own (the program drops a client that leaves its
// notifications unread), keeping every message with the time it came.
class Companion {
public:
    struct Message {
        Clock::time_point at;
        JSON body;
    };

    // The reader is started in the body, after the members it uses have been constructed. When the
    // connection fails there is no thread, and connected() tells the caller so.
    Companion(const std::string& endpoint, std::string epoch) : epoch_(std::move(epoch)) {
        socket_ = bench::connectTo(endpoint);
        if (socket_ >= 0) reader_ = std::thread([this] { readAll(); });
    }
    ~Companion() {
        // The shutdown makes the reader's blocked read return, which lets the join finish. The
        // descriptor is closed last, because closing it earlier could hand its number to something
        // else while the reader still uses it.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (socket_ >= 0) ::close(socket_);
    }
    Companion(const Companion&) = delete;
    Companion& operator=(const Companion&) = delete;

    bool connected() const { return socket_ >= 0; }

    // The handshake carries no "meta" and uses up no sequence number, so the first call() after it
    // is sent with sequence 1.
    std::optional<JSON> initialize() {
        return exchange(JSON{{"id", "req-init"},
                             {"jsonrpc", "2.0"},
                             {"method", "companion.initialize"},
                             {"params",
                              {{"client", {{"id", kClient}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
                               {"protocolVersion", 2},
                               {"requestedCapabilities",
                                norvalis::app::companion_contract::companion_control_v2_contract::capabilities()}}}},
                        30s);
    }
    std::optional<JSON> call(const std::string& method, JSON parameters, std::chrono::milliseconds bound = 60s) {
        // Goes up with each call, also when that call later fails or times out, so a number is not
        // sent twice. It has no lock, so calls must come from one thread. Sequence 12 gives the id
        // "req-00000012"; the padding is made for numbers of up to eight digits.
        ++sequence_;
        const std::string number = std::to_string(sequence_);
        return exchange(JSON{{"id", "req-" + std::string(8 - number.size(), '0') + number},
                             {"jsonrpc", "2.0"},
                             {"meta",
                              {{"clientId", kClient},
                               {"issuedAtMillis", bench::wallMillis()},
                               {"ownerEpoch", epoch_},
                               {"sequence", sequence_}}},
                             {"method", method},
                             {"params", std::move(parameters)}},
                        bound);
    }
    // Waits until a message from index `from` on satisfies `wanted`; its index.
    std::optional<std::size_t> waitFor(std::size_t from, const std::function<bool(const JSON&)>& wanted,
                                       std::chrono::milliseconds bound) {
        std::unique_lock lock(lock_);
        // One deadline covers the whole search, however many messages that do not match arrive
        // meanwhile.
        const auto until = Clock::now() + bound;
        for (std::size_t i = from;; ++i) {
            // Waiting releases the lock so that the reader can append. `wanted` below runs with
            // the lock held and so must not call count() or messages(), which take the same
            // non-recursive mutex.
            if (!arrived_.wait_until(lock, until, [&] { return messages_.size() > i || ended_; })) return std::nullopt;
            // The wait also ends when the connection does. Messages that had already arrived are
            // still examined before the search gives up.
            if (messages_.size() <= i) return std::nullopt;
            if (wanted(messages_[i].body)) return i;
        }
    }
    // Serves as a mark: taken before a request goes out, it lets waitFor look at nothing older.
    std::size_t count() {
        std::lock_guard guard(lock_);
        return messages_.size();
    }
    // Returns a copy, so that callers can go through a long log without holding up the reader.
    std::vector<Message> messages() {
        std::lock_guard guard(lock_);
        return messages_;
    }

    static constexpr const char* kClient = "client-0001";

private:
    std::optional<JSON> exchange(const JSON& request, std::chrono::milliseconds bound) {
        // The mark is taken before sending, because the reader could log the answer before this
        // thread starts to wait. Notifications that arrive in between stay in the log, where
        // record() counts them later.
        const std::size_t from = count();
        if (!bench::sendAll(socket_, bench::framed(request.dump()))) return std::nullopt;
        const std::string id = request["id"];
        const auto at = waitFor(
            from, [&](const JSON& m) { return m.value("id", std::string()) == id; }, bound);
        if (!at) return std::nullopt;
        // waitFor has released the lock by now, and an append by the reader may move the vector's
        // storage, so the message is copied under the lock. Its index is still right because
        // nothing is removed from the log.
        std::lock_guard guard(lock_);
        return messages_[*at].body;
    }
    void readAll() {
        for (;;) {
            // The blocking read happens outside the lock, which is then held just long enough to
            // store the result. A waiting search or count() is therefore not stopped by a quiet
            // connection.
            auto frame = bench::readFrame(socket_);
            std::lock_guard guard(lock_);
            if (!frame) {
                ended_ = true;
                arrived_.notify_all();
                return;
            }
            // The arrival time is what later places a notification inside or outside the window.
            // Parsing without exceptions turns malformed text into a discarded JSON value; an
            // exception leaving this thread would end the whole process.
            messages_.push_back({Clock::now(), JSON::parse(*frame, nullptr, false)});
            arrived_.notify_all();
        }
    }

    std::string epoch_;
    int socket_ = -1;
    std::uint64_t sequence_ = 0;
    std::mutex lock_;
    std::condition_variable arrived_;
    // Guarded by lock_ and append-only, so an index once handed out keeps naming the same message.
    std::vector<Message> messages_;
    bool ended_ = false;
    std::thread reader_;
};

// The member at `path` below `value`, none when a step is missing or not an
// object.
const JSON* memberAt(const JSON& value, std::initializer_list<const char*> path) {
    const JSON* at = &value;
    for (const char* key : path) {
        // The test is needed at each step, since operator[] on a const JSON object requires the
        // key to exist. The pointer returned leads into `value` and lives no longer than it does.
        if (!at->is_object() || !at->contains(key)) return nullptr;
        at = &(*at)[key];
    }
    return at;
}

// The companion state a message carries: an answer's result, or a state
// notification's params (or their "state").
const JSON* stateIn(const JSON& message) {
    for (const char* outer : {"result", "params"}) {
        if (!message.contains(outer) || !message[outer].is_object()) continue;
        const JSON& body = message[outer];
        // Both shapes are taken: {"result": {"recording": {}}} yields the result itself,
        // {"params": {"state": {"recording": {}}}} yields the inner state. A body without a
        // "recording" object, such as a plain acknowledgement, is not taken for a state.
        const JSON& document = body.contains("state") && body["state"].is_object() ? body["state"] : body;
        if (document.contains("recording") && document["recording"].is_object()) return &document;
    }
    return nullptr;
}

bool isStateChange(const JSON& message) { return message.value("method", std::string()) == "companion.stateChanged"; }

// Gives an empty text when there is no state or no phase, so callers can compare with "recording"
// directly.
std::string phaseIn(const JSON& message) {
    const JSON* state = stateIn(message);
    const JSON* phase = state ? memberAt(*state, {"recording", "phase"}) : nullptr;
    return phase && phase->is_string() ? phase->get<std::string>() : std::string();
}

// The parser stores non-negative whole numbers as unsigned, so a negative, fractional or missing
// count is read as 0.
std::uint64_t deliveredIn(const JSON& message) {
    const JSON* state = stateIn(message);
    const JSON* delivered = state ? memberAt(*state, {"recordingSummary", "delivered"}) : nullptr;
    return delivered && delivered->is_number_unsigned() ? delivered->get<std::uint64_t>() : 0;
}

// A document with every member named "revision" left out, at any depth.
JSON withoutRevisions(const JSON& value) {
    // Builds a new document and leaves the original untouched. {"a": 1, "revision": 7} and {"a":
    // 1, "revision": 8} both become {"a": 1} and so compare equal, while a change in any other
    // member still shows.
    if (value.is_object()) {
        JSON out = JSON::object();
        for (const auto& [key, member] : value.items()) {
            if (key != "revision") out[key] = withoutRevisions(member);
        }
        return out;
    }
    if (value.is_array()) {
        JSON out = JSON::array();
        for (const auto& element : value) out.push_back(withoutRevisions(element));
        return out;
    }
    return value;
}

// ---- Speech -------------------------------------------------------------------------

const char* const kMicrophoneText =
    "Good morning everyone, thanks for joining. Let us start with the numbers from last week, then go through the "
    "open questions one by one. The first item is the release schedule: we planned to ship on Thursday, but two "
    "reviews are still open and the test machines were busy most of Monday. I would rather move it to Monday next "
    "week than rush it. Does anyone see a problem with that? Second, the support queue grew again, mostly with "
    "questions about the new settings page. We should write a short guide and link it from the page itself.";
// Neither text may contain an apostrophe, because makeSpeech places it between single quotes in a
// shell command.
const char* const kSpeakerText =
    "Thanks, that sounds reasonable to me. On the schedule, I agree with moving it, as long as we tell the customers "
    "who asked for the fix before Friday. About the support queue, I counted about forty tickets, and most of them "
    "ask the same three things: where the export button went, why the reminders come twice, and how to change the "
    "language. The guide would answer all of them. I can draft it tomorrow and send it around in the afternoon, "
    "then we can look at it together on Wednesday.";

// Speech in a 48 kHz WAV file with `channels` channels, a pause after it.
bool makeSpeech(const fs::path& wav, const char* voice, const char* text, int channels) {
    const fs::path spoken = wav.string() + ".espeak.wav";
    // Two steps, because espeak-ng writes at a rate of its own and sox then brings the speech to
    // the rate and channel count asked for. The second command is not run when the first fails.
    return run("espeak-ng -v '" + std::string(voice) + "' -s 150 -w '" + spoken.string() + "' '" + text + "'") &&
           run("sox -q '" + spoken.string() + "' -r 48000 -c " + std::to_string(channels) + " '" + wav.string() +
               "' pad 0 1.5");
}

// Plays a file into a sink again and again until stopped.
class LoopedPlayer {
public:
    LoopedPlayer(fs::path wav, std::string sink, std::vector<std::string> environment, fs::path output)
        : thread_([this, wav = std::move(wav), sink = std::move(sink), environment = std::move(environment),
                   output = std::move(output)] {
              for (;;) {
                  // Held from the test of stopping_ until the new player is stored. The destructor
                  // therefore either sets the flag before the test, or finds a player it can
                  // signal; a player cannot start unnoticed between the two.
                  std::unique_lock lock(lock_);
                  if (stopping_) return;
                  // Replacing the pointer destroys the previous Child, which forget() has already
                  // turned into an object with nothing left to stop. The output files are
                  // truncated at each start, so they hold the last player's output.
                  player_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/paplay", "--device=" + sink,
                                                                             "--latency-msec=20", wav.string()},
                                                    environment, output);
                  const pid_t pid = player_->pid();
                  // The lock is let go for the length of the playback, otherwise the destructor
                  // could not get in to interrupt it.
                  lock.unlock();
                  // A player that cannot be started ends the loop, which would otherwise spin
                  // without pause.
                  if (pid <= 0) return;
                  int status = 0;
                  ::waitpid(pid, &status, 0);
                  lock.lock();
                  // The waitpid above has reaped the player behind the Child's back. Without this
                  // its destructor would signal a process group that is gone and then wait for it.
                  player_->forget();
              }
          }) {}
    ~LoopedPlayer() {
        {
            // The flag and the signal share one hold of the lock, which is released before the
            // join because the thread needs it to see the flag and return.
            std::lock_guard guard(lock_);
            stopping_ = true;
            if (player_) player_->signal(SIGTERM);
        }
        thread_.join();
    }

private:
    std::mutex lock_;
    bool stopping_ = false;
    std::unique_ptr<Child> player_;
    // Has to stay the last member: the thread starts in the initializer list and uses the mutex,
    // the flag and the player at once, so they must be constructed before it.
    std::thread thread_;
};

// Speaks into a pipe source as a microphone does: one 20 ms period of the
// looped speech (48 kHz mono PCM16) every 20 ms, on time, until stopped.
class MicrophoneFeeder {
public:
    MicrophoneFeeder(const fs::path& fifo, std::vector<std::uint8_t> pcm) : pcm_(std::move(pcm)) {
        // The source holds the reading end open. Writes never wait: a period
        // the source has no room for is lost, as a sound card's would be.
        descriptor_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Without a descriptor, or with less than one period of sound, no thread is started and
        // feeding() stays false. This also makes sure that the modulo in feed() does not divide by
        // zero.
        if (descriptor_ < 0 || pcm_.size() < kPeriodBytes) return;
        thread_ = std::thread([this] { feed(); });
    }
    ~MicrophoneFeeder() {
        // The thread looks at the flag once per period, so the join takes about 20 ms at most. The
        // descriptor is closed after it, when nobody writes any more.
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    bool feeding() const { return thread_.joinable(); }

private:
    // 48000 / 50 = 960 samples of 2 bytes, 1920 bytes for 20 ms. That is below PIPE_BUF, so a
    // write to the pipe goes through whole or not at all, and a dropped period cannot leave the
    // stream in the middle of a sample.
    static constexpr std::size_t kPeriodBytes = 48000 / 50 * 2;

    void feed() {
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        std::size_t at = 0;
        while (!stopping_) {
            std::uint8_t period[kPeriodBytes];
            // The position wraps within a period, so the end of the speech and its new beginning
            // can share one and the loop has no gap.
            for (std::size_t i = 0; i < kPeriodBytes; ++i) {
                period[i] = pcm_[at];
                at = (at + 1) % pcm_.size();
            }
            // A full pipe gives EAGAIN: this period is lost and the pace is kept. An error other
            // than that or an interruption ends the feeding.
            if (::write(descriptor_, period, sizeof period) < 0 && errno != EINTR && errno != EAGAIN) return;
            // The next deadline is counted from the last deadline, not from now, so the time spent
            // copying and writing does not add up to a drift. From 990'000'000 ns the step gives
            // 1'010'000'000, which is carried over as one second and 10'000'000 ns.
            next.tv_nsec += 20'000'000;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }

    std::vector<std::uint8_t> pcm_;
    int descriptor_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// ---- One run ------------------------------------------------------------------------

struct Reading {
    Threads threads;
    double at = 0;  // seconds since the window began
};

// What one run measured, filled in by Fixture::record. CPU, wake-ups and notifications belong to
// the window; the program's written bytes and the received frames cover the recording from its
// start request to its delivery.
struct Run {
    double windowSeconds = 0;
    std::map<std::string, NameRow> names;  // over the window, "program/", "ostrel/", "ffmpeg/", "parec/"
    double programCpu = 0, ostrelCpu = 0, ffmpegCpu = 0, parecCpu = 0;
    std::uint64_t programWakes = 0, ostrelWakes = 0, ffmpegWakes = 0;
    std::uint64_t residentAtOneMinuteKB = 0, residentAtEndKB = 0, ffmpegResidentKB = 0;
    double residentEndMinutes = 0;
    std::size_t notifications = 0, unchangedNotifications = 0;
    std::uint64_t programWriteBytes = 0, ffmpegWriteBytes = 0, ffmpegFileBytes = 0;
    double recordedSeconds = 0;
    std::uint64_t payloadBytes = 0, frameBytes = 0;
    // Index 0 is the microphone, index 1 the system's sound, in the order of the double's summary
    // line.
    std::uint64_t frames[2] = {0, 0}, shortFrames[2] = {0, 0}, lanePayloadBytes[2] = {0, 0};
    double loadAtStart[3] = {0, 0, 0};
    // Stays -1 until a delivery has been seen.
    double stopToReceiptSeconds = -1;
    std::string failure;
};

// Filled by BM_Recording with the runs that succeeded and read by main after the benchmark library
// has shut down.
std::vector<Run> runs;

class Fixture {
public:
    explicit Fixture(double minutes) : minutes_(minutes) {
        // A writable array, since mkdtemp puts the real name in place of the X characters.
        // Everything the run stores lies below this directory, so removing it clears the run's
        // files away.
        char pattern[] = "/tmp/vn-recording-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        for (const char* dir : {"home", "data", "config", "cache", "run", "pulse", "xvfb", "dbus", "out"}) {
            fs::create_directory(root_ / dir);
            ::chmod((root_ / dir).c_str(), 0700);
        }
    }
    ~Fixture() {
        // Clients go before what they are connected to: the companion before the program, the
        // program before the double and the session bus, the players and captures before the sound
        // server. Resetting an empty pointer does nothing, so this also serves a run that failed
        // halfway through its start.
        companion_.reset();
        if (program_) program_->stop();
        program_.reset();
        ffmpeg_.reset();
        parec_.reset();
        players_.clear();
        microphone_.reset();
        server_.reset();
        sessionBus_.reset();
        for (const char* peer : {"pulse", "xvfb", "dbus"}) {
            // A peer that was not reached or did not start reads as false here, and its stop
            // script is left alone.
            if (started_[peer]) run(script(peer) + " stop " + (root_ / peer).string() + " >/dev/null 2>&1");
        }
        // Being set is enough, even to an empty value, to keep the directory with the children's
        // output files.
        if (std::getenv("NORVALIS_BENCH_KEEP") == nullptr) {
            std::error_code ignored;
            fs::remove_all(root_, ignored);
        } else {
            std::fprintf(stderr, "kept %s\n", root_.c_str());
        }
    }

    std::string operator()(Run& out) {
        // The order matters: the program is started with the display, bus addresses, origin and
        // certificate that startPeers found out, and record needs the companion that startProgram
        // connected.
        if (auto failed = startPeers(); !failed.empty()) return failed;
        if (auto failed = startProgram(); !failed.empty()) return failed;
        if (auto failed = record(out); !failed.empty()) return failed;
        return {};
    }

private:
    static std::string script(const std::string& peer) {
        return norvalis::support::testing::tree_path(NORVALIS_SOURCE_DIR) + "/app/testing/testing/peer-" + peer + ".sh";
    }
    std::vector<std::string> pulseEnvironment() const {
        const fs::path dir = root_ / "pulse";
        return {"PULSE_SERVER=unix:" + (dir / "native").string(),
                "PULSE_CLIENTCONFIG=" + (dir / "client.conf").string(), "PULSE_COOKIE=" + (dir / "cookie").string()};
    }
    std::string pactl(const std::string& arguments) const {
        // Assignments in front of a command hold for that command alone, so the bench's own
        // environment stays as it is. Nothing is quoted here, so the paths and arguments must not
        // contain spaces beyond those that separate words.
        std::string line;
        for (const auto& e : pulseEnvironment()) line += e + " ";
        return line + "pactl " + arguments + " >/dev/null 2>&1";
    }

    std::string startPeers() {
        for (const char* peer : {"pulse", "xvfb", "dbus"}) {
            // Set as soon as the script returns, so that the destructor stops the peers that came
            // up even when a later one fails.
            started_[peer] = run(script(peer) + " start " + (root_ / peer).string() + " >" +
                                 (root_ / "out" / peer).string() + ".start 2>&1");
            if (!started_[peer]) return std::string("the ") + peer + " peer did not start";
        }
        // The microphone: speech spoken into a pipe source, the default
        // source, one 20 ms period every 20 ms as a sound card's microphone
        // delivers it. (The peer's tone source is a sink's monitor behind a
        // low-latency loopback: its readers get a packet every few
        // milliseconds, four or five per fragment, which no microphone
        // sends.) Other speech plays into the default sink, looped for as
        // long as the run goes.
        if (!run(pactl("unload-module module-sine"))) return "the tone would not stop";
        const fs::path microphone = root_ / "out" / "microphone.wav";
        const fs::path speakers = root_ / "out" / "speakers.wav";
        if (!makeSpeech(microphone, "en-us", kMicrophoneText, 1) || !makeSpeech(speakers, "en-gb", kSpeakerText, 2)) {
            return "espeak-ng or sox failed";
        }
        const fs::path microphonePCM = root_ / "out" / "microphone.raw";
        // The pipe source takes bare samples. A WAV header would be played as noise, and the
        // options here have to agree with the source's s16le, 48000 Hz and one channel.
        if (!run("sox -q '" + microphone.string() + "' -t raw -e signed -b 16 -L '" + microphonePCM.string() + "'")) {
            return "sox failed";
        }
        const fs::path fifo = root_ / "pulse" / "microphone.fifo";
        if (!run(pactl("load-module module-pipe-source source_name=nv_speech_mic file=" + fifo.string() +
                       " format=s16le rate=48000 channels=1")) ||
            !run(pactl("set-default-source nv_speech_mic"))) {
            return "the microphone's pipe source would not load";
        }
        const std::string text = bench::fileText(microphonePCM);
        // The module has to be loaded before this: opening a FIFO for writing with O_NONBLOCK
        // fails while nobody has it open for reading.
        microphone_ = std::make_unique<MicrophoneFeeder>(fifo, std::vector<std::uint8_t>(text.begin(), text.end()));
        if (!microphone_->feeding()) return "the microphone's pipe source cannot be fed";
        const auto environment = inheritedEnvironment(pulseEnvironment());
        players_.push_back(
            std::make_unique<LoopedPlayer>(speakers, "nv_speakers", environment, root_ / "out" / "play-speakers"));

        // The double and the signed-in account.
        server_ = std::make_unique<Child>(
            std::vector<std::string>{norvalis::support::testing::tree_path(HOSTED_DOUBLE_SERVER), "--frame-summary",
                                     (root_ / "out" / "frames").string()},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, root_ / "out" / "double", true);
        // The double announces itself with one line, "port <number> origin <origin> ca <path>".
        // Waiting for it also supplies the origin and the certificate that the sign-in and the
        // program's environment need.
        const auto first = server_->readLine(60s);
        if (!first) return "the double did not start";
        std::istringstream words(*first);
        std::string portWord, port, originWord, caWord;
        words >> portWord >> port >> originWord >> origin_ >> caWord;
        // The certificate's path is the rest of the line, so it may contain spaces. The three
        // marker words are then checked together, and a line of another form ends the run with its
        // text as the reason.
        std::getline(words >> std::ws, ca_);
        if (portWord + originWord + caWord != "portoriginca") return "the double said: " + *first;
        JSON signedIn;
        // The token is made for the double's origin, so this has to come after the line above was
        // read.
        signedIn["on"]["getAuthStatus"] = JSON::array({JSON::array(
            {{{"result",
               {{"authMethod", "velmora"}, {"authToken", norvalis::ffi::testing::vexil_token(1, origin_)}}}}})});
        vexil_.play(JSON::array({signedIn}));

        // A session bus of the run's own: without one, the program's secret
        // store would start one for the display that outlives the run.
        sessionBus_ =
            std::make_unique<Child>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                             "--nosyslog", "--print-address=1"},
                                    std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string()},
                                    root_ / "out" / "session-bus", true);
        // --print-address=1 sends the address to standard output, here the pipe, as a line of its
        // own.
        const auto address = sessionBus_->readLine(30s);
        if (!address || address->empty()) return "the session bus did not start";
        sessionBusAddress_ = *address;
        return {};
    }

    std::string startProgram() {
        // The trailing newline and blanks have to go, or they would become part of the value of
        // DISPLAY.
        std::string display = bench::fileText(root_ / "xvfb" / "display");
        while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
        // Built from nothing rather than inherited, so the caller's own home, display, session bus
        // and sound server do not reach the program. The home and the XDG directories lie below
        // root_ and begin empty.
        std::vector<std::string> environment = {
            "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress_,
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "dbus" / "bus").string(),
            "HOME=" + (root_ / "home").string(),
            "XDG_DATA_HOME=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
            "PATH=/usr/bin:/bin",
            "DISPLAY=" + display,
            "NORVALIS_TEST_HOSTED_ORIGIN=" + origin_,
            "VEXIL_CA_CERTIFICATE=" + ca_,
            "NORVALIS_SYSTEM_AUDIO_HELPER=" +
                environmentOr("NORVALIS_BENCH_OSTREL", norvalis::support::testing::tree_path(OSTREL_PATH)),
        };
        for (const auto& e : pulseEnvironment()) environment.push_back(e);
        const std::string executable =
            bench::programPath(norvalis::support::testing::tree_path(VELMORA_NORVALIS_TEST_ORIGIN_EXECUTABLE).c_str());
        std::vector<std::string> arguments{
            executable,    "--vexil-cli-path",     vexil_.executable(),       "--vexil-home",
            vexil_.home(), "--vexil-launcher-pid", std::to_string(::getpid())};
        program_ = std::make_unique<Child>(arguments, environment, root_ / "out" / "program");

        const fs::path descriptorPath =
            root_ / "data" / "velmora-norvalis" / "LocalNorvalisControl" / "stream-descriptor.json";
        JSON descriptor;
        const auto until = Clock::now() + 90s;
        // The descriptor starts as null, so the file is looked for at least once. A file that is
        // empty or half written parses to a discarded value, which is not an object, and is read
        // again 100 ms later. A program that exits ends the wait early.
        while (!descriptor.is_object() || !descriptor.contains("endpoint")) {
            if (Clock::now() >= until || !program_->running()) return "the program published no descriptor";
            std::this_thread::sleep_for(100ms);
            descriptor = JSON::parse(bench::fileText(descriptorPath), nullptr, false);
        }
        // The epoch from the descriptor is repeated in the "meta" of each later call.
        companion_ = std::make_unique<Companion>(descriptor.value("endpoint", ""), descriptor.value("ownerEpoch", ""));
        if (!companion_->connected()) return "the companion could not connect";
        const auto initialized = companion_->initialize();
        if (!initialized || !initialized->contains("result")) return "the companion's handshake was refused";
        for (const char* kind : {"microphone", "systemAudio"}) {
            const auto answer = companion_->call("permissions.request", {{"kind", kind}});
            if (!answer || !answer->contains("result")) return std::string("the permission was refused: ") + kind;
        }
        // Until the start is offered (the core opened, the capture service ready).
        const auto offered = Clock::now() + 90s;
        for (;;) {
            const auto state = companion_->call("companion.getState", JSON::object(), 10s);
            // These pointers lead into `state`, which therefore has to live until the end of the
            // round. A missing answer or member counts as not offered yet, not as a failure.
            const JSON* document = state ? stateIn(*state) : nullptr;
            const JSON* enabled =
                document ? memberAt(*document, {"recording", "controls", "start", "enabled"}) : nullptr;
            if (enabled && enabled->is_boolean() && enabled->get<bool>()) break;
            if (Clock::now() >= offered) return "the start was never offered";
            std::this_thread::sleep_for(500ms);
        }
        return {};
    }

    Threads readThreads() const {
        Threads threads;
        addThreads(threads, program_->pid(), "program/");
        // The helper is looked up anew at each reading. One that appears between the two readings
        // has no earlier counters, and byName counts it from zero.
        for (const pid_t ostrel : childrenNamed(program_->pid(), "ostrel")) addThreads(threads, ostrel, "ostrel/");
        if (ffmpeg_) addThreads(threads, ffmpeg_->pid(), "ffmpeg/");
        if (parec_) addThreads(threads, parec_->pid(), "parec/");
        return threads;
    }

    std::string record(Run& out) {
        // Read before the start request, so that what the program writes while starting the
        // recording is included.
        const std::uint64_t writtenBefore = writeBytes(program_->pid());
        const std::size_t before = companion_->count();
        // One second is enough to catch a refusal. No answer in that time is not a failure, since
        // the start may still be waiting for consent; the phase in a later message decides.
        const auto answer = companion_->call("recording.start", JSON::object(), 1s);
        if (answer && answer->contains("error")) return "the start was refused: " + answer->dump();
        const auto recording = companion_->waitFor(
            before, [](const JSON& m) { return phaseIn(m) == "recording"; }, 120s);
        if (!recording) return "the recording did not start";

        // ffmpeg and parec on the same sources, from the recording's start.
        const fs::path out_ = root_ / "out";
        // One ffmpeg process captures both sources and writes both files. Options placed before an
        // output apply to that output, which is why the rate, channel and codec settings appear
        // twice, once after each -map.
        ffmpeg_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/ffmpeg",
                                                                   "-nostdin",
                                                                   "-hide_banner",
                                                                   "-loglevel",
                                                                   "error",
                                                                   "-f",
                                                                   "pulse",
                                                                   "-i",
                                                                   "nv_speech_mic",
                                                                   "-f",
                                                                   "pulse",
                                                                   "-i",
                                                                   "nv_speakers.monitor",
                                                                   "-map",
                                                                   "0:a",
                                                                   "-ar",
                                                                   "24000",
                                                                   "-ac",
                                                                   "1",
                                                                   "-c:a",
                                                                   "libopus",
                                                                   "-b:a",
                                                                   "16k",
                                                                   "-application",
                                                                   "voip",
                                                                   (out_ / "ffmpeg-microphone.opus").string(),
                                                                   "-map",
                                                                   "1:a",
                                                                   "-ar",
                                                                   "24000",
                                                                   "-ac",
                                                                   "1",
                                                                   "-c:a",
                                                                   "libopus",
                                                                   "-b:a",
                                                                   "16k",
                                                                   "-application",
                                                                   "voip",
                                                                   (out_ / "ffmpeg-system.opus").string()},
                                          inheritedEnvironment(pulseEnvironment()), out_ / "ffmpeg");
        // The raw samples go to the file parec.out below the run's directory, 48000 samples of 2
        // bytes, about 96 kB per second of recording.
        parec_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/parec", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                     "--latency-msec=20", "--device=nv_speakers.monitor"},
            inheritedEnvironment(pulseEnvironment()), out_ / "parec");

        // The window: from the state that says recording, N minutes.
        std::this_thread::sleep_for(500ms);  // ffmpeg and parec connected
        // The first reading comes after the captures had time to connect, so their start-up does
        // not weigh on the CPU figures.
        const Threads first = readThreads();
        const auto began = Clock::now();
        // Goes through a floating-point duration so that a fraction works: 0.5 minutes makes a
        // window of 30 s.
        const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes_ * 60));
        // In a window shorter than a minute this falls on its end. With 0.5 minutes both memory
        // readings are taken at 30 s and the growth is close to nothing.
        const auto oneMinute = began + std::min<Clock::duration>(window, std::chrono::minutes(1));
        std::this_thread::sleep_until(oneMinute);
        out.residentAtOneMinuteKB = statusKilobytes(program_->pid(), "VmRSS");
        // Sleeping until a fixed time, rather than for a length, keeps the memory reading above
        // from lengthening the window.
        std::this_thread::sleep_until(began + window);
        // Taken before the remaining figures are gathered, so that this extra work does not count
        // in the window. The length is measured right after it and divides the per-second figures.
        const Threads last = readThreads();
        out.windowSeconds = seconds(Clock::now() - began);
        out.residentAtEndKB = statusKilobytes(program_->pid(), "VmRSS");
        out.residentEndMinutes = out.windowSeconds / 60;
        out.ffmpegResidentKB = statusKilobytes(ffmpeg_->pid(), "VmRSS");
        out.names = byName(first, last);
        out.programCpu = cpuOf(out.names, "program/");
        out.ostrelCpu = cpuOf(out.names, "ostrel/");
        out.ffmpegCpu = cpuOf(out.names, "ffmpeg/");
        out.parecCpu = cpuOf(out.names, "parec/");
        out.programWakes = wakesOf(out.names, "program/");
        out.ostrelWakes = wakesOf(out.names, "ostrel/");
        out.ffmpegWakes = wakesOf(out.names, "ffmpeg/");
        // Marks the end of the window in the message log, so the state changes caused by the stop
        // are left out of the count.
        const std::size_t windowEnd = companion_->count();

        // ffmpeg ends its files; the recording stops and is delivered.
        out.ffmpegWriteBytes = writeBytes(ffmpeg_->pid());
        // The written bytes are read before this, as the counter goes with the process. SIGINT
        // makes ffmpeg finish its files properly, so their sizes are taken after it has ended.
        ffmpeg_->signal(SIGINT);
        ffmpeg_->waitFor(20s);
        std::error_code ignored;
        out.ffmpegFileBytes = fs::file_size(out_ / "ffmpeg-microphone.opus", ignored) +
                              fs::file_size(out_ / "ffmpeg-system.opus", ignored);
        parec_->stop();
        // The count of deliveries before the stop. The receipt is recognised by the count rising
        // above it.
        const std::uint64_t deliveredBefore = [&] {
            const auto state = companion_->call("companion.getState", JSON::object(), 10s);
            return state ? deliveredIn(*state) : 0;
        }();
        // The session the states name by now (the first that says recording
        // may name none yet).
        std::string session;
        // The search runs over the whole log and later messages overwrite earlier ones, so the
        // newest session id remains.
        for (const auto& message : companion_->messages()) {
            const JSON* state = stateIn(message.body);
            const JSON* id = state ? memberAt(*state, {"recording", "session", "id"}) : nullptr;
            if (id && id->is_string() && !id->get<std::string>().empty()) session = id->get<std::string>();
        }
        // Taken before the request is sent, so the time to the receipt includes the answer to the
        // stop itself.
        const auto stopAsked = Clock::now();
        const auto stopped = companion_->call("recording.stop", {{"expectedSessionId", session}}, 120s);
        if (!stopped || !stopped->contains("result"))
            return "the stop was refused: " + (stopped ? stopped->dump() : "");
        // Asks for the state about every 50 ms, so the measured time is coarse by that much plus
        // one exchange. The 180 s are counted from the stop request, not from its answer.
        for (;;) {
            const auto state = companion_->call("companion.getState", JSON::object(), 10s);
            if (state && deliveredIn(*state) > deliveredBefore) break;
            if (Clock::now() - stopAsked > 180s) return "the recording was not delivered";
            std::this_thread::sleep_for(50ms);
        }
        out.stopToReceiptSeconds = seconds(Clock::now() - stopAsked);
        // The program has to be running still, because its /proc entry goes when it is reaped.
        out.programWriteBytes = writeBytes(program_->pid()) - writtenBefore;

        // The notifications of the window, each against the one before it.
        const auto messages = companion_->messages();
        std::optional<JSON> previous;
        // Starts at the first message, not at the window, so that the window's first notification
        // has a predecessor to compare with. With state A before the window and A, B, B in it, 3
        // are counted and 2 of them are unchanged.
        for (std::size_t i = 0; i < windowEnd; ++i) {
            if (!isStateChange(messages[i].body)) continue;
            JSON state = withoutRevisions(messages[i].body.value("params", JSON::object()));
            // Messages up to the start request, or before the window began, still update
            // `previous` but are not counted.
            if (i > before) {
                if (messages[i].at >= began) {
                    ++out.notifications;
                    if (previous && *previous == state) ++out.unchangedNotifications;
                }
            }
            previous = std::move(state);
        }

        // What the double received.
        companion_.reset();
        // The program ends first, so nothing more is sent to the double. The double is then asked
        // to end and its summary is read after that; signal and waitFor give it 30 s, where stop()
        // would kill it after 10.
        program_->stop();
        server_->signal(SIGTERM);
        server_->waitFor(30s);
        std::istringstream summary(bench::fileText(out_ / "frames"));
        for (std::string line; std::getline(summary, line);) {
            std::istringstream in(line);
            std::string sessionWord, id, microphoneWord, systemWord;
            std::uint64_t f[2], bytes[2], payload[2], shortFrames[2];
            in >> sessionWord >> id >> microphoneWord >> f[0] >> bytes[0] >> payload[0] >> shortFrames[0] >>
                systemWord >> f[1] >> bytes[1] >> payload[1] >> shortFrames[1];
            // A line that does not have the expected words and numbers is skipped whole. The
            // others are added up, so several sessions give one total per lane.
            if (!in) continue;
            for (int lane = 0; lane < 2; ++lane) {
                out.frames[lane] += f[lane];
                out.shortFrames[lane] += shortFrames[lane];
                // Counts whole frames, while the payload below is the Opus part; print() reports
                // the difference as framing.
                out.frameBytes += bytes[lane];
                out.payloadBytes += payload[lane];
                out.lanePayloadBytes[lane] += payload[lane];
            }
        }
        // Longer than the window, because the recording goes on while ffmpeg and parec are ended.
        // It is the divisor for figures per second of audio.
        out.recordedSeconds = seconds(stopAsked - began);
        return {};
    }

    double minutes_;
    fs::path root_;
    std::map<std::string, bool> started_;
    std::string origin_, ca_, sessionBusAddress_;
    norvalis::ffi::testing::VexilPlace vexil_;
    std::unique_ptr<MicrophoneFeeder> microphone_;
    std::vector<std::unique_ptr<LoopedPlayer>> players_;
    std::unique_ptr<Child> server_, sessionBus_, program_, ffmpeg_, parec_;
    std::unique_ptr<Companion> companion_;
};

// Takes single cores and ranges: "0-2,5" selects 0, 1, 2 and 5. Threads and processes created
// afterwards inherit the mask. The kernel refuses a list with no core that this process may use,
// and the result is then false.
bool pinToCores(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto dash = part.find('-');
        const int from = std::stoi(part.substr(0, dash));
        const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
        for (int cpu = from; cpu <= to; ++cpu) CPU_SET(cpu, &set);
    }
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

void BM_Recording(benchmark::State& state) {
#ifndef NORVALIS_RECORDING_BENCH_DISPLAY
    // Headless, the program presents no consent countdown, and a companion's
    // start waits for that presentation.
    state.SkipWithError("the program was built without the display toolkit (configure with -DNORVALIS_WITH_QT=ON)");
    return;
#endif
    const double minutes = std::stod(environmentOr("NORVALIS_RECORDING_MINUTES", "2"));
    for (auto _ : state) {
        Run run;
        // Read before the Fixture exists, so the load of starting the peers and the program is not
        // in it.
        std::ifstream("/proc/loadavg") >> run.loadAtStart[0] >> run.loadAtStart[1] >> run.loadAtStart[2];
        // The Fixture's destructor runs at the end of this block, also when an exception leaves
        // it, so the processes are stopped before the result is handled. An exception's text then
        // becomes the reason for the failure like any other.
        try {
            Fixture fixture(minutes);
            run.failure = fixture(run);
        } catch (const std::exception& error) {
            run.failure = error.what();
        }
        if (!run.failure.empty()) {
            state.SkipWithError(run.failure.c_str());
            return;
        }
        // Manual time reports the window as the iteration's duration and leaves out the long
        // preparation around it.
        state.SetIterationTime(run.windowSeconds);
        runs.push_back(std::move(run));
    }
}
// A single iteration, since one already lasts minutes. Asking the benchmark library for
// repetitions calls the function again, and each success adds another entry to `runs`.
BENCHMARK(BM_Recording)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void print(const Run& run, std::size_t number) {
    const double s = run.windowSeconds;
    std::printf("\nrun %zu: a recording of %.0f s (the window %.0f s); load average at its start %.2f %.2f %.2f\n",
                number, run.recordedSeconds, s, run.loadAtStart[0], run.loadAtStart[1], run.loadAtStart[2]);
    std::printf("  %-34s %7s %10s %12s %12s\n", "thread", "threads", "CPU ms/s", "wake-ups/s", "(vol+invol)");
    for (const auto& [name, row] : run.names) {
        // Totals over the window become rates: 3 s of CPU in a window of 120 s prints as 25.00
        // ms/s.
        std::printf("  %-34s %7d %10.2f %12.1f %6.1f+%.1f\n", name.c_str(), row.threads, row.cpuSeconds * 1000 / s,
                    static_cast<double>(row.voluntary + row.involuntary) / s, static_cast<double>(row.voluntary) / s,
                    static_cast<double>(row.involuntary) / s);
    }
    // The helper's CPU is added to the program's because ffmpeg does the work of both sources in a
    // single process.
    const double ours = run.programCpu + run.ostrelCpu;
    std::printf(
        "CPU per second of recording: program %.1f ms + ostrel %.1f ms = %.1f ms; ffmpeg %.1f ms; "
        "ratio %.2f (goal <= 1.2)\n",
        run.programCpu * 1000 / s, run.ostrelCpu * 1000 / s, ours * 1000 / s, run.ffmpegCpu * 1000 / s,
        run.ffmpegCpu > 0 ? ours / run.ffmpegCpu : 0.0);
    // Compares the two captures of the same monitor alone, without any encoding by ffmpeg. Without
    // a measured CPU time for parec the ratio prints as 0.
    std::printf("ostrel %.2f ms/s, parec (20 ms fragments) %.2f ms/s on the same monitor: ratio %.2f (goal <= 1.2)\n",
                run.ostrelCpu * 1000 / s, run.parecCpu * 1000 / s,
                run.parecCpu > 0 ? run.ostrelCpu / run.parecCpu : 0.0);
    std::printf("wake-ups per second: program %.0f (goal <= 300), ostrel %.0f, ffmpeg %.0f\n",
                static_cast<double>(run.programWakes) / s, static_cast<double>(run.ostrelWakes) / s,
                static_cast<double>(run.ffmpegWakes) / s);
    // 30 notifications in a window of 120 s print as 15.0 per minute.
    std::printf(
        "companion.stateChanged: %zu (%.1f per minute), %zu of them the same state as the one before "
        "(goal 0)\n",
        run.notifications, static_cast<double>(run.notifications) * 60 / s, run.unchangedNotifications);
    // 1.2 MB written for 0.4 MB of payload prints as 3.00x; without any payload the ratio prints
    // as 0. The length of the recording is taken as at least one second, which keeps the division
    // in bounds.
    std::printf(
        "bytes written: program %.2f MB for %.2f MB of Opus payload = %.2fx (goal <= 3x); %.1f kB per "
        "second of audio; ffmpeg %.2f MB written, %.2f MB of files\n",
        static_cast<double>(run.programWriteBytes) / 1e6, static_cast<double>(run.payloadBytes) / 1e6,
        run.payloadBytes > 0 ? static_cast<double>(run.programWriteBytes) / static_cast<double>(run.payloadBytes) : 0.0,
        static_cast<double>(run.programWriteBytes) / 1e3 / std::max(run.recordedSeconds, 1.0),
        static_cast<double>(run.ffmpegWriteBytes) / 1e6, static_cast<double>(run.ffmpegFileBytes) / 1e6);
    // Bytes become kbit/s over the recording's length, not the window's: 240,000 bytes of payload
    // in 120 s are 16.0 kbit/s.
    std::printf(
        "frames the double received: microphone %llu (%llu under 20 ms), system %llu (%llu under 20 ms); "
        "%.2f MB sent, %.2f MB of it framing; %.1f and %.1f kbit/s of payload per lane on average\n",
        static_cast<unsigned long long>(run.frames[0]), static_cast<unsigned long long>(run.shortFrames[0]),
        static_cast<unsigned long long>(run.frames[1]), static_cast<unsigned long long>(run.shortFrames[1]),
        static_cast<double>(run.frameBytes) / 1e6, static_cast<double>(run.frameBytes - run.payloadBytes) / 1e6,
        static_cast<double>(run.lanePayloadBytes[0]) * 8 / 1e3 / std::max(run.recordedSeconds, 1.0),
        static_cast<double>(run.lanePayloadBytes[1]) * 8 / 1e3 / std::max(run.recordedSeconds, 1.0));
    // The kernel's kilobytes are divided by 1024. Both values become double before the
    // subtraction, so memory that shrank prints as a negative growth instead of wrapping around as
    // an unsigned number would.
    std::printf(
        "resident memory: %.1f MB at 1 min, %.1f MB at %.1f min (growth %.1f MB, goal < 5 MB to 60 min); "
        "ffmpeg %.1f MB\n",
        static_cast<double>(run.residentAtOneMinuteKB) / 1024, static_cast<double>(run.residentAtEndKB) / 1024,
        run.residentEndMinutes,
        (static_cast<double>(run.residentAtEndKB) - static_cast<double>(run.residentAtOneMinuteKB)) / 1024,
        static_cast<double>(run.ffmpegResidentKB) / 1024);
    std::printf("stop -> receipt: %.2f s\n", run.stopToReceiptSeconds);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cores = environmentOr("NORVALIS_BENCH_CPUS", "0-2");
    // Done before anything else is started, so that the threads and processes created later
    // inherit the mask. A run on other cores would not compare, so a refusal ends the program.
    if (!pinToCores(cores)) {
        std::fprintf(stderr, "cannot pin to cores %s\n", cores.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The runs are printed after this, so that they follow the benchmark library's own table.
    benchmark::Shutdown();
    double load[3] = {0, 0, 0};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    std::printf("\npinned to cores %s; load average now %.2f %.2f %.2f\n", cores.c_str(), load[0], load[1], load[2]);
    for (std::size_t i = 0; i < runs.size(); ++i) print(runs[i], i + 1);
    return 0;
}
