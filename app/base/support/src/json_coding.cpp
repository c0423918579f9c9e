/*
 * Turns JSON text into a tree and the tree into typed values, and writes values back as JSON.
 * Reading reports failure through the returned Decoded value, with a path of keys and indexes that
 * names the place in the document. parseJSON yields the tree, ObjectDecoder gives access to one
 * object's members, and the decodeJSON overloads convert values without coercing between kinds,
 * except that a double also accepts integers. An ObjectDecoder points into the tree, so the tree
 * must outlive it.
 */
#include "norvalis/app/support/json_coding.hpp"

#include <limits>

#include "norvalis/support/json.hpp"

namespace norvalis::app::support {

CodingPath appending(const CodingPath& path, std::string key) {
    CodingPath out = path;
    out.push_back(CodingKey::key(std::move(key)));
    return out;
}

CodingPath appending(const CodingPath& path, std::size_t index) {
    CodingPath out = path;
    out.push_back(CodingKey::index(index));
    return out;
}

// Joins keys with dots and puts indexes in brackets: key items, index 2, key name gives
// items[2].name. The dot is added when something already precedes the key, so an empty path gives
// an empty string. Dots inside a key are not escaped, so the text cannot be parsed back reliably.
std::string describe(const CodingPath& path) {
    std::string out;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string>(&step.value)) {
            if (!out.empty()) out += '.';
            out += *key;
        } else {
            out += '[' + std::to_string(std::get<std::size_t>(step.value)) + ']';
        }
    }
    return out;
}

std::string_view jsonTypeName(const JSON& value) {
    switch (value.type()) {
        case JSON::value_t::null: return "null";
        case JSON::value_t::boolean: return "boolean";
        case JSON::value_t::number_integer:
        case JSON::value_t::number_unsigned: return "integer";
        case JSON::value_t::number_float: return "number";
        case JSON::value_t::string: return "string";
        case JSON::value_t::array: return "array";
        case JSON::value_t::object: return "object";
        default: return "unsupported value";
    }
}

DecodingError typeMismatch(const CodingPath& path, std::string_view expected, const JSON& found) {
    return DecodingError::typeMismatch(
        path, "Expected " + std::string(expected) + " but found " + std::string(jsonTypeName(found)));
}

Decoded<JSON> parseJSON(std::string_view bytes, JSONReadingOptions options) {
    auto tree = norvalis::support::parse_json(bytes, {.duplicate_keys = norvalis::support::DuplicateKeys::Refuse,
                                                      .max_depth = norvalis::support::kJsonMaxDepth});
    if (!tree) return std::unexpected(DecodingError::dataCorrupted({}, tree.error().to_string()));
    // A fragment is a bare top-level value such as 5. It is refused after parsing, so a syntax
    // error is reported ahead of this one.
    if (!options.fragmentsAllowed && !tree->is_object() && !tree->is_array()) {
        return std::unexpected(
            DecodingError::dataCorrupted({}, "The top level of a JSON document must be an object or an array"));
    }
    return std::move(*tree);
}

// The type_identity argument carries no data; it selects the overload by target type, since
// overloads cannot differ in return type alone.
Decoded<bool> decodeJSON(std::type_identity<bool>, const JSON& value, const CodingPath& path) {
    if (!value.is_boolean()) return std::unexpected(typeMismatch(path, "boolean", value));
    return value.get<bool>();
}

Decoded<std::string> decodeJSON(std::type_identity<std::string>, const JSON& value, const CodingPath& path) {
    if (!value.is_string()) return std::unexpected(typeMismatch(path, "string", value));
    return value.get<std::string>();
}

Decoded<std::int64_t> decodeJSON(std::type_identity<std::int64_t>, const JSON& value, const CodingPath& path) {
    // Unsigned must be tested first: is_number_integer is also true for unsigned values, and
    // reading one above the signed maximum as int64_t would wrap. 9223372036854775807 passes,
    // 9223372036854775808 is refused.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(DecodingError::typeMismatch(
                path, "Number " + std::to_string(v) + " does not fit a signed 64-bit integer"));
        }
        return static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    // A fraction or an exponent is never an integer, even 5.0 or 5e0.
    return std::unexpected(typeMismatch(path, "integer", value));
}

namespace {

// A tree built in memory rather than parsed may hold a non-negative integer
// as signed: it reads like the same unsigned token.
template <class T>
Decoded<T> decodeUnsigned(const JSON& value, const CodingPath& path, std::string_view width) {
    if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        const auto v = value.is_number_unsigned() ? value.get<std::uint64_t>()
                                                  : static_cast<std::uint64_t>(value.get<std::int64_t>());
        // Compared at 64 bits before narrowing, so for uint16_t 65535 passes while 65536 is an
        // error instead of becoming 0. For uint64_t the test is never true.
        if (v > std::numeric_limits<T>::max()) {
            return std::unexpected(DecodingError::typeMismatch(
                path,
                "Number " + std::to_string(v) + " does not fit an unsigned " + std::string(width) + "-bit integer"));
        }
        return static_cast<T>(v);
    }
    // Reached by negative integers, since the others were handled above: -1 gets a range message,
    // while 1.5 or a string gets the wrong-type message below.
    if (value.is_number_integer()) {
        return std::unexpected(DecodingError::typeMismatch(path, "Number " + std::to_string(value.get<std::int64_t>()) +
                                                                     " does not fit an unsigned " + std::string(width) +
                                                                     "-bit integer"));
    }
    return std::unexpected(typeMismatch(path, "integer", value));
}

}  // namespace

