#pragma once

// The companion state document: what a companion client shows and acts on
// (eligibility, revision, account scope, the recording with its controls,
// permissions, notice and audio sources, recordings per delivery phase, and
// whether an update may replace the application). Its shape only: which
// values it carries and the rules a state must satisfy beyond its shape
// belong to the projection and the session.
//
// Reading is strict, for every record:
// - a JSON object (an array is refused) holding only the record's keys
//   (lowerCamelCase, case-sensitive); a required member present and not null;
// - an optional member may be absent or null, both mean no value;
// - a count is a JSON integer from 0 to 2^64 − 1 with no fraction or
//   exponent (1.0 is refused); booleans are true or false, texts strings;
// - an enumeration word is exactly one of its list (case, hyphens and
//   underscores included: "coming_soon" but not "comingSoon").
// The notice action alone is lenient: its "kind" selects one of four forms
// and every key it does not know is ignored.
//
// Writing cannot fail. Every required member is written; an optional member
// without a value is written as null or left out, fixed per member (the
// comments below say which). Keys come out in ascending byte order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_document.hpp"
#include "norvalis/domain/companion_params.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

// Enumerations keep the order of their words: a word's position is its number.
enum class CompanionRecordingPhase : std::uint8_t { Idle, Starting, Recording, Stopping, Unavailable };
enum class CompanionStartDisabledReason : std::uint8_t {
    RecordingActive,       // "recording-active"
    PermissionRequired,    // "permission-required"
    PermissionDenied,      // "permission-denied"
    CompanionUnavailable,  // "companion-unavailable"
    RecordingUnavailable,  // "recording-unavailable"
    UpdateInProgress,      // "update-in-progress"
};
enum class CompanionPermissionStatus : std::uint8_t { Granted, Promptable, Denied, Unsupported, Unknown };
enum class CompanionRecordingNoticeKind : std::uint8_t {
    PermissionRequired,    // "permission-required"
    PermissionDenied,      // "permission-denied"
    RecordingUnavailable,  // "recording-unavailable"
    FinalizationFailed,    // "finalization-failed"
    CompanionUnavailable,  // "companion-unavailable"
};
enum class CompanionRecordingNoticeActionKind : std::uint8_t {
    RequestPermission,   // "request-permission"
    OpenSystemSettings,  // "open-system-settings"
    RetryStop,           // "retry-stop"
    RecheckAudio,        // "recheck-audio"
};
enum class CompanionAudioSourceStatus : std::uint8_t {
    Ready,               // "ready"
    DeviceAbsent,        // "device-absent"
    PermissionDenied,    // "permission-denied"
    PermissionRequired,  // "permission-required"
    Unavailable,         // "unavailable"
};
enum class CompanionReplacementBlockedReason : std::uint8_t {
    RecordingActive,    // "recording-active"
    RecordingStarting,  // "recording-starting"
    RecordingStopping,  // "recording-stopping"
    OwnerUnavailable,   // "owner-unavailable"
};
enum class CompanionBootstrapRecoveryStatus : std::uint8_t { Restartable, Restarting, Exhausted };
enum class CompanionEligibilityStatus : std::uint8_t { Unresolved, Resolved, Error };
enum class CompanionEligibilityUpdateStatus : std::uint8_t { None, Warning, Required };
enum class CompanionEligibilityCapacity : std::uint8_t { Off, Warning, Blocked };
enum class CompanionEligibilityAvailability : std::uint8_t { Available, ComingSoon };  // "coming_soon"
enum class CompanionEligibilityReason : std::uint8_t {
    Capacity,            // "capacity"
    Availability,        // "availability"
    AppUpdate,           // "app_update"
    VexilUpdate,         // "vexil_update"
    PluginUpdate,        // "plugin_update"
    ContextUnavailable,  // "context_unavailable"
};
enum class CompanionEligibilityPlatform : std::uint8_t { Macos, Windows };
// A part of the machine the application could not reach, by its word:
// "sound-server", "system-bus", "secret-service", "recording-store".
enum class CompanionUnavailablePart : std::uint8_t { SoundServer, SystemBus, SecretService, RecordingStore };

