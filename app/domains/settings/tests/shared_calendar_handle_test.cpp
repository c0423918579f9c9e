#include "norvalis/app/settings/shared_calendar_handle.hpp"

#include <mutex>
#include <vector>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"

namespace norvalis::app::settings {
namespace {

using core_bridge::velmora_norvalis_core_bridge::BridgeError;
using core_bridge::velmora_norvalis_core_bridge::CoreFunctions;
using core_bridge::velmora_norvalis_core_bridge::Recording;
using Handle = VelmoraNorvalisSharedCalendarHandle<Recording>;
using JSON = nlohmann::json;

const std::string scopeA = "v1:" + std::string(64, 'a');

// What reached the real core: every recording request (parsed) with the
// core's status, and every recovery policy. Calls pass through unchanged.
struct CoreTap {
    struct Sent {
        JSON document;
        std::uint32_t status;
    };
    static inline std::mutex mutex;
    static inline std::vector<Sent> requests;
    static inline std::vector<std::pair<std::string, std::uint32_t>> recoveryPolicies;

    static void reset() {
        std::lock_guard lock(mutex);
        requests.clear();
        recoveryPolicies.clear();
    }
    static std::vector<Sent> takeRequests() {
        std::lock_guard lock(mutex);
        return std::exchange(requests, {});
    }
    static std::vector<std::pair<std::string, std::uint32_t>> takeRecoveryPolicies() {
        std::lock_guard lock(mutex);
        return std::exchange(recoveryPolicies, {});
    }
    static std::uint32_t request(std::uint64_t handle, const std::uint8_t* json, std::uint64_t len,
                                 CoreResponse* out) noexcept {
        const auto status = ::recording_request(handle, json, len, out);
        std::lock_guard lock(mutex);
        requests.push_back(
            {JSON::parse(std::string_view(reinterpret_cast<const char*>(json), len), nullptr, false), status});
        return status;
    }
    static std::uint32_t recovery(std::uint64_t handle, const std::uint8_t* fingerprint, std::uint64_t length,
                                  std::uint8_t flag, std::uint8_t reserved) noexcept {
        const auto status = ::recording_set_recovery_policy(handle, fingerprint, length, flag, reserved);
        std::lock_guard lock(mutex);
        recoveryPolicies.emplace_back(std::string(reinterpret_cast<const char*>(fingerprint), length), status);
        return status;
    }
    static CoreFunctions table() {
        CoreFunctions core;
        core.recording_request = &CoreTap::request;
        core.recording_set_recovery_policy = &CoreTap::recovery;
        return core;
    }
};

// The real credential provider over the fake Vexil tool (signed out, so the
// runtime reaches no hosted service) and private storage for one runtime.
struct RuntimePeers {
    RuntimePeers() : fixture({}, JSON::array({norvalis::ffi::testing::vexil_signed_out()})) { CoreTap::reset(); }

    std::expected<std::shared_ptr<Recording>, core_bridge::velmora_norvalis_core_bridge::RecordingOpenError> open(
        const std::optional<VelmoraNorvalisCalendarRecoveryPolicy>& recovery) {
        auto options = fixture.recordingOptions();
        if (recovery) options.recoveryPolicy = {{recovery->scope, recovery->recordAPIEnabled}};
        return Recording::open(options, *fixture.provider, CoreTap::table());
    }

    core_bridge::bridge_testing::CoreBridgeFixture fixture;
};

const JSON defaultRefreshPolicy = {{"operation", "calendar_refresh_policy"}, {"enabled", true}, {"seconds", 3600}};
const JSON nullTiming = {{"operation", "set_automation_timing"}, {"config", nullptr}};

std::vector<JSON> documents(const std::vector<CoreTap::Sent>& sent) {
    std::vector<JSON> out;
    for (const auto& s : sent) {
        EXPECT_EQ(s.status, 0u) << "the core refused " << s.document.dump();
        out.push_back(s.document);
    }
    return out;
}

TEST(SharedCalendarHandle, AnAttachedRuntimeReceivesEveryPolicyAndTheCoreAcceptsThem) {
    RuntimePeers peers;
    auto runtime = peers.open(std::nullopt);
    ASSERT_TRUE(runtime.has_value());
    CoreTap::takeRequests();
    Handle handle;
    handle.attach(*runtime);
    EXPECT_EQ(documents(CoreTap::takeRequests()), (std::vector<JSON>{defaultRefreshPolicy, nullTiming}));
    EXPECT_TRUE(CoreTap::takeRecoveryPolicies().empty());

    handle.setCalendarRefreshPolicy(false, 900);
    handle.setRecoveryPolicy(scopeA, true);
    const JSON refresh = {{"operation", "calendar_refresh_policy"}, {"enabled", false}, {"seconds", 900}};
    EXPECT_EQ(documents(CoreTap::takeRequests()), std::vector<JSON>{refresh});
    EXPECT_EQ(CoreTap::takeRecoveryPolicies(), (std::vector<std::pair<std::string, std::uint32_t>>{{scopeA, 0}}));

    // Requests reach the runtime with the operation argument in place of the
    // payload's own.
    auto answered = handle.request("calendar_snapshot", JSON{{"operation", "calendar_refresh"}});
    const auto sent = CoreTap::takeRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].document, (JSON{{"operation", "calendar_snapshot"}}));
    EXPECT_EQ(answered.has_value(), sent[0].status == 0);
    (*runtime)->close();
}

