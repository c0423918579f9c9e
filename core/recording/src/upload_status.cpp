/*
 * Builds the upload status shown to the user: one overall phase with its message, recent failures
 * and one page of the upload queue. upload_status_text does the work under the runtime mutex. It
 * lists the recordings, keeps the pending ones, gives each an upload class, and derives everything
 * else from that list. An UploadContext carries the core, the signed-in account and the requested
 * scope to the predicates that decide which rows the account may see or claim. The two handlers
 * differ in whether they pass a scope and offset, and in how much of the snapshot they return.
 */
#include "upload_status.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "capture_requests.hpp"
#include "delivery_failure.hpp"
#include "delivery_failures.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/support/hash.hpp"
#include "recording_queries.hpp"
#include "runtime_rules.hpp"

namespace norvalis::recording {

namespace upload_status_rules {

using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;

// Also used when no store is open, so that a missing store is not reported as a failed one.
constexpr std::uint8_t kStoreAvailable = 3;
constexpr std::string_view kRetentionExpired = "audio_retention_expired";

// A recording with no durable bytes has nothing to send, and one with a terminal receipt already
// has its outcome; neither is waiting.
bool awaiting_delivery(const RecordingStreamState& state) {
    return state.capture_phase == CapturePhase::Stopped && state.recording_ended_at &&
           state.journal_durable_bytes > 0 && !state.terminal_receipt_json;
}

// A true result guarantees that an account is present, and the callers below dereference it on
// that ground. Without a requested scope any signed-in account matches. With one, a fingerprint
// lacking the "v1:" prefix never does.
bool scope_matches(const UploadContext& context) {
    if (!context.account) return false;
    if (!context.requested_scope) return true;
    const std::string_view fingerprint = context.account->scope_fingerprint;
    return fingerprint.starts_with("v1:") && fingerprint.substr(3) == *context.requested_scope;
}

bool bound_to_current_account(const UploadContext& context, const RecordingStreamState& state) {
    return scope_matches(context) && state.hosted_account_id == context.account->account_id &&
           state.hosted_scope_fingerprint == context.account->scope_fingerprint;
}

// The three account tests widen step by step: bound rows, then also unbound rows that need a
// manual retry, then also unbound rows that wait for delivery.
bool claimable_by_current_account(const UploadContext& context, const RecordingStreamState& state) {
    if (!scope_matches(context)) return false;
    return bound_to_current_account(context, state) || (is_unbound_stream(state) && needs_manual_retry(state));
}

bool visible_to_current_account(const UploadContext& context, const RecordingStreamState& state) {
    // The second half asks for no account, so an unbound waiting recording stays visible when
    // nobody is signed in or another scope was requested.
    return claimable_by_current_account(context, state) || (is_unbound_stream(state) && awaiting_delivery(state));
}

// Upper-case digits are refused rather than folded, since scope_matches compares the text exactly.
bool is_lower_hex_scope(std::string_view scope) {
    return scope.size() == 64 &&
           std::ranges::all_of(scope, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<DeliveryFailure> stored_classification(const RecordingStreamState& state) {
    if (!state.recovery_failure) return std::nullopt;
    return classify_delivery_failure(state, *state.recovery_failure);
}

FailureClassification classification_of(const DeliveryFailure& failure) {
    FailureClassification out;
    out.stage = failure.stage;
    out.category = failure.kind;
    // The status is copied only when the failure has one; otherwise the field stays empty and a
    // meaningless number is not shown.
    if (failure.has_status) out.http_status = failure.status;
    out.attempt = failure.attempt;
    out.retryable = failure.retryable;
    return out;
}

// Call only when the store is unavailable: the default branch takes every other value,
// kStoreAvailable included. store_message uses the same split, so kind and text agree.
FailureKind store_failure_kind(std::uint8_t store_state) {
    switch (store_state) {
        case 0: return FailureKind::KeyMissing;
        case 1: return FailureKind::Decrypt;
        default: return FailureKind::DatabaseTooNew;
    }
}

std::string_view store_message(std::uint8_t store_state) {
    switch (store_state) {
        case 0: return "Saved upload history unavailable: encryption key missing";
        case 1: return "Saved upload history unavailable: cannot decrypt database";
        default:
            return "This database was created by a newer version of Norvalis. Are you running an older version? "
                   "Update Norvalis and try again.";
    }
}

// Only the processing words have a detail of their own. Text that does not parse as one of them
// gives Unknown, although it may still be classified as a delivery failure.
StreamFailureDetail detail_of_stored_word(std::string_view text) {
    const auto word = store::recording_stream::parse_recovery_failure(text);
    if (!word) return StreamFailureDetail::Unknown;
    switch (*word) {
        case store::recording_stream::RecoveryFailure::ProcessingPartial: return StreamFailureDetail::ProcessingPartial;
        case store::recording_stream::RecoveryFailure::ProcessingFailed: return StreamFailureDetail::ProcessingFailed;
        case store::recording_stream::RecoveryFailure::ProcessingSessionMissing:
            return StreamFailureDetail::ProcessingSessionMissing;
        case store::recording_stream::RecoveryFailure::ProcessingProtocolViolation:
            return StreamFailureDetail::ProcessingProtocolViolation;
    }
    return StreamFailureDetail::Unknown;
}

bool is_pending(const UploadContext& context, const RecordingStreamState& state) {
    // Without a requested scope no account filter applies, and recordings of other accounts are
    // counted as pending too.
    if (context.requested_scope && !visible_to_current_account(context, state)) return false;
    if (state.capture_phase != CapturePhase::Stopped) return false;
    if (state.delivery_phase != DeliveryPhase::Delivered) return true;
    // A delivered recording stays pending while it carries a failure that is not a retry marker,
    // so a problem found after delivery is still shown.
    return state.recovery_failure && !is_retry_marker(*state.recovery_failure);
}

// The lane cursors of a recording: its journal's while it is delivered,
// else the stored ones.
std::uint64_t duration_of(const RuntimeCore& core, const RecordingStreamState& state) {
    // A delivery whose journal is not open falls back to the stored cursors.
    if (auto found = core.deliveries.find(state.recording_id);
        found != core.deliveries.end() && found->second.journal) {
        const auto& journal = *found->second.journal;
        return audio_duration_ms(journal.cursor(journal::Lane::Microphone).sample_cursor,
                                 journal.cursor(journal::Lane::System).sample_cursor);
    }
    return audio_duration_ms(state.microphone.sample_cursor, state.system.sample_cursor);
}

// Points into the list made at the start of upload_status_text. That list must outlive these
// entries and must not grow or be reordered while they are in use.
struct ClassedRecording {
    const RecordingStreamState* state;
    UploadPhase upload_class;
};

}  // namespace upload_status_rules

std::string_view upload_phase_name(UploadPhase phase) noexcept {
    switch (phase) {
        case UploadPhase::Idle: return "idle";
        case UploadPhase::Uploading: return "uploading";
        case UploadPhase::Uploaded: return "uploaded";
        case UploadPhase::NeedsSignIn: return "needs-sign-in";
        case UploadPhase::Failed: return "failed";
    }
    return "idle";
}

std::uint64_t audio_duration_ms(std::uint64_t microphone_samples, std::uint64_t system_samples) noexcept {
    // The longer lane gives the duration; the lanes are not added. With 36000 microphone and 48000
    // system samples the result is 48000 * 1000 / 24000 = 2000 ms.
    const std::uint64_t samples = std::max(microphone_samples, system_samples);
    // Beyond this bound the multiplication by 1000 would wrap round and give a short duration, so
    // the cap is returned. Multiplying before dividing keeps fractions of a second: 12000 samples
    // give 500 ms, not 0.
    if (samples > std::numeric_limits<std::uint64_t>::max() / 1000) return kMaxAudioDurationMs;
    return samples * 1000 / 24000;
}

// The rules run from special to general and the first match wins. The switch at the end sees only
// rows that no earlier rule claimed, so moving a rule changes the phase shown.
UploadPhase upload_class(const UploadContext& context, const RecordingStreamState& state) {
    using namespace upload_status_rules;
    const bool awaiting = awaiting_delivery(state);
    const auto phase = state.delivery_phase;
    const bool before_stream = phase == DeliveryPhase::WaitingForAuth || phase == DeliveryPhase::CreatingStream;
    // Without this rule, such a recording in the CreatingStream phase would reach the switch and
    // be shown as uploading although it belongs to no account yet.
    if (context.lifecycle_status != 0 && is_unbound_stream(state) && awaiting && before_stream) {
        return UploadPhase::NeedsSignIn;
    }
    // The switch would ask for a sign-in here. With a lifecycle status of 0, which also stands for
    // absent credentials, the recording is shown as waiting instead.
    if (context.lifecycle_status == 0 && phase == DeliveryPhase::WaitingForAuth && awaiting) return UploadPhase::Idle;
    // A stream whose creation failed over its credential is making no progress, so it is shown as
    // waiting and not as uploading.
    if (phase == DeliveryPhase::CreatingStream && awaiting && state.recovery_failure) {
        const auto code = parse_delivery_failure_code(*state.recovery_failure);
        if (code && code->stage == FailureStage::Create && code->kind == FailureKind::Credential) {
            return UploadPhase::Idle;
        }
    }
    if (context.core != nullptr) {
        // An accepted retry counts as uploading whatever delivery phase the row still has.
        if (auto found = context.core->deliveries.find(state.recording_id);
            found != context.core->deliveries.end() && found->second.retry_request) {
            return UploadPhase::Uploading;
        }
    }
    // These blocks count as uploading only for the account that owns the row. For another account
    // or scope the same blocked row falls through and is classed as failed.
    if ((is_auth_block(state) || is_retryable_block(state)) && bound_to_current_account(context, state)) {
        return UploadPhase::Uploading;
    }
    switch (phase) {
        case DeliveryPhase::WaitingForAuth: return UploadPhase::NeedsSignIn;
        case DeliveryPhase::CreatingStream:
        case DeliveryPhase::Streaming:
        case DeliveryPhase::Finalizing: return UploadPhase::Uploading;
        // For a pending recording, Delivered gets this far only with a failure that is_pending did
        // not discount, hence Failed and not Uploaded.
        case DeliveryPhase::Delivered:
        case DeliveryPhase::Blocked: return UploadPhase::Failed;
    }
    return UploadPhase::Failed;
}

std::expected<UploadSnapshot, RuntimeError> upload_status_text(RecordingRuntime& runtime,
                                                               std::optional<std::string_view> account_scope,
                                                               std::uint64_t offset) {
    using namespace upload_status_rules;
    // Held to the end, so the overall phase, the failures and the queue page all describe the same
    // moment.
    std::lock_guard lock(runtime.runtime_mutex);
    const RuntimeCore& core = runtime.core;
    const std::vector<RecordingStreamState> recordings = list_recordings(runtime, core);

    const std::uint8_t store_state =
        core.store != nullptr ? store::sqlcipher::store_status(*core.store) : kStoreAvailable;
    const bool store_available = store_state == kStoreAvailable;
    UploadContext context;
    context.core = &core;
    context.account = current_hosted_identity(core);
    context.lifecycle_status = core.hosted.credentials ? core.hosted.credentials->lifecycle_status() : 0;

    if (account_scope) {
        // A malformed scope gets the same answer as a changed account and is refused before any
        // recording is examined.
        if (!is_lower_hex_scope(*account_scope)) return std::unexpected(RuntimeError::authorization_changed());
        context.requested_scope.emplace(*account_scope);
    }

    std::vector<ClassedRecording> pending;
    for (const auto& state : recordings) {
        if (is_pending(context, state)) pending.push_back({&state, upload_class(context, state)});
    }
    const auto any_class = [&](UploadPhase wanted) {
        return std::ranges::any_of(pending, [&](const ClassedRecording& r) { return r.upload_class == wanted; });
    };
    // The overall phase looks at all pending recordings, while the failure and sign-in flags use
    // this narrower test and speak only for what the account may see.
    const auto any_visible_class = [&](UploadPhase wanted) {
        return std::ranges::any_of(pending, [&](const ClassedRecording& r) {
            return r.upload_class == wanted && visible_to_current_account(context, *r.state);
        });
    };

    UploadSnapshot snapshot;
    // Counts every pending recording; the queue's total below can be smaller, because some of them
    // are not listed.
    snapshot.pending_count = pending.size();
    snapshot.has_durable_receipt = std::ranges::any_of(
        recordings, [](const RecordingStreamState& s) { return s.delivery_phase == DeliveryPhase::Delivered; });
    snapshot.has_volatile_pending_recordings = has_volatile_pending_recordings(core);

    const auto set_phase = [&snapshot](UploadPhase phase, std::string_view message) {
        snapshot.phase = phase;
        snapshot.message = message;
    };
    // One active upload outranks everything else: with one recording uploading and two failed, the
    // message is about uploading and the failures show only in has_failed_uploads. After that come
    // failed, sign-in needed and waiting.
    if (any_class(UploadPhase::Uploading)) {
        set_phase(UploadPhase::Uploading, "Uploading recording");
    } else if (any_class(UploadPhase::Failed)) {
        if (!store_available) {
            set_phase(UploadPhase::Failed, store_message(store_state));
        } else if (std::ranges::all_of(pending, [](const ClassedRecording& r) {
                       return r.state->recovery_failure == kRetentionExpired;
                   })) {
            set_phase(UploadPhase::Failed, "Local audio was deleted");
        } else {
            set_phase(UploadPhase::Failed, "Recording could not be recovered");
        }
    } else if (any_class(UploadPhase::NeedsSignIn)) {
        set_phase(UploadPhase::NeedsSignIn, "Sign in to upload this recording");
    } else if (!pending.empty()) {
        set_phase(UploadPhase::Idle, "Recording saved. Waiting to upload");
    } else if (!store_available) {
        set_phase(UploadPhase::Failed, store_message(store_state));
    } else if (!snapshot.has_durable_receipt) {
        set_phase(UploadPhase::Idle, "No upload pending");
    } else if (std::ranges::any_of(recordings, [&](const RecordingStreamState& s) {
                   return s.delivery_phase == DeliveryPhase::Delivered && bound_to_current_account(context, s) &&
                          s.journal_cleanup_pending;
               })) {
        set_phase(UploadPhase::Uploaded, "Recording uploaded. Local copy kept until full processing is verified");
    } else {
        set_phase(UploadPhase::Uploaded, "Recording uploaded");
    }

    // An unavailable store counts as a failure in its own right, even with no failed recording to
    // show.
    snapshot.has_failed_uploads = !store_available || any_visible_class(UploadPhase::Failed);

    // Recent failures: those remembered for the current account, then the
    // stored failures of visible pending recordings not among them.
    if (context.account) {
        for (auto& kept : runtime.delivery.stream_failures.snapshot()) {
            if (kept.hosted_account_id == context.account->account_id &&
                kept.hosted_scope_fingerprint == context.account->scope_fingerprint) {
                snapshot.recent_failures.push_back(std::move(kept.record));
            }
        }
    }
    std::size_t restored = 0;
    for (const auto& entry : pending) {
        // Limits the stored failures examined to one page. The counter rises before the duplicate
        // test, so a failure already remembered uses up a place too.
        if (restored == kUploadPageSize) break;
        const RecordingStreamState& state = *entry.state;
        if (!visible_to_current_account(context, state)) continue;
        const auto failure = stored_classification(state);
        if (!failure) continue;
        ++restored;
        const std::string public_id = public_recording_id(state.recording_id);
        // The remembered record wins, as it comes from the running process; the stored row can
        // only supply defaults for some of the fields below.
        if (std::ranges::any_of(snapshot.recent_failures,
                                [&](const StreamFailureRecord& r) { return r.recording_id == public_id; })) {
            continue;
        }
        StreamFailureRecord record;
        record.recording_id = public_id;
        record.recording_started_at = state.recording_started_at;
        record.failure = *failure;
        // A failure rebuilt from the row is never marked permanent, whatever the classification
        // said, and counts as having occurred once.
        record.failure.permanent = false;
        record.origin = FailureOrigin::Restored;
        // The word is present here, because stored_classification gives no result without one.
        record.detail = detail_of_stored_word(*state.recovery_failure);
        record.occurrences = 1;
        record.recording_stopped = state.capture_phase == CapturePhase::Stopped;
        record.full_audio_fallback_selected = false;
        snapshot.recent_failures.push_back(std::move(record));
    }
    // Applies to both kinds of record. One whose recording is no longer in the list gets no phase
    // from this loop.
    for (auto& record : snapshot.recent_failures) {
        for (const auto& state : recordings) {
            if (public_recording_id(state.recording_id) == record.recording_id) {
                record.current_delivery_phase = std::string(store::recording_stream::to_word(state.delivery_phase));
                break;
            }
        }
    }

    // The queue list.
    std::vector<ClassedRecording> queue;
    for (const auto& entry : pending) {
        const RecordingStreamState& state = *entry.state;
        bool listed = visible_to_current_account(context, state) || is_memory_only(core, state.recording_id);
        // Matters only for requests without a scope: with one, is_pending has already dropped
        // whatever the account may not see.
        if (!listed) {
            switch (entry.upload_class) {
                case UploadPhase::Uploading: {
                    const auto found = core.deliveries.find(state.recording_id);
                    // An upload the account cannot see is listed only while its delivery carries
                    // the context of a user's retry.
                    listed = found != core.deliveries.end() && found->second.upload_retry_context.has_value();
                    break;
                }
                case UploadPhase::Failed: listed = true; break;
                // Waiting or sign-in entries that the account cannot see appear only when a stored
                // failure gives them something to report.
                default: listed = state.recovery_failure.has_value(); break;
            }
        }
        if (listed) queue.push_back(entry);
    }

    // The account is read a second time, and a scoped answer is withheld if it no longer matches
    // the one the rows were filtered for.
    if (context.requested_scope && current_hosted_identity(core) != context.account) {
        return std::unexpected(RuntimeError::authorization_changed());
    }

    UploadQueueSnapshot& page = snapshot.queue;
    page.total_count = queue.size();
    // An offset past the end gives an empty page instead of an error: with 5 entries and offset 9,
    // first and last are both 5, and since 9 is not below 5 no next offset is set. Taking the
    // minimum before the cast keeps a large offset from being cut down to a small index.
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(offset, queue.size()));
    const std::size_t last = std::min(queue.size(), first + kUploadPageSize);
    for (std::size_t i = first; i < last; ++i) {
        const RecordingStreamState& state = *queue[i].state;
        UploadQueueItem item;
        item.recording_id = public_recording_id(state.recording_id);
        item.phase = queue[i].upload_class;
        item.created_at = state.recording_started_at;
        item.audio_duration_ms = duration_of(core, state);
        // The row keeps its byte count after the audio has expired, so the size is set to 0 here
        // to match what is left on disk.
        item.audio_bytes = state.recovery_failure == kRetentionExpired ? 0 : state.journal_durable_bytes;
        // Offers a retry under much the same conditions that retry_first_pass tests again on
        // request: the account may claim the row and the row needs a manual retry. If the two
        // drift apart, the user is offered retries that are refused.
        item.can_retry = queue[i].upload_class == UploadPhase::Failed && claimable_by_current_account(context, state) &&
                         needs_manual_retry(state);
        if (const auto failure = stored_classification(state)) item.failure = classification_of(*failure);
        item.memory_only = is_memory_only(core, state.recording_id);
        page.items.push_back(std::move(item));
    }
    const std::uint64_t items = page.items.size();
    // The sum stops at the largest value; a wrapped one would be small and could send the reader
    // back to earlier pages.
    const std::uint64_t next = offset > std::numeric_limits<std::uint64_t>::max() - items
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : offset + items;
    if (next < page.total_count) page.next_offset = next;

    std::string revised;
    if (!store_available)
        revised = delivery_error_kind_name(static_cast<std::uint8_t>(store_failure_kind(store_state)));
    // Hashes the ids of the whole queue in order, not just those of this page, so every page of an
    // unchanged queue has the same revision. Entries added, removed or reordered change it; a new
    // phase or size alone does not.
    for (const auto& entry : queue) revised += public_recording_id(entry.state->recording_id);
    page.revision = support::sha256_hex(revised);

    page.has_failed_uploads = snapshot.has_failed_uploads;
    page.has_uploads_needing_sign_in = any_visible_class(UploadPhase::NeedsSignIn);
    // Lets the queue say why saved history is absent, which an empty list alone could not show.
    // The failure carries no HTTP status, as no request was involved.
    if (!store_available) {
        page.history_failure =
            FailureClassification{FailureStage::Recovery, store_failure_kind(store_state), std::nullopt, 0, true};
    }

    snapshot.audio_cleanup = core.audio_cleanup.reports;
    // These counts belong to the whole process and are not narrowed to the account or scope.
    snapshot.encryption_metrics =
        audio_key::diagnostics::metrics_json(audio_key::diagnostics::process_diagnostics().metrics_entries());
    return snapshot;
}

std::expected<UploadSnapshot, RuntimeError> handle_upload_snapshot(RecordingRuntime& runtime) {
    // No scope and offset 0: the unfiltered view, with the first page of the queue.
    return upload_status_text(runtime, std::nullopt, 0);
}

std::expected<UploadQueueSnapshot, RuntimeError> handle_upload_queue_snapshot(
    RecordingRuntime& runtime, std::optional<std::string_view> account_scope, std::uint64_t offset) {
    // The full snapshot is built even though only the queue is returned, because the queue's flags
    // and revision come from the same pass. The local result is not used again, so the queue is
    // moved out of it.
    auto snapshot = upload_status_text(runtime, account_scope, offset);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return std::move(snapshot->queue);
}

}  // namespace norvalis::recording
