// The start gate over the real core's client-policy evaluation, with a
// scripted alert presenter and application shell; a scripted projection only
// for the answers the core never gives.

#include "norvalis/app/core_bridge/required_update_policy.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_alerts.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace norvalis::app::core_bridge {
namespace required_update_policy_test {

using Policy = NorvalisRequiredUpdatePolicy;
using Projection = Policy::Projection;
using Status = Policy::Status;
using Reason = Projection::Reason;

// Unified configs: application floors, capacity mode.
std::string unifiedConfigs(const std::string& appMinimum, const std::string& appWarning, const std::string& capacity) {
    // The arguments are spliced into the JSON text unescaped, so a quote or backslash in one would
    // break the document. The plugin and Vexil floors stay empty, which leaves the application
    // floors and the capacity as the only things a test can vary here.
    return R"({"velmora_norvalis_client_policy":{"value":{"schema_version":1,"updates":{)"
           R"("app":{"minimum_version":")" +
           appMinimum + R"(","warning_version":")" + appWarning +
           R"("},)"
           R"("plugin":{"minimum_version":"","warning_version":""},)"
           R"("vexil":{"minimum_version":"","warning_version":""}},)"
           R"("service_capacity":")" +
           capacity + R"(","plugin_availability":"available"}}})";
}

// Pins the language and passes an empty table, so expected texts are the built-in English ones
// whatever the machine's locale. Without an argument the default function table is used, and the
// policy is evaluated by the real core.
Policy::Options englishOptions(velmora_norvalis_core_bridge::CoreFunctions functions = {}) {
    Policy::Options options;
    options.functions = functions;
    options.preferredLanguage = [] { return std::string("en"); };
    options.localization = std::make_shared<const Policy::LocalizationTable>();
    return options;
}

// A core that answers one fixed projection document.
struct ScriptedCore {
    // Static, because the lambdas below must convert to plain function pointers and so can capture
    // nothing. There is one document at a time: a second call to answering also changes what
    // earlier scripted policies would read.
    static inline std::string projection;
    static velmora_norvalis_core_bridge::CoreFunctions answering(std::string document) {
        projection = std::move(document);
        velmora_norvalis_core_bridge::CoreFunctions f;
        f.client_policy_evaluate_v1 = [](const std::uint8_t*, std::uint64_t, PolicyReduction* out) noexcept {
            // Points straight into the string's storage without a copy. The string must therefore
            // stay unchanged until the policy has read the answer and handed the reduction back.
            out->second =
                CoreResponse{reinterpret_cast<std::uint8_t*>(projection.data()), projection.size(), projection.size()};
            return 0u;
        };
        // Resets the descriptor and releases nothing, since the string above owns the bytes.
        f.reduction_free_v1 = [](PolicyReduction* reduction) noexcept {
            *reduction = PolicyReduction{};
            return 0u;
        };
        return f;
    }
};

class RequiredUpdatePolicyTest : public ::testing::Test {
protected:
    // Waits for the asynchronous start check to finish on the runtime's actors, so tests can treat
    // it as an ordinary call returning whether the start may go ahead.
    bool gate(Policy& policy) {
        return norvalis::app::testing::blockOn(runtime.actors(),
                                               policy.confirmRequiredUpdateForNativeStart(shell, presenter));
    }

    // Declared first and so destroyed last, after the shell and the presenter.
    runtime::Runtime runtime;
    fakes::FakeAppShell shell;
    fakes::FakeAlertPresenter presenter;
};

// Before any configs arrive the default projection applies, and the start passes without an alert
// and without bringing the application forward.
TEST_F(RequiredUpdatePolicyTest, AFreshPolicyLetsAStartThrough) {
    Policy policy("1.4.0", englishOptions());
    EXPECT_EQ(policy.currentProjection(), Projection{});
    EXPECT_FALSE(policy.blocksStart());
    EXPECT_TRUE(gate(policy));
    EXPECT_TRUE(presenter.shown().empty());
    EXPECT_EQ(shell.activations(), 0);
}