std::string_view word(CompanionRecordingPhase value) noexcept;
std::string_view word(CompanionStartDisabledReason value) noexcept;
std::string_view word(CompanionPermissionStatus value) noexcept;
std::string_view word(CompanionRecordingNoticeKind value) noexcept;
std::string_view word(CompanionRecordingNoticeActionKind value) noexcept;
std::string_view word(CompanionAudioSourceStatus value) noexcept;
std::string_view word(CompanionReplacementBlockedReason value) noexcept;
std::string_view word(CompanionBootstrapRecoveryStatus value) noexcept;
std::string_view word(CompanionEligibilityStatus value) noexcept;
std::string_view word(CompanionEligibilityUpdateStatus value) noexcept;
std::string_view word(CompanionEligibilityCapacity value) noexcept;
std::string_view word(CompanionEligibilityAvailability value) noexcept;
std::string_view word(CompanionEligibilityReason value) noexcept;
std::string_view word(CompanionEligibilityPlatform value) noexcept;
std::string_view word(CompanionUnavailablePart value) noexcept;

struct CompanionRecordingSession {
    std::string id;
    std::string started_at;
    std::optional<std::string> meeting_id;  // left out
    friend bool operator==(const CompanionRecordingSession&, const CompanionRecordingSession&) = default;
};

struct CompanionStartControl {
    bool enabled = false;
    std::optional<CompanionStartDisabledReason> disabled_reason;  // null
    friend bool operator==(const CompanionStartControl&, const CompanionStartControl&) = default;
};

struct CompanionStopControl {
    bool enabled = false;
    friend bool operator==(const CompanionStopControl&, const CompanionStopControl&) = default;
};

struct CompanionRecordingControls {
    CompanionStartControl start;
    CompanionStopControl stop;
    friend bool operator==(const CompanionRecordingControls&, const CompanionRecordingControls&) = default;
};

struct CompanionPermission {
    CompanionPermissionStatus status = CompanionPermissionStatus::Unknown;
    bool can_request = false;
    friend bool operator==(const CompanionPermission&, const CompanionPermission&) = default;
};

struct CompanionRecordingPermissions {
    CompanionPermission microphone;
    CompanionPermission system_audio;
    friend bool operator==(const CompanionRecordingPermissions&, const CompanionRecordingPermissions&) = default;
};

// The four forms of a notice action; only the permission forms name a permission.
struct CompanionRequestPermissionAction {
    CompanionPermissionKind permission = CompanionPermissionKind::Microphone;
    friend bool operator==(const CompanionRequestPermissionAction&, const CompanionRequestPermissionAction&) = default;
};
struct CompanionOpenSystemSettingsAction {
    CompanionPermissionKind permission = CompanionPermissionKind::Microphone;
    friend bool operator==(const CompanionOpenSystemSettingsAction&,
                           const CompanionOpenSystemSettingsAction&) = default;
};
struct CompanionRetryStopAction {
    friend bool operator==(const CompanionRetryStopAction&, const CompanionRetryStopAction&) = default;
};
struct CompanionRecheckAudioAction {
    friend bool operator==(const CompanionRecheckAudioAction&, const CompanionRecheckAudioAction&) = default;
};
// The alternatives are in the order of CompanionRecordingNoticeActionKind.
using CompanionRecordingNoticeAction = std::variant<CompanionRequestPermissionAction, CompanionOpenSystemSettingsAction,
                                                    CompanionRetryStopAction, CompanionRecheckAudioAction>;

CompanionRecordingNoticeActionKind action_kind(const CompanionRecordingNoticeAction& action) noexcept;

struct CompanionRecordingNotice {
    CompanionRecordingNoticeKind kind = CompanionRecordingNoticeKind::RecordingUnavailable;
    std::string message;
    std::optional<CompanionRecordingNoticeAction> action;  // null
    friend bool operator==(const CompanionRecordingNotice&, const CompanionRecordingNotice&) = default;
};

