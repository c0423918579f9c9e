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

}  // namespace

Async<void> callMember(ActorTarget actor, MemberEntry enter) {
    TaskExecutor here = co_await asio::this_coro::executor;
    Async<void> body = runMember(std::move(actor.strand), std::move(actor.after), std::move(enter));
    co_await hopVoid(here.on(std::move(actor.executor)), std::move(body));
}

}  // namespace norvalis::app::runtime::detail
