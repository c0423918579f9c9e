// A hosting view bound to view models: each turn's changes reach the panel's
// display once, with the values as they are then; nothing after detaching,
// unbinding or destruction.

#include "norvalis/app/view_kit/hosting_view.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/manual_executor.hpp"

namespace {

using namespace norvalis::app::view_kit;

// A model with two published fields, used to follow a write from the model to a view's display. A
// write becomes visible to a bound HostingView only when the manual executor is drained, which
// stands for the end of a turn. The view then calls the display function passed to attach, and
// that function calls the root it is handed to render.
class TitleModel final : public ObservableObject {
public:
    explicit TitleModel(std::optional<boost::asio::any_io_executor> executor) : ObservableObject(std::move(executor)) {}
    Published<std::string> title{*this, "first"};
    Published<int> level{*this, 0};
};

struct Panel {
    std::vector<std::string> drawn;  // the title each render of the root saw
};

TEST(HostingViewTest, RendersOncePerTurnWithTheModelAsItIsThen) {
    norvalis::app::testing::ManualExecutor main;
    TitleModel model(main.executor());
    Panel panel;
    // The fields are read when the root renders, not when they are written, so each entry records
    // the model as it was at the draw.
    HostingView view([&model, &panel] {
        panel.drawn.push_back(model.title.get() + "/" + std::to_string(model.level.get()));
        return empty();
    });
    view.bind(model);
    view.bind(model);  // a second bind of the same model adds nothing
    // Attaching draws at once, without a turn of the executor; the binding alone has drawn
    // nothing. The display has to call the root itself, or nothing is rendered.
    view.attach([](const HostingView::Root& root) { root(); });
    EXPECT_EQ(panel.drawn, (std::vector<std::string>{"first/0"}));

    struct Step {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> drawnAfterTurn;
    };
    // The steps build on one another: each expects the whole history of draws so far, so they
    // cannot be reordered or run alone.
    const Step steps[] = {
        {"two writes in one turn render once, with both",
         [&] {
             model.title = "second";
             model.level = 3;
         },
         {"first/0", "second/3"}},
        {"an equal write is still a change", [&] { model.level = 3; }, {"first/0", "second/3", "second/3"}},
        {"after detaching nothing is drawn",
         [&] {
             // The write while detached causes no draw, but the model keeps it, and the next step
             // shows "third".
             view.detach();
             model.title = "third";
         },
         {"first/0", "second/3", "second/3"}},
        {"attaching to a new panel draws at once and follows again",
         [&] {
             // The draw inside attach still sees level 3 and gives "third/3"; the turn after the
             // write gives "third/4".
             view.attach([](const HostingView::Root& root) { root(); });
             model.level = 4;
         },
         {"first/0", "second/3", "second/3", "third/3", "third/4"}},
        {"an unbound model is no longer followed",
         [&] {
             // The view stays attached here, so the missing draw is due to the unbinding alone.
             view.unbind(model);
             model.level = 5;
         },
         {"first/0", "second/3", "second/3", "third/3", "third/4"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        main.runUntilIdle();
        EXPECT_EQ(panel.drawn, step.drawnAfterTurn);
    }
}

TEST(HostingViewTest, FollowsEveryBoundModelAndStopsWhenDestroyed) {
    norvalis::app::testing::ManualExecutor main;
    TitleModel first(main.executor());
    TitleModel second(main.executor());
    int renders = 0;
    auto view = std::make_unique<HostingView>(
        [&renders] {
            ++renders;
            return empty();
        },
        Rect{0, 0, 329, 36});
    EXPECT_EQ(view->frame(), (Rect{0, 0, 329, 36}));
    view->bind(first);
    view->bind(second);
    view->attach([](const HostingView::Root& root) { root(); });
    first.level = 1;
    second.level = 1;
    main.runUntilIdle();
    EXPECT_EQ(renders, 3);  // the attach, then one per model's turn

    // A change published before the view goes away must not reach it.
    first.level = 2;
    // The executor has not been drained since the write, so the change is still undelivered when
    // the view is destroyed.
    view.reset();
    main.runUntilIdle();
    EXPECT_EQ(renders, 3);
}

TEST(HostingViewTest, ADisplayMayDetachTheViewWhileItDraws) {
    norvalis::app::testing::ManualExecutor main;
    TitleModel model(main.executor());
    int renders = 0;
    HostingView view([&renders] {
        ++renders;
        return empty();
    });
    view.bind(model);
    // The display detaches the view from within the call that the view is making to it. The first
    // draw must finish normally, and the later write must find no display, which leaves the count
    // at 1.
    view.attach([&view](const HostingView::Root& root) {
        root();
        view.detach();
    });
    model.level = 1;
    main.runUntilIdle();
    EXPECT_EQ(renders, 1);
    EXPECT_FALSE(view.isAttached());
}

}  // namespace
