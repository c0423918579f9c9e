// `recording_request`: the request is read, then the handle looked up, then
// the operation runs against what belongs to that handle and its answer is
// written. Failures are the recording family's statuses (see the table in
// the header of the engine facade for the runtime's own).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "consent_detection_documents.hpp"
#include "frame.hpp"
#include "lookup.hpp"
#include "notification_documents.hpp"
#include "recording_engine.hpp"
#include "recording_request.hpp"
#include "response_documents.hpp"
#include <norvalis/domain/automation_policy.hpp>
#include <norvalis/recording/engine.hpp>
#include <norvalis/support/json.hpp>

namespace norvalis::ffi {

namespace {

namespace re = recording::engine;
namespace ro = recording_op;

constexpr std::uint64_t kRequestMax = 65536;
constexpr std::uint64_t kAnswerMax = 1048576;
constexpr std::size_t kRecordingIdMax = 128;
constexpr std::size_t kPathMax = 4096;

// The answer's text, or the call's status.
using Written = std::expected<std::string, std::uint32_t>;

Written written(std::optional<std::string> text) {
    if (!text) return std::unexpected(4u);
    return std::move(*text);
}

Written written_status(std::uint32_t status, std::string_view answer) {
    if (status != 0) return std::unexpected(status);
    return std::string(answer);
}

std::uint32_t registry_status(RegistryFailure failure) { return failure == RegistryFailure::Marked ? 4 : 2; }

// The recordings summary counts, in their fixed member order.
std::optional<std::string> write_recording_summary(const store::recording_stream::RecordingStreamCounts& c) {
    const nlohmann::ordered_json document = {{"total", c.total},
                                             {"capturing", c.capturing},
                                             {"stopped", c.stopped},
                                             {"waitingForAuth", c.waiting_for_auth},
                                             {"creatingStream", c.creating_stream},
                                             {"streaming", c.streaming},
                                             {"finalizing", c.finalizing},
                                             {"delivered", c.delivered},
                                             {"blocked", c.blocked}};
    auto text = support::dump_compact(document);
    if (!text) return std::nullopt;
    return std::move(*text);
}

class Dispatch {
public:
    Dispatch(std::uint64_t handle, std::shared_ptr<RecordingEngineObject> object)
        : handle_(handle), object_(std::move(object)) {}

    // The rule states change only under the registry lock, and the answer is
    // written there too, so that a close never tears them down mid-step.
    template <class Body>
    Written under_lock(Body body) {
        auto answered = recording_registry().with_object(
            handle_, [&](RecordingEngineObject& object) -> std::string { return body(object); });
        if (!answered) return std::unexpected(registry_status(answered.error()));
        return std::move(*answered);
    }

    Written operator()(const ro::SetAutomationTiming& request) {
        const auto policy = domain::notifications::parse_automation_policy(request.config ? &*request.config : nullptr);
        if (const auto status = re::set_automation_timing(engine(), policy); status != 0) {
            return std::unexpected(status);
        }
        // The runtime keeps the policy even when the handle went meanwhile.
        return under_lock([&](RecordingEngineObject& object) {
            object.detection.set_policy(policy);
            object.notifications.set_policy(policy);
            return std::string(kOkAnswer);
        });
    }

    Written operator()(const ro::Notifications& request) {
        return under_lock([&](RecordingEngineObject& object) {
            return write_notification_response(
                domain::notifications::apply_request(object.notifications, request.request));
        });
    }

    Written operator()(const ro::ConsentCountdown& request) {
        return under_lock(
            [&](RecordingEngineObject& object) { return answer_consent_countdown(object.countdown, request.request); });
    }

    Written operator()(const ro::MeetingDetection& request) {
        return under_lock(
            [&](RecordingEngineObject& object) { return answer_meeting_detection(object.detection, request.request); });
    }

    Written operator()(const ro::Start& request) { return state(re::start(engine(), request)); }

