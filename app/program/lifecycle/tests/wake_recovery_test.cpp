/*
 * Checks when interrupted uploads are woken: on a resume from sleep, and when a usable network
 * path returns after none. Both sources are fakes that post to a manual executor, so a wake is
 * counted only once a test runs the queue. That gap lets the tests place a stop between an event
 * and its handling. The counter is shared by all recoveries made within one test.
 */
#include "norvalis/app/lifecycle/wake_recovery.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_network_path_source.hpp"
#include "norvalis/app/fakes/fake_workspace.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::lifecycle {
namespace {

using W = ports::WorkspaceNotification;

class UploadWakeRecoveryTest : public ::testing::Test {
protected:
    // Passing false hands over a null source, which stands for a platform without it. The callback
    // counts into the fixture, so a recovery must not outlive the test body.
    std::unique_ptr<UploadWakeRecovery> make(bool withWorkspace = true, bool withPath = true) {
        return std::make_unique<UploadWakeRecovery>(main_.executor(), withWorkspace ? workspace_ : nullptr,
                                                    withPath ? path_ : nullptr, [this] { ++wakes_; });
    }

    testing::ManualExecutor main_;
    std::shared_ptr<fakes::FakeWorkspace> workspace_ = std::make_shared<fakes::FakeWorkspace>();
    std::shared_ptr<fakes::FakeNetworkPathSource> path_ = std::make_shared<fakes::FakeNetworkPathSource>();
    int wakes_ = 0;
};

TEST_F(UploadWakeRecoveryTest, EachResumeFromSleepWakesTheUploads) {
    auto recovery = make();
    recovery->start();
    recovery->start();  // a second start watches nothing twice
    EXPECT_EQ(workspace_->observedNames(), (std::vector<W>{W::systemDidWake}));
    EXPECT_EQ(path_->starts(), 1u);
    // Drains what starting queued, so that the counts below come from the posted notifications
    // alone.
    main_.runUntilIdle();

    // Going to sleep, or the screens waking, is no resume.
    workspace_->post(W::systemWillSleep);
    workspace_->post(W::screensDidWake);
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 0);
    workspace_->post(W::systemDidWake);
    main_.runUntilIdle();
    workspace_->post(W::systemDidWake);
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 2);
}

TEST_F(UploadWakeRecoveryTest, OnlyAUsablePathAfterNoneWakesTheUploads) {
    struct Case {
        const char* name;
        bool initial;
        std::vector<bool> reports;
        int wakes;
    };
    // Only a change from unusable to usable counts. In the repeated loss row the path starts
    // usable and reports false, false, true, true: the third report is the one change, giving 1.
    const Case cases[] = {
        {"a path there from the start", true, {}, 0},
        {"no path at the start, then one", false, {true}, 1},
        {"lost and back", true, {false, true}, 1},
        {"lost and back twice", true, {false, true, false, true}, 2},
        {"a repeated usable report", true, {true, true}, 0},
        {"a repeated loss, then back once", true, {false, false, true, true}, 1},
        {"lost and not back", true, {false}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter and the path source are shared by the rows, so both are set anew; the
        // recovery itself lives for one row.
        wakes_ = 0;
        path_->setInitial(c.initial);
        auto recovery = make();
        recovery->start();
        EXPECT_TRUE(recovery->watchesNetworkPath());
        // Lets the first reading set the starting state before any report; by itself it wakes
        // nothing, whichever value it has.
        main_.runUntilIdle();
        for (bool usable : c.reports) {
            path_->report(usable);
            main_.runUntilIdle();
        }
        EXPECT_EQ(wakes_, c.wakes);
    }
}

TEST_F(UploadWakeRecoveryTest, NothingWakesAfterStopEvenWhenAlreadyPosted) {
    path_->setInitial(false);
    auto recovery = make();
    recovery->start();
    main_.runUntilIdle();
    workspace_->post(W::systemDidWake);
    path_->report(true);
    // Both events are queued but not yet handled, and each would have caused a wake. Stopping must
    // therefore also silence work already on the executor.
    recovery->stop();
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 0);
    EXPECT_TRUE(workspace_->observedNames().empty());
    EXPECT_EQ(path_->liveWatches(), 0u);
    EXPECT_FALSE(recovery->watchesNetworkPath());

    // Started again, the path's first reading only sets the state once more.
    path_->setInitial(true);
    recovery->start();
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 0);
    path_->report(false);
    // Both reports wait in the queue together and still count as a loss and a return, so they are
    // handled one by one and not reduced to the latest.
    path_->report(true);
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 1);

    // Destroying a started recovery ends its watches as stop does.
    recovery.reset();
    EXPECT_TRUE(workspace_->observedNames().empty());
    EXPECT_EQ(path_->liveWatches(), 0u);
}

TEST_F(UploadWakeRecoveryTest, AMissingOrRefusingSourceLeavesTheOtherWorking) {
    path_->setRefuse(true);
    auto refused = make();
    // The refused path watch does not keep start from observing the workspace.
    refused->start();
    EXPECT_FALSE(refused->watchesNetworkPath());
    workspace_->post(W::systemDidWake);
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 1);
    // Gone before the next part, so its workspace watch cannot add to the shared count.
    refused.reset();

    path_->setRefuse(false);
    // Begins without a path, so the single report below is already a return.
    path_->setInitial(false);
    auto pathOnly = make(/*withWorkspace=*/false);
    pathOnly->start();
    main_.runUntilIdle();
    path_->report(true);
    main_.runUntilIdle();
    EXPECT_EQ(wakes_, 2);
    pathOnly->stop();

    auto wakeOnly = make(/*withWorkspace=*/true, /*withPath=*/false);
    wakeOnly->start();
    EXPECT_FALSE(wakeOnly->watchesNetworkPath());
    workspace_->post(W::systemDidWake);
    main_.runUntilIdle();
    // The counts run on through the test: one wake from each of the three recoveries.
    EXPECT_EQ(wakes_, 3);
}

}  // namespace
}  // namespace norvalis::app::lifecycle
