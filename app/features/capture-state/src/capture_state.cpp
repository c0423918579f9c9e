/*
 * Builds the ordered JSON in which the capture state is published, and answers from that same
 * state whether a recording may start or resume and what blocks it. Enum values and their words
 * are converted by one table lookup in each direction, and a value crosses from one enum to
 * another by its word. The pieces meet in liveStatePayload, which takes in the upload status, the
 * last recording's receipt, the startup diagnostics and the start, stop, pause and resume answers.
 * In that payload the snapshot's and last recording's own identifiers go out only if their shape
 * is right; otherwise they become null or are left out. Nothing is kept between calls, so no order
 * of calls is needed.
 */
#include "norvalis/app/capture_state/capture_state.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/support/iso8601_instant.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_state {

using support::encodeJSON;

namespace {

// Walks the enum's word table in order and gives the first entry's word. A value without an entry
// gives an empty view, not an error, so a new enumerator needs a table entry or it is published as
// an empty text.
template <class E>
std::string_view wordOf(E value) {
    for (const auto& [e, word] : support::EnumWords<E>::words) {
        if (e == value) return word;
    }
    return {};
}

// The inverse of wordOf over the same table. The comparison is exact, so a different case or a
// stray space gives nullopt. Feeding it the word of another enum translates between two
// vocabularies, with nullopt where the target has no such word.
template <class E>
std::optional<E> caseOf(std::string_view word) {
    for (const auto& [e, w] : support::EnumWords<E>::words) {
        if (w == word) return e;
    }
    return std::nullopt;
}

// An empty text passes, so the callers fix the length themselves before they rely on the answer.
bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The total length is compared first, which rules out both missing and surplus digits. With
// "session_" and 32 digits, only a text of 8 + 32 = 40 bytes goes on to the prefix and digit
// checks.
bool hasPrefixAndHex(std::string_view text, std::string_view prefix, std::size_t digits) {
    return text.size() == prefix.size() + digits && text.starts_with(prefix) && isLowerHex(text.substr(prefix.size()));
}

// Spelled out instead of using std::isspace, whose answer depends on the locale and which is
// undefined for negative char values such as UTF-8 bytes.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whitespace, including the Unicode line and paragraph separators and the
// no-break space the platform's trimming also removes.
std::string_view trimmedUnicodeSpace(std::string_view text) {
    // Gives the byte length of the one space at the front, so the loop below removes whole
    // characters: 1 for ASCII, 2 for U+0085 and U+00A0, 3 for U+2028 and U+2029. Zero ends the
    // loop, also when the text has run empty.
    auto leading = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        if (isSpace(t.front())) return 1;
        if (t.starts_with("\xC2\x85") || t.starts_with("\xC2\xA0")) return 2;
        if (t.starts_with("\xE2\x80\xA8") || t.starts_with("\xE2\x80\xA9")) return 3;
        return 0;
    };
    // Compares whole sequences at the end, not single bytes. A final "à" is C3 A0 and stays,
    // although its last byte is also the last byte of the no-break space C2 A0.
    auto trailing = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        if (isSpace(t.back())) return 1;
        if (t.ends_with("\xC2\x85") || t.ends_with("\xC2\xA0")) return 2;
        if (t.ends_with("\xE2\x80\xA8") || t.ends_with("\xE2\x80\xA9")) return 3;
        return 0;
    };
    while (std::size_t n = leading(text)) text.remove_prefix(n);
    while (std::size_t n = trailing(text)) text.remove_suffix(n);
    return text;
}

// "YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HHMM)" as milliseconds since the epoch.
std::optional<std::int64_t> parseInstantMs(std::string_view text, bool withFraction) {
    const auto instant = support::readISO8601Instant(text, {.fraction = withFraction, .offsetColon = false});
    if (!instant) return std::nullopt;
    // Digits finer than a millisecond are cut, not rounded: 123'999'999 nanoseconds count as 123
    // ms.
    return instant->seconds * 1000 + instant->nanoseconds / 1'000'000;
}

// Writes the instant in UTC with exactly three fraction digits. Both divisions round down instead
// of toward zero, so that the remainders stay non-negative before 1970. For -1 ms, seconds is -1
// and millis 999, then days is -1 and rest 86399, which gives "1969-12-31T23:59:59.999Z".
std::string formatInstantMs(std::int64_t ms) {
    using namespace std::chrono;
    std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const std::int64_t millis = ms - seconds * 1000;
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t rest = seconds - days * 86400;
    const year_month_day date{sys_days{std::chrono::days{days}}};
    // A four-digit year needs 24 characters and the terminator; snprintf is given the size, so a
    // longer year cannot write past the end.
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(rest / 3600),
                  static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60), static_cast<int>(millis));
    return buffer;
}

