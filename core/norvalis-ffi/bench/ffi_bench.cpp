// The C interface under load, through the C functions only.
//
// Policy: each policy, timing and audio-source function with a realistic
// input (the release of its answer included). Every iteration is timed; the
// 99th percentile is reported beside the goal of 1 ms ("p99_vs_goal" below 1
// meets it).
//
// Companion: 64 client threads, each with its own peer process and client
// id, against one owner. At most 16 are connected at once (the owner's
// connection limit) and at most 5 requests execute at once (what the replay
// cache's byte budget admits). Each thread connects, initializes, runs
// getState rounds (push the request's frame, begin, complete with the state,
// encode the answer) and disconnects; one client alone runs first, for the
// round's cost without contention. The owner's clock advances 60 ms per
// round, so that answered entries leave the replay window before the entry
// budget fills. Prints rounds per second, the round's 99th percentile beside
// the 1 ms goal, and how many rounds were refused or unanswered (goal: none).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <norvalis/ffi/norvalis_core.h>

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Borrows the string's bytes, so the string must outlive the call that gets the pointer. The
// length travels separately.
const uint8_t* text_bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// Sorts the caller's vector in place, so the order of the samples is lost. The index rounds down:
// 200 samples give 199 * 99 / 100 = 197, the third largest. Without the empty check, size() - 1
// would wrap around.
double percentile_99(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[(samples.size() - 1) * 99 / 100];
}

// Times every iteration of `call` and reports the 99th percentile.
template <class Call>
void timed(benchmark::State& state, Call&& call) {
    std::vector<double> samples;
    // Room for 1048576 samples, so the vector does not grow before that many iterations. Growth
    // would not enter a sample, since the elapsed time is taken before push_back runs, but it
    // would count in the library's own loop time.
    samples.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = SteadyClock::now();
        call();
        samples.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
    }
    const double p99 = percentile_99(samples);
    state.counters["p99_us"] = p99;
    // The goal of 1 ms is 1000 microseconds: a percentile of 250 gives 0.25.
    state.counters["p99_vs_goal"] = p99 / 1000.0;
}

// Ends the process on a wrong answer, so that a failing call is not timed as if it had done the
// work.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "unexpected answer: %s\n", what);
        std::abort();
    }
}

// ---------------------------------------------------------------------------
// Inputs

const std::string kClientPolicyValue =
    R"({"value":{"schema_version":1,"updates":{)"
    R"("app":{"minimum_version":"1.2.0","warning_version":"1.3.0"},)"
    R"("plugin":{"minimum_version":"0.9.0","warning_version":"1.0.0"},)"
    R"("vexil":{"minimum_version":"26.0.0","warning_version":"27.0.0"}},)"
    R"("service_capacity":"warning","plugin_availability":"available"}})";

// The client policy among 200 other configs of a few hundred bytes each.
std::string feature_flag_payload() {
    json configs = json::object();
    for (int i = 0; i < 200; ++i) {
        // Varies the content by index: entry 27 is disabled, has the threshold 459 and a label of
        // 120 times b.
        configs["config_" + std::to_string(i)] = {
            {"value", {{"enabled", i % 2 == 0}, {"threshold", i * 17}, {"label", std::string(120, 'a' + i % 26)}}},
            {"rule_id", "rule-" + std::to_string(i)},
            {"group", "default"}};
    }
    // Objects are dumped with sorted keys, so this entry comes after the 200 config_ entries in
    // the text, and a reader going from front to back passes them first.
    configs["velmora_norvalis_client_policy"] = json::parse(kClientPolicyValue);
    return json({{"dynamic_configs", configs}, {"feature_gates", json::object()}, {"time", 1700000000000}}).dump();
}

// The policy goes in as raw JSON, not as a quoted string. The versions lie above the policy's
// minimum and warning versions, for example 1.4.0 against 1.2.0 and 1.3.0 for the app.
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

// The generation is the platform, a hyphen and the executable's digest.
// BM_UpdateGenerationValidate builds the same name for its active document, so the two must change
// together.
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
    // Fetched once outside the loop, so that the window calculation alone is timed. The second
    // time below is 30 minutes after the first, and the fourth argument 60 seconds before it.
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
        // A successful evaluation is paired with its release in the same iteration; without it,
        // memory would pile up over the run.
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
                                              platform.size(), text_bytes(active), active.size(),
                                              text_bytes(manifest), manifest.size()) == 0,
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

// Registered functions run from RunSpecifiedBenchmarks and follow the library's filter flags. The
// companion rounds are called directly from main and do not.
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
// Companion rounds

constexpr int kRoundsPerClient = 200;
constexpr std::uint64_t kStartMillis = 1700000000000;
// With 64 clients of 200 rounds, the owner's clock moves 12800 * 60 = 768000 ms, almost 13
// minutes, however fast the run is.
constexpr std::uint64_t kMillisPerRound = 60;

