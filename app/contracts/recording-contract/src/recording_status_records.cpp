/*
 * Converts the nested sections of a recording status (upload receipts, recording details, upload,
 * start-up and headless data) between JSON and typed records. Each decoder feeds a RecordReader
 * key by key and lets finish produce the record or the error, while the matching encoder writes
 * the same keys in the same order. The upload queue is the exception: it stays a generic JSON
 * object, and the helpers at the top check its exact shape before it is accepted. Nothing mutable
 * is shared between calls, so records can be converted independently.
 */
#include "norvalis/app/recording_contract/recording_status_records.hpp"

#include <array>
#include <set>
#include <string_view>

namespace norvalis::app::recording_contract {

using support::decodeJSON;
using support::encodeJSON;

namespace {

// Two texts tell a malformed container from a malformed entry. The first covers the queue object
// and its items array, the second any single item.
constexpr std::string_view kQueueDescription = "Invalid recording upload queue";
constexpr std::string_view kQueueItemDescription = "Invalid recording upload queue item";
constexpr std::string_view kRecordingIdPrefix = "recording-";
// Counts only the digits after the prefix. A full id is therefore 10 + 64 = 74 characters long.
constexpr std::size_t kRecordingIdHexDigits = 64;

// Counts Unicode code points instead of bytes, so that a length limit does not depend on how many
// bytes a character takes.
std::size_t scalarCount(std::string_view utf8) {
    // The parser only lets valid UTF-8 through: count the lead bytes.
    std::size_t count = 0;
    for (unsigned char c : utf8) {
        // Continuation bytes have the form 10xxxxxx and are skipped. For "é", stored as C3 A9, C3
        // masks to C0 and is counted, A9 masks to 80 and is not, which gives 1.
        if ((c & 0xC0) != 0x80) ++count;
    }
    return count;
}

// Accepts the fixed prefix followed by exactly 64 lower-case hex digits, with nothing before or
// after. get_if yields null for a value that is not a string, so other JSON types are refused
// without an exception.
bool isQueueRecordingId(const RecordingJSONValue& value) {
    const auto* text = std::get_if<RecordingJSONValue::string>(&value.value);
    if (!text) return false;
    std::string_view id = text->value;
    // This test has to precede remove_prefix, which has undefined behaviour when asked to remove
    // more characters than the view holds. It also turns away the empty string.
    if (!id.starts_with(kRecordingIdPrefix)) return false;
    id.remove_prefix(kRecordingIdPrefix.size());
    if (id.size() != kRecordingIdHexDigits) return false;
    for (char c : id) {
        // Upper-case digits are refused, so an id has a single accepted spelling and can be
        // compared as plain text. The explicit ranges also keep the test independent of the
        // locale.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isQueuePhase(const RecordingJSONValue& value) {
    const auto* text = std::get_if<RecordingJSONValue::string>(&value.value);
    if (!text) return false;
    // Only the phases of an upload still waiting in the queue.
    static constexpr std::array<std::string_view, 4> phases{"queued", "uploading", "needs-sign-in",
                                                            "needs-manual-retry"};
    for (auto phase : phases) {
        // Exact, case-sensitive comparison: "Queued" or "queued " does not match. A new waiting
        // phase must be added to the array, or one item carrying it makes the whole queue fail to
        // decode.
        if (text->value == phase) return true;
    }
    return false;
}

bool isQueueCreatedAt(const RecordingJSONValue& value) {
    const auto* text = std::get_if<RecordingJSONValue::string>(&value.value);
    if (!text) return false;
    const auto scalars = scalarCount(text->value);
    // Only the length is checked, in code points and with both ends included; the text is not
    // parsed as a date. An empty string counts 0 and is refused.
    return scalars >= 1 && scalars <= RecordingUpload::maximumCreatedAtScalars;
}

bool isQueueInteger(const RecordingJSONValue& value) {
    const auto* integer = std::get_if<RecordingJSONValue::integer>(&value.value);
    // The null test comes first, so a value held as anything but an integer is refused before it
    // is read. Both 0 and maximumExactInteger itself are accepted.
    return integer && integer->value >= 0 && integer->value <= recording_status_contract::maximumExactInteger;
}

// An item must have exactly the five known keys, each with a valid value. Unknown keys are refused
// too, so a producer cannot add a member to queue items without a change here.
bool isQueueItem(const RecordingJSONValue& item) {
    const auto* object = std::get_if<RecordingJSONValue::object>(&item.value);
    if (!object) return false;
    const auto& members = object->value;
    // Built once, on the first call, and then only read. The initialisation of a function-local
    // static is thread-safe in C++.
    static const std::set<std::string> keys{"recordingId", "phase", "createdAt", "audioDurationMs", "audioBytes"};
    // Equal size plus every key being known means that both key sets are the same. Four members
    // fail here; five members of which one is "extra" pass here and fail in the loop.
    if (members.size() != keys.size()) return false;
    for (const auto& [key, _] : members) {
        if (!keys.contains(key)) return false;
    }
    // at cannot throw at this point, because the checks above have shown that all five keys are
    // present. Keep these lookups after them.
    return isQueueRecordingId(members.at("recordingId")) && isQueuePhase(members.at("phase")) &&
           isQueueCreatedAt(members.at("createdAt")) && isQueueInteger(members.at("audioDurationMs")) &&
           isQueueInteger(members.at("audioBytes"));
}

// Custom reader for the queue key of RecordingUpload. It returns the queue in generic form once
// its shape has been checked, so code that gets a queue from this decoder can rely on the item
// rules above.
support::Decoded<RecordingJSONObject> uploadQueue(const support::JSON& value, const support::CodingPath& path) {
    auto queue = support::decodeValue<RecordingJSONObject>(value, path);
    // A value that cannot be decoded as a generic object keeps the error from that decode; the two
    // queue descriptions are used only for shape faults found below.
    if (!queue) return queue;
    // Every shape error is reported at the path of the queue itself. For a bad item the
    // description changes but the path does not, so the error does not tell which index failed.
    auto fail = [&](std::string_view description) {
        return std::unexpected(support::DecodingError::dataCorrupted(path, std::string(description)));
    };
    // items must be the only member. {} fails on size, {"items": [], "next": 1} fails on size as
    // well, and {"entries": []} fails on the name. After this line, at("items") cannot throw.
    if (queue->size() != 1 || !queue->contains("items")) return fail(kQueueDescription);
    const auto* items = std::get_if<RecordingJSONValue::array>(&queue->at("items").value);
    // The null test guards the size read. An empty array passes, and so does one with exactly
    // maximumQueueItems entries; one more fails.
    if (!items || items->value.size() > RecordingUpload::maximumQueueItems) return fail(kQueueDescription);
    for (const auto& item : items->value) {
        // One bad item rejects the whole queue. Items are never dropped or repaired, so a decoded
        // queue has as many entries as its JSON.
        if (!isQueueItem(item)) return fail(kQueueItemDescription);
    }
    return queue;
}

}  // namespace

// ---------------------------------------------------------------------------
// Upload receipts

support::Decoded<RecordingCoreReceipt> decodeJSON(std::type_identity<RecordingCoreReceipt>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    // No key in this record uses the required read, so presence is left open for each of them.
    // Code that uses a receipt must be ready for any field to be unset.
    RecordingCoreReceipt out;
    support::RecordReader in(value, path);
    // Here protocolVersion uses boundedInteger, whereas the key of the same name in
    // RecordingBridge uses positiveBoundedInteger. The two checks are not interchangeable.
    in.strictOptional("protocolVersion", out.protocolVersion, boundedInteger);
    in.strictOptional("startCount", out.startCount, boundedInteger);
    in.strictOptional("effectAckCount", out.effectAckCount, boundedInteger);
    in.strictOptional("bindingCount", out.bindingCount, boundedInteger);
    in.strictOptional("stopCount", out.stopCount, boundedInteger);
    in.strictOptional("microphonePacketCount", out.microphonePacketCount, boundedInteger);
    in.strictOptional("microphoneLastSequence", out.microphoneLastSequence, boundedInteger);
    in.strictOptional("systemPacketCount", out.systemPacketCount, boundedInteger);
    in.strictOptional("systemLastSequence", out.systemLastSequence, boundedInteger);
    // The byte and packet counters are read one by one and not compared with each other, so a
    // decoded receipt does not prove that its totals agree.
    in.strictOptional("pendingPCMBytes", out.pendingPCMBytes, boundedInteger);
    in.strictOptional("totalPCMBytes", out.totalPCMBytes, boundedInteger);
    in.strictOptional("wavBytes", out.wavBytes, boundedInteger);
    in.strictOptional("durationMs", out.durationMs, boundedInteger);
    in.strictOptional("completeness", out.completeness);
    in.strictOptional("terminal", out.terminal);
    in.strictOptional("sinkCommitted", out.sinkCommitted);
    // The only lenient key in this receipt. No length or hex check is passed along, unlike the
    // digits of a queue recording id, so validate the text before relying on its format.
    in.lenientOptional("wavSha256", out.wavSha256);
    in.strictOptional("terminalBeforeOutboxAdmission", out.terminalBeforeOutboxAdmission);
    in.strictOptional("cleanReopen", out.cleanReopen);
    return in.finish(std::move(out));
}

// Keys are plain string literals on both sides, so the compiler cannot notice a mismatch. A typing
// error in one of them would make a field vanish on a round trip; compare with the decoder when
// editing.
support::OrderedJSON encodeJSON(const RecordingCoreReceipt& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("protocolVersion", value.protocolVersion);
    out.encodeIfPresent("startCount", value.startCount);
    out.encodeIfPresent("effectAckCount", value.effectAckCount);
    out.encodeIfPresent("bindingCount", value.bindingCount);
    out.encodeIfPresent("stopCount", value.stopCount);
    out.encodeIfPresent("microphonePacketCount", value.microphonePacketCount);
    out.encodeIfPresent("microphoneLastSequence", value.microphoneLastSequence);
    out.encodeIfPresent("systemPacketCount", value.systemPacketCount);
    out.encodeIfPresent("systemLastSequence", value.systemLastSequence);
    out.encodeIfPresent("pendingPCMBytes", value.pendingPCMBytes);
    out.encodeIfPresent("totalPCMBytes", value.totalPCMBytes);
    out.encodeIfPresent("wavBytes", value.wavBytes);
    out.encodeIfPresent("durationMs", value.durationMs);
    out.encodeIfPresent("completeness", value.completeness);
    out.encodeIfPresent("terminal", value.terminal);
    out.encodeIfPresent("sinkCommitted", value.sinkCommitted);
    out.encodeIfPresent("wavSha256", value.wavSha256);
    out.encodeIfPresent("terminalBeforeOutboxAdmission", value.terminalBeforeOutboxAdmission);
    out.encodeIfPresent("cleanReopen", value.cleanReopen);
    return std::move(out).finish();
}

support::Decoded<RecordingUploadReceipt> decodeJSON(std::type_identity<RecordingUploadReceipt>,
                                                    const support::JSON& value, const support::CodingPath& path) {
    RecordingUploadReceipt out;
    support::RecordReader in(value, path);
    in.lenientOptional("meetingId", out.meetingId);
    in.lenientOptional("recordingId", out.recordingId);
    in.lenientOptional("sessionId", out.sessionId);
    in.lenientOptional("title", out.title);
    in.lenientOptional("meetingUrl", out.meetingUrl);
    in.lenientOptional("automationScopeFingerprint", out.automationScopeFingerprint);
    in.lenientOptional("startedAt", out.startedAt);
    // stoppedAt is strict although startedAt, one line up, is lenient. The two timestamps are
    // therefore not read under the same rule.
    in.strictOptional("stoppedAt", out.stoppedAt);
    in.strictOptional("savedLocally", out.savedLocally);
    in.strictOptional("streamingCompleted", out.streamingCompleted);
    in.strictOptional("audioBytes", out.audioBytes, boundedInteger);
    in.strictOptional("audioDurationMs", out.audioDurationMs, boundedInteger);
    // The nested core receipt is read leniently, but its own decoder still applies the strict
    // reads above to the inner keys.
    in.lenientOptional("core", out.core);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingUploadReceipt& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("meetingId", value.meetingId);
    out.encodeIfPresent("recordingId", value.recordingId);
    out.encodeIfPresent("sessionId", value.sessionId);
    out.encodeIfPresent("title", value.title);
    out.encodeIfPresent("meetingUrl", value.meetingUrl);
    out.encodeIfPresent("automationScopeFingerprint", value.automationScopeFingerprint);
    out.encodeIfPresent("startedAt", value.startedAt);
    out.encodeIfPresent("stoppedAt", value.stoppedAt);
    out.encodeIfPresent("savedLocally", value.savedLocally);
    out.encodeIfPresent("streamingCompleted", value.streamingCompleted);
    out.encodeIfPresent("audioBytes", value.audioBytes);
    out.encodeIfPresent("audioDurationMs", value.audioDurationMs);
    // Writes the nested receipt through its own encoder, so a change to the core keys needs no
    // edit here.
    out.encodeIfPresent("core", value.core);
    return std::move(out).finish();
}

// ---------------------------------------------------------------------------
// Recording, upload and start-up sections

support::Decoded<RecordingDetails> decodeJSON(std::type_identity<RecordingDetails>, const support::JSON& value,
                                              const support::CodingPath& path) {
    RecordingDetails out;
    support::RecordReader in(value, path);
    in.strictOptional("mixedBytes", out.mixedBytes, boundedInteger);
    in.lenientOptional("startedAt", out.startedAt);
    in.strictOptional("lastAudioSavedLocally", out.lastAudioSavedLocally);
    in.strictOptional("lastAudioBytes", out.lastAudioBytes, boundedInteger);
    in.strictOptional("lastAudioDurationMs", out.lastAudioDurationMs, boundedInteger);
    // lastRecording is a lenient read, while the three lastAudio values before it are strict. They
    // are separate keys, and nothing here checks that they describe the same audio.
    in.lenientOptional("lastRecording", out.lastRecording);
    in.lenientOptional("pauseReason", out.pauseReason);
    in.lenientOptional("activityWarning", out.activityWarning);
    // These two combine the lenient read with an integer check; the other integers of this record
    // use the same check with the strict read. Keep both choices when adding a similar field.
    in.lenientOptional("lastSignalMs", out.lastSignalMs, boundedInteger);
    in.lenientOptional("lastSpeechMs", out.lastSpeechMs, boundedInteger);
    in.strictOptional("micHealthy", out.micHealthy);
    in.strictOptional("systemHealthy", out.systemHealthy);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingDetails& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("mixedBytes", value.mixedBytes);
    out.encodeIfPresent("startedAt", value.startedAt);
    out.encodeIfPresent("lastAudioSavedLocally", value.lastAudioSavedLocally);
    out.encodeIfPresent("lastAudioBytes", value.lastAudioBytes);
    out.encodeIfPresent("lastAudioDurationMs", value.lastAudioDurationMs);
    out.encodeIfPresent("lastRecording", value.lastRecording);
    out.encodeIfPresent("pauseReason", value.pauseReason);
    out.encodeIfPresent("activityWarning", value.activityWarning);
    out.encodeIfPresent("lastSignalMs", value.lastSignalMs);
    out.encodeIfPresent("lastSpeechMs", value.lastSpeechMs);
    out.encodeIfPresent("micHealthy", value.micHealthy);
    out.encodeIfPresent("systemHealthy", value.systemHealthy);
    return std::move(out).finish();
}

support::Decoded<RecordingUpload> decodeJSON(std::type_identity<RecordingUpload>, const support::JSON& value,
                                             const support::CodingPath& path) {
    RecordingUpload out;
    support::RecordReader in(value, path);
    in.strictOptional("phase", out.phase);
    in.strictOptional("message", out.message);
    // pendingCount is not compared with the number of queue items. Code that needs the two to
    // agree must check that itself.
    in.strictOptional("pendingCount", out.pendingCount, boundedInteger);
    in.strictOptional("hasDurableReceipt", out.hasDurableReceipt);
    in.strictOptional("canRetry", out.canRetry);
    in.lenientOptional("retryRecordingId", out.retryRecordingId);
    in.lenientOptional("completedRecordingId", out.completedRecordingId);
    in.lenientOptional("completedMeetingId", out.completedMeetingId);
    // Passing uploadQueue replaces the default read, which would accept any JSON object. The
    // strict read is used with it, so the queue is not treated like the lenient ids above.
    in.strictOptional("queue", out.queue, uploadQueue);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingUpload& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("phase", value.phase);
    out.encodeIfPresent("message", value.message);
    out.encodeIfPresent("pendingCount", value.pendingCount);
    out.encodeIfPresent("hasDurableReceipt", value.hasDurableReceipt);
    out.encodeIfPresent("canRetry", value.canRetry);
    out.encodeIfPresent("retryRecordingId", value.retryRecordingId);
    out.encodeIfPresent("completedRecordingId", value.completedRecordingId);
    out.encodeIfPresent("completedMeetingId", value.completedMeetingId);
    // The queue is written as it stands, with no shape check on this side. A queue built in code
    // must follow the item rules itself, or decoding the output will fail in uploadQueue.
    out.encodeIfPresent("queue", value.queue);
    return std::move(out).finish();
}

support::Decoded<RecordingStartup> decodeJSON(std::type_identity<RecordingStartup>, const support::JSON& value,
                                              const support::CodingPath& path) {
    RecordingStartup out;
    support::RecordReader in(value, path);
    // recovery is strict and attention lenient. RecordingState reads a key named recovery too, one
    // level up; the two are separate fields.
    in.strictOptional("recovery", out.recovery);
    in.lenientOptional("attention", out.attention);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingStartup& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("recovery", value.recovery);
    out.encodeIfPresent("attention", value.attention);
    return std::move(out).finish();
}

// ---------------------------------------------------------------------------
// Headless object

support::Decoded<RecordingHeadlessAuth> decodeJSON(std::type_identity<RecordingHeadlessAuth>,
                                                   const support::JSON& value, const support::CodingPath& path) {
    RecordingHeadlessAuth out;
    support::RecordReader in(value, path);
    // status and canUpload are read independently, so neither value is derived from the other or
    // checked against it.
    in.strictOptional("status", out.status);
    in.strictOptional("canUpload", out.canUpload);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessAuth& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("status", value.status);
    out.encodeIfPresent("canUpload", value.canUpload);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadlessCalendar> decodeJSON(std::type_identity<RecordingHeadlessCalendar>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    RecordingHeadlessCalendar out;
    support::RecordReader in(value, path);
    in.strictOptional("phase", out.phase);
    in.strictOptional("connected", out.connected);
    in.strictOptional("eventCount", out.eventCount, boundedInteger);
    in.strictOptional("skippedEventCount", out.skippedEventCount, boundedInteger);
    // Both times are integers, unlike the startedAt fields elsewhere, which are read without an
    // integer check. Their order is not verified, so do not assume that the last success is no
    // later than the last attempt.
    in.strictOptional("lastAttemptAtMs", out.lastAttemptAtMs, boundedInteger);
    in.strictOptional("lastSuccessfulSyncAtMs", out.lastSuccessfulSyncAtMs, boundedInteger);
    in.strictOptional("retainedLastGood", out.retainedLastGood);
    in.strictOptional("scopeBound", out.scopeBound);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessCalendar& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("phase", value.phase);
    out.encodeIfPresent("connected", value.connected);
    out.encodeIfPresent("eventCount", value.eventCount);
    out.encodeIfPresent("skippedEventCount", value.skippedEventCount);
    out.encodeIfPresent("lastAttemptAtMs", value.lastAttemptAtMs);
    out.encodeIfPresent("lastSuccessfulSyncAtMs", value.lastSuccessfulSyncAtMs);
    out.encodeIfPresent("retainedLastGood", value.retainedLastGood);
    out.encodeIfPresent("scopeBound", value.scopeBound);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadlessMarkdown> decodeJSON(std::type_identity<RecordingHeadlessMarkdown>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    RecordingHeadlessMarkdown out;
    support::RecordReader in(value, path);
    in.strictOptional("phase", out.phase);
    // The four counts are bounded one at a time. No rule ties them together, for example that
    // writtenCount stays within projectedCount.
    in.strictOptional("receiptCount", out.receiptCount, boundedInteger);
    in.strictOptional("projectedCount", out.projectedCount, boundedInteger);
    in.strictOptional("writtenCount", out.writtenCount, boundedInteger);
    in.strictOptional("waitingCount", out.waitingCount, boundedInteger);
    in.strictOptional("message", out.message);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessMarkdown& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("phase", value.phase);
    out.encodeIfPresent("receiptCount", value.receiptCount);
    out.encodeIfPresent("projectedCount", value.projectedCount);
    out.encodeIfPresent("writtenCount", value.writtenCount);
    out.encodeIfPresent("waitingCount", value.waitingCount);
    out.encodeIfPresent("message", value.message);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadlessNoteDetail> decodeJSON(std::type_identity<RecordingHeadlessNoteDetail>,
                                                         const support::JSON& value, const support::CodingPath& path) {
    RecordingHeadlessNoteDetail out;
    support::RecordReader in(value, path);
    in.strictOptional("available", out.available);
    // No integer check is passed here, in contrast to revision in RecordingHeadlessSettings. What
    // is accepted depends only on the type of the scopeRevision member.
    in.strictOptional("scopeRevision", out.scopeRevision);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessNoteDetail& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("available", value.available);
    out.encodeIfPresent("scopeRevision", value.scopeRevision);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadlessSettings> decodeJSON(std::type_identity<RecordingHeadlessSettings>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    RecordingHeadlessSettings out;
    support::RecordReader in(value, path);
    in.strictOptional("status", out.status);
    in.strictOptional("saved", out.saved);
    in.strictOptional("projection", out.projection);
    // revision and settingsRevisionEpoch are separate optional values, so one can be set without
    // the other. Code that compares settings by both must handle that case.
    in.strictOptional("revision", out.revision, boundedInteger);
    in.strictOptional("settingsRevisionEpoch", out.settingsRevisionEpoch, boundedInteger);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessSettings& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("status", value.status);
    out.encodeIfPresent("saved", value.saved);
    out.encodeIfPresent("projection", value.projection);
    out.encodeIfPresent("revision", value.revision);
    out.encodeIfPresent("settingsRevisionEpoch", value.settingsRevisionEpoch);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadlessWidgetProjection> decodeJSON(std::type_identity<RecordingHeadlessWidgetProjection>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path) {
    RecordingHeadlessWidgetProjection out;
    support::RecordReader in(value, path);
    // A record with one key still has its own type and decoder, so the JSON keeps status nested
    // under widgetProjection instead of placing it directly in the headless object.
    in.strictOptional("status", out.status);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessWidgetProjection& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("status", value.status);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadlessSync> decodeJSON(std::type_identity<RecordingHeadlessSync>,
                                                   const support::JSON& value, const support::CodingPath& path) {
    RecordingHeadlessSync out;
    support::RecordReader in(value, path);
    in.strictOptional("status", out.status);
    in.strictOptional("message", out.message);
    // calendar and markdown are lenient here, whereas RecordingHeadless reads its own sections,
    // sync included, with the strict read. Moving a section between the two levels would change
    // how it is read.
    in.lenientOptional("calendar", out.calendar);
    in.lenientOptional("markdown", out.markdown);
    in.lenientOptional("attemptId", out.attemptId);
    in.lenientOptional("lastRequestedAt", out.lastRequestedAt);
    // The two implementation keys are strict and separate from the calendar and markdown sections,
    // so they can be set even when those sections are not.
    in.strictOptional("calendarImplementation", out.calendarImplementation);
    in.strictOptional("markdownImplementation", out.markdownImplementation);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingHeadlessSync& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("status", value.status);
    out.encodeIfPresent("message", value.message);
    out.encodeIfPresent("calendar", value.calendar);
    out.encodeIfPresent("markdown", value.markdown);
    out.encodeIfPresent("attemptId", value.attemptId);
    out.encodeIfPresent("lastRequestedAt", value.lastRequestedAt);
    out.encodeIfPresent("calendarImplementation", value.calendarImplementation);
    out.encodeIfPresent("markdownImplementation", value.markdownImplementation);
    return std::move(out).finish();
}

support::Decoded<RecordingHeadless> decodeJSON(std::type_identity<RecordingHeadless>, const support::JSON& value,
                                               const support::CodingPath& path) {
    RecordingHeadless out;
    support::RecordReader in(value, path);
    in.strictOptional("status", out.status);
    in.strictOptional("auth", out.auth);
    in.strictOptional("sync", out.sync);
    in.strictOptional("noteDetail", out.noteDetail);
    in.strictOptional("settings", out.settings);
    in.strictOptional("widgetProjection", out.widgetProjection);
    // The leading underscore is part of the JSON key and must stay in both the decoder and the
    // encoder. This is also the only lenient key of the headless object.
    in.lenientOptional("_projectionRevision", out._projectionRevision);
    // Uses the same capabilityList reader as RecordingState, so a change to that reader affects
    // the capabilities at both levels.
    in.strictOptional("capabilities", out.capabilities, capabilityList);
    return in.finish(std::move(out));
}

// Each section is written only through its own encoder, and every member is optional. The headless
// object has no key that is written unconditionally, unlike status in RecordingState.
support::OrderedJSON encodeJSON(const RecordingHeadless& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("status", value.status);
    out.encodeIfPresent("auth", value.auth);
    out.encodeIfPresent("sync", value.sync);
    out.encodeIfPresent("noteDetail", value.noteDetail);
    out.encodeIfPresent("settings", value.settings);
    out.encodeIfPresent("widgetProjection", value.widgetProjection);
    out.encodeIfPresent("_projectionRevision", value._projectionRevision);
    out.encodeIfPresent("capabilities", value.capabilities);
    return std::move(out).finish();
}

}  // namespace norvalis::app::recording_contract
