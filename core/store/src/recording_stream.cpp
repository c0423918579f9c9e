// Words, validation, receipts and the row decoder of recording streams.

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/support/ascii.hpp"
#include "recording_stream_rows.hpp"

namespace norvalis::store::recording_stream {

namespace {

using store::SqlError;

// Each integer up to this bound is exact in a double. It lies far below 2^63 - 1, so a validated
// cursor never fails the conversion to an SQLite integer when its row is saved.
constexpr std::uint64_t kMaxLaneValue = 9'007'199'254'740'991;  // 2^53 - 1
// Applied both when a row is validated and again before a receipt is parsed.
constexpr std::size_t kMaxReceiptBytes = 32'768;

// A word's position is the value of its enumerator: `to_word` indexes these tables and `find_word`
// casts the index back. Reordering a table or its enum alone would give stored rows another
// meaning. The SQL of the store spells many of these words out, so a changed word has to change
// there too.
constexpr std::array<std::string_view, 2> kCaptureWords{"capturing", "stopped"};
constexpr std::array<std::string_view, 6> kDeliveryWords{"waiting_for_auth", "creating_stream", "streaming",
                                                         "finalizing",       "delivered",       "blocked"};
constexpr std::array<std::string_view, 4> kRecoveryWords{"processing_partial", "processing_failed",
                                                         "processing_session_missing", "processing_protocol_violation"};

// Matches the exact, case-sensitive word and turns its index into `E`, whose values must run from
// 0 to N - 1: `stopped` sits at index 1 and becomes `CapturePhase` 1.
template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::string_view, N>& words, std::string_view word) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (words[i] == word) return static_cast<E>(i);
    }
    return std::nullopt;
}

// An absent value passes, but a present one must fit, so with `min` 1 an empty string is refused
// where null is accepted.
bool optional_within(const std::optional<std::string>& text, std::size_t min, std::size_t max) noexcept {
    return !text || length_within(*text, min, max);
}

