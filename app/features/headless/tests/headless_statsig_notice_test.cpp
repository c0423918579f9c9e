// The feature-flag notice: what a fetched notice feeds (consent countdown,
// the calendar refresh and automation timing sinks, the required-update
// policy, the blocked sink), when a refresh is due by the notice clock, the
// scope re-confirmation after the fetch and the "statsig:refresh" line. The
// actor runs on a manual executor; the account service and the notice fetch
// answer from scripts; the timing document goes through the real core and
// the required-update policy is the real one.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "headless_test_support.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::headless::headless_statsig_notice_test {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Notice = feature_flags::VelmoraNorvalisStatsigNotice;
using Failure = feature_flags::VelmoraNorvalisStatsigFailure;
using Outcome = accounts::AuthStatusProbeOutcome;
using headless_testing::scopeOf;
using Strings = std::vector<std::string>;
using Fields = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// The interval of 10 lies below the floor the core enforces, so the calendar sink sees 60, while
// the automation sink gets this text unchanged. A countdown of 30 is the highest value the tests
// see accepted; 31 falls back to the default of 5.
constexpr std::string_view timingDocument =
    R"({"consent_countdown_seconds":30,"calendar_refresh_interval_seconds":10})";

// Keeps the fields of every "statsig:refresh" line.
class RefreshLineLogger final : public observability::Logger {
public:
    // Filters by the exact message, so the runtime may log other things without disturbing the
    // size checks on `lines`.
    runtime::Async<void> log(observability::LogLevel, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        // A refresh line without metadata is still kept, as an empty map, so it counts in
        // `lines.size()` and then fails the comparison with line().
        if (message == "statsig:refresh") lines.push_back(metadata.value_or(observability::LogMetadata{}));
        co_return;
    }
    std::vector<Fields> lines;
};

// Leaving out the argument gives the usual timing document, while passing std::nullopt gives a
// notice with no document at all. Client policy configs and the required update stay at their
// defaults, and tests that need them set them on the returned copy.
Notice readyNotice(std::optional<std::string> timing = std::string(timingDocument)) {
    Notice notice;
    notice.status = feature_flags::VelmoraNorvalisStatsigNoticeStatus::ready;
    // The rollout gate follows this flag: the reminder test turns off nothing else and sees
    // rolloutAllowed go from true to false.
    notice.autoRecordPopupsAllowed = true;
    notice.calendarRefreshEnabled = true;
    notice.recordAPIRecoveryEnabled = true;
    notice.automationTimingJSON = std::move(timing);
    return notice;
}

Notice failedNotice(Failure failure) {
    Notice notice = Notice::unavailable(failure);
    return notice;
}

