#pragma once

// Test seams of the capture service: they put the service into a state its
// tests start from (a recording said to be active, a status, a pending
// consent start, permission requests in flight) without going through the
// paths that reach it. Only the module's tests link this.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture_service_parts.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"

namespace norvalis::app::capture_service {

struct TestAccess {
    static void setStatus(CaptureService& service, recording_contract::RecordingNativeStatus status) {
        service.parts_->state.status = status;
    }
    static void setSharedActiveRecordingID(CaptureService& service, std::optional<std::string> id) {
        service.parts_->state.activeRecordingID = std::move(id);
    }
    static void setSessionID(CaptureService& service, std::optional<std::string> id) {
        service.parts_->state.sessionID = std::move(id);
    }
    static void setRecordingLifecycleGeneration(CaptureService& service, std::uint64_t generation) {
        service.parts_->state.generation = generation;
    }
    // A pending start with attempt 0 and no task behind it.
    static void setPendingConsentStart(CaptureService& service,
                                       std::optional<capture_state::CaptureStartContext> context) {
        if (!context) {
            service.parts().consent.pending.reset();
            return;
        }
        service.parts().consent.pending = ConsentAttempts::Pending{0, std::move(*context), true, std::nullopt};
    }
    static void setPermissionRequestsInFlight(CaptureService& service, std::int64_t count) {
        service.parts_->state.permissionRequestsInFlight = count;
    }
    static void setAudioRouteChangeTarget(CaptureService& service, CaptureService::RouteChangeTarget target) {
        service.parts().audioPath.setRouteChangeTarget(std::move(target));
    }
};

}  // namespace norvalis::app::capture_service
