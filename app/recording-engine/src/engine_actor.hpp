#pragma once

// The engine's actor as its components see it. Every component works on the
// engine's actor; what it starts elsewhere (a timer, a restart, a source's
// callbacks) comes back onto the actor through an entry that does not keep
// the engine alive. The engine hands each component this narrow view of
// itself instead of itself.

#include <functional>
#include <memory>
#include <utility>

#include "norvalis/rt/task.hpp"

namespace norvalis::app::recording_engine::capture {

// A step to run on the engine's actor.
using ActorStep = std::move_only_function<rt::Async<void>()>;

// A way onto the engine's actor that holds the engine weakly: a step entered
// once the engine is gone does not run; one entered before keeps the engine
// alive until the step ends. A value, usable from any thread.
class ActorEntry {
public:
    using Enter = std::function<rt::Async<void>(ActorStep)>;
    using WhileAlive = std::function<bool(const std::function<void()>&)>;

    ActorEntry(Enter enter, WhileAlive whileAlive) : enter_(std::move(enter)), whileAlive_(std::move(whileAlive)) {}

    rt::Async<void> enter(ActorStep step) const { return enter_(std::move(step)); }
    // Runs `read` here, off the actor, while the engine is kept alive, and
    // answers whether it ran: for what an engine's constant member hands out
    // (its clock) without holding the engine afterwards.
    bool whileAlive(const std::function<void()>& read) const { return whileAlive_(read); }

private:
    Enter enter_;
    WhileAlive whileAlive_;
};

class EngineActor {
public:
    virtual ~EngineActor() = default;

    // Whether the calling thread runs a step of the engine's actor.
    virtual bool isCurrent() const = 0;
    // On the actor: the way back onto it for work that goes on elsewhere.
    virtual ActorEntry entry() const = 0;
};

}  // namespace norvalis::app::recording_engine::capture
