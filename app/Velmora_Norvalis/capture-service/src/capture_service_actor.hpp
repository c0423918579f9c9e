#pragma once

// The service's actor as its components see it. Every component works on
// the service's actor; what it starts elsewhere (the lid's consumer, a route
// monitor, the engine's handlers, the start's last consent check) comes back
// onto the actor through an entry that does not keep the service alive. The
// service hands each component this narrow view of itself instead of
// itself.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "norvalis/rt/task.hpp"

namespace norvalis::app::capture_service {

// A step to run on the service's actor.
using ActorStep = std::move_only_function<rt::Async<void>()>;

// A way onto the service's actor that holds the service weakly: a step
// entered once the service is gone does not run; one entered before keeps
// the service alive until the step ends. A value, usable from any thread.
class ActorEntry {
public:
    using Enter = std::function<rt::Async<void>(ActorStep)>;
    using Hold = std::function<std::shared_ptr<void>()>;

    ActorEntry(Enter enter, Hold hold) : enter_(std::move(enter)), hold_(std::move(hold)) {}

    rt::Async<void> enter(ActorStep step) const { return enter_(std::move(step)); }
    // Keeps the service alive while the answer is held; none once it is
    // gone.
    std::shared_ptr<void> hold() const { return hold_(); }

private:
    Enter enter_;
    Hold hold_;
};

class ServiceActor {
public:
    virtual ~ServiceActor() = default;

    // Whether the calling thread runs a step of the service's actor.
    virtual bool isCurrent() const = 0;
    // Where a task runs as the actor.
    virtual boost::asio::any_io_executor executor() const = 0;
    // The way back onto the actor for work that goes on elsewhere.
    virtual ActorEntry entry() const = 0;
};

}  // namespace norvalis::app::capture_service
