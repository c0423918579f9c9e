// The capture service's side of storage recovery with the real core on
// private storage: the message after a failed open, the SQLite-blocked state,
// the core's storage-recovery offer and its admission token, the dismissal
// and the reset, which runs off the actor while the service keeps answering.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_service_parts.hpp"
#include "capture_service_peers.hpp"
#include "capture_service_test_access.hpp"
#include "norvalis/app/capture_service/capture_storage_recovery.hpp"
#include "norvalis/app/capture_service/capture_update_handoff.hpp"
#include "norvalis/app/support/localized_texts.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service {
namespace {

using capture_service::peers::CaptureServiceCorePeers;
using core_bridge::velmora_norvalis_core_bridge::BridgeError;

// Runs the storage-recovery operations of the capture service from the test thread and compares
// what they answer with the message, reset token and in-flight flag they leave behind. A call
// passes through isolated onto the service's actor, and peers.on waits for its result, so a later
// read sees the effects of the earlier call. Tests that need a working core attach the runtime
// first and then complete start-up recovery. Two tests hold a reset open by blocking its hook on a
// promise, so the promise must be fulfilled before the reset's result is awaited.
capture_state::CaptureStartContext pendingStartContext() {
    capture_state::CaptureStartContext context;
    context.meetingID = "meeting-1";
    context.title = "Weekly sync";
    return context;
}

TEST(CaptureServiceStorageRecovery, AnIncompleteStorageIsShownOnlyBeforeTheCoreIsReady) {
    // A case either sets the start-up gate by hand or attaches a real core, never both. An empty
    // gate is what selects the attached core, which is why the field is optional rather than
    // having a fourth enum value.
    struct Case {
        const char* name;
        std::optional<recording_contract::RecordingStartupRecovery> gate;  // none: a core is attached
        bool shown;
    };
    const Case cases[] = {
        {"recovering", recording_contract::RecordingStartupRecovery::recovering, true},
        {"blocked", recording_contract::RecordingStartupRecovery::blocked, true},
        {"ready", recording_contract::RecordingStartupRecovery::ready, false},
        {"a core is attached", std::nullopt, false},
    };
    // Peers and service are built anew for each case, so a message shown in one case cannot be
    // mistaken for the result of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto service = peers.service();
        std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime;
        if (c.gate) {
            const capture_state::CaptureStartupRecoveryState gate{*c.gate, std::nullopt};
            peers.on(service->isolated([gate](CaptureService& s) { s.storageRecovery().setStartupRecovery(gate); }));
        } else {
            runtime = peers.openRuntime();
            ASSERT_TRUE(runtime);
            ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        }
        // Read after the gate or the core is in place, because either step may set a message of
        // its own. The cases that expect no new message then compare with this text instead of
        // assuming it is empty.
        const std::string before = peers.on(service->isolated(&CaptureService::message));
        peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::markStorageRecoveryIncomplete)));
        EXPECT_EQ(peers.on(service->isolated(&CaptureService::message)),
                  c.shown ? support::norvalis_l10n::string("storage_recovery.incomplete") : before);
        // The gate cases never open a runtime, so the pointer is still null there.
        if (runtime) runtime->close();
    }
}

