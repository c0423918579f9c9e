#pragma once

// Who waits for a running transition of the capture service to settle. A
// transition runs while the status is preparing, starting, pausing, resuming
// or stopping; a caller that asks meanwhile parks on a gate of its own, kept
// by arrival, until the service finds the status settled and releases every
// parked gate with true. A waiter whose task is cancelled stops waiting and
// answers false; its gate stays parked until the next release, which then
// resolves it to no effect. Used on the service's actor only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/app/shared_contracts/recording_status_contract.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::capture_service {

bool isTransitionalStatus(RecordingNativeStatus status);

class TransitionWaiters {
public:
    // Parks the caller until `releaseAll`; false when its task is cancelled.
    rt::Async<bool> park();
    void releaseAll();
    std::size_t count() const { return waiters_.size(); }

private:
    std::map<std::uint64_t, std::shared_ptr<NorvalisTransitionWaitGate>> waiters_;
    std::uint64_t nextArrival_ = 0;
};

}  // namespace norvalis::app::capture_service
