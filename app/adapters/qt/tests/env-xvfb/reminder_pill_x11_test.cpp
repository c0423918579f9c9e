// The reminder pill in real windows on the Xvfb peer's X server, measured
// with the system font there: a title too long for the pill keeps one line
// and is cut off at its end while the timing copy stays whole, and, with no
// compositing manager on the server, the pill's window is cut to the pill's
// rounded outline so that what lies below shows around it.

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "norvalis/app/overlay/overlay_panel_presenter.hpp"
#include "norvalis/app/overlay/overlay_sizing.hpp"
#include "norvalis/app/overlay/upcoming_reminder_view.hpp"
#include "norvalis/app/qt/overlay_desktop.hpp"
#include "qt_test_support.hpp"

namespace {

using namespace norvalis;
namespace vk = norvalis::app::view_kit;
using app::overlay::SharedUpcomingRecordingReminderContent;

// Both tests build their content here, so they differ only in title and timing copy; any field not
// set keeps its default.
SharedUpcomingRecordingReminderContent joinable(const std::string& title, const std::string& copy) {
    SharedUpcomingRecordingReminderContent content;
    content.title = title;
    content.secondaryCopy = copy;
    content.primaryButtonTitle = "Join & take notes";
    content.primaryButtonWidth = 131;
    content.canPerformPrimaryAction = true;
    content.recordButtonAccessibilityLabel = "Join this meeting and take notes";
    content.showsMeetingActions = true;
    return content;
}

// Matches the node's full text, not the shortened form kept in `shown`, so a cut title is still
// found by its whole string. Answers null when no text node matches.
const vk::ViewNode* textNode(const vk::ViewNode& tree, const std::string& text) {
    return tree.find([&](const vk::ViewNode& node) {
        const auto* found = node.as<vk::Node::Text>();
        return found != nullptr && found->text == text;
    });
}

// Whether a pixel of the grab is drawn text: the title and copy are white
// (the copy at half opacity) over the black the window shows elsewhere.
bool isInk(QRgb pixel) { return qRed(pixel) > 60 || qGreen(pixel) > 60 || qBlue(pixel) > 60; }

TEST(QtReminderPillX11, ATitleTooLongForThePillKeepsOneLineCutAtItsEndAndTheCopyStaysWhole) {
    ASSERT_TRUE(qt_test::onX11());
    struct Case {
        const char* name;
        std::string title;
        std::string copy;
    };
    const std::string quarterly = "Quarterly roadmap review";
    const std::string longer = "Quarterly roadmap review with the platform, design and research leads";
    const std::vector<Case> cases = {
        {"the reported title, a minute ahead", quarterly, "in 1 min."},
        {"the reported title, starting now", quarterly, "now"},
        {"a longer title", longer, "in 1 min."},
        {"a Japanese title",
         "\u56DB\u534A\u671F\u30ED\u30FC\u30C9\u30DE\u30C3\u30D7\u30EC\u30D3\u30E5\u30FC\u3068"
         "\u6B21\u306E\u56DB\u534A\u671F\u306E\u8A08\u753B\u3068\u4E88\u7B97\u306E\u898B\u76F4\u3057",
         "in 1 min."},
        {"a Hebrew title",
         "\u05E1\u05E7\u05D9\u05E8\u05EA \u05DE\u05E4\u05EA \u05D3\u05E8\u05DB\u05D9\u05DD "
         "\u05E8\u05D1\u05E2\u05D5\u05E0\u05D9\u05EA \u05E2\u05DD \u05E6\u05D5\u05D5\u05EA "
         "\u05D4\u05DE\u05D5\u05E6\u05E8 \u05D5\u05D4\u05E2\u05D9\u05E6\u05D5\u05D1",
         "now"},
    };
    qt_test::OverlayAdapters adapters;
    // The expected sizes below come from the same measurer the window is given, so they hold for
    // whatever font the system supplies.
    const auto titleStyle = app::overlay::textStyle(app::overlay::SharedRecordingOverlayFont::title);
    const auto copyStyle = app::overlay::textStyle(app::overlay::SharedRecordingOverlayFont::copy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = joinable(c.title, c.copy);
        const vk::Size size = content.floatingSize(adapters.measurer);
        // Precondition of the case: only a pill at its maximum width leaves the title too little
        // room. A title that fitted would make the cutting checks below meaningless.
        ASSERT_EQ(size.width, app::overlay::sharedUpcomingReminderMaximumFloatingWidth) << "the pill is capped";
        app::overlay::SharedUpcomingRecordingReminderView view;
        view.content = content;
        // The window's content callback holds `view` by reference, so `view` is declared first and
        // outlives the window.
        norvalis::app::qt::OverlayWindow window([view] { return view.body(); }, size, adapters.clock, adapters.measurer,
                                                adapters.main);
        const double primaryHeight = qt_test::application().primaryScreen()->geometry().height();
        // Screen frames have y growing upward from the primary screen's bottom, so this puts the
        // pill's top edge 200 below the screen's top. With a height of 1080 and a pill 50 high, y
        // is 830 and the top edge lies at 880, which is 1080 - 200.
        window.setScreenFrame({200, primaryHeight - 200 - size.height, size.width, size.height});
        window.show();
        // Wait for a first paint before reading the tree, as the checks below use the frames of
        // laid-out nodes.
        ASSERT_TRUE(qt_test::pumpUntil([&] { return window.isExposed() && window.paintCount() > 0; }));

        const auto* title = textNode(window.host().tree(), c.title);
        const auto* copy = textNode(window.host().tree(), c.copy);
        ASSERT_NE(title, nullptr);
        ASSERT_NE(copy, nullptr);
        // One line of the font, inside the pill.
        const double line = std::ceil(adapters.measurer.height(c.title, titleStyle, vk::infinity));
        // `line` was measured with unlimited width, where the title cannot wrap, so it is the
        // height of a single line; a title wrapped onto a second line would be taller and fail
        // here.
        EXPECT_EQ(title->frame.height, line);
        EXPECT_GE(title->frame.minY(), 0);
        EXPECT_LE(title->frame.maxY(), size.height);
        // Cut off at its end, and what is drawn fits the title's place.
        const auto& shown = title->as<vk::Node::Text>()->shown;
        // `shown` has a value only when the text was shortened. This must stop the test on
        // failure, since the next lines dereference it.
        ASSERT_TRUE(shown.has_value());
        // This is the end of the string, not the right-hand side: the Hebrew title also has to
        // lose its last characters in reading order.
        EXPECT_TRUE(shown->ends_with("\u2026")) << *shown;
        EXPECT_LE(adapters.measurer.width(*shown, titleStyle), title->frame.width + 0.01) << *shown;
        // The copy whole, after the title.
        EXPECT_FALSE(copy->as<vk::Node::Text>()->shown.has_value());
        // The copy gets its full measured width rounded up to a whole point, so 41.3 becomes 42; a
        // smaller width would mean the title had squeezed it.
        EXPECT_EQ(copy->frame.width, std::ceil(adapters.measurer.width(c.copy, copyStyle)));
        // At least 4 points stay free between title and copy; the 0.01 only absorbs floating-point
        // error.
        EXPECT_LE(title->frame.maxX() + 4, copy->frame.minX() + 0.01);
        const auto* record = window.host().tree().find("reminder-record-button");
        ASSERT_NE(record, nullptr);
        EXPECT_LE(copy->frame.maxX(), record->frame.minX());

        // On the screen: the title's ink stays on its one line, and nothing
        // of it reaches past its place toward the copy.
        QImage pixels;
        // A paint counted by the window may not have reached the server yet, so grab again until
        // ink appears in the title's columns. The last grab stays in `pixels` for the scans below.
        ASSERT_TRUE(qt_test::pumpUntil([&] {
            pixels = qt_test::shownPixels(window);
            for (int y = 0; y < pixels.height(); ++y) {
                for (int x = static_cast<int>(title->frame.minX()); x < static_cast<int>(title->frame.maxX()); ++x) {
                    if (isInk(pixels.pixel(x, y))) return true;
                }
            }
            return false;
        })) << "the title is drawn";
        // Start values are inverted so that the first ink pixel replaces both. The wait above
        // ensures there is at least one.
        int inkTop = pixels.height(), inkBottom = -1;
        // Scans the pill's whole height, not just the title's frame, so that ink of a stray second
        // line would widen the range.
        for (int y = 0; y < pixels.height(); ++y) {
            for (int x = static_cast<int>(title->frame.minX()); x < static_cast<int>(title->frame.maxX()); ++x) {
                if (isInk(pixels.pixel(x, y))) {
                    inkTop = std::min(inkTop, y);
                    inkBottom = std::max(inkBottom, y);
                }
            }
        }
        // One pixel of slack on either side: for a frame from 12 to 29.4, ink may lie in rows 11
        // to 31.
        EXPECT_GE(inkTop, static_cast<int>(title->frame.minY()) - 1);
        EXPECT_LE(inkBottom, static_cast<int>(std::ceil(title->frame.maxY())) + 1);
        for (int y = 0; y < pixels.height(); ++y) {
            // Leaves a pixel free beside each text. With the title ending at 150 and the copy
            // starting at 154, columns 151 and 152 must be black.
            for (int x = static_cast<int>(std::ceil(title->frame.maxX())) + 1;
                 x < static_cast<int>(copy->frame.minX()) - 1; ++x) {
                EXPECT_FALSE(isInk(pixels.pixel(x, y))) << "ink at " << x << "," << y << " between title and copy";
            }
        }
    }
}

// A plain white window of another client, under where the pill will stand.
struct WhiteWindowBelow {
    // A null display name makes xcb read DISPLAY, which `application()` sets, so construct this
    // only after the application exists.
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    xcb_window_t window = XCB_NONE;