TEST_F(RequiredUpdatePolicyTest, RejectedConfigsChangeNothing) {
    // Starts from a blocking state on purpose: 1.1.0 lies below the floor 1.2.0. A rejection that
    // fell back to the default projection would then show up as an unblocked start.
    Policy policy("1.1.0", englishOptions());
    ASSERT_TRUE(policy.applyClientPolicyConfigs(unifiedConfigs("1.2.0", "", "off")));
    const Projection before = policy.currentProjection();
    ASSERT_TRUE(before.blocksStart);
    const std::string message = policy.blockReasonMessage();
    // Four kinds of refusal: text that isn't JSON, a policy that is a number instead of an object,
    // 65,537 bytes (one more than 65,536) and a minimum version that doesn't parse.
    for (const std::string& configs : {std::string("not json"), std::string(R"({"velmora_norvalis_client_policy":7})"),
                                       std::string(65'537, ' '), unifiedConfigs("v1", "", "off")}) {
        // Cut to 40 characters so that a failure doesn't print the 65,537 spaces.
        SCOPED_TRACE(configs.substr(0, 40));
        EXPECT_FALSE(policy.applyClientPolicyConfigs(configs));
        EXPECT_EQ(policy.currentProjection(), before);
        EXPECT_TRUE(policy.blocksStart());
        EXPECT_EQ(policy.blockReasonMessage(), message);
    }
    // The adopted configs stay the ones evaluated with later companion versions.
    ASSERT_TRUE(policy.updateCompanionVersions({"27.0.0"}, {}, false));
    // The new companion version forces another evaluation, which needs the stored configs. The
    // reason is still the application floor, so the 1.2.0 document was kept and none of the four
    // rejected ones replaced it.
    EXPECT_EQ(policy.currentProjection().reason, Reason::appUpdate);
}

// Each row drives one policy through two gates, first with a shell that can show alerts and then
// with a headless one. The rows separate three things that could easily be merged: whether the
// projection blocks, which alert is shown, and whether the start is allowed.
TEST_F(RequiredUpdatePolicyTest, TheGateAcrossTheReasons) {
    const ports::Alert capacityAlert{
        "Norvalis unavailable", "Norvalis is temporarily unavailable. Try again later.", {"Cancel"}};
    const ports::Alert vexilAlert{"Update the Velmora app", "", {"Cancel"}};
    const ports::Alert requiredAlert{"Update Velmora Norvalis",
                                     "Update Velmora Norvalis to start new recordings.\n\nUpdate the Velmora app",
                                     {"Cancel"}};
    // The only alert with a second button. The body is the warning sentence, a blank line and the
    // help text, the same layout as the required alert above.
    const ports::Alert warningAlert{"Update Velmora Norvalis",
                                    "An update to Velmora Norvalis will be required soon.\n\nUpdate the Velmora app",
                                    {"Cancel", "Continue for now"}};
    // Blocks without naming a reason. The gate must still refuse, with the general title and the
    // application-update sentence as its text.
    const std::string noReasonBlock =
        R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
        R"("pluginAvailability":"available","blocksStart":true})";
    // Names the application as the reason while its update status is none. There is then no update
    // alert to show, yet blocksStart still has to refuse the start silently.
    const std::string appReasonWithoutUpdate =
        R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
        R"("pluginAvailability":"available","blocksStart":true,"reason":"app_update"})";
    // The reverse case: nothing blocks, but the application update is required. The update status
    // alone must be enough to show the alert and refuse.
    const std::string requiredNotBlocking =
        R"({"appUpdate":"required","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
        R"("pluginAvailability":"available","blocksStart":false})";
    struct Row {
        std::string name;
        std::string version;
        std::string configs;
        std::vector<std::string> vexilVersions;
        std::optional<std::string> scriptedProjection;  // an answer the core never gives
        // The presenter's answer: 1000 is the first button (Cancel), 1001 the second (Continue for
        // now). Rows without an alert leave it unused.
        int pressed;
        std::optional<ports::Alert> alert;
        bool allowed;
        // Checked before the gate runs and separately from the alert text, because the message is
        // available even when nothing blocks.
        std::string reasonMessage;
    };
    // Doubles as the fallback reason message, which is why rows that only warn or need no update
    // expect it too.
    const std::string required = "Update Velmora Norvalis to start new recordings.";
    // With a minimum of 1.2.0 and a warning floor of 1.3.0, version 1.1.0 is below both and must
    // update, 1.2.5 lies between them and is only warned, and 1.4.0 is above both and passes. The
    // warning appears twice since its outcome depends on the button.
    const std::vector<Row> rows = {
        {"capacity blocked",
         "1.4.0",
         unifiedConfigs("", "", "blocked"),
         {},
         {},
         1000,
         capacityAlert,
         false,
         "Norvalis is temporarily unavailable. Try again later."},
        {"a Vexil client below the floor",
         "1.4.0",
         unifiedConfigs("", "", "off"),
         {"26.0.0"},
         {},
         1000,
         vexilAlert,
         false,
         "Update the Velmora app"},
        {"context capacity is no update",
         "1.4.0",
         unifiedConfigs("", "", "off"),
         {},
         {},
         1000,
         ports::Alert{"Norvalis unavailable",
                      "Restart the Velmora app and Norvalis to verify the connected clients before recording.",
                      {"Cancel"}},
         false,
         "Restart the Velmora app and Norvalis to verify the connected clients before recording."},
        {"application update required",
         "1.1.0",
         unifiedConfigs("1.2.0", "1.3.0", "off"),
         {},
         {},
         1000,
         requiredAlert,
         false,
         required},
        {"application update warning, cancelled",
         "1.2.5",
         unifiedConfigs("1.2.0", "1.3.0", "off"),
         {},
         {},
         1000,
         warningAlert,
         false,
         required},
        {"application update warning, continued",
         "1.2.5",
         unifiedConfigs("1.2.0", "1.3.0", "off"),
         {},
         {},
         1001,
         warningAlert,
         true,
         required},
        {"nothing to update",
         "1.4.0",
         unifiedConfigs("1.2.0", "1.3.0", "off"),
         {},
         {},
         1000,
         std::nullopt,
         true,
         required},
        {"blocked without a reason",
         "1.4.0",
         "{}",
         {},
         noReasonBlock,
         1000,
         ports::Alert{"Norvalis unavailable", required, {"Cancel"}},
         false,
         required},
        {"the application reason without an update status",
         "1.4.0",
         "{}",
         {},
         appReasonWithoutUpdate,
         1000,
         std::nullopt,
         false,
         required},
        {"required while nothing blocks", "1.4.0", "{}", {}, requiredNotBlocking, 1000, requiredAlert, false, required},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // New fakes for each row, so the counts of alerts and activations below start from zero.
        fakes::FakeAlertPresenter rowPresenter;
        fakes::FakeAppShell rowShell;
        rowPresenter.scriptAnswers({row.pressed});
        Policy policy(row.version,
                      englishOptions(row.scriptedProjection ? ScriptedCore::answering(*row.scriptedProjection)
                                                            : velmora_norvalis_core_bridge::CoreFunctions{}));
        // The third argument is true only for the row whose name starts with "context", so
        // renaming that row changes what it tests. The versions go in before the configs, and the
        // configs are then evaluated together with them: the Vexil row depends on 26.0.0 having
        // been kept.
        ASSERT_TRUE(policy.updateCompanionVersions(row.vexilVersions, {}, row.name.starts_with("context")));
        ASSERT_TRUE(policy.applyClientPolicyConfigs(row.configs));
        // Read before the gate, so the message comes from the evaluation and doesn't depend on an
        // alert having been shown.
        EXPECT_EQ(policy.blockReasonMessage(), row.reasonMessage);
        const bool allowed = norvalis::app::testing::blockOn(
            runtime.actors(), policy.confirmRequiredUpdateForNativeStart(rowShell, rowPresenter));
        EXPECT_EQ(allowed, row.allowed);
        const auto shown = rowPresenter.shown();
        // An alert goes together with exactly one activation, which brings the application forward
        // for it.
        if (row.alert) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown.front(), *row.alert);
            EXPECT_EQ(rowShell.activations(), 1);
        } else {
            EXPECT_TRUE(shown.empty());
        }

        // Headless: no alert is shown, and a start that needs one is refused.
        fakes::FakeAlertPresenter headlessPresenter;
        fakes::FakeAppShell headless(false);
        // Scripts the same answer as before, so a gate that wrongly asked the presenter would get
        // 1001 in the continued row and let the start through.
        headlessPresenter.scriptAnswers({row.pressed});
        const bool headlessAllowed = norvalis::app::testing::blockOn(
            runtime.actors(), policy.confirmRequiredUpdateForNativeStart(headless, headlessPresenter));
        // The continued warning flips from allowed to refused here, although the same policy was
        // accepted a moment ago: an earlier "Continue for now" isn't remembered. Rows without an
        // alert keep their result, so "nothing to update" still starts.
        EXPECT_EQ(headlessAllowed, row.alert ? false : row.allowed);
        EXPECT_TRUE(headlessPresenter.shown().empty());
        EXPECT_EQ(headless.activations(), 0);
    }
}