    Written operator()(const ro::Stop& request) {
        auto stopped = re::stop(engine(), request.recording_id, request.recording_ended_at, request.now_ms);
        if (!stopped) return std::unexpected(stopped.error());
        return written(write_recording_stop(stopped->state, stopped->ended_intake));
    }

    Written operator()(const ro::Checkpoint& request) {
        return state(re::checkpoint(engine(), request.recording_id, request.now_ms));
    }

    Written operator()(const ro::ActivityUseFastTestProfile&) { return std::unexpected(3u); }

    Written operator()(const ro::ActivityReset& request) {
        std::optional<re::CapturedSources> plan;
        if (request.audio_capture_plan) {
            plan =
                re::CapturedSources{request.audio_capture_plan->microphone, request.audio_capture_plan->system_audio};
        }
        return written_status(re::activity_reset(engine(), request.recording_id, request.generation, plan), kOkAnswer);
    }

    Written operator()(const ro::ActivityTick& request) {
        const re::ActivityTickFields tick{request.generation, request.active_capture_ms,
                                          request.calendar_end_elapsed_ms, request.calendar_end_delta_ms,
                                          request.observations_current};
        return decision(re::activity_tick(engine(), request.recording_id, tick));
    }

    Written operator()(const ro::ActivityLidObservation& request) {
        namespace activity = audio::activity;
        activity::LidObservation observation;
        observation.registration_epoch = request.registration_epoch;
        observation.revision = request.revision;
        observation.closed = !request.closed   ? activity::LidState::Unknown
                             : *request.closed ? activity::LidState::Closed
                                               : activity::LidState::Open;
        observation.awake_external_display = request.awake_external_display;
        return decision(re::activity_lid_observation(engine(), request.recording_id, request.generation, observation));
    }

    Written operator()(const ro::ActivityRetryPause& r) { return step(re::ActivityStep::RetryPause, r); }
    Written operator()(const ro::ActivityDeferInactivityStop& r) {
        return step(re::ActivityStep::DeferInactivityStop, r);
    }
    Written operator()(const ro::ActivityCaptureDiscontinuity& r) {
        return step(re::ActivityStep::CaptureDiscontinuity, r);
    }
    Written operator()(const ro::ActivityDismissWarning& r) { return step(re::ActivityStep::DismissWarning, r); }
    Written operator()(const ro::ActivityContinueRecording& r) { return step(re::ActivityStep::ContinueRecording, r); }

    Written operator()(const ro::Snapshot& request) {
        auto snapshot = re::snapshot(engine(), request.recording_id);
        if (!snapshot) return std::unexpected(snapshot.error());
        if (!*snapshot) return std::string("null");
        return written(
            write_recording_snapshot((*snapshot)->state, (*snapshot)->completed_meeting_id, (*snapshot)->ended_intake));
    }

    Written operator()(const ro::AecDiagnostics& request) {
        if (request.recording_id.empty() || request.recording_id.size() > kRecordingIdMax) return std::unexpected(3u);
        auto diagnostics = re::aec_diagnostics(engine(), request.recording_id);
        if (!diagnostics) return std::unexpected(diagnostics.error());
        if (!*diagnostics) return std::string("null");
        return written(write_aec_diagnostics(**diagnostics));
    }

    // The reason is read and not passed on: the canceller restarts its delay
    // estimate the same way for either device.
    Written operator()(const ro::AecCaptureDiscontinuity& request) {
        if (request.recording_id.empty() || request.recording_id.size() > kRecordingIdMax) return std::unexpected(3u);
        return written_status(re::aec_capture_discontinuity(engine(), request.recording_id), kOkAnswer);
    }

    Written operator()(const ro::Recordings&) { return states(re::recordings(engine())); }

    Written operator()(const ro::RecordingSummary&) {
        auto counts = re::recording_summary(engine());
        if (!counts) return std::unexpected(counts.error());
        return written(write_recording_summary(*counts));
    }

