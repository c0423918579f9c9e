/*
 * Compares the JSON answers written for recordings, failures, activity, echo cancelling, the
 * calendar and the upload queue with their exact text. Because the text is not parsed, the order
 * of members, the form of numbers and the choice between null and a member left out are all part
 * of the check. The tests fill a report, change a copy of it where a case needs that, and put the
 * written text beside the expected one in a table of named cases. A writer that refuses its input
 * gives an empty optional, which the cases with text that is not UTF-8 expect.
 */
#include "response_documents.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace rs = norvalis::store::recording_stream;
namespace rt = norvalis::recording;
namespace hc = norvalis::recording::hosted_calendar;
using norvalis::audio::activity::Decision;
using norvalis::audio::activity::InactivityEvidence;
using norvalis::ffi::write_connection_metrics;
using norvalis::ffi::write_delivery_failure_report;
using norvalis::ffi::write_recording_snapshot;
using norvalis::ffi::write_recording_stop;
using norvalis::ffi::write_recording_stream_state;
using norvalis::ffi::write_recording_stream_states;
using norvalis::recording::engine::EndedIntake;

// Written out as 18446744073709551615. A double cannot hold it exactly and a signed 64-bit integer
// cannot hold it at all, so a counter that passed through either would come out changed.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The writers run while a table is being built, before the first comparison. An empty expected
// value means that the writer must refuse its input, which is not the same as writing an empty
// text.
struct WrittenCase {
    std::string_view name;
    std::optional<std::string> written;
    std::optional<std::string> expected;
};