// The collaborators capture `this`, so a rig must stay where it was built and outlive its runtime.
// `runtime` is the last member and is therefore released first, while the executors, the logger
// and the recording lists still exist. A test fills the scripts, adjusts the collaborators, then
// calls build() and start() in that order.
struct NoticeRig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    std::shared_ptr<RefreshLineLogger> logger = std::make_shared<RefreshLineLogger>();
    // Shared between the rig and the runtime, so a test can apply a configuration directly and
    // read the verdict back. The client version 1.2.3 makes a minimum of 9.0.0 a blocking update.
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy =
        std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.2.3");
    // Stands still until a test adds to it, which makes the due times exact to the second. The
    // runtime reads it through statsigNoticeNow.
    std::chrono::system_clock::time_point noticeClock = std::chrono::system_clock::time_point{} + 1000h;
    // Must hold at least one entry before the first fetch, because the probe takes front() without
    // checking.
    std::deque<Notice> notices;  // the next fetches' answers; the last one repeats
    int fetches = 0;
    // Read only when withScopeProbe() was applied. It must then be filled before start(), and its
    // last entry repeats too.
    std::deque<std::optional<std::string>> probedScopes;
    std::vector<std::pair<bool, std::int64_t>> calendarPolicies;
    std::vector<std::optional<std::string>> automationDocuments;
    std::vector<std::pair<std::string, bool>> recoveryPolicies;
    // One list for two sources: the probe adds "fetch" and the runtime's observer adds the calls
    // it schedules. The common order lets a test ask what happened after a given fetch.
    Strings work;
    std::shared_ptr<Runtime> runtime;

    // Shutdown ends the outage's sleeps, should a test have opened one.
    ~NoticeRig() {
        // The check covers a rig whose build() never ran. Shutdown goes through the actor like any
        // other call, and the drain after it lets the work it releases end while the rig's members
        // are still alive.
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        actors.runUntilIdle();
    }

    // Returns a fresh set by value so that a test can swap single entries before handing it to
    // build(). After that the runtime owns the set and changes to the local copy no longer matter.
    Runtime::Collaborators collaborators() {
        Runtime::Collaborators c;
        c.settingsStore = std::make_shared<settings::VelmoraNorvalisSettingsStore>("/nonexistent/settings.json");
        // The two sign-in probes disagree: the untyped one answers unavailable, the typed one a
        // signed-in account with scope 'a'. The tests expect ready after start(), so the typed
        // answer has to be the one that counts.
        c.auth.authStatusProbe = [] { return answerNow(Readiness::unavailable); };
        c.auth.typedAuthStatusProbe = [](bool) {
            return answerNow(
                Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf('a')}}});
        };
        // Counts the fetch before it answers, so a test that replaces this probe must count for
        // itself. With {ready, failed} the first fetch gets ready, and the second and all later
        // ones get failed, because the last entry is not popped.
        c.statsigNotice.statsigNoticeProbe = [this] {
            ++fetches;
            work.push_back("fetch");
            Notice next = notices.front();
            if (notices.size() > 1) notices.pop_front();
            return answerNow(std::move(next));
        };
        c.reminders.reminderUsage = [](observability::VelmoraNorvalisReminderSource,
                                       observability::VelmoraNorvalisReminderEvent) {};
        c.policySinks.recoveryPolicySink = [this](std::string scope, bool enabled) {
            recoveryPolicies.emplace_back(scope, enabled);
        };
        c.policySinks.calendarRefreshPolicySink = [this](bool enabled, std::int64_t seconds) {
            calendarPolicies.emplace_back(enabled, seconds);
        };
        // Keeps the optional as it comes, so a notice without a document and one with an empty
        // document can be told apart.
        c.policySinks.automationTimingPolicySink = [this](std::optional<std::string> document) {
            automationDocuments.push_back(std::move(document));
        };
        c.statsigNotice.requiredUpdatePolicy = policy;
        c.statsigNotice.statsigNoticeNow = [this] { return noticeClock; };
        c.diagnostics.logger = logger;
        c.sync.sleepHook = noSleep;
        c.noteDetail.privateNoteDetailValidationNow = [] { return std::chrono::system_clock::time_point{}; };
        c.noteDetail.privateNoteDetailLeaseSleepHook = noSleep;
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [] { return std::uint64_t{1}; };
        // Unlike the hooks set to noSleep, this one waits until it is cancelled, so an outage
        // opened by a test stays in its first recovery sleep until the destructor's shutdown.
        c.signinOutage.authRecoverySleep = sleepUntilCancelled;
        return c;
    }

    // Changes the set in place, so it must run before the set is moved into build(). With this
    // probe the notice is bound to a real account scope; with neither it nor the cache, the
    // runtime uses its scope-disabled marker.
    void withScopeProbe(Runtime::Collaborators& c) {
        c.auth.authScopeProbe = [this] {
            std::optional<std::string> next = probedScopes.front();
            // The last answer repeats, so a script need only reach the change it is about: {a, b}
            // answers a once and b from then on.
            if (probedScopes.size() > 1) probedScopes.pop_front();
            return answerNow(std::move(next));
        };
    }

    // The actor work runs on `actors`, which the rig drives by hand. Nothing here runs `main`, so
    // a test cannot depend on work placed there.
    void build(Runtime::Collaborators c) {
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {}, actors.executor()};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
        // Set before anything is started, so `work` also holds the calls made during start-up.
        runtime->setPendingWorkObserver([this](std::string call) { work.push_back(std::move(call)); });
    }

    // Runs `body` on the actor pool to its end.
    template <class T>
    T run(runtime::Async<T> body) {
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }

    // Start-up: the probe answers ready and the first notice is fetched.
    void start() {
        // The reset is the entry point for start-up: it leads to the readiness probe and the first
        // fetch. The drain afterwards matters because the reset's own coroutine may end before the
        // fetch it set off has been applied.
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        actors.runUntilIdle();
    }
    // This pass is where a due refresh is noticed. Tests move noticeClock first and then call it;
    // moving the clock alone starts no fetch.
    settings::VelmoraNorvalisHeadlessSnapshot refreshPublished() {
        return run(runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    }
    // Gives the value from the accepted notice's timing document, or the default of 5 when no
    // usable one applies.
    std::int64_t countdown() { return run(runtime->isolated(&Runtime::consentCountdownSeconds)); }
};

