#pragma once

// The service's actor as its components see it. Every component works on
// the service's actor; what it starts elsewhere (the lid's consumer, a route
// monitor, the engine's handlers, the start's last consent check) comes back
// onto the actor through an entry that does not keep the service alive. The
// service hands each component this narrow view of itself instead of
// itself.

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/runtime/actor_entry.hpp"

namespace norvalis::app::capture_service {

using runtime::ActorEntry;
using runtime::ActorStep;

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
