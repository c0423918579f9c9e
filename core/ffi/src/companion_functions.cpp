// The companion-control functions over the owner: the configuration opens
// an owner, each request applies one operation document under the owner's
// lock, pushes feed a connection's frame decoder, and encode frames one
// outbound message without touching the owner. Answers are compact JSON with
// object keys in ascending byte order.

#include <cassert>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "frame.hpp"
#include "lookup.hpp"
#include "objects.hpp"
#include "owner_operation.hpp"
#include <norvalis/domain/companion_control_owner.hpp>
#include <norvalis/domain/control_frame.hpp>
#include <norvalis/support/json.hpp>

namespace owner = norvalis::domain::companion_control_v2_owner;
namespace support = norvalis::support;
using namespace norvalis::ffi;

namespace {

constexpr std::uint64_t kConfigurationMax = 16384;
constexpr std::uint64_t kRequestMax = 2097152;
constexpr std::uint64_t kResponseMax = 2097152;
constexpr std::uint64_t kMessageMax = 1048576;
constexpr std::uint64_t kFrameMax = kMessageMax + 4;

// The owner's failure classes, in order: protocol, framing, connection,
// claim, invalid argument, bookkeeping.
std::uint32_t owner_status(const owner::OwnerError& error) {
    constexpr std::uint32_t kByClass[] = {3, 3, 4, 4, 3, 4};
    return kByClass[static_cast<std::size_t>(error.kind)];
}

std::uint32_t write_json(CoreResponse* out, const nlohmann::json& answer) {
    const auto text = support::dump_compact(answer);
    if (!text) return 4;
    return write_response(out, *text, kResponseMax, 4);
}

// An answer the owner wrote already goes out as it is.
std::uint32_t write_answer(CoreResponse* out, const owner::OwnerAnswer& answer) {
    if (const auto* text = std::get_if<std::string>(&answer)) return write_response(out, *text, kResponseMax, 4);
    return write_json(out, std::get<nlohmann::json>(answer));
}

using Answer = std::expected<nlohmann::json, std::uint32_t>;

namespace framing = norvalis::domain::recording_control_stream_framing;

// Where the value starting at `at` ends in a text that is compact
// canonical JSON (see support::is_compact_canonical): its strings hold no
// escape, so each ends at its next quote, and no white space separates
// anything. A value at the top ends before the "," or "}" that follows it.
std::size_t canonical_value_end(std::string_view text, std::size_t at) {
    std::size_t depth = 0;
    while (true) {
        const char c = text[at];
        if (c == '"') {
            at = text.find('"', at + 1) + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
            ++at;
            continue;
        } else if (c == '}' || c == ']') {
            --depth;
            ++at;
        } else if (depth == 0) {
            while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
            return at;
        } else {
            ++at;
            continue;
        }
        if (depth == 0) return at;
    }
}

#ifndef NDEBUG
// The outline as a reader of any JSON text finds it: what the walk over
// canonical text below must agree with.
std::optional<nlohmann::json> read_outline(std::string_view text) {
    support::JsonReader reader(text);
    if (!reader.begin_object()) return std::nullopt;
    nlohmann::json outline = nlohmann::json::object();
    while (true) {
        auto key = reader.next_key();
        if (!key) return std::nullopt;
        if (!key->has_value()) return outline;
        const std::size_t start = reader.position();
        if (!reader.skip_value()) return std::nullopt;
        const auto value = text.substr(start, reader.position() - start);
        const bool opaque = **key == "params" || **key == "meta" || **key == "result";
        if (opaque && value.front() == '{') {
            outline[**key] = nlohmann::json::object();
        } else if (opaque && value.front() == '[') {
            outline[**key] = nlohmann::json::array();
        } else {
            auto parsed = support::parse_json(value);
            if (!parsed) return std::nullopt;
            outline[**key] = std::move(*parsed);
        }
    }
}
#endif

// The members the message check reads of a message that is written out as
// it stands, a text already known to be compact canonical: the top level,
// with "params", "meta" and "result" reduced to an empty value of their kind
// (the check looks only at their kind). Nothing when the text is not an
// object. Walked without a reader: the canonical check has read it already.
std::optional<nlohmann::json> message_outline(std::string_view text) {
    assert(support::is_compact_canonical(text));
    std::optional<nlohmann::json> outline;
    if (text.front() == '{') {
        outline = nlohmann::json::object();
        std::size_t at = 1;
        while (at < text.size() && text[at] == '"') {
            const std::size_t key_end = text.find('"', at + 1);
            const std::string key(text.substr(at + 1, key_end - at - 1));
            const std::size_t start = key_end + 2;  // past the quote and the colon
            at = canonical_value_end(text, start);
            const auto value = text.substr(start, at - start);
            const bool opaque = key == "params" || key == "meta" || key == "result";
            if (opaque && value.front() == '{') {
                (*outline)[key] = nlohmann::json::object();
            } else if (opaque && value.front() == '[') {
                (*outline)[key] = nlohmann::json::array();
            } else {
                (*outline)[key] = *support::parse_json(value);
            }
            ++at;  // past the "," or the closing brace
        }
    }
    assert(outline == read_outline(text));
    return outline;
}

// The frame of the message this text holds: the length, then the message
// written compactly with sorted keys. A text written that way already (the
// usual case: the owner's own answers) is checked and framed as it stands;
// any other is read and written again.
std::expected<std::string, std::uint32_t> frame_of(std::string_view text) {
    if (support::is_compact_canonical(text)) {
        // It reads back as itself and holds no fraction, so no number that
        // is not finite; what the message check reads is its top level.
        const auto outline = message_outline(text);
        if (outline && framing::check_message(*outline) && text.size() <= framing::kMaxFrameBody) {
            const auto length = static_cast<std::uint32_t>(text.size());
            std::string frame;
            frame.reserve(framing::kFrameHeaderSize + text.size());
            for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>(length >> shift));
            frame.append(text);
#ifndef NDEBUG
            const auto slow = framing::encode_frame(*support::parse_json(text));
            assert(slow && std::string_view(reinterpret_cast<const char*>(slow->data()), slow->size()) == frame);
#endif
            return frame;
        }
        assert(!framing::encode_frame(*support::parse_json(text)));
        return std::unexpected(3u);
    }
    const auto message = support::parse_json(text);
    if (!message) return std::unexpected(3u);
    const auto frame = framing::encode_frame(*message);
    if (!frame) return std::unexpected(3u);
    return std::string(reinterpret_cast<const char*>(frame->data()), frame->size());
}

