#include "cleanup_passes.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include "capture_session.hpp"
#include "journal_guards.hpp"
#include "norvalis/network/record_stream_error.hpp"
#include "norvalis/store/memory_store.hpp"
#include "norvalis/store/recording_continuation.hpp"
#include "recording_queries.hpp"
#include "runtime_steps.hpp"

namespace norvalis::recording {

namespace {

using network::record_stream::RecordStreamErrorKind;
using store::recording_stream::StoreChangeMarker;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr Nanos kVerifyAgain = std::chrono::seconds(300);
constexpr Nanos kVerifyAgainAfterADay = std::chrono::seconds(3600);

constexpr std::string_view kProcessingPartial = "processing_partial";
constexpr std::string_view kProcessingFailed = "processing_failed";
constexpr std::string_view kSessionMissing = "processing_session_missing";
constexpr std::string_view kProtocolViolation = "processing_protocol_violation";

std::expected<StoreChangeMarker, RuntimeError> read_marker(const RuntimeCore& core) {
    auto marker = store::recording_stream::store_change_marker(*core.store);
    if (!marker) return std::unexpected(RuntimeError::store(std::move(marker.error())));
    return *marker;
}

// The journals a recording's continuations still need: the audio each one
// continues from, and the child journal of one not yet activated.
std::expected<void, RuntimeError> collect_continuation_journals(const RuntimeCore& core, std::string_view recording_id,
                                                                continuation::ContinuationJournals& journals) {
    std::int64_t after = 0;
    for (;;) {
        auto page = store::recording_stream::list_continuations_after(*core.store, recording_id, after);
        if (!page) return std::unexpected(RuntimeError::store(std::move(page.error())));
        if (page->empty()) return {};
        for (const auto& entry : *page) {
            const auto& link = entry.continuation;
            continuation::record_continuation_journal(journals, recording_id, link.parent.journal_name);
            if (!link.activated)
                continuation::record_continuation_journal(journals, recording_id, link.child_journal_name);
            after = entry.chain_index;
        }
    }
}

void release_claims(RecordingRuntime& runtime, const std::vector<std::string>& recording_ids) {
    if (recording_ids.empty()) return;
    std::lock_guard lock(runtime.runtime_mutex);
    for (const auto& id : recording_ids) runtime.core.audio_cleanup.claimed.erase(id);
}

void remember_delivered(RecordingRuntime& runtime, const RecordingStreamState& state) {
    std::lock_guard lock(runtime.delivery.delivered_mutex);
    runtime.delivery.delivered.insert_or_assign(state.recording_id, state);
}

std::optional<std::string> verdict_of(network::record_audio_streaming_contract::AudioStreamHeadProcessingStatus status,
                                      const std::optional<std::string>& current) {
    using Status = network::record_audio_streaming_contract::AudioStreamHeadProcessingStatus;
    switch (status) {
        case Status::Complete: return std::nullopt;
        case Status::Partial: return std::string(kProcessingPartial);
        case Status::Failed: return std::string(kProcessingFailed);
        default: return current;
    }
}

// The stored verdict a refusal of the service leaves, or none when the
// refusal is the verification's failure.
std::optional<std::string_view> verdict_of(const network::record_stream::RecordStreamError& error) {
    switch (error.kind()) {
        case RecordStreamErrorKind::SessionNotFound:
        case RecordStreamErrorKind::ReplayExpired: return kSessionMissing;
        case RecordStreamErrorKind::NotInProgress:
        case RecordStreamErrorKind::Conflict:
        case RecordStreamErrorKind::ProtocolViolation: return kProtocolViolation;
        default: return std::nullopt;
    }
}

bool same_lanes(const network::record_audio_streaming_contract::AudioStreamCursors& cursors,
                const RecordingStreamState& row) {
    return cursors.microphone.next_sequence == row.microphone.next_sequence &&
           cursors.microphone.sample_cursor == row.microphone.sample_cursor &&
           cursors.system.next_sequence == row.system.next_sequence &&
           cursors.system.sample_cursor == row.system.sample_cursor;
}

bool answer_matches(const network::record_stream::AudioStreamHeadResponse& head, const RecordingStreamState& row) {
    if (!row.stream_session_id || !row.meeting_id) return false;
    if (head.session_id != *row.stream_session_id || head.meeting_id != *row.meeting_id ||
        head.recording_epoch != row.recording_epoch) {
        return false;
    }
    if (head.ingress_status != "ending" && head.ingress_status != "completed") return false;
    if (!same_lanes(head.cursors, row)) return false;
    return !head.end_target || same_lanes(head.end_target->cursors, row);
}

// Saves `state` with its new verdict when the verdict changes it.
std::expected<void, RuntimeError> store_verdict(RecordingRuntime& runtime, RecordingStreamState& state,
                                                std::optional<std::string> verdict) {
    if (state.recovery_failure == verdict) return {};
    RecordingStreamState next = state;
    next.recovery_failure = std::move(verdict);
    next.updated_at_ms = std::max(next.updated_at_ms, wall_now_ms(runtime));
    std::lock_guard lock(runtime.runtime_mutex);
    auto& core = runtime.core;
    if (core.store == nullptr) return std::unexpected(RuntimeError::unavailable());
    if (auto saved = store::recording_stream::save_recording_stream(*core.store, next); !saved) {
        return std::unexpected(RuntimeError::store(std::move(saved.error())));
    }
    if (auto found = core.deliveries.find(next.recording_id); found != core.deliveries.end()) {
        found->second.state = next;
    } else if (auto parked = core.parked.find(next.recording_id); parked != core.parked.end()) {
        parked->second = next;
    }
    state = std::move(next);
    return {};
}

void append_receipt_failure(RecordingRuntime& runtime) {
    AudioCleanupReport report;
    report.trigger = "receipt";
    report.cleanup_failures = 1;
    std::lock_guard lock(runtime.runtime_mutex);
    record_cleanup_report(runtime.core, std::move(report));
}

bool credential_or_authority(const RuntimeError& error) {
    const auto* stream = error.stream_error();
    return stream != nullptr && (stream->kind() == RecordStreamErrorKind::InvalidCredential ||
                                 stream->kind() == RecordStreamErrorKind::AuthorizationChanged);
}

}  // namespace

bool pass_should_continue(const RecordingRuntime& runtime) { return !runtime.closed; }

void pull_daily_pass_forward(RecordingRuntime& runtime) {
    {
        std::lock_guard lock(runtime.background.daily_mutex);
        runtime.background.daily_deadline =
            std::min(runtime.background.daily_deadline, runtime.now() + kDailyPullAhead);
    }
    std::lock_guard lock(runtime.background.processing_mutex);
    runtime.background.processing_cv.notify_all();
}

bool counts_as_cleanup_failure(const RuntimeError& error) {
    switch (error.kind()) {
        case RuntimeErrorKind::NotActive:
        case RuntimeErrorKind::Stream: return false;
        case RuntimeErrorKind::Journal: return error.journal_error()->kind != journal::JournalError::Kind::Mismatch;
        default: return true;
    }
}

void record_cleanup_report(RuntimeCore& core, AudioCleanupReport report) {
    if (core.audio_cleanup.report_sequence != std::numeric_limits<std::uint64_t>::max()) {
        ++core.audio_cleanup.report_sequence;
    }
    report.sequence = core.audio_cleanup.report_sequence;
    auto& reports = core.audio_cleanup.reports;
    if (reports.size() >= kCleanupReportsKept)
        reports.erase(reports.begin(), reports.end() - (kCleanupReportsKept - 1));
    reports.push_back(std::move(report));
}

continuation::PassPacing pass_pacing(RecordingRuntime& runtime) {
    return [&runtime]() { return acquire_pass_slot(runtime); };
}

std::expected<CleanupScanResult, RuntimeError> cleanup_scan(RecordingRuntime& runtime, std::int64_t now_ms,
                                                            const std::optional<std::string>& recording_id) {
    auto& core = runtime.core;
    StoreChangeMarker marker0;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        if (core.store == nullptr) return CleanupScanResult{};
        if (recording_id) {
            auto stored = store::recording_stream::load_recording_stream(*core.store, *recording_id);
            if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
            if (!*stored || !is_cleanup_candidate(core, **stored, now_ms)) return CleanupScanResult{};
        }
        auto marker = read_marker(core);
        if (!marker) return std::unexpected(std::move(marker.error()));
        marker0 = *marker;
    }

