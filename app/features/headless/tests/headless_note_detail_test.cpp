// Private note detail: the companions' try-locked access entries, the sync
// scope resolution, the widget and notice scope validations with their
// 30-second throttle. The runtime runs on a manual executor over a real
// settings file, the real widget snapshot store in a temporary directory and
// either the real account-scope cache (signed in as 'a') or its own access
// state; the scope probe is scripted behind the real probe flight, and the
// validations' wall clock is set by the test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "headless_state_rig.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::headless::headless_note_detail_test {

using namespace headless_state_testing;
using Seam = HeadlessRuntimeTestSeam;
using ProbeResult = settings::VelmoraNorvalisNoteDetailScopeProbeResult;
using Status = recording_contract::RecordingHeadlessSyncStatus;
using Trigger = headless::VelmoraNorvalisSyncTrigger;
using Facts = Runtime::NoteDetailAccessFacts;
using namespace std::chrono_literals;

// The fingerprint text of the two accounts. The test grants access with `scopeOf('a')` and binds
// the widget with this text, so both have to stand for the same account.
const std::string scopeA = "v1:" + digits('a');
const std::string scopeB = "v1:" + digits('b');

ProbeResult provedScope(std::string scope) { return ProbeResult{ProbeResult::scope{std::move(scope)}}; }
ProbeResult signedOutAnswer() { return ProbeResult{ProbeResult::signedOut{}}; }
ProbeResult indeterminateAnswer() { return ProbeResult{ProbeResult::indeterminate{}}; }

// The account-scope probe behind the flight: answers in order (the last one
// repeats), each held until released while `hold` is set.
struct ScriptedScopeProbe {
    // Must hold at least one answer when a probe resumes, because the front is read without a
    // check.
    std::deque<ProbeResult> answers{provedScope(scopeA)};
    bool hold = false;
    std::vector<runtime::OneShot<bool>> held;
    // Counted when a probe begins, so a probe that is still held is included.
    int calls = 0;

    // The list is emptied after the release, so a second call, such as the one in the rig's
    // destructor, resumes nothing twice.
    void releaseAll() {
        for (auto& release : held) release.resume(true);
        held.clear();
    }
};

// The script is taken as a shared pointer, so a suspended probe keeps it alive.
runtime::Async<ProbeResult> scriptedAnswer(std::shared_ptr<ScriptedScopeProbe> probe) {
    ++probe->calls;
    if (probe->hold) {
        runtime::OneShot<bool> release;
        // The list gets a copy of the one-shot that is awaited next; resuming the copy wakes this
        // coroutine.
        probe->held.push_back(release);
        (void)co_await release.value();
    }
    // Chosen after the release, so a test may still replace the answers while a probe is held.
    // With the answers X and Y, the first call takes X and removes it, and the second and later
    // calls get Y.
    ProbeResult answer = probe->answers.front();
    if (probe->answers.size() > 1) probe->answers.pop_front();
    co_return answer;
}

// A body started on the actor executor whose value is read later.
template <class T>
struct Started {
    // Empty until the body has finished. With an optional T there are two layers: the outer one
    // tells whether the body ended, the inner one is its result. It is shared, so the body has a
    // place to write even if the `Started` it came from is gone.
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
};

// Body and result slot go in as parameters, not captures, because the lambda object is destroyed
// while its coroutine may still be suspended. A test reads the value after draining the executor.
template <class T>
Started<T> start(testing::ManualExecutor& actors, runtime::Async<T> body) {
    Started<T> started;
    runtime::spawn(actors.executor(),
                   [](runtime::Async<T> b, std::shared_ptr<std::optional<T>> out) -> runtime::Async<void> {
                       *out = co_await std::move(b);
                   }(std::move(body), started.value));
    return started;
}

// The default is a fully equipped, signed-in runtime without a notice; tests name just the parts
// that differ.
struct Shape {
    bool cache = true;
    bool store = true;
    bool flight = true;
    bool session = true;
    bool notice = false;
};

