#pragma once

// The meeting-notes sync status the snapshot shows: the last result, the
// running attempt's id and request time, and the failure episodes already
// reported. Kept by the runtime's core below the sync, which moves it; the
// reminders show the onboarding's verdict in it, the snapshot and the failure
// reporter read it. Changed only on the runtime's actor.

#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"

namespace norvalis::app::headless {

class SyncStatus {
public:
    using SyncResult = settings::VelmoraNorvalisHeadlessSyncResult;
    using Failure = observability::CrashReportVelmoraNorvalisFailure;

    const SyncResult& syncResult() const noexcept { return syncResult_; }
    void setSyncResult(SyncResult result) { syncResult_ = std::move(result); }
    // Shows `state` with its localized text and no calendar or notes detail.
    void show(recording_contract::RecordingHeadlessSyncStatus state);

    // A new attempt was admitted: its id and when it was requested.
    void beginAttempt(std::string attemptID, std::string requestedAt);
    const std::optional<std::string>& syncAttemptID() const noexcept { return syncAttemptID_; }
    const std::optional<std::string>& lastSyncRequestedAt() const noexcept { return lastSyncRequestedAt_; }

    // A "calendar_sync" failure is reported once until its episode ends:
    // false when the episode was open already.
    bool openFailureEpisode(Failure failure);
    void endFailureEpisode(Failure failure);
    const std::vector<Failure>& activeSyncFailureEpisodes() const noexcept { return activeSyncFailureEpisodes_; }

private:
    SyncResult syncResult_ = SyncResult::initial();
    std::vector<Failure> activeSyncFailureEpisodes_;
    std::optional<std::string> syncAttemptID_;
    std::optional<std::string> lastSyncRequestedAt_;
};

}  // namespace norvalis::app::headless