    // Collect the recordings that need attention and what their
    // continuations still name.
    CleanupScanResult result;
    std::vector<RecordingStreamState> kept;
    continuation::ContinuationJournals journals;
    bool shutting_down = false;
    std::string after;
    while (!shutting_down) {
        if (!pass_should_continue(runtime)) {
            shutting_down = true;
            break;
        }
        store::recording_stream::RecordingAttentionPage page;
        {
            std::lock_guard lock(runtime.runtime_mutex);
            auto read = store::recording_stream::attention_page(*core.store, after);
            if (!read) return std::unexpected(RuntimeError::store(std::move(read.error())));
            page = std::move(*read);
        }
        if (page.scanned.empty()) break;
        for (const auto& id : page.attention) {
            if (!pass_should_continue(runtime)) {
                shutting_down = true;
                break;
            }
            std::lock_guard lock(runtime.runtime_mutex);
            auto stored = store::recording_stream::load_recording_stream(*core.store, id);
            if (!stored) return std::unexpected(RuntimeError::store(std::move(stored.error())));
            if (!*stored) continue;
            if (auto listed = collect_continuation_journals(core, id, journals); !listed) {
                return std::unexpected(std::move(listed.error()));
            }
            kept.push_back(std::move(**stored));
        }
        if (!page.next_after) break;
        after = *page.next_after;
    }
    result.scanned_recordings = kept.size();
    result.unconfirmed_recordings = static_cast<std::uint64_t>(
        std::ranges::count_if(kept, [](const RecordingStreamState& s) { return !journal::delivered_with_receipt(s); }));
    if (shutting_down) return result;