// The bodies of a push that is whole frames, each written compactly with
// sorted keys already (as the application writes its messages) and passing
// the shape check; nothing for any other push. Such a push is answered with
// the bodies as they stand, without reading them into values: each reads
// back as itself, so the list of them is what writing the messages gives.
std::optional<std::vector<std::string_view>> canonical_frames(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<std::string_view> bodies;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at < framing::kFrameHeaderSize) return std::nullopt;
        std::uint32_t length = 0;
        for (std::size_t i = 0; i < framing::kFrameHeaderSize; ++i) length |= std::uint32_t{bytes[at + i]} << (8 * i);
        at += framing::kFrameHeaderSize;
        if (length == 0 || length > framing::kMaxFrameBody || text.size() - at < length) return std::nullopt;
        const auto body = text.substr(at, length);
        if (!support::is_compact_canonical(body, framing::kMaxMessageDepth)) return std::nullopt;
        const auto outline = message_outline(body);
        if (!outline || !framing::check_message(*outline)) return std::nullopt;
        bodies.push_back(body);
        at += length;
    }
    if (bodies.empty()) return std::nullopt;
    return bodies;
}

// Runs `body` on the owner under its lock: 4 when an earlier failure under
// that lock marked it. Every call on an owner waits for this lock, so the
// callers read their bytes before it and write their answers after it.
template <class Result = Answer, class Body>
Result under_owner_lock(CompanionOwnerObject& object, Body&& body) {
    auto owner = object.owner.lock();
    if (owner.poisoned()) return std::unexpected(4u);
    seam::fail_if_armed(seam::Site::UnderOwnerLock);
    return body(*owner);
}

}  // namespace