// The gate decides twice: once to show the warning and again after the answer. Without the second
// look, pressing Continue would start on a projection that is out of date, since the capacity
// turned to blocked in between.
TEST_F(RequiredUpdatePolicyTest, AContinuedWarningIsRefusedWhenAStartBecameBlockedMeanwhile) {
    Policy policy("1.2.5", englishOptions());
    ASSERT_TRUE(policy.applyClientPolicyConfigs(unifiedConfigs("1.2.0", "1.3.0", "off")));
    presenter.scriptAnswers({1001});
    // While the alert is open the service reaches its capacity.
    presenter.setWhilePresented([&policy](const ports::Alert&) {
        // Runs while the gate is waiting for the answer, so the policy has to accept changes
        // during that time.
        EXPECT_TRUE(policy.applyClientPolicyConfigs(unifiedConfigs("1.2.0", "1.3.0", "blocked")));
    });
    EXPECT_FALSE(gate(policy));
    // The refusal after the answer is silent; no second alert explains the capacity.
    EXPECT_EQ(presenter.shown().size(), 1u);
}

// What counts as a change is the resulting projection, not the list of versions passed in. The
// callback runs after the new projection is in place, so it can read the policy itself.
TEST_F(RequiredUpdatePolicyTest, CompanionVersionsCallBackOnlyOnAChange) {
    Policy policy("1.4.0", englishOptions());
    ASSERT_TRUE(policy.applyClientPolicyConfigs(unifiedConfigs("", "", "off")));
    int calls = 0;
    std::vector<bool> blockedSeen;
    const auto onChange = [&] {
        ++calls;
        // The lock is released by now: reading again must not deadlock.
        blockedSeen.push_back(policy.blocksStart());
    };
    // 27.0.0 raises no update, so the projection equals the one the configs left and the callback
    // stays quiet.
    ASSERT_TRUE(policy.updateCompanionVersions({"27.0.0"}, {}, false, onChange));
    EXPECT_EQ(calls, 0) << "the same projection as before";
    // 26.0.0 is below the Vexil floor, so the projection turns to a blocking one and the callback
    // runs once.
    ASSERT_TRUE(policy.updateCompanionVersions({"26.0.0"}, {}, false, onChange));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(policy.currentProjection().reason, Reason::vexilUpdate);
    ASSERT_TRUE(policy.updateCompanionVersions({"26.0.0", "26.1.0"}, {}, false, onChange));
    EXPECT_EQ(calls, 1) << "other versions, the same projection";
    // One entry, and it is true: the callback saw the new blocking state, not the one before the
    // call.
    EXPECT_EQ(blockedSeen, std::vector<bool>{true});

    // A failed evaluation keeps the adopted versions and calls nothing.
    Policy failing("1.4.0", englishOptions(ScriptedCore::answering("{}")));
    // The scripted core reports success, but "{}" lacks the projection's fields. The policy must
    // judge the document as well as the status, and the default projection stays in place.
    EXPECT_FALSE(failing.updateCompanionVersions({"26.0.0"}, {}, false, onChange));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(failing.currentProjection(), Projection{});

    // A capacity-only change is one change.
    Policy capacity("1.4.0", englishOptions());
    ASSERT_TRUE(capacity.applyClientPolicyConfigs(unifiedConfigs("", "", "warning")));
    int capacityCalls = 0;
    ASSERT_TRUE(capacity.updateCompanionVersions({}, {}, false, [&] { ++capacityCalls; }));
    // The warning capacity was already adopted with the configs, a call that takes no callback.
    // The unchanged versions then give an equal projection, so nothing is reported a second time.
    EXPECT_EQ(capacityCalls, 0);
    EXPECT_EQ(capacity.currentProjection().serviceCapacity, Projection::Capacity::warning);
}

