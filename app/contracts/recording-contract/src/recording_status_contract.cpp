/*
 * Holds the JSON value type for free-form data, the rules for schema versions and recording
 * controls, and the checks for integers and capability names. Decoding and encoding of free-form
 * values recurse between RecordingJSONValue and RecordingJSONObject, so nested data passes through
 * both in turn. Integers are checked in two ways: requireExactInteger looks at the form a number
 * has in the parsed tree, while the bounded readers decode first and then test the range. The
 * functions keep no state between calls, and failures travel back as unexpected values.
 */
#include "norvalis/app/recording_contract/recording_status_contract.hpp"

#include <limits>
#include <set>

namespace norvalis::app::recording_contract {

using support::decodeJSON;
using support::encodeJSON;

namespace rsc = recording_status_contract;

// Element order counts: [1, 2] and [2, 1] differ.
bool operator==(const RecordingJSONValue::array& a, const RecordingJSONValue::array& b) { return a.value == b.value; }
bool operator==(const RecordingJSONValue::object& a, const RecordingJSONValue::object& b) {
    // A map compares its members in key order, so the order they were written in never matters.
    return a.value == b.value;
}
// The kind is compared before the content, so integer 1 and number 1.0 are unequal even though
// they are numerically the same.
bool operator==(const RecordingJSONValue& a, const RecordingJSONValue& b) { return a.value == b.value; }

support::Decoded<RecordingJSONValue> decodeJSON(std::type_identity<RecordingJSONValue>, const support::JSON& value,
                                                const support::CodingPath& path) {
    using V = RecordingJSONValue;
    switch (value.type()) {
        case support::JSON::value_t::null: return V{V::null{}};
        case support::JSON::value_t::boolean: return V{V::bool_{value.get<bool>()}};
        case support::JSON::value_t::number_integer: return V{V::integer{value.get<std::int64_t>()}};
        // The parser stores non-negative integers as unsigned, so ordinary counts arrive here and
        // not in the signed case above. 9223372036854775807 still fits and stays an integer;
        // 9223372036854775808 becomes a double, and at that size a double can no longer hold each
        // integer exactly.
        case support::JSON::value_t::number_unsigned: {
            const auto v = value.get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return V{V::integer{static_cast<std::int64_t>(v)}};
            }
            return V{V::number{static_cast<double>(v)}};
        }
        case support::JSON::value_t::number_float: return V{V::number{value.get<double>()}};
        case support::JSON::value_t::string: return V{V::string{value.get<std::string>()}};
        case support::JSON::value_t::array: {
            auto list = support::decodeList<V>(value, path, &support::decodeValue<V>);
            if (!list) return std::unexpected(std::move(list.error()));
            return V{V::array{std::move(*list)}};
        }
        case support::JSON::value_t::object: {
            auto members = support::decodeValue<RecordingJSONObject>(value, path);
            if (!members) return std::unexpected(std::move(members.error()));
            return V{V::object{std::move(*members)}};
        }
        // Binary and discarded values, which the JSON library has beside the standard kinds, end
        // up in the error below.
        default: break;
    }
    return std::unexpected(support::DecodingError::dataCorrupted(path, std::string(rsc::unsupportedValueDescription)));
}

support::Decoded<RecordingJSONObject> decodeJSON(std::type_identity<RecordingJSONObject>, const support::JSON& value,
                                                 const support::CodingPath& path) {
    // Must come before the loop: items() also walks arrays, using the indexes as keys, so [5]
    // would otherwise be read as {"0": 5}.
    if (!value.is_object()) return std::unexpected(typeMismatch(path, "object", value));
    RecordingJSONObject out;
    for (const auto& [key, member] : value.items()) {
        // The first member that fails ends the decode, and its key is part of the path in the
        // error.
        auto decoded = support::decodeValue<RecordingJSONValue>(member, appending(path, key));
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        out.emplace(key, std::move(*decoded));
    }
    return out;
}

