// The C interface under load, through the C functions only.
//
// Policy: each policy, timing and audio-source function with a realistic
// input (the release of its answer included). Every iteration is timed; the
// 99th percentile is reported beside the goal of 1 ms ("p99_vs_goal" below 1
// meets it).
//
// Recording requests: "upload_snapshot" over 30 stored recordings,
// "recording_summary", and a "notifications" observe of 32 candidates, each
// through recording_request with the release of its answer; p99 beside the
// same 1 ms goal.
//
// Companion: 64 client threads, each with its own peer process and client
// id, against one owner. At most 16 are connected at once (the owner's
// connection limit) and at most 5 requests execute at once (what the replay
// cache's byte budget admits); both limits admit waiting threads in arrival
// order. Each thread connects, initializes, runs getState rounds and
// disconnects. A round is timed from the client's first call to its encoded
// answer: push the request's frame, wait for an execution slot, begin,
// complete with the state, encode the answer. The round's documents are
// written before it starts, and the client reads the claim and the response
// straight out of the compact answers. One client alone runs first, for the
// round's cost without contention. The owner's clock (the "now_millis" of
// the operations) advances 60 ms per round, so that answered entries leave
// the replay window before the entry budget fills. Prints rounds per second,
// the round's 99th percentile beside the 1 ms goal, each part of the round
// (push, waiting for an execution slot, begin, complete, encode) and the CPU
// time the round's thread spent, and how many rounds were refused or
// unanswered (goal: none).
//
// Beside the 64 clients, two peers through the same gates and documents: each
// of the owner's calls replaced by spinning on the client's own thread for
// the mean time that call took alone (the round's own work with nothing
// shared between clients), and by nothing at all (the gates and the
// scheduler alone). Prints the round p99 of the owner over the first.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <norvalis/ffi/norvalis_core.h>

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const uint8_t* text_bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

double percentile_99(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[(samples.size() - 1) * 99 / 100];
}

// Times every iteration of `call` and reports the 99th percentile.
template <class Call>
void timed(benchmark::State& state, Call&& call) {
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        call();
        samples.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    const double p99 = percentile_99(samples);
    state.counters["p99_us"] = p99;
    state.counters["p99_vs_goal"] = p99 / 1000.0;
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "unexpected answer: %s\n", what);
        std::abort();
    }
}

// ---------------------------------------------------------------------------
// Inputs

const std::string kClientPolicyValue = R"({"value":{"schema_version":1,"updates":{)"
                                       R"("app":{"minimum_version":"1.2.0","warning_version":"1.3.0"},)"
                                       R"("plugin":{"minimum_version":"0.9.0","warning_version":"1.0.0"},)"
                                       R"("vexil":{"minimum_version":"26.0.0","warning_version":"27.0.0"}},)"
                                       R"("service_capacity":"warning","plugin_availability":"available"}})";

// The client policy among 200 other configs of a few hundred bytes each.
std::string feature_flag_payload() {
    json configs = json::object();
    for (int i = 0; i < 200; ++i) {
        configs["config_" + std::to_string(i)] = {
            {"value", {{"enabled", i % 2 == 0}, {"threshold", i * 17}, {"label", std::string(120, 'a' + i % 26)}}},
            {"rule_id", "rule-" + std::to_string(i)},
            {"group", "default"}};
    }
    configs["velmora_norvalis_client_policy"] = json::parse(kClientPolicyValue);
    return json({{"dynamic_configs", configs}, {"feature_gates", json::object()}, {"time", 1700000000000}}).dump();
}

std::string evaluation_request() {
    return R"({"dynamicConfigs":{"velmora_norvalis_client_policy":)" + kClientPolicyValue +
           R"(},"platform":"macos","appVersion":"1.4.0","vexilVersions":["27.1.0","27.0.3"],)"
           R"("pluginVersions":["1.0.2"],"contextCapacityExceeded":false})";
}

const std::string kAutomationPolicy =
    R"({"consent_countdown_seconds":10,"calendar_refresh_interval_seconds":600,)"
    R"("calendar_reminder_lead_seconds":120,"calendar_reminder_late_seconds":300,)"
    R"("detection_native_active_seconds":20,"detection_browser_active_seconds":40,)"
    R"("detection_quiet_seconds":30,"detection_cooldown_seconds":1800,"silence_initial_seconds":600,)"
    R"("recording_limit_warning_seconds":600,"recording_limit_seconds":14400})";

