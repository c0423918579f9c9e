// Reminder availability and the upcoming-meeting reminders: the per-source
// verdict with its usage events and availability line, the refresh loop's
// pauses, publication to the presenter's sink (with and without the account
// authority), and the admission of reminder actions. The actor runs on a
// manual executor; the settings live in a real settings file, the account
// service and the notice fetch answer from scripts, the candidate planner
// and the sink are the test's.

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "headless_test_support.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::headless::headless_reminders_test {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Notice = feature_flags::VelmoraNorvalisStatsigNotice;
using Failure = feature_flags::VelmoraNorvalisStatsigFailure;
using Outcome = accounts::AuthStatusProbeOutcome;
using Source = observability::VelmoraNorvalisReminderSource;
using Reason = observability::VelmoraNorvalisReminderReason;
using Presentation = overlay_presenting::UpcomingAutoRecordNotificationPresentation;
using Mode = overlay_presenting::UpcomingAutoRecordNotificationPresentationMode;

// The reminders component's publication, run on the runtime's actor.
runtime::Async<bool> publishReminders(Runtime& runtime,
                                      std::vector<overlay_presenting::UpcomingAutoRecordNotification> candidates,
                                      bool revoke) {
    // Hands on the component's own Async, which answers whether the presentation reached the sink:
    // true for a delivery, false for a refused one. As a free function it can be passed to
    // isolated() by address together with its arguments.
    return internals(runtime).upcomingReminders().publishUpcomingAutoRecordNotifications(std::move(candidates), revoke);
}
using Candidates = std::vector<overlay_presenting::UpcomingAutoRecordNotification>;
using Fields = std::map<std::string, std::string>;
using headless_testing::readyNotice;
using headless_testing::scopeOf;
using namespace std::chrono_literals;

using Line = observability::CollectingLogger::Entry;

// One reported usage event. The defaulted comparison lets a test compare the whole recorded
// sequence, so an extra, missing or reordered event fails as well as a wrong one.
struct Usage {
    Source source;
    observability::VelmoraNorvalisReminderEvent event;
    friend bool operator==(const Usage&, const Usage&) = default;
};

Usage unavailable(Source source, Reason reason) {
    return {source, {observability::reminder_event::Unavailable{reason}}};
}
// A recovery carries the reason that has just ended, so the expected value repeats the reason of
// the earlier unavailable event.
Usage recovered(Source source, Reason reason) { return {source, {observability::reminder_event::Recovered{reason}}}; }

// The presentation is a by-value parameter, so it lives in the coroutine's frame however late the
// body gets to run. The vector is reached by pointer and has to outlive the call.
runtime::Async<void> recordPresentation(std::vector<Presentation>* into, Presentation presentation) {
    into->push_back(std::move(presentation));
    co_return;
}
// Copies of a one-shot share their state: the rig keeps one in its list of sleepers, and resuming
// that copy wakes the wait in here.
runtime::Async<void> sleepUntilReleased(runtime::OneShot<bool> release) {
    // A cancelled sleeper wakes at once, as the application's sleep does.
    auto onCancel = [release] { release.resume(false); };
    // A release by the test (true) and a cancellation (false) end the same wait. The value is
    // dropped, so the sleeping code must find out for itself whether it should go on.
    co_await runtime::withCancellationHandler(release.value(), std::move(onCancel));
}

// Every field is fixed or made from the id, so two calls with the same id compare equal and a test
// can rebuild the expected candidate. For "a" the occurrence ID is "occurrence-a" and the calendar
// event is "event-a".
overlay_presenting::UpcomingAutoRecordNotification candidate(std::string id) {
    overlay_presenting::UpcomingAutoRecordNotification notification;
    notification.occurrenceID = "occurrence-" + id;
    notification.meetingID = id;
    notification.title = "Meeting " + id;
    notification.startTime = "2025-03-14T10:00:00Z";
    notification.endTime = "2025-03-14T10:30:00Z";
    notification.calendarOccurrence =
        capture_state::NorvalisCalendarOccurrenceReference{"event-" + id, "2025-03-14T10:00:00Z"};
    return notification;
}

