#pragma once

// The capture service's published state as values: the permission and
// start-up recovery vocabularies, the calendar occurrence of a start request,
// the core's capture receipt and the last recording's receipt, the upload
// status, and the snapshot with the predicates and the live control-state
// document that the control bridge and companion clients read.
//
// Object forms (what companion clients receive):
//   - CaptureCoreReceipt::jsonObject: exactly 19 keys; signed counts stay
//     signed, sequences and byte totals unsigned; "wavSha256" is null when the
//     digest is absent; the stop instant is kept but never written.
//   - CaptureRecordingReceipt::jsonObject: "meetingId" only for
//     "upcoming-" + 64 lowercase hex digits and "recordingId" only for
//     "recording-" + 64 lowercase hex digits, else null; "streamingCompleted"
//     appears only with the value true.
//   - CaptureSnapshot::liveStatePayload: schema version 1, the main keys in a
//     fixed order, then "audioSources", "activeAudioCapturePlan",
//     "admissionFenced" (only when true), "sessionId" (only for an active
//     recording with a well-formed session identifier) and
//     "storageExhaustion" ({"reason", "keptMs"} of the storage stop, only
//     while idle), in that order.
// All types are plain values; nothing here touches the core.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "norvalis/app/companion_contract/companion_recording.hpp"
#include "norvalis/app/core_bridge/audio_source_policy.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/core_bridge/required_update_policy.hpp"
#include "norvalis/app/ports/audio_input.hpp"
#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::capture_state {

enum class CapturePermissionState { granted, denied, notDetermined, unsupported };

}  // namespace norvalis::app::capture_state

