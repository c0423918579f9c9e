/*
 * Tests what the headless side publishes: sync results and their words, the lease on note-detail
 * access, and the companion projection built from a snapshot. Published documents are mostly
 * compared as dumped text, which fixes key order, nulls and spelling along with the values. The
 * access tests use a rig whose clock is a number they set themselves, and they follow a revision
 * counter that rises by one when access is granted, revoked or expires. One test uses real
 * threads, to show what happens while the access is held.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/settings/note_detail_access.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::settings {

using support::rawValue;

namespace {

using Sync = recording_contract::RecordingHeadlessSyncStatus;
using Phase = VelmoraNorvalisCalendarSyncPhase;

// The rig's clock counts nanoseconds; deadlines are written as multiples of this.
constexpr std::uint64_t second = 1'000'000'000;

// ---- sync vocabulary ----

TEST(HeadlessSyncVocabulary, SafeStatusRaisesNegativesAndDropsRefreshing) {
    struct Case {
        VelmoraNorvalisCalendarSyncStatus status;
        VelmoraNorvalisCalendarSyncSafeStatus expected;
    };
    // The status lists nine values and the safe form eight, because the first flag, refreshing,
    // has no place there. Each number is raised to zero by itself: in the first row -3, 2 and -1
    // become 0, 2 and 0.
    const Case cases[] = {
        {{Phase::ready, true, true, -3, 2, -1, 1700000000000, false, true},
         {"ready", true, 0, 2, 0, 1700000000000, false, true}},
        {{Phase::retainedLastGood, false, false, 7, -8, 5, -9, true, false},
         {"retained-last-good", false, 7, 0, 5, 0, true, false}},
        {{Phase::authUnavailable, false, false, 0, 0, 0, 0, false, false},
         {"auth-unavailable", false, 0, 0, 0, 0, false, false}},
    };
    for (const auto& c : cases) {
        const auto safe = VelmoraNorvalisCalendarSyncSafeStatus::from(c.status);
        EXPECT_EQ(safe, c.expected) << c.expected.phase;
    }
    const auto dictionary = VelmoraNorvalisCalendarSyncSafeStatus::from(cases[0].status).dictionary();
    EXPECT_EQ(dictionary.dump(),
              R"({"phase":"ready","connected":true,"eventCount":0,"skippedEventCount":2,"lastAttemptAtMs":0,)"
              R"("lastSuccessfulSyncAtMs":1700000000000,"retainedLastGood":false,"scopeBound":true})");
}

// The placeholder message stands for a result that could not be verified; the calendar's phase
// then decides the state, and the message is rebuilt from that state.
TEST(HeadlessSyncVocabulary, NormalizedReplacesOnlyTheCannotVerifyPlaceholder) {
    // Looked up rather than spelled out, so the test keeps matching if the text is reworded.
    const std::string cannotVerify = support::norvalis_l10n::string("native.setup.cannot_verify_enabled");
    // Given to each result so that its absence afterwards shows that normalizing removed it.
    const VelmoraNorvalisLegacyMarkdownSyncStatus markdown{
        VelmoraNorvalisLegacyMarkdownSyncPhase::synced, 1, 2, 3, 4, "m"};
    auto calendarIn = [](std::string phase) {
        VelmoraNorvalisCalendarSyncSafeStatus status;
        status.phase = std::move(phase);
        return status;
    };
    struct Case {
        std::string message;
        std::optional<VelmoraNorvalisCalendarSyncSafeStatus> calendar;
        Sync expected;
    };
    // Each phase leads to one outcome, and retained data still counts as completed. With no
    // calendar at all, nothing speaks against completion either.
    const Case cases[] = {
        {cannotVerify, calendarIn("retained-last-good"), Sync::completed},
        {cannotVerify, calendarIn("auth-unavailable"), Sync::needsSignIn},
        {cannotVerify, calendarIn("unavailable"), Sync::needsAttention},
        {cannotVerify, calendarIn("ready"), Sync::completed},
        {cannotVerify, std::nullopt, Sync::completed},
    };
    for (const auto& c : cases) {
        // The state starts as syncing, which no row expects, so a matching state can only come
        // from the normalization.
        const VelmoraNorvalisHeadlessSyncResult result{Sync::syncing, c.message, c.calendar, markdown};
        const auto normalized = result.normalized();
        EXPECT_EQ(normalized.state, c.expected) << rawValue(c.expected);
        EXPECT_EQ(normalized.message, VelmoraNorvalisHeadlessSyncResult::localizedMessage(c.expected));
        EXPECT_EQ(normalized.calendar, c.calendar);
        EXPECT_FALSE(normalized.markdown.has_value());
    }
    EXPECT_EQ(VelmoraNorvalisHeadlessSyncResult::localizedMessage(Sync::completed), "Meetings are up to date.");
    EXPECT_EQ(VelmoraNorvalisHeadlessSyncResult::localizedMessage(Sync::needsSignIn), "Sign in to sync meetings");

    // Any other message comes back unchanged, markdown included.
    const VelmoraNorvalisHeadlessSyncResult other{Sync::queued, "something else", calendarIn("unavailable"), markdown};
    // The calendar is unavailable here, which would mean needsAttention under the placeholder
    // message; with another message the queued state stays.
    EXPECT_EQ(other.normalized(), other);
}

// The markdown key remains in the document but is null even when the result holds a markdown
// status, so the set of keys does not depend on the result.
TEST(HeadlessSyncVocabulary, DictionaryNeverPublishesMarkdown) {
    VelmoraNorvalisCalendarSyncSafeStatus calendar;
    calendar.phase = "idle";
    const VelmoraNorvalisHeadlessSyncResult withBoth{Sync::notImplemented, "m", calendar,
                                                     VelmoraNorvalisLegacyMarkdownSyncStatus{}};
    EXPECT_EQ(withBoth.dictionary().dump(),
              R"({"status":"not-implemented","message":"m","calendar":{"phase":"idle","connected":false,)"
              R"("eventCount":0,"skippedEventCount":0,"lastAttemptAtMs":0,"lastSuccessfulSyncAtMs":0,)"
              R"("retainedLastGood":false,"scopeBound":false},"markdown":null})");
    const auto& initial = VelmoraNorvalisHeadlessSyncResult::initial();
    EXPECT_EQ(initial.dictionary().dump(), R"({"status":"idle","message":"No sync requested.","calendar":null,)"
                                           R"("markdown":null})");
    // Equal addresses show that one shared object is returned by reference and not rebuilt on each
    // call.
    EXPECT_EQ(&initial, &VelmoraNorvalisHeadlessSyncResult::initial());
}

// The words are hyphenated and case-sensitive. The enumerator's own spelling, an underscore or a
// capital gives nullopt, not the nearest match.
TEST(HeadlessSyncVocabulary, WordsReadBackOnlyExactly) {
    EXPECT_EQ(support::enumFromRawValue<VelmoraNorvalisSyncEnqueueDisposition>("already-running"),
              VelmoraNorvalisSyncEnqueueDisposition::alreadyRunning);
    EXPECT_EQ(support::enumFromRawValue<VelmoraNorvalisSyncEnqueueDisposition>("alreadyRunning"), std::nullopt);
    EXPECT_EQ(support::enumFromRawValue<VelmoraNorvalisAuthReadiness>("signed-out"),
              VelmoraNorvalisAuthReadiness::signedOut);
    EXPECT_EQ(support::enumFromRawValue<VelmoraNorvalisAuthReadiness>("signed_out"), std::nullopt);
    EXPECT_EQ(support::enumFromRawValue<VelmoraNorvalisAuthReadiness>("Ready"), std::nullopt);
}

TEST(HeadlessSyncVocabulary, TransitionsKeepTheirOrderDomainAndWord) {
    using T = VelmoraNorvalisHeadlessTransition;
    // A row's position is the numeric value of its enumerator, so inserting or moving an
    // enumerator calls for the same change here.
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"auth", "checking"},   {"auth", "ready"},        {"auth", "signed-out"},    {"auth", "unavailable"},
        {"sync", "coalesced"},  {"sync", "disabled"},     {"sync", "needs-sign-in"}, {"sync", "needs-attention"},
        {"sync", "started"},    {"sync", "queued"},       {"sync", "completed"},     {"sync", "unavailable"},
        {"widget", "loading"},  {"widget", "ready"},      {"widget", "empty"},       {"widget", "needs-sign-in"},
        {"widget", "error"},    {"recurring", "started"}, {"recurring", "armed"},    {"recurring", "disabled"},
        {"recurring", "fired"}, {"recurring", "stopped"},
    };
    // Stops the build when the table and the count disagree, which also keeps the loop below from
    // reading past the table.
    static_assert(std::size(expected) == headlessTransitionCount);
    for (std::size_t i = 0; i < headlessTransitionCount; ++i) {
        const auto transition = static_cast<T>(i);
        EXPECT_EQ(domain(transition), expected[i].first) << i;
        EXPECT_EQ(phaseWord(transition), expected[i].second) << i;
    }
    // A word alone does not identify a transition: unavailable exists under both auth and sync, so
    // the domain has to go with it.
    EXPECT_EQ(phaseWord(T::authUnavailable), phaseWord(T::syncUnavailable));
    EXPECT_NE(domain(T::authUnavailable), domain(T::syncUnavailable));
}

// ---- note-detail access ----

// The state waits for its lock on a blocking-kind queue over `pool`: a
// runtime's blocking pool where a wait runs, a manual executor elsewhere.
struct AccessRig {
    // The default executor is never run in these tests, which is enough for those that do not wait
    // for the lock. A test that waits must pass a pool that runs.
    explicit AccessRig(boost::asio::any_io_executor pool = manualPool().executor())
        : state([this] { return now.load(); },
                runtime::SerialQueue("note-detail-snapshot", runtime::SerialQueue::Kind::blocking, std::move(pool))) {}
    // Shared by the rigs and, being a function-local static, alive longer than any rig in a test,
    // so the executor kept in a rig's queue stays usable.
    static testing::ManualExecutor& manualPool() {
        static testing::ManualExecutor pool;
        return pool;
    }
    // Declared before state because the state's clock reads it: members are built in this order
    // and destroyed in reverse. Starting at 1000 seconds leaves room for a deadline in the past
    // without going below zero.
    std::atomic<std::uint64_t> now{1000 * second};
    VelmoraNorvalisNoteDetailAccessState state;
    // A revision is the state's epoch, a dot and the counter. Tests take the epoch from the state
    // and expect only the counter, so the first grant is revision(1).
    std::string revision(std::uint64_t n) const { return state.epoch() + "." + std::to_string(n); }
};

// The counter runs 0 before any grant, 1 after the first, still 1 when extended, 2 on expiry, 3 on
// the second grant and 4 on its expiry.
TEST(NoteDetailAccess, LeaseGrantExtendExpire) {
    AccessRig rig;
    EXPECT_TRUE(std::regex_match(rig.state.epoch(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{false, rig.revision(0)}));

    // A copy of the starting time, because the clock moves on while the deadlines stay relative to
    // this instant.
    const std::uint64_t start = rig.now;
    rig.state.setAvailability(true, start + 10 * second);
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{true, rig.revision(1)}));

    // Extending is no new grant: the revision stays 1, so whoever holds it can go on using it.
    EXPECT_TRUE(rig.state.extendLease(true, rig.revision(1), start + 20 * second));
    // The timer of the earlier deadline finds an extended lease and leaves it.
    EXPECT_FALSE(rig.state.expireLease(start + 10 * second));
    // 15 seconds lie beyond the first deadline but before the second, so the answer shows which of
    // them counts.
    rig.now = start + 15 * second;
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{true, rig.revision(1)}));

    // Past the extended deadline: one expiry, counted once however often it is seen.
    rig.now = start + 21 * second;
    // No timer has ended the lease here; reading the access finds the deadline passed and ends it.
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{false, rig.revision(2)}));
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{false, rig.revision(2)}));
    // The timer of the extended deadline comes too late: the lease is already over and must not be
    // counted a second time.
    EXPECT_FALSE(rig.state.expireLease(start + 20 * second));

    // The exact deadline expires a lease through the timer.
    rig.state.setAvailability(true, start + 30 * second);
    // The clock still stands at 21 seconds, so it is the match with the current deadline, not the
    // time, that ends the lease here.
    EXPECT_TRUE(rig.state.expireLease(start + 30 * second));
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{false, rig.revision(4)}));
}

// Without a deadline there is no lease to run out: neither a read a million seconds later nor a
// timer call ends the access. Only the explicit revoke does, raising the counter to 2.
TEST(NoteDetailAccess, GrantAndRevokeWithoutDeadline) {
    AccessRig rig;
    rig.state.setAvailability(true, std::nullopt);
    EXPECT_EQ(rig.state.currentAccess().scopeRevision, rig.revision(1));
    rig.now += 1'000'000 * second;
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{true, rig.revision(1)}));
    EXPECT_FALSE(rig.state.expireLease(rig.now));
    rig.state.setAvailability(false, std::nullopt);
    EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{false, rig.revision(2)}));
}

TEST(NoteDetailAccess, ExtendRefusalsChangeNothing) {
    struct Case {
        const char* name;
        bool requested;
        bool staleRevision;
        // Signed, so that a row can put the deadline in the past.
        std::int64_t deadlineFromNowSeconds;
    };
    // Each row breaks one condition and keeps the others valid. The last shows that a new deadline
    // must lie strictly after the present: one equal to it is refused.
    const Case cases[] = {
        {"stale revision", true, true, 20},
        {"not requested", false, false, 20},
        {"deadline already past", true, false, -1},
        {"deadline is now", true, false, 0},
    };
    for (const auto& c : cases) {
        AccessRig rig;
        rig.state.setAvailability(true, rig.now + 10 * second);
        // The grant above made revision 1 current, so 0 is the one from before the grant.
        const auto revision = c.staleRevision ? rig.revision(0) : rig.revision(1);
        // Calculated with signed numbers because the offset can be negative: from 1000 seconds, -1
        // gives 999. Only the result goes back to the unsigned type.
        const auto deadline = static_cast<std::uint64_t>(static_cast<std::int64_t>(rig.now.load()) +
                                                         c.deadlineFromNowSeconds * static_cast<std::int64_t>(second));
        EXPECT_FALSE(rig.state.extendLease(c.requested, revision, deadline)) << c.name;
        // The old deadline still holds.
        rig.now += 10 * second;
        // The clock now equals the old deadline of 1010 seconds, so a lease is over at its
        // deadline and not just after it. Had a refused deadline of 1020 been stored, access would
        // still be available here.
        EXPECT_EQ(rig.state.currentAccess(), (VelmoraNorvalisNoteDetailAccessState::Access{false, rig.revision(2)}))
            << c.name;
    }
    // Nothing to extend while unavailable.
    AccessRig rig;
    // Revision 0 is current and the deadline lies ahead, which leaves the missing grant as the
    // only ground for refusal.
    EXPECT_FALSE(rig.state.extendLease(true, rig.revision(0), rig.now + 10 * second));
}

TEST(NoteDetailAccess, TryWithAccessAnswersBusyWhileHeldAndWaitingIsOffThread) {
    // Declared before the rig and thus destroyed after it, so the blocking pool outlives the queue
    // that uses it.
    runtime::Runtime runtime;
    AccessRig rig(runtime.blocking());
    rig.state.setAvailability(true, std::nullopt);
    // The rig owns the state, so the deleter does nothing; the pointer only provides the type that
    // the wait takes. It must not be used after the rig is gone.
    auto state = std::shared_ptr<VelmoraNorvalisNoteDetailAccessState>(&rig.state, [](auto*) {});

    // The two promises fix the order without sleeps: holding tells that the callback is inside the
    // access, and release lets it leave.
    std::promise<void> holding;
    std::promise<void> release;
    std::atomic<bool> released{false};
    std::thread holder([&] {
        const auto answer = state->tryWithAccess([&](bool available, const std::string& revision) {
            EXPECT_TRUE(available);
            EXPECT_EQ(revision, rig.revision(1));
            holding.set_value();
            release.get_future().wait();
            // Set while the access is still held, so whoever obtains it next is certain to see it.
            released = true;
            return true;
        });
        EXPECT_EQ(answer, std::optional<bool>(true));
    });
    // Without this wait the main thread could try first, get in and never meet a held access.
    holding.get_future().wait();

    bool ran = false;
    // The callback would return true, so nullopt cannot be its answer: it means the access was
    // busy and the callback was not called.
    EXPECT_EQ(state->tryWithAccess([&](bool, const std::string&) { return ran = true; }), std::nullopt);
    EXPECT_FALSE(ran);

    // The waiter resumes only after the holder is done.
    std::atomic<bool> sawReleased{false};
    // Needs a thread of its own: blockOn returns only when the coroutine ends, and that takes the
    // release further down. If this thread starts late, the flag is already set or the holder is
    // still inside, so the check does not depend on scheduling.
    auto waited = std::async(std::launch::async, [&] {
        // The coroutine receives what it uses as parameters, which are copied into its frame, so
        // it does not rely on captures of the closure.
        testing::blockOn(runtime.actors(),
                         [](std::shared_ptr<VelmoraNorvalisNoteDetailAccessState> s, std::atomic<bool>* releasedFlag,
                            std::atomic<bool>* seen) -> runtime::Async<void> {
                             co_await VelmoraNorvalisNoteDetailAccessState::waitForSnapshotAccess(s);
                             *seen = releasedFlag->load();
                         }(state, &released, &sawReleased));
    });
    // Must come before the join, because the holder waits for it inside the callback and would
    // otherwise never finish.
    release.set_value();
    holder.join();
    waited.get();
    EXPECT_TRUE(sawReleased);
    // The access is free again and the callback's own answer comes through, wrapped in the
    // optional.
    EXPECT_EQ(state->tryWithAccess([](bool available, const std::string&) { return available; }),
              std::optional<bool>(true));
}

// The function only shapes its two arguments, so the revision can be made-up text and no state is
// needed.
TEST(NoteDetailAccess, ProjectionHoldsExactlyTwoKeys) {
    EXPECT_EQ(VelmoraNorvalisNoteDetailAccessState::projection(true, "e.3").dump(),
              R"({"available":true,"scopeRevision":"e.3"})");
}

// ---- companion projection ----

VelmoraNorvalisHeadlessSnapshot readySnapshot() {
    // A base with everything available and authorized, from which a test switches off one
    // condition at a time. Fields not set here, such as the reminder flag and the sync result,
    // keep their defaults and appear that way in the projection.
    VelmoraNorvalisHeadlessSnapshot snapshot;
    snapshot.settings.localCalendarSyncEnabled = true;
    snapshot.settings.syncIntervalMinutes = 45;
    snapshot.settings.soundEffectsEnabled = false;
    snapshot.settingsAvailable = true;
    snapshot.authReadiness = VelmoraNorvalisAuthReadiness::ready;
    snapshot.localCalendarOwnerAuthorized = true;
    snapshot.localCalendarPermissionStatus = "authorized";
    snapshot.localCalendarReadAttempted = true;
    snapshot.localCalendarEventCount = 4;
    snapshot.syncAttemptID = "attempt-1";
    snapshot.lastSyncRequestedAt = "2026-05-04T08:00:00.000Z";
    snapshot.projectionMarker = "NS.7";
    snapshot.statsigNoticeObject = support::OrderedJSON::object({{"status", "ready"}});
    return snapshot;
}

// Compares the whole document as one text, so an added, renamed or reordered key fails here even
// if no other test looks at it.
TEST(HeadlessCompanionProjection, ReadySnapshot) {
    const auto projection = readySnapshot().companionProjection();
    EXPECT_EQ(projection.dump(),
              R"({"settings":{"schemaVersion":1,"available":true,"calendarReminderEnabled":true,)"
              R"("soundEffectsEnabled":false,"localCalendarSyncEnabled":true,"localCalendarOwnerAuthorized":true,)"
              R"("localCalendarPermissionStatus":"authorized","localCalendarProvider":"eventkit",)"
              R"("localCalendarReadAttempted":true,"localCalendarEventCount":4,"syncIntervalMinutes":45,)"
              R"("syncIntervalBoundsMinutes":{"minimum":5,"maximum":1440}},)"
              R"("policy":{"status":"ready"},)"
              R"("headless":{"status":"ready","auth":{"status":"ready","canUpload":true},)"
              R"("sync":{"status":"idle","message":"No sync requested.","calendar":null,"markdown":null,)"
              R"("attemptId":"attempt-1","lastRequestedAt":"2026-05-04T08:00:00.000Z",)"
              R"("calendarImplementation":"ready","markdownImplementation":"ready"},)"
              R"("capabilities":["headless.settings.v1","headless.sync-hook.v1","headless.sync-attempt-id.v1",)"
              R"("headless.statsig-notice.v1","auth.vexil-readiness.v1","norvalis.calendar-sync.v1",)"
              R"("home.cache.v1","home.cache.refresh.v1"],"_projectionRevision":"NS.7"}})");
}

TEST(HeadlessCompanionProjection, DerivedFlagsAndStatuses) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing, and it lets each
        // row state its one change in place.
        void (*change)(VelmoraNorvalisHeadlessSnapshot&);
        bool syncEnabled;
        bool ownerAuthorized;
        bool readAttempted;
        std::int64_t eventCount;
        const char* headlessStatus;
        const char* authStatus;
        bool canUpload;
    };
    // Unavailable settings, a missing owner authorization or sync switched off each clear the sync
    // flag, the owner flag, the read flag and the count. A denied permission clears the same
    // except the sync flag. A read that was not attempted clears only its own flag, and the count
    // of 4 stays. The sign-in state affects nothing but the auth status and the right to upload.
    const Case cases[] = {
        {"permission not authorized", [](auto& s) { s.localCalendarPermissionStatus = "denied"; }, true, false, false,
         0, "ready", "ready", true},
        {"settings unavailable", [](auto& s) { s.settingsAvailable = false; }, false, false, false, 0,
         "settings-unavailable", "ready", true},
        {"owner not authorized", [](auto& s) { s.localCalendarOwnerAuthorized = false; }, false, false, false, 0,
         "ready", "ready", true},
        {"sync off in settings", [](auto& s) { s.settings.localCalendarSyncEnabled = false; }, false, false, false, 0,
         "ready", "ready", true},
        {"read not attempted", [](auto& s) { s.localCalendarReadAttempted = false; }, true, true, false, 4, "ready",
         "ready", true},
        {"signed out", [](auto& s) { s.authReadiness = VelmoraNorvalisAuthReadiness::signedOut; }, true, true, true, 4,
         "ready", "signed-out", false},
        {"checking", [](auto& s) { s.authReadiness = VelmoraNorvalisAuthReadiness::checking; }, true, true, true, 4,
         "ready", "checking", false},
    };
    for (const auto& c : cases) {
        auto snapshot = readySnapshot();
        c.change(snapshot);
        const auto p = snapshot.companionProjection();
        const auto& settings = p.at("settings");
        // The number of keys is the same in each row, because blocked values are published as
        // false or 0 instead of being left out.
        EXPECT_EQ(settings.size(), 12u) << c.name;
        EXPECT_EQ(settings.at("localCalendarSyncEnabled"), c.syncEnabled) << c.name;
        EXPECT_EQ(settings.at("localCalendarOwnerAuthorized"), c.ownerAuthorized) << c.name;
        EXPECT_EQ(settings.at("localCalendarReadAttempted"), c.readAttempted) << c.name;
        EXPECT_EQ(settings.at("localCalendarEventCount"), c.eventCount) << c.name;
        EXPECT_EQ(settings.at("available"), snapshot.settingsAvailable) << c.name;
        EXPECT_EQ(p.at("headless").at("status"), c.headlessStatus) << c.name;
        // Compared as text, so the auth object must hold exactly these two keys in this order.
        EXPECT_EQ(p.at("headless").at("auth").dump(), std::string(R"({"status":")") + c.authStatus +
                                                          R"(","canUpload":)" + (c.canUpload ? "true" : "false") + "}")
            << c.name;
        EXPECT_EQ(p.size(), 3u) << c.name;
    }
}

// Starts from a default snapshot with only a sync result added. Missing optionals keep their keys
// and become null, and the markdown status given here is published as null too, while the calendar
// passes through.
TEST(HeadlessCompanionProjection, AbsentOptionalsAreNull) {
    VelmoraNorvalisHeadlessSnapshot snapshot;
    VelmoraNorvalisCalendarSyncSafeStatus calendar;
    calendar.phase = "ready";
    snapshot.syncResult = {Sync::completed, "done", calendar, VelmoraNorvalisLegacyMarkdownSyncStatus{}};
    const auto p = snapshot.companionProjection();
    const auto& sync = p.at("headless").at("sync");
    EXPECT_TRUE(sync.at("attemptId").is_null());
    EXPECT_TRUE(sync.at("lastRequestedAt").is_null());
    EXPECT_TRUE(sync.at("markdown").is_null());
    EXPECT_EQ(sync.at("calendar").at("phase"), "ready");
    EXPECT_EQ(sync.at("status"), "completed");
    EXPECT_TRUE(p.at("headless").at("_projectionRevision").is_null());
    // The policy differs from the optionals above: without a notice it is an empty object, not
    // null.
    EXPECT_EQ(p.at("policy").dump(), "{}");
}

}  // namespace
}  // namespace norvalis::app::settings