// The base is constructed before these members, so its executor and directory can be used in their
// initialisers.
struct NoteDetailRig : StateRig {
    std::shared_ptr<ScriptedScopeProbe> probe = std::make_shared<ScriptedScopeProbe>();
    std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> widgetStore =
        std::make_shared<settings::VelmoraNorvalisWidgetSnapshotStore>(
            actors.executor(), directory / "widget-snapshot-v1.json",
            std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>());
    // An arbitrary fixed start that a test moves by hand, which lets the 30-second limit be met
    // exactly.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + 1000h;
    // Remembers the shape, because the access helpers must ask the store the runtime really uses.
    bool withCache = true;

    // Runs before the members and the base are destroyed, so the executor still exists when held
    // probes are let go.
    ~NoteDetailRig() { probe->releaseAll(); }

    // Signed in as 'a' (readiness ready; with the cache, 'a' publishable).
    void setUp(Shape shape) {
        withCache = shape.cache;
        if (shape.notice) notice = allowingNotice();
        auto c = collaborators(false);
        // Without the cache the runtime keeps detail access in its own access state, which the
        // helpers then read.
        if (!shape.cache) c.auth.prewarmedAuthScope = nullptr;
        if (shape.store) c.widget.widgetSnapshotStore = widgetStore;
        if (shape.flight) c.noteDetail.noteDetailScopeProbe = [p = probe] { return scriptedAnswer(p); };
        // Reads the rig's clock at each call through `this`, so the rig must stay where it was
        // built while the runtime lives.
        c.noteDetail.privateNoteDetailValidationNow = [this] { return now; };
        // A constant 1,000,000 ns, or 1 ms: no lease ages during a test.
        c.noteDetail.privateNoteDetailLeaseNowNanoseconds = [] { return std::uint64_t{1'000'000}; };
        build(std::move(c));
        if (shape.cache) {
            // The cache has to know the account before the reset below decides readiness.
            ASSERT_NO_FATAL_FAILURE(cache.confirmSignIn('a'));
        }
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        ASSERT_EQ(internals(runtime).signinReadiness().authReadiness(), Readiness::ready);
        // The opened gate grants access of its own; every test starts from
        // withdrawn access, as both stores know it.
        if (shape.cache) cache.cache->revokeDetailAccess();
        // Set last, after the opened gate and the withdrawn access. A test without a session skips
        // it and finds the widget part disabled.
        if (shape.session) Seam::setWidgetSessionEpoch(*runtime, "session-1");
        // Probes and calls made while setting up are forgotten, so the tests can compare with
        // exact counts.
        probe->calls = 0;
        work.clear();
    }

    bool accessAvailable() {
        if (withCache) return cache.cache->detailAccessState().available;
        return internals(runtime).privateNoteDetail().accessState()->currentAccess().available;
    }
    // The two stores name this value differently. Tests compare it before and after a step to see
    // whether access was granted anew.
    std::string accessRevision() {
        if (withCache) return cache.cache->detailAccessState().detailMarker;
        return internals(runtime).privateNoteDetail().accessState()->currentAccess().scopeRevision;
    }
    // Works on the store directly, so no probe is spent and no call is logged.
    void grantAccess() {
        if (withCache) {
            ASSERT_TRUE(cache.cache->grantDetailAccess(scopeOf('a')));
        } else {
            internals(runtime).privateNoteDetail().accessState()->setAvailability(true, std::nullopt);
        }
        ASSERT_TRUE(accessAvailable());
    }
    // Bound to 'a' with access granted, as a proved sync scope leaves it.
    void bindToA() {
        // The binding is written straight into the runtime; a test that needs a proved scope would
        // have to call `resolve` instead.
        Seam::setWidgetScopeFingerprint(*runtime, scopeA);
        ASSERT_NO_FATAL_FAILURE(grantAccess());
    }
    // Matches the complete logged text, arguments included, so the same call with other arguments
    // is not counted.
    int count(const std::string& call) const { return static_cast<int>(std::ranges::count(work, call)); }
    // No value means that no scope was resolved, which differs from the text returned when the
    // widget part is disabled.
    std::optional<std::string> resolve() { return run(Seam::resolveSyncScope(runtime)); }
};

