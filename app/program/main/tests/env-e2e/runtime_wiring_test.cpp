// What the program does by itself once it runs, seen only from outside: the
// hosted-service double's request log and the files it serves, the program's
// log and files, the control socket. The double listens at port 443 of a
// loopback address of the test's own, as the hosted service does without a
// port (the feature-flag bootstrap refuses an endpoint with one), so these
// tests bind a privileged port and need root, as the network-namespace peer
// does; they are skipped otherwise.
//
// - At start-up the sign-in check makes readiness ready; the feature-flag
//   bootstrap is fetched for the account, its automation timing reaches the
//   core's reminder planning (a lead of an hour brings a reminder for an
//   event twenty minutes away, which the default minute would not); hosted
//   onboarding verifies the account against the double's preferences and
//   keeps its cache file; the start-up sync runs, then the recurring sync on
//   a schedule shortened through the test-origin program's test hook; the
//   home cache starts, and the companion's home snapshot holds the double's
//   calendar event and note; the crash reports go to the double's envelope
//   route.
// - A delivered recording's durable receipt brings a sync, and so does a
//   resume from sleep (logind's PrepareForSleep on the D-Bus peer), which
//   also refreshes the home cache.
// - A required update in the feature flags blocks a companion's start.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace std::chrono_literals;
using JSON = nlohmann::json;
using SystemClock = std::chrono::system_clock;
using e2e::eventually;

constexpr const char* kTransition = "velmora-norvalis-headless:transition";
constexpr const char* kEventTitle = "Design review with the platform team";
constexpr const char* kNoteTitle = "Quarterly planning notes";

std::string notesPage() {
    const auto started = SystemClock::now() - 2h;
    const JSON note{{"id", "3f1c2b9e-5d4a-4c7b-9e8f-1a2b3c4d5e6f"},
                    {"title", kNoteTitle},
                    {"recordingStartTime", e2e::utcMillis(started)},
                    {"recordingEndTime", e2e::utcMillis(started + 45min)},
                    {"status", "ready"}};
    return JSON{{"notes", JSON::array({note})}}.dump();
}

class RuntimeWiring : public e2e::ProgramFixture {
protected:
    void SetUp() override {
        if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
        ProgramFixture::SetUp();
    }

    // The signed-in account with the calendar event twenty minutes away and
    // the note.
    e2e::DoubleOptions accountWithCalendar(const JSON& configs) {
        auto options = hostedAccount(configs);
        address = options.address;
        options.calendar = e2e::calendarPage(20min, kEventTitle);
        options.notes = notesPage();
        return options;
    }

    std::size_t transitions(const std::string& domain, const std::string& phase) const {
        std::size_t count = 0;
        for (const auto& entry : logEntries(kTransition)) {
            if (entry.value("domain", "") == domain && entry.value("phase", "") == phase) ++count;
        }
        return count;
    }

    // Waits until the runtime's sync attempts that started have all ended.
    bool syncSettled(std::chrono::milliseconds bound) {
        return eventually(
            [&] {
                const std::size_t started = transitions("sync", "started");
                return started > 0 && transitions("sync", "completed") + transitions("sync", "needs-attention") +
                                              transitions("sync", "needs-sign-in") >=
                                          started;
            },
            bound);
    }

    std::string address;
};

TEST_F(RuntimeWiring, TheProgramChecksTheSignInFetchesTheFlagsSyncsKeepsTheHomeCacheAndReminds) {
    startPeers(
        accountWithCalendar({{"velmora_norvalis_automation",
                              {{"auto_record_popups_allowed", true}, {"calendar_reminder_lead_seconds", 3600}}}}));
    ASSERT_FALSE(HasFatalFailure());
    extraEnvironment = {"NORVALIS_TEST_RECURRING_SYNC_SECONDS=20",
                        "VELMORA_NORVALIS_CRASH_REPORT_DSN=https://double-crash-key@" + address + "/4242",
                        e2e::middayZone()};
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());

    // The start-up sign-in check makes readiness ready.
    EXPECT_TRUE(eventually([&] { return transitions("auth", "ready") > 0; }, 90s)) << diagnostics();
    // The feature-flag bootstrap is fetched for the signed-in account.
    EXPECT_TRUE(eventually([&] { return !doubleRequests("Bootstrap").empty(); }, 60s)) << diagnostics();
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("statsig:refresh", {{"statsigRefresh", "accepted"}});
        },
        60s))
        << diagnostics();

    // Hosted onboarding verified the account against the preferences and
    // keeps its answer.
    const auto onboarding = support() / "Plugin" / "hosted-onboarding-v1.json";
    EXPECT_TRUE(eventually([&] { return e2e::jsonFile(onboarding).has_value(); }, 60s)) << diagnostics();
    if (const auto cache = e2e::jsonFile(onboarding)) {
        EXPECT_EQ(cache->value("enabled", false), true) << cache->dump();
        EXPECT_GT(cache->value("verifiedAtMs", std::int64_t{0}), 0) << cache->dump();
    }
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("norvalis:hosted-onboarding:verified", {{"enabled", "true"}, {"source", "api"}});
        },
        30s))
        << diagnostics();

    // The start-up sync fetched the calendar and completed.
    EXPECT_TRUE(eventually([&] { return transitions("sync", "completed") > 0; }, 90s)) << diagnostics();
    EXPECT_FALSE(doubleRequests("CalendarEvents").empty());

    // The automation timing of the flags reached the core's planning: the
    // event twenty minutes away is offered, and the reminder is presented.
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("calendar:reminder:transition", {{"phase", "presented"}});
        },
        90s))
        << diagnostics();

    // The companion's home snapshot holds the double's event and note.
    JSON home;
    const bool homeFilled = eventually(
        [&] {
            const auto state = currentState();
            if (!state || !(*state)["accountScopeFingerprint"].is_string()) return false;
            const JSON asking = request(
                ++sequence, "home.getSnapshot",
                {{"accountScopeFingerprint", (*state)["accountScopeFingerprint"]}, {"notesSource", "private-notes"}});
            if (!companion->send(asking)) return false;
            const auto answer = companion->answerTo(asking["id"].get<std::string>(), 10s);
            if (!answer || !answer->contains("result")) return false;
            home = (*answer)["result"];
            const std::string text = home.dump();
            return text.find(kEventTitle) != std::string::npos && text.find(kNoteTitle) != std::string::npos;
        },
        90s, 1s);
    EXPECT_TRUE(homeFilled) << home.dump() << "\n" << diagnostics();
    EXPECT_FALSE(doubleRequests("Notes").empty());

    // The recurring sync fires on its (shortened) schedule and syncs again.
    const std::size_t startedBefore = transitions("sync", "started");
    EXPECT_TRUE(eventually([&] { return transitions("recurring", "fired") > 0; }, 90s)) << diagnostics();
    EXPECT_TRUE(eventually([&] { return transitions("sync", "started") > startedBefore; }, 60s)) << diagnostics();

    // The crash reports reach the double: the owner's readiness among them.
    const auto reported = [&](const std::string& text) {
        for (const auto& envelope : doubleRequests("Envelope")) {
            if (envelope.value("body", "").find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return reported("velmora_norvalis.lifecycle.owner_ready"); }, 60s)) << diagnostics();

    terminateProgram();
    expectNothingLeftButTheDouble();
}