const std::string kDigest(64, 'e');

std::string generation_manifest() {
    return json({{"schemaVersion", 1},
                 {"platform", "windows-x64"},
                 {"artifactName", "Velmora Norvalis.exe"},
                 {"generation", "windows-x64-" + kDigest},
                 {"version", "2.0.0"},
                 {"buildTimestamp", nullptr},
                 {"executableSha256", kDigest},
                 {"verification", {{"signing", json::object()}}}})
        .dump();
}

const std::string kAudioObservations =
    R"({"observations":{"microphone":{"permission":"granted","availability":"device-present"},)"
    R"("systemAudio":{"permission":"granted","availability":"device-absent"}},"activeCapturePlan":null})";

// ---------------------------------------------------------------------------
// Policy functions

void BM_AutomationTimingDefault(benchmark::State& state) {
    timed(state, [] { benchmark::DoNotOptimize(automation_timing_default_v1()); });
}

void BM_AutomationTimingParse(benchmark::State& state) {
    timed(state, [] {
        AutomationTimingV1 timing;
        require(automation_timing_parse_v1(text_bytes(kAutomationPolicy), kAutomationPolicy.size(), &timing) == 0,
                "timing");
        benchmark::DoNotOptimize(timing);
    });
}

void BM_NotificationTiming(benchmark::State& state) {
    timed(state, [] { benchmark::DoNotOptimize(notification_timing_v1()); });
}

void BM_CalendarWindow(benchmark::State& state) {
    const AutomationTimingV1 timing = automation_timing_default_v1();
    timed(state, [&] {
        benchmark::DoNotOptimize(
            notification_calendar_window_v2(1700000600000, 1700002400000, 1, 1700000540000, timing));
    });
}

void BM_ClientPolicyValidate(benchmark::State& state) {
    const std::string payload = feature_flag_payload();
    timed(state, [&] { require(client_policy_json_validate_v1(text_bytes(payload), payload.size()) == 0, "payload"); });
    state.SetLabel(std::to_string(payload.size()) + " bytes");
}

void BM_ClientPolicyEvaluate(benchmark::State& state) {
    const std::string request = evaluation_request();
    timed(state, [&] {
        PolicyReduction out;
        require(client_policy_evaluate_v1(text_bytes(request), request.size(), &out) == 0, "evaluation");
        require(reduction_free_v1(&out) == 0, "reduction free");
    });
}

void BM_StatsigCacheAction(benchmark::State& state) {
    timed(state, [] { benchmark::DoNotOptimize(statsig_cache_action_v1(1, 3)); });
}

void BM_UpdateJsonValidate(benchmark::State& state) {
    const std::string manifest = generation_manifest();
    timed(state, [&] { require(update_json_validate_v1(text_bytes(manifest), manifest.size()) == 0, "update json"); });
}

void BM_UpdateGenerationValidate(benchmark::State& state) {
    const std::string channel = "velmora-norvalis";
    const std::string platform = "windows-x64";
    const std::string active = json({{"schemaVersion", 1}, {"generation", "windows-x64-" + kDigest}}).dump();
    const std::string manifest = generation_manifest();
    timed(state, [&] {
        require(update_generation_validate_v1(text_bytes(channel), channel.size(), text_bytes(platform),
                                              platform.size(), text_bytes(active), active.size(), text_bytes(manifest),
                                              manifest.size()) == 0,
                "generation");
    });
}

void BM_AudioProbeTimeout(benchmark::State& state) {
    timed(state, [] { benchmark::DoNotOptimize(companion_audio_source_probe_timeout_millis_v1()); });
}

void BM_AudioSourcePolicy(benchmark::State& state) {
    timed(state, [] {
        CoreResponse out;
        require(companion_audio_source_policy_v1(text_bytes(kAudioObservations), kAudioObservations.size(), &out) == 0,
                "audio sources");
        require(companion_control_response_free(&out) == 0, "response free");
    });
}

