/*
 * Routes C callbacks from the core to the handlers of the provider that owns the handle. A
 * callback translates the core's numbers where it has any, looks the handle up in the shared
 * registry and calls the provider's handler if one is set. Unknown numbers, unknown handles and
 * missing handlers end the callback quietly, and exceptions from a handler are swallowed.
 */
#include "credential_observer_registry.hpp"

#include <array>
#include <utility>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

CredentialObserverRegistry& CredentialObserverRegistry::shared() {
    // Never destroyed: the core may still call back while the process exits.
    static auto* const registry = new CredentialObserverRegistry();
    return *registry;
}

void CredentialObserverRegistry::registerProvider(std::uint64_t handle,
                                                  const std::shared_ptr<VelmoraNorvalisCoreAuthProvider>& provider) {
    std::lock_guard lock(mutex_);
    providers_[handle] = provider;
}

// Erasing a handle that has no entry does nothing, so a repeated call is harmless to the map.
void CredentialObserverRegistry::unregisterProvider(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    providers_.erase(handle);
}

std::shared_ptr<VelmoraNorvalisCoreAuthProvider> CredentialObserverRegistry::lookup(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    const auto entry = providers_.find(handle);
    // The weak reference is turned into a shared one under the lock, but the caller uses it after
    // the lock is gone. A handler may therefore call back into the registry without deadlocking on
    // its mutex.
    return entry == providers_.end() ? nullptr : entry->second.lock();
}

// The bound is tested before the cast, so a number past homePolicy never becomes an enumeration
// value without a name.
std::optional<observability::CrashReportVelmoraNorvalisAuthStage> authStageFromCore(std::uint8_t value) noexcept {
    // The core numbers the stages in the enumeration's own order.
    if (value > static_cast<std::uint8_t>(observability::CrashReportVelmoraNorvalisAuthStage::homePolicy))
        return std::nullopt;
    return static_cast<observability::CrashReportVelmoraNorvalisAuthStage>(value);
}

std::optional<observability::CrashReportVelmoraNorvalisAuthCategory> authCategoryFromCore(std::uint8_t value) noexcept {
    // The core added the two exit outcomes of a closed output last, so its
    // numbering differs from the enumeration's order.
    using C = observability::CrashReportVelmoraNorvalisAuthCategory;
    // The position is the core's number, so reordering entries changes their meaning: 11 gives
    // processOutputClosedExitedSuccess, 12 processOutputClosedExitedFailure, and 13 is refused
    // below.
    static constexpr std::array<C, 13> table{
        C::invalidConfiguration,
        C::executableChanged,
        C::processStartFailed,
        C::processOutputClosed,
        C::transport,
        C::timeout,
        C::malformedResponse,
        C::rpcRejected,
        C::missingCredential,
        C::invalidCredential,
        C::unavailable,
        C::processOutputClosedExitedSuccess,
        C::processOutputClosedExitedFailure,
    };
    if (value >= table.size()) return std::nullopt;
    return table[value];
}

void CredentialObserverCallbacks::accountObserver(std::uint64_t handle, std::uint64_t generation,
                                                  std::uint8_t flag) noexcept {
    // This shared reference keeps the provider alive during the handler. If its owner lets go
    // meanwhile, the provider is destroyed when this function returns, on the calling thread.
    auto provider = CredentialObserverRegistry::shared().lookup(handle);
    if (!provider) return;
    auto handler = provider->currentAccountChangeHandler();
    if (!handler) return;
    // The core calls from its own threads through C frames: nothing may
    // unwind into it.
    try {
        // Only the lowest bit counts: flag 3 passes true, flag 2 passes false.
        handler(generation, (flag & 1U) != 0);
    } catch (...) {
    }
}

void CredentialObserverCallbacks::diagnosticObserver(std::uint64_t handle, std::uint8_t stage,
                                                     std::uint8_t category) noexcept {
    // Both numbers must translate before the provider is looked up; one unknown number discards
    // the whole report.
    const auto translatedStage = authStageFromCore(stage);
    if (!translatedStage) return;
    const auto translatedCategory = authCategoryFromCore(category);
    if (!translatedCategory) return;
    auto provider = CredentialObserverRegistry::shared().lookup(handle);
    if (!provider || !provider->diagnosticHandler()) return;
    try {
        provider->diagnosticHandler()(*translatedStage, *translatedCategory);
    } catch (...) {
    }
}

// Tells three cases apart: passed, a named rule, and a number not understood. The `known` flag is
// needed because the first and the last both carry no rule.
ScreeningRuleFromCore screeningRuleFromCore(std::uint8_t value) noexcept {
    using R = accounts::VexilToolScreeningRule;
    // Indexed by the C header's number, from 1.
    static constexpr std::array<R, 21> table{
        R::invalidLocation,
        R::missing,
        R::aLink,
        R::notARegularFile,
        R::notExecutable,
        R::emptyOrTooLarge,
        R::ownedByAnotherUser,
        R::writableByGroupOrOthers,
        R::folderNotADirectory,
        R::folderOwnedByAnotherUser,
        R::folderWritableByGroupOrOthers,
        R::linkOnTheWay,
        R::cannotOpen,
        R::changedWhileChecked,
        R::homeInvalidLocation,
        R::homeNotADirectory,
        R::homeLinkOnTheWay,
        R::credentialFileNotARegularFile,
        R::credentialFileOwnedByAnotherUser,
        R::credentialFileWritableByGroupOrOthers,
        R::credentialFileUnreadable,
    };
    if (value == 0) return {true, std::nullopt};
    if (value > table.size()) return {};
    // Zero has already returned, so the subtraction can't wrap. Value 1 reads index 0,
    // invalidLocation; 21 reads index 20, credentialFileUnreadable.
    return {true, table[value - 1]};
}

void CredentialObserverCallbacks::screeningObserver(std::uint64_t handle, std::uint8_t rule) noexcept {
    const auto translated = screeningRuleFromCore(rule);
    if (!translated.known) return;
    auto provider = CredentialObserverRegistry::shared().lookup(handle);
    if (!provider) return;
    auto handler = provider->currentScreeningHandler();
    if (!handler) return;
    try {
        // A passed screening reaches the handler too, as an empty rule.
        handler(translated.rule);
    } catch (...) {
    }
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