TEST(CaptureServiceStorageRecovery, StartupIsBlockedBySQLiteOnlyWhileARetryIsAllowed) {
    struct Case {
        const char* name;
        bool blockedCompletion;  // start-up recovery completed without a core
        bool bootstrapFailed;
        std::int64_t permissionRequests;
        // This one flag decides three expectations below: whether start-up counts as blocked,
        // whether the first retry returns a value, and whether the hand-off is claimed afterwards.
        bool blocked;
    };
    // The last three rows each change one input of the first row, so each shows that a single
    // missing condition is enough to unblock. With a completed start-up and a recorded failure,
    // for instance, one running permission request turns the answer from true to false.
    const Case cases[] = {
        {"failed bootstrap after a blocked start-up", true, true, 0, true},
        {"a permission request is running", true, true, 1, false},
        {"no bootstrap failure", true, false, 0, false},
        {"still recovering", false, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto service = peers.service();
        // Skipping this call leaves start-up recovery unfinished, which is the state the "still
        // recovering" row needs. The failure recorded next must not count as a block until
        // recovery has completed.
        if (c.blockedCompletion)
            peers.on(service->isolated(
                onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false));
        if (c.bootstrapFailed)
            peers.on(
                service->isolated([](CaptureService& s) { s.parts().recovery.recordSQLiteTerminalFailure(false); }));
        // Set in each case, zero included, and before the first question, since the block is
        // judged by the count at the time of asking.
        peers.on(service->isolated(&capture_service::TestAccess::setPermissionRequestsInFlight, c.permissionRequests));
        // Asked before the retry, because a successful retry claims the hand-off and so changes
        // the state that is being judged.
        EXPECT_EQ(peers.on(service->isolated(onFace(&CaptureService::storageRecovery,
                                                    &CaptureStorageRecovery::isStartupBlockedBySQLiteFailure))),
                  c.blocked);
        // Blocked, the retry is a restart: the service claims the hand-off
        // and starts shutting down; otherwise nothing is claimed.
        const auto retried = peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::retryAfterSQLiteFailure)));
        EXPECT_EQ(retried.has_value(), c.blocked);
        EXPECT_EQ(peers.on(service->isolated(
                      onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::isUpdateHandoffClaimed))),
                  c.blocked);
        // A retry that was granted must report that new admissions are already fenced off, so no
        // work can slip in between the claim and the restart.
        if (retried) {
            EXPECT_TRUE(retried->admissionFenced);
        }
        // A second retry is refused in each row, for two different reasons: in the blocked row the
        // first retry has already claimed the hand-off, and in the others the condition for a
        // retry still does not hold.
        EXPECT_FALSE(peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::retryAfterSQLiteFailure))));
    }
}

TEST(CaptureServiceStorageRecovery, TheOfferIsAskedOnlyWhileTheServiceIsNotClosing) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    // Without a core nothing is offered.
    auto none = peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot), false));
    // The answer has two layers. The outer one tells whether the question succeeded, the inner
    // optional whether there is an offer. A service without a core therefore gives a successful
    // answer with nothing in it, not an error.
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    // Fresh storage: the core has nothing to recover, busy or not.
    for (const bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced" : "not forced");
        auto offer = peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot), forced));
        ASSERT_TRUE(offer);
        EXPECT_EQ(*offer, std::nullopt);
        // An empty offer must leave no admission token behind, since a token stands for an offer
        // that a reset could be started from.
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.resetToken(); })),
                  std::nullopt);
    }
    // A pending consent start makes the service busy, but the question must still go through and
    // succeed. The flag it passes to the core in that state is checked with the scripted offer
    // further down.
    peers.on(service->isolated(&capture_service::TestAccess::setPendingConsentStart,
                               std::optional<capture_state::CaptureStartContext>(pendingStartContext())));
    EXPECT_TRUE(peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot), false)));

    // A core call that fails is the caller's error...
    runtime->close();
    auto failed = peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot), false));
    ASSERT_FALSE(failed);
    // The core's error arrives unchanged instead of being turned into an empty offer, so a caller
    // can tell "nothing to recover" from "could not ask".
    EXPECT_EQ(failed.error(), BridgeError{BridgeError::closed{}});
    // ...but once shutting down the core is not asked at all.
    peers.on(service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::setShutdownRequested)));
    // The handle is still closed, so asking the core would give the closed error again as it did
    // just above. A successful empty answer therefore shows that the shutdown request is checked
    // before the core is reached.
    auto closing = peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot), false));
    ASSERT_TRUE(closing);
    EXPECT_EQ(*closing, std::nullopt);
}

TEST(CaptureServiceStorageRecovery, ADismissalTheCoreRefusesAnswersFalse) {
    CaptureServiceCorePeers peers;
    auto service = peers.service();
    // Without a core there is nobody to dismiss the offer, and the answer is a plain false. The
    // caller gets the same false from a core that refuses, so it cannot tell the two apart by the
    // result.
    EXPECT_FALSE(peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::dismissStorageRecovery), std::uint64_t{7})));
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    // Nothing is offered on fresh storage, so no token is current.
    EXPECT_FALSE(peers.on(service->isolated(
        onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::dismissStorageRecovery), std::uint64_t{7})));
    runtime->close();
}