    // Plan and claim, as long as nobody else wrote the store meanwhile.
    std::vector<std::string> claimed;
    std::optional<RuntimeError> failure;
    bool stopped_early = false;
    for (const auto& state : kept) {
        if (!pass_should_continue(runtime)) {
            shutting_down = true;
            break;
        }
        std::lock_guard lock(runtime.runtime_mutex);
        const auto unchanged = [&]() {
            auto marker = read_marker(core);
            if (!marker) failure = std::move(marker.error());
            return marker && *marker == marker0;
        };
        if (!unchanged()) {
            stopped_early = true;
            break;
        }
        if (recording_id && state.recording_id != *recording_id) continue;
        auto plan = plan_cleanup(core, state, now_ms);
        if (!plan) continue;
        auto kept_plan = continuation::filter_plan(journals, std::move(*plan), now_ms);
        if (!kept_plan) continue;
        if (!unchanged()) {
            stopped_early = true;
            break;
        }
        auto taken = claim_cleanup(core, std::move(*kept_plan), now_ms);
        if (!taken) continue;
        claimed.push_back(taken->recording_id);
        result.plans.push_back(std::move(*taken));
    }
    if (shutting_down) {
        // The counts stay; nothing is cleaned.
        release_claims(runtime, claimed);
        result.plans.clear();
        return result;
    }
    if (stopped_early) {
        release_claims(runtime, claimed);
        pull_daily_pass_forward(runtime);
        if (failure) return std::unexpected(std::move(*failure));
        return CleanupScanResult{};
    }
    return result;
}

std::expected<CleanupResult, RuntimeError> cleanup_recording(RecordingRuntime& runtime, CleanupPlan plan) {
    const auto pacing = pass_pacing(runtime);
    std::vector<std::string> visited;
    // Whatever happens, the recordings gone through are no longer claimed.
    struct Release {
        RecordingRuntime& runtime;
        std::vector<std::string>& ids;
        ~Release() { release_claims(runtime, ids); }
    } release{runtime, visited};

    for (;;) {
        visited.push_back(plan.recording_id);
        if (!pass_should_continue(runtime)) return std::unexpected(RuntimeError::unavailable());
        CleanupPlan finished = continuation::finish_recording(std::move(plan), pacing);
        const std::optional<RuntimeError> finish_error = finished.error;
        const std::string recording_id = finished.recording_id;
        std::expected<CleanupCommit, RuntimeError> committed = std::unexpected(RuntimeError::unavailable());
        {
            std::lock_guard lock(runtime.runtime_mutex);
            committed = commit_cleanup(runtime.core, std::move(finished));
        }
        if (!committed) {
            const auto* store_error = committed.error().store_error();
            if (committed.error().is(RuntimeErrorKind::NotActive) ||
                (store_error != nullptr && store_error->is(store::StoreErrorKind::SnapshotConflict))) {
                pull_daily_pass_forward(runtime);
            }
            return std::unexpected(std::move(committed.error()));
        }
        if (auto* next = std::get_if<CleanupContinue>(&*committed)) {
            plan = std::move(next->plan);
            continue;
        }
        auto& done = std::get<CleanupDone>(*committed);
        if (done.state.delivery_phase == store::recording_stream::DeliveryPhase::Delivered)
            remember_delivered(runtime, done.state);
        if (finish_error && finish_error->stream_error()) {
            if (auto after = network::record_stream::retry_after(*finish_error->stream_error())) {
                schedule_retry(runtime, recording_id, std::chrono::seconds(*after), false);
                return std::unexpected(*finish_error);
            }
        }
        return CleanupResult{std::move(done.state), done.count_class};
    }
}

