#pragma once

// The "params" documents of the 14 companion methods and the replay
// metadata ("meta") of every request but "companion.initialize".
//
// Reading (every document here, nested ones included):
// - a JSON object, or a JSON array holding the members' values in the order
//   of the struct below; trailing optional members may be left off an array,
//   an array longer than the document is refused; a document without members
//   accepts only {} or [];
// - member names match exactly; an unknown or repeated member is refused; a
//   required member must be present;
// - an optional member may be absent or null (no value); "offset" defaults
//   to 0 when absent and refuses null;
// - integers are JSON integers without fraction or exponent, not negative,
//   within the member's width (1.0 and 1e3 are refused);
// - enumeration words are exact strings.
// Identifier formats, value ranges, capabilities and clocks are the
// session's checks, not the reader's.
//
// Writing: an object with the member names below; an optional member without
// a value is left out, "offset" is always written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_document.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

enum class CompanionPermissionKind : std::uint8_t { Microphone, SystemAudio };  // "microphone", "systemAudio"
enum class CompanionNotesSource : std::uint8_t { Meetings, PrivateNotes };      // "meetings", "private-notes"
enum class CompanionCalendarRecordingSource : std::uint8_t { GoogleCalendar };  // "google_calendar"
enum class CompanionQuitForUpdateReason : std::uint8_t { BootstrapRecovery };   // "bootstrap-recovery"

std::string_view word(CompanionPermissionKind value) noexcept;
std::string_view word(CompanionNotesSource value) noexcept;
std::string_view word(CompanionCalendarRecordingSource value) noexcept;
std::string_view word(CompanionQuitForUpdateReason value) noexcept;

// "meta": "clientId", "ownerEpoch", "sequence", "issuedAtMillis".
struct CompanionReplayMetadata {
    std::string client_id;
    std::string owner_epoch;
    std::uint64_t sequence = 0;
    std::uint64_t issued_at_millis = 0;
    friend bool operator==(const CompanionReplayMetadata&, const CompanionReplayMetadata&) = default;
};

// "id", "kind", "version".
struct CompanionClientIdentity {
    std::string id;
    std::string kind;
    std::string version;
    friend bool operator==(const CompanionClientIdentity&, const CompanionClientIdentity&) = default;
};

// "companion.initialize": "protocolVersion" (u32), "client", "requestedCapabilities".
struct CompanionInitializeParams {
    std::uint32_t protocol_version = 0;
    CompanionClientIdentity client;
    std::vector<std::string> requested_capabilities;
    friend bool operator==(const CompanionInitializeParams&, const CompanionInitializeParams&) = default;
};

// "client.setContext": "vexilAppVersion".
struct CompanionClientContextParams {
    std::string vexil_app_version;
    friend bool operator==(const CompanionClientContextParams&, const CompanionClientContextParams&) = default;
};

// "companion.getState", "permissions.recheck": no members.
struct CompanionEmptyParams {
    friend bool operator==(const CompanionEmptyParams&, const CompanionEmptyParams&) = default;
};

// "accountScopeFingerprint", "source", "eventId", "occurrenceStart", "title"; all required.
struct CompanionCalendarRecordingContext {
    std::string account_scope_fingerprint;
    CompanionCalendarRecordingSource source = CompanionCalendarRecordingSource::GoogleCalendar;
    std::string event_id;
    std::string occurrence_start;
    std::string title;
    friend bool operator==(const CompanionCalendarRecordingContext&,
                           const CompanionCalendarRecordingContext&) = default;
};

// "recording.start": "calendarContext" (optional, may be null).
struct CompanionStartParams {
    std::optional<CompanionCalendarRecordingContext> calendar_context;
    friend bool operator==(const CompanionStartParams&, const CompanionStartParams&) = default;
};

// "recording.stop": "expectedSessionId".
struct CompanionStopParams {
    std::string expected_session_id;
    friend bool operator==(const CompanionStopParams&, const CompanionStopParams&) = default;
};

// "permissions.request", "permissions.openSystemSettings": "kind".
struct CompanionPermissionParams {
    CompanionPermissionKind kind = CompanionPermissionKind::Microphone;
    friend bool operator==(const CompanionPermissionParams&, const CompanionPermissionParams&) = default;
};

// "settings.get": "accountScopeFingerprint".
struct CompanionAccountScopeParams {
    std::string account_scope_fingerprint;
    friend bool operator==(const CompanionAccountScopeParams&, const CompanionAccountScopeParams&) = default;
};

// "recording.getUploads": "accountScopeFingerprint", "offset" (u64, default 0, null refused).
struct CompanionGetUploadsParams {
    std::string account_scope_fingerprint;
    std::uint64_t offset = 0;
    friend bool operator==(const CompanionGetUploadsParams&, const CompanionGetUploadsParams&) = default;
};

// "recording.retry": "accountScopeFingerprint", "recordingId".
struct CompanionRetryUploadParams {
    std::string account_scope_fingerprint;
    std::string recording_id;
    friend bool operator==(const CompanionRetryUploadParams&, const CompanionRetryUploadParams&) = default;
};

