#pragma once

// A companion's admitted requests, as the control bridge executes them: the
// methods it carries out, the strictly typed parameters, the
// account-scope compare and the one failure exit that turns any failed step
// into the method's error kind. It keeps no state of its own: every request
// reads the features it reaches. Main executor only.

#include <expected>
#include <optional>
#include <string>

#include "bridge_basis.hpp"
#include "norvalis/app/control_transport/companion_state_payloads.hpp"
#include "settings_hold.hpp"

namespace norvalis::app::control_bridge {

class ConsentStartWiring;
class ControlFacts;
class DescriptorOwnership;
class PermissionFlow;
class RecordingOverlay;
class UpdateHandoff;
class ControlStatePayload;

class CompanionRequests {
public:
    using Coordinator = ControlBridgeCoordinator;
    using Method = Coordinator::Method;

    // The features the requests reach.
    struct Parts {
        DescriptorOwnership& descriptor;
        ControlFacts& facts;
        ControlStatePayload& payload;
        UpdateHandoff& handoff;
        PermissionFlow& permissions;
        RecordingOverlay& overlay;
        ConsentStartWiring& consent;
        const SettingsHold& settings;
    };

    CompanionRequests(const BridgeBasis& basis, Parts parts);

    // One admitted companion request; never fails: every failure is one
    // error kind, and an answer holds exactly one of result and error kind.
    runtime::Async<Coordinator::Execution> execute(Method method, support::JSON parameters, std::string claimIdentifier,
                                                   bool allowsPartialAudioSources);
    // The scope a request names against the signed-in one (64 lowercase
    // hexadecimal digits): equal byte for byte, both present.
    static bool accountScopeMatches(const std::optional<std::string>& requested,
                                    const std::optional<std::string>& signedIn);
    // The settings state a companion reads for its scope: the values and
    // availability of the headless snapshot, stamped with the revision of
    // the applied headless snapshots; suppressed meeting detection reads as
    // off, a detection setting never written as on.
    static support::JSON settingsState(const std::string& accountScopeFingerprint, std::uint64_t revision,
                                       const settings::VelmoraNorvalisHeadlessSnapshot& snapshot);
    // The settings change a companion's "changes" ask for: only JSON
    // Booleans of the three companion settings change anything.
    static settings::VelmoraNorvalisSettingsPatch settingsPatch(const support::JSON& changes);

private:
    // A method's own answer (an execution), or a failed step for the
    // failure exit.
    using Outcome = std::expected<Coordinator::Execution, control_transport::ControlError>;
    runtime::Async<Coordinator::Execution> dispatch(Method method, support::JSON parameters,
                                                    std::string claimIdentifier, bool allowsPartialAudioSources);
    runtime::Async<Outcome> executeRecordingStart(support::JSON parameters, bool allowsPartialAudioSources);
    runtime::Async<Outcome> executeRecordingStop(support::JSON parameters);
    runtime::Async<Outcome> executeUploadRequest(Method method, support::JSON parameters);
    runtime::Async<Outcome> executePermissionRequest(support::JSON parameters);
    runtime::Async<Outcome> executePermissionRecheck();
    runtime::Async<Outcome> executeOpenSystemSettings(support::JSON parameters);
    runtime::Async<Outcome> executeSettingsRequest(Method method, support::JSON parameters);
    runtime::Async<Outcome> executeHomeSnapshot(support::JSON parameters);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    ControlFacts& facts_;
    ControlStatePayload& payload_;
    UpdateHandoff& handoff_;
    PermissionFlow& permissions_;
    RecordingOverlay& overlay_;
    ConsentStartWiring& consent_;
    const SettingsHold& settings_;
};

}  // namespace norvalis::app::control_bridge
