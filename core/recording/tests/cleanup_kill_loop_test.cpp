// A recording killed with SIGKILL at random points of its life — capturing,
// streaming, taking its receipt, removing its journal — in a child process
// that streams to the hosted-service double of this process. After each kill
// an engine reopened over the same storage finds a consistent state (no
// journal whose row says it was cleaned, no audio gone before the service
// held it), then delivers what was left and removes the journal; the service
// holds every frame of the journal, in order and once, and the journal kept
// every checkpoint the child had answered.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "cleanup_crash_plan.hpp"
#include "delivery_failure.hpp"
#include "helper_child.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_harness.hpp"
#include "runtime_steps.hpp"

namespace norvalis::recording::runtime_test {
namespace cleanup_kill_cases {

namespace hd = network::hosted_double;
namespace plan = crash_plan;
namespace peer_plan = cleanup_crash_plan;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
using namespace std::chrono_literals;

// Checkpoints the child makes before it stops the recording.
constexpr std::uint64_t kCheckpoints = 6;

std::string next_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

std::string rest_of(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

bool is_number(const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
}

struct Root {
    std::filesystem::path path;
    Root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "norvalis-cleanup-crash-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Root() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

struct Snapshot {
    std::optional<RecordingStreamState> row;
    bool journal_on_disk = false;
    std::string load_error;
};

Snapshot snapshot(recording::RecordingRuntime& rt, const std::filesystem::path& root, const peer_plan::Peer& peer) {
    Snapshot s;
    std::lock_guard lock(rt.runtime_mutex);
    auto loaded = store::recording_stream::load_recording_stream(*rt.core.store, peer.recording_id);
    if (loaded && *loaded) s.row = **loaded;
    if (!loaded) s.load_error = loaded.error().message();
    s.journal_on_disk = std::filesystem::exists(plan::recordings_directory(root) / peer.journal_name());
    return s;
}

// What a failure message shows of the state the loop gave up on.
std::string describe(const Snapshot& s) {
    if (!s.row) return "no row " + s.load_error;
    std::string text = "capture " + std::string(store::recording_stream::to_word(s.row->capture_phase)) +
                       ", delivery " + std::string(store::recording_stream::to_word(s.row->delivery_phase)) +
                       (s.row->stream_session_id ? ", session " + *s.row->stream_session_id : ", no session") +
                       (s.row->stream_end_called_at ? ", end called" : "") +
                       (s.row->journal_cleanup_pending ? ", cleanup pending" : "") + ", " +
                       std::to_string(s.row->journal_durable_bytes) + " durable bytes" +
                       (s.journal_on_disk ? ", journal on disk" : ", no journal") +
                       (s.row->recovery_failure ? ", recovery failure " + *s.row->recovery_failure : "");
    return text;
}

bool cleaned(const Snapshot& s) {
    return s.row && s.row->delivery_phase == DeliveryPhase::Delivered && !s.row->journal_cleanup_pending &&
           !s.journal_on_disk;
}

// What must hold whenever the storage is looked at: a row that says its
// journal was cleaned has none on disk, and a journal is only ever gone once
// its recording was delivered.
bool expect_consistent(const Snapshot& s, const std::string& when) {
    if (!s.row) {
        ADD_FAILURE() << when << ": the recording's row is missing " << s.load_error;
        return false;
    }
    bool consistent = true;
    if (s.row->delivery_phase == DeliveryPhase::Delivered && !s.row->journal_cleanup_pending && s.journal_on_disk) {
        ADD_FAILURE() << when << ": a journal whose row says cleaned";
        consistent = false;
    }
    if (!s.journal_on_disk && s.row->delivery_phase != DeliveryPhase::Delivered) {
        ADD_FAILURE() << when << ": the journal went before delivery (phase " << static_cast<int>(s.row->delivery_phase)
                      << ")";
        consistent = false;
    }
    return consistent;
}

// The service holds lane `lane` exactly as the delivered row counts it:
// every sequence once, in order, and every sample.
void expect_held_once(const hd::Session& held, const RecordingStreamState& row, std::uint8_t lane) {
    const auto& frames = lane == 1 ? held.microphone_frames : held.system_frames;
    const auto& cursor = lane == 1 ? row.microphone : row.system;
    ASSERT_EQ(frames.size(), cursor.next_sequence) << "lane " << int{lane};
    std::uint64_t samples = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].sequence, i) << "lane " << int{lane};
        EXPECT_EQ(frames[i].sample_start, samples) << "lane " << int{lane} << " frame " << i;
        samples = frames[i].sample_end;
    }
    EXPECT_EQ(samples, cursor.sample_cursor) << "lane " << int{lane};
}

// Prepares the root for `peer`, starts the child over it and waits for its
// "started"; the pid, or -1 with what went wrong in `failure`.
pid_t start_child(const std::filesystem::path& root, const peer_plan::Peer& peer, int& out, std::string& failure) {
    if (!plan::prepare_root(root) || !peer_plan::write_peer(root, peer)) {
        failure = "no storage root";
        return -1;
    }
    const pid_t child =
        runtime_testing::spawn_helper_child("core-recording-cleanup-crash-child", root, kCheckpoints, out);
    if (child <= 0) {
        failure = "not started";
        return -1;
    }
    const std::string first = next_line(out);
    if (first == "started") return child;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    failure = first + rest_of(out);
    ::close(out);
    return -1;
}

// Kills the child and gives what it printed after the lines already read.
std::string kill_child(pid_t child, int out) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::string rest = rest_of(out);
    ::close(out);
    return rest;
}

