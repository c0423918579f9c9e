// The widget document: a publication's scope proofs, reminder hand-off and
// fenced write loop, and the mandatory clear (one pending intent, its
// priority, its retry schedule, its failure report, and what drops it). The
// runtime runs on a manual executor over the real widget snapshot store and
// the real settings file in a temporary directory; the widget source, the
// scope probe, the retry sleep and the clear's attempt hook are scripted, and
// the failure reporter records what it is told.

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headless_test_support.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"

namespace norvalis::app::headless::headless_widget_publication_test {

using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Seam = HeadlessRuntimeTestSeam;
using WidgetState = settings::VelmoraNorvalisWidgetSnapshotState;
using Failure = observability::CrashReportVelmoraNorvalisFailure;
using Readiness = settings::VelmoraNorvalisAuthReadiness;
using Outcome = accounts::AuthStatusProbeOutcome;
using ProbeResult = settings::VelmoraNorvalisNoteDetailScopeProbeResult;
using Decision = onboarding::VelmoraNorvalisHostedOnboardingDecision;
using OnboardingState = onboarding::VelmoraNorvalisHostedOnboardingState;
using Stage = observability::CrashReportVelmoraNorvalisWidgetFailureStage;
using Category = observability::CrashReportVelmoraNorvalisWidgetFailureCategory;
using Fence = settings::VelmoraNorvalisSettingsGenerationFence;
using Strings = std::vector<std::string>;
using headless_testing::scopeOf;

// In nanoseconds, the unit in which the runtime asks for its sleeps: second / 4 is 250'000'000.
constexpr std::uint64_t second = 1'000'000'000;

struct Report {
    Failure failure;
    Runtime::Diagnostic diagnostic;
};

// Keeps only the entries whose metadata names a domain, as "domain/phase": domain "widget" with
// phase "ready" becomes "widget/ready". Such an entry must carry a phase as well, since at()
// throws on a missing key. Level and message are ignored.
class TransitionLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel, std::string,
                             std::optional<observability::LogMetadata> metadata) override {
        const auto fields = metadata.value_or(observability::LogMetadata{});
        if (fields.contains("domain")) lines.push_back(fields.at("domain") + "/" + fields.at("phase"));
        co_return;
    }
    Strings lines;
};

// A free coroutine, not a coroutine lambda: its parameters live in its own frame, whereas captures
// would belong to a lambda object that may be gone once the coroutine resumes. `into` is a plain
// pointer, so the rig that owns the vector has to outlive the call.
runtime::Async<void> recordReport(std::vector<Report>* into, Failure failure, Runtime::Diagnostic diagnostic) {
    into->push_back(Report{failure, std::move(diagnostic)});
    co_return;
}
// A sleep that lasts until the test releases it or its task is cancelled.
runtime::Async<void> heldSleep(runtime::OneShot<bool> release) {
    // The handler holds a copy of the one-shot that shares its state with the test's copy. Release
    // gives true and cancellation gives false, but the value is dropped, so either one just ends
    // the sleep.
    auto onCancel = [release] { (void)release.resume(false); };
    (void)co_await runtime::withCancellationHandler(release.value(), std::move(onCancel));
}
// Before a publication's rename: the fence moves on while overtakes remain.
runtime::Async<void> overtakeWhileScripted(std::shared_ptr<Fence> fence, std::shared_ptr<int> remaining) {
    // With 2 remaining, the first two writes find the fence moved under them and the third goes
    // through. The counter is shared because the store takes its hook at construction, long before
    // a test sets the number.
    if (*remaining > 0) {
        --*remaining;
        (void)fence->advance();
    }
    co_return;
}

// The clear's attempt hook: counts, overtakes the attempt's write while
// asked, and holds the attempt while `hold` is set.
struct AttemptGate {
    // Counts the attempts that reached the hook. An intent dropped earlier leaves it unchanged,
    // which is how the tests tell a dropped clear from one that tried to write.
    int attempts = 0;
    int overtakes = 0;
    bool hold = false;
    std::vector<runtime::OneShot<bool>> held;
    // Must be the fence that the store checks, otherwise an overtake would not disturb the write.
    // WidgetRig's constructor sets it, and passGate dereferences it as soon as `overtakes` is
    // above zero.
    std::shared_ptr<Fence> fence;
    // Lets go the attempts held now but leaves `hold` as it is, so a later attempt is held again.
    // A test that expects another attempt to finish sets `hold` to false first.
    void releaseAll() {
        for (auto& release : held) (void)release.resume(true);
        held.clear();
    }
};
// Takes the gate by shared pointer, so a held attempt keeps it alive. The order matters: the
// attempt is counted before it can be held, so `attempts` already includes one that is still
// waiting.
runtime::Async<void> passGate(std::shared_ptr<AttemptGate> gate) {
    ++gate->attempts;
    if (gate->overtakes > 0) {
        --gate->overtakes;
        (void)gate->fence->advance();
    }
    if (gate->hold) {
        runtime::OneShot<bool> release;
        // The copy has to be stored before the wait begins; after it nobody could reach the
        // one-shot to resume it.
        gate->held.push_back(release);
        (void)co_await release.value();
    }
}

