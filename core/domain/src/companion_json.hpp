#pragma once

// Building blocks of the companion document bindings: closed word lists that
// read only from a JSON string, records that read only from a JSON object,
// and the small pieces the writers share.

#include <array>
#include <cassert>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_json {

// The words of an enumeration E in its declaration order: a word's position is
// the enumerator's value. Words compare exactly, case included.
template <class E, std::size_t N>
struct WordTable {
    std::string_view type_name;
    std::array<std::string_view, N> words;

    std::string_view word(E value) const noexcept {
        const auto index = static_cast<std::size_t>(value);
        assert(index < N);
        return words[index];
    }

    std::optional<E> find(std::string_view spelling) const noexcept {
        for (std::size_t i = 0; i < N; ++i) {
            if (words[i] == spelling) return static_cast<E>(i);
        }
        return std::nullopt;
    }

    // A JSON string holding one of the words; any other value fails.
    support::Decoder<E> decoder() const {
        return support::Decoder<E>([table = *this](support::JsonReader& r) -> support::DecodeResult<E> {
            return table.read(r, false, std::nullopt);
        });
    }

    // The C boundary's reading: a JSON string holding a word, or a JSON
    // integer giving a word's position. Any other word, or a position past
    // the list, reads as `fallback` when there is one and fails otherwise.
    support::Decoder<E> word_or_position_decoder(std::optional<E> fallback) const {
        return support::Decoder<E>([table = *this, fallback](support::JsonReader& r) -> support::DecodeResult<E> {
            return table.read(r, true, fallback);
        });
    }

    support::DecodeResult<E> read(support::JsonReader& r, bool by_position, std::optional<E> fallback) const {
        auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        if (by_position && *type == support::JsonType::Number) {
            auto position = r.read_u64();
            if (!position) return std::unexpected(support::reader_failure(position.error()));
            if (*position < N) return static_cast<E>(*position);
            if (fallback) return *fallback;
            return std::unexpected(support::decode_failure("invalid value: integer `" + std::to_string(*position) +
                                                           "`, expected variant index 0 <= i < " + std::to_string(N)));
        }
        if (*type != support::JsonType::String) {
            return std::unexpected(
                support::decode_failure("invalid type: " + std::string(support::json_type_name(*type)) +
                                        ", expected enum " + std::string(type_name)));
        }
        auto text = r.read_string();
        if (!text) return std::unexpected(support::reader_failure(text.error()));
        if (auto value = find(*text)) return *value;
        if (fallback) return *fallback;
        std::vector<std::string> names(words.begin(), words.end());
        return std::unexpected(support::decode_failure(support::unknown_variant_message(*text, names), true));
    }

    nlohmann::json json(E value) const { return std::string(word(value)); }
};

template <class E, class... Words>
constexpr WordTable<E, sizeof...(Words)> words(std::string_view type_name, Words... spellings) {
    return WordTable<E, sizeof...(Words)>{type_name, {std::string_view(spellings)...}};
}

// The document read from a JSON object only; an array or any other value fails.
template <support::JsonDecoder D>
support::Decoder<typename D::value_type> object_only(D decoder, std::string type_name) {
    using V = typename D::value_type;
    return support::Decoder<V>([decoder = std::move(decoder),
                                type_name = std::move(type_name)](support::JsonReader& r) -> support::DecodeResult<V> {
        auto type = r.peek();
        if (!type) return std::unexpected(support::reader_failure(type.error()));
        if (*type != support::JsonType::Object) {
            return std::unexpected(support::decode_failure(
                "invalid type: " + std::string(support::json_type_name(*type)) + ", expected struct " + type_name));
        }
        return decoder.decode(r);
    });
}

template <class T>
support::Decoder<T> object_only(support::RecordDecoder<T> record) {
    std::string type_name = record.type_name();
    return object_only(std::move(record), std::move(type_name));
}

// The decoder of a word table, made once.
template <const auto& Table>
const auto& table_decoder() {
    static const auto decoder = Table.decoder();
    return decoder;
}

// An optional member written as null when it has no value.
template <class V, class Write>
nlohmann::json or_null(const std::optional<V>& value, Write write) {
    if (!value) return nullptr;
    return write(*value);
}

// An optional member written only when it has a value.
template <class V, class Write>
void put_if(nlohmann::json& object, const char* key, const std::optional<V>& value, Write write) {
    if (value) object[key] = write(*value);
}

// An enumeration written as its word (found next to the enumeration).
inline constexpr auto word_json = [](auto value) { return nlohmann::json(std::string(word(value))); };

// A record written by its own writer (found next to the record).
inline constexpr auto write_record = [](const auto& value) { return write_json(value); };

// A member written as its plain JSON value.
inline constexpr auto same = [](const auto& value) { return nlohmann::json(value); };

}  // namespace norvalis::domain::companion_json
