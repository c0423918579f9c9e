#include "continuation.hpp"

#include <sys/random.h>

#include <array>

#include "delivery_failures.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::recording::continuation {

namespace {

using store::recording_stream::CapturePhase;

std::expected<StoreChangeMarker, RuntimeError> read_marker(const store::CoreStore& store) {
    auto marker = store::recording_stream::store_change_marker(store);
    if (!marker) return std::unexpected(RuntimeError::store(marker.error()));
    return *marker;
}

bool not_behind(const journal::LaneCursor& request, const store::recording_stream::RecordingLaneCursor& stored) {
    return request.next_sequence >= stored.next_sequence && request.sample_cursor >= stored.sample_cursor;
}

// The parent matches the request closely enough to be handed over.
bool ready_for_hand_over(const RecordingStreamState& parent, const ContinuationRequest& request) {
    return parent.capture_phase == CapturePhase::Stopped &&
           parent.journal_durable_bytes == request.journal_durable_bytes && !parent.terminal_receipt_json &&
           !parent.upload_as_new_meeting && !is_unbound_stream(parent) &&
           parent.hosted_account_id == request.identity.account_id &&
           parent.hosted_scope_fingerprint == request.identity.scope_fingerprint &&
           parent.hosted_account_generation == request.identity.account_generation &&
           parent.meeting_id == request.meeting_id && parent.stream_session_id == request.stream_session_id &&
           parent.recording_epoch == request.recording_epoch &&
           not_behind(request.lanes.microphone, parent.microphone) && not_behind(request.lanes.system, parent.system);
}

// An activated first continuation that belongs to this very request.
bool continues_request(const RecordingContinuation& first, const ContinuationRequest& request) {
    return first.parent.stream_session_id == request.stream_session_id &&
           first.parent.meeting_id == request.meeting_id && first.parent.recording_epoch == request.recording_epoch &&
           first.parent_account_id == request.identity.account_id;
}

bool& flag_of(RecordingContinuation& continuation, std::uint8_t flag) {
    return flag == kFlagCleanupAuthorized ? continuation.cleanup_authorized : continuation.original_cleanup_complete;
}

}  // namespace

std::optional<std::string> draw_token() {
    std::array<std::uint8_t, 32> entropy{};
    if (::getentropy(entropy.data(), entropy.size()) != 0) return std::nullopt;
    std::string token = support::sha256_hex(std::span<const std::uint8_t>(entropy));
    entropy.fill(0);
    return token;
}

std::expected<void, RuntimeError> prepare(RuntimeCore& core, std::string_view recording_id,
                                          const ContinuationRequest& request) {
    const auto signed_in = current_hosted_identity(core);
    if (!signed_in || signed_in->account_id != request.identity.account_id) {
        return std::unexpected(RuntimeError::authorization_changed());
    }
    auto found = core.deliveries.find(recording_id);
    if (found == core.deliveries.end()) return {};
    DeliveryState& delivery = found->second;

    auto first = store::recording_stream::load_first_continuation(*core.store, recording_id);
    if (!first) return std::unexpected(RuntimeError::store(first.error()));
    if (*first && (*first)->activated && !continues_request(**first, request)) return {};

    const RecordingStreamState& parent = delivery.state;
    if (!ready_for_hand_over(parent, request) || !delivery.journal) return {};

    auto origin = delivery.journal->lowest_pending_sample_cursor(request.lanes.microphone, request.lanes.system);
    if (!origin) return std::unexpected(RuntimeError::journal(origin.error()));

    // A continuation already stored for this parent session keeps its child:
    // the store replaces a row only while the child's identity is unchanged.
    auto latest = store::recording_stream::load_latest_continuation(*core.store, recording_id);
    if (!latest) return std::unexpected(RuntimeError::store(latest.error()));
    const bool restated = *latest && !(*latest)->activated &&
                          (*latest)->parent.stream_session_id == parent.stream_session_id &&
                          (*latest)->parent.recording_epoch == parent.recording_epoch;

    RecordingContinuation continuation;
    if (restated) {
        continuation.child_epoch = (*latest)->child_epoch;
        continuation.child_create_key = (*latest)->child_create_key;
        continuation.child_journal_name = (*latest)->child_journal_name;
    } else {
        const auto token = draw_token();
        if (!token) {
            delivery.continuation_request.reset();
            return {};
        }
        continuation.child_epoch = "continuation-" + *token;
        continuation.child_create_key = "record-continuation-" + *token;
        continuation.child_journal_name = "continuation-" + *token + ".mstr";
    }
    continuation.parent = parent;
    continuation.parent_account_id = request.identity.account_id;
    continuation.parent_calendar_account_id = parent.calendar_account_id;
    continuation.parent_calendar_event_id = parent.calendar_event_id;
    continuation.parent_calendar_occurrence_start = parent.calendar_occurrence_start;
    if (!network::record_audio_streaming_contract::write_document(request.head, continuation.parent_head_json)) {
        return std::unexpected(RuntimeError::stream(network::record_stream::RecordStreamError::of(
            network::record_stream::RecordStreamErrorKind::InvalidResponse)));
    }
    continuation.sample_origin = *origin;

    if (auto stored = store::recording_stream::put_continuation(*core.store, continuation); !stored) {
        return std::unexpected(RuntimeError::store(stored.error()));
    }
    delivery.continuation_request.reset();
    return {};
}