// run_client repeats this epoch and these two capabilities as literals, so they have to be changed
// together.
const std::string kBenchOffer =
    R"({"ownerEpoch":"epoch-bench-0001","companionVersion":"1.0.0",)"
    R"("capabilities":["recording.control.v2","client.context.v1"]})";

json idle_facts() {
    return {{"revision", 1},           {"status", "idle"},     {"microphone", "granted"},
            {"systemAudio", "granted"}, {"ownerReady", true}, {"updateFenced", false}};
}

// Puts the body's length in front as four bytes, lowest first. The length does not count the
// prefix itself: a body of 300 bytes starts with 2c 01 00 00.
std::string framed(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
}

// The text is a copy owned by this struct and stays empty when status is not 0.
struct Answered {
    uint32_t status = 0;
    std::string text;
};

// Copies the answer before freeing it, because out.ptr is not to be read after the free. The free
// also runs after a refused call, so the C function has to leave the response in a state that can
// be freed. push and encode follow the same pattern.
Answered request(uint64_t owner, const std::string& document) {
    CoreResponse out;
    Answered answer;
    answer.status = companion_control_request(owner, text_bytes(document), document.size(), &out);
    if (answer.status == 0) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    companion_control_response_free(&out);
    return answer;
}

// Feeds raw framed bytes to one connection. The answer is a JSON array of decoded messages, of
// which run_client reads the first during initialization.
Answered push(uint64_t owner, uint64_t connection, const std::string& bytes) {
    CoreResponse out;
    Answered answer;
    answer.status = companion_control_push(owner, connection, text_bytes(bytes), bytes.size(), &out);
    if (answer.status == 0) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    companion_control_response_free(&out);
    return answer;
}

Answered encode(uint64_t owner, const std::string& message) {
    CoreResponse out;
    Answered answer;
    answer.status = companion_control_encode(owner, text_bytes(message), message.size(), &out);
    if (answer.status == 0) answer.text.assign(reinterpret_cast<const char*>(out.ptr), out.len);
    companion_control_response_free(&out);
    return answer;
}

// The mutex guards round_us alone; the two counters are atomic because threads raise them without
// the lock.
struct RoundTally {
    std::mutex mutex;
    std::vector<double> round_us;
    std::atomic<long> refused{0};
    std::atomic<long> setup_failures{0};
};

