#pragma once

// The required-update gate of the feature-flag notice: whether a required
// update blocks starts, the account scope its client-policy configs belong
// to, and the sink told when the client became blocked. Changed only on the
// runtime's actor.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

class RequiredUpdateGate {
public:
    using Notice = feature_flags::VelmoraNorvalisStatsigNotice;

    // `stopReminderRefresh` and `revokeReminders` (awaited) run before the
    // blocked sink hears of a block.
    RequiredUpdateGate(std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy,
                       std::function<void()> stopReminderRefresh,
                       std::function<runtime::Async<void>()> revokeReminders);

    bool blocksStart() const;
    // The configs belong to one account scope: another one clears them.
    void noteScope(const std::string& scope);
    // The scope changed to none known: the configs go with it.
    void forgetScope();
    // Applies a fetched notice's configs; refused configs turn the notice
    // into a malformed one, its update floors included.
    void applyConfigs(Notice& notice);

    // A blocked client stops and revokes the reminders before the sink
    // hears of it; an unblocked one changes nothing.
    runtime::Async<void> handleClientEligibilityChange();
    runtime::Async<void> setClientPolicyBlockedSink(std::function<void()> sink);

    const std::optional<std::string>& scopeFingerprint() const noexcept { return scopeFingerprint_; }

private:
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy_;
    std::function<void()> stopReminderRefresh_;
    std::function<runtime::Async<void>()> revokeReminders_;
    std::function<void()> blockedSink_;
    std::optional<std::string> scopeFingerprint_;
};

}  // namespace norvalis::app::headless