// Holds a lock of another thread until released (or, so that a waiting
// caller cannot hang the test, until its hang ceiling of 10 s has passed).
class OtherThreadHolder {
public:
    // `hold` receives a callback and must run it while it has its lock. The constructor returns
    // once that callback has started, so the caller finds the lock already taken.
    template <class Hold>
    explicit OtherThreadHolder(Hold hold) {
        std::promise<void> taken;
        auto takenFuture = taken.get_future();
        // The promise can only be moved, hence the mutable lambda. The thread works on this
        // object's members, so a holder must not change its address; callers build it in place
        // inside an optional.
        thread_ = std::thread([this, hold, taken = std::move(taken)]() mutable {
            hold([this, &taken] {
                taken.set_value();
                // Waiting gives up `mutex_` but not the lock that `hold` took, which is the point
                // of the class. The predicate covers a release that came before the wait as well
                // as spurious wake-ups.
                std::unique_lock guard(mutex_);
                (void)released_.wait_for(guard, norvalis::support::testing::hangCeiling(10s),
                                         [this] { return release_; });
            });
        });
        takenFuture.wait();
    }
    ~OtherThreadHolder() {
        {
            std::lock_guard guard(mutex_);
            // Changed under the mutex, so the notification cannot fall between the waiter's test
            // of the flag and its going to sleep.
            release_ = true;
        }
        released_.notify_all();
        // After the join the foreign lock has been given back, so leaving the holder's scope is
        // enough for the next access to find the store free.
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::thread thread_;
};

// The lock of the store that holds the detail access (the cache's when there
// is one, else the access state's), held by another thread.
void holdAccessStoreLock(std::optional<OtherThreadHolder>& holder, NoteDetailRig& rig, bool withCache) {
    if (withCache) {
        auto cache = rig.cache.cache;
        // The lambda owns a shared pointer to the cache, so the store lives as long as the thread
        // that locks it.
        holder.emplace([cache](auto held) { cache->withLock([&held](auto&) { held(); }); });
        return;
    }
    auto state = internals(rig.runtime).privateNoteDetail().accessState();
    // The access state offers no plain lock here, so the holder stays inside an access step,
    // during which the state is locked.
    holder.emplace([state](auto held) {
        (void)state->tryWithAccess([&held](bool, const std::string&) {
            held();
            return true;
        });
    });
}

// ---- the companions' entries -------------------------------------------------------

TEST(HeadlessNoteDetailAccess, BothStoresAnswerTheStepAsZeroOrOneAndBusyAtOnceWhenLockedElsewhere) {
    for (const bool withCache : {true, false}) {
        SCOPED_TRACE(withCache ? "account-scope cache" : "access state");
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{.cache = withCache}));
        ASSERT_NO_FATAL_FAILURE(rig.grantAccess());
        // The access state is handed an arbitrary text and still has to report the projection as
        // current; the cache compares the marker with its own.
        const std::optional<std::string> marker =
            withCache ? rig.cache.cache->currentProjectionMarker() : std::optional<std::string>("any");

        std::optional<Facts> seen;
        EXPECT_EQ(rig.runtime->acquireNoteDetailAccess(marker,
                                                       [&seen](const Facts& facts) {
                                                           seen = facts;
                                                           return true;
                                                       }),
                  1);
        ASSERT_TRUE(seen.has_value());
        EXPECT_TRUE(seen->projectionCurrent);
        EXPECT_TRUE(seen->detailAvailable);
        EXPECT_EQ(seen->detailMarker, rig.accessRevision());
        // The access state knows no account, so the scope is expected from the cache alone.
        EXPECT_EQ(seen->publishableScope, withCache ? std::optional(scopeOf('a')) : std::nullopt);
        // The result repeats the step's answer: true gives 1, false gives 0. Busy is a value of
        // its own and must not be read as a refusal.
        EXPECT_EQ(rig.runtime->noteDetailAccessAllowed(marker, [](const Facts&) { return false; }), 0);
        if (withCache) {
            // A payload built under an older projection is not current.
            (void)rig.runtime->noteDetailAccessAllowed(rig.cache.cache->projectionNamespace() + ".0",
                                                       [&seen](const Facts& facts) {
                                                           seen = facts;
                                                           return true;
                                                       });
            // The step still ran and returned true; an old projection is reported in the facts,
            // and the decision stays with the step.
            EXPECT_FALSE(seen->projectionCurrent);
        }

