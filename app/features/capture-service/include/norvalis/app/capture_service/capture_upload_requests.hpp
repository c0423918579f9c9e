#pragma once

// The upload requests the control bridge forwards, the last recording and
// the encryption metrics: the face of the capture service's `Uploads` and
// `EncryptionMetricsReporting`, reached through `CaptureService::uploads`;
// every member runs on the service's actor.
//
// Without a runtime each request fails with invalidState "Recording runtime
// unavailable"; a request that cannot be written or a core error fails as
// it is. A retry runs on a detached task off the actor and is answered only
// when the runtime and the upload authority are still the ones it began
// under (else invalidState "Recording retry authority changed", although the
// retry itself was sent); then the upload status is projected again. The
// wake ignores the core's answer and always projects again.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_service_values.hpp"

namespace norvalis::app::capture_service {

class Uploads;
class EncryptionMetricsReporting;
class ServiceActor;
struct ServiceState;

class CaptureUploadRequests {
public:
    // The components it fronts and the actor its members run on; they live
    // as long as the face.
    CaptureUploadRequests(Uploads& uploads, const ServiceState& state,
                          std::shared_ptr<EncryptionMetricsReporting> encryptionMetrics, const ServiceActor& actor)
        : uploads_(uploads), state_(state), encryptionMetrics_(std::move(encryptionMetrics)), actor_(actor) {}
    CaptureUploadRequests(const CaptureUploadRequests&) = delete;
    CaptureUploadRequests& operator=(const CaptureUploadRequests&) = delete;

    using RequestError = CaptureRequestError;
    std::expected<std::string, RequestError> uploadQueueSnapshot(std::string accountScopeFingerprint,
                                                                 std::uint64_t offset);
    runtime::Async<std::expected<std::string, RequestError>> retryUpload(std::string recordingID,
                                                                         std::string accountScopeFingerprint);
    void wakeAllUploads();
    std::optional<capture_state::CaptureRecordingReceipt> lastRecording() const;
    runtime::Async<void> reportEncryptionMetrics();

private:
    Uploads& uploads_;
    const ServiceState& state_;
    std::shared_ptr<EncryptionMetricsReporting> encryptionMetrics_;
    const ServiceActor& actor_;
};

}  // namespace norvalis::app::capture_service