TEST_F(RuntimeWiring, ADurableReceiptAndAResumeFromSleepEachBringASync) {
    startPeers(accountWithCalendar(JSON::object()));
    ASSERT_FALSE(HasFatalFailure());
    std::string session;
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(syncSettled(120s)) << diagnostics();

    // A recording delivered: its durable receipt starts a sync.
    startRecording(session);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(3s);
    const std::size_t beforeReceipt = transitions("sync", "started");
    const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(companion->send(stop));
    ASSERT_TRUE(companion->answerTo(stop["id"].get<std::string>(), 60s).has_value()) << diagnostics();
    expectDelivered();
    EXPECT_TRUE(eventually([&] { return transitions("sync", "started") > beforeReceipt; }, 60s)) << diagnostics();
    ASSERT_TRUE(syncSettled(60s)) << diagnostics();

    // A resume from sleep: the home cache refreshes (the core fetches the
    // notes again) and a wake-recovery sync runs.
    const std::size_t beforeWake = transitions("sync", "started");
    const std::size_t notesBefore = doubleRequests("Notes").size();
    for (const char* sleeping : {"true", "false"}) {
        const std::string command =
            std::string(
                "busctl --system call org.freedesktop.login1 /org/freedesktop/login1 "
                "org.freedesktop.DBus.Mock EmitSignal sssav org.freedesktop.login1.Manager PrepareForSleep b "
                "1 b ") +
            sleeping + " > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    EXPECT_TRUE(eventually([&] { return transitions("sync", "started") > beforeWake; }, 60s)) << diagnostics();
    EXPECT_TRUE(eventually([&] { return doubleRequests("Notes").size() > notesBefore; }, 60s)) << diagnostics();

    terminateProgram();
    expectNothingLeftButTheDouble();
}

TEST_F(RuntimeWiring, ARequiredUpdateInTheFlagsBlocksACompanionsStart) {
    startPeers(accountWithCalendar({{"velmora_norvalis_app_required_update", {{"minimum_version", "999.0.0"}}}}));
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    requestPermissions();
    ASSERT_FALSE(HasFatalFailure());

    // Both permissions granted, the core open and the flags applied: all that
    // would offer the start, but the state offers none and a start is
    // refused.
    ASSERT_TRUE(eventually([&] { return !logEntries("velmora-norvalis:startup:core-open").empty(); }, 90s))
        << diagnostics();
    ASSERT_TRUE(eventually(
        [&] {
            return logHas("statsig:refresh", {{"statsigRefresh", "accepted"}});
        },
        90s))
        << diagnostics();
    const auto state = currentState();
    ASSERT_TRUE(state.has_value()) << companion->transcript();
    EXPECT_FALSE((*state)["recording"]["controls"]["start"].value("enabled", true)) << state->dump();
    const JSON start = request(++sequence, "recording.start", JSON::object());
    ASSERT_TRUE(companion->send(start));
    const auto answer = companion->answerTo(start["id"].get<std::string>(), 60s);
    ASSERT_TRUE(answer.has_value()) << companion->transcript() << diagnostics();
    EXPECT_TRUE(answer->contains("error")) << answer->dump();
    EXPECT_NE(answer->dump().find("recording-unavailable"), std::string::npos) << answer->dump();

    terminateProgram();
    expectNothingLeftButTheDouble();
}

}  // namespace
}  // namespace norvalis::app::main