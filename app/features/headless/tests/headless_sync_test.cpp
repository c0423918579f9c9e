// Meeting-notes sync: admission (start, join, refuse), the durable-receipt
// restart and the follow-up order, the start-up reservation, the recurring
// loop, and the attempt's outcomes with their status texts, transitions and
// the once-per-episode calendar failure report. The actor runs on a manual
// executor; the settings live in a real settings file; the sync is the
// application's early-publishing hook over a scripted settled calendar sync
// and a recording shared-handle request.

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headless_test_support.hpp"
#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::headless::headless_sync_test {

using support::rawValue;

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Trigger = headless::VelmoraNorvalisSyncTrigger;
using Disposition = settings::VelmoraNorvalisSyncEnqueueDisposition;
using Status = recording_contract::RecordingHeadlessSyncStatus;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Outcome = accounts::AuthStatusProbeOutcome;
using Phase = settings::VelmoraNorvalisCalendarSyncPhase;
using Failure = observability::CrashReportVelmoraNorvalisFailure;
using Strings = std::vector<std::string>;
using headless_testing::scopeOf;
namespace collab = headless::velmora_norvalis_headless_collaborators;

// Reduces transition records to short strings that can be compared as a list. A record with domain
// recurring, phase armed and bucket short becomes "recurring/armed short"; records without a
// domain are dropped.
class TransitionLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel, std::string,
                             std::optional<observability::LogMetadata> metadata) override {
        const auto fields = metadata.value_or(observability::LogMetadata{});
        if (fields.contains("domain")) {
            // A record that names a domain must also name a phase, since at() throws when the key
            // is absent.
            std::string line = fields.at("domain") + "/" + fields.at("phase");
            if (fields.contains("bucket")) line += " " + fields.at("bucket");
            lines.push_back(std::move(line));
        }
        co_return;
    }
    Strings lines;
};

// Takes the one-shot by value: copies share one state, so whoever keeps another copy can end this
// wait. The value it was resumed with is ignored.
runtime::Async<void> waitFor(runtime::OneShot<bool> release) { (void)co_await release.value(); }

// The settled calendar sync: each sync settles on the next phase (the last
// repeats); while `hold` is set it waits until cancelled or released.
class ScriptedCalendar final : public settings::VelmoraNorvalisCalendarSyncing {
public:
    // Writes into the rig's event list, which therefore has to outlive the calendar.
    explicit ScriptedCalendar(Strings* events) : events_(events) {}
    // Must not be empty when a sync starts, because sync() reads front() unchecked.
    std::deque<Phase> phases{Phase::ready};
    bool hold = false;
    std::vector<runtime::OneShot<bool>> held;

    // The event, the phase and `hold` are all taken when the sync starts. Changing `phases` during
    // a wait affects the next sync, and clearing `hold` lets later syncs through but does not wake
    // one that already waits; that takes releaseAll().
    runtime::Async<settings::VelmoraNorvalisCalendarSyncSnapshot> sync() override {
        events_->push_back("sync");
        settings::VelmoraNorvalisCalendarSyncSnapshot settled;
        settled.status.phase = phases.front();
        settled.status.connected = true;
        if (phases.size() > 1) phases.pop_front();
        if (hold) {
            runtime::OneShot<bool> release;
            // The copy is stored before the wait begins, so a test that sees an entry in `held`
            // knows a sync has reached the calendar.
            held.push_back(release);
            co_await waitFor(release);
        }
        co_return settled;
    }
    runtime::Async<settings::VelmoraNorvalisCalendarSyncSnapshot> snapshot() override {
        co_return settings::VelmoraNorvalisCalendarSyncSnapshot{};
    }
    // A cancelled sync ends just like a released one and still returns its settled snapshot.
    // Whether that result may be published is left for the runtime to decide.
    runtime::Async<void> cancel() override {
        releaseAll();
        co_return;
    }
    void releaseAll() {
        for (auto& release : held) release.resume(true);
        // Emptied so that the size of `held` counts waiting syncs and no one-shot is resumed a
        // second time by the next release.
        held.clear();
    }

private:
    Strings* events_;
};

runtime::Async<void> recordFailure(std::vector<Failure>* into, Failure failure) {
    into->push_back(failure);
    co_return;
}
// Ends in one of two ways: the test resumes it, or cancellation does so through the handler.
// Nothing is returned, so the caller has to look at its own cancellation state to tell an elapsed
// interval from an aborted one.
runtime::Async<void> sleepUntilReleased(runtime::OneShot<bool> release) {
    auto onCancel = [release] { release.resume(false); };
    (void)co_await runtime::withCancellationHandler(release.value(), std::move(onCancel));
}
// Stands for a cancellation that takes time. The call is counted at once, but the calendar is
// cancelled only after the release, which gives a test room to look at the state in between. The
// shared pointer keeps the calendar alive for that long.
runtime::Async<void> heldHook(int* calls, runtime::OneShot<bool> release, std::shared_ptr<ScriptedCalendar> calendar) {
    ++*calls;
    co_await waitFor(release);
    co_await calendar->cancel();
}
runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision> heldDecision(
    runtime::OneShot<bool> release, onboarding::VelmoraNorvalisHostedOnboardingDecision decision) {
    co_await waitFor(release);
    co_return decision;
}
runtime::Async<void> nothing() { co_return; }
onboarding::VelmoraNorvalisHostedOnboardingDecision decisionOf(onboarding::VelmoraNorvalisHostedOnboardingState state,
                                                               bool notice = false) {
    onboarding::VelmoraNorvalisHostedOnboardingDecision decision;
    decision.state = state;
    decision.shouldPresentNotice = notice;
    return decision;
}

// The normal answer of the account service, signed in and with a scope. An attempt needs both: the
// readiness test covers an account without a scope.
Outcome signedIn() {
    return Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf('a')}}};
}
// Differs from a signed-out answer in that nothing authoritative is known about the account. The
// runtime reacts by opening an outage episode.
Outcome unverifiable() { return Outcome{Outcome::unavailable{}}; }

