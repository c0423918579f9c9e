/*
 * Gathers the control bridge's components and the read-only basis they work from into one object,
 * so that they share one lifetime.
 */
#pragma once

// The feature components the control bridge is composed of, for the bridge's
// own sources.

#include "bootstrap_recovery_owner.hpp"
#include "bridge_basis.hpp"
#include "client_policy.hpp"
#include "companion_requests_component.hpp"
#include "consent_start_wiring.hpp"
#include "control_facts.hpp"
#include "control_health.hpp"
#include "control_host.hpp"
#include "control_state_payload.hpp"
#include "descriptor_ownership.hpp"
#include "detection_links.hpp"
#include "handoff_holds.hpp"
#include "live_maintenance.hpp"
#include "live_publication.hpp"
#include "permission_flow.hpp"
#include "publication_order.hpp"
#include "record_actions.hpp"
#include "recording_overlay.hpp"
#include "settings_hold.hpp"
#include "snapshot_presentation.hpp"
#include "storage_recovery.hpp"
#include "terminal_stops.hpp"
#include "update_handoff.hpp"
#include "work_in_flight.hpp"

namespace norvalis::app::control_bridge {

// Members are destroyed in reverse order of declaration: the unique_ptr components go first, then
// the values from `settingsHold` back to `order`, and the basis last. A component's destructor
// must therefore not use a member declared below it.
struct BridgeComponents {
    // Only the basis is filled here. It consists mostly of references, so the values behind the
    // view must outlive this object; the unique_ptr members stay null until something is assigned
    // to them.
    explicit BridgeComponents(BridgeBasis view) : basis(std::move(view)) {}
    // Built first and read by every component below.
    BridgeBasis basis;
    PublicationOrder order;
    HandoffHolds handoffHolds;
    WorkInFlight work;
    DetectionLinks links;
    TerminalStops stops;
    SettingsHold settingsHold;
    std::unique_ptr<control_bridge::PermissionFlow> permissions;
    std::unique_ptr<control_bridge::StorageRecovery> storageRecovery;
    std::unique_ptr<control_bridge::UpdateHandoff> handoff;
    std::unique_ptr<control_bridge::RecordingOverlay> overlay;
    std::unique_ptr<control_bridge::LiveMaintenance> maintenance;
    std::unique_ptr<control_bridge::ControlHealth> health;
    std::unique_ptr<control_bridge::ConsentStartWiring> consent;
    std::unique_ptr<control_bridge::CompanionRequests> requests;
    // Keeps a plain reference to a DescriptorOwnership, so the one it is given must exist before
    // this is built, although `descriptor` is declared further down.
    std::unique_ptr<control_bridge::BootstrapRecoveryOwner> recoveryOwner;
    std::unique_ptr<control_bridge::LivePublication> publication;
    std::unique_ptr<control_bridge::ControlFacts> facts;
    std::unique_ptr<control_bridge::ControlStatePayload> payload;
    std::unique_ptr<control_bridge::RecordActions> recordActions;
    std::unique_ptr<control_bridge::ClientPolicy> clientPolicy;
    std::unique_ptr<control_bridge::DescriptorOwnership> descriptor;
    std::unique_ptr<control_bridge::ControlHost> host;
    std::unique_ptr<control_bridge::SnapshotPresentation> presentation;
};

}  // namespace norvalis::app::control_bridge
