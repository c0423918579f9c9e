#include "norvalis/domain/control_frame.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <string_view>

#include "norvalis/support/json.hpp"

namespace norvalis::domain::recording_control_stream_framing {

namespace {

constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxMethodBytes = 128;

bool is_valid_id(const nlohmann::json& message) {
    const auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return false;
    const auto& text = id->get_ref<const std::string&>();
    return !text.empty() && text.size() <= kMaxIdBytes;
}

bool only_keys(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
    }
    return true;
}

bool is_i64(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return true;
    return value.is_number_unsigned() &&
           value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool request_shape(const nlohmann::json& message) {
    if (!only_keys(message, {"jsonrpc", "id", "method", "params", "meta"})) return false;
    const auto params = message.find("params");
    if (params != message.end() && !params->is_object() && !params->is_array()) return false;
    const auto meta = message.find("meta");
    if (meta != message.end() && !meta->is_object()) return false;
    const bool has_id = message.contains("id");
    if (has_id || meta != message.end()) return is_valid_id(message);
    return true;
}

bool response_shape(const nlohmann::json& message) {
    if (!only_keys(message, {"jsonrpc", "id", "result", "error"})) return false;
    const bool has_result = message.contains("result");
    const auto error = message.find("error");
    const bool has_error = error != message.end();
    if (has_result == has_error) return false;
    if (!has_error) return true;
    if (!error->is_object()) return false;
    const auto code = error->find("code");
    const auto text = error->find("message");
    return code != error->end() && is_i64(*code) && text != error->end() && text->is_string();
}

// nlohmann writes a NaN or an infinity as null; such a message is refused
// instead of being silently changed.
bool numbers_finite(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& element : value) {
            if (!numbers_finite(element)) return false;
        }
    }
    return true;
}

std::uint32_t read_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::expected<void, ControlFrameError> check_message(const nlohmann::json& message) {
    if (!message.is_object()) return std::unexpected(ControlFrameError::InvalidJson);
    const auto jsonrpc = message.find("jsonrpc");
    if (jsonrpc == message.end() || !jsonrpc->is_string() || jsonrpc->get_ref<const std::string&>() != "2.0") {
        return std::unexpected(ControlFrameError::InvalidMessage);
    }
    const auto method = message.find("method");
    if (method != message.end() && method->is_string()) {
        const auto& name = method->get_ref<const std::string&>();
        if (!name.empty() && name.size() <= kMaxMethodBytes) {
            if (request_shape(message)) return {};
            return std::unexpected(ControlFrameError::InvalidMessage);
        }
        // An empty or overlong method string is neither a request nor a response.
        return std::unexpected(ControlFrameError::InvalidMessage);
    }
    if (is_valid_id(message) && response_shape(message)) return {};
    return std::unexpected(ControlFrameError::InvalidMessage);
}

std::expected<nlohmann::json, std::string> read_body_strictly(std::string_view body) {
    if (!support::is_valid_utf8(body)) return std::unexpected("invalid UTF-8");
    auto value = support::parse_json(body, {support::DuplicateKeys::Refuse, kMaxMessageDepth});
    if (!value) {
        if (value.error().kind == support::JsonErrorKind::DuplicateKey)
            return std::unexpected("duplicate JSON object key");
        return std::unexpected(value.error().to_string());
    }
    return std::move(*value);
}

std::expected<nlohmann::json, ControlFrameError> read_message_body(std::string_view body) {
    auto value = read_body_strictly(body);
    if (!value) return std::unexpected(ControlFrameError::InvalidJson);
    return std::move(*value);
}

std::expected<std::string, ControlFrameError> frame_body(const nlohmann::json& message) {
    if (auto ok = check_message(message); !ok) return std::unexpected(ok.error());
    if (!numbers_finite(message)) return std::unexpected(ControlFrameError::InvalidJson);
    auto text = support::dump_compact(message);
    if (!text) return std::unexpected(ControlFrameError::InvalidJson);
    if (text->size() > kMaxFrameBody) return std::unexpected(ControlFrameError::InvalidLength);
    assert(!text->empty());
    return std::move(*text);
}