// Members are built in the order declared, and several depend on earlier ones: the store needs the
// path, the path needs the directory, and the calendar keeps the address of `events`. The
// callbacks capture `this`, so the rig must not move after collaborators() was called.
struct SyncRig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    testing::TemporaryDirectory directory{"headless-sync"};
    std::filesystem::path settingsPath = directory / "settings.json";
    // A real file, so tests can change an interval through the store or spoil the contents behind
    // its back.
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> store =
        std::make_shared<settings::VelmoraNorvalisSettingsStore>(settingsPath);
    std::shared_ptr<TransitionLogger> logger = std::make_shared<TransitionLogger>();
    // The calendar's syncs and the shared-handle requests, in order.
    Strings events;
    std::shared_ptr<ScriptedCalendar> calendar = std::make_shared<ScriptedCalendar>(&events);
    std::vector<Failure> reports;
    Strings work;
    // Empty means signed in on each probe. Otherwise the answers are used from the front and the
    // last one repeats.
    std::deque<Outcome> answers;
    // Grows in step with `sleepers`: one length and one release per sleep started, so back()
    // belongs to the latest sleep.
    std::vector<std::uint64_t> sleeps;
    std::vector<runtime::OneShot<bool>> sleepers;
    int cancellationHooks = 0;
    bool holdCancellationHook = false;
    runtime::OneShot<bool> cancellationRelease;
    std::shared_ptr<Runtime> runtime;

    ~SyncRig() {
        // Shutdown awaits the cancellation hook: it must not be held again.
        holdCancellationHook = false;
        // Shutdown comes first, so the runtime is already closing when the waits below are let go
        // and does not begin new syncs in response.
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        // Whatever a test left waiting is ended here by hand: sleeps, the cancellation hook and
        // calendar syncs. Only then does the drain make sense, as a suspended coroutine would
        // otherwise not reach its end before the members go.
        for (auto& sleeper : sleepers) sleeper.resume(false);
        cancellationRelease.resume(true);
        calendar->releaseAll();
        actors.runUntilIdle();
    }

    Runtime::Collaborators collaborators() {
        Runtime::Collaborators c;
        c.settingsStore = store;
        c.auth.authStatusProbe = [] { return answerNow(Readiness::unavailable); };
        // Copies the front answer before popping it, and pops only while another one is left.
        c.auth.typedAuthStatusProbe = [this](bool) {
            Outcome next = answers.empty() ? signedIn() : answers.front();
            if (answers.size() > 1) answers.pop_front();
            return answerNow(std::move(next));
        };
        c.diagnostics.logger = logger;
        c.diagnostics.failureReporter = [this](Failure failure, Runtime::Diagnostic) {
            return recordFailure(&reports, failure);
        };
        // Stands in for the core's request channel. It adds the operation to the keys and records
        // the whole object as text among the calendar's events, so the order of a forced refresh
        // and the sync after it can be compared in one list. The answer reports success with an
        // empty object.
        collab::CoreRequest request = [this](std::string_view operation, nlohmann::json keys)
            -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
            keys["operation"] = std::string(operation);
            events.push_back(keys.dump());
            return std::string("{}");
        };
        // The hook is the one the application uses; only its request and its calendar are
        // scripted. That way the tests also cover its early publication of the widget.
        c.sync.earlyPublishingSyncHook = collab::earlyPublishingSyncHook(request, calendar);
        // The application's: cancel the running calendar sync.
        c.sync.syncCancellationHook = [this] {
            // The flag is read at each call. Without the hold the calendar is cancelled straight
            // away; with it, the call is counted and then waits for cancellationRelease.
            if (!holdCancellationHook) {
                ++cancellationHooks;
                return calendar->cancel();
            }
            return heldHook(&cancellationHooks, cancellationRelease, calendar);
        };
        // The coroutine gets its own copy of the one-shot, so it is unaffected when the vector
        // grows with the next sleep. Sleeps last until the test resumes them or they are
        // cancelled, and no real time passes.
        c.sync.sleepHook = [this](std::uint64_t nanoseconds) {
            sleeps.push_back(nanoseconds);
            sleepers.emplace_back();
            return sleepUntilReleased(sleepers.back());
        };
        return c;
    }

    // Takes the set by value, so a test can adjust it first; the overload without arguments uses
    // the rig's defaults. The observer is attached before anything starts.
    void build(Runtime::Collaborators c) {
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {}, actors.executor()};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
        runtime->setPendingWorkObserver([this](std::string call) { work.push_back(std::move(call)); });
    }
    void build() { build(collaborators()); }

    template <class T>
    T run(runtime::Async<T> body) {
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }

    // Start-up: the readiness probe answers.
    void start() { runVoid(runtime->isolated(&Runtime::resetStatsigNotice)); }
    // Returns as soon as the request is admitted, joined or refused. The sync itself may still be
    // running or not have begun, so tests drain the executor or look at `held` before they check
    // its effects.
    headless::VelmoraNorvalisSyncEnqueueResult enqueue(bool optIn, Trigger trigger) {
        return run(runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); }, optIn,
                                     trigger));
    }
    // Takes the path that can cancel a running attempt and start it anew, unlike an ordinary
    // request, which joins the attempt.
    headless::VelmoraNorvalisSyncEnqueueResult durableReceipt() {
        return run(runtime->isolated([](Runtime& r) { return r.sync().syncAfterDurableReceipt(); }));
    }
    // Comes back when the attempt has ended, so the snapshot holds its outcome. It must not be
    // used while the calendar is on hold, because nobody would release the sync.
    settings::VelmoraNorvalisHeadlessSnapshot requestAndWait(bool optIn, Trigger trigger) {
        return run(runtime->isolated([](Runtime& r, auto... a) { return r.sync().requestSyncAndWait(std::move(a)...); },
                                     optIn, trigger));
    }
    // A fatal assertion leaves only this helper, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    void writeSettings(settings::VelmoraNorvalisSettingsPatch patch) {
        ASSERT_TRUE(store->apply(patch, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
    }
    // Leaves out the "auth/" and "recurring/" lines, so a test can compare the attempt's own
    // transitions without listing the probes around it.
    Strings syncTransitions() const {
        Strings out;
        for (const auto& line : logger->lines) {
            if (line.starts_with("sync/")) out.push_back(line);
        }
        return out;
    }
    long countOf(const Strings& in, const std::string& value) const { return std::ranges::count(in, value); }
};

std::string text(Status state) { return settings::VelmoraNorvalisHeadlessSyncResult::localizedMessage(state); }

// Goes through the same dump() as the recorder in the rig. nlohmann::json sorts the keys of an
// object, so both texts read {"force":true,"operation":"calendar_refresh"} and can be compared
// directly.
const std::string refreshRequest = nlohmann::json{{"force", true}, {"operation", "calendar_refresh"}}.dump();

// ---- admission and the attempt's identity -------------------------------------

