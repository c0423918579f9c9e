#pragma once

// Animated changes of view models: `animate(animation, mutate, completion)`
// runs `mutate` at once, as one transaction whose changes the hosted views
// animate with `animation` (none: they jump), and calls `completion` on the
// main executor once every animation of that transaction has settled, on
// the injected clock. A completion is called exactly once, also for a
// transaction without animation (on the next executor turn).
//
// `settleDuration(animation)` is how long a change takes to come to rest:
// its delay plus the curve's duration, or the time after which the spring
// stays settled (at most 60 s).
//
// `ClockAnimationPort` is the port on a clock and the main executor; with the
// virtual clock it is also what tests use: changes apply at once and
// completions come as the test moves the clock. Main thread only; the clock
// and the executor outlive it, and completions still pending when it is
// destroyed are dropped.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/view_kit/animation.hpp"

namespace norvalis::app::view_kit {

double settleDuration(const Animation& animation);

class AnimationPort {
public:
    virtual ~AnimationPort() = default;
    virtual void animate(std::optional<Animation> animation, std::function<void()> mutate,
                         std::function<void()> completion) = 0;
};

class ClockAnimationPort final : public AnimationPort {
public:
    ClockAnimationPort(ports::Clock& clock, boost::asio::any_io_executor mainExecutor);
    ~ClockAnimationPort() override;

    void animate(std::optional<Animation> animation, std::function<void()> mutate,
                 std::function<void()> completion) override;

    // The animation of the transaction running now; none outside one.
    const std::optional<Animation>& currentAnimation() const { return current_; }

private:
    ports::Clock& clock_;
    boost::asio::any_io_executor executor_;
    std::optional<Animation> current_;
    std::shared_ptr<bool> alive_;
};

}  // namespace norvalis::app::view_kit
