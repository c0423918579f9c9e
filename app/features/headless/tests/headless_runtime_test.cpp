// Building the runtime as the application does: what every stored field
// starts with, what the optional collaborators change, the lifecycle fence
// and the failure reporter's precedence. The executors are manual, so a test
// sees that construction starts no work.

#include "norvalis/app/headless/headless_runtime.hpp"

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "headless_test_support.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::headless::headless_runtime_test {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Failure = observability::CrashReportVelmoraNorvalisFailure;
using Diagnostic = observability::CrashReportVelmoraNorvalisFailureDiagnostic;
using headless_testing::scopeOf;

// Finishes at once with a fixed answer. The value differs from the `checking` that the
// construction test expects, so that test can tell a probe that was asked from one that was only
// stored.
runtime::Async<settings::VelmoraNorvalisAuthReadiness> answerUnavailable() {
    co_return settings::VelmoraNorvalisAuthReadiness::unavailable;
}

// Only what is not optional, as the application passes it.
Runtime::Collaborators required() {
    // Every call builds its own settings store and update policy, so two runtimes made in one test
    // share no collaborator from here.
    Runtime::Collaborators c;
    c.settingsStore = std::make_shared<settings::VelmoraNorvalisSettingsStore>("/nonexistent/settings.json");
    c.auth.authStatusProbe = [] { return answerUnavailable(); };
    c.reminders.reminderUsage = [](observability::VelmoraNorvalisReminderSource,
                                   observability::VelmoraNorvalisReminderEvent) {};
    c.statsigNotice.requiredUpdatePolicy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.2.3");
    // A clock fixed at the epoch gives the same reading on every run.
    c.statsigNotice.statsigNoticeNow = [] { return std::chrono::system_clock::time_point{}; };
    c.sync.sleepHook = noSleep;
    // Copies the function assigned two lines above, so it has to come after that assignment. Moved
    // higher, it would copy whatever the field held before.
    c.noteDetail.privateNoteDetailValidationNow = c.statsigNotice.statsigNoticeNow;
    c.noteDetail.privateNoteDetailLeaseSleepHook = noSleep;
    c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [] { return std::uint64_t{1}; };
    // The recovery wait ends by cancellation and not by itself, unlike the two hooks set to
    // `noSleep`. A runtime whose probe ran can therefore leave a task waiting, which `~Rig` has to
    // end.
    c.signinOutage.authRecoverySleep = sleepUntilCancelled;
    return c;
}

// Holds the two queues a test pumps by hand and the runtimes placed on them. Member order matters:
// `built` is declared last, so its runtimes are released before the executors and the capture list
// they refer to. The capture hook made in `build` stores `this`, so a Rig has to stay at one
// address while its runtimes live.
struct Rig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    // Filled by the hook that `build` passes as the main-thread capture. An entry here means that
    // a failure got past both optional reporters.
    std::vector<std::pair<Failure, std::optional<Diagnostic>>> mainCaptures;

    // A second owner of each runtime. It lets a test write `internals(rig.build(...))` and drop
    // the returned pointer, since the runtime lives on until the Rig goes.
    std::vector<std::shared_ptr<Runtime>> built;

    // Shutdown ends the outage's sleeps a failed probe leaves waiting.
    ~Rig() {
        // Each shutdown is driven to its end before the next runtime's begins.
        for (const auto& runtime : built) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        // Runs what the shutdowns left queued, such as cancelled sleeps waking up, while the
        // runtimes and executors still exist.
        actors.runUntilIdle();
    }

    // Takes the collaborators by value and moves them on, so a test that wants to keep a fence or
    // a cache holds its own shared pointer to it.
    std::shared_ptr<Runtime> build(Runtime::Collaborators collaborators) {
        // The first and last executor slots get the same manual executor, so pumping `actors`
        // drives both kinds of work. Only the main executor is separate.
        Runtime::Placement placement{actors.executor(), main.executor(),
                                     [this](Failure failure, const std::optional<Diagnostic>& diagnostic) {
                                         mainCaptures.emplace_back(failure, diagnostic);
                                     },
                                     actors.executor()};
        return built.emplace_back(std::make_shared<Runtime>(std::move(placement), std::move(collaborators)));
    }
    // Runs `body` on the actor pool to its end.
    template <class T>
    T run(runtime::Async<T> body) {
        // Only `actors` is handed over here. Work sent to `main` stays queued until the test pumps
        // it, which the failure reporter test relies on.
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }
};

