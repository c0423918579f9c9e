/*
 * Turns the core's records into compact JSON by appending to one growing string. The append_
 * functions add to a string or an object the caller has open, so they can be nested; the write_
 * functions hand back the finished document. Objects are built through Members, whose lifetime
 * marks the braces, so an inner object has to be gone before its parent takes another member.
 * Where a record brings texts of its own, the finished document goes through one UTF-8 scan, and a
 * failed scan gives no document at all. Members come out in the order of the calls, so moving a
 * call changes the output.
 */
#include "response_documents.hpp"

#include <array>
#include <cmath>
#include <cstdint>

#include <norvalis/audio_key/diagnostics.hpp>
#include <norvalis/support/json.hpp>
#include <norvalis/support/upload_failure_words.hpp>

namespace norvalis::ffi {

namespace {

using store::recording_stream::RecordingStreamState;

// Appends one object's members in the order they are given.
class Members {
public:
    // Opens the object at once, so one with no members still comes out as {}.
    explicit Members(std::string& out) : out_(out) { out_ += '{'; }
    // A copy would add a second closing brace when it is destroyed.
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;
    // The closing brace exists only after destruction, so the text must not be read or moved
    // before then.
    ~Members() { out_ += '}'; }

    // The value is quoted and escaped; use raw for text that is already JSON.
    void text(std::string_view key, std::string_view value) {
        name(key);
        support::append_json_string(out_, value);
    }
    // The key stays in the document without a value; callers that want the key gone test the
    // optional themselves.
    void nullable_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            text(key, std::string_view(*value));
        } else {
            raw(key, "null");
        }
    }
    void number(std::string_view key, std::uint64_t value) { raw(key, std::to_string(value)); }
    void nullable_number(std::string_view key, const std::optional<std::uint64_t>& value) {
        raw(key, value ? std::to_string(*value) : std::string("null"));
    }
    void boolean(std::string_view key, bool value) { raw(key, value ? "true" : "false"); }
    // Nothing is escaped or checked here, so json must be one complete JSON value.
    void raw(std::string_view key, std::string_view json) {
        name(key);
        out_ += json;
    }
    // Hands out the shared string right after the colon. The caller must append exactly one
    // complete value before the next member is added, or the commas and braces no longer match.
    std::string& nested(std::string_view key) {
        name(key);
        return out_;
    }

private:
    // The comma goes before a key rather than after a value, so no trailing comma has to be
    // removed: a then b gives {"a":1,"b":2}.
    void name(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        support::append_json_string(out_, key);
        out_ += ':';
    }

    // Held by reference: the string must outlive this object, since the destructor still writes to
    // it.
    std::string& out_;
    bool first_ = true;
};

void append_cursor(std::string& out, const store::recording_stream::RecordingLaneCursor& cursor) {
    Members members(out);
    members.number("next_sequence", cursor.next_sequence);
    members.number("sample_cursor", cursor.sample_cursor);
}

// Takes an open object instead of the string, so that the snapshot and stop answers can put
// further members after these in the same object.
void append_state_members(Members& members, const RecordingStreamState& state) {
    members.text("recording_id", state.recording_id);
    members.text("recording_epoch", state.recording_epoch);
    members.text("journal_name", state.journal_name);
    members.text("capture_phase", store::recording_stream::to_word(state.capture_phase));
    members.text("delivery_phase", store::recording_stream::to_word(state.delivery_phase));
    members.text("recording_started_at", state.recording_started_at);
    members.nullable_text("recording_ended_at", state.recording_ended_at);
    members.text("create_idempotency_key", state.create_idempotency_key);
    members.nullable_text("meeting_id", state.meeting_id);
    members.nullable_text("stream_session_id", state.stream_session_id);
    members.nullable_text("stream_created_at", state.stream_created_at);
    members.nullable_text("stream_end_called_at", state.stream_end_called_at);
    members.nullable_text("hosted_scope_fingerprint", state.hosted_scope_fingerprint);
    members.nullable_number("hosted_account_generation", state.hosted_account_generation);
    members.nullable_text("title", state.title);
    members.nullable_text("device_platform", state.device_platform);
    // The cursor's own object is closed when append_cursor returns, so the next key's comma lands
    // after its brace.
    append_cursor(members.nested("microphone"), state.microphone);
    append_cursor(members.nested("system"), state.system);
    members.number("journal_durable_bytes", state.journal_durable_bytes);
    members.boolean("journal_cleanup_pending", state.journal_cleanup_pending);
    members.nullable_text("recovery_failure", state.recovery_failure);
    members.nullable_text("terminal_receipt_json", state.terminal_receipt_json);
    members.number("updated_at_ms", state.updated_at_ms);
}