        // The step's own failure passes on and leaves the store free.
        EXPECT_THROW((void)rig.runtime->acquireNoteDetailAccess(
                         marker, [](const Facts&) -> bool { throw std::runtime_error("payload"); }),
                     std::runtime_error);

        // Counts how often the step was entered, which the return value alone would not show.
        int steps = 0;
        const auto counting = [&steps](const Facts&) {
            ++steps;
            return true;
        };
        {
            // The inner scope ends the hold: the holder's destructor joins its thread before the
            // last acquisition is tried.
            std::optional<OtherThreadHolder> holder;
            holdAccessStoreLock(holder, rig, withCache);
            // A caller that waited would get in only once the holder gave
            // up, and run its step: busy with no step means nobody waited.
            EXPECT_EQ(rig.runtime->acquireNoteDetailAccess(marker, counting), Runtime::noteDetailAccessBusy);
            EXPECT_EQ(rig.runtime->noteDetailAccessAllowed(marker, counting), Runtime::noteDetailAccessBusy);
            EXPECT_EQ(steps, 0);
        }
        // Success here also shows that the step that threw earlier did not leave the store locked.
        EXPECT_EQ(rig.runtime->acquireNoteDetailAccess(marker, counting), 1);
        EXPECT_EQ(steps, 1);
    }
}

TEST(HeadlessNoteDetailAccess, TheProjectionMarkerIsTheCachesOnlyWhileTheEpochIsCurrent) {
    NoteDetailRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
    const auto epoch = rig.cache.cache->currentEpoch();
    EXPECT_EQ(rig.runAcrossThreads(rig.runtime->projectionMarker(epoch)), rig.cache.cache->currentProjectionMarker());
    auto stale = epoch;
    // One revision behind is enough to make the epoch stale.
    --stale.projectionRevision;
    EXPECT_EQ(rig.runAcrossThreads(rig.runtime->projectionMarker(stale)), std::nullopt);

    // Even an epoch that is current in another rig's cache gives no marker when the runtime has no
    // cache.
    NoteDetailRig without;
    ASSERT_NO_FATAL_FAILURE(without.setUp(Shape{.cache = false}));
    EXPECT_EQ(without.run(without.runtime->projectionMarker(epoch)), std::nullopt);
}

TEST(HeadlessNoteDetailAccess, TheProjectionAccessWaitEndsOnlyWhenTheStoresHolderHasFinished) {
    for (const bool withCache : {true, false}) {
        SCOPED_TRACE(withCache ? "account-scope cache" : "access state");
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{.cache = withCache}));
        Started<bool> waited;
        {
            std::optional<OtherThreadHolder> holder;
            holdAccessStoreLock(holder, rig, withCache);
            // The runtime is a parameter for the same reason as in `start`: it has to live in the
            // coroutine frame.
            waited = start(rig.actors, [](std::shared_ptr<Runtime> runtime) -> runtime::Async<bool> {
                auto waiting = runtime->waitForProjectionAccess();
                co_await std::move(waiting);
                co_return true;
            }(rig.runtime));
            // The executor is manual, so it is drained at each poll; otherwise a wait that ended
            // too early would stay unnoticed. The check runs for 100 ms in steps of 5 ms.
            EXPECT_TRUE(norvalis::support::testing::holds_for(
                [&] {
                    rig.actors.runUntilIdle();
                    return !waited.value->has_value();
                },
                100ms, 5ms));
            EXPECT_FALSE(waited.value->has_value());
        }
        (void)norvalis::support::testing::eventually(
            [&] {
                // The wake-up comes from another thread at an unknown moment, so draining once
                // could miss it.
                rig.actors.runUntilIdle();
                return waited.value->has_value();
            },
            20s, 1ms);
        EXPECT_TRUE(waited.value->has_value());
    }
}

