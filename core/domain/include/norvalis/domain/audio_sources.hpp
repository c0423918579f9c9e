#pragma once

// Which audio sources a recording captures. From what the application
// observed of the microphone and the system audio output (permission and
// device availability) the policy decides the capture plan, whether a
// recording may start at all, which start error to report, and which notice
// to show when only one source will be recorded.
//
// A missing device is tolerated while the other source is ready; a
// permission problem or an unusable device blocks the start. A device whose
// metadata cannot be read counts as ready only while nothing else is wrong
// with either source. Pure functions; the words below are the exchanged
// vocabulary.

#include <cstdint>
#include <optional>
#include <string_view>

#include "norvalis/domain/companion_state.hpp"

namespace norvalis::domain::audio_sources {

// "granted", "denied", "notDetermined", "unsupported"; any other word is Unknown.
enum class Permission : std::uint8_t { Granted, Denied, NotDetermined, Unsupported, Unknown };
// "device-present", "device-absent", "metadata-unknown", "acquisition-failed".
enum class Availability : std::uint8_t { DevicePresent, DeviceAbsent, MetadataUnknown, AcquisitionFailed };
// The status of one source, as the companion state document carries it.
using SourceStatus = companion_control_v2_session::CompanionAudioSourceStatus;
// "missing-microphone", "missing-output".
enum class WarningKind : std::uint8_t { MissingMicrophone, MissingOutput };
// The companion error kinds "recording-unavailable", "permission-required", "permission-denied".
enum class StartErrorKind : std::uint8_t { RecordingUnavailable, PermissionRequired, PermissionDenied };

Permission permission_from_word(std::string_view word);
std::optional<Availability> availability_from_word(std::string_view word);
std::string_view permission_word(Permission permission);
std::string_view availability_word(Availability availability);
std::string_view warning_kind_word(WarningKind kind);
std::string_view start_error_kind_word(StartErrorKind kind);
// The user-facing notice of a warning.
std::string_view notice_text(WarningKind kind);

struct Observation {
    Permission permission = Permission::Unknown;
    Availability availability = Availability::DevicePresent;
};

struct SourceStatuses {
    SourceStatus microphone = SourceStatus::Unavailable;
    SourceStatus system_audio = SourceStatus::Unavailable;

    friend bool operator==(const SourceStatuses&, const SourceStatuses&) = default;
};

struct CapturePlan {
    bool microphone = false;
    bool system_audio = false;

    friend bool operator==(const CapturePlan&, const CapturePlan&) = default;
};

struct AudioSourcePolicy {
    std::optional<CapturePlan> capture_plan;         // none: the start is blocked
    std::optional<StartErrorKind> start_error_kind;  // set exactly when blocked
    std::optional<WarningKind> warning_kind;
    // The two statuses, with the notice of the warning kind as their warning.
    companion_control_v2_session::CompanionAudioSources sources;

    friend bool operator==(const AudioSourcePolicy&, const AudioSourcePolicy&) = default;
};

SourceStatuses statuses_from_observations(const Observation& microphone, const Observation& system_audio);

AudioSourcePolicy evaluate_policy(SourceStatus microphone, SourceStatus system_audio);

// The evaluation for a recording that is already capturing `active_plan`:
// plan and start error as evaluated, the warning and notice following the
// plan actually captured. The plan captures at least one source.
AudioSourcePolicy policy_with_notice(const SourceStatuses& statuses, const CapturePlan& active_plan);

}  // namespace norvalis::domain::audio_sources