// The result is compared as a whole map, so an additional field in the logged line fails the test
// just as a wrong value does.
Fields line(std::string refresh, std::string cache, std::string failure) {
    return Fields{{"statsigRefresh", std::move(refresh)},
                  {"statsigCache", std::move(cache)},
                  {"statsigFailure", std::move(failure)}};
}

// ---- an accepted notice --------------------------------------------------------

TEST(HeadlessStatsigNotice, AnAcceptedNoticeFeedsTheTimingsAndSinksWithoutAnAccountScope) {
    NoticeRig rig;
    rig.notices = {readyNotice()};
    rig.build(rig.collaborators());
    rig.start();

    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    EXPECT_EQ(rig.fetches, 1);
    // The task slot must be empty again once the fetch has been applied; a task left there would
    // look like a fetch still running.
    EXPECT_FALSE(internals(rig.runtime).featureFlagNotice().task().has_value());
    EXPECT_EQ(rig.countdown(), 30);
    // The core raises a refresh interval below its floor.
    ASSERT_FALSE(rig.calendarPolicies.empty());
    // The sink may have been called before the notice arrived, so the last call is the one that
    // tells. The document's 10 seconds arrive here as 60.
    EXPECT_EQ(rig.calendarPolicies.back(), (std::pair<bool, std::int64_t>{true, 60}));
    ASSERT_FALSE(rig.automationDocuments.empty());
    // The document is passed on as text, still with its interval of 10; the raised value goes to
    // the calendar sink alone.
    EXPECT_EQ(rig.automationDocuments.back(), std::optional<std::string>(timingDocument));
    ASSERT_EQ(rig.logger->lines.size(), 1u);
    EXPECT_EQ(rig.logger->lines[0], line("accepted", "fresh", "none"));

    const auto snapshot = rig.refreshPublished();
    // The marker stands in the published snapshot as the notification scope, while
    // scopeFingerprint below answers nothing for the same notice. Code that needs an account must
    // ask the gate and not read the snapshot field.
    EXPECT_EQ(snapshot.notificationScope, std::optional<std::string>("__statsig-scope-disabled__"));
    EXPECT_EQ(snapshot.statsigNoticeObject.value("status", ""), "ready");
    // The marker is no account: no recovery policy for it, no scope to report.
    EXPECT_TRUE(rig.recoveryPolicies.empty());
    EXPECT_EQ(rig.run(rig.runtime->isolated(&feature_flag_gates::scopeFingerprint)), std::nullopt);
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));
    // With a notice accepted and no fetch running, a wait of zero already answers true.
    EXPECT_TRUE(rig.run(rig.runtime->waitForStatsigNotice(0)));
}