TEST(HeadlessSyncStartup, TheStartUpSyncRunsOnceAndPublishesCompletedWithItsIdentity) {
    // Both ways of learning the account scope must give the same lines, events and result, so the
    // checks are shared.
    for (const bool withCache : {false, true}) {
        SCOPED_TRACE(withCache ? "with the account-scope cache" : "without a cache");
        SyncRig rig;
        headless_testing::CacheRig cache;
        auto c = rig.collaborators();
        if (withCache) c.auth.prewarmedAuthScope = cache.cache;
        rig.build(std::move(c));
        if (withCache) {
            ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        }
        rig.start();
        ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);

        // Answers true and takes the one reservation without running the sync. The request below
        // does that, which is why a single "sync/started" and no "sync/coalesced" is expected.
        EXPECT_TRUE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.recurring().runStartupSyncIfNeeded(); })));
        const auto snapshot = rig.requestAndWait(true, Trigger::startup);
        EXPECT_EQ(snapshot.authReadiness, Readiness::ready);
        EXPECT_EQ(snapshot.syncResult.state, Status::completed);
        EXPECT_EQ(snapshot.syncResult.message, text(Status::completed));
        EXPECT_EQ(snapshot.syncResult.message, support::norvalis_l10n::string("sync.status.completed"));
        ASSERT_TRUE(snapshot.syncAttemptID.has_value());
        // The identity is checked by its form, 32 lowercase hexadecimal digits, since its value
        // differs from run to run.
        EXPECT_TRUE(std::regex_match(*snapshot.syncAttemptID, std::regex("^[0-9a-f]{32}$"))) << *snapshot.syncAttemptID;
        ASSERT_TRUE(snapshot.lastSyncRequestedAt.has_value());
        EXPECT_TRUE(
            std::regex_match(*snapshot.lastSyncRequestedAt, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")))
            << *snapshot.lastSyncRequestedAt;
        EXPECT_EQ(rig.logger->lines, (Strings{"auth/checking", "auth/ready", "sync/started", "sync/completed"}));
        // The widget is published early by the hook, then with the outcome.
        EXPECT_EQ(rig.countOf(rig.work, "publishWidgetSnapshot"), 2);
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
        // The attempt must clear both its flag and its task when it ends; a leftover would make
        // the next request join something that is over.
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().task.has_value());

        // Reserved for good, whatever came of the first sync.
        EXPECT_FALSE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.recurring().runStartupSyncIfNeeded(); })));
        EXPECT_EQ(rig.events, (Strings{"sync"}));

        // Only the user's refresh asks the calendar for a forced refresh.
        const auto refreshed = rig.enqueue(false, Trigger::explicitRefresh);
        EXPECT_EQ(refreshed.disposition, Disposition::queued);
        EXPECT_NE(refreshed.attemptID, snapshot.syncAttemptID);
        rig.actors.runUntilIdle();
        // The list now holds the start-up sync, then the forced request and the sync belonging to
        // the refresh. The request comes first so that the sync can settle on refreshed data.
        EXPECT_EQ(rig.events, (Strings{"sync", refreshRequest, "sync"}));
    }
}

TEST(HeadlessSyncAttempt, AnAuthorityThatMovedDuringTheSyncRefusesThePublication) {
    SyncRig rig;
    headless_testing::CacheRig cache;
    auto c = rig.collaborators();
    c.auth.prewarmedAuthScope = cache.cache;
    rig.build(std::move(c));
    ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
    rig.start();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    // Set before the request, because the calendar reads `hold` at the moment its sync starts.
    rig.calendar->hold = true;
    (void)rig.enqueue(false, Trigger::durableReceipt);
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.calendar->held.size(), 1u);

    (void)cache.cache->advanceManagedEpoch();
    // The calendar settles on ready, so by itself this sync would count as completed. What refuses
    // the result is the epoch, which moved while the attempt waited.
    rig.calendar->releaseAll();
    rig.actors.runUntilIdle();
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::needsAttention);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().message,
              support::norvalis_l10n::string("sync.status.needs_attention"));
    // The cache's verdict is a lost scope: the attempt is abandoned and
    // publishes no transition of its own.
    EXPECT_EQ(rig.syncTransitions(), (Strings{"sync/started"}));
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::unavailable);
    // The abandoned work is not forgotten: a recovery sync stays owed until the account can be
    // confirmed again.
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authRecoverySyncPending());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
}

TEST(HeadlessSyncAttempt, ANewWidgetSessionDuringTheSyncQueuesThePublicationAndOwesAReplay) {
    SyncRig rig;
    rig.build();
    rig.start();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    rig.calendar->hold = true;
    (void)rig.enqueue(true, Trigger::recurring);
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.calendar->held.size(), 1u);

    // A widget host opened a new session while the calendar synced: what the
    // attempt would publish belongs to the old one.
    HeadlessRuntimeTestSeam::setWidgetSessionEpoch(*rig.runtime, "epoch-2");
    rig.work.clear();
    // Cleared before the release, because the replay starts in the same drain and its sync would
    // otherwise wait on the calendar in turn.
    rig.calendar->hold = false;
    rig.calendar->releaseAll();
    rig.actors.runUntilIdle();

    // The attempt showed "waiting for meeting notes" instead of its outcome,
    // and the replay it owed, with its own opt-in, ran when it ended.
    const auto transitions = rig.syncTransitions();
    // Guards the three indexes below. Only the beginning of the list is fixed here; the final
    // state is checked separately.
    ASSERT_GE(transitions.size(), 3u);
    EXPECT_EQ((Strings{transitions[0], transitions[1], transitions[2]}),
              (Strings{"sync/started", "sync/queued", "sync/started"}));
    // Exactly one replay, or the attempt would keep owing another after each run. The pending flag
    // must be down again for the same reason.
    EXPECT_EQ(rig.countOf(rig.work, "enqueueSync(settingsReplay)"), 1);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::completed);
    // Two syncs and no forced request: the replay repeats the attempt as an automatic one and does
    // not become a user's refresh.
    EXPECT_EQ(rig.events, (Strings{"sync", "sync"}));
}