BENCHMARK(BM_AutomationTimingDefault);
BENCHMARK(BM_AutomationTimingParse);
BENCHMARK(BM_NotificationTiming);
BENCHMARK(BM_CalendarWindow);
BENCHMARK(BM_ClientPolicyValidate);
BENCHMARK(BM_ClientPolicyEvaluate);
BENCHMARK(BM_StatsigCacheAction);
BENCHMARK(BM_UpdateJsonValidate);
BENCHMARK(BM_UpdateGenerationValidate);
BENCHMARK(BM_AudioProbeTimeout);
BENCHMARK(BM_AudioSourcePolicy);

// ---------------------------------------------------------------------------
// Recording requests
//
// One engine on private temporary storage, over a credential source whose
// tool is missing (signed out: nothing uploads), holding 30 recordings that
// were started and stopped. Each request goes through recording_request and
// its answer is released, both inside the timed part.

constexpr int kStoredRecordings = 30;
constexpr int kNotificationCandidates = 32;

class RecordingBench {
public:
    RecordingBench() {
        char pattern[] = "/tmp/norvalis-ffi-bench-XXXXXX";
        require(::mkdtemp(pattern) != nullptr, "temporary root");
        root_ = pattern;
        const std::string home = root_ + "/Home";
        const std::string core = root_ + "/Core";
        recordings_ = root_ + "/Recordings";
        database_ = core + "/core.db";
        for (const std::string& dir : {home, core, recordings_}) require(::mkdir(dir.c_str(), 0700) == 0, "directory");
        const std::string tool = "/bin/false";
        require(auth_open(text_bytes(tool), tool.size(), text_bytes(home), home.size(), &auth_) == 0, "auth open");
        const uint8_t key[32] = {9};
        require(recording_open_with_policy_and_audio_key(auth_, text_bytes(database_), database_.size(),
                                                         text_bytes(recordings_), recordings_.size(), nullptr, 0, 0, 0,
                                                         key, sizeof key, &engine_) == 0,
                "engine open");
        for (int i = 0; i < kStoredRecordings; ++i) {
            const std::string id = "bench-" + std::to_string(i);
            const std::uint64_t at = 1767225600000 + static_cast<std::uint64_t>(i) * 60000;
            ask(R"({"operation":"start","recording_id":")" + id + R"(","recording_epoch":"epoch-)" + id +
                    R"(","journal_name":")" + id +
                    R"(.mfrm","recording_started_at":"2026-01-01T00:00:00Z","device_platform":"macos","now_ms":)" +
                    std::to_string(at) + "}",
                "start");
            // A second of audio, so that the stopped recording waits to be uploaded.
            ask(R"({"operation":"activity_reset","recording_id":")" + id + R"(","generation":1})", "activity reset");
            const std::vector<uint8_t> pcm(960, 0x11);
            for (int chunk = 0; chunk < 50; ++chunk) {
                require(
                    recording_ingest_pcm16le(engine_, text_bytes(id), id.size(), 1, pcm.data(), pcm.size(), 1, 0) == 0,
                    "ingest");
            }
            ask(R"({"operation":"stop","recording_id":")" + id +
                    R"(","recording_ended_at":"2026-01-01T00:00:30Z","now_ms":)" + std::to_string(at + 30000) + "}",
                "stop");
        }
        require(answer(R"({"operation":"recording_summary"})").find(R"("total":30,)") != std::string::npos,
                "30 stored recordings");
        const std::string upload = answer(R"({"operation":"upload_snapshot"})");
        if (upload.find(R"("pendingCount":30,)") == std::string::npos) std::fprintf(stderr, "%s\n", upload.c_str());
        require(upload.find(R"("pendingCount":30,)") != std::string::npos, "30 recordings pending upload");
    }
    ~RecordingBench() {
        recording_close(engine_);
        auth_close(auth_);
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::string answer(const std::string& request) const {
        CoreResponse out;
        require(recording_request(engine_, text_bytes(request), request.size(), &out) == 0, "request");
        std::string text(reinterpret_cast<const char*>(out.ptr), out.len);
        require(recording_response_free(&out) == 0, "response free");
        return text;
    }

    // One request, its answer released; aborts unless it succeeds.
    void ask(const std::string& request, const char* what) const {
        CoreResponse out;
        require(recording_request(engine_, text_bytes(request), request.size(), &out) == 0, what);
        require(recording_response_free(&out) == 0, "response free");
    }

private:
    std::string root_;
    std::string database_;
    std::string recordings_;
    uint64_t auth_ = 0;
    uint64_t engine_ = 0;
};