    Written operator()(const ro::CanReleaseVolatileRecordings&) {
        return can_release_answer(re::can_release_volatile_recordings(engine()));
    }

    Written operator()(const ro::UploadSnapshot&) {
        auto snapshot = re::upload_snapshot(engine());
        if (!snapshot) return std::unexpected(snapshot.error());
        return written(write_upload_status(*snapshot));
    }

    Written operator()(const ro::UploadQueueSnapshot& request) {
        auto queue = re::upload_queue_snapshot(engine(), request.account_scope_fingerprint, request.offset);
        if (!queue) return std::unexpected(queue.error());
        return written(write_upload_queue(*queue));
    }

    Written operator()(const ro::RetryUpload& request) {
        return written_status(re::retry_upload(engine(), request.recording_id, request.account_scope_fingerprint),
                              kAcceptedAnswer);
    }

    Written operator()(const ro::CalendarReminderPlan& request) {
        auto again = look_up(recording_registry(), handle_);
        if (!again) return std::unexpected(2u);
        auto plan = re::calendar_reminder_plan(*(*again)->engine, request.request);
        if (!plan) return std::unexpected(plan.error());
        return write_calendar_plan_envelope(*plan);
    }

    Written operator()(const ro::RecordingDurability& request) {
        auto again = look_up(recording_registry(), handle_);
        if (!again) return std::unexpected(2u);
        auto saved = re::saved_locally(*(*again)->engine, request.recording_id);
        if (!saved) return std::unexpected(saved.error());
        return saved_locally_answer(*saved);
    }

    Written operator()(const ro::CalendarSnapshot&) {
        if (!object_->calendar) return std::unexpected(2u);
        return written(write_hosted_calendar_snapshot(re::calendar_snapshot(*object_->calendar)));
    }

    Written operator()(const ro::CalendarRefresh& request) {
        if (!object_->calendar) return std::unexpected(2u);
        re::calendar_refresh(*object_->calendar, request.force);
        return written(write_hosted_calendar_snapshot(re::calendar_snapshot(*object_->calendar)));
    }

    Written operator()(const ro::CalendarRefreshPolicy& request) {
        if (!object_->calendar) return std::unexpected(2u);
        re::calendar_refresh_policy(*object_->calendar, request.enabled, request.seconds);
        return std::string(kOkAnswer);
    }

    Written operator()(const ro::WakeAll&) {
        if (const auto status = re::wake_all(engine()); status != 0) return std::unexpected(status);
        if (!object_->calendar) return std::unexpected(2u);
        re::calendar_refresh(*object_->calendar, false);
        auto cache = home_cache();
        if (!cache) return std::unexpected(cache.error());
        if (*cache) re::home_cache_refresh(**cache);
        return states(re::recordings(engine()));
    }

    Written operator()(const ro::Recover&) { return states(re::recover(engine())); }

    Written operator()(const ro::HomeCacheStart& request) {
        if (request.path.size() > kPathMax) return std::unexpected(3u);
        if (!object_->calendar) return std::unexpected(2u);
        auto previous = take_home_cache();
        if (!previous) return std::unexpected(previous.error());
        // A cache is stopped outside the lock; one that fails to stop stays out.
        if (*previous && !re::home_cache_stop(**previous)) return std::unexpected(4u);
        auto started = re::start_home_cache(engine(), *object_->calendar, request.path, request.session_epoch,
                                            request.utc_offset_seconds);
        if (!started) return std::unexpected(started.error());
        auto entered = recording_registry().with_object(handle_, [&](RecordingEngineObject& object) {
            object.home_cache = std::move(*started);
            return true;
        });
        if (!entered) return std::unexpected(entered.error() == RegistryFailure::Marked ? 4u : 2u);
        return std::string(kOkAnswer);
    }

    Written operator()(const ro::HomeCacheStop&) {
        auto cache = take_home_cache();
        if (!cache) return std::unexpected(cache.error());
        if (*cache && !re::home_cache_stop(**cache)) return std::unexpected(4u);
        return std::string(kOkAnswer);
    }

