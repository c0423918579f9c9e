// Calendar meetings whose titles hold what the reminder planner refuses (the
// zero-width joiner of a compound emoji, a direction mark, more than 512
// bytes) are still planned and reminded, seen from outside the program: the
// hosted double's calendar, the log and the program's window under Xvfb.

#include <chrono>
#include <string>
#include <vector>

#include "norvalis/app/linux_workspace_testing/x11_test_window.hpp"
#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Whether one of the program's windows on the screen shows the white Record
// group of a reminder: a white run at least 20 pixels high.
bool showsAReminder(linux_workspace_testing::X11TestWindows& x11, pid_t program) {
    for (const auto& window : x11.mappedWindowsOf(program)) {
        const auto pixels = x11.pixels(window);
        if (pixels.size() != std::size_t(window.width) * window.height) continue;
        for (std::uint32_t x = 0; x < window.width; ++x) {
            std::uint32_t run = 0;
            for (std::uint32_t y = 0; y < window.height; ++y) {
                run = pixels[std::size_t(y) * window.width + x] == 0xffffffu ? run + 1 : 0;
                if (run >= 20) return true;
            }
        }
    }
    return false;
}

// A calendar page of the account's meetings, one a minute from ten minutes
// ahead, titled in order.
std::string calendarOfTitles(const std::vector<std::string>& titles) {
    const auto now = std::chrono::system_clock::now();
    JSON events = JSON::array();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const auto start = now + std::chrono::minutes(10 + i);
        events.push_back({{"eventId", "evt-title-" + std::to_string(i)},
                          {"title", titles[i]},
                          {"start", utcMillis(start)},
                          {"end", utcMillis(start + std::chrono::minutes(30))},
                          {"meetingUrl", "https://meet.example.com/abc-defg-hij"},
                          {"numAttendees", 4},
                          {"responseStatus", "accepted"}});
    }
    return JSON{{"events", events}, {"generatedAt", utcMillis(now)}, {"stale", false}, {"truncated", false}}.dump();
}

class ReminderTitles : public ProgramFixture {};

// Five titles the planner would refuse as they come, and one that is nothing
// but such characters: the five are cleaned and planned (the planner takes
// the whole request, or fails it), the last is left out, and the first
// meeting's reminder is on the screen.
TEST_F(ReminderTitles, TitlesThePlannerWouldRefuseAreCleanedAndTheFirstMeetingIsRemindedOnScreen) {
    if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
    std::string cjk, latin;
    for (int i = 0; i < 171; ++i) cjk += "\u4f1a";        // 513 bytes
    for (int i = 0; i < 100; ++i) latin += "caf\u00e9 ";  // 600 bytes, 500 characters
    const std::vector<std::string> titles = {
        "Launch \U0001F469\u200D\U0001F4BB sync", "Launch \u200D sync", "\u202EWeekly sync", cjk, latin, "\u200D\u202E",
    };
    const JSON automation{{"auto_record_popups_allowed", true}, {"calendar_reminder_lead_seconds", 3600}};
    auto options = hostedAccount({{"velmora_norvalis_automation", automation}});
    ASSERT_FALSE(HasFailure());
    options.calendar = calendarOfTitles(titles);
    startPeers(options);
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    grantPermissionsAndAwaitStart();
    ASSERT_FALSE(HasFatalFailure());

    const auto x11 = linux_workspace_testing::X11TestWindows::open(display);
    ASSERT_TRUE(x11);
    EXPECT_TRUE(eventually([&] { return showsAReminder(*x11, program->pid()); }, 120s)) << "no reminder on screen\n"
                                                                                        << diagnostics();
    EXPECT_TRUE(logHas("calendar:reminder:transition", {{"phase", "presented"}})) << diagnostics();
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("calendar:headless-sync:reminder-candidates",
                          {{"outcome", "planned"}, {"observationCount", "5"}}) &&
                   logHas("calendar:headless-sync:reminder-titles-cleaned", {{"eventCount", "5"}});
        },
        30s))
        << diagnostics();
    // The log says how many titles were cleaned, never a title.
    EXPECT_EQ(fileText(logFile()).find("Launch"), std::string::npos);
}

}  // namespace
}  // namespace norvalis::app::main
