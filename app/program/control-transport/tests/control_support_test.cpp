// The control support utilities: the retry back-off, the permission setup
// decision, companion host activation through the window-activation fake,
// and the required-update hooks over the real policy (the core's own
// client-policy evaluation) with a recording headless runtime.

#include "norvalis/app/control_transport/control_support.hpp"

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_window_activation.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::control_transport {

using support::rawValue;

namespace control_support_test {

namespace u = norvalis_capture_control_utilities;
using Permission = capture_state::CapturePermissionState;
using Source = companion_contract::CompanionAudioSourceStatus;

// Checks the control utilities with tables of inputs and, for the hooks, by the order in which
// steps are logged. HookRig joins the real policy and a logging runtime to the hooks and gives
// them an executor that runs nothing until told to. A test therefore calls a hook, sees that
// nothing has happened yet, drains the executor and compares the log. The retry delays are in
// nanoseconds, so the expected values go through a helper that multiplies milliseconds by a
// million.
constexpr std::uint64_t ms(std::uint64_t value) { return value * 1'000'000; }

TEST(ControlSupportRetryDelay, DelaysAreClampedAndNeverUndefined) {
    // NaN compares false with every number, so a clamp made of simple comparisons can let it
    // through. It has to end up as jitter 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        int attempt;
        int maximum;
        double jitter;
        std::uint64_t expected;
    };
    // The expected values follow 250 ms doubled per attempt, times a factor from 0.8 at jitter 0
    // to 1.2 at jitter 1. Attempt 2 with jitter 1 gives 250 * 4 * 1.2 = 1200 ms. The attempt is
    // held between 0 and maximum - 1, and never goes above 2, so attempt 63 of 100 still gives
    // 1000 ms. Shifting by 64 or by a negative number would be undefined, hence the extreme rows.
    const std::vector<Case> cases{
        {0, 3, 0.5, ms(250)},          {0, 3, 0.0, ms(200)},
        {0, 3, 1.0, ms(300)},          {1, 3, 0.5, ms(500)},
        {2, 3, 1.0, ms(1200)},         {2, 3, 0.0, ms(800)},
        {7, 3, 1.0, ms(1200)},       // as attempt 2
        {7, 3, 0.0, ms(800)},        // as attempt 2
        {-1, 3, 0.5, ms(250)},       // as attempt 0
        {INT_MIN, 3, 0.5, ms(250)},  // as attempt 0
        {0, 3, 2.0, ms(300)},        // jitter as 1
        {0, 3, -4.0, ms(200)},       // jitter as 0
        {0, 3, nan, ms(200)},        // jitter as 0
        {0, 3, infinity, ms(300)},   // jitter as 1
        {0, 3, -infinity, ms(200)},  // jitter as 0
        {INT_MAX, 100, 1.0, ms(1200)}, {INT_MAX, INT_MAX, 0.5, ms(1000)},
        {63, 100, 0.5, ms(1000)},      {64, 100, 0.5, ms(1000)},
        {5, 0, 0.5, ms(250)},  // no retries allowed: never shifted
        {5, INT_MIN, 0.5, ms(250)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.attempt << "/" << c.maximum << " jitter " << c.jitter);
        // Compared as exact integers with no tolerance, so a rounding error of one nanosecond in
        // the jitter arithmetic would fail.
        EXPECT_EQ(u::retryDelayNanoseconds(c.attempt, c.maximum, c.jitter), c.expected);
    }
}

TEST(ControlSupportPermissions, MicrophoneTable) {
    struct Case {
        Permission microphone;
        std::optional<companion_contract::CompanionAudioSources> sources;
        bool expected;
    };
    // Varies the microphone and keeps system audio at ready, so that the microphone column is
    // tested alone.
    const auto sources = [](Source microphone) {
        return companion_contract::CompanionAudioSources{microphone, Source::ready, {}};
    };
    std::vector<Case> cases;
    // A granted permission needs no setup whatever the source reports, even permissionDenied.
    for (Source word : {Source::ready, Source::deviceAbsent, Source::permissionDenied, Source::unavailable}) {
        cases.push_back({Permission::granted, sources(word), false});
    }
    cases.push_back({Permission::granted, std::nullopt, false});
    // Without a grant, setup is needed unless the device is absent, since a permission is no use
    // without a microphone. Not knowing the sources at all counts as needing setup.
    for (Permission permission : {Permission::denied, Permission::notDetermined, Permission::unsupported}) {
        cases.push_back({permission, std::nullopt, true});
        cases.push_back({permission, sources(Source::deviceAbsent), false});
        cases.push_back({permission, sources(Source::ready), true});
        cases.push_back({permission, sources(Source::permissionRequired), true});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << rawValue(c.microphone) << " sources "
                                          << (c.sources ? rawValue(c.sources->microphone) : "none"));
        // System audio is passed as granted and without validation, which leaves the microphone as
        // the one input under test.
        EXPECT_EQ(u::permissionNeedsSetup(c.microphone, Permission::granted, false, c.sources).microphone, c.expected);
    }
}

