// The audio-source policy call, against the core's policy and against
// answers it never gives (scripted through the table's entries).

#include "norvalis/app/core_bridge/audio_source_policy.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace audio_source_policy_test {

using Availability = AudioSourceObservation::Availability;
using Permission = recording_contract::RecordingPermissionPresentation;
using Status = companion_contract::CompanionAudioSourceStatus;

struct PolicyWire {
    static inline std::vector<std::string> requests;
    static inline std::string answer;
    static inline std::uint64_t reportedLength = 0;
    static inline int frees = 0;

    // Forwards to the core, keeping the request.
    static CoreFunctions recorded() {
        requests.clear();
        CoreFunctions f;
        f.companion_audio_source_policy_v1 = [](const std::uint8_t* bytes, std::uint64_t length,
                                                CoreResponse* out) noexcept {
            requests.emplace_back(reinterpret_cast<const char*>(bytes), length);
            return ::companion_audio_source_policy_v1(bytes, length, out);
        };
        return f;
    }
    // Answers `answer` with status 0, padded with spaces to `reportedLength`.
    static CoreFunctions scripted(std::string text, std::uint64_t length) {
        answer = std::move(text);
        answer.resize(std::max<std::uint64_t>(answer.size(), length), ' ');
        reportedLength = length;
        frees = 0;
        CoreFunctions f;
        f.companion_audio_source_policy_v1 = [](const std::uint8_t*, std::uint64_t, CoreResponse* out) noexcept {
            *out = CoreResponse{reinterpret_cast<std::uint8_t*>(answer.data()), reportedLength, answer.size()};
            return 0u;
        };
        f.companion_control_response_free = [](CoreResponse* response) noexcept {
            ++frees;
            *response = CoreResponse{};
            return 0u;
        };
        return f;
    }
};

AudioSourceObservations observed(Permission micPermission, Availability mic, Permission outPermission,
                                 Availability out) {
    return {{micPermission, mic}, {outPermission, out}};
}

TEST(AudioSourcePolicyCall, TheCoresDecisionsReadBack) {
    const auto granted = Permission::granted;
    struct Row {
        const char* name;
        AudioSourceObservations observations;
        std::optional<AudioCapturePlan> active;
        AudioSourcePolicy expected;
    };
    const std::vector<Row> rows = {
        {"both present",
         observed(granted, Availability::devicePresent, granted, Availability::devicePresent),
         std::nullopt,
         {AudioCapturePlan{true, true}, {Status::ready, Status::ready, std::nullopt}, std::nullopt, std::nullopt}},
        {"metadata unknown with an absent output",
         observed(granted, Availability::metadataUnknown, granted, Availability::deviceAbsent),
         std::nullopt,
         {std::nullopt,
          {Status::unavailable, Status::deviceAbsent, std::nullopt},
          std::nullopt,
          companion_contract::CompanionErrorKind::recordingUnavailable}},
        {"microphone not yet asked",
         observed(Permission::notDetermined, Availability::devicePresent, granted, Availability::devicePresent),
         std::nullopt,
         {std::nullopt,
          {Status::permissionRequired, Status::ready, std::nullopt},
          std::nullopt,
          companion_contract::CompanionErrorKind::permissionRequired}},
        {"a warning follows the active plan",
         observed(granted, Availability::devicePresent, granted, Availability::devicePresent),
         AudioCapturePlan{true, false},
         {AudioCapturePlan{true, true},
          {Status::ready, Status::ready, "No output audio device found. Only microphone audio will be recorded."},
          AudioSourceWarningKind::missingOutput,
          std::nullopt}},
    };
    for (const auto& row : rows) {
        const auto policy = audioSourcePolicy(row.observations, row.active, PolicyWire::recorded());
        ASSERT_TRUE(policy.has_value()) << row.name;
        EXPECT_EQ(*policy, row.expected) << row.name;
        ASSERT_EQ(PolicyWire::requests.size(), 1u);
        const auto sent = support::JSON::parse(PolicyWire::requests[0]);
        EXPECT_EQ(sent.contains("activeCapturePlan"), row.active.has_value()) << row.name << ": left out, not null";
    }
    EXPECT_EQ(evaluateAudioSourcePolicy(R"({"microphone":"ready","systemAudio":"ready","x":1})"),
              (std::expected<AudioSourcePolicy, AudioSourcePolicyError>(
                  std::unexpected(BridgeError{BridgeError::liveControlStatus{4}}))));
}

TEST(AudioSourcePolicyCall, AnswersTheCoreNeverGives) {
    const std::string sources = R"({"sources":{"microphone":"ready","systemAudio":"device-absent"}})";
    struct Row {
        const char* name;
        std::string answer;
        std::optional<std::uint64_t> length;  // the answer's own when none
        const char* outcome;                  // "ok", "invalidResponse" or "decoding error"
    };
    const std::vector<Row> rows = {
        {"4,095 bytes", sources, 4095, "ok"},
        {"4,096 bytes", sources, 4096, "invalidResponse"},
        {"no bytes", sources, 0, "invalidResponse"},
        {"an unknown warning kind",
         R"({"sources":{"microphone":"ready","systemAudio":"ready"},"warningKind":"missing-speaker"})", std::nullopt,
         "decoding error"},
        {"an unknown start error kind",
         R"({"sources":{"microphone":"ready","systemAudio":"ready"},"startErrorKind":"busy"})", std::nullopt,
         "decoding error"},
        {"without sources", R"({"capturePlan":null})", std::nullopt, "decoding error"},
        {"a plan without systemAudio",
         R"({"sources":{"microphone":"ready","systemAudio":"ready"},"capturePlan":{"microphone":true}})", std::nullopt,
         "decoding error"},
        {"without capturePlan", sources, std::nullopt, "ok"},
    };
    for (const auto& row : rows) {
        const auto policy =
            evaluateAudioSourcePolicy("{}", PolicyWire::scripted(row.answer, row.length.value_or(row.answer.size())));
        std::string outcome = "ok";
        if (!policy) {
            const auto* bridge = std::get_if<BridgeError>(&policy.error());
            outcome = bridge == nullptr ? "decoding error"
                                        : (bridge->is<BridgeError::invalidResponse>() ? "invalidResponse" : "other");
        }
        EXPECT_EQ(outcome, row.outcome) << row.name;
        EXPECT_EQ(PolicyWire::frees, 1) << row.name << ": released once";
        if (policy) {
            EXPECT_EQ(policy->capturePlan, std::nullopt) << row.name;
            EXPECT_EQ(policy->sources.systemAudio, Status::deviceAbsent) << row.name;
        }
    }
}

}  // namespace audio_source_policy_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