// ---- the sync scope ------------------------------------------------------------------

TEST(HeadlessSyncScope, WithoutStoreFlightOrSessionTheScopeIsWidgetDisabledAndNothingIsProbedOrGranted) {
    // Each row takes away one of three requirements and keeps the other two, so each is shown to
    // be enough to disable the widget part by itself.
    const std::vector<std::pair<const char*, Shape>> rows{
        {"no widget store", Shape{.store = false}},
        {"no probe flight", Shape{.flight = false}},
        {"no widget session", Shape{.session = false}},
    };
    for (const auto& [name, shape] : rows) {
        SCOPED_TRACE(name);
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(shape));
        const auto revision = rig.accessRevision();
        // A fixed text and not an empty result: the empty result is what a lost scope or an
        // overtaken probe gives.
        EXPECT_EQ(rig.resolve(), "__widget-disabled__");
        // In the rows without a store or a session the probe is installed and would answer, so
        // zero calls means it was not asked.
        EXPECT_EQ(rig.probe->calls, 0);
        EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), std::nullopt);
        EXPECT_FALSE(rig.accessAvailable());
        EXPECT_EQ(rig.accessRevision(), revision);
    }
}

TEST(HeadlessSyncScope, TheFirstProvedScopeBindsAndGrantsAndProvingItAgainChangesNothing) {
    for (const bool withCache : {true, false}) {
        SCOPED_TRACE(withCache ? "account-scope cache" : "access state");
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{.cache = withCache}));
        EXPECT_EQ(rig.resolve(), scopeA);
        EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), scopeA);
        EXPECT_TRUE(rig.accessAvailable());
        const auto granted = rig.accessRevision();

        EXPECT_EQ(rig.resolve(), scopeA);
        // Two resolutions cost two probes: a scope already bound is proved again and not taken
        // from the first answer.
        EXPECT_EQ(rig.probe->calls, 2);
        // The same revision shows that access already granted was left as it was.
        EXPECT_EQ(rig.accessRevision(), granted);

        // Access withdrawn meanwhile: the same proof grants it again.
        if (withCache) {
            rig.cache.cache->revokeDetailAccess();
        } else {
            internals(rig.runtime).privateNoteDetail().accessState()->setAvailability(false, std::nullopt);
        }
        EXPECT_EQ(rig.resolve(), scopeA);
        EXPECT_TRUE(rig.accessAvailable());
        // The log is empty, so no loss and no recovery was recorded. Its front is read only if the
        // expectation fails, when there is an entry to read.
        EXPECT_TRUE(rig.work.empty()) << rig.work.front();
    }
}

TEST(HeadlessSyncScope, AFingerprintThatIsNoScopeBindsTheWidgetButTheCacheGrantsNothing) {
    NoteDetailRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
    // With nothing bound yet, any text becomes the binding, but the cache needs a real scope to
    // grant access.
    rig.probe->answers = {provedScope("not-a-scope")};
    EXPECT_EQ(rig.resolve(), "not-a-scope");
    EXPECT_FALSE(rig.accessAvailable());
}

