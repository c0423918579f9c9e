#pragma once

// From the application's native facts to the companion state, and the
// per-client views of states and settings.
//
// The application reports its native state with every state-bearing owner
// operation as `CompanionNativeStateFacts`; `project_state` checks the facts
// for consistency and turns them into the `CompanionState` a companion shows:
// phase, session, whether start and stop are possible, both permissions, the
// audio sources, one notice with its fixed text and action, the summary and
// the lifecycle. Every user-facing text about recording, permissions, audio
// devices and the database is decided here (the M texts below); only the
// parts of the machine the application could not reach ("unavailable") pass
// through with the application's own reasons.
//
// Reading the facts (a JSON object, or the positional array of all field
// values in the order of the struct below):
// - only the listed keys; a repeated or unknown key, a missing required
//   field or a wrongly typed value refuses the whole document;
// - an optional field may be absent or null (no value); a field with a
//   default takes it when absent and refuses null; in the array form a
//   defaulted field may be left off the end, an optional one may not;
// - a status or permission word is its word (exact, case included) or its
//   position in the word list as a JSON integer; any other word or a
//   position past the list reads as "unknown". The words of the nested
//   records (source statuses, recovery status) may also be given by
//   position, but an unknown one is refused;
// - integers are JSON integers within their width, without fraction or
//   exponent, not negative.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "norvalis/domain/audio_sources.hpp"
#include "norvalis/domain/companion_protocol.hpp"
#include "norvalis/domain/companion_results.hpp"
#include "norvalis/domain/companion_state.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

// The fixed user texts.
inline constexpr std::string_view kMessageCompanionUnavailable = "Recording companion is unavailable";  // M1
inline constexpr std::string_view kMessageDatabaseTooNew =
    "This database was created by a newer version of Norvalis. Are you running an older version? Update "
    "Norvalis and try again.";                                                                      // M2
inline constexpr std::string_view kMessageFinalizationFailed = "Recording could not be finalized";  // M3
inline constexpr std::string_view kMessageNoAudioDevices =
    "No microphone or output audio device found. Connect or enable at least one audio device, then try "
    "again.";  // M9
inline constexpr std::string_view kMessageMicrophoneUnavailable =
    "The microphone could not be checked or opened. Check that the device is connected and available, then "
    "try again.";  // M10
inline constexpr std::string_view kMessageOutputUnavailable =
    "Output audio could not be checked or opened. Check that an output device is connected and available, "
    "then try again.";  // M11
inline constexpr std::string_view kMessageAudioDevicesUnavailable =
    "Audio devices are unavailable. Check your audio devices and try again.";  // M12
inline constexpr std::string_view kMessageUpdateForAudioSource =
    "An audio device is unavailable. Update Norvalis to record with the available audio source.";  // M13

// "Microphone" or "System audio" followed by " permission is required" (M4),
// " permission was denied" (M5) or " recording is unavailable" (M6).
std::string permission_required_message(CompanionPermissionKind source);
std::string permission_denied_message(CompanionPermissionKind source);
std::string source_unavailable_message(CompanionPermissionKind source);
// "Microphone" or "Output audio" followed by " access is required. Allow
// access to start recording." (M7) or " access is denied. Allow access in
// system settings, then try again." (M8).
std::string device_access_required_message(CompanionPermissionKind source);
std::string device_access_denied_message(CompanionPermissionKind source);

// Why the last recording stopped when the machine's storage refused its
// audio or its row ("disk-full", "disk-quota", "disk-error"), and how much
// of its audio was kept.
enum class StorageStopReason : std::uint8_t { DiskFull, DiskQuota, DiskError };
struct CompanionStorageStop {
    StorageStopReason reason = StorageStopReason::DiskFull;
    std::uint64_t kept_ms = 0;  // below 2^53
    friend bool operator==(const CompanionStorageStop&, const CompanionStorageStop&) = default;
};

// What the user is told about it, in three sentences: why the recording
// stopped ("The disk is full, so the recording stopped.", "The disk quota is
// used up, so ..." or "The disk could not be written, so ..."), how much was
// kept ("19 seconds of audio was kept", "1 minute 5 seconds ...", "Less than
// a second ..."; "No audio was kept." for none) and that it will be uploaded
// "once there is space again" (or "once the disk can be written again").
std::string storage_stop_message(const CompanionStorageStop& stop);

// The application's recording status words, in their order.
enum class CompanionCaptureStatus : std::uint8_t {
    Idle,
    Preparing,
    Starting,
    Recording,
    Pausing,
    Paused,
    Resuming,
    Stopping,
    FinalizationFailed,
    Offline,
    Ready,
    SettingsUnavailable,
    Checking,
    SignedOut,
    Unavailable,
    Disabled,
    NeedsSignIn,
    NeedsAttention,
    NotImplemented,
    Syncing,
    Queued,
    Completed,
    Unknown,
};
std::string_view word(CompanionCaptureStatus value) noexcept;

// The permission words are those of the audio-source policy: "granted",
// "denied", "notDetermined", "unsupported", "unknown".
using PermissionWord = audio_sources::Permission;

