/*
 * Builds decoding errors and their wording. An error starts out as a decode, check or reader
 * failure, and in_field then adds the field name on its way out, depending on the flags set at the
 * start.
 */
#include "norvalis/support/json_decode.hpp"

namespace norvalis::support {

DecodeError decode_failure(std::string message, bool placed) {
    return DecodeError{std::move(message), false, placed};
}

// Marked as placed from the start, so in_field leaves the message as it is.
DecodeError check_failure(std::string message) { return DecodeError{std::move(message), true, true}; }

DecodeError reader_failure(const JsonError& error) { return DecodeError{error.to_string(), false, false}; }

// Only the first field to handle an unplaced error names itself. An error "bad" passed through `b`
// and then `a` stays "field `b`: bad", since the first call sets placed.
DecodeError in_field(DecodeError error, std::string_view field) {
    if (error.check || error.placed) return error;
    error.message = "field `" + std::string(field) + "`: " + error.message;
    error.placed = true;
    return error;
}

std::string_view json_type_name(JsonType type) {
    switch (type) {
        case JsonType::Null: return "null";
        case JsonType::Bool: return "boolean";
        case JsonType::Number: return "number";
        case JsonType::String: return "string";
        case JsonType::Array: return "array";
        case JsonType::Object: return "object";
    }
    // Reached only by a value outside the listed enumerators.
    return "value";
}

std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += "`" + name + "`";
    }
    return out;
}

namespace {

// Words the choice by count: none gives the caller's text, one gives "expected `a`", two give
// "expected one of `a`, `b`".
std::string expected_clause(const std::vector<std::string>& names, std::string_view none) {
    if (names.empty()) return std::string(none);
    if (names.size() == 1) return "expected " + quoted_names(names);
    return "expected one of " + quoted_names(names);
}

}  // namespace

std::string unknown_field_message(std::string_view key, const std::vector<std::string>& fields) {
    return "unknown field `" + std::string(key) + "`, " + expected_clause(fields, "there are no fields");
}

std::string unknown_variant_message(std::string_view spelling, const std::vector<std::string>& spellings) {
    return "unknown variant `" + std::string(spelling) + "`, " + expected_clause(spellings, "there are no variants");
}

}  // namespace norvalis::support
