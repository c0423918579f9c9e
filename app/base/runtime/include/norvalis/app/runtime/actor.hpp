#pragma once

// Actors: objects whose state is touched only on their own strand over the
// actor pool, one step at a time.
//
//     class Recorder : public norvalis::app::runtime::Actor<Recorder> {
//     public:
//         explicit Recorder(asio::any_io_executor pool) : Actor(pool) {}
//         norvalis::app::runtime::Async<int> start(std::string name);   // runs on the actor
//     };
//     auto recorder = std::make_shared<Recorder>(runtime.actors());
//     int n = co_await recorder->isolated(&Recorder::start, name);
//
// `isolated(&member, args...)` is a hop inside the caller's task: the
// arguments are copied, the actor is kept alive until the call ends, the
// member runs on the actor's strand with the caller's cancellation and task
// locals, and the caller resumes on its own executor. Plain (non-coroutine)
// members can be called the same way. A caller that already runs as the
// actor (a step of a task spawned on `executor()`, or of a member) calls the
// member in place, with no hop: it starts at once and the caller resumes as
// soon as it returns.
//
// Two calls into one actor never run at once; they may interleave where a
// member awaits (actors are reentrant at awaits). An actor is owned through
// `std::shared_ptr`. Inside the actor, members call each other directly.

#include <cassert>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/strand.hpp>

#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::runtime {

namespace detail {

template <class T>
struct AsyncResult {
    using type = void;
    static constexpr bool isAsync = false;
};
template <class T>
struct AsyncResult<Async<T>> {
    using type = T;
    static constexpr bool isAsync = true;
};

template <class Member, class Derived, class... Args>
using MemberReturn = std::invoke_result_t<Member, Derived&, Args&&...>;

template <class Member, class Derived, class... Args>
using IsolatedResult = std::conditional_t<AsyncResult<MemberReturn<Member, Derived, Args...>>::isAsync,
                                          typename AsyncResult<MemberReturn<Member, Derived, Args...>>::type,
                                          MemberReturn<Member, Derived, Args...>>;

// An actor's strand over `pool`. Its work is marked a continuation of the
// work that queues it, so that a batch the strand queues from one of the
// pool's own threads (the next batch once a member returned, a hop back
// that lands on an idle actor) goes to that thread's own queue and runs
// there once the current handler ends, instead of waking another thread of
// the pool to run it while this one goes to sleep. Work queued from outside
// the pool (the main thread, the io pool, a libpulse thread) still wakes a
// pool thread, and a thread that takes work while more is queued wakes
// another, so nothing waits behind a long step for a thread that sleeps.
inline asio::strand<asio::any_io_executor> makeActorStrand(asio::any_io_executor pool) {
    return asio::make_strand(
        asio::any_io_executor(asio::prefer(std::move(pool), asio::execution::relationship.continuation)));
}

// Where an actor's members run: its strand, the executor a call hops to
// (the strand, or an observing wrapper around it), and the hook run when a
// member returns (none for a plain actor).
using AfterStep = std::shared_ptr<const std::function<void()>>;

struct ActorTarget {
    asio::strand<asio::any_io_executor> strand;
    asio::any_io_executor executor;
    AfterStep after;
};

// Enters a member on the actor's strand: calls it, and answers the awaitable
// of a coroutine member (nothing for a plain one, which has run).
using MemberEntry = std::move_only_function<std::optional<Async<void>>()>;

// The one member call every call site goes through, compiled once: a hop
// onto the actor that runs `enter` there. Debug builds check that the member
// starts on the actor's strand and that its last step (after any await of
// its own) ends there too: a member never touches the actor's state from
// another thread.
Async<void> callMember(ActorTarget actor, MemberEntry enter);

template <class R>
Async<R> callMemberReturning(ActorTarget actor,
                             std::move_only_function<std::optional<Async<void>>(std::optional<R>&)> enter) {
    std::optional<R> result;
    MemberEntry entry = [&result, enter = std::move(enter)]() mutable { return enter(result); };
    co_await callMember(std::move(actor), std::move(entry));
    co_return std::move(*result);
}

template <class R, class Derived, class Member, class... Args>
Async<R> isolatedCall(ActorTarget actor, std::shared_ptr<Derived> self, Member member, Args... args) {
    constexpr bool isAsync = AsyncResult<MemberReturn<Member, Derived, Args...>>::isAsync;
    if constexpr (std::is_void_v<R>) {
        MemberEntry entry = [self = std::move(self), member,
                             ... args = std::move(args)]() mutable -> std::optional<Async<void>> {
            if constexpr (isAsync) {
                return std::invoke(member, *self, std::move(args)...);
            } else {
                std::invoke(member, *self, std::move(args)...);
                return std::nullopt;
            }
        };
        return callMember(std::move(actor), std::move(entry));
    } else {
        return callMemberReturning<R>(
            std::move(actor),
            [self = std::move(self), member,
             ... args = std::move(args)](std::optional<R>& out) mutable -> std::optional<Async<void>> {
                if constexpr (isAsync) {
                    return storeResult<R>(out, std::invoke(member, *self, std::move(args)...));
                } else {
                    out.emplace(std::invoke(member, *self, std::move(args)...));
                    return std::nullopt;
                }
            });
    }
}

}  // namespace detail

template <class Derived>
class Actor : public std::enable_shared_from_this<Derived> {
public:
    // The actor's strand: spawn a task here to run it on the actor.
    asio::any_io_executor executor() const { return strand_; }

    // Whether the calling thread is running a step of this actor.
    bool isCurrent() const noexcept { return strand_.running_in_this_thread(); }

    template <class Member, class... Args>
    Async<detail::IsolatedResult<Member, Derived, std::decay_t<Args>...>> isolated(Member member, Args&&... args) {
        using R = detail::IsolatedResult<Member, Derived, std::decay_t<Args>...>;
        return detail::isolatedCall<R, Derived, Member, std::decay_t<Args>...>(
            detail::ActorTarget{strand_, strand_, nullptr}, this->shared_from_this(), member,
            std::forward<Args>(args)...);
    }

protected:
    explicit Actor(asio::any_io_executor pool) : strand_(detail::makeActorStrand(std::move(pool))) {}
    ~Actor() = default;

private:
    asio::strand<asio::any_io_executor> strand_;
};

}  // namespace norvalis::app::runtime
