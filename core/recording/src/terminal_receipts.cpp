/*
 * Turns a delivery whose capture has stopped into a delivered row, and later into a row whose
 * journal is gone. State moves in one direction: commit_terminal_receipt takes the recording out
 * of the delivery map and parks it, then plan_cleanup, claim_cleanup and commit_cleanup take it
 * through the removal of its journal. Between these calls the mutex may be released, so each step
 * compares rows and identity again instead of relying on the step before. The stored row is saved
 * before the maps are changed to match it, so a failed save leaves the held state as it was. The
 * lookups at the end prefer held state to the store.
 */
#include "terminal_receipts.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "delivery_failures.hpp"
#include "journal_guards.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/support/rfc3339_millis.hpp"

namespace norvalis::recording {

namespace {

namespace contract = network::record_audio_streaming_contract;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingLaneCursor;

// Both counters must agree: an answer at sequence 12, sample 5760 does not match a row at sequence
// 12, sample 5280, although the sequences are equal.
bool same_lane(const contract::AudioStreamLaneCursor& answer, const RecordingLaneCursor& row) noexcept {
    return answer.next_sequence == row.next_sequence && answer.sample_cursor == row.sample_cursor;
}

bool same_cursors(const contract::AudioStreamCursors& answer, const RecordingStreamState& row) noexcept {
    return same_lane(answer.microphone, row.microphone) && same_lane(answer.system, row.system);
}

// Every cursor set the answer carries is the row's: a receipt committed here
// is then one that the receipt check confirms later.
bool cursor_sets_match(const AudioStreamEndResponse& answer, const RecordingStreamState& row) noexcept {
    if (!same_cursors(answer.cursors, row)) return false;
    // An absent optional set passes, but a present one must match in full: equal `cursors` with
    // `target_cursors` one sequence ahead still refuse the answer.
    if (answer.target_cursors && !same_cursors(*answer.target_cursors, row)) return false;
    if (answer.durable_cursors && !same_cursors(*answer.durable_cursors, row)) return false;
    return true;
}

// Stricter than the test in plan_cleanup, which leaves the account generation out: a row with
// another generation takes no receipt but can still be planned for cleanup.
bool hosted_identity_is(const RecordingStreamState& row, const HostedIdentity& identity) noexcept {
    return row.hosted_account_id == identity.account_id && row.hosted_scope_fingerprint == identity.scope_fingerprint &&
           row.hosted_account_generation == identity.account_generation;
}

// Drops an earlier entry of the same recording before appending, so the list holds one row per
// recording, the newest.
void remember_memory_only(RuntimeCore& core, const RecordingStreamState& row) {
    auto& list = core.memory_only_delivered;
    std::erase_if(list, [&](const RecordingStreamState& s) { return s.recording_id == row.recording_id; });
    list.push_back(row);
}

// A start time that does not parse yields false, which keeps the recording out of cleanup. A start
// equal to `now_ms` counts as started.
bool started_by(const RecordingStreamState& state, std::int64_t now_ms) {
    const auto started = support::parse_rfc3339_millis(state.recording_started_at);
    return started && *started <= now_ms;
}

// Detects a row that changed since the plan copied it. The whole row is compared, so a difference
// in one field is enough; a recording the runtime does not hold counts as unchanged.
bool same_held_state(const RuntimeCore& core, const RecordingStreamState& expected) {
    const auto* held = core.find_stream_state(expected.recording_id);
    return held == nullptr || *held == expected;
}

// Walks the continuation records (each step is fenced by the store's change
// marker): the whole chain is verified, and the flag set on its first `marked`
// records only.
std::expected<void, RuntimeError> walk_continuations(
    continuation::ContinuationCursor& cursor, store::CoreStore& store,
    const std::vector<store::recording_stream::RecordingContinuation>& list, std::uint8_t flag, std::size_t marked) {
    for (;;) {
        // Tested before each advance, so with `marked` at 0 the walk stops on entering the marking
        // phase and flags nothing. With 5 records and `marked` at 2, positions 0 and 1 are flagged
        // and the walk returns at position 2. Earlier phases ignore the limit, which is how the
        // whole chain still gets verified.
        if (cursor.phase == continuation::kCursorMarking && static_cast<std::size_t>(cursor.position) >= marked) {
            return {};
        }
        auto done = continuation::advance_cursor(cursor, store, list, flag);
        if (!done) return std::unexpected(std::move(done.error()));
        if (*done) return {};
    }
}

// The plan's own cursor also serves as the record that this work is done: once its phase is
// kCursorDone, another call returns at once.
std::expected<void, RuntimeError> settle_continuations(RuntimeCore& core, CleanupPlan& plan) {
    auto& cursor = plan.continuation_cursor;
    if (cursor.phase == continuation::kCursorDone) return {};
    if (plan.cursor_child) {
        CleanupPlan& child = *plan.cursor_child;
        // The flag set for a child authorizes cleanup, so the child needs its own proof first: its
        // identity is still the signed-in one and its stored row is still the one it was planned
        // from. The caller's checks cover the parent plan only.
        if (current_hosted_identity(core) != child.identity)
            return std::unexpected(RuntimeError::authorization_changed());
        auto stored = store::recording_stream::load_recording_stream(*core.store, child.recording_id);
        if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
        if (!*stored || **stored != child.state) return std::unexpected(RuntimeError::not_active());
        if (auto walked = walk_continuations(child.continuation_cursor, *core.store, child.continuations,
                                             continuation::kFlagCleanupAuthorized, child.continuations.size());
            !walked) {
            return walked;
        }
    } else if (auto walked = walk_continuations(cursor, *core.store, plan.continuations,
                                                continuation::kFlagOriginalCleanupComplete,
                                                std::min(plan.originals_cleared, plan.continuations.size()));
               !walked) {
        return walked;
    }
    // Set explicitly because neither branch guarantees it: the child branch advances only the
    // child's cursor, and a walk stopped by its limit returns while still in the marking phase.
    cursor.phase = continuation::kCursorDone;
    return {};
}

// Steps that can return an error come first; once the claim is released, the result is a
// CleanupDone, even when the save fails.
std::expected<CleanupCommit, RuntimeError> commit_cleanup_locked(RuntimeCore& core, CleanupPlan& plan) {
    auto stored = store::recording_stream::load_recording_stream(*core.store, plan.recording_id);
    if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
    if (!*stored || **stored != plan.state || !same_held_state(core, plan.state)) {
        return std::unexpected(RuntimeError::not_active());
    }
    if (auto settled = settle_continuations(core, plan); !settled) return std::unexpected(std::move(settled.error()));

    // A plan with a follow-up returns here, so the claim release and the row save below run only
    // for a plan without one.
    if (plan.follow_up) {
        CleanupPlan next = std::move(*plan.follow_up);
        return CleanupContinue{std::move(next)};
    }
    core.audio_cleanup.claimed.erase(plan.recording_id);
    // Both conditions are needed to clear the pending flag. Otherwise the row stays as it was,
    // still pending, and with its claim released it can be picked up by a later pass.
    if (!plan.journal_removed || plan.outcome != kCleanupCleaned) {
        return CleanupDone{plan.state, plan.outcome};
    }

    // Works on a copy so that the failure path can return `plan.state`, which still says pending
    // like the stored row.
    RecordingStreamState cleaned = plan.state;
    cleaned.journal_cleanup_pending = false;
    if (!store::recording_stream::save_recording_stream(*core.store, cleaned)) {
        // The journal is gone but the row still says pending: the next pass
        // finds the journal missing and commits again.
        std::fwrite(kReceiptCleanupDeferredLine.data(), 1, kReceiptCleanupDeferredLine.size(), stderr);
        std::fflush(stderr);
        return CleanupDone{plan.state, kCleanupFailed};
    }
    // After cleanup only a row with a recovery failure stays parked. Others leave memory, so
    // find_stream_state no longer sees them while load_stream_state still reads them from the
    // store.
    if (cleaned.recovery_failure) {
        core.parked.insert_or_assign(cleaned.recording_id, cleaned);
    } else {
        core.parked.erase(cleaned.recording_id);
    }
    return CleanupDone{std::move(cleaned), kCleanupCleaned};
}

}  // namespace

// Checks run before the first write, and the maps change only after the save, so a refused or
// failed commit leaves the delivery registered and its row untouched.
std::expected<RecordingStreamState, RuntimeError> commit_terminal_receipt(RuntimeCore& core,
                                                                          const FinishOutcome& outcome,
                                                                          std::uint64_t now_ms) {
    auto found = core.deliveries.find(outcome.recording_id);
    if (found == core.deliveries.end()) return std::unexpected(RuntimeError::not_active());
    DeliveryState& delivery = found->second;
    // A reference into the map entry: it ends with the erase below, so later lines use the copy
    // `next`.
    const RecordingStreamState& row = delivery.state;
    const AudioStreamEndResponse& answer = outcome.answer;

    // Whose answer it is.
    if (outcome.session) {
        // The handle is compared by pointer, so an answer from a session that has since been
        // replaced is refused. The identity is checked against the one the delivery's session was
        // opened under, not the one signed in now, so a sign-in change alone does not refuse the
        // answer here.
        if (outcome.session != delivery.live_session || delivery.session_identity != outcome.identity ||
            row.meeting_id != outcome.session->meeting_id() || row.stream_session_id != outcome.session->session_id()) {
            return std::unexpected(RuntimeError::not_active());
        }
    } else if (current_hosted_identity(core) != outcome.identity) {
        // With no handle to tie the answer to, the signed-in identity is the proof. Being signed
        // out also ends here, since an empty identity never equals the outcome's.
        return std::unexpected(RuntimeError::authorization_changed());
    }

    // An end answer of this recording, after its capture ended.
    if (row.capture_phase != CapturePhase::Stopped || answer.schema_version != 2 ||
        (answer.ingress_status != "draining" && answer.ingress_status != "completed")) {
        return std::unexpected(RuntimeError::not_active());
    }
    // Applies to both paths above, so an answer from the right session still needs a row bound to
    // the same account, scope and generation.
    if (!hosted_identity_is(row, outcome.identity) || row.meeting_id != answer.meeting_id ||
        row.stream_session_id != answer.session_id || row.recording_epoch != answer.recording_epoch ||
        !cursor_sets_match(answer, row)) {
        return std::unexpected(RuntimeError::not_active());
    }
    // Written with the record-stream writer, which refuses counters no JSON
    // reader keeps exact.
    auto receipt = contract::document_text(answer);
    if (!receipt) return std::unexpected(RuntimeError::not_active());

    // False for an in-memory journal and also when the delivery has no journal. In both cases
    // there is no file to clean up, and the row joins the memory-only list below.
    const bool file_journal = delivery.journal && !delivery.journal->in_memory();
    RecordingStreamState next = row;
    // An end time already in the row is kept. One must be present from here on, because
    // plan_cleanup skips rows without it.
    if (!next.recording_ended_at)
        next.recording_ended_at = support::format_rfc3339_millis(static_cast<std::int64_t>(now_ms));
    next.delivery_phase = DeliveryPhase::Delivered;
    next.journal_cleanup_pending = file_journal;
    next.recovery_failure.reset();
    next.terminal_receipt_json = std::move(*receipt);
    // Keeps the update time from going backwards when the clock does: a row at 5000 committed at
    // 4200 stays at 5000.
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }

    // Counted only after the save, so a commit that fails and is repeated counts one success. It
    // must also come before the erase, which destroys the context.
    if (delivery.upload_retry_context) {
        audio_key::diagnostics::count(*delivery.upload_retry_context,
                                      audio_key::diagnostics::EncryptionEvent::UploadRetrySucceeded);
    }
    // With a volatile store even a recording with a file journal is remembered here, as its row
    // does not outlast that store.
    if (core.volatile_store || !file_journal) remember_memory_only(core, next);
    core.deliveries.erase(found);
    core.parked.insert_or_assign(next.recording_id, next);
    return next;
}

// Run by both plan_cleanup and claim_cleanup, so a recording that stops qualifying between the two
// is dropped at the claim.
bool is_cleanup_candidate(const RuntimeCore& core, const RecordingStreamState& state, std::int64_t now_ms) {
    if (core.storage_reset.storage_reset_block || core.volatile_store) return false;
    if (!state.journal_cleanup_pending || !journal::delivered_and_confirmed(state)) return false;
    if (state.capture_phase != CapturePhase::Stopped || !started_by(state, now_ms)) return false;
    if (core.audio_cleanup.claimed.contains(state.recording_id)) return false;
    // The passed row may be older than the held one, so the delivery's own capture phase is
    // checked as well.
    if (auto found = core.deliveries.find(state.recording_id); found != core.deliveries.end()) {
        return found->second.state.capture_phase == CapturePhase::Stopped;
    }
    return true;
}