std::expected<bool, RuntimeError> advance_cursor(ContinuationCursor& cursor, store::CoreStore& store,
                                                 const std::vector<RecordingContinuation>& continuations,
                                                 std::uint8_t flag) {
    if (continuations.empty()) return true;
    const std::string& recording_id = continuations.front().parent.recording_id;

    auto before = read_marker(store);
    if (!before) return std::unexpected(before.error());
    if (cursor.marker && *cursor.marker != *before) return std::unexpected(RuntimeError::not_active());

    ContinuationCursor next = cursor;
    bool done = false;
    bool wrote = false;
    switch (cursor.phase) {
        case kCursorVerifying: {
            auto page = store::recording_stream::list_continuations_after(store, recording_id, cursor.position);
            if (!page) return std::unexpected(RuntimeError::store(page.error()));
            if (page->empty()) {
                if (cursor.verified != continuations.size()) return std::unexpected(RuntimeError::not_active());
                next.phase = kCursorMarking;
                next.position = 0;
                break;
            }
            if (cursor.verified + page->size() > continuations.size()) {
                return std::unexpected(RuntimeError::not_active());
            }
            for (std::size_t i = 0; i < page->size(); ++i) {
                if ((*page)[i].continuation != continuations[cursor.verified + i]) {
                    return std::unexpected(RuntimeError::not_active());
                }
            }
            next.position = page->back().chain_index;
            next.verified = cursor.verified + page->size();
            break;
        }
        case kCursorMarking: {
            const auto i = static_cast<std::size_t>(cursor.position);
            if (i >= continuations.size()) {
                next.phase = kCursorDone;
                done = true;
                break;
            }
            RecordingContinuation changed = continuations[i];
            if (!flag_of(changed, flag)) {
                flag_of(changed, flag) = true;
                if (auto put = store::recording_stream::put_continuation_if_unchanged(store, changed, *before); !put) {
                    return std::unexpected(RuntimeError::store(put.error()));
                }
                wrote = true;
            }
            next.position = cursor.position + 1;
            break;
        }
        case kCursorDone: done = true; break;
        default: return std::unexpected(RuntimeError::not_active());
    }

    auto after = read_marker(store);
    if (!after) return std::unexpected(after.error());
    const bool untouched =
        after->owner_nonce == before->owner_nonce && after->data_version == before->data_version &&
        (wrote ? after->total_changes > before->total_changes : after->total_changes == before->total_changes);
    if (!untouched) return std::unexpected(RuntimeError::not_active());
    next.marker = *after;
    cursor = next;
    return done;
}

}  // namespace norvalis::recording::continuation
