#pragma once

#include <cstdint>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the outage tells the sign-in readiness above it: a recovery probe is
// due; the deadline passed, so readiness becomes `unavailable`; and the note
// detail and the widget's scope are withdrawn with the widget's `error`
// clear asked for on behalf of `episode` (awaited).
class OutageReadinessListener {
public:
    virtual void startRecoveryProbe() = 0;
    virtual void readinessLostAtDeadline() = 0;
    virtual runtime::Async<void> withdrawAccountState(std::uint64_t lifecycleGeneration, std::uint64_t episode) = 0;

protected:
    ~OutageReadinessListener() = default;
};

// What the outage asks of the hand-off above it: whether a provisional
// claim is held.
class OutageHandoffListener {
public:
    virtual bool handoffClaimProvisional() const = 0;

protected:
    ~OutageHandoffListener() = default;
};

}  // namespace norvalis::app::headless