    Written operator()(const ro::HomeCacheRevoke&) {
        auto cache = home_cache();
        if (!cache) return std::unexpected(cache.error());
        if (*cache && !re::home_cache_revoke(**cache)) return std::unexpected(4u);
        return std::string(kOkAnswer);
    }

    Written operator()(const ro::HomeCacheRefresh&) {
        auto cache = home_cache();
        if (!cache) return std::unexpected(cache.error());
        if (!*cache) return std::unexpected(2u);
        re::home_cache_refresh(**cache);
        return std::string(kOkAnswer);
    }

    Written operator()(const ro::HomeCacheSnapshot& request) {
        auto cache = home_cache();
        if (!cache) return std::unexpected(cache.error());
        if (!*cache) return std::unexpected(2u);
        auto document = re::home_cache_snapshot(**cache, request.account_scope_fingerprint,
                                                request.notes_source == ro::NotesSource::PrivateNotes);
        if (!document) return std::unexpected(document.error());
        if (!*document) return std::string("null");
        return std::move(**document);
    }

    Written operator()(const ro::HomeCacheChanges& request) {
        auto cache = home_cache();
        if (!cache) return std::unexpected(cache.error());
        if (!*cache) return std::unexpected(2u);
        auto changes = re::home_cache_changes(**cache, request.account_scope_fingerprint);
        if (!changes) return std::unexpected(changes.error());
        return std::move(*changes);
    }

private:
    re::Engine& engine() { return *object_->engine; }

    using CacheLookup = std::expected<std::shared_ptr<re::HomeCache>, std::uint32_t>;

    // The handle's home cache (none: null), looked up under the lock.
    CacheLookup home_cache() {
        auto found =
            recording_registry().with_object(handle_, [](RecordingEngineObject& object) { return object.home_cache; });
        if (!found) return std::unexpected(registry_status(found.error()));
        return std::move(*found);
    }

    // The handle's home cache taken out of the registry under the lock.
    CacheLookup take_home_cache() {
        auto taken = recording_registry().with_object(
            handle_, [](RecordingEngineObject& object) { return std::exchange(object.home_cache, nullptr); });
        if (!taken) return std::unexpected(registry_status(taken.error()));
        return std::move(*taken);
    }

    template <int Which>
    Written step(re::ActivityStep which, const ro::ActivityTarget<Which>& request) {
        return written_status(re::activity_step(engine(), which, request.recording_id, request.generation), kOkAnswer);
    }

    static Written decision(re::Answer<recording::ActivityReport> report) {
        if (!report) return std::unexpected(report.error());
        return write_activity_decision(*report);
    }

    static Written state(re::Answer<store::recording_stream::RecordingStreamState> answer) {
        if (!answer) return std::unexpected(answer.error());
        return written(write_recording_stream_state(*answer));
    }

    static Written states(re::Answer<std::vector<store::recording_stream::RecordingStreamState>> answer) {
        if (!answer) return std::unexpected(answer.error());
        return written(write_recording_stream_states(*answer));
    }

    std::uint64_t handle_;
    std::shared_ptr<RecordingEngineObject> object_;
};

}  // namespace

}  // namespace norvalis::ffi

using namespace norvalis::ffi;

extern "C" {

uint32_t recording_request(uint64_t handle, const uint8_t* json, uint64_t len, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    if (json == nullptr) return 1;
    if (len == 0 || len > kRequestMax) return 3;
    return guarded(6, [&]() -> std::uint32_t {
        // An unreadable request is refused before the handle is looked up.
        auto request = read_recording_request(bytes(json, len));
        if (!request) return 3;
        auto object = look_up(recording_registry(), handle);
        if (!object) return object.error();
        Dispatch dispatch(handle, std::move(*object));
        const auto answer = std::visit(dispatch, *request);
        if (!answer) return answer.error();
        return write_response(out, *answer, kAnswerMax, 4);
    });
}

}  // extern "C"
