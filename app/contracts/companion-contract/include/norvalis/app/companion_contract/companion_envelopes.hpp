#pragma once

// The outer documents of the companion control protocol: the response to one
// request, a notification, the error object with its kind, and the parameters
// of "workspace.changed". The core's companion control owner writes every
// response and notification a client receives; the application decodes the
// owner's answer to "recording.stop", reports refusals by error kind, and
// reads an optional kind in the core's audio-source answer.
//
// Reading: an object; unknown keys ignored (a request's "method" in a
// response is skipped); a required key missing, null or of another JSON type
// fails the whole envelope, nested documents included (a bad "data"."kind"
// fails the response); "id" is text only; "result" and "error" missing or
// null are absent, and a present "result" must read as the envelope's result
// type, else the envelope fails even beside an "error"; the envelope imposes
// nothing between "result" and "error" (neither, either or both read);
// "code" is a signed 64-bit integer token; a kind or resource word must be
// exactly one of its list, so a kind added by a newer producer fails.
// "jsonrpc" and the notification's "method" are not checked.
//
// Writing: every required key, "result" and "error" only when present, never
// null. The owner writes exactly one of them; every error it writes carries
// code `companionErrorCode` and the kind's fixed message
// (`companionJsonRpcError`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionErrorKind {
    unsupportedProtocol,
    unsupportedCapability,
    invalidArguments,
    ownerChanged,
    accountChanged,
    sessionMismatch,
    recordingActive,
    recordingUnavailable,
    permissionRequired,
    permissionDenied,
    settingsUnavailable,
    updateBlocked,
    operationCancelled,
    operationAmbiguous,
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionErrorKind> {
    using E = companion_contract::CompanionErrorKind;
    static constexpr std::string_view typeName = "CompanionErrorKind";
    static constexpr std::array<std::pair<E, std::string_view>, 14> words{{
        {E::unsupportedProtocol, "unsupported-protocol"},
        {E::unsupportedCapability, "unsupported-capability"},
        {E::invalidArguments, "invalid-arguments"},
        {E::ownerChanged, "owner-changed"},
        {E::accountChanged, "account-changed"},
        {E::sessionMismatch, "session-mismatch"},
        {E::recordingActive, "recording-active"},
        {E::recordingUnavailable, "recording-unavailable"},
        {E::permissionRequired, "permission-required"},
        {E::permissionDenied, "permission-denied"},
        {E::settingsUnavailable, "settings-unavailable"},
        {E::updateBlocked, "update-blocked"},
        {E::operationCancelled, "operation-cancelled"},
        {E::operationAmbiguous, "operation-ambiguous"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// The JSON-RPC code of every error the owner writes.
inline constexpr std::int64_t companionErrorCode = -32001;

// The fixed text of a kind, for people ("Companion operation outcome is
// ambiguous"); clients decide on the kind.
std::string_view companionErrorMessage(CompanionErrorKind kind) noexcept;

struct CompanionJsonRpcErrorData {
    CompanionErrorKind kind = CompanionErrorKind::invalidArguments;
    friend bool operator==(const CompanionJsonRpcErrorData&, const CompanionJsonRpcErrorData&) = default;
};

struct CompanionJsonRpcError {
    std::int64_t code = companionErrorCode;
    std::string message;
    CompanionJsonRpcErrorData data;
    friend bool operator==(const CompanionJsonRpcError&, const CompanionJsonRpcError&) = default;
};

// The error object the owner writes for `kind`.
CompanionJsonRpcError companionJsonRpcError(CompanionErrorKind kind);

// The answer to one request, generic over its result document.
template <class R>
struct CompanionResponseEnvelope {
    std::string jsonrpc;
    std::string id;
    std::optional<R> result;
    std::optional<CompanionJsonRpcError> error;
    friend bool operator==(const CompanionResponseEnvelope&, const CompanionResponseEnvelope&) = default;
};

// A notification, generic over its parameters document. It has no "id".
template <class P>
struct CompanionNotificationEnvelope {
    std::string jsonrpc;
    std::string method;
    P params;
    friend bool operator==(const CompanionNotificationEnvelope&, const CompanionNotificationEnvelope&) = default;
};

enum class CompanionWorkspaceResource { calendar, notes };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionWorkspaceResource> {
    using E = companion_contract::CompanionWorkspaceResource;
    static constexpr std::string_view typeName = "CompanionWorkspaceResource";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::calendar, "calendar"},
        {E::notes, "notes"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// The parameters of "workspace.changed".
struct CompanionWorkspaceChanged {
    CompanionWorkspaceResource resource = CompanionWorkspaceResource::calendar;
    std::string accountScopeFingerprint;  // its form is not checked
    friend bool operator==(const CompanionWorkspaceChanged&, const CompanionWorkspaceChanged&) = default;
};

support::Decoded<CompanionJsonRpcErrorData> decodeJSON(std::type_identity<CompanionJsonRpcErrorData>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionJsonRpcErrorData& value);
support::Decoded<CompanionJsonRpcError> decodeJSON(std::type_identity<CompanionJsonRpcError>,
                                                   const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionJsonRpcError& value);
support::Decoded<CompanionWorkspaceChanged> decodeJSON(std::type_identity<CompanionWorkspaceChanged>,
                                                       const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionWorkspaceChanged& value);

template <support::Decodable R>
support::Decoded<CompanionResponseEnvelope<R>> decodeJSON(std::type_identity<CompanionResponseEnvelope<R>>,
                                                          const support::JSON& value, const support::CodingPath& path) {
    CompanionResponseEnvelope<R> out;
    support::RecordReader in(value, path);
    in.required("jsonrpc", out.jsonrpc);
    in.required("id", out.id);
    in.lenientOptional("result", out.result);
    in.lenientOptional("error", out.error);
    return in.finish(std::move(out));
}

template <class R>
support::OrderedJSON encodeJSON(const CompanionResponseEnvelope<R>& value) {
    support::ObjectEncoder out;
    out.encode("jsonrpc", value.jsonrpc);
    out.encode("id", value.id);
    out.encodeIfPresent("result", value.result);
    out.encodeIfPresent("error", value.error);
    return std::move(out).finish();
}

template <support::Decodable P>
support::Decoded<CompanionNotificationEnvelope<P>> decodeJSON(std::type_identity<CompanionNotificationEnvelope<P>>,
                                                              const support::JSON& value,
                                                              const support::CodingPath& path) {
    CompanionNotificationEnvelope<P> out;
    support::RecordReader in(value, path);
    in.required("jsonrpc", out.jsonrpc);
    in.required("method", out.method);
    in.required("params", out.params);
    return in.finish(std::move(out));
}

template <class P>
support::OrderedJSON encodeJSON(const CompanionNotificationEnvelope<P>& value) {
    support::ObjectEncoder out;
    out.encode("jsonrpc", value.jsonrpc);
    out.encode("method", value.method);
    out.encode("params", value.params);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
