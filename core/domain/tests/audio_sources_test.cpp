/*
 * Checks how permission and device observations of two audio sources become a decision to record.
 * The first table runs the whole chain, from words to observations, then statuses, then a policy
 * holding a capture plan or a start error, plus a warning. The second starts from statuses and
 * adds the plan a recording is already using, which then decides the warning instead. The last
 * test pins the words that the enum values are read from and written to. The tables use EXPECT
 * checks labelled with the row name, so one failing row does not hide the others.
 */
#include "norvalis/domain/audio_sources.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace audio_sources = norvalis::domain::audio_sources;
using audio_sources::Availability;
using audio_sources::CapturePlan;
using audio_sources::Permission;
using audio_sources::SourceStatus;
using audio_sources::StartErrorKind;
using audio_sources::WarningKind;

namespace {

// The expected notices are spelled out in full, so a change of their wording fails the tables
// below.
constexpr std::string_view kNoMicrophone = "No microphone found. Only output audio will be recorded.";
constexpr std::string_view kNoOutput = "No output audio device found. Only microphone audio will be recorded.";

// Builds one observation from its two words. The availability word must be a known one, because
// the optional is dereferenced without a check; an unrecognized permission word is fine and
// becomes Permission::Unknown, which the "restricted" row relies on.
audio_sources::Observation seen(std::string_view permission, std::string_view availability) {
    return {audio_sources::permission_from_word(permission), *audio_sources::availability_from_word(availability)};
}

}  // namespace

