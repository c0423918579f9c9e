/*
 * Decides what a recording's delivery does next and, when a stream is to be opened, builds the
 * plan for it. reconcile_receipts first completes a pending hand-over to a continuation, then
 * holds the stored row against the signed-in identity, and only then builds a plan and saves the
 * CreatingStream phase. An empty plan means there is nothing to open in this pass. The store is
 * written before the entry in core.deliveries, so a failed write leaves the entry's row as it was.
 */
#include "reconcile_receipts.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "capture_requests.hpp"
#include "delivery_failures.hpp"
#include "journal.hpp"
#include "journal_storage.hpp"
#include "norvalis/store/recording_continuation.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/rfc3339_millis.hpp"
#include "runtime_rules.hpp"

namespace norvalis::recording {

namespace {
namespace reconcile_steps {

using journal::JournalError;
using journal::LaneCursor;
using journal::RecordingJournal;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingContinuation;

using Plan = std::unique_ptr<OpenPlan>;
using Reconciled = std::expected<Plan, RuntimeError>;

constexpr std::uint64_t kSamplesPerSecond = 24000;
constexpr std::uint64_t kCopyRound = 256;  // frames per round of the child's copy

DeliveryState* find_entry(RuntimeCore& core, std::string_view recording_id) {
    auto found = core.deliveries.find(recording_id);
    return found == core.deliveries.end() ? nullptr : &found->second;
}

// Cancels the live session, keeping what its connection measured.
void drop_live_session(DeliveryState& delivery) {
    // The metrics have to be read before the session is released, as the entry keeps no other copy
    // of them.
    if (!delivery.live_session) return;
    delivery.connection_metrics = delivery.live_session->connection_metrics();
    delivery.live_session->cancel_session();
    delivery.live_session.reset();
}

// A missing journal and an empty one both give 0, and the callers treat them alike.
std::uint64_t entry_journal_length(const DeliveryState& delivery) {
    return delivery.journal ? delivery.journal->logical_length() : 0;
}

// Saves `next` with the time moved to now and makes it the entry's state.
std::expected<void, RuntimeError> save_with_now(RuntimeCore& core, DeliveryState& delivery, RecordingStreamState next,
                                                std::uint64_t now_ms) {
    // The time never moves backwards: when the clock was set back, the row keeps its later stamp.
    next.updated_at_ms = std::max(next.updated_at_ms, now_ms);
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    // Reached only once the store has taken the row, so memory never runs ahead of what a restart
    // would load.
    delivery.state = std::move(next);
    return {};
}

std::expected<void, RuntimeError> set_waiting_for_auth(RuntimeCore& core, DeliveryState& delivery,
                                                       std::uint64_t now_ms) {
    // Passes repeated while nobody usable is signed in write nothing to the store.
    if (delivery.state.delivery_phase == DeliveryPhase::WaitingForAuth) return {};
    RecordingStreamState next = delivery.state;
    next.delivery_phase = DeliveryPhase::WaitingForAuth;
    return save_with_now(core, delivery, std::move(next), now_ms);
}

// Ends a pass that only wrote a row: the write's error if there was one, else the empty plan.
Reconciled idle_after(std::expected<void, RuntimeError> written) {
    if (!written) return std::unexpected(std::move(written.error()));
    return Plan{};
}

// The account generation is left out on purpose of this test, so a new generation alone does not
// count as another identity here.
bool same_account_and_scope(const HostedIdentity& a, const HostedIdentity& b) {
    return a.account_id == b.account_id && a.scope_fingerprint == b.scope_fingerprint;
}

// True for a stopped recording in Finalizing whose whole journal is durable, while no end call,
// terminal receipt, journal cleanup or upload retry has been recorded for it. identity_usable
// relies on this to let another account take the recording over.
bool receipt_cleanup_deferred(const DeliveryState& delivery) {
    const RecordingStreamState& s = delivery.state;
    if (!capture_stopped(s) || s.delivery_phase != DeliveryPhase::Finalizing || s.stream_end_called_at ||
        s.terminal_receipt_json || s.journal_cleanup_pending || s.upload_recovery_attempted ||
        s.upload_as_new_meeting || delivery.upload_retry_context.has_value() || s.journal_durable_bytes == 0 ||
        s.journal_durable_bytes != entry_journal_length(delivery)) {
        return false;
    }
    // No failure at all qualifies. A recorded one does so only with the "v1:t:" prefix, the audio
    // stage and attempt 0; a code that cannot be parsed does not.
    if (!s.recovery_failure) return true;
    if (!s.recovery_failure->starts_with("v1:t:")) return false;
    const auto code = parse_delivery_failure_code(*s.recovery_failure);
    return code && code->stage == FailureStage::Audio && code->attempt == 0;
}

// Says whether this identity may go on with the recording at all; follow_identity then moves the
// row to it. A recording still capturing passes the first test whatever its binding, because that
// test looks at stopped ones only.
bool identity_usable(const DeliveryState& delivery, const HostedIdentity& identity) {
    const RecordingStreamState& s = delivery.state;
    const bool same_binding =
        s.hosted_account_id == identity.account_id && s.hosted_scope_fingerprint == identity.scope_fingerprint;
    if (capture_stopped(s) && s.hosted_account_id && !same_binding) {
        // Only a deferred cleanup of another account's recording is taken
        // over (revoked below); a new scope of the same account waits.
        if (!receipt_cleanup_deferred(delivery) || *s.hosted_account_id == identity.account_id) return false;
    }
    // A blocked row may change its binding only while its failure code stands at attempt 0. A
    // missing or unreadable code counts as a later attempt, so it needs the same account and
    // scope.
    if (awaits_upload_retry(s) || is_auth_block(s)) {
        const auto code = s.recovery_failure ? parse_delivery_failure_code(*s.recovery_failure) : std::nullopt;
        if (!(code && code->attempt == 0) && !same_binding) return false;
    }
    return true;
}

// Makes the row follow the signed-in identity.
std::expected<void, RuntimeError> follow_identity(RuntimeCore& core, DeliveryState& delivery,
                                                  const HostedIdentity& identity, std::uint64_t now_ms) {
    // A reference to the entry's own row, so it reads the new values as soon as one of the
    // branches assigns the state; each branch returns right after that.
    const RecordingStreamState& s = delivery.state;
    // The account decides when one is stored, and the scope only when none is. The same account
    // with a new scope is therefore not another account, and a row with neither has nothing to
    // revoke.
    const bool other_account =
        s.hosted_account_id ? *s.hosted_account_id != identity.account_id
                            : s.hosted_scope_fingerprint && *s.hosted_scope_fingerprint != identity.scope_fingerprint;
    if (other_account) {
        drop_live_session(delivery);
        auto revoked = store::recording_stream::revoke_hosted_identity(
            *core.store, s.recording_id, s.hosted_scope_fingerprint.value_or(std::string()),
            s.hosted_account_generation.value_or(0), now_ms);
        if (!revoked) return std::unexpected(RuntimeError::store(std::move(revoked.error())));
        delivery.state = std::move(*revoked);
        // These positions were reached under the revoked identity; the next session has to send
        // the journal from its beginning.
        delivery.resume_cursors = {};
        delivery.journal_read_offset = 0;
        delivery.session_identity.reset();
        delivery.retry_request.reset();
        return {};
    }
    // The hosted account may still match while the calendar link belongs to someone else; only
    // that link is dropped then, and the live session is left alone.
    if (s.calendar_account_id && *s.calendar_account_id != identity.account_id) {
        auto revoked = store::recording_stream::revoke_calendar_association(*core.store, s.recording_id,
                                                                            *s.calendar_account_id, now_ms);
        if (!revoked) return std::unexpected(RuntimeError::store(std::move(revoked.error())));
        delivery.state = std::move(*revoked);
        return {};
    }
    if (!s.meeting_id && !s.upload_as_new_meeting) return {};
    if (s.hosted_account_id == identity.account_id && s.hosted_scope_fingerprint == identity.scope_fingerprint &&
        s.hosted_account_generation == identity.account_generation) {
        return {};
    }
    // Nothing is bound that could move.
    if (!s.hosted_account_id || !s.hosted_scope_fingerprint || !s.hosted_account_generation) return {};
    // A different account has already returned above, so the stored account is the signed-in one
    // and only the scope and the generation move.
    drop_live_session(delivery);
    auto rebound = store::recording_stream::rebind_hosted_authority(
        *core.store, s.recording_id, *s.hosted_account_id, *s.hosted_scope_fingerprint, *s.hosted_account_generation,
        identity.scope_fingerprint, identity.account_generation, now_ms);
    if (!rebound) return std::unexpected(RuntimeError::store(std::move(rebound.error())));
    delivery.state = std::move(*rebound);
    return {};
}

// Only reads the core and the entry, and copies what the plan needs. Call it after
// follow_identity, or the plan would carry the session and meeting of the binding before.
Plan build_plan(const RuntimeCore& core, const DeliveryState& delivery, const HostedIdentity& identity,
                const std::optional<RecordingContinuation>& latest) {
    const RecordingStreamState& s = delivery.state;
    auto plan = std::make_unique<OpenPlan>();
    network::record_stream::StreamStartRecord& start = plan->start;
    start.endpoint = core.hosted.sessions_endpoint;
    start.idempotency_key = s.create_idempotency_key;
    start.recording_epoch = s.recording_epoch;
    start.recording_started_at = s.recording_started_at;
    start.title = s.title;
    start.record_source = std::string(kRecordSource);
    start.device_platform = s.device_platform;
    if (s.calendar_event_id && s.calendar_occurrence_start) {
        start.calendar_occurrence = network::record_audio_streaming_contract::AudioStreamCalendarOccurrenceReference{
            *s.calendar_event_id, *s.calendar_occurrence_start};
    }
    // The two ids travel together or not at all; without both, the start asks for a new session
    // under the idempotency key.
    if (s.stream_session_id && s.meeting_id) {
        start.existing_session_id = s.stream_session_id;
        start.existing_meeting_id = s.meeting_id;
    }
    // Names the parent session only while the row is the child of the latest continuation. The
    // epoch comparison keeps the link off a row that belongs to another part of the recording.
    if (latest && latest->activated && latest->child_epoch == s.recording_epoch) {
        start.continuation_of_session_id = latest->parent.stream_session_id;
    }
    start.identity = {identity.account_generation, identity.scope_fingerprint, identity.account_id};
    start.delivery_route = 1;
    start.file_mode = capture_stopped(s);
    start.supports_inactivity_continuation = true;

    // A target for ending the session exists only when the capture has stopped, its end time is
    // known and a session was created earlier. The expected cursors are the lanes' last positions.
    if (capture_stopped(s) && s.stream_session_id && s.meeting_id && s.recording_ended_at) {
        network::record_stream::SessionReference target;
        target.endpoint = start.endpoint;
        target.session_id = *s.stream_session_id;
        target.meeting_id = *s.meeting_id;
        target.recording_epoch = s.recording_epoch;
        target.recording_ended_at = s.recording_ended_at;
        target.identity = start.identity;
        const journal::LaneCursors& last = delivery.last_cursors;
        target.expected_cursors.microphone = {last.microphone.next_sequence, last.microphone.sample_cursor};
        target.expected_cursors.system = {last.system.next_sequence, last.system.sample_cursor};
        plan->end_target = std::move(target);
    }
    plan->identity = identity;
    plan->recording_id = s.recording_id;
    plan->credentials = core.hosted.credentials;
    plan->transport = core.hosted.transport;
    return plan;
}

// --- The hand-over to a continuation

// The lane's position at the first frame boundary at or after `origin`
// (the lane's end when its audio ends before it).
LaneCursor cursor_from(const journal::LaneIndex& index, std::uint64_t origin) {
    // A continuation from sample 0 takes the whole lane, starting with its first frame.
    if (origin == 0) return {};
    // With frames ending at 480, 960 and 1440, an origin of 960 gives sequence 2 and cursor 960.
    // An origin of 1000 falls inside the third frame and gives sequence 3 and cursor 1440, so a
    // frame is never split.
    const auto at = std::ranges::lower_bound(index, origin, {}, &journal::LaneIndexEntry::sample_end);
    if (at == index.end()) {
        return index.empty() ? LaneCursor{} : LaneCursor{index.size(), index.back().sample_end};
    }
    return {static_cast<std::uint64_t>(at - index.begin()) + 1, at->sample_end};
}

std::expected<RecordingJournal, JournalError> memory_child(const std::filesystem::path& directory,
                                                           const RecordingJournal& parent,
                                                           const RecordingContinuation& continuation) {
    auto child = journal::create_memory(directory, continuation.child_journal_name, continuation.child_epoch);
    // A memory parent's payloads are shared with the child, never copied.
    if (child && parent.in_memory()) child->storage() = journal_backing::ContinuationStorage{};
    return child;
}

// Opens the child's journal when an earlier attempt left one, else creates it in the same form as
// the parent: in memory for a memory parent, sealed for a sealed one.
std::expected<RecordingJournal, JournalError> child_journal(const RuntimeCore& core, const RecordingJournal& parent,
                                                            const RecordingContinuation& continuation) {
    const std::filesystem::path directory(core.storage_directory.value_or(std::string()));
    if (parent.in_memory()) return memory_child(directory, parent, continuation);
    auto opened = journal::open_existing(directory, continuation.child_journal_name, continuation.child_epoch,
                                         continuation.prepared_bytes, core.encryption.key_slot.key);
    // Only a child with no prepared bytes may be created anew. Once a length was saved for it, a
    // missing file is an error, as an empty replacement would hide the loss of that audio.
    if (opened || !opened.error().is_not_found() || continuation.prepared_bytes != 0) return opened;
    if (core.volatile_store) return memory_child(directory, parent, continuation);
    std::optional<audio_encryption::AudioKey> key;
    if (parent.sealed()) {
        // Fails rather than writing a sealed parent's audio into a plain file.
        if (!core.encryption.key_slot.key) return std::unexpected(JournalError::of(JournalError::Kind::KeyMissing));
        key = core.encryption.key_slot.key;
    }
    auto created =
        journal::create(directory, continuation.child_journal_name, continuation.child_epoch, std::move(key));
    if (!created) return created;
    // Makes the new file's directory entry durable before the store records any length for it.
    if (auto synced = journal_storage::sync_directory(directory); !synced) return std::unexpected(synced.error());
    return created;
}

// Copies the parent's audio from the continuation's origin into the child
// and makes it durable; the child's durable length.
std::expected<std::uint64_t, JournalError> fill_child(RecordingJournal& parent, RecordingJournal& child,
                                                      std::uint64_t origin) {
    const LaneCursor microphone = cursor_from(parent.lane_index(journal::Lane::Microphone), origin);
    const LaneCursor system = cursor_from(parent.lane_index(journal::Lane::System), origin);
    auto lowest = parent.lowest_pending_sample_cursor(microphone, system);
    if (!lowest) return std::unexpected(lowest.error());
    // The lanes must start the child exactly at the origin its start time is
    // computed from (a parent without audio after it has nothing to start).
    const bool pending =
        microphone != parent.cursor(journal::Lane::Microphone) || system != parent.cursor(journal::Lane::System);
    // When both lanes already stand at the parent's end there is nothing to copy, and the origin
    // is not compared.
    if (pending && *lowest != origin) return std::unexpected(JournalError::corrupt());
    // In rounds, so that a long recording is never read into memory whole.
    while (true) {
        const std::uint64_t held = child.logical_length();
        auto copied = journal::copy_into_continuation(parent, microphone, system, child, kCopyRound);
        if (!copied) return std::unexpected(copied.error());
        if (*copied) break;
        // The start cursors are the same in every round, so the child's growth is the sign of
        // progress. A round that is not the last yet added nothing would otherwise repeat forever.
        if (child.logical_length() == held) return std::unexpected(JournalError::corrupt());
    }
    return child.sync();
}

// Moves the entry from the stopped parent to its continuation. The order matters: the child's
// audio is made durable, its length saved, the child's row activated in the store, and only then
// is the entry switched. A failure before the switch leaves the entry on the parent, and the
// continuation can be tried again while it is not activated.
std::expected<void, RuntimeError> hand_over(RuntimeCore& core, std::string_view recording_id,
                                            RecordingContinuation continuation, std::uint64_t now_ms) {
    DeliveryState* delivery = find_entry(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    const RecordingStreamState& parent = delivery->state;
    // The entry must still be the very part the continuation was prepared from, stopped, without a
    // terminal receipt and with its journal at hand.
    if (parent.recording_epoch != continuation.parent.recording_epoch ||
        parent.journal_name != continuation.parent.journal_name || !capture_stopped(parent) ||
        parent.terminal_receipt_json || !delivery->journal) {
        return std::unexpected(RuntimeError::not_active());
    }

    auto child = child_journal(core, *delivery->journal, continuation);
    if (!child) return std::unexpected(RuntimeError::journal(child.error()));
    auto durable = fill_child(*delivery->journal, *child, continuation.sample_origin);
    if (!durable) return std::unexpected(RuntimeError::journal(durable.error()));

    // Saved ahead of the activation, so that a repeated attempt opens the child with this length
    // instead of creating it again.
    continuation.prepared_bytes = *durable;
    if (auto put = store::recording_stream::put_continuation(*core.store, continuation); !put) {
        return std::unexpected(RuntimeError::store(std::move(put.error())));
    }

    auto started_at = continued_start_time(continuation.parent.recording_started_at, continuation.sample_origin);
    if (!started_at) return std::unexpected(RuntimeError::not_active());
    // The title is built from the first parent's, so a third part does not collect the suffix
    // twice. Without an earlier continuation this one's parent supplies it.
    auto first = store::recording_stream::load_first_continuation(*core.store, recording_id);
    if (!first) return std::unexpected(RuntimeError::store(std::move(first.error())));
    const std::optional<std::string>& base = *first ? (*first)->parent.title : continuation.parent.title;

    // Starts from the parent's row as the continuation recorded it, not from the entry's. Fields
    // not set below, such as the recording's end time, carry over to the child.
    RecordingStreamState row = continuation.parent;
    row.recording_epoch = continuation.child_epoch;
    row.journal_name = continuation.child_journal_name;
    row.create_idempotency_key = continuation.child_create_key;
    row.recording_started_at = std::move(*started_at);
    row.title = continued_title(base);
    // With the session, meeting and binding cleared, the next pass creates a stream of the child's
    // own under its own create key.
    row.delivery_phase = DeliveryPhase::CreatingStream;
    row.meeting_id.reset();
    row.stream_session_id.reset();
    row.stream_created_at.reset();
    row.stream_end_called_at.reset();
    row.hosted_account_id.reset();
    row.hosted_scope_fingerprint.reset();
    row.hosted_account_generation.reset();
    row.calendar_account_id.reset();
    row.calendar_event_id.reset();
    row.calendar_occurrence_start.reset();
    row.recovery_failure.reset();
    row.microphone = {};
    row.system = {};
    row.journal_durable_bytes = *durable;
    row.journal_cleanup_pending = false;
    row.updated_at_ms = std::max(continuation.parent.updated_at_ms, now_ms);
    // The last step that can fail; up to here the entry's session, row and journal are untouched.
    if (auto activated = store::recording_stream::activate_continuation(*core.store, continuation, row); !activated) {
        return std::unexpected(RuntimeError::store(std::move(activated.error())));
    }

    drop_live_session(*delivery);
    // The name `parent` refers to this same state, so from here on it reads the child's row.
    delivery->state = std::move(row);
    delivery->journal = std::move(*child);
    delivery->session_identity.reset();
    delivery->retry_request.reset();
    delivery->resume_cursors = {};
    // Reading starts over, because the old offset and cursors counted positions in the parent's
    // journal.
    delivery->journal_read_offset = 0;
    delivery->upload_retry_context.reset();
    delivery->stopped_reconciled = false;
    return {};
}

}  // namespace reconcile_steps
}  // namespace

std::string continued_title(const std::optional<std::string>& base) {
    // Only a missing title falls back to the default; an empty one stays empty and the result is
    // the bare suffix.
    std::string_view text = base ? std::string_view(*base) : kDefaultRecordingTitle;
    if (text.size() > kContinuedTitleBaseBytes) {
        text = text.substr(0, kContinuedTitleBaseBytes);
        // The cut counts bytes and can land inside a character; the part of it that remains is
        // dropped too.
        text = text.substr(0, support::valid_utf8_prefix_length(text));
    }
    std::string title(text);
    title += kContinuedTitleSuffix;
    return title;
}

// Gives the parent's start time moved on by the offset's duration, or nothing when the time cannot
// be parsed or the sum does not fit.
std::optional<std::string> continued_start_time(std::string_view parent_started_at, std::uint64_t sample_offset) {
    const auto started = support::parse_rfc3339_millis(parent_started_at);
    if (!started) return std::nullopt;
    if (sample_offset > std::numeric_limits<std::uint64_t>::max() / 1000) return std::nullopt;
    // Multiplying first keeps the milliseconds: 36000 samples give 1500 ms, and 100 samples give 4
    // ms where dividing first would give 0. The check above keeps the product from wrapping.
    const std::uint64_t offset_ms = sample_offset * 1000 / reconcile_steps::kSamplesPerSecond;
    if (offset_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    std::int64_t at = 0;
    if (__builtin_add_overflow(*started, static_cast<std::int64_t>(offset_ms), &at)) return std::nullopt;
    return support::format_rfc3339_millis(at);
}

bool has_retry_request(const RuntimeCore& core, std::string_view recording_id) {
    const auto found = core.deliveries.find(recording_id);
    return found != core.deliveries.end() && found->second.retry_request.has_value();
}

std::expected<std::unique_ptr<OpenPlan>, RuntimeError> reconcile_receipts(RuntimeCore& core,
                                                                          std::string_view recording_id,
                                                                          std::uint64_t now_ms) {
    using namespace reconcile_steps;
    // With a session running there is nothing to open, and the store is not even read.
    if (const DeliveryState* live = find_entry(core, recording_id); live != nullptr && live->live_session) {
        return Plan{};
    }

    auto latest = store::recording_stream::load_latest_continuation(*core.store, recording_id);
    if (!latest) return std::unexpected(RuntimeError::store(std::move(latest.error())));
    // The hand-over takes up the whole pass. The child's stream is planned by a later call, which
    // finds the continuation activated.
    if (*latest && !(*latest)->activated) return idle_after(hand_over(core, recording_id, **latest, now_ms));

    DeliveryState* delivery = find_entry(core, recording_id);
    if (delivery == nullptr) return std::unexpected(RuntimeError::not_active());
    const RecordingStreamState& state = delivery->state;  // follows every write below
    // A block during capture ends the pass here, before the identity is looked at.
    if (!capture_stopped(state) && state.delivery_phase == DeliveryPhase::Blocked) return Plan{};
    if (is_retryable_block(state)) return Plan{};

    const auto identity = current_hosted_identity(core);

    // A continued recording goes on only under its parent's account and scope.
    if (*latest && (!identity || identity->account_id != (*latest)->parent_account_id ||
                    (*latest)->parent.hosted_scope_fingerprint != identity->scope_fingerprint)) {
        return idle_after(set_waiting_for_auth(core, *delivery, now_ms));
    }

    // The account or scope changed since the entry's session identity was set. An auth block stays
    // as it is, so its failure code is kept.
    if (delivery->session_identity && (!identity || !same_account_and_scope(*identity, *delivery->session_identity))) {
        if (is_auth_block(state)) return Plan{};
        return idle_after(set_waiting_for_auth(core, *delivery, now_ms));
    }

    // A requested retry holds for the exact identity it was made under, so a change is reported as
    // an error instead of passing as an idle round.
    if (delivery->retry_request && (!identity || *delivery->retry_request != *identity)) {
        return std::unexpected(RuntimeError::authorization_changed());
    }

    if (!identity || !identity_usable(*delivery, *identity)) {
        if (delivery->retry_request) return std::unexpected(RuntimeError::authorization_changed());
        drop_live_session(*delivery);
        // An auth block and a stopped recording bound to an account keep their phase; any other
        // row is marked as waiting for sign-in.
        if (is_auth_block(state) || (capture_stopped(state) && state.hosted_account_id)) return Plan{};
        return idle_after(set_waiting_for_auth(core, *delivery, now_ms));
    }

    // May replace the row, so the checks and the plan below have to come after it; they see the
    // new row through `state`.
    if (auto followed = follow_identity(core, *delivery, *identity, now_ms); !followed) {
        return std::unexpected(std::move(followed.error()));
    }

    if (awaits_upload_retry(state)) return Plan{};
    // No stream is opened before there is audio to send.
    if (entry_journal_length(*delivery) == 0) return Plan{};
    // The identity was found usable above, so the blocked upload can be started again; the plan is
    // then built from the row this leaves.
    if (is_auth_block(state)) {
        if (auto begun = begin_upload_recovery(*delivery, *core.store, *identity, now_ms); !begun) {
            return std::unexpected(std::move(begun.error()));
        }
    }

    Plan plan = build_plan(core, *delivery, *identity, *latest);
    if (capture_stopped(state)) delivery->stopped_reconciled = true;

    // A copy, because the entry must keep its present row until the save has succeeded. If the
    // save fails the plan is dropped, so no stream is opened without its phase in the store.
    RecordingStreamState next = state;
    next.delivery_phase = DeliveryPhase::CreatingStream;
    if (auto saved = save_with_now(core, *delivery, std::move(next), now_ms); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    // The numbers belong to the connection before; the one about to be opened starts with none.
    delivery->connection_metrics.reset();
    return plan;
}

}  // namespace norvalis::recording