void run_cleanup_walk(RecordingRuntime& runtime, std::string_view trigger, CleanupScanResult scan,
                      std::optional<RuntimeError> scan_failure) {
    AudioCleanupReport report;
    report.trigger = std::string(trigger);
    report.scanned_recordings = scan.scanned_recordings;
    report.unconfirmed_recordings = scan.unconfirmed_recordings;
    report.cleaned_recordings = scan.cleaned_recordings;
    if (scan_failure && counts_as_cleanup_failure(*scan_failure)) report.cleanup_failures = 1;

    RecordingSet handled = seeded_map<RecordingSet>();
    std::vector<std::string> claimed;
    for (const auto& plan : scan.plans) claimed.push_back(plan.recording_id);
    for (auto& plan : scan.plans) {
        if (auto due = take_due_retry(runtime, &handled)) (void)verify_processing(runtime, *due);
        if (!pass_should_continue(runtime)) break;
        handled.insert(plan.recording_id);
        auto cleaned = cleanup_recording(runtime, std::move(plan));
        if (cleaned) {
            if (cleaned->state.delivery_phase != store::recording_stream::DeliveryPhase::Delivered) continue;
            if (cleaned->outcome == kCleanupCleaned) ++report.cleaned_recordings;
            if (cleaned->outcome == kCleanupFailed) ++report.cleanup_failures;
        } else if (counts_as_cleanup_failure(cleaned.error())) {
            ++report.cleanup_failures;
        }
    }
    // Plans the walk did not reach are released as well.
    release_claims(runtime, claimed);
    std::lock_guard lock(runtime.runtime_mutex);
    record_cleanup_report(runtime.core, std::move(report));
}

void run_cleanup_pass(RecordingRuntime& runtime, std::string_view trigger, std::int64_t now_ms) {
    auto scan = cleanup_scan(runtime, now_ms, std::nullopt);
    if (!scan) {
        run_cleanup_walk(runtime, trigger, CleanupScanResult{}, std::move(scan.error()));
        return;
    }
    run_cleanup_walk(runtime, trigger, std::move(*scan), std::nullopt);
}

