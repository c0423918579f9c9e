#pragma once

// Self-tests that check the helper without audio hardware, and the parent
// liveness self-test. Failures are captureSetup `CaptureFailure`s whose
// messages name the check that failed.

#include "json_line.hpp"

namespace ostrel {

// Six scripted permission checks; prints "system audio permission probe: PASS
// (6 cases)". A case that behaves otherwise ends the process at once.
void runPermissionSelfTest();

// Four hand-offs driven with synthetic callbacks and test doubles.
HandoffSelfTestResult runHandoffSelfTest();

// With NORVALIS_PARENT_LIVENESS_WAIT_FOR_REPARENT=1, waits (at most 5 s) until
// the parent process changes; returns the parent id read when it began, or
// the current parent id when no wait was asked for.
pid_t waitForParentLivenessSelfTestReparentIfRequested();

// Runs a writer whose producer test is the parent-liveness monitor and returns
// once it has noticed that the parent is gone.
void runParentLivenessSelfTest();

}  // namespace ostrel