void append_state(std::string& out, const RecordingStreamState& state) {
    Members members(out);
    append_state_members(members, state);
}

void append_connection_metrics(std::string& out, const network::record_stream::ConnectionMetricsReport& metrics) {
    Members members(out);
    members.number("connectionAttempts", metrics.connection_attempts);
    members.number("connectionsOpened", metrics.connections_opened);
    members.nullable_number("connectionDurationMs", metrics.connection_duration_ms);
    members.text("closeInitiator", metrics.close_initiator);
    // The close code has a narrower type; it is widened by hand, and a missing code stays missing
    // and is written as null.
    members.nullable_number("closeCode",
                            metrics.close_code ? std::optional<std::uint64_t>(*metrics.close_code) : std::nullopt);
    members.nullable_text("websocketFailureStage", metrics.websocket_failure_stage);
    members.nullable_text("websocketFailureCategory", metrics.websocket_failure_category);
    members.nullable_text("websocketErrorKind", metrics.websocket_error_kind);
    members.number("pendingFrames", metrics.pending_frames);
    members.number("pendingBytes", metrics.pending_bytes);
    members.number("maximumPendingFrames", metrics.maximum_pending_frames);
    members.number("maximumPendingBytes", metrics.maximum_pending_bytes);
    members.number("acceptedFrames", metrics.accepted_frames);
    members.number("acceptedBatches", metrics.accepted_batches);
    members.number("backpressureEvents", metrics.backpressure_events);
    members.number("backpressureDurationMs", metrics.backpressure_duration_ms);
    members.number("peakPendingFrames", metrics.peak_pending_frames);
    members.number("microphoneAckLagSamples", metrics.microphone_ack_lag_samples);
    members.number("systemAckLagSamples", metrics.system_ack_lag_samples);
    members.number("durableAckIdleMs", metrics.durable_ack_idle_ms);
    members.nullable_number("acceptedAckIdleMs", metrics.accepted_ack_idle_ms);
    members.boolean("websocketDurableAckObserved", metrics.websocket_durable_ack_observed);
    members.boolean("httpFallbackUsed", metrics.http_fallback_used);
}

// A failure's stage and kind, written in the words the application reads
// (the runtime numbers its stages and kinds in the order of these lists).
constexpr auto& kUploadStageWords = support::kUploadFailureStageWords;
constexpr auto& kUploadCategoryWords = support::kUploadFailureCategoryWords;
// Only the number of words is checked at build time. A stage or kind moved within its enumeration
// still builds but takes another's word, so the order has to be kept by hand.
static_assert(kUploadStageWords.size() == recording::kFailureStages &&
                  kUploadCategoryWords.size() == recording::kFailureKinds,
              "one word for every stage and kind");

// Indexed by the origin's numeric value: 0 is unknown, 1 observed, 2 restored.
constexpr std::array<std::string_view, 3> kFailureOriginWords = {"unknown", "observed", "restored"};

// Indexed by the detail's value, so a new detail needs its word at the same position. An extra
// word stops the build, while a left-out one leaves an empty string at the end of the list.
constexpr std::array<std::string_view, recording::kStreamFailureDetails> kFailureDetailWords = {
    "unknown",
    "completed-stream-conflict",
    "end-intent-conflict",
    "known-session-not-found",
    "record-feature-disabled",
    "paid-plan-required",
    "quorum-verification-required",
    "view-as-access-denied",
    "workspace-boundary-denied",
    "processing-partial",
    "processing-failed",
    "processing-session-missing",
    "processing-protocol-violation"};

// The word of an enumeration value; the first word (each list's "unknown"
// or first stage) for a value past the end, which no record holds.
template <typename Enum, std::size_t N>
std::string_view word_of(const std::array<std::string_view, N>& words, Enum value) {
    // A negative value turns into a very large index here, so the one comparison below covers both
    // ends.
    const auto index = static_cast<std::size_t>(value);
    // Origin 2 gives restored; a 3 would give unknown. For the upload phases the fallback is idle.
    return index < N ? words[index] : words[0];
}