TEST(HeadlessSyncStartup, NoReservationWithoutReadableSettingsOrAfterShutdown) {
    {
        SyncRig rig;
        rig.build();
        // An output stream does not create directories, so the parent has to exist before the
        // broken file can be written.
        std::filesystem::create_directories(rig.settingsPath.parent_path());
        std::ofstream(rig.settingsPath) << "{not json";
        // Restricted to the owner but still readable and writable, so it is the invalid JSON and
        // not a denied open that makes the settings unreadable.
        std::filesystem::permissions(rig.settingsPath,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        EXPECT_FALSE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.recurring().runStartupSyncIfNeeded(); })));
        // A refusal for unreadable settings does not use up the reservation, so the start-up sync
        // can still be claimed later.
        EXPECT_FALSE(internals(rig.runtime).recurringSync().startupSyncScheduled());
    }
    {
        SyncRig rig;
        rig.build();
        // The rig's destructor will call shutdown again, so the runtime has to accept a second
        // one.
        rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        EXPECT_FALSE(rig.run(rig.runtime->isolated([](Runtime& r) { return r.recurring().runStartupSyncIfNeeded(); })));
        // Nothing starts after shutdown; a durable receipt joins nothing.
        const auto result = rig.enqueue(false, Trigger::durableReceipt);
        EXPECT_EQ(result.disposition, Disposition::suppressed);
        EXPECT_FALSE(result.attemptID.has_value());
        const auto receipt = rig.durableReceipt();
        // The receipt is answered in the words of a join although nothing runs. The empty identity
        // is what tells the caller that there is no attempt behind it.
        EXPECT_EQ(receipt.disposition, Disposition::alreadyRunning);
        EXPECT_FALSE(receipt.attemptID.has_value());
    }
}

TEST(HeadlessSyncAdmission, AnAutomaticRequestWithoutASettledReadIsSuppressedAndTheCounterBalanced) {
    struct Row {
        std::string name;
        bool overtaken;
        bool unreadable;
    };
    for (const Row& row :
         {Row{"a settings update during the read", true, false}, Row{"unreadable settings", false, true}}) {
        SCOPED_TRACE(row.name);
        SyncRig rig;
        auto c = rig.collaborators();
        // Starts at -1, so a hook that was never called cannot be mistaken for a counter of 0.
        std::int64_t duringRead = -1;
        // Runs in the middle of the admission's settings read, where the counter must stand at 1.
        // Raising the mutation generation at this point makes the settings just read outdated.
        c.sync.automaticSyncSettingsReadHook = [&rig, &duringRead, row] {
            duringRead = internals(rig.runtime).meetingNotesSync().automaticSyncAdmissionsInFlight();
            if (row.overtaken) internals(rig.runtime).advanceSettingsMutationGeneration();
            return nothing();
        };
        rig.build(std::move(c));
        rig.start();
        // Valid JSON but not an object, which the store cannot use as settings. It is written
        // after start-up so that readiness is settled before the file goes bad.
        if (row.unreadable) std::ofstream(rig.settingsPath) << "[]";

        const auto result = rig.enqueue(true, Trigger::wakeRecovery);
        EXPECT_EQ(result.disposition, Disposition::suppressed);
        EXPECT_FALSE(result.attemptID.has_value());
        EXPECT_EQ(duringRead, 1);
        // Each way out of the admission must take back its increment. A counter left at 1 would
        // look like an automatic request still being decided.
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().automaticSyncAdmissionsInFlight(), 0);
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
        EXPECT_TRUE(rig.events.empty());

        // A direct request needs no read of the settings.
        if (row.unreadable) {
            // The same file does not stop a request without the opt-in from being queued. The
            // settings are examined later, inside the attempt, where they lead to the disabled
            // status.
            EXPECT_EQ(rig.enqueue(false, Trigger::durableReceipt).disposition, Disposition::queued);
        }
    }
}

TEST(HeadlessSyncAdmission, RequestsJoinTheRunningAttemptAndADirectOneOwesAReplayForNewerSettings) {
    SyncRig rig;
    rig.build();
    rig.start();
    rig.calendar->hold = true;
    const auto first = rig.enqueue(true, Trigger::wakeRecovery);
    ASSERT_EQ(first.disposition, Disposition::queued);
    EXPECT_EQ(first.snapshot.syncResult.state, Status::syncing);
    EXPECT_EQ(first.snapshot.syncResult.message, support::norvalis_l10n::string("sync.status.syncing_meetings"));
    // The attempt remembers that it was admitted as an automatic one. A joining request without
    // the opt-in lifts that condition, since somebody now wants the sync regardless.
    EXPECT_TRUE(internals(rig.runtime).meetingNotesSync().attempt().requiresAutomaticOptIn);

    // Same settings: joining drops the opt-in and owes nothing.
    const auto joined = rig.enqueue(false, Trigger::authRecovery);
    EXPECT_EQ(joined.disposition, Disposition::alreadyRunning);
    EXPECT_EQ(joined.attemptID, first.attemptID);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().requiresAutomaticOptIn);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    // A recovery request that merely joins is still owed a sync of its own, because the running
    // attempt may have begun before the account recovered.
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authRecoverySyncPending());

    // Newer settings than the attempt's: a replay without the opt-in.
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { (void)internals(r).advanceSettingsMutationGeneration(); }));
    const auto late = rig.enqueue(false, Trigger::explicitRefresh);
    EXPECT_EQ(late.disposition, Disposition::alreadyRunning);
    EXPECT_EQ(late.attemptID, first.attemptID);
    EXPECT_TRUE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    EXPECT_FALSE(
        internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPendingRequiresAutomaticOptIn());
    EXPECT_TRUE(internals(rig.runtime).meetingNotesSync().followUps().explicitRefreshPending);
    // One line for each of the two joins; the request that started the attempt writes none.
    EXPECT_EQ(rig.countOf(rig.logger->lines, "sync/coalesced"), 2);

    // The owed refresh follows; it takes the place of the owed replay.
    rig.calendar->hold = false;
    rig.work.clear();
    rig.calendar->releaseAll();
    rig.actors.runUntilIdle();
    // Then the recovery sync owed since the join.
    EXPECT_EQ(rig.events, (Strings{"sync", refreshRequest, "sync", "sync"}));
    EXPECT_EQ(rig.countOf(rig.work, "enqueueSync(settingsReplay)"), 0);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoverySyncPending());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    // Once the replay is settled the flag returns to its resting value, true; otherwise a later
    // replay would inherit the waiver of the opt-in.
    EXPECT_TRUE(
        internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPendingRequiresAutomaticOptIn());
}