// "calendarRemindersEnabled", "meetingDetectionEnabled", "soundEffectsEnabled";
// each optional and nullable.
struct CompanionSettingsValues {
    std::optional<bool> calendar_reminders_enabled;
    std::optional<bool> meeting_detection_enabled;
    std::optional<bool> sound_effects_enabled;
    friend bool operator==(const CompanionSettingsValues&, const CompanionSettingsValues&) = default;
};

// "settings.update": "accountScopeFingerprint", "changes".
struct CompanionUpdateSettingsParams {
    std::string account_scope_fingerprint;
    CompanionSettingsValues changes;
    friend bool operator==(const CompanionUpdateSettingsParams&, const CompanionUpdateSettingsParams&) = default;
};

// "home.getSnapshot": "accountScopeFingerprint", "notesSource", "includePageBindings".
struct CompanionGetHomeSnapshotParams {
    std::string account_scope_fingerprint;
    std::optional<CompanionNotesSource> notes_source;
    std::optional<bool> include_page_bindings;
    friend bool operator==(const CompanionGetHomeSnapshotParams&, const CompanionGetHomeSnapshotParams&) = default;
};

// "lifecycle.quitForUpdate": "expectedOwnerEpoch", "reason".
struct CompanionQuitForUpdateParams {
    std::string expected_owner_epoch;
    std::optional<CompanionQuitForUpdateReason> reason;
    friend bool operator==(const CompanionQuitForUpdateParams&, const CompanionQuitForUpdateParams&) = default;
};

// Readers, found by `support::decoder_for<T>()` and `read_document<T>()`.
const support::Decoder<CompanionPermissionKind>& json_decoder(std::type_identity<CompanionPermissionKind>);
const support::Decoder<CompanionNotesSource>& json_decoder(std::type_identity<CompanionNotesSource>);
const support::Decoder<CompanionCalendarRecordingSource>& json_decoder(
    std::type_identity<CompanionCalendarRecordingSource>);
const support::Decoder<CompanionQuitForUpdateReason>& json_decoder(std::type_identity<CompanionQuitForUpdateReason>);
const support::Decoder<CompanionReplayMetadata>& json_decoder(std::type_identity<CompanionReplayMetadata>);
const support::Decoder<CompanionClientIdentity>& json_decoder(std::type_identity<CompanionClientIdentity>);
const support::Decoder<CompanionInitializeParams>& json_decoder(std::type_identity<CompanionInitializeParams>);
const support::Decoder<CompanionClientContextParams>& json_decoder(std::type_identity<CompanionClientContextParams>);
const support::Decoder<CompanionEmptyParams>& json_decoder(std::type_identity<CompanionEmptyParams>);
const support::Decoder<CompanionCalendarRecordingContext>& json_decoder(
    std::type_identity<CompanionCalendarRecordingContext>);
const support::Decoder<CompanionStartParams>& json_decoder(std::type_identity<CompanionStartParams>);
const support::Decoder<CompanionStopParams>& json_decoder(std::type_identity<CompanionStopParams>);
const support::Decoder<CompanionPermissionParams>& json_decoder(std::type_identity<CompanionPermissionParams>);
const support::Decoder<CompanionAccountScopeParams>& json_decoder(std::type_identity<CompanionAccountScopeParams>);
const support::Decoder<CompanionGetUploadsParams>& json_decoder(std::type_identity<CompanionGetUploadsParams>);
const support::Decoder<CompanionRetryUploadParams>& json_decoder(std::type_identity<CompanionRetryUploadParams>);
const support::Decoder<CompanionSettingsValues>& json_decoder(std::type_identity<CompanionSettingsValues>);
const support::Decoder<CompanionUpdateSettingsParams>& json_decoder(std::type_identity<CompanionUpdateSettingsParams>);
const support::Decoder<CompanionGetHomeSnapshotParams>& json_decoder(
    std::type_identity<CompanionGetHomeSnapshotParams>);
const support::Decoder<CompanionQuitForUpdateParams>& json_decoder(std::type_identity<CompanionQuitForUpdateParams>);

// Writers.
nlohmann::json write_json(const CompanionReplayMetadata& value);
nlohmann::json write_json(const CompanionClientIdentity& value);
nlohmann::json write_json(const CompanionInitializeParams& value);
nlohmann::json write_json(const CompanionClientContextParams& value);
nlohmann::json write_json(const CompanionEmptyParams& value);
nlohmann::json write_json(const CompanionCalendarRecordingContext& value);
nlohmann::json write_json(const CompanionStartParams& value);
nlohmann::json write_json(const CompanionStopParams& value);
nlohmann::json write_json(const CompanionPermissionParams& value);
nlohmann::json write_json(const CompanionAccountScopeParams& value);
nlohmann::json write_json(const CompanionGetUploadsParams& value);
nlohmann::json write_json(const CompanionRetryUploadParams& value);
nlohmann::json write_json(const CompanionSettingsValues& value);
nlohmann::json write_json(const CompanionUpdateSettingsParams& value);
nlohmann::json write_json(const CompanionGetHomeSnapshotParams& value);
nlohmann::json write_json(const CompanionQuitForUpdateParams& value);

}  // namespace norvalis::domain::companion_control_v2_session