// Changes nothing in the core: it copies what the finishing step needs, while the journal and the
// claim wait for claim_cleanup.
std::optional<CleanupPlan> plan_cleanup(const RuntimeCore& core, const RecordingStreamState& state,
                                        std::int64_t now_ms) {
    if (!is_cleanup_candidate(core, state, now_ms)) return std::nullopt;
    auto identity = current_hosted_identity(core);
    if (!identity || state.hosted_account_id != identity->account_id ||
        state.hosted_scope_fingerprint != identity->scope_fingerprint) {
        return std::nullopt;
    }
    // These optionals are dereferenced below, so a row lacking one of them must be turned away
    // first.
    if (!state.stream_session_id || !state.meeting_id || !state.recording_ended_at) return std::nullopt;
    CleanupPlan plan;
    plan.state = state;
    plan.identity = std::move(*identity);
    plan.recording_id = state.recording_id;
    plan.stream_session_id = *state.stream_session_id;
    plan.meeting_id = *state.meeting_id;
    plan.recording_epoch = state.recording_epoch;
    plan.recording_ended_at = *state.recording_ended_at;
    plan.microphone = state.microphone;
    plan.system = state.system;
    plan.credentials = core.hosted.credentials;
    plan.transport = core.hosted.transport;
    plan.endpoint = core.hosted.sessions_endpoint;
    plan.journal_directory = std::filesystem::path(core.storage_directory.value_or(std::string()));
    plan.audio_key = core.encryption.key_slot.key;
    plan.planned_at_ms = now_ms;
    return plan;
}