// The expected text shows how the cases differ: a sign-out passes true and no scope, another
// account passes false and its scope. A text that cannot be read as a scope passes nil but still
// counts as a loss, because it differs from the binding.
TEST(HeadlessSyncScope, ASignOutOrAnotherScopeIsAnAccountScopeLossAndResolvesNoScope) {
    struct Row {
        const char* name;
        bool bound;
        ProbeResult answer;
        std::string loss;
    };
    const std::vector<Row> rows{
        {"signed out, unbound", false, signedOutAnswer(), "applyAuthScopeLoss(true,false,nil)"},
        {"signed out, bound", true, signedOutAnswer(), "applyAuthScopeLoss(true,false,nil)"},
        {"another scope", true, provedScope(scopeB), "applyAuthScopeLoss(false,false," + scopeB + ")"},
        {"another text that is no scope", true, provedScope("v1:xyz"), "applyAuthScopeLoss(false,false,nil)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
        // The unbound row shows that a sign-out is reported as a loss even if the widget had no
        // scope.
        if (row.bound) {
            ASSERT_NO_FATAL_FAILURE(rig.bindToA());
        }
        rig.probe->answers = {row.answer};
        EXPECT_EQ(rig.resolve(), std::nullopt);
        // On failure the whole log is printed, so a call with other arguments can be seen.
        EXPECT_EQ(rig.count(row.loss), 1) << ::testing::PrintToString(rig.work);
        EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), std::nullopt);
        EXPECT_FALSE(rig.accessAvailable());
    }
}

// The probe is held, the widget generation is moved on, and only then the answer arrives. An
// answer that belongs to the earlier generation must change neither access nor binding, whatever
// it says.
TEST(HeadlessSyncScope, AWidgetGenerationMovedDuringTheProbeLeavesAccessAndScopeAlone) {
    struct Row {
        const char* name;
        bool validate;  // else the sync scope resolution
        bool bound;
        ProbeResult answer;  // would grant or revoke if the result counted
    };
    const std::vector<Row> rows{
        {"resolution, unbound, a scope", false, false, provedScope(scopeA)},
        {"resolution, bound, indeterminate", false, true, indeterminateAnswer()},
        {"validation, granted, indeterminate", true, true, indeterminateAnswer()},
        {"validation, withdrawn, confirmed", true, true, provedScope(scopeA)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
        if (row.bound) {
            ASSERT_NO_FATAL_FAILURE(rig.bindToA());
        }
        const bool confirmedRow = row.validate && std::holds_alternative<ProbeResult::scope>(row.answer.value);
        // The confirmed row starts withdrawn so that a grant would show; the indeterminate rows
        // start granted so that a withdrawal would show.
        if (confirmedRow) rig.cache.cache->revokeDetailAccess();
        const bool available = rig.accessAvailable();
        const auto revision = rig.accessRevision();
        const auto scope = internals(rig.runtime).widgetScopeFingerprint();
        rig.probe->answers = {row.answer};
        rig.probe->hold = true;

        // Only one of the two is started for a row; the other keeps its empty value and is not
        // read.
        Started<std::optional<std::string>> resolved;
        Started<bool> validated;
        if (row.validate) {
            validated = start(rig.actors, Seam::validateWidgetScopeBinding(rig.runtime, scopeA));
        } else {
            resolved = start(rig.actors, Seam::resolveSyncScope(rig.runtime));
        }
        rig.actors.runUntilIdle();
        // Fatal, because without a probe under way the generation would not move during it and the
        // row would test nothing.
        ASSERT_EQ(rig.probe->held.size(), 1u);
        Seam::advanceWidgetGeneration(*rig.runtime);
        rig.probe->releaseAll();
        rig.actors.runUntilIdle();

        if (row.validate) {
            // Compared as an optional: a validation that has not finished is empty and also fails
            // here.
            EXPECT_EQ(*validated.value, false);
        } else {
            ASSERT_TRUE(resolved.value->has_value());
            // The first dereference reaches the slot, the second the finished resolution, whose
            // own result is empty.
            EXPECT_EQ(**resolved.value, std::nullopt);
        }
        EXPECT_EQ(rig.accessAvailable(), available);
        EXPECT_EQ(rig.accessRevision(), revision);
        EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), scope);
        // An indeterminate answer that counted would open an outage, as the sync test below
        // expects.
        EXPECT_FALSE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
        EXPECT_TRUE(rig.work.empty()) << rig.work.front();
    }
}

