#pragma once

// Frames of the companion control socket and the strict JSON they carry.
//
// A frame is a 4-byte unsigned little-endian body length (1 to 1048576)
// followed by that many bytes: one JSON-RPC 2.0 message as UTF-8 JSON text.
// There is no other header, trailer or separator; frames follow one another
// directly, in both directions.
//
// A body is read strictly: valid UTF-8, exactly one JSON value (white space
// around it allowed), no repeated object key at any depth, finite numbers
// only, at most 127 nested levels (the outermost value is the first). The
// value is an `nlohmann::json`, whose objects keep their keys in ascending
// byte order; that is also the order in which a message is written.
//
// `check_message` is the JSON-RPC 2.0 shape check that guards both
// directions: nothing that fails it is ever returned by the decoder or framed
// by the encoder. It never looks inside "params", "meta" or "result".
//
// A decoder belongs to one connection and is fed one push at a time. Its first
// failure poisons it for good: every later push answers `Poisoned`, and the
// connection is expected to be closed by its owner. A failing push returns the
// error alone, never the messages completed earlier in the same push; messages
// returned by earlier pushes stand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvalis::domain::recording_control_stream_framing {

// The largest body of a frame, and so of one message's compact text.
inline constexpr std::size_t kMaxFrameBody = 1048576;
inline constexpr std::size_t kFrameHeaderSize = 4;
// Nesting bound of a message, the message object counting as the first level.
inline constexpr std::size_t kMaxMessageDepth = 127;

// Numbered failures; the number is passed on by the control owner. 3 is not used.
enum class ControlFrameError : std::uint8_t {
    // A length prefix of 0 or above 1048576; a written message above 1048576 bytes.
    InvalidLength = 0,
    // A body that is not UTF-8 or not strict JSON; a message that is not a JSON
    // object; a message that cannot be written.
    InvalidJson = 1,
    // A JSON object that fails the JSON-RPC 2.0 shape check.
    InvalidMessage = 2,
    // The decoder failed before.
    Poisoned = 4,
};

// The JSON-RPC 2.0 shape check, in this order:
//  1. the value is an object, else InvalidJson;
//  2. "jsonrpc" is the string "2.0";
//  3. with "method" a string of 1 to 128 bytes (a request or a notification):
//     only "jsonrpc", "id", "method", "params", "meta"; "params" absent, an
//     object or an array; "meta" absent or an object and then with a valid id;
//     "id" absent or valid;
//  4. otherwise, with a valid id and "method" absent or not a string (a
//     response): only "jsonrpc", "id", "result", "error"; exactly one of
//     "result" (null allowed) and "error"; an "error" object whose "code" is a
//     signed 64-bit integer and whose "message" is a string;
//  5. anything else is InvalidMessage.
// A valid id is a string of 1 to 256 bytes.
std::expected<void, ControlFrameError> check_message(const nlohmann::json& message);

// The strict reading of one frame body (UTF-8, strict JSON, 127 levels).
// Any failure is InvalidJson. The shape check is not applied.
std::expected<nlohmann::json, ControlFrameError> read_message_body(std::string_view body);
// The same reading with the reader's reason for a refusal: "duplicate JSON
// object key" for a key an object repeats at any depth (compared after
// unescaping), "invalid UTF-8" for a body that is not UTF-8, the JSON
// reader's own words for the rest. The reason stays here: a caller of the
// decoder sees InvalidJson alone.
std::expected<nlohmann::json, std::string> read_body_strictly(std::string_view body);

// Checks the message, writes it as compact JSON (keys in ascending byte
// order, no white space) and returns the length prefix followed by the text.
// A message holding a number that is not finite, or a string that is not
// UTF-8, cannot be written (InvalidJson); a text longer than 1048576 bytes is
// InvalidLength. Pure: a failure has no after-effect.
std::expected<std::vector<std::uint8_t>, ControlFrameError> encode_frame(const nlohmann::json& message);
// The same checks, and the compact text alone (the frame's body), for a
// caller that keeps the text.
std::expected<std::string, ControlFrameError> frame_body(const nlohmann::json& message);
// The same for a message given with `written`, its compact text as
// `frame_body` would write it (canonical: no fraction, no escape): the
// message's checks are made and the text taken as it is.
std::expected<std::string, ControlFrameError> frame_body(const nlohmann::json& message, std::string_view written);

class ControlFrameDecoder;

// Consumes every byte of `bytes` (the push operation) and returns the
// messages these bytes complete, in arrival order and possibly none. An
// incomplete tail stays in the decoder for the next push. A failure poisons
// the decoder and discards what this push had completed.
std::expected<std::vector<nlohmann::json>, ControlFrameError> decode_frames(ControlFrameDecoder& decoder,
                                                                            std::span<const std::uint8_t> bytes);

// The messages of a push read before its connection's decoder is consulted,
// so that a caller serialising the decoders reads the bodies outside its
// lock: only when the bytes are whole frames, one after another, each of
// which reads and passes the shape check; nothing otherwise (the decoder then
// reads the bytes itself, failures included).
std::optional<std::vector<nlohmann::json>> read_whole_frames(std::span<const std::uint8_t> bytes);

// decode_frames for bytes whose messages may have been read ahead by
// read_whole_frames: a decoder that is not poisoned and holds no partial
// frame would complete exactly those messages and end as it started, so they
// are taken as they are; any other decoder reads the bytes itself.
std::expected<std::vector<nlohmann::json>, ControlFrameError> decode_frames(
    ControlFrameDecoder& decoder, std::span<const std::uint8_t> bytes,
    std::optional<std::vector<nlohmann::json>>&& read_ahead);

// One connection's inbound state: awaiting a length prefix, or reading a body.
// The body buffer grows with the bytes actually received (a declared length
// is never reserved up front) and keeps its storage from one message to the
// next.
class ControlFrameDecoder {
public:
    ControlFrameDecoder() = default;

    // The first failure happened; never cleared.
    bool poisoned() const noexcept { return poisoned_; }
    // Holds the start of a frame: length bytes, or a body not yet complete.
    bool has_partial_frame() const noexcept { return reading_body_ || header_held_ > 0; }
    // Bytes of storage the body buffer holds now.
    std::size_t buffer_capacity() const noexcept { return body_.capacity(); }

private:
    friend std::expected<std::vector<nlohmann::json>, ControlFrameError> decode_frames(
        ControlFrameDecoder& decoder, std::span<const std::uint8_t> bytes);
    friend std::expected<std::vector<nlohmann::json>, ControlFrameError> decode_frames(
        ControlFrameDecoder& decoder, std::span<const std::uint8_t> bytes,
        std::optional<std::vector<nlohmann::json>>&& read_ahead);

    bool reading_body_ = false;
    std::uint32_t declared_length_ = 0;
    std::string body_;
    std::size_t header_held_ = 0;
    std::uint8_t header_[kFrameHeaderSize] = {};
    bool poisoned_ = false;
};

}  // namespace norvalis::domain::recording_control_stream_framing
