#pragma once

// Why a start-up step failed, in one line a person can act on: which path or
// which part, and which rule it broke. The program prints the line on its
// standard error and writes it to its log; the line carries paths of the
// user's own data, nothing secret.

#include <string>

#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/settings/single_owner_lease.hpp"
#include "startup_preparation.hpp"

namespace norvalis::app::lifecycle::startup_failure {

// The storage layout could not be resolved.
std::string pathsFailed(const capture_state::CapturePathsError& error);
// The single-owner lease on `lockPath` could not be taken.
std::string leaseFailed(const settings::VelmoraNorvalisOwnerLeaseError& error, const std::string& lockPath);
// The lease or a storage directory changed while start-up ran.
std::string ownerLost(const VelmoraNorvalisStartupPreparation::Prepared& prepared);
// The control channel (socket, descriptor, health channel under
// `controlRoot`) could not be set up.
std::string controlBridgeFailed(const control_bridge::NorvalisCaptureControlBridge::InitError& error,
                                const std::string& controlRoot);
// The core could not open its database at `databasePath`: what stands at
// the path when that breaks a rule, else what the core answered.
std::string coreOpenFailed(const std::string& databasePath,
                           const core_bridge::velmora_norvalis_core_bridge::RecordingOpenError& error);

}  // namespace norvalis::app::lifecycle::startup_failure
