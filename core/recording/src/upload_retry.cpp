/*
 * Carries a retry from request to a running delivery. handle_retry_upload drives retry_first_pass,
 * check_retry_journal and retry_second_pass through run_retry, then restart_delivery. A RetryPlan
 * links the steps: it holds copies of the row, account and key, so the file check needs nothing
 * from the shared core while the mutex is free, and the second pass can compare those copies with
 * what is held by then. The delivery and parked maps and the stored row are changed from the
 * second pass on, where the store is written before the new delivery replaces the old entry.
 */
#include "upload_retry.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "capture_requests.hpp"
#include "capture_session.hpp"
#include "delivery_failures.hpp"
#include "journal_guards.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/audio_key/encryption.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "recovery.hpp"
#include "runtime_rules.hpp"
#include "terminal_receipts.hpp"

namespace norvalis::recording {

namespace upload_retry_rules {

using journal::JournalError;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using JournalKind = JournalError::Kind;

// "v1:ab12" gives "ab12"; text without the prefix comes back whole. The result is a view into the
// argument, so it must not outlive it.
std::string_view without_version(std::string_view fingerprint) {
    return fingerprint.starts_with("v1:") ? fingerprint.substr(3) : fingerprint;
}

// The internal id of the held recording shown under `public_id`.
std::optional<std::string> held_recording(const RuntimeCore& core, std::string_view public_id) {
    // The maps are keyed by internal id and the public id is derived from it, so each key is
    // converted and compared in turn. The internal id is returned as a copy and stays valid when
    // the map entry is erased later.
    for (const auto& [id, delivery] : core.deliveries) {
        if (public_recording_id(id) == public_id) return id;
    }
    for (const auto& [id, row] : core.parked) {
        if (public_recording_id(id) == public_id) return id;
    }
    return std::nullopt;
}

// Two absent keys count as the same and one absent key as a change, so a row checked without a key
// is refused once a key has appeared.
bool same_audio_key(const std::optional<AudioKey>& a, const std::optional<AudioKey>& b) {
    if (!a || !b) return !a && !b;
    return audio_key::same_key(*a, *b);
}

// Another retry of this account was accepted and has not ended yet.
bool retry_in_progress(const RuntimeCore& core, std::string_view recording_id, const HostedIdentity& account) {
    const auto found = core.deliveries.find(recording_id);
    // A delivery without a retry request holds an empty optional, which never equals an account,
    // so it falls through to the pending check.
    if (found != core.deliveries.end() && found->second.retry_request == account) return true;
    return upload_retry_pending(core, recording_id);
}

// Reduces the row's stored lane cursor to the two values the journal needs to find its place.
journal::LaneCursor lane_of(const store::recording_stream::RecordingLaneCursor& lane) {
    return {lane.next_sequence, lane.sample_cursor};
}

// The journal the check found unusable blocks (or, for its key, parks) the
// row; the delivery, if any, goes.
RuntimeError block_after_check(RuntimeCore& core, const RecordingStreamState& row, const JournalError& failure) {
    // The caller passes its own copy of the row, because parking and erasing change the maps in
    // which the held row lives.
    const auto word = retry_failure_word(failure, row);
    if (!word) {
        park_blocked_for_audio_key(core, row, failure.kind);
        core.deliveries.erase(row.recording_id);
        return RuntimeError::journal(failure);
    }
    // The delivery is dropped only after the block has succeeded. If it fails, that error is
    // answered and the delivery stays in the map.
    if (auto blocked = block_with_recovery_failure(core, row, *word); !blocked) return blocked.error();
    core.deliveries.erase(row.recording_id);
    return RuntimeError::not_active();
}

// The mutex covers only the look at the core; it is released before the flag is set and the engine
// thread is woken.
void ask_for_key_recovery(RecordingRuntime& runtime) {
    bool needed = false;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        needed = recovery_target(runtime.core, false).has_value();
    }
    if (!needed) return;
    runtime.recovery.key_recovery_needed = true;
    notify_state_changed(*runtime.engine_signal);
}

// The capture session delivers the retried recording; it is asked to try
// at once rather than after its back-off.
std::expected<void, RuntimeError> restart_delivery(RecordingRuntime& runtime, const RecordingStreamState& state) {
    // The second pass has already put the new delivery in the map, so a failed start does not undo
    // the accepted retry. The failure is recorded on the stream as well as returned to the caller.
    if (auto started = resume_or_start_capture_session(runtime, state); !started) {
        (void)fail_stream_with_error(runtime, state.recording_id, nullptr, FailureStage::Recovery, started.error());
        return started;
    }
    std::lock_guard sessions(runtime.capture.sessions_mutex);
    // The session is looked up again under its own mutex and may be absent from the map, in which
    // case there is nothing to hurry along.
    if (auto found = runtime.capture.sessions.find(state.recording_id); found != runtime.capture.sessions.end()) {
        request_retry_now(*found->second);
    }
    return {};
}

// The plan is passed on as mutable: the check stores its result in it and the second pass moves
// the journal out of it, so a plan serves one request only.
std::expected<void, RuntimeError> run_retry(RecordingRuntime& runtime, std::string_view recording_id,
                                            std::string_view account_scope_fingerprint, bool& account_kept) {
    auto plan = retry_first_pass(runtime, recording_id, account_scope_fingerprint, &account_kept);
    if (!plan) return std::unexpected(std::move(plan.error()));
    check_retry_journal(*plan);
    auto state = retry_second_pass(runtime, *plan);
    if (!state) return std::unexpected(std::move(state.error()));
    return restart_delivery(runtime, *state);
}

}  // namespace upload_retry_rules

