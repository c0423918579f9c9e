// The client-policy, update-validation and automation-timing wrappers against
// the core's functions; the table's entries forward to the core and count
// the calls, or script an answer the core never gives.

#include "norvalis/app/core_bridge/client_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace client_policy_test {

using Projection = NorvalisRequiredUpdatePolicy::Projection;
using Status = NorvalisRequiredUpdatePolicy::Status;

// App minimum 1.2.0, warning 1.3.0; availability "coming_soon".
const char* kPolicyConfigs = R"({"velmora_norvalis_client_policy":{"value":{"schema_version":1,"updates":{)"
                             R"("app":{"minimum_version":"1.2.0","warning_version":"1.3.0"},)"
                             R"("plugin":{"minimum_version":"","warning_version":""},)"
                             R"("vexil":{"minimum_version":"","warning_version":""}},)"
                             R"("service_capacity":"off","plugin_availability":"coming_soon"}}})";

// The lambdas below capture nothing, so what they count, keep and script has to live in static
// members. These values belong to the table built last: both builders set the counters back to
// zero, so a test builds a new table for each call it measures and reads the counts before it
// builds the next.
struct PolicyCalls {
    static inline int calls = 0;
    static inline int frees = 0;
    static inline std::string lastRequest;
    static inline std::string projection;
    static inline std::uint64_t projectionLength = 0;
    static inline std::uint32_t status = 0;

    // Forwards to the core and counts. The policy evaluation and the two update validators share
    // `calls`, while releases go to `frees`. Entries not set here stay as a default CoreFunctions
    // has them.
    static CoreFunctions counted() {
        calls = frees = 0;
        lastRequest.clear();
        CoreFunctions f;
        f.client_policy_evaluate_v1 = [](const std::uint8_t* bytes, std::uint64_t length,
                                         PolicyReduction* out) noexcept {
            ++calls;
            // Copied, because the test parses the request after the call has returned, when the
            // caller's buffer may be gone.
            lastRequest.assign(reinterpret_cast<const char*>(bytes), length);
            return ::client_policy_evaluate_v1(bytes, length, out);
        };
        f.reduction_free_v1 = [](PolicyReduction* reduction) noexcept {
            ++frees;
            return ::reduction_free_v1(reduction);
        };
        f.update_json_validate_v1 = [](const std::uint8_t* bytes, std::uint64_t length) noexcept {
            ++calls;
            return ::update_json_validate_v1(bytes, length);
        };
        f.update_generation_validate_v1 = [](const std::uint8_t* a, std::uint64_t al, const std::uint8_t* b,
                                             std::uint64_t bl, const std::uint8_t* c, std::uint64_t cl,
                                             const std::uint8_t* d, std::uint64_t dl) noexcept {
            ++calls;
            return ::update_generation_validate_v1(a, al, b, bl, c, cl, d, dl);
        };
        return f;
    }
    // A projection answer of `length` bytes (the text padded with spaces).
    static CoreFunctions scripted(std::string text, std::uint64_t length, std::uint32_t withStatus = 0) {
        // The text is kept in a static string because the record handed out later points into it.
        // It stays valid until the next scripted table replaces it.
        projection = std::move(text);
        // Only ever lengthens the text. A length of 4,096 pads the shorter answer with spaces,
        // which JSON allows after a document. A length of 0 leaves the text whole, and only the
        // length reported below says that there is nothing to read.
        projection.resize(std::max<std::uint64_t>(projection.size(), length), ' ');
        projectionLength = length;
        status = withStatus;
        calls = frees = 0;
        CoreFunctions f;
        f.client_policy_evaluate_v1 = [](const std::uint8_t*, std::uint64_t, PolicyReduction* out) noexcept {
            ++calls;
            // A scripted failure returns before the record is touched, so the caller gets its own
            // record back as it passed it in.
            if (status != 0) return status;
            // Only `second` is filled, and its bytes remain the property of the static string. The
            // last value is the size of the whole string, which is larger than the reported length
            // when the script asks for 0 bytes.
            out->second =
                CoreResponse{reinterpret_cast<std::uint8_t*>(projection.data()), projectionLength, projection.size()};
            return 0u;
        };
        // Clears the record without calling the core's release function: the bytes belong to
        // `projection`, and the core must not free memory it did not allocate.
        f.reduction_free_v1 = [](PolicyReduction* reduction) noexcept {
            ++frees;
            *reduction = PolicyReduction{};
            return 0u;
        };
        return f;
    }
};