std::expected<void, RuntimeError> verify_processing(RecordingRuntime& runtime, const std::string& recording_id) {
    if (auto slot = acquire_pass_slot(runtime); !slot) {
        finish_active_retry(runtime, recording_id, std::nullopt);
        return std::unexpected(std::move(slot.error()));
    }

    std::optional<RuntimeError> failure;
    std::optional<RecordingStreamState> state;
    std::shared_ptr<RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    std::string endpoint;
    std::optional<HostedIdentity> identity;
    bool qualifies = false;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        auto& core = runtime.core;
        if (core.storage_reset.storage_reset_block) {
            failure = RuntimeError::unavailable();
        } else if (auto loaded = load_stream_state(core, recording_id); !loaded) {
            failure = std::move(loaded.error());
        } else {
            state = std::move(*loaded);
            qualifies = state && is_delivered_complete(*state);
            if (qualifies) {
                identity = current_hosted_identity(core);
                credentials = core.hosted.credentials;
                transport = core.hosted.transport;
                endpoint = core.hosted.sessions_endpoint;
            }
        }
    }

    bool complete_reported = false;
    if (qualifies) {
        if (!identity || state->hosted_account_id != identity->account_id ||
            state->hosted_scope_fingerprint != identity->scope_fingerprint || !transport) {
            failure = RuntimeError::authorization_changed();
        } else {
            network::record_stream::SessionReference reference;
            reference.endpoint = endpoint;
            reference.session_id = *state->stream_session_id;
            reference.meeting_id = *state->meeting_id;
            reference.recording_epoch = state->recording_epoch;
            reference.expected_cursors = {{state->microphone.next_sequence, state->microphone.sample_cursor},
                                          {state->system.next_sequence, state->system.sample_cursor}};
            reference.credentials = credentials.get();
            reference.identity = {identity->account_generation, identity->scope_fingerprint, identity->account_id};
            const auto mode = delivered_with_processing_failure(*state) ? network::record_stream::InspectMode::Live
                                                                        : network::record_stream::InspectMode::Verified;
            auto head = transport->inspect_session(reference, mode);
            if (head) {
                if (!answer_matches(*head, *state)) {
                    failure = RuntimeError::not_active();
                } else {
                    using Status = network::record_audio_streaming_contract::AudioStreamHeadProcessingStatus;
                    const auto status = head->processing_status;
                    complete_reported = status == Status::Complete;
                    auto verdict = status ? verdict_of(*status, state->recovery_failure) : state->recovery_failure;
                    if (auto stored = store_verdict(runtime, *state, std::move(verdict)); !stored) {
                        failure = std::move(stored.error());
                    } else {
                        remember_delivered(runtime, *state);
                    }
                }
            } else if (auto verdict = verdict_of(head.error())) {
                if (auto stored = store_verdict(runtime, *state, std::string(*verdict)); !stored) {
                    failure = std::move(stored.error());
                }
            } else {
                failure = RuntimeError::stream(head.error());
            }
        }
    }

    if (complete_reported) {
        if (!state->recovery_failure && state->journal_cleanup_pending) {
            const std::int64_t now_ms = runtime.clock().wall_ms();
            auto scan = cleanup_scan(runtime, now_ms, recording_id);
            std::optional<RuntimeError> cleanup_failure;
            bool cleanup_failed = false;
            if (!scan) {
                cleanup_failure = std::move(scan.error());
            } else if (!scan->plans.empty()) {
                std::vector<std::string> others;
                for (std::size_t i = 0; i + 1 < scan->plans.size(); ++i) others.push_back(scan->plans[i].recording_id);
                release_claims(runtime, others);
                auto cleaned = cleanup_recording(runtime, std::move(scan->plans.back()));
                if (!cleaned) {
                    cleanup_failure = std::move(cleaned.error());
                } else {
                    state = cleaned->state;
                    cleanup_failed = cleaned->outcome == kCleanupFailed;
                }
            }
            if (cleanup_failed || (cleanup_failure && counts_as_cleanup_failure(*cleanup_failure))) {
                append_receipt_failure(runtime);
            }
            if (cleanup_failure) failure = std::move(cleanup_failure);
        }
        if (state->recovery_failure || !state->journal_cleanup_pending) {
            {
                std::lock_guard lock(runtime.background.processing_mutex);
                runtime.background.processing.finished.insert_or_assign(recording_id, receipt_digest(*state));
                runtime.background.processing.retries.erase(recording_id);
            }
            finish_active_retry(runtime, recording_id, std::nullopt);
            return {};
        }
    }

    // When to ask again.
    Nanos retry_after{0};
    bool waits_for_wake = false;
    if (failure) {
        if (const auto* stream = failure->stream_error()) {
            if (auto seconds = network::record_stream::retry_after(*stream))
                retry_after = std::chrono::seconds(*seconds);
        }
        waits_for_wake = credential_or_authority(*failure);
    }
    std::expected<std::optional<RecordingStreamState>, RuntimeError> again = std::nullopt;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        again = load_stream_state(runtime.core, recording_id);
    }
    if (!again) {
        if (again.error().is(RuntimeErrorKind::Store)) {
            finish_active_retry(runtime, recording_id, NextRetry{std::max(kVerifyAgain, retry_after), false});
            return {};
        }
        finish_active_retry(runtime, recording_id, std::nullopt);
        return std::unexpected(std::move(again.error()));
    }
    if (*again && is_delivered_complete(**again)) {
        const std::int64_t now_ms = runtime.clock().wall_ms();
        const bool a_day_old = now_ms >= 0 && static_cast<std::uint64_t>(now_ms) >= (*again)->updated_at_ms &&
                               static_cast<std::uint64_t>(now_ms) - (*again)->updated_at_ms >= kDayMs;
        const Nanos base = a_day_old ? kVerifyAgainAfterADay : kVerifyAgain;
        finish_active_retry(runtime, recording_id, NextRetry{std::max(retry_after, base), waits_for_wake});
        return {};
    }
    finish_active_retry(runtime, recording_id, std::nullopt);
    return {};
}

