#include "norvalis/app/runtime/actor.hpp"

#include <boost/asio/this_coro.hpp>

namespace norvalis::app::runtime::detail {
namespace {

Async<void> runMember(asio::strand<asio::any_io_executor> strand, AfterStep after, MemberEntry enter) {
    assert(strand.running_in_this_thread() && "an actor member starts off its actor");
    if (std::optional<Async<void>> member = enter()) {
        co_await std::move(*member);
        assert(strand.running_in_this_thread() && "an actor member resumed off its actor");
    }
    if (after) (*after)();
}

// Whether steps run through `here` already run as the actor: `here` is the
// actor's executor, or a task's strand made over it (a task spawned on the
// actor).
bool runsAs(const asio::any_io_executor& here, const asio::any_io_executor& actor) {
    if (here == actor) return true;
    const auto* strand = here.target<asio::strand<asio::any_io_executor>>();
    return strand != nullptr && strand->get_inner_executor() == actor;
}

}  // namespace

Async<void> callMember(ActorTarget actor, MemberEntry enter) {
    TaskExecutor here = co_await asio::this_coro::executor;
    Async<void> body = runMember(actor.strand, std::move(actor.after), std::move(enter));
    // A caller that already runs as the actor calls the member in place: a
    // hop would only queue the member behind the caller's own step and queue
    // the caller's resumption behind the member, for nothing.
    if (runsAs(here.inner(), actor.executor) && actor.strand.running_in_this_thread()) {
        co_await std::move(body);
        co_return;
    }
    co_await hopVoid(here.on(std::move(actor.executor)), std::move(body));
}

}  // namespace norvalis::app::runtime::detail