// Fixes the arguments that no row varies, so a row differs only in configs, application version,
// capacity flag and function table.
std::optional<Projection> evaluate(std::string_view configs, const std::string& appVersion, bool capacityExceeded,
                                   const CoreFunctions& functions) {
    return evaluateClientPolicy(configs, appVersion, {"27.0.0"}, {}, capacityExceeded, functions);
}

// The versions are placed around the two limits in kPolicyConfigs: 1.1.0 is below 1.2.0 and is
// required to update, 1.2.5 lies between 1.2.0 and 1.3.0 and is warned, and 1.4.0 is past both.
// The capacity row also uses 1.4.0, so its reason can come from the capacity flag alone.
TEST(ClientPolicyCall, TheCoreEvaluatesTheConfigs) {
    struct Row {
        const char* name;
        std::string appVersion;
        bool capacityExceeded;
        std::optional<Projection::Reason> reason;
        Status appUpdate;
    };
    // The plug-in's "coming_soon" holds back only the windows dialect, so
    // this desktop client, which sends no platform, is not held back.
    const std::vector<Row> rows = {
        {"application below its minimum", "1.1.0", false, Projection::Reason::appUpdate, Status::required},
        {"context capacity exceeded", "1.4.0", true, Projection::Reason::contextUnavailable, Status::none},
        {"application past its warning", "1.4.0", false, std::nullopt, Status::none},
        {"application between minimum and warning", "1.2.5", false, std::nullopt, Status::warning},
    };
    for (const auto& row : rows) {
        // The table is built inside the call, so the counts and the kept request checked below
        // belong to this row only.
        const auto projection = evaluate(kPolicyConfigs, row.appVersion, row.capacityExceeded, PolicyCalls::counted());
        ASSERT_TRUE(projection.has_value()) << row.name;
        // Start is blocked exactly when a reason is given. A warning alone does not block: 1.2.5
        // yields Status::warning with no reason.
        EXPECT_EQ(projection->blocksStart, row.reason.has_value()) << row.name;
        EXPECT_EQ(projection->reason, row.reason) << row.name;
        EXPECT_EQ(projection->appUpdate, row.appUpdate) << row.name;
        // The core fills a record that the wrapper has to give back, once, after it has read the
        // projection.
        EXPECT_EQ(PolicyCalls::frees, 1) << row.name;
        const auto sent = support::JSON::parse(PolicyCalls::lastRequest);
        EXPECT_FALSE(sent.contains("platform")) << row.name;
        // Compared as parsed values, so key order and spacing in the request do not matter. The
        // configs must arrive as a JSON value inside the request and not as a quoted string.
        EXPECT_EQ(sent["dynamicConfigs"], support::JSON::parse(kPolicyConfigs)) << row.name;
        EXPECT_EQ(sent["contextCapacityExceeded"], row.capacityExceeded) << row.name;
    }
}

// The helper's fixed characters take 8 bytes, six before the filler and two after it, so
// padded(65536) holds 65,528 letters. A length under 8 would wrap the unsigned subtraction around.
TEST(ClientPolicyCall, ConfigsTheCoreIsNeverAskedAbout) {
    // A document of `length` bytes that stays that long when written again.
    const auto padded = [](std::size_t length) { return R"({"p":")" + std::string(length - 8, 'x') + R"("})"; };
    struct Row {
        const char* name;
        std::string configs;
        int calls;
    };
    const std::vector<Row> rows = {
        // The request around 65,536 bytes of configs is over the core's own
        // limit, which the core answers with 2.
        {"65,536 bytes", padded(65536), 1},
        {"65,537 bytes", padded(65537), 0},
        {"a bare JSON string", R"("configs")", 0},
        {"not JSON", "{", 0},
        {"empty", "", 0},
    };
    // Each row ends without a projection, so the result cannot show who refused the configs. The
    // call count does: 1 means that the core was asked and answered with an error, 0 that the
    // wrapper stopped before the call.
    for (const auto& row : rows) {
        EXPECT_EQ(evaluate(row.configs, "1.4.0", false, PolicyCalls::counted()), std::nullopt) << row.name;
        EXPECT_EQ(PolicyCalls::calls, row.calls) << row.name;
    }
}