std::expected<void, RuntimeError> finalization_step(RecordingRuntime& runtime,
                                                    const std::optional<std::string>& storage_directory,
                                                    std::optional<AudioKey> audio_key) {
    auto storage = try_lock_storage(runtime);
    if (!storage) return std::unexpected(RuntimeError::unavailable());

    std::optional<store::sqlcipher::ReopenRequest> request;
    std::optional<std::string> directory;
    std::shared_ptr<RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    std::optional<AudioKey> key;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        auto& core = runtime.core;
        if (core.storage_reset.storage_reset_block || runtime.closed) {
            return std::unexpected(RuntimeError::unavailable());
        }
        if (core.store == nullptr || store::sqlcipher::store_status(*core.store) == 3) return {};
        pull_daily_pass_forward(runtime);
        if (!audio_key && has_volatile_pending_recordings(core)) return {};
        // A key loaded for another storage directory does not open this one.
        if (audio_key && storage_directory && storage_directory != core.storage_directory) return {};
        if (audio_key) {
            key = std::move(audio_key);
        } else if (core.encryption.key_slot.admitted) {
            key = core.encryption.key_slot.key;
        }
        if (!key) return {};
        request = store::sqlcipher::reopen_request(*core.store, *key);
        if (!request) return {};
        directory = core.storage_directory;
        credentials = core.hosted.credentials;
        transport = core.hosted.transport;
    }

    auto opened = store::sqlcipher::ensure_store_open(*request);
    if (!opened) {
        std::lock_guard lock(runtime.runtime_mutex);
        if (runtime.core.store != nullptr) store::sqlcipher::record_store_failure(*runtime.core.store, opened.error());
        return std::unexpected(RuntimeError::store(std::move(opened.error())));
    }
    RuntimeCore fresh = new_core(std::move(*opened), directory, credentials, transport);
    admit_core_audio_key(fresh, *key);
    auto pending = list_pending_with_durable_audio(fresh);
    if (!pending) return std::unexpected(std::move(pending.error()));
    admit_audio_key_for_journals(fresh);

    bool replaced = false;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        auto& core = runtime.core;
        const bool idle =
            core.deliveries.empty() && !has_volatile_pending_recordings(core) && core.audio_cleanup.claimed.empty();
        const bool same_location = core.store != nullptr && store::sqlcipher::store_status(*core.store) != 3 &&
                                   core.store->database_path() == request->database_path;
        if (idle && same_location && !core.storage_reset.storage_reset_block && !runtime.closed) {
            auto adopted = store::sqlcipher::adopt_plaintext_companion(*fresh.store, *core.store);
            if (!adopted) return std::unexpected(RuntimeError::store(std::move(adopted.error())));
            if (*adopted) {
                fresh.audio_cleanup.reports = std::move(core.audio_cleanup.reports);
                fresh.audio_cleanup.report_sequence = core.audio_cleanup.report_sequence;
                fresh.memory_only_delivered = std::move(core.memory_only_delivered);
                fresh.encryption.audio_encryption_enabled = core.encryption.audio_encryption_enabled;
                fresh.encryption.encryption_fail_closed = core.encryption.encryption_fail_closed;
                fresh.hosted.sessions_endpoint = core.hosted.sessions_endpoint;
                fresh.calendar_planner = core.calendar_planner;
                fresh.storage_reset.generation_keys = core.storage_reset.generation_keys;
                std::swap(core, fresh);
                replaced = true;
            }
        }
    }
    // `fresh` now holds whichever core is dropped; it goes outside the lock.
    { RuntimeCore dropped = std::move(fresh); }
    if (!replaced) return {};
    for (const auto& state : *pending) {
        if (auto resumed = resume_or_start_capture_session(runtime, state); !resumed) {
            return std::unexpected(std::move(resumed.error()));
        }
    }
    return {};
}

}  // namespace norvalis::recording
