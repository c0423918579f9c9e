/*
 * Finishes the cleanup of a delivered recording: it has the service confirm that the session ended
 * complete, then removes the local audio and leaves the result as marks in the CleanupPlan for a
 * later commit. finish_recording drives this, removing the continuation originals in chain order
 * and the recording's own journal last. The account is checked again after waits and after the
 * service call, because it may have changed meanwhile. Stopping early is normal and returns the
 * plan with nothing removed, with or without an error. filter_plan holds back plans that must not
 * be finished yet.
 */
#include "finish_recording.hpp"

#include <unistd.h>

#include <cerrno>

#include "cleanup_passes.hpp"
#include "journal_guards.hpp"
#include "journal_storage.hpp"
#include "retention.hpp"

namespace norvalis::recording::continuation {

namespace {

namespace contract = network::record_audio_streaming_contract;
using journal::JournalError;
using JournalKind = JournalError::Kind;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingLaneCursor;

RuntimeError journal_failure(JournalError error) { return RuntimeError::journal(std::move(error)); }
RuntimeError journal_failure(JournalKind kind) { return RuntimeError::journal(JournalError::of(kind)); }

// The signed-in account is still the one the plan finishes under.
bool identity_holds(const CleanupPlan& plan) {
    // Having no credentials or no current account counts as a change. Only the account id is
    // compared here, so a new generation of the same account still holds.
    if (!plan.credentials) return false;
    const auto identity = plan.credentials->account_lifecycle();
    return identity && identity->account_id == plan.identity.account_id;
}

bool same_lane(const contract::AudioStreamLaneCursor& answer, const RecordingLaneCursor& plan) noexcept {
    return answer.next_sequence == plan.next_sequence && answer.sample_cursor == plan.sample_cursor;
}

bool same_cursors(const contract::AudioStreamCursors& answer, const CleanupPlan& plan) noexcept {
    return same_lane(answer.microphone, plan.microphone) && same_lane(answer.system, plan.system);
}

bool same_lane(const journal::LaneCursor& journal, const RecordingLaneCursor& row) noexcept {
    return journal.next_sequence == row.next_sequence && journal.sample_cursor == row.sample_cursor;
}

network::record_stream::SessionReference session_reference(const CleanupPlan& plan) {
    network::record_stream::SessionReference reference;
    reference.endpoint = plan.endpoint;
    reference.session_id = plan.stream_session_id;
    reference.meeting_id = plan.meeting_id;
    reference.recording_epoch = plan.recording_epoch;
    reference.expected_cursors.microphone = {plan.microphone.next_sequence, plan.microphone.sample_cursor};
    reference.expected_cursors.system = {plan.system.next_sequence, plan.system.sample_cursor};
    // A borrowed pointer: the plan must outlive the reference and the call that uses it.
    reference.credentials = plan.credentials.get();
    reference.identity = {plan.identity.account_generation, plan.identity.scope_fingerprint, plan.identity.account_id};
    return reference;
}

// The service's stored head shows this session ended complete, with every
// lane counter the plan holds as both its durable and its target cursors.
bool confirms_completion(const CleanupPlan& plan, const contract::AudioStreamHeadResponse& head) {
    if (head.session_id != plan.stream_session_id || head.meeting_id != plan.meeting_id ||
        head.recording_epoch != plan.recording_epoch) {
        return false;
    }
    if (head.ingress_status != "completed" ||
        head.processing_status != contract::AudioStreamHeadProcessingStatus::Complete) {
        return false;
    }
    // The cursors must be equal, not merely far enough: if the plan ends at sequence 12 and the
    // service shows 13, the two disagree about what was recorded, and nothing is removed.
    if (!same_cursors(head.cursors, plan)) return false;
    // Without an end target the session is not confirmed. This test is also what lets
    // confirmed_answer read end_target without asking.
    return head.end_target && head.end_target->recording_epoch == plan.recording_epoch &&
           same_cursors(head.end_target->cursors, plan);
}

// The confirmation kept in the plan, in the form of an end answer.
contract::AudioStreamEndResponse confirmed_answer(const contract::AudioStreamHeadResponse& head) {
    // Call this only for a head that confirms_completion accepted: end_target is read without a
    // test, and the processing status is written as Complete because that check has established
    // it. The head's cursors fill both the cursors and the durable cursors.
    contract::AudioStreamEndResponse answer;
    answer.schema_version = head.schema_version;
    answer.session_id = head.session_id;
    answer.meeting_id = head.meeting_id;
    answer.recording_epoch = head.recording_epoch;
    answer.ingress_status = head.ingress_status;
    answer.processing_status = contract::AudioStreamProcessingStatus::Complete;
    answer.cursors = head.cursors;
    answer.target_cursors = head.end_target->cursors;
    answer.durable_cursors = head.cursors;
    return answer;
}

bool has_journal_suffix(std::string_view name) { return name.ends_with(".mfrm") || name.ends_with(".mstr"); }

// What a step left: go on, or stop quietly (the recording waits for a
// later pass with nothing removed and no error).
enum class Step : std::uint8_t { Go, Wait };
using StepResult = std::expected<Step, RuntimeError>;

StepResult pace(const PassPacing& pacing) {
    // An empty pacing means no waiting. A failed wait is passed on as an error; pace itself never
    // answers Wait.
    if (!pacing) return Step::Go;
    if (auto waited = pacing(); !waited) return std::unexpected(std::move(waited.error()));
    return Step::Go;
}

// The removal is made durable before the commit records the recording as
// cleaned, so that a crash cannot bring back a journal the store forgot.
std::expected<void, JournalError> remove_journal_file(const journal::RecordingJournal& journal) {
    // If the sync fails, the file is already unlinked although an error is returned. A later
    // finish that finds no file treats the journal as gone.
    if (::unlink(journal.path().c_str()) != 0) return std::unexpected(JournalError::io(errno));
    return journal_storage::sync_directory(journal.path().parent_path());
}

// Opens the journals the finish needs and the plan does not hold: the
// recording's own (missing on disk: the plan holds none) and each
// continuation original the walk will reach.
std::expected<void, RuntimeError> open_journals(CleanupPlan& plan) {
    const auto& row = plan.state;
    // A name no journal file carries is never opened: the second form of the
    // removal refuses it.
    if (!plan.journal && has_journal_suffix(row.journal_name)) {
        // Read strictly at whatever length it has, so that a journal whose
        // length is not the row's is found not matching rather than failed.
        auto opened = journal::open(plan.journal_directory, row.journal_name, row.recording_epoch, 0,
                                    journal::OpenMode::Verify, plan.audio_key);
        // A missing file leaves the plan without a journal, which later selects the sweep. Any
        // other open failure ends the step before anything is removed.
        if (opened) {
            plan.journal.emplace(std::move(*opened));
        } else if (!opened.error().is_not_found()) {
            return std::unexpected(journal_failure(std::move(opened.error())));
        }
    }
    // One slot per continuation, at the same index. Journals the plan already holds stay in their
    // slots, and a slot left empty later means there is no file to remove.
    plan.continuation_journals.resize(plan.continuations.size());
    for (std::size_t i = 0; i < plan.continuations.size(); ++i) {
        const auto& c = plan.continuations[i];
        if (!c.cleanup_authorized) break;
        if (c.original_cleanup_complete || plan.continuation_journals[i]) continue;
        // The original may hold audio beyond what its row recorded: it was
        // copied into the continuation, so any length from there on is its own.
        auto opened = journal::open(plan.journal_directory, c.parent.journal_name, c.parent.recording_epoch,
                                    c.parent.journal_durable_bytes, journal::OpenMode::Verify, plan.audio_key);
        if (opened) {
            plan.continuation_journals[i].emplace(std::move(*opened));
        } else if (!opened.error().is_not_found()) {
            return std::unexpected(journal_failure(std::move(opened.error())));
        }
    }
    return {};
}

// The originals of the continuations whose cleanup is authorized, in chain
// order up to the first one that is not.
StepResult remove_continuation_originals(CleanupPlan& plan, const PassPacing& pacing) {
    // originals_cleared counts a finished prefix of the chain, so an error part way leaves it at
    // the last one done. With three continuations, the first already marked, the second removed
    // now and the third not authorized, it ends at 2.
    for (std::size_t i = 0; i < plan.continuations.size(); ++i) {
        const auto& c = plan.continuations[i];
        if (!c.cleanup_authorized) break;
        // Already marked, or already gone from disk.
        if (c.original_cleanup_complete || i >= plan.continuation_journals.size() || !plan.continuation_journals[i]) {
            plan.originals_cleared = i + 1;
            continue;
        }
        const journal::RecordingJournal& original = *plan.continuation_journals[i];
        if (!started_before(c.parent, plan.planned_at_ms)) {
            return std::unexpected(journal_failure(JournalKind::Mismatch));
        }
        // The open journal must be the file and the epoch that the row names; otherwise the walk
        // ends before this one is unlinked.
        if (original.path().filename() != c.parent.journal_name || original.identity() != c.parent.recording_epoch) {
            return std::unexpected(journal_failure(JournalKind::Mismatch));
        }
        // A journal in memory has no file, so it counts as cleared without a directory check, a
        // wait or an unlink.
        if (!original.in_memory()) {
            if (auto checked = journal_storage::check_private_directory(original.path().parent_path()); !checked) {
                return std::unexpected(journal_failure(std::move(checked.error())));
            }
            if (auto waited = pace(pacing); !waited) return waited;
            if (auto removed = remove_journal_file(original); !removed) {
                return std::unexpected(journal_failure(std::move(removed.error())));
            }
            plan.continuation_journals[i].reset();
        }
        plan.originals_cleared = i + 1;
    }
    return Step::Go;
}

// The journal the plan holds describes exactly the delivered row.
bool journal_matches_row(const journal::RecordingJournal& journal, const RecordingStreamState& row) {
    // The file is removed on the strength of this answer, so every part must hold. A journal of
    // 4096 bytes against a row that recorded 4000 does not match, even if epoch, name and cursors
    // agree.
    return row.delivery_phase == DeliveryPhase::Delivered && row.capture_phase == CapturePhase::Stopped &&
           row.journal_cleanup_pending && journal.identity() == row.recording_epoch &&
           journal.path().filename() == row.journal_name && journal.logical_length() == row.journal_durable_bytes &&
           same_lane(journal.cursor(journal::Lane::Microphone), row.microphone) &&
           same_lane(journal.cursor(journal::Lane::System), row.system);
}

std::expected<void, RuntimeError> remove_own_journal(CleanupPlan& plan) {
    const auto& row = plan.state;
    const journal::RecordingJournal& held = *plan.journal;
    if (!started_before(row, plan.planned_at_ms) || !journal_matches_row(held, row)) {
        return std::unexpected(journal_failure(JournalKind::Mismatch));
    }
    if (held.in_memory()) {
        plan.journal.reset();
        return {};
    }
    const auto directory = held.path().parent_path();
    const auto name = held.path().filename().string();
    if (auto checked = journal_storage::check_private_directory(directory); !checked) {
        return std::unexpected(journal_failure(std::move(checked.error())));
    }
    // The temporary upload files go first, while the journal still exists: if the finish stops
    // here, the next one finds the journal and does both steps again.
    if (auto swept = journal_storage::remove_stale_upload_temp_files(directory, name); !swept) {
        return std::unexpected(journal_failure(std::move(swept.error())));
    }
    if (auto checked = journal_storage::check_private_directory(directory); !checked) {
        return std::unexpected(journal_failure(std::move(checked.error())));
    }
    if (auto removed = remove_journal_file(held); !removed) {
        return std::unexpected(journal_failure(std::move(removed.error())));
    }
    // held refers into plan.journal and must not be used after this.
    plan.journal.reset();
    return {};
}

// The journal went away in an earlier finish that did not reach its commit:
// only what that finish may have left behind is swept.
std::expected<void, RuntimeError> sweep_after_earlier_removal(const CleanupPlan& plan) {
    const auto& row = plan.state;
    // With no journal left to compare, the row has to vouch for itself: it must be waiting for
    // cleanup, be delivered and carry a receipt that confirms the delivery.
    if (!started_before(row, plan.planned_at_ms) || !row.journal_cleanup_pending ||
        row.delivery_phase != DeliveryPhase::Delivered || !journal::receipt_confirms_delivery(row)) {
        return std::unexpected(journal_failure(JournalKind::Mismatch));
    }
    if (auto valid = journal_storage::validate_journal_name(row.journal_name); !valid) {
        return std::unexpected(journal_failure(std::move(valid.error())));
    }
    if (!has_journal_suffix(row.journal_name)) return std::unexpected(journal_failure(JournalKind::Unsafe));
    if (auto checked = journal_storage::check_private_directory(plan.journal_directory); !checked) {
        return std::unexpected(journal_failure(std::move(checked.error())));
    }
    if (auto swept = journal_storage::remove_stale_upload_temp_files(plan.journal_directory, row.journal_name);
        !swept) {
        return std::unexpected(journal_failure(std::move(swept.error())));
    }
    // The earlier finish may have unlinked the journal and died before its sync, so the removal is
    // made durable here, ahead of the commit.
    if (auto synced = journal_storage::sync_directory(plan.journal_directory); !synced) {
        return std::unexpected(journal_failure(std::move(synced.error())));
    }
    return {};
}

StepResult remove_local_audio(CleanupPlan& plan, const PassPacing& pacing) {
    // The journals are opened before the first one is removed, so one that cannot be read ends the
    // step with the others still on disk.
    if (auto opened = open_journals(plan); !opened) return std::unexpected(std::move(opened.error()));
    if (auto synced = sync_journal_directories(plan); !synced) {
        return std::unexpected(journal_failure(std::move(synced.error())));
    }
    if (!identity_holds(plan)) return Step::Wait;
    if (auto waited = pace(pacing); !waited) return waited;

    // The originals go before the recording's own journal, so a failure in the chain leaves that
    // journal for a later finish.
    if (auto walked = remove_continuation_originals(plan, pacing); !walked || *walked == Step::Wait) return walked;

    if (auto waited = pace(pacing); !waited) return waited;
    auto removed = plan.journal ? remove_own_journal(plan) : sweep_after_earlier_removal(plan);
    if (!removed) return std::unexpected(std::move(removed.error()));
    return Step::Go;
}

}  // namespace

std::expected<void, journal::JournalError> sync_journal_directories(const CleanupPlan& plan) {
    if (plan.journal) {
        if (auto synced = journal::sync_parent_directory(*plan.journal); !synced) return synced;
    }
    for (const auto& original : plan.continuation_journals) {
        if (!original) continue;
        if (auto synced = journal::sync_parent_directory(*original); !synced) return synced;
    }
    return {};
}

CleanupPlan finish_recording(CleanupPlan plan, const PassPacing& pacing) {
    // The marks start fresh, so a plan that is tried again carries none from before.
    // confirmed_answer is not cleared: once the service has confirmed, another try skips the
    // request.
    plan.outcome = kCleanupNothingRemoved;
    plan.journal_removed = false;
    plan.originals_cleared = 0;
    if (!identity_holds(plan)) return plan;

    if (!plan.confirmed_answer) {
        if (auto waited = pace(pacing); !waited) {
            plan.error = std::move(waited.error());
            return plan;
        }
        // The account may have changed during the wait. A missing transport also stops the finish
        // here, with no error set.
        if (!identity_holds(plan) || !plan.transport) return plan;
        auto head = plan.transport->inspect_session(session_reference(plan),
                                                    network::record_stream::InspectMode::VerifiedComplete);
        if (!head) {
            plan.error = RuntimeError::stream(std::move(head.error()));
            return plan;
        }
        // An unconfirmed session is not an error. The account is checked after the request too, so
        // the confirmation is not kept if the account changed while the service was answering.
        if (!confirms_completion(plan, *head) || !identity_holds(plan)) return plan;
        plan.confirmed_answer = confirmed_answer(*head);
    }

    auto removed = remove_local_audio(plan, pacing);
    if (!removed) {
        // Only a failure that counts_as_cleanup_failure accepts marks the cleanup as failed; the
        // error itself is kept in the plan either way.
        plan.outcome = counts_as_cleanup_failure(removed.error()) ? kCleanupFailed : kCleanupNothingRemoved;
        plan.error = std::move(removed.error());
        return plan;
    }
    if (*removed == Step::Wait) return plan;
    // The commit clears the row's cleanup flag from this mark.
    plan.journal_removed = true;
    plan.outcome = kCleanupCleaned;
    return plan;
}

void record_continuation_journal(ContinuationJournals& journals, std::string_view recording_id,
                                 std::string_view journal_name) {
    journals.emplace(std::string(recording_id), std::string(journal_name));
}

bool journal_referenced(const ContinuationJournals& journals, std::string_view recording_id,
                        std::string_view journal_name) {
    // Recording id and journal name are matched together, so the same name under another recording
    // does not count.
    return journals.contains(std::pair{std::string(recording_id), std::string(journal_name)});
}

// Hands the plan back, or drops it with nullopt when its journal is on record for this recording
// or when an activated continuation's parent fails the start time check.
std::optional<CleanupPlan> filter_plan(const ContinuationJournals& journals, CleanupPlan plan, std::int64_t now_ms) {
    if (journal_referenced(journals, plan.recording_id, plan.state.journal_name)) return std::nullopt;
    if (!continuations_eligible(plan.continuations, now_ms)) return std::nullopt;
    return plan;
}

bool continuations_eligible(const std::vector<store::recording_stream::RecordingContinuation>& continuations,
                            std::int64_t now_ms) {
    // Continuations are looked at in order up to the first that is not activated; those behind it
    // do not count. An empty list is eligible.
    for (const auto& c : continuations) {
        if (!c.activated) break;
        if (!started_before(c.parent, now_ms)) return false;
    }
    return true;
}

}  // namespace norvalis::recording::continuation