TEST(CaptureServiceStorageRecovery, AResetIsRefusedUnlessTheServiceIsIdleWithAnOpenCore) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing. One
        // that captured a variable would not convert and would need std::function here.
        void (*prepare)(CaptureService&);
        bool attach;
        bool closeRuntime;
    };
    // Each row spoils one condition of an otherwise ready service, so a refusal can be traced to
    // that condition. The last two rows need no preparation because the missing or closed core is
    // the condition.
    const Case cases[] = {
        {"a consent start is pending",
         [](CaptureService& s) { capture_service::TestAccess::setPendingConsentStart(s, pendingStartContext()); }, true,
         false},
        {"a permission request is running",
         [](CaptureService& s) { capture_service::TestAccess::setPermissionRequestsInFlight(s, 1); }, true, false},
        {"recording",
         [](CaptureService& s) {
             capture_service::TestAccess::setStatus(s, recording_contract::RecordingNativeStatus::recording);
         },
         true, false},
        {"a core recording is active",
         [](CaptureService& s) { capture_service::TestAccess::setSharedActiveRecordingID(s, "rec-1"); }, true, false},
        {"shutting down", [](CaptureService& s) { s.updateHandoff().setShutdownRequested(); }, true, false},
        {"no core", [](CaptureService&) {}, false, false},
        {"the core's handle is closed", [](CaptureService&) {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto hookRuns = std::make_shared<std::atomic<int>>(0);
        CaptureService::Collaborators collaborators;
        // The hook counts how often a reset got as far as its preparation. It has to be set before
        // the service is built, since the collaborators are moved into it.
        collaborators.uploads.beforeStorageReset = [hookRuns] { ++*hookRuns; };
        auto service = peers.service(std::move(collaborators));
        auto runtime = peers.openRuntime();
        ASSERT_TRUE(runtime);
        if (c.attach) {
            ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
        }
        // Start-up recovery completes before the case is prepared. In the other order a refusal
        // might come from the unfinished start-up and the row would prove nothing about its own
        // condition.
        peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false));
        peers.on(service->isolated(c.prepare));
        // Closed after attaching, so the service still holds a runtime object whose handle no
        // longer works. That differs from the "no core" row, where it holds none.
        if (c.closeRuntime) runtime->close();

        // An empty result means the reset was refused before it started. A reset that reached the
        // core and failed there would return a status instead, as the next test shows.
        EXPECT_EQ(
            peers.on(service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::resetStorage),
                                       std::uint64_t{42}, true)),
            std::nullopt);
        // A refusal must leave no trace: no reset in flight, no token 42 and no run of the hook. A
        // flag left set here would make the service refuse later resets as well.
        EXPECT_FALSE(
            peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.isResetInFlight(); })));
        EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.resetToken(); })),
                  std::nullopt);
        EXPECT_EQ(hookRuns->load(), 0);
        runtime->close();
    }
}

// The counter is a by-value parameter, so the coroutine frame shares ownership of it. Captures of
// a lambda that is itself a coroutine stay in the closure object and could be gone when the body
// runs.
runtime::Async<bool> acceptEncryptionReport(std::shared_ptr<std::atomic<int>> reported) {
    ++*reported;
    co_return true;
}

TEST(CaptureServiceStorageRecovery, AResetRunsOffTheActorAndKeepsItsTokenOnlyWhenPerformed) {
    CaptureServiceCorePeers peers;
    // A promise can be fulfilled once, and a second set_value throws. The hook may therefore run a
    // single time in this test, which holds because the second reset is refused before it gets
    // there.
    auto entered = std::make_shared<std::promise<std::thread::id>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto reported = std::make_shared<std::atomic<int>>(0);
    CaptureService::Collaborators collaborators;
    collaborators.uploads.beforeStorageReset = [entered, released] {
        entered->set_value(std::this_thread::get_id());
        released.wait();
    };
    collaborators.diagnostics.encryptionMetricReporter =
        [reported](const observability::CrashReportNorvalisEncryptionMetric&, std::uint64_t) {
            return acceptEncryptionReport(reported);
        };
    auto service = peers.service(std::move(collaborators));
    auto runtime = peers.openRuntime();
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    ASSERT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              CaptureService::StartupRecoveryCompletion::ready);
    // Taken after start-up, so reports counted by then do not satisfy the comparison at the end.
    const int reportedBefore = reported->load();

    // Fresh storage offers nothing, so the core finds the token stale.
    const runtime::Task<std::optional<std::uint32_t>> reset = runtime::spawn(
        peers.fixture.runtime.actors(),
        service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::resetStorage),
                          std::uint64_t{42}, false));
    auto hookThread = entered->get_future();
    ASSERT_EQ(hookThread.wait_for(norvalis::support::testing::hangCeiling(std::chrono::seconds(30))),
              std::future_status::ready);
    // This only rules out the test's own thread. That the actor is free as well follows from the
    // reads below, which are answered while the hook is still blocked.
    EXPECT_NE(hookThread.get(), std::this_thread::get_id());

    // The actor answers meanwhile: the reset is in flight under its token and
    // a second one is refused.
    EXPECT_TRUE(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.isResetInFlight(); })));
    EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.resetToken(); })), 42u);
    // Refused even though it carries the same token as the running reset: one reset at a time is
    // the rule, whatever the token.
    EXPECT_EQ(
        peers.on(service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::resetStorage),
                                   std::uint64_t{42}, false)),
        std::nullopt);
    // Must come before the reset is awaited. The hook waits for this promise, so awaiting first
    // would block the test for good.
    release->set_value();

    // The status has a value because the core was asked, and it is not zero because the core
    // refused token 42. The token and the flag must be cleared after such a failure too, not just
    // after success.
    const auto status = peers.on(reset.value());
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0u);
    EXPECT_FALSE(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.isResetInFlight(); })));
    EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.resetToken(); })),
              std::nullopt);
    // The reset's encryption events were brought up to date before it ended.
    EXPECT_GT(reported->load(), reportedBefore);
    runtime->close();
}

