// The activity and echo-canceller requests of a running recording: which
// requests are admitted (generation, closed ingress), the tick's figures
// and its choice between a snapshot and the hold observation, the user's
// choices, and the meeting-end countdown that a tick reads from the
// session's polling (a scripted policy here) once a live stream session
// of the signed-in account exists.

#include "activity_requests.hpp"

#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <vector>

#include "aec_report.hpp"
#include "capture_requests.hpp"
#include "journal_thread.hpp"
#include "norvalis/domain/meeting_end.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "runtime_harness.hpp"
#include "stream_adapters.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace activity_request_cases {

using audio::activity::Decision;
using domain::meeting_end::CountdownStatus;
using network::record_audio_streaming_contract::AudioChunk;
using recording::ActivityReport;
using recording::ActivityTick;
using recording::AutomationPolicy;
using testing::vexil_scope;

constexpr std::uint64_t kNowMs = 1738314000000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const recording::HostedIdentity kAccount1{"acct-1", vexil_scope(1), 1};

// Everything the session's meeting-end polling was told, and the countdown
// it answers. Read by the test while the runtime's threads are held.
struct MeetingEndScript {
    std::mutex mutex;
    CountdownStatus countdown;
    bool enabled = false;
    bool stopped = false;
    std::vector<std::optional<std::int64_t>> windows;  // the deltas refresh_window was given (none: not applicable)
    std::vector<std::uint64_t> countdown_reads;
    int clears = 0;  // how often its evidence and countdown were dropped
};

// A meeting-end policy that answers the scripted countdown and drops it
// whenever the real one would drop its countdown.
class ScriptedMeetingEnd final : public domain::meeting_end::MeetingEndPolling {
public:
    explicit ScriptedMeetingEnd(std::shared_ptr<MeetingEndScript> script) : script_(std::move(script)) {}

    void set_enabled(bool enabled) override {
        std::lock_guard lock(script_->mutex);
        script_->enabled = enabled;
        if (!enabled) clear();
    }
    void stop() override {
        std::lock_guard lock(script_->mutex);
        script_->stopped = true;
        clear();
    }
    bool refresh_window(bool applicable, std::int64_t relative_to_end_ms) override {
        std::lock_guard lock(script_->mutex);
        script_->windows.push_back(applicable ? std::optional(relative_to_end_ms) : std::nullopt);
        const bool keep = applicable && relative_to_end_ms >= -300'000;  // the default lead of 300 s
        if (!keep) clear();
        return keep;
    }
    bool should_poll(std::uint64_t, bool, std::int64_t) override { return false; }
    void record_detection(std::uint64_t, domain::meeting_end::DetectionOutcome, std::uint64_t) override {}
    CountdownStatus countdown_status(std::uint64_t now_ms) override {
        std::lock_guard lock(script_->mutex);
        script_->countdown_reads.push_back(now_ms);
        return script_->countdown;
    }

private:
    void clear() {
        script_->countdown = {};
        ++script_->clears;
    }
    std::shared_ptr<MeetingEndScript> script_;
};

// The recording's threads wait until the gate opens (or is dropped), so the
// ingress keeps what was queued and nothing else reads the session.
struct ThreadGate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

void hold_threads(TestEngineOptions& o, const ThreadGate& gate) {
    o.launch_thread = [opened = gate.opened](std::string name, std::function<void()> body) {
        const bool held = name == "norvalis-record-journal" || name == "norvalis-record-stream";
        return recording::system_thread_launcher()(std::move(name), [opened, held, body = std::move(body)] {
            if (held) opened.wait();
            body();
        });
    };
}

recording::StartRequest start_of(const std::string& id) {
    recording::StartRequest request;
    request.recording_id = id;
    request.recording_epoch = id + "-epoch";
    request.journal_name = id + ".mstr";
    request.recording_started_at = "2025-01-31T09:00:00.000Z";
    request.now_ms = kNowMs;
    return request;
}