// When two passes plan the same recording, the first claim puts it in the claimed set and the
// second fails the candidate check, losing only its plan.
std::optional<CleanupPlan> claim_cleanup(RuntimeCore& core, CleanupPlan plan, std::int64_t now_ms) {
    if (!is_cleanup_candidate(core, plan.state, now_ms)) return std::nullopt;
    if (current_hosted_identity(core) != plan.identity) return std::nullopt;
    if (!same_held_state(core, plan.state)) return std::nullopt;
    if (auto found = core.deliveries.find(plan.recording_id); found != core.deliveries.end()) {
        // The journal has to be moved out before the erase, which would destroy it with the
        // delivery.
        if (found->second.journal) plan.journal = std::move(found->second.journal);
        core.deliveries.erase(found);
    }
    // Keeps the recording visible to lookups once its delivery is gone, and gives commit_cleanup
    // the held row it compares with the plan.
    core.parked.insert_or_assign(plan.recording_id, plan.state);
    core.audio_cleanup.claimed.insert(plan.recording_id);
    return plan;
}

// Error returns of the inner step come before its own claim release, so the claim is dropped here;
// otherwise the recording could not be claimed again.
std::expected<CleanupCommit, RuntimeError> commit_cleanup(RuntimeCore& core, CleanupPlan plan) {
    const std::string recording_id = plan.recording_id;
    auto committed = commit_cleanup_locked(core, plan);
    if (!committed) core.audio_cleanup.claimed.erase(recording_id);
    return committed;
}

// An empty result means that no row exists or there is no store; a failed read is an error, so
// callers can tell the two apart. Held state wins even if the stored row differs.
std::expected<std::optional<RecordingStreamState>, RuntimeError> load_stream_state(const RuntimeCore& core,
                                                                                   std::string_view recording_id) {
    if (const auto* held = core.find_stream_state(recording_id)) return *held;
    if (core.store == nullptr) return std::nullopt;
    auto stored = store::recording_stream::load_recording_stream(*core.store, recording_id);
    if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
    return std::move(*stored);
}

// Returns a copy, which stays valid when the maps change later.
std::optional<RecordingStreamState> find_stream_state(const RuntimeCore& core, std::string_view recording_id) {
    if (const auto* held = core.find_stream_state(recording_id)) return *held;
    return std::nullopt;
}

// These are the writer's positions and can be ahead of the row's acknowledged cursors. Once a
// claim has moved the journal into its plan, the result is empty.
std::optional<journal::LaneCursors> journal_positions(const RuntimeCore& core, std::string_view recording_id) {
    auto found = core.deliveries.find(recording_id);
    if (found == core.deliveries.end() || !found->second.journal) return std::nullopt;
    const auto& journal = *found->second.journal;
    return journal::LaneCursors{journal.cursor(journal::Lane::Microphone), journal.cursor(journal::Lane::System)};
}

// Turns false by itself once the receipt is committed, because that erases the delivery. A
// recovery failure that is a retry marker still counts as pending; another failure does not.
bool upload_retry_pending(const RuntimeCore& core, std::string_view recording_id) {
    auto found = core.deliveries.find(recording_id);
    if (found == core.deliveries.end() || !found->second.upload_retry_context) return false;
    const auto& state = found->second.state;
    return !state.upload_recovery_attempted && state.delivery_phase != DeliveryPhase::Delivered &&
           (!state.recovery_failure || is_retry_marker(*state.recovery_failure));
}

// Reads stored rows only: the memory-only delivered list is not merged in. Without a store the
// result is an empty list, not an error.
std::expected<std::vector<RecordingStreamState>, RuntimeError> list_recent_delivered(const RuntimeCore& core,
                                                                                     std::uint64_t limit) {
    if (core.store == nullptr) return std::vector<RecordingStreamState>{};
    auto rows = store::recording_stream::list_delivered_recording_streams(*core.store, limit);
    if (!rows) return std::unexpected(RuntimeError::store(std::move(rows.error())));
    return std::move(*rows);
}

// Without a store the counts are default-constructed and the call succeeds.
std::expected<store::recording_stream::RecordingStreamCounts, RuntimeError> count_recording_streams(
    const RuntimeCore& core) {
    if (core.store == nullptr) return store::recording_stream::RecordingStreamCounts{};
    auto counts = store::recording_stream::count_recording_streams(*core.store);
    if (!counts) return std::unexpected(RuntimeError::store(std::move(counts.error())));
    return *counts;
}

}  // namespace norvalis::recording
