#pragma once

// What the delegate adds for the desktop around a recording: the capture
// service's view of the audio route monitor, and the start-up clean-up of an
// earlier instance's control endpoint. Private to the lifecycle module.

#include <expected>
#include <memory>
#include <string>

#include "norvalis/app/capture_service/capture_audio_route_monitoring.hpp"
#include "norvalis/app/ports/meeting_audio.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/settings/single_owner_lease.hpp"

namespace norvalis::app::lifecycle {

inline constexpr const char* kCaptureRouteQueueLabel = "com.tavlin.norvalis.capture-route";

// The default devices under a recording, watched by one audio route monitor
// on its own serial queue over the actor pool, as the capture service asks
// for them (main executor). None without a route source.
std::shared_ptr<capture_service::CaptureAudioRouteMonitoring> makeCaptureRouteMonitoring(
    runtime::asio::any_io_executor main, runtime::asio::any_io_executor actors,
    std::shared_ptr<ports::CaptureAudioRouteObserving> routes);

// Removes the stream descriptor and socket an earlier instance left (a
// process that was killed never removed them), right after the lease was
// taken, and then this user's socket directories under the endpoint root
// whose owner is gone (a process killed before it published its descriptor
// left one no descriptor names); what is not provably such a leftover
// stays. Answers how many socket directories went; fails only when the
// lease is no longer held.
std::expected<std::size_t, settings::VelmoraNorvalisOwnerLeaseError> removeEarlierControlEndpoint(
    const std::string& controlRoot, const std::string& ownerLock,
    const settings::VelmoraNorvalisSingleOwnerLease& lease, const std::string& endpointRoot);

}  // namespace norvalis::app::lifecycle
