#pragma once

// The one way background services reach the core's recording runtime, before
// and after the capture service holds it, and the keeper of three policies
// every runtime it learns about must carry: the recovery policy, the calendar
// refresh policy (enabled, seconds; true and 3600 until set) and the
// automation timing document.
//
// States: no runtime (requests fail with the runtime's `closed` error,
// policies are only stored); pending (a runtime opened through `openRuntime`,
// held weakly: policies reach it, requests still fail `closed`); attached
// (requests and policies go to it). `openRuntime` hands the stored recovery
// policy to the factory and sends the automation timing (null when none) to
// the new runtime, closing it when that fails; `attach` sends the refresh
// policy, then the recovery policy, then the timing. Setters never fail: a
// runtime's refusal is dropped and the stored value stays, to be applied at
// the next attach.
//
// Locks: `policyLock_` is always taken before `lock_`; `policyLock_` spans a
// whole open and a whole attach, so a policy set meanwhile is either seen by
// them or applied to the runtime afterwards.
//
// The handle is a template over the runtime so that this module does not
// depend on the core bridge (which depends on it for the generation fence):
// `Runtime` is the bridge's recording object, with
//   request(std::string_view) -> std::expected<std::string, BridgeError>
//   setRecoveryPolicy(std::string_view, bool) -> std::expected<void, ...>
//   setAutomationTiming(std::optional<std::string_view>) -> std::expected<void, ...>
//   close()
// A request payload that cannot be written as JSON (text that is not UTF-8)
// is `ffiRejected` and nothing is sent. Any thread may call the handle.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "norvalis/app/account_contract/core_bridge_error.hpp"

namespace norvalis::app::settings {

struct VelmoraNorvalisCalendarRecoveryPolicy {
    std::string scope;
    bool recordAPIEnabled = false;
    friend bool operator==(const VelmoraNorvalisCalendarRecoveryPolicy&,
                           const VelmoraNorvalisCalendarRecoveryPolicy&) = default;
};

template <class Runtime>
class VelmoraNorvalisSharedCalendarHandle {
public:
    using Error = account_contract::CoreBridgeError;

    std::expected<std::string, Error> send(std::string_view document) {
        auto runtime = attached();
        if (!runtime) return std::unexpected(Error{Error::closed{}});
        return runtime->request(document);
    }

    // The payload's "operation" is replaced by the operation name.
    std::expected<std::string, Error> request(std::string_view operation, nlohmann::json payload) {
        auto runtime = attached();
        if (!runtime) return std::unexpected(Error{Error::closed{}});
        payload["operation"] = std::string(operation);
        std::string document;
        try {
            document = payload.dump();
        } catch (const nlohmann::json::exception&) {
            return std::unexpected(Error{Error::ffiRejected{}});
        }
        return runtime->request(document);
    }

    void setRecoveryPolicy(std::string scope, bool recordAPIEnabled) {
        std::lock_guard policy(policyLock_);
        std::lock_guard fields(lock_);
        recoveryPolicy_ = VelmoraNorvalisCalendarRecoveryPolicy{std::move(scope), recordAPIEnabled};
        if (auto target = targetLocked()) {
            (void)target->setRecoveryPolicy(recoveryPolicy_->scope, recoveryPolicy_->recordAPIEnabled);
        }
    }

    void setCalendarRefreshPolicy(bool enabled, std::int64_t seconds) {
        std::lock_guard fields(lock_);
        calendarRefreshEnabled_ = enabled;
        calendarRefreshIntervalSeconds_ = seconds;
        if (auto target = targetLocked()) sendRefreshPolicyLocked(*target);
    }

    void setAutomationTimingJSON(std::optional<std::string> document) {
        std::lock_guard policy(policyLock_);
        std::shared_ptr<Runtime> target;
        std::optional<std::string> timing;
        {
            std::lock_guard fields(lock_);
            automationTimingJSON_ = std::move(document);
            timing = automationTimingJSON_;
            target = targetLocked();
        }
        if (target) (void)target->setAutomationTiming(timingView(timing));
    }

    // `factory(std::optional<VelmoraNorvalisCalendarRecoveryPolicy>)` returns
    // std::expected<std::shared_ptr<Runtime>, E>. The result fails with the
    // factory's error or the timing call's; the caller owns the runtime.
    template <class Factory>
    auto openRuntime(Factory&& factory) {
        using Opened = std::invoke_result_t<Factory, std::optional<VelmoraNorvalisCalendarRecoveryPolicy>>;
        using TimingError = typename decltype(std::declval<Runtime&>().setAutomationTiming(
            std::optional<std::string_view>{}))::error_type;
        using Failure = std::variant<typename Opened::error_type, TimingError>;
        using Result = std::expected<std::shared_ptr<Runtime>, Failure>;

        std::lock_guard policy(policyLock_);
        std::optional<VelmoraNorvalisCalendarRecoveryPolicy> recovery;
        std::optional<std::string> timing;
        {
            std::lock_guard fields(lock_);
            recovery = recoveryPolicy_;
            timing = automationTimingJSON_;
        }
        auto opened = std::forward<Factory>(factory)(recovery);
        if (!opened) return Result(std::unexpect, Failure(std::in_place_index<0>, std::move(opened.error())));
        std::shared_ptr<Runtime> runtime = std::move(*opened);
        if (auto applied = runtime->setAutomationTiming(timingView(timing)); !applied) {
            runtime->close();
            return Result(std::unexpect, Failure(std::in_place_index<1>, std::move(applied.error())));
        }
        {
            std::lock_guard fields(lock_);
            pendingPolicyRuntime_ = runtime;
        }
        return Result(std::move(runtime));
    }

    void attach(std::shared_ptr<Runtime> runtime) {
        std::lock_guard policy(policyLock_);
        std::optional<std::string> timing;
        {
            std::lock_guard fields(lock_);
            runtime_ = runtime;
            pendingPolicyRuntime_.reset();
            if (!runtime) return;
            sendRefreshPolicyLocked(*runtime);
            if (recoveryPolicy_) {
                (void)runtime->setRecoveryPolicy(recoveryPolicy_->scope, recoveryPolicy_->recordAPIEnabled);
            }
            timing = automationTimingJSON_;
        }
        (void)runtime->setAutomationTiming(timingView(timing));
    }

private:
    static std::optional<std::string_view> timingView(const std::optional<std::string>& timing) {
        if (!timing) return std::nullopt;
        return std::string_view(*timing);
    }

    std::shared_ptr<Runtime> attached() {
        std::lock_guard fields(lock_);
        return runtime_;
    }

    std::shared_ptr<Runtime> targetLocked() const {
        if (runtime_) return runtime_;
        return pendingPolicyRuntime_.lock();
    }

    void sendRefreshPolicyLocked(Runtime& target) const {
        const nlohmann::json document = {{"operation", "calendar_refresh_policy"},
                                         {"enabled", calendarRefreshEnabled_},
                                         {"seconds", calendarRefreshIntervalSeconds_}};
        (void)target.request(document.dump());
    }

    std::mutex lock_;
    std::mutex policyLock_;
    std::shared_ptr<Runtime> runtime_;
    std::weak_ptr<Runtime> pendingPolicyRuntime_;
    std::optional<VelmoraNorvalisCalendarRecoveryPolicy> recoveryPolicy_;
    bool calendarRefreshEnabled_ = true;
    std::int64_t calendarRefreshIntervalSeconds_ = 3600;
    std::optional<std::string> automationTimingJSON_;
};

}  // namespace norvalis::app::settings
