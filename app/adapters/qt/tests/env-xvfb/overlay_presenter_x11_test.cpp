// The overlay panel presenter on the Qt adapters and the Xvfb peer's X
// server: the pill maps at the default place of the screen, draws its root
// view through the hosting view, and is unmapped once its fade has run.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "norvalis/app/overlay/overlay_panel_presenter.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/qt/overlay_desktop.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;

class PresenterX11Log final : public observability::Logger {
public:
    norvalis::app::runtime::Async<void> log(observability::LogLevel, std::string message,
                                            std::optional<observability::LogMetadata>) override {
        last = std::move(message);
        co_return;
    }
    std::string last;
};

std::optional<QRect> serverGeometry(xcb_connection_t* connection, xcb_window_t window) {
    auto* reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (reply == nullptr) return std::nullopt;
    QRect rect(reply->x, reply->y, reply->width, reply->height);
    std::free(reply);
    return rect;
}

TEST(OverlayPresenterX11, ThePillMapsAtTheDefaultPlaceAndIsUnmappedAfterItsFade) {
    ASSERT_TRUE(qt_test::onX11());
    qt_test::OverlayAdapters adapters;
    PresenterX11Log log;
    int rootBuilds = 0;

    auto deps = adapters.presenterDependencies(log);
    deps.notchEnabled = [] { return true; };
    deps.rootView = [&rootBuilds](const std::shared_ptr<overlay::SharedRecordingOverlayViewModel>&,
                                  const overlay::SharedRecordingOverlayViewCallbacks&, std::optional<bool>) {
        ++rootBuilds;
        return view_kit::empty();
    };
    auto presenter = std::make_unique<overlay::SharedMacRecordingOverlayPresenter>(std::move(deps));

    const auto starting = overlay::SharedRecordingOverlayState::starting("Weekly sync");
    const auto size = overlay::SharedRecordingOverlaySizing::pillSize(
        adapters.measurer, overlay::SharedRecordingOverlayPillInputs::forState(starting));
    presenter->present(starting);
    qt_test::pump();
    ASSERT_TRUE(presenter->isPanelVisible());
    const auto number = presenter->panel()->window().windowNumber();
    ASSERT_TRUE(qt_test::pumpUntil(
        [&] { return adapters.server.windowIsOnScreen(number) == norvalis::app::ports::WindowOnScreen::onScreen; }));

    // Top-centred, 2 points below the top of the 1280 × 800 screen (X11 y down).
    xcb_connection_t* x = xcb_connect(nullptr, nullptr);
    const QRect expected(static_cast<int>(640 - size.width / 2), 2, static_cast<int>(size.width),
                         static_cast<int>(size.height));
    EXPECT_TRUE(qt_test::pumpUntil([&] { return serverGeometry(x, static_cast<xcb_window_t>(number)) == expected; }))
        << "mapped at " << serverGeometry(x, static_cast<xcb_window_t>(number)).value_or(QRect()).x();
    EXPECT_GT(rootBuilds, 0);

    // The visibility check 0.3 s after the show finds the window listed.
    adapters.clock.advance(std::chrono::milliseconds(310));
    qt_test::pump();
    EXPECT_TRUE(qt_test::pumpUntil([&] { return presenter->panel()->window().windowNumber() == number; }));
    EXPECT_TRUE(log.last.empty());

    // Hidden after starting: a 0.2 s fade, then the panel is unmapped.
    presenter->present(overlay::SharedRecordingOverlayState{});
    qt_test::pump();
    EXPECT_TRUE(presenter->isPanelVisible());
    EXPECT_EQ(adapters.server.windowIsOnScreen(number), norvalis::app::ports::WindowOnScreen::onScreen);
    adapters.clock.advance(std::chrono::milliseconds(210));
    ASSERT_TRUE(qt_test::pumpUntil(
        [&] { return adapters.server.windowIsOnScreen(number) == norvalis::app::ports::WindowOnScreen::offScreen; }));
    EXPECT_FALSE(presenter->isPanelVisible());

    presenter.reset();
    qt_test::pump();
    adapters.pool.join();
    xcb_disconnect(x);
}

}  // namespace
