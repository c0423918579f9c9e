/*
 * Builds the JSON requests that start and steer a recording in the core, makes the identifiers and
 * times they carry, and reads the core's answers for a sign that audio intake has ended. Activity
 * and lid requests share one base document, which the senders encode and pass to the given
 * Recording. endedIntake asks for a snapshot and leaves its reading to endedIntakeIn; a storage
 * stop found there can be worded for the user by storageStopMessage. No state is kept between
 * calls.
 */
#include "capture_documents.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <limits>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "json_text.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {
namespace {

// Writes the high half of each byte first and keeps leading zeros, so 0x0F becomes "0f". The
// result is exactly twice count long, which the fixed offsets in makeCaptureUUID depend on.
std::string lowercaseHex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

}  // namespace

std::string makeCaptureUUID() {
    std::array<std::uint8_t, 16> bytes{};
    // Callers need to check for the empty result: startRequestDocument does not, and would name
    // the recording just "recording-".
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
    // The high half of byte 6 becomes the version digit 4: 0xAB turns into 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the standard variant: 0xFF turns into 0xBF, so
    // the fourth group begins with 8, 9, a or b.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    const std::string hex = lowercaseHex(bytes.data(), bytes.size());
    // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, giving 36 characters with the hyphens.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

std::string captureTimestampText(std::chrono::system_clock::time_point instant) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    std::int64_t seconds = since / 1000;
    std::int64_t millis = since % 1000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 ms,
    // seconds 0 and millis -1 become -1 and 999, which prints as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // Normal text takes 24 characters. Even seven fields of 11 characters, the widest a 32-bit int
    // prints, need only 85 bytes with separators and terminator.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

std::uint64_t wallClockMilliseconds(std::chrono::system_clock::time_point instant) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
    // Without the clamp, the unsigned cast would turn -1 into a huge future time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The prefix is part of the hashed text, so the digest differs from that of the bare identifier.
// The result is 74 characters long, and the same identifier gives the same result each time.
std::string publicRecordingID(std::string_view recordingID) {
    const std::string text = "recording:" + std::string(recordingID);
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return "recording-" + lowercaseHex(digest, sizeof digest);
}

support::OrderedJSON startRequestDocument(const capture_state::CaptureStartContext& context, std::string_view uuid,
                                          std::string_view startedAtText, std::uint64_t nowMs) {
    const std::string recordingID = "recording-" + std::string(uuid);
    support::OrderedJSON document = support::OrderedJSON::object();
    document["operation"] = "start";
    document["recording_id"] = recordingID;
    document["recording_epoch"] = std::string(uuid);
    document["journal_name"] = recordingID + ".mfrm";
    document["recording_started_at"] = std::string(startedAtText);
    // The word names the protocol dialect the peers know, not the system.
    document["device_platform"] = "macos";
    document["now_ms"] = nowMs;
    // Optional parts are left out when absent, not written as null. The two calendar occurrence
    // fields further down appear together or not at all.
    if (context.title) document["title"] = *context.title;
    if (context.expectedCalendarScopeFingerprint)
        document["expected_calendar_scope_fingerprint"] = *context.expectedCalendarScopeFingerprint;
    if (context.calendarOccurrence) {
        document["calendar_event_id"] = context.calendarOccurrence->eventID;
        document["calendar_occurrence_start"] = context.calendarOccurrence->occurrenceStart;
    }
    return document;
}

support::OrderedJSON activityRequestDocument(std::string_view operation, std::string_view recordingID,
                                             std::uint64_t generation, const ActivityRequestFields& fields) {
    support::OrderedJSON document = support::OrderedJSON::object();
    document["operation"] = std::string(operation);
    document["recording_id"] = std::string(recordingID);
    document["generation"] = generation;
    if (fields.audioCapturePlan) {
        support::OrderedJSON plan = support::OrderedJSON::object();
        plan["microphone"] = fields.audioCapturePlan->microphone;
        // This key is camel case, unlike the snake case around it; it is part of the format and
        // must stay so.
        plan["systemAudio"] = fields.audioCapturePlan->systemAudio;
        document["audio_capture_plan"] = std::move(plan);
    }
    // These tests ask whether a value was given, not what it is: a given 0 or false is written,
    // while an unset field leaves its key out.
    if (fields.activeCaptureMs) document["active_capture_ms"] = *fields.activeCaptureMs;
    if (fields.calendarEndElapsedMs) document["calendar_end_elapsed_ms"] = *fields.calendarEndElapsedMs;
    if (fields.calendarEndDeltaMs) document["calendar_end_delta_ms"] = *fields.calendarEndDeltaMs;
    if (fields.observationsCurrent) document["observations_current"] = *fields.observationsCurrent;
    return document;
}

std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> sendActivityRequest(
    std::string_view operation, Recording& runtime, std::string_view recordingID, std::uint64_t generation,
    const ActivityRequestFields& fields) {
    return runtime.request(support::encodeToText(activityRequestDocument(operation, recordingID, generation, fields)));
}

support::OrderedJSON lidObservationRequestDocument(const recording_engine::RecordingLidObservation& observation,
                                                   std::string_view recordingID, std::uint64_t generation) {
    // Passes no optional fields, so only the three common ones precede the lid's own.
    support::OrderedJSON document = activityRequestDocument("activity_lid_observation", recordingID, generation);
    document["registration_epoch"] = observation.registrationEpoch;
    document["revision"] = observation.revision;
    // An unknown lid state is sent as an explicit null, in contrast to the omitted activity
    // fields. There is no default case, so a new state would leave "closed" out until it is
    // handled here.
    switch (observation.state) {
        case recording_engine::RecordingLidState::closed: document["closed"] = true; break;
        case recording_engine::RecordingLidState::open: document["closed"] = false; break;
        case recording_engine::RecordingLidState::unknown: document["closed"] = nullptr; break;
    }
    if (observation.awakeExternalDisplay) {
        document["awake_external_display"] = *observation.awakeExternalDisplay;
    } else {
        document["awake_external_display"] = nullptr;
    }
    return document;
}

std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> reportLidObservation(
    const recording_engine::RecordingLidObservation& observation, Recording& runtime, std::string_view recordingID,
    std::uint64_t generation) {
    return runtime.request(support::encodeToText(lidObservationRequestDocument(observation, recordingID, generation)));
}

std::optional<EndedIntakeRecord> endedIntakeIn(std::string_view streamState) {
    // Parsing is told not to throw; malformed text yields a discarded value, which is not an
    // object and so reads as not ended.
    const auto parsed = nlohmann::json::parse(streamState, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    // The storage stop is looked for first. An "intake_end" without a usable reason or kept time
    // is passed over, and the blocked code below is still tried.
    if (const auto ended = parsed.find("intake_end"); ended != parsed.end() && ended->is_object()) {
        const auto reason = textOf(*ended, "reason");
        const auto kept = ended->find("kept_ms");
        // Negative and fractional numbers fail the unsigned test, and the upper bound keeps the
        // conversion to a signed value exact: 19000 passes, 2^63 does not.
        if (reason && kept != ended->end() && kept->is_number_unsigned() &&
            kept->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return EndedIntakeRecord{
                capture_state::CaptureStorageStop{*reason, kept->get<std::int64_t>(), std::nullopt}};
        }
    }
    // The ingest failure code: permanent, stage "recovery", kind "corrupt".
    constexpr std::string_view endedIntakeCode = "v1:p:recovery:corrupt:0:0";
    if (textOf(parsed, "delivery_phase") == "blocked" && textOf(parsed, "recovery_failure") == endedIntakeCode) {
        // An engaged result with no storage stop inside means a processing failure; it differs
        // from nullopt, which means intake has not been seen to end.
        return EndedIntakeRecord{};
    }
    return std::nullopt;
}

// Joins a sentence on the cause with one on how much was kept. A reason other than "disk-error" or
// "disk-quota" is worded as a full disk.
std::string storageStopMessage(const capture_state::CaptureStorageStop& stop) {
    namespace l10n = support::norvalis_l10n;
    const bool diskError = stop.reason == "disk-error";
    std::string message = l10n::string(diskError                     ? "capture.stop.storage.disk_error"
                                       : stop.reason == "disk-quota" ? "capture.stop.storage.disk_quota"
                                                                     : "capture.stop.storage.disk_full");
    message += ' ';
    if (stop.keptMs <= 0) return message + l10n::string("capture.stop.storage.nothing_kept");
    std::string kept = l10n::string("capture.stop.storage.under_a_second");
    // From 1 to 999 ms the "under a second" text stays. Longer times are cut to whole seconds, so
    // 19500 ms is told as 19 seconds, or "19 s" if no localized duration is had.
    if (stop.keptMs >= 1000) {
        const std::int64_t seconds = stop.keptMs / 1000;
        kept = l10n::durationText(seconds, l10n::locale()).value_or(std::to_string(seconds) + " s");
    }
    // A disk error has its own closing sentence; quota and full disk share the one about space.
    return message +
           l10n::format(diskError ? "capture.stop.storage.kept_until_disk" : "capture.stop.storage.kept_until_space",
                        {{"kept", kept}});
}

std::optional<EndedIntakeRecord> endedIntake(Recording& runtime, std::string_view recordingID) {
    support::OrderedJSON request = support::OrderedJSON::object();
    request["operation"] = "snapshot";
    request["recording_id"] = recordingID;
    const auto answer = runtime.request(request.dump());
    // A failed request and a recording still taking audio both give nullopt, so callers cannot
    // conclude from it that intake is running.
    if (!answer) return std::nullopt;
    return endedIntakeIn(*answer);
}

std::string_view diagnosticSourceLabel(recording_engine::RecordingAudioSource source) {
    // Any source other than the microphone is labelled "system".
    return source == recording_engine::RecordingAudioSource::microphone ? "mic" : "system";
}

}  // namespace norvalis::app::capture_service