TEST(HeadlessSyncAdmission, WithNothingElseOwedTheReplayIsScheduledWithoutTheOptIn) {
    SyncRig rig;
    rig.build();
    rig.start();
    rig.calendar->hold = true;
    (void)rig.enqueue(true, Trigger::wakeRecovery);
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { (void)internals(r).advanceSettingsMutationGeneration(); }));
    // This join owes two things at once, a recovery sync and, because the settings are newer than
    // the attempt's, a replay. The checks below show which one runs.
    EXPECT_EQ(rig.enqueue(false, Trigger::authRecovery).disposition, Disposition::alreadyRunning);
    // The attempt works on older settings: it is stale and publishes nothing.
    // The recovery sync owed since the join runs next, on the newer
    // settings, so no settings replay is left to run.
    rig.work.clear();
    rig.calendar->hold = false;
    rig.calendar->releaseAll();
    rig.actors.runUntilIdle();
    EXPECT_EQ(rig.countOf(rig.work, "enqueueSync(authRecovery)"), 1);
    EXPECT_EQ(rig.countOf(rig.work, "enqueueSync(settingsReplay)"), 0);
    // The recovery replay is looked at after each attempt.
    EXPECT_EQ(rig.countOf(rig.work, "startAuthRecoverySyncReplayIfNeeded"), 2);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPending());
    EXPECT_TRUE(
        internals(rig.runtime).meetingNotesSync().settingsReplay().settingsSyncReplayPendingRequiresAutomaticOptIn());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().settingsReplay().deferredSettingsSyncReplayScheduled());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
    // The completed state comes from the second attempt, since the first one is stale by then and
    // publishes nothing.
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::completed);
    EXPECT_EQ(rig.events, (Strings{"sync", "sync"}));
}

// ---- the durable-receipt restart and follow-ups ---------------------------------

TEST(HeadlessSyncDurableReceipt, ReceiptsDuringAnAttemptRestartItOnceAndTheRefreshWaitsItsTurn) {
    SyncRig rig;
    rig.build();
    rig.start();
    rig.calendar->hold = true;
    // Keeps the restart open: the attempt is cancelled, but its calendar sync goes on waiting and
    // the next attempt cannot begin yet.
    rig.holdCancellationHook = true;
    const auto first = rig.enqueue(false, Trigger::durableReceipt);
    ASSERT_EQ(first.disposition, Disposition::queued);
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.calendar->held.size(), 1u);

    // The first receipt begins the cancellation and the second finds it under way, so the hook
    // runs once for both.
    const auto second = rig.durableReceipt();
    const auto third = rig.durableReceipt();
    for (const auto& joined : {second, third}) {
        EXPECT_EQ(joined.disposition, Disposition::alreadyRunning);
        EXPECT_EQ(joined.attemptID, first.attemptID);
    }
    EXPECT_EQ(rig.cancellationHooks, 1);
    EXPECT_TRUE(internals(rig.runtime).meetingNotesSync().followUps().durableReceiptCancellation.has_value());
    ASSERT_TRUE(internals(rig.runtime).meetingNotesSync().attempt().task.has_value());
    // Cancelled but not gone: the task stays in its slot until the calendar lets go, and that is
    // why later requests still receive its identity.
    EXPECT_TRUE(internals(rig.runtime).meetingNotesSync().attempt().task->isCancelled());

    // While the restart is under way every request joins; a refresh is owed.
    const auto refresh = rig.enqueue(false, Trigger::explicitRefresh);
    EXPECT_EQ(refresh.disposition, Disposition::alreadyRunning);
    EXPECT_EQ(refresh.attemptID, first.attemptID);
    // Two receipts and one refresh joined, which makes three lines.
    EXPECT_EQ(rig.countOf(rig.logger->lines, "sync/coalesced"), 3);

    // The hook ends the calendar sync; the durable-receipt sync follows, and
    // only after it the refresh.
    rig.calendar->hold = false;
    rig.work.clear();
    rig.cancellationRelease.resume(true);
    rig.actors.runUntilIdle();
    Strings enqueued;
    for (const auto& call : rig.work) {
        if (call.starts_with("enqueueSync")) enqueued.push_back(call);
    }
    EXPECT_EQ(enqueued, (Strings{"enqueueSync(durableReceipt)", "enqueueSync(explicitRefresh)"}));
    // The first entry is the cancelled sync, the second the single restart for both receipts, and
    // the last two are the refresh with its forced request.
    EXPECT_EQ(rig.events, (Strings{"sync", "sync", refreshRequest, "sync"}));
    EXPECT_EQ(rig.cancellationHooks, 1);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().followUps().durableReceiptCancellation.has_value());
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().followUps().explicitRefreshPending);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::completed);
    // The receipts were given the first attempt's identity, but the outcome belongs to a later
    // one. A caller cannot wait for the old identity to complete.
    EXPECT_NE(internals(rig.runtime).meetingNotesSync().status().syncAttemptID(), first.attemptID);
}

TEST(HeadlessSyncDurableReceipt, UnderAClaimAReceiptAnswersTheLastAttemptAndStartsNothing) {
    SyncRig rig;
    rig.build();
    rig.start();
    (void)rig.requestAndWait(false, Trigger::durableReceipt);
    const auto last = internals(rig.runtime).meetingNotesSync().status().syncAttemptID();
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(rig.runtime->handoff().claimProvisionalUpdateHandoff().has_value());
    const auto receipt = rig.durableReceipt();
    // Here the disposition does not mean that a sync is running. The identity is that of the
    // attempt that had already ended, and the event list confirms that no second sync began.
    EXPECT_EQ(receipt.disposition, Disposition::alreadyRunning);
    EXPECT_EQ(receipt.attemptID, last);
    EXPECT_EQ(rig.events, (Strings{"sync"}));
}