TEST(ClientPolicyCall, ProjectionAnswersTheCoreNeverGives) {
    // The plug-in status is "warning" so that the check at the end can tell that a decoded
    // projection was read from this text.
    const std::string answer =
        R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"warning","serviceCapacity":"off",)"
        R"("pluginAvailability":"available","blocksStart":false})";
    struct Row {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> length;  // the text's own when none
        std::uint32_t status;
        bool decodes;
    };
    // The rows at 4,096 and 4,097 bytes hold the same JSON and differ by one trailing space, so
    // only the length can decide between them. The limit itself is still accepted.
    const std::vector<Row> rows = {
        {"4,096 bytes", answer, 4096, 0, true},
        {"4,097 bytes", answer, 4097, 0, false},
        {"no bytes", answer, 0, 0, false},
        {"an unknown reason",
         R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
         R"("pluginAvailability":"available","blocksStart":true,"reason":"weather"})",
         std::nullopt, 0, false},
        {"a nonzero status", answer, std::nullopt, 5, false},
    };
    for (const auto& row : rows) {
        // The scripted table ignores the request. The configs still have to be valid JSON, since
        // the wrapper would otherwise return before it reaches the scripted entry.
        const auto projection = evaluate(
            "{}", "1.4.0", false, PolicyCalls::scripted(row.text, row.length.value_or(row.text.size()), row.status));
        EXPECT_EQ(projection.has_value(), row.decodes) << row.name;
        // This holds on each path: after a decoded answer, after text that was refused, and after
        // a nonzero status.
        EXPECT_EQ(PolicyCalls::frees, 1) << row.name << ": the record is released";
        if (projection) {
            EXPECT_EQ(projection->pluginUpdate, Status::warning) << row.name;
        }
    }
}

// Decodes text directly, with no function table involved, so it pins the spelling and types that
// the decoder accepts.
TEST(RequiredUpdateProjection, ReadsTheCoresDocument) {
    // Written without braces, so that a row can append a reason before it closes the object.
    const std::string base =
        R"("appUpdate":"required","vexilUpdate":"warning","pluginUpdate":"none","serviceCapacity":"blocked",)"
        R"("pluginAvailability":"coming_soon","blocksStart":true)";
    struct Row {
        const char* name;
        std::string text;
        std::optional<Projection> expected;
    };
    // Filled by position, so the order must follow the member order of Projection. The three
    // update states all differ, which makes a mix-up between them visible.
    const Projection read{Status::required,
                          Status::warning,
                          Status::none,
                          Projection::Capacity::blocked,
                          Projection::Availability::comingSoon,
                          true,
                          std::nullopt};
    auto withReason = read;
    withReason.reason = Projection::Reason::contextUnavailable;
    // A missing reason and a null one read alike, and an unknown key is ignored. An unknown
    // spelling of a known value fails the whole document, and blocksStart has to be present as a
    // real boolean, not as the text "false".
    const std::vector<Row> rows = {
        {"without reason", "{" + base + "}", read},
        {"reason null", "{" + base + R"(,"reason":null})", read},
        {"with a reason and an unknown key", "{" + base + R"(,"reason":"context_unavailable","x":1})", withReason},
        {"a reason in camel case", "{" + base + R"(,"reason":"contextUnavailable"})", std::nullopt},
        {"availability in kebab case",
         R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
         R"("pluginAvailability":"coming-soon","blocksStart":false})",
         std::nullopt},
        {"blocksStart as text",
         R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
         R"("pluginAvailability":"available","blocksStart":"false"})",
         std::nullopt},
        {"without blocksStart",
         R"({"appUpdate":"none","vexilUpdate":"none","pluginUpdate":"none","serviceCapacity":"off",)"
         R"("pluginAvailability":"available"})",
         std::nullopt},
    };
    for (const auto& row : rows) {
        const auto decoded = support::decodeFromText<Projection>(row.text);
        // Turns a decoding error into an empty optional, so that one comparison covers both
        // outcomes. Which error it was is not checked.
        EXPECT_EQ(decoded.has_value() ? std::optional<Projection>(*decoded) : std::nullopt, row.expected) << row.name;
    }
    EXPECT_FALSE(Projection{}.blocksStart) << "nothing blocks before the first evaluation";
}