struct CompanionAudioSources {
    CompanionAudioSourceStatus microphone = CompanionAudioSourceStatus::Unavailable;
    CompanionAudioSourceStatus system_audio = CompanionAudioSourceStatus::Unavailable;
    std::optional<std::string> warning;  // null
    friend bool operator==(const CompanionAudioSources&, const CompanionAudioSources&) = default;
};

struct CompanionRecordingPresentation {
    CompanionRecordingPhase phase = CompanionRecordingPhase::Idle;
    std::optional<CompanionRecordingSession> session;  // null
    CompanionRecordingControls controls;
    CompanionRecordingPermissions permissions;
    std::optional<CompanionRecordingNotice> notice;      // null
    std::optional<CompanionAudioSources> audio_sources;  // left out
    friend bool operator==(const CompanionRecordingPresentation&, const CompanionRecordingPresentation&) = default;
};

// Recordings counted in all, and per delivery phase.
struct CompanionRecordingSummary {
    std::uint64_t total = 0;
    std::uint64_t capturing = 0;
    std::uint64_t stopped = 0;
    std::uint64_t waiting_for_auth = 0;
    std::uint64_t creating_stream = 0;
    std::uint64_t streaming = 0;
    std::uint64_t finalizing = 0;
    std::uint64_t delivered = 0;
    std::uint64_t blocked = 0;
    friend bool operator==(const CompanionRecordingSummary&, const CompanionRecordingSummary&) = default;
};

struct CompanionReplacementAvailability {
    bool allowed = false;
    std::optional<CompanionReplacementBlockedReason> blocked_reason;  // null
    friend bool operator==(const CompanionReplacementAvailability&, const CompanionReplacementAvailability&) = default;
};

struct CompanionBootstrapRecovery {
    CompanionBootstrapRecoveryStatus status = CompanionBootstrapRecoveryStatus::Restartable;
    friend bool operator==(const CompanionBootstrapRecovery&, const CompanionBootstrapRecovery&) = default;
};

struct CompanionLifecycleState {
    CompanionReplacementAvailability replacement;
    std::optional<CompanionBootstrapRecovery> bootstrap_recovery;  // left out
    friend bool operator==(const CompanionLifecycleState&, const CompanionLifecycleState&) = default;
};

// All four members required and always written.
struct CompanionEligibilityUpdate {
    CompanionEligibilityUpdateStatus status = CompanionEligibilityUpdateStatus::None;
    std::string current_version;
    std::string minimum_version;
    std::string warning_version;
    friend bool operator==(const CompanionEligibilityUpdate&, const CompanionEligibilityUpdate&) = default;
};

struct CompanionEligibilityUpdates {
    CompanionEligibilityUpdate app;
    CompanionEligibilityUpdate plugin;
    CompanionEligibilityUpdate vexil;
    friend bool operator==(const CompanionEligibilityUpdates&, const CompanionEligibilityUpdates&) = default;
};

struct CompanionEligibilityClient {
    std::string plugin_version;
    std::optional<std::string> vexil_version;  // left out
    friend bool operator==(const CompanionEligibilityClient&, const CompanionEligibilityClient&) = default;
};

struct CompanionNorvalisEligibilityDecision {
    bool can_use_norvalis = false;
    std::optional<CompanionEligibilityReason> reason;  // left out
    CompanionEligibilityCapacity service_capacity = CompanionEligibilityCapacity::Off;
    CompanionEligibilityAvailability plugin_availability = CompanionEligibilityAvailability::Available;
    CompanionEligibilityUpdates required_updates;
    CompanionEligibilityPlatform platform = CompanionEligibilityPlatform::Macos;
    CompanionEligibilityClient client;
    friend bool operator==(const CompanionNorvalisEligibilityDecision&,
                           const CompanionNorvalisEligibilityDecision&) = default;
};