// Runs one client from connect to disconnect. It holds a connected slot for that whole time and an
// executing slot only from begin to complete, and it takes them in that order.
void run_client(int index, uint64_t owner, const std::string& state_text, std::atomic<std::uint64_t>& clock,
                std::counting_semaphore<16>& connected, std::counting_semaphore<5>& executing, RoundTally& tally) {
    char client_id[32];
    std::snprintf(client_id, sizeof client_id, "client-bench-%04d", index);
    // Gives each client its own number, 20000 to 20063 for 64 clients. Initialize and begin both
    // send it.
    const std::uint32_t peer = 20000 + static_cast<std::uint32_t>(index);
    std::vector<double> mine;
    mine.reserve(kRoundsPerClient);

    // A client beyond the sixteenth waits here instead of being refused by the owner. The wait is
    // not part of any round's time.
    connected.acquire();
    const Answered opened = request(owner, R"({"operation":"open_connection"})");
    if (opened.status != 0) {
        ++tally.setup_failures;
        // Without this release the slot would be lost for the rest of the run, and waiting clients
        // could block for good.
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
    // Initialize gets the request as decoded from the frame, while the rounds below hand begin
    // their own JSON.
    const Answered decoded = push(owner, connection, framed(initialize.dump()));
    const json initialized = json::parse(
        request(owner, json({{"operation", "initialize"},
                             {"connection_id", connection},
                             {"peer_process_id", peer},
                             {"request", json::parse(decoded.text)[0]},
                             {"state", idle_facts()},
                             {"now_millis", clock.load()}})
                           .dump())
            .text);
    // There is no transport here: the encoded reply is dropped, and the next step reports it as
    // written.
    encode(owner, initialized["response"].dump());
    const Answered finished =
        request(owner, json({{"operation", "finish_initialize"}, {"connection_id", connection}, {"written", true}}).dump());
    // The text is parsed only when the status is 0, since a failed call leaves it empty. The
    // client goes on to its rounds even after a failure here.
    if (finished.status != 0 || !json::parse(finished.text)["negotiated"].get<bool>()) ++tally.setup_failures;

    // Counts from 1 because the round is also the sequence number in the request, besides making
    // its id unique.
    for (int round = 1; round <= kRoundsPerClient; ++round) {
        // fetch_add returns the old value, so the step is added again to get this round's time;
        // the first is kStartMillis + 60. No two rounds share a time, but with several threads
        // their calls may reach the owner out of time order.
        const std::uint64_t now = clock.fetch_add(kMillisPerRound) + kMillisPerRound;
        char request_id[48];
        std::snprintf(request_id, sizeof request_id, "req-%04d-%06d", index, round);
        const json get_state = {{"id", request_id},
                                {"jsonrpc", "2.0"},
                                {"method", "companion.getState"},
                                {"params", json::object()},
                                {"meta",
                                 {{"clientId", client_id},
                                  {"ownerEpoch", "epoch-bench-0001"},
                                  {"sequence", round},
                                  {"issuedAtMillis", now}}}};
        // The frame and the begin document are built before the clock starts, so that their cost
        // stays out of the round.
        const std::string frame = framed(get_state.dump());
        const std::string begin_document = json({{"operation", "begin"},
                                                 {"connection_id", connection},
                                                 {"peer_process_id", peer},
                                                 {"request", get_state},
                                                 {"now_millis", now}})
                                               .dump();

        // Starts before the executing slot is taken, so a round's time includes the wait for that
        // slot.
        const auto start = SteadyClock::now();
        const Answered pushed = push(owner, connection, frame);
        executing.acquire();
        const Answered begun = request(owner, begin_document);
        bool answered = false;
        if (pushed.status == 0 && begun.status == 0) {
            const json disposition = json::parse(begun.text);
            if (disposition["disposition"] == "admitted") {
                // Joined as text, because the state is already JSON and would otherwise be parsed
                // again in each round. dump() writes the claim id in its JSON form, whatever its
                // type.
                const std::string complete_document = R"({"operation":"complete","claim_id":)" +
                                                      disposition["claimId"].dump() + R"(,"result":)" + state_text +
                                                      R"(,"now_millis":)" + std::to_string(now) + "}";
                const Answered completed = request(owner, complete_document);
                // Released as soon as the request is completed, so that others need not wait for
                // this client's parsing and encoding. Each branch must release exactly once, or
                // the count of 5 would drift.
                executing.release();
                if (completed.status == 0) {
                    const json response = json::parse(completed.text)["response"];
                    answered = encode(owner, response.dump()).status == 0;
                }
            } else {
                executing.release();
            }
        } else {
            executing.release();
        }
        // Refused rounds are timed too and count toward the percentile and the rate.
        mine.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
        if (!answered) ++tally.refused;
    }

    // Closes before giving up the slot; the other way round, the next client could open while the
    // owner still counts this connection.
    request(owner, json({{"operation", "close_connection"}, {"connection_id", connection}}).dump());
    connected.release();
    std::lock_guard lock(tally.mutex);
    tally.round_us.insert(tally.round_us.end(), mine.begin(), mine.end());
}

void run_companion_rounds(int client_count) {
    uint64_t owner = 0;
    require(companion_control_open(text_bytes(kBenchOffer), kBenchOffer.size(), &owner) == 0, "owner open");
    // The state is projected once, and its text serves as the result of every completed round.
    const Answered projected = request(owner, json({{"operation", "project_state"}, {"state", idle_facts()}}).dump());
    require(projected.status == 0, "project_state");

    std::atomic<std::uint64_t> clock{kStartMillis};
    std::counting_semaphore<16> connected(16);
    std::counting_semaphore<5> executing(5);
    RoundTally tally;
    // The measured time also covers starting the threads, connecting and initializing, so the rate
    // is lower than that of the rounds alone.
    const auto start = SteadyClock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < client_count; ++i) {
        // std::thread copies its arguments, so shared objects need std::ref. They are locals of
        // this function and must outlive the threads.
        clients.emplace_back(run_client, i, owner, std::cref(projected.text), std::ref(clock), std::ref(connected),
                             std::ref(executing), std::ref(tally));
    }
    // Must come before closing the owner, which the clients still use, and before reading round_us
    // without its lock.
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    companion_control_close(owner);

    const auto rounds = static_cast<double>(tally.round_us.size());
    const double p99 = percentile_99(tally.round_us);
    std::printf("companion getState rounds: %d clients, %.0f rounds in %.3f s: %.0f rounds/s\n", client_count, rounds,
                seconds, rounds / seconds);
    std::printf("  round p99 %.1f us, p99_vs_goal %.3f (goal below 1)\n", p99, p99 / 1000.0);
    std::printf("  refused or unanswered rounds: %ld, failed connections: %ld (goal: 0)\n", tally.refused.load(),
                tally.setup_failures.load());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv, so whatever is left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // One client alone first: the round's own cost, without waiting for the owner.
    run_companion_rounds(1);
    run_companion_rounds(64);
    // Refused rounds and failed connections are printed but do not change the exit code.
    return 0;
}
