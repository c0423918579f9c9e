// The small operations on a capture session's state: capture
// discontinuities, the report answered without a policy decision, the
// meeting-end switches, and the volatile engine store.

#include <cstddef>

#include "runtime_harness.hpp"

namespace norvalis::recording::runtime_test {
namespace support_cases {

using recording::CaptureSession;

std::shared_ptr<CaptureSession> lone_session(std::shared_ptr<support::ManualClock> clock) {
    const recording::AutomationPolicy policy(false);
    return std::make_shared<CaptureSession>("rec-1", std::move(clock), policy,
                                            recording::live_meeting_end_factory()(policy));
}

TEST(SessionSupport, DiscontinuitiesHoldTheLatestPositionAndMarkOnlyRealLanes) {
    struct Case {
        std::uint8_t microphone;
        std::uint8_t system;
        bool microphone_absent;
        bool system_absent;
    };
    const Case cases[] = {
        {recording::kLanePresent, recording::kLaneAbsent, true, false},
        {recording::kLaneAbsent, recording::kLanePresent, false, true},
        {recording::kLanePresent, recording::kLanePresent, true, true},
        {recording::kLaneUnspecified, recording::kLaneAbsent, true, true},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<support::ManualClock>(0);
        auto session = lone_session(clock);
        ASSERT_TRUE(recording::reset_activity(*session, 1, c.microphone, c.system));
        std::lock_guard lock(session->activity_mutex);
        recording::mark_capture_discontinuity(session->activity, 1000);
        recording::mark_capture_discontinuity(session->activity, 500);
        const auto& activity = session->activity;
        EXPECT_EQ(activity.mode, recording::ActivityMode::Held);
        EXPECT_EQ(activity.hold_until_ms, 1000u);
        EXPECT_EQ(!activity.detector->lane(0).present, c.microphone_absent) << int(c.microphone) << int(c.system);
        EXPECT_EQ(!activity.detector->lane(1).present, c.system_absent) << int(c.microphone) << int(c.system);
    }
}

TEST(SessionSupport, ReportWithoutDecision) {
    auto session = lone_session(std::make_shared<support::ManualClock>(0));
    // Before any activity reset there is no policy to resume under.
    EXPECT_FALSE(
        recording::activity_report_without_decision(session->activity, audio::activity::Decision::None, 0).can_resume);

    ASSERT_TRUE(recording::reset_activity(*session, 4, recording::kLanePresent, recording::kLanePresent));
    struct Case {
        std::uint64_t bytes;
        bool can_resume;
    };
    for (const Case c : {Case{0, true}, Case{1'072'693'225, true}, Case{1'072'693'226, false}}) {
        const auto report = recording::activity_report_without_decision(
            session->activity, audio::activity::Decision::ClearWarning, c.bytes);
        EXPECT_EQ(report.can_resume, c.can_resume) << c.bytes;
        EXPECT_EQ(report.source_pcm_bytes, c.bytes);
        EXPECT_EQ(report.decision, audio::activity::Decision::ClearWarning);
    }
}

TEST(SessionSupport, MeetingEndSwitchesAndLiveSessionBinding) {
    // Only the identity of a live session matters to the binding.
    static std::max_align_t first_slot;
    static std::max_align_t second_slot;
    const auto* first = reinterpret_cast<const network::record_stream::RecordStreamSessionHandle*>(&first_slot);
    const auto* second = reinterpret_cast<const network::record_stream::RecordStreamSessionHandle*>(&second_slot);

    recording::MeetingEndState state;
    auto live = std::make_unique<domain::meeting_end::MeetingEndPolicy>();
    const auto* policy = live.get();
    state.policy = std::move(live);
    const auto pending = [&state] {
        state.pending_request = network::record_stream::EndDetectionUnavailable{};
        state.request_state = recording::EndDetectionRequestState::Pending;
        state.in_flight = true;
    };

    recording::bind_meeting_end_stream(state, first);
    pending();
    recording::bind_meeting_end_stream(state, first);
    EXPECT_TRUE(state.pending_request.has_value());
    EXPECT_TRUE(state.in_flight);

    recording::bind_meeting_end_stream(state, second);
    EXPECT_FALSE(state.pending_request.has_value());
    EXPECT_EQ(state.request_state, recording::EndDetectionRequestState::Idle);
    EXPECT_FALSE(state.in_flight);
    EXPECT_EQ(state.live_session, second);

    recording::set_meeting_end_enabled(state, true);
    pending();
    recording::set_meeting_end_enabled(state, true);
    EXPECT_TRUE(state.pending_request.has_value());
    EXPECT_TRUE(policy->enabled());
    recording::set_meeting_end_enabled(state, false);
    EXPECT_FALSE(state.pending_request.has_value());
    EXPECT_FALSE(policy->enabled());
}

TEST(SessionSupport, VolatileEngineStore) {
    auto storage = make_test_storage();
    ASSERT_TRUE(storage);
    auto opened = recording::open_volatile_engine_store({storage->paths, true, true});
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->store.memory_only());
    EXPECT_EQ(store::sqlcipher::policy_from_bits(opened->store.policy_flags()),
              (store::sqlcipher::SqlcipherPolicy{true, true}));
    EXPECT_FALSE(opened->pending_deletions);
    EXPECT_EQ(opened->layout, storage->paths.layout);
    // Nothing was written for the volatile store.
    EXPECT_FALSE(fs::exists(storage->paths.database_path));
    std::error_code ignored;
    fs::remove_all(storage->root, ignored);
}

}  // namespace support_cases
}  // namespace norvalis::recording::runtime_test