TEST(HeadlessStatsigNotice, WithTheAccountScopeCacheTheNoticeHoldsOnlyWhileTheCacheConfirmsItsEpoch) {
    headless_testing::CacheRig cache;
    NoticeRig rig;
    rig.notices = {readyNotice()};
    auto collaborators = rig.collaborators();
    // With the cache in place the notice is stored together with the cache's epoch, and readers
    // compare that epoch with the current one.
    collaborators.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(collaborators));
    // The cache holds a local proof and an observation of the account.
    ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));

    // Sign-in was confirmed in the cache before this call. The order matters, since the fetch
    // takes its scope and owner epoch from what the cache can prove at that moment.
    rig.start();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    ASSERT_EQ(rig.fetches, 1);
    const auto& state = internals(rig.runtime).featureFlagNotice().state();
    EXPECT_EQ(state.scopeFingerprint, scopeOf('a').rawValue());
    EXPECT_EQ(state.ownerEpoch, cache.cache->currentEpoch());
    EXPECT_EQ(internals(rig.runtime).featureFlagNotice().authorityEpoch(), cache.cache->currentEpoch());
    // An account scope gets its recovery policy.
    EXPECT_EQ(rig.recoveryPolicies, (std::vector<std::pair<std::string, bool>>{{scopeOf('a').rawValue(), true}}));
    EXPECT_EQ(rig.countdown(), 30);
    EXPECT_EQ(rig.run(rig.runtime->isolated(&feature_flag_gates::policyMeetingDetectionScope)), std::nullopt);

    // The cache moves on (another sign-in elsewhere): the notice no longer
    // provably belongs to the account, whatever is still stored.
    cache.cache->advanceManagedEpoch();
    // The notice is still stored, so the readers below cannot rely on its presence. Each of them
    // has to find the epoch outdated: the countdown drops from 30 to 5, the snapshot shows an
    // empty notice and the gate closes.
    EXPECT_TRUE(internals(rig.runtime).featureFlagNotice().state().accepted.has_value());
    EXPECT_EQ(rig.countdown(), 5);
    EXPECT_EQ(rig.run(rig.runtime->isolated(&feature_flag_gates::snapshotNotice)).status,
              feature_flags::VelmoraNorvalisStatsigNoticeStatus::empty);
    EXPECT_FALSE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));
}

// ---- when a refresh is due -----------------------------------------------------

TEST(HeadlessStatsigNotice, RefreshesAreDueTenMinutesAfterAGoodNoticeAndOneMinuteAfterAFailure) {
    NoticeRig rig;
    rig.notices = {readyNotice(), failedNotice(Failure::fetch)};
    rig.build(rig.collaborators());
    rig.start();
    ASSERT_EQ(rig.fetches, 1);

    // Nothing is due one second before the ten minutes are over; at exactly 600 seconds the
    // refresh runs, so the limit itself counts as due.
    rig.noticeClock += 599s;
    rig.refreshPublished();
    EXPECT_EQ(rig.fetches, 1);
    rig.noticeClock += 1s;
    rig.refreshPublished();
    EXPECT_EQ(rig.fetches, 2);

    // The failure keeps the accepted notice as the last known good.
    ASSERT_EQ(rig.logger->lines.size(), 2u);
    EXPECT_EQ(rig.logger->lines[1], line("failed", "last_known_good", "fetch"));
    EXPECT_EQ(internals(rig.runtime).featureFlagNotice().state().lastFailure, Failure::fetch);
    // The countdown still comes from the first notice. A failed fetch does not bring back the
    // default as long as the scope is unchanged.
    EXPECT_EQ(rig.countdown(), 30);

    // The shorter wait is counted from the failed fetch at 600 seconds: 659 is too early and 660
    // is due.
    rig.noticeClock += 59s;
    rig.refreshPublished();
    EXPECT_EQ(rig.fetches, 2);
    rig.noticeClock += 1s;
    rig.refreshPublished();
    EXPECT_EQ(rig.fetches, 3);
}