// The title "Planning" is what the write loop test looks for in the document's bytes, so the two
// have to change together.
settings::VelmoraNorvalisWidgetUpcomingRow upcomingRow() {
    return settings::VelmoraNorvalisWidgetUpcomingRow{"upcoming-1", "Planning", "2026-05-04T09:30:00.000Z",
                                                      "2026-05-04T10:00:00.000Z"};
}

overlay_presenting::UpcomingAutoRecordNotification notification() {
    overlay_presenting::UpcomingAutoRecordNotification n;
    n.occurrenceID = "occurrence-" + std::string(64, 'c');
    n.meetingID = "meeting-1";
    n.title = "Planning";
    n.startTime = "2026-05-04T09:30:00.000Z";
    n.endTime = "2026-05-04T10:00:00.000Z";
    return n;
}

// Sets the state alone and leaves the decision's other members at their defaults, as the tests
// here vary nothing else.
Decision decisionOf(OnboardingState state) {
    Decision decision;
    decision.state = state;
    return decision;
}

// One runtime with everything it touches. Member order is part of the design: the paths need the
// directory, and the store needs the executor, the fence and the overtake counter, so those are
// declared before it. `runtime` comes last and is therefore released first, while the things its
// collaborators point to still exist.
struct WidgetRig {
    testing::ManualExecutor actors;
    testing::ManualExecutor main;
    testing::TemporaryDirectory directory{"headless-widget"};
    std::string settingsPath = directory / "settings.json";
    std::string supportPath = directory / "support";
    std::string documentPath = supportPath + "/widget-snapshot-v1.json";
    std::shared_ptr<settings::VelmoraNorvalisSettingsStore> settings =
        std::make_shared<settings::VelmoraNorvalisSettingsStore>(settingsPath);
    // One fence for the store, the gate and the tests. Advancing it between a write's start and
    // its commit is what makes that write count as overtaken.
    std::shared_ptr<Fence> fence = std::make_shared<Fence>();
    std::shared_ptr<int> publicationOvertakes = std::make_shared<int>(0);
    std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> store =
        std::make_shared<settings::VelmoraNorvalisWidgetSnapshotStore>(
            actors.executor(), documentPath, fence, support::norvalis_private_filesystem::defaultFileManager(),
            [f = fence, o = publicationOvertakes] { return overtakeWhileScripted(f, o); });
    std::shared_ptr<TransitionLogger> logger = std::make_shared<TransitionLogger>();
    // Copied into each answer of the widget source, so rows added before a publication are the
    // ones it sees.
    headless::VelmoraNorvalisWidgetSnapshotSource source;
    int sourceCalls = 0;
    // The scope probe's answers in order (the last repeats).
    std::deque<ProbeResult> probeAnswers{ProbeResult{ProbeResult::scope{scopeOf('a').rawValue()}}};
    // While unset, the onboarding probe answers enabled.
    std::optional<Decision> onboardingAnswer;
    std::vector<bool> onboardingRequests;
    std::vector<Report> reports;
    // The calls reported through the pending-work observer, as text with their arguments, for
    // example "publishUpcomingAutoRecordNotifications(0,keep)". The tests compare this text
    // exactly.
    Strings work;
    // Grows in step with `sleepers`: entry i is the requested length of the sleep that sleepers[i]
    // ends. No real time passes.
    std::vector<std::uint64_t> sleeps;
    std::vector<runtime::OneShot<bool>> sleepers;
    std::shared_ptr<AttemptGate> gate = std::make_shared<AttemptGate>();
    std::shared_ptr<Runtime> runtime;

    WidgetRig() { gate->fence = fence; }
    // Ends the coroutines before the members they use go away. Shutdown is run to its end first;
    // then `hold` is cleared before the release, so that an attempt started meanwhile is not
    // caught again; then the sleepers are resumed, including those already released, and the last
    // run lets the woken tasks finish.
    ~WidgetRig() {
        if (runtime) runVoid(runtime->isolated([](Runtime& r) { return r.handoff().shutdown(); }));
        gate->hold = false;
        gate->releaseAll();
        for (auto& sleeper : sleepers) (void)sleeper.resume(false);
        actors.runUntilIdle();
    }

