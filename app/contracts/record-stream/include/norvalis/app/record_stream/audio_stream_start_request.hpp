#pragma once

// The body that opens or resumes a record-stream session (version 2) and the
// documents nested in it, as the application declares them. They fix only
// the shape of the documents, with the same snake_case keys as the core's:
// no value is checked for form, range or vocabulary (the epoch, the encoding
// and framing names, a negative sample rate are all taken as given), and the
// safe-integer rule does not apply to any of their integers.
//
// Reading: keys a type does not name are ignored; a required member must be
// present and of its type (missing, null or another type fails the whole
// document); an optional member absent or null is empty. Integers are whole
// numbers that fit a signed 64-bit value. So "context": null is no context,
// while "context": {} is an empty one.
//
// Writing: members in declared order, empty optionals left out (never null).
// Writing cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

struct VelmoraNorvalisAudioStreamCalendarOccurrenceReference {
    std::string eventID;
    std::string occurrenceStart;
    friend bool operator==(const VelmoraNorvalisAudioStreamCalendarOccurrenceReference&,
                           const VelmoraNorvalisAudioStreamCalendarOccurrenceReference&) = default;
};

struct VelmoraNorvalisAudioStreamStartContext {
    std::optional<std::string> title{};
    std::optional<std::string> recordSource{};
    std::optional<std::string> devicePlatform{};
    std::optional<VelmoraNorvalisAudioStreamCalendarOccurrenceReference> calendarOccurrence{};
    friend bool operator==(const VelmoraNorvalisAudioStreamStartContext&,
                           const VelmoraNorvalisAudioStreamStartContext&) = default;
};

struct VelmoraNorvalisAudioStreamOpusProfile {
    std::string framing;
    std::int64_t targetBitrateBps = 0;
    std::int64_t frameDurationMs = 0;
    friend bool operator==(const VelmoraNorvalisAudioStreamOpusProfile&,
                           const VelmoraNorvalisAudioStreamOpusProfile&) = default;
};

// The Opus profile is required whatever `encoding` names.
struct VelmoraNorvalisAudioStreamAudioFormat {
    std::string encoding;
    std::int64_t sampleRateHz = 0;
    std::int64_t channels = 0;
    VelmoraNorvalisAudioStreamOpusProfile opus;
    friend bool operator==(const VelmoraNorvalisAudioStreamAudioFormat&,
                           const VelmoraNorvalisAudioStreamAudioFormat&) = default;
};

struct VelmoraNorvalisAudioStreamClientInfo {
    std::string appName;
    std::string appVersion;
    std::optional<std::string> appBuild{};
    std::string os;
    std::optional<std::string> osVersion{};
    std::optional<std::string> architecture{};
    std::vector<std::string> supportedEncodings;  // required; may be empty
    friend bool operator==(const VelmoraNorvalisAudioStreamClientInfo&,
                           const VelmoraNorvalisAudioStreamClientInfo&) = default;
};

struct VelmoraNorvalisAudioStreamStartRequest {
    std::int64_t schemaVersion = 0;
    std::string recordingEpoch;
    std::optional<std::string> recordingStartedAt{};
    std::optional<VelmoraNorvalisAudioStreamStartContext> context{};
    VelmoraNorvalisAudioStreamAudioFormat audioFormat;
    std::optional<VelmoraNorvalisAudioStreamClientInfo> clientInfo{};
    std::optional<bool> httpReplay{};
    std::optional<std::string> resumeSessionID{};
    std::optional<bool> supportsInactivityContinuation{};
    std::optional<std::string> continuationOfSessionID{};
    friend bool operator==(const VelmoraNorvalisAudioStreamStartRequest&,
                           const VelmoraNorvalisAudioStreamStartRequest&) = default;
};

support::Decoded<VelmoraNorvalisAudioStreamCalendarOccurrenceReference> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamCalendarOccurrenceReference>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamStartContext> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamStartContext>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamOpusProfile> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamOpusProfile>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamAudioFormat> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamAudioFormat>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamClientInfo> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamClientInfo>, const support::JSON& value,
    const support::CodingPath& path);
support::Decoded<VelmoraNorvalisAudioStreamStartRequest> decodeJSON(
    std::type_identity<VelmoraNorvalisAudioStreamStartRequest>, const support::JSON& value,
    const support::CodingPath& path);

support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamCalendarOccurrenceReference& value);
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamStartContext& value);
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamOpusProfile& value);
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamAudioFormat& value);
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamClientInfo& value);
support::OrderedJSON encodeJSON(const VelmoraNorvalisAudioStreamStartRequest& value);

}  // namespace norvalis::app::record_stream