struct CompanionNativeStateFacts {
    // The eligibility inputs, as their JSON text (an object or an array). The
    // projection does not use them; the owner's eligibility decision reads them.
    std::optional<std::string> norvalis_eligibility_cache;
    std::uint64_t revision = 0;  // below 2^53 to project
    CompanionCaptureStatus status = CompanionCaptureStatus::Unknown;
    std::optional<std::string> session_id;
    std::optional<std::string> started_at;
    std::optional<std::string> meeting_id;
    PermissionWord microphone = PermissionWord::Unknown;
    PermissionWord system_audio = PermissionWord::Unknown;
    std::optional<CompanionAudioSources> audio_sources;                   // as last observed
    std::optional<audio_sources::CapturePlan> active_audio_capture_plan;  // what a running capture records
    bool owner_ready = false;
    bool database_too_new = false;  // default false
    std::optional<CompanionBootstrapRecovery> bootstrap_recovery;
    bool update_fenced = false;
    bool retains_volatile_recordings = false;              // default false
    bool client_policy_blocks_start = false;               // default false
    std::optional<std::string> account_scope_fingerprint;  // 64 lowercase hex, optionally after "v1:"
    std::optional<CompanionRecordingSummary> recording_summary;
    // "unavailable": the parts the application could not reach, each with
    // why (default none); the state carries them unchanged.
    std::vector<CompanionUnavailable> unavailable;
    // "storageExhaustion": the last recording stopped for a full or failing
    // disk (default none). While idle, with no other notice, the state's
    // notice says so (kind "recording-unavailable", no action); it leaves the
    // start enabled, since it tells what became of the last recording.
    std::optional<CompanionStorageStop> storage_exhaustion;
    friend bool operator==(const CompanionNativeStateFacts&, const CompanionNativeStateFacts&) = default;
};

const support::Decoder<CompanionNativeStateFacts>& json_decoder(std::type_identity<CompanionNativeStateFacts>);

// A projection failure carries no text: the owner refuses the operation.
struct ProjectionFailure {
    friend bool operator==(const ProjectionFailure&, const ProjectionFailure&) = default;
};

// The state the facts describe, without "norvalisEligibility". Refused, in
// order: a revision of 2^53 or more; a summary whose counts do not add up to
// its total; bootstrap-recovery facts with a ready owner, a status other than
// "idle", session fields, capturing recordings or (outside "restarting") an
// update fence; a fingerprint that does not normalise; an active capture plan
// that chooses no source, comes without sources or with a status outside
// recording, pausing, paused, resuming, stopping and finalization-failed, or
// whose session facts are malformed; and a malformed session where the
// phase shows one. A database too new wins over an unready owner, which
// wins over the status word. The result passes `state_consistent`.
std::expected<CompanionState, ProjectionFailure> project_state(const CompanionNativeStateFacts& facts);

// {"id": sessionId, "startedAt": startedAt, "meetingId"}: the session id a
// token, the start time 1 to 64 bytes with a "T" and no control character, a
// meeting id a token and only with an account fingerprint.
std::expected<CompanionRecordingSession, ProjectionFailure> recording_session(const CompanionNativeStateFacts& facts);

// "granted" -> granted; "denied" -> denied; "notDetermined" -> promptable
// (the only one that can be requested); "unsupported"; "unknown".
CompanionPermission permission_projection(PermissionWord word);

// The idle notice and the start refusal it implies.
struct ProjectedNotice {
    CompanionRecordingNotice notice;
    CompanionStartDisabledReason start_reason = CompanionStartDisabledReason::RecordingUnavailable;
    friend bool operator==(const ProjectedNotice&, const ProjectedNotice&) = default;
};

// The notice of the (permission-corrected) audio sources: none when they
// allow a capture plan; else the first source that needs a permission (M8
// denied, M7 required), else a device notice with "recheck-audio".
std::optional<ProjectedNotice> audio_source_notice(const CompanionAudioSources& sources);

// One leading "v1:" removed, and the rest exactly 64 lowercase hex digits.
std::optional<std::string> normalize_account_scope(std::string_view text);
// The expected text is given, normalises, and equals `actual`, itself 64
// lowercase hex digits.
bool account_scope_matches(const std::optional<std::string>& expected, std::string_view actual);

// The state as a client with these capabilities may see it: no eligibility
// without "norvalis.eligibility.v1", no bootstrap recovery without
// "lifecycle.bootstrap-recovery.v1", and the audio-source filter below.
CompanionState filter_state(CompanionState state, std::span<const CompanionCapability> capabilities);
// Without "recording.audio-sources.v1": no "recheck-audio" action, no
// audio sources, and an idle enabled start that relied on a missing or
// unusable source becomes disabled with M13.
void filter_audio_sources(CompanionState& state, std::span<const CompanionCapability> capabilities);

// Checks a settings result against the request's account (refused when it
// does not match) and drops the settings the client did not negotiate; a
// "saving" or "unavailable" status cannot be updated. Changes `settings` in
// place only when it accepts.
bool filter_settings_state(CompanionSettingsState& settings, const std::optional<std::string>& expected_account,
                           std::span<const CompanionCapability> capabilities);

// Whether a bootstrap-recovery restart may go ahead from this state: recovery
// "restartable", phase "unavailable", no session, start and stop disabled,
// nothing capturing, replacement not allowed.
bool bootstrap_restart_allowed(const CompanionState& state);

}  // namespace norvalis::domain::companion_control_v2_session