// Each result is stored on the row and later read as the reason for the block. An empty result
// tells block_after_check to park the row instead.
std::optional<std::string> retry_failure_word(const journal::JournalError& error, const RecordingStreamState& row) {
    using JournalKind = journal::JournalError::Kind;
    switch (error.kind) {
        case JournalKind::Io:
            if (error.is_not_found()) return "missing_durable_audio";
            return derive_permanent_failure_code(row);
        case JournalKind::MemoryLimit: return derive_permanent_failure_code(row);
        case JournalKind::Frame:
        case JournalKind::Corrupt: return "corrupt_audio";
        case JournalKind::Unsafe: return "unsafe_audio";
        case JournalKind::Truncated: return "missing_durable_audio";
        case JournalKind::Mismatch: return "invalid_receipt";
        case JournalKind::KeyMissing:
        case JournalKind::Crypto: return std::nullopt;
    }
    // Reached only by a kind outside the listed ones. The switch has no default, so a compiler can
    // warn when a new kind is added without a case.
    return derive_permanent_failure_code(row);
}

std::expected<RetryPlan, RuntimeError> retry_first_pass(RecordingRuntime& runtime, std::string_view recording_id,
                                                        std::string_view account_scope_fingerprint,
                                                        bool* account_kept) {
    using namespace upload_retry_rules;
    if (runtime.closed) return std::unexpected(RuntimeError::unavailable());
    std::lock_guard lock(runtime.runtime_mutex);
    RuntimeCore& core = runtime.core;

    auto account = current_hosted_identity(core);
    if (!account || without_version(account->scope_fingerprint) != account_scope_fingerprint) {
        return std::unexpected(RuntimeError::authorization_changed());
    }
    // Set as soon as the account matches and before any later refusal, so that handle_retry_upload
    // looks for key recovery even when the recording itself is turned down.
    if (account_kept != nullptr) *account_kept = true;

    const auto id = held_recording(core, recording_id);
    if (!id) return std::unexpected(RuntimeError::not_active());
    const RecordingStreamState* found = core.find_stream_state(*id);
    if (found == nullptr) return std::unexpected(RuntimeError::not_active());
    // A row not yet bound to an account passes here for whichever account is signed in; a bound
    // row must match in both id and full fingerprint, prefix included.
    if (!is_unbound_stream(*found) && (found->hosted_account_id != account->account_id ||
                                       found->hosted_scope_fingerprint != account->scope_fingerprint)) {
        return std::unexpected(RuntimeError::authorization_changed());
    }

    RetryPlan plan;
    const auto delivery = core.deliveries.find(*id);
    const bool delivering = delivery != core.deliveries.end();
    // A kept request is looked at first because it names its account. Only without one do the
    // pending check and then the manual-retry rule decide.
    if (delivering && delivery->second.retry_request) {
        if (*delivery->second.retry_request != *account) return std::unexpected(RuntimeError::authorization_changed());
        plan.already_retried = true;
    } else if (upload_retry_pending(core, *id)) {
        plan.already_retried = true;
    } else if (!needs_manual_retry(*found)) {
        return std::unexpected(RuntimeError::not_active());
    }

    plan.recording_id = *id;
    plan.found = *found;
    // The account is moved out here, so the comparisons that read it have to stay above this line.
    plan.account = std::move(*account);
    plan.audio_key = core.encryption.key_slot.key;
    plan.directory = std::filesystem::path(core.storage_directory.value_or(std::string()));
    // While capture is still running the journal is not lent, even if the delivery has it open.
    plan.held_journal = delivering && delivery->second.state.capture_phase == CapturePhase::Stopped &&
                        delivery->second.journal.has_value();
    return plan;
}