// The line is written when the outcome differs from the one before. Five fetches give three lines:
// ready twice makes one, the fetch failure twice makes one, and a malformed answer makes a new one
// although the status is failed both times.
TEST(HeadlessStatsigNotice, ARepeatedOutcomeWritesNoSecondLine) {
    NoticeRig rig;
    rig.notices = {readyNotice(), readyNotice(), failedNotice(Failure::fetch), failedNotice(Failure::fetch),
                   failedNotice(Failure::malformed)};
    rig.build(rig.collaborators());
    rig.start();
    for (int i = 0; i < 4; ++i) {
        // Ten minutes satisfies the wait after a good notice and the wait after a failure alike,
        // so each of the four passes fetches once and start-up adds the fifth.
        rig.noticeClock += 600s;
        rig.refreshPublished();
    }
    ASSERT_EQ(rig.fetches, 5);
    const std::vector<Fields> expected{line("accepted", "fresh", "none"), line("failed", "last_known_good", "fetch"),
                                       line("failed", "last_known_good", "malformed")};
    EXPECT_EQ(rig.logger->lines, expected);
}

TEST(HeadlessStatsigNotice, ANoticeThatOpensTheGateRefreshesRemindersAndOneThatClosesItRevokesThem) {
    Notice closed = readyNotice();
    closed.autoRecordPopupsAllowed = false;
    NoticeRig rig;
    rig.notices = {readyNotice(), closed, closed};
    rig.build(rig.collaborators());
    // Searches backwards for the newest "fetch". base() of a reverse iterator points one past the
    // element found, so the slice begins with the first call after that fetch and is empty when
    // nothing followed.
    auto afterLastFetch = [&rig] {
        const auto fetch = std::find(rig.work.rbegin(), rig.work.rend(), "fetch");
        return Strings(fetch.base(), rig.work.end());
    };

    rig.start();
    // Opening the gate first stops the running notification refresh and then rebuilds the reminder
    // state; the comparison covers the order as well as the calls.
    EXPECT_EQ(afterLastFetch(), (Strings{"stopUpcomingAutoRecordNotificationRefresh", "refreshReminderState"}));
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));

    rig.noticeClock += 600s;
    rig.refreshPublished();
    EXPECT_EQ(afterLastFetch(), (Strings{"stopUpcomingAutoRecordNotificationRefresh",
                                         "publishUpcomingAutoRecordNotifications(0,revoke)"}));
    EXPECT_FALSE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));

    // The same closed notice again changes nothing.
    rig.noticeClock += 600s;
    // The fetch does take place, as the count of 3 confirms. What is left out is the reminder
    // work, because the gate was already closed.
    rig.refreshPublished();
    ASSERT_EQ(rig.fetches, 3);
    EXPECT_EQ(afterLastFetch(), Strings{});
}

// ---- consent countdown -----------------------------------------------------------

