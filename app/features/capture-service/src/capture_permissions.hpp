#pragma once

// The capture service's permission operations: the microphone's and system
// audio's permission, the device presence and the helper's presence, each
// read or asked the way the service's collaborators say (a hook, the
// isolated mode, the platform, the helper's probe), with the message each
// answer leaves. The service admits an operation (`admits`) and answers the
// snapshot; this runs it and moves the sources' state (see `AudioSources`).
// The helper's probe (up to 120 s) runs on an engine of its own, so the
// actor stays free meanwhile. Every member runs on the service's actor.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture_audio_sources.hpp"
#include "capture_service_state.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

class Permissions {
public:
    // Hands one failure report off the actor.
    using FailureReport = std::function<void(observability::CrashReportVelmoraNorvalisFailure)>;

    Permissions(const CaptureServiceCollaborators& collaborators, ServiceState& state, AudioSources& audio,
                FailureReport reportFailure);

    // At start-up: the helper's presence and the remembered grant.
    void readStartupState();
    // Only while no shutdown or update hand-off began, no storage reset is
    // pending, no other permission operation runs and the service is idle;
    // a request also needs a task that is not cancelled.
    bool admits(bool request, bool storageResetPending) const;
    bool isIsolated() const;
    std::string text(std::string_view key) const;

    void refreshMicrophone();
    // Device presence from the hook, the isolated mode (both present) or
    // the device probe; then the sources' policy.
    runtime::Async<void> refreshDevices();
    runtime::Async<void> requestMicrophoneAccess();
    // The hook's answer, the isolated grant or the helper's probe; the
    // helper's answers write the remembered grant.
    runtime::Async<void> probeSystemAudio(bool prompt);

    // The bodies of the four admitted operations.
    runtime::Async<void> recheck();
    runtime::Async<void> requestBoth();
    runtime::Async<void> requestMicrophoneOnly();
    runtime::Async<void> requestSystemAudio(bool prompt);

private:
    std::optional<bool> readMicrophoneAnswer();
    bool interrupted() const;

    const CaptureServiceCollaborators& collaborators_;
    ServiceState& state_;
    AudioSources& audio_;
    FailureReport reportFailure_;
};

}  // namespace norvalis::app::capture_service
