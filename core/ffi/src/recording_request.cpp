/*
 * Turns the text of one recording request into a typed value that names the operation and carries
 * its fields, or into nothing when any part does not read. A single decoder table, built on first
 * use and shared afterwards, maps each operation word to a record decoder, which fills the
 * matching alternative of the request variant. Nested requests go through decoders of their own
 * within the same pass, so a bad inner value fails the whole document. The order in which fields
 * are registered is part of the format, because the array form gives values by position.
 */
#include "recording_request.hpp"

#include <utility>

#include "notification_documents.hpp"
#include "request_reader.hpp"
#include "request_words.hpp"
#include <norvalis/calendar/reminder_plan.hpp>
#include <norvalis/support/json_decode.hpp>

namespace norvalis::ffi {

namespace {

namespace ro = recording_op;
using support::Decoder;
using support::DecodeResult;
using support::JsonReader;
using support::RecordDecoder;

// The reminder plan request, kept as compact text once the planner's own
// reader has accepted it.
Decoder<std::string> reminder_plan_request() {
    // The lambda captures the any-value decoder, so it is made once rather than on every decode.
    // The planner's check runs on the dumped text, not on the caller's spelling, because that text
    // is what is stored and read again later: { "a" : 1 } is checked and kept as {"a":1}. The time
    // the check yields is dropped; only its success counts. A dump or check failure becomes a
    // decode failure and so rejects the whole request.
    return Decoder<std::string>([value = any_value()](JsonReader& r) -> DecodeResult<std::string> {
        auto tree = value.decode(r);
        if (!tree) return std::unexpected(std::move(tree.error()));
        auto text = support::dump_compact(*tree);
        if (!text) return std::unexpected(support::decode_failure(text.error().message));
        if (!calendar::reminder_plan_request_time(*text)) {
            return std::unexpected(support::decode_failure("the reminder plan request does not read"));
        }
        // Dereferencing gives an lvalue, so without the move the string would be copied.
        return std::move(*text);
    });
}

// Serves the operations that carry just a recording and a generation. T must have both members,
// and each use passes a different ActivityTarget instantiation. If two operations shared an index,
// they would become one type and the variant could no longer tell them apart.
template <class T>
RecordDecoder<T> activity_target(std::string name) {
    // Both fields are required, so ["activity_dismiss_warning","r1",4] reads, while the same array
    // without the 4 does not.
    return RecordDecoder<T>(std::move(name))
        .field("recording_id", &T::recording_id)
        .field("generation", &T::generation);
}

// The returned reference stays valid until static destruction at process exit, and the decoder is
// const, so callers neither own nor change it.
const Decoder<RecordingRequest>& recording_request_decoder() {
    // A function-local static is initialised once even when several threads make the first call
    // together; if building throws, the next call tries again.
    static const Decoder<RecordingRequest> decoder = [] {
        // The table fixes the accepted spellings: "output_device_changed" or
        // {"output_device_changed":null} gives OutputDeviceChanged, and a word not listed fails
        // the request.
        const auto words_of_reason = unit_word<ro::AecDiscontinuityReason>(
            "AecDiscontinuityReason",
            {{"microphone_device_changed", ro::AecDiscontinuityReason::MicrophoneDeviceChanged},
             {"output_device_changed", ro::AecDiscontinuityReason::OutputDeviceChanged}});
        // The second word is spelled with a hyphen, unlike the operation names; "private_notes" is
        // not accepted.
        const auto words_of_notes = unit_word<ro::NotesSource>(
            "NotesSource", {{"meetings", ro::NotesSource::Meetings}, {"private-notes", ro::NotesSource::PrivateNotes}});
        // The key systemAudio is camel case although the member is system_audio. Both flags are
        // required, so a plan naming only one of them is refused rather than filled with false.
        const Decoder<ro::CapturePlan> plan = RecordDecoder<ro::CapturePlan>("AudioCapturePlan")
                                                  .field("microphone", &ro::CapturePlan::microphone)
                                                  .field("systemAudio", &ro::CapturePlan::system_audio);

        // The second argument is the key that selects the operation. A new operation needs an
        // entry here and an alternative in RecordingRequest.
        support::TaggedDecoder<RecordingRequest> tagged("RecordingRequest", "operation");
        // The config may be JSON of any shape; its content is not checked at this stage.
        tagged.variant("set_automation_timing", RecordDecoder<ro::SetAutomationTiming>("set_automation_timing")
                                                    .optional("config", &ro::SetAutomationTiming::config, any_value()));
        tagged.variant("notifications",
                       RecordDecoder<ro::Notifications>("notifications")
                           .field("request", &ro::Notifications::request, notification_request_decoder()));
        tagged.variant("consent_countdown",
                       RecordDecoder<ro::ConsentCountdown>("consent_countdown")
                           .field("request", &ro::ConsentCountdown::request, consent_countdown_request_decoder()));
        tagged.variant("meeting_detection",
                       RecordDecoder<ro::MeetingDetection>("meeting_detection")
                           .field("request", &ro::MeetingDetection::request, detection_request_decoder()));
        // now_ms is required and comes after five optional fields, so the array form cannot be
        // shortened: it needs the name and all ten values, with null for each optional one not
        // given. The start time is kept as text and is not checked to be a date.
        tagged.variant("start",
                       RecordDecoder<ro::Start>("start")
                           .field("recording_id", &ro::Start::recording_id)
                           .field("recording_epoch", &ro::Start::recording_epoch)
                           .field("journal_name", &ro::Start::journal_name)
                           .field("recording_started_at", &ro::Start::recording_started_at)
                           .optional_defaulted("title", &ro::Start::title)
                           .optional_defaulted("device_platform", &ro::Start::device_platform)
                           .optional_defaulted("calendar_event_id", &ro::Start::calendar_event_id)
                           .optional_defaulted("calendar_occurrence_start", &ro::Start::calendar_occurrence_start)
                           .optional_defaulted("expected_calendar_scope_fingerprint",
                                               &ro::Start::expected_calendar_scope_fingerprint)
                           .field("now_ms", &ro::Start::now_ms));
        tagged.variant("stop", RecordDecoder<ro::Stop>("stop")
                                   .field("recording_id", &ro::Stop::recording_id)
                                   .field("recording_ended_at", &ro::Stop::recording_ended_at)
                                   .field("now_ms", &ro::Stop::now_ms));
        tagged.variant("checkpoint", RecordDecoder<ro::Checkpoint>("checkpoint")
                                         .field("recording_id", &ro::Checkpoint::recording_id)
                                         .field("now_ms", &ro::Checkpoint::now_ms));
        // The plan may be left out entirely, which leaves it empty; that differs from a plan with
        // both flags false.
        tagged.variant("activity_reset",
                       RecordDecoder<ro::ActivityReset>("activity_reset")
                           .field("recording_id", &ro::ActivityReset::recording_id)
                           .field("generation", &ro::ActivityReset::generation)
                           .optional_defaulted("audio_capture_plan", &ro::ActivityReset::audio_capture_plan, plan));
        // The delta is signed and the elapsed time is not, so -2000 reads as a delta but fails as
        // an elapsed value. ["activity_tick","r1",3,1500] leaves both calendar values empty and
        // takes observations_current as true.
        tagged.variant("activity_tick",
                       RecordDecoder<ro::ActivityTick>("activity_tick")
                           .field("recording_id", &ro::ActivityTick::recording_id)
                           .field("generation", &ro::ActivityTick::generation)
                           .field("active_capture_ms", &ro::ActivityTick::active_capture_ms)
                           .optional_defaulted("calendar_end_elapsed_ms", &ro::ActivityTick::calendar_end_elapsed_ms)
                           .optional_defaulted("calendar_end_delta_ms", &ro::ActivityTick::calendar_end_delta_ms)
                           .defaulted("observations_current", &ro::ActivityTick::observations_current, true));
        tagged.variant("activity_retry_pause", activity_target<ro::ActivityRetryPause>("activity_retry_pause"));
        // The last two fields use optional rather than optional_defaulted, so the array form must
        // spell them out: ["activity_lid_observation","r1",4,2,9,null,null]. An object may omit
        // them. Empty stays distinct from false.
        tagged.variant("activity_lid_observation",
                       RecordDecoder<ro::ActivityLidObservation>("activity_lid_observation")
                           .field("recording_id", &ro::ActivityLidObservation::recording_id)
                           .field("generation", &ro::ActivityLidObservation::generation)
                           .field("registration_epoch", &ro::ActivityLidObservation::registration_epoch)
                           .field("revision", &ro::ActivityLidObservation::revision)
                           .optional("closed", &ro::ActivityLidObservation::closed)
                           .optional("awake_external_display", &ro::ActivityLidObservation::awake_external_display));
        tagged.variant("activity_defer_inactivity_stop",
                       activity_target<ro::ActivityDeferInactivityStop>("activity_defer_inactivity_stop"));
        tagged.variant("activity_capture_discontinuity",
                       activity_target<ro::ActivityCaptureDiscontinuity>("activity_capture_discontinuity"));
        tagged.variant("activity_dismiss_warning",
                       activity_target<ro::ActivityDismissWarning>("activity_dismiss_warning"));
        tagged.variant("activity_continue_recording",
                       activity_target<ro::ActivityContinueRecording>("activity_continue_recording"));
        tagged.variant("activity_use_fast_test_profile",
                       activity_target<ro::ActivityUseFastTestProfile>("activity_use_fast_test_profile"));
        tagged.variant("snapshot",
                       RecordDecoder<ro::Snapshot>("snapshot").field("recording_id", &ro::Snapshot::recording_id));
        tagged.variant("aec_diagnostics", RecordDecoder<ro::AecDiagnostics>("aec_diagnostics")
                                              .field("recording_id", &ro::AecDiagnostics::recording_id));
        tagged.variant("aec_capture_discontinuity",
                       RecordDecoder<ro::AecCaptureDiscontinuity>("aec_capture_discontinuity")
                           .field("recording_id", &ro::AecCaptureDiscontinuity::recording_id)
                           .field("reason", &ro::AecCaptureDiscontinuity::reason, words_of_reason));
        // Operations without fields have no record decoder; the value given here is the result. As
        // an array, this one is just ["recordings"].
        tagged.unit("recordings", ro::Recordings{});
        tagged.unit("recording_summary", ro::RecordingSummary{});
        tagged.unit("can_release_volatile_recordings", ro::CanReleaseVolatileRecordings{});
        tagged.unit("upload_snapshot", ro::UploadSnapshot{});
        // Leaving out the offset gives 0, but an explicit null is refused because the field is
        // defaulted, not optional.
        tagged.variant("upload_queue_snapshot",
                       RecordDecoder<ro::UploadQueueSnapshot>("upload_queue_snapshot")
                           .field("account_scope_fingerprint", &ro::UploadQueueSnapshot::account_scope_fingerprint)
                           .defaulted("offset", &ro::UploadQueueSnapshot::offset, 0));
        tagged.variant("retry_upload",
                       RecordDecoder<ro::RetryUpload>("retry_upload")
                           .field("recording_id", &ro::RetryUpload::recording_id)
                           .field("account_scope_fingerprint", &ro::RetryUpload::account_scope_fingerprint));
        // The request is proven readable here, so a bad one is refused before any operation runs.
        tagged.variant("calendar_reminder_plan",
                       RecordDecoder<ro::CalendarReminderPlan>("calendar_reminder_plan")
                           .field("request", &ro::CalendarReminderPlan::request, reminder_plan_request()));
        tagged.variant("recording_durability", RecordDecoder<ro::RecordingDurability>("recording_durability")
                                                   .field("recording_id", &ro::RecordingDurability::recording_id));
        tagged.unit("calendar_snapshot", ro::CalendarSnapshot{});
        tagged.variant("calendar_refresh", RecordDecoder<ro::CalendarRefresh>("calendar_refresh")
                                               .defaulted("force", &ro::CalendarRefresh::force, false));
        // Both fields are required, so seconds must be sent even when enabled is false.
        tagged.variant("calendar_refresh_policy", RecordDecoder<ro::CalendarRefreshPolicy>("calendar_refresh_policy")
                                                      .field("enabled", &ro::CalendarRefreshPolicy::enabled)
                                                      .field("seconds", &ro::CalendarRefreshPolicy::seconds));
        // The offset is a signed 32-bit number, so -18000 is accepted.
        tagged.variant("home_cache_start", RecordDecoder<ro::HomeCacheStart>("home_cache_start")
                                               .field("path", &ro::HomeCacheStart::path)
                                               .field("session_epoch", &ro::HomeCacheStart::session_epoch)
                                               .field("utc_offset_seconds", &ro::HomeCacheStart::utc_offset_seconds));
        tagged.unit("home_cache_refresh", ro::HomeCacheRefresh{});
        // In the array form the second value must be present, as in
        // ["home_cache_snapshot","fp",null].
        tagged.variant("home_cache_snapshot",
                       RecordDecoder<ro::HomeCacheSnapshot>("home_cache_snapshot")
                           .field("account_scope_fingerprint", &ro::HomeCacheSnapshot::account_scope_fingerprint)
                           .optional("notes_source", &ro::HomeCacheSnapshot::notes_source, words_of_notes));
        tagged.variant("home_cache_changes",
                       RecordDecoder<ro::HomeCacheChanges>("home_cache_changes")
                           .field("account_scope_fingerprint", &ro::HomeCacheChanges::account_scope_fingerprint));
        tagged.unit("home_cache_revoke", ro::HomeCacheRevoke{});
        tagged.unit("home_cache_stop", ro::HomeCacheStop{});
        tagged.unit("wake_all", ro::WakeAll{});
        tagged.unit("recover", ro::Recover{});
        return Decoder<RecordingRequest>(std::move(tagged));
    }();
    return decoder;
}

}  // namespace

// Decoding stops at the end of the first JSON value, so finish() must also succeed: a valid
// request followed by further text yields nothing. It runs only after a successful decode. The
// error detail is dropped, and the caller cannot tell an unknown operation from a malformed field.
std::optional<RecordingRequest> read_recording_request(std::string_view text) {
    JsonReader reader(text, kMaxRequestDepth);
    auto request = recording_request_decoder().decode(reader);
    if (!request || !reader.finish()) return std::nullopt;
    return std::move(*request);
}

}  // namespace norvalis::ffi