// Absence becomes an explicit null, so the key stays in the object and a reader can tell it from
// an empty text.
support::OrderedJSON optionalText(const std::optional<std::string>& text) {
    return text ? support::OrderedJSON(*text) : support::OrderedJSON(nullptr);
}

// The states in which a recording can still be stopped. A failed finalization counts, which keeps
// stopping on offer after the failure; stopping itself does not, and liveStatePayload adds it by
// hand where it matters.
bool isActiveStatus(recording_contract::RecordingNativeStatus status) {
    using S = recording_contract::RecordingNativeStatus;
    return status == S::recording || status == S::pausing || status == S::paused || status == S::resuming ||
           status == S::finalizationFailed;
}

}  // namespace

std::string_view rawText(CapturePermissionState state) { return wordOf(state); }

std::optional<CapturePermissionState> capturePermissionState(std::string_view text) {
    return caseOf<CapturePermissionState>(text);
}

CapturePermissionState capturePermissionForMicrophone(ports::AudioCaptureAuthorization status) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a new one. A value that matches no case leaves the switch and is reported as unsupported.
    switch (status) {
        case ports::AudioCaptureAuthorization::notDetermined: return CapturePermissionState::notDetermined;
        case ports::AudioCaptureAuthorization::restricted:
        case ports::AudioCaptureAuthorization::denied: return CapturePermissionState::denied;
        case ports::AudioCaptureAuthorization::authorized: return CapturePermissionState::granted;
    }
    return CapturePermissionState::unsupported;
}

support::OrderedJSON CaptureStartupRecoveryState::diagnosticPayload() const {
    support::OrderedJSON payload = support::OrderedJSON::object();
    payload["recovery"] = std::string(wordOf(gate));
    if (attention) {
        // The attention is a variant inside an optional: get_if picks the failure, and the else
        // branch answers for whatever else the variant holds. Another alternative would need its
        // own branch, or it would be published as retained audio.
        if (const auto* failed = std::get_if<StartupRecoveryFailed>(&*attention)) {
            support::OrderedJSON object = support::OrderedJSON::object();
            object["kind"] = "startup-recovery-failed";
            object["stage"] = failed->failure.stage == Failure::Stage::coreReport ? "core-report" : "native-scratch";
            object["outcome"] = "threw";
            payload["attention"] = std::move(object);
        } else {
            support::OrderedJSON object = support::OrderedJSON::object();
            object["kind"] = "retained-audio-needs-manual-recovery";
            payload["attention"] = std::move(object);
        }
    }
    return payload;
}

// Brings both parts into one form, so that two spellings of the same occurrence compare equal.
// "2024-05-01T10:00:00+0200" is stored as "2024-05-01T08:00:00.000Z". An empty or overlong event
// or an unreadable start gives nullopt.
std::optional<NorvalisCalendarOccurrenceReference> NorvalisCalendarOccurrenceReference::make(
    std::string_view eventID, std::string_view occurrenceStart) {
    const std::string_view event = trimmedUnicodeSpace(eventID);
    // Measured after trimming and in bytes, not characters: 512 bytes pass and 513 do not, so a
    // text of non-ASCII letters reaches the limit sooner.
    if (event.empty() || event.size() > 512) return std::nullopt;
    // The form with a fraction is tried first and the one without it only if that fails; the
    // occurrence is refused when neither reads.
    std::optional<std::int64_t> instant = parseInstantMs(occurrenceStart, true);
    if (!instant) instant = parseInstantMs(occurrenceStart, false);
    if (!instant) return std::nullopt;
    return NorvalisCalendarOccurrenceReference{std::string(event), formatInstantMs(*instant)};
}

// Accepts two shapes: "session_" with 32 hex digits, and "session-" with a hyphenated UUID, which
// is 8 + 36 = 44 bytes. The separator after "session" decides which shape applies.
bool isValidCaptureSessionID(std::string_view text) {
    if (hasPrefixAndHex(text, "session_", 32)) return true;
    if (text.size() != 44 || !text.starts_with("session-")) return false;
    std::string_view uuid = text.substr(8);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // The hyphens of the 8-4-4-4-12 grouping. Each other position must be a lowercase hex
        // digit, so an uppercase UUID is refused; the UUID's version and variant digits are not
        // looked at.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? uuid[i] != '-' : !isLowerHex(uuid.substr(i, 1))) return false;
    }
    return true;
}

