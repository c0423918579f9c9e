#pragma once

// The application's one JSON coding layer: every application document is read
// and written through it.
//
// Reading is two steps. `parseJSON` turns bytes into a generic tree
// (`norvalis::support::parse_json`: repeated keys refused, at most 128 levels, nothing
// after the value) that keeps integers, floating-point numbers and Booleans
// apart: a non-negative integer token is held unsigned, a negative one signed,
// anything with a fraction or exponent (or beyond 64 bits) as a double. Typed
// reading then walks that tree with an `ObjectDecoder` per JSON object.
//
// Every reading failure is a `DecodingError`: a kind, the coding path (member
// keys and list positions from the document root to the failing value) and a
// description. The contracts' own fixed texts are descriptions; the texts of
// the reader's own failures (wrong type, missing key, ...) are this layer's.
//
// Presence rules of one member of an object:
//   required         absent -> keyNotFound, null -> valueNotFound
//   strict optional  absent -> no value,    null -> valueNotFound
//   lenient optional absent or null -> no value
//   three-state      absent, null and a value are told apart
// Integer readers take integer tokens only: 5.0 and 5e0 are a typeMismatch,
// whatever their value; an integer outside the target type is a typeMismatch
// too.
//
// Writing builds an `OrderedJSON` with an `ObjectEncoder`: members in the
// order they are added (the type's declared order), optional members without a
// value left out, never a null unless a type writes one itself. `encodeToText`
// writes compact text: no white space, "/" unescaped, non-ASCII raw.
//
// Enumerations without payloads are `enum class` with an `EnumWords<E>`
// specialization listing each case's wire word in declaration order; the
// free functions below give the raw value, the strict and (where the list has
// a catch-all case) lenient construction from a text, all cases, and the JSON
// coding of a single string.
//
// A type T takes part in `required`/`strictOptional`/... through an overload
//     Decoded<T> decodeJSON(std::type_identity<T>, const JSON&, const CodingPath&);
//     OrderedJSON encodeJSON(const T&);
// found by argument-dependent lookup in T's namespace.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvalis::app::support {

using JSON = nlohmann::json;                 // the parsed tree
using OrderedJSON = nlohmann::ordered_json;  // what writers build

enum class DecodingErrorKind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

// One step of a coding path: a member key or a list position.
struct CodingKey {
    std::variant<std::string, std::size_t> value;

    static CodingKey key(std::string k) { return CodingKey{std::move(k)}; }
    static CodingKey index(std::size_t i) { return CodingKey{i}; }
    friend bool operator==(const CodingKey&, const CodingKey&) = default;
};
using CodingPath = std::vector<CodingKey>;

// The path with one more step.
CodingPath appending(const CodingPath& path, std::string key);
CodingPath appending(const CodingPath& path, std::size_t index);
// "a.b[2].c"; "" for the root.
std::string describe(const CodingPath& path);

struct DecodingError {
    DecodingErrorKind kind = DecodingErrorKind::dataCorrupted;
    CodingPath codingPath;
    std::string description;