namespace norvalis::app::support {

template <>
struct EnumWords<capture_state::CapturePermissionState> {
    using E = capture_state::CapturePermissionState;
    static constexpr std::string_view typeName = "CapturePermissionState";
    static constexpr std::array<std::pair<E, std::string_view>, 4> words{{
        {E::granted, "granted"},
        {E::denied, "denied"},
        {E::notDetermined, "notDetermined"},
        {E::unsupported, "unsupported"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::capture_state {

std::string_view rawText(CapturePermissionState state);
std::optional<CapturePermissionState> capturePermissionState(std::string_view text);

// The system's audio-capture authorization as the microphone permission:
// restricted reads as denied, a value the system adds later as unsupported.
CapturePermissionState capturePermissionForMicrophone(ports::AudioCaptureAuthorization status);

// Declared outside the state so the attention variant is complete where the
// state uses it.
struct CaptureStartupRecoveryFailure {
    enum class Stage { coreReport, nativeScratch };
    enum class Outcome { threw };
    Stage stage = Stage::coreReport;
    Outcome outcome = Outcome::threw;
    // Failures are told apart by their stage only.
    friend bool operator==(const CaptureStartupRecoveryFailure& a, const CaptureStartupRecoveryFailure& b) {
        return a.stage == b.stage;
    }
};

struct CaptureStartupRecoveryFailed {
    CaptureStartupRecoveryFailure failure;
    friend bool operator==(const CaptureStartupRecoveryFailed&, const CaptureStartupRecoveryFailed&) = default;
};

struct CaptureRetainedAudioNeedsManualRecovery {
    friend bool operator==(const CaptureRetainedAudioNeedsManualRecovery&,
                           const CaptureRetainedAudioNeedsManualRecovery&) = default;
};

struct CaptureStartupRecoveryState {
    using Failure = CaptureStartupRecoveryFailure;
    using StartupRecoveryFailed = CaptureStartupRecoveryFailed;
    using RetainedAudioNeedsManualRecovery = CaptureRetainedAudioNeedsManualRecovery;
    using Attention = std::variant<StartupRecoveryFailed, RetainedAudioNeedsManualRecovery>;

    recording_contract::RecordingStartupRecovery gate = recording_contract::RecordingStartupRecovery::recovering;
    std::optional<Attention> attention;

    bool isReady() const { return gate == recording_contract::RecordingStartupRecovery::ready; }
    bool isReadyWithoutAttention() const { return isReady() && !attention; }
    bool isRecovering() const { return gate == recording_contract::RecordingStartupRecovery::recovering; }
    // {"recovery": gate} plus "attention" when one is set.
    support::OrderedJSON diagnosticPayload() const;

    friend bool operator==(const CaptureStartupRecoveryState&, const CaptureStartupRecoveryState&) = default;
};

// A start request's calendar occurrence. `make` trims the event identifier
// (empty or over 512 UTF-8 bytes gives none) and parses the start as an
// ISO 8601 UTC date-time with or without fractional seconds; the start is
// written again with three fractional digits so equal instants compare equal.
struct NorvalisCalendarOccurrenceReference {
    std::string eventID;
    std::string occurrenceStart;

    static std::optional<NorvalisCalendarOccurrenceReference> make(std::string_view eventID,
                                                                   std::string_view occurrenceStart);
    friend bool operator==(const NorvalisCalendarOccurrenceReference&,
                           const NorvalisCalendarOccurrenceReference&) = default;
};

// What a recording start is asked with; two starts with equal contexts are
// the same start.
struct CaptureStartContext {
    std::optional<std::string> meetingID;
    std::optional<std::string> title;
    std::optional<std::string> meetingURL;
    std::optional<NorvalisCalendarOccurrenceReference> calendarOccurrence;
    std::optional<std::string> expectedCalendarScopeFingerprint;
    std::optional<std::chrono::system_clock::time_point> calendarEndDate;
    std::optional<std::string> calendarReminderOccurrenceID;
    friend bool operator==(const CaptureStartContext&, const CaptureStartContext&) = default;
};

bool isValidCaptureSessionID(std::string_view text);
// "upcoming-" + 64 lowercase hex digits.
bool isPublishableMeetingID(std::string_view text);
// "recording-" + 64 lowercase hex digits.
bool isPublishableRecordingID(std::string_view text);

enum class CaptureCoreTerminal { hostAttestedFinalized, noCapturedArtifact, partialCapturedArtifact };

}  // namespace norvalis::app::capture_state

namespace norvalis::app::support {

template <>
struct EnumWords<capture_state::CaptureCoreTerminal> {
    using E = capture_state::CaptureCoreTerminal;
    static constexpr std::string_view typeName = "CaptureCoreTerminal";
    static constexpr std::array<std::pair<E, std::string_view>, 3> words{{
        {E::hostAttestedFinalized, "host-attested-finalized"},
        {E::noCapturedArtifact, "no-captured-artifact"},
        {E::partialCapturedArtifact, "partial-captured-artifact"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::capture_state {

std::optional<CaptureCoreTerminal> captureCoreTerminal(std::string_view wireText);

struct CaptureCoreReceipt {
    std::int64_t protocolVersion = 0;
    std::int64_t startCount = 0;
    std::int64_t effectAckCount = 0;
    std::int64_t bindingCount = 0;
    std::int64_t stopCount = 0;
    std::int64_t microphonePacketCount = 0;
    std::uint64_t microphoneLastSequence = 0;
    std::int64_t systemPacketCount = 0;
    std::uint64_t systemLastSequence = 0;
    std::int64_t pendingPCMBytes = 0;
    std::uint64_t totalPCMBytes = 0;
    std::uint64_t wavBytes = 0;
    std::uint64_t durationMs = 0;
    std::string completeness;
    CaptureCoreTerminal terminal = CaptureCoreTerminal::noCapturedArtifact;
    std::int64_t stopOccurredAtMs = 0;
    bool sinkCommitted = false;
    std::optional<std::string> wavSHA256Hex;
    bool terminalBeforeOutboxAdmission = false;
    bool cleanReopen = false;

    support::OrderedJSON jsonObject() const;
    friend bool operator==(const CaptureCoreReceipt&, const CaptureCoreReceipt&) = default;
};

struct CaptureRecordingReceipt {
    std::optional<std::string> meetingID;
    std::optional<std::string> uploadIntentID;
    std::optional<std::string> recordingID;  // the core's public recording identifier
    std::optional<std::string> title;
    std::optional<std::string> meetingURL;
    std::optional<std::string> sessionID;
    std::optional<std::string> startedAt;
    std::string stoppedAt;
    bool savedLocally = false;
    std::int64_t audioBytes = 0;
    std::int64_t audioDurationMs = 0;
    bool streamingCompleted = false;
    std::optional<CaptureCoreReceipt> core;

    support::OrderedJSON jsonObject() const;
    friend bool operator==(const CaptureRecordingReceipt&, const CaptureRecordingReceipt&) = default;
};

enum class CaptureUploadPhase { idle, waitingForArtifact, queued, uploading, uploaded, needsSignIn, localOnly, failed };

}  // namespace norvalis::app::capture_state

namespace norvalis::app::support {

template <>
struct EnumWords<capture_state::CaptureUploadPhase> {
    using E = capture_state::CaptureUploadPhase;
    static constexpr std::string_view typeName = "CaptureUploadPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 8> words{{
        {E::idle, "idle"},
        {E::waitingForArtifact, "waiting-for-artifact"},
        {E::queued, "queued"},
        {E::uploading, "uploading"},
        {E::uploaded, "uploaded"},
        {E::needsSignIn, "needs-sign-in"},
        {E::localOnly, "local-only"},
        {E::failed, "failed"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::capture_state {

std::string_view wireText(CaptureUploadPhase phase);
std::optional<CaptureUploadPhase> captureUploadPhase(std::string_view wireText);

struct CaptureUploadQueueItem {
    std::string recordingID;
    CaptureUploadPhase phase = CaptureUploadPhase::queued;
    std::string createdAt;
    std::int64_t audioDurationMs = 0;
    std::int64_t audioBytes = 0;
    friend bool operator==(const CaptureUploadQueueItem&, const CaptureUploadQueueItem&) = default;
};

struct CaptureLastRecordingUpload {
    std::string intentID;
    CaptureUploadPhase phase = CaptureUploadPhase::uploading;
    bool hasDurableArtifactBinding = false;
    std::optional<std::string> completedHostedMeetingID;
    bool isCompletionScopeRevoked = false;
    friend bool operator==(const CaptureLastRecordingUpload&, const CaptureLastRecordingUpload&) = default;
};

struct CaptureUploadStatus {
    CaptureUploadPhase phase = CaptureUploadPhase::idle;
    std::string message;
    std::int64_t pendingCount = 0;
    bool hasDurableReceipt = false;
    std::vector<CaptureUploadQueueItem> queueItems;
    std::optional<CaptureLastRecordingUpload> lastRecordingUpload;
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> lastRecordingUploadAuthority;

    // {"phase", "message", "pendingCount", "items"} plus "completedMeetingId"
    // when the last recording was delivered under a still-current scope.
    support::OrderedJSON jsonObject() const;
    friend bool operator==(const CaptureUploadStatus&, const CaptureUploadStatus&) = default;
};

// Which lanes of the running recording are heard. The capture service owns
// the words; a view that draws a waveform maps them to its own.
enum class CaptureWaveformSource { silent, microphone, systemAudio, both };

struct CaptureAudioCapturePlan {
    bool microphone = false;
    bool systemAudio = false;
    friend bool operator==(const CaptureAudioCapturePlan&, const CaptureAudioCapturePlan&) = default;
};

// The last recording, when it stopped because the machine's storage refused
// its audio or its row: why ("disk-full", "disk-quota" or "disk-error", the
// core's words), how much audio was kept, and its session. It stays until
// the next recording starts.
struct CaptureStorageStop {
    std::string reason;
    std::int64_t keptMs = 0;
    std::optional<std::string> sessionID;
    friend bool operator==(const CaptureStorageStop&, const CaptureStorageStop&) = default;
};

// The state every interface and companion reads. `status` uses the shared
// status words; the capture service only ever sets the recording ones.
struct CaptureSnapshot {
    recording_contract::RecordingNativeStatus status = recording_contract::RecordingNativeStatus::idle;
    std::optional<std::string> meetingID;
    std::optional<std::string> startedAt;
    std::string message;
    std::optional<std::string> sessionID;
    // The calendar reminder occurrence the running recording was started for.
    std::optional<std::string> calendarReminderOccurrenceID;
    CapturePermissionState microphone = CapturePermissionState::notDetermined;
    CapturePermissionState systemAudio = CapturePermissionState::notDetermined;
    bool systemAudioRequiresValidation = false;
    std::int64_t mixedBytes = 0;
    bool lastAudioSavedLocally = false;
    std::int64_t lastAudioBytes = 0;
    std::int64_t lastAudioDurationMs = 0;
    std::optional<CaptureRecordingReceipt> lastRecording;
    // Only while idle.
    std::optional<CaptureStorageStop> storageStop;
    CaptureUploadStatus upload;
    CaptureStartupRecoveryState startupRecovery;
    bool databaseTooNew = false;
    bool uploadObservationAvailable = false;
    std::optional<std::string> meetingTitle;
    double activityLevel = 0;
    CaptureWaveformSource waveformSource = CaptureWaveformSource::silent;
    std::optional<std::string> pauseReason;
    std::optional<std::string> activityWarning;
    std::optional<std::string> exitReminderEpisodeID;
    std::optional<std::int64_t> inactivityRemainingSeconds;
    std::optional<core_bridge::velmora_norvalis_core_bridge::AudioSourceWarningKind> audioSourceWarningKind;
    std::optional<std::uint64_t> lastSignalMs;
    std::optional<std::uint64_t> lastSpeechMs;
    bool micHealthy = false;
    bool systemHealthy = false;
    std::optional<companion_contract::CompanionAudioSources> audioSources;
    std::optional<CaptureAudioCapturePlan> audioCapturePlan;
    std::optional<companion_contract::CompanionErrorKind> audioSourceStartErrorKind;
    std::optional<CaptureAudioCapturePlan> activeAudioCapturePlan;
    bool admissionFenced = false;
    core_bridge::NorvalisRequiredUpdatePolicy::Projection clientPolicy;
    std::optional<core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot> consentCountdown;

    bool canStartRecording() const;
    companion_contract::CompanionErrorKind startBlocker() const;
    // The session of the last recording when it was kept: saved on this
    // machine, or already delivered whole by the live stream. The upload
    // status read at the end of a stop turns the first into the second when
    // the delivery finished first, as it may on a busy machine or for a
    // recording whose audio had all been streamed; either way the recording
    // was saved.
    std::optional<std::string> keptRecordingSession() const;
    bool isReadyToRecord() const;
    bool canPause() const { return status == recording_contract::RecordingNativeStatus::recording; }
    bool canResume() const;
    support::OrderedJSON liveStatePayload() const;

    // Member by member: what the bridge's passes compare with the snapshot
    // they presented last before deriving anything from it.
    friend bool operator==(const CaptureSnapshot&, const CaptureSnapshot&) = default;
};

}  // namespace norvalis::app::capture_state
