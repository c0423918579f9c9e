#pragma once

// Test seams of the capture control bridge: the feature components it is
// made of, which the module's tests drive and read one at a time. Main
// executor only, like the bridge. Only the module's tests link this.

#include <string_view>

#include "bridge_components.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge.hpp"

namespace norvalis::app::control_bridge {

using Bridge = NorvalisCaptureControlBridge;

struct TestAccess {
    static BootstrapRecoveryOwner& recoveryOwner(Bridge& b) { return *b.parts_->recoveryOwner; }
    static CompanionRequests& requests(Bridge& b) { return *b.parts_->requests; }
    static ConsentStartWiring& consent(Bridge& b) { return *b.parts_->consent; }
    static ControlFacts& facts(Bridge& b) { return *b.parts_->facts; }
    static ControlHealth& health(Bridge& b) { return *b.parts_->health; }
    static ControlHost& host(Bridge& b) { return *b.parts_->host; }
    static ControlStatePayload& payload(Bridge& b) { return *b.parts_->payload; }
    static DescriptorOwnership& descriptor(Bridge& b) { return *b.parts_->descriptor; }
    static LiveMaintenance& maintenance(Bridge& b) { return *b.parts_->maintenance; }
    static PermissionFlow& permissions(Bridge& b) { return *b.parts_->permissions; }
    static LivePublication& publication(Bridge& b) { return *b.parts_->publication; }
    static RecordActions& recordActions(Bridge& b) { return *b.parts_->recordActions; }
    static RecordingOverlay& overlay(Bridge& b) { return *b.parts_->overlay; }
    static SnapshotPresentation& presentation(Bridge& b) { return *b.parts_->presentation; }
    static StorageRecovery& storageRecovery(Bridge& b) { return *b.parts_->storageRecovery; }
    static UpdateHandoff& handoff(Bridge& b) { return *b.parts_->handoff; }
    // A request's method by its JSON-RPC name, read as the core bridge
    // reads the name of an admitted request.
    static CompanionRequests::Method method(std::string_view name) {
        return support::enumFromLenientRawValue<CompanionRequests::Method>(name);
    }
};

}  // namespace norvalis::app::control_bridge