struct CompanionNorvalisEligibility {
    CompanionEligibilityStatus status = CompanionEligibilityStatus::Unresolved;
    std::optional<CompanionNorvalisEligibilityDecision> decision;  // left out
    friend bool operator==(const CompanionNorvalisEligibility&, const CompanionNorvalisEligibility&) = default;
};

// One part the application could not reach, and why, in the application's
// words ("part", "reason").
struct CompanionUnavailable {
    CompanionUnavailablePart part = CompanionUnavailablePart::SoundServer;
    std::string reason;
    friend bool operator==(const CompanionUnavailable&, const CompanionUnavailable&) = default;
};

struct CompanionState {
    std::optional<CompanionNorvalisEligibility> norvalis_eligibility;  // left out
    std::uint64_t revision = 0;
    std::optional<std::string> account_scope_fingerprint;  // null
    CompanionRecordingPresentation recording;
    std::optional<CompanionRecordingSummary> recording_summary;  // left out
    CompanionLifecycleState lifecycle;
    // What the application reports it could not reach ("unavailable"); left
    // out when empty. Clients that do not know the member ignore it.
    std::vector<CompanionUnavailable> unavailable;
    friend bool operator==(const CompanionState&, const CompanionState&) = default;
};

// Readers (strict, object form only), found by `support::decoder_for<T>()` and `read_document<T>()`.
const support::Decoder<CompanionRecordingPhase>& json_decoder(std::type_identity<CompanionRecordingPhase>);
const support::Decoder<CompanionStartDisabledReason>& json_decoder(std::type_identity<CompanionStartDisabledReason>);
const support::Decoder<CompanionPermissionStatus>& json_decoder(std::type_identity<CompanionPermissionStatus>);
const support::Decoder<CompanionRecordingNoticeKind>& json_decoder(std::type_identity<CompanionRecordingNoticeKind>);
const support::Decoder<CompanionAudioSourceStatus>& json_decoder(std::type_identity<CompanionAudioSourceStatus>);
const support::Decoder<CompanionReplacementBlockedReason>& json_decoder(
    std::type_identity<CompanionReplacementBlockedReason>);
const support::Decoder<CompanionBootstrapRecoveryStatus>& json_decoder(
    std::type_identity<CompanionBootstrapRecoveryStatus>);
const support::Decoder<CompanionEligibilityStatus>& json_decoder(std::type_identity<CompanionEligibilityStatus>);
const support::Decoder<CompanionEligibilityUpdateStatus>& json_decoder(
    std::type_identity<CompanionEligibilityUpdateStatus>);
const support::Decoder<CompanionEligibilityCapacity>& json_decoder(std::type_identity<CompanionEligibilityCapacity>);
const support::Decoder<CompanionEligibilityAvailability>& json_decoder(
    std::type_identity<CompanionEligibilityAvailability>);
const support::Decoder<CompanionEligibilityReason>& json_decoder(std::type_identity<CompanionEligibilityReason>);
const support::Decoder<CompanionEligibilityPlatform>& json_decoder(std::type_identity<CompanionEligibilityPlatform>);
const support::Decoder<CompanionRecordingSession>& json_decoder(std::type_identity<CompanionRecordingSession>);
const support::Decoder<CompanionStartControl>& json_decoder(std::type_identity<CompanionStartControl>);
const support::Decoder<CompanionStopControl>& json_decoder(std::type_identity<CompanionStopControl>);
const support::Decoder<CompanionRecordingControls>& json_decoder(std::type_identity<CompanionRecordingControls>);
const support::Decoder<CompanionPermission>& json_decoder(std::type_identity<CompanionPermission>);
const support::Decoder<CompanionRecordingPermissions>& json_decoder(std::type_identity<CompanionRecordingPermissions>);
const support::Decoder<CompanionRecordingNoticeAction>& json_decoder(
    std::type_identity<CompanionRecordingNoticeAction>);
