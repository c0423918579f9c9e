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

#include "norvalis/app/capture_service/capture_service.hpp"

namespace norvalis::app::capture_service {

class CaptureUpdateHandoff {
public:
    explicit CaptureUpdateHandoff(CaptureService& service) : service_(service) {}
    CaptureUpdateHandoff(const CaptureUpdateHandoff&) = delete;
    CaptureUpdateHandoff& operator=(const CaptureUpdateHandoff&) = delete;

    rt::Async<std::optional<capture_state::CaptureSnapshot>> claimIdleUpdateHandoff();
    rt::Async<void> refreshUploadStatus();
    bool isUpdateHandoffClaimed() const;
    void setShutdownRequested();
    bool isShutdownRequested() const;
    rt::Async<bool> waitForTransition();

private:
    CaptureService& service_;
};

}  // namespace norvalis::app::capture_service