// Begins with an ASCII letter or digit, then letters, digits, "-" and "_".
bool is_plain_token(std::string_view text) noexcept {
    if (text.empty() || !support::is_ascii_alnum(text.front())) return false;
    for (char c : text.substr(1)) {
        if (!support::is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

bool is_file_name(std::string_view name, std::size_t max) noexcept {
    // The length 3 is given explicitly because the set starts with a NUL byte: measured as a C
    // string it would be empty, and no character would be refused.
    return length_within(name, 1, max) && name != "." && name != ".." &&
           name.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

bool is_scope_fingerprint(std::string_view text) noexcept {
    // 67 is the 3 bytes of `v1:` plus 64 lowercase hex digits; uppercase digits are refused.
    if (text.size() != 67 || !text.starts_with("v1:")) return false;
    for (char c : text.substr(3)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A decimal number with an optional leading "+" that fits `Int`.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    Int value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first foreign character, so the end must be checked as well: `12a`
    // reads as 12 but ends early. A value too big for `Int`, such as 70000 for 16 bits, sets `ec`.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool bound(const RecordingStreamState& s) noexcept { return s.meeting_id.has_value() || s.upload_as_new_meeting; }

bool stopped(const RecordingStreamState& s) noexcept { return s.capture_phase == CapturePhase::Stopped; }

bool delivered(const RecordingStreamState& s) noexcept { return s.delivery_phase == DeliveryPhase::Delivered; }

bool timestamps_hold(const RecordingStreamState& s) {
    if (!length_within(s.recording_started_at, 1, 64) || !optional_within(s.recording_ended_at, 1, 64) ||
        !optional_within(s.stream_created_at, 1, 64) || !optional_within(s.stream_end_called_at, 1, 64)) {
        return false;
    }
    // An end time exists exactly when capture has stopped, and below, a creation time exactly when
    // there is a session. Both halves of a pair must therefore be set in the same save.
    if (s.recording_ended_at.has_value() != stopped(s)) return false;
    if (s.stream_created_at.has_value() != s.stream_session_id.has_value()) return false;
    if (s.stream_end_called_at && (!stopped(s) || !s.stream_session_id)) return false;
    // A streamed delivery that made its end call passes here without its receipt being parsed. A
    // delivery without that call, or one uploaded as a new meeting, must carry a receipt that
    // `verified_terminal_receipt` accepts.
    if (delivered(s) && (!s.stream_end_called_at || s.upload_as_new_meeting) && !verified_terminal_receipt(s)) {
        return false;
    }
    return true;
}

bool metadata_holds(const RecordingStreamState& s) noexcept {
    if (s.title && s.title->size() > 512) return false;
    if (s.device_platform && *s.device_platform != "macos" && *s.device_platform != "windows") return false;
    if (!optional_within(s.calendar_account_id, 1, 4096) || !optional_within(s.calendar_event_id, 1, 512) ||
        !optional_within(s.calendar_occurrence_start, 1, 64)) {
        return false;
    }
    // The three calendar columns are all set or all null, and once a hosted account is known the
    // calendar must belong to that same account.
    const bool account = s.calendar_account_id.has_value();
    if (s.calendar_event_id.has_value() != account || s.calendar_occurrence_start.has_value() != account) return false;
    if (account && s.hosted_account_id && *s.calendar_account_id != *s.hosted_account_id) return false;
    return true;
}

bool hosted_identity_holds(const RecordingStreamState& s) noexcept {
    const bool unbound_new_meeting = s.upload_as_new_meeting && !s.meeting_id;
    if (s.upload_as_new_meeting) {
        // An upload as a new meeting needs stopped capture and at least one durable journal byte.
        // While it has no meeting it must also have no session, be marked as a recovery attempt
        // and be finalizing, delivered or blocked.
        if (!stopped(s) || s.journal_durable_bytes == 0) return false;
        if (unbound_new_meeting && (s.stream_session_id || !s.upload_recovery_attempted ||
                                    (s.delivery_phase != DeliveryPhase::Finalizing && !delivered(s) &&
                                     s.delivery_phase != DeliveryPhase::Blocked))) {
            return false;
        }
    }
    // An upload as a new meeting without a meeting is the one bound row
    // without a session; everywhere else the two come together.
    if (!unbound_new_meeting && s.stream_session_id.has_value() != s.meeting_id.has_value()) return false;
    // Account, scope and generation come as one unit with the binding: a row with neither a
    // meeting nor the new-meeting flag has none of them, any other row has all three.
    const bool is_bound = bound(s);
    if (s.hosted_account_id.has_value() != is_bound || s.hosted_scope_fingerprint.has_value() != is_bound ||
        s.hosted_account_generation.has_value() != is_bound) {
        return false;
    }
    if (!optional_within(s.hosted_account_id, 1, 4096) || !optional_within(s.meeting_id, 1, 256) ||
        !optional_within(s.stream_session_id, 1, 128)) {
        return false;
    }
    // Generation 0 is never valid, which lets a save use 0 as filler for an absent one.
    if (s.hosted_account_generation && *s.hosted_account_generation == 0) return false;
    if (s.hosted_scope_fingerprint && !is_scope_fingerprint(*s.hosted_scope_fingerprint)) return false;
    return true;
}

bool cursors_hold(const RecordingStreamState& s) noexcept {
    return s.microphone.next_sequence <= kMaxLaneValue && s.microphone.sample_cursor <= kMaxLaneValue &&
           s.system.next_sequence <= kMaxLaneValue && s.system.sample_cursor <= kMaxLaneValue;
}

bool receipt_holds(const RecordingStreamState& s) noexcept {
    // Together the two lines make a receipt present exactly when the row is delivered. Journal
    // cleanup can be pending only beside a receipt, so only after delivery.
    if (!s.terminal_receipt_json) return !delivered(s) && !s.journal_cleanup_pending;
    return stopped(s) && length_within(*s.terminal_receipt_json, 1, kMaxReceiptBytes) && delivered(s);
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) noexcept {
    for (auto w : words) {
        if (w == word) return true;
    }
    return false;
}

// A "v1:" delivery failure code: class, stage, kind, status, attempt.
bool failure_code_holds(const RecordingStreamState& s, std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits on each colon and keeps empty fields, so `a::b` gives three parts. The part with no
    // colon behind it ends the loop.
    while (true) {
        const std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 6 || parts[0] != "v1") return false;
    const std::string_view letter = parts[1];
    if (letter != "t" && letter != "p" && letter != "x") return false;
    if (!one_of(kFailureStageWords, parts[2]) || !one_of(kFailureCategoryWords, parts[3])) return false;
    const auto status = parse_decimal<std::uint16_t>(parts[4]);
    // Status is 0 or within 100 to 599: 503 passes, 99 and 600 do not.
    if (!status || (*status != 0 && (*status < 100 || *status > 599))) return false;
    const auto attempt = parse_decimal<std::uint32_t>(parts[5]);
    if (!attempt || *attempt > 9999) return false;
    // The letters `p` and `x` belong to a blocked row only, while `t` fits any phase but
    // delivered.
    if (letter != "t") return s.delivery_phase == DeliveryPhase::Blocked;
    if (delivered(s)) return false;
    // Attempt 0 needs nothing more. From attempt 1 on, the row must have a session and a scope, or
    // meet the exception below.
    if (*attempt > 0 && (!s.stream_session_id || !s.hosted_scope_fingerprint)) {
        // A retried upload without a stream: only the recovery upload as a new meeting.
        return parts[2] == "upload" && s.upload_as_new_meeting && s.upload_recovery_attempted && s.hosted_account_id &&
               s.hosted_scope_fingerprint && s.hosted_account_generation;
    }
    return true;
}

bool recovery_failure_holds(const RecordingStreamState& s) {
    if (!s.recovery_failure) return true;
    const std::string_view text = *s.recovery_failure;
    if (!length_within(text, 1, 64)) return false;
    // An outcome word such as `processing_failed` is valid only on a delivered row, and none of
    // the forms further down is valid on one.
    if (parse_recovery_failure(text)) return delivered(s);
    constexpr std::string_view kAttempt = "finalization_attempt_";
    if (text.starts_with(kAttempt)) {
        // `finalization_attempt_3` needs one of the four phases below, a session and a scope. With
        // a number outside 1 to 9999, or none, the text falls through and counts as a bare word,
        // valid only when blocked.
        if (const auto n = parse_decimal<std::uint32_t>(text.substr(kAttempt.size())); n && *n >= 1 && *n <= 9999) {
            return (s.delivery_phase == DeliveryPhase::CreatingStream || s.delivery_phase == DeliveryPhase::Streaming ||
                    s.delivery_phase == DeliveryPhase::Finalizing || s.delivery_phase == DeliveryPhase::Blocked) &&
                   s.stream_session_id && s.hosted_scope_fingerprint;
        }
    }
    // Without a colon the whole text is compared, so a bare `v1` also lands in
    // `failure_code_holds`, which refuses it for its part count.
    if (text.substr(0, text.find(':')) == "v1") return failure_code_holds(s, text);
    // A bare failure word.
    return s.delivery_phase == DeliveryPhase::Blocked;
}

bool delivery_phase_holds(const RecordingStreamState& s) noexcept {
    switch (s.delivery_phase) {
        case DeliveryPhase::Streaming:
        case DeliveryPhase::Finalizing:
        case DeliveryPhase::Delivered: return bound(s);
        default: return true;
    }
}

std::expected<void, StoreError> refuse(std::string_view reason) {
    return std::unexpected(StoreError::invalid_recording_stream_state(std::string(reason)));
}

}  // namespace

// The returned view points into a table that lives as long as the program, so a save can bind it
// without a copy. The value indexes the table unchecked and must be a declared enumerator.
std::string_view to_word(CapturePhase phase) noexcept { return kCaptureWords[static_cast<std::size_t>(phase)]; }
std::string_view to_word(DeliveryPhase phase) noexcept { return kDeliveryWords[static_cast<std::size_t>(phase)]; }
std::string_view to_word(RecoveryFailure failure) noexcept { return kRecoveryWords[static_cast<std::size_t>(failure)]; }

std::optional<CapturePhase> parse_capture_phase(std::string_view word) noexcept {
    return find_word<CapturePhase>(kCaptureWords, word);
}
std::optional<DeliveryPhase> parse_delivery_phase(std::string_view word) noexcept {
    return find_word<DeliveryPhase>(kDeliveryWords, word);
}
std::optional<RecoveryFailure> parse_recovery_failure(std::string_view text) noexcept {
    return find_word<RecoveryFailure>(kRecoveryWords, text);
}

std::expected<void, StoreError> validate_recording_stream_state(const RecordingStreamState& s) {
    // The first check that fails names the reason, so the order decides what a caller sees when
    // several rules are broken. Saves run this before writing and `decode_valid_row` after
    // reading, which means a tightened rule also makes stored rows that break it unreadable.
    if (!length_within(s.recording_id, 1, 128) || !length_within(s.recording_epoch, 1, 128)) {
        return refuse("recording_identity");
    }
    if (!is_file_name(s.journal_name, 160)) return refuse("journal_name");
    if (!timestamps_hold(s)) return refuse("recording_timestamps");
    if (!length_within(s.create_idempotency_key, 1, 160)) return refuse("create_idempotency_key");
    if (!metadata_holds(s)) return refuse("recording_metadata");
    if (!hosted_identity_holds(s)) return refuse("hosted_identity");
    if (!cursors_hold(s)) return refuse("source_cursors");
    // A bad recovery failure is reported under the receipt's reason too.
    if (!receipt_holds(s) || !recovery_failure_holds(s)) return refuse("terminal_receipt");
    if (!delivery_phase_holds(s)) return refuse("hosted_delivery_phase");
    return {};
}

bool is_valid_media_id(std::string_view text) noexcept {
    if (text.size() > 2048) return false;
    // The split is at the first tilde and a plain token holds none, so `a~b` passes while `a~b~c`
    // and `~b` are refused.
    const std::size_t tilde = text.find('~');
    if (tilde == std::string_view::npos) return is_plain_token(text);
    return is_plain_token(text.substr(0, tilde)) && is_plain_token(text.substr(tilde + 1));
}

bool receipt_matches_stream(const RecordingStreamState& state, std::string_view meeting_id, std::string_view media_id,
                            std::string_view workflow_id) {
    // An ordinary stream accepts only a receipt for its own meeting. An upload as a new meeting
    // skips this comparison, so there the receipt may name any well-formed meeting.
    if (!state.upload_as_new_meeting && (!state.meeting_id || *state.meeting_id != meeting_id)) return false;
    return network::record_stream::is_safe_identifier(meeting_id) && is_valid_media_id(media_id) &&
           length_within(workflow_id, 1, 2048) && is_plain_token(workflow_id);
}

std::optional<CompleteUploadReceipt> verified_terminal_receipt(const RecordingStreamState& state) {
    // The size limit is applied before the JSON is parsed. The delivery phase is not looked at, so
    // both callers check it themselves.
    if (!stopped(state) || state.journal_durable_bytes == 0 || !state.terminal_receipt_json ||
        state.terminal_receipt_json->size() > kMaxReceiptBytes) {
        return std::nullopt;
    }
    auto receipt =
        network::record_audio_streaming_contract::read_document<CompleteUploadReceipt>(*state.terminal_receipt_json);
    if (!receipt || !receipt_matches_stream(state, receipt->meeting_id, receipt->media_id, receipt->workflow_id)) {
        return std::nullopt;
    }
    return std::move(*receipt);
}

std::optional<std::string> completed_meeting_id(const RecordingStreamState& state) {
    if (!delivered(state)) return std::nullopt;
    // The receipt's meeting comes first, since a row uploaded as a new meeting may have none of
    // its own. If no receipt verifies, such an upload has no answer, while a streamed row falls
    // back on its stored meeting.
    if (auto receipt = verified_terminal_receipt(state)) return std::move(receipt->meeting_id);
    if (state.upload_as_new_meeting) return std::nullopt;
    return state.meeting_id;
}

// ---------------------------------------------------------------------------
// Rows

namespace {

template <class Phase>
std::expected<Phase, SqlError> read_phase(const store::sql::Row& row, int column,
                                          std::optional<Phase> (*parse)(std::string_view) noexcept) {
    auto word = row.text(column);
    if (!word) return std::unexpected(std::move(word.error()));
    if (auto phase = parse(*word)) return *phase;
    return std::unexpected(SqlError::conversion(column, "TEXT", "unknown phase \"" + *word + "\""));
}

}  // namespace

std::expected<RecordingStreamState, SqlError> decode_recording_stream_row(const store::sql::Row& row) {
    // Read strictly in column order, so that the first column that does not
    // fit is the one reported.
    RecordingStreamState s;
    // Columns are read by position, 0 to 30, so they have to match `kStreamColumns` exactly. The
    // phases and the nullable generation are read by hand, which is why the chain is broken into
    // parts.
    auto head =
        store::sql::Columns(row).text(0, s.recording_id).text(1, s.recording_epoch).text(2, s.journal_name).result();
    if (!head) return std::unexpected(std::move(head.error()));
    auto capture = read_phase<CapturePhase>(row, 3, &parse_capture_phase);
    if (!capture) return std::unexpected(std::move(capture.error()));
    s.capture_phase = *capture;
    auto delivery = read_phase<DeliveryPhase>(row, 4, &parse_delivery_phase);
    if (!delivery) return std::unexpected(std::move(delivery.error()));
    s.delivery_phase = *delivery;

    auto middle = store::sql::Columns(row)
                      .text(5, s.recording_started_at)
                      .optional_text(6, s.recording_ended_at)
                      .text(7, s.create_idempotency_key)
                      .optional_text(8, s.meeting_id)
                      .optional_text(9, s.stream_session_id)
                      .optional_text(10, s.hosted_account_id)
                      .optional_text(11, s.hosted_scope_fingerprint)
                      .result();
    if (!middle) return std::unexpected(std::move(middle.error()));
    // Null leaves the generation unset. A stored 0 decodes here and is refused later, by
    // `hosted_identity_holds`.
    if (!row.is_null(12)) {
        auto generation = row.non_negative_integer(12);
        if (!generation) return std::unexpected(std::move(generation.error()));
        s.hosted_account_generation = *generation;
    }
    auto rest = store::sql::Columns(row)
                    .optional_text(13, s.title)
                    .optional_text(14, s.device_platform)
                    .optional_text(15, s.calendar_account_id)
                    .optional_text(16, s.calendar_event_id)
                    .optional_text(17, s.calendar_occurrence_start)
                    .non_negative_integer(18, s.microphone.next_sequence)
                    .non_negative_integer(19, s.microphone.sample_cursor)
                    .non_negative_integer(20, s.system.next_sequence)
                    .non_negative_integer(21, s.system.sample_cursor)
                    .non_negative_integer(22, s.journal_durable_bytes)
                    .boolean(23, s.journal_cleanup_pending)
                    .optional_text(24, s.recovery_failure)
                    .optional_text(25, s.terminal_receipt_json)
                    .non_negative_integer(26, s.updated_at_ms)
                    .optional_text(27, s.stream_created_at)
                    .optional_text(28, s.stream_end_called_at)
                    .boolean(29, s.upload_as_new_meeting)
                    .boolean(30, s.upload_recovery_attempted)
                    .result();
    if (!rest) return std::unexpected(std::move(rest.error()));
    return s;
}

std::expected<RecordingStreamState, StoreError> decode_valid_row(const store::sql::Row& row) {
    auto state = decode_recording_stream_row(row);
    if (!state) return std::unexpected(StoreError::sql(std::move(state.error())));
    // A row that cannot be decoded gives an SQL error, one that decodes but breaks a rule an
    // invalid-state error, so callers can tell the two apart.
    if (auto valid = validate_recording_stream_state(*state); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*state);
}

}  // namespace norvalis::store::recording_stream
