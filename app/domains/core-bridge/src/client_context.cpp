/*
 * Converts client context records between JSON and their C++ structs, and renders an eligibility
 * cache as a JSON object. Decoding an observation passes its peer list to the list decoder, which
 * applies the peer decoder to the entries. Failures come back as values, so a caller has to test
 * the result before using it.
 */
#include "norvalis/app/core_bridge/client_context.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using support::decodeJSON;
using support::encodeJSON;
using support::rawValue;

support::Decoded<ClientContextPeer> decodeJSON(std::type_identity<ClientContextPeer>, const support::JSON& value,
                                               const support::CodingPath& path) {
    ClientContextPeer out;
    support::RecordReader in(value, path);
    in.required("peerProcessId", out.peerProcessId);
    in.required("observationRevision", out.observationRevision);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const ClientContextPeer& value) {
    support::ObjectEncoder out;
    out.encode("peerProcessId", value.peerProcessId);
    out.encode("observationRevision", value.observationRevision);
    return std::move(out).finish();
}

support::Decoded<ClientContextObservation> decodeJSON(std::type_identity<ClientContextObservation>,
                                                      const support::JSON& value, const support::CodingPath& path) {
    ClientContextObservation out;
    support::RecordReader in(value, path);
    // The one member read as optional; the five that follow are required.
    in.lenientOptional("vexilAppVersion", out.vexilAppVersion);
    in.required("observedVexilAppVersions", out.observedVexilAppVersions);
    in.required("observedPluginVersions", out.observedPluginVersions);
    in.required("contextCapacityExceeded", out.contextCapacityExceeded);
    in.required("retainedClientCount", out.retainedClientCount);
    in.required("observedPeers", out.observedPeers, [](const support::JSON& list, const support::CodingPath& at) {
        return support::decodeList<ClientContextPeer>(list, at, &support::decodeValue<ClientContextPeer>);
    });
    return in.finish(std::move(out));
}

support::Decoded<support::JSON> CompanionEligibilityCache::jsonObject() const {
    // Without configs the member is still written, as null, so the object has the same five keys
    // in every case.
    support::JSON configs = nullptr;
    if (dynamicConfigs) {
        // The configs are held as JSON text and parsed here so that they nest as a value. Inserted
        // unparsed, {"a":1} would become one quoted string. Text that does not parse fails the
        // whole call.
        auto parsed = support::parseJSON(*dynamicConfigs);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        configs = std::move(*parsed);
    }
    support::JSON out = support::JSON::object();
    out["platform"] = std::string(rawValue(platform));
    out["appVersion"] = appVersion;
    out["accountScopeFingerprint"] =
        accountScopeFingerprint ? support::JSON(*accountScopeFingerprint) : support::JSON(nullptr);
    out["dynamicConfigs"] = std::move(configs);
    out["refreshFailed"] = refreshFailed;
    return out;
}

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