TEST(HeadlessSyncReset, AnAbandonedAttemptIsKeptUntilItEndsAndTheNextRequestStartsAtOnce) {
    SyncRig rig;
    rig.build();
    rig.start();
    rig.calendar->hold = true;
    // With the hook held, the cancelled attempt stays suspended in the calendar, so the test can
    // see it listed as abandoned.
    rig.holdCancellationHook = true;
    const auto first = rig.enqueue(false, Trigger::durableReceipt);
    rig.actors.runUntilIdle();
    ASSERT_EQ(rig.calendar->held.size(), 1u);

    // Detaches the attempt from the sync state and hands back its task. The status is changed at
    // once, without waiting for the task to end.
    const auto abandoned = rig.run(rig.runtime->isolated(
        [](Runtime& r) { return internals(r).meetingNotesSync().resetInFlightSync(Status::needsSignIn, true); }));
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_TRUE(abandoned->isCancelled());
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::needsSignIn);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().message,
              support::norvalis_l10n::string("sync.action.sign_in_to_sync_meetings"));
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authRecoverySyncPending());
    // The calendar sync is cancelled through the hook, in a task of its own.
    EXPECT_EQ(rig.cancellationHooks, 1);
    // Two tasks are tracked separately: the one that runs the hook and the abandoned attempt
    // itself. Each must remove itself from its count when it ends.
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().syncCancellationTaskCount(), 1u);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().orphanedSyncTaskCount(), 1u);
    // Cancellation is only a request here: the task is finished once the calendar has returned,
    // which happens after the hook is released.
    EXPECT_FALSE(abandoned->isFinished());

    // The old attempt still waits on the calendar; a new one starts at once.
    const auto next = rig.enqueue(false, Trigger::durableReceipt);
    EXPECT_EQ(next.disposition, Disposition::queued);
    EXPECT_NE(next.attemptID, first.attemptID);
    // Still one: the new attempt is not counted as an orphan, and starting it does not drop the
    // old one from the books.
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().orphanedSyncTaskCount(), 1u);
    rig.calendar->hold = false;
    rig.cancellationRelease.resume(true);
    rig.actors.runUntilIdle();
    EXPECT_TRUE(abandoned->isFinished());
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().orphanedSyncTaskCount(), 0u);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().abandonedTasks().syncCancellationTaskCount(), 0u);
    // The abandoned attempt published nothing; the new one and the
    // recovery sync the abandonment owed did.
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::completed);
    // The new attempt and the recovery sync account for both. An abandoned attempt that published
    // after all would make it three.
    EXPECT_EQ(rig.countOf(rig.syncTransitions(), "sync/completed"), 2);
    EXPECT_FALSE(internals(rig.runtime).signinOutage().authRecoverySyncPending());
}

// ---- the recurring loop --------------------------------------------------------------

TEST(HeadlessSyncRecurring, TheLoopArmsInItsBucketSleepsTheIntervalAndSyncsWhenItFires) {
    struct Row {
        std::int64_t minutes;
        std::string bucket;
        std::uint64_t nanoseconds;
    };
    // The interval reaches the sleep hook in nanoseconds: 15 minutes are 900 seconds, 30 are 1800
    // and 31 are 1860. The rows also mark the edge of a bucket, as 30 is still "standard" and 31
    // is already "long".
    for (const Row& row : {Row{15, "short", 900'000'000'000}, Row{30, "standard", 1'800'000'000'000},
                           Row{31, "long", 1'860'000'000'000}}) {
        SCOPED_TRACE(row.minutes);
        SyncRig rig;
        rig.build();
        settings::VelmoraNorvalisSettingsPatch patch;
        patch.syncIntervalMinutes = row.minutes;
        // Written before the loop is enabled, because the loop takes its interval from the
        // settings when it arms.
        ASSERT_NO_FATAL_FAILURE(rig.writeSettings(patch));
        rig.start();
        // Drops the readiness lines of start-up, so the lists below contain the loop's own lines
        // and those of its sync.
        rig.logger->lines.clear();
        rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
        rig.actors.runUntilIdle();
        EXPECT_EQ(rig.logger->lines, (Strings{"recurring/started", "recurring/armed " + row.bucket}));
        EXPECT_EQ(rig.sleeps, (std::vector<std::uint64_t>{row.nanoseconds}));
        // The loop sleeps first. Enabling it must not cause a sync before one interval has passed.
        EXPECT_TRUE(rig.events.empty());

        // Plays the end of the interval. Only one sleep has been started so far, so back() is the
        // loop's.
        rig.sleepers.back().resume(true);
        rig.actors.runUntilIdle();
        EXPECT_EQ(rig.logger->lines, (Strings{"recurring/started", "recurring/armed " + row.bucket, "recurring/fired",
                                              "sync/started", "sync/completed"}));
        EXPECT_EQ(rig.events, (Strings{"sync"}));
        // And it sleeps again.
        EXPECT_EQ(rig.sleeps.size(), 2u);
        EXPECT_TRUE(internals(rig.runtime).recurringSync().recurringSyncTask().has_value());
    }
}

TEST(HeadlessSyncRecurring, ARestartReplacesTheLoopWithTheNewIntervalAndShutdownEndsIt) {
    SyncRig rig;
    rig.build();
    rig.start();
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
    rig.actors.runUntilIdle();
    // No settings were written yet, so the loop uses the default interval of 30 minutes.
    ASSERT_EQ(rig.sleeps, (std::vector<std::uint64_t>{1'800'000'000'000}));

    settings::VelmoraNorvalisSettingsPatch patch;
    patch.syncIntervalMinutes = 60;
    ASSERT_NO_FATAL_FAILURE(rig.writeSettings(patch));
    // Calls the inner start with the current lifecycle generation, which replaces the running
    // loop. The new interval is read on this occasion: 60 minutes are 3600 seconds.
    rig.runVoid(rig.runtime->isolated(
        [](Runtime& r, std::uint64_t L) { return internals(r).recurringSync().startRecurringSync(L); },
        internals(rig.runtime).syncLifecycleGeneration()));
    rig.actors.runUntilIdle();
    // The old sleep was cancelled and its loop ended without a sync.
    EXPECT_EQ(rig.sleeps, (std::vector<std::uint64_t>{1'800'000'000'000, 3'600'000'000'000}));
    // The test never resumed the first sleeper, so its end can only come from cancellation. The
    // old loop must notice that and not take the end of its sleep for an elapsed interval.
    EXPECT_EQ(rig.countOf(rig.logger->lines, "recurring/fired"), 0);
    EXPECT_TRUE(rig.events.empty());

    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
    rig.actors.runUntilIdle();
    EXPECT_EQ(rig.countOf(rig.logger->lines, "recurring/fired"), 0);
    // Taken after shutdown has settled. Enabling the loop again must add neither a line nor a
    // sleep.
    const auto before = rig.logger->lines.size();
    rig.runVoid(rig.runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); }));
    rig.actors.runUntilIdle();
    EXPECT_EQ(rig.logger->lines.size(), before);
    EXPECT_EQ(rig.sleeps.size(), 2u);
}

// ---- the attempt's outcomes ------------------------------------------------------------