void append_upload_failure(std::string& out, const recording::DeliveryFailure& failure) {
    Members members(out);
    members.text("stage", word_of(kUploadStageWords, failure.stage));
    members.text("category", word_of(kUploadCategoryWords, failure.kind));
    // The flag decides, not the number: a status of 0 with has_status set is still written.
    if (failure.has_status) members.number("httpStatus", failure.status);
    members.number("attempt", failure.attempt);
    members.boolean("retryable", failure.retryable);
}

// This object's own members are left out when they have no value, instead of being written as
// null, so the member count varies between reports.
void append_delivery_failure_report(std::string& out, const recording::StreamFailureRecord& report) {
    Members members(out);
    members.text("recordingId", report.recording_id);
    members.text("recordingStartedAt", report.recording_started_at);
    if (report.current_delivery_phase) members.text("currentDeliveryPhase", *report.current_delivery_phase);
    append_upload_failure(members.nested("failure"), report.failure);
    members.text("origin", word_of(kFailureOriginWords, report.origin));
    members.text("detail", word_of(kFailureDetailWords, report.detail));
    members.number("occurrences", report.occurrences);
    members.boolean("recordingStopped", report.recording_stopped);
    members.boolean("fullAudioFallbackSelected", report.full_audio_fallback_selected);
    if (report.stopped_ack_wait_ms) members.number("stoppedAckWaitMs", *report.stopped_ack_wait_ms);
    if (report.transport) append_connection_metrics(members.nested("transport"), *report.transport);
}

// Indexed by the phase of a queue item and by that of the whole upload status, so both must number
// their phases in this order.
constexpr std::array<std::string_view, 5> kUploadPhaseWords = {"idle", "uploading", "uploaded", "needs-sign-in",
                                                               "failed"};

// Same five members as append_upload_failure, from a record that keeps the status as an optional
// instead of a flag and a number. A change to one shape belongs in the other too.
void append_failure_classification(std::string& out, const recording::FailureClassification& failure) {
    Members members(out);
    members.text("stage", word_of(kUploadStageWords, failure.stage));
    members.text("category", word_of(kUploadCategoryWords, failure.category));
    if (failure.http_status) members.number("httpStatus", *failure.http_status);
    members.number("attempt", failure.attempt);
    members.boolean("retryable", failure.retryable);
}

void append_upload_item(std::string& out, const recording::UploadQueueItem& item) {
    Members members(out);
    members.text("recordingId", item.recording_id);
    members.text("phase", word_of(kUploadPhaseWords, item.phase));
    members.text("createdAt", item.created_at);
    members.number("audioDurationMs", item.audio_duration_ms);
    members.number("audioBytes", item.audio_bytes);
    members.boolean("canRetry", item.can_retry);
    if (item.failure) append_failure_classification(members.nested("failure"), *item.failure);
    // A recording that also has a copy on disk carries no mark at all.
    if (item.memory_only) members.boolean("memoryOnly", true);
}

// An empty page still has its items array, as "items":[].
void append_upload_queue(std::string& out, const recording::UploadQueueSnapshot& queue) {
    Members members(out);
    // items is the same string as out, so no member may be added until the closing bracket is
    // written.
    std::string& items = members.nested("items");
    items += '[';
    for (std::size_t i = 0; i < queue.items.size(); ++i) {
        if (i > 0) items += ',';
        append_upload_item(items, queue.items[i]);
    }
    items += ']';
    // Taken from the snapshot rather than from items.size(), because items may be just one page of
    // the queue.
    members.number("totalCount", queue.total_count);
    members.nullable_number("nextOffset", queue.next_offset);
    members.text("revision", queue.revision);
    members.boolean("hasFailedUploads", queue.has_failed_uploads);
    members.boolean("hasUploadsNeedingSignIn", queue.has_uploads_needing_sign_in);
    if (queue.history_failure) append_failure_classification(members.nested("historyFailure"), *queue.history_failure);
}

void append_audio_cleanup_report(std::string& out, const recording::AudioCleanupReport& report) {
    Members members(out);
    members.number("sequence", report.sequence);
    members.text("trigger", report.trigger);
    members.number("scannedRecordings", report.scanned_recordings);
    members.number("unconfirmedRecordings", report.unconfirmed_recordings);
    members.number("cleanedRecordings", report.cleaned_recordings);
    members.number("cleanupFailures", report.cleanup_failures);
}