    WhiteWindowBelow(int x, int y, int width, int height) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        window = xcb_generate_id(connection);
        // The values must follow the order of their mask bits: background pixel, then
        // override-redirect. The background lets the server paint the window without any drawing
        // here, and override-redirect keeps a window manager from moving it.
        const std::uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection, window);
        // xcb buffers requests; without the flush the window might never reach the server.
        xcb_flush(connection);
    }
    ~WhiteWindowBelow() {
        xcb_destroy_window(connection, window);
        xcb_flush(connection);
        xcb_disconnect(connection);
    }
};

class NoLog final : public app::observability::Logger {
public:
    norvalis::app::runtime::Async<void> log(app::observability::LogLevel, std::string,
                                            std::optional<app::observability::LogMetadata>) override {
        // Makes this a coroutine that finishes without writing anything.
        co_return;
    }
};

TEST(QtReminderPillX11, WithoutACompositorThePillsWindowIsCutToItsRoundedOutline) {
    ASSERT_TRUE(qt_test::onX11());
    // The pill stands top-centred on the screen, 2 below its top.
    WhiteWindowBelow below(0, 0, 1280, 120);
    qt_test::OverlayAdapters adapters;
    // The presenter's dependencies point to `log` and to the adapters, so both are declared before
    // it.
    NoLog log;
    auto presenter =
        std::make_unique<app::overlay::SharedMacRecordingOverlayPresenter>(adapters.presenterDependencies(log));

    const auto content = joinable("Weekly sync", "in 5 min.");
    app::overlay::SharedUpcomingRecordingReminderView view;
    view.content = content;
    app::overlay::SharedRecordingOverlayState state;
    state.phase = app::overlay::SharedRecordingOverlayPhase::meetingSoon;
    state.title = content.title;
    const vk::Size floating = content.floatingSize(adapters.measurer);
    presenter->setMeetingSoonLayout(false, std::nullopt, floating);
    presenter->present(state, view.body(), floating);
    qt_test::pump();
    ASSERT_TRUE(presenter->isPanelVisible());
    // The presenter knows its panel only through a port; the window number leads to the Qt window
    // behind it.
    auto* window = adapters.server.window(presenter->panel()->window().windowNumber());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(qt_test::pumpUntil([&] { return window->isExposed() && window->paintCount() > 0; }));
    EXPECT_TRUE(window->isMasked());

    // Its corners show the white window below; inside its rounded ends,
    // beside the brand mark and the dismiss button, it is the pill's black.
    const auto seen = [&](int x, int y) { return qt_test::shownPixels(*window).pixel(x, y); };
    const int right = window->width() - 1, bottom = window->height() - 1;
    EXPECT_TRUE(qt_test::pumpUntil([&] {
        // The corner pixels lie outside the rounded outline. An unmasked window would cover them
        // with its own pixels, and they would not turn white.
        return seen(0, 0) == qRgb(255, 255, 255) && seen(right, 0) == qRgb(255, 255, 255) &&
               seen(0, bottom) == qRgb(255, 255, 255) && seen(right, bottom) == qRgb(255, 255, 255);
    })) << "corner "
        << std::hex << seen(0, 0);
    const auto& tree = window->host().tree();
    const auto* mark = tree.find([](const vk::ViewNode& node) {
        const auto* glyph = node.as<vk::Node::Glyph>();
        return glyph != nullptr && glyph->name == "TavlinLogo";
    });
    const auto* dismiss = tree.find("reminder-dismiss-button");
    ASSERT_NE(mark, nullptr);
    ASSERT_NE(dismiss, nullptr);
    const int middle = static_cast<int>(mark->frame.center().y);
    EXPECT_EQ(seen(static_cast<int>(mark->frame.minX()) - 6, middle), qRgb(0, 0, 0));
    EXPECT_EQ(seen(static_cast<int>(dismiss->frame.maxX()) + 2, middle), qRgb(0, 0, 0));

    // Destroy the presenter first, then run whatever its teardown posted while the adapters and
    // the log still exist.
    presenter.reset();
    qt_test::pump();
}

}  // namespace