AudioChunk pcm(std::uint8_t lane, std::uint64_t generation, std::uint64_t samples = 480) {
    AudioChunk chunk;
    chunk.payload.assign(samples * 2, 0);
    chunk.sample_count = samples;
    chunk.generation = generation;
    chunk.lane = lane;
    chunk.encoding = 1;
    return chunk;
}

std::shared_ptr<recording::CaptureSession> session_of(RecordingRuntime& rt, const std::string& id) {
    auto session = recording::lookup_session(rt, id);
    EXPECT_TRUE(session) << id;
    return session ? *session : nullptr;
}

// The kind of a refusal, or "ok".
template <class T>
std::string outcome(const std::expected<T, RuntimeError>& result) {
    return result ? "ok" : std::string(result.error().class_name());
}

ActivityTick tick_of(std::uint64_t generation) {
    ActivityTick tick;
    tick.generation = generation;
    return tick;
}

// What the inactivity policy holds, as far as a request can change it.
struct PolicyView {
    Decision warning = Decision::ClearWarning;
    std::optional<Decision> stop;
    std::optional<std::uint64_t> countdown;
    std::optional<audio::activity::InactivityEvidence> evidence;
    bool lid_stop_armed = false;
    std::uint64_t last_activity_at = 0;
    recording::ActivityMode mode = recording::ActivityMode::Absent;
    bool operator==(const PolicyView&) const = default;
};

PolicyView policy_of(recording::CaptureSession& session) {
    std::lock_guard lock(session.activity_mutex);
    const auto& activity = session.activity;
    PolicyView view;
    view.mode = activity.mode;
    if (!activity.inactivity) return view;
    const auto& policy = *activity.inactivity;
    view.warning = policy.warning();
    view.stop = policy.stop();
    view.countdown = policy.stop_countdown_remaining();
    view.evidence = policy.evidence();
    view.lid_stop_armed = policy.lid_stop_armed();
    view.last_activity_at = policy.last_activity_at();
    return view;
}

std::optional<std::uint64_t> last_tick_of(recording::CaptureSession& session) {
    std::lock_guard lock(session.meeting_end_mutex);
    return session.meeting_end.last_tick_ms;
}

void set_lane_samples(recording::CaptureSession& session, std::uint64_t microphone, std::uint64_t system) {
    std::lock_guard lock(session.ingress_mutex);
    session.ingress.microphone_samples = microphone;
    session.ingress.system_samples = system;
}

TEST(ActivityRequests, SourceBytesAreTwiceTheLongerLaneAndSaturate) {
    constexpr auto kSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    struct Case {
        std::uint64_t microphone;
        std::uint64_t system;
        std::uint64_t bytes;
    };
    const Case cases[] = {
        {0, 0, 0},
        {1440, 480, 2880},
        {480, 1440, 2880},
        {kSigned / 2, 0, kSigned - 1},  // the largest that fits
        {0, kSigned / 2 + 1, kMax},
        {kMax, kMax, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recording::source_pcm_bytes(c.microphone, c.system), c.bytes) << c.microphone << " " << c.system;
    }
}