// Drives one runtime by hand. The collaborators it hands out capture the rig's address, so the rig
// has to stay in place and outlive the runtime's work. A test takes bare() or signedIn(), adjusts
// the result, calls build() once and then start(). Nothing moves unless the actors are stepped.
struct ReminderRig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    testing::TemporaryDirectory directory{"headless-reminders"};
    // Initialised from the directory, which therefore has to be declared before it.
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> store =
        std::make_shared<settings::VelmoraNorvalisSettingsStore>(directory / "settings.json");
    std::shared_ptr<observability::CollectingLogger> logger = std::make_shared<observability::CollectingLogger>();
    std::vector<Usage> usage;
    std::vector<Presentation> delivered;
    // The notice fetch answers these in turn, then holds every later fetch.
    std::deque<Notice> notices;
    // One entry for each fetch made while no scripted notice was left. They stay open until the
    // destructor answers them.
    std::vector<runtime::OneShot<Notice>> heldFetches;
    // The planner answers these in turn (the last one repeats); each plan
    // takes the next duration on the uptime clock.
    std::deque<Candidates> plans{Candidates{}};
    // An empty queue leaves the clock alone, so passes take no time unless a test says otherwise.
    std::deque<std::int64_t> passSeconds;
    // One entry for each call of the planner, so its size is the number of passes that got as far
    // as planning.
    std::vector<overlay_presenting::CalendarReminderAutomationPolicy> policies;
    // Nanoseconds, here 3,600 s. The value is handed out as unsigned, and this start leaves room
    // for a pass that sets the clock back by a second.
    std::int64_t uptime = 3'600'000'000'000;
    // The pauses asked for, in nanoseconds and in order. No real time passes for them.
    std::vector<std::uint64_t> sleeps;
    std::vector<runtime::OneShot<bool>> sleepers;
    std::shared_ptr<Runtime> runtime;

    ~ReminderRig() {
        // Nothing stays suspended past the test.
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        // Shutdown goes first, so a woken sleeper finds the runtime stopped and starts no new
        // pass. Sleepers that were released before are resumed once more here, so a one-shot has
        // to accept a repeated resume. The last drain lets the woken coroutines end while the
        // members they use still exist.
        for (auto& sleeper : sleepers) sleeper.resume(false);
        for (auto& fetch : heldFetches) fetch.resume(Notice::empty());
        actors.runUntilIdle();
    }

    // Only what the runtime cannot do without, and the logger.
    Runtime::Collaborators bare() {
        // Without sign-in probes the readiness stays at checking, which the first availability
        // test counts on.
        Runtime::Collaborators c;
        c.settingsStore = store;
        c.reminders.reminderUsage = [this](Source source, observability::VelmoraNorvalisReminderEvent event) {
            usage.push_back({source, std::move(event)});
        };
        c.diagnostics.logger = logger;
        return c;
    }

    // A sign-in the account service confirms, the planner and the clocks.
    Runtime::Collaborators signedIn() {
        Runtime::Collaborators c = bare();
        // This plain probe answers unavailable, yet start() brings the runtime to ready: the
        // authoritative answer of the typed probe below decides.
        c.auth.authStatusProbe = [] { return answerNow(Readiness::unavailable); };
        c.auth.typedAuthStatusProbe = [](bool) {
            return answerNow(
                Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf('a')}}});
        };
        // A fixed time, so a notice does not age while a test runs.
        c.statsigNotice.statsigNoticeNow = [] { return std::chrono::system_clock::time_point{} + 1000h; };
        // Takes the place of the planner. It records the policy it was asked under, moves the
        // clock by the length of the pass and then answers.
        c.reminders.upcomingAutoRecordNotificationRefresh =
            [this](overlay_presenting::CalendarReminderAutomationPolicy policy) {
                policies.push_back(std::move(policy));
                if (!passSeconds.empty()) {
                    // A pass of 70 adds 70,000,000,000 ns. The clock moves while the planner is
                    // being called, so the loop sees it as time the pass took.
                    uptime += passSeconds.front() * 1'000'000'000;
                    passSeconds.pop_front();
                }
                Candidates next = plans.front();
                // The last plan is kept and repeats. The queue has to hold at least one plan,
                // since front() is read before the size is looked at.
                if (plans.size() > 1) plans.pop_front();
                return answerNow(std::move(next));
            };
        // Each pause gets a one-shot of its own. The coroutine takes a copy, so later growth of
        // the vector does not disturb a sleeper that is already waiting.
        c.sync.sleepHook = [this](std::uint64_t nanoseconds) {
            sleeps.push_back(nanoseconds);
            sleepers.emplace_back();
            return sleepUntilReleased(sleepers.back());
        };
        c.noteDetail.privateNoteDetailValidationNow = [] { return std::chrono::system_clock::time_point{}; };
        c.noteDetail.privateNoteDetailLeaseSleepHook = noSleep;
        // The refresh loop measures its passes on this clock too, although it is set among the
        // note-detail collaborators. Without it the lengths in passSeconds would not show up in
        // the pauses.
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [this] { return static_cast<std::uint64_t>(uptime); };
        c.signinOutage.authRecoverySleep = sleepUntilCancelled;
        return c;
    }

    // Changes the collaborators in place, so it has to be called before build() takes them. The
    // notices themselves may be filled in later, because the probe looks at the queue when a fetch
    // is made.
    void withNotices(Runtime::Collaborators& c) {
        c.statsigNotice.statsigNoticeProbe = [this] {
            if (notices.empty()) {
                // With the queue empty the fetch stays open, which is how a test gets a notice
                // that is still loading.
                heldFetches.emplace_back();
                return heldAnswer(heldFetches.back());
            }
            Notice next = notices.front();
            notices.pop_front();
            return answerNow(std::move(next));
        };
    }

    void build(Runtime::Collaborators c) {
        // The actors' executor fills the last place as well, so draining it runs that work too and
        // a test need not step a second pool. The rig does not step the main executor at all.
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {}, actors.executor()};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
    }

    // Runs `body` on the actor pool to its end.
    template <class T>
    T run(runtime::Async<T> body) {
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }

    // Start-up: the readiness probe answers and follows up.
    void start() { runVoid(runtime->isolated(&Runtime::resetStatsigNotice)); }
    settings::VelmoraNorvalisHeadlessSnapshot publish() {
        return run(runtime->isolated([](Runtime& r) { return r.published().publishSnapshot(); }));
    }
    void installSink() {
        // The sink gets its exact type here because the generic lambda forwards whatever type it
        // is given. With a planner and a finished sign-in, installing it also sets off the first
        // refresh pass, so tests find a delivery or a pause right after this call.
        runVoid(runtime->isolated(
            [](Runtime& r, auto... a) { return r.reminders().setUpcomingAutoRecordNotificationSink(std::move(a)...); },
            Runtime::UpcomingNotificationSink([this](Presentation presentation) {
                return recordPresentation(&delivered, std::move(presentation));
            })));
    }
    void releaseSleep() {
        // Calling back() on an empty vector is undefined, so a loop that has already ended must
        // fail here.
        ASSERT_FALSE(sleepers.empty());
        // Wakes the newest sleeper. The drain after it runs one more pass, up to the next pause or
        // the end of the loop.
        sleepers.back().resume(true);
        actors.runUntilIdle();
    }
    // Goes through the store the runtime uses and may be called before or after the build. It does
    // not wake the refresh loop, which sees the change at its next pass.
    void writeSettings(settings::VelmoraNorvalisSettingsPatch patch) {
        ASSERT_TRUE(store->apply(patch, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
    }
    overlay_presenting::UpcomingAutoRecordNotificationActionAdmission admit(
        overlay_presenting::UpcomingAutoRecordNotification notification) {
        return run(runtime->isolated(
            [](Runtime& r, auto... a) { return r.reminders().beginUpcomingNotificationAction(std::move(a)...); },
            std::move(notification)));
    }
    // The availability word of each source, as the last line logged it.
    std::pair<std::string, std::string> availability() {
        // A line is logged when the verdict changes, so the last one is still the current verdict
        // even if later publications logged nothing. Two empty strings mean that there was no line
        // at all.
        const auto lines = logger->named("calendar:reminder:availability");
        if (lines.empty()) return {};
        return {lines.back().metadata.at("calendarAvailability"),
                lines.back().metadata.at("meetingDetectionAvailability")};
    }
};

// ---- availability ------------------------------------------------------------

TEST(HeadlessReminders, AFreshRuntimeReportsBothSourcesUnavailableOnceUntilSomethingChanges) {
    ReminderRig rig;
    // No settings file was written, and a missing file counts as readable default settings: the
    // line below says that settings are available and the calendar is enabled. What makes both
    // sources unavailable is the sign-in, which is still being checked.
    rig.build(rig.bare());

    rig.publish();
    EXPECT_EQ(rig.usage, (std::vector<Usage>{unavailable(Source::calendar, Reason::authUnavailable),
                                             unavailable(Source::meetingDetection, Reason::authUnavailable)}));
    const Fields expected{{"settingsAvailable", "true"},
                          {"calendarEnabled", "true"},
                          {"rolloutAllowed", "true"},
                          {"authReadiness", "checking"},
                          {"authorityCurrent", "true"},
                          {"runtimeActive", "true"},
                          {"calendarAvailability", "auth_unavailable"},
                          {"meetingDetectionAvailability", "auth_unavailable"}};
    // Compares the complete log, so any second line from this first publication would fail.
    EXPECT_EQ(rig.logger->entries(),
              (std::vector<Line>{{observability::LogLevel::info, "calendar:reminder:availability", expected}}));

    // The verdict is the same as before, so neither an event nor a line may be added.
    rig.publish();
    EXPECT_EQ(rig.usage.size(), 2u);
    EXPECT_EQ(rig.logger->entries().size(), 1u);
}

// A file that is there but can't be used differs from a missing one, which gives defaults. Four
// ways of being unusable must end in the same verdict, whatever the file mode.
TEST(HeadlessReminders, UnreadableSettingsMakeBothSourcesUnavailableWithoutARecovery) {
    struct Row {
        std::string name;
        std::function<void(const std::string& path)> place;
    };
    const std::vector<Row> rows{
        {"not JSON", [](const std::string& path) { testing::writeFile(path, "{not json", 0600); }},
        {"not JSON, readable by others", [](const std::string& path) { testing::writeFile(path, "{not json", 0644); }},
        {"another schema", [](const std::string& path) { testing::writeFile(path, R"({"schemaVersion":2})", 0600); }},
        {"a directory in its place", [](const std::string& path) { std::filesystem::create_directory(path); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReminderRig rig;
        // Placed before the build, so the runtime has no earlier good state from which a recovery
        // could be reported.
        row.place(rig.directory / "settings.json");
        rig.build(rig.bare());
        const auto snapshot = rig.publish();
        EXPECT_FALSE(snapshot.settingsAvailable);
        EXPECT_EQ(rig.usage, (std::vector<Usage>{unavailable(Source::calendar, Reason::settingsUnavailable),
                                                 unavailable(Source::meetingDetection, Reason::settingsUnavailable)}));
        ASSERT_EQ(rig.logger->entries().size(), 1u);
        EXPECT_EQ(rig.logger->entries()[0].metadata.at("settingsAvailable"), "false");
        // Default settings would log true here, as they do for a fresh runtime. The failed form
        // must not pass for settings that were read.
        EXPECT_EQ(rig.logger->entries()[0].metadata.at("calendarEnabled"), "false");
        // All eight fields are logged in the failed form too. None is left out because its value
        // is unknown.
        EXPECT_EQ(rig.logger->entries()[0].metadata.size(), 8u);
    }
}

TEST(HeadlessReminders, ARecoveryIsReportedOnlyWhenASourceBecomesAvailable) {
    ReminderRig rig;
    rig.build(rig.signedIn());
    // Published before start(), so the first verdict is taken while the sign-in is unconfirmed and
    // there is something to recover from.
    rig.publish();
    rig.start();
    rig.publish();
    // Calendar reminders recover; meeting detection trades one reason for
    // another without a recovery in between.
    EXPECT_EQ(rig.usage, (std::vector<Usage>{unavailable(Source::calendar, Reason::authUnavailable),
                                             unavailable(Source::meetingDetection, Reason::authUnavailable),
                                             recovered(Source::calendar, Reason::authUnavailable),
                                             unavailable(Source::meetingDetection, Reason::policyDisabled)}));
    EXPECT_EQ(rig.availability(), (std::pair<std::string, std::string>{"available", "policy_disabled"}));
    // Each change of verdict gives one line covering both sources, hence two lines for the four
    // events above.
    EXPECT_EQ(rig.logger->named("calendar:reminder:availability").size(), 2u);
}

// Each row sets up one cause, and several rows have a weaker cause beside it, so the expected word
// shows which one wins. With no notice service detection is policy_disabled, yet switching it off
// gives disabled: the user's setting comes before the policy.
TEST(HeadlessReminders, TheReasonFollowsTheLifecycleSettingsReadinessAndPolicyInThatOrder) {
    struct Row {
        std::string name;
        bool noticeProbe = false;
        std::vector<Notice> notices;
        settings::VelmoraNorvalisSettingsPatch settings;
        std::function<void(ReminderRig&)> then;
        std::string calendar;
        std::string detection;
        // The notice is fetched for the signed-in account's scope.
        bool accountScope = false;
    };
    // Start-up has used the row's one notice, so this second fetch is held open. The verdict must
    // stay with the last failure and not fall back to policy_loading.
    const auto refreshAgain = [](ReminderRig& rig) {
        rig.runVoid(HeadlessRuntimeTestSeam::refreshFeatureFlagNotice(rig.runtime, true));
    };
    settings::VelmoraNorvalisSettingsPatch calendarOff;
    calendarOff.calendarReminderEnabled = false;
    settings::VelmoraNorvalisSettingsPatch detectionOff;
    detectionOff.meetingDetectionEnabled = false;
    // With no notice service the calendar is available and detection is not, so the two sources
    // start from opposite defaults. Detection becomes available in the one row that has both an
    // allowing notice and an account scope. The next row lacks the scope and stays at
    // policy_disabled.
    std::vector<Row> rows{
        {"no notice service", false, {}, {}, {}, "available", "policy_disabled"},
        {"calendar switched off", false, {}, calendarOff, {}, "disabled", "policy_disabled"},
        {"detection switched off", false, {}, detectionOff, {}, "available", "disabled"},
        {"shut down",
         false,
         {},
         {},
         [](ReminderRig& rig) {
             rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
         },
         "lifecycle_inactive",
         "lifecycle_inactive"},
        {"hand-off claimed",
         false,
         {},
         {},
         [](ReminderRig& rig) {
             EXPECT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));
         },
         "lifecycle_inactive",
         "lifecycle_inactive"},
        {"notice allows both", true, {readyNotice(true, true)}, {}, {}, "available", "available", true},
        {"notice allows both, no account scope",
         true,
         {readyNotice(true, true)},
         {},
         {},
         "available",
         "policy_disabled"},
        {"notice allows neither", true, {readyNotice(false, false)}, {}, {}, "policy_disabled", "policy_disabled"},
        {"first fetch still running", true, {}, {}, {}, "policy_loading", "policy_loading"},
        {"last failure while a refresh runs",
         true,
         {Notice::unavailable(Failure::payloadTooLarge)},
         {},
         refreshAgain,
         "policy_payload_too_large",
         "policy_payload_too_large"},
    };
    // An authentication failure of the fetch is logged with the same word as a missing sign-in,
    // although the account is ready here. The other failures have words of their own.
    const std::vector<std::pair<Failure, std::string>> failures{
        {Failure::authentication, "auth_unavailable"},
        {Failure::fetch, "policy_fetch_failed"},
        {Failure::responseRejected, "policy_response_rejected"},
        {Failure::responseTooLarge, "policy_response_too_large"},
        {Failure::payloadTooLarge, "policy_payload_too_large"},
        {Failure::malformed, "policy_malformed"},
    };
    // A failed fetch hits both sources alike, so each row expects the same word twice.
    for (const auto& [failure, word] : failures) {
        rows.push_back({"fetch failed: " + word, true, {Notice::unavailable(failure)}, {}, {}, word, word});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ReminderRig rig;
        // An empty patch is written as well and leaves the defaults standing.
        rig.writeSettings(row.settings);
        rig.notices.assign(row.notices.begin(), row.notices.end());
        auto collaborators = rig.signedIn();
        if (row.noticeProbe) rig.withNotices(collaborators);
        // The notice is tied to an account when this probe names one. Rows without it show what an
        // unscoped notice allows.
        if (row.accountScope) {
            collaborators.auth.authScopeProbe = [] {
                return answerNow<std::optional<std::string>>(scopeOf('a').rawValue());
            };
        }
        rig.build(std::move(collaborators));
        rig.start();
        // Runs after start-up and before the publication, so the last logged line already reflects
        // it.
        if (row.then) row.then(rig);
        rig.publish();
        EXPECT_EQ(rig.availability(), (std::pair{row.calendar, row.detection}));
    }
}

// The setting has three states, and never set has to behave like switched on. The scope answered
// by the refresh and the one in the snapshot must agree in each of them.
TEST(HeadlessReminders, MeetingDetectionPromptsUnderTheNoticeScopeOnlyWhileTheUserLeavesItOn) {
    for (const std::optional<bool> detection :
         {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        SCOPED_TRACE(detection ? (*detection ? "switched on" : "switched off") : "never set");
        ReminderRig rig;
        settings::VelmoraNorvalisSettingsPatch patch;
        // An empty optional leaves the setting out of the patch, so the first round stores no
        // choice at all.
        patch.meetingDetectionEnabled = detection;
        rig.writeSettings(patch);
        rig.notices = {readyNotice(true, true)};
        auto collaborators = rig.signedIn();
        rig.withNotices(collaborators);
        collaborators.auth.authScopeProbe = [] {
            return answerNow<std::optional<std::string>>(scopeOf('a').rawValue());
        };
        rig.build(std::move(collaborators));
        rig.start();

        const auto scope =
            rig.run(rig.runtime->isolated([](Runtime& r) { return r.reminders().refreshMeetingDetectionScope(); }));
        const auto snapshot = rig.publish();
        // Comparing an optional with false holds only for a stored false. An empty optional goes
        // to the other branch, as it should, whereas `!detection` would pick out the case that was
        // never set.
        if (detection == false) {
            EXPECT_EQ(scope, std::nullopt);
            EXPECT_EQ(snapshot.meetingDetectionScope, std::nullopt);
            // The notice still allows detection here, so the word names the user's choice and not
            // the policy.
            EXPECT_EQ(rig.availability().second, "disabled");
        } else {
            EXPECT_EQ(scope, scopeOf('a'));
            EXPECT_EQ(snapshot.meetingDetectionScope, (settings::MeetingDetectionScope{scopeOf('a').rawValue()}));
            EXPECT_EQ(rig.availability().second, "available");
        }
    }
}

TEST(HeadlessReminders, WithoutCurrentAuthorityBothSourcesReportIt) {
    // Declared before the rig, so the cache is destroyed after the runtime that uses it.
    headless_testing::CacheRig cache;
    ReminderRig rig;
    auto collaborators = rig.signedIn();
    collaborators.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(collaborators));
    // The cache must hold account 'a' before start() probes, since the probe confirms that same
    // account.
    ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
    rig.start();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);

    // The account stays signed in, but what it proved belongs to the earlier epoch. The verdict
    // has to name the lost authority and not the sign-in, which would read auth_unavailable.
    cache.cache->advanceManagedEpoch();
    rig.publish();
    EXPECT_EQ(rig.availability(),
              (std::pair<std::string, std::string>{"authority_unavailable", "authority_unavailable"}));
    EXPECT_EQ(rig.logger->named("calendar:reminder:availability").back().metadata.at("authorityCurrent"), "false");
}