TEST(HeadlessSyncAttempt, SettledPhasesGiveTheirStatusAndTheCalendarFailureIsReportedOncePerEpisode) {
    struct Step {
        Phase phase;
        Status state;
        std::string transition;
        std::size_t reports;
    };
    // The last column is a running total. A calendar without sign-in is not reported, the first
    // failure is, and the second belongs to the same episode. A ready result closes the episode,
    // so the failure after it raises the total to 2.
    const Step steps[] = {
        {Phase::authUnavailable, Status::needsSignIn, "sync/needs-sign-in", 0},
        {Phase::unavailable, Status::needsAttention, "sync/needs-attention", 1},
        {Phase::unavailable, Status::needsAttention, "sync/needs-attention", 1},
        {Phase::ready, Status::completed, "sync/completed", 1},
        {Phase::unavailable, Status::needsAttention, "sync/needs-attention", 2},
    };
    // One rig serves all steps, because the episode has to be remembered from one attempt to the
    // next.
    SyncRig rig;
    rig.build();
    rig.start();
    for (const Step& step : steps) {
        SCOPED_TRACE(rawValue(step.phase));
        rig.calendar->phases = {step.phase};
        // The transitions are compared for each step alone, while the reports keep adding up.
        rig.logger->lines.clear();
        const auto snapshot = rig.requestAndWait(true, Trigger::wakeRecovery);
        EXPECT_EQ(snapshot.syncResult.state, step.state);
        EXPECT_EQ(snapshot.syncResult.message, text(step.state));
        ASSERT_TRUE(snapshot.syncResult.calendar.has_value());
        EXPECT_EQ(snapshot.syncResult.calendar->phase, rawValue(step.phase));
        EXPECT_EQ(rig.syncTransitions(), (Strings{"sync/started", step.transition}));
        EXPECT_EQ(rig.reports.size(), step.reports);
    }
    EXPECT_TRUE(std::ranges::all_of(rig.reports, [](Failure f) { return f == Failure::calendarSync; }));
}

TEST(HeadlessSyncAttempt, ReadinessAndSettingsGatesShowTheirOutcome) {
    struct Row {
        std::string name;
        Outcome answer;
        bool unreadableSettings;
        Status state;
        Strings transitions;
        bool recoveryScheduled;
    };
    // A signed-out account is a definite answer and asks for sign-in. An account without a scope
    // leaves the question open, so nothing is logged as a sync transition and a recovery is
    // scheduled. Unreadable settings count as disabled and also clear the widget.
    const Row rows[] = {
        {"signed out",
         Outcome{Outcome::authoritative{account_contract::AuthStatus{false, std::nullopt, std::nullopt}}},
         false,
         Status::needsSignIn,
         {"sync/needs-sign-in"},
         false},
        {"no scope",
         Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, std::nullopt}}},
         false,
         Status::needsAttention,
         {},
         true},
        {"unreadable settings", signedIn(), true, Status::disabled, {"sync/disabled"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncRig rig;
        rig.answers = {row.answer};
        rig.build();
        rig.start();
        // Spoiled only after start-up, so that the probe has answered and the attempt gets as far
        // as its settings check.
        if (row.unreadableSettings) std::ofstream(rig.settingsPath) << "[]";
        // Start-up can schedule a recovery itself, as in the row without a scope. Clearing the
        // list makes sure that the attempt is the one being observed.
        rig.work.clear();
        const auto snapshot = rig.requestAndWait(false, Trigger::durableReceipt);
        EXPECT_EQ(snapshot.syncResult.state, row.state);
        EXPECT_EQ(snapshot.syncResult.message, text(row.state));
        EXPECT_EQ(rig.syncTransitions(), row.transitions);
        EXPECT_EQ(rig.countOf(rig.work, "scheduleAuthRecovery") > 0, row.recoveryScheduled);
        EXPECT_EQ(rig.countOf(rig.work, "requestMandatoryWidgetClear(error)"), row.unreadableSettings ? 1 : 0);
        // Each of these gates lies before the calendar, so neither a sync nor a forced request may
        // appear.
        EXPECT_TRUE(rig.events.empty());
    }
}

TEST(HeadlessSyncAttempt, WithoutAProbeRunningACheckingAttemptStartsOneAndWaitsForIt) {
    SyncRig rig;
    rig.build();
    ASSERT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::checking);
    ASSERT_FALSE(internals(rig.runtime).signinReadiness().authProbeTask().has_value());
    // start() is left out on purpose for this case: readiness is still checking and no probe runs
    // that the attempt could wait for. It has to start one itself or it would wait forever.
    const auto snapshot = rig.requestAndWait(false, Trigger::wakeRecovery);
    EXPECT_EQ(snapshot.syncResult.state, Status::completed);
    // The account is settled before "sync/started" is written, so an attempt does not announce
    // itself until it may really run.
    EXPECT_EQ(rig.logger->lines, (Strings{"auth/checking", "auth/ready", "sync/started", "sync/completed"}));
    EXPECT_EQ(rig.events, (Strings{"sync"}));
}

TEST(HeadlessSyncAttempt, AnOpenOutageStopsAutomaticSyncsButNotTheUsersRefresh) {
    SyncRig rig;
    // The first answer opens the outage during start-up. The second is ready for whoever probes
    // next, so a probe by the automatic request would show at once.
    rig.answers = {unverifiable(), signedIn()};
    rig.build();
    rig.start();
    ASSERT_TRUE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
    rig.logger->lines.clear();
    rig.work.clear();

    const auto recurring = rig.requestAndWait(true, Trigger::recurring);
    EXPECT_EQ(recurring.syncResult.state, Status::needsAttention);
    EXPECT_EQ(recurring.syncResult.message, support::norvalis_l10n::string("sync.status.needs_attention"));
    // The automatic request ends without asking the account: no readiness line appears although
    // the next answer would have been good. It relies on the scheduled recovery instead.
    EXPECT_TRUE(rig.logger->lines.empty());
    EXPECT_EQ(rig.countOf(rig.work, "scheduleAuthRecovery"), 1);

    // The refresh goes on to the account: it starts a readiness probe.
    (void)rig.requestAndWait(false, Trigger::explicitRefresh);
    // One new probe, and its good answer moves readiness to ready. This is how the user gets past
    // an outage that automatic syncs respect.
    EXPECT_EQ(rig.countOf(rig.logger->lines, "auth/checking"), 1);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
}

