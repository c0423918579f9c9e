#pragma once

// The capture service's failure reports. A report leaves the actor at once:
// it is handed to the failure reporter on a detached task on the blocking
// pool, and the caller goes on. Without a reporter nothing is reported.

#include <optional>

#include "norvalis/app/capture_service/capture_service_collaborators.hpp"

namespace norvalis::app::capture_service {

class FailureReports {
public:
    explicit FailureReports(const CaptureServiceCollaborators& collaborators) : collaborators_(collaborators) {}

    void report(
        observability::CrashReportVelmoraNorvalisFailure failure,
        std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic = std::nullopt) const;

private:
    const CaptureServiceCollaborators& collaborators_;
};

}  // namespace norvalis::app::capture_service
