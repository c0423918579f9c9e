/*
 * Runs the configured failure reporter in a detached coroutine on the blocking pool, so the caller
 * does not wait for it.
 */
#include "capture_failure_reports.hpp"

#include <utility>

namespace norvalis::app::capture_service {
namespace {

using CaptureFailureReporter = decltype(CaptureDiagnosticsCollaborators::failureReporter);

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle, since nobody waits for the detached task.
runtime::Async<void> deliverCaptureFailureReport(
    CaptureFailureReporter reporter, observability::CrashReportVelmoraNorvalisFailure failure,
    std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) {
    reporter(failure, diagnostic);
    co_return;
}

}  // namespace

void FailureReports::report(
    observability::CrashReportVelmoraNorvalisFailure failure,
    std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) const {
    // Checked before spawning, so a missing reporter costs no task.
    if (!collaborators_.diagnostics.failureReporter) return;
    runtime::spawnDetached(
        collaborators_.executors.blockingPool,
        deliverCaptureFailureReport(collaborators_.diagnostics.failureReporter, failure, std::move(diagnostic)));
}

}  // namespace norvalis::app::capture_service
