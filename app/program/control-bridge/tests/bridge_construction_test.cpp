// Construction against the real coordinator and core owner: the descriptor a
// real client follows to the endpoint, the ownership test, the failure stages
// and the stop that removes only our own descriptor.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "bridge_fixture.hpp"
#include "client_process.hpp"
#include "norvalis/app/support/control_files.hpp"

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;

support::JSON readJSON(const std::string& path) { return support::JSON::parse(readFile(path)); }

// Cuts at the last slash: "/r/a/s" gives "/r/a". A path without a slash comes back whole, since
// substr then runs to npos.
std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

using ConstructionTest = BridgeFixture;

TEST_F(ConstructionTest, TheDescriptorLeadsARealClientToTheEndpoint) {
    auto bridge = make();
    ASSERT_TRUE(bridge);
    const std::string descriptor = controlRoot() + "/stream-descriptor.json";
    ASSERT_TRUE(exists(descriptor));
    EXPECT_TRUE(bridge->ownsDescriptor());

    const support::JSON document = readJSON(descriptor);
    EXPECT_EQ(document["ownerEpoch"], bridge->epoch());
    EXPECT_EQ(document["endpoint"], bridge->liveControlCoordinator()->endpoint());
    EXPECT_EQ(document["platform"], "macos");
    EXPECT_EQ(document["transport"], "unix-domain-socket");
    EXPECT_EQ(document["protocolVersion"], 2);
    // The identity measured at construction is the executable's.
    const auto own = norvalis_capture_control_utilities::executableIdentity(executableCopy());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(document["executableIdentity"]["sha256"], own->sha256);
    // executableCopy() copies only when the file is missing, so this measures the very file that
    // environment() handed to the bridge. A fresh copy would have the same hash but another inode.
    EXPECT_EQ(document["executableIdentity"]["inode"], own->inode);
    EXPECT_EQ(TestAccess::descriptor(*bridge).startupExecutable().sha256, own->sha256);
    EXPECT_EQ(bridge->epoch().size(), 36u);

    // A companion reads the descriptor and connects where it points.
    control_transport::transport_test::ClientProcess client("descriptor:" + descriptor, root / "client-output", {"q"});
    // The client is a process of its own, but the bridge's side of the connection runs on the
    // manual executor. This thread has to keep pumping while it waits, or the client gets no
    // answer.
    ASSERT_TRUE(pumpUntil([&] { return client.exited(); }));
    EXPECT_EQ(client.exitStatus(), 0) << "the client could not connect";

    // The health channel started with the core's support document.
    EXPECT_TRUE(pumpUntil([&] { return exists(controlRoot() + "/health-support.json"); }));
    EXPECT_EQ(readJSON(controlRoot() + "/health-support.json")["ownerEpoch"], bridge->epoch());
}

struct ReplacementCase {
    const char* name;
    // Runs between construction and the checks. It returns void because ASSERT_EQ needs that; a
    // failed assertion leaves the lambda only, not the test.
    std::function<void(const std::string& descriptor)> change;
    // The answer expected from both the synchronous and the awaited check after the change.
    bool owned;
    // When false, a file still present at the path must keep its bytes through the stop.
    bool removedAtStop;
};