// The journal_durable_bytes of the last checkpoint the child answered (0 for none).
std::uint64_t answered_bytes(const std::string& printed) {
    std::uint64_t answered = 0;
    std::size_t start = 0;
    for (std::size_t end; (end = printed.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = printed.substr(start, end - start);
        if (is_number(line)) answered = std::stoull(line);
    }
    return answered;
}

// An engine reopened over the killed child's storage ends the job: the
// recording is delivered, its journal removed and the service holds every
// frame once (`when_cleaned` looks at the engine before it closes).
void reopen_and_finish(hd::HostedServiceDouble& service, const testing::VexilAccounts& accounts,
                       const std::filesystem::path& root, const peer_plan::Peer& peer, const std::string& printed,
                       const std::function<void(recording::RecordingRuntime&)>& when_cleaned = {}) {
    const std::uint64_t answered = answered_bytes(printed);
    auto engine = peer_plan::open_engine(root, peer, accounts.source());
    ASSERT_TRUE(engine) << engine.error();
    auto& rt = **engine;
    struct Close {
        recording::RecordingRuntime& rt;
        ~Close() { recording::close(rt); }
    } close_at_end{rt};
    // A recording killed before any audio was answered may be dropped as
    // empty by the recovery, which may have run by now: nothing was promised,
    // nothing is lost.
    Snapshot last = snapshot(rt, root, peer);
    if (!last.row && last.load_error.empty() && answered == 0) return;
    ASSERT_TRUE(expect_consistent(last, "at the reopen")) << "the child printed:\n" << printed;

    // A removal whose confirmation timed out on a loaded machine is tried
    // again by the next verification, five minutes later: once the
    // recording is delivered, the wait runs that pass itself now and then
    // instead of waiting for it. The bound is generous: on a loaded machine
    // a stream start may time out and wait out the worker's back-off before
    // the delivery completes.
    auto next_pass = std::chrono::steady_clock::now() + 5s;
    bool dropped = false;
    (void)norvalis::support::testing::eventually(
        [&] {
            if (cleaned(last)) return true;
            if (last.row && last.row->delivery_phase == DeliveryPhase::Delivered &&
                std::chrono::steady_clock::now() >= next_pass) {
                recording::run_cleanup_pass(rt, "daily", rt.clock().wall_ms());
                next_pass = std::chrono::steady_clock::now() + 5s;
            }
            last = snapshot(rt, root, peer);
            dropped = !last.row && last.load_error.empty() && answered == 0;
            if (dropped) return true;
            // An inconsistent row ends the wait: the checks below report it.
            return !expect_consistent(last, "after the reopen") || cleaned(last);
        },
        90s, 10ms);
    if (dropped) return;
    ASSERT_TRUE(cleaned(last)) << describe(last) << "\nthe child printed:\n" << printed;
    const RecordingStreamState& row = *last.row;
    EXPECT_GE(row.journal_durable_bytes, answered) << "every answered checkpoint stayed durable";
    EXPECT_TRUE(row.terminal_receipt_json);
    EXPECT_FALSE(row.recovery_failure);
    const auto held = service.session(*row.stream_session_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ingress_status, "completed");
    for (std::uint8_t lane : {1, 2}) expect_held_once(*held, row, lane);
    if (answered > 0) {
        EXPECT_GT(row.microphone.next_sequence, 0u);
        EXPECT_GT(row.system.next_sequence, 0u);
    }
    if (when_cleaned) when_cleaned(rt);
}

// One run: the child records, streams and cleans until it is killed at a
// random point; an engine reopened over its storage then ends the job
// (`before_reopen` sets up what the service does to it).
void kill_and_reopen(hd::HostedServiceDouble& service, const testing::VexilAccounts& accounts, peer_plan::Peer peer,
                     std::uint32_t seed, const std::function<void()>& before_reopen = {}) {
    std::mt19937 random(seed);
    Root root;
    ASSERT_FALSE(root.path.empty());
    int out = -1;
    std::string failure;
    const pid_t child = start_child(root.path, peer, out, failure);
    ASSERT_GT(child, 0) << "child: " << failure;
    // A third of the runs die while capturing, after a random number of
    // checkpoint answers; a third at a random moment after the stop, while
    // the recording streams and takes its receipt; the others a moment
    // after the child saw the receipt committed, while the journal is being
    // removed (a child that got as far as "cleaned" has ended by itself).
    enum Stage { Capturing, Streaming, Cleaning };
    const auto stage = static_cast<Stage>(std::uniform_int_distribution<int>(0, 2)(random));
    std::string printed;
    const auto read_until = [&](const std::function<bool(const std::string&, std::uint64_t)>& enough) {
        for (std::uint64_t i = 0;; ++i) {
            if (enough(printed, i)) return;
            const std::string line = next_line(out);
            printed += line + "\n";
            if (line.empty() || line == "cleaned") return;
        }
    };
    int pause_ms = 0;
    switch (stage) {
        case Capturing: {
            const auto lines = std::uniform_int_distribution<std::uint64_t>(0, kCheckpoints)(random);
            read_until([&](const std::string&, std::uint64_t read) { return read == lines; });
            pause_ms = std::uniform_int_distribution<int>(0, 150)(random);
            break;
        }
        case Streaming:
            read_until([](const std::string& so_far, std::uint64_t) { return so_far.ends_with("stopped\n"); });
            pause_ms = std::uniform_int_distribution<int>(0, 1500)(random);
            break;
        case Cleaning:
            read_until([](const std::string& so_far, std::uint64_t) { return so_far.ends_with("delivered\n"); });
            pause_ms = std::uniform_int_distribution<int>(0, 40)(random);
            break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    printed += kill_child(child, out);
    ASSERT_EQ(printed.find('!'), std::string::npos) << printed;

    if (before_reopen) before_reopen();
    reopen_and_finish(service, accounts, root.path, peer, printed);
}

// The service double and the signed-in account every run of a loop shares.
struct KillLoopPeer {
    hd::HostedServiceDouble service;
    testing::VexilAccounts accounts;
    peer_plan::Peer peer;

    KillLoopPeer() {
        accounts.sign_in(1);
        EXPECT_TRUE(accounts.refresh());
        service.accept_credential(testing::vexil_token(1), testing::vexil_account_id(1));
        // Processing is complete by the end: the receipt itself removes the journal.
        service.on_new_session([](hd::Session& s) {
            s.end_processing_status = "complete";
            s.replay_policy = hd::ReplayPolicy::Always;
        });
        peer = {service.sessions_endpoint(),
                service.ca_file().string(),
                accounts.executable().string(),
                accounts.home().string(),
                {}};
    }
};

TEST(CleanupKillLoop, AKillAnywhereInARecordingsLifeEndsDeliveredAndCleanedAtTheReopen) {
    KillLoopPeer shared;
    auto& service = shared.service;
    auto& accounts = shared.accounts;
    const auto& peer = shared.peer;

    // Independent runs (each its own storage and recording) side by side,
    // a few at a time, so that the loop stays short.
    constexpr int kWorkers = 6;
    constexpr int kRunsPerWorker = 3;
    std::random_device seeds;
    std::vector<std::uint32_t> worker_seeds;
    for (int w = 0; w < kWorkers; ++w) worker_seeds.push_back(seeds());
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(worker_seeds[static_cast<std::size_t>(w)]);
            for (int r = 0; r < kRunsPerWorker; ++r) {
                peer_plan::Peer own = peer;
                own.recording_id = "rec-kill-" + std::to_string(w) + "-" + std::to_string(r);
                const std::uint32_t seed = random();
                SCOPED_TRACE(own.recording_id + ", seed " + std::to_string(seed));
                kill_and_reopen(service, accounts, own, seed);
            }
        });
    }
    for (auto& worker : workers) worker.join();
}

