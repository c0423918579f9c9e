/*
 * Supplies the companion error texts, builds JSON-RPC error objects from an error kind, and
 * converts those errors and the workspace-changed record to and from JSON. An error starts as a
 * CompanionErrorKind, companionJsonRpcError turns it into a code, message and data, and the
 * encoders write it out with the kind nested under data. The decoders rebuild the same structure
 * but do not compare the message with the kind.
 */
#include "norvalis/app/companion_contract/companion_envelopes.hpp"

namespace norvalis::app::companion_contract {

using support::decodeJSON;
using support::encodeJSON;

// The returned view points at string literals, which live as long as the program, so callers may
// keep it without copying.
std::string_view companionErrorMessage(CompanionErrorKind kind) noexcept {
    // There is no default label, which lets compilers that check enum switches point out a newly
    // added kind that has no text yet.
    switch (kind) {
        case CompanionErrorKind::unsupportedProtocol: return "Companion protocol is unsupported";
        case CompanionErrorKind::unsupportedCapability: return "Companion capability is unavailable";
        case CompanionErrorKind::invalidArguments: return "Companion request arguments are invalid";
        case CompanionErrorKind::ownerChanged: return "Companion owner changed";
        case CompanionErrorKind::accountChanged: return "Companion account changed";
        case CompanionErrorKind::sessionMismatch: return "Recording session changed";
        case CompanionErrorKind::recordingActive: return "Recording is already active";
        case CompanionErrorKind::recordingUnavailable: return "Recording is unavailable";
        case CompanionErrorKind::permissionRequired: return "Recording permission is required";
        case CompanionErrorKind::permissionDenied: return "Recording permission was denied";
        case CompanionErrorKind::settingsUnavailable: return "Companion settings are unavailable";
        case CompanionErrorKind::updateBlocked: return "Companion update is blocked";
        case CompanionErrorKind::operationCancelled: return "Companion operation was cancelled";
        case CompanionErrorKind::operationAmbiguous: return "Companion operation outcome is ambiguous";
    }
    // Reached when kind holds a value outside the listed cases, for instance one cast from an
    // integer; the result is then an empty view.
    return {};
}

CompanionJsonRpcError companionJsonRpcError(CompanionErrorKind kind) {
    // The same code is used for whatever kind is passed, so a receiver has to tell errors apart by
    // data.kind. For ownerChanged the result holds companionErrorCode, "Companion owner changed"
    // and {ownerChanged}. The braces fill the members by position, so reordering them in the
    // struct would break this line.
    return {companionErrorCode, std::string(companionErrorMessage(kind)), {kind}};
}

support::Decoded<CompanionJsonRpcErrorData> decodeJSON(std::type_identity<CompanionJsonRpcErrorData>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    CompanionJsonRpcErrorData out;
    support::RecordReader in(value, path);
    in.required("kind", out.kind);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionJsonRpcErrorData& value) {
    support::ObjectEncoder out;
    out.encode("kind", value.kind);
    return std::move(out).finish();
}

support::Decoded<CompanionJsonRpcError> decodeJSON(std::type_identity<CompanionJsonRpcError>,
                                                   const support::JSON& value, const support::CodingPath& path) {
    CompanionJsonRpcError out;
    support::RecordReader in(value, path);
    in.required("code", out.code);
    in.required("message", out.message);
    // The kind sits one level down, as in {"code": ..., "message": ..., "data": {"kind": ...}},
    // and an error object without data does not meet the required fields.
    in.required("data", out.data);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionJsonRpcError& value) {
    support::ObjectEncoder out;
    out.encode("code", value.code);
    out.encode("message", value.message);
    out.encode("data", value.data);
    return std::move(out).finish();
}

support::Decoded<CompanionWorkspaceChanged> decodeJSON(std::type_identity<CompanionWorkspaceChanged>,
                                                       const support::JSON& value, const support::CodingPath& path) {
    CompanionWorkspaceChanged out;
    support::RecordReader in(value, path);
    in.required("resource", out.resource);
    in.required("accountScopeFingerprint", out.accountScopeFingerprint);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const CompanionWorkspaceChanged& value) {
    support::ObjectEncoder out;
    out.encode("resource", value.resource);
    out.encode("accountScopeFingerprint", value.accountScopeFingerprint);
    return std::move(out).finish();
}

}  // namespace norvalis::app::companion_contract
