#pragma once

// The idle update hand-off and the service's shutdown: the face of the
// capture service's `StorageRecovery` (which admits the hand-off),
// `TransitionWaiters` and the shared fences, reached through
// `CaptureService::updateHandoff`; every member runs on the service's actor.
//
// `claimIdleUpdateHandoff` is claimed only while the start-up recovery is
// ready or may be retried, no permission request runs, the service is idle
// with no engine and no active recording, no shutdown began and the core can
// let go of what it holds only in memory (without a core nothing is held).
// The claim marks the service as shutting down, projects the upload status
// again and answers the snapshot. When the core still holds recordings only
// in memory, or does not answer, the refusal is reported and nothing is
// answered; every other refusal answers nothing silently.
// `refreshUploadStatus` gives an idle claim back (with the shutdown request
// it set), then projects the upload status again; without a claim only the
// projection runs.
//
// Transitions (see `TransitionWaiters`): `waitForTransition` answers true at
// once when none runs (preparing, starting, pausing, resuming, stopping);
// otherwise it parks the caller until an operation ends with the status
// settled.
//
// `endTasks` is the service's last step, taken by its owner before the
// executors it was given go: it cancels the tasks the service started and
// still holds (the encryption-metric report, the echo canceller's
// diagnostics poll, the lid's observation) and waits until each of them and
// a route monitor's start or stop have ended. A task's handle holds the
// strand it runs on, and a strand must not outlive its executor's context:
// after this step the service holds nothing of its executors' but its own
// actor, and goes with its owner's last reference. No report starts after
// it. It ends no recording: a running one is stopped first.

#include "norvalis/app/capture_service/capture_service_values.hpp"

namespace norvalis::app::capture_service {

class AudioPath;
class EncryptionMetricsReporting;
class LidStops;
class ServiceActor;
class StorageRecovery;
class TransitionWaiters;
struct ServiceState;

class CaptureUpdateHandoff {
public:
    // The components it fronts and the actor its members run on; they live
    // as long as the face.
    struct Fronted {
        StorageRecovery& storageRecovery;
        ServiceState& state;
        TransitionWaiters& transitions;
        AudioPath& audioPath;
        LidStops& lid;
        std::shared_ptr<EncryptionMetricsReporting> encryptionMetrics;
        const ServiceActor& actor;
    };
    explicit CaptureUpdateHandoff(Fronted fronted) : fronted_(std::move(fronted)) {}
    CaptureUpdateHandoff(const CaptureUpdateHandoff&) = delete;
    CaptureUpdateHandoff& operator=(const CaptureUpdateHandoff&) = delete;

    runtime::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff();
    runtime::Async<void> refreshUploadStatus();
    bool isUpdateHandoffClaimed() const;
    void setShutdownRequested();
    bool isShutdownRequested() const;
    runtime::Async<bool> waitForTransition();
    runtime::Async<void> endTasks();

private:
    Fronted fronted_;
};

}  // namespace norvalis::app::capture_service