    // The lambdas capture this rig by address, so it must stay in place and outlive the runtime.
    // Tests may replace or remove single members of the returned set before they hand it to
    // start().
    Runtime::Collaborators collaborators() {
        Runtime::Collaborators c;
        c.settingsStore = settings;
        // The two probes disagree: this one says unavailable, the typed one says signed in as 'a'.
        // start() expects ready, so the fixture depends on the runtime going by the typed answer.
        c.auth.authStatusProbe = [] { return answerNow(Readiness::unavailable); };
        c.auth.typedAuthStatusProbe = [](bool) {
            return answerNow(
                Outcome{Outcome::authoritative{account_contract::AuthStatus{true, std::nullopt, scopeOf('a')}}});
        };
        c.diagnostics.logger = logger;
        c.diagnostics.failureReporter = [this](Failure failure, Runtime::Diagnostic diagnostic) {
            return recordReport(&reports, failure, std::move(diagnostic));
        };
        c.widget.widgetSnapshotStore = store;
        c.widget.widgetSource = [this] {
            ++sourceCalls;
            return answerNow(source);
        };
        c.noteDetail.noteDetailScopeProbe = [this] {
            // The last answer is never popped, so front() stays valid however often the probe is
            // asked. With {same, signedOut} the first call gives the scope of 'a' and later ones
            // give signed out. A test must not leave the deque empty.
            ProbeResult next = probeAnswers.front();
            if (probeAnswers.size() > 1) probeAnswers.pop_front();
            return answerNow(std::move(next));
        };
        c.hostedOnboardingProbe = [this](bool force) {
            onboardingRequests.push_back(force);
            return answerNow(onboardingAnswer.value_or(decisionOf(OnboardingState::enabled)));
        };
        c.widget.mandatoryWidgetClearAttemptHook = [g = gate] { return passGate(g); };
        // Serves the clear's retries too: their back-off waits show up in `sleeps`. Each call gets
        // a one-shot of its own, and heldSleep takes a copy, so growth of the vector does not
        // disturb a sleep under way.
        c.signinOutage.authRecoverySleep = [this](std::uint64_t nanoseconds) {
            sleeps.push_back(nanoseconds);
            sleepers.emplace_back();
            return heldSleep(sleepers.back());
        };
        return c;
    }

    // Built, signed in (readiness ready), with a widget session and the
    // widget bound to the scope of 'a'. `beforeProbe` runs once the runtime
    // exists (an account-scope cache is bound to it by then).
    void start(Runtime::Collaborators c, bool withSession = true, const std::function<void()>& beforeProbe = {}) {
        // Actor work goes to `actors`, which the helpers below run by hand. Nothing here runs
        // `main`, so whatever is posted there stays queued.
        Runtime::Placement placement{actors.executor(), main.executor(), [](auto, const auto&) {}, actors.executor()};
        runtime = std::make_shared<Runtime>(std::move(placement), std::move(c));
        // Installed before the first probe, so calls made during start() are recorded as well.
        // Tests that count calls or compare the whole list clear `work` first.
        runtime->setPendingWorkObserver([this](std::string call) { work.push_back(std::move(call)); });
        if (beforeProbe) beforeProbe();
        // This is the step that brings readiness to ready, as the next line checks. A cache
        // therefore has to be confirmed in `beforeProbe`, not after start().
        runVoid(runtime->isolated(&Runtime::resetStatsigNotice));
        ASSERT_EQ(internals(runtime).signinReadiness().authReadiness(), Readiness::ready);
        // Session and scope are put in place directly through the seam; no session is opened for
        // real. Without a session the runtime drops both publications and clears.
        if (withSession) Seam::setWidgetSessionEpoch(*runtime, "session-1");
        Seam::setWidgetScopeFingerprint(*runtime, scopeOf('a').rawValue());
    }
    void start() { start(collaborators()); }

    template <class T>
    T run(runtime::Async<T> body) {
        // Drains the executor and throws if the body still waits. A body that itself waits on a
        // held attempt or a held sleep cannot be run this way; one that only starts such work can.
        return headless_testing::runToEnd(actors, std::move(body));
    }
    void runVoid(runtime::Async<void> body) { headless_testing::runToEnd(actors, std::move(body)); }

    // Always publishes for 'a'. True does not mean that rows were written: it is also the answer
    // when there was nothing to write to and when failed writes turned into an error clear. False
    // means that the scope could not be proved or had changed. Without a decision the runtime asks
    // the onboarding probe itself when it needs one.
    bool publish(std::optional<Decision> decision = std::nullopt) {
        return run(Seam::publishWidgetSnapshot(runtime, scopeOf('a').rawValue(), std::move(decision)));
    }
    // Runs until idle, so on return the clear has been written, dropped, held at the gate or put
    // to sleep before a retry. The state before the first attempt cannot be seen through this
    // helper.
    void requestClear(WidgetState state, std::optional<std::uint64_t> episode = std::nullopt) {
        runVoid(Seam::requestMandatoryWidgetClear(runtime, state, episode));
    }
    // Wakes only the newest sleep and then drains, so one call stands for one elapsed wait and
    // whatever follows it, up to the next sleep. It asserts, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop with it.
    void releaseLatestSleep() {
        ASSERT_FALSE(sleepers.empty());
        (void)sleepers.back().resume(true);
        actors.runUntilIdle();
    }

