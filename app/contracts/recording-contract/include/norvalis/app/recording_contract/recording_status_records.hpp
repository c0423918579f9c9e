#pragma once

// The records of the recording status document below its state object: the
// upload receipts, the recording, upload and start-up sections, and the
// headless (background runtime) object.
//
// Every field is optional; an empty field was not reported. Each field is read
// from the key equal to its name ("_projectionRevision" keeps its underscore)
// by the rules of recording_status_contract.hpp, in declared order, and the
// first failure fails the whole document. Per field the class decides what a
// null means:
//   bounded integer (and every other strict member): null is refused
//   nullable bounded integer, lenient member: null is the same as absent
// Undeclared keys are ignored, except in the upload queue: its object holds
// exactly "items", an array of at most 24 items of exactly the five keys
// below; the queue is checked when read ("Invalid recording upload queue",
// "Invalid recording upload queue item", both at the key "queue") and then
// kept exactly as read.
//
// Writers write every present field under its key in declared order, never a
// null, and check nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

// ---------------------------------------------------------------------------
// Upload receipts

struct RecordingCoreReceipt {
    std::optional<std::int64_t> protocolVersion;
    std::optional<std::int64_t> startCount;
    std::optional<std::int64_t> effectAckCount;
    std::optional<std::int64_t> bindingCount;
    std::optional<std::int64_t> stopCount;
    std::optional<std::int64_t> microphonePacketCount;
    std::optional<std::int64_t> microphoneLastSequence;
    std::optional<std::int64_t> systemPacketCount;
    std::optional<std::int64_t> systemLastSequence;
    std::optional<std::int64_t> pendingPCMBytes;
    std::optional<std::int64_t> totalPCMBytes;
    std::optional<std::int64_t> wavBytes;
    std::optional<std::int64_t> durationMs;
    std::optional<std::string> completeness;
    std::optional<std::string> terminal;
    std::optional<bool> sinkCommitted;
    std::optional<std::string> wavSha256;  // lenient
    std::optional<bool> terminalBeforeOutboxAdmission;
    std::optional<bool> cleanReopen;
    friend bool operator==(const RecordingCoreReceipt&, const RecordingCoreReceipt&) = default;
};

struct RecordingUploadReceipt {
    std::optional<std::string> meetingId;                   // lenient
    std::optional<std::string> recordingId;                 // lenient
    std::optional<std::string> sessionId;                   // lenient
    std::optional<std::string> title;                       // lenient
    std::optional<std::string> meetingUrl;                  // lenient
    std::optional<std::string> automationScopeFingerprint;  // lenient
    std::optional<std::string> startedAt;                   // lenient
    std::optional<std::string> stoppedAt;
    std::optional<bool> savedLocally;
    std::optional<bool> streamingCompleted;
    std::optional<std::int64_t> audioBytes;
    std::optional<std::int64_t> audioDurationMs;
    std::optional<RecordingCoreReceipt> core;  // lenient
    friend bool operator==(const RecordingUploadReceipt&, const RecordingUploadReceipt&) = default;
};

// ---------------------------------------------------------------------------
// Recording, upload and start-up sections

struct RecordingDetails {
    std::optional<std::int64_t> mixedBytes;
    std::optional<std::string> startedAt;  // lenient
    std::optional<bool> lastAudioSavedLocally;
    std::optional<std::int64_t> lastAudioBytes;
    std::optional<std::int64_t> lastAudioDurationMs;
    std::optional<RecordingUploadReceipt> lastRecording;  // lenient
    std::optional<std::string> pauseReason;               // lenient
    std::optional<std::string> activityWarning;           // lenient
    std::optional<std::int64_t> lastSignalMs;             // nullable bounded
    std::optional<std::int64_t> lastSpeechMs;             // nullable bounded
    std::optional<bool> micHealthy;
    std::optional<bool> systemHealthy;
    friend bool operator==(const RecordingDetails&, const RecordingDetails&) = default;
};

struct RecordingUpload {
    inline static constexpr std::size_t maximumQueueItems = 24;
    inline static constexpr std::size_t maximumCreatedAtScalars = 64;

    std::optional<RecordingUploadPhase> phase;
    std::optional<std::string> message;
    std::optional<std::int64_t> pendingCount;
    std::optional<bool> hasDurableReceipt;
    std::optional<bool> canRetry;
    std::optional<std::string> retryRecordingId;      // lenient
    std::optional<std::string> completedRecordingId;  // lenient
    std::optional<std::string> completedMeetingId;    // lenient
    std::optional<RecordingJSONObject> queue;         // checked, then held as read
    friend bool operator==(const RecordingUpload&, const RecordingUpload&) = default;
};