const support::Decoder<CompanionRecordingNotice>& json_decoder(std::type_identity<CompanionRecordingNotice>);
const support::Decoder<CompanionAudioSources>& json_decoder(std::type_identity<CompanionAudioSources>);
const support::Decoder<CompanionRecordingPresentation>& json_decoder(
    std::type_identity<CompanionRecordingPresentation>);
const support::Decoder<CompanionRecordingSummary>& json_decoder(std::type_identity<CompanionRecordingSummary>);
const support::Decoder<CompanionReplacementAvailability>& json_decoder(
    std::type_identity<CompanionReplacementAvailability>);
const support::Decoder<CompanionBootstrapRecovery>& json_decoder(std::type_identity<CompanionBootstrapRecovery>);
const support::Decoder<CompanionLifecycleState>& json_decoder(std::type_identity<CompanionLifecycleState>);
const support::Decoder<CompanionEligibilityUpdate>& json_decoder(std::type_identity<CompanionEligibilityUpdate>);
const support::Decoder<CompanionEligibilityUpdates>& json_decoder(std::type_identity<CompanionEligibilityUpdates>);
const support::Decoder<CompanionEligibilityClient>& json_decoder(std::type_identity<CompanionEligibilityClient>);
const support::Decoder<CompanionNorvalisEligibilityDecision>& json_decoder(
    std::type_identity<CompanionNorvalisEligibilityDecision>);
const support::Decoder<CompanionNorvalisEligibility>& json_decoder(std::type_identity<CompanionNorvalisEligibility>);
const support::Decoder<CompanionUnavailablePart>& json_decoder(std::type_identity<CompanionUnavailablePart>);
const support::Decoder<CompanionUnavailable>& json_decoder(std::type_identity<CompanionUnavailable>);
const support::Decoder<CompanionState>& json_decoder(std::type_identity<CompanionState>);

// Writers: the state, or any record of it on its own.
nlohmann::json write_json(const CompanionRecordingSession& value);
nlohmann::json write_json(const CompanionStartControl& value);
nlohmann::json write_json(const CompanionStopControl& value);
nlohmann::json write_json(const CompanionRecordingControls& value);
nlohmann::json write_json(const CompanionPermission& value);
nlohmann::json write_json(const CompanionRecordingPermissions& value);
nlohmann::json write_json(const CompanionRecordingNoticeAction& value);
nlohmann::json write_json(const CompanionRecordingNotice& value);
nlohmann::json write_json(const CompanionAudioSources& value);
nlohmann::json write_json(const CompanionRecordingPresentation& value);
nlohmann::json write_json(const CompanionRecordingSummary& value);
nlohmann::json write_json(const CompanionReplacementAvailability& value);
nlohmann::json write_json(const CompanionBootstrapRecovery& value);
nlohmann::json write_json(const CompanionLifecycleState& value);
nlohmann::json write_json(const CompanionEligibilityUpdate& value);
nlohmann::json write_json(const CompanionEligibilityUpdates& value);
nlohmann::json write_json(const CompanionEligibilityClient& value);
nlohmann::json write_json(const CompanionNorvalisEligibilityDecision& value);
nlohmann::json write_json(const CompanionNorvalisEligibility& value);
nlohmann::json write_json(const CompanionUnavailable& value);
nlohmann::json write_json(const CompanionState& value);
// The state's compact text with members in ascending key order: the text
// `write_json` then a compact dump give, without building the value. A string
// that is not UTF-8 is written as it is; the caller checks the whole text.
std::string write_text(const CompanionState& value);

// The texts of a state's larger members, written ahead of the state's final
// form, so that a caller serialising its writers writes under its lock only
// the members that were decided or filtered since.
struct CompanionStateMemberTexts {
    std::string recording;
    std::string lifecycle;
};
CompanionStateMemberTexts write_member_texts(const CompanionState& value);
// write_text(value), taking the member texts written from `ahead` for the
// members that are equal in both.
std::string write_text(const CompanionState& value, const CompanionState& ahead,
                       const CompanionStateMemberTexts& ahead_texts);

}  // namespace norvalis::domain::companion_control_v2_session