    static DecodingError dataCorrupted(CodingPath path, std::string description) {
        return {DecodingErrorKind::dataCorrupted, std::move(path), std::move(description)};
    }
    static DecodingError typeMismatch(CodingPath path, std::string description) {
        return {DecodingErrorKind::typeMismatch, std::move(path), std::move(description)};
    }
    friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodingError>;

// "null", "boolean", "integer", "number", "string", "array", "object".
std::string_view jsonTypeName(const JSON& value);

// The member `key` of `object`, or nullptr when `object` is not an object or
// has no such member. The pointer borrows from `object`.
inline const JSON* member(const JSON& object, std::string_view key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A type mismatch at `path`: "Expected <expected> but found <type of value>".
DecodingError typeMismatch(const CodingPath& path, std::string_view expected, const JSON& found);

struct JSONReadingOptions {
    // A lone scalar at the top level is accepted only with this set.
    bool fragmentsAllowed = false;
};

// The generic parse. A failure (malformed text, a repeated key, nesting
// deeper than 128, trailing data, or a top-level scalar without
// fragmentsAllowed) is dataCorrupted with an empty path.
Decoded<JSON> parseJSON(std::string_view bytes, JSONReadingOptions options = {});

// ---------------------------------------------------------------------------
// Value readers of the built-in types

Decoded<bool> decodeJSON(std::type_identity<bool>, const JSON& value, const CodingPath& path);
Decoded<std::string> decodeJSON(std::type_identity<std::string>, const JSON& value, const CodingPath& path);
Decoded<std::int64_t> decodeJSON(std::type_identity<std::int64_t>, const JSON& value, const CodingPath& path);
// Unsigned integers: an integer token from 0 to the type's maximum; a negative
// one, or one above the maximum, is a typeMismatch.
Decoded<std::uint64_t> decodeJSON(std::type_identity<std::uint64_t>, const JSON& value, const CodingPath& path);
Decoded<std::uint32_t> decodeJSON(std::type_identity<std::uint32_t>, const JSON& value, const CodingPath& path);
Decoded<std::uint16_t> decodeJSON(std::type_identity<std::uint16_t>, const JSON& value, const CodingPath& path);
Decoded<double> decodeJSON(std::type_identity<double>, const JSON& value, const CodingPath& path);
// An array of strings (a list of some other type reads with decodeList).
Decoded<std::vector<std::string>> decodeJSON(std::type_identity<std::vector<std::string>>, const JSON& value,
                                             const CodingPath& path);

OrderedJSON encodeJSON(bool value);
OrderedJSON encodeJSON(const std::string& value);
// A string literal is a string, not the Boolean its pointer would convert to.
inline OrderedJSON encodeJSON(const char* value) { return OrderedJSON(std::string(value)); }
OrderedJSON encodeJSON(std::int64_t value);
OrderedJSON encodeJSON(std::uint64_t value);
OrderedJSON encodeJSON(std::uint32_t value);
OrderedJSON encodeJSON(std::uint16_t value);
OrderedJSON encodeJSON(double value);
OrderedJSON encodeJSON(const std::vector<std::string>& value);

template <class T>
concept Decodable = requires(const JSON& j, const CodingPath& p) {
    { decodeJSON(std::type_identity<T>{}, j, p) } -> std::same_as<Decoded<T>>;
};

template <class T>
Decoded<T> decodeValue(const JSON& value, const CodingPath& path = {}) {
    return decodeJSON(std::type_identity<T>{}, value, path);
}

// ---------------------------------------------------------------------------
// Keyed reading of one JSON object

template <class T>
struct ThreeState {
    enum class Presence { absent, null, value };
    Presence presence = Presence::absent;
    std::optional<T> value;  // set only for Presence::value
    friend bool operator==(const ThreeState&, const ThreeState&) = default;
};

class ObjectDecoder {
public:
    // typeMismatch at `path` unless `value` is an object. The object is
    // borrowed: it must outlive the decoder.
    static Decoded<ObjectDecoder> open(const JSON& value, CodingPath path = {});

    const CodingPath& codingPath() const noexcept { return path_; }
    CodingPath pathOf(std::string_view key) const { return appending(path_, std::string(key)); }
    bool contains(std::string_view key) const;
    bool isNull(std::string_view key) const;  // present and null
    std::vector<std::string> allKeys() const;
    const JSON* find(std::string_view key) const;  // nullptr when absent
    const JSON& object() const noexcept { return *object_; }

    // With a reader of one value (`const JSON&, const CodingPath&` to Decoded<T>).
    template <class T, class Read>
    Decoded<T> decodeRequired(std::string_view key, Read&& read) const {
        const JSON* value = find(key);
        if (!value) return std::unexpected(keyNotFound(key));
        if (value->is_null()) return std::unexpected(valueNotFound(key));
        return read(*value, pathOf(key));
    }
    template <class T, class Read>
    Decoded<std::optional<T>> decodeStrictOptional(std::string_view key, Read&& read) const {
        const JSON* value = find(key);
        if (!value) return std::optional<T>{};
        if (value->is_null()) return std::unexpected(valueNotFound(key));
        return lift<T>(read(*value, pathOf(key)));
    }
    template <class T, class Read>
    Decoded<std::optional<T>> decodeLenientOptional(std::string_view key, Read&& read) const {
        const JSON* value = find(key);
        if (!value || value->is_null()) return std::optional<T>{};
        return lift<T>(read(*value, pathOf(key)));
    }
    template <class T, class Read>
    Decoded<ThreeState<T>> decodeThreeState(std::string_view key, Read&& read) const {
        using P = typename ThreeState<T>::Presence;
        const JSON* value = find(key);
        if (!value) return ThreeState<T>{P::absent, std::nullopt};
        if (value->is_null()) return ThreeState<T>{P::null, std::nullopt};
        auto decoded = read(*value, pathOf(key));
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return ThreeState<T>{P::value, std::move(*decoded)};
    }

    // With the type's own decodeJSON.
    template <Decodable T>
    Decoded<T> decodeRequired(std::string_view key) const {
        return decodeRequired<T>(key, &decodeValue<T>);
    }
    template <Decodable T>
    Decoded<std::optional<T>> decodeStrictOptional(std::string_view key) const {
        return decodeStrictOptional<T>(key, &decodeValue<T>);
    }
    template <Decodable T>
    Decoded<std::optional<T>> decodeLenientOptional(std::string_view key) const {
        return decodeLenientOptional<T>(key, &decodeValue<T>);
    }
    template <Decodable T>
    Decoded<ThreeState<T>> decodeThreeState(std::string_view key) const {
        return decodeThreeState<T>(key, &decodeValue<T>);
    }

    DecodingError keyNotFound(std::string_view key) const;
    DecodingError valueNotFound(std::string_view key) const;

private:
    ObjectDecoder(const JSON* object, CodingPath path) : object_(object), path_(std::move(path)) {}

    template <class T>
    static Decoded<std::optional<T>> lift(Decoded<T>&& decoded) {
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return std::optional<T>(std::move(*decoded));
    }

    const JSON* object_;
    CodingPath path_;
};

// Reads a record member by member in declared order and keeps the first
// failure: once one member has failed, later calls do nothing.
//
//     RecordReader in(json, path);
//     in.required("status", out.status);
//     in.strictOptional("message", out.message);
//     in.lenientOptional("count", out.count, boundedInteger);
//     return in.finish(std::move(out));
class RecordReader {
public:
    RecordReader(const JSON& value, CodingPath path);

    bool failed() const noexcept { return error_.has_value(); }
    // Meaningful only while nothing has failed.
    const ObjectDecoder& decoder() const { return *decoder_; }
    void fail(DecodingError error) {
        if (!error_) error_ = std::move(error);
    }

    template <Decodable T>
    void required(std::string_view key, T& out) {
        if (failed()) return;
        store(out, decoder_->decodeRequired<T>(key));
    }
    template <class T, class Read>
    void required(std::string_view key, T& out, Read&& read) {
        if (failed()) return;
        store(out, decoder_->decodeRequired<T>(key, std::forward<Read>(read)));
    }
    template <Decodable T>
    void strictOptional(std::string_view key, std::optional<T>& out) {
        if (failed()) return;
        store(out, decoder_->decodeStrictOptional<T>(key));
    }
    template <class T, class Read>
    void strictOptional(std::string_view key, std::optional<T>& out, Read&& read) {
        if (failed()) return;
        store(out, decoder_->decodeStrictOptional<T>(key, std::forward<Read>(read)));
    }
    template <Decodable T>
    void lenientOptional(std::string_view key, std::optional<T>& out) {
        if (failed()) return;
        store(out, decoder_->decodeLenientOptional<T>(key));
    }
    template <class T, class Read>
    void lenientOptional(std::string_view key, std::optional<T>& out, Read&& read) {
        if (failed()) return;
        store(out, decoder_->decodeLenientOptional<T>(key, std::forward<Read>(read)));
    }

    template <class T>
    Decoded<T> finish(T value) {
        if (error_) return std::unexpected(std::move(*error_));
        return value;
    }

private:
    template <class T>
    void store(T& out, Decoded<T>&& decoded) {
        if (decoded) {
            out = std::move(*decoded);
        } else {
            error_ = std::move(decoded.error());
        }
    }

    std::optional<ObjectDecoder> decoder_;
    std::optional<DecodingError> error_;
};

// A list whose every element reads with `read` (`const JSON&, const CodingPath&`).
template <class T, class Read>
Decoded<std::vector<T>> decodeList(const JSON& value, const CodingPath& path, Read&& read) {
    if (!value.is_array()) return std::unexpected(typeMismatch(path, "array", value));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto element = read(value[i], appending(path, i));
        if (!element) return std::unexpected(std::move(element.error()));
        out.push_back(std::move(*element));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Writing

// A value a writer refuses (the one kind, invalidValue): the value, the coding
// path to where it would have been written and a description. Most writers
// cannot fail; those that check a value return Encoded<T>.
struct EncodingError {
    OrderedJSON value;
    CodingPath codingPath;
    std::string description;
    friend bool operator==(const EncodingError&, const EncodingError&) = default;
};

template <class T>
using Encoded = std::expected<T, EncodingError>;

class ObjectEncoder {
public:
    ObjectEncoder() : object_(OrderedJSON::object()) {}

    template <class T>
    void encode(std::string_view key, const T& value) {
        object_[std::string(key)] = encodeJSON(value);
    }
    template <class T>
    void encodeIfPresent(std::string_view key, const std::optional<T>& value) {
        if (value) encode(key, *value);
    }
    OrderedJSON finish() && { return std::move(object_); }

private:
    OrderedJSON object_;
};

// Compact text (the members in their order).
std::string encodeToText(const OrderedJSON& value);

// parseJSON with fragments allowed, then the type's decodeJSON at the root.
template <Decodable T>
Decoded<T> decodeFromText(std::string_view bytes) {
    auto tree = parseJSON(bytes, {.fragmentsAllowed = true});
    if (!tree) return std::unexpected(std::move(tree.error()));
    return decodeValue<T>(*tree);
}

// ---------------------------------------------------------------------------
// Enumerations without payloads

// Specialize with
//     static constexpr std::array<std::pair<E, std::string_view>, N> words{...};  // declaration order
//     static constexpr std::string_view typeName = "E";
// and, for a list with a catch-all case that unknown words read as,
//     static constexpr E unknownCase = E::unknown;
template <class E>
struct EnumWords;

template <class E>
concept WordEnum = std::is_enum_v<E> && requires {
    EnumWords<E>::words;
    EnumWords<E>::typeName;
};

template <class E>
concept LenientWordEnum = WordEnum<E> && requires {
    { EnumWords<E>::unknownCase } -> std::convertible_to<E>;
};

template <WordEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, word] : EnumWords<E>::words) {
        if (c == value) return word;
    }
    return {};
}

