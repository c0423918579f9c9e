// The capture service's control operations: transition waiters, failure
// reports and the reset to idle.

#include "norvalis/app/capture_service.hpp"

namespace norvalis::app {
namespace {

using CaptureFailureReporter = decltype(CaptureService::Collaborators::failureReporter);

rt::Async<void> deliverCaptureFailureReport(CaptureFailureReporter reporter, CrashReportVelmoraNorvalisFailure failure,
                                            std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) {
    reporter(failure, diagnostic);
    co_return;
}

}  // namespace

bool CaptureService::isTransitionalStatus(RecordingNativeStatus status) {
    switch (status) {
        case RecordingNativeStatus::preparing:
        case RecordingNativeStatus::starting:
        case RecordingNativeStatus::pausing:
        case RecordingNativeStatus::resuming:
        case RecordingNativeStatus::stopping:
            return true;
        default:
            return false;
    }
}

rt::Async<bool> CaptureService::waitForTransition() {
    if (!isTransitionalStatus(status_)) co_return true;
    auto gate = std::make_shared<NorvalisTransitionWaitGate>();
    transitionWaiters_.emplace(nextTransitionWaiter_++, gate);
    // A cancelled waiter answers false; its gate stays parked until the next
    // release, which then resolves it to no effect.
    rt::Async<bool> parked = gate->wait();
    auto answerFalse = [gate] { gate->resolve(false); };
    co_return co_await rt::withCancellationHandler(std::move(parked), std::move(answerFalse));
}

void CaptureService::releaseTransitionWaiters() {
    if (isTransitionalStatus(status_)) return;
    auto waiters = std::exchange(transitionWaiters_, {});
    for (auto& [arrival, gate] : waiters) gate->resolve(true);
}

void CaptureService::reportFailure(CrashReportVelmoraNorvalisFailure failure,
                                   std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) {
    if (!collaborators_.failureReporter) return;
    rt::spawnDetached(collaborators_.blockingPool,
                      deliverCaptureFailureReport(collaborators_.failureReporter, failure, std::move(diagnostic)));
}

void CaptureService::resetToIdle(std::optional<std::string> message) {
    status_ = RecordingNativeStatus::idle;
    if (message) message_ = std::move(*message);
    releaseTransitionWaiters();
}

}  // namespace norvalis::app