// ---- the refresh loop ------------------------------------------------------------

TEST(HeadlessReminders, TheNextPassStartsAMinuteAfterThePreviousOneBeganButNeverSoonerThanFiveSeconds) {
    // Installing the sink runs the first pass, and three releases run the other three. A pause is
    // asked for when its pass ends, so the list of sleeps has one entry per pass.
    ReminderRig rig;
    // Passes of 70 s, 10 s and 58 s, then one during which the clock went back.
    rig.passSeconds = {70, 10, 58, -1};
    rig.build(rig.signedIn());
    rig.start();
    rig.installSink();
    for (int pass = 1; pass < 4; ++pass) rig.releaseSleep();
    // The pause is 60 s less the length of the pass, with a floor of 5 s. 70 s would give -10 and
    // becomes 5, 10 s gives 50, and 58 s would give 2 and becomes 5. For the clock that went back
    // by 1 s the elapsed time counts as zero, giving 60 and not 61.
    EXPECT_EQ(rig.sleeps, (std::vector<std::uint64_t>{5'000'000'000, 50'000'000'000, 5'000'000'000, 60'000'000'000}));
    EXPECT_EQ(rig.policies.size(), 4u);

    // A claimed hand-off stops the loop: its sleep ends early and it plans
    // nothing more.
    const auto generation = internals(rig.runtime).upcomingReminders().refresh().generation;
    EXPECT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimUpdateHandoff(); })));
    rig.actors.runUntilIdle();
    EXPECT_FALSE(internals(rig.runtime).upcomingReminders().refresh().task.has_value());
    EXPECT_GT(internals(rig.runtime).upcomingReminders().refresh().generation, generation);
    EXPECT_EQ(rig.policies.size(), 4u);
}

