#pragma once

// The storage-recovery offer and the validated storage reset.
//
// When the store or the recordings' audio cannot be read (the runtime's
// recovery class, runtime_core.hpp), the application is offered a reset of
// local storage to a fresh storage generation. Every offer carries a random
// token (8 bytes of entropy, a drawn 0 becomes 1); a dismiss or reset that
// names another token than the current offer's is refused as stale. Any
// change of the recovery class, of the signed-in account or of the offer's
// kind (a reset that deletes recordings, or only caches) replaces the offer
// and its token. An offer raised after a dismiss starts dismissed.
//
// Offer stages: busy -> ready (a snapshot that finds the runtime idle after
// a cleanup of retired app data ran); busy or ready -> dismissed; ready ->
// resetting (reset) -> ready again (rollback after any failure) or completed.
// A completed offer, and a committed reset, freeze the state until the core
// restarts.
//
// The reset deletes nothing itself: it retires the current generation (or
// finishes the interrupted retirement the engine open planned), obtains the
// new generation's audio key, provisions its store and publishes it in the
// marker with its pending deletion; the next engine open deletes what the
// receipt lists. While the marker is published the commit check re-validates
// the offer and hands the held runtime mutex over to the publication, so that
// nothing starts between the check and the rename.
//
// Reset codes and the diagnostics kind counted for each:
//   0 committed, the core must restart   "storage-reset-restart-required"
//   1 busy                               "storage-reset-busy"
//   2 stale                              "storage-reset-stale"
//   3 new generation's key unavailable   "storage-reset-key-unavailable"
//   4 storage failure                    "storage-reset-storage-failed"
// Every reset first counts "storage-reset-attempt"; one that passes its
// checks counts "storage-reset-cache-attempt" or "storage-reset-audio-attempt"
// by the offer's kind. A successful dismiss counts "storage-reset-dismissed".
//
// Busy: a delivery still capturing or holding a live stream session, audio
// held only in memory, claimed cleanup plans, the storage lock held by
// another thread, any capture session (or the sessions mutex busy), the
// processing mutex held elsewhere or a retry being worked on.
//
// Locks: runtime mutex, then recovery mutex. Snapshot and dismiss never wait
// for either (snapshot: Unavailable, dismiss: false). The reset only tries
// the storage lock, the runtime mutex and the recovery mutex at its start;
// the storage lock, the sessions mutex and the processing mutex are only
// ever tried here. The reset-in-progress flag is swapped atomically, so two
// resets never overlap.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "runtime.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording::storage_recovery {

enum class ResetCode : std::uint8_t { Restart = 0, Busy = 1, Stale = 2, KeyUnavailable = 3, StorageFailed = 4 };

struct ResetRequest {
    std::weak_ptr<RecordingRuntime> runtime;
    std::uint64_t token = 0;
    bool confirmed = false;  // the reset runs only when set
};

// The current offer after a refresh, or none. `known_busy` reports an offer
// as busy without running the busy test.
std::expected<std::optional<RecoveryPrompt>, RuntimeError> snapshot(RecordingRuntime& runtime, bool known_busy);

// Whether the offer with `token` was dismissed now.
std::expected<bool, RuntimeError> dismiss(RecordingRuntime& runtime, std::uint64_t token);

ResetCode reset_storage(const ResetRequest& request);

// Recomputes the offer; the caller holds the runtime mutex and the recovery
// mutex. Unavailable when the entropy source fails.
std::expected<void, RuntimeError> refresh(StorageRecoveryState& state, RuntimeCore& core);

// The storage-recovery gate of the processing thread's passes (and of a
// reset): takes stock of what a reset would delete and refreshes the offer;
// on an engine that requires a storage reset, plans the pending deletions
// again instead. Takes the runtime mutex itself.
std::expected<void, RuntimeError> run_cleanup(RecordingRuntime& runtime);

// The caller holds the runtime mutex. `storage_held_by_caller`: the storage
// lock is the caller's own and does not count.
bool is_busy(RecordingRuntime& runtime, const RuntimeCore& core, bool storage_held_by_caller);

// Puts a resetting offer with the request's token back to ready.
void rollback(const ResetRequest& request);

}  // namespace norvalis::recording::storage_recovery
