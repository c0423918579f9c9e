#pragma once

// The feature components the control bridge is composed of, for the bridge's
// own sources.

#include "bootstrap_recovery_owner.hpp"
#include "companion_requests_component.hpp"
#include "consent_start_wiring.hpp"
#include "control_health.hpp"
#include "live_maintenance.hpp"
#include "permission_flow.hpp"
#include "recording_overlay.hpp"
#include "storage_recovery.hpp"
#include "update_handoff.hpp"