TEST(HeadlessReminders, InstallingTheSinkDeliversThePlannedCandidatesAndSwitchingRemindersOffRevokesThem) {
    ReminderRig rig;
    // A single plan, which every pass gets again, so any change in what is delivered comes from
    // the settings.
    rig.plans = {Candidates{candidate("a"), candidate("b")}};
    int willPublish = 0;
    auto collaborators = rig.signedIn();
    collaborators.reminders.upcomingAutoRecordNotificationWillPublishHook = [&willPublish] { ++willPublish; };
    rig.build(std::move(collaborators));
    rig.start();
    rig.installSink();

    ASSERT_EQ(rig.delivered.size(), 1u);
    EXPECT_EQ(willPublish, 1);
    const auto first = rig.delivered[0];
    EXPECT_EQ(first.candidates, (Candidates{candidate("a"), candidate("b")}));
    EXPECT_EQ(first.mode, Mode::candidates);
    EXPECT_TRUE(first.reminderEnabled);
    // No account-scope cache was given, so there is no marker to publish under, and the candidates
    // go out all the same.
    EXPECT_FALSE(first.authorityMarker.has_value());
    ASSERT_EQ(rig.policies.size(), 1u);
    EXPECT_EQ(rig.policies[0], (overlay_presenting::CalendarReminderAutomationPolicy{true, true, true, std::nullopt}));
    // Before the switch the action of a shown reminder may start.
    EXPECT_EQ(rig.admit(candidate("a")), (overlay_presenting::UpcomingAutoRecordNotificationActionAdmission{
                                             true, candidate("a").calendarOccurrence}));

    settings::VelmoraNorvalisSettingsPatch off;
    off.calendarReminderEnabled = false;
    rig.writeSettings(off);
    // Writing the file alone delivers nothing: the pause has to end so that the next pass reads
    // the settings.
    rig.releaseSleep();

    ASSERT_EQ(rig.delivered.size(), 2u);
    EXPECT_GT(rig.delivered[1].revision, first.revision);
    EXPECT_TRUE(rig.delivered[1].candidates.empty());
    // An empty list in this mode tells the presenter to withdraw what it shows. An empty list in
    // the plain mode does not, so checking the candidates alone would miss the difference.
    EXPECT_EQ(rig.delivered[1].mode, Mode::revokeResidentSnapshot);
    EXPECT_FALSE(rig.delivered[1].reminderEnabled);
    // A withdrawal is no planned publication.
    EXPECT_EQ(willPublish, 1);
    // The same candidate was admitted a moment ago. Admission reads the settings anew and does not
    // rely on what was delivered earlier.
    EXPECT_EQ(rig.admit(candidate("a")),
              (overlay_presenting::UpcomingAutoRecordNotificationActionAdmission{false, std::nullopt}));
    // The count covers the admission itself, so it is back at zero after the granted one as well
    // as the refused one.
    EXPECT_EQ(internals(rig.runtime).upcomingReminders().upcomingAutoRecordNotificationActionsInFlight(), 0);
}