TEST(SharedCalendarHandle, ARuntimeOpenedThroughTheHandleGetsPoliciesBeforeAndAtAttach) {
    RuntimePeers peers;
    Handle handle;
    handle.setRecoveryPolicy(scopeA, false);
    std::optional<VelmoraNorvalisCalendarRecoveryPolicy> seenByFactory;
    auto opened = handle.openRuntime([&](const std::optional<VelmoraNorvalisCalendarRecoveryPolicy>& policy) {
        seenByFactory = policy;
        return peers.open(policy);
    });
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(seenByFactory, (VelmoraNorvalisCalendarRecoveryPolicy{scopeA, false}));
    // At open: the timing, not the refresh policy.
    const auto atOpen = documents(CoreTap::takeRequests());
    ASSERT_FALSE(atOpen.empty());
    EXPECT_EQ(atOpen.back(), nullTiming);
    for (const auto& document : atOpen) EXPECT_NE(document.value("operation", ""), "calendar_refresh_policy");
    CoreTap::takeRecoveryPolicies();

    // Pending: no requests, but a policy set now reaches the runtime at once
    // and again at attach.
    EXPECT_EQ(handle.request("calendar_refresh", JSON::object()).error(), BridgeError{BridgeError::closed{}});
    handle.setRecoveryPolicy(scopeA, true);
    EXPECT_EQ(CoreTap::takeRecoveryPolicies(), (std::vector<std::pair<std::string, std::uint32_t>>{{scopeA, 0}}));

    handle.attach(*opened);
    EXPECT_EQ(documents(CoreTap::takeRequests()), (std::vector<JSON>{defaultRefreshPolicy, nullTiming}));
    EXPECT_EQ(CoreTap::takeRecoveryPolicies(), (std::vector<std::pair<std::string, std::uint32_t>>{{scopeA, 0}}));
    (*opened)->close();
}

TEST(SharedCalendarHandle, WithoutARuntimeRequestsAreClosedAndPoliciesOnlyStored) {
    RuntimePeers peers;
    Handle handle;
    const BridgeError closed{BridgeError::closed{}};
    EXPECT_EQ(handle.send(R"({"operation":"calendar_snapshot"})").error(), closed);
    EXPECT_EQ(handle.request("calendar_snapshot", JSON::object()).error(), closed);
    handle.setCalendarRefreshPolicy(true, 60);
    handle.setAutomationTimingJSON(std::nullopt);

    // A factory that fails leaves nothing pending; a later attach still works
    // and carries the latest refresh policy.
    auto failed = handle.openRuntime([](const std::optional<VelmoraNorvalisCalendarRecoveryPolicy>&)
                                         -> std::expected<std::shared_ptr<Recording>, BridgeError> {
        return std::unexpected(BridgeError{BridgeError::ffiRejected{}});
    });
    EXPECT_FALSE(failed.has_value());
    auto runtime = peers.open(std::nullopt);
    ASSERT_TRUE(runtime.has_value());
    CoreTap::takeRequests();
    handle.attach(*runtime);
    const JSON refresh = {{"operation", "calendar_refresh_policy"}, {"enabled", true}, {"seconds", 60}};
    EXPECT_EQ(documents(CoreTap::takeRequests()), (std::vector<JSON>{refresh, nullTiming}));
    (*runtime)->close();
}

}  // namespace
}  // namespace norvalis::app::settings