std::unique_ptr<RecordingBench>& recording_bench_slot() {
    static std::unique_ptr<RecordingBench> bench;
    return bench;
}

const RecordingBench& recording_bench() {
    auto& slot = recording_bench_slot();
    if (!slot) slot = std::make_unique<RecordingBench>();
    return *slot;
}

void BM_RecordingUploadSnapshot(benchmark::State& state) {
    const auto& bench = recording_bench();
    const std::string request = R"({"operation":"upload_snapshot"})";
    timed(state, [&] { bench.ask(request, "upload snapshot"); });
}

void BM_RecordingSummary(benchmark::State& state) {
    const auto& bench = recording_bench();
    const std::string request = R"({"operation":"recording_summary"})";
    timed(state, [&] { bench.ask(request, "recording summary"); });
}

// An observe with 32 candidates of every kind, a recording under way.
void BM_RecordingNotificationsObserve(benchmark::State& state) {
    const auto& bench = recording_bench();
    static constexpr const char* kKinds[] = {"calendar", "detected_meeting", "activity", "urgent_activity",
                                             "next_meeting"};
    json candidates = json::array();
    for (int i = 0; i < kNotificationCandidates; ++i) {
        candidates.push_back({{"key", "candidate-" + std::to_string(i)},
                              {"kind", kKinds[i % 5]},
                              {"expires_at_ms", 1767229200000 + i * 1000},
                              {"event_end_ms", 1767229200000 + i * 2000},
                              {"starts_at_ms", 1767225600000 + i * 1000}});
    }
    const std::string request =
        json({{"operation", "notifications"},
              {"request",
               {{"kind", "observe"},
                {"now_ms", 1767225600000},
                {"evidence",
                 {{"recording", {{"status", "recording"}, {"session_id", "s1"}, {"started_at_ms", 1767225000000}}},
                  {"candidates", candidates},
                  {"can_present", true},
                  {"action_in_progress", false}}}}}})
            .dump();
    timed(state, [&] { bench.ask(request, "notifications observe"); });
    state.SetLabel(std::to_string(request.size()) + " bytes");
}

BENCHMARK(BM_RecordingUploadSnapshot);
BENCHMARK(BM_RecordingSummary);
BENCHMARK(BM_RecordingNotificationsObserve);

// ---------------------------------------------------------------------------
// Companion rounds

constexpr int kRoundsPerClient = 200;
constexpr int kSoloRounds = 2000;
constexpr std::uint64_t kStartMillis = 1700000000000;
constexpr std::uint64_t kMillisPerRound = 60;

const std::string kBenchOffer = R"({"ownerEpoch":"epoch-bench-0001","companionVersion":"1.0.0",)"
                                R"("capabilities":["recording.control.v2","client.context.v1"]})";

json idle_facts() {
    return {{"revision", 1},      {"status", "idle"},     {"microphone", "granted"}, {"systemAudio", "granted"},
            {"ownerReady", true}, {"updateFenced", false}};
}

std::string framed(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
}

struct Answered {
    uint32_t status = 0;
    std::string text;
};

Answered request(uint64_t owner, const std::string& document) {
    CoreResponse out;
    Answered answer;
    answer.status = companion_control_request(owner, text_bytes(document), document.size(), &out);
    if (answer.status == 0) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    companion_control_response_free(&out);
    return answer;
}

Answered push(uint64_t owner, uint64_t connection, const std::string& bytes) {
    CoreResponse out;
    Answered answer;
    answer.status = companion_control_push(owner, connection, text_bytes(bytes), bytes.size(), &out);
    if (answer.status == 0) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    companion_control_response_free(&out);
    return answer;
}

Answered encode(uint64_t owner, std::string_view message) {
    CoreResponse out;
    Answered answer;
    answer.status =
        companion_control_encode(owner, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &out);
    if (answer.status == 0) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    companion_control_response_free(&out);
    return answer;
}

