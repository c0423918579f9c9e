#pragma once

// Tokens for the fake Vexil tool's scenarios, shared by every module whose
// tests run the credential source over it. A token has the three dot-joined
// base64url parts of a signed token; the credential source reads only the
// payload (subject, expiry in seconds, and the account id under the claims
// key), so the header and signature are fixed texts.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvalis::auth::fake_vexil {

// base64url without padding.
inline std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// A token whose payload is the given text.
inline std::string token_with_payload(std::string_view payload) {
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(payload) + "." + base64url("signature-bytes");
}

// A token for `subject` with `account_id` under `claims_key`, expiring at
// `exp_seconds` since 1970.
inline std::string token_for(std::string_view subject, std::string_view claims_key, std::string_view account_id,
                             std::uint64_t exp_seconds) {
    nlohmann::json payload = nlohmann::json::object();
    payload["sub"] = subject;
    payload["exp"] = exp_seconds;
    payload[std::string(claims_key)]["velmora_account_id"] = account_id;
    return token_with_payload(payload.dump());
}

}  // namespace norvalis::auth::fake_vexil
