#pragma once

// The control bridge's permission setup, guidance and monitoring, and the
// shared permissions window they drive. Main executor only; its tasks hold
// the bridge weakly.

#include <cassert>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge_basis.hpp"
#include "handoff_holds.hpp"
#include "norvalis/app/control_transport/companion_state_payloads.hpp"
#include "settings_hold.hpp"
#include "terminal_stops.hpp"
#include "work_in_flight.hpp"

namespace norvalis::app::control_bridge {

class ControlStatePayload;
class DescriptorOwnership;
class LivePublication;

class SnapshotPresentation;

class PermissionFlow {
public:
    using Kind = NorvalisPermissionKind;

    // What the flow reads and tells below it.
    struct Parts {
        DescriptorOwnership& descriptor;
        SnapshotPresentation& presentation;
        LivePublication& publication;
        ControlStatePayload& payload;
        const HandoffHolds& handoff;
        const SettingsHold& settings;
        const TerminalStops& stops;
        WorkInFlight& work;
    };

    PermissionFlow(const BridgeBasis& basis, Parts parts, std::shared_ptr<NorvalisPermissionsWindowControlling> window);
    // Hears that the user cancelled in the permissions window (the
    // feature that runs terminal stops).
    void onWindowCancelled(std::function<void()> listener) { windowCancelled_ = std::move(listener); }
    // The publication revision, which the monitoring compares across its
    // waits.
    std::uint64_t publicationRevision() const noexcept;

    // One setup at a time: a caller arriving while one runs waits for its
    // snapshot. Refused "permission setup is unavailable" while storage
    // recovery holds the settings or an update hand-off is admitted or
    // claimed; "control bridge stopped" when, after the permission re-check,
    // the descriptor is no longer ours, the capture is fenced, a terminal
    // stop happened or the hand-off moved. A denied permission gets guidance
    // and monitoring instead of a request; otherwise the request sequence
    // runs as its own task, with the waiting window and a 2 s watchdog when
    // interactive. Without system audio only the microphone counts.
    struct SetupOptions {
        // The monitoring loops start again.
        bool resetMonitoring = false;
        // The user asked: the waiting window shows and a missing prompt is
        // watched for.
        bool interactive = false;
        bool includeSystemAudio = false;
    };
    runtime::Async<std::expected<capture_state::CaptureSnapshot, control_transport::ControlError>> runSetup(
        SetupOptions options);
    // The setup task's body: the microphone first (a refusal that is not an
    // absent device ends there with guidance and monitoring), then system
    // audio when asked for. Answers the last snapshot.
    runtime::Async<capture_state::CaptureSnapshot> runRequests(capture_state::CaptureSnapshot snapshot,
                                                               bool microphoneNeedsSetup, bool systemAudioNeedsSetup,
                                                               bool interactive, bool includeSystemAudio);
    // Shows why a permission is missing (and the system's settings for a
    // denied one when asked); nothing while storage recovery holds the
    // settings or the capture is fenced.
    void presentGuidance(Kind kind, const capture_state::CaptureSnapshot& snapshot, bool openSettings);
    // Cancels the kind's monitoring loop and starts a new one.
    void restartMonitoring(Kind kind);
    // After 2 s on the continuous clock, shows the "prompt missing" text for
    // the first permission still needing setup, while that setup is current.
    runtime::Async<void> watchForMissingPrompt(bool interactive, std::string token, std::uint64_t generation,
                                               runtime::Task<capture_state::CaptureSnapshot> setupTask);
    // One pass of a monitoring loop after its sleep; answers whether the
    // loop goes on. `writeFailureReported` is the loop's once-latch.
    runtime::Async<bool> runMonitoringPass(Kind kind, std::uint64_t revision, bool* writeFailureReported);
    // The end of a loop: its task slot is cleared while its generation is
    // still the kind's.
    void endMonitoring(Kind kind, std::uint64_t generation);
    // The terminal stop's and the bridge stop's share: both loops and a
    // running setup cancelled, the window closed.
    void cancelAll();

    // A permission setup, a settings launch or the permissions window.
    bool isActive() const;
    bool hasSetupTask() const noexcept {
        assert(work_.permissionSetup == setupTask_.has_value());
        return setupTask_.has_value();
    }
    bool windowIsOpen() const;
    void closeWindow();
    // The continuous clock the loops and the watchdog sleep on.
    std::shared_ptr<ports::Clock> clock() const;
    bool hasMonitoring(Kind kind) const;
    std::uint64_t monitoringGeneration(Kind kind) const;
    // Raised while a companion's System Settings launch is in progress.
    void beginSettingsLaunch() { ++settingsLaunchesInFlight_; }
    void endSettingsLaunch() { --settingsLaunchesInFlight_; }
    std::int64_t settingsLaunchesInFlight() const noexcept { return settingsLaunchesInFlight_; }
    static constexpr int monitoringIterations = 90;
    static constexpr std::uint64_t monitoringNanoseconds = 2'000'000'000;
    static constexpr std::uint64_t promptWatchdogNanoseconds = 2'000'000'000;

private:
    struct SetupTask {
        std::string token;
        runtime::Task<capture_state::CaptureSnapshot> task;
    };
    // Whether window work may happen: an application and a window.
    bool hasApplication() const;
    std::optional<runtime::Task<void>>& monitoringSlot(Kind kind);

    const BridgeBasis& basis_;
    DescriptorOwnership& descriptor_;
    SnapshotPresentation& presentation_;
    LivePublication& publication_;
    ControlStatePayload& payload_;
    const HandoffHolds& handoff_;
    const SettingsHold& settings_;
    const TerminalStops& stops_;
    WorkInFlight& work_;
    std::function<void()> windowCancelled_;
    std::shared_ptr<NorvalisPermissionsWindowControlling> window_;
    std::optional<SetupTask> setupTask_;
    std::optional<runtime::Task<void>> microphoneMonitoringTask_;
    std::optional<runtime::Task<void>> systemAudioMonitoringTask_;
    std::uint64_t microphoneMonitoringGeneration_ = 0;
    std::uint64_t systemAudioMonitoringGeneration_ = 0;
    std::int64_t settingsLaunchesInFlight_ = 0;
};

}  // namespace norvalis::app::control_bridge
