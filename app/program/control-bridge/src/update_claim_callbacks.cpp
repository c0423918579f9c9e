// The coordinator drives an accepted update claim through the bridge: staged
// once, committed only while it still owns the hand-off, terminated after
// the commit, or rolled back. The bridge answers against its own record of
// the owner, so a stale, foreign or repeated claim can never end the
// application.

#include <cassert>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "bootstrap_recovery_owner.hpp"
#include "descriptor_ownership.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

runtime::Async<void> releaseHeadlessHandoff(std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime,
                                            std::string token) {
    if (!runtime) co_return;
    co_await runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r,
                                  std::string t) { return r.handoff().releaseUpdateHandoffClaim(std::move(t)); },
                               std::move(token));
}

// Lets main-thread work queued before the commit run first.
runtime::Async<void> yieldOnce() {
    auto executor = co_await runtime::asio::this_coro::executor;
    co_await runtime::asio::post(executor, runtime::useAsync);
}

}  // namespace

runtime::Async<bool> UpdateHandoff::markStaged(Coordinator::UpdateClaim claim) {
    assert(onMainExecutor());
    auto verifying = descriptor_.verify();
    const bool owned = co_await std::move(verifying);
    if (!owned || claimOwner_ != claim.owner) co_return false;
    if (terminationScheduled_) co_return false;
    terminationScheduled_ = true;
    co_return true;
}

runtime::Async<bool> UpdateHandoff::commit(Coordinator::UpdateClaim claim) {
    assert(onMainExecutor());
    {
        auto yielding = yieldOnce();
        co_await std::move(yielding);
    }
    if (basis_.hooks.beforeUpdateHandoffTermination) {
        auto observing = basis_.hooks.beforeUpdateHandoffTermination();
        co_await std::move(observing);
    }
    const auto rollBack = [this, &claim] { return rollback(claim, !basis_.stopped); };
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
        if (basis_.hooks.commitLiveUpdateHandoffClaim) {
            auto committing = basis_.hooks.commitLiveUpdateHandoffClaim(claim.headlessToken);
            committed = co_await std::move(committing);
        }
        if (committed) {
            claimOwner_.reset();
            co_return true;
        }
    }
    if (listener_.failure) listener_.failure(Coordinator::FailureStage::replayInvariant);
    auto rolling = rollBack();
    co_await std::move(rolling);
    co_return false;
}

void UpdateHandoff::terminateCommitted() {
    if (basis_.hooks.requestApplicationTermination) basis_.hooks.requestApplicationTermination();
}

runtime::Async<void> UpdateHandoff::rollback(Coordinator::UpdateClaim claim, bool republish) {
    assert(onMainExecutor());
    if (claimOwner_ == claim.owner) terminationScheduled_ = false;
    {
        auto releasing = releaseHeadlessHandoff(basis_.headlessRuntime, claim.headlessToken);
        co_await std::move(releasing);
    }
    {
        auto releasing = releaseClaim(claim.owner);
        co_await std::move(releasing);
    }
    if (republish && !basis_.stopped && listener_.republish) {
        auto publishing = listener_.republish();
        co_await std::move(publishing);
    }
}

}  // namespace norvalis::app::control_bridge
