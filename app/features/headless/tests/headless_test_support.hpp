#pragma once

// What the runtime's tests share: the real hosted-account authority driven by
// the test as the credential service would drive it, and the real
// account-scope cache opened for a scope.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "headless_runtime_test_access.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/home_cache/home_cache_runtime.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::headless {

// A sleep that lasts until its task is cancelled: in tests that do not
// drive the outage, its deadline and back-off never elapse.
inline runtime::Async<void> sleepUntilCancelled(std::uint64_t) {
    runtime::OneShot<bool> woken;
    auto onCancel = [woken]() mutable { (void)woken.resume(true); };
    auto waiting = runtime::withCancellationHandler(woken.value(), std::move(onCancel));
    (void)co_await std::move(waiting);
}

// A sleep that returns at once.
inline runtime::Async<void> noSleep(std::uint64_t) { co_return; }

// A collaborator's answer, there at once.
template <class T>
runtime::Async<T> answerNow(T value) {
    co_return value;
}

// A collaborator's answer once the test resolves `answer`.
template <class T>
runtime::Async<T> heldAnswer(runtime::OneShot<T> answer) {
    co_return co_await answer.value();
}

}  // namespace norvalis::app::headless

namespace norvalis::app::headless::headless_testing {

// Runs `body` on the manual actor executor until nothing is left to run and
// answers its value; a body still waiting by then throws, failing the test.
template <class T>
T runToEnd(norvalis::app::testing::ManualExecutor& actors, runtime::Async<T> body) {
    if constexpr (std::is_void_v<T>) {
        bool ended = false;
        runtime::spawn(actors.executor(), [](runtime::Async<void> b, bool* e) -> runtime::Async<void> {
            co_await std::move(b);
            *e = true;
        }(std::move(body), &ended));
        actors.runUntilIdle();
        if (!ended) throw std::runtime_error("the task is still waiting");
    } else {
        std::optional<T> out;
        runtime::spawn(actors.executor(), [](runtime::Async<T> b, std::optional<T>* o) -> runtime::Async<void> {
            *o = co_await std::move(b);
        }(std::move(body), &out));
        actors.runUntilIdle();
        if (!out.has_value()) throw std::runtime_error("the task is still waiting");
        return std::move(*out);
    }
}

inline account_contract::VelmoraAuthScopeFingerprint scopeOf(char digit) {
    return *account_contract::VelmoraAuthScopeFingerprint::fromRawValue("v1:" + std::string(64, digit));
}

// A ready feature-flag notice that lets reminders pop up or not, and meeting
// detection prompt or not.
inline feature_flags::VelmoraNorvalisStatsigNotice readyNotice(bool popupsAllowed, bool detectionAllowed) {
    feature_flags::VelmoraNorvalisStatsigNotice notice;
    notice.status = feature_flags::VelmoraNorvalisStatsigNoticeStatus::ready;
    notice.autoRecordPopupsAllowed = popupsAllowed;
    notice.meetingDetectionAllowed = detectionAllowed;
    return notice;
}

// The home cache's requests as the shared calendar handle receives them:
// each operation is recorded and answered "{}", or refused as `closed` (no
// recording runtime attached) while `closed` is set.
struct HomeCacheRequests {
    std::vector<std::string> operations;
    bool closed = false;

    static home_cache::VelmoraNorvalisHomeCacheRuntime::Request function(std::shared_ptr<HomeCacheRequests> requests) {
        using Answer = std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>;
        return [requests](std::string_view operation, nlohmann::json) -> Answer {
            requests->operations.emplace_back(operation);
            if (requests->closed) {
                return std::unexpected(core_bridge::velmora_norvalis_core_bridge::BridgeError{
                    core_bridge::velmora_norvalis_core_bridge::BridgeError::closed{}});
            }
            return std::string("{}");
        };
    }
};

struct CacheRig {
    using Cache = core_bridge::VelmoraNorvalisPrewarmedAuthScope;
    runtime::Runtime runtime;
    std::shared_ptr<accounts::HostedAccountAuthority> authority = std::make_shared<accounts::HostedAccountAuthority>();
    std::uint64_t accountGeneration = 0;
    std::shared_ptr<settings::VelmoraNorvalisSettingsGenerationFence> fence =
        std::make_shared<settings::VelmoraNorvalisSettingsGenerationFence>();
    std::atomic<std::uint64_t> uptime{1000};
    std::shared_ptr<Cache> cache = Cache::create(
        authority, nullptr, [this] { return uptime.load(); },
        runtime::SerialQueue("control-account-snapshot", runtime::SerialQueue::Kind::blocking, blockingPool()));

    // A blocking pool as long-lived as the test program, for the snapshot
    // queues: tests hand the cache to a headless runtime that outlives this
    // rig, and a queue must not outlive the runtime it runs on.
    static runtime::asio::any_io_executor blockingPool() {
        static runtime::Runtime shared{runtime::Runtime::Options{1, 1, 1}};
        return shared.blocking();
    }

    // A task that hopped through the shared pool can still be ending its step
    // there after the test that awaited it has gone on: the step drops the
    // task's context last, and that context holds executors of this rig's
    // runtime (or of the rig around it). The pool has one thread, so a step
    // posted now runs only once every earlier step has ended.
    ~CacheRig() {
        std::promise<void> drained;
        auto ended = drained.get_future();
        runtime::asio::post(blockingPool(), [&drained] { drained.set_value(); });
        ended.wait();
    }

    template <class T>
    T await(runtime::Async<T> body) {
        return testing::blockOn(runtime.actors(), std::move(body));
    }
    void signIn(char digit) {
        authority->observeSignedIn(accounts::HostedAccountIdentity{"account", "subject", scopeOf(digit)},
                                   ++accountGeneration);
    }
    // The account of `digit` signed in, observed by the cache and its scope
    // revalidated (a local proof and an observation of the account).
    void confirmSignIn(char digit) {
        signIn(digit);
        ASSERT_TRUE(await(cache->synchronizeHostedAccount()).has_value());
        const auto g = cache->withLock([](Cache::Locked& locked) { return locked.beginRevalidation(false); });
        ASSERT_TRUE(cache->completeRevalidation(
            accounts::HostedAccountScopeProbeResult{
                accounts::HostedAccountScopeProbeResult::fingerprint{scopeOf(digit)}},
            g));
    }
    // Bound fence, local proof and observation of `digit`, gate ready for it.
    void openFor(char digit) {
        cache->bindWidgetPublicationFence(fence);
        ASSERT_NO_FATAL_FAILURE(confirmSignIn(digit));
        ASSERT_TRUE(cache->applyManagedProjection(cache->currentEpoch(), scopeOf(digit), false));
    }
};

}  // namespace norvalis::app::headless::headless_testing
