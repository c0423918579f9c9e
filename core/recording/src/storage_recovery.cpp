#include "storage_recovery.hpp"

#include <array>
#include <mutex>
#include <span>
#include <utility>

#include "capture_requests.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/store/sqlcipher_policy.hpp"
#include "norvalis/store/storage_lifecycle.hpp"
#include "norvalis/support/secret.hpp"

namespace norvalis::recording::storage_recovery {

namespace {

using audio_key::diagnostics::EncryptionEvent;
using store::storage_generation::GenerationReplacement;
using store::storage_generation::StorageGenerationError;

void count_reset_event(EncryptionEvent event) { audio_key::diagnostics::process_diagnostics().record(event); }

EncryptionEvent event_of(ResetCode code) {
    switch (code) {
        case ResetCode::Restart: return EncryptionEvent::StorageResetRestartRequired;
        case ResetCode::Busy: return EncryptionEvent::StorageResetBusy;
        case ResetCode::Stale: return EncryptionEvent::StorageResetStale;
        case ResetCode::KeyUnavailable: return EncryptionEvent::StorageResetKeyUnavailable;
        case ResetCode::StorageFailed: break;
    }
    return EncryptionEvent::StorageResetStorageFailed;
}

std::optional<std::uint64_t> draw_offer_token() {
    std::array<std::uint8_t, 8> bytes{};
    if (!support::random_bytes(std::span<std::uint8_t>(bytes))) return std::nullopt;
    std::uint64_t token = 0;
    for (const std::uint8_t b : bytes) token = (token << 8) | b;
    return token == 0 ? 1 : token;
}

// A recording state without a terminal receipt whose audio is only in memory.
bool holds_memory_only_audio(const RuntimeCore& core) {
    for (const auto& [id, delivery] : core.deliveries) {
        if (!delivery.state.terminal_receipt_json && is_memory_only(core, id)) return true;
    }
    for (const auto& [id, state] : core.parked) {
        if (!state.terminal_receipt_json && is_memory_only(core, id)) return true;
    }
    for (const auto& state : core.memory_only_delivered) {
        if (!state.terminal_receipt_json) return true;
    }
    return false;
}

store::sqlcipher::SqlcipherPolicy slot_policy(const RecordingRuntime& runtime) {
    if (!runtime.storage.sqlcipher_policy_slot) return {};
    return store::sqlcipher::policy_from_bits(runtime.storage.sqlcipher_policy_slot);
}

bool is_stale_generation_error(const StorageGenerationError& error) {
    return error.is(StorageGenerationError::Kind::GenerationMismatch) ||
           error.is(StorageGenerationError::Kind::DeletionSnapshotChanged);
}

bool offer_is(const StorageRecoveryState& state, std::uint64_t token, RecoveryStage stage) {
    return state.prompt && state.prompt->token == token && state.prompt->stage == stage;
}

// What a reset fixed when it took the offer: its token and the policy the
// store had then.
struct ResetScope {
    std::uint64_t token = 0;
    store::sqlcipher::SqlcipherPolicy policy;
};

// The caller holds the runtime mutex and the recovery mutex.
bool reset_still_valid(RecordingRuntime& runtime, const ResetScope& scope) {
    return !runtime.closed && offer_is(runtime.recovery.storage_recovery, scope.token, RecoveryStage::Resetting) &&
           runtime.core.storage_reset.storage_reset_block && slot_policy(runtime) == scope.policy &&
           !is_busy(runtime, runtime.core, false);
}

bool revalidate(RecordingRuntime& runtime, const ResetScope& scope) {
    std::lock_guard lock(runtime.runtime_mutex);
    std::lock_guard recovery(runtime.recovery.recovery_mutex);
    return reset_still_valid(runtime, scope);
}

// The runtime mutex held across the marker's rename, with the runtime kept
// alive for as long (the lock goes first).
struct CommitHold {
    explicit CommitHold(std::shared_ptr<RecordingRuntime> held)
        : runtime(std::move(held)), lock(runtime->runtime_mutex) {}
    std::shared_ptr<RecordingRuntime> runtime;
    std::unique_lock<RuntimeMutex> lock;
};

store::storage_generation::PublicationHook commit_check(std::weak_ptr<RecordingRuntime> weak, ResetScope scope) {
    return [weak = std::move(weak),
            scope](const GenerationReplacement&) -> std::optional<store::storage_generation::ConsentHold> {
        auto runtime = weak.lock();
        if (!runtime) return std::nullopt;
        if (!runtime->storage.requires_storage_reset && !run_cleanup(*runtime)) return std::nullopt;
        auto hold = std::make_shared<CommitHold>(runtime);
        std::lock_guard recovery(runtime->recovery.recovery_mutex);
        if (!reset_still_valid(*runtime, scope)) return std::nullopt;
        runtime->recovery.storage_recovery.reset_committed = true;
        return store::storage_generation::ConsentHold(std::move(hold));
    };
}

// Plans the pending deletions of retired generations again (the next engine
// open carries them out) and takes the plan's word on what is left.
std::expected<void, RuntimeError> finish_pending_deletions(RecordingRuntime& runtime) {
    bool frozen = false;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        std::lock_guard recovery(runtime.recovery.recovery_mutex);
        const auto& state = runtime.recovery.storage_recovery;
        frozen = state.reset_committed || (state.prompt && (state.prompt->stage == RecoveryStage::Resetting ||
                                                            state.prompt->stage == RecoveryStage::Completed));
    }
    std::optional<store::storage_generation::DeletionPlan> plan;
    if (!frozen && runtime.storage.reset_snapshot) {
        auto planned = store::storage_generation::plan_pending_deletions(*runtime.storage.reset_snapshot);
        if (planned) {
            plan = std::move(*planned);
        } else {
            count_reset_event(EncryptionEvent::StorageResetStorageFailed);
        }
    }
    std::lock_guard lock(runtime.runtime_mutex);
    std::lock_guard recovery(runtime.recovery.recovery_mutex);
    auto& state = runtime.recovery.storage_recovery;
    if (plan) {
        const bool left = plan->local_data;
        if (!left && state.prompt) state.prompt->recordings_lost = false;
        state.cleanup_attempted = true;
        state.recordings_lost = left;
        runtime.core.storage_reset.reset_record = std::move(*plan);
    }
    return refresh(state, runtime.core);
}

ResetCode roll_back_with(const ResetRequest& request, ResetCode code) {
    rollback(request);
    return code;
}

// Steps after the offer was taken; the runtime is held again only where it
// is needed, so that a released engine is noticed.
ResetCode replace_generation_steps(const ResetRequest& request, const ResetScope& scope,
                                   const store::storage_generation::GenerationPaths& paths,
                                   const std::optional<store::storage_generation::DeletionPlan>& plan,
                                   const audio_key::AudioKeySource& keys, bool requires_storage_reset) {
    std::optional<GenerationReplacement> replacement;
    if (!plan) {
        if (requires_storage_reset) return roll_back_with(request, ResetCode::Stale);
        auto retired = store::storage_generation::retire_current_generation(paths);
        if (!retired) {
            return roll_back_with(
                request, is_stale_generation_error(retired.error()) ? ResetCode::Stale : ResetCode::StorageFailed);
        }
        replacement.emplace(std::move(*retired));
    } else {
        auto retired = store::storage_generation::finish_retirement(paths, *plan);
        if (!retired) {
            return roll_back_with(
                request, is_stale_generation_error(retired.error()) ? ResetCode::Stale : ResetCode::StorageFailed);
        }
        replacement.emplace(std::move(*retired));
    }

    auto key = store::storage_generation::recordings_audio_key(keys, *replacement);
    if (!key) return roll_back_with(request, ResetCode::KeyUnavailable);

    auto runtime = request.runtime.lock();
    if (!runtime) return ResetCode::Stale;
    if (!revalidate(*runtime, scope)) return roll_back_with(request, ResetCode::Stale);
    // An interrupted reset is finished under the policy its deletion recorded.
    const store::sqlcipher::SqlcipherPolicy policy = plan ? plan->policy() : scope.policy;
    if (!store::storage_generation::open_generation_store(*replacement, policy, *key)) {
        return roll_back_with(request, ResetCode::StorageFailed);
    }
    if (!revalidate(*runtime, scope)) return roll_back_with(request, ResetCode::Stale);

    const auto hook = commit_check(request.runtime, scope);
    auto published = plan ? store::storage_generation::publish_reset_generation(paths, *replacement, *plan, hook)
                          : store::storage_generation::begin_reset_generation(paths, *replacement, hook);
    if (published || published.error().is(StorageGenerationError::Kind::PublicationUnconfirmed)) {
        std::lock_guard lock(runtime->runtime_mutex);
        std::lock_guard recovery(runtime->recovery.recovery_mutex);
        auto& state = runtime->recovery.storage_recovery;
        state.reset_committed = false;
        if (state.prompt) state.prompt->stage = RecoveryStage::Completed;
        return ResetCode::Restart;
    }
    return roll_back_with(request,
                          is_stale_generation_error(published.error()) ? ResetCode::Stale : ResetCode::StorageFailed);
}

// Steps 2 to the end; the caller counts the attempt and the outcome.
ResetCode run_reset(const ResetRequest& request) {
    std::shared_ptr<RecordingRuntime> runtime = request.runtime.lock();
    if (!request.confirmed || !runtime || runtime->closed) return ResetCode::Stale;
    if (runtime->storage.reset_in_progress.exchange(true)) return ResetCode::Busy;
    const std::weak_ptr<RecordingRuntime> weak = runtime;
    const auto finish = [&weak](ResetCode code) {
        if (auto held = weak.lock()) held->storage.reset_in_progress = false;
        return code;
    };

    ResetScope scope{request.token, {}};
    bool recordings_lost = true;
    std::optional<store::storage_generation::DeletionPlan> plan;
    audio_key::AudioKeySource keys;
    {
        std::unique_lock storage(runtime->storage.storage_lock, std::try_to_lock);
        if (!storage.owns_lock()) return finish(ResetCode::Busy);
        std::unique_lock lock(runtime->runtime_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return finish(ResetCode::Busy);
        std::unique_lock recovery(runtime->recovery.recovery_mutex, std::try_to_lock);
        if (!recovery.owns_lock()) return finish(ResetCode::Busy);
        auto& state = runtime->recovery.storage_recovery;
        if (!offer_is(state, request.token, RecoveryStage::Ready)) return finish(ResetCode::Stale);
        if (!refresh(state, runtime->core)) return finish(ResetCode::StorageFailed);
        if (runtime->closed || !offer_is(state, request.token, RecoveryStage::Ready)) return finish(ResetCode::Stale);
        if (is_busy(*runtime, runtime->core, true)) return finish(ResetCode::Busy);

        state.prompt->stage = RecoveryStage::Resetting;
        runtime->core.storage_reset.storage_reset_block = true;
        recordings_lost = state.prompt->recordings_lost;
        scope.policy = slot_policy(*runtime);
        plan = runtime->core.storage_reset.reset_record;
        keys = runtime->core.storage_reset.generation_keys.value_or(audio_key::default_audio_key_source());
    }

    if (!run_cleanup(*runtime)) return finish(roll_back_with(request, ResetCode::StorageFailed));
    if (!revalidate(*runtime, scope)) return finish(roll_back_with(request, ResetCode::Stale));
    count_reset_event(recordings_lost ? EncryptionEvent::StorageResetAudioAttempt
                                      : EncryptionEvent::StorageResetCacheAttempt);
    if (!runtime->storage.reset_snapshot) return finish(roll_back_with(request, ResetCode::Stale));
    const store::storage_generation::GenerationPaths paths = *runtime->storage.reset_snapshot;
    const bool requires_reset = runtime->storage.requires_storage_reset;
    runtime.reset();

    return finish(replace_generation_steps(request, scope, paths, plan, keys, requires_reset));
}

}  // namespace

std::expected<void, RuntimeError> refresh(StorageRecoveryState& state, RuntimeCore& core) {
    if (state.reset_committed || (state.prompt && state.prompt->stage == RecoveryStage::Completed)) return {};
    const std::optional<std::uint8_t> recovery = state.active ? recovery_class(core) : std::nullopt;
    auto identity = current_hosted_identity(core);
    const std::optional<std::uint8_t> offered =
        state.prompt ? std::optional<std::uint8_t>(state.prompt->recovery_class) : std::nullopt;
    if (recovery == offered && identity == state.identity &&
        (!state.prompt || state.prompt->recordings_lost == state.recordings_lost)) {
        return {};
    }
    std::optional<std::uint64_t> token;
    if (recovery) {
        token = draw_offer_token();
        if (!token) return std::unexpected(RuntimeError::unavailable());
    }
    core.storage_reset.storage_reset_block = core.storage_reset.recovery_requested;
    state.identity = std::move(identity);
    if (!recovery) {
        state.prompt.reset();
        return {};
    }
    state.prompt = RecoveryPrompt{*token, state.dismissed ? RecoveryStage::Dismissed : RecoveryStage::Busy, *recovery,
                                  state.recordings_lost};
    return {};
}

bool is_busy(RecordingRuntime& runtime, const RuntimeCore& core, bool storage_held_by_caller) {
    for (const auto& [id, delivery] : core.deliveries) {
        if (delivery.state.capture_phase == store::recording_stream::CapturePhase::Capturing || delivery.live_session) {
            return true;
        }
    }
    if (holds_memory_only_audio(core) || !core.audio_cleanup.claimed.empty()) return true;
    if (!storage_held_by_caller) {
        std::unique_lock storage(runtime.storage.storage_lock, std::try_to_lock);
        if (!storage.owns_lock()) return true;
    }
    {
        // Sessions come before the runtime mutex in the lock order: only tried.
        std::unique_lock sessions(runtime.capture.sessions_mutex, std::try_to_lock);
        if (!sessions.owns_lock() || !runtime.capture.sessions.empty()) return true;
    }
    std::unique_lock processing(runtime.background.processing_mutex, std::try_to_lock);
    return !processing.owns_lock() || runtime.background.processing.active.has_value();
}

std::expected<std::optional<RecoveryPrompt>, RuntimeError> snapshot(RecordingRuntime& runtime, bool known_busy) {
    if (runtime.closed) return std::optional<RecoveryPrompt>{};
    std::unique_lock lock(runtime.runtime_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::unexpected(RuntimeError::unavailable());
    std::unique_lock recovery(runtime.recovery.recovery_mutex, std::try_to_lock);
    if (!recovery.owns_lock()) return std::unexpected(RuntimeError::unavailable());
    auto& state = runtime.recovery.storage_recovery;
    if (auto refreshed = refresh(state, runtime.core); !refreshed) return std::unexpected(refreshed.error());
    if (!state.prompt) return std::optional<RecoveryPrompt>{};
    auto& prompt = *state.prompt;
    if (prompt.stage == RecoveryStage::Busy || prompt.stage == RecoveryStage::Ready) {
        prompt.stage = RecoveryStage::Busy;
        if (!known_busy && state.cleanup_attempted && !is_busy(runtime, runtime.core, false)) {
            prompt.stage = RecoveryStage::Ready;
        }
    }
    return std::optional<RecoveryPrompt>(prompt);
}

std::expected<bool, RuntimeError> dismiss(RecordingRuntime& runtime, std::uint64_t token) {
    {
        std::unique_lock lock(runtime.runtime_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        std::unique_lock recovery(runtime.recovery.recovery_mutex, std::try_to_lock);
        if (!recovery.owns_lock()) return false;
        auto& state = runtime.recovery.storage_recovery;
        if (auto refreshed = refresh(state, runtime.core); !refreshed) return std::unexpected(refreshed.error());
        // Only an offer the user can still act on: not one being reset.
        if (state.reset_committed || !state.prompt || state.prompt->token != token ||
            (state.prompt->stage != RecoveryStage::Busy && state.prompt->stage != RecoveryStage::Ready)) {
            return false;
        }
        state.prompt->stage = RecoveryStage::Dismissed;
        state.dismissed = true;
        runtime.core.storage_reset.storage_reset_block = runtime.core.storage_reset.recovery_requested;
    }
    notify_state_changed(*runtime.engine_signal);
    count_reset_event(EncryptionEvent::StorageResetDismissed);
    return true;
}

ResetCode reset_storage(const ResetRequest& request) {
    count_reset_event(EncryptionEvent::StorageResetAttempt);
    const ResetCode code = run_reset(request);
    count_reset_event(event_of(code));
    return code;
}

std::expected<void, RuntimeError> run_cleanup(RecordingRuntime& runtime) {
    if (runtime.storage.requires_storage_reset) return finish_pending_deletions(runtime);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(runtime.runtime_mutex);
        std::lock_guard recovery(runtime.recovery.recovery_mutex);
        const auto& state = runtime.recovery.storage_recovery;
        if (!runtime.storage.reset_snapshot || !state.active || state.reset_committed) return {};
        generation = state.cleanup_generation;
    }
    // Retired app data is deleted by the next engine open; here it is only
    // taken stock of.
    auto report = store::storage_generation::scan_local_app_data(*runtime.storage.reset_snapshot);
    std::lock_guard lock(runtime.runtime_mutex);
    std::lock_guard recovery(runtime.recovery.recovery_mutex);
    auto& state = runtime.recovery.storage_recovery;
    state.recordings_lost = state.cleanup_generation == generation && report ? *report : true;
    state.cleanup_attempted = true;
    return refresh(state, runtime.core);
}

void rollback(const ResetRequest& request) {
    auto runtime = request.runtime.lock();
    if (!runtime) return;
    {
        std::lock_guard lock(runtime->runtime_mutex);
        std::lock_guard recovery(runtime->recovery.recovery_mutex);
        auto& state = runtime->recovery.storage_recovery;
        if (offer_is(state, request.token, RecoveryStage::Resetting)) {
            state.prompt->stage = RecoveryStage::Ready;
            state.reset_committed = false;
            runtime->core.storage_reset.storage_reset_block = runtime->core.storage_reset.recovery_requested;
        }
    }
    if (runtime->storage.requires_storage_reset) (void)finish_pending_deletions(*runtime);
}

}  // namespace norvalis::recording::storage_recovery
