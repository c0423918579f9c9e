/*
 * Converts client-context records between JSON and their structs, and builds the JSON object for a
 * CompanionEligibilityCache. The decoders read members through a RecordReader and settle the
 * outcome in finish(), so a caller gets either a whole value or an error. An observation decodes
 * its peer list with the peer decoder.
 */
#include "norvalis/app/core_bridge/client_context.hpp"

namespace norvalis::app::core_bridge::VelmoraNorvalisCoreBridge {

Decoded<ClientContextPeer> decodeJSON(std::type_identity<ClientContextPeer>, const JSON& value,
                                      const CodingPath& path) {
    ClientContextPeer out;
    RecordReader in(value, path);
    in.required("peerProcessId", out.peerProcessId);
    in.required("observationRevision", out.observationRevision);
    return in.finish(std::move(out));
}

OrderedJSON encodeJSON(const ClientContextPeer& value) {
    ObjectEncoder out;
    out.encode("peerProcessId", value.peerProcessId);
    out.encode("observationRevision", value.observationRevision);
    return std::move(out).finish();
}

Decoded<ClientContextObservation> decodeJSON(std::type_identity<ClientContextObservation>, const JSON& value,
                                             const CodingPath& path) {
    ClientContextObservation out;
    RecordReader in(value, path);
    // The one member here that may be missing; the others go through required().
    in.lenientOptional("vexilAppVersion", out.vexilAppVersion);
    in.required("observedVexilAppVersions", out.observedVexilAppVersions);
    in.required("observedPluginVersions", out.observedPluginVersions);
    in.required("contextCapacityExceeded", out.contextCapacityExceeded);
    in.required("retainedClientCount", out.retainedClientCount);
    in.required("observedPeers", out.observedPeers, [](const JSON& list, const CodingPath& at) {
        return decodeList<ClientContextPeer>(list, at, &decodeValue<ClientContextPeer>);
    });
    return in.finish(std::move(out));
}

Decoded<JSON> CompanionEligibilityCache::jsonObject() const {
    JSON configs = nullptr;
    // The configs are held as text and parsed here so that they nest as JSON instead of as a
    // quoted string. Absent text gives null; text that does not parse fails the whole object.
    if (dynamicConfigs) {
        auto parsed = parseJSON(*dynamicConfigs);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        configs = std::move(*parsed);
    }
    JSON out = JSON::object();
    out["platform"] = std::string(rawValue(platform));
    out["appVersion"] = appVersion;
    // A missing fingerprint is written as an explicit null, so the key is present either way.
    out["accountScopeFingerprint"] = accountScopeFingerprint ? JSON(*accountScopeFingerprint) : JSON(nullptr);
    out["dynamicConfigs"] = std::move(configs);
    out["refreshFailed"] = refreshFailed;
    return out;
}

}  // namespace norvalis::app::core_bridge::VelmoraNorvalisCoreBridge
