/*
 * Builds a decoder that turns a word, given as a string or as an object's only key, into an
 * enumeration value. Both forms go through one EnumDecoder, so they accept the same spellings. The
 * reader is pulled forward one token at a time, so the steps must keep the order in which the
 * document is laid out.
 */
#pragma once

// Word-valued fields of the recording request documents: the word's exact
// string, or an object whose only member is named by the word and holds null
// or an empty object. Numbers and any other object are refused.

#include <string>
#include <utility>
#include <vector>

#include <norvalis/support/json.hpp>
#include <norvalis/support/json_decode.hpp>

namespace norvalis::ffi {

template <class E>
support::Decoder<E> unit_word(std::string type_name, std::vector<std::pair<std::string, E>> spellings) {
    using support::DecodeResult;
    using support::JsonType;
    using support::reader_failure;
    // type_name is copied here because the refusals built in the lambda name the type too.
    support::EnumDecoder<E> words(type_name, std::move(spellings));
    // The lambda owns the word list and the name, so the decoder can outlive this call.
    return support::Decoder<E>([words = std::move(words), type_name](support::JsonReader& r) -> DecodeResult<E> {
        const auto refuse = [&](std::string what) {
            return std::unexpected(support::decode_failure(what + ", expected enum " + type_name));
        };
        const auto type = r.peek();
        if (!type) return std::unexpected(reader_failure(type.error()));
        if (*type == JsonType::String) {
            const auto text = r.read_string();
            if (!text) return std::unexpected(reader_failure(text.error()));
            return words.lookup(*text);
        }
        if (*type != JsonType::Object) return refuse("invalid type: " + std::string(support::json_type_name(*type)));
        if (auto ok = r.begin_object(); !ok) return std::unexpected(reader_failure(ok.error()));
        const auto key = r.next_key();
        if (!key) return std::unexpected(reader_failure(key.error()));
        if (!key->has_value()) return refuse("invalid type: empty object");
        // Looked up before the value is read, so an unknown word fails as such whatever it holds.
        auto word = words.lookup(**key);
        if (!word) return word;
        const auto inner = r.peek();
        if (!inner) return std::unexpected(reader_failure(inner.error()));
        if (*inner == JsonType::Null) {
            if (auto ok = r.read_null(); !ok) return std::unexpected(reader_failure(ok.error()));
        } else if (*inner == JsonType::Object) {
            if (auto ok = r.begin_object(); !ok) return std::unexpected(reader_failure(ok.error()));
            // Asking for a key also steps past the end of an empty inner object; without it the
            // call below would still be inside that object.
            const auto member = r.next_key();
            if (!member) return std::unexpected(reader_failure(member.error()));
            if (member->has_value()) return refuse("the variant `" + **key + "` holds a member");
        } else {
            return refuse("the variant `" + **key + "` holds a " + std::string(support::json_type_name(*inner)));
        }
        // The outer object must end here: {"a":null,"b":null} is refused at b.
        const auto next = r.next_key();
        if (!next) return std::unexpected(reader_failure(next.error()));
        if (next->has_value()) return refuse("unexpected key `" + **next + "` after the variant `" + **key + "`");
        return word;
    });
}

}  // namespace norvalis::ffi