Decoded<std::uint64_t> decodeJSON(std::type_identity<std::uint64_t>, const JSON& value, const CodingPath& path) {
    return decodeUnsigned<std::uint64_t>(value, path, "64");
}

Decoded<std::uint32_t> decodeJSON(std::type_identity<std::uint32_t>, const JSON& value, const CodingPath& path) {
    return decodeUnsigned<std::uint32_t>(value, path, "32");
}

Decoded<std::uint16_t> decodeJSON(std::type_identity<std::uint16_t>, const JSON& value, const CodingPath& path) {
    return decodeUnsigned<std::uint16_t>(value, path, "16");
}

Decoded<double> decodeJSON(std::type_identity<double>, const JSON& value, const CodingPath& path) {
    if (!value.is_number()) return std::unexpected(typeMismatch(path, "number", value));
    // Integers are accepted as well. Beyond 2^53 the conversion can round, so 9007199254740993
    // becomes 9007199254740992.
    return value.get<double>();
}

Decoded<std::vector<std::string>> decodeJSON(std::type_identity<std::vector<std::string>>, const JSON& value,
                                             const CodingPath& path) {
    return decodeList<std::string>(value, path, &decodeValue<std::string>);
}

// Among these overloads a string literal would pick bool, because a pointer converts to bool ahead
// of std::string; wrap it in std::string first. A plain int matches none of them exactly and is
// ambiguous, so cast it to the wanted width.
OrderedJSON encodeJSON(bool value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(const std::string& value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(std::int64_t value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(std::uint64_t value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(std::uint32_t value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(std::uint16_t value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(double value) { return OrderedJSON(value); }
OrderedJSON encodeJSON(const std::vector<std::string>& value) {
    // Starts as an array so that an empty list is written as [] and not as null.
    OrderedJSON out = OrderedJSON::array();
    for (const auto& s : value) out.push_back(s);
    return out;
}

// Checks that value is an object before a decoder is built, which lets find and allKeys go without
// that check.
Decoded<ObjectDecoder> ObjectDecoder::open(const JSON& value, CodingPath path) {
    if (!value.is_object()) return std::unexpected(typeMismatch(path, "object", value));
    return ObjectDecoder(&value, std::move(path));
}

// The pointer leads into the tree and is null for a missing key; a key holding JSON null gives a
// non-null pointer. So contains is true for such a key, and isNull is false for a missing one.
const JSON* ObjectDecoder::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

bool ObjectDecoder::contains(std::string_view key) const { return find(key) != nullptr; }

bool ObjectDecoder::isNull(std::string_view key) const {
    const JSON* value = find(key);
    return value && value->is_null();
}

std::vector<std::string> ObjectDecoder::allKeys() const {
    std::vector<std::string> out;
    for (const auto& [key, _] : object_->items()) out.push_back(key);
    return out;
}

DecodingError ObjectDecoder::keyNotFound(std::string_view key) const {
    return {DecodingErrorKind::keyNotFound, pathOf(key), "No value associated with key \"" + std::string(key) + "\""};
}

DecodingError ObjectDecoder::valueNotFound(std::string_view key) const {
    return {DecodingErrorKind::valueNotFound, pathOf(key),
            "Expected a value for key \"" + std::string(key) + "\" but found null"};
}

// A constructor cannot return an error, so a value that is not an object is remembered instead:
// the body fills decoder_ on success and error_ on failure.
RecordReader::RecordReader(const JSON& value, CodingPath path) {
    auto decoder = ObjectDecoder::open(value, std::move(path));
    if (decoder) {
        decoder_.emplace(std::move(*decoder));
    } else {
        error_ = std::move(decoder.error());
    }
}

std::string encodeToText(const OrderedJSON& value) {
    // Compact as norvalis::support::dump_compact; a hand-built string holding invalid
    // UTF-8 is written with U+FFFD in its place, so writing never fails.
    return value.dump(-1, ' ', false, OrderedJSON::error_handler_t::replace);
}

// The value had the right JSON type but an unknown word, hence dataCorrupted and not typeMismatch.
DecodingError unknownWordError(const CodingPath& path, std::string_view typeName, std::string_view word) {
    return DecodingError::dataCorrupted(
        path, "Cannot initialize " + std::string(typeName) + " from invalid string value " + std::string(word));
}

}  // namespace norvalis::app::support