// Goes on after a mismatch, so one run shows every case that differs. Failures are reported from
// this one line, so the name is what tells the cases apart.
void expect_written(const std::vector<WrittenCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

// The phases and the optional texts are left at their defaults, which kCapturingMembers spells out
// as capturing, waiting_for_auth and null. A value changed here has to be changed there too.
rs::RecordingStreamState capturing_record() {
    rs::RecordingStreamState state;
    state.recording_id = "rec-1";
    state.recording_epoch = "epoch-1";
    state.journal_name = "rec-1.mfrm";
    state.recording_started_at = "2026-12-14T10:00:00.000Z";
    state.create_idempotency_key = "idem-1";
    // The two tracks get different numbers, so a writer that swapped microphone and system would
    // be noticed.
    state.microphone = {3, 48000};
    state.system = {2, 24000};
    state.journal_durable_bytes = 4096;
    state.updated_at_ms = 1700000000000;
    return state;
}

// Has no braces, so a case can close it as a plain record or add members first, as the snapshots
// do. Values that are absent stay in the text as null, whereas a delivery failure report leaves
// them out.
const std::string kCapturingMembers =
    R"("recording_id":"rec-1","recording_epoch":"epoch-1","journal_name":"rec-1.mfrm","capture_phase":"capturing",)"
    R"("delivery_phase":"waiting_for_auth","recording_started_at":"2026-12-14T10:00:00.000Z","recording_ended_at":null,)"
    R"("create_idempotency_key":"idem-1","meeting_id":null,"stream_session_id":null,"stream_created_at":null,)"
    R"("stream_end_called_at":null,"hosted_scope_fingerprint":null,"hosted_account_generation":null,"title":null,)"
    R"("device_platform":null,"microphone":{"next_sequence":3,"sample_cursor":48000},)"
    R"("system":{"next_sequence":2,"sample_cursor":24000},"journal_durable_bytes":4096,"journal_cleanup_pending":false,)"
    R"("recovery_failure":null,"terminal_receipt_json":null,"updated_at_ms":1700000000000)";

// Pairs a record that is still capturing, with its nulls, with one that has every optional member
// filled, so each such member is seen in both forms.
TEST(ResponseDocuments, WriteDeliveryRecordsWithEveryMemberInOrder) {
    // Starts from the capturing record, so the track positions, the journal size and the update
    // time stay the same in both expected texts.
    auto delivered = capturing_record();
    delivered.capture_phase = rs::CapturePhase::Stopped;
    delivered.delivery_phase = rs::DeliveryPhase::Delivered;
    delivered.recording_ended_at = "2026-12-14T11:00:00.000Z";
    delivered.meeting_id = "m-1";
    delivered.stream_session_id = "s-1";
    delivered.stream_created_at = "2026-12-14T10:00:01.000Z";
    delivered.stream_end_called_at = "2026-12-14T11:00:01.000Z";
    delivered.hosted_scope_fingerprint = "v1:ab";
    // The largest 64-bit value, expected as a bare number and not as a string.
    delivered.hosted_account_generation = 18446744073709551615u;
    // Covers three ways of writing a character: the accented letter is expected as plain UTF-8,
    // the quotes with a backslash before them and the line feed as a backslash and an n.
    delivered.title = "Caf\u00e9 \"weekly\"\n";
    delivered.device_platform = "macos";
    // This field and the next are part of the record but not of the answer. Their text is missing
    // from the expected members, so a writer that began to include either one would fail here.
    delivered.hosted_account_id = "not written";
    delivered.calendar_event_id = "not written";
    delivered.journal_cleanup_pending = true;
    delivered.recovery_failure = "processing_partial";
    // The receipt is JSON kept as text. It is written as a string with its quotes escaped and is
    // not opened up into an object, so a reader has to parse it a second time.
    delivered.terminal_receipt_json = R"({"meetingId":"m-1"})";
    const std::string delivered_members =
        R"("recording_id":"rec-1","recording_epoch":"epoch-1","journal_name":"rec-1.mfrm","capture_phase":"stopped",)"
        R"("delivery_phase":"delivered","recording_started_at":"2026-12-14T10:00:00.000Z",)"
        R"("recording_ended_at":"2026-12-14T11:00:00.000Z","create_idempotency_key":"idem-1","meeting_id":"m-1",)"
        R"("stream_session_id":"s-1","stream_created_at":"2026-12-14T10:00:01.000Z",)"
        R"("stream_end_called_at":"2026-12-14T11:00:01.000Z","hosted_scope_fingerprint":"v1:ab",)"
        R"("hosted_account_generation":18446744073709551615,"title":"Café \"weekly\"\n","device_platform":"macos",)"
        R"("microphone":{"next_sequence":3,"sample_cursor":48000},"system":{"next_sequence":2,"sample_cursor":24000},)"
        R"("journal_durable_bytes":4096,"journal_cleanup_pending":true,"recovery_failure":"processing_partial",)"
        R"("terminal_receipt_json":"{\"meetingId\":\"m-1\"}","updated_at_ms":1700000000000)";
    auto damaged = capturing_record();
    // The bytes ff and fe occur nowhere in UTF-8, so the record cannot be written as JSON text.
    damaged.title = std::string("\xff\xfe");

    struct Case {
        std::string_view name;
        std::optional<std::string> written;
        std::optional<std::string> expected;
    };
    // The list is expected in the order given here, with nothing but a comma between the records.
    const std::vector<rs::RecordingStreamState> both = {capturing_record(), delivered};
    // A snapshot adds completed_meeting_id and intake_end to the record, a stop only intake_end.
    // Both members are null when there is nothing to tell, and kept_ms of 0 is still written
    // inside its object. One damaged record makes the writer refuse the whole list, so a caller
    // does not get a shorter list that looks complete.
    const std::vector<Case> cases = {
        {"never stopped", write_recording_stream_state(capturing_record()), "{" + kCapturingMembers + "}"},
        {"delivered", write_recording_stream_state(delivered), "{" + delivered_members + "}"},
        {"no records", write_recording_stream_states({}), "[]"},
        {"two records", write_recording_stream_states(both),
         "[{" + kCapturingMembers + "},{" + delivered_members + "}]"},
        {"snapshot without a completed meeting",
         write_recording_snapshot(capturing_record(), std::nullopt, std::nullopt),
         "{" + kCapturingMembers + R"(,"completed_meeting_id":null,"intake_end":null})"},
        {"snapshot of a completed meeting", write_recording_snapshot(delivered, "m-1", std::nullopt),
         "{" + delivered_members + R"(,"completed_meeting_id":"m-1","intake_end":null})"},
        {"snapshot of a recording the full disk ended",
         write_recording_snapshot(capturing_record(), std::nullopt, EndedIntake{"disk-full", 19600}),
         "{" + kCapturingMembers +
             R"(,"completed_meeting_id":null,"intake_end":{"reason":"disk-full","kept_ms":19600}})"},
        {"stop", write_recording_stop(delivered, std::nullopt), "{" + delivered_members + R"(,"intake_end":null})"},
        {"stop of a recording the disk quota ended", write_recording_stop(delivered, EndedIntake{"disk-quota", 0}),
         "{" + delivered_members + R"(,"intake_end":{"reason":"disk-quota","kept_ms":0}})"},
        {"a text that is not UTF-8", write_recording_stream_state(damaged), std::nullopt},
        {"a list holding a damaged record", write_recording_stream_states(std::vector{capturing_record(), damaged}),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

// These documents use camel case names, unlike the delivery records, and the metrics keep their
// absent values as null.
TEST(ResponseDocuments, WriteConnectionMetricsAndFixedAnswers) {
    norvalis::network::record_stream::ConnectionMetricsReport idle;
    idle.close_initiator = "unknown";
    norvalis::network::record_stream::ConnectionMetricsReport busy;
    // The counters from pending_frames to accepted_ack_idle_ms run from 4 to 16 without a repeat,
    // so two members that traded places or values would show.
    busy.connection_attempts = 3;
    busy.connections_opened = 2;
    busy.connection_duration_ms = 61000;
    busy.close_initiator = "server";
    busy.close_code = 1011;
    busy.websocket_failure_stage = "stream";
    busy.websocket_failure_category = "timeout";
    busy.websocket_error_kind = "read";
    busy.pending_frames = 4;
    busy.pending_bytes = 5;
    busy.maximum_pending_frames = 6;
    busy.maximum_pending_bytes = 7;
    busy.accepted_frames = 8;
    busy.accepted_batches = 9;
    busy.backpressure_events = 10;
    busy.backpressure_duration_ms = 11;
    busy.peak_pending_frames = 12;
    busy.microphone_ack_lag_samples = 13;
    busy.system_ack_lag_samples = 14;
    busy.durable_ack_idle_ms = 15;
    busy.accepted_ack_idle_ms = 16;
    busy.websocket_durable_ack_observed = true;
    busy.http_fallback_used = true;

    // The two idle times differ when nothing has happened: durableAckIdleMs is a plain 0, while
    // acceptedAckIdleMs is null. A reader must not take the one for the other.
    EXPECT_EQ(
        write_connection_metrics(idle),
        R"({"connectionAttempts":0,"connectionsOpened":0,"connectionDurationMs":null,"closeInitiator":"unknown",)"
        R"("closeCode":null,"websocketFailureStage":null,"websocketFailureCategory":null,"websocketErrorKind":null,)"
        R"("pendingFrames":0,"pendingBytes":0,"maximumPendingFrames":0,"maximumPendingBytes":0,"acceptedFrames":0,)"
        R"("acceptedBatches":0,"backpressureEvents":0,"backpressureDurationMs":0,"peakPendingFrames":0,)"
        R"("microphoneAckLagSamples":0,"systemAckLagSamples":0,"durableAckIdleMs":0,"acceptedAckIdleMs":null,)"
        R"("websocketDurableAckObserved":false,"httpFallbackUsed":false})");
    EXPECT_EQ(write_connection_metrics(busy),
              R"({"connectionAttempts":3,"connectionsOpened":2,"connectionDurationMs":61000,"closeInitiator":"server",)"
              R"("closeCode":1011,"websocketFailureStage":"stream","websocketFailureCategory":"timeout",)"
              R"("websocketErrorKind":"read","pendingFrames":4,"pendingBytes":5,"maximumPendingFrames":6,)"
              R"("maximumPendingBytes":7,"acceptedFrames":8,"acceptedBatches":9,"backpressureEvents":10,)"
              R"("backpressureDurationMs":11,"peakPendingFrames":12,"microphoneAckLagSamples":13,)"
              R"("systemAckLagSamples":14,"durableAckIdleMs":15,"acceptedAckIdleMs":16,)"
              R"("websocketDurableAckObserved":true,"httpFallbackUsed":true})");

    // The plan comes in as finished JSON and is set into the envelope as an object, without quotes
    // or escapes. This is the opposite of the terminal receipt, which stays a string.
    EXPECT_EQ(
        norvalis::ffi::write_calendar_plan_envelope(R"({"reminders":[]})"),
        R"({"protocol_version":1,"response":{"kind":"calendar_reminder_plan_with_authority_v1","plan":{"reminders":[]}}})");
    EXPECT_EQ(norvalis::ffi::can_release_answer(false), R"({"canRelease":false})");
    EXPECT_EQ(norvalis::ffi::saved_locally_answer(true), R"({"savedLocally":true})");
}

// Origin, detail, occurrences and retryable are not set, so the cases built on this report also
// pin their defaults: observed, unknown, 1 and true.
rt::StreamFailureRecord observed_failure() {
    rt::StreamFailureRecord report;
    report.recording_id = "rec-1";
    report.recording_started_at = "2026-12-14T10:00:00.000Z";
    report.failure.attempt = 2;
    report.failure.stage = rt::FailureStage::Audio;
    report.failure.kind = rt::FailureKind::Offline;
    return report;
}

// The phase, the HTTP status, the wait and the transport are left out when absent, not written as
// null. Inside a transport that is present, the absent values are null all the same, as in the
// connection metrics written on their own.
TEST(ResponseDocuments, WriteDeliveryFailureReportsLeavingOutWhatIsAbsent) {
    auto blocked = observed_failure();
    blocked.current_delivery_phase = "blocked";
    // Replaces the whole failure, so attempt, stage and kind from the helper are gone. The status
    // is written here with has_status set; the other reports do not set it and have no httpStatus
    // member.
    blocked.failure = {.has_status = true,
                       .status = 403,
                       .attempt = 9999,
                       .retryable = false,
                       .stage = rt::FailureStage::Create,
                       .kind = rt::FailureKind::Http};
    blocked.origin = rt::FailureOrigin::Restored;
    blocked.detail = rt::StreamFailureDetail::WorkspaceBoundaryDenied;
    blocked.occurrences = kMaxU64;
    blocked.recording_stopped = true;
    blocked.full_audio_fallback_selected = true;
    blocked.stopped_ack_wait_ms = 2500;
    // The optional has to be given a report before its fields can be reached through the arrow
    // below.
    blocked.transport = norvalis::network::record_stream::ConnectionMetricsReport{};
    blocked.transport->connection_attempts = 1;
    blocked.transport->close_initiator = "client";

    // This report and the next two cover further stages and kinds. Their words cannot be derived
    // from the enumerators: Ack becomes invalid-acknowledgment, KeyMissing encryption-key-missing
    // and Upload full-audio-upload.
    auto recovery = observed_failure();
    recovery.failure.stage = rt::FailureStage::Recovery;
    recovery.failure.kind = rt::FailureKind::Unknown;
    recovery.origin = rt::FailureOrigin::Unknown;
    recovery.detail = rt::StreamFailureDetail::ProcessingProtocolViolation;
    auto upload = observed_failure();
    upload.failure.stage = rt::FailureStage::Upload;
    upload.failure.kind = rt::FailureKind::Ack;
    upload.detail = rt::StreamFailureDetail::CompletedStreamConflict;
    auto receipt = observed_failure();
    receipt.failure.stage = rt::FailureStage::Receipt;
    receipt.failure.kind = rt::FailureKind::KeyMissing;

    auto damaged = observed_failure();
    // The byte c3 opens a two-byte character and the text ends before the second byte, so this is
    // a character cut short and not a byte foreign to UTF-8.
    damaged.recording_started_at = std::string("2026\xc3");

    // The common end of the reports that keep the default counters. It holds the closing brace, so
    // a case that uses it cannot add members after it.
    const std::string tail = R"("occurrences":1,"recordingStopped":false,"fullAudioFallbackSelected":false})";
    expect_written({
        {"no phase, status, wait or transport", write_delivery_failure_report(observed_failure()),
         R"({"recordingId":"rec-1","recordingStartedAt":"2026-12-14T10:00:00.000Z",)"
         R"("failure":{"stage":"audio-delivery","category":"offline","attempt":2,"retryable":true},)"
         R"("origin":"observed","detail":"unknown",)" +
             tail},
        {"every member", write_delivery_failure_report(blocked),
         R"({"recordingId":"rec-1","recordingStartedAt":"2026-12-14T10:00:00.000Z","currentDeliveryPhase":"blocked",)"
         R"("failure":{"stage":"session-create","category":"http-rejected","httpStatus":403,"attempt":9999,)"
         R"("retryable":false},"origin":"restored","detail":"workspace-boundary-denied",)"
         R"("occurrences":18446744073709551615,"recordingStopped":true,"fullAudioFallbackSelected":true,)"
         R"("stoppedAckWaitMs":2500,"transport":{"connectionAttempts":1,"connectionsOpened":0,)"
         R"("connectionDurationMs":null,"closeInitiator":"client","closeCode":null,"websocketFailureStage":null,)"
         R"("websocketFailureCategory":null,"websocketErrorKind":null,"pendingFrames":0,"pendingBytes":0,)"
         R"("maximumPendingFrames":0,"maximumPendingBytes":0,"acceptedFrames":0,"acceptedBatches":0,)"
         R"("backpressureEvents":0,"backpressureDurationMs":0,"peakPendingFrames":0,"microphoneAckLagSamples":0,)"
         R"("systemAckLagSamples":0,"durableAckIdleMs":0,"acceptedAckIdleMs":null,)"
         R"("websocketDurableAckObserved":false,"httpFallbackUsed":false}})"},
        {"the last stage, kind and detail", write_delivery_failure_report(recovery),
         R"({"recordingId":"rec-1","recordingStartedAt":"2026-12-14T10:00:00.000Z",)"
         R"("failure":{"stage":"local-recovery","category":"unknown","attempt":2,"retryable":true},)"
         R"("origin":"unknown","detail":"processing-protocol-violation",)" +
             tail},
        {"an upload failing on an acknowledgment", write_delivery_failure_report(upload),
         R"({"recordingId":"rec-1","recordingStartedAt":"2026-12-14T10:00:00.000Z",)"
         R"("failure":{"stage":"full-audio-upload","category":"invalid-acknowledgment","attempt":2,"retryable":true},)"
         R"("origin":"observed","detail":"completed-stream-conflict",)" +
             tail},
        {"a receipt without its key", write_delivery_failure_report(receipt),
         R"({"recordingId":"rec-1","recordingStartedAt":"2026-12-14T10:00:00.000Z",)"
         R"("failure":{"stage":"receipt-validation","category":"encryption-key-missing","attempt":2,)"
         R"("retryable":true},"origin":"observed","detail":"unknown",)" +
             tail},
        {"a text that is not UTF-8", write_delivery_failure_report(damaged), std::nullopt},
    });
}

// Separates an absent value from one that is zero or false, for the countdown as well as for the
// reminder.
TEST(ResponseDocuments, WriteActivityDecisionsWithTheirCountdownAndEvidence) {
    rt::ActivityReport meeting_end;
    meeting_end.decision = Decision::StopForMeetingEnd;
    meeting_end.source_pcm_bytes = kMaxU64;
    meeting_end.can_resume = true;
    // A countdown that has run out is expected as 0. Null is kept for a report that has no
    // countdown, as in the first case.
    meeting_end.inactivity_remaining_ms = 0;
    // True and false alternate in the order of the members, so two neighbours that were swapped
    // would show.
    meeting_end.exit_reminder_trigger = InactivityEvidence{
        .general_quiet = true, .calendar_quiet = false, .raw_inactivity = true, .adaptive_filtering = false};
    rt::ActivityReport paused;
    paused.decision = Decision::PauseForDurationLimit;
    paused.source_pcm_bytes = 1072693226;
    // Evidence with no flag set is still evidence: the reminder is written as an object of four
    // false values. Its presence decides, not its content.
    paused.exit_reminder_trigger = InactivityEvidence{};
    // The reverse of the pause above: a countdown with time left and no reminder, so neither
    // member may depend on the other.
    rt::ActivityReport warning;
    warning.decision = Decision::WarnInactivityStopSoon;
    warning.source_pcm_bytes = 4800;
    warning.can_resume = true;
    warning.inactivity_remaining_ms = 120000;

    expect_written({
        {"no countdown and no reminder", norvalis::ffi::write_activity_decision(rt::ActivityReport{}),
         R"({"decision":"none","source_pcm_bytes":0,"can_resume":false,"inactivity_remaining_ms":null,)"
         R"("exit_reminder_trigger":null})"},
        {"a meeting-end stop", norvalis::ffi::write_activity_decision(meeting_end),
         R"({"decision":"stop-for-meeting-end","source_pcm_bytes":18446744073709551615,"can_resume":true,)"
         R"("inactivity_remaining_ms":0,"exit_reminder_trigger":{"general_quiet":true,"calendar_quiet":false,)"
         R"("raw_inactivity":true,"adaptive_filtering":false}})"},
        {"a pause with an all-false reminder", norvalis::ffi::write_activity_decision(paused),
         R"({"decision":"pause-for-duration-limit","source_pcm_bytes":1072693226,"can_resume":false,)"
         R"("inactivity_remaining_ms":null,"exit_reminder_trigger":{"general_quiet":false,"calendar_quiet":false,)"
         R"("raw_inactivity":false,"adaptive_filtering":false}})"},
        {"a countdown without a reminder", norvalis::ffi::write_activity_decision(warning),
         R"({"decision":"warn-inactivity-stop-soon","source_pcm_bytes":4800,"can_resume":true,)"
         R"("inactivity_remaining_ms":120000,"exit_reminder_trigger":null})"},
    });
}

// The members are expected in alphabetical order and not in the order the fields are set below, so
// a new one has its place by name, not at the end.
TEST(ResponseDocuments, WriteEchoCancellerDiagnosticsWithSortedKeys) {
    // Varies the one float and leaves all else at its default, so a case differs from the others
    // in the erle_db member only.
    const auto with_erle = [](float erle) {
        norvalis::audio::aec::AecDiagnostics diagnostics;
        diagnostics.erle_db = erle;
        return norvalis::ffi::write_aec_diagnostics(diagnostics);
    };
    // Takes the number as text, so a case can fix its digits exactly or ask for null. The rest is
    // the default state, searching with no delay found.
    const auto searching = [](std::string_view erle) {
        return R"({"delay_samples":null,"delay_status":"searching","double_talk":false,)"
               R"("double_talk_protection_active":false,"engine_errors":0,"erle_db":)" +
               std::string(erle) +
               R"(,"last_reacquire_trigger":"none","reacquisitions":0,"reference_overflows":0,)"
               R"("reference_starved_samples":0,"reference_underruns":0,"tracking_moves":0})";
    };
    // The counters here run from 1 to 5, and engine_errors takes the largest value, so each number
    // can be traced to its field.
    norvalis::audio::aec::AecDiagnostics locked;
    locked.delay_samples = 480;
    locked.delay_status = "locked";
    locked.last_reacquire_trigger = "discontinuity";
    locked.reacquisitions = 1;
    locked.tracking_moves = 2;
    locked.reference_starved_samples = 3;
    locked.reference_underruns = 4;
    locked.reference_overflows = 5;
    locked.engine_errors = kMaxU64;
    // Has an exact binary form, so it reads the same as a float and as a double and leaves the
    // widening to the case with 0.1.
    locked.erle_db = -12.5f;
    locked.double_talk = true;
    locked.double_talk_protection_active = true;

    // A whole value keeps its fraction, so 0 is written as 0.0. The float nearest to 0.1 becomes a
    // double before it is written, which brings out 0.10000000149011612. JSON has no infinity and
    // no NaN: these become null and the document is still written, unlike one with damaged text.
    expect_written({
        {"a locked canceller", norvalis::ffi::write_aec_diagnostics(locked),
         R"({"delay_samples":480,"delay_status":"locked","double_talk":true,"double_talk_protection_active":true,)"
         R"("engine_errors":18446744073709551615,"erle_db":-12.5,"last_reacquire_trigger":"discontinuity",)"
         R"("reacquisitions":1,"reference_overflows":5,"reference_starved_samples":3,"reference_underruns":4,)"
         R"("tracking_moves":2})"},
        {"a whole estimate keeps its fraction", with_erle(0.0f), searching("0.0")},
        {"the float is widened, not rounded as text", with_erle(0.1f), searching("0.10000000149011612")},
        {"infinite", with_erle(std::numeric_limits<float>::infinity()), searching("null")},
        {"minus infinite", with_erle(-std::numeric_limits<float>::infinity()), searching("null")},
        {"not a number", with_erle(std::numeric_limits<float>::quiet_NaN()), searching("null")},
    });
}

// Sets a default snapshot against a filled one. The default has null for the scope, the generation
// and the generation time, but 0 for refreshedAtMs and revision.
TEST(ResponseDocuments, WriteHostedCalendarSnapshotsThroughTheRefreshersWriter) {
    hc::HostedCalendarSnapshot ready;
    ready.has_result = true;
    // Generation 0 belongs to a real result here and is expected as 0. A writer that took zero to
    // mean absent would give null, the answer for a snapshot that was never refreshed.
    ready.generation = 0;
    ready.scope_fingerprint = "v1:ab";
    ready.generated_at = "2026-03-01T12:30:00Z";
    ready.phase = "ready";
    // This is 12:34:56 UTC on the same day, 4 minutes and 56 seconds after generated_at. The two
    // times are separate values, written one in milliseconds and one as text.
    ready.refreshed_at_ms = 1772368496000;
    ready.revision = 3;
    ready.policy = {.feature_enabled = true, .auto_record_popups_allowed = false, .meeting_detection_allowed = true};
    // A stale result still carries its events and the phase ready; the flag is the only sign of
    // its age.
    ready.stale = true;
    // The start is given twice, and 1772370000000 is 13:00 UTC on 2026-03-01, the same moment as
    // the text. The missing meeting_url is written as null and not left out.
    ready.events.push_back({.event_id = "review",
                            .source = "google_calendar",
                            .title = "Review",
                            .start_at = "2026-03-01T13:00:00Z",
                            .end_at = "2026-03-01T14:00:00Z",
                            .start_at_millis = 1772370000000,
                            .end_at_millis = 1772373600000,
                            .is_all_day = false,
                            .meeting_url = std::nullopt,
                            .num_attendees = 4,
                            .response_status = "accepted"});
    // The byte e9 announces a three-byte character, but the letter v follows. The escape ends
    // before that v because v is not a hex digit. One such title is enough for the whole snapshot
    // to be refused.
    auto damaged = ready;
    damaged.events[0].title = std::string("R\xe9view");

    expect_written({
        {"never refreshed", norvalis::ffi::write_hosted_calendar_snapshot(hc::HostedCalendarSnapshot{}),
         R"({"phase":"idle","scopeFingerprint":null,"accountGeneration":null,"refreshedAtMs":0,"generatedAt":null,)"
         R"("revision":0,"events":[],"policy":{"featureEnabled":false,"autoRecordPopupsAllowed":false,)"
         R"("meetingDetectionAllowed":false},"stale":false,"truncated":false})"},
        {"a stale result of generation 0", norvalis::ffi::write_hosted_calendar_snapshot(ready),
         R"({"phase":"ready","scopeFingerprint":"v1:ab","accountGeneration":0,"refreshedAtMs":1772368496000,)"
         R"("generatedAt":"2026-03-01T12:30:00Z","revision":3,"events":[{"eventId":"review",)"
         R"("source":"google_calendar","title":"Review","startAt":"2026-03-01T13:00:00Z",)"
         R"("endAt":"2026-03-01T14:00:00Z","startAtMillis":1772370000000,"endAtMillis":1772373600000,)"
         R"("isAllDay":false,"meetingUrl":null,"numAttendees":4,"responseStatus":"accepted"}],)"
         R"("policy":{"featureEnabled":true,"autoRecordPopupsAllowed":false,"meetingDetectionAllowed":true},)"
         R"("stale":true,"truncated":false})"},
        {"an event text that is not UTF-8", norvalis::ffi::write_hosted_calendar_snapshot(damaged), std::nullopt},
    });
}

}  // namespace

namespace {

namespace dg = norvalis::audio_key::diagnostics;

// Leaves can_retry, memory_only and failure at their defaults. An item made here has canRetry
// false in its text, and no failure or memoryOnly member at all.
rt::UploadQueueItem queued_item(std::string id, rt::UploadPhase phase) {
    rt::UploadQueueItem item;
    item.recording_id = std::move(id);
    item.phase = phase;
    item.created_at = "2026-12-14T10:00:00.000Z";
    item.audio_duration_ms = 61000;
    item.audio_bytes = 48000;
    return item;
}

// The parentheses matter: they give 64 letters, while braces would make a text of two characters,
// the one with code 64 and the letter a.
const std::string kRevision(64, 'a');

}  // namespace

// Builds the status from parts that the same test also checks alone, so the queue text expected
// inside a status is the one expected of the queue writer.
TEST(ResponseDocuments, WriteUploadQueuesStatusCleanupAndEncryptionCounters) {
    // With only the revision set this is an empty queue, and nextOffset is null because no page
    // follows.
    rt::UploadQueueSnapshot last_page;
    last_page.revision = kRevision;

    rt::UploadQueueSnapshot first_page;
    first_page.items.push_back(queued_item("rec-1", rt::UploadPhase::Uploading));
    // Shows the members that an ordinary item lacks. The failure comes before memoryOnly, and
    // canRetry is the item's own flag, beside the retryable of its failure.
    auto failed = queued_item("rec-2", rt::UploadPhase::Failed);
    failed.can_retry = true;
    failed.memory_only = true;
    failed.failure = rt::FailureClassification{.stage = rt::FailureStage::Finalize,
                                               .category = rt::FailureKind::Http,
                                               .http_status = 503,
                                               .attempt = 3,
                                               .retryable = true};
    first_page.items.push_back(failed);
    // The total is more than the two items held here: it is written as given and not counted from
    // the list. The next offset of 2 is where the following page begins.
    first_page.total_count = 30;
    first_page.next_offset = 2;
    first_page.revision = kRevision;
    first_page.has_failed_uploads = true;
    // Set although neither item is waiting for a sign-in. The writer passes on the flag of the
    // snapshot and does not work it out from the items on the page.
    first_page.has_uploads_needing_sign_in = true;

    // A history that cannot be read is reported inside an otherwise ordinary answer, as a last
    // member that is left out when there is no failure. Its attempt of 0 is written, while its
    // missing status is not.
    rt::UploadQueueSnapshot unavailable = last_page;
    unavailable.history_failure = rt::FailureClassification{.stage = rt::FailureStage::Recovery,
                                                            .category = rt::FailureKind::DatabaseTooNew,
                                                            .http_status = std::nullopt,
                                                            .attempt = 0,
                                                            .retryable = false};

    // One bad recording id is enough for the whole queue to be refused.
    auto damaged = last_page;
    damaged.items.push_back(queued_item("rec-\xff", rt::UploadPhase::Idle));

    const std::string empty_queue = R"({"items":[],"totalCount":0,"nextOffset":null,"revision":")" + kRevision +
                                    R"(","hasFailedUploads":false,"hasUploadsNeedingSignIn":false})";
    const std::string first_page_text =
        R"({"items":[{"recordingId":"rec-1","phase":"uploading","createdAt":"2026-12-14T10:00:00.000Z",)"
        R"("audioDurationMs":61000,"audioBytes":48000,"canRetry":false},)"
        R"({"recordingId":"rec-2","phase":"failed","createdAt":"2026-12-14T10:00:00.000Z",)"
        R"("audioDurationMs":61000,"audioBytes":48000,"canRetry":true,)"
        R"("failure":{"stage":"finalization","category":"http-rejected","httpStatus":503,"attempt":3,"retryable":true},)"
        R"("memoryOnly":true}],"totalCount":30,"nextOffset":2,"revision":")" +
        kRevision + R"(","hasFailedUploads":true,"hasUploadsNeedingSignIn":true})";

    rt::UploadSnapshot idle;
    idle.message = "Up to date";
    idle.queue = last_page;
    // The counters are kept as finished JSON and go into the status as an array, not as a quoted
    // string.
    idle.encryption_metrics = "[]";

    rt::UploadSnapshot busy;
    busy.phase = rt::UploadPhase::NeedsSignIn;
    busy.message = "Sign in to upload";
    busy.pending_count = 2;
    busy.has_durable_receipt = true;
    busy.has_failed_uploads = true;
    busy.has_volatile_pending_recordings = true;
    busy.queue = first_page;
    // Takes the form that write_delivery_failure_report gives, so a change to that form changes
    // the status answer too.
    busy.recent_failures.push_back(observed_failure());
    busy.audio_cleanup.push_back({.sequence = 7,
                                  .trigger = "daily",
                                  .scanned_recordings = 4,
                                  .unconfirmed_recordings = 1,
                                  .cleaned_recordings = 2,
                                  .cleanup_failures = 1});
    // Uses the real writer, so its output is also checked as part of a status. The two flags not
    // named here are expected as false.
    busy.encryption_metrics = norvalis::ffi::write_encryption_metrics(
        {{.event = dg::EncryptionEvent::KeyAttempt, .audio_encryption_enabled = true, .count = 2}});

    auto broken_counters = idle;
    broken_counters.encryption_metrics = "";

    // The lists are written in the order given and are an empty array, not null, when nothing is
    // in them. The largest count that is reported is 9007199254740991, or 2 to the power 53 minus
    // 1, while the sequence of a cleanup report may use all 64 bits.
    expect_written({
        {"the last page of an empty queue", norvalis::ffi::write_upload_queue(last_page), empty_queue},
        {"a first page with a failed, memory-only item", norvalis::ffi::write_upload_queue(first_page),
         first_page_text},
        {"a queue whose history cannot be read", norvalis::ffi::write_upload_queue(unavailable),
         R"({"items":[],"totalCount":0,"nextOffset":null,"revision":")" + kRevision +
             R"(","hasFailedUploads":false,"hasUploadsNeedingSignIn":false,)"
             R"("historyFailure":{"stage":"local-recovery","category":"database-too-new","attempt":0,)"
             R"("retryable":false}})"},
        {"a queue item that is not UTF-8", norvalis::ffi::write_upload_queue(damaged), std::nullopt},
        {"an idle status", norvalis::ffi::write_upload_status(idle),
         R"({"phase":"idle","message":"Up to date","pendingCount":0,"hasDurableReceipt":false,)"
         R"("hasFailedUploads":false,"hasVolatilePendingRecordings":false,"queue":)" +
             empty_queue + R"(,"recentFailures":[],"audioCleanup":[],"encryptionMetrics":[]})"},
        {"a status with every list filled", norvalis::ffi::write_upload_status(busy),
         R"({"phase":"needs-sign-in","message":"Sign in to upload","pendingCount":2,"hasDurableReceipt":true,)"
         R"("hasFailedUploads":true,"hasVolatilePendingRecordings":true,"queue":)" +
             first_page_text +
             R"(,"recentFailures":[{"recordingId":"rec-1","recordingStartedAt":"2026-12-14T10:00:00.000Z",)"
             R"("failure":{"stage":"audio-delivery","category":"offline","attempt":2,"retryable":true},)"
             R"("origin":"observed","detail":"unknown","occurrences":1,"recordingStopped":false,)"
             R"("fullAudioFallbackSelected":false}],)"
             R"("audioCleanup":[{"sequence":7,"trigger":"daily","scannedRecordings":4,"unconfirmedRecordings":1,)"
             R"("cleanedRecordings":2,"cleanupFailures":1}],)"
             R"("encryptionMetrics":[{"event":"key-attempt","audioEncryptionEnabled":true,"sqlcipherEnabled":false,)"
             R"("encryptionFailClosed":false,"count":2}]})"},
        {"a status whose counters are not an array", norvalis::ffi::write_upload_status(broken_counters), std::nullopt},
        {"no cleanup reports", norvalis::ffi::write_audio_cleanup_reports({}), "[]"},
        {"cleanup reports in order",
         norvalis::ffi::write_audio_cleanup_reports(
             {{.sequence = 1, .trigger = "startup"}, {.sequence = kMaxU64, .trigger = "daily", .cleanup_failures = 3}}),
         R"([{"sequence":1,"trigger":"startup","scannedRecordings":0,"unconfirmedRecordings":0,"cleanedRecordings":0,)"
         R"("cleanupFailures":0},{"sequence":18446744073709551615,"trigger":"daily","scannedRecordings":0,)"
         R"("unconfirmedRecordings":0,"cleanedRecordings":0,"cleanupFailures":3}])"},
        {"no counters", norvalis::ffi::write_encryption_metrics({}), "[]"},
        {"the first and last event under every flag",
         norvalis::ffi::write_encryption_metrics({{.event = dg::EncryptionEvent::KeyAttempt, .count = 1},
                                                  {.event = dg::EncryptionEvent::StorageResetCleanupFailed,
                                                   .audio_encryption_enabled = true,
                                                   .sqlcipher_enabled = true,
                                                   .encryption_fail_closed = true,
                                                   .count = dg::kMaxReportedCount}}),
         R"([{"event":"key-attempt","audioEncryptionEnabled":false,"sqlcipherEnabled":false,)"
         R"("encryptionFailClosed":false,"count":1},{"event":"storage-reset-cleanup-failed",)"
         R"("audioEncryptionEnabled":true,"sqlcipherEnabled":true,"encryptionFailClosed":true,)"
         R"("count":9007199254740991}])"},
    });
}