// Admits waiting threads strictly in arrival order: a released slot goes
// straight to the longest waiter, and only that thread is woken. The
// semaphores of the standard library let a late arrival overtake, so under
// load a few rounds wait many times their share and the tail measures the
// gate, not the owner.
//
// Each client brings its own wake-up (`Turn`), which lives as long as the
// client, so the releasing thread wakes it after leaving the gate's lock: a
// waiter woken while that lock is still held would only go back to sleep
// on it, one more hand-off per admission.
class FifoGate {
public:
    class Turn {
        friend class FifoGate;
        std::binary_semaphore granted{0};
    };

    explicit FifoGate(long slots) : free_(slots) {}

    void acquire(Turn& turn) {
        {
            std::lock_guard lock(mutex_);
            if (free_ > 0 && waiting_.empty()) {
                --free_;
                return;
            }
            waiting_.push_back(&turn);
        }
        turn.granted.acquire();
    }

    void release() {
        Turn* next = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty()) {
                ++free_;
                return;
            }
            next = waiting_.front();
            waiting_.pop_front();
        }
        next->granted.release();
    }

private:
    std::mutex mutex_;
    std::deque<Turn*> waiting_;
    long free_;
};

// The answers are compact with sorted keys, so the client takes what it
// needs out of the text instead of parsing it into a tree and writing it
// back: the round measures the owner, not the client's JSON library.
std::optional<std::string> admitted_claim(const std::string& begun) {
    if (begun.find(R"("disposition":"admitted")") == std::string::npos) return std::nullopt;
    const std::string_view key = R"("claimId":)";
    const auto at = begun.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    const auto end = begun.find_first_not_of("0123456789", start);
    if (end == std::string::npos || end == start) return std::nullopt;
    return begun.substr(start, end - start);
}

std::optional<std::string_view> completed_response(const std::string& completed) {
    constexpr std::string_view prefix = R"({"response":)";
    constexpr std::string_view suffix = R"(,"updateStaged":false})";
    if (!completed.starts_with(prefix) || !completed.ends_with(suffix)) return std::nullopt;
    return std::string_view(completed).substr(prefix.size(), completed.size() - prefix.size() - suffix.size());
}

// The parts of a round, in order.
enum Phase { kPush, kSlot, kBegin, kComplete, kEncode, kCpu, kPhaseCount };
constexpr const char* kPhaseNames[kPhaseCount] = {"push",     "slot wait", "begin",
                                                  "complete", "encode",    "CPU time of the round's thread"};

// The calling thread's CPU time, in microseconds.
double thread_cpu_us() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// What a round does between its timestamps: the owner's calls, or, for the
// peers, a spin of the calls' solo mean times on the client's own thread, or
// nothing.
enum class RoundWork { owner, solo_spin, none };

// Spins until the calling thread has run for `micros` more.
void spin_for_cpu(double micros) {
    const double until = thread_cpu_us() + micros;
    while (thread_cpu_us() < until) {
    }
}

struct RoundTally {
    std::mutex mutex;
    std::vector<double> round_us;
    std::vector<double> phase_us[kPhaseCount];
    std::atomic<long> refused{0};
    std::atomic<long> setup_failures{0};
};