TEST(ActivityRequests, OnlyTheResetGenerationIsServedAndNothingAfterStop) {
    ThreadGate gate;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        hold_threads(o, gate);
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, start_of("rec-a")));
    auto session = session_of(rt, "rec-a");
    ASSERT_TRUE(session);

    EXPECT_EQ(outcome(recording::handle_activity_tick(rt, "rec-a", tick_of(7))), "state") << "before any reset";
    EXPECT_EQ(outcome(recording::handle_activity_reset(rt, "rec-a", 7, std::nullopt)), "ok");
    EXPECT_EQ(outcome(recording::ingest_pcm(rt, "rec-a", pcm(1, 8))), "state");
    EXPECT_EQ(outcome(recording::handle_activity_reset(rt, "rec-a", 8, std::nullopt)), "state");
    EXPECT_EQ(outcome(recording::handle_activity_reset(rt, "rec-none", 7, std::nullopt)), "state");

    // Three microphone chunks and one of the system's, still queued.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(outcome(recording::ingest_pcm(rt, "rec-a", pcm(1, 7))), "ok");
    ASSERT_EQ(outcome(recording::ingest_pcm(rt, "rec-a", pcm(2, 7))), "ok");
    engine->clock->advance(1500ms);

    const auto answered = recording::handle_activity_tick(rt, "rec-a", tick_of(7));
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(answered->decision, Decision::None);
    EXPECT_EQ(answered->source_pcm_bytes, 2u * 1440u);
    EXPECT_TRUE(answered->can_resume);
    EXPECT_EQ(answered->inactivity_remaining_ms, std::nullopt);
    EXPECT_EQ(answered->exit_reminder_trigger, std::nullopt);
    const auto ticked_at = last_tick_of(*session);
    ASSERT_TRUE(ticked_at);

    // Another generation is refused by every request and changes nothing.
    const auto before = policy_of(*session);
    engine->clock->advance(1000ms);
    using Request = std::function<std::string(std::uint64_t generation)>;
    const std::pair<const char*, Request> requests[] = {
        {"tick", [&](std::uint64_t g) { return outcome(recording::handle_activity_tick(rt, "rec-a", tick_of(g))); }},
        {"retry pause",
         [&](std::uint64_t g) { return outcome(recording::handle_activity_retry_pause(rt, "rec-a", g)); }},
        {"defer stop",
         [&](std::uint64_t g) { return outcome(recording::handle_activity_defer_inactivity_stop(rt, "rec-a", g)); }},
        {"capture discontinuity",
         [&](std::uint64_t g) { return outcome(recording::handle_activity_capture_discontinuity(rt, "rec-a", g)); }},
        {"dismiss",
         [&](std::uint64_t g) { return outcome(recording::handle_activity_dismiss_warning(rt, "rec-a", g)); }},
        {"continue",
         [&](std::uint64_t g) { return outcome(recording::handle_activity_continue_recording(rt, "rec-a", g)); }},
        {"lid",
         [&](std::uint64_t g) {
             return outcome(recording::handle_activity_lid_observation(
                 rt, "rec-a", g, {1, 1, audio::activity::LidState::Closed, std::nullopt}));
         }},
    };
    for (const auto& [name, request] : requests) {
        EXPECT_EQ(request(6), "state") << name;
        EXPECT_EQ(policy_of(*session), before) << name;
        EXPECT_EQ(last_tick_of(*session), ticked_at) << name;
    }
    EXPECT_EQ(outcome(recording::handle_activity_tick(rt, "rec-none", tick_of(7))), "state");

    // Stop closes the ingress: every request is refused, the echo canceller's
    // included, and its diagnostics are gone.
    ASSERT_TRUE(recording::handle_stop(rt, "rec-a", "2025-01-31T09:05:00.000Z", kNowMs + 5000));
    for (const auto& [name, request] : requests) EXPECT_EQ(request(7), "state") << "after stop: " << name;
    EXPECT_EQ(outcome(recording::handle_activity_reset(rt, "rec-a", 7, std::nullopt)), "state");
    EXPECT_EQ(outcome(recording::handle_aec_capture_discontinuity(rt, "rec-a")), "state");
    const auto diagnostics = recording::report_aec_diagnostics(rt, "rec-a");
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ(*diagnostics, std::nullopt);
}

