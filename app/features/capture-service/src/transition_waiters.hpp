#pragma once

// Who waits for a running transition of the capture service to settle. A
// transition runs while the status is preparing, starting, pausing, resuming
// or stopping; a caller that asks meanwhile parks on a gate of its own, kept
// by arrival, until an operation ends with the status settled and releases
// every parked gate with true. A waiter whose task is cancelled stops waiting and
// answers false; its gate stays parked until the next release, which then
// resolves it to no effect. Used on the service's actor only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "capture_service_state.hpp"
#include "norvalis/app/capture_service/capture_coordination.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

bool isTransitionalStatus(recording_contract::RecordingNativeStatus status);

class TransitionWaiters {
public:
    explicit TransitionWaiters(ServiceState& state) : state_(state) {}

    // True at once while no transition runs; otherwise parks the caller
    // until `release` finds the status settled (false when its task is
    // cancelled meanwhile).
    runtime::Async<bool> wait();
    // Releases every parked caller, unless a transition still runs.
    void release();
    // Back to idle after a start or stop that could not go on: the message
    // is replaced only when one is given; then the waiters are released.
    void resetToIdle(std::optional<std::string> message);
    std::size_t count() const { return waiters_.size(); }

    // Releases the waiters when the operation that holds it ends, on
    // whichever path it leaves.
    struct ReleasedOnExit {
        TransitionWaiters& transitions;
        ~ReleasedOnExit() { transitions.release(); }
    };

private:
    ServiceState& state_;
    std::map<std::uint64_t, std::shared_ptr<NorvalisTransitionWaitGate>> waiters_;
    std::uint64_t nextArrival_ = 0;
};

}  // namespace norvalis::app::capture_service