// append is called as append(out, record) and must add exactly one JSON value. No records give [],
// and three give two commas.
template <class Record, class Append>
void append_array(std::string& out, const std::vector<Record>& records, Append append) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) out += ',';
        append(out, records[i]);
    }
    out += ']';
}

// Only the record's own texts can bring bytes that are not UTF-8 into the
// document; everything else the writers add is ASCII.
std::optional<std::string> checked(std::string document) {
    // Checked once over the finished text, so one bad byte in any record refuses the whole
    // document, not just that member.
    if (!support::is_valid_utf8(document)) return std::nullopt;
    return document;
}

}  // namespace

std::optional<std::string> write_recording_stream_state(const RecordingStreamState& state) {
    std::string out;
    append_state(out, state);
    return checked(std::move(out));
}

// Takes a span, which append_array does not accept, hence the loop here. One damaged record
// refuses the whole list.
std::optional<std::string> write_recording_stream_states(std::span<const RecordingStreamState> states) {
    std::string out = "[";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i > 0) out += ',';
        append_state(out, states[i]);
    }
    out += ']';
    return checked(std::move(out));
}

namespace {

// Adds to the object its caller has open; with no ended intake the key is still there, as null.
void append_ended_intake(Members& members, const std::optional<recording::engine::EndedIntake>& ended) {
    if (!ended) {
        members.raw("intake_end", "null");
        return;
    }
    Members intake(members.nested("intake_end"));
    intake.text("reason", ended->reason);
    intake.number("kept_ms", ended->kept_ms);
}

}  // namespace

std::optional<std::string> write_recording_snapshot(const RecordingStreamState& state,
                                                    const std::optional<std::string>& completed_meeting_id,
                                                    const std::optional<recording::engine::EndedIntake>& ended) {
    std::string out;
    {
        // The block ends members before the return. Without it the string would be moved out first
        // and the document would lack its closing brace.
        Members members(out);
        append_state_members(members, state);
        members.nullable_text("completed_meeting_id", completed_meeting_id);
        append_ended_intake(members, ended);
    }
    return checked(std::move(out));
}

// Same as the snapshot but without completed_meeting_id, so intake_end follows the record
// directly.
std::optional<std::string> write_recording_stop(const RecordingStreamState& state,
                                                const std::optional<recording::engine::EndedIntake>& ended) {
    std::string out;
    {
        Members members(out);
        append_state_members(members, state);
        append_ended_intake(members, ended);
    }
    return checked(std::move(out));
}

std::optional<std::string> write_connection_metrics(const network::record_stream::ConnectionMetricsReport& metrics) {
    std::string out;
    // No inner block is needed: append_connection_metrics has closed its object by the time it
    // returns.
    append_connection_metrics(out, metrics);
    return checked(std::move(out));
}

std::optional<std::string> write_delivery_failure_report(const recording::StreamFailureRecord& report) {
    std::string out;
    append_delivery_failure_report(out, report);
    return checked(std::move(out));
}

std::optional<std::string> write_upload_queue(const recording::UploadQueueSnapshot& queue) {
    std::string out;
    append_upload_queue(out, queue);
    return checked(std::move(out));
}

std::optional<std::string> write_audio_cleanup_reports(const std::vector<recording::AudioCleanupReport>& reports) {
    std::string out;
    append_array(out, reports, append_audio_cleanup_report);
    return checked(std::move(out));
}

std::optional<std::string> write_upload_status(const recording::UploadSnapshot& snapshot) {
    // The counters are embedded as their own writer wrote them; anything but
    // an array there would break the document, so that answers nothing.
    if (!snapshot.encryption_metrics.starts_with('[') || !snapshot.encryption_metrics.ends_with(']')) {
        return std::nullopt;
    }
    std::string out;
    {
        Members members(out);
        members.text("phase", word_of(kUploadPhaseWords, snapshot.phase));
        members.text("message", snapshot.message);
        members.number("pendingCount", snapshot.pending_count);
        members.boolean("hasDurableReceipt", snapshot.has_durable_receipt);
        members.boolean("hasFailedUploads", snapshot.has_failed_uploads);
        members.boolean("hasVolatilePendingRecordings", snapshot.has_volatile_pending_recordings);
        append_upload_queue(members.nested("queue"), snapshot.queue);
        append_array(members.nested("recentFailures"), snapshot.recent_failures, append_delivery_failure_report);
        append_array(members.nested("audioCleanup"), snapshot.audio_cleanup, append_audio_cleanup_report);
        // text would turn the array into a quoted string; raw puts it in as an array.
        members.raw("encryptionMetrics", snapshot.encryption_metrics);
    }
    return checked(std::move(out));
}

