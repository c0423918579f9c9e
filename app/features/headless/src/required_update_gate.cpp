/*
 * Ties the required-update policy to the account scope and the reminders. noteScope and
 * forgetScope drop the stored configs when the scope moves, applyConfigs feeds a fetched notice to
 * the policy, and handleClientEligibilityChange acts on the block that results. Without a policy
 * nothing is blocked.
 */
#include "required_update_gate.hpp"

#include <utility>

namespace norvalis::app::headless {

RequiredUpdateGate::RequiredUpdateGate(std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                                       std::function<void()> stopReminderRefresh,
                                       std::function<runtime::Async<void>()> revokeReminders)
    : policy_(std::move(policy)),
      stopReminderRefresh_(std::move(stopReminderRefresh)),
      revokeReminders_(std::move(revokeReminders)) {}

bool RequiredUpdateGate::blocksStart() const { return policy_ && policy_->blocksStart(); }

void RequiredUpdateGate::noteScope(const std::string& scope) {
    // An unset scope equals no string, so the first scope noted also clears the configs; noting
    // "a" again after "a" keeps them.
    if (scopeFingerprint_ == scope) return;
    scopeFingerprint_ = scope;
    if (policy_) policy_->clearClientPolicyConfigs();
}

void RequiredUpdateGate::forgetScope() {
    scopeFingerprint_.reset();
    if (policy_) policy_->clearClientPolicyConfigs();
}

void RequiredUpdateGate::applyConfigs(Notice& notice) {
    if (!policy_) return;
    // When a notice carries both, the client configs win and requiredUpdate is not applied.
    if (notice.clientPolicyConfigs) {
        if (!policy_->applyClientPolicyConfigs(*notice.clientPolicyConfigs)) {
            notice = Notice::unavailable(feature_flags::VelmoraNorvalisStatsigFailure::malformed);
        }
    } else if (notice.requiredUpdate) {
        policy_->applyRequiredUpdateConfig(notice.requiredUpdate->minimumVersion,
                                           notice.requiredUpdate->warningVersion);
    }
}

runtime::Async<void> RequiredUpdateGate::handleClientEligibilityChange() {
    if (!blocksStart()) co_return;
    // The reminders go first: the transport is told only once none can pop up.
    stopReminderRefresh_();
    co_await revokeReminders_();
    if (blockedSink_) {
        // The local copy stays callable even if the sink replaces blockedSink_ while it runs.
        const auto sink = blockedSink_;
        sink();
    }
}

runtime::Async<void> RequiredUpdateGate::setClientPolicyBlockedSink(std::function<void()> sink) {
    blockedSink_ = std::move(sink);
    // A sink set while the client is already blocked hears of it here.
    co_await handleClientEligibilityChange();
}

}  // namespace norvalis::app::headless