TEST(ActivityRequests, TheTickHoldsTheWarningWhileTheDetectorIsBehind) {
    // One second of quiet is enough for the warning; the lanes stay live for
    // 5 s after the reset without any input.
    struct Case {
        const char* name;
        bool observations_current;
        bool chunk_queued;
        std::chrono::milliseconds after_reset;
        Decision expected;
    };
    const Case cases[] = {
        {"current, nothing queued: the snapshot", true, false, 2000ms, Decision::WarnNoMeaningfulAudio},
        {"observations not current: held", false, false, 2000ms, Decision::None},
        {"a chunk the detector has not seen: held", true, true, 2000ms, Decision::None},
        {"lanes no longer live: the snapshot all the same", false, true, 6000ms, Decision::WarnCaptureUnhealthy},
    };
    ThreadGate gate;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        hold_threads(o, gate);
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    AutomationPolicy policy(false);
    policy.silence_initial = 1;
    ASSERT_TRUE(recording::set_automation_timing(rt, policy));
    int index = 0;
    for (const auto& c : cases) {
        const std::string id = "rec-hold-" + std::to_string(index++);
        ASSERT_TRUE(recording::handle_start(rt, start_of(id)));
        ASSERT_TRUE(recording::handle_activity_reset(rt, id, 1, recording::AudioCapturePlan{true, true}));
        if (c.chunk_queued) {
            ASSERT_TRUE(recording::ingest_pcm(rt, id, pcm(1, 1)));
        }
        engine->clock->advance(c.after_reset);
        ActivityTick tick = tick_of(1);
        tick.observations_current = c.observations_current;
        const auto answered = recording::handle_activity_tick(rt, id, tick);
        ASSERT_TRUE(answered) << c.name;
        EXPECT_EQ(answered->decision, c.expected) << c.name;
        EXPECT_EQ(answered->exit_reminder_trigger.has_value(), c.expected == Decision::WarnNoMeaningfulAudio) << c.name;
    }
}

