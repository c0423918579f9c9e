/*
 * Fixed tables hold the wire names, error texts, method rows and notification rows of the
 * protocol, and the functions here look them up in both directions. Going from enumerator to text
 * is an array index; going from text to enumerator is a linear scan through find_row that yields
 * nullopt for an unknown name. Both directions rest on one shared rule: a row's position equals
 * the numeric value of its enumerator. The tables are constant, so lookups keep no state and may
 * run in any order.
 */
#include "norvalis/domain/companion_protocol.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace norvalis::domain::companion_control_v2_session {

namespace {

using enum CompanionCapability;

// Row order must follow the values of CompanionCapability. "settings.v2" sits at index 9, so
// word() returns it for the enumerator with value 9. A surplus string fails to compile, but a
// missing one leaves an empty name at the end without an error.
constexpr std::array<std::string_view, kCapabilityCount> kCapabilityNames = {
    "recording.control.v2",
    "client.context.v1",
    "norvalis.eligibility.v1",
    "recording.calendar-context.v1",
    "recording.audio-sources.v1",
    "recording.recovery.v1",
    "recording.encryption-errors.v1",
    "recording.database-version-errors.v1",
    "permissions.request.v1",
    "settings.v2",
    "settings.reminders.v1",
    "settings.meeting-detection.v1",
    "settings.sound-effects.v1",
    "home.snapshot.v1",
    "home.notes-source.v1",
    "home.note-page-binding.v1",
    "workspace.events.v1",
    "lifecycle.update.v2",
    "lifecycle.bootstrap-recovery.v1",
};

// The two texts of an error answer: error_response in companion_session.cpp sends word as
// data.kind and message as the human-readable message.
struct ErrorKindRow {
    std::string_view word;
    std::string_view message;
};

// Indexed by CompanionErrorKind. find_error_kind("account-changed") matches row 4 and returns the
// enumerator with value 4, so inserting a row in the middle shifts the meaning of the rows after
// it.
constexpr std::array<ErrorKindRow, kErrorKindCount> kErrorKinds = {{
    {"unsupported-protocol", "Companion protocol is unsupported"},
    {"unsupported-capability", "Companion capability is unavailable"},
    {"invalid-arguments", "Companion request arguments are invalid"},
    {"owner-changed", "Companion owner changed"},
    {"account-changed", "Companion account changed"},
    {"session-mismatch", "Recording session changed"},
    {"recording-active", "Recording is already active"},
    {"recording-unavailable", "Recording is unavailable"},
    {"permission-required", "Recording permission is required"},
    {"permission-denied", "Recording permission was denied"},
    {"settings-unavailable", "Companion settings are unavailable"},
    {"update-blocked", "Companion update is blocked"},
    {"operation-cancelled", "Companion operation was cancelled"},
    {"operation-ambiguous", "Companion operation outcome is ambiguous"},
}};

// Pairs an optional request field with the capability it needs. calendar_context_check enforces
// the same pair in code, so the two must change together.
constexpr std::array<FieldCapability, 1> kStartFields = {{{"calendarContext", RecordingCalendarContextV1}}};
// method_check in companion_session.cpp repeats these three pairs for settings.update; a new
// setting has to be added in both places.
constexpr std::array<FieldCapability, 3> kSettingsFields = {{
    {"calendarRemindersEnabled", SettingsRemindersV1},
    {"meetingDetectionEnabled", SettingsMeetingDetectionV1},
    {"soundEffectsEnabled", SettingsSoundEffectsV1},
}};

// Indexed by CompanionMethod. Only companion.initialize has no required capability, because it
// runs before any have been negotiated. The result names pair up with result_acceptable:
// client.setContext, for instance, is answered with a RetryUploadResult.
constexpr std::array<CompanionMethodRow, kMethodCount> kMethods = {{
    {"companion.initialize", "InitializeRequest", "InitializeResult", std::nullopt, {}, 0},
    {"companion.getState", "GetStateRequest", "CompanionState", RecordingControlV2, {}, 2},
    {"client.setContext", "SetClientContextRequest", "RetryUploadResult", ClientContextV1, {}, 1},
    {"recording.start", "StartRecordingRequest", "CompanionState", RecordingControlV2, kStartFields, 3},
    {"recording.stop", "StopRecordingRequest", "StopRecordingResult", RecordingControlV2, {}, 4},
    {"recording.getUploads", "GetUploadsRequest", "UploadsResult", RecordingRecoveryV1, {}, 5},
    {"recording.retry", "RetryUploadRequest", "RetryUploadResult", RecordingRecoveryV1, {}, 6},
    {"permissions.recheck", "RecheckPermissionsRequest", "CompanionState", RecordingAudioSourcesV1, {}, 7},
    {"permissions.request", "RequestPermissionRequest", "CompanionState", PermissionsRequestV1, {}, 8},
    {"permissions.openSystemSettings", "OpenSystemSettingsRequest", "CompanionState", PermissionsRequestV1, {}, 9},
    {"settings.get", "GetSettingsRequest", "SettingsState", SettingsV2, kSettingsFields, 10},
    {"settings.update", "UpdateSettingsRequest", "SettingsState", SettingsV2, kSettingsFields, 11},
    {"home.getSnapshot", "GetHomeSnapshotRequest", "HomeSnapshot", HomeSnapshotV1, {}, 12},
    {"lifecycle.quitForUpdate", "QuitForUpdateRequest", "QuitForUpdateResult", LifecycleUpdateV2, {}, 13},
}};

// Indexed by CompanionNotificationMethod; notification() reads the name and the capability a
// session must hold from here.
constexpr std::array<CompanionNotificationRow, kNotificationCount> kNotifications = {{
    {"companion.stateChanged", "StateChangedNotification", RecordingControlV2},
    {"recording.completed", "RecordingCompletedNotification", RecordingControlV2},
    {"workspace.changed", "WorkspaceChangedNotification", WorkspaceEventsV1},
}};

// The enumerator whose row's text is `text`, by exact comparison.
template <class E, class Rows, class Text>
std::optional<E> find_row(const Rows& rows, std::string_view text, Text row_text) noexcept {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The cast is right only while enumerators count up from 0 without gaps in row order. With
        // duplicate texts the first row would win.
        if (row_text(rows[i]) == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view word(CompanionCapability capability) noexcept {
    const auto index = static_cast<std::size_t>(capability);
    // The assert vanishes under NDEBUG, so callers must pass a declared enumerator; other values
    // would index past the table.
    assert(index < kCapabilityCount);
    return kCapabilityNames[index];
}

std::optional<CompanionCapability> find_capability(std::string_view name) noexcept {
    return find_row<CompanionCapability>(kCapabilityNames, name, [](std::string_view row) { return row; });
}

// An empty span yields false. The scan is linear, which suits the short lists a session
// negotiates.
bool has_capability(std::span<const CompanionCapability> capabilities, CompanionCapability capability) noexcept {
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

std::string_view word(CompanionErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    assert(index < kErrorKindCount);
    return kErrorKinds[index].word;
}

std::string_view error_message(CompanionErrorKind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    assert(index < kErrorKindCount);
    return kErrorKinds[index].message;
}

std::optional<CompanionErrorKind> find_error_kind(std::string_view word) noexcept {
    return find_row<CompanionErrorKind>(kErrorKinds, word, [](const ErrorKindRow& row) { return row.word; });
}

// The reference points into a constant table and stays valid for the whole run.
const CompanionMethodRow& method_row(CompanionMethod method) noexcept {
    const auto index = static_cast<std::size_t>(method);
    assert(index < kMethodCount);
    return kMethods[index];
}

std::string_view method_name(CompanionMethod method) noexcept { return method_row(method).name; }

std::optional<CompanionMethod> find_method(std::string_view name) noexcept {
    return find_row<CompanionMethod>(kMethods, name, [](const CompanionMethodRow& row) { return row.name; });
}

const CompanionNotificationRow& notification_row(CompanionNotificationMethod method) noexcept {
    const auto index = static_cast<std::size_t>(method);
    assert(index < kNotifications.size());
    return kNotifications[index];
}

// A method without its own case is Ordinary, so a new method that needs other replay treatment
// must be listed here. read_message stores the value in the parsed request.
ReplayKind replay_kind(CompanionMethod method) noexcept {
    switch (method) {
        case CompanionMethod::StopRecording: return ReplayKind::Stop;
        case CompanionMethod::QuitForUpdate: return ReplayKind::Update;
        default: return ReplayKind::Ordinary;
    }
}

}  // namespace norvalis::domain::companion_control_v2_session