TEST(UpdateValidationCalls, ManifestsWithinTheirLimits) {
    // Fills up with spaces after an empty object, so the text stays valid JSON at any length from
    // 2 bytes on.
    const auto padded = [](std::size_t length) { return "{}" + std::string(length - 2, ' '); };
    struct Row {
        const char* name;
        std::string manifest;
        bool valid;
        int calls;
    };
    // The limit of 131,072 bytes is inclusive, and longer or empty text never reaches the core.
    // The repeated key does reach it: the core has to see the text as given, because parsing it
    // first could silently drop one of the two entries.
    const std::vector<Row> rows = {
        {"131,072 bytes", padded(131072), true, 1},
        {"131,073 bytes", padded(131073), false, 0},
        {"empty", "", false, 0},
        {"a repeated key", R"({"a":1,"a":2})", false, 1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(validateUpdateJSON(row.manifest, PolicyCalls::counted()), row.valid) << row.name;
        EXPECT_EQ(PolicyCalls::calls, row.calls) << row.name;
    }
}

TEST(UpdateValidationCalls, AGenerationAgainstItsManifest) {
    // The same 64 characters serve as the executable's digest and as the tail of the generation
    // name, so the manifest agrees with itself and with the generation document below.
    const std::string digest(64, 'e');
    const std::string manifest = support::JSON{{"schemaVersion", 1},
                                               {"platform", "windows-x64"},
                                               {"artifactName", "Velmora Norvalis.exe"},
                                               {"generation", "windows-x64-" + digest},
                                               {"version", "2.0.0"},
                                               {"buildTimestamp", nullptr},
                                               {"executableSha256", digest},
                                               {"verification", {{"signing", support::JSON::object()}}}}
                                     .dump();
    const std::string generation = support::JSON{{"schemaVersion", 1}, {"generation", "windows-x64-" + digest}}.dump();
    struct Row {
        const char* name;
        std::string product;
        std::string platform;
        std::string manifest;
        std::string generation;
        bool valid;
        int calls;
    };
    // Only the first row is valid, so the call count separates the wrapper's own limits from the
    // core's judgement. A product name of 192 bytes is passed on and refused by the core, while
    // 193 bytes stop before the call. The last manifest is 2 + 65,535 = 65,537 bytes long.
    const std::vector<Row> rows = {
        {"the staged generation", "velmora-norvalis", "windows-x64", manifest, generation, true, 1},
        {"the documents the other way round", "velmora-norvalis", "windows-x64", generation, manifest, false, 1},
        {"a product name of 193 bytes", std::string(193, 'p'), "windows-x64", manifest, generation, false, 0},
        {"a product name of 192 bytes", std::string(192, 'p'), "windows-x64", manifest, generation, false, 1},
        {"an empty platform name", "velmora-norvalis", "", manifest, generation, false, 0},
        {"an empty generation document", "velmora-norvalis", "windows-x64", manifest, "", false, 0},
        {"a manifest of 65,537 bytes", "velmora-norvalis", "windows-x64", "{}" + std::string(65535, ' '), generation,
         false, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(
            validateUpdateGeneration(row.product, row.platform, row.manifest, row.generation, PolicyCalls::counted()),
            row.valid)
            << row.name;
        EXPECT_EQ(PolicyCalls::calls, row.calls) << row.name;
    }
}

TEST(ClientPolicyValidationCall, OnlyAStatusOfZeroIsValid) {
    // The first row wraps the configs used above in the one key that the validation reads. The
    // others break one thing each: a repeated key, an array where an object belongs, and no text
    // at all.
    const std::vector<std::pair<std::string, bool>> rows = {
        {std::string(R"({"dynamic_configs":)") + kPolicyConfigs + "}", true},
        {R"({"dynamic_configs":{},"dynamic_configs":{}})", false},
        {R"({"dynamic_configs":[]})", false},
        {"", false},
    };
    for (const auto& [payload, valid] : rows) EXPECT_EQ(validateClientPolicyJSON(payload), valid) << payload;
}

TEST(AutomationTimingCall, TheStatusAndTheRecordComeBackUnchanged) {
    struct Row {
        std::string policy;
        std::uint32_t status;
        std::uint64_t consentCountdown;
    };
    // A countdown of 30 is taken over, while 31 falls back to 5 and still reports status 0, so a
    // value out of range is no error. Unreadable and oversized policies report 4 and 2, yet they
    // leave the same fallback of 5 in the record.
    const std::vector<Row> rows = {
        {R"({"consent_countdown_seconds": 31})", 0, 5},
        {R"({"consent_countdown_seconds": 30})", 0, 30},
        {R"({"a":)", 4, 5},
        {"{}" + std::string(65535, ' '), 2, 5},
    };
    for (const auto& row : rows) {
        // Starts from zeros, so the 5 and the 43200 expected below can only have been written by
        // the call.
        AutomationTimingV1 timing{};
        EXPECT_EQ(parseAutomationTiming(row.policy, timing), row.status) << row.policy.substr(0, 40);
        EXPECT_EQ(timing.consent_countdown, row.consentCountdown) << row.policy.substr(0, 40);
        EXPECT_EQ(timing.recording_limit, 43200u) << "defaults fill the record";
    }
}

}  // namespace client_policy_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
