#pragma once

// What the control support needs of the headless runtime before the runtime
// itself is built: its two client-eligibility calls. The runtime implements
// this interface; tests use a recording implementation.
//
// `setClientPolicyBlockedSink(sink)` stores the sink (replacing an earlier
// one) and then runs `handleClientEligibilityChange`.
// `handleClientEligibilityChange` re-evaluates client eligibility: when the
// required-update policy blocks recording starts it withdraws pending
// reminders, republishes notifications and calls the sink.
// The runtime runs both on its actor, and calls the sink there.

#include <functional>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::settings {

class VelmoraNorvalisHeadlessRuntimeEligibility {
public:
    virtual ~VelmoraNorvalisHeadlessRuntimeEligibility() = default;

    virtual runtime::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) = 0;
    virtual runtime::Async<void> handleClientEligibilityChange() = 0;
};

}  // namespace norvalis::app::settings
