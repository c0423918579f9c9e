/*
 * Turns what was observed about the microphone and the system audio source into a recording
 * decision. Observations first become one status per source, judged as a pair, because a source
 * with unknown device metadata counts as ready only when the other one is usable too. The two
 * statuses then select either a capture plan, with a warning if one source is missing, or a start
 * error. For a recording already under way, the warning is recomputed from the plan that is really
 * active. No state is kept between calls.
 */
#include "norvalis/domain/audio_sources.hpp"

#include <cassert>
#include <string>

#include "companion_json.hpp"

namespace norvalis::domain::audio_sources {

namespace {

// The words are listed without naming their enumerators, so their order is what ties them to
// values; a reordered list would change the meaning of text read or written.
constexpr auto kPermissions =
    companion_json::words<Permission>("Permission", "granted", "denied", "notDetermined", "unsupported", "unknown");
constexpr auto kAvailabilities = companion_json::words<Availability>("Availability", "device-present", "device-absent",
                                                                     "metadata-unknown", "acquisition-failed");
constexpr auto kWarningKinds =
    companion_json::words<WarningKind>("WarningKind", "missing-microphone", "missing-output");
constexpr auto kStartErrorKinds = companion_json::words<StartErrorKind>("StartErrorKind", "recording-unavailable",
                                                                        "permission-required", "permission-denied");

// Judges one source alone. Denied permission wins over any availability, so a denied source with
// no device reports PermissionDenied, not DeviceAbsent. An absent device in turn hides a
// permission that was not determined yet.
SourceStatus status_of(const Observation& observation) {
    if (observation.permission == Permission::Denied) return SourceStatus::PermissionDenied;
    switch (observation.availability) {
        case Availability::MetadataUnknown:
        case Availability::AcquisitionFailed: return SourceStatus::Unavailable;
        case Availability::DeviceAbsent: return SourceStatus::DeviceAbsent;
        case Availability::DevicePresent: break;
    }
    switch (observation.permission) {
        case Permission::Granted: return SourceStatus::Ready;
        case Permission::NotDetermined: return SourceStatus::PermissionRequired;
        default: return SourceStatus::Unavailable;
    }
}

// Looser than status_of: granted permission with unknown metadata is enough here, whereas
// status_of maps that same observation to Unavailable.
bool usable(const Observation& observation) {
    return observation.permission == Permission::Granted && (observation.availability == Availability::DevicePresent ||
                                                             observation.availability == Availability::MetadataUnknown);
}

std::optional<StartErrorKind> permission_error(SourceStatus status) {
    if (status == SourceStatus::PermissionDenied) return StartErrorKind::PermissionDenied;
    if (status == SourceStatus::PermissionRequired) return StartErrorKind::PermissionRequired;
    return std::nullopt;
}

// Sets the kind and its text together so they cannot disagree; nullopt clears both.
void set_warning(AudioSourcePolicy& policy, std::optional<WarningKind> kind) {
    policy.warning_kind = kind;
    policy.sources.warning = kind ? std::optional<std::string>(notice_text(*kind)) : std::nullopt;
}

}  // namespace

// Unrecognised permission words become Unknown, which status_of never maps to Ready, while an
// unrecognised availability word yields no value and leaves the choice to the caller.
Permission permission_from_word(std::string_view word) { return kPermissions.find(word).value_or(Permission::Unknown); }
std::optional<Availability> availability_from_word(std::string_view word) { return kAvailabilities.find(word); }
std::string_view permission_word(Permission permission) { return kPermissions.word(permission); }
std::string_view availability_word(Availability availability) { return kAvailabilities.word(availability); }
std::string_view warning_kind_word(WarningKind kind) { return kWarningKinds.word(kind); }
std::string_view start_error_kind_word(StartErrorKind kind) { return kStartErrorKinds.word(kind); }

std::string_view notice_text(WarningKind kind) {
    return kind == WarningKind::MissingMicrophone
               ? "No microphone found. Only output audio will be recorded."
               : "No output audio device found. Only microphone audio will be recorded.";
}

SourceStatuses statuses_from_observations(const Observation& microphone, const Observation& system_audio) {
    // Example: a granted microphone with unknown metadata beside a granted, present output gives
    // Ready for both. If the output is absent instead, the microphone falls back to Unavailable
    // and evaluate_policy returns RecordingUnavailable.
    if (usable(microphone) && usable(system_audio)) return {SourceStatus::Ready, SourceStatus::Ready};
    return {status_of(microphone), status_of(system_audio)};
}

AudioSourcePolicy evaluate_policy(SourceStatus microphone, SourceStatus system_audio) {
    AudioSourcePolicy policy;
    policy.sources.microphone = microphone;
    policy.sources.system_audio = system_audio;
    using enum SourceStatus;
    if (microphone == Ready && system_audio == Ready) {
        policy.capture_plan = CapturePlan{.microphone = true, .system_audio = true};
    } else if (microphone == Ready && system_audio == DeviceAbsent) {
        policy.capture_plan = CapturePlan{.microphone = true, .system_audio = false};
        set_warning(policy, WarningKind::MissingOutput);
    } else if (microphone == DeviceAbsent && system_audio == Ready) {
        policy.capture_plan = CapturePlan{.microphone = false, .system_audio = true};
        set_warning(policy, WarningKind::MissingMicrophone);
    } else {
        // The microphone's permission problem is reported before the system audio's:
        // PermissionRequired and PermissionDenied, in that order, give PermissionRequired. Without
        // a permission problem, as with two absent devices, the error is RecordingUnavailable.
        policy.start_error_kind = permission_error(microphone)
                                      .or_else([&] { return permission_error(system_audio); })
                                      .value_or(StartErrorKind::RecordingUnavailable);
    }
    return policy;
}

// Only the warning follows active_plan; the statuses, capture_plan and start_error_kind still come
// from the current statuses. If both sources are Ready but the active plan holds just the
// microphone, the result plans both and warns of missing output.
AudioSourcePolicy policy_with_notice(const SourceStatuses& statuses, const CapturePlan& active_plan) {
    assert((active_plan.microphone || active_plan.system_audio) && "an active capture plan captures a source");
    AudioSourcePolicy policy = evaluate_policy(statuses.microphone, statuses.system_audio);
    if (active_plan.microphone && active_plan.system_audio) {
        set_warning(policy, std::nullopt);
    } else if (active_plan.microphone) {
        set_warning(policy, WarningKind::MissingOutput);
    } else if (active_plan.system_audio) {
        set_warning(policy, WarningKind::MissingMicrophone);
    }
    return policy;
}

}  // namespace norvalis::domain::audio_sources
