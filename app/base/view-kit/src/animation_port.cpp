/*
 * Runs a state change under an animation and calls a completion once that animation has had time
 * to come to rest. The change is made at once, inside the call, with the animation held in a
 * member meanwhile; the wait runs as a detached task on the main executor. A shared flag, cleared
 * by the destructor, keeps a completion from running after the port is gone.
 */
#include "norvalis/app/view_kit/animation_port.hpp"

#include <chrono>
#include <cmath>

#include <boost/asio/post.hpp>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::view_kit {

double settleDuration(const Animation& animation) {
    if (const auto* timed = std::get_if<Animation::Timed>(&animation.timing)) {
        return animation.delay + std::max(timed->duration, 0.0);
    }
    const auto& spring = std::get<Spring>(animation.timing);
    if (spring.response <= 0) return animation.delay;
    // The first millisecond from which the spring is settled.
    constexpr double step = 0.001;
    // A spring without damping does not settle, so the search has to stop somewhere.
    constexpr double limit = 60;
    double t = step;
    while (t < limit && !spring.settled(t)) t += step;
    return animation.delay + std::min(t, limit);
}

ClockAnimationPort::ClockAnimationPort(ports::Clock& clock, boost::asio::any_io_executor mainExecutor)
    : clock_(clock), executor_(std::move(mainExecutor)), alive_(std::make_shared<bool>(true)) {}

ClockAnimationPort::~ClockAnimationPort() { *alive_ = false; }

namespace {

runtime::Async<void> completeAfter(ports::Clock& clock, std::chrono::nanoseconds wait, std::shared_ptr<bool> alive,
                                   std::function<void()> completion) {
    if (wait.count() > 0) co_await clock.sleepFor(wait);
    if (*alive) completion();
}

}  // namespace

void ClockAnimationPort::animate(std::optional<Animation> animation, std::function<void()> mutate,
                                 std::function<void()> completion) {
    // Put back afterwards, so that a nested call inside `mutate` returns to the outer animation.
    auto previous = current_;
    current_ = animation;
    if (mutate) mutate();
    current_ = previous;
    const double seconds = animation ? settleDuration(*animation) : 0;
    const auto wait = std::chrono::nanoseconds(static_cast<long long>(std::ceil(seconds * 1e9)));
    if (!completion) completion = [] {};
    runtime::spawnDetached(executor_, completeAfter(clock_, wait, alive_, std::move(completion)));
}

}  // namespace norvalis::app::view_kit