    // The document's state word, none while there is no document.
    std::optional<std::string> documentState() const {
        // Call this only while the path is free or holds a document: parse() throws on anything
        // that is not JSON, and at() throws when there is no state.
        std::ifstream in(documentPath, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return nlohmann::json::parse(bytes.str()).at("state").get<std::string>();
    }
    // A missing document gives the empty string, in which a search finds nothing. A test that
    // wants a text to be absent has to check documentState() first.
    std::string documentBytes() const {
        std::ifstream in(documentPath, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // A directory where the document goes: every write fails there.
    void blockDestination() {
        // Creates the support directory on the way. Its mode would otherwise follow the umask; the
        // chmod limits it to the owner, leaving the directory at the document's path as the
        // obstacle.
        std::filesystem::create_directories(documentPath);
        ::chmod(supportPath.c_str(), 0700);
    }
    // Removes the empty directory at the document's path and keeps the support directory, so the
    // next write finds its place free.
    void unblockDestination() { std::filesystem::remove(documentPath); }

    long reportsOf(Failure failure) const {
        return std::ranges::count_if(reports, [failure](const Report& r) { return r.failure == failure; });
    }
    long countOf(const Strings& in, std::string_view value) const { return std::ranges::count(in, value); }
};

// What a clear reports while blockDestination() is in effect. The stage is the check of the
// destination, so the write is given up there and not at the rename.
Runtime::Diagnostic unsafeDestination() {
    return observability::CrashReportVelmoraNorvalisFailureDiagnostic{
        observability::failure_diagnostic::WidgetSnapshot{Stage::validateDestination, Category::unsafeStore}};
}

// ---- publication ------------------------------------------------------------

TEST(HeadlessWidgetPublication, TheWriteLoopCommitsWithinThreeWritesAndOtherwiseClearsToError) {
    struct Row {
        const char* name;
        int overtakes;
        bool withRows;
        std::string state;
        long publishReports;
        std::string transition;
    };
    // Two overtakes run the counter from 2 to 0 during the first two writes, and the third
    // commits. Three use up the whole loop: one publish report, then a clear to error, whose own
    // write succeeds because no overtakes are left.
    const Row rows[] = {
        {"committed at once", 0, true, "ready", 0, "widget/ready"},
        {"a recent recording alone is empty", 0, false, "empty", 0, "widget/empty"},
        {"two overtaken writes, then committed", 2, true, "ready", 0, "widget/ready"},
        {"three overtaken writes", 3, true, "error", 1, "widget/error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetRig rig;
        if (row.withRows) rig.source.upcoming.push_back(upcomingRow());
        // Present in each row, so the second row shows that a recent recording does not make the
        // document ready by itself.
        rig.source.recentRecording =
            settings::VelmoraNorvalisWidgetRecentRecording{"recording-1", std::nullopt, "note-1", "ready"};
        // The overtakes are scripted only after start(), so nothing that start() does can use them
        // up.
        ASSERT_NO_FATAL_FAILURE(rig.start());
        *rig.publicationOvertakes = row.overtakes;

        // True in the last row as well, where the publication failed and the clear took over.
        EXPECT_TRUE(rig.publish());
        rig.actors.runUntilIdle();
        // Zero proves that each scripted overtake met a write; otherwise a row could pass without
        // having been disturbed.
        EXPECT_EQ(*rig.publicationOvertakes, 0);
        EXPECT_EQ(rig.documentState(), row.state);
        EXPECT_EQ(rig.reportsOf(Failure::widgetSnapshotPublish), row.publishReports);
        EXPECT_EQ(rig.reportsOf(Failure::widgetSnapshotClear), 0);
        EXPECT_EQ(rig.countOf(rig.logger->lines, row.transition), 1) << ::testing::PrintToString(rig.logger->lines);
        if (row.state == "ready") {
            EXPECT_NE(rig.documentBytes().find("\"Planning\""), std::string::npos) << rig.documentBytes();
        }
        // The clear that replaced the failed publication is done.
        EXPECT_FALSE(Seam::mandatoryWidgetClearIntent(*rig.runtime).has_value());
        EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), std::nullopt);
    }
}

TEST(HeadlessWidgetPublication, WithTheAccountScopeCacheTheDocumentIsBoundToItsCurrentProjection) {
    for (const bool movedDuringSource : {false, true}) {
        SCOPED_TRACE(movedDuringSource ? "the cache's epoch moved while the rows were gathered" : "unchanged");
        WidgetRig rig;
        headless_testing::CacheRig cache;
        rig.source.upcoming.push_back(upcomingRow());
        auto c = rig.collaborators();
        c.auth.prewarmedAuthScope = cache.cache;
        // Replaces the rig's source with one that moves the cache's epoch during the call, after
        // the publication has begun and before its rows can be written.
        c.widget.widgetSource = [&rig, &cache, movedDuringSource] {
            ++rig.sourceCalls;
            if (movedDuringSource) (void)cache.cache->advanceManagedEpoch();
            return answerNow(rig.source);
        };
        ASSERT_NO_FATAL_FAILURE(rig.start(std::move(c), true, [&cache] { cache.confirmSignIn('a'); }));
        // confirmSignIn() asserts inside a callback, where a failure leaves only that function.
        // This check stops the test if the cache did not end up bound to 'a'.
        ASSERT_EQ(cache.cache->publishableScope(), scopeOf('a'));

        EXPECT_EQ(rig.publish(), !movedDuringSource);
        rig.actors.runUntilIdle();
        // One call in both cases: a publication whose epoch moved is given up, not started again
        // with fresh rows.
        EXPECT_EQ(rig.sourceCalls, 1);
        if (movedDuringSource) {
            // Compared with "ready" only, so both a missing document and a cleared one are
            // accepted.
            EXPECT_NE(rig.documentState(), "ready");
        } else {
            EXPECT_EQ(rig.documentState(), "ready");
        }
        EXPECT_TRUE(rig.reports.empty());
    }
}

TEST(HeadlessWidgetPublication, AFailingWriteIsReportedAndBecomesAnErrorClearThatRetries) {
    WidgetRig rig;
    rig.source.notes.push_back(
        settings::VelmoraNorvalisWidgetNoteRow{"note-1", "Retro", "2026-05-04T09:30:00.000Z", std::nullopt, "ready"});
    ASSERT_NO_FATAL_FAILURE(rig.start());
    rig.blockDestination();

    EXPECT_TRUE(rig.publish());
    rig.actors.runUntilIdle();
    // Two separate failures in order: the publication's write, then the write of the error clear
    // that replaced it.
    ASSERT_EQ(rig.reports.size(), 2u);
    EXPECT_EQ(rig.reports[0].failure, Failure::widgetSnapshotPublish);
    EXPECT_EQ(rig.reports[0].diagnostic, std::nullopt);
    // The clear's own write fails on the same destination.
    EXPECT_EQ(rig.reports[1].failure, Failure::widgetSnapshotClear);
    EXPECT_EQ(rig.reports[1].diagnostic, unsafeDestination());
    const auto pending = Seam::mandatoryWidgetClearIntent(*rig.runtime);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->state, WidgetState::error);
    // One quarter-second wait: the publication itself does not sleep, only the clear does after
    // its first failed attempt.
    EXPECT_EQ(rig.sleeps, (std::vector<std::uint64_t>{second / 4}));
    EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), "widget-clear-intent");

    // The destination has to be free before the sleep ends, because the retry writes as soon as it
    // wakes.
    rig.unblockDestination();
    rig.releaseLatestSleep();
    EXPECT_EQ(rig.documentState(), "error");
    EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), std::nullopt);
}