TEST(HeadlessStatsigNotice, TheConsentCountdownFallsBackToTheDefaultForMissingOversizedOrRefusedDocuments) {
    // The base document is 32 characters long, so `size` must be at least 32 or the unsigned
    // subtraction wraps. For 65537 it adds 65505 spaces. Trailing blanks keep the JSON valid,
    // which leaves the length as the sole reason for a refusal.
    auto padded = [](std::size_t size) {
        std::string document = R"({"consent_countdown_seconds":30})";
        document.append(size - document.size(), ' ');
        return document;
    };
    struct Case {
        const char* name;
        std::optional<std::string> document;
        std::int64_t seconds;
    };
    // The cases meet at both limits: 65536 bytes pass and one more does not, 30 seconds pass and
    // 31 do not. A refused document gives the default of 5, not the nearest permitted value.
    const Case cases[] = {
        {"no document", std::nullopt, 5},    {"empty document", std::string(), 5},
        {"65,537 bytes", padded(65537), 5},  {"out of range", std::string(R"({"consent_countdown_seconds":31})"), 5},
        {"65,536 bytes", padded(65536), 30}, {"in range", std::string(R"({"consent_countdown_seconds":30})"), 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, so that no last known good notice from the case before can
        // supply the 30.
        NoticeRig rig;
        rig.notices = {readyNotice(c.document)};
        rig.build(rig.collaborators());
        rig.start();
        ASSERT_EQ(rig.fetches, 1);
        EXPECT_EQ(rig.countdown(), c.seconds);
        // The automation sink gets the document as fetched, whatever its size.
        ASSERT_FALSE(rig.automationDocuments.empty());
        EXPECT_EQ(rig.automationDocuments.back(), c.document);
    }
}

// ---- the scope after the fetch --------------------------------------------------

TEST(HeadlessStatsigNotice, TheScopeProbeMustAnswerTheFetchedScopeAgain) {
    const std::string a = scopeOf('a').rawValue();
    const std::string b = scopeOf('b').rawValue();
    struct Case {
        const char* name;
        std::optional<std::string> afterFetch;
        bool applied;
    };
    const Case cases[] = {
        {"same scope", a, true},
        {"signed out meanwhile", std::nullopt, false},
        {"another account", b, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeRig rig;
        rig.notices = {readyNotice()};
        // The first answer is given before the fetch and the second after it. The second also
        // repeats for any later question.
        rig.probedScopes = {a, c.afterFetch};
        auto collaborators = rig.collaborators();
        rig.withScopeProbe(collaborators);
        rig.build(std::move(collaborators));
        rig.start();
        ASSERT_EQ(rig.fetches, 1);
        const auto& state = internals(rig.runtime).featureFlagNotice().state();
        if (c.applied) {
            EXPECT_TRUE(state.accepted.has_value());
            EXPECT_EQ(state.scopeFingerprint, a);
            EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
            EXPECT_EQ(rig.recoveryPolicies, (std::vector<std::pair<std::string, bool>>{{a, true}}));
            continue;
        }
        // Nothing of the fetched notice reaches the state or the sinks.
        EXPECT_FALSE(state.accepted.has_value());
        EXPECT_EQ(state.scopeFingerprint, std::nullopt);
        // A changed scope is recorded as an authentication failure, although the fetch itself
        // succeeded, and sign-in readiness falls with it.
        EXPECT_EQ(state.lastFailure, Failure::authentication);
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::unavailable);
        EXPECT_TRUE(rig.recoveryPolicies.empty());
        // The sink may have been called with something else, so its list need not be empty; what
        // must not appear in it is the fetched document.
        for (const auto& document : rig.automationDocuments)
            EXPECT_NE(document, std::optional<std::string>(timingDocument));
        // The required-update configuration follows the newest scope seen.
        EXPECT_EQ(internals(rig.runtime).featureFlagNotice().requiredUpdate().scopeFingerprint(),
                  c.afterFetch ? c.afterFetch : a);
    }
}

TEST(HeadlessStatsigNotice, AnotherAccountAfterTheFetchDropsTheLastKnownGoodOfTheFirst) {
    const std::string a = scopeOf('a').rawValue();
    const std::string b = scopeOf('b').rawValue();
    NoticeRig rig;
    rig.notices = {readyNotice()};
    // The refresh pass proves the notice's scope once before its fetch.
    rig.probedScopes = {a, a, a, a, b};
    auto collaborators = rig.collaborators();
    rig.withScopeProbe(collaborators);
    rig.build(std::move(collaborators));
    rig.start();
    ASSERT_TRUE(internals(rig.runtime).featureFlagNotice().state().accepted.has_value());
    ASSERT_EQ(rig.countdown(), 30);

    rig.noticeClock += 600s;
    rig.refreshPublished();
    ASSERT_EQ(rig.fetches, 2);
    const auto& state = internals(rig.runtime).featureFlagNotice().state();
    EXPECT_FALSE(state.accepted.has_value());
    EXPECT_EQ(state.scopeFingerprint, std::nullopt);
    EXPECT_EQ(state.lastFailure, Failure::authentication);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::unavailable);
    // Unlike a failed fetch, which keeps 30 from the earlier notice, a change of account must not
    // leave the first account's settings in force.
    EXPECT_EQ(rig.countdown(), 5);
}

