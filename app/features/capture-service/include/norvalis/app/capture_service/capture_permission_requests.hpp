#pragma once

// The capture service's permission operations: the face of its
// `Permissions` and `AudioSources`, reached through
// `CaptureService::permissions`; every member runs on the service's actor.
//
// Each of the four operations is admitted only while no shutdown or update
// hand-off began, no storage reset is pending, no other permission operation
// runs and the service is idle (the two requests also need a task that is
// not cancelled); a refused request sets the message
// "capture.permissions.stop_before_changing", and every refusal answers the
// snapshot without changing anything else. While an operation runs, the
// permission requests in flight refuse starts, storage resets and the update
// hand-off; the helper's probe (up to 120 s) runs off the actor. Every exit
// of an admitted operation releases the transition waiters.
//
// The system-audio probe's answers move the sources' state (see
// `AudioSources`); the helper's answers write the remembered grant; a hook's
// answers and a probe that throws leave it alone.

#include "norvalis/app/capture_service/capture_service_values.hpp"

namespace norvalis::app::capture_service {

class Permissions;
class ServiceActor;
class Snapshots;
class StorageRecovery;
class TransitionWaiters;
struct ServiceState;

class CapturePermissionRequests {
public:
    // The components it fronts and the actor its members run on; they live
    // as long as the face.
    struct Fronted {
        Permissions& permissions;
        const StorageRecovery& storageRecovery;
        ServiceState& state;
        TransitionWaiters& transitions;
        const Snapshots& snapshots;
        const ServiceActor& actor;
    };
    explicit CapturePermissionRequests(Fronted fronted) : fronted_(fronted) {}
    CapturePermissionRequests(const CapturePermissionRequests&) = delete;
    CapturePermissionRequests& operator=(const CapturePermissionRequests&) = delete;

    // Reads the microphone's authorization again; admits nothing.
    void refreshMicrophonePermission();
    runtime::Async<capture_state::CaptureSnapshot> recheckPermissions();
    runtime::Async<capture_state::CaptureSnapshot> requestPermissions();
    runtime::Async<capture_state::CaptureSnapshot> requestMicrophonePermission();
    runtime::Async<capture_state::CaptureSnapshot> requestSystemAudioPermission(bool prompt);

private:
    Fronted fronted_;
};

}  // namespace norvalis::app::capture_service