void check_retry_journal(RetryPlan& plan) {
    // Leaves `checked` false. If the earlier retry has ended by the time of the second pass, that
    // pass finds no checked journal and answers NotActive.
    if (plan.already_retried) return;
    plan.checked = true;
    // `check` stays empty for a held journal; the second pass reads the journal from the delivery
    // instead.
    if (plan.held_journal) return;
    const RecordingStreamState& row = plan.found;
    auto opened = journal::open_existing(plan.directory, row.journal_name, row.recording_epoch,
                                         row.journal_durable_bytes, plan.audio_key);
    if (!opened) {
        plan.check = std::move(opened.error());
        return;
    }
    // With 3000 durable bytes in the row and 4096 in the journal, the last 1096 are not vouched
    // for by the row, so they are synced before the journal is accepted. With equal lengths the
    // sync is skipped.
    if (opened->logical_length() > row.journal_durable_bytes) {
        if (auto synced = opened->sync(); !synced) {
            plan.check = std::move(synced.error());
            return;
        }
    }
    plan.check = std::move(*opened);
}

std::expected<RecordingStreamState, RuntimeError> retry_second_pass(RecordingRuntime& runtime, RetryPlan& plan) {
    using namespace upload_retry_rules;
    if (runtime.closed) return std::unexpected(RuntimeError::unavailable());
    std::lock_guard lock(runtime.runtime_mutex);
    RuntimeCore& core = runtime.core;
    // Refers to the plan's string and not to a map key, so it stays valid when entries are erased
    // or replaced below.
    const std::string& id = plan.recording_id;

    const auto account = current_hosted_identity(core);
    // A missing account compares unequal to the plan's, so signing out during the check also ends
    // here and `account` can be dereferenced afterwards.
    if (account != plan.account) return std::unexpected(RuntimeError::authorization_changed());
    // Has to come before the comparison with the first pass's row. A retry accepted in the
    // meantime has changed that row, and the comparison would answer NotActive for a recording
    // that is in fact being retried.
    if (retry_in_progress(core, id, *account)) {
        const RecordingStreamState* held = core.find_stream_state(id);
        if (held == nullptr) return std::unexpected(RuntimeError::not_active());
        return *held;
    }

    const RecordingStreamState* held = core.find_stream_state(id);
    if (held == nullptr || *held != plan.found || core.store == nullptr) {
        return std::unexpected(RuntimeError::not_active());
    }
    auto stored = store::recording_stream::load_recording_stream(*core.store, id);
    if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
    // The stored row must agree as well, so a recording that exists only in memory is refused
    // here.
    if (!*stored || **stored != plan.found) return std::unexpected(RuntimeError::not_active());
    if (!needs_manual_retry(*held) || !same_audio_key(core.encryption.key_slot.key, plan.audio_key) || !plan.checked) {
        return std::unexpected(RuntimeError::not_active());
    }
    // A copy, because the steps below change the maps and `held` may then point at an entry that
    // is gone.
    RecordingStreamState row = *held;

    // The journal to go on with: the one the check opened, or the one the
    // delivery still holds open.
    auto delivery = core.deliveries.find(id);
    journal::RecordingJournal* checked = nullptr;
    if (plan.held_journal) {
        // The journal was only noted in the first pass. The delivery may have closed it or ended
        // since, so both are tested again before it is used.
        if (delivery == core.deliveries.end() || !delivery->second.journal) {
            return std::unexpected(RuntimeError::not_active());
        }
        checked = &*delivery->second.journal;
    } else if (auto* failure = std::get_if<journal::JournalError>(&plan.check)) {
        return std::unexpected(block_after_check(core, row, *failure));
    } else {
        checked = std::get_if<journal::RecordingJournal>(&plan.check);
        if (checked == nullptr) return std::unexpected(RuntimeError::not_active());
    }
    if (auto synced = journal::sync_parent_directory(*checked); !synced) {
        return std::unexpected(block_after_check(core, row, synced.error()));
    }
    // The cursors come from the stored row, so the new attempt goes on from the last recorded
    // position of each lane and does not start over.
    const journal::LaneCursors cursors{lane_of(row.microphone), lane_of(row.system)};
    auto offset = checked->locate_lane_offsets(cursors.microphone, cursors.system);
    if (!offset) {
        if (auto blocked = block_invalid_acknowledgment_cursor(core, row); !blocked) {
            return std::unexpected(std::move(blocked.error()));
        }
        core.deliveries.erase(id);
        return std::unexpected(RuntimeError::not_active());
    }

    // A fresh upload attempt. An unbound recording follows the account
    // that retries it: a calendar event of another account is let go.
    const std::uint64_t now = wall_now_ms(runtime);
    if (is_unbound_stream(row) && row.calendar_account_id && *row.calendar_account_id != account->account_id) {
        auto revoked =
            store::recording_stream::revoke_calendar_association(*core.store, id, *row.calendar_account_id, now);
        if (!revoked) return std::unexpected(RuntimeError::store(std::move(revoked.error())));
        row = std::move(*revoked);
        // The held copy has to follow the store at once. If the attempt fails further down and the
        // two differed, the next retry would be refused by the comparison of held and stored
        // state.
        if (delivery != core.deliveries.end()) {
            delivery->second.state = row;
        } else if (auto parked = core.parked.find(id); parked != core.parked.end()) {
            parked->second = row;
        }
    }

    DeliveryState fresh;
    fresh.state = row;
    // Moving the journal leaves the old delivery's optional filled with a moved-from object. Each
    // failing return after this line must call give_back, and success replaces that delivery.
    fresh.journal.emplace(plan.held_journal ? std::move(*delivery->second.journal)
                                            : std::move(std::get<journal::RecordingJournal>(plan.check)));
    fresh.resume_cursors = cursors;
    fresh.last_cursors = cursors;
    fresh.journal_read_offset = *offset;
    const auto give_back = [&] {
        // The held delivery keeps its journal when the attempt cannot begin.
        if (plan.held_journal) delivery->second.journal = std::move(fresh.journal);
    };
    if (row.upload_recovery_attempted) {
        if (auto begun = begin_upload_recovery(fresh, *core.store, *account, now); !begun) {
            give_back();
            return std::unexpected(std::move(begun.error()));
        }
    } else {
        // Built as a separate row so that nothing held in memory shows the new phase until the
        // save has succeeded.
        RecordingStreamState next = row;
        next.delivery_phase = DeliveryPhase::CreatingStream;
        next.recovery_failure.reset();
        // Keeps the timestamp from running backwards: with 5000 stored and a clock at 4800 it
        // stays 5000.
        next.updated_at_ms = std::max(next.updated_at_ms, now);
        if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
            give_back();
            return std::unexpected(RuntimeError::store(std::move(saved.error())));
        }
        fresh.state = std::move(next);
    }
    // Counted only after the attempt has been begun or saved, so refused retries do not raise the
    // number.
    fresh.upload_retry_context = audio_key::diagnostics::process_diagnostics().count_current(
        audio_key::diagnostics::EncryptionEvent::UploadRetryAttempt);
    // Copied out first, since the next line moves the delivery into the map.
    RecordingStreamState accepted = fresh.state;
    core.deliveries.insert_or_assign(id, std::move(fresh));
    // The recording is now a delivery; leaving the parked entry would keep a second, outdated row
    // for the same id.
    core.parked.erase(id);
    return accepted;
}

std::expected<void, RuntimeError> handle_retry_upload(RecordingRuntime& runtime, std::string_view recording_id,
                                                      std::string_view account_scope_fingerprint) {
    bool account_kept = false;
    auto answer = upload_retry_rules::run_retry(runtime, recording_id, account_scope_fingerprint, account_kept);
    if (!answer && account_kept) upload_retry_rules::ask_for_key_recovery(runtime);
    return answer;
}

}  // namespace norvalis::recording