TEST(ActivityRequests, TheUsersChoicesReachThePolicy) {
    ThreadGate gate;
    std::vector<std::shared_ptr<MeetingEndScript>> scripts;
    std::mutex scripts_mutex;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        hold_threads(o, gate);
        o.meeting_end = [&](const AutomationPolicy&) {
            auto script = std::make_shared<MeetingEndScript>();
            std::lock_guard lock(scripts_mutex);
            scripts.push_back(script);
            return std::make_unique<ScriptedMeetingEnd>(script);
        };
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    AutomationPolicy policy(false);
    policy.silence_initial = 1;
    policy.silence_reminder_hold = 1;
    policy.silence_stop_countdown = 1;
    policy.recording_limit = 3600;
    policy.recording_limit_warning = 60;
    ASSERT_TRUE(recording::set_automation_timing(rt, policy));

    std::uint64_t started = 0;
    const auto start = [&](const std::string& id) {
        EXPECT_TRUE(recording::handle_start(rt, start_of(id)));
        EXPECT_TRUE(recording::handle_activity_reset(rt, id, 3, recording::AudioCapturePlan{true, true}));
        ++started;
        return session_of(rt, id);
    };
    const auto tick = [&](const std::string& id, std::uint64_t active_capture_ms = 0) {
        ActivityTick t = tick_of(3);
        t.active_capture_ms = active_capture_ms;
        auto answered = recording::handle_activity_tick(rt, id, t);
        EXPECT_TRUE(answered) << id;
        return answered ? answered->decision : Decision::None;
    };

    {
        SCOPED_TRACE("dismissing");
        auto s = start("rec-dismiss");
        const auto untouched = policy_of(*s);
        EXPECT_EQ(outcome(recording::handle_activity_dismiss_warning(rt, "rec-dismiss", 3)), "ok");
        EXPECT_EQ(policy_of(*s), untouched) << "no warning: nothing changes";
        engine->clock->advance(1500ms);
        EXPECT_EQ(tick("rec-dismiss"), Decision::WarnNoMeaningfulAudio);
        EXPECT_EQ(outcome(recording::handle_activity_dismiss_warning(rt, "rec-dismiss", 3)), "ok");
        EXPECT_EQ(policy_of(*s).warning, Decision::ClearWarning);
        EXPECT_EQ(policy_of(*s).evidence, std::nullopt);
        engine->clock->advance(100ms);
        EXPECT_EQ(tick("rec-dismiss"), Decision::None) << "a dismissed warning is not raised again";
    }
    {
        SCOPED_TRACE("retry after the duration limit");
        start("rec-limit");
        EXPECT_EQ(tick("rec-limit", 3'600'000), Decision::PauseForDurationLimit);
        EXPECT_EQ(tick("rec-limit", 3'600'000), Decision::None) << "a stop is reported once";
        EXPECT_EQ(outcome(recording::handle_activity_retry_pause(rt, "rec-limit", 3)), "ok");
        engine->clock->advance(1000ms);
        EXPECT_NE(tick("rec-limit", 3'600'000), Decision::PauseForDurationLimit) << "held for 5 s";
        engine->clock->advance(5000ms);
        EXPECT_EQ(tick("rec-limit", 3'600'000), Decision::PauseForDurationLimit);
    }
    {
        SCOPED_TRACE("deferring the silence stop");
        auto s = start("rec-defer");
        engine->clock->advance(3000ms);  // past the warning, the reminder and the countdown
        EXPECT_EQ(tick("rec-defer"), Decision::StopForInactivity);
        EXPECT_EQ(policy_of(*s).stop, Decision::StopForInactivity);
        EXPECT_EQ(outcome(recording::handle_activity_defer_inactivity_stop(rt, "rec-defer", 3)), "ok");
        EXPECT_EQ(policy_of(*s).stop, std::nullopt);
    }
    {
        SCOPED_TRACE("the lid closes");
        auto s = start("rec-lid");
        using audio::activity::LidState;
        const auto lid = [&](std::uint64_t revision, LidState state) {
            return recording::handle_activity_lid_observation(rt, "rec-lid", 3, {1, revision, state, false});
        };
        set_lane_samples(*s, 2400, 4800);
        const auto open = lid(1, LidState::Open);
        ASSERT_TRUE(open);
        EXPECT_EQ(open->decision, Decision::None);
        EXPECT_TRUE(open->can_resume);
        const auto closed = lid(2, LidState::Closed);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->decision, Decision::StopForLidClosed);
        EXPECT_EQ(closed->source_pcm_bytes, 9600u);
        EXPECT_FALSE(closed->can_resume);
    }
    {
        SCOPED_TRACE("a capture discontinuity");
        auto s = start("rec-gap");
        EXPECT_EQ(outcome(recording::handle_activity_capture_discontinuity(rt, "rec-gap", 3)), "ok");
        EXPECT_EQ(policy_of(*s).mode, recording::ActivityMode::Held);
        EXPECT_EQ(tick("rec-gap"), Decision::WarnCaptureUnhealthy) << "both lanes are marked absent";
    }
    {
        SCOPED_TRACE("keeping the recording");
        auto s = start("rec-keep");
        engine->clock->advance(1500ms);
        EXPECT_EQ(tick("rec-keep"), Decision::WarnNoMeaningfulAudio);
        EXPECT_EQ(outcome(recording::handle_activity_continue_recording(rt, "rec-keep", 3)), "ok");
        EXPECT_EQ(policy_of(*s).warning, Decision::ClearWarning);
        std::lock_guard lock(scripts_mutex);
        ASSERT_EQ(scripts.size(), started);
        std::lock_guard script(scripts.back()->mutex);
        EXPECT_TRUE(scripts.back()->stopped) << "the meeting's end is not asked about again";
    }
}