struct RecordingStartup {
    std::optional<RecordingStartupRecovery> recovery;
    std::optional<RecordingJSONObject> attention;  // lenient; any object
    friend bool operator==(const RecordingStartup&, const RecordingStartup&) = default;
};

// ---------------------------------------------------------------------------
// Headless object (exactly five lenient members: calendar, markdown,
// attemptId, lastRequestedAt of the sync object and _projectionRevision)

struct RecordingHeadlessAuth {
    std::optional<RecordingNativeStatus> status;
    std::optional<bool> canUpload;
    friend bool operator==(const RecordingHeadlessAuth&, const RecordingHeadlessAuth&) = default;
};

struct RecordingHeadlessCalendar {
    std::optional<std::string> phase;
    std::optional<bool> connected;
    std::optional<std::int64_t> eventCount;
    std::optional<std::int64_t> skippedEventCount;
    std::optional<std::int64_t> lastAttemptAtMs;
    std::optional<std::int64_t> lastSuccessfulSyncAtMs;
    std::optional<bool> retainedLastGood;
    std::optional<bool> scopeBound;
    friend bool operator==(const RecordingHeadlessCalendar&, const RecordingHeadlessCalendar&) = default;
};

struct RecordingHeadlessMarkdown {
    std::optional<std::string> phase;
    std::optional<std::int64_t> receiptCount;
    std::optional<std::int64_t> projectedCount;
    std::optional<std::int64_t> writtenCount;
    std::optional<std::int64_t> waitingCount;
    std::optional<std::string> message;
    friend bool operator==(const RecordingHeadlessMarkdown&, const RecordingHeadlessMarkdown&) = default;
};

struct RecordingHeadlessNoteDetail {
    std::optional<bool> available;
    std::optional<std::string> scopeRevision;
    friend bool operator==(const RecordingHeadlessNoteDetail&, const RecordingHeadlessNoteDetail&) = default;
};

struct RecordingHeadlessSettings {
    std::optional<std::string> status;  // free text, not a vocabulary
    std::optional<bool> saved;
    std::optional<std::string> projection;
    std::optional<std::int64_t> revision;
    std::optional<std::int64_t> settingsRevisionEpoch;
    friend bool operator==(const RecordingHeadlessSettings&, const RecordingHeadlessSettings&) = default;
};

struct RecordingHeadlessWidgetProjection {
    std::optional<std::string> status;  // free text, not a vocabulary
    friend bool operator==(const RecordingHeadlessWidgetProjection&,
                           const RecordingHeadlessWidgetProjection&) = default;
};

struct RecordingHeadlessSync {
    std::optional<RecordingHeadlessSyncStatus> status;
    std::optional<std::string> message;
    std::optional<RecordingHeadlessCalendar> calendar;  // lenient
    std::optional<RecordingHeadlessMarkdown> markdown;  // lenient
    std::optional<std::string> attemptId;               // lenient
    std::optional<std::string> lastRequestedAt;         // lenient
    std::optional<std::string> calendarImplementation;
    std::optional<std::string> markdownImplementation;
    friend bool operator==(const RecordingHeadlessSync&, const RecordingHeadlessSync&) = default;
};

struct RecordingHeadless {
    std::optional<RecordingNativeStatus> status;
    std::optional<RecordingHeadlessAuth> auth;
    std::optional<RecordingHeadlessSync> sync;
    std::optional<RecordingHeadlessNoteDetail> noteDetail;
    std::optional<RecordingHeadlessSettings> settings;
    std::optional<RecordingHeadlessWidgetProjection> widgetProjection;
    std::optional<std::string> _projectionRevision;  // lenient
    std::optional<std::vector<std::string>> capabilities;
    friend bool operator==(const RecordingHeadless&, const RecordingHeadless&) = default;
};

#define NORVALIS_RECORDING_RECORD_CODING(T)                                           \
    support::Decoded<T> decodeJSON(std::type_identity<T>, const support::JSON& value, \
                                   const support::CodingPath& path);                  \
    support::OrderedJSON encodeJSON(const T& value);

NORVALIS_RECORDING_RECORD_CODING(RecordingCoreReceipt)
NORVALIS_RECORDING_RECORD_CODING(RecordingUploadReceipt)
NORVALIS_RECORDING_RECORD_CODING(RecordingDetails)
NORVALIS_RECORDING_RECORD_CODING(RecordingUpload)
NORVALIS_RECORDING_RECORD_CODING(RecordingStartup)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessAuth)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessCalendar)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessMarkdown)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessNoteDetail)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessSettings)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessWidgetProjection)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadlessSync)
NORVALIS_RECORDING_RECORD_CODING(RecordingHeadless)

#undef NORVALIS_RECORDING_RECORD_CODING

}  // namespace norvalis::app::recording_contract
