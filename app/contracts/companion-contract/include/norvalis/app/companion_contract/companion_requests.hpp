#pragma once

// A companion request (one JSON-RPC 2.0 request object in one frame) and the
// parameter documents of the companion methods, on the application's side.
// The core's companion control owner decodes and answers the requests; the
// application decodes only the parameters the core hands it for
// "recording.start" and "lifecycle.quitForUpdate".
//
//   method                            parameters
//   companion.initialize              CompanionInitializeParameters
//   companion.getState                CompanionEmptyParameters
//   client.setContext                 CompanionClientContextParameters
//   recording.start                   CompanionStartParams (companion_recording.hpp)
//   recording.stop                    CompanionStopParameters
//   recording.getUploads              CompanionGetUploadsParameters
//   recording.retry                   CompanionRetryUploadParameters
//   permissions.recheck               CompanionEmptyParameters
//   permissions.request               CompanionPermissionParameters
//   permissions.openSystemSettings    CompanionPermissionParameters
//   settings.get                      CompanionAccountScopeParameters
//   settings.update                   CompanionUpdateSettingsParameters
//   home.getSnapshot                  (the core's own document)
//   lifecycle.quitForUpdate           CompanionQuitForUpdateParameters
//
// Reading (every record): an object; unknown keys ignored; a required key
// missing is keyNotFound, null valueNotFound; an optional key missing or null
// is absent; integers are integer tokens within their type (unsigned ones not
// negative); a word must be exactly one of its list. Nested documents ("meta",
// "client", "changes", "params") read by their own rules, and their failure
// fails the whole. The envelope's "id" is text only (a number fails), and
// "params" is required even where the parameters are empty. Nothing is
// checked beyond the types: "jsonrpc", the method name, fingerprints and
// epochs are the core's to judge.
//
// `CompanionEmptyParameters` reads nothing, so any value but null (which the
// envelope refuses as a missing required value) stands in for it; it writes
// an empty object.
//
// Writing: every required key, an optional one only with a value, never null,
// in the order of the structs. The core reads these documents strictly and
// takes an absent "offset" as 0.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionPermissionKind { microphone, systemAudio };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionPermissionKind> {
    using E = companion_contract::CompanionPermissionKind;
    static constexpr std::string_view typeName = "CompanionPermissionKind";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::microphone, "microphone"},
        {E::systemAudio, "systemAudio"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionQuitForUpdateReason { bootstrapRecovery };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionQuitForUpdateReason> {
    using E = companion_contract::CompanionQuitForUpdateReason;
    static constexpr std::string_view typeName = "CompanionQuitForUpdateReason";
    static constexpr std::array<std::pair<E, std::string_view>, 1> words{{
        {E::bootstrapRecovery, "bootstrap-recovery"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// Identifies a request for the core's replay detection.
struct CompanionReplayMetadata {
    std::string clientId;
    std::string ownerEpoch;
    std::uint64_t sequence = 0;
    std::uint64_t issuedAtMillis = 0;
    friend bool operator==(const CompanionReplayMetadata&, const CompanionReplayMetadata&) = default;
};

struct CompanionClientIdentity {
    std::string id;
    std::string kind;
    std::string version;
    friend bool operator==(const CompanionClientIdentity&, const CompanionClientIdentity&) = default;
};

struct CompanionInitializeParameters {
    std::int64_t protocolVersion = 0;
    CompanionClientIdentity client;
    std::vector<std::string> requestedCapabilities;  // order kept
    friend bool operator==(const CompanionInitializeParameters&, const CompanionInitializeParameters&) = default;
};

struct CompanionClientContextParameters {
    std::string vexilAppVersion;
    friend bool operator==(const CompanionClientContextParameters&, const CompanionClientContextParameters&) = default;
};

struct CompanionEmptyParameters {
    friend bool operator==(const CompanionEmptyParameters&, const CompanionEmptyParameters&) = default;
};

struct CompanionStopParameters {
    std::string expectedSessionId;
    friend bool operator==(const CompanionStopParameters&, const CompanionStopParameters&) = default;
};

struct CompanionPermissionParameters {
    CompanionPermissionKind kind = CompanionPermissionKind::microphone;
    friend bool operator==(const CompanionPermissionParameters&, const CompanionPermissionParameters&) = default;
};

struct CompanionAccountScopeParameters {
    std::string accountScopeFingerprint;
    friend bool operator==(const CompanionAccountScopeParameters&, const CompanionAccountScopeParameters&) = default;
};

struct CompanionGetUploadsParameters {
    std::string accountScopeFingerprint;
    std::optional<std::uint64_t> offset;
    friend bool operator==(const CompanionGetUploadsParameters&, const CompanionGetUploadsParameters&) = default;
};

struct CompanionRetryUploadParameters {
    std::string accountScopeFingerprint;
    std::string recordingId;
    friend bool operator==(const CompanionRetryUploadParameters&, const CompanionRetryUploadParameters&) = default;
};

// Setting values, each optional. Also the "values" of the settings state.
struct CompanionSettingsValues {
    std::optional<bool> calendarRemindersEnabled;
    std::optional<bool> meetingDetectionEnabled;
    std::optional<bool> soundEffectsEnabled;
    friend bool operator==(const CompanionSettingsValues&, const CompanionSettingsValues&) = default;
};

struct CompanionUpdateSettingsParameters {
    std::string accountScopeFingerprint;
    CompanionSettingsValues changes;  // the object is required, each member optional
    friend bool operator==(const CompanionUpdateSettingsParameters&,
                           const CompanionUpdateSettingsParameters&) = default;
};

struct CompanionQuitForUpdateParameters {
    std::string expectedOwnerEpoch;
    std::optional<CompanionQuitForUpdateReason> reason;
    friend bool operator==(const CompanionQuitForUpdateParameters&, const CompanionQuitForUpdateParameters&) = default;
};

// One request, generic over its parameters document.
template <class P>
struct CompanionRequestEnvelope {
    std::string jsonrpc;
    std::string id;
    std::string method;
    P params;
    std::optional<CompanionReplayMetadata> meta;
    friend bool operator==(const CompanionRequestEnvelope&, const CompanionRequestEnvelope&) = default;
};

support::Decoded<CompanionReplayMetadata> decodeJSON(std::type_identity<CompanionReplayMetadata>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionReplayMetadata& value);
support::Decoded<CompanionClientIdentity> decodeJSON(std::type_identity<CompanionClientIdentity>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionClientIdentity& value);
support::Decoded<CompanionInitializeParameters> decodeJSON(std::type_identity<CompanionInitializeParameters>,
                                                           const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionInitializeParameters& value);
support::Decoded<CompanionClientContextParameters> decodeJSON(std::type_identity<CompanionClientContextParameters>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionClientContextParameters& value);
support::Decoded<CompanionEmptyParameters> decodeJSON(std::type_identity<CompanionEmptyParameters>,
                                                      const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionEmptyParameters& value);
support::Decoded<CompanionStopParameters> decodeJSON(std::type_identity<CompanionStopParameters>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionStopParameters& value);
support::Decoded<CompanionPermissionParameters> decodeJSON(std::type_identity<CompanionPermissionParameters>,
                                                           const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionPermissionParameters& value);
support::Decoded<CompanionAccountScopeParameters> decodeJSON(std::type_identity<CompanionAccountScopeParameters>,
                                                             const support::JSON& value,
                                                             const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionAccountScopeParameters& value);
support::Decoded<CompanionGetUploadsParameters> decodeJSON(std::type_identity<CompanionGetUploadsParameters>,
                                                           const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionGetUploadsParameters& value);
support::Decoded<CompanionRetryUploadParameters> decodeJSON(std::type_identity<CompanionRetryUploadParameters>,
                                                            const support::JSON& value,
                                                            const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRetryUploadParameters& value);
support::Decoded<CompanionSettingsValues> decodeJSON(std::type_identity<CompanionSettingsValues>,
                                                     const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionSettingsValues& value);
support::Decoded<CompanionUpdateSettingsParameters> decodeJSON(std::type_identity<CompanionUpdateSettingsParameters>,
                                                               const support::JSON& value,
                                                               const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionUpdateSettingsParameters& value);
support::Decoded<CompanionQuitForUpdateParameters> decodeJSON(std::type_identity<CompanionQuitForUpdateParameters>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionQuitForUpdateParameters& value);

template <support::Decodable P>
support::Decoded<CompanionRequestEnvelope<P>> decodeJSON(std::type_identity<CompanionRequestEnvelope<P>>,
                                                         const support::JSON& value, const support::CodingPath& path) {
    CompanionRequestEnvelope<P> out;
    support::RecordReader in(value, path);
    in.required("jsonrpc", out.jsonrpc);
    in.required("id", out.id);
    in.required("method", out.method);
    in.required("params", out.params);
    in.lenientOptional("meta", out.meta);
    return in.finish(std::move(out));
}

template <class P>
support::OrderedJSON encodeJSON(const CompanionRequestEnvelope<P>& value) {
    support::ObjectEncoder out;
    out.encode("jsonrpc", value.jsonrpc);
    out.encode("id", value.id);
    out.encode("method", value.method);
    out.encode("params", value.params);
    out.encodeIfPresent("meta", value.meta);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
