#include "session_support.hpp"

#include <algorithm>
#include <utility>

#include "norvalis/store/memory_store.hpp"

namespace norvalis::recording {

void mark_capture_discontinuity(ActivityState& activity, std::uint64_t position_ms) {
    if (activity.mode == ActivityMode::Held) {
        activity.hold_until_ms = std::max(activity.hold_until_ms, position_ms);
    } else {
        activity.mode = ActivityMode::Held;
        activity.hold_until_ms = position_ms;
    }
    if (!activity.detector) return;
    if (activity.microphone_real()) activity.detector->set_lane_present(0, false);
    if (activity.system_real()) activity.detector->set_lane_present(1, false);
}

ActivityReport activity_report_without_decision(const ActivityState& activity, audio::activity::Decision decision,
                                                std::uint64_t source_pcm_bytes) {
    ActivityReport report;
    report.decision = decision;
    report.source_pcm_bytes = source_pcm_bytes;
    if (activity.inactivity) {
        report.can_resume = activity.inactivity->can_resume(activity.generation, source_pcm_bytes);
        report.inactivity_remaining_ms = activity.inactivity->stop_countdown_remaining();
        report.exit_reminder_trigger = activity.inactivity->evidence();
    }
    return report;
}

void set_meeting_end_enabled(MeetingEndState& state, bool enabled) {
    state.policy->set_enabled(enabled);
    if (!enabled) {
        state.pending_request.reset();
        state.request_state = EndDetectionRequestState::Idle;
    }
}

void reset_meeting_end(MeetingEndState& state) {
    state.pending_request.reset();
    state.request_state = EndDetectionRequestState::Idle;
    state.in_flight = false;
    state.last_outcome.reset();
    state.last_server_delay_ms.reset();
    state.last_detected_at_ms.reset();
}

void bind_meeting_end_stream(MeetingEndState& state,
                             const network::record_stream::RecordStreamSessionHandle* live_session) {
    if (state.live_session == live_session) return;
    reset_meeting_end(state);
    state.detection_result.reset();
    state.live_session = live_session;
}

std::expected<EngineStoreState, store::storage_generation::StorageGenerationError> open_volatile_engine_store(
    const EngineStoreConfiguration& configuration) {
    std::optional<store::storage_generation::DeletionPlan> pending;
    auto is_pending = store::storage_generation::reset_pending(configuration.paths);
    if (!is_pending) return std::unexpected(std::move(is_pending.error()));
    if (*is_pending) {
        auto plan = store::storage_generation::plan_pending_deletions(configuration.paths);
        if (!plan) return std::unexpected(std::move(plan.error()));
        pending = std::move(*plan);
    }
    auto store = store::sqlcipher::open_volatile_store(
        configuration.paths.database_path, configuration.sqlcipher_enabled, configuration.encryption_fail_closed);
    if (!store)
        return std::unexpected(store::storage_generation::StorageGenerationError::store(std::move(store.error())));
    return EngineStoreState{std::move(*store), configuration.paths.layout, std::move(pending)};
}

}  // namespace norvalis::recording
