#pragma once

// The vocabulary of version 2 of the companion control protocol: its 14
// methods, 3 notifications, 19 capabilities and 14 error kinds, each in its
// fixed order (an enumerator's value is its position, which the owner and the
// application use as its number), with the names written on the wire.
//
// Names are matched exactly, letter case included. The tables are constant;
// nothing here keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace norvalis::domain::companion_control_v2_session {

// The only protocol version this side speaks.
inline constexpr std::uint32_t kProtocolVersion = 2;
// The client kind a companion must name at initialize.
inline constexpr std::string_view kClientKind = "norvalis-mcp";
// How far a request's "issuedAtMillis" may lie from the owner's clock, either way.
inline constexpr std::uint64_t kReplayWindowMillis = 5000;
// Every error answer carries this JSON-RPC code; the kind tells the cases apart.
inline constexpr std::int64_t kErrorCode = -32001;
// The most capabilities an offer or an initialize request may name.
inline constexpr std::size_t kMaxCapabilities = 32;

enum class CompanionCapability : std::uint8_t {
    RecordingControlV2,                // "recording.control.v2": mandatory
    ClientContextV1,                   // "client.context.v1"
    NorvalisEligibilityV1,             // "norvalis.eligibility.v1"
    RecordingCalendarContextV1,        // "recording.calendar-context.v1"
    RecordingAudioSourcesV1,           // "recording.audio-sources.v1"
    RecordingRecoveryV1,               // "recording.recovery.v1"
    RecordingEncryptionErrorsV1,       // "recording.encryption-errors.v1"
    RecordingDatabaseVersionErrorsV1,  // "recording.database-version-errors.v1"
    PermissionsRequestV1,              // "permissions.request.v1"
    SettingsV2,                        // "settings.v2"
    SettingsRemindersV1,               // "settings.reminders.v1"
    SettingsMeetingDetectionV1,        // "settings.meeting-detection.v1"
    SettingsSoundEffectsV1,            // "settings.sound-effects.v1"
    HomeSnapshotV1,                    // "home.snapshot.v1"
    HomeNotesSourceV1,                 // "home.notes-source.v1"
    HomeNotePageBindingV1,             // "home.note-page-binding.v1"
    WorkspaceEventsV1,                 // "workspace.events.v1"
    LifecycleUpdateV2,                 // "lifecycle.update.v2"
    LifecycleBootstrapRecoveryV1,      // "lifecycle.bootstrap-recovery.v1"
};
inline constexpr std::size_t kCapabilityCount = 19;

// A list of capabilities in a meaningful order (an offer's, or the negotiated one).
using CompanionCapabilities = std::vector<CompanionCapability>;

std::string_view word(CompanionCapability capability) noexcept;
std::optional<CompanionCapability> find_capability(std::string_view name) noexcept;
bool has_capability(std::span<const CompanionCapability> capabilities, CompanionCapability capability) noexcept;

enum class CompanionErrorKind : std::uint8_t {
    UnsupportedProtocol,    // "unsupported-protocol"
    UnsupportedCapability,  // "unsupported-capability"
    InvalidArguments,       // "invalid-arguments"
    OwnerChanged,           // "owner-changed"
    AccountChanged,         // "account-changed"
    SessionMismatch,        // "session-mismatch"
    RecordingActive,        // "recording-active"
    RecordingUnavailable,   // "recording-unavailable"
    PermissionRequired,     // "permission-required"
    PermissionDenied,       // "permission-denied"
    SettingsUnavailable,    // "settings-unavailable"
    UpdateBlocked,          // "update-blocked"
    OperationCancelled,     // "operation-cancelled"
    OperationAmbiguous,     // "operation-ambiguous"
};
inline constexpr std::size_t kErrorKindCount = 14;

// The kebab-case word written under "data"."kind".
std::string_view word(CompanionErrorKind kind) noexcept;
// The fixed English "message" of the kind ("Companion capability is unavailable" ...).
std::string_view error_message(CompanionErrorKind kind) noexcept;
std::optional<CompanionErrorKind> find_error_kind(std::string_view word) noexcept;

// Methods in the order of the method table.
enum class CompanionMethod : std::uint8_t {
    Initialize,          // "companion.initialize"
    GetState,            // "companion.getState"
    SetClientContext,    // "client.setContext"
    StartRecording,      // "recording.start"
    StopRecording,       // "recording.stop"
    GetUploads,          // "recording.getUploads"
    RetryUpload,         // "recording.retry"
    RecheckPermissions,  // "permissions.recheck"
    RequestPermission,   // "permissions.request"
    OpenSystemSettings,  // "permissions.openSystemSettings"
    GetSettings,         // "settings.get"
    UpdateSettings,      // "settings.update"
    GetHomeSnapshot,     // "home.getSnapshot"
    QuitForUpdate,       // "lifecycle.quitForUpdate"
};
inline constexpr std::size_t kMethodCount = 14;

// A params member that needs a capability of its own to be used.
struct FieldCapability {
    std::string_view field;
    CompanionCapability capability;
};

struct CompanionMethodRow {
    std::string_view name;
    std::string_view request_schema;  // "InitializeRequest" ...
    std::string_view result_schema;   // "InitializeResult" ...
    std::optional<CompanionCapability> required_capability;
    std::span<const FieldCapability> field_capabilities;
    // The number of the method's variant of the decoded request, a fixed
    // order of its own (0 "companion.initialize", 1 "client.setContext",
    // 2 "companion.getState", ...).
    std::uint8_t request_variant;
};

const CompanionMethodRow& method_row(CompanionMethod method) noexcept;
std::string_view method_name(CompanionMethod method) noexcept;
// Exact, case-sensitive lookup in the method table.
std::optional<CompanionMethod> find_method(std::string_view name) noexcept;

enum class CompanionNotificationMethod : std::uint8_t {
    StateChanged,        // "companion.stateChanged"
    RecordingCompleted,  // "recording.completed"
    WorkspaceChanged,    // "workspace.changed"
};
inline constexpr std::size_t kNotificationCount = 3;

struct CompanionNotificationRow {
    std::string_view name;
    std::string_view schema;  // "StateChangedNotification" ...
    CompanionCapability required_capability;
};

const CompanionNotificationRow& notification_row(CompanionNotificationMethod method) noexcept;

// How the replay cache treats a request: a stop and an update each have room
// kept for them; everything else is ordinary.
enum class ReplayKind : std::uint8_t { Ordinary, Stop, Update };

// Stop for "recording.stop", Update for "lifecycle.quitForUpdate", Ordinary otherwise.
ReplayKind replay_kind(CompanionMethod method) noexcept;

}  // namespace norvalis::domain::companion_control_v2_session
