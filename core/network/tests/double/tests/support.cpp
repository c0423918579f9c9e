/*
 * Builds the requests and audio the tests send, and turns the double's answers back into values
 * they can compare. Cursors link the two directions: pcm_frames advances a pair of them while
 * encoding, and read_cursors rebuilds the same type from JSON. client_frame and server_frames are
 * the two halves of raw WebSocket framing, one writing masked frames and the other reading
 * unmasked ones.
 */
#include "support.hpp"

#include <stdexcept>

#include "norvalis/network/record_stream_frame.hpp"

namespace norvalis::network::hosted_double::testing {

namespace contract = norvalis::network::record_audio_streaming_contract;

// The cursors come in by value, so the caller's copy doesn't move. Lanes {1, 2, 1} from zero give
// sequences 0, 0 and 1, since each lane counts on its own; a code other than 1 uses the system
// cursor.
std::vector<std::string> pcm_frames(std::string_view epoch, const std::vector<std::uint8_t>& lanes, Cursors from,
                                    std::uint64_t samples) {
    std::vector<std::string> frames;
    for (std::uint8_t lane : lanes) {
        LaneCursor& cursor = lane == 1 ? from.microphone : from.system;
        contract::AudioChunk chunk;
        // Two bytes per sample, filled with a value that differs between neighbouring frames:
        // microphone sequence 2 gives 2 * 7 + 1 = 15.
        chunk.payload.assign(2 * samples, static_cast<std::uint8_t>(cursor.next_sequence * 7 + lane));
        chunk.sample_count = samples;
        chunk.generation = 1;
        chunk.lane = lane;
        chunk.encoding = 1;
        auto frame = contract::encode_frame_v2(epoch, chunk, cursor.next_sequence, cursor.sample_cursor);
        if (!frame) throw std::runtime_error("frame");
        frames.emplace_back(frame->begin(), frame->end());
        cursor = {cursor.next_sequence + 1, cursor.sample_cursor + samples};
    }
    return frames;
}

std::string concat(const std::vector<std::string>& frames) {
    std::string all;
    for (const auto& f : frames) all += f;
    return all;
}

Cursors cursors(std::uint64_t mic_sequence, std::uint64_t mic_samples, std::uint64_t sys_sequence,
                std::uint64_t sys_samples) {
    return {{mic_sequence, mic_samples}, {sys_sequence, sys_samples}};
}

// A missing key makes at() throw, so an incomplete answer can't pass as zero cursors.
Cursors read_cursors(const nlohmann::json& j) {
    return cursors(j.at("microphone").at("next_sequence"), j.at("microphone").at("sample_cursor"),
                   j.at("system").at("next_sequence"), j.at("system").at("sample_cursor"));
}

std::string start_body(std::string_view epoch, bool http_replay, std::string_view resume_session_id) {
    nlohmann::ordered_json j;
    j["schema_version"] = 2;
    j["recording_epoch"] = epoch;
    j["audio_format"] = {{"encoding", "opus"},
                         {"sample_rate_hz", 24000},
                         {"channels", 1},
                         {"opus", {{"framing", "mop1"}, {"target_bitrate_bps", 16000}, {"frame_duration_ms", 20}}}};
    // Both optional keys are left out when unused, not sent as false or as an empty string.
    if (http_replay) j["http_replay"] = true;
    if (!resume_session_id.empty()) j["resume_session_id"] = resume_session_id;
    return j.dump();
}

std::vector<Header> start_headers(std::string_view idempotency_key) {
    return {{"Authorization", "Bearer " + std::string(kBearerToken)},
            {"Cache-Control", "no-store, max-age=0"},
            {"Velmora-Account-Id", std::string(kAccountId)},
            {"Content-Type", "application/json"},
            {"Idempotency-Key", std::string(idempotency_key)}};
}

// Appends without replacing, so a name already present ends up in the list twice.
std::vector<Header> with(std::vector<Header> headers, std::vector<Header> more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

std::string session_path(std::string_view session_id, std::string_view leaf, bool meetings) {
    return std::string(meetings ? kMeetingsSessions : kRecordSessions) + "/" + std::string(session_id) + "/" +
           std::string(leaf);
}

std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    // Lengths up to 125 fit in the second byte; 126 and 127 announce a two-byte or eight-byte
    // length, high byte first. A payload of 300 bytes gives 0xFE, 0x01, 0x2C.
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65'536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size());
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(payload.size() >> shift);
    }
    // WebSocket clients must mask their payload. A fixed mask keeps the bytes repeatable.
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

std::vector<ServerFrame> server_frames(std::string_view bytes, std::size_t* rest) {
    std::vector<ServerFrame> frames;
    std::size_t at = 0;
    // Without the unsigned cast, bytes from 0x80 up could turn negative and spoil the length
    // arithmetic.
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    while (at < bytes.size()) {
        if (bytes.size() - at < 2) break;
        std::uint64_t length = byte(at + 1) & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (bytes.size() - at < 4) break;
            length = (std::uint64_t{byte(at + 2)} << 8) | byte(at + 3);
            header = 4;
        } else if (length == 127) {
            if (bytes.size() - at < 10) break;
            length = 0;
            for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | byte(at + 2 + i);
            header = 10;
        }
        // Subtracting keeps a huge 64-bit length from wrapping the sum. The checks above ensure
        // that the header itself is present.
        if (bytes.size() - at - header < length) break;
        frames.push_back({static_cast<std::uint8_t>(byte(at) & 0x0f), std::string(bytes.substr(at + header, length))});
        at += header + length;
    }
    if (rest != nullptr) *rest = bytes.size() - at;
    return frames;
}

// The bearer token travels in the subprotocol header, as there is no Authorization line.
std::string raw_upgrade_request(std::string_view target, std::string_view key) {
    return "GET " + std::string(target) +
           " HTTP/1.1\r\n"
           "Host: localhost\r\n"
           "Upgrade: websocket\r\n"
           "Connection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: " +
           std::string(key) +
           "\r\n"
           "Sec-WebSocket-Protocol: tavlin-bearer." +
           std::string(kBearerToken) +
           "\r\n"
           "x-record-stream-ack-mode: accepted-durable-v1\r\n"
           "\r\n";
}

}  // namespace norvalis::network::hosted_double::testing