// ---- late results and the reset for a scope change -------------------------------

TEST(HeadlessStatsigNotice, AResultArrivingAfterAScopeChangeResetIsDropped) {
    NoticeRig rig;
    rig.notices = {readyNotice()};
    auto collaborators = rig.collaborators();
    runtime::OneShot<Notice> held;
    // Replaces the scripted probe with one that stays open until the test resumes `held`, so the
    // time between fetch and answer can be examined.
    collaborators.statsigNotice.statsigNoticeProbe = [&held, &rig] {
        ++rig.fetches;
        return heldAnswer(held);
    };
    rig.build(std::move(collaborators));
    // An empty object is an acceptable configuration, unlike the JSON string in the refusal test
    // below.
    ASSERT_TRUE(rig.policy->applyClientPolicyConfigs("{}"));
    rig.start();
    ASSERT_EQ(rig.fetches, 1);
    // start() returns although the fetch is open, because the executor has nothing left that can
    // run until `held` is resumed.
    ASSERT_TRUE(internals(rig.runtime).featureFlagNotice().task().has_value());
    // While the fetch runs, nothing accepted shows the loading notice.
    EXPECT_EQ(internals(rig.runtime).featureFlagNotice().state().fallback.status,
              feature_flags::VelmoraNorvalisStatsigNoticeStatus::loading);
    EXPECT_EQ(rig.run(rig.runtime->isolated(&feature_flag_gates::snapshotNotice)).status,
              feature_flags::VelmoraNorvalisStatsigNoticeStatus::loading);
    const auto generation = internals(rig.runtime).featureFlagNotice().generation();

    // The reset does not wait for the open fetch. It empties the task slot, raises the generation
    // by one, forgets the required-update scope and turns the loading notice into an empty one.
    rig.runVoid(HeadlessRuntimeTestSeam::resetFeatureFlagNoticeForScopeChange(rig.runtime));
    EXPECT_FALSE(internals(rig.runtime).featureFlagNotice().task().has_value());
    EXPECT_EQ(internals(rig.runtime).featureFlagNotice().generation(), generation + 1);
    EXPECT_EQ(internals(rig.runtime).featureFlagNotice().requiredUpdate().scopeFingerprint(), std::nullopt);
    EXPECT_EQ(internals(rig.runtime).featureFlagNotice().state().fallback.status,
              feature_flags::VelmoraNorvalisStatsigNoticeStatus::empty);

    // The answer is a perfectly good notice, but it belongs to the generation before the reset. It
    // must leave no accepted state, no log line and no countdown of 30.
    held.resume(readyNotice());
    rig.actors.runUntilIdle();
    EXPECT_FALSE(internals(rig.runtime).featureFlagNotice().state().accepted.has_value());
    EXPECT_TRUE(rig.logger->lines.empty());
    EXPECT_EQ(rig.countdown(), 5);
    // The next refresh is due at once and can start: the dropped task let go.
    EXPECT_FALSE(internals(rig.runtime).featureFlagNotice().task().has_value());
}