// The core's storage-recovery offer as a script at the C boundary; every
// other call reaches the real core.
struct ScriptedStorageOffer {
    // The state is static because the replaced core function is a plain function pointer with no
    // place for a context. The lock is needed since the test sets the offer on its own thread
    // while the service may read it on another.
    static inline std::mutex lock;
    static inline ::StorageRecoverySnapshot offer{};
    // Gains one entry for each call and is not cleared, so the exact list compared at the end of
    // the test depends on no other test using this script.
    static inline std::vector<std::uint8_t> busyFlags;

    static void set(std::uint64_t token, std::uint32_t kind) {
        std::lock_guard guard(lock);
        offer = ::StorageRecoverySnapshot{token, kind, 0, 0};
    }
    static std::vector<std::uint8_t> flags() {
        std::lock_guard guard(lock);
        return busyFlags;
    }
    static std::uint32_t snapshot(std::uint64_t, std::uint8_t flag, ::StorageRecoverySnapshot* out) noexcept {
        std::lock_guard guard(lock);
        busyFlags.push_back(flag);
        *out = offer;
        return 0;
    }
};

TEST(CaptureServiceStorageRecovery, TheAdmissionTokenFollowsTheCoresOfferThroughAReset) {
    CaptureServiceCorePeers peers;
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    CaptureService::Collaborators collaborators;
    collaborators.uploads.beforeStorageReset = [entered, released] {
        entered->set_value();
        released.wait();
    };
    auto service = peers.service(std::move(collaborators));
    ASSERT_TRUE(peers.fixture.selectExecutable().has_value());
    auto o = peers.fixture.recordingOptions();
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions;
    functions.recording_storage_recovery_snapshot = &ScriptedStorageOffer::snapshot;
    auto opened = core_bridge::velmora_norvalis_core_bridge::Recording::open(o, *peers.fixture.provider, functions);
    ASSERT_TRUE(opened);
    auto runtime = *opened;
    ASSERT_TRUE(peers.on(service->isolated(&CaptureService::attachSharedRecordingRuntime, runtime)));
    ASSERT_EQ(peers.on(service->isolated(
                  onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::completeStartupRecovery), false)),
              CaptureService::StartupRecoveryCompletion::ready);

    // Sets the core's offer, lets the service ask for it, and returns the token the service holds
    // afterwards. The check inside is an EXPECT because a fatal ASSERT cannot be used in a
    // function that returns a value.
    auto offered = [&](std::uint64_t token, std::uint32_t kind, bool forced = false) {
        ScriptedStorageOffer::set(token, kind);
        EXPECT_TRUE(peers.on(service->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot), forced)));
        return peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.resetToken(); }));
    };
    EXPECT_EQ(offered(9, 5), 9u);
    EXPECT_EQ(offered(9, 2), std::nullopt);  // no reset in flight
    // Kind 4 gives the token back after kind 2 dropped it, so the service holds token 9 when the
    // reset with that token starts.
    EXPECT_EQ(offered(9, 4, true), 9u);

    // During the reset the token is kept while the core still offers it,
    // until an offer of kind 3 ends it even for the same token.
    const runtime::Task<std::optional<std::uint32_t>> reset = runtime::spawn(
        peers.fixture.runtime.actors(),
        service->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::resetStorage),
                          std::uint64_t{9}, false));
    ASSERT_EQ(entered->get_future().wait_for(norvalis::support::testing::hangCeiling(std::chrono::seconds(30))),
              std::future_status::ready);
    // The same offer (9, 2) gave no token before the reset and keeps it now, so the running reset
    // is what makes the difference. With (8, 2) the core's token no longer matches the held 9 and
    // it is dropped.
    EXPECT_EQ(offered(9, 2), 9u);
    EXPECT_EQ(offered(8, 2), std::nullopt);
    // Restores token 9 after the mismatch cleared it. Without this step the next line would find
    // the token already empty and show nothing about kind 3.
    EXPECT_EQ(offered(9, 4), 9u);
    EXPECT_EQ(offered(9, 3), std::nullopt);
    release->set_value();
    const auto status = peers.on(reset.value());
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0u);  // the real core knows no such offer
    EXPECT_EQ(peers.on(service->isolated([](CaptureService& s) { return s.parts().recovery.resetToken(); })),
              std::nullopt);

    // The offer was asked as busy only when forced and while a consent start
    // is pending.
    peers.on(service->isolated(&capture_service::TestAccess::setPendingConsentStart,
                               std::optional<capture_state::CaptureStartContext>(pendingStartContext())));
    offered(9, 1);
    // Eight calls in order: the third is 1 because it was forced, the eighth because of the
    // pending consent start. The fourth to seventh ran during the reset and are still 0, so a
    // running reset does not count as busy. Attaching, completing start-up and the reset itself
    // add no entry.
    EXPECT_EQ(ScriptedStorageOffer::flags(), (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0, 0, 1}));
    runtime->close();
}

