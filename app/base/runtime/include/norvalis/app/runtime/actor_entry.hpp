#pragma once

// A way back onto an actor for work that goes on elsewhere (a timer, a
// source's callbacks, a monitor) without keeping the actor alive: a step
// entered once the actor is gone does not run; one entered before keeps the
// actor alive until the step ends. A value, usable from any thread. An
// actor's components are handed this instead of the actor itself.

#include <functional>
#include <memory>
#include <utility>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::runtime {

// A step to run on the actor.
using ActorStep = std::move_only_function<Async<void>()>;

class ActorEntry {
public:
    // The entry of an `runtime::Actor` (or `runtime::ObservedActor`) held weakly.
    template <class A>
    static ActorEntry of(const std::weak_ptr<A>& actor) {
        return ActorEntry([actor](ActorStep step) { return enterActor<A>(actor, std::move(step)); },
                          [actor]() -> std::shared_ptr<void> { return actor.lock(); });
    }

    Async<void> enter(ActorStep step) const { return enter_(std::move(step)); }
    // Keeps the actor alive while the answer is held; none once it is gone.
    std::shared_ptr<void> hold() const { return hold_(); }

private:
    using Enter = std::function<Async<void>(ActorStep)>;
    using Hold = std::function<std::shared_ptr<void>()>;

    ActorEntry(Enter enter, Hold hold) : enter_(std::move(enter)), hold_(std::move(hold)) {}

    template <class A>
    static Async<void> enterActor(std::weak_ptr<A> weak, ActorStep step) {
        auto actor = weak.lock();
        if (!actor) co_return;
        auto entering = actor->isolated([](A&, ActorStep* entered) { return (*entered)(); }, &step);
        co_await std::move(entering);
    }

    Enter enter_;
    Hold hold_;
};

}  // namespace norvalis::app::runtime
