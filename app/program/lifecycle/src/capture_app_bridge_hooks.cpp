/*
 * Connects the control bridge's hooks to the application delegate and the account's objects. The
 * hooks that need the delegate hold it weakly, so they do not keep it alive and they do nothing,
 * or answer false, once it is gone. The home snapshot goes through a shared cache runtime instead,
 * and two hooks give fixed answers: false and an empty list.
 */
#include "capture_app_bridge_hooks.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvalis::app::lifecycle {

namespace {

runtime::Async<void> nothingToAwait() { co_return; }

// Taking the parameters by value puts them in the coroutine's frame, so the runtime and both
// strings outlive a suspension even if the hook itself is destroyed meanwhile.
runtime::Async<std::optional<std::string>> homeSnapshotOf(
    std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache, std::string scope,
    std::optional<std::string> source) {
    co_return co_await homeCache->isolated(&home_cache::VelmoraNorvalisHomeCacheRuntime::snapshot, std::move(scope),
                                           std::move(source));
}

// The settings' storage, switched while the delegate is alive.
void setSettingsStorageAvailable(const std::weak_ptr<CaptureAppDelegate>& weak, const CaptureAppAccountObjects* account,
                                 bool available) {
    const auto delegate = weak.lock();
    // The raw account pointer is read only while the delegate is locked, so the account must live
    // at least as long as the delegate.
    if (delegate && account->settingsStore) account->settingsStore->setStorageAvailable(available);
}

}  // namespace

void installCaptureAppBridgeHooks(control_bridge::NorvalisCaptureControlBridge::Hooks& hooks,
                                  std::weak_ptr<CaptureAppDelegate> weak, const CaptureAppAccountObjects& account) {
    using Bridge = control_bridge::NorvalisCaptureControlBridge;
    const CaptureAppAccountObjects* const o = &account;
    hooks.openSettingsForPermission = [](control_bridge::NorvalisPermissionKind) -> runtime::Async<bool> {
        co_return false;
    };
    // A committed update hand-off ends the process the way every quit does.
    hooks.requestApplicationTermination = [weak] {
        if (auto delegate = weak.lock()) (void)delegate->requestTermination();
    };
    hooks.prepareSettingsForStorageReset = [weak, o] {
        // The switch happens during the hook call itself, before the returned task is awaited.
        setSettingsStorageAvailable(weak, o, false);
        return nothingToAwait();
    };
    hooks.reopenSettingsAfterStorageResetFailure = [weak, o] {
        setSettingsStorageAvailable(weak, o, true);
        return nothingToAwait();
    };
    hooks.bootstrapRecoveryOwnerIsCurrent = [weak] {
        auto delegate = weak.lock();
        return delegate && delegate->bootstrapRecoveryOwnerIsCurrent();
    };
    // Copied once here, so a runtime put into the account later is not seen, whereas settingsStore
    // is looked up on every call.
    const auto homeCache = account.homeCache;
    hooks.currentHomeSnapshot = [homeCache](std::string scope, std::optional<std::string> source) {
        return homeSnapshotOf(homeCache, std::move(scope), std::move(source));
    };
    hooks.currentWorkspaceChanges =
        [](std::string) -> runtime::Async<std::vector<Bridge::Coordinator::WorkspaceChange>> {
        co_return std::vector<Bridge::Coordinator::WorkspaceChange>{};
    };
}

}  // namespace norvalis::app::lifecycle
