#pragma once

#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the sign-in readiness asks of the meeting-notes sync above it as its
// readiness moves: whether an attempt is in flight, the attempt in flight
// reset (its task cancelled) to show `status`, and the recovery sync
// enqueued once the sign-in recovered.
class ReadinessSyncListener {
public:
    virtual bool syncAttemptInFlight() const = 0;
    virtual void resetSyncForReadiness(recording_contract::RecordingHeadlessSyncStatus status) = 0;
    virtual runtime::Async<void> enqueueRecoverySync() = 0;

protected:
    ~ReadinessSyncListener() = default;
};

}  // namespace norvalis::app::headless
