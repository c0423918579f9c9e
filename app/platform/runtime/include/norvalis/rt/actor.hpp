#pragma once

// Actors: objects whose state is touched only on their own strand over the
// actor pool, one step at a time.
//
//     class Recorder : public rt::Actor<Recorder> {
//     public:
//         explicit Recorder(asio::any_io_executor pool) : Actor(pool) {}
//         rt::Async<int> start(std::string name);   // runs on the actor
//     };
//     auto recorder = std::make_shared<Recorder>(runtime.actors());
//     int n = co_await recorder->isolated(&Recorder::start, name);
//
// `isolated(&member, args...)` is a hop inside the caller's task: the
// arguments are copied, the actor is kept alive until the call ends, the
// member runs on the actor's strand with the caller's cancellation and task
// locals, and the caller resumes on its own executor. Plain (non-coroutine)
// members can be called the same way.
//
// Two calls into one actor never run at once; they may interleave where a
// member awaits (actors are reentrant at awaits). An actor is owned through
// `std::shared_ptr`. Inside the actor, members call each other directly.

#include <boost/asio/strand.hpp>

#include <cassert>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "norvalis/rt/executor.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::rt {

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

// The step that enters a member, on the actor's strand. Debug builds check
// that the member starts there and that its last step (after any await of
// its own) ends there too: a member never touches the actor's state from
// another thread.
template <class R, class Derived, class Member, class... Args>
Async<R> runMember(std::shared_ptr<Derived> self, Member member, Args... args) {
    assert(self->isCurrent() && "an actor member starts off its actor");
    if constexpr (AsyncResult<MemberReturn<Member, Derived, Args...>>::isAsync && std::is_void_v<R>) {
        co_await std::invoke(member, *self, std::move(args)...);
        assert(self->isCurrent() && "an actor member resumed off its actor");
    } else if constexpr (AsyncResult<MemberReturn<Member, Derived, Args...>>::isAsync) {
        R result = co_await std::invoke(member, *self, std::move(args)...);
        assert(self->isCurrent() && "an actor member resumed off its actor");
        co_return result;
    } else if constexpr (std::is_void_v<R>) {
        std::invoke(member, *self, std::move(args)...);
        co_return;
    } else {
        co_return std::invoke(member, *self, std::move(args)...);
    }
}

template <class R, class Derived, class Member, class... Args>
Async<R> isolatedCall(std::shared_ptr<Derived> self, asio::any_io_executor strand, Member member, Args... args) {
    TaskExecutor here = co_await asio::this_coro::executor;
    co_return co_await hop<R>(here.on(std::move(strand)),
                              runMember<R, Derived, Member, Args...>(std::move(self), member, std::move(args)...));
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
            this->shared_from_this(), strand_, member, std::forward<Args>(args)...);
    }

protected:
    explicit Actor(asio::any_io_executor pool) : strand_(asio::make_strand(std::move(pool))) {}
    ~Actor() = default;

private:
    asio::strand<asio::any_io_executor> strand_;
};

}  // namespace norvalis::rt
