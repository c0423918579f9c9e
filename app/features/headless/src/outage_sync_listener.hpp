#pragma once

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the outage asks of the meeting-notes sync above it for the sync it
// owes: whether an attempt runs or is being cancelled for a durable receipt,
// and the recovery sync enqueued.
class OutageSyncListener {
public:
    virtual bool syncBusy() const = 0;
    virtual runtime::Async<void> enqueueRecoverySync() = 0;

protected:
    ~OutageSyncListener() = default;
};

}  // namespace norvalis::app::headless
