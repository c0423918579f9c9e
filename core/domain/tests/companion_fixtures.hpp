#pragma once

// Small companion-protocol fixtures shared by the session, projection,
// result and replay tests: one owner offer, its sessions, requests built
// the way a companion sends them, and the idle native facts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_protocol.hpp"
#include "norvalis/domain/companion_session.hpp"
#include "norvalis/support/json.hpp"

namespace fixtures {

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;

inline constexpr std::uint64_t kNow = 1700000000000;
inline constexpr const char* kEpoch = "epoch-0001";
inline constexpr const char* kClient = "client-0001";
inline constexpr const char* kRequestId = "req-00000001";

inline json parse(std::string_view text) {
    auto value = norvalis::support::parse_json(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : json();
}

inline std::string compact(const json& value) { return *norvalis::support::dump_compact(value); }

inline std::string hex64(char digit = 'a') { return std::string(64, digit); }

// Every capability of the vocabulary, in its order.
inline session::CompanionCapabilities all_capabilities() {
    session::CompanionCapabilities out;
    for (std::size_t i = 0; i < session::kCapabilityCount; ++i) {
        out.push_back(static_cast<session::CompanionCapability>(i));
    }
    return out;
}

inline session::CompanionCapabilities without(session::CompanionCapabilities capabilities,
                                              std::vector<session::CompanionCapability> removed) {
    std::erase_if(capabilities, [&](auto c) { return session::has_capability(removed, c); });
    return capabilities;
}

inline session::CompanionControlOffer offer(session::CompanionCapabilities capabilities = all_capabilities()) {
    return {kEpoch, "1.0.0", std::move(capabilities)};
}

inline session::CompanionSession negotiated(session::CompanionCapabilities capabilities = all_capabilities()) {
    session::CompanionSession s;
    s.capabilities = std::move(capabilities);
    s.client_id = kClient;
    s.client_version = "1.2.3";
    s.state = session::SessionState::Negotiated;
    return s;
}

inline json meta(std::uint64_t sequence = 1, std::uint64_t issued_at = kNow, const char* client = kClient) {
    return {{"clientId", client}, {"ownerEpoch", kEpoch}, {"sequence", sequence}, {"issuedAtMillis", issued_at}};
}

// A request of `method` with its "meta" (none for "companion.initialize").
inline json request(std::string_view method, json params = json::object(), std::uint64_t sequence = 1,
                    std::uint64_t issued_at = kNow, const char* id = kRequestId) {
    json out = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}, {"params", std::move(params)}};
    if (method != "companion.initialize") out["meta"] = meta(sequence, issued_at);
    return out;
}

inline json initialize_params(json requested) {
    return {{"protocolVersion", 2},
            {"client", {{"id", kClient}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
            {"requestedCapabilities", std::move(requested)}};
}

// Revision 1, "idle", both permissions granted, the owner ready, no fence.
// An accepted quitForUpdate answer.
inline json accepted_quit() {
    return {{"disposition", "accepted"},
            {"handoffId", "handoff-0001"},
            {"ownerEpoch", kEpoch},
            {"captureAdmissionFenced", true}};
}

inline json idle_facts() {
    return {{"revision", 1},      {"status", "idle"},     {"microphone", "granted"}, {"systemAudio", "granted"},
            {"ownerReady", true}, {"updateFenced", false}};
}

// The state a companion with every capability sees for `idle_facts()`.
inline constexpr const char* kIdleState =
    R"({"accountScopeFingerprint":null,"lifecycle":{"replacement":{"allowed":true,"blockedReason":null}},)"
    R"("recording":{"controls":{"start":{"disabledReason":null,"enabled":true},"stop":{"enabled":false}},)"
    R"("notice":null,"permissions":{"microphone":{"canRequest":false,"status":"granted"},)"
    R"("systemAudio":{"canRequest":false,"status":"granted"}},"phase":"idle","session":null},"revision":1})";

// Parses `message` with a negotiated session and expects an admitted request.
inline session::ParsedRequest parsed(const json& message, std::uint64_t now = kNow) {
    auto outcome = session::parse_message(offer(), negotiated(), message, now);
    auto* request = std::get_if<session::ParsedRequest>(&outcome);
    EXPECT_NE(request, nullptr) << compact(message);
    return request ? *request : session::ParsedRequest{};
}

}  // namespace fixtures
