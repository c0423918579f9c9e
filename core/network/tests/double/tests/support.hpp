#pragma once

// Inputs and readers the double's tests share: frames made by the client's own
// encoder, start documents, and raw WebSocket framing for the tests that look
// at the bytes the double writes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace norvalis::network::hosted_double::testing {

inline constexpr std::string_view kEpoch = "epoch-1";
inline constexpr std::string_view kMeetingsSessions = "/backend-api/meetings/stream/v2/sessions";
inline constexpr std::string_view kRecordSessions = "/backend-api/record/stream/v2/sessions";

// One pcm_s16le frame per lane code in `lanes`, each `samples` long, the
// lanes' sequences and sample cursors continuing from `from`.
std::vector<std::string> pcm_frames(std::string_view epoch, const std::vector<std::uint8_t>& lanes, Cursors from = {},
                                    std::uint64_t samples = 480);
std::string concat(const std::vector<std::string>& frames);
Cursors cursors(std::uint64_t mic_sequence, std::uint64_t mic_samples, std::uint64_t sys_sequence,
                std::uint64_t sys_samples);
Cursors read_cursors(const nlohmann::json& j);

std::string start_body(std::string_view epoch, bool http_replay = false, std::string_view resume_session_id = {});
std::vector<Header> start_headers(std::string_view idempotency_key);
std::vector<Header> with(std::vector<Header> headers, std::vector<Header> more);
std::string session_path(std::string_view session_id, std::string_view leaf, bool meetings = false);

// Raw WebSocket bytes: a masked client frame, and the frames of what the double wrote.
std::string client_frame(std::uint8_t opcode, std::string_view payload);
struct ServerFrame {
    std::uint8_t opcode = 0;
    std::string payload;
};
// The complete frames at the start of `bytes`; `rest` gets the bytes of a frame cut short.
std::vector<ServerFrame> server_frames(std::string_view bytes, std::size_t* rest = nullptr);
std::string raw_upgrade_request(std::string_view target, std::string_view key = "dGhlIHNhbXBsZSBub25jZQ==");
// The accept value of the key above.
inline constexpr std::string_view kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

}  // namespace norvalis::network::hosted_double::testing
