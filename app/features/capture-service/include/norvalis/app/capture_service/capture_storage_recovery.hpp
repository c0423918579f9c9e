#pragma once

// The start-up recovery and the core's storage recovery: the face of the
// capture service's `RecoveryState` and `StorageRecovery`, reached through
// `CaptureService::storageRecovery`; every member runs on the service's
// actor.
//
// Start-up recovery: the gate starts recovering; completion makes it ready
// (with a runtime and no core recovery failure) or blocked, logged once; a
// retry from blocked goes back to recovering. A SQLite bootstrap failure
// counts only once the gate left recovering, and is reported once (never for
// reason 21). While blocked by SQLite the way out is a restart:
// `retryAfterSQLiteFailure` claims the idle update hand-off (and so starts
// shutting down) and answers the snapshot; otherwise nothing. Every exit of
// these operations releases the transition waiters, so a shutdown waiting
// on a transition never outlives the recovery that settled the status.
//
// Storage recovery. A core that could not be opened for a storage reason
// leaves the "storage_recovery.incomplete" message while no core is attached
// and the gate is not ready. The core's storage-recovery offer is asked as
// busy when forced, while permission requests run or a consent start is
// pending (never once shutdown or an update hand-off began); every answer
// updates the reset admission token (see
// `RecoveryState::admittedStorageResetToken`). A dismissal the core takes
// clears the token. A reset is refused (absent) unless the service is idle
// in every respect with an open core attached; it runs on a detached task
// off the actor, keeps the token only when the core performed it (status
// 0), and brings the encryption metrics up to date, since a reset writes
// encryption events.

#include <cstdint>
#include <expected>
#include <optional>

#include "norvalis/app/capture_service/capture_service_values.hpp"

namespace norvalis::app::capture_service {

class RecoveryState;
class ServiceActor;
class StorageRecovery;

class CaptureStorageRecovery {
public:
    // The components it fronts and the actor its members run on; they live
    // as long as the face.
    CaptureStorageRecovery(RecoveryState& recovery, StorageRecovery& storageRecovery, const ServiceActor& actor)
        : recovery_(recovery), storageRecovery_(storageRecovery), actor_(actor) {}
    CaptureStorageRecovery(const CaptureStorageRecovery&) = delete;
    CaptureStorageRecovery& operator=(const CaptureStorageRecovery&) = delete;

    using Completion = CaptureStartupRecoveryCompletion;
    capture_state::CaptureStartupRecoveryState startupRecovery() const;
    void setStartupRecovery(capture_state::CaptureStartupRecoveryState state);
    runtime::Async<Completion> completeStartupRecovery(bool coreRecoveryFailed);
    void recordSQLiteBootstrapFailure(std::uint8_t reason, bool databaseTooNew);
    bool canRetryStartupRecovery() const;
    bool isStartupBlockedBySQLiteFailure() const;
    runtime::Async<std::optional<capture_state::CaptureSnapshot>> retryAfterSQLiteFailure();

    void markStorageRecoveryIncomplete();
    std::expected<std::optional<::StorageRecoverySnapshot>, core_bridge::velmora_norvalis_core_bridge::BridgeError>
    storageRecoverySnapshot(bool forced);
    bool dismissStorageRecovery(std::uint64_t token);
    runtime::Async<std::optional<std::uint32_t>> resetStorage(std::uint64_t token, bool confirmed);
    bool isStorageResetPending() const;

private:
    RecoveryState& recovery_;
    StorageRecovery& storageRecovery_;
    const ServiceActor& actor_;
};

}  // namespace norvalis::app::capture_service