bool eventuallyWithin30s(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, std::chrono::seconds(30), std::chrono::milliseconds(5));
}

// Each exit of the storage-recovery operations, once the transition that
// parked a waiter has settled.
TEST(CaptureServiceStorageRecovery, EveryExitReleasesTheTransitionWaiters) {
    using Service = CaptureService;
    struct Case {
        const char* name;
        bool attachCore;
        std::function<runtime::Async<void>(std::shared_ptr<Service>)> exit;
    };
    // These coroutine lambdas capture nothing and take the service by value, so the coroutine
    // frame keeps it alive across the suspension. The results are dropped on purpose: an exit has
    // to release the waiters whether it succeeded or was refused.
    auto incomplete = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated(
            onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::markStorageRecoveryIncomplete));
    };
    auto offer = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::storageRecoverySnapshot),
                             false);
    };
    auto dismiss = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::dismissStorageRecovery),
                             std::uint64_t{7});
    };
    auto reset = [](std::shared_ptr<Service> s) -> runtime::Async<void> {
        co_await s->isolated(onFace(&CaptureService::storageRecovery, &CaptureStorageRecovery::resetStorage),
                             std::uint64_t{7}, false);
    };
    const Case cases[] = {
        {"incomplete storage", false, incomplete},     {"offer without a core", false, offer},
        {"offer from the core", true, offer},          {"dismissal without a core", false, dismiss},
        {"dismissal the core refuses", true, dismiss}, {"reset refused", false, reset},
        {"reset run by the core", true, reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureServiceCorePeers peers;
        auto service = peers.service();
        std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> runtime;
        if (c.attachCore) {
            runtime = peers.openRuntime();
            ASSERT_TRUE(runtime);
            ASSERT_TRUE(peers.on(service->isolated(&Service::attachSharedRecordingRuntime, runtime)));
        }
        // A transition has to be under way, otherwise the wait below would have nothing to wait
        // for and could finish at once.
        peers.on(service->isolated(&capture_service::TestAccess::setStatus,
                                   recording_contract::RecordingNativeStatus::stopping));
        auto waiter = runtime::spawn(
            peers.fixture.runtime.actors(),
            service->isolated(onFace(&CaptureService::updateHandoff, &CaptureUpdateHandoff::waitForTransition)));
        // The waiter starts on its own, so the test polls until it is registered. Settling the
        // status earlier would let it find no transition, and the exit would have no waiter to
        // release.
        ASSERT_TRUE(eventuallyWithin30s([&] {
            return peers.on(service->isolated([](CaptureService& s) { return s.parts().transitions.count(); })) == 1;
        }));
        peers.on(service->isolated(&capture_service::TestAccess::setStatus,
                                   recording_contract::RecordingNativeStatus::idle));
        peers.on(c.exit(service));
        // Polled with a limit before the value is awaited, so an exit that forgets the waiters
        // fails this case instead of hanging the whole run.
        ASSERT_TRUE(eventuallyWithin30s([&] { return waiter.isFinished(); }));
        EXPECT_TRUE(peers.on(waiter.value()));
        if (runtime) runtime->close();
    }
}

}  // namespace
}  // namespace norvalis::app::capture_service