void run_client(int index, int rounds, uint64_t owner, const std::string& state_text, std::atomic<std::uint64_t>& clock,
                FifoGate& connected, FifoGate& executing, RoundTally& tally, RoundWork work, const double* solo_means) {
    char client_id[32];
    std::snprintf(client_id, sizeof client_id, "client-bench-%04d", index);
    const std::uint32_t peer = 20000 + static_cast<std::uint32_t>(index);
    std::vector<double> mine;
    std::vector<double> phases[kPhaseCount];
    mine.reserve(rounds);
    for (auto& phase : phases) phase.reserve(rounds);

    FifoGate::Turn turn;
    connected.acquire(turn);
    const Answered opened = request(owner, R"({"operation":"open_connection"})");
    if (opened.status != 0) {
        ++tally.setup_failures;
        connected.release();
        return;
    }
    const std::uint64_t connection = json::parse(opened.text)["connectionId"];
    const json initialize = {{"id", "req-init-" + std::to_string(index)},
                             {"jsonrpc", "2.0"},
                             {"method", "companion.initialize"},
                             {"params",
                              {{"protocolVersion", 2},
                               {"client", {{"id", client_id}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
                               {"requestedCapabilities", {"recording.control.v2", "client.context.v1"}}}}};
    const Answered decoded = push(owner, connection, framed(initialize.dump()));
    const json initialized = json::parse(request(owner, json({{"operation", "initialize"},
                                                              {"connection_id", connection},
                                                              {"peer_process_id", peer},
                                                              {"request", json::parse(decoded.text)[0]},
                                                              {"state", idle_facts()},
                                                              {"now_millis", clock.load()}})
                                                            .dump())
                                             .text);
    encode(owner, initialized["response"].dump());
    const Answered finished = request(
        owner, json({{"operation", "finish_initialize"}, {"connection_id", connection}, {"written", true}}).dump());
    if (finished.status != 0 || !json::parse(finished.text)["negotiated"].get<bool>()) ++tally.setup_failures;

    std::string get_state;
    std::string frame;
    std::string begin_document;
    std::string complete_document;
    for (int round = 1; round <= rounds; ++round) {
        const std::uint64_t now = clock.fetch_add(kMillisPerRound) + kMillisPerRound;
        char head[320];
        std::snprintf(head, sizeof head,
                      R"({"id":"req-%04d-%06d","jsonrpc":"2.0","meta":{"clientId":"%s","issuedAtMillis":%llu,)"
                      R"("ownerEpoch":"epoch-bench-0001","sequence":%d},"method":"companion.getState","params":{}})",
                      index, round, client_id, static_cast<unsigned long long>(now), round);
        get_state = head;
        frame = framed(get_state);
        begin_document = R"({"operation":"begin","connection_id":)" + std::to_string(connection) +
                         R"(,"peer_process_id":)" + std::to_string(peer) + R"(,"request":)" + get_state +
                         R"(,"now_millis":)" + std::to_string(now) + "}";

        // The round: from the first call to the encoded answer.
        const double cpu_start = thread_cpu_us();
        const auto start = SteadyClock::now();
        const auto record = [&](auto waiting, auto admitted, auto begun_at, auto completed_at, auto end) {
            const auto micros = [](auto from, auto to) {
                return std::chrono::duration<double, std::micro>(to - from).count();
            };
            phases[kCpu].push_back(thread_cpu_us() - cpu_start);
            mine.push_back(micros(start, end));
            phases[kPush].push_back(micros(start, waiting));
            phases[kSlot].push_back(micros(waiting, admitted));
            phases[kBegin].push_back(micros(admitted, begun_at));
            phases[kComplete].push_back(micros(begun_at, completed_at));
            phases[kEncode].push_back(micros(completed_at, end));
        };
        if (work != RoundWork::owner) {
            const double scale = work == RoundWork::solo_spin ? 1.0 : 0.0;
            spin_for_cpu(scale * solo_means[kPush]);
            const auto waiting = SteadyClock::now();
            executing.acquire(turn);
            const auto admitted = SteadyClock::now();
            spin_for_cpu(scale * solo_means[kBegin]);
            const auto begun_at = SteadyClock::now();
            spin_for_cpu(scale * solo_means[kComplete]);
            const auto completed_at = SteadyClock::now();
            executing.release();
            spin_for_cpu(scale * solo_means[kEncode]);
            record(waiting, admitted, begun_at, completed_at, SteadyClock::now());
            continue;
        }
        const Answered pushed = push(owner, connection, frame);
        const auto waiting = SteadyClock::now();
        executing.acquire(turn);
        const auto admitted = SteadyClock::now();
        const Answered begun = request(owner, begin_document);
        const auto begun_at = SteadyClock::now();
        auto completed_at = begun_at;
        const auto claim = begun.status == 0 ? admitted_claim(begun.text) : std::nullopt;
        bool answered = false;
        if (pushed.status == 0 && pushed.text != "[]" && claim) {
            complete_document.assign(R"({"operation":"complete","claim_id":)");
            complete_document.append(*claim).append(R"(,"result":)").append(state_text);
            complete_document.append(R"(,"now_millis":)").append(std::to_string(now)).append("}");
            const Answered completed = request(owner, complete_document);
            completed_at = SteadyClock::now();
            executing.release();
            const auto response = completed.status == 0 ? completed_response(completed.text) : std::nullopt;
            answered = response && encode(owner, *response).status == 0;
        } else {
            executing.release();
        }
        record(waiting, admitted, begun_at, completed_at, SteadyClock::now());
        if (!answered) ++tally.refused;
    }

    request(owner, json({{"operation", "close_connection"}, {"connection_id", connection}}).dump());
    connected.release();
    std::lock_guard lock(tally.mutex);
    tally.round_us.insert(tally.round_us.end(), mine.begin(), mine.end());
    for (int phase = 0; phase < kPhaseCount; ++phase) {
        tally.phase_us[phase].insert(tally.phase_us[phase].end(), phases[phase].begin(), phases[phase].end());
    }
}

double mean(const std::vector<double>& samples) {
    double sum = 0;
    for (const double sample : samples) sum += sample;
    return samples.empty() ? 0 : sum / static_cast<double>(samples.size());
}

struct RoundsSummary {
    double p99_us = 0;
    double phase_means[kPhaseCount] = {};
};

RoundsSummary run_companion_rounds(int client_count, int rounds_per_client, RoundWork work = RoundWork::owner,
                                   const double* solo_means = nullptr) {
    uint64_t owner = 0;
    require(companion_control_open(text_bytes(kBenchOffer), kBenchOffer.size(), &owner) == 0, "owner open");
    const Answered projected = request(owner, json({{"operation", "project_state"}, {"state", idle_facts()}}).dump());
    require(projected.status == 0, "project_state");

    std::atomic<std::uint64_t> clock{kStartMillis};
    FifoGate connected(16);
    FifoGate executing(5);
    RoundTally tally;
    const auto start = SteadyClock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < client_count; ++i) {
        clients.emplace_back(run_client, i, rounds_per_client, owner, std::cref(projected.text), std::ref(clock),
                             std::ref(connected), std::ref(executing), std::ref(tally), work, solo_means);
    }
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    companion_control_close(owner);

    const auto rounds = static_cast<double>(tally.round_us.size());
    const double round_mean = mean(tally.round_us);
    const double p99 = percentile_99(tally.round_us);
    static constexpr const char* kWorkNames[] = {"", " (peer: the solo calls' mean times spun in place)",
                                                 " (peer: no work, the gates alone)"};
    std::printf("companion getState rounds%s: %d clients, %.0f rounds in %.3f s: %.0f rounds/s\n",
                kWorkNames[static_cast<int>(work)], client_count, rounds, seconds, rounds / seconds);
    std::printf("  round p99 %.1f us (mean %.1f us), p99_vs_goal %.3f (goal below 1)\n", p99, round_mean, p99 / 1000.0);
    for (int phase = 0; phase < kPhaseCount; ++phase) {
        const double phase_mean = mean(tally.phase_us[phase]);
        std::printf("  %s: p99 %.1f us (mean %.1f us)\n", kPhaseNames[phase], percentile_99(tally.phase_us[phase]),
                    phase_mean);
    }
    std::printf("  refused or unanswered rounds: %ld, failed connections: %ld (goal: 0)\n", tally.refused.load(),
                tally.setup_failures.load());
    RoundsSummary summary;
    summary.p99_us = p99;
    for (int phase = 0; phase < kPhaseCount; ++phase) summary.phase_means[phase] = mean(tally.phase_us[phase]);
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    recording_bench_slot().reset();
    // One client alone first: the round's own cost, without waiting for the owner.
    const RoundsSummary solo = run_companion_rounds(1, kSoloRounds);
    const RoundsSummary shared = run_companion_rounds(64, kRoundsPerClient);
    const RoundsSummary spun = run_companion_rounds(64, kRoundsPerClient, RoundWork::solo_spin, solo.phase_means);
    run_companion_rounds(64, kRoundsPerClient, RoundWork::none, solo.phase_means);
    std::printf("ratio round p99 owner / solo-time peer: %.2f\n", spun.p99_us > 0 ? shared.p99_us / spun.p99_us : 0.0);
    return 0;
}
