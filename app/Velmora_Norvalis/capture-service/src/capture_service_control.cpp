// The capture service's control operations: the wait for a transition and
// the idle update hand-off.

#include "norvalis/app/capture_service/capture_service.hpp"

#include "capture_service_parts.hpp"

namespace norvalis::app {
namespace {

}  // namespace

rt::Async<bool> CaptureService::waitForTransition() { return parts_->transitions.wait(); }

}  // namespace norvalis::app