support::OrderedJSON encodeJSON(const RecordingJSONValue& value) {
    using V = RecordingJSONValue;
    return std::visit(
        [](const auto& c) -> support::OrderedJSON {
            using C = std::decay_t<decltype(c)>;
            // The branches are chosen at compile time for the alternative at hand. Null, array and
            // object need their own handling; the last branch passes the remaining scalars
            // straight to the JSON constructor.
            if constexpr (std::is_same_v<C, V::null>) {
                return support::OrderedJSON(nullptr);
            } else if constexpr (std::is_same_v<C, V::array>) {
                support::OrderedJSON out = support::OrderedJSON::array();
                for (const auto& element : c.value) out.push_back(encodeJSON(element));
                return out;
            } else if constexpr (std::is_same_v<C, V::object>) {
                return encodeJSON(c.value);
            } else {
                return support::OrderedJSON(c.value);
            }
        },
        value.value);
}

support::OrderedJSON encodeJSON(const RecordingJSONObject& value) {
    // Starts as an object so that an empty map is written as {} and not as null.
    support::OrderedJSON out = support::OrderedJSON::object();
    for (const auto& [key, member] : value) out[key] = encodeJSON(member);
    return out;
}

bool isSupported(RecordingSchemaCompatibility compatibility) {
    return compatibility != RecordingSchemaCompatibility::unsupported;
}

namespace recording_status_contract {

// Presence is passed separately because an empty optional alone cannot tell a missing key from an
// unusable one. Present with 1 gives v1; present with 2 or without a value gives unsupported.
// Absent without a value gives legacy, and absent with a value contradicts itself and is
// unsupported.
RecordingSchemaCompatibility schemaCompatibility(std::optional<std::int64_t> version, bool schemaVersionPresent) {
    if (schemaVersionPresent) {
        return version == 1 ? RecordingSchemaCompatibility::v1 : RecordingSchemaCompatibility::unsupported;
    }
    return version ? RecordingSchemaCompatibility::unsupported : RecordingSchemaCompatibility::legacy;
}

bool canStart(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status) {
    return isSupported(compatibility) && status == RecordingNativeStatus::idle;
}

// Transitional states count as stoppable, so a stop need not wait for a pause or resume to
// complete. Statuses not listed, including newly added ones, fall to default and cannot be
// stopped.
bool canStop(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status) {
    if (!isSupported(compatibility)) return false;
    switch (status) {
        case RecordingNativeStatus::recording:
        case RecordingNativeStatus::pausing:
        case RecordingNativeStatus::paused:
        case RecordingNativeStatus::resuming:
        case RecordingNativeStatus::finalizationFailed:  // a failed finalization can still be stopped
            return true;
        default: return false;
    }
}

// Pausing is excluded, so a second pause is refused while the first is still under way.
bool canPause(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status) {
    return isSupported(compatibility) && status == RecordingNativeStatus::recording;
}

bool canResume(RecordingSchemaCompatibility compatibility, RecordingNativeStatus status) {
    return isSupported(compatibility) && status == RecordingNativeStatus::paused;
}

// Tells 1 from 1.0, which a decoded number no longer shows. With a minimum of 0, the value 5
// passes while 5.0, 5e0, "5" and null fail. The error has an empty path and names the key in its
// text instead.
support::Decoded<void> requireExactInteger(const support::JSON& object, std::string_view key, std::int64_t minimum) {
    auto failure = [&] {
        return std::unexpected(
            support::DecodingError::dataCorrupted({}, std::string(exactIntegerDescriptionPrefix) + std::string(key)));
    };
    auto it = object.find(key);
    // A missing key passes; whether the field is required has to be decided elsewhere.
    if (it == object.end()) return {};
    const support::JSON& value = *it;
    // The tree holds integer tokens as integers (unsigned when non-negative);
    // a fraction, an exponent or more than 64 bits made it a double.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        // Compared while still unsigned, because a value above the signed range could turn
        // negative in the cast below and dodge this limit.
        if (v > static_cast<std::uint64_t>(maximumExactInteger)) return failure();
        if (static_cast<std::int64_t>(v) < minimum) return failure();
        return {};
    }
    // is_number_integer is also true for unsigned values, so this test has to come second. What
    // remains here is signed, such as the negative numbers of a parsed text.
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < minimum || v > maximumExactInteger) return failure();
        return {};
    }
    return failure();
}

