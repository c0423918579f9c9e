#pragma once

// The recording status document: the envelope `RecordingStatusResponse`
// around the state proper, `RecordingState`, and the whole-document read.
//
// Members are read by the rules of recording_status_contract.hpp in declared
// order; every integer member here is a positive bounded integer (1 ... 2^53
// - 1). No relation between members is enforced: "ok" with an "error" text,
// or "recording" with canStart, read fine. The schema version is accepted as
// any positive bounded integer at either level; turning it into a
// compatibility is recording_status_contract::schemaCompatibility, after reading.
//
// recording_status_contract::decodeStatusResponse reads the bytes of one
// document in three steps:
//   1. the generic parse (a lone scalar at the top level is the parser's error);
//   2. on a top-level object, requireExactInteger on, in order: "schemaVersion"
//      (min 1), "companionPid" (1), then inside an object "state": its
//      "schemaVersion" (1); inside an object "upload": "pendingCount" (0), and
//      when "queue" is an object whose "items" is an array of objects only, each
//      item's "audioDurationMs" (0) then "audioBytes" (0); then inside an
//      object "bridge": "protocolVersion" (1). A container of another type is
//      skipped here and judged by step 3;
//   3. the typed read (a top-level array fails there as a type mismatch).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/recording_contract/recording_status_records.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::recording_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

struct RecordingBridge {
    std::optional<std::int64_t> protocolVersion;
    friend bool operator==(const RecordingBridge&, const RecordingBridge&) = default;
};

struct RecordingState {
    std::optional<std::int64_t> schemaVersion;
    RecordingNativeStatus status = RecordingNativeStatus::unknown;
    std::optional<std::vector<std::string>> capabilities;
    std::optional<std::string> meetingId;  // lenient
    std::optional<std::string> sessionId;  // lenient
    std::optional<std::string> startedAt;  // lenient
    std::optional<std::string> message;
    std::optional<bool> lastCaptureFailed;
    bool canStart = false;
    bool canStop = false;
    std::optional<bool> canPause;
    std::optional<bool> canResume;
    std::optional<bool> admissionFenced;
    std::optional<bool> handoffQuiescent;
    std::optional<RecordingPermissions> permissions;
    std::optional<RecordingPermissions> permissionPresentation;
    std::optional<RecordingDetails> recording;
    std::optional<RecordingUpload> upload;
    std::optional<RecordingStartup> startup;
    std::optional<RecordingRecovery> recovery;
    std::optional<RecordingHeadless> headless;
    std::optional<RecordingBridge> bridge;
    friend bool operator==(const RecordingState&, const RecordingState&) = default;
};

struct RecordingStatusResponse {
    std::optional<std::int64_t> schemaVersion;
    bool ok = false;
    RecordingState state;
    std::optional<std::string> error;  // lenient
    std::optional<std::string> code;   // lenient
    std::optional<RecordingJSONObject> runtime;
    std::optional<RecordingJSONObject> companion;
    std::optional<std::int64_t> companionPid;
    friend bool operator==(const RecordingStatusResponse&, const RecordingStatusResponse&) = default;
};

support::Decoded<RecordingBridge> decodeJSON(std::type_identity<RecordingBridge>, const support::JSON& value,
                                             const support::CodingPath& path);
support::OrderedJSON encodeJSON(const RecordingBridge& value);
support::Decoded<RecordingState> decodeJSON(std::type_identity<RecordingState>, const support::JSON& value,
                                            const support::CodingPath& path);
support::OrderedJSON encodeJSON(const RecordingState& value);
support::Decoded<RecordingStatusResponse> decodeJSON(std::type_identity<RecordingStatusResponse>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const RecordingStatusResponse& value);

namespace recording_status_contract {

// The whole-document read described above; the first error met.
support::Decoded<RecordingStatusResponse> decodeStatusResponse(std::string_view bytes);

}  // namespace recording_status_contract

}  // namespace norvalis::app::recording_contract