TEST(HeadlessStatsigNotice, WithoutANoticeProbeNothingIsFetchedAndOnlyTheRequiredUpdateClosesTheGate) {
    NoticeRig rig;
    rig.notices = {readyNotice()};
    auto collaborators = rig.collaborators();
    collaborators.statsigNotice.statsigNoticeProbe = nullptr;
    rig.build(std::move(collaborators));
    rig.start();
    // An hour is far beyond the ten-minute wait, so the count of zero cannot be explained by a
    // refresh that was not yet due.
    rig.noticeClock += 3600s;
    rig.refreshPublished();
    EXPECT_EQ(rig.fetches, 0);
    EXPECT_FALSE(internals(rig.runtime).featureFlagNotice().task().has_value());
    EXPECT_TRUE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));

    // Applied to the shared policy directly, without any notice. The gate must ask the policy each
    // time for its answer to change here.
    rig.policy->applyRequiredUpdateConfig("9.0.0", "9.0.0");
    ASSERT_TRUE(rig.policy->blocksStart());
    EXPECT_FALSE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));
}

// ---- required update and client eligibility --------------------------------------

TEST(HeadlessStatsigNotice, RefusedClientPolicyConfigsDiscardTheWholeNotice) {
    struct Case {
        const char* name;
        std::optional<std::string> configs;
        std::optional<Failure> failure;
        core_bridge::NorvalisRequiredUpdatePolicy::Status appUpdate;
    };
    const Case cases[] = {
        {"refused configs", std::string(R"("not an object")"), Failure::malformed,
         core_bridge::NorvalisRequiredUpdatePolicy::Status::none},
        {"no configs", std::nullopt, std::nullopt, core_bridge::NorvalisRequiredUpdatePolicy::Status::required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoticeRig rig;
        Notice notice = readyNotice();
        notice.clientPolicyConfigs = c.configs;
        notice.requiredUpdate = feature_flags::VelmoraNorvalisRequiredUpdateConfig{"9.0.0", "9.0.0"};
        rig.notices = {notice};
        rig.build(rig.collaborators());
        rig.start();
        ASSERT_EQ(rig.fetches, 1);
        EXPECT_EQ(internals(rig.runtime).featureFlagNotice().state().lastFailure, c.failure);
        EXPECT_EQ(rig.policy->currentProjection().appUpdate, c.appUpdate);
    }
}

TEST(HeadlessStatsigNotice, ABlockedClientWithdrawsTheRemindersBeforeTheSinkHearsOfIt) {
    NoticeRig rig;
    Notice notice = readyNotice();
    notice.requiredUpdate = feature_flags::VelmoraNorvalisRequiredUpdateConfig{"9.0.0", "9.0.0"};
    rig.notices = {notice};
    rig.build(rig.collaborators());

    // Not blocked: storing the sink runs the check, which does nothing.
    rig.runVoid(rig.runtime->setClientPolicyBlockedSink([&rig] { rig.work.push_back("blockedSink"); }));
    EXPECT_TRUE(rig.work.empty());
    rig.runVoid(rig.runtime->handleClientEligibilityChange());
    EXPECT_TRUE(rig.work.empty());

    // Applying this notice makes the policy block, which runs the eligibility check for a third
    // time, now with an effect.
    rig.start();
    ASSERT_TRUE(rig.policy->blocksStart());
    const auto sink = std::find(rig.work.begin(), rig.work.end(), "blockedSink");
    ASSERT_NE(sink, rig.work.end());
    // Without two entries before the sink, the iterators below would point in front of the list.
    ASSERT_GE(sink - rig.work.begin(), 2);
    EXPECT_EQ(*(sink - 2), "stopUpcomingAutoRecordNotificationRefresh");
    EXPECT_EQ(*(sink - 1), "publishUpcomingAutoRecordNotifications(0,revoke)");
    // A blocking policy closes the rollout gate whatever the notice says.
    EXPECT_FALSE(rig.run(rig.runtime->isolated(&feature_flag_gates::rolloutAllowed)));
    EXPECT_EQ(rig.run(rig.runtime->isolated(&feature_flag_gates::policyMeetingDetectionScope)), std::nullopt);
}

}  // namespace norvalis::app::headless::headless_statsig_notice_test