// Shows the path of an indeterminate answer inside a sync: access is withdrawn, one recovery is
// scheduled, and the attempt ends instead of waiting for that recovery.
TEST(HeadlessSyncScope, AnIndeterminateProbeDuringASyncOpensAnOutageAndTheSyncNeedsAttention) {
    NoteDetailRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
    ASSERT_NO_FATAL_FAILURE(rig.bindToA());
    rig.probe->answers = {indeterminateAnswer()};

    (void)rig.run(rig.runtime->isolated([](Runtime& r, auto... a) { return r.sync().enqueueSync(std::move(a)...); },
                                        false, Trigger::explicitRefresh));
    // The request returns before the attempt is over, so the executor is drained before the
    // outcome is read.
    rig.actors.runUntilIdle();
    EXPECT_EQ(rig.probe->calls, 1);
    EXPECT_EQ(internals(rig.runtime).meetingNotesSync().status().syncResult().state, Status::needsAttention);
    EXPECT_FALSE(internals(rig.runtime).meetingNotesSync().attempt().inFlight);
    EXPECT_TRUE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
    EXPECT_EQ(rig.count("scheduleAuthRecovery"), 1);
    EXPECT_FALSE(rig.accessAvailable());
    // The sync never reached the calendar, and the scope stays bound for
    // the proof that recovery brings.
    EXPECT_EQ(rig.syncs, 0);
    EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), scopeA);
}

// ---- scope validations -----------------------------------------------------------------

