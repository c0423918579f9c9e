#include "journal_guards.hpp"

#include <unistd.h>

#include <cerrno>

namespace norvalis::recording::journal {

namespace {

namespace contract = network::record_audio_streaming_contract;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingLaneCursor;

std::unexpected<JournalError> mismatch() { return std::unexpected(JournalError::of(JournalError::Kind::Mismatch)); }

bool stopped(const RecordingStreamState& record) noexcept { return record.capture_phase == CapturePhase::Stopped; }
bool delivered(const RecordingStreamState& record) noexcept {
    return record.delivery_phase == DeliveryPhase::Delivered;
}

bool matches(const RecordingJournal& journal, const RecordingStreamState& record) {
    const auto name = journal.path().filename();
    return record.recording_epoch == journal.identity() && !name.empty() && record.journal_name == name.string();
}

bool same_lane(const RecordingLaneCursor& record, const LaneCursor& journal) noexcept {
    return record.next_sequence == journal.next_sequence && record.sample_cursor == journal.sample_cursor;
}

bool same_lane(const RecordingLaneCursor& record, const contract::AudioStreamLaneCursor& stream) noexcept {
    return record.next_sequence == stream.next_sequence && record.sample_cursor == stream.sample_cursor;
}

bool cursors_equal(const RecordingStreamState& record, const contract::AudioStreamCursors& cursors) noexcept {
    return same_lane(record.microphone, cursors.microphone) && same_lane(record.system, cursors.system);
}

bool not_below(const contract::AudioStreamLaneCursor& head, const RecordingLaneCursor& record) noexcept {
    return head.next_sequence >= record.next_sequence && head.sample_cursor >= record.sample_cursor;
}

LaneCursor lane_of(const contract::AudioStreamLaneCursor& cursor) noexcept {
    return LaneCursor{cursor.next_sequence, cursor.sample_cursor};
}

}  // namespace

std::expected<void, JournalError> sync_parent_directory(const RecordingJournal& journal) {
    if (journal.in_memory()) return {};
    const auto directory = journal.path().parent_path();
    if (directory.empty()) return std::unexpected(JournalError::unsafe());
    return journal_storage::sync_directory(directory);
}

std::expected<void, JournalError> check_stopped_binding(const RecordingJournal& journal,
                                                        const RecordingStreamState& record) {
    if (!stopped(record) || !matches(journal, record) || record.journal_durable_bytes != journal.logical_length() ||
        record.terminal_receipt_json || record.upload_as_new_meeting || record.upload_recovery_attempted) {
        return mismatch();
    }
    return {};
}

std::expected<void, JournalError> remove_empty_journal(const RecordingJournal& journal,
                                                       const RecordingStreamState& record) {
    if (journal.logical_length() != 0 || !stopped(record) || !matches(journal, record) ||
        record.journal_durable_bytes != 0 || record.meeting_id || record.stream_session_id ||
        record.terminal_receipt_json) {
        return mismatch();
    }
    if (auto ok = journal.verify_no_trailing_bytes(); !ok) return ok;
    if (journal.in_memory()) return {};
    if (::unlink(journal.path().c_str()) != 0) return std::unexpected(JournalError::io(errno));
    return {};
}

std::expected<void, JournalError> check_delivered_cleanup(const RecordingStreamState& record,
                                                          const RecordingJournal& journal) {
    if (!delivered(record) || !stopped(record) || !record.journal_cleanup_pending || !matches(journal, record) ||
        record.journal_durable_bytes != journal.logical_length() ||
        !same_lane(record.microphone, journal.cursor(Lane::Microphone)) ||
        !same_lane(record.system, journal.cursor(Lane::System)) || !receipt_confirms_delivery(record)) {
        return mismatch();
    }
    return journal.verify_no_trailing_bytes();
}

bool receipt_confirms_delivery(const RecordingStreamState& record) {
    if (!record.terminal_receipt_json || !record.meeting_id || !record.stream_session_id) return false;
    auto receipt = contract::read_document<contract::AudioStreamEndResponse>(*record.terminal_receipt_json);
    if (!receipt) return false;
    if (receipt->meeting_id != *record.meeting_id || receipt->session_id != *record.stream_session_id ||
        receipt->recording_epoch != record.recording_epoch) {
        return false;
    }
    if (receipt->ingress_status != "draining" && receipt->ingress_status != "completed") return false;
    // The answer's cursors, and its target and durable sets where it has
    // them, are one and the same, and they are the record's.
    if (!cursors_equal(record, receipt->cursors)) return false;
    if (receipt->target_cursors && *receipt->target_cursors != receipt->cursors) return false;
    if (receipt->durable_cursors && *receipt->durable_cursors != receipt->cursors) return false;
    return true;
}

bool delivered_and_confirmed(const RecordingStreamState& record) {
    return delivered(record) && stopped(record) && receipt_confirms_delivery(record);
}

bool delivered_with_receipt(const RecordingStreamState& record) {
    return delivered(record) && stopped(record) &&
           (receipt_confirms_delivery(record) ||
            store::recording_stream::verified_terminal_receipt(record).has_value());
}

std::expected<LaneCursors, JournalError> server_state_covers_recording(const RecordingStreamState& record,
                                                                       const HeadState& head) {
    if (!stopped(record) || record.terminal_receipt_json || record.upload_as_new_meeting ||
        record.upload_recovery_attempted || !record.meeting_id || !record.stream_session_id ||
        head.meeting_id != *record.meeting_id || head.session_id != *record.stream_session_id ||
        head.recording_epoch != record.recording_epoch || head.ingress_status != "completed" ||
        !not_below(head.cursors.microphone, record.microphone) || !not_below(head.cursors.system, record.system)) {
        return mismatch();
    }
    return LaneCursors{lane_of(head.cursors.microphone), lane_of(head.cursors.system)};
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, JournalError> end_of_stream_frontier(
    const RecordingJournal& journal, const RecordingStreamState& record, const HeadState& head) {
    if (auto ok = check_stopped_binding(journal, record); !ok) return std::unexpected(ok.error());
    if (auto ok = journal.verify_no_trailing_bytes(); !ok) return std::unexpected(ok.error());
    auto covered = server_state_covers_recording(record, head);
    if (!covered) return std::unexpected(covered.error());
    auto at_record = journal.lowest_pending_sample_cursor(
        LaneCursor{record.microphone.next_sequence, record.microphone.sample_cursor},
        LaneCursor{record.system.next_sequence, record.system.sample_cursor});
    if (!at_record) return std::unexpected(at_record.error());
    auto at_head = journal.lowest_pending_sample_cursor(covered->microphone, covered->system);
    if (!at_head) return std::unexpected(at_head.error());
    return std::pair{*at_record, *at_head};
}

}  // namespace norvalis::recording::journal