TEST(CleanupKillLoop, TheRecoveryDeliversThroughCutConnectionsAndAServerBusyAnswer) {
    KillLoopPeer shared;
    auto& service = shared.service;
    std::mt19937 random(std::random_device{}());
    for (int run = 0; run < 4; ++run) {
        peer_plan::Peer own = shared.peer;
        own.recording_id = "rec-cut-" + std::to_string(run);
        const std::uint32_t seed = random();
        SCOPED_TRACE(own.recording_id + ", seed " + std::to_string(seed));
        // The recovery's next stream connections are cut after two frames,
        // and its next end call is answered 503 with a Retry-After.
        kill_and_reopen(service, shared.accounts, own, seed, [&] {
            const std::size_t connected = service.calls(hd::Route::WebSocket);
            for (std::size_t call = connected + 1; call <= connected + 3; ++call) {
                hd::WebSocketScript cut;
                cut.end_after_frames = 2;
                service.script_websocket(call, cut);
            }
            service.script(hd::Route::End, service.calls(hd::Route::End) + 1,
                           hd::HttpScript{hd::answers::retry_after_seconds(503, "1")});
        });
    }
}

// The child is killed while the service holds its answer to the end of
// the stream, which the service has already acted on (its session is
// completed). The reopened engine resumes that end, takes the service's
// answer as the receipt and delivers, with no failure recorded on the way:
// none kept for the upload status, none stored in the row.
TEST(CleanupKillLoop, AKillWhileTheServiceHoldsTheEndAnswerDeliversWithoutAFailure) {
    KillLoopPeer shared;
    auto& service = shared.service;
    std::mt19937 random(std::random_device{}());
    for (int run = 0; run < 3; ++run) {
        peer_plan::Peer peer = shared.peer;
        peer.recording_id = "rec-held-end-" + std::to_string(run);
        SCOPED_TRACE(peer.recording_id);
        const std::size_t ends = service.calls(hd::Route::End);
        service.script(hd::Route::End, ends + 1, hd::HttpScript{.withhold = true});

        Root root;
        ASSERT_FALSE(root.path.empty());
        int out = -1;
        std::string failure;
        const pid_t child = start_child(root.path, peer, out, failure);
        ASSERT_GT(child, 0) << "child: " << failure;
        std::string printed;
        while (!printed.ends_with("stopped\n")) {
            const std::string line = next_line(out);
            if (line.empty()) break;
            printed += line + "\n";
        }
        // The end is in flight once the service has read it.
        const bool ended =
            norvalis::support::testing::eventually([&] { return service.calls(hd::Route::End) > ends; }, 60s, 5ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        printed += kill_child(child, out);
        ASSERT_TRUE(ended) << printed;
        ASSERT_EQ(printed.find('!'), std::string::npos) << printed;
        const auto session = service.session(service.session_ids().back());
        ASSERT_TRUE(session);
        ASSERT_EQ(session->ingress_status, "completed");

        reopen_and_finish(service, shared.accounts, root.path, peer, printed, [](recording::RecordingRuntime& rt) {
            for (const auto& kept : rt.delivery.stream_failures.snapshot()) {
                ADD_FAILURE()
                    << "a failure was recorded: stage "
                    << recording::delivery_failure_stage_name(static_cast<std::uint8_t>(kept.record.failure.stage))
                    << ", category "
                    << recording::delivery_error_kind_name(static_cast<std::uint8_t>(kept.record.failure.kind));
            }
        });
    }
}

}  // namespace cleanup_kill_cases
}  // namespace norvalis::recording::runtime_test