// The loop notes the settings generation before it plans and compares it afterwards. Candidates
// planned under settings that have since changed must not reach the sink, even though the plan
// itself succeeded.
TEST(HeadlessReminders, ASettingsChangeWhileTheCandidatesArePlannedEndsTheLoopWithoutPublishing) {
    ReminderRig rig;
    auto collaborators = rig.signedIn();
    // The settings change lands while the planner works.
    collaborators.reminders.upcomingAutoRecordNotificationRefresh =
        [&rig](overlay_presenting::CalendarReminderAutomationPolicy policy) {
            rig.policies.push_back(std::move(policy));
            // Moved on before the answer is returned, so the plan is out of date by the time the
            // loop gets it.
            internals(rig.runtime).advanceSettingsMutationGeneration();
            return answerNow(Candidates{candidate("a")});
        };
    rig.build(std::move(collaborators));
    rig.start();
    rig.installSink();

    EXPECT_EQ(rig.policies.size(), 1u);
    EXPECT_TRUE(rig.delivered.empty());
    // No pause was asked for: the loop ended and is not waiting for another try.
    EXPECT_TRUE(rig.sleeps.empty());
    EXPECT_FALSE(internals(rig.runtime).upcomingReminders().refresh().task.has_value());
    // Nothing is kept either, since kept candidates could be published again later without new
    // planning.
    EXPECT_FALSE(internals(rig.runtime).upcomingReminders().refresh().cachedProjection.has_value());
}