TEST(HeadlessRuntimeConstruction, NothingOptionalGivesTheInitialState) {
    Rig rig;
    auto runtime = rig.build(required());
    // No task was started.
    EXPECT_FALSE(rig.actors.runOne());
    // Both queues have to be empty, as a start-up task could have been placed on either one.
    EXPECT_FALSE(rig.main.runOne());

    // Still `checking`, although the given probe would answer `unavailable`: it has not been
    // asked.
    EXPECT_EQ(internals(runtime).signinReadiness().authReadiness(), settings::VelmoraNorvalisAuthReadiness::checking);
    EXPECT_EQ(internals(runtime).meetingNotesSync().status().syncResult().state,
              recording_contract::RecordingHeadlessSyncStatus::idle);
    EXPECT_EQ(internals(runtime).meetingNotesSync().status().syncResult().message, "No sync requested.");
    EXPECT_FALSE(internals(runtime).meetingNotesSync().status().syncResult().calendar.has_value());
    EXPECT_FALSE(internals(runtime).meetingNotesSync().status().syncResult().markdown.has_value());
    // Follows from the missing authorization probe. With one supplied, the starting text is
    // "notDetermined", as a later test shows.
    EXPECT_EQ(internals(runtime).deviceCalendars().localCalendarPermissionStatus(), "unavailable");
    EXPECT_EQ(internals(runtime).noteDetailScopeProbeFlight(), nullptr);
    // An epoch comes with an account scope cache, and `required()` gives none.
    EXPECT_FALSE(internals(runtime).signinReadiness().compositeAuthorityEpoch().has_value());
    // Stops the test on null, since the next line dereferences the fence.
    ASSERT_NE(internals(runtime).settingsGenerationFence(), nullptr);
    EXPECT_EQ(internals(runtime).settingsGenerationFence()->current(), 0u);
    EXPECT_EQ(internals(runtime).settingsMutationGeneration(), 0u);
    EXPECT_EQ(internals(runtime).widgetPublication().widgetPublicationGeneration(), 0u);
    ASSERT_NE(internals(runtime).settingsChanges().meetingDetectionOptOutFence(), nullptr);
    // Compares the pointers, because both fences start at 0 and equal values could not show that
    // they are two objects. If they were one, a settings change would also count as a change of
    // the meeting detection opt-out.
    EXPECT_NE(internals(runtime).settingsChanges().meetingDetectionOptOutFence(),
              internals(runtime).settingsGenerationFence());
    EXPECT_EQ(internals(runtime).settingsChanges().meetingDetectionOptOutFence()->current(), 0u);
    EXPECT_EQ(internals(runtime).syncLifecycleGeneration(), 0u);
    EXPECT_FALSE(internals(runtime).shutdownRequested());
    EXPECT_FALSE(runtime->handoff().updateHandoffClaimed());
    // The three replay flags that start true.
    EXPECT_TRUE(
        internals(runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPendingRequiresAutomaticOptIn());
    EXPECT_TRUE(
        internals(runtime).meetingNotesSync().settingsReplay().settingsSyncReplayRequiredRequiresAutomaticOptIn());
    EXPECT_TRUE(
        internals(runtime).meetingNotesSync().settingsReplay().deferredSettingsSyncReplayRequiresAutomaticOptIn());
    // The first feature-flag refresh is always due.
    EXPECT_EQ(internals(runtime).featureFlagNotice().lastRefreshAt(), std::chrono::system_clock::time_point::min());
    // `regex_match` has to cover the whole text, so the ID is exactly 36 characters: 32 hex digits
    // in either case, grouped 8-4-4-4-12, and four hyphens.
    EXPECT_TRUE(
        std::regex_match(internals(runtime).handoffAndShutdown().shutdownOwnerID(),
                         std::regex("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")));
    // The second runtime has the same executors and equivalent collaborators, so an ID derived
    // from those would repeat and fail here.
    EXPECT_NE(internals(rig.build(required())).handoffAndShutdown().shutdownOwnerID(),
              internals(runtime).handoffAndShutdown().shutdownOwnerID());
    // Note-detail access starts withdrawn.
    EXPECT_FALSE(internals(runtime).privateNoteDetail().accessState()->currentAccess().available);
    // The feature-flag state holds nothing: the empty notice stands.
    EXPECT_EQ(internals(runtime).featureFlagNotice().state(), feature_flags::NorvalisStatsigState{});
    EXPECT_EQ(internals(runtime).featureFlagNotice().state().notice(),
              feature_flags::VelmoraNorvalisStatsigNotice::empty());
    // No probe ran or runs.
    EXPECT_FALSE(internals(runtime).signinReadiness().authProbeTask().has_value());
    EXPECT_EQ(internals(runtime).signinReadiness().authProbeGeneration(), 0u);
    EXPECT_FALSE(internals(runtime).signinReadiness().startupAuthProbeConsumed());
}

// Answers `empty`, while the test that supplies it expects `loading`. The expected state can
// therefore come only from the reset itself, not from this answer.
runtime::Async<feature_flags::VelmoraNorvalisStatsigNotice> noticeNeverAsked() {
    co_return feature_flags::VelmoraNorvalisStatsigNotice::empty();
}

TEST(HeadlessRuntimeConstruction, ResettingTheNoticeShowsLoadingOnlyWhenANoticeWillCome) {
    // Each pass has its own Rig, so the reset in one pass cannot affect the flags read in the
    // other.
    for (const bool withProbe : {false, true}) {
        Rig rig;
        auto collaborators = required();
        // What counts is that a probe is present: the reset picks `loading` or `empty` by that
        // alone.
        if (withProbe) collaborators.statsigNotice.statsigNoticeProbe = noticeNeverAsked;
        auto runtime = rig.build(std::move(collaborators));
        rig.runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        EXPECT_EQ(internals(runtime).featureFlagNotice().state().notice(),
                  withProbe ? feature_flags::VelmoraNorvalisStatsigNotice::loading()
                            : feature_flags::VelmoraNorvalisStatsigNotice::empty());
        // The start-up probe went with it.
        EXPECT_TRUE(internals(runtime).signinReadiness().startupAuthProbeConsumed());
    }
}

runtime::Async<calendar_contract::NorvalisLocalCalendarAuthorizationStatus> authorized() {
    co_return calendar_contract::NorvalisLocalCalendarAuthorizationStatus::authorized;
}

TEST(HeadlessRuntimeConstruction, TheDeviceAuthorizationProbeMakesThePermissionUndetermined) {
    Rig rig;
    auto collaborators = required();
    // The probe would say `authorized`, yet the expected text is "notDetermined". Supplying a
    // probe changes the starting status without asking it.
    collaborators.deviceCalendars.localCalendarAuthorizationProbe = authorized;
    EXPECT_EQ(internals(rig.build(std::move(collaborators))).deviceCalendars().localCalendarPermissionStatus(),
              "notDetermined");
    EXPECT_FALSE(rig.actors.runOne());
}

TEST(HeadlessRuntimeConstruction, AWidgetStoreSharesItsFence) {
    Rig rig;
    // Advanced twice before the runtime exists, so the fence stands at 2. A runtime that made its
    // own fence, or started its counters at zero, would show 0 in the checks below.
    auto fence = std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>();
    fence->advance();
    fence->advance();
    auto collaborators = required();
    collaborators.widget.widgetSnapshotStore = std::make_shared<settings::VelmoraNorvalisWidgetSnapshotStore>(
        rig.actors.executor(), "/nonexistent/widget.json", fence);
    auto runtime = rig.build(std::move(collaborators));
    // Pointer equality: the runtime adopts the store's fence and does not copy its value.
    EXPECT_EQ(internals(runtime).settingsGenerationFence(), fence);
    EXPECT_EQ(internals(runtime).settingsMutationGeneration(), 2u);
    EXPECT_EQ(internals(runtime).widgetPublication().widgetPublicationGeneration(), 2u);
    // An advance by the store is the runtime's advance.
    fence->advance();
    EXPECT_EQ(internals(runtime).settingsGenerationFence()->current(), 3u);
    // The opt-out fence stays apart even when the settings fence comes from outside, so three
    // advances leave it at 0.
    EXPECT_EQ(internals(runtime).settingsChanges().meetingDetectionOptOutFence()->current(), 0u);
}

TEST(HeadlessRuntimeConstruction, AnAccountScopeCacheIsBoundToTheFence) {
    Rig rig;
    headless_testing::CacheRig cache;
    auto collaborators = required();
    collaborators.auth.prewarmedAuthScope = cache.cache;
    auto runtime = rig.build(std::move(collaborators));
    // Has to hold before the epoch is dereferenced below.
    ASSERT_TRUE(internals(runtime).signinReadiness().compositeAuthorityEpoch().has_value());
    // The bind opened the managed gate at its first epoch.
    EXPECT_EQ(internals(runtime).signinReadiness().compositeAuthorityEpoch()->rawValue, 1u);
    EXPECT_EQ(*internals(runtime).signinReadiness().compositeAuthorityEpoch(), cache.cache->currentEpoch());
    // The cache now advances the runtime's fence when its gate changes.
    const auto before = internals(runtime).settingsGenerationFence()->current();
    cache.cache->advanceManagedEpoch();
    EXPECT_GT(internals(runtime).settingsGenerationFence()->current(), before);
}

// Takes the shared pointer by value, so the coroutine's own frame keeps the answer alive even if
// the lambda that called it is gone. The text is read when the body runs, not when the probe is
// made.
runtime::Async<std::optional<std::string>> scriptedScope(std::shared_ptr<std::optional<std::string>> answer) {
    co_return *answer;
}

runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult> indeterminateProbe() {
    co_return settings::VelmoraNorvalisNoteDetailScopeProbeResult{
        settings::VelmoraNorvalisNoteDetailScopeProbeResult::indeterminate{}};
}

// Checks the conversion from scope text on its own first, then that a runtime given either kind of
// probe has a flight ready after construction.
TEST(HeadlessRuntimeConstruction, TheProbeFlightComesFromEitherScopeProbe) {
    using Result = settings::VelmoraNorvalisNoteDetailScopeProbeResult;
    // The scope text read as the flight's result: nil is signed out.
    struct Case {
        std::optional<std::string> scope;
        Result expected;
    };
    // Only a missing value becomes `signedOut`. Text that is present passes through unchanged,
    // with no check of its form: the 67 characters of "v1:" and 64 letters come back as the same
    // 67.
    const Case cases[] = {
        {std::nullopt, Result{Result::signedOut{}}},
        {"v1:" + std::string(64, 'a'), Result{Result::scope{"v1:" + std::string(64, 'a')}}},
        {"", Result{Result::scope{""}}},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto answer = std::make_shared<std::optional<std::string>>(c.scope);
        // Called on the class, so the conversion needs no runtime. The Rig here supplies only the
        // executor that runs the result.
        auto probe = Runtime::scopeProbeFromAuthScope([answer] { return scriptedScope(answer); });
        EXPECT_EQ(rig.run(probe()), c.expected) << c.scope.value_or("nil");
    }

    Rig rig;
    auto answer = std::make_shared<std::optional<std::string>>();
    auto onlyText = required();
    onlyText.auth.authScopeProbe = [answer] { return scriptedScope(answer); };
    EXPECT_NE(internals(rig.build(std::move(onlyText))).noteDetailScopeProbeFlight(), nullptr);
    auto onlyFull = required();
    onlyFull.noteDetail.noteDetailScopeProbe = indeterminateProbe;
    EXPECT_NE(internals(rig.build(std::move(onlyFull))).noteDetailScopeProbeFlight(), nullptr);
    // Both runtimes use this executor, so one look at the queue shows that neither flight was
    // started.
    EXPECT_FALSE(rig.actors.runOne());
}

// Builds a new value on each call, so the comparisons below test content and not identity.
Diagnostic widgetDiagnostic() {
    return Diagnostic{observability::failure_diagnostic::WidgetSnapshot{
        observability::CrashReportVelmoraNorvalisWidgetFailureStage::commitRename,
        observability::CrashReportVelmoraNorvalisWidgetFailureCategory::io}};
}

TEST(HeadlessRuntimeFailureReporter, TheFullReporterWinsThenTheCaptureThenTheMainThread) {
    // Shared between the test and the closures handed to the runtime, so the lists stay valid for
    // whichever side lives longer.
    struct Calls {
        std::vector<std::pair<Failure, std::optional<Diagnostic>>> reporter;
        std::vector<Failure> capture;
    };
    struct Case {
        const char* name;
        bool giveReporter;
        bool giveCapture;
    };
    // The four combinations of the two optional hooks. "both" is the one that shows precedence,
    // and "neither" reaches the main-thread fallback.
    for (const Case& c : {Case{"both", true, true}, Case{"reporter only", true, false},
                          Case{"capture only", false, true}, Case{"neither", false, false}}) {
        Rig rig;
        auto calls = std::make_shared<Calls>();
        auto collaborators = required();
        if (c.giveReporter) {
            // A coroutine lambda reads its captures through the closure object, not from the
            // coroutine's frame. The closure has to outlive the running call for `calls` to stay
            // valid.
            collaborators.diagnostics.failureReporter = [calls](Failure f,
                                                                std::optional<Diagnostic> d) -> runtime::Async<void> {
                calls->reporter.emplace_back(f, std::move(d));
                co_return;
            };
        }
        if (c.giveCapture) {
            // This hook receives the failure alone, so the diagnostic does not travel on this
            // path. The reporter and the main-thread capture both get it.
            collaborators.diagnostics.failureCapture = [calls](Failure f) -> runtime::Async<void> {
                calls->capture.push_back(f);
                co_return;
            };
        }
        auto runtime = rig.build(std::move(collaborators));
        // The arguments go through `isolated` and are forwarded to `reportFailure`, so the call
        // runs on the runtime's own executor. `runVoid` returns once it has finished, with `main`
        // still unpumped.
        rig.runVoid(runtime->isolated([](Runtime& r, auto... a) { return internals(r).reportFailure(std::move(a)...); },
                                      Failure::widgetSnapshotClear, std::optional<Diagnostic>(widgetDiagnostic())));
        if (c.giveReporter) {
            ASSERT_EQ(calls->reporter.size(), 1u) << c.name;
            EXPECT_EQ(calls->reporter[0].first, Failure::widgetSnapshotClear);
            EXPECT_EQ(calls->reporter[0].second, widgetDiagnostic());
            EXPECT_TRUE(calls->capture.empty()) << c.name;
        } else if (c.giveCapture) {
            // Comparing the whole list also rules out a second delivery of the same failure.
            EXPECT_EQ(calls->capture, std::vector<Failure>{Failure::widgetSnapshotClear});
        }
        if (c.giveReporter || c.giveCapture) {
            EXPECT_FALSE(rig.main.runOne()) << c.name;
            EXPECT_TRUE(rig.mainCaptures.empty()) << c.name;
            // The checks after this are for the fallback alone, where neither hook was given.
            continue;
        }
        // Requested on the main executor, not yet run there.
        EXPECT_TRUE(rig.mainCaptures.empty());
        // `reportFailure` has already returned by now, so it does not wait for the main thread.
        // This pump is what delivers the capture.
        rig.main.runUntilIdle();
        ASSERT_EQ(rig.mainCaptures.size(), 1u);
        EXPECT_EQ(rig.mainCaptures[0].first, Failure::widgetSnapshotClear);
        EXPECT_EQ(rig.mainCaptures[0].second, widgetDiagnostic());
    }
}

TEST(HeadlessRuntimeLifecycleFence, OnlyTheCurrentGenerationInALiveTaskIsCurrent) {
    Rig rig;
    auto runtime = rig.build(required());
    EXPECT_TRUE(rig.run(runtime->isolated(
        [](Runtime& r, auto... a) { return internals(r).isLifecycleCurrent(std::move(a)...); }, std::uint64_t{0})));
    // A new runtime is at generation 0, so 1 lies ahead of it. The match has to be exact: a test
    // that accepted any value at or above the current one would pass this and the maximum below.
    EXPECT_FALSE(rig.run(runtime->isolated(
        [](Runtime& r, auto... a) { return internals(r).isLifecycleCurrent(std::move(a)...); }, std::uint64_t{1})));
    EXPECT_FALSE(rig.run(
        runtime->isolated([](Runtime& r, auto... a) { return internals(r).isLifecycleCurrent(std::move(a)...); },
                          std::numeric_limits<std::uint64_t>::max())));

    // A cancelled task is never current, whatever the generation.
    std::optional<bool> seen;
    // The lambda captures nothing and takes the runtime and the output as parameters, which are
    // copied into the coroutine's frame. Its closure is a temporary that is gone before the task
    // first runs, so captures would dangle.
    auto task = runtime::spawn(
        rig.actors.executor(), [](std::shared_ptr<Runtime> r, std::optional<bool>* out) -> runtime::Async<void> {
            *out = co_await r->isolated(
                [](Runtime& r, auto... a) { return internals(r).isLifecycleCurrent(std::move(a)...); },
                std::uint64_t{0});
        }(runtime, &seen));
    // Cancelled before the executor is pumped, so the body starts in a task that is already
    // cancelled. It still runs and asks with generation 0, which the first check accepted in a
    // live task.
    task.cancel();
    rig.actors.runUntilIdle();
    // `seen` starts empty, so a body that never ran would fail here and not pass as false.
    EXPECT_EQ(seen, std::optional<bool>(false));
}

TEST(HeadlessRuntimeCounters, InFlightCountersStopTheProcessOnOverflowOrBelowTheFloor) {
    std::int64_t counter = 0;
    // Runs 0, 1, 3 and back to 0. Landing exactly on the default floor is allowed; only going
    // below it stops the process.
    checkedInFlight(counter, 1);
    checkedInFlight(counter, 2);
    checkedInFlight(counter, -3);
    EXPECT_EQ(counter, 0);
    // The block runs in a child process, so its death leaves this test running. The empty pattern
    // accepts whatever the child prints, so only the stop itself is checked.
    EXPECT_DEATH(
        {
            std::int64_t c = 0;
            checkedInFlight(c, -1);
        },
        "");
    // Adding 1 to the largest value has to stop the process and not wrap to a negative count.
    EXPECT_DEATH(
        {
            std::int64_t c = std::numeric_limits<std::int64_t>::max();
            checkedInFlight(c, 1);
        },
        "");
    // With the floor lowered to the type's minimum, a negative counter is legal: -5 plus 1 gives
    // -4, where the default floor of 0 would stop the process.
    std::int64_t signedCounter = -5;
    checkedInFlight(signedCounter, 1, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(signedCounter, -4);
}

}  // namespace norvalis::app::headless::headless_runtime_test
