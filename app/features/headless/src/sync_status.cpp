/*
 * Replaces the shown result and attempt as wholes and keeps the open failure episodes as a list
 * without duplicates.
 */
#include "sync_status.hpp"

#include <algorithm>
#include <utility>

namespace norvalis::app::headless {

void SyncStatus::show(recording_contract::RecordingHeadlessSyncStatus state) {
    syncResult_ = SyncResult{state, SyncResult::localizedMessage(state), std::nullopt, std::nullopt};
}

void SyncStatus::beginAttempt(std::string attemptID, std::string requestedAt) {
    syncAttemptID_ = std::move(attemptID);
    lastSyncRequestedAt_ = std::move(requestedAt);
}

// Open, open, end, open of one failure gives true, false, then true again.
bool SyncStatus::openFailureEpisode(Failure failure) {
    if (std::ranges::find(activeSyncFailureEpisodes_, failure) != activeSyncFailureEpisodes_.end()) return false;
    activeSyncFailureEpisodes_.push_back(failure);
    return true;
}

// Ending an episode that is not open changes nothing.
void SyncStatus::endFailureEpisode(Failure failure) { std::erase(activeSyncFailureEpisodes_, failure); }

}  // namespace norvalis::app::headless