TEST(HeadlessWidgetPublication, NothingIsWrittenWithoutAStoreASessionOrASource) {
    struct Row {
        const char* name;
        bool store;
        bool session;
        bool source;
        bool disabledScope;
        // A requested clear is dropped at its first attempt.
        bool clearDropped;
    };
    // A clear needs the store and the session but neither the source nor an enabled scope, so only
    // the first two rows drop it.
    const Row rows[] = {
        {"no widget store", false, true, true, false, true},
        {"no widget session", true, false, true, false, true},
        {"no widget source", true, true, false, false, false},
        {"the widget scope is disabled", true, true, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetRig rig;
        rig.source.upcoming.push_back(upcomingRow());
        auto c = rig.collaborators();
        if (!row.store) c.widget.widgetSnapshotStore.reset();
        if (!row.source) c.widget.widgetSource = nullptr;
        ASSERT_NO_FATAL_FAILURE(rig.start(std::move(c), row.session));
        const std::string scope = row.disabledScope ? "__widget-disabled__" : scopeOf('a').rawValue();

        // Having nothing to write counts as success, not as a failed publication.
        EXPECT_TRUE(rig.run(Seam::publishWidgetSnapshot(rig.runtime, scope, std::nullopt)));
        EXPECT_EQ(rig.sourceCalls, 0);
        EXPECT_FALSE(std::filesystem::exists(rig.documentPath));

        if (!row.clearDropped) continue;
        rig.work.clear();
        rig.requestClear(WidgetState::needsSignIn);
        rig.actors.runUntilIdle();
        // Zero attempts: the intent is dropped before the hook is reached, so no failure is
        // reported and no retry is planned.
        EXPECT_EQ(rig.gate->attempts, 0);
        EXPECT_FALSE(std::filesystem::exists(rig.documentPath));
        EXPECT_FALSE(Seam::mandatoryWidgetClearIntent(*rig.runtime).has_value());
        EXPECT_FALSE(Seam::mandatoryWidgetClearTaskID(*rig.runtime).has_value());
        EXPECT_TRUE(rig.reports.empty());
        // The request still withdrew the reminders of the old scope.
        EXPECT_EQ(rig.countOf(rig.work, "publishUpcomingAutoRecordNotifications(0,keep)"), 1);
    }
}

TEST(HeadlessWidgetPublication, TheScopeIsProvedBeforeAndAfterTheSourceIsAsked) {
    const std::string other = scopeOf('b').rawValue();
    const ProbeResult same{ProbeResult::scope{scopeOf('a').rawValue()}};
    struct Row {
        const char* name;
        std::deque<ProbeResult> answers;
        int sourceCalls;
        // The account-scope loss the answer leads to, if any.
        std::optional<std::string> scopeLoss;
        bool accessRevoked;
    };
    // The first argument of applyAuthScopeLoss is true only for signed out; the last is the new
    // account's fingerprint, or nil when there is none or it does not parse. An indeterminate
    // answer is no scope loss, but it still withdraws access to private notes.
    const Row rows[] = {
        {"another account",
         {ProbeResult{ProbeResult::scope{other}}},
         0,
         "applyAuthScopeLoss(false,false," + other + ")",
         false},
        {"an account scope that is no fingerprint",
         {ProbeResult{ProbeResult::scope{"v1:nonsense"}}},
         0,
         "applyAuthScopeLoss(false,false,nil)",
         false},
        {"signed out", {ProbeResult{ProbeResult::signedOut{}}}, 0, "applyAuthScopeLoss(true,false,nil)", false},
        {"indeterminate", {ProbeResult{ProbeResult::indeterminate{}}}, 0, std::nullopt, true},
        {"signed out while the source was asked",
         {same, ProbeResult{ProbeResult::signedOut{}}},
         1,
         "applyAuthScopeLoss(true,false,nil)",
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetRig rig;
        rig.source.upcoming.push_back(upcomingRow());
        // The last row counts on start() asking for none of these answers: had it taken `same`,
        // the publication would meet signed out at once and the source would not be called.
        rig.probeAnswers = row.answers;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        // Access is switched on first, so that the check at the end sees it being revoked and not
        // merely never granted.
        internals(rig.runtime).privateNoteDetail().accessState()->setAvailability(true, std::nullopt);

        EXPECT_FALSE(rig.publish());
        rig.actors.runUntilIdle();
        EXPECT_EQ(rig.sourceCalls, row.sourceCalls);
        EXPECT_NE(rig.documentState(), "ready");
        const bool lost = std::ranges::any_of(
            rig.work, [](const std::string& call) { return call.starts_with("applyAuthScopeLoss("); });
        if (row.scopeLoss) {
            EXPECT_EQ(rig.countOf(rig.work, *row.scopeLoss), 1) << ::testing::PrintToString(rig.work);
        } else {
            EXPECT_FALSE(lost);
        }
        if (row.accessRevoked) {
            EXPECT_FALSE(internals(rig.runtime).privateNoteDetail().accessState()->currentAccess().available);
        }
    }
}

TEST(HeadlessWidgetPublication, TheRemindersThatCameWithTheRowsAreHandedOnOnlyWhenAllowed) {
    const std::string none = "publishUpcomingAutoRecordNotifications(0,keep)";
    const std::string one = "publishUpcomingAutoRecordNotifications(1,keep)";
    struct Row {
        const char* name;
        bool remindersOn;
        std::optional<Decision> decision;
        std::optional<Decision> probed;  // the onboarding probe's answer when it is asked
        int notifications;
        Strings handedOn;
        Strings probeRequests;
    };
    // A refusal hands on an empty list, which withdraws the reminders shown. Being allowed with
    // nothing upcoming hands on nothing at all, so those reminders stay.
    const Row rows[] = {
        {"calendar reminders off", false, std::nullopt, std::nullopt, 1, {none}, {}},
        {"allowed", true, decisionOf(OnboardingState::enabled), std::nullopt, 1, {one}, {}},
        {"allowed, nothing upcoming: the reminders shown stay",
         true,
         decisionOf(OnboardingState::enabled),
         std::nullopt,
         0,
         {},
         {}},
        {"onboarding not enabled", true, decisionOf(OnboardingState::disabled), std::nullopt, 1, {none}, {}},
        {"no decision: a fresh one is asked for",
         true,
         std::nullopt,
         decisionOf(OnboardingState::unavailable),
         1,
         {none},
         {"force"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetRig rig;
        rig.source.upcoming.push_back(upcomingRow());
        for (int i = 0; i < row.notifications; ++i)
            rig.source.upcomingAutoRecordNotifications.push_back(notification());
        rig.onboardingAnswer = row.probed;
        settings::VelmoraNorvalisSettingsPatch patch;
        patch.calendarReminderEnabled = row.remindersOn;
        // Written to the real settings file before the runtime exists, so the runtime reads the
        // reminder switch from there.
        ASSERT_TRUE(rig.settings->apply(patch, std::nullopt, std::nullopt, std::nullopt, {}).has_value());
        ASSERT_NO_FATAL_FAILURE(rig.start());
        // start() may have handed on reminders or asked the onboarding probe; from here on only
        // the publication's own calls count.
        rig.work.clear();
        rig.onboardingRequests.clear();

        EXPECT_TRUE(rig.publish(row.decision));
        Strings handedOn;
        for (const auto& call : rig.work) {
            if (call.starts_with("publishUpcomingAutoRecordNotifications(")) handedOn.push_back(call);
        }
        EXPECT_EQ(handedOn, row.handedOn);
        Strings probeRequests;
        for (const bool force : rig.onboardingRequests) probeRequests.push_back(force ? "force" : "cached");
        EXPECT_EQ(probeRequests, row.probeRequests);
        // The rows are written whatever becomes of the reminders.
        EXPECT_EQ(rig.documentState(), "ready");
    }
}

// ---- the mandatory clear ----------------------------------------------------

TEST(HeadlessWidgetClear, AnEqualRequestChangesNothingWhilePendingOrBeingWritten) {
    for (const bool whileWritten : {false, true}) {
        SCOPED_TRACE(whileWritten ? "while its write is under way" : "before its first attempt");
        WidgetRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        const std::uint64_t before = rig.fence->current();
        if (whileWritten) {
            rig.gate->hold = true;
            rig.requestClear(WidgetState::needsSignIn);
            ASSERT_EQ(rig.gate->held.size(), 1u);
            // The first attempt is still held at the hook, before its write, when this equal
            // request arrives.
            rig.requestClear(WidgetState::needsSignIn);
            EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), "widget-clear-intent");
            rig.gate->hold = false;
            rig.gate->releaseAll();
        } else {
            // Both requests are made inside one task, because requestClear() would drain the
            // executor and let the first attempt run before the second request.
            runtime::spawn(rig.runtime->executor(),
                           Seam::requestMandatoryWidgetClearTwice(rig.runtime, WidgetState::needsSignIn));
        }
        rig.actors.runUntilIdle();
        // Two requests, one step of the fence: the equal one does not invalidate the write already
        // planned or under way.
        EXPECT_EQ(rig.fence->current(), before + 1);
        EXPECT_EQ(rig.gate->attempts, 1);
        EXPECT_EQ(rig.documentState(), "needs-sign-in");
        // The document carries no rows and no time.
        EXPECT_EQ(rig.documentBytes().find("generatedAt"), std::string::npos);
        // Each request is logged, even the one that changes nothing.
        EXPECT_EQ(rig.countOf(rig.logger->lines, "widget/needs-sign-in"), 2);
        EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), std::nullopt);
    }
}

