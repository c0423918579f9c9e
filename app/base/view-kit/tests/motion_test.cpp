// Motion on the virtual clock: curves and springs sampled at fixed instants
// against their formulas, and the frames that timelines ask for.

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "viewkit_test_support.hpp"

namespace {

using namespace viewkit_test;

// y of the cubic Bézier with controls (x1, y1), (x2, y2) where its x is t,
// found by bisection on the curve's parameter.
double bezierAt(double x1, double y1, double x2, double y2, double t) {
    // The end points 0 and 1 are built in: the first contributes nothing and the last the bare s³,
    // so only the two control values are passed, and the result is 0 at s = 0 and 1 at s = 1.
    const auto component = [](double s, double p1, double p2) {
        return 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
    };
    double low = 0;
    double high = 1;
    // Bisection needs x to rise with the parameter, which holds while x1 and x2 lie in [0, 1]. 200
    // halvings go far below the precision of a double, so a fixed count serves instead of a
    // tolerance.
    for (int i = 0; i < 200; ++i) {
        const double middle = (low + high) / 2;
        (component(middle, x1, x2) < t ? low : high) = middle;
    }
    // The parameter found on the x side is put into the y side: the curve's value at time t, not
    // at parameter t.
    return component((low + high) / 2, y1, y2);
}

// Unit mass, stiffness (2π/response)², damping 4π·ζ/response, from 0 to 1 at rest.
double underdampedSpring(double response, double zeta, double t) {
    // A response of 0.22 s gives about 28.56 rad/s. With zeta 0.72 the damped rate is that times
    // √(1 − 0.5184), about 19.82 rad/s.
    const double omega = 2 * std::numbers::pi / response;
    const double damped = omega * std::sqrt(1 - zeta * zeta);
    // The sine term makes the starting velocity zero. It divides by `damped`, which is 0 at zeta =
    // 1, so the formula holds only for zeta below 1.
    return 1 - std::exp(-zeta * omega * t) * (std::cos(damped * t) + zeta * omega / damped * std::sin(damped * t));
}

// `at` counts seconds from the render that starts the animation, any delay included: in the
// delayed curve, 0.39 is 0.1 of delay plus 0.29, half of 0.58.
struct Sample {
    double at;
    double expected;
};

// Samples must be in rising order, because the clock is moved forward from one to the next, and
// the last must lie past the end of the motion, because no frame may be pending after it.
struct CurveCase {
    const char* name;
    Animation animation;
    std::vector<Sample> samples;  // fraction of the way from 0 to 1
};

// A box whose opacity goes from 0 to 1 with `animation` when `shown` turns true.
Node fadingBox(const bool& shown, const Animation& animation) {
    // The opacity and the string beside the animation change in the same render. `shown` is taken
    // by reference, but it is read once per call, so a flip shows only after the next render.
    return box("box", 10, 10).opacity(shown ? 1 : 0).animation(animation, shown ? "shown" : "hidden");
}

TEST(ViewKitMotion, AnimatedValuesFollowTheirCurveOnTheVirtualClock) {
    const CurveCase cases[] = {
        {"ease-out of 0.4 s",
         Animation::easeOut(0.4),
         {{0.1, bezierAt(0, 0, 0.58, 1, 0.25)},
          {0.2, bezierAt(0, 0, 0.58, 1, 0.5)},
          {0.3, bezierAt(0, 0, 0.58, 1, 0.75)},
          {0.4, 1},
          {0.5, 1}}},
        {"custom curve with a delay",
         Animation::timingCurve({0.18, 0.84, 0.22, 1.0}, 0.58).delayed(0.1),
         {{0.05, 0}, {0.1, 0}, {0.39, bezierAt(0.18, 0.84, 0.22, 1.0, 0.5)}, {0.68, 1}, {0.7, 1}}},
        {"spring of response 0.22 s and damping 0.72",
         Animation::spring(0.22, 0.72),
         {{0.05, underdampedSpring(0.22, 0.72, 0.05)},
          {0.1, underdampedSpring(0.22, 0.72, 0.1)},
          {0.2, underdampedSpring(0.22, 0.72, 0.2)},
          {0.3, underdampedSpring(0.22, 0.72, 0.3)},
          {2.0, 1}}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        bool shown = false;
        // Showing already builds the tree once, with `shown` false, which gives the animation its
        // starting value. The builder refers to locals, so they are declared before the harness
        // and outlive it.
        auto harness = kit.show([&] { return fadingBox(shown, row.animation); });
        shown = true;
        harness->render();
        const auto start = kit.clock.uptime();
        for (const auto& sample : row.samples) {
            // Each step goes to an instant measured from `start`, not by a step of its own, so
            // rounding to nanoseconds does not add up over the samples: from 0.1 to 0.2 it
            // advances by what is left, 0.1 s.
            kit.clock.advance(start + seconds(sample.at) - kit.clock.uptime());
            harness->render();
            // The node is looked up again after each render. Its `value` is the opacity at this
            // instant, not the one the animation is heading for.
            const auto* opacity = harness->tree().all<Node::Opacity>().front()->as<Node::Opacity>();
            EXPECT_NEAR(opacity->value, sample.expected, 1e-6) << "at " << sample.at;
        }
        // The spring has no exact end, but by its sample at 2 s the remaining swing is of the
        // order of e^-41, far below the tolerance.
        EXPECT_FALSE(harness->host().nextFrameTime().has_value()) << "a finished animation asks for no frame";
    }
}

TEST(ViewKitMotion, AChangeWithoutAnAnimationJumps) {
    Kit kit;
    bool shown = false;
    auto harness = kit.show([&] { return box("box", 10, 10).opacity(shown ? 1 : 0); });
    shown = true;
    harness->render();
    // The clock has not moved since the change, so an exact 1 here means that the value was never
    // on its way.
    EXPECT_EQ(harness->tree().all<Node::Opacity>().front()->as<Node::Opacity>()->value, 1);
    EXPECT_FALSE(harness->host().nextFrameTime().has_value());
}

TEST(ViewKitMotion, AStateChangeInsideAnAnimationAnimatesWhatItMoves) {
    Kit kit;
    State<double> angle;
    auto harness = kit.show([&] {
        return component([&](Context& context) {
            // The handle is copied out of the builder so that the test can set the state from
            // outside. It refers to the component's state only once the first build has run, which
            // `show` sees to.
            angle = context.state<double>("angle", 0);
            return box("box", 10, 10).rotationEffect(angle.get());
        });
    });
    // Here the animation comes with the state change; the box itself carries none.
    angle.set(90, Animation::linear(1));
    const auto rotation = [&] { return harness->tree().all<Node::Rotation>().front()->as<Node::Rotation>()->degrees; };
    // No time has passed since the change, so the drawn angle is still the old one.
    EXPECT_EQ(rotation(), 0);
    // Unlike `kit.clock.advance`, which only moves time and needs a `render()` after it, the
    // harness's own `advance` also draws the frames that fall due on the way.
    harness->advance(seconds(0.5));
    // At 90 degrees a second one frame of 1/60 s is worth 1.5 degrees, so the last frame drawn may
    // be that far behind the exact 45.
    EXPECT_NEAR(rotation(), 45, 1.5) << "frames come at most every 1/60 s";
    // 0.5 + 0.6 is past the 1 s the turn takes, so the end value is compared exactly.
    harness->advance(seconds(0.6));
    EXPECT_EQ(rotation(), 90);
}

TEST(ViewKitMotion, TimelinesAskForFramesOnlyWhileRunning) {
    // `frames` is what one second yields at the longer of `interval` and 1/60 s: 1/240 still gives
    // 60, and 0.1 gives 10.
    struct TimelineCase {
        const char* name;
        bool paused;
        double interval;
        std::size_t frames;
    };
    const TimelineCase cases[] = {
        {"a paused timeline", true, 1.0 / 60, 0},
        {"a running timeline at 1/60 s", false, 1.0 / 60, 60},
        {"a shorter interval is held to 1/60 s", false, 1.0 / 240, 60},
        {"a longer interval is kept", false, 0.1, 10},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        std::vector<double> dates;
        auto harness = kit.show([&] {
            return timeline(row.interval, row.paused, [&](double date) {
                dates.push_back(date);
                return box("box", 10, 10);
            });
        });
        // The first build alone settles this: a running timeline has asked for its next frame
        // before any time passes.
        EXPECT_EQ(harness->host().nextFrameTime().has_value(), !row.paused);
        harness->advance(seconds(1.0));
        EXPECT_EQ(harness->frames(), row.frames);
        // Counting frames would not notice two that come too close together, so each gap between
        // dates is checked too. A list of fewer than two dates has no gap and skips the loop.
        for (std::size_t i = 1; i < dates.size(); ++i) {
            EXPECT_GE(dates[i] - dates[i - 1], std::max(row.interval, 1.0 / 60) - 1e-9);
        }
    }
}

TEST(ViewKitMotion, TheTimelineDateCountsFrom2001) {
    // The dates are whole days times 86400 s: 1970 lies 11323 days before the reference, which
    // gives -978307200, and 14 March 2025 lies 8838 days after it, which gives 763603200.
    struct DateCase {
        const char* name;
        std::chrono::sys_days wall;
        double date;
    };
    const DateCase cases[] = {
        {"the reference date", std::chrono::sys_days{std::chrono::year{2001} / 1 / 1}, 0},
        {"the Unix epoch", std::chrono::sys_days{std::chrono::year{1970} / 1 / 1}, -978307200},
        {"a day in 2025", std::chrono::sys_days{std::chrono::year{2025} / 3 / 14}, 763603200},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        // The wall clock is set before `show`, because the paused timeline gets its date in the
        // first build and asks for no later frame.
        kit.clock.setWall(row.wall);
        // No case expects -1, so a timeline whose content is never built fails the check.
        double seen = -1;
        auto harness = kit.show([&] {
            return timeline(1.0 / 60, true, [&](double date) {
                seen = date;
                return empty();
            });
        });
        EXPECT_EQ(seen, row.date);
    }
}

}  // namespace

namespace {

struct TransitionCase {
    const char* name;
    Node::Transition transition;
    bool animated;
    double startOpacity;  // when it has just appeared
    // The scale when it has just appeared; 1 where the transition does not scale or nothing
    // animates.
    double startScale;
};

TEST(ViewKitMotion, TransitionsBringSubtreesInAndOutByIdentity) {
    const TransitionCase cases[] = {
        {"a fade", Node::Transition::opacity(), true, 0, 1},
        {"a fade from a smaller scale", Node::Transition::scaleAndOpacity(0.8), true, 0, 0.8},
        {"without an animation it comes and goes at once", Node::Transition::opacity(), false, 1, 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        bool shown = false;
        // The button's action shares ownership of the counter, so the count stays valid for as
        // long as either the action or the test holds it.
        auto clicks = std::make_shared<int>(0);
        const std::optional<Animation> animation =
            row.animated ? std::optional<Animation>(Animation::linear(1)) : std::nullopt;
        auto harness = kit.show([&] {
            std::vector<Node> rows{box("fixed", 40, 10)};
            if (shown) {
                rows.push_back(button(fill(Shape::rectangle(), Color::white()).frame(40, 10), [clicks] { ++*clicks; })
                                   .accessibilityIdentifier("coming")
                                   .transition(row.transition)
                                   .id("coming"));
            }
            return vstack(std::move(rows), 0).animation(animation, shown ? "shown" : "hidden");
        });
        // Returns null when no transition is in the tree. It searches anew on every call, so each
        // check reads the tree of the latest render.
        const auto transition = [&]() -> const Node::Transition* {
            const auto found = harness->tree().all<Node::Transition>();
            return found.empty() ? nullptr : found[0]->as<Node::Transition>();
        };
        EXPECT_EQ(transition(), nullptr);

        shown = true;
        harness->render();
        ASSERT_NE(transition(), nullptr);
        EXPECT_EQ(transition()->presentedOpacity, row.startOpacity);
        EXPECT_EQ(transition()->presentedScale, row.startScale);
        if (row.animated) {
            // Moving the clock and rendering once puts a frame at exactly half of the linear
            // second, so the tolerance can be tiny. From 0.8 the scale is then 0.8 + 0.2 × 0.5 =
            // 0.9.
            kit.clock.advance(seconds(0.5));
            harness->render();
            EXPECT_NEAR(transition()->presentedOpacity, 0.5, 1e-9);
            EXPECT_NEAR(transition()->presentedScale, row.startScale + (1 - row.startScale) * 0.5, 1e-9);
            harness->advance(seconds(0.6));
        }
        EXPECT_EQ(transition()->presentedOpacity, 1);
        EXPECT_EQ(transition()->presentedScale, 1);
        ASSERT_NE(harness->accessibility().find("coming"), nullptr);

        shown = false;
        harness->render();
        if (row.animated) {
            ASSERT_NE(transition(), nullptr) << "drawn while it leaves";
            EXPECT_TRUE(transition()->removing);
            // The subtree leaves the accessibility tree in the render that removes it, while it is
            // still being drawn.
            EXPECT_EQ(harness->accessibility().find("coming"), nullptr);
            kit.clock.advance(seconds(0.5));
            harness->render();
            EXPECT_NEAR(transition()->presentedOpacity, 0.5, 1e-9);
            // The two 40 by 10 rows are centred in 100 by 50, which puts the button at {30, 25,
            // 40, 10}; this point is its middle, so only its leaving keeps the click from
            // counting.
            harness->click(Point{50, 30});
            EXPECT_EQ(*clicks, 0) << "a leaving subtree takes no clicks";
            harness->advance(seconds(0.6));
        }
        // Without an animation this holds straight after the render that hid it; with one, after
        // 0.5 + 0.6 s of a one-second fade.
        EXPECT_EQ(transition(), nullptr);
        EXPECT_FALSE(harness->host().nextFrameTime().has_value());
    }
}

TEST(ViewKitMotion, ANewIdentityCrossFadesWithTheOldOneInItsPlace) {
    Kit kit;
    int attempt = 1;
    auto harness = kit.show([&] {
        // The colour changes along with the identity, but it is the new id that makes this a
        // removal and an insertion instead of an update of one node.
        const Color color = attempt == 1 ? Color::white() : Color::black();
        return fill(Shape::rectangle(), color)
            .transition(Node::Transition::opacity())
            .id(std::to_string(attempt))
            .frame(60, 20)
            .animation(Animation::linear(1), std::to_string(attempt));
    });
    attempt = 2;
    harness->render();
    kit.clock.advance(seconds(0.25));
    harness->render();
    const auto layers = harness->tree().all<Node::Transition>();
    // Both identities are in the tree at once, the old one first.
    ASSERT_EQ(layers.size(), 2u);
    const auto* leaving = layers[0]->as<Node::Transition>();
    const auto* coming = layers[1]->as<Node::Transition>();
    EXPECT_TRUE(leaving->removing);
    EXPECT_FALSE(coming->removing);
    // A quarter of the linear second has passed, so the old one has lost 0.25 and the new one has
    // gained it.
    EXPECT_NEAR(leaving->presentedOpacity, 0.75, 1e-9);
    EXPECT_NEAR(coming->presentedOpacity, 0.25, 1e-9);
    EXPECT_EQ(layers[0]->frame, layers[1]->frame);
    EXPECT_EQ(layers[1]->frame, (Rect{20, 15, 60, 20}));
    harness->advance(seconds(1));
    // Searched again, since `layers` was taken from the tree before the old one went.
    ASSERT_EQ(harness->tree().all<Node::Transition>().size(), 1u);
    EXPECT_EQ(harness->tree().all<Node::Transition>()[0]->as<Node::Transition>()->presentedOpacity, 1);
}

struct OneWayCase {
    const char* name;
    Node::Transition transition;
    bool renderAnimates;
    // Opacity drawn right after it appears, and 0.15 s later.
    double startOpacity;
    // Follows from whichever animation applies: 0.1 s delayed by 0.1 is half done at 0.15 s, 0.2 s
    // is at 0.75, and the render's 1 s is at 0.15.
    double laterOpacity;
    // Still drawn, leaving, right after it goes.
    bool drawnWhileLeaving;
};

TEST(ViewKitMotion, AnInsertionWithItsOwnAnimationFadesInAndAOneWayTransitionLeavesAtOnce) {
    const OneWayCase cases[] = {
        {"its own delayed fade, in a render that does not animate",
         Node::Transition::insertionFade(Animation::linear(0.1).delayed(0.1)), false, 0, 0.5, false},
        {"its own fade wins over the render's", Node::Transition::insertionFade(Animation::linear(0.2)), true, 0, 0.75,
         false},
        {"no animation of its own: the render's", Node::Transition::insertionFade(std::nullopt), true, 0, 0.15, false},
        {"no animation of its own and none in the render", Node::Transition::insertionFade(std::nullopt), false, 1, 1,
         false},
        {"the identity transition never moves", Node::Transition::identity(), true, 1, 1, false},
        {"a plain fade still leaves with the render", Node::Transition::opacity(), true, 0, 0.15, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        bool shown = true;
        // Raised with every flip of `shown`, so the string beside the animation is a new one in
        // each render that changes the rows.
        int step = 0;
        const std::optional<Animation> animation =
            row.renderAnimates ? std::optional<Animation>(Animation::linear(1)) : std::nullopt;
        auto harness = kit.show([&] {
            std::vector<Node> rows{box("fixed", 40, 10)};
            if (shown) {
                rows.push_back(box("coming", 40, 10).transition(row.transition).id("coming"));
            }
            return vstack(std::move(rows), 0).animation(animation, std::to_string(step));
        });
        const auto transition = [&]() -> const Node::Transition* {
            const auto found = harness->tree().all<Node::Transition>();
            return found.empty() ? nullptr : found[0]->as<Node::Transition>();
        };
        // Present in the first render: no insertion of any kind.
        ASSERT_NE(transition(), nullptr);
        EXPECT_EQ(transition()->presentedOpacity, 1);

        shown = false;
        ++step;
        harness->render();
        EXPECT_EQ(transition() != nullptr, row.drawnWhileLeaving);
        // Lets a fade that is still leaving finish, so the insertion below does not meet the old
        // copy.
        harness->advance(seconds(2));

        shown = true;
        ++step;
        harness->render();
        ASSERT_NE(transition(), nullptr);
        EXPECT_NEAR(transition()->presentedOpacity, row.startOpacity, 1e-9);
        kit.clock.advance(seconds(0.15));
        harness->render();
        EXPECT_NEAR(transition()->presentedOpacity, row.laterOpacity, 1e-9);
        harness->advance(seconds(2));
        EXPECT_EQ(transition()->presentedOpacity, 1);
        EXPECT_FALSE(harness->host().nextFrameTime().has_value());
    }
}

TEST(ViewKitMotion, ATransitionInsideOneThatComesOrGoesMovesOnlyWithIt) {
    struct Case {
        const char* name;
        Node::Transition outer;
        // Counts nodes marked as removing: the outer one alone when it fades out, and none when it
        // leaves at once and takes the inner one with it.
        int leavingCopies;  // drawn right after both went
    };
    const Case cases[] = {
        {"an outer fade", Node::Transition::opacity(), 1},
        {"an outer one that leaves at once", Node::Transition::insertionFade(std::nullopt), 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Kit kit;
        bool shown = false;
        int step = 0;
        auto harness = kit.show([&] {
            std::vector<Node> rows{box("fixed", 40, 10)};
            if (shown) {
                // The inner transition and its id are wrapped by the outer pair, so both come and
                // go in the same render, and the search lists the outer one first.
                rows.push_back(box("inner", 40, 10)
                                   .transition(Node::Transition::scaleAndOpacity(0.5))
                                   .id("inner")
                                   .transition(row.outer)
                                   .id("outer"));
            }
            return vstack(std::move(rows), 0).animation(Animation::linear(1), std::to_string(step));
        });
        shown = true;
        ++step;
        harness->render();
        const auto layers = harness->tree().all<Node::Transition>();
        ASSERT_EQ(layers.size(), 2u);
        EXPECT_EQ(layers[0]->as<Node::Transition>()->presentedOpacity, 0) << "the outer one comes in";
        EXPECT_EQ(layers[1]->as<Node::Transition>()->presentedOpacity, 1) << "the inner one comes with it";
        // On its own the inner one would start at opacity 0 and scale 0.5; full values show that
        // its transition does not run inside the outer one's.
        EXPECT_EQ(layers[1]->as<Node::Transition>()->presentedScale, 1);
        harness->advance(seconds(1.5));

        shown = false;
        ++step;
        harness->render();
        int leaving = 0;
        for (const auto* node : harness->tree().all<Node::Transition>()) {
            leaving += node->as<Node::Transition>()->removing ? 1 : 0;
        }
        EXPECT_EQ(leaving, row.leavingCopies);
        harness->advance(seconds(1.5));
        EXPECT_TRUE(harness->tree().all<Node::Transition>().empty());
    }
}

TEST(ViewKitMotion, ChangeActionsRunAfterTheValueChangesNotWhenItFirstAppears) {
    Kit kit;
    std::string value = "3";
    std::vector<std::string> seen;
    auto harness = kit.show([&] {
        // A copy for each build: the action records the value it was built with, whatever `value`
        // becomes later.
        const std::string current = value;
        return box("box", 10, 10).onChange(current, [&seen, current] { seen.push_back(current); });
    });
    harness->render();
    EXPECT_TRUE(seen.empty());
    value = "2";
    harness->render();
    // The second render with the same value must add nothing; otherwise "2" would be listed twice.
    harness->render();
    value = "1";
    harness->render();
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "1"}));
}

}  // namespace
