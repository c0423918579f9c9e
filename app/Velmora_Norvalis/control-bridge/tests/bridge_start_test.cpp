// Start installs the client-policy handler: with the real required-update
// policy, a blocking policy gives up the uncommitted consent start and
// publishes the state through the real coordinator; the headless runtime's
// eligibility calls are recorded.

#include <memory>
#include <string>
#include <vector>

#include "bridge_fixture.hpp"

namespace norvalis::app {
namespace {

using namespace control_bridge_test;

// The runtime's two eligibility calls as the bridge sees them: it notes them
// and, like the runtime, evaluates eligibility once when a sink is set.
class RecordingEligibility final : public VelmoraNorvalisHeadlessRuntimeEligibility {
public:
    rt::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) override {
        steps.push_back("setSink");
        sink_ = std::move(sink);
        auto evaluating = handleClientEligibilityChange();
        co_await std::move(evaluating);
    }
    rt::Async<void> handleClientEligibilityChange() override {
        steps.push_back("eligibility");
        if (sink_) sink_();
        co_return;
    }
    std::vector<std::string> steps;

private:
    std::function<void()> sink_;
};

using StartTest = BridgeFixture;

TEST_F(StartTest, ABlockingPolicyGivesUpTheConsentStartAndPublishesOnlyWhileTheBridgeRuns) {
    struct {
        const char* name;
        bool blocks;
        bool stopFirst;
        std::vector<std::string> eligibility;
        std::vector<std::string> service;
        std::uint64_t writes;
    } const cases[] = {
        {"blocked", true, false, {"setSink", "eligibility"}, {"cancelPendingConsentStartIfUncommitted"}, 1},
        {"not blocked", false, false, {"setSink", "eligibility"}, {}, 0},
        {"stopped before start", true, true, {}, {"cancelPendingConsentStart"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<ScriptedCaptureService>();
        auto eligibility = std::make_shared<RecordingEligibility>();
        auto configured = configuration();
        configured.requiredUpdatePolicy = std::make_shared<NorvalisRequiredUpdatePolicy>("1.1.0");
        if (c.blocks) configured.requiredUpdatePolicy->applyRequiredUpdateConfig("1.2.0", "");
        ASSERT_EQ(configured.requiredUpdatePolicy->blocksStart(), c.blocks);
        configured.headlessEligibility = eligibility;
        auto made = make(configured, environment());
        ASSERT_TRUE(made.has_value());
        auto bridge = *made;
        if (c.stopFirst) bridge->stop();
        bridge->start();
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(eligibility->steps, c.eligibility);
        // The live maintenance a started bridge runs and the publications
        // read snapshots and tick on their own; only the policy's own calls
        // are compared.
        std::vector<std::string> policyCalls;
        for (const auto& call : service->calls()) {
            if (call != "setLidHandlers" && call != "runActivityTick" && call != "makeSnapshot" && call != "snapshot") {
                policyCalls.push_back(call);
            }
        }
        EXPECT_EQ(policyCalls, c.service);
        EXPECT_EQ(bridge->statePublicationRevision(), c.writes);
        if (c.writes > 0) {
            EXPECT_EQ(JSON::parse(bridge->lastPublishedStatePayload())["status"], "idle");
        }
        // A second start installs nothing more.
        bridge->start();
        pumpFor(std::chrono::milliseconds(5));
        EXPECT_EQ(eligibility->steps, c.eligibility);
    }
}

}  // namespace
}  // namespace norvalis::app
