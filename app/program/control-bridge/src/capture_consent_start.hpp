#pragma once

// The one way a recording starts: the consent countdown, shown in the
// recording overlay, that the user may confirm or cancel and that a screen
// lock, sleep, a session switch or the bridge's stop withdraws.
//
// `NorvalisCaptureConsentStart` lives on the main executor; everything it
// does (its callbacks and the tasks it starts included) runs there, and the
// capture service and the countdown's seconds are awaited. Its host (the
// control bridge) answers the fences a start re-reads after every await: the
// descriptor is still ours, the terminal-stop generation has not moved, and
// no update hand-off admission or claim refuses starts.
//
// `activate` registers exactly three observers with the workspace (will
// sleep, session resigned active, screen locked) and does nothing while
// they are registered; `deactivate` removes them and withdraws a pending
// start. Each of the three events asks the capture service to withdraw a
// pending start (nothing happens when none is pending). The session's lock
// has no notification of its own: it shows as an activation after which the
// front application reads as the lock screen.
//
// `start` answers the snapshot the capture service answered, or fails with
//   - ControlError "capture start is unavailable during update handoff"
//     (ownership, stop generation or start permission at entry),
//   - `NorvalisRequiredUpdatePolicy::StartCancelled` (the user declined the
//     required-update confirmation; the capture service is never asked),
//   - ControlError "recording update required or warning cancelled"
//     (ownership or start permission lost during that confirmation),
//   - ControlError "recording start cancelled" (stop generation moved or the
//     task was cancelled before the capture service is asked),
//   - the capture service's own failure, unchanged, after its current
//     snapshot was presented.
// The first presentation of an attempt (and each change of attempt,
// readiness, status or session) goes to the host's `presentTransition`;
// later ones of the same identity update it in place (`presentConsent`).
//
// Callbacks handed to the capture service and the tasks notifications and
// the cancel action start hold the consent start weakly; the confirm task
// and a deactivation's withdrawal hold it strongly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_collaborators.hpp"
#include "norvalis/app/control_transport/control_support.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/overlay_presenting/recording_overlay_state.hpp"
#include "norvalis/app/ports/workspace.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {
class VelmoraNorvalisHeadlessRuntime;
}  // namespace norvalis::app::headless

namespace norvalis::app::control_bridge {

// The countdown's seconds as the headless runtime's automation timing says
// (never below 0).
std::function<runtime::Async<std::uint64_t>()> headlessConsentCountdownSeconds(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime);

class NorvalisCaptureConsentStart final : public std::enable_shared_from_this<NorvalisCaptureConsentStart> {
    struct Private {};

public:
    // Called on the main executor. The bridge gives each over a weak
    // reference to itself, answering the neutral value once it is gone.
    struct Host {
        std::function<runtime::Async<bool>()> ownsDescriptor;
        std::function<std::uint64_t()> stopGeneration;
        std::function<bool()> allowsStart;
        std::function<runtime::Async<bool>()> confirmRequiredUpdate;
        std::function<std::optional<std::string>()> frontmostVexil;
        std::function<void(std::optional<std::string>)> didStart;
        std::function<void(capture_state::CaptureSnapshot)> presentTransition;
        std::function<void(capture_state::CaptureSnapshot)> presentConsent;
        std::function<bool()> reminderIsVisible;
        std::function<runtime::Async<void>(capture_state::CaptureSnapshot,
                                           std::optional<overlay_presenting::RecordingOverlayState>)>
            didCancel;
    };

    using Failure =
        std::variant<control_transport::ControlError, core_bridge::NorvalisRequiredUpdatePolicy::StartCancelled,
                     capture_service::CaptureService::ConsentError>;
    using Outcome = std::expected<capture_state::CaptureSnapshot, Failure>;

    struct Collaborators {
        boost::asio::any_io_executor main;
        std::shared_ptr<NorvalisConsentCaptureService> service;
        std::function<runtime::Async<std::uint64_t>()> countdownSeconds;
        std::shared_ptr<ports::Workspace> workspace;
        Host host;
    };

    // How one start was asked for: from a companion's "recording.start",
    // with the start refused unless every audio source can record or not,
    // and with the required-update warning to be confirmed first or not.
    struct StartOptions {
        bool companionStart = false;
        bool allowsPartialAudioSources = false;
        bool confirmsRequiredUpdate = false;
    };

    static std::shared_ptr<NorvalisCaptureConsentStart> make(Collaborators collaborators);
    NorvalisCaptureConsentStart(Private, Collaborators collaborators);

    void activate();
    void deactivate();
    runtime::Async<Outcome> start(capture_state::CaptureStartContext context, StartOptions options,
                                  std::function<bool()> promptIsCurrent);
    // True when the action was a consent action and was taken over.
    bool handleOverlayAction(const overlay_presenting::RecordingOverlayAction& action);

    // What a snapshot shows of the countdown, for telling presentations
    // apart.
    struct PresentationIdentity {
        std::optional<std::uint64_t> attemptID;
        bool canCapture = false;
        recording_contract::RecordingNativeStatus status = recording_contract::RecordingNativeStatus::idle;
        std::optional<std::string> sessionID;
        static PresentationIdentity of(const capture_state::CaptureSnapshot& snapshot);
        friend bool operator==(const PresentationIdentity&, const PresentationIdentity&) = default;
    };
    std::optional<PresentationIdentity> consentPresentationIdentity() const { return consentPresentationIdentity_; }
    std::size_t observerCount() const { return lifecycleObservers_.size() + (lockObserver_ ? 1 : 0); }

    // Exposed for the callbacks the capture service calls.
    void recordTransition(const capture_state::CaptureSnapshot& snapshot);
    runtime::Async<bool> presentOnMain(std::uint64_t generation, std::function<bool()> promptIsCurrent,
                                       capture_state::CaptureSnapshot snapshot);
    runtime::Async<void> runCancel(std::uint64_t attemptID);
    const Collaborators& collaborators() const { return c_; }

private:
    void watch(ports::WorkspaceNotification name, bool lockOnly, std::vector<ports::Workspace::Token>& into);

    Collaborators c_;
    std::optional<PresentationIdentity> consentPresentationIdentity_;
    std::vector<ports::Workspace::Token> lifecycleObservers_;
    std::optional<ports::Workspace::Token> lockObserver_;
};

}  // namespace norvalis::app::control_bridge