// Exact, case-sensitive match; nothing for any other text.
template <WordEnum E>
constexpr std::optional<E> enumFromRawValue(std::string_view text) {
    for (const auto& [c, word] : EnumWords<E>::words) {
        if (word == text) return c;
    }
    return std::nullopt;
}

// As enumFromRawValue, but the catch-all case for any other text.
template <LenientWordEnum E>
constexpr E enumFromLenientRawValue(std::string_view text) {
    return enumFromRawValue<E>(text).value_or(EnumWords<E>::unknownCase);
}

template <LenientWordEnum E>
constexpr auto allCases() {
    std::array<E, EnumWords<E>::words.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = EnumWords<E>::words[i].first;
    return out;
}

DecodingError unknownWordError(const CodingPath& path, std::string_view typeName, std::string_view word);

// One JSON string: read leniently where the list has a catch-all case,
// otherwise strictly (any other word is dataCorrupted). Not a string: typeMismatch.
template <WordEnum E>
Decoded<E> decodeJSON(std::type_identity<E>, const JSON& value, const CodingPath& path) {
    if (!value.is_string()) return std::unexpected(typeMismatch(path, "string", value));
    const auto& text = value.get_ref<const std::string&>();
    if constexpr (LenientWordEnum<E>) {
        return enumFromLenientRawValue<E>(text);
    } else {
        if (auto c = enumFromRawValue<E>(text)) return *c;
        return std::unexpected(unknownWordError(path, EnumWords<E>::typeName, text));
    }
}

template <WordEnum E>
OrderedJSON encodeJSON(E value) {
    return OrderedJSON(std::string(rawValue(value)));
}

}  // namespace norvalis::app::support
