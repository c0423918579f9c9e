/*
 * Turns the bytes of a recording status response into typed values and writes such values back as
 * ordered JSON. decodeStatusResponse is the entry point for bytes: it parses them, checks selected
 * integers in the raw JSON, then hands the same JSON to the typed decoders, which nest from
 * response to state to bridge. Decoders and encoders come in pairs that use the same keys, so a
 * key added to one side belongs in the other as well.
 */
#include "norvalis/app/recording_contract/recording_status_document.hpp"

namespace norvalis::app::recording_contract {

using support::decodeJSON;
using support::encodeJSON;

// The type_identity argument carries no data. It picks the overload, because C++ cannot overload
// on the return type alone.
support::Decoded<RecordingBridge> decodeJSON(std::type_identity<RecordingBridge>, const support::JSON& value,
                                             const support::CodingPath& path) {
    RecordingBridge out;
    support::RecordReader in(value, path);
    in.strictOptional("protocolVersion", out.protocolVersion, positiveBoundedInteger);
    // The reads above return nothing that is looked at here, so a failed read can reach the caller
    // only through finish.
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingBridge& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("protocolVersion", value.protocolVersion);
    return std::move(out).finish();
}

support::Decoded<RecordingState> decodeJSON(std::type_identity<RecordingState>, const support::JSON& value,
                                            const support::CodingPath& path) {
    RecordingState out;
    support::RecordReader in(value, path);
    in.strictOptional("schemaVersion", out.schemaVersion, positiveBoundedInteger);
    // status, canStart and canStop go through the required read, and the encoder below writes the
    // same three unconditionally. Change a key's optionality on both sides together.
    in.required("status", out.status);
    in.strictOptional("capabilities", out.capabilities, capabilityList);
    // Leniency is chosen per key: these three are lenient while message, just below, is strict.
    // Regrouping the calls can change what input is accepted.
    in.lenientOptional("meetingId", out.meetingId);
    in.lenientOptional("sessionId", out.sessionId);
    in.lenientOptional("startedAt", out.startedAt);
    in.strictOptional("message", out.message);
    in.strictOptional("lastCaptureFailed", out.lastCaptureFailed);
    in.required("canStart", out.canStart);
    in.required("canStop", out.canStop);
    in.strictOptional("canPause", out.canPause);
    in.strictOptional("canResume", out.canResume);
    in.strictOptional("admissionFenced", out.admissionFenced);
    in.strictOptional("handoffQuiescent", out.handoffQuiescent);
    in.strictOptional("permissions", out.permissions);
    in.strictOptional("permissionPresentation", out.permissionPresentation);
    in.strictOptional("recording", out.recording);
    in.strictOptional("upload", out.upload);
    in.strictOptional("startup", out.startup);
    in.strictOptional("recovery", out.recovery);
    in.strictOptional("headless", out.headless);
    in.strictOptional("bridge", out.bridge);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingState& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("schemaVersion", value.schemaVersion);
    out.encode("status", value.status);
    out.encodeIfPresent("capabilities", value.capabilities);
    out.encodeIfPresent("meetingId", value.meetingId);
    out.encodeIfPresent("sessionId", value.sessionId);
    out.encodeIfPresent("startedAt", value.startedAt);
    out.encodeIfPresent("message", value.message);
    out.encodeIfPresent("lastCaptureFailed", value.lastCaptureFailed);
    out.encode("canStart", value.canStart);
    out.encode("canStop", value.canStop);
    out.encodeIfPresent("canPause", value.canPause);
    out.encodeIfPresent("canResume", value.canResume);
    out.encodeIfPresent("admissionFenced", value.admissionFenced);
    out.encodeIfPresent("handoffQuiescent", value.handoffQuiescent);
    out.encodeIfPresent("permissions", value.permissions);
    out.encodeIfPresent("permissionPresentation", value.permissionPresentation);
    out.encodeIfPresent("recording", value.recording);
    out.encodeIfPresent("upload", value.upload);
    out.encodeIfPresent("startup", value.startup);
    out.encodeIfPresent("recovery", value.recovery);
    out.encodeIfPresent("headless", value.headless);
    out.encodeIfPresent("bridge", value.bridge);
    return std::move(out).finish();
}

support::Decoded<RecordingStatusResponse> decodeJSON(std::type_identity<RecordingStatusResponse>,
                                                     const support::JSON& value, const support::CodingPath& path) {
    RecordingStatusResponse out;
    support::RecordReader in(value, path);
    in.strictOptional("schemaVersion", out.schemaVersion, positiveBoundedInteger);
    in.required("ok", out.ok);
    in.required("state", out.state);
    in.lenientOptional("error", out.error);
    in.lenientOptional("code", out.code);
    in.strictOptional("runtime", out.runtime);
    in.strictOptional("companion", out.companion);
    // The same positive check as for schemaVersion; precheck has already looked at this key in the
    // raw JSON.
    in.strictOptional("companionPid", out.companionPid, positiveBoundedInteger);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingStatusResponse& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("schemaVersion", value.schemaVersion);
    out.encode("ok", value.ok);
    out.encode("state", value.state);
    out.encodeIfPresent("error", value.error);
    out.encodeIfPresent("code", value.code);
    out.encodeIfPresent("runtime", value.runtime);
    out.encodeIfPresent("companion", value.companion);
    out.encodeIfPresent("companionPid", value.companionPid);
    return std::move(out).finish();
}

namespace recording_status_contract {

namespace {

// The member of `object` under `key` when it is an object; nothing otherwise.
const support::JSON* objectMember(const support::JSON& object, std::string_view key) {
    auto it = object.find(key);
    // The end test must come before the dereference. The returned pointer refers into the parsed
    // document, so it is usable only while that document lives and stays unmodified.
    return it != object.end() && it->is_object() ? &*it : nullptr;
}

support::Decoded<void> precheckUpload(const support::JSON& upload) {
    if (auto ok = requireExactInteger(upload, "pendingCount", 0); !ok) return ok;
    const support::JSON* queue = objectMember(upload, "queue");
    // An absent or wrongly shaped queue counts as success here, which leaves the verdict to the
    // typed decoder that runs afterwards.
    if (!queue) return {};
    auto items = queue->find("items");
    if (items == queue->end() || !items->is_array()) return {};
    // One element that is not an object leaves every item to the typed read.
    for (const auto& item : *items) {
        // A separate pass is needed so that no item is checked before all are known to be objects.
        // With items [{...}, 7], the 7 ends the precheck successfully, even if the first item
        // holds a bad audioBytes.
        if (!item.is_object()) return {};
    }
    for (const auto& item : *items) {
        // The first failure wins: item order first, then duration before bytes within an item.
        if (auto ok = requireExactInteger(item, "audioDurationMs", 0); !ok) return ok;
        if (auto ok = requireExactInteger(item, "audioBytes", 0); !ok) return ok;
    }
    return {};
}

// The order of checks decides which error is reported when several integers are bad: document,
// then state, then upload, then bridge. Callers must pass an object; decodeStatusResponse tests
// for that first.
support::Decoded<void> precheck(const support::JSON& document) {
    if (auto ok = requireExactInteger(document, "schemaVersion", 1); !ok) return ok;
    if (auto ok = requireExactInteger(document, "companionPid", 1); !ok) return ok;
    const support::JSON* state = objectMember(document, "state");
    if (!state) return {};
    if (auto ok = requireExactInteger(*state, "schemaVersion", 1); !ok) return ok;
    if (const support::JSON* upload = objectMember(*state, "upload")) {
        if (auto ok = precheckUpload(*upload); !ok) return ok;
    }
    if (const support::JSON* bridge = objectMember(*state, "bridge")) {
        if (auto ok = requireExactInteger(*bridge, "protocolVersion", 1); !ok) return ok;
    }
    return {};
}

}  // namespace

support::Decoded<RecordingStatusResponse> decodeStatusResponse(std::string_view bytes) {
    auto document = support::parseJSON(bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    // Any other JSON root skips the precheck and goes straight to the typed decoder, which then
    // decides the result.
    if (document->is_object()) {
        // The error is moved into a new unexpected because the precheck result carries no value
        // type and cannot be returned as a response.
        if (auto ok = precheck(*document); !ok) return std::unexpected(std::move(ok.error()));
    }
    return support::decodeValue<RecordingStatusResponse>(*document);
}

}  // namespace recording_status_contract

}  // namespace norvalis::app::recording_contract
