#pragma once

// The two callbacks the capture service is given for the stops it decides on
// by itself (closed lid, activity policy); each holds the bridge weakly: a
// gone bridge fails the stop as cancelled and publishes nothing.

#include <memory>

#include "norvalis/app/capture_service/capture_service.hpp"

namespace norvalis::app::control_bridge {

class NorvalisCaptureControlBridge;

capture_service::CaptureService::StopHandler automaticStopHandler(std::weak_ptr<NorvalisCaptureControlBridge> bridge);
capture_service::CaptureService::ActivityUpdatePublisher activityUpdatePublisher(std::weak_ptr<NorvalisCaptureControlBridge> bridge);

}  // namespace norvalis::app::control_bridge