bool isPublishableMeetingID(std::string_view text) { return hasPrefixAndHex(text, "upcoming-", 64); }
bool isPublishableRecordingID(std::string_view text) { return hasPrefixAndHex(text, "recording-", 64); }

std::optional<CaptureCoreTerminal> captureCoreTerminal(std::string_view wireText) {
    return caseOf<CaptureCoreTerminal>(wireText);
}

support::OrderedJSON CaptureCoreReceipt::jsonObject() const {
    support::OrderedJSON o = support::OrderedJSON::object();
    o["protocolVersion"] = protocolVersion;
    o["startCount"] = startCount;
    o["effectAckCount"] = effectAckCount;
    o["bindingCount"] = bindingCount;
    o["stopCount"] = stopCount;
    o["microphonePacketCount"] = microphonePacketCount;
    o["microphoneLastSequence"] = microphoneLastSequence;
    o["systemPacketCount"] = systemPacketCount;
    o["systemLastSequence"] = systemLastSequence;
    o["pendingPCMBytes"] = pendingPCMBytes;
    o["totalPCMBytes"] = totalPCMBytes;
    o["wavBytes"] = wavBytes;
    o["durationMs"] = durationMs;
    o["completeness"] = completeness;
    o["terminal"] = std::string(wordOf(terminal));
    o["sinkCommitted"] = sinkCommitted;
    // Null while there is no hash; the key itself is always written.
    o["wavSha256"] = optionalText(wavSHA256Hex);
    o["terminalBeforeOutboxAdmission"] = terminalBeforeOutboxAdmission;
    o["cleanReopen"] = cleanReopen;
    return o;
}

support::OrderedJSON CaptureRecordingReceipt::jsonObject() const {
    support::OrderedJSON o = support::OrderedJSON::object();
    // An identifier of another shape is replaced by null instead of being passed on, so the key is
    // present either way. The optional is tested first because the check dereferences it.
    o["meetingId"] = meetingID && isPublishableMeetingID(*meetingID) ? support::OrderedJSON(*meetingID)
                                                                     : support::OrderedJSON(nullptr);
    o["recordingId"] = recordingID && isPublishableRecordingID(*recordingID) ? support::OrderedJSON(*recordingID)
                                                                             : support::OrderedJSON(nullptr);
    o["startedAt"] = optionalText(startedAt);
    o["stoppedAt"] = stoppedAt;
    o["savedLocally"] = savedLocally;
    o["audioBytes"] = audioBytes;
    o["audioDurationMs"] = audioDurationMs;
    o["core"] = core ? core->jsonObject() : support::OrderedJSON(nullptr);
    // Written only when true, so a reader has to take a missing key as false.
    if (streamingCompleted) o["streamingCompleted"] = true;
    return o;
}

std::string_view wireText(CaptureUploadPhase phase) { return wordOf(phase); }

std::optional<CaptureUploadPhase> captureUploadPhase(std::string_view wireText) {
    return caseOf<CaptureUploadPhase>(wireText);
}

// Uses the feature's own phase words. liveStatePayload later rewrites the outer phase in the
// shared vocabulary, while the phases inside items keep the words written here.
support::OrderedJSON CaptureUploadStatus::jsonObject() const {
    support::OrderedJSON o = support::OrderedJSON::object();
    o["phase"] = std::string(wireText(phase));
    o["message"] = message;
    o["pendingCount"] = pendingCount;
    support::OrderedJSON items = support::OrderedJSON::array();
    for (const CaptureUploadQueueItem& item : queueItems) {
        support::OrderedJSON entry = support::OrderedJSON::object();
        entry["recordingId"] = item.recordingID;
        entry["phase"] = std::string(wireText(item.phase));
        entry["createdAt"] = item.createdAt;
        entry["audioDurationMs"] = item.audioDurationMs;
        entry["audioBytes"] = item.audioBytes;
        items.push_back(std::move(entry));
    }
    o["items"] = std::move(items);
    // The finished meeting is named only while its scope stands; once that is revoked the key
    // disappears, though the upload record still holds the identifier.
    if (lastRecordingUpload && lastRecordingUpload->completedHostedMeetingID &&
        !lastRecordingUpload->isCompletionScopeRevoked) {
        o["completedMeetingId"] = *lastRecordingUpload->completedHostedMeetingID;
    }
    return o;
}