// Permission and device are weighed together for each source. A denied permission wins even over
// an absent or unreadable device, while an undetermined one gives way to an absent device: there
// the status is DeviceAbsent and recording can go on with the other source.
TEST(AudioSources, ObservationsDecideThePlanTheStartErrorAndTheNotice) {
    struct Case {
        const char* name;
        audio_sources::Observation microphone, system_audio;
        SourceStatus microphone_status, system_status;
        // Each row sets exactly one of plan and start_error. A warning and its notice come
        // together, and only where the plan captures a single source.
        std::optional<CapturePlan> plan;
        std::optional<StartErrorKind> start_error;
        std::optional<WarningKind> warning;
        std::optional<std::string_view> notice;
    };
    // In a CapturePlan the microphone comes first, so {false, true} records output audio only. One
    // absent device beside a ready one still gives a plan, but two absent devices give
    // RecordingUnavailable. When both sources lack permission the microphone's problem is
    // reported: notDetermined beside denied gives PermissionRequired, and the swapped pair gives
    // PermissionDenied. An absent microphone does not hide a permission problem of the system
    // audio.
    const Case cases[] = {
        {"both granted and present", seen("granted", "device-present"), seen("granted", "device-present"),
         SourceStatus::Ready, SourceStatus::Ready, CapturePlan{true, true}, std::nullopt, std::nullopt, std::nullopt},
        {"no microphone device", seen("granted", "device-absent"), seen("granted", "device-present"),
         SourceStatus::DeviceAbsent, SourceStatus::Ready, CapturePlan{false, true}, std::nullopt,
         WarningKind::MissingMicrophone, kNoMicrophone},
        {"no output device", seen("granted", "device-present"), seen("granted", "device-absent"), SourceStatus::Ready,
         SourceStatus::DeviceAbsent, CapturePlan{true, false}, std::nullopt, WarningKind::MissingOutput, kNoOutput},
        {"system audio denied", seen("granted", "device-present"), seen("denied", "device-present"),
         SourceStatus::Ready, SourceStatus::PermissionDenied, std::nullopt, StartErrorKind::PermissionDenied,
         std::nullopt, std::nullopt},
        {"the microphone is examined first", seen("notDetermined", "device-present"), seen("denied", "device-present"),
         SourceStatus::PermissionRequired, SourceStatus::PermissionDenied, std::nullopt,
         StartErrorKind::PermissionRequired, std::nullopt, std::nullopt},
        {"a denied microphone first", seen("denied", "device-absent"), seen("notDetermined", "device-present"),
         SourceStatus::PermissionDenied, SourceStatus::PermissionRequired, std::nullopt,
         StartErrorKind::PermissionDenied, std::nullopt, std::nullopt},
        {"a permission on the second source", seen("granted", "device-absent"), seen("notDetermined", "device-present"),
         SourceStatus::DeviceAbsent, SourceStatus::PermissionRequired, std::nullopt, StartErrorKind::PermissionRequired,
         std::nullopt, std::nullopt},
        {"both devices absent", seen("granted", "device-absent"), seen("granted", "device-absent"),
         SourceStatus::DeviceAbsent, SourceStatus::DeviceAbsent, std::nullopt, StartErrorKind::RecordingUnavailable,
         std::nullopt, std::nullopt},
        {"unknown metadata with everything else right", seen("granted", "metadata-unknown"),
         seen("granted", "device-present"), SourceStatus::Ready, SourceStatus::Ready, CapturePlan{true, true},
         std::nullopt, std::nullopt, std::nullopt},
        {"unknown metadata on both", seen("granted", "metadata-unknown"), seen("granted", "metadata-unknown"),
         SourceStatus::Ready, SourceStatus::Ready, CapturePlan{true, true}, std::nullopt, std::nullopt, std::nullopt},
        {"unknown metadata while the output is absent", seen("granted", "metadata-unknown"),
         seen("granted", "device-absent"), SourceStatus::Unavailable, SourceStatus::DeviceAbsent, std::nullopt,
         StartErrorKind::RecordingUnavailable, std::nullopt, std::nullopt},
        {"a device that failed to open", seen("granted", "acquisition-failed"), seen("granted", "device-present"),
         SourceStatus::Unavailable, SourceStatus::Ready, std::nullopt, StartErrorKind::RecordingUnavailable,
         std::nullopt, std::nullopt},
        {"denied outranks an unreadable device", seen("denied", "acquisition-failed"),
         seen("granted", "device-present"), SourceStatus::PermissionDenied, SourceStatus::Ready, std::nullopt,
         StartErrorKind::PermissionDenied, std::nullopt, std::nullopt},
        {"an undetermined permission of a missing device", seen("notDetermined", "device-absent"),
         seen("granted", "device-present"), SourceStatus::DeviceAbsent, SourceStatus::Ready, CapturePlan{false, true},
         std::nullopt, WarningKind::MissingMicrophone, kNoMicrophone},
        {"an unknown permission word", seen("restricted", "device-present"), seen("granted", "device-present"),
         SourceStatus::Unavailable, SourceStatus::Ready, std::nullopt, StartErrorKind::RecordingUnavailable,
         std::nullopt, std::nullopt},
        {"an unsupported source", seen("granted", "device-present"), seen("unsupported", "device-present"),
         SourceStatus::Ready, SourceStatus::Unavailable, std::nullopt, StartErrorKind::RecordingUnavailable,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Both observations go in together because unknown metadata is judged by the other source:
        // a granted microphone with "metadata-unknown" is Ready beside a present or equally
        // unknown output, but Unavailable beside an absent one.
        const auto statuses = audio_sources::statuses_from_observations(c.microphone, c.system_audio);
        EXPECT_EQ(statuses.microphone, c.microphone_status) << c.name;
        EXPECT_EQ(statuses.system_audio, c.system_status) << c.name;
        // The policy is computed from the statuses just returned, not from the expected ones, so a
        // wrong status can also show up as wrong policy fields.
        const auto policy = audio_sources::evaluate_policy(statuses.microphone, statuses.system_audio);
        EXPECT_EQ(policy.capture_plan, c.plan) << c.name;
        EXPECT_EQ(policy.start_error_kind, c.start_error) << c.name;
        EXPECT_EQ(policy.warning_kind, c.warning) << c.name;
        EXPECT_EQ(policy.sources.warning, c.notice) << c.name;
        // The policy has to hand the statuses back unchanged along with its decision.
        EXPECT_EQ(policy.sources.microphone, statuses.microphone) << c.name;
        EXPECT_EQ(policy.sources.system_audio, statuses.system_audio) << c.name;
    }
}

// While a recording runs, the warning describes what it captures, not what the devices would now
// allow. The capture plan and the start error still follow the statuses alone, so the two halves
// of the result may disagree.
TEST(AudioSources, ARunningRecordingsNoticeFollowsThePlanItCaptures) {
    struct Case {
        const char* name;
        audio_sources::SourceStatuses statuses;
        // What is being captured now, as opposed to plan below, which is what the statuses alone
        // would permit.
        CapturePlan active;
        std::optional<CapturePlan> plan;
        std::optional<WarningKind> warning;
        std::optional<std::string_view> notice;
        // Last in this table, but ahead of the warning in the first one. Rows are filled by
        // position and std::nullopt fits every optional, so a misplaced one still compiles.
        std::optional<StartErrorKind> start_error;
    };
    // With both sources ready and only the microphone captured, the plan is {true, true} and the
    // warning is MissingOutput. With the output absent but both captured, the plan shrinks to
    // {true, false} and there is no warning.
    const Case cases[] = {
        {"ready sources, microphone only",
         {SourceStatus::Ready, SourceStatus::Ready},
         {true, false},
         CapturePlan{true, true},
         WarningKind::MissingOutput,
         kNoOutput,
         std::nullopt},
        {"ready sources, output only",
         {SourceStatus::Ready, SourceStatus::Ready},
         {false, true},
         CapturePlan{true, true},
         WarningKind::MissingMicrophone,
         kNoMicrophone,
         std::nullopt},
        {"a missing output while both are captured",
         {SourceStatus::Ready, SourceStatus::DeviceAbsent},
         {true, true},
         CapturePlan{true, false},
         std::nullopt,
         std::nullopt,
         std::nullopt},
        {"blocked statuses keep their start error",
         {SourceStatus::PermissionDenied, SourceStatus::Ready},
         {false, true},
         std::nullopt,
         WarningKind::MissingMicrophone,
         kNoMicrophone,
         StartErrorKind::PermissionDenied},
    };
    for (const auto& c : cases) {
        const auto policy = audio_sources::policy_with_notice(c.statuses, c.active);
        EXPECT_EQ(policy.capture_plan, c.plan) << c.name;
        EXPECT_EQ(policy.warning_kind, c.warning) << c.name;
        EXPECT_EQ(policy.sources.warning, c.notice) << c.name;
        EXPECT_EQ(policy.start_error_kind, c.start_error) << c.name;
        EXPECT_EQ(policy.sources.microphone, c.statuses.microphone) << c.name;
        EXPECT_EQ(policy.sources.system_audio, c.statuses.system_audio) << c.name;
    }
}

TEST(AudioSources, Words) {
    // Going to the word and back shows that the two directions agree, not how a word is spelled;
    // the spellings that matter here are pinned by the literals in this file.
    for (const auto permission : {Permission::Granted, Permission::Denied, Permission::NotDetermined,
                                  Permission::Unsupported, Permission::Unknown}) {
        EXPECT_EQ(audio_sources::permission_from_word(audio_sources::permission_word(permission)), permission);
    }
    // Matching is case-sensitive, and a word that does not match yields Unknown rather than an
    // error.
    EXPECT_EQ(audio_sources::permission_from_word("Granted"), Permission::Unknown);
    for (const auto availability : {Availability::DevicePresent, Availability::DeviceAbsent,
                                    Availability::MetadataUnknown, Availability::AcquisitionFailed}) {
        EXPECT_EQ(audio_sources::availability_from_word(audio_sources::availability_word(availability)), availability);
    }
    // Availability has no such fallback value: an unrecognized word gives an empty optional, even
    // when it is part of a valid one.
    EXPECT_EQ(audio_sources::availability_from_word("present"), std::nullopt);
    // These words are checked in one direction only, so each spelling is compared with a literal.
    EXPECT_EQ(audio_sources::warning_kind_word(WarningKind::MissingMicrophone), "missing-microphone");
    EXPECT_EQ(audio_sources::warning_kind_word(WarningKind::MissingOutput), "missing-output");
    EXPECT_EQ(audio_sources::start_error_kind_word(StartErrorKind::RecordingUnavailable), "recording-unavailable");
    EXPECT_EQ(audio_sources::start_error_kind_word(StartErrorKind::PermissionRequired), "permission-required");
    EXPECT_EQ(audio_sources::start_error_kind_word(StartErrorKind::PermissionDenied), "permission-denied");
}