TEST_F(ConstructionTest, OnlyTheFileThisBridgeWroteIsOwnedAndRemovedAtStop) {
    const std::string replacement = R"({"ownerEpoch":"newer"})";
    const ReplacementCase cases[] = {
        {"unchanged", [](const std::string&) {}, true, true},
        {"replaced by a newer owner (new inode)",
         [&](const std::string& descriptor) {
             // Written beside the descriptor and then renamed over it, so the path stays the same
             // while the inode behind it changes.
             writeFile(descriptor + ".new", replacement);
             ::chmod((descriptor + ".new").c_str(), 0600);
             ASSERT_EQ(::rename((descriptor + ".new").c_str(), descriptor.c_str()), 0);
         },
         false, false},
        {"rewritten in place with the same bytes",
         [](const std::string& descriptor) {
             const std::string bytes = readFile(descriptor);
             // Entry 0 is the access time, which UTIME_OMIT leaves alone; entry 1 sets the
             // modification time to one second after the epoch. The bytes stay equal, so the
             // changed time is what tells this file from the published one, even if both writes
             // fall in the same clock tick.
             const timespec later[2] = {{0, UTIME_OMIT}, {1, 0}};
             // The write comes before utimensat because writing sets the modification time itself
             // and would undo the chosen one.
             writeFile(descriptor, bytes);
             ::utimensat(AT_FDCWD, descriptor.c_str(), later, 0);
         },
         false, false},
        {"removed", [](const std::string& descriptor) { ::unlink(descriptor.c_str()); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int observed = 0;
        // The roots are the fixture's, so each pass publishes at the same path. The unlink at the
        // end of the loop clears what a case left there.
        auto configured = configuration();
        configured.hooks.synchronousOwnershipCheckObserver = [&observed] { ++observed; };
        auto made = make(configured, environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        const std::string descriptor = bridge->descriptorURL();
        c.change(descriptor);
        // An empty string stands for a removed descriptor, and the comparison after the stop is
        // then skipped.
        const std::string before = exists(descriptor) ? readFile(descriptor) : std::string();
        // Counting starts here, so checks made during construction do not matter: the one
        // ownsDescriptor() call must add exactly one.
        const int observedBefore = observed;
        EXPECT_EQ(bridge->ownsDescriptor(), c.owned);
        EXPECT_EQ(observed, observedBefore + 1);
        EXPECT_EQ(drive(bridge->verifyDescriptorOwnership()), c.owned);

        bridge->stop();
        pumpFor(std::chrono::milliseconds(5));
        if (c.removedAtStop) {
            EXPECT_FALSE(exists(descriptor));
        } else if (!before.empty()) {
            EXPECT_EQ(readFile(descriptor), before) << "the stop touched a descriptor that is not ours";
        }
        // This can fail only for the unchanged case; with removedAtStop false the condition is
        // false whatever the bridge answers. The next check covers all the cases.
        EXPECT_FALSE(bridge->ownsDescriptor() && c.removedAtStop);
        EXPECT_FALSE(drive(bridge->verifyDescriptorOwnership())) << "a stopped bridge owns nothing";
        EXPECT_FALSE(exists(bridge->liveControlCoordinator()->endpoint())) << "the socket outlived the stop";
        ::unlink(descriptor.c_str());
    }
}

struct FailureCase {
    const char* name;
    // Changes the roots or the environment before construction.
    std::function<void(BridgeFixture&, Bridge::Configuration&, Bridge::Environment&)> arrange;
    // The only stage that may be reported, once.
    Stage stage;
};

TEST_F(ConstructionTest, EachConstructionFailureReportsOneStageAndLeavesNoListenerOrDescriptor) {
    const FailureCase cases[] = {
        {"the control root is a regular file",
         [](BridgeFixture&, Bridge::Configuration& c, Bridge::Environment&) {
             writeFile(c.controlRoot, "not a directory");
         },
         Stage::controlDirectories},
        {"the endpoint root does not exist",
         [](BridgeFixture&, Bridge::Configuration& c, Bridge::Environment&) { c.endpointRoot += "/missing"; },
         Stage::controlDirectories},
        {"the socket path is too long to bind",
         [](BridgeFixture&, Bridge::Configuration& c, Bridge::Environment&) {
             // The directory is really made, so the directory stage passes and the failure moves
             // on to the bind. The name adds 61 bytes with its slash, to take the socket path over
             // the 104 bytes macOS allows in sun_path, while 60 is still a valid length for one
             // directory name.
             c.endpointRoot += "/" + std::string(60, 'e');
             ASSERT_EQ(::mkdir(c.endpointRoot.c_str(), 0700), 0);
         },
         Stage::controlBind},
        {"the executable cannot be measured for the descriptor",
         [](BridgeFixture& f, Bridge::Configuration&, Bridge::Environment& e) {
             // Both roots stay usable here, so the failure comes from the executable alone.
             e.executablePath = f.root / "no-such-executable";
         },
         Stage::controlDescriptorPublication},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case keeps the regular file or long directory of one case out of
        // the next.
        TemporaryRoot caseRoot;
        auto configured = configuration();
        configured.controlRoot = caseRoot / "control";
        configured.endpointRoot = caseRoot / "endpoints";
        ::mkdir(configured.endpointRoot.c_str(), 0700);
        auto environmentOfCase = environment();
        // Runs after the endpoint root is made: one case creates a directory inside it, and
        // another needs a missing child of an existing parent.
        c.arrange(*this, configured, environmentOfCase);
        // The observer appends to this fixture-wide list, so it is emptied to compare one case
        // alone.
        stages.clear();
        const auto made = make(configured, environmentOfCase);
        ASSERT_FALSE(made.has_value());
        // Comparing the whole list catches a missing report, a wrong stage and a second report
        // alike.
        EXPECT_EQ(stages, std::vector<Stage>{c.stage});
        pumpFor(std::chrono::milliseconds(5));
        EXPECT_FALSE(exists(configured.controlRoot + "/stream-descriptor.json"));
        // No socket is left listening anywhere under the endpoint root.
        std::error_code ignored;
        // With the error code, an endpoint root that does not exist gives an empty walk instead of
        // an exception, as in the "/missing" case.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(configured.endpointRoot, ignored)) {
            EXPECT_FALSE(entry.is_socket()) << entry.path();
        }
    }
}

TEST_F(ConstructionTest, TwoBridgesInOneProcessHaveTheirOwnEpochsAndEndpoints) {
    auto first = make();
    auto second = make();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->epoch(), second->epoch());
    EXPECT_NE(first->liveControlCoordinator()->endpoint(), second->liveControlCoordinator()->endpoint());
    // Stricter than comparing endpoints: "/r/a/s" and "/r/b/s" pass, while "/r/x" and "/r/y" would
    // differ as endpoints but share a directory.
    EXPECT_NE(directoryOf(first->liveControlCoordinator()->endpoint()),
              directoryOf(second->liveControlCoordinator()->endpoint()));
    // The second publication replaced the first one's descriptor.
    EXPECT_FALSE(first->ownsDescriptor());
    EXPECT_TRUE(second->ownsDescriptor());
    // The first bridge stops after losing the shared path, so its stop must leave the second one's
    // file in place.
    first->stop();
    EXPECT_TRUE(exists(second->descriptorURL()));
    EXPECT_TRUE(second->ownsDescriptor());
}

TEST_F(ConstructionTest, TheBridgeClockIsTheInjectedOneOrTheWallClock) {
    auto configured = configuration();
    std::int64_t injected = -1234;
    configured.hooks.currentTimeMillis = [&injected] { return injected; };
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->currentMillis(), -1234);
    // Changing the variable after the first read shows that the hook is asked each time and its
    // value is not kept.
    injected = 9'000'000'000'000;
    EXPECT_EQ((*made)->currentMillis(), 9'000'000'000'000);

    auto wall = make();
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto now = wall->currentMillis();
    EXPECT_GE(now, before);
    // The minute of slack lets a slow machine pass, yet a clock in another unit or with another
    // epoch fails.
    EXPECT_LT(now, before + 60'000);
}

TEST_F(ConstructionTest, StopBeforeStartStillGivesUpThePendingConsentStartAndStartAfterStopDoesNothing) {
    auto bridge = make();
    ASSERT_TRUE(bridge);
    // Already true although start() was not called.
    EXPECT_TRUE(bridge->isRunning());
    bridge->stop();
    pumpFor(std::chrono::milliseconds(5));
    EXPECT_EQ(service->calls(), std::vector<std::string>{"cancelPendingConsentStart"});
    EXPECT_FALSE(bridge->isRunning());
    bridge->start();
    bridge->stop();
    pumpFor(std::chrono::milliseconds(5));
    EXPECT_FALSE(bridge->isRunning());
    // The whole list is compared, so a second cancellation or any other noted call from the late
    // start would show.
    EXPECT_EQ(service->calls(), std::vector<std::string>{"cancelPendingConsentStart"}) << "a second stop did work";
    EXPECT_FALSE(exists(bridge->descriptorURL()));
}

}  // namespace
}  // namespace norvalis::app::control_bridge