TEST(ControlSupportPermissions, SystemAudioTable) {
    struct Case {
        Permission systemAudio;
        bool requiresValidation;
        std::optional<companion_contract::CompanionAudioSources> sources;
        bool expected;
    };
    const auto sources = [](Source systemAudio) {
        return companion_contract::CompanionAudioSources{Source::ready, systemAudio, {}};
    };
    // Even a granted permission needs setup while validation is required, and a source that
    // reports ready does not lift that. An absent device does.
    std::vector<Case> cases{
        {Permission::granted, false, std::nullopt, false},
        {Permission::granted, false, sources(Source::ready), false},
        {Permission::granted, false, sources(Source::deviceAbsent), false},
        {Permission::granted, true, std::nullopt, true},
        {Permission::granted, true, sources(Source::ready), true},
        {Permission::granted, true, sources(Source::deviceAbsent), false},
    };
    for (Permission permission : {Permission::denied, Permission::notDetermined, Permission::unsupported}) {
        // Without a grant the validation flag must make no difference, so both of its values get
        // the same expectations.
        for (bool validation : {false, true}) {
            cases.push_back({permission, validation, std::nullopt, true});
            cases.push_back({permission, validation, sources(Source::unavailable), true});
            cases.push_back({permission, validation, sources(Source::deviceAbsent), false});
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << rawValue(c.systemAudio) << " validation " << c.requiresValidation
                                          << " sources " << (c.sources ? rawValue(c.sources->systemAudio) : "none"));
        const auto need = u::permissionNeedsSetup(Permission::granted, c.systemAudio, c.requiresValidation, c.sources);
        EXPECT_EQ(need.systemAudio, c.expected);
        // The microphone is granted in these rows, so a need caused by system audio must not spill
        // over into the other answer.
        EXPECT_FALSE(need.microphone);
    }
}