std::expected<std::string, ControlFrameError> frame_body(const nlohmann::json& message, std::string_view written) {
    assert(support::is_compact_canonical(written) && support::dump_compact(message) == written);
    // A canonical text holds integers only, so every number is finite.
    if (auto ok = check_message(message); !ok) return std::unexpected(ok.error());
    if (written.size() > kMaxFrameBody) return std::unexpected(ControlFrameError::InvalidLength);
    assert(frame_body(message) == std::string(written));
    return std::string(written);
}

std::expected<std::vector<std::uint8_t>, ControlFrameError> encode_frame(const nlohmann::json& message) {
    auto text = frame_body(message);
    if (!text) return std::unexpected(text.error());
    const auto length = static_cast<std::uint32_t>(text->size());
    std::vector<std::uint8_t> frame;
    frame.reserve(kFrameHeaderSize + text->size());
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), text->begin(), text->end());
    return frame;
}

std::expected<std::vector<nlohmann::json>, ControlFrameError> decode_frames(ControlFrameDecoder& decoder,
                                                                            std::span<const std::uint8_t> bytes) {
    if (decoder.poisoned_) return std::unexpected(ControlFrameError::Poisoned);
    const auto fail = [&decoder](ControlFrameError error) -> std::unexpected<ControlFrameError> {
        decoder.poisoned_ = true;
        return std::unexpected(error);
    };
    std::vector<nlohmann::json> messages;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!decoder.reading_body_) {
            const std::size_t take = std::min(kFrameHeaderSize - decoder.header_held_, bytes.size() - at);
            std::copy_n(bytes.data() + at, take, decoder.header_ + decoder.header_held_);
            decoder.header_held_ += take;
            at += take;
            if (decoder.header_held_ < kFrameHeaderSize) break;
            const std::uint32_t length = read_le32(decoder.header_);
            if (length == 0 || length > kMaxFrameBody) return fail(ControlFrameError::InvalidLength);
            decoder.declared_length_ = length;
            decoder.reading_body_ = true;
        }
        // Append only what arrived: a peer that announces a large body and
        // sends little costs only what it sent.
        const std::size_t missing = decoder.declared_length_ - decoder.body_.size();
        const std::size_t take = std::min(missing, bytes.size() - at);
        decoder.body_.append(reinterpret_cast<const char*>(bytes.data() + at), take);
        at += take;
        if (decoder.body_.size() < decoder.declared_length_) continue;

        auto message = read_message_body(decoder.body_);
        if (!message) return fail(message.error());
        if (auto ok = check_message(*message); !ok) return fail(ok.error());
        messages.push_back(std::move(*message));
        decoder.reading_body_ = false;
        decoder.declared_length_ = 0;
        decoder.body_.clear();  // keeps the storage for the next message
        decoder.header_held_ = 0;
    }
    return messages;
}

std::optional<std::vector<nlohmann::json>> read_whole_frames(std::span<const std::uint8_t> bytes) {
    std::vector<nlohmann::json> messages;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < kFrameHeaderSize) return std::nullopt;
        const std::uint32_t length = read_le32(bytes.data() + at);
        at += kFrameHeaderSize;
        if (length == 0 || length > kMaxFrameBody || bytes.size() - at < length) return std::nullopt;
        auto message = read_message_body(std::string_view(reinterpret_cast<const char*>(bytes.data() + at), length));
        if (!message || !check_message(*message)) return std::nullopt;
        messages.push_back(std::move(*message));
        at += length;
    }
    if (messages.empty()) return std::nullopt;
    return messages;
}

std::expected<std::vector<nlohmann::json>, ControlFrameError> decode_frames(
    ControlFrameDecoder& decoder, std::span<const std::uint8_t> bytes,
    std::optional<std::vector<nlohmann::json>>&& read_ahead) {
    if (!read_ahead || decoder.poisoned_ || decoder.has_partial_frame()) return decode_frames(decoder, bytes);
#ifndef NDEBUG
    ControlFrameDecoder reading = decoder;
    const auto read = decode_frames(reading, bytes);
    assert(read && *read == *read_ahead && !reading.has_partial_frame() && !reading.poisoned());
#endif
    return std::move(*read_ahead);
}

}  // namespace norvalis::domain::recording_control_stream_framing