// A last recording counts as kept when its audio was saved on this machine or its streaming
// completed. Otherwise nullopt is returned, even though a last recording with a session exists.
std::optional<std::string> CaptureSnapshot::keptRecordingSession() const {
    if (!lastRecording || !(lastAudioSavedLocally || lastRecording->streamingCompleted)) return std::nullopt;
    return lastRecording->sessionID;
}

// Once audio sources are known, the presence of a capture plan alone decides and the permissions
// are not consulted. Without them both permissions must be granted and system audio must need no
// validation.
bool CaptureSnapshot::canStartRecording() const {
    if (audioSources) return audioCapturePlan.has_value();
    return microphone == CapturePermissionState::granted && systemAudio == CapturePermissionState::granted &&
           !systemAudioRequiresValidation;
}

// Meant for a start that has been turned down: it gives a reason in every case and has no answer
// for "nothing blocks". Denied outranks a permission still to be asked for, so a granted
// microphone with denied system audio gives permissionDenied. Two granted permissions awaiting
// validation give permissionRequired.
companion_contract::CompanionErrorKind CaptureSnapshot::startBlocker() const {
    if (audioSources)
        return audioSourceStartErrorKind.value_or(companion_contract::CompanionErrorKind::recordingUnavailable);
    if (microphone == CapturePermissionState::denied || systemAudio == CapturePermissionState::denied) {
        return companion_contract::CompanionErrorKind::permissionDenied;
    }
    return companion_contract::CompanionErrorKind::permissionRequired;
}

// The source of the payload's canStart. Working sources are not enough: startup recovery must be
// done, the status idle, admission open and the client policy without a block. One required update
// among app, vexil and plugin is enough to refuse.
bool CaptureSnapshot::isReadyToRecord() const {
    const bool sourcesServe =
        audioSources ? audioCapturePlan.has_value()
                     : microphone == CapturePermissionState::granted && systemAudio == CapturePermissionState::granted;
    const bool requiredUpdate =
        clientPolicy.appUpdate == core_bridge::NorvalisRequiredUpdatePolicy::Status::required ||
        clientPolicy.vexilUpdate == core_bridge::NorvalisRequiredUpdatePolicy::Status::required ||
        clientPolicy.pluginUpdate == core_bridge::NorvalisRequiredUpdatePolicy::Status::required;
    return sourcesServe && startupRecovery.isReady() && status == recording_contract::RecordingNativeStatus::idle &&
           !admissionFenced && !requiredUpdate && !clientPolicy.blocksStart;
}

bool CaptureSnapshot::canResume() const {
    // The bound is exclusive: a paused recording whose mixed bytes have reached this number can no
    // longer be resumed.
    return status == recording_contract::RecordingNativeStatus::paused && mixedBytes < std::int64_t{1072693226};
}

