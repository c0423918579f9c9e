#pragma once

// What every companion document shares: the identifier rules of the
// protocol and reading a document out of a companion JSON value.
//
// Documents are bound to the typed decoders of core-support (a
// `json_decoder` function found next to each type); `read_document<T>` reads
// one from a JSON value as the control frames deliver it (nlohmann::json,
// keys unique and in ascending byte order). A failure names the offending
// key, word or value; nothing is repaired or defaulted beyond what each
// document's rules say. Writers return JSON values, which keep keys in
// ascending byte order whatever order a document's table lists them in.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

// The largest integer a count crossing the companion boundary may hold (2^53 − 1).
inline constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// A token: 8 to 128 bytes, each an ASCII letter, an ASCII digit, "-" or "_".
// Request ids, client ids, owner epochs, session ids and hand-off ids.
bool is_token(std::string_view text) noexcept;

// "recording-" followed by exactly 64 characters of 0-9 and a-f (74 bytes).
bool is_recording_id(std::string_view text) noexcept;

// An account-scope fingerprint: exactly 64 characters of 0-9 and a-f.
bool is_account_scope_fingerprint(std::string_view text) noexcept;

// Reads a T from a companion JSON value under T's own reading rules.
template <class T>
support::DecodeResult<T> read_document(const nlohmann::json& value) {
    return support::decode_json_value<T>(value);
}

}  // namespace norvalis::domain::companion_control_v2_session