// A non-empty list needs proof that it belongs to the current account, and an empty one does not.
// Withdrawing reminders therefore still works after the authority is lost.
TEST(HeadlessReminders, AStaleAuthorityEpochBlocksANonEmptyPublicationButNotAnEmptyOne) {
    headless_testing::CacheRig cache;
    ReminderRig rig;
    auto collaborators = rig.signedIn();
    collaborators.auth.prewarmedAuthScope = cache.cache;
    // Without a planner the loop publishes nothing of its own, so each delivery below comes from a
    // direct call.
    collaborators.reminders.upcomingAutoRecordNotificationRefresh = nullptr;
    rig.build(std::move(collaborators));
    ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
    rig.start();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    rig.installSink();
    ASSERT_TRUE(rig.delivered.empty());

    // While the epoch holds, the presentation carries the cache's marker.
    const auto publish = [&rig](Candidates candidates, bool revoke) {
        return rig.run(rig.runtime->isolated(&publishReminders, std::move(candidates), revoke));
    };
    EXPECT_TRUE(publish({candidate("a")}, false));
    ASSERT_EQ(rig.delivered.size(), 1u);
    EXPECT_EQ(rig.delivered[0].authorityMarker, cache.cache->currentProjectionMarker());
    // An assertion, because the next line dereferences the fence.
    ASSERT_NE(rig.delivered[0].authorityFence, nullptr);
    EXPECT_EQ(rig.delivered[0].authorityFence->authority(), cache.cache);

    cache.cache->advanceManagedEpoch();
    // Read after the epoch moved and before the refused publication, so it is the base for
    // counting both attempts.
    const auto before = internals(rig.runtime).upcomingReminders().upcomingAutoRecordNotificationPresentationRevision();
    EXPECT_FALSE(publish({candidate("a"), candidate("b")}, false));
    EXPECT_EQ(rig.delivered.size(), 1u);
    // The refusal is logged as a warning with the number of candidates held back, two here, and
    // nothing about the meetings themselves.
    EXPECT_EQ(rig.logger->named("calendar:headless-sync:reminder-publication-blocked"),
              (std::vector<Line>{{observability::LogLevel::warn, "calendar:headless-sync:reminder-publication-blocked",
                                  Fields{{"candidateCount", "2"}}}}));
    // The refused presentation used up its revision: the next one follows it.
    EXPECT_TRUE(publish({}, true));
    ASSERT_EQ(rig.delivered.size(), 2u);
    // The refused attempt took before + 1 and the empty list gets before + 2. If the revision had
    // been 4, the sink would go from 4 to 6, so a presenter must expect gaps and may rely only on
    // growth.
    EXPECT_EQ(rig.delivered[1].revision, before + 2);
    // With no current authority there is nothing to tie the empty list to, so it carries neither a
    // marker nor a fence.
    EXPECT_FALSE(rig.delivered[1].authorityMarker.has_value());
    EXPECT_EQ(rig.delivered[1].authorityFence, nullptr);
}

// The rollout gate holds back reminders but not their removal. The two direct calls differ in the
// candidate list alone.
TEST(HeadlessReminders, AnEmptyListIsDeliveredEvenWhileTheRolloutGateIsClosed) {
    ReminderRig rig;
    auto collaborators = rig.signedIn();
    rig.withNotices(collaborators);
    rig.notices = {readyNotice(false, false)};
    rig.build(std::move(collaborators));
    rig.start();
    rig.installSink();
    // Installing the sink can deliver something by itself, so the check counts from here.
    const auto before = rig.delivered.size();
    EXPECT_FALSE(rig.run(rig.runtime->isolated(&publishReminders, Candidates{candidate("a")}, false)));
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&publishReminders, Candidates{}, false)));
    ASSERT_EQ(rig.delivered.size(), before + 1);
    // The mode follows the revoke argument, false here, and not the emptiness of the list. The
    // closed gate shows in reminderEnabled.
    EXPECT_EQ(rig.delivered.back().mode, Mode::candidates);
    EXPECT_FALSE(rig.delivered.back().reminderEnabled);
}

// The loop keeps what it last published together with its owner. When the same account is
// confirmed again, those candidates can go out under the new marker at once, without asking the
// planner or waiting for the pause to end.
TEST(HeadlessReminders, ARenewedSignInRepublishesTheCachedCandidatesUnderTheNewMarkerWithoutPlanningAgain) {
    headless_testing::CacheRig cache;
    ReminderRig rig;
    rig.plans = {Candidates{candidate("a"), candidate("b")}};
    auto collaborators = rig.signedIn();
    collaborators.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(collaborators));
    ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
    rig.start();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    rig.installSink();

    // The loop belongs to the account's scope and keeps what it published.
    ASSERT_EQ(rig.delivered.size(), 1u);
    EXPECT_EQ(internals(rig.runtime).upcomingReminders().refresh().scope, scopeOf('a'));
    // A reference into the live component, so it is read before the probe below changes that
    // state. The marker after it is copied for the later comparison.
    const auto& cached = internals(rig.runtime).upcomingReminders().refresh().cachedProjection;
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->owner.scope, scopeOf('a'));
    EXPECT_EQ(cached->candidates, rig.delivered[0].candidates);
    const auto firstMarker = rig.delivered[0].authorityMarker;
    ASSERT_TRUE(firstMarker.has_value());

    // A wake-up probe confirms the same account: the projection moves on and
    // the same candidates go out again under its new marker.
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&signin_readiness_steps::startAuthProbe,
                                              headless::VelmoraNorvalisSyncTrigger::wakeRecovery, false)));
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.delivered.size(), 2u);
    EXPECT_EQ(rig.delivered[1].candidates, (Candidates{candidate("a"), candidate("b")}));
    EXPECT_GT(rig.delivered[1].revision, rig.delivered[0].revision);
    EXPECT_EQ(rig.delivered[1].authorityMarker, cache.cache->currentProjectionMarker());
    // The same account, but a new marker: a presenter that checks the old one would reject what it
    // already has, which is why the list is sent again.
    EXPECT_NE(rig.delivered[1].authorityMarker, firstMarker);
    // The planner was asked for the first delivery alone, so the second came from the kept
    // candidates.
    EXPECT_EQ(rig.policies.size(), 1u);
}