namespace norvalis::app::control_bridge {
namespace {

using namespace control_bridge_test;

using OwnershipTest = BridgeFixture;

TEST_F(OwnershipTest, AStopWhileTheVerifierChecksAnswersFalse) {
    auto configured = configuration();
    // The hook is configured before the bridge exists, so the target is filled in afterwards. It
    // is weak so that the hook does not keep alive the bridge it stops.
    std::weak_ptr<Bridge> target;
    configured.ownershipBeforeCheck = [&target]() -> runtime::Async<void> {
        if (auto bridge = target.lock()) bridge->stop();
        co_return;
    };
    auto made = make(configured, environment());
    ASSERT_TRUE(made.has_value());
    target = *made;
    // Still owned just before the awaited check, so the false that follows comes from the stop
    // made inside it.
    EXPECT_TRUE((*made)->ownsDescriptor());
    EXPECT_FALSE(drive((*made)->verifyDescriptorOwnership()));
    EXPECT_TRUE((*made)->isStopped());
}

// An empty optional means the check is still pending. The task is detached, so the optional must
// outlive it.
runtime::Async<void> answerInto(runtime::Async<bool> check, std::optional<bool>* answer) {
    *answer = co_await std::move(check);
}

// The checks come after every await of every background pass: while nothing
// on the way to the descriptor changed they are answered on the main
// executor, and only a change sends a walk to the verifier's pool.
TEST_F(OwnershipTest, AnUnchangedDescriptorIsCheckedWithoutTheVerifierPoolAndAChangeIsWalkedThere) {
    norvalis::app::testing::ManualExecutor verifier;  // runs only when this test says so
    auto e = environment();
    e.verifierPool = verifier.executor();
    std::shared_ptr<Bridge> bridge;
    {
        // The scope drops the reference held by `made`, leaving `bridge` and the fixture's list as
        // the ones to release at the end.
        auto made = make(configuration(), std::move(e));
        ASSERT_TRUE(made.has_value());
        bridge = *made;
    }
    // Runs only the manual executor, so getting an answer at all shows that the verifier's pool
    // was not needed.
    const auto check = [&] {
        std::optional<bool> answer;
        runtime::spawnDetached(manual.executor(), answerInto(bridge->verifyDescriptorOwnership(), &answer));
        manual.runUntilIdle();
        return answer;
    };
    EXPECT_EQ(check(), std::optional<bool>(true));
    EXPECT_EQ(check(), std::optional<bool>(true));
    EXPECT_EQ(verifier.runUntilIdle(), 0u) << "an unchanged descriptor was checked on the verifier's pool";

    // Another owner's descriptor in its place: the answer waits for the walk.
    const std::string descriptor = bridge->descriptorURL();
    writeFile(descriptor + ".new", R"({"ownerEpoch":"newer"})");
    ::chmod((descriptor + ".new").c_str(), 0600);
    ASSERT_EQ(::rename((descriptor + ".new").c_str(), descriptor.c_str()), 0);
    // Held in the test body instead of using `check`, because this answer is written only after
    // later runs.
    std::optional<bool> answer;
    runtime::spawnDetached(manual.executor(), answerInto(bridge->verifyDescriptorOwnership(), &answer));
    manual.runUntilIdle();
    EXPECT_FALSE(answer.has_value()) << "a changed descriptor was judged on the main executor";
    EXPECT_GT(verifier.runUntilIdle(), 0u);
    // The walk ended on the verifier's executor; the waiting coroutine resumes on the manual one,
    // which must run again before the answer is stored.
    manual.runUntilIdle();
    EXPECT_EQ(answer, std::optional<bool>(false));
    // The walk kept the new identity: the next check needs no walk.
    EXPECT_EQ(check(), std::optional<bool>(false));
    EXPECT_EQ(verifier.runUntilIdle(), 0u);

    // The bridge's verifier holds a strand of `verifier`: gone before it.
    bridge->stop();
    pumpFor(std::chrono::milliseconds(5));
    // The fixture's list also holds the bridge, so both references have to go before `verifier`
    // does.
    bridges.clear();
    bridge.reset();
    manual.runUntilIdle();
}

}  // namespace
}  // namespace norvalis::app::control_bridge
