#pragma once

// An actor that is told when each of its steps ends.
//
//     class Counter : public norvalis::app::runtime::ObservedActor<Counter> {
//     public:
//         explicit Counter(asio::any_io_executor pool)
//             : ObservedActor(pool, [published = published_] { published->refresh(); }) {}
//     };
//
// It is called like `norvalis::app::runtime::Actor` (`isolated`, `executor`, `isCurrent`), and
// `afterStep` runs on the actor's strand at the end of every step that runs
// there (a member's entry, each resumption after an await, the steps of a
// task spawned on `executor()`) and once more when a member called through
// `isolated` returns, still on the strand: a member that awaited hands its
// result to the caller from inside its last step, so only that second call
// makes sure the caller resumes after the hook saw the member's work. An
// actor uses the hook to leave, for readers on other threads, values that
// stay true until its next step: a reader that sees them learns what it
// would have learnt by hopping onto the actor, without waking it.
//
// The hook may outlive the actor (a step of a task holding the actor weakly
// can end after the actor is gone): it must hold what it needs itself.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/strand.hpp>

#include "norvalis/app/runtime/actor.hpp"

namespace norvalis::app::runtime {

namespace detail {

template <class F>
class ObservedStep {
public:
    ObservedStep(AfterStep after, F function) : after_(std::move(after)), function_(std::move(function)) {}

    void operator()() {
        std::move(function_)();
        (*after_)();
    }

private:
    AfterStep after_;
    F function_;
};

// The actor's strand, running the hook after every function it runs.
class ObservedExecutor : public WrappedExecutorProperties<ObservedExecutor> {
public:
    ObservedExecutor(asio::any_io_executor inner, AfterStep after) noexcept
        : inner_(std::move(inner)), after_(std::move(after)) {}

    const asio::any_io_executor& inner() const noexcept { return inner_; }
    // The same hook around another executor.
    ObservedExecutor on(asio::any_io_executor other) const noexcept {
        return ObservedExecutor(std::move(other), after_);
    }

    template <class F>
    void execute(F&& function) const {
        inner_.execute(ObservedStep<std::decay_t<F>>(after_, std::forward<F>(function)));
    }

    friend bool operator==(const ObservedExecutor& a, const ObservedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.after_ == b.after_;
    }

private:
    asio::any_io_executor inner_;
    AfterStep after_;
};

}  // namespace detail

template <class Derived>
class ObservedActor : public std::enable_shared_from_this<Derived> {
public:
    // Where a task runs as the actor; its steps are observed too.
    asio::any_io_executor executor() const { return observed_; }

    // Whether the calling thread is running a step of this actor.
    bool isCurrent() const noexcept { return strand_.running_in_this_thread(); }

    template <class Member, class... Args>
    Async<detail::IsolatedResult<Member, Derived, std::decay_t<Args>...>> isolated(Member member, Args&&... args) {
        using R = detail::IsolatedResult<Member, Derived, std::decay_t<Args>...>;
        return detail::isolatedCall<R, Derived, Member, std::decay_t<Args>...>(
            detail::ActorTarget{strand_, observed_, after_}, this->shared_from_this(), member,
            std::forward<Args>(args)...);
    }

protected:
    ObservedActor(asio::any_io_executor pool, std::function<void()> afterStep)
        : strand_(detail::makeActorStrand(std::move(pool))),
          after_(std::make_shared<const std::function<void()>>(std::move(afterStep))),
          observed_(detail::ObservedExecutor(strand_, after_)) {}
    ~ObservedActor() = default;

private:
    asio::strand<asio::any_io_executor> strand_;
    detail::AfterStep after_;
    asio::any_io_executor observed_;
};

}  // namespace norvalis::app::runtime