// ---- hosted onboarding ------------------------------------------------------------

runtime::Async<void> recordFailure(std::vector<observability::CrashReportVelmoraNorvalisFailure>* into,
                                   observability::CrashReportVelmoraNorvalisFailure failure) {
    into->push_back(failure);
    co_return;
}

// Five passes over one episode and the start of the next: unverifiable twice, enabled, disabled,
// unverifiable again. The answer of the setup probe decides whether the planner is asked, whether
// reminders are revoked and whether a failure is reported.
TEST(HeadlessReminders, OnlyAVerifiedHostedSetupLetsAPassPlanAndAnUnverifiableOneIsReportedOncePerEpisode) {
    using State = onboarding::VelmoraNorvalisHostedOnboardingState;
    ReminderRig rig;
    rig.plans = {Candidates{candidate("a")}};
    // The probe reads this variable by reference, so assigning to it sets the answer for the next
    // pass.
    onboarding::VelmoraNorvalisHostedOnboardingDecision decision{State::unavailable, std::nullopt, true};
    std::vector<bool> probeArguments;
    std::vector<observability::CrashReportVelmoraNorvalisFailure> failures;
    auto collaborators = rig.signedIn();
    collaborators.hostedOnboardingProbe = [&](bool force) {
        probeArguments.push_back(force);
        return answerNow(decision);
    };
    collaborators.diagnostics.failureReporter = [&failures](observability::CrashReportVelmoraNorvalisFailure failure,
                                                            Runtime::Diagnostic) {
        return recordFailure(&failures, failure);
    };
    rig.build(std::move(collaborators));
    rig.start();
    rig.installSink();

    // Looked up and not spelled out, so the comparison holds for whichever language the texts are
    // in.
    const std::string cannotVerify = support::norvalis_l10n::string("native.setup.cannot_verify_enabled");
    const auto needsAttentionLines = [&rig] {
        std::size_t count = 0;
        for (const auto& line : rig.logger->named("velmora-norvalis-headless:transition")) {
            // Compares the whole field map, so a needs-attention line with a further field such as
            // a bucket is not counted.
            if (line.metadata == Fields{{"domain", "sync"}, {"phase", "needs-attention"}}) ++count;
        }
        return count;
    };
    // Unverifiable, with a notice: nothing planned, an empty list that
    // revokes nothing, the setup message, one failure.
    ASSERT_EQ(rig.delivered.size(), 1u);
    EXPECT_TRUE(rig.delivered[0].candidates.empty());
    EXPECT_EQ(rig.delivered[0].mode, Mode::candidates);
    // The planner was not asked at all. The empty list comes from the pass itself and not from an
    // empty plan.
    EXPECT_TRUE(rig.policies.empty());
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state,
              recording_contract::RecordingHeadlessSyncStatus::needsAttention);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().message, cannotVerify);
    EXPECT_EQ(failures, (std::vector{observability::CrashReportVelmoraNorvalisFailure::calendarSync}));
    EXPECT_EQ(needsAttentionLines(), 1u);

    // The same again within the episode: no second failure.
    rig.releaseSleep();
    // Every pass still delivers its empty list; what is limited to one per episode is the failure
    // report.
    EXPECT_EQ(rig.delivered.size(), 2u);
    EXPECT_EQ(failures.size(), 1u);

    // Verified: the message goes and the candidates are planned.
    decision = {State::enabled, onboarding::VelmoraNorvalisHostedOnboardingSource::api, false};
    rig.releaseSleep();
    // Says only that the setup message is gone, not what takes its place.
    EXPECT_NE(internals(rig.runtime).meetingNotesSync().status().syncResult().message, cannotVerify);
    ASSERT_EQ(rig.policies.size(), 1u);
    EXPECT_EQ(rig.delivered.back().candidates, (Candidates{candidate("a")}));

    // Turned off on the service: revoked, and the episode ends, so the next
    // unverifiable answer is reported again.
    decision = {State::disabled, onboarding::VelmoraNorvalisHostedOnboardingSource::api, false};
    rig.releaseSleep();
    // A setup known to be off withdraws the reminders, whereas one that can't be verified left
    // them standing above.
    EXPECT_EQ(rig.delivered.back().mode, Mode::revokeResidentSnapshot);
    decision = {State::unavailable, std::nullopt, true};
    rig.releaseSleep();
    EXPECT_EQ(failures.size(), 2u);
    // One of the five passes got as far as planning, the enabled one.
    EXPECT_EQ(rig.policies.size(), 1u);
    // Passes of the loop ask without forcing a fresh check.
    EXPECT_TRUE(std::ranges::all_of(probeArguments, [](bool force) { return !force; }));
}

// ---- action admission ------------------------------------------------------------

