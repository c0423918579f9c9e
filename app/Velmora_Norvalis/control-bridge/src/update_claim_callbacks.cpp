// The coordinator drives an accepted update claim through the bridge: staged
// once, committed only while it still owns the hand-off, terminated after
// the commit, or rolled back. The bridge answers against its own record of
// the owner, so a stale, foreign or repeated claim can never end the
// application.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/rt/executor.hpp"
#include "bootstrap_recovery_owner.hpp"
#include "control_host.hpp"
#include "control_state_payload.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

rt::Async<void> releaseHeadlessHandoff(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime, std::string token) {
    if (!runtime) co_return;
    co_await runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r, std::string t) { return r.handoff().releaseUpdateHandoffClaim(std::move(t)); }, std::move(token));
}

// Lets main-thread work queued before the commit run first.
rt::Async<void> yieldOnce() {
    auto executor = co_await rt::asio::this_coro::executor;
    co_await rt::asio::post(executor, rt::useAsync);
}

}  // namespace

rt::Async<bool> UpdateHandoff::markStaged(Coordinator::UpdateClaim claim) {
    auto verifying = bridge_.verifyDescriptorOwnership();
    const bool owned = co_await std::move(verifying);
    if (!owned || claimOwner_ != claim.owner) co_return false;
    if (terminationScheduled_) co_return false;
    terminationScheduled_ = true;
    co_return true;
}

rt::Async<bool> UpdateHandoff::commit(Coordinator::UpdateClaim claim) {
    {
        auto yielding = yieldOnce();
        co_await std::move(yielding);
    }
    if (bridge_.hooks_.beforeUpdateHandoffTermination) {
        auto observing = bridge_.hooks_.beforeUpdateHandoffTermination();
        co_await std::move(observing);
    }
    const auto rollBack = [this, &claim] { return rollback(claim, !bridge_.isStopped()); };
    if (claimOwner_ == claim.owner && terminationScheduled_) {
        if (bootstrapRecoveryClaimOwner_ == claim.owner) {
            auto checking = recoveryOwner_.isCurrent();
            const bool owner = co_await std::move(checking);
            if (!owner) {
                // Another process owns the recovery now: no failure to report.
                auto rolling = rollBack();
                co_await std::move(rolling);
                co_return false;
            }
        }
        bool committed = false;
        if (bridge_.hooks_.commitLiveUpdateHandoffClaim) {
            auto committing = bridge_.hooks_.commitLiveUpdateHandoffClaim(claim.headlessToken);
            committed = co_await std::move(committing);
        }
        if (committed) {
            claimOwner_.reset();
            co_return true;
        }
    }
    ControlHost::of(bridge_).reportFailure(Coordinator::FailureStage::replayInvariant);
    auto rolling = rollBack();
    co_await std::move(rolling);
    co_return false;
}

void UpdateHandoff::terminateCommitted() {
    if (bridge_.hooks_.requestApplicationTermination) bridge_.hooks_.requestApplicationTermination();
}

rt::Async<void> UpdateHandoff::rollback(Coordinator::UpdateClaim claim, bool republish) {
    if (claimOwner_ == claim.owner) terminationScheduled_ = false;
    {
        auto releasing = releaseHeadlessHandoff(bridge_.headlessRuntime_, claim.headlessToken);
        co_await std::move(releasing);
    }
    {
        auto releasing = releaseClaim(claim.owner);
        co_await std::move(releasing);
    }
    if (republish && !bridge_.isStopped()) {
        auto publishing = ControlStatePayload::of(bridge_).publishCurrentStateReportingFailure();
        co_await std::move(publishing);
    }
}

}  // namespace norvalis::app::control_bridge