TEST(ControlSupportActivation, OnlyCompanionHostsAreActivated) {
    using App = ports::ActivatableApplication;
    struct Case {
        std::string name;
        std::string identifier;
        std::vector<App> running;
        bool windowSystemAnswer;
        bool expected;
        // The processes the window system was asked to activate, whether or not it agreed.
        std::vector<std::int32_t> activated;
    };
    // Identifiers must match exactly, so one with a trailing dot is refused. Of several running
    // instances the first that has not ended is taken, and just that one. When the window system
    // refuses, process 13 was still asked and the answer is false.
    const std::vector<Case> cases{
        {"outside the six, running", "org.mozilla.firefox", {{10, false}}, true, false, {}},
        {"a prefix of a host", "com.tavlin.vexil.", {{10, false}}, true, false, {}},
        {"first running instance", "com.tavlin.vexil", {{11, false}, {12, false}}, true, true, {11}},
        {"an ended instance is skipped", "com.tavlin.vexil", {{11, true}, {12, false}}, true, true, {12}},
        {"every instance ended", "com.tavlin.vexil.beta", {{11, true}}, true, false, {}},
        {"not running", "com.tavlin.velmora.desktop", {}, true, false, {}},
        {"window system refuses", "com.tavlin.vexil.nightly", {{13, false}}, false, false, {13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeWindowActivation windows;
        // Set even for identifiers outside the six, so that a refusal there comes from the
        // identifier and not from an empty list of instances.
        windows.setRunning(c.identifier, c.running);
        windows.setAnswer(c.windowSystemAnswer);
        EXPECT_EQ(u::activateCompanionApplication(windows, c.identifier), c.expected);
        EXPECT_EQ(windows.activatedProcesses(), c.activated);
        const bool host = u::isCompanionHostBundleIdentifier(c.identifier);
        // For a host exactly one lookup is expected, also when no instance is running.
        EXPECT_EQ(windows.listedIdentities(),
                  host ? std::vector<std::string>{c.identifier} : std::vector<std::string>{})
            << "an identifier outside the six is never even looked up";
    }
    EXPECT_EQ(u::companionHostBundleIdentifiers().size(), 6u);
}

TEST(ControlSupportErrors, Texts) {
    // These texts are compared literally, so rewording one means changing it here too.
    EXPECT_EQ(description(VelmoraNorvalisInitialControlPublicationError::inactive), "control bridge stopped");
    EXPECT_EQ(description(VelmoraNorvalisInitialControlPublicationError::unavailable),
              "initial control state unavailable");
    const ControlError error{std::string(u::bootstrapRecoveryBudgetUnavailable)};
    EXPECT_EQ(error.description(), "bootstrap recovery budget unavailable");
    EXPECT_EQ(u::bootstrapRecoveryOwnerUnavailable, "bootstrap recovery owner unavailable");
}

// ---- Required-update hooks --------------------------------------------------

// The headless runtime as the hooks see it: it notes each call into the
// shared step log and, like the runtime, evaluates eligibility once when a
// sink is set (calling the sink).
class RecordingHeadlessRuntime final : public settings::VelmoraNorvalisHeadlessRuntimeEligibility {
public:
    // Shares the log with the rig, so the runtime's entries and those of the hook targets end up
    // in one sequence whose order can be compared.
    explicit RecordingHeadlessRuntime(std::shared_ptr<std::vector<std::string>> steps) : steps_(std::move(steps)) {}

    runtime::Async<void> setClientPolicyBlockedSink(std::function<void()> sink) override {
        steps_->push_back("setSink");
        // The sink has to be stored before the evaluation below, which calls it. The other way
        // round, the first evaluation would find no sink and a block already in force would go
        // unreported.
        sink_ = std::move(sink);
        co_await handleClientEligibilityChange();
    }
    runtime::Async<void> handleClientEligibilityChange() override {
        steps_->push_back("eligibility");
        // Without a sink the evaluation is just logged, which the client context test relies on.
        if (sink_) sink_();
        co_return;
    }

private:
    std::shared_ptr<std::vector<std::string>> steps_;
    std::function<void()> sink_;
};

std::string clientPolicyConfigs() {
    // The adjacent literals join into a single JSON text, so a comma or brace at the end of a
    // piece belongs to the next one.
    return R"({"velmora_norvalis_client_policy":{"value":{"schema_version":1,"updates":{)"
           R"("app":{"minimum_version":"","warning_version":""},)"
           R"("plugin":{"minimum_version":"","warning_version":""},)"
           R"("vexil":{"minimum_version":"","warning_version":""}},)"
           R"("service_capacity":"off","plugin_availability":"available"}}})";
}

// Members are initialised in the order they are declared, and headless is built from steps, so
// steps must stay above it.
struct HookRig {
    testing::ManualExecutor main;
    std::shared_ptr<std::vector<std::string>> steps = std::make_shared<std::vector<std::string>>();
    // Serves purely as a sign of life: the number is not read. Resetting it plays the part of the
    // bridge going away, which works just as long as the hooks do not keep it alive themselves.
    std::shared_ptr<int> bridge = std::make_shared<int>(0);
    bool running = true;
    std::shared_ptr<core_bridge::NorvalisRequiredUpdatePolicy> policy =
        std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.4.0");
    std::shared_ptr<RecordingHeadlessRuntime> headless = std::make_shared<RecordingHeadlessRuntime>(steps);

    // The policy is handed over at this call, so a test that wants another one must replace it
    // first. The callbacks capture this, so the rig must outlive the hooks and stay where it is.
    u::RequiredUpdateHooks hooks() {
        u::RequiredUpdateHookTargets targets;
        targets.bridge = bridge;
        targets.main = main.executor();
        // Reads the flag when asked, so a test can stop the bridge after the hooks were built.
        targets.isRunning = [this] { return running; };
        targets.policy = policy;
        targets.headlessRuntime = headless;
        targets.setRecordingAvailable = [this](bool available) {
            steps->push_back(available ? "recordingAvailable" : "recordingUnavailable");
        };
        targets.cancelPendingConsentStartIfUncommitted = [this] { steps->push_back("cancelConsent"); };
        targets.publishCurrentState = [this] { steps->push_back("publish"); };
        return u::requiredUpdateHooks(std::move(targets));
    }
};

TEST(ControlSupportHooks, BlockedSinkActsOnlyWhileRunningAndBlocked) {
    struct Case {
        std::string name;
        bool bridgeAlive;
        bool running;
        bool blocks;
        std::vector<std::string> expected;
    };
    // The order counts: recording is marked unavailable and a pending consent start is cancelled
    // before the state is published, so the publication comes after both changes.
    const std::vector<std::string> all{"recordingUnavailable", "cancelConsent", "publish"};
    // The last three rows turn off one condition at a time, which shows that none of the three can
    // be left out.
    const std::vector<Case> cases{
        {"running and blocked", true, true, true, all},
        {"not blocked", true, true, false, {}},
        {"bridge stopped", true, false, true, {}},
        {"bridge gone", false, true, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HookRig rig;
        rig.policy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.1.0");
        // The app is 1.1.0 and the required version 1.2.0, so starting is blocked. Without this
        // call the policy blocks nothing, as the assertion below confirms.
        if (c.blocks) rig.policy->applyRequiredUpdateConfig("1.2.0", "");
        ASSERT_EQ(rig.policy->blocksStart(), c.blocks);
        auto hooks = rig.hooks();
        // Changed after the hooks were made and before the sink is called, as when the bridge
        // stops between registration and a later policy change.
        rig.running = c.running;
        if (!c.bridgeAlive) rig.bridge.reset();
        hooks.clientPolicyBlocked();
        EXPECT_TRUE(rig.steps->empty()) << "the sink acts as a main task, not on its caller's thread";
        rig.main.runUntilIdle();
        EXPECT_EQ(*rig.steps, c.expected);
    }
}

TEST(ControlSupportHooks, StartRegistersTheSinkWhichTheRuntimeEvaluatesAtOnce) {
    HookRig rig;
    rig.policy = std::make_shared<core_bridge::NorvalisRequiredUpdatePolicy>("1.1.0");
    // The block exists before registration, so the sink must fire without any further policy
    // change.
    rig.policy->applyRequiredUpdateConfig("1.2.0", "");
    auto hooks = rig.hooks();
    hooks.start();
    EXPECT_TRUE(rig.steps->empty()) << "registration runs as a main task";
    // A single drain has to cover two rounds: the registration, and the task that the sink queues
    // while the registration runs.
    rig.main.runUntilIdle();
    EXPECT_EQ(*rig.steps,
              (std::vector<std::string>{"setSink", "eligibility", "recordingUnavailable", "cancelConsent", "publish"}));

    HookRig gone;
    auto goneHooks = gone.hooks();
    // The bridge goes away after the hooks were made but before start, so not even setSink may be
    // logged.
    gone.bridge.reset();
    goneHooks.start();
    gone.main.runUntilIdle();
    EXPECT_TRUE(gone.steps->empty());
}

TEST(ControlSupportHooks, ClientContextChangeLetsTheRuntimeHandleItThenPublishes) {
    HookRig rig;
    // Asserted because the observations below decide nothing unless the policy accepted this
    // configuration.
    ASSERT_TRUE(rig.policy->applyClientPolicyConfigs(clientPolicyConfigs()));
    auto hooks = rig.hooks();
    core_bridge::velmora_norvalis_core_bridge::ClientContextObservation current;
    current.observedVexilAppVersions = {"27.0.0"};
    hooks.clientContext(current);
    rig.main.runUntilIdle();
    EXPECT_TRUE(rig.steps->empty()) << "a current companion changes nothing";

    core_bridge::velmora_norvalis_core_bridge::ClientContextObservation outdated;
    outdated.observedVexilAppVersions = {"26.0.0"};
    hooks.clientContext(outdated);
    // The policy itself is updated during the call, before the executor runs. Just the reaction to
    // it is put off to the main task.
    EXPECT_TRUE(rig.policy->blocksStart());
    EXPECT_TRUE(rig.steps->empty()) << "handled in a main task";
    rig.main.runUntilIdle();
    // The runtime has no sink yet, so only its evaluation and the publication.
    EXPECT_EQ(*rig.steps, (std::vector<std::string>{"eligibility", "publish"}));

    // Once the bridge is gone, a change reaches neither.
    rig.steps->clear();
    rig.bridge.reset();
    // Going back from the outdated version to the current one is a change again, so the empty log
    // is due to the missing bridge and not to a repeated observation.
    hooks.clientContext(current);
    rig.main.runUntilIdle();
    EXPECT_TRUE(rig.steps->empty());
}

}  // namespace control_support_test
}  // namespace norvalis::app::control_transport