TEST(HeadlessSyncAttempt, ASettingsChangeDuringAnAwaitLeavesTheResultAndTransitionsAlone) {
    for (const bool duringOnboarding : {true, false}) {
        SCOPED_TRACE(duringOnboarding ? "during the onboarding check" : "during the calendar sync");
        SyncRig rig;
        auto c = rig.collaborators();
        runtime::OneShot<bool> onboardingRelease;
        if (duringOnboarding) {
            // Captures a copy of the one-shot; it shares its state with the local one, which the
            // test resumes below.
            c.hostedOnboardingProbe = [onboardingRelease](bool) {
                return heldDecision(onboardingRelease,
                                    decisionOf(onboarding::VelmoraNorvalisHostedOnboardingState::enabled));
            };
        } else {
            rig.calendar->hold = true;
        }
        rig.build(std::move(c));
        rig.start();
        (void)rig.enqueue(true, Trigger::wakeRecovery);
        rig.actors.runUntilIdle();
        // Both copies are taken while the attempt waits, so they show what was published before
        // the settings changed.
        const auto before = internals(rig.runtime).meetingNotesSync().status().syncResult();
        const auto lines = rig.logger->lines;

        rig.runVoid(rig.runtime->isolated([](Runtime& r) { (void)internals(r).advanceSettingsMutationGeneration(); }));
        // Both releases are given in both rounds. In each round only one of them has somebody
        // waiting.
        onboardingRelease.resume(true);
        rig.calendar->releaseAll();
        rig.actors.runUntilIdle();
        // The attempt must compare the generation again after each of these waits. Working on
        // outdated settings, it ends without replacing the result, writing a transition or staying
        // in flight.
        EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult(), before);
        EXPECT_EQ(rig.logger->lines, lines);
        EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
        // The onboarding check comes before the calendar, so a stale attempt stops there with no
        // sync. In the other round the one sync had already begun, and no further one follows.
        EXPECT_EQ(rig.events.size(), duringOnboarding ? 0u : 1u);
    }
}

TEST(HeadlessSyncAttempt, TheOnboardingGateDecidesWhetherTheSyncRuns) {
    using Decision = onboarding::VelmoraNorvalisHostedOnboardingDecision;
    using State = onboarding::VelmoraNorvalisHostedOnboardingState;
    struct Row {
        std::string name;
        Decision decision;
        Trigger trigger;
        Status state;
        std::string message;
        Strings events;
        std::size_t reports;
    };
    // Disabled is a normal outcome and shows the idle status without a report, while an
    // unavailable check with a notice needs attention and is reported once. The last row repeats
    // the disabled decision with the user's trigger, and the sync runs all the same.
    const Row rows[] = {
        {"enabled",
         decisionOf(State::enabled),
         Trigger::wakeRecovery,
         Status::completed,
         support::norvalis_l10n::string("sync.status.completed"),
         {"sync"},
         0},
        {"disabled",
         decisionOf(State::disabled),
         Trigger::wakeRecovery,
         Status::idle,
         support::norvalis_l10n::string("sync.status.no_sync_requested"),
         {},
         0},
        {"unavailable with a notice",
         decisionOf(State::unavailable, true),
         Trigger::wakeRecovery,
         Status::needsAttention,
         support::norvalis_l10n::string("native.setup.cannot_verify_enabled"),
         {},
         1},
        // The user's refresh does not wait for the check.
        {"refresh",
         decisionOf(State::disabled),
         Trigger::explicitRefresh,
         Status::completed,
         support::norvalis_l10n::string("sync.status.completed"),
         {refreshRequest, "sync"},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SyncRig rig;
        auto c = rig.collaborators();
        std::vector<bool> asked;
        // Keeps a copy of the row's decision and notes the `force` argument of each question.
        c.hostedOnboardingProbe = [&asked, decision = row.decision](bool force) {
            asked.push_back(force);
            return answerNow(decision);
        };
        rig.build(std::move(c));
        rig.start();
        const auto snapshot = rig.requestAndWait(false, row.trigger);
        EXPECT_EQ(snapshot.syncResult.state, row.state);
        EXPECT_EQ(snapshot.syncResult.message, row.message);
        EXPECT_EQ(rig.events, row.events);
        EXPECT_EQ(rig.reports.size(), row.reports);
        // The probe is asked exactly once in each row, and forced only for the refresh. The
        // refresh thus still asks for a new decision, even though its own sync goes ahead.
        EXPECT_EQ(asked, (std::vector<bool>{row.trigger == Trigger::explicitRefresh}));
        const bool revoked =
            std::ranges::count(rig.work, std::string("publishUpcomingAutoRecordNotifications(0,revoke)")) > 0;
        // A disabled decision withdraws the reminders that were already published, but not when
        // the user's refresh brought it. An unavailable check leaves them standing, as it proves
        // nothing about the account.
        EXPECT_EQ(revoked, row.trigger != Trigger::explicitRefresh && row.decision.state == State::disabled);
    }
}

// Writes the answer through the pointer when the wait ends, so an empty optional means it is still
// waiting. Both the runtime and the optional must outlive the spawned task.
runtime::Async<void> waitForEnd(Runtime* runtime, runtime::Task<void> awaited, std::optional<bool>* answer) {
    *answer = co_await internals(*runtime).meetingNotesSync().waitForTaskCompletion(awaited);
}

TEST(HeadlessSyncAttempt, CancellingTheWaitNeverCancelsTheAwaitedTask) {
    SyncRig rig;
    rig.build();
    runtime::OneShot<bool> release;
    auto awaited = runtime::spawn(rig.actors.executor(), waitFor(release));
    std::optional<bool> answer;
    auto waiter = runtime::spawn(rig.actors.executor(), waitForEnd(rig.runtime.get(), awaited, &answer));
    rig.actors.runUntilIdle();
    EXPECT_FALSE(answer.has_value());
    // Cancels the waiter alone. It has to return promptly with false, meaning that it did not see
    // the awaited task end, and must not pass the cancellation on.
    waiter.cancel();
    rig.actors.runUntilIdle();
    EXPECT_EQ(answer, false);
    EXPECT_FALSE(awaited.isCancelled());
    EXPECT_FALSE(awaited.isFinished());

    // A second waiter on the same task shows that the first one left it intact. This one is not
    // cancelled and gets true once the task has really finished.
    std::optional<bool> ended;
    (void)runtime::spawn(rig.actors.executor(), waitForEnd(rig.runtime.get(), awaited, &ended));
    rig.actors.runUntilIdle();
    release.resume(true);
    rig.actors.runUntilIdle();
    EXPECT_EQ(ended, true);
}

}  // namespace norvalis::app::headless::headless_sync_test
