/*
 * Turns a snapshot of the recorder's state into one readiness status for the upcoming-recording
 * reminder, and answers what that status allows and which text it gets. fromCaptureSnapshot picks
 * the status through a fixed order of checks, and the constructor keeps a reason or an update
 * detail only for the statuses that carry one. allowsRecordNow and offersRecordButton work from
 * the status alone, while statusText also reads the kept update detail. Two word tables map
 * reasons and statuses to text and back. Nothing here keeps changing state between calls.
 */
#include "norvalis/app/overlay_presenting/upcoming_reminder_readiness.hpp"

#include <utility>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::overlay_presenting {

using support::rawValue;

namespace {

using Readiness = UpcomingAutoRecordNotificationReadiness;
using ReadinessStatus = UpcomingAutoRecordNotificationReadiness::Status;
using Reason = SharedRecordingUnavailableReason;
using UpdateStatus = core_bridge::NorvalisRequiredUpdatePolicy::Status;

// Read in both directions, by rawValue and by the parser, so each word must stay unique. A reason
// without a row would turn into an empty word and could not be parsed back.
constexpr std::array<std::pair<Reason, std::string_view>, 4> reasonWords{{
    {Reason::recorderClosing, "recorder-closing"},
    {Reason::startupBlocked, "startup-blocked"},
    {Reason::microphoneUnavailable, "microphone-unavailable"},
    {Reason::systemAudioUnavailable, "system-audio-unavailable"},
}};

constexpr std::array<std::pair<ReadinessStatus, std::string_view>, 11> statusWords{{
    {ReadinessStatus::checking, "checking"},
    {ReadinessStatus::ready, "ready"},
    {ReadinessStatus::nextMeeting, "nextMeeting"},
    {ReadinessStatus::systemAudioCheckOnStart, "systemAudioCheckOnStart"},
    {ReadinessStatus::recovering, "recovering"},
    {ReadinessStatus::recoveryBlocked, "recoveryBlocked"},
    {ReadinessStatus::microphoneSetupNeeded, "microphoneSetupNeeded"},
    {ReadinessStatus::systemAudioSetupNeeded, "systemAudioSetupNeeded"},
    {ReadinessStatus::busy, "busy"},
    {ReadinessStatus::unavailable, "unavailable"},
    {ReadinessStatus::updateRequired, "updateRequired"},
}};

// The switch has no default, so a compiler that checks enum switches can point out a status left
// out. updateRequired never gets here from statusText, which answers it earlier; the fallback line
// serves unavailable.
std::string_view statusLineKey(ReadinessStatus status) {
    switch (status) {
        case ReadinessStatus::checking:
        case ReadinessStatus::recovering: return "recording.readiness.getting_ready_status";
        case ReadinessStatus::ready: return "recording.readiness.ready_status";
        case ReadinessStatus::nextMeeting: return "meeting.next.save_and_start";
        case ReadinessStatus::systemAudioCheckOnStart: return "recording.readiness.check_on_start_status";
        case ReadinessStatus::recoveryBlocked: return "recording.recovery.attention_needed_status";
        case ReadinessStatus::microphoneSetupNeeded: return "permissions.microphone.setup_needed_status";
        case ReadinessStatus::systemAudioSetupNeeded: return "permissions.system_audio.setup_needed_status";
        case ReadinessStatus::busy: return "recording.already_active_status";
        case ReadinessStatus::unavailable:
        case ReadinessStatus::updateRequired: break;
    }
    return "recording.unavailable_status";
}

// unsupported is deliberately not covered: setup cannot cure it, and fromCaptureSnapshot maps it
// to unavailable with a reason instead.
bool needsSetup(capture_state::CapturePermissionState state) {
    return state == capture_state::CapturePermissionState::denied ||
           state == capture_state::CapturePermissionState::notDetermined;
}

}  // namespace

std::string_view rawValue(SharedRecordingUnavailableReason reason) {
    for (const auto& [value, word] : reasonWords) {
        if (value == reason) return word;
    }
    return {};
}

// The match is exact, including case and hyphens: "startup-blocked" parses, while "startupBlocked"
// or an empty text gives nullopt.
std::optional<SharedRecordingUnavailableReason> sharedRecordingUnavailableReason(std::string_view text) {
    for (const auto& [value, word] : reasonWords) {
        if (word == text) return value;
    }
    return std::nullopt;
}

const std::array<SharedRecordingUnavailableReason, 4>& allSharedRecordingUnavailableReasons() {
    // Static, so the returned reference stays valid after the call. The list repeats the order of
    // reasonWords by hand, and a new reason has to be added to both.
    static constexpr std::array<Reason, 4> all{Reason::recorderClosing, Reason::startupBlocked,
                                               Reason::microphoneUnavailable, Reason::systemAudioUnavailable};
    return all;
}

std::string_view rawValue(UpcomingAutoRecordNotificationReadiness::Status status) {
    for (const auto& [value, word] : statusWords) {
        if (value == status) return word;
    }
    return {};
}