// The module's text is passed on as it is, with no UTF-8 scan here.
std::string write_encryption_metrics(const std::vector<audio_key::diagnostics::EncryptionMetric>& entries) {
    return audio_key::diagnostics::metrics_json(entries);
}

// Returns a plain string: the record supplies only numbers, booleans and a decision name, so no
// scan is made.
std::string write_activity_decision(const recording::ActivityReport& report) {
    std::string out;
    {
        Members members(out);
        members.text("decision", audio::activity::decision_name(report.decision));
        members.number("source_pcm_bytes", report.source_pcm_bytes);
        members.boolean("can_resume", report.can_resume);
        members.nullable_number("inactivity_remaining_ms", report.inactivity_remaining_ms);
        // The condition binds the optional and tests whether it holds a value, not whether any of
        // its flags is true; four false flags still give an object.
        if (const auto& trigger = report.exit_reminder_trigger) {
            Members evidence(members.nested("exit_reminder_trigger"));
            evidence.boolean("general_quiet", trigger->general_quiet);
            evidence.boolean("calendar_quiet", trigger->calendar_quiet);
            evidence.boolean("raw_inactivity", trigger->raw_inactivity);
            evidence.boolean("adaptive_filtering", trigger->adaptive_filtering);
        } else {
            members.raw("exit_reminder_trigger", "null");
        }
    }
    return out;
}

std::optional<std::string> write_aec_diagnostics(const audio::aec::AecDiagnostics& diagnostics) {
    // The keys are written in ascending byte order; keep them so when adding one.
    std::string out;
    {
        Members members(out);
        members.nullable_number("delay_samples", diagnostics.delay_samples);
        members.text("delay_status", diagnostics.delay_status);
        members.boolean("double_talk", diagnostics.double_talk);
        // A key that is the beginning of another sorts first, so double_talk stays above this one.
        members.boolean("double_talk_protection_active", diagnostics.double_talk_protection_active);
        members.number("engine_errors", diagnostics.engine_errors);
        // number takes only unsigned integers, and the estimate can have a fraction. 12 is written
        // as 12.0, and NaN or infinity as null, since JSON has no spelling for them.
        const double erle = diagnostics.erle_db;
        // The JSON writer gives the shortest text that reads back as the same
        // double, with a fraction even for a whole number.
        members.raw("erle_db", std::isfinite(erle) ? nlohmann::json(erle).dump() : std::string("null"));
        members.text("last_reacquire_trigger", diagnostics.last_reacquire_trigger);
        members.number("reacquisitions", diagnostics.reacquisitions);
        members.number("reference_overflows", diagnostics.reference_overflows);
        members.number("reference_starved_samples", diagnostics.reference_starved_samples);
        members.number("reference_underruns", diagnostics.reference_underruns);
        members.number("tracking_moves", diagnostics.tracking_moves);
    }
    return checked(std::move(out));
}

std::optional<std::string> write_hosted_calendar_snapshot(
    const recording::hosted_calendar::HostedCalendarSnapshot& snapshot) {
    // The text comes from the recording module's writer and is only scanned here, not changed.
    return checked(recording::hosted_calendar::write_snapshot_json(snapshot));
}

// plan is neither parsed nor scanned, so it must already be one complete JSON value in valid
// UTF-8.
std::string write_calendar_plan_envelope(std::string_view plan) {
    std::string out = R"({"protocol_version":1,"response":{"kind":"calendar_reminder_plan_with_authority_v1","plan":)";
    out += plan;
    // Closes response, then the envelope: a plan of {} ends the text in "plan":{}}}.
    out += "}}";
    return out;
}

// Both answers are fixed texts, so there is nothing to escape or scan.
std::string can_release_answer(bool can_release) {
    return can_release ? R"({"canRelease":true})" : R"({"canRelease":false})";
}

std::string saved_locally_answer(bool saved_locally) {
    return saved_locally ? R"({"savedLocally":true})" : R"({"savedLocally":false})";
}

}  // namespace norvalis::ffi
