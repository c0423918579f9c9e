#pragma once

// The engine's actor as its components see it. Every component works on the
// engine's actor; what it starts elsewhere (a timer, a restart, a source's
// callbacks) comes back onto the actor through an entry that does not keep
// the engine alive. The engine hands each component this narrow view of
// itself instead of itself.

#include "norvalis/app/runtime/actor_entry.hpp"

namespace norvalis::app::recording_engine::capture {

using runtime::ActorEntry;
using runtime::ActorStep;

class EngineActor {
public:
    virtual ~EngineActor() = default;

    // Whether the calling thread runs a step of the engine's actor.
    virtual bool isCurrent() const = 0;
    // On the actor: the way back onto it for work that goes on elsewhere.
    virtual ActorEntry entry() const = 0;
    // Where a task runs as the actor.
    virtual runtime::asio::any_io_executor executor() const = 0;
};

}  // namespace norvalis::app::recording_engine::capture