TEST(HeadlessScopeValidation, TheWidgetBindingsProbeAnswersDecideAccess) {
    struct Row {
        const char* name;
        std::optional<ProbeResult> answer;  // none: the flight is cancelled
        bool grantedBefore;
        bool result;
        bool grantedAfter;
        std::string loss;
    };
    const std::vector<Row> rows{
        {"confirmed while withdrawn", provedScope(scopeA), false, true, true, ""},
        {"confirmed while granted", provedScope(scopeA), true, true, true, ""},
        {"indeterminate", indeterminateAnswer(), true, false, false, ""},
        {"flight cancelled", std::nullopt, true, false, false, ""},
        {"signed out", signedOutAnswer(), true, false, false, "applyAuthScopeLoss(true,false,nil)"},
        {"another scope", provedScope(scopeB), true, false, false, "applyAuthScopeLoss(false,false," + scopeB + ")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
        ASSERT_NO_FATAL_FAILURE(rig.bindToA());
        // `bindToA` grants access, so the row that starts withdrawn has to take it back here.
        if (!row.grantedBefore) rig.cache.cache->revokeDetailAccess();
        const auto revision = rig.accessRevision();
        if (row.answer) rig.probe->answers = {*row.answer};
        // Held only in the row without an answer: the flight must still be under way when it is
        // cancelled.
        rig.probe->hold = !row.answer.has_value();

        auto validated = start(rig.actors, Seam::validateWidgetScopeBinding(rig.runtime, scopeA));
        rig.actors.runUntilIdle();
        if (!row.answer) {
            ASSERT_EQ(rig.probe->held.size(), 1u);
            // A cancelled flight must end the validation with false, as an indeterminate answer
            // does, and not leave it waiting.
            rig.runVoid(internals(rig.runtime).noteDetailScopeProbeFlight()->cancelAll());
            rig.actors.runUntilIdle();
        }
        ASSERT_TRUE(validated.value->has_value());
        EXPECT_EQ(**validated.value, row.result);
        EXPECT_EQ(rig.accessAvailable(), row.grantedAfter);
        // A grant that was there already is not made again.
        if (row.grantedBefore && row.grantedAfter) {
            EXPECT_EQ(rig.accessRevision(), revision);
        }
        if (!row.loss.empty()) {
            EXPECT_EQ(rig.count(row.loss), 1) << ::testing::PrintToString(rig.work);
        } else {
            // Doubt costs the access but not the binding: after an indeterminate or cancelled
            // probe the scope is still 'a' and sign-in still ready. A sign-out or another scope
            // takes the branch above.
            EXPECT_EQ(internals(rig.runtime).widgetScopeFingerprint(), scopeA);
            EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
        }
    }
}

TEST(HeadlessScopeValidation, TheWidgetScopeIsProvedAtMostEveryThirtySecondsInTheRefresh) {
    NoteDetailRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{}));
    ASSERT_NO_FATAL_FAILURE(rig.bindToA());

    // The first validation is due at once, and its time starts the 30 seconds. The result is the
    // scope just proved, or nothing if no probe was due.
    EXPECT_EQ(rig.run(Seam::revalidateWidgetScopeIfDue(rig.runtime)), scopeA);
    EXPECT_EQ(rig.probe->calls, 1);
    rig.now += 29s;
    EXPECT_EQ(rig.run(Seam::revalidateWidgetScopeIfDue(rig.runtime)), std::nullopt);
    (void)rig.run(rig.runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    // At 29 s neither the direct call nor the published refresh probes: both go through the same
    // limit.
    EXPECT_EQ(rig.probe->calls, 1);
    // Exactly 30 s is due.
    rig.now += 1s;
    (void)rig.run(rig.runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    EXPECT_EQ(rig.probe->calls, 2);
    // A clock that went back is not due either.
    rig.now -= 1h;
    // The clock now stands an hour before the last validation. The elapsed time is negative, so it
    // is below 30 s and no probe is made.
    EXPECT_EQ(rig.run(Seam::revalidateWidgetScopeIfDue(rig.runtime)), std::nullopt);
    EXPECT_EQ(rig.probe->calls, 2);
}

// The expected value is what the widget proved in the same refresh. If it equals the notice's
// scope the probe is saved; no value or another scope leads to a probe whose answer decides
// readiness.
TEST(HeadlessScopeValidation, TheNoticeScopeIsProbedUnlessTheWidgetJustProvedIt) {
    struct Row {
        const char* name;
        std::optional<std::string> expected;
        ProbeResult answer;
        int probes;
        Readiness readiness;
    };
    const std::vector<Row> rows{
        {"proved just now", scopeA, indeterminateAnswer(), 0, Readiness::ready},
        {"nothing proved, confirmed", std::nullopt, provedScope(scopeA), 1, Readiness::ready},
        {"another scope proved, confirmed", scopeB, provedScope(scopeA), 1, Readiness::ready},
        {"nothing proved, indeterminate", std::nullopt, indeterminateAnswer(), 1, Readiness::unavailable},
        {"nothing proved, signed out", std::nullopt, signedOutAnswer(), 1, Readiness::signedOut},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NoteDetailRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{.notice = true}));
        // The rows depend on this: "proved just now" and "another scope" are meant relative to the
        // notice's scope 'a'.
        ASSERT_EQ(internals(rig.runtime).featureFlagNotice().scopeFingerprint(), scopeA);
        rig.probe->answers = {row.answer};

        rig.runVoid(Seam::revalidateStatsigNoticeScope(rig.runtime, row.expected));
        EXPECT_EQ(rig.probe->calls, row.probes);
        EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), row.readiness);
        // Within 30 s nothing is asked again, whatever the widget proved.
        rig.now += 29s;
        rig.runVoid(Seam::revalidateStatsigNoticeScope(rig.runtime, std::nullopt));
        // In the first row the count is still 0: accepting the widget's proof starts the 30
        // seconds just as a probe does.
        EXPECT_EQ(rig.probe->calls, row.probes);
    }
}

TEST(HeadlessScopeValidation, ARefreshProbesOnceWhenTheWidgetAndTheNoticeShareTheScope) {
    NoteDetailRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.setUp(Shape{.notice = true}));
    // Binds the widget to the scope the notice already has. The refresh can then pass the widget's
    // proof on to the notice, and one probe serves both; separate proofs would make it two.
    ASSERT_NO_FATAL_FAILURE(rig.bindToA());
    (void)rig.run(rig.runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); }));
    EXPECT_EQ(rig.probe->calls, 1);
    EXPECT_EQ(internals(rig.runtime).signinReadiness().authReadiness(), Readiness::ready);
    EXPECT_TRUE(rig.accessAvailable());
}

}  // namespace norvalis::app::headless::headless_note_detail_test