extern "C" {

uint32_t companion_control_open(const uint8_t* json, uint64_t len, uint64_t* out_handle) noexcept {
    if (out_handle == nullptr) return 1;
    *out_handle = 0;
    if (const auto status = check_bytes(json, len, 1, kConfigurationMax, false); status != 0) return status;
    return guarded(5, [&]() -> std::uint32_t {
        auto opened = owner::CompanionControlOwner::open(bytes(json, len));
        if (!opened) return owner_status(opened.error());
        const auto handle = companion_registry().add(std::make_shared<CompanionOwnerObject>(std::move(*opened)));
        if (!handle) return 4;
        *out_handle = *handle;
        return 0;
    });
}

uint32_t companion_control_request(uint64_t handle, const uint8_t* json, uint64_t len, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    if (const auto status = check_bytes(json, len, 1, kRequestMax, false); status != 0) return status;
    return guarded(5, [&]() -> std::uint32_t {
        const auto object = look_up(companion_registry(), handle);
        if (!object) return object.error();
        // An unreadable document is answered only after the lookup and the
        // owner's mark, as if it had been read under the lock. What can be
        // read of the operation ahead is read here, outside the lock.
        auto operation = read_owner_operation(bytes(json, len));
        auto prepared = operation ? std::optional(owner::prepare_operation(std::move(*operation))) : std::nullopt;
        using Applied = std::expected<owner::OwnerAnswer, std::uint32_t>;
        const auto answer = under_owner_lock<Applied>(**object, [&](owner::CompanionControlOwner& owner) -> Applied {
            if (!prepared) return std::unexpected(3u);
            auto applied = owner.apply_operation(std::move(*prepared));
            if (!applied) return std::unexpected(owner_status(applied.error()));
            return std::move(*applied);
        });
        return answer ? write_answer(out, *answer) : answer.error();
    });
}

uint32_t companion_control_push(uint64_t handle, uint64_t connection_id, const uint8_t* data, uint64_t len,
                                CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    if (const auto status = check_bytes(data, len, 1, kMessageMax, false); status != 0) return status;
    return guarded(5, [&]() -> std::uint32_t {
        const auto object = look_up(companion_registry(), handle);
        if (!object) return object.error();
        // A push of whole frames (the usual case) is read here, outside the
        // lock; the decoder takes those messages only when it holds no part
        // of an earlier frame, and reads the bytes itself otherwise. Frames
        // written compactly with sorted keys are only checked, not read.
        const std::span<const std::uint8_t> pushed_bytes(data, len);
        const auto bodies = canonical_frames(pushed_bytes);
        auto read_ahead = bodies ? std::nullopt : framing::read_whole_frames(pushed_bytes);
        // Nothing when the decoder took the checked bodies as they are.
        using Messages = std::expected<std::optional<std::vector<nlohmann::json>>, std::uint32_t>;
        auto messages = under_owner_lock<Messages>(**object, [&](owner::CompanionControlOwner& owner) -> Messages {
            if (bodies) {
                const auto takes = owner.takes_whole_frames(connection_id, pushed_bytes);
                if (!takes) return std::unexpected(owner_status(takes.error()));
                if (*takes) return std::nullopt;
            }
            auto pushed = owner.push_bytes(connection_id, pushed_bytes, std::move(read_ahead));
            if (!pushed) return std::unexpected(owner_status(pushed.error()));
            return std::optional(std::move(*pushed));
        });
        if (!messages) return messages.error();
        if (*messages) return write_json(out, nlohmann::json(std::move(**messages)));
        std::string text = "[";
        for (const auto body : *bodies) {
            if (text.size() > 1) text += ',';
            text += body;
        }
        text += ']';
#ifndef NDEBUG
        const auto general = framing::read_whole_frames(pushed_bytes);
        assert(general && support::dump_compact(nlohmann::json(*general)) == text);
#endif
        return write_response(out, text, kResponseMax, 4);
    });
}

// The handle comes first here, and the owner's lock is not taken: framing a
// message does not use the owner's state.
uint32_t companion_control_encode(uint64_t handle, const uint8_t* json, uint64_t len, CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    return guarded(5, [&]() -> std::uint32_t {
        if (const auto status = lookup_status(companion_registry(), handle); status != 0) return status;
        if (const auto status = check_bytes(json, len, 1, kMessageMax, false); status != 0) return status;
        const auto frame = frame_of(bytes(json, len));
        if (!frame) return frame.error();
        return write_response(out, *frame, kFrameMax, 4);
    });
}

// The owner goes with its handle, under the registry lock; calls still
// holding it finish first on their own reference.
uint32_t companion_control_close(uint64_t handle) noexcept {
    return guarded(5, [&] { return remove_status(companion_registry(), handle); });
}

}  // extern "C"
