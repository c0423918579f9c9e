// The overlay window on the offscreen platform, the main executor and the
// conversion of window frames.

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "norvalis/app/runtime/task.hpp"

// Must precede the include, whose cases take their names from it: WINDOW_CASE(Foo) becomes
// OffscreenFoo.
#define WINDOW_CASE(name) Offscreen##name
#include "window_cases.hpp"

namespace {

using norvalis::app::view_kit::Rect;

TEST(MainExecutor, RunsPostedWorkOnTheEventLoopsThreadInOrder) {
    qt_test::application();
    auto executor = qt_test::mainLoop().executor();
    const auto mainThread = std::this_thread::get_id();
    // Needs no lock: the handlers append on the loop's thread, and this thread reads only after
    // the join or the pump. The flag is atomic as it must hold even if a handler ran elsewhere.
    std::vector<int> ran;
    std::atomic<bool> otherThread{false};
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            boost::asio::post(executor, [&ran, &otherThread, mainThread, i] {
                otherThread = otherThread || std::this_thread::get_id() != mainThread;
                ran.push_back(i);
            });
        }
    });
    // After the join all five are posted, so an empty `ran` shows that posting only queues.
    poster.join();
    EXPECT_TRUE(ran.empty());  // nothing runs inline or off the loop
    qt_test::pump();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(otherThread);
}

TEST(MainExecutor, CarriesTasksAndDropsWorkLeftWhenTheLoopGoes) {
    qt_test::application();
    auto executor = qt_test::mainLoop().executor();
    std::thread::id ranOn;
    // The pointer is a parameter because parameters are copied into the coroutine's frame, while
    // captures stay in the lambda object.
    auto body = [](std::thread::id* ranOn) -> norvalis::app::runtime::Async<int> {
        *ranOn = std::this_thread::get_id();
        co_return 7;
    };
    auto task = norvalis::app::runtime::spawnDetached(boost::asio::any_io_executor(executor), body(&ranOn));
    qt_test::pump();
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    auto shortLived = std::make_unique<norvalis::app::qt::QtMainLoop>();
    auto counter = std::make_shared<int>(0);
    // The handler's copy of `counter` raises the use count to 2; it falls back to 1 only once the
    // handler itself is destroyed.
    boost::asio::post(shortLived->executor(), [counter] { ++*counter; });
    shortLived.reset();
    qt_test::pump();
    EXPECT_EQ(*counter, 0);
    EXPECT_EQ(counter.use_count(), 1);  // the work was destroyed with the loop
}

// The expected y is primaryHeight - y - height, with x and size unchanged: 800 - 900 - 10 gives
// -110 for the screen above the primary.
TEST(WindowFrames, ScreenFramesWithYUpwardBecomeX11Frames) {
    struct Case {
        Rect frame;
        double primaryHeight;
        Rect x11;
    };
    const Case cases[] = {
        {{0, 0, 100, 50}, 800, {0, 750, 100, 50}},         // bottom-left corner
        {{10, 750, 100, 50}, 800, {10, 0, 100, 50}},       // touching the top
        {{-300, 900, 20, 10}, 800, {-300, -110, 20, 10}},  // a screen above and left of the primary
        {{5.5, 0.25, 3, 2}, 1080, {5.5, 1077.75, 3, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(norvalis::app::qt::x11Frame(c.frame, c.primaryHeight), c.x11);
    }
}

}  // namespace
