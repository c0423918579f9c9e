// The coordinator drives an accepted update claim through the bridge: staged
// once, committed only while it still owns the hand-off, terminated after
// the commit, or rolled back. The bridge answers against its own record of
// the owner, so a stale, foreign or repeated claim can never end the
// application.

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/headless_runtime.hpp"
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/rt/executor.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;

rt::Async<void> releaseHeadlessHandoff(std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime, std::string token) {
    if (!runtime) co_return;
    co_await runtime->isolated(&VelmoraNorvalisHeadlessRuntime::releaseUpdateHandoffClaim, std::move(token));
}

// Lets main-thread work queued before the commit run first.
rt::Async<void> yieldOnce() {
    auto executor = co_await rt::asio::this_coro::executor;
    co_await rt::asio::post(executor, rt::useAsync);
}

}  // namespace

rt::Async<bool> Bridge::markUpdateStaged(Coordinator::UpdateClaim claim) {
    auto verifying = verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    if (!owned || updateHandoffClaimOwner_ != claim.owner) co_return false;
    if (updateTerminationScheduled_) co_return false;
    updateTerminationScheduled_ = true;
    co_return true;
}

rt::Async<bool> Bridge::commitUpdate(Coordinator::UpdateClaim claim) {
    {
        auto yielding = yieldOnce();
        co_await std::move(yielding);
    }
    if (hooks_.beforeUpdateHandoffTermination) {
        auto observing = hooks_.beforeUpdateHandoffTermination();
        co_await std::move(observing);
    }
    const auto rollBack = [this, &claim] { return rollbackUpdate(claim, !stopped_); };
    if (updateHandoffClaimOwner_ == claim.owner && updateTerminationScheduled_) {
        if (bootstrapRecoveryClaimOwner_ == claim.owner) {
            auto checking = isBootstrapRecoveryOwnerCurrent();
            const bool owner = co_await std::move(checking);
            if (!owner) {
                // Another process owns the recovery now: no failure to report.
                auto rolling = rollBack();
                co_await std::move(rolling);
                co_return false;
            }
        }
        bool committed = false;
        if (hooks_.commitLiveUpdateHandoffClaim) {
            auto committing = hooks_.commitLiveUpdateHandoffClaim(claim.headlessToken);
            committed = co_await std::move(committing);
        }
        if (committed) {
            updateHandoffClaimOwner_.reset();
            co_return true;
        }
    }
    reportFailure(Coordinator::FailureStage::replayInvariant);
    auto rolling = rollBack();
    co_await std::move(rolling);
    co_return false;
}

void Bridge::terminateCommittedUpdate() {
    if (hooks_.requestApplicationTermination) hooks_.requestApplicationTermination();
}

rt::Async<void> Bridge::rollbackUpdate(Coordinator::UpdateClaim claim, bool republish) {
    if (updateHandoffClaimOwner_ == claim.owner) updateTerminationScheduled_ = false;
    {
        auto releasing = releaseHeadlessHandoff(headlessRuntime_, claim.headlessToken);
        co_await std::move(releasing);
    }
    {
        auto releasing = releaseUpdateHandoffClaim(claim.owner);
        co_await std::move(releasing);
    }
    if (republish && !stopped_) {
        auto publishing = publishCurrentStateReportingFailure();
        co_await std::move(publishing);
    }
}

}  // namespace norvalis::app