support::OrderedJSON CaptureSnapshot::liveStatePayload() const {
    using S = recording_contract::RecordingNativeStatus;
    support::OrderedJSON uploadObject;
    // Without an observation only a phase and a message are sent, with no pendingCount or items,
    // so that no queue is claimed that was not seen. The message tells a recovery still running
    // from a status that cannot be had.
    if (!uploadObservationAvailable) {
        uploadObject = support::OrderedJSON::object();
        uploadObject["phase"] = "unknown";
        uploadObject["message"] = support::norvalis_l10n::string(startupRecovery.isRecovering()
                                                                     ? "capture.upload_recovery.checking_local_status"
                                                                     : "capture.upload_status.local_unavailable");
    } else {
        uploadObject = upload.jsonObject();
        // The shared vocabulary decides which words a reader understands.
        const auto shared = caseOf<recording_contract::RecordingUploadPhase>(wireText(upload.phase));
        // Replaces the phase written by jsonObject. A phase whose word the shared vocabulary lacks
        // goes out as unknown.
        uploadObject["phase"] = std::string(wordOf(shared.value_or(recording_contract::RecordingUploadPhase::unknown)));
        // Ties the finished upload to this very recording. The intent identifiers have to match,
        // since the last upload may belong to an earlier recording, and each optional is tested
        // before it is dereferenced.
        if (lastRecording && lastRecording->streamingCompleted && upload.phase == CaptureUploadPhase::uploaded &&
            upload.lastRecordingUpload && lastRecording->uploadIntentID &&
            upload.lastRecordingUpload->intentID == *lastRecording->uploadIntentID &&
            upload.lastRecordingUpload->phase == CaptureUploadPhase::uploaded &&
            !upload.lastRecordingUpload->isCompletionScopeRevoked && lastRecording->recordingID &&
            isPublishableRecordingID(*lastRecording->recordingID)) {
            uploadObject["completedRecordingId"] = *lastRecording->recordingID;
        }
    }

    support::OrderedJSON recordingObject = support::OrderedJSON::object();
    recordingObject["mixedBytes"] = mixedBytes;
    recordingObject["startedAt"] = optionalText(startedAt);
    recordingObject["lastAudioSavedLocally"] = lastAudioSavedLocally;
    recordingObject["lastAudioBytes"] = lastAudioBytes;
    recordingObject["lastAudioDurationMs"] = lastAudioDurationMs;
    recordingObject["lastRecording"] = lastRecording ? lastRecording->jsonObject() : support::OrderedJSON(nullptr);
    recordingObject["pauseReason"] = optionalText(pauseReason);
    recordingObject["activityWarning"] = optionalText(activityWarning);
    recordingObject["lastSignalMs"] =
        lastSignalMs ? support::OrderedJSON(*lastSignalMs) : support::OrderedJSON(nullptr);
    recordingObject["lastSpeechMs"] =
        lastSpeechMs ? support::OrderedJSON(*lastSpeechMs) : support::OrderedJSON(nullptr);
    recordingObject["micHealthy"] = micHealthy;
    recordingObject["systemHealthy"] = systemHealthy;

    // The same translation by word as for the upload phase, with unknown for a state the shared
    // vocabulary does not name.
    auto permission = [](CapturePermissionState state) {
        const auto shared = caseOf<recording_contract::RecordingPermissionPresentation>(rawText(state));
        return std::string(wordOf(shared.value_or(recording_contract::RecordingPermissionPresentation::unknown)));
    };
    support::OrderedJSON permissions = support::OrderedJSON::object();
    permissions["microphone"] = permission(microphone);
    permissions["systemAudio"] = permission(systemAudio);

    support::OrderedJSON o = support::OrderedJSON::object();
    o["schemaVersion"] = std::int64_t{1};
    o["status"] = std::string(wordOf(status));
    o["meetingId"] = meetingID && isPublishableMeetingID(*meetingID) ? support::OrderedJSON(*meetingID)
                                                                     : support::OrderedJSON(nullptr);
    o["startedAt"] = optionalText(startedAt);
    // With an unknown status the snapshot's own message is dropped in favour of the fixed text
    // saying that local recording is unsupported.
    o["message"] =
        status == S::unknown ? support::norvalis_l10n::string("capture.status.local_recording_unsupported") : message;
    o["canStart"] = isReadyToRecord();
    o["canStop"] = isActiveStatus(status);
    o["canPause"] = canPause();
    o["canResume"] = canResume();
    o["permissions"] = std::move(permissions);
    o["recording"] = std::move(recordingObject);
    o["upload"] = std::move(uploadObject);
    o["startup"] = startupRecovery.diagnosticPayload();
    o["databaseTooNew"] = databaseTooNew;
    o["capabilities"] = companion_contract::companion_control_v2_contract::capabilities();
    o["source"] = "velmora-norvalis-native";

    if (audioSources) {
        // Encoded and read back so only a well-formed object is published.
        const support::OrderedJSON encoded = encodeJSON(*audioSources);
        if (encoded.is_object()) {
            if (auto reread = support::parseJSON(encoded.dump()); reread && reread->is_object()) {
                o["audioSources"] = support::OrderedJSON::parse(reread->dump());
            }
        }
    }
    // The plan stays visible while stopping, when canStop is already false, and needs both a start
    // time and a session.
    if (activeAudioCapturePlan && startedAt && sessionID && (isActiveStatus(status) || status == S::stopping)) {
        support::OrderedJSON plan = support::OrderedJSON::object();
        plan["microphone"] = activeAudioCapturePlan->microphone;
        plan["systemAudio"] = activeAudioCapturePlan->systemAudio;
        o["activeAudioCapturePlan"] = std::move(plan);
    }
    if (admissionFenced) o["admissionFenced"] = true;
    // Unlike the plan, the session is withdrawn as soon as stopping begins. An identifier of the
    // wrong shape leaves the key out instead of setting it to null.
    if (sessionID && isActiveStatus(status) && isValidCaptureSessionID(*sessionID)) o["sessionId"] = *sessionID;
    // Shown only once the recorder is idle again. A negative kept duration is published as 0.
    if (storageStop && status == S::idle) {
        support::OrderedJSON stop = support::OrderedJSON::object();
        stop["reason"] = storageStop->reason;
        stop["keptMs"] = std::max<std::int64_t>(storageStop->keptMs, 0);
        o["storageExhaustion"] = std::move(stop);
    }
    return o;
}

}  // namespace norvalis::app::capture_state
