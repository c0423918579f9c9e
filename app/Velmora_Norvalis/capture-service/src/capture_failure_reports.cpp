#include "capture_failure_reports.hpp"

#include <utility>

namespace norvalis::app::capture_service {
namespace {

using CaptureFailureReporter = decltype(CaptureDiagnosticsCollaborators::failureReporter);

rt::Async<void> deliverCaptureFailureReport(CaptureFailureReporter reporter, observability::CrashReportVelmoraNorvalisFailure failure,
                                            std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) {
    reporter(failure, diagnostic);
    co_return;
}

}  // namespace

void FailureReports::report(observability::CrashReportVelmoraNorvalisFailure failure,
                            std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic) const {
    if (!collaborators_.diagnostics.failureReporter) return;
    rt::spawnDetached(collaborators_.executors.blockingPool,
                      deliverCaptureFailureReport(collaborators_.diagnostics.failureReporter, failure, std::move(diagnostic)));
}

}  // namespace norvalis::app::capture_service
