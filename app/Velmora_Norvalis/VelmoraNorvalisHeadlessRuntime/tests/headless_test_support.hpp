#pragma once

// What the runtime's tests share: the real hosted-account authority driven by
// the test as the credential service would drive it, and the real
// account-scope cache opened for a scope.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "norvalis/app/hosted_account_authority.hpp"
#include "norvalis/app/prewarmed_auth_scope.hpp"
#include "norvalis/rt/runtime.hpp"
#include "norvalis/testing/block_on.hpp"

namespace norvalis::app::headless_testing {

inline VelmoraAuthScopeFingerprint scopeOf(char digit) {
    return *VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, digit));
}

struct CacheRig {
    using Cache = VelmoraNorvalisPrewarmedAuthScope;
    rt::Runtime runtime;
    std::shared_ptr<HostedAccountAuthority> authority = std::make_shared<HostedAccountAuthority>();
    std::uint64_t accountGeneration = 0;
    std::shared_ptr<VelmoraNorvalisSettingsGenerationFence> fence =
        std::make_shared<VelmoraNorvalisSettingsGenerationFence>();
    std::atomic<std::uint64_t> uptime{1000};
    std::shared_ptr<Cache> cache = Cache::create(authority, nullptr, [this] { return uptime.load(); });

    template <class T>
    T await(rt::Async<T> body) {
        return testing::blockOn(runtime.actors(), std::move(body));
    }
    void signIn(char digit) {
        authority->observeSignedIn(HostedAccountIdentity{"account", "subject", scopeOf(digit)}, ++accountGeneration);
    }
    // Bound fence, local proof and observation of `digit`, gate ready for it.
    void openFor(char digit) {
        cache->bindWidgetPublicationFence(fence);
        signIn(digit);
        ASSERT_TRUE(await(cache->synchronizeHostedAccount()).has_value());
        const auto g = cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        ASSERT_TRUE(cache->completeRevalidation(
            HostedAccountScopeProbeResult{HostedAccountScopeProbeResult::fingerprint{scopeOf(digit)}}, g));
        ASSERT_TRUE(cache->applyManagedProjection(cache->currentEpoch(), scopeOf(digit), false));
    }
};

}  // namespace norvalis::app::headless_testing
