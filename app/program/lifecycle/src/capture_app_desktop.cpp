/*
 * Wraps the audio route monitor in the interface the capture service takes, and clears what an
 * earlier instance's control endpoint left behind. The wrapper forwards starts and stops with the
 * caller's generation and translates the reported device source on its way back to the handler.
 * The clean-up is a chain in which an ownership error ends the call before any socket directory is
 * removed.
 */
#include "capture_app_desktop.hpp"

#include <utility>

#include "norvalis/app/control_bridge/stale_control_descriptor.hpp"
#include "norvalis/app/control_transport/endpoint_directories.hpp"
#include "norvalis/app/meeting_detection/capture_audio_route_monitor.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::lifecycle {

namespace {

// Any source other than `microphone` comes out as `system`, so a further value in the monitor's
// enumeration would be reported as the system device until it gets a case here.
capture_service::CaptureRouteChangeSource changeSourceOf(meeting_detection::CaptureAudioRouteSource source) {
    return source == meeting_detection::CaptureAudioRouteSource::microphone
               ? capture_service::CaptureRouteChangeSource::microphone
               : capture_service::CaptureRouteChangeSource::system;
}

class CaptureRouteMonitoring final : public capture_service::CaptureAudioRouteMonitoring {
public:
    explicit CaptureRouteMonitoring(std::shared_ptr<meeting_detection::CaptureAudioRouteMonitor> monitor)
        : monitor_(std::move(monitor)) {}

    // The handler moves into the closure given to the monitor, which translates the source before
    // calling it. The bool is the monitor's own answer, passed on unchanged.
    runtime::Async<bool> start(std::uint64_t generation, Handler handler) override {
        auto starting = monitor_->start(
            generation, [handler = std::move(handler)](meeting_detection::CaptureAudioRouteSource source) {
                return handler(changeSourceOf(source));
            });
        co_return co_await std::move(starting);
    }
    runtime::Async<void> stop(std::uint64_t generation) override {
        monitor_->stop(generation);
        co_return;
    }

private:
    std::shared_ptr<meeting_detection::CaptureAudioRouteMonitor> monitor_;
};

}  // namespace

std::shared_ptr<capture_service::CaptureAudioRouteMonitoring> makeCaptureRouteMonitoring(
    runtime::asio::any_io_executor main, runtime::asio::any_io_executor actors,
    std::shared_ptr<ports::CaptureAudioRouteObserving> routes) {
    // The answer can be null: without a route source neither the queue nor the monitor is made.
    if (!routes) return nullptr;
    runtime::SerialQueue queue(kCaptureRouteQueueLabel, runtime::SerialQueue::Kind::actor, std::move(actors));
    return std::make_shared<CaptureRouteMonitoring>(
        meeting_detection::CaptureAudioRouteMonitor::create(std::move(main), std::move(queue), std::move(routes)));
}

std::expected<std::size_t, settings::VelmoraNorvalisOwnerLeaseError> removeEarlierControlEndpoint(
    const std::string& controlRoot, const std::string& ownerLock,
    const settings::VelmoraNorvalisSingleOwnerLease& lease, const std::string& endpointRoot) {
    const auto inspected = control_bridge::inspectExistingDescriptor(controlRoot, ownerLock, lease, endpointRoot);
    if (!inspected) return std::unexpected(inspected.error());
    // The lease is checked again after the inspection, because the directory removal below is not
    // given the lease and so cannot check it itself.
    if (auto owned = lease.verifyOwns(ownerLock); !owned) return std::unexpected(owned.error());
    return control_transport::removeOwnerlessEndpointDirectories(endpointRoot);
}

}  // namespace norvalis::app::lifecycle
