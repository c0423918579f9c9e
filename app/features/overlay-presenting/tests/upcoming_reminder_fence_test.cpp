// The reminder's authority fence over the real account-scope cache, fed by
// the real hosted-account authority as the credential service would feed it.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace norvalis::app::overlay_presenting {
namespace reminder_fence_test {

using Fence = UpcomingAutoRecordNotificationAuthorityFence;
using Probe = accounts::HostedAccountScopeProbeResult;

// One cache is carried through the whole test: signed in, projected, its lock held by another
// thread, and finally moved to a new epoch. The order matters, because the marker taken after the
// projection is reused in each later step and advancing the epoch ends its validity for good.
TEST(UpcomingReminderFence, RunsTheActionOnlyUnderTheCurrentProjection) {
    runtime::Runtime runtime;
    const auto scope = *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, 'a'));
    auto authority = std::make_shared<accounts::HostedAccountAuthority>();
    auto generationFence = std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>();
    auto cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope::create(
        authority, nullptr, [] { return std::uint64_t{1000}; },
        runtime.serialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking));

    // Signed in, revalidated and projected, as the credential service and the gate leave it.
    cache->bindWidgetPublicationFence(generationFence);
    authority->observeSignedIn(accounts::HostedAccountIdentity{"account", "subject", scope}, 1);
    ASSERT_TRUE(testing::blockOn(runtime.actors(), cache->synchronizeHostedAccount()).has_value());
    // The generation is drawn under the cache's lock and handed back to completeRevalidation,
    // which ties the probe result to this particular revalidation.
    const auto generation = cache->withLock(
        [](core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked& locked) { return locked.beginRevalidation(false); });
    ASSERT_TRUE(cache->completeRevalidation(Probe{Probe::fingerprint{scope}}, generation));
    ASSERT_TRUE(cache->applyManagedProjection(cache->currentEpoch(), scope, false));
    // Read only after the projection is applied. The fences below compare this value with the
    // cache's state at the time perform is called.
    const auto marker = cache->currentProjectionMarker();
    ASSERT_TRUE(marker.has_value());

    const struct {
        const char* name;
        std::optional<std::string> marker;
        Fence::Outcome outcome;
    } cases[] = {
        {"the current marker", marker, Fence::Outcome::performed},
        {"no marker", std::nullopt, Fence::Outcome::revoked},
        {"another marker", std::string("stale"), Fence::Outcome::revoked},
    };
    for (const auto& c : cases) {
        const Fence fence(cache, c.marker);
        // A fresh counter for each case, so the outcome and the number of runs are checked
        // together: performed means exactly one run, revoked means none.
        int runs = 0;
        EXPECT_EQ(fence.perform([&] { ++runs; }), c.outcome) << c.name;
        EXPECT_EQ(runs, c.outcome == Fence::Outcome::performed ? 1 : 0) << c.name;
    }

    // The cache's lock held elsewhere: busy at once, nothing run.
    std::promise<void> holding, release;
    auto released = release.get_future().share();
    // The callback signals from inside the cache's lock, so once the main thread passes its wait
    // the lock is certainly held. The marker must still be current here, since that wait returns
    // only after the callback has run.
    std::thread holder([&] {
        cache->tryWithCurrentProjection(marker, [&] {
            holding.set_value();
            released.wait();
        });
    });
    holding.get_future().wait();
    int runs = 0;
    // The holder lets go only after this thread sets release further down, so a perform that
    // waited for the lock would never return.
    EXPECT_EQ(Fence(cache, marker).perform([&] { ++runs; }), Fence::Outcome::busy);
    EXPECT_EQ(runs, 0);
    release.set_value();
    // Joining before the next step ensures the lock is free again; otherwise the expected revoked
    // could come back as busy.
    holder.join();

    // A newer account epoch revokes what the old marker fenced.
    cache->advanceManagedEpoch();
    EXPECT_EQ(Fence(cache, marker).perform([&] { ++runs; }), Fence::Outcome::revoked);
    EXPECT_EQ(runs, 0);
    // A fence without a cache answers revoked and leaves the action alone.
    EXPECT_EQ(Fence(nullptr, marker).perform([&] { ++runs; }), Fence::Outcome::revoked);
}

}  // namespace reminder_fence_test
}  // namespace norvalis::app::overlay_presenting