TEST(HeadlessReminders, AnActionIsAdmittedOnlyWhenTheSettingsGenerationHeldDuringTheRead) {
    for (const bool settingsChange : {false, true}) {
        SCOPED_TRACE(settingsChange ? "settings changed during the read" : "nothing changed");
        ReminderRig rig;
        rig.build(rig.signedIn());
        rig.start();

        std::optional<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission> admission;
        std::optional<std::string> blocker;
        // Spawning only queues the work; nothing runs before the drain below. The order of the two
        // spawns matters: the admission goes first and gets to its settings read, and the second
        // task then enters the actor while that read is pending.
        runtime::spawn(rig.actors.executor(),
                       [](std::shared_ptr<Runtime> runtime,
                          std::optional<overlay_presenting::UpcomingAutoRecordNotificationActionAdmission>* out)
                           -> runtime::Async<void> {
                           *out = co_await runtime->isolated(
                               [](Runtime& r, auto... a) {
                                   return r.reminders().beginUpcomingNotificationAction(std::move(a)...);
                               },
                               candidate("a"));
                       }(rig.runtime, &admission));
        // Runs on the actor while the admission waits for its settings read.
        runtime::spawn(rig.actors.executor(),
                       [](std::shared_ptr<Runtime> runtime, bool change,
                          std::optional<std::string>* seen) -> runtime::Async<void> {
                           auto midRead = [change](Runtime& r) {
                               // Stands for a settings change made by someone else. The admission
                               // noted the generation before reading, so it has to refuse on
                               // return even though the read succeeded.
                               if (change) internals(r).advanceSettingsMutationGeneration();
                               return r.handoff().updateHandoffBlocker();
                           };
                           *seen = co_await runtime->isolated(std::move(midRead));
                       }(rig.runtime, settingsChange, &blocker));
        rig.actors.runUntilIdle();

        // An admission counts as in flight from its start, so a hand-off is blocked even before it
        // is known whether the action may run.
        EXPECT_EQ(blocker, std::optional<std::string>("notification-action"));
        ASSERT_TRUE(admission.has_value());
        if (settingsChange) {
            EXPECT_EQ(*admission,
                      (overlay_presenting::UpcomingAutoRecordNotificationActionAdmission{false, std::nullopt}));
        } else {
            // No sink was installed and nothing was published in this test, so admission does not
            // depend on the reminder having been delivered. The occurrence is the one the
            // notification brought along.
            EXPECT_EQ(*admission, (overlay_presenting::UpcomingAutoRecordNotificationActionAdmission{
                                      true, candidate("a").calendarOccurrence}));
        }
        // The count has to return to zero on the refusing path too. A leftover would keep the
        // hand-off blocked, which the next check rules out.
        EXPECT_EQ(internals(rig.runtime).upcomingReminders().upcomingAutoRecordNotificationActionsInFlight(), 0);
        EXPECT_EQ(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().updateHandoffBlocker(); })),
                  std::nullopt);
    }
}

TEST(HeadlessReminders, NoActionRunsUnderAHandOffClaim) {
    ReminderRig rig;
    rig.build(rig.signedIn());
    rig.start();
    // The same question before the claim, so that the refusal below is due to the claim and not to
    // the set-up.
    EXPECT_TRUE(
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.reminders().canRunUpcomingNotificationActions(); })));
    // A provisional claim is enough to stop actions. It answers an optional, whose value shows
    // that the claim was granted.
    EXPECT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.handoff().claimProvisionalUpdateHandoff(); }))
                    .has_value());
    EXPECT_FALSE(
        rig.run(rig.runtime->isolated([](Runtime& r) { return r.reminders().canRunUpcomingNotificationActions(); })));
    EXPECT_EQ(rig.admit(candidate("a")),
              (overlay_presenting::UpcomingAutoRecordNotificationActionAdmission{false, std::nullopt}));
    // A refused action must not stay counted, or it would block the very hand-off that caused the
    // refusal.
    EXPECT_EQ(internals(rig.runtime).upcomingReminders().upcomingAutoRecordNotificationActionsInFlight(), 0);
}

// ---- the transition line ---------------------------------------------------------

TEST(HeadlessReminders, EveryTransitionKindLogsItsDomainAndPhaseAndABucketOnlyWhenGiven) {
    using Kind = settings::VelmoraNorvalisHeadlessTransition;
    using Bucket = headless::VelmoraNorvalisHeadlessTransitionBucket;
    // The position in this list is the numeric value of the transition kind: 4 is "sync" with
    // "coalesced", and 18 is "recurring" with "armed". The order has to match the enumeration, so
    // a kind added in the middle there needs its pair at the same place here.
    const std::vector<std::pair<std::string, std::string>> words{
        {"auth", "checking"},   {"auth", "ready"},        {"auth", "signed-out"},    {"auth", "unavailable"},
        {"sync", "coalesced"},  {"sync", "disabled"},     {"sync", "needs-sign-in"}, {"sync", "needs-attention"},
        {"sync", "started"},    {"sync", "queued"},       {"sync", "completed"},     {"sync", "unavailable"},
        {"widget", "loading"},  {"widget", "ready"},      {"widget", "empty"},       {"widget", "needs-sign-in"},
        {"widget", "error"},    {"recurring", "started"}, {"recurring", "armed"},    {"recurring", "disabled"},
        {"recurring", "fired"}, {"recurring", "stopped"},
    };
    ReminderRig rig;
    rig.build(rig.bare());
    std::vector<Fields> expected;
    for (std::size_t kind = 0; kind < words.size(); ++kind) {
        // Logged without a bucket, so the expected map has no bucket key at all, and an empty
        // value under that key would fail.
        rig.runVoid(
            rig.runtime->isolated([](Runtime& r, auto... a) { return internals(r).logTransition(std::move(a)...); },
                                  static_cast<Kind>(kind), Bucket::none));
        expected.push_back({{"domain", words[kind].first}, {"phase", words[kind].second}});
    }
    // The trailing underscores avoid C++ keywords and are not part of the logged words.
    const std::vector<std::pair<Bucket, std::string>> buckets{
        {Bucket::short_, "short"}, {Bucket::standard, "standard"}, {Bucket::long_, "long"}};
    for (const auto& [bucket, word] : buckets) {
        rig.runVoid(
            rig.runtime->isolated([](Runtime& r, auto... a) { return internals(r).logTransition(std::move(a)...); },
                                  Kind::recurringArmed, bucket));
        expected.push_back({{"domain", "recurring"}, {"phase", "armed"}, {"bucket", word}});
    }
    // Detached lines may arrive in any order: compared as a multiset.
    std::vector<Fields> logged;
    for (const auto& line : rig.logger->named("velmora-norvalis-headless:transition")) {
        EXPECT_EQ(line.level, observability::LogLevel::info);
        logged.push_back(line.metadata);
    }
    // The field maps order by their content, so sorting both lists lines up equal entries.
    // Duplicates are kept, so a line logged twice still fails the comparison.
    std::ranges::sort(logged);
    std::ranges::sort(expected);
    EXPECT_EQ(logged, expected);
}

}  // namespace norvalis::app::headless::headless_reminders_test
