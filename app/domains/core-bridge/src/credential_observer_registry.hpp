#pragma once

// The process-wide map from the core's account-manager handles to the
// credential providers that opened them, and the two C callbacks the core
// calls with such a handle as their first argument.
//
// Entries refer to their provider weakly: a callback never keeps a provider
// alive beyond its own run and never reaches one that is being released. The
// registry's lock is held only for the map operation; a provider's open path
// takes it while holding the provider's own lock, never the other way round.
// An entry lives from the provider's successful open until it closes the
// handle (or until the observer registration failed).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "norvalis/app/accounts/vexil_tool_screening.hpp"
#include "norvalis/app/core_bridge/core_auth_provider.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

class CredentialObserverRegistry {
public:
    // The one registry of the process, created on first use.
    static CredentialObserverRegistry& shared();

    // Replaces any earlier entry for `handle`.
    void registerProvider(std::uint64_t handle, const std::shared_ptr<VelmoraNorvalisCoreAuthProvider>& provider);
    void unregisterProvider(std::uint64_t handle);
    // The provider behind `handle` while it is alive; null otherwise.
    std::shared_ptr<VelmoraNorvalisCoreAuthProvider> lookup(std::uint64_t handle);

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::weak_ptr<VelmoraNorvalisCoreAuthProvider>> providers_;
};

// The core's numbering of the diagnostic stage and category; nothing for a
// value outside its table (stage 12 and up, category 13 and up).
std::optional<observability::CrashReportVelmoraNorvalisAuthStage> authStageFromCore(std::uint8_t value) noexcept;
std::optional<observability::CrashReportVelmoraNorvalisAuthCategory> authCategoryFromCore(std::uint8_t value) noexcept;

// The callbacks handed to the core by address; the argument types are the C
// header's.
struct CredentialObserverCallbacks {
    static void accountObserver(std::uint64_t handle, std::uint64_t generation, std::uint8_t flag) noexcept;
    static void diagnosticObserver(std::uint64_t handle, std::uint8_t stage, std::uint8_t category) noexcept;
    static void screeningObserver(std::uint64_t handle, std::uint8_t rule) noexcept;
};

// The core's numbering of the screening rules: none for 0 (passed) and for a
// value outside its table (22 and up), else the rule.
struct ScreeningRuleFromCore {
    bool known = false;
    std::optional<accounts::VexilToolScreeningRule> rule;
};
ScreeningRuleFromCore screeningRuleFromCore(std::uint8_t value) noexcept;

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