TEST(ActivityRequests, CanResumeEndsAtTheByteCeiling) {
    ThreadGate gate;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        hold_threads(o, gate);
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    struct Case {
        std::uint64_t microphone_samples;
        std::uint64_t bytes;
        bool can_resume;
        Decision decision;
    };
    const Case cases[] = {
        {536'346'612, 1'072'693'224, true, Decision::WarnRecordingLimit},  // within the warning lead
        {536'346'613, 1'072'693'226, false, Decision::PauseForDurationLimit},
    };
    int index = 0;
    for (const auto& c : cases) {
        const std::string id = "rec-ceiling-" + std::to_string(index++);
        ASSERT_TRUE(recording::handle_start(rt, start_of(id)));
        ASSERT_TRUE(recording::handle_activity_reset(rt, id, 2, std::nullopt));
        set_lane_samples(*session_of(rt, id), c.microphone_samples, 480);
        const auto answered = recording::handle_activity_tick(rt, id, tick_of(2));
        ASSERT_TRUE(answered) << id;
        EXPECT_EQ(answered->source_pcm_bytes, c.bytes) << id;
        EXPECT_EQ(answered->can_resume, c.can_resume) << id;
        EXPECT_EQ(answered->decision, c.decision) << id;
    }
}

TEST(ActivityRequests, TheEchoCancellerDiscontinuityJournalsTheQueueFirst) {
    ThreadGate gate;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        hold_threads(o, gate);
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, start_of("rec-aec")));
    ASSERT_TRUE(recording::handle_activity_reset(rt, "rec-aec", 5, std::nullopt));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-aec", pcm(2, 5)));
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-aec", pcm(1, 5)));
    }
    auto session = session_of(rt, "rec-aec");
    EXPECT_EQ(outcome(recording::handle_aec_capture_discontinuity(rt, "rec-aec")), "ok");
    {
        std::lock_guard lock(session->ingress_mutex);
        EXPECT_TRUE(session->ingress.queue.empty());
        EXPECT_EQ(session->ingress.activity_backlog, 0u);
    }
    {
        std::lock_guard lock(rt.runtime_mutex);
        const auto& delivery = rt.core.deliveries.at("rec-aec");
        ASSERT_TRUE(delivery.journal);
        EXPECT_EQ(delivery.journal->cursor(journal::Lane::System).sample_cursor, 4u * 480u);
        EXPECT_TRUE(delivery.echo_canceller) << "the microphone went through the canceller";
    }
    EXPECT_EQ(policy_of(*session).mode, recording::ActivityMode::Held);
    EXPECT_EQ(outcome(recording::handle_aec_capture_discontinuity(rt, "rec-none")), "state");
}

// A recording of account 1 streaming over a live session of the hosted
// service double, its meeting-end polling scripted.
struct MeetingEndFixture {
    network::hosted_double::HostedServiceDouble service;
    testing::VexilAccounts accounts;
    std::shared_ptr<MeetingEndScript> script = std::make_shared<MeetingEndScript>();
    ThreadGate gate;
    TestEngine engine;
    std::shared_ptr<recording::CaptureSession> session;

    RecordingRuntime& rt() { return *engine; }

    bool open() {
        accounts.sign_in(1);
        if (!accounts.refresh()) return false;
        service.accept_credential(testing::vexil_token(1), "acct-1");
        auto credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        auto opened = open_test_engine([&](TestEngineOptions& o) {
            o.credentials = credentials;
            o.file_store = true;
            hold_threads(o, gate);
            o.meeting_end = [s = script](const AutomationPolicy&) { return std::make_unique<ScriptedMeetingEnd>(s); };
        });
        if (!opened) return false;
        engine = std::move(*opened);
        rt().capture.meeting_end_detection_enabled = true;
        if (!recording::handle_start(rt(), start_of("rec-m"))) return false;
        if (!recording::handle_activity_reset(rt(), "rec-m", 1, recording::AudioCapturePlan{true, true})) return false;
        session = session_of(rt(), "rec-m");

        auto transport = std::make_shared<const network::record_stream::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
        recording::OpenPlan plan;
        plan.start.endpoint = service.sessions_endpoint();
        plan.start.idempotency_key = "rec-m";
        plan.start.recording_epoch = "rec-m-epoch";
        plan.start.recording_started_at = "2025-01-31T09:00:00.000Z";
        plan.start.identity = {1, vexil_scope(1), std::string("acct-1")};
        plan.identity = kAccount1;
        plan.credentials = rt().core.hosted.credentials;
        plan.transport = transport;
        plan.recording_id = "rec-m";
        auto live = recording::open_live_session(std::move(plan));
        if (!live || !std::holds_alternative<recording::LiveSession>(*live)) return false;
        std::lock_guard lock(rt().runtime_mutex);
        auto& delivery = rt().core.deliveries.at("rec-m");
        delivery.live_session = std::get<recording::LiveSession>(*live).handle;
        delivery.state.hosted_account_id = kAccount1.account_id;
        delivery.state.hosted_scope_fingerprint = kAccount1.scope_fingerprint;
        return true;
    }