bool isValidCapabilityName(std::string_view name) {
    if (name.empty() || name.size() > maximumCapabilityNameBytes) return false;
    // Searches from the end so that a stem may itself contain ".v": "a.v1.v2" splits into stem
    // "a.v1" and version "2". "audio.video" splits too, but its version "ideo" then fails the
    // digit test.
    const auto at = name.rfind(".v");
    if (at == std::string_view::npos) return false;
    const auto stem = name.substr(0, at);
    const auto version = name.substr(at + 2);
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isAlnum = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The first character must be a letter or digit, so "-mic.v1" is refused although '-' is
    // allowed further on.
    if (stem.empty() || !isAlnum(stem.front())) return false;
    for (char c : stem) {
        if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    if (version.empty()) return false;
    for (char c : version) {
        if (!isDigit(c)) return false;
    }
    return true;
}

}  // namespace recording_status_contract

namespace {

support::Decoded<std::int64_t> integerWithin(const support::JSON& value, const support::CodingPath& path,
                                             std::int64_t minimum) {
    auto v = support::decodeValue<std::int64_t>(value, path);
    if (!v) return v;
    // Both limits are inclusive. The value has been decoded by now, so a wrong type reports its
    // own error and not the bounds message.
    if (*v < minimum || *v > rsc::maximumExactInteger) {
        return std::unexpected(support::DecodingError::dataCorrupted(path, std::string(rsc::integerBoundsDescription)));
    }
    return v;
}

}  // namespace

// Accepts zero; the positive variant below differs only in starting at one.
support::Decoded<std::int64_t> boundedInteger(const support::JSON& value, const support::CodingPath& path) {
    return integerWithin(value, path, 0);
}

support::Decoded<std::int64_t> positiveBoundedInteger(const support::JSON& value, const support::CodingPath& path) {
    return integerWithin(value, path, 1);
}

// Accepts an empty list and keeps the order received. One bad or repeated name rejects the whole
// list: ["mic.v1", "mic.v1"] fails at the second insert.
support::Decoded<std::vector<std::string>> capabilityList(const support::JSON& value, const support::CodingPath& path) {
    auto names = support::decodeValue<std::vector<std::string>>(value, path);
    if (!names) return names;
    bool valid = names->size() <= rsc::maximumCapabilityCount;
    // Holds views into the strings of names, so that vector must not change while the set is in
    // use.
    std::set<std::string_view> seen;
    for (const auto& name : *names) {
        if (!valid) break;
        valid = rsc::isValidCapabilityName(name) && seen.insert(name).second;
    }
    if (!valid)
        return std::unexpected(support::DecodingError::dataCorrupted(path, std::string(rsc::capabilitiesDescription)));
    return names;
}

support::Decoded<RecordingPermissions> decodeJSON(std::type_identity<RecordingPermissions>, const support::JSON& value,
                                                  const support::CodingPath& path) {
    RecordingPermissions out;
    // Uses the plain reader and passes no key set, unlike the action arguments with their
    // StrictRecordReader.
    support::RecordReader in(value, path);
    in.strictOptional("microphone", out.microphone);
    in.strictOptional("systemAudio", out.systemAudio);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingPermissions& value) {
    support::ObjectEncoder out;
    out.encodeIfPresent("microphone", value.microphone);
    out.encodeIfPresent("systemAudio", value.systemAudio);
    return std::move(out).finish();
}

support::Decoded<RecordingRecovery> decodeJSON(std::type_identity<RecordingRecovery>, const support::JSON& value,
                                               const support::CodingPath& path) {
    RecordingRecovery out;
    support::RecordReader in(value, path);
    // Only the kind is required. The three flags below are read as optional, and the encoder
    // leaves out those that are unset.
    in.required("kind", out.kind);
    in.lenientOptional("installed", out.installed);
    in.lenientOptional("canInstall", out.canInstall);
    in.lenientOptional("canLaunch", out.canLaunch);
    return in.finish(std::move(out));
}

support::OrderedJSON encodeJSON(const RecordingRecovery& value) {
    support::ObjectEncoder out;
    out.encode("kind", value.kind);
    out.encodeIfPresent("installed", value.installed);
    out.encodeIfPresent("canInstall", value.canInstall);
    out.encodeIfPresent("canLaunch", value.canLaunch);
    return std::move(out).finish();
}

}  // namespace norvalis::app::recording_contract