TEST(HeadlessWidgetClear, SignInOutranksErrorAndCutsTheWaitingRetryShort) {
    struct Row {
        const char* name;
        WidgetState pending;
        WidgetState requested;
        bool writtenAtOnce;
    };
    const Row rows[] = {
        {"error pending, sign-in requested", WidgetState::error, WidgetState::needsSignIn, true},
        {"sign-in pending, error requested", WidgetState::needsSignIn, WidgetState::error, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        // Makes the first attempt fail, so that the intent is pending in a retry sleep when the
        // second request arrives.
        rig.blockDestination();
        rig.requestClear(row.pending);
        ASSERT_EQ(rig.sleeps.size(), 1u);
        rig.unblockDestination();

        rig.requestClear(row.requested);
        const auto pending = Seam::mandatoryWidgetClearIntent(*rig.runtime);
        if (row.writtenAtOnce) {
            EXPECT_FALSE(pending.has_value());
            EXPECT_EQ(rig.documentState(), "needs-sign-in");
            // The retry ran without a new wait.
            EXPECT_EQ(rig.sleeps.size(), 1u);
        } else {
            ASSERT_TRUE(pending.has_value());
            EXPECT_EQ(pending->state, WidgetState::needsSignIn);
            EXPECT_EQ(rig.documentState(), std::nullopt);
            // The wait was not cut short; the intent it woke for had moved
            // onto new generations, so it waits once more before writing.
            ASSERT_NO_FATAL_FAILURE(rig.releaseLatestSleep());
            EXPECT_EQ(rig.documentState(), std::nullopt);
            ASSERT_EQ(rig.sleeps.size(), 2u);
            ASSERT_NO_FATAL_FAILURE(rig.releaseLatestSleep());
            EXPECT_EQ(rig.documentState(), "needs-sign-in");
        }
        // One failed attempt and one that wrote, in both rows. In the second row the first wake
        // does not reach the hook, since it finds the generations moved and goes back to sleep.
        EXPECT_EQ(rig.gate->attempts, 2);
        EXPECT_EQ(rig.reportsOf(Failure::widgetSnapshotClear), 1);
    }
}

TEST(HeadlessWidgetClear, FailedWritesBackOffAndAreReportedOncePerRunOfFailures) {
    WidgetRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    rig.blockDestination();
    rig.requestClear(WidgetState::needsSignIn);
    // Four releases after the request's own attempt make five attempts, each followed by a sleep.
    for (int retry = 0; retry < 4; ++retry) ASSERT_NO_FATAL_FAILURE(rig.releaseLatestSleep());
    EXPECT_EQ(rig.gate->attempts, 5);
    // The waits are 0.25, 1, 5 and then 30 seconds, and they stay at 30 however many failures
    // follow.
    EXPECT_EQ(rig.sleeps, (std::vector<std::uint64_t>{second / 4, second, 5 * second, 30 * second, 30 * second}));
    ASSERT_EQ(rig.reports.size(), 1u);
    EXPECT_EQ(rig.reports[0].failure, Failure::widgetSnapshotClear);
    EXPECT_EQ(rig.reports[0].diagnostic, unsafeDestination());
    EXPECT_TRUE(Seam::widgetClearFailureReported(*rig.runtime));

    rig.unblockDestination();
    ASSERT_NO_FATAL_FAILURE(rig.releaseLatestSleep());
    EXPECT_EQ(rig.documentState(), "needs-sign-in");
    // Success resets the flag, so the next run of failures is reported again.
    EXPECT_FALSE(Seam::widgetClearFailureReported(*rig.runtime));
    EXPECT_FALSE(Seam::mandatoryWidgetClearTaskID(*rig.runtime).has_value());

    // The committed document re-armed the report.
    std::filesystem::remove(rig.documentPath);
    // The committed document had to be removed first: a directory cannot be created where a file
    // stands.
    rig.blockDestination();
    rig.requestClear(WidgetState::error);
    EXPECT_EQ(rig.reportsOf(Failure::widgetSnapshotClear), 2);
}

TEST(HeadlessWidgetClear, AnOvertakenClearWriteIsRetriedSoonWithoutAReport) {
    WidgetRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    // The first two attempts are overtaken and the third commits, which gives three attempts and
    // two sleeps. Unlike failed writes, the second wait is no longer than the first.
    rig.gate->overtakes = 2;
    rig.requestClear(WidgetState::error);
    ASSERT_NO_FATAL_FAILURE(rig.releaseLatestSleep());
    ASSERT_NO_FATAL_FAILURE(rig.releaseLatestSleep());
    EXPECT_EQ(rig.sleeps, (std::vector<std::uint64_t>{second / 4, second / 4}));
    EXPECT_EQ(rig.gate->attempts, 3);
    EXPECT_EQ(rig.documentState(), "error");
    EXPECT_TRUE(rig.reports.empty());
}

TEST(HeadlessWidgetClear, StaleClearsAreDroppedBeforeTheirWrite) {
    struct Row {
        const char* name;
        void (*change)(WidgetRig&);
    };
    const Row rows[] = {
        {"the outage episode closed", [](WidgetRig& rig) { rig.runVoid(Seam::resetAuthRecovery(rig.runtime)); }},
        {"cancelled", [](WidgetRig& rig) { rig.runVoid(Seam::cancelMandatoryWidgetClear(rig.runtime)); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WidgetRig rig;
        ASSERT_NO_FATAL_FAILURE(rig.start());
        rig.runVoid(Seam::openAuthUnavailableEpisode(rig.runtime));
        ASSERT_TRUE(internals(rig.runtime).signinOutage().authUnavailableEpisodeOpen());
        rig.gate->hold = true;
        // Ties the clear to the episode now open. The first row closes that episode, which makes
        // this request stale; the second cancels the clear outright.
        rig.requestClear(WidgetState::error, internals(rig.runtime).signinOutage().authRecoveryEpisode());
        ASSERT_EQ(rig.gate->held.size(), 1u);

        row.change(rig);
        // A write under way keeps the task's identity until it returns.
        EXPECT_TRUE(Seam::mandatoryWidgetClearTaskID(*rig.runtime).has_value());
        // `hold` is still set, so an attempt started after this one would be counted and then
        // held. The single attempt checked at the end shows that none was.
        rig.gate->releaseAll();
        rig.actors.runUntilIdle();
        EXPECT_EQ(rig.documentState(), std::nullopt);
        EXPECT_FALSE(Seam::mandatoryWidgetClearIntent(*rig.runtime).has_value());
        EXPECT_FALSE(Seam::mandatoryWidgetClearTaskID(*rig.runtime).has_value());
        EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), std::nullopt);
        EXPECT_EQ(rig.gate->attempts, 1);
    }
}

TEST(HeadlessWidgetClear, AClearRequestedWhileACancelledWriteEndsIsStillWritten) {
    WidgetRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    rig.gate->hold = true;
    rig.requestClear(WidgetState::needsSignIn);
    ASSERT_EQ(rig.gate->held.size(), 1u);
    rig.runVoid(Seam::cancelMandatoryWidgetClear(rig.runtime));
    // The same clear again: the cancelled write does not stand for it.
    rig.requestClear(WidgetState::needsSignIn);
    // Cleared before the release, or the second attempt would be held as well and its document
    // would never appear.
    rig.gate->hold = false;
    rig.gate->releaseAll();
    rig.actors.runUntilIdle();
    // One attempt belongs to the cancelled clear and one to the new request, which had to wait
    // until the held write returned.
    EXPECT_EQ(rig.gate->attempts, 2);
    EXPECT_EQ(rig.documentState(), "needs-sign-in");
    EXPECT_EQ(rig.runtime->handoff().updateHandoffBlocker(), std::nullopt);
}

TEST(HeadlessWidgetClear, AScopeWithdrawalUnbindsTheWidgetAndClearsIt) {
    WidgetRig rig;
    ASSERT_NO_FATAL_FAILURE(rig.start());
    const std::uint64_t generation = internals(rig.runtime).widgetGeneration();
    rig.runVoid(Seam::clearWidgetForScopeWithdrawal(rig.runtime, WidgetState::needsSignIn));
    rig.actors.runUntilIdle();
    EXPECT_FALSE(internals(rig.runtime).widgetScopeFingerprint().has_value());
    // The widget generation moves by exactly one, so work begun under the old scope no longer
    // matches it.
    EXPECT_EQ(internals(rig.runtime).widgetGeneration(), generation + 1);
    EXPECT_EQ(rig.documentState(), "needs-sign-in");
}

}  // namespace norvalis::app::headless::headless_widget_publication_test
