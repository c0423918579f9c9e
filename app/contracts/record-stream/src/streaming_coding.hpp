#pragma once

// Writing records of which some member may be refused (a safe integer above
// the bound): members in the order they are added, and after the first
// refusal nothing more is written and the refusal is the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/record_stream/audio_streaming_contract.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::record_stream {

using norvalis::app::support::encodeJSON;

// A recording epoch the stream carries: 1 to 160 bytes of ASCII letters,
// digits, "-", "." and "_", and neither "." nor "..".
bool isValidStreamingEpoch(std::string_view epoch) noexcept;

// Lists of integers (arrays of strings are the coding layer's).
inline support::Decoded<std::vector<std::int64_t>> decodeInt64List(const support::JSON& value,
                                                                   const support::CodingPath& path) {
    return support::decodeList<std::int64_t>(value, path, &support::decodeValue<std::int64_t>);
}
inline support::OrderedJSON encodeJSON(const std::vector<std::int64_t>& value) {
    support::OrderedJSON out = support::OrderedJSON::array();
    for (std::int64_t v : value) out.push_back(v);
    return out;
}

template <class T>
concept CheckedEncodable = requires(const T& value, const support::CodingPath& path) {
    { encodeJSON(value, path) } -> std::same_as<support::Encoded<support::OrderedJSON>>;
};

class CheckedObjectEncoder {
public:
    explicit CheckedObjectEncoder(support::CodingPath path) : path_(std::move(path)) {}

    const support::CodingPath& codingPath() const noexcept { return path_; }

    template <class T>
    void encode(std::string_view key, const T& value) {
        if (error_) return;
        if constexpr (CheckedEncodable<T>) {
            auto encoded = encodeJSON(value, appending(path_, std::string(key)));
            if (!encoded) {
                error_ = std::move(encoded.error());
                return;
            }
            object_[std::string(key)] = std::move(*encoded);
        } else {
            object_[std::string(key)] = encodeJSON(value);
        }
    }
    template <class T>
    void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value) encode(key, *value);
    }
    void encodeSafe(std::string_view key, std::uint64_t value) {
        if (error_) return;
        if (auto ok = encodeSafeUInt64(value, object_, path_, key); !ok) error_ = std::move(ok.error());
    }
    void encodeSafeIfPresent(std::string_view key, const std::optional<std::uint64_t>& value) {
        if (value) encodeSafe(key, *value);
    }

    support::Encoded<support::OrderedJSON> finish() && {
        if (error_) return std::unexpected(std::move(*error_));
        return std::move(object_);
    }

private:
    support::CodingPath path_;
    support::OrderedJSON object_ = support::OrderedJSON::object();
    std::optional<support::EncodingError> error_;
};

// The safe-integer reader in the shape RecordReader takes.
inline auto safeUInt64Reader() {
    return [](const support::JSON& value, const support::CodingPath& path) -> support::Decoded<std::uint64_t> {
        auto read = support::decodeValue<std::uint64_t>(value, path);
        if (read && *read > static_cast<std::uint64_t>(velmora_norvalis_audio_streaming_contract::maximumSafeInteger)) {
            return std::unexpected(
                support::DecodingError::dataCorrupted(path, std::string(unsafeStreamingIntegerDescription)));
        }
        return read;
    };
}

}  // namespace norvalis::app::record_stream