std::optional<UpcomingAutoRecordNotificationReadiness::Status> upcomingReadinessStatus(std::string_view text) {
    for (const auto& [value, word] : statusWords) {
        if (word == text) return value;
    }
    return std::nullopt;
}

bool allowsRecordNow(ReadinessStatus status) {
    return status == ReadinessStatus::ready || status == ReadinessStatus::systemAudioCheckOnStart ||
           status == ReadinessStatus::nextMeeting;
}

// Wider than allowsRecordNow: with microphoneSetupNeeded the button is offered although recording
// cannot start yet.
bool offersRecordButton(ReadinessStatus status) {
    return allowsRecordNow(status) || status == ReadinessStatus::microphoneSetupNeeded ||
           status == ReadinessStatus::systemAudioSetupNeeded;
}

UpcomingAutoRecordNotificationReadiness::UpcomingAutoRecordNotificationReadiness(
    Status status, std::optional<SharedRecordingUnavailableReason> reason,
    core_bridge::NorvalisRequiredUpdatePolicy::Status companion)
    : status(status) {
    // A reason passed with any status other than unavailable is dropped, and recoveryBlocked
    // always gets startupBlocked whatever the caller passed.
    if (status == Status::unavailable) {
        unavailableReason = reason;
    } else if (status == Status::recoveryBlocked) {
        unavailableReason = Reason::startupBlocked;
    }
    // Callers may hand over the update status every time, as make does below; it survives only for
    // updateRequired.
    companionUpdate = status == Status::updateRequired ? companion : UpdateStatus::none;
}

UpcomingAutoRecordNotificationReadiness UpcomingAutoRecordNotificationReadiness::checking() {
    return Readiness(Status::checking);
}

// The first matching check wins, so the order is the priority: update policy, closing recorder,
// startup recovery, running recording, then permissions. Moving a check changes which status is
// reported when several conditions hold at once.
UpcomingAutoRecordNotificationReadiness UpcomingAutoRecordNotificationReadiness::fromCaptureSnapshot(
    const capture_state::CaptureSnapshot& snapshot) {
    const auto& policy = snapshot.clientPolicy;
    const bool idle = snapshot.status == recording_contract::RecordingNativeStatus::idle;
    const auto make = [&](Status status, std::optional<Reason> reason = std::nullopt) {
        return Readiness(status, reason, policy.appUpdate);
    };
    // A required update during a recording reports busy; updateRequired appears only once the
    // recorder is idle.
    if (policy.hasRequiredUpdate()) return make(idle ? Status::updateRequired : Status::busy);
    if (policy.blocksStart) return make(Status::unavailable);
    if (snapshot.admissionFenced) return make(Status::unavailable, Reason::recorderClosing);
    if (snapshot.startupRecovery.isRecovering()) return make(Status::recovering);
    // Recovery in progress was answered above, so what is left here is a recovery that is neither
    // running nor ready.
    if (!snapshot.startupRecovery.isReady()) return make(Status::recoveryBlocked);
    if (!idle) return make(Status::busy);
    // With a capture plan present, a ready snapshot skips the permission checks below. Such a
    // snapshot gives ready even if systemAudioRequiresValidation is set.
    if (snapshot.audioCapturePlan && snapshot.isReadyToRecord()) return make(Status::ready);
    if (snapshot.microphone == capture_state::CapturePermissionState::unsupported) {
        return make(Status::unavailable, Reason::microphoneUnavailable);
    }
    // The microphone is settled before system audio, so with both denied the result is
    // microphoneSetupNeeded, and the system audio status shows only after that is solved.
    if (needsSetup(snapshot.microphone)) return make(Status::microphoneSetupNeeded);
    if (snapshot.systemAudio == capture_state::CapturePermissionState::unsupported) {
        return make(Status::unavailable, Reason::systemAudioUnavailable);
    }
    if (needsSetup(snapshot.systemAudio)) return make(Status::systemAudioSetupNeeded);
    // Checked before the general ready test, so a pending validation is reported even when the
    // snapshot counts as ready to record.
    if (snapshot.systemAudioRequiresValidation) return make(Status::systemAudioCheckOnStart);
    if (snapshot.isReadyToRecord()) return make(Status::ready);
    return make(Status::unavailable);
}

std::string UpcomingAutoRecordNotificationReadiness::statusText(
    const UpcomingAutoRecordNotificationReadiness& readiness) {
    return statusText(readiness, core_bridge::preferredLanguageIdentifier());
}

std::string UpcomingAutoRecordNotificationReadiness::statusText(
    const UpcomingAutoRecordNotificationReadiness& readiness, std::string_view updateLanguage) {
    // Only the update text follows updateLanguage, with "en" standing in for an empty one; every
    // other status ignores that argument. Any companion status except required selects the "help"
    // text.
    if (readiness.status == Status::updateRequired) {
        const bool required = readiness.companionUpdate == UpdateStatus::required;
        return core_bridge::NorvalisRequiredUpdatePolicy::localizedText(required ? "required" : "help",
                                                                        updateLanguage.empty() ? "en" : updateLanguage);
    }
    return support::norvalis_l10n::string(statusLineKey(readiness.status));
}

}  // namespace norvalis::app::overlay_presenting