    // A chunk on each lane, journaled at once as the journal thread would.
    void feed_both_lanes() {
        ASSERT_TRUE(recording::ingest_pcm(rt(), "rec-m", pcm(1, 1)));
        ASSERT_TRUE(recording::ingest_pcm(rt(), "rec-m", pcm(2, 1)));
        std::lock_guard lock(rt().runtime_mutex);
        ASSERT_TRUE(recording::drain_ingress(rt().core, *session, "rec-m", rt().clock().wall_ms()));
    }

    void script_countdown(CountdownStatus countdown) {
        std::lock_guard lock(script->mutex);
        script->countdown = countdown;
    }

    bool stream_woken() {
        std::lock_guard lock(session->stream_wake.mutex);
        return std::exchange(session->stream_wake.pending, false);
    }

    ActivityReport tick(std::optional<std::int64_t> delta, bool observations_current = true) {
        ActivityTick t = tick_of(1);
        t.calendar_end_delta_ms = delta;
        t.observations_current = observations_current;
        auto answered = recording::handle_activity_tick(rt(), "rec-m", t);
        EXPECT_TRUE(answered);
        return answered ? *answered : ActivityReport{};
    }
};

TEST(ActivityMeetingEnd, TheTickAnswersTheCountdownOfALiveSession) {
    MeetingEndFixture f;
    ASSERT_TRUE(f.open());
    const CountdownStatus counting{CountdownStatus::Kind::Counting, 42'000};
    struct Case {
        const char* name;
        CountdownStatus countdown;
        std::optional<std::int64_t> delta;
        bool live;
        Decision decision;
        std::optional<std::uint64_t> remaining;
        bool observations_current = true;
    };
    const Case cases[] = {
        {"counting, the delta in the window", counting, -60'000, true, Decision::WarnMeetingEnded, 42'000},
        {"due", {CountdownStatus::Kind::Due, 0}, 1'000, true, Decision::StopForMeetingEnd, 0},
        {"due, observations not current: still counting",
         {CountdownStatus::Kind::Due, 0},
         1'000,
         true,
         Decision::WarnMeetingEnded,
         0,
         false},
        {"cancelled", {CountdownStatus::Kind::Cancelled, 0}, 1'000, true, Decision::ClearWarning, std::nullopt},
        {"no calendar delta", counting, std::nullopt, true, Decision::None, std::nullopt},
        {"the delta before the lead window", counting, -300'001, true, Decision::None, std::nullopt},
        {"no live session", counting, -60'000, false, Decision::None, std::nullopt},
    };
    std::shared_ptr<network::record_stream::RecordStreamSessionHandle> handle;
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        handle = f.rt().core.deliveries.at("rec-m").live_session;
    }
    // The first snapshot's lane-restart time (the reset's) starts the state afresh.
    f.tick(-60'000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(f.rt().runtime_mutex);
            f.rt().core.deliveries.at("rec-m").live_session = c.live ? handle : nullptr;
        }
        f.engine.clock->advance(100ms);
        f.script_countdown(c.countdown);
        f.stream_woken();
        const auto answered = f.tick(c.delta, c.observations_current);
        EXPECT_EQ(answered.decision, c.decision);
        EXPECT_EQ(answered.inactivity_remaining_ms, c.remaining);
        EXPECT_TRUE(f.stream_woken()) << "the stream thread polls next";
        std::lock_guard lock(f.session->meeting_end_mutex);
        EXPECT_EQ(f.session->meeting_end.live_session, handle.get());
        EXPECT_EQ(f.session->meeting_end.calendar_end_delta_ms, c.delta);
        EXPECT_EQ(f.session->meeting_end.last_tick_ms, recording::session_elapsed_ms(*f.session));
        std::lock_guard script(f.script->mutex);
        EXPECT_TRUE(f.script->enabled);
        ASSERT_FALSE(f.script->windows.empty());
        EXPECT_EQ(f.script->windows.back(), c.delta);
    }
}

TEST(ActivityMeetingEnd, AQuietLaneALaneRestartOrStaleEvidenceResetsTheState) {
    struct Case {
        const char* name;
        std::function<void(MeetingEndFixture&)> between;  // what happens between the two ticks
        Decision decision;
        bool reset;
        bool delta_kept;
    };
    const Case cases[] = {
        {"4999 ms without input", [](MeetingEndFixture& f) { f.engine.clock->advance(4999ms); },
         Decision::WarnMeetingEnded, false, true},
        {"5000 ms without input", [](MeetingEndFixture& f) { f.engine.clock->advance(5000ms); },
         Decision::WarnCaptureUnhealthy, true, false},
        {"6 s of input with a tick between",
         [](MeetingEndFixture& f) {
             f.engine.clock->advance(3000ms);
             f.feed_both_lanes();
             f.tick(-1'000);
             f.engine.clock->advance(3000ms);
         },
         Decision::WarnMeetingEnded, false, true},
        {"6 s of input without a tick: the evidence is stale",
         [](MeetingEndFixture& f) {
             f.engine.clock->advance(3000ms);
             f.feed_both_lanes();
             f.engine.clock->advance(3000ms);
         },
         Decision::None, true, true},
        {"an activity reset restarts the lanes",
         [](MeetingEndFixture& f) {
             f.engine.clock->advance(1000ms);
             ASSERT_TRUE(recording::handle_activity_reset(f.rt(), "rec-m", 1, recording::AudioCapturePlan{true, true}));
         },
         Decision::None, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingEndFixture f;
        ASSERT_TRUE(f.open());
        const CountdownStatus counting{CountdownStatus::Kind::Counting, 30'000};
        f.tick(-1'000);
        f.script_countdown(counting);
        ASSERT_EQ(f.tick(-1'000).decision, Decision::WarnMeetingEnded);
        {
            // A request of the stream thread is on its way.
            std::lock_guard lock(f.session->meeting_end_mutex);
            f.session->meeting_end.in_flight = true;
            f.session->meeting_end.request_state = recording::EndDetectionRequestState::Pending;
            f.session->meeting_end.last_outcome = domain::meeting_end::DetectionOutcome::Ended;
        }
        c.between(f);
        const auto answered = f.tick(-1'000);
        EXPECT_EQ(answered.decision, c.decision);
        if (!c.reset) {
            EXPECT_EQ(answered.inactivity_remaining_ms, 30'000u);
        }
        std::lock_guard lock(f.session->meeting_end_mutex);
        const auto& state = f.session->meeting_end;
        EXPECT_EQ(state.in_flight, !c.reset);
        EXPECT_EQ(state.request_state == recording::EndDetectionRequestState::Pending, !c.reset);
        EXPECT_EQ(state.last_outcome.has_value(), !c.reset);
        EXPECT_EQ(state.calendar_end_delta_ms.has_value(), c.delta_kept);
        std::lock_guard script(f.script->mutex);
        EXPECT_EQ(f.script->countdown == counting, !c.reset);
    }
}

}  // namespace activity_request_cases
}  // namespace norvalis::recording::runtime_test