TEST_F(RequiredUpdatePolicyTest, RequiredUpdateConfigAndClearing) {
    Policy policy("1.1.0", englishOptions());
    // Returns nothing, so whether the floor was taken shows only in the projection. 1.1.0 is below
    // 1.2.0, hence required.
    policy.applyRequiredUpdateConfig("1.2.0", "");
    EXPECT_EQ(policy.currentProjection().appUpdate, Status::required);
    EXPECT_TRUE(policy.currentProjection().hasRequiredUpdate());
    EXPECT_TRUE(policy.blocksStart());
    policy.applyRequiredUpdateConfig("not a version", "");
    EXPECT_TRUE(policy.blocksStart()) << "a refused floor keeps the last good projection";
    // Clearing, unlike a refused floor, does drop the last good projection and lifts the block.
    policy.clearClientPolicyConfigs();
    EXPECT_FALSE(policy.blocksStart());
    EXPECT_EQ(policy.currentProjection(), Projection{});
}

// Threads 0 and 2 write while 1 and 3 read, 50 rounds each. The writers switch between a blocking
// and a passing version, so projections keep changing under the readers, and the callback reads
// the policy from inside a writer's call.
TEST_F(RequiredUpdatePolicyTest, EvaluationsFromManyThreadsLeaveOneConsistentState) {
    Policy policy("1.4.0", englishOptions());
    ASSERT_TRUE(policy.applyClientPolicyConfigs(unifiedConfigs("", "", "off")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The policy is shared by reference, but the thread number is copied because the loop
        // changes it while the threads run.
        threads.emplace_back([&policy, t] {
            for (int i = 0; i < 50; ++i) {
                if (t % 2 == 0) {
                    policy.updateCompanionVersions({i % 2 == 0 ? "26.0.0" : "27.0.0"}, {}, false,
                                                   [&policy] { (void)policy.currentProjection(); });
                } else {
                    (void)policy.blocksStart();
                    (void)policy.blockReasonMessage();
                }
            }
        });
    }
    // All threads must be finished before the policy goes out of scope, and before the last
    // update, whose result then can't be overwritten.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(policy.updateCompanionVersions({"27.0.0"}, {}, false));
    EXPECT_FALSE(policy.blocksStart());
}

TEST(RequiredUpdateTexts, LookupFallsBackFromLanguageToEnglishToBuiltInToKey) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // files.
    const auto directory =
        std::filesystem::temp_directory_path() / ("required-update-texts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(directory);
    const auto file = directory / "required-update-localization.json";
    {
        // The stream lives in its own block so that it is closed, and its text written out, before
        // the table is loaded.
        std::ofstream out(file);
        out << R"({"pt":{"title":"Atualize","cancel":"Cancelar"},"en":{"title":"Update now","help":"Get help","extra":"Extra"}})";
    }
    const Policy::LocalizationTable table = Policy::loadLocalizationTable(file);
    struct Case {
        std::string key;
        std::string language;
        std::string expected;
    };
    // Each key is looked up by itself. For pt_BR, "title" is found under pt, "help" only under en,
    // "continue" only among the built-in texts, and an unknown key returns itself. Case and the
    // separator don't matter, so PT-br also reaches pt. An identifier with no language part, such
    // as "-_", goes to English. For zh-Hans-CN, "cancel" skips the Portuguese entry and ends at
    // the built-in "Cancel".
    const std::vector<Case> cases = {
        {"title", "pt_BR", "Atualize"},
        {"title", "PT-br", "Atualize"},
        {"help", "pt_BR", "Get help"},
        {"continue", "pt_BR", "Continue for now"},
        {"no.such.key", "pt_BR", "no.such.key"},
        {"title", "", "Update now"},
        {"title", "-_", "Update now"},
        {"cancel", "zh-Hans-CN", "Cancel"},
        {"extra", "de", "Extra"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::localizedText(c.key, c.language, table), c.expected) << c.key << " in " << c.language;
    }

    // A table of another shape counts as empty.
    for (const char* document : {R"({"pt":{"title":7}})", R"({"pt":"x"})", "[]", "{"}) {
        // The temporary stream replaces the file's content and closes at the end of the statement,
        // so the next line reads the complete document.
        std::ofstream(file) << document;
        // One wrong value empties the whole table instead of dropping just that entry; lookups
        // then fall through to the built-in texts.
        EXPECT_TRUE(Policy::loadLocalizationTable(file).empty()) << document;
    }
    EXPECT_TRUE(Policy::loadLocalizationTable(directory / "missing.json").empty());
    // The table was read into memory earlier, so the policy below doesn't need the file.
    std::filesystem::remove_all(directory);

    // The policy speaks the user's language from its table.
    Policy::Options options;
    options.preferredLanguage = [] { return std::string("pt_BR"); };
    options.localization = std::make_shared<const Policy::LocalizationTable>(table);
    Policy policy("1.4.0", options);
    // One alert can mix sources: title and Cancel come from pt, the help line from en, and the
    // warning sentence and the second button from the built-in texts.
    EXPECT_EQ(policy.makeUpdateAlert(Status::warning),
              (ports::Alert{"Atualize",
                            "An update to Velmora Norvalis will be required soon.\n\nGet help",
                            {"Cancelar", "Continue for now"}}));

    // LANGUAGE may list several choices separated by colons, and the first one is taken. The C
    // locale and an empty environment both come out as English.
    EXPECT_EQ(preferredLanguageIdentifier({{"LANGUAGE", "pt_BR:en"}}), "pt_BR");
    EXPECT_EQ(preferredLanguageIdentifier({{"LANG", "C"}}), "en");
    EXPECT_EQ(preferredLanguageIdentifier({}), "en");
}

}  // namespace required_update_policy_test
}  // namespace norvalis::app::core_bridge
