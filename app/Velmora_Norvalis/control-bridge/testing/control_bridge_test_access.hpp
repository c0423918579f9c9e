#pragma once

// Test seams of the capture control bridge: the feature components it is
// made of, which the module's tests drive and read one at a time. Main
// executor only, like the bridge. Only the module's tests link this.

#include "bridge_components.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

struct TestAccess {
    static BootstrapRecoveryOwner& recoveryOwner(Bridge& b) { return *b.recoveryOwner_; }
    static CompanionRequests& requests(Bridge& b) { return *b.requests_; }
    static ConsentStartWiring& consent(Bridge& b) { return *b.consent_; }
    static ControlHealth& health(Bridge& b) { return *b.health_; }
    static LiveMaintenance& maintenance(Bridge& b) { return *b.maintenance_; }
    static PermissionFlow& permissions(Bridge& b) { return *b.permissions_; }
    static RecordingOverlay& overlay(Bridge& b) { return *b.overlay_; }
    static StorageRecovery& storageRecovery(Bridge& b) { return *b.storageRecovery_; }
    static UpdateHandoff& handoff(Bridge& b) { return *b.handoff_; }
};

}  // namespace norvalis::app::control_bridge
