/*
 * Decodes JSON pulled from a JsonReader into C++ values, reporting failure as a DecodeError
 * carried in std::expected. The three cores in detail do the shape work without knowing the target
 * type: one maps a spelling to an index, one fills a record through stored callbacks on a void
 * pointer, and one picks a variant by its tag. Reading is a forward stream, so a step that fails
 * returns at once and leaves the reader wherever it stopped. The placed and check flags on an
 * error decide whether an enclosing field may still add its name to the message.
 */
#include "norvalis/support/json_decode.hpp"

#include <algorithm>

namespace norvalis::support {

// Pass placed as true when the message already names the key, variant or length at fault, so that
// in_field leaves it as written. With false, the nearest enclosing field gets to prefix its name.
DecodeError decode_failure(std::string message, bool placed) {
    return DecodeError{.message = std::move(message), .check = false, .placed = placed};
}

// Marks a value that was well formed but refused by a record's own check. Either flag alone is
// enough to stop in_field from adding a prefix.
DecodeError check_failure(std::string message) {
    return DecodeError{.message = std::move(message), .check = true, .placed = true};
}

// Carries over the reader's text and leaves both flags at their defaults.
DecodeError reader_failure(const JsonError& error) { return DecodeError{.message = error.to_string()}; }

// Names the innermost field only. A message "m" passing through field b becomes "field `b`: m" and
// is marked placed, so when the same error then passes through an outer field a it comes back
// unchanged.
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
    // Reached only if the enum holds a value outside the cases above. Leaving out a default label
    // lets compilers warn when a new JsonType is not handled.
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

// Words the hint by list size: an empty list gives the none text, one name gives "expected `a`",
// and two give "expected one of `a`, `b`".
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

// Explicit instantiations put the code for these common types into this translation unit. The
// integer types listed here and in the integer_decoder group below match one for one.
template class Decoder<bool>;
template class Decoder<std::string>;
template class Decoder<std::int8_t>;
template class Decoder<std::int16_t>;
template class Decoder<std::int32_t>;
template class Decoder<std::int64_t>;
template class Decoder<std::uint8_t>;
template class Decoder<std::uint16_t>;
template class Decoder<std::uint32_t>;
template class Decoder<std::uint64_t>;
template Decoder<std::int8_t> integer_decoder<std::int8_t>(std::int8_t, std::int8_t);
template Decoder<std::int16_t> integer_decoder<std::int16_t>(std::int16_t, std::int16_t);
template Decoder<std::int32_t> integer_decoder<std::int32_t>(std::int32_t, std::int32_t);
template Decoder<std::int64_t> integer_decoder<std::int64_t>(std::int64_t, std::int64_t);
template Decoder<std::uint8_t> integer_decoder<std::uint8_t>(std::uint8_t, std::uint8_t);
template Decoder<std::uint16_t> integer_decoder<std::uint16_t>(std::uint16_t, std::uint16_t);
template Decoder<std::uint32_t> integer_decoder<std::uint32_t>(std::uint32_t, std::uint32_t);
template Decoder<std::uint64_t> integer_decoder<std::uint64_t>(std::uint64_t, std::uint64_t);

Decoder<bool> bool_decoder() {
    return Decoder<bool>([](JsonReader& r) -> DecodeResult<bool> {
        auto value = r.read_bool();
        if (!value) return std::unexpected(reader_failure(value.error()));
        return *value;
    });
}

Decoder<std::string> text_decoder() {
    return Decoder<std::string>([](JsonReader& r) -> DecodeResult<std::string> {
        auto value = r.read_string();
        if (!value) return std::unexpected(reader_failure(value.error()));
        // value is a local std::expected, so its string can be moved out instead of copied.
        return std::move(*value);
    });
}

namespace detail {

// Prints a single number when min equals max and a range otherwise; the plural follows max. For
// found 3, min 1, max 2 the text ends "with 1 to 2 elements", while a max of 1 ends in "element".
std::string length_message(std::size_t found, std::size_t min, std::size_t max, std::string_view what) {
    std::string message = "invalid length " + std::to_string(found) + ", expected " + std::string(what) + " with ";
    message += min == max ? std::to_string(max) : std::to_string(min) + " to " + std::to_string(max);
    message += max == 1 ? " element" : " elements";
    return message;
}

// Runs an open array to its end and returns the total length, where found is the number of
// elements the caller has already consumed. Counting on instead of stopping at the first surplus
// element lets the error report the real length.
std::expected<std::size_t, DecodeError> count_rest(JsonReader& reader, std::size_t found) {
    while (true) {
        auto more = reader.next_element();
        if (!more) return std::unexpected(reader_failure(more.error()));
        if (!*more) return found;
        if (auto ok = reader.skip_value(); !ok) return std::unexpected(reader_failure(ok.error()));
        ++found;
    }
}

// --- EnumCore

EnumCore::EnumCore(std::string type_name, std::vector<std::string> spellings)
    : type_name_(std::move(type_name)), spellings_(std::move(spellings)) {}

// Accepts two spellings of a variant, the bare string "A" and the object {"A": null}, and returns
// its index in spellings_. Other JSON types are refused by name.
std::expected<std::size_t, DecodeError> EnumCore::decode(JsonReader& r) const {
    auto type = r.peek();
    if (!type) return std::unexpected(reader_failure(type.error()));
    if (*type == JsonType::String) {
        auto text = r.read_string();
        if (!text) return std::unexpected(reader_failure(text.error()));
        return lookup(*text);
    }
    if (*type != JsonType::Object) {
        // Left unplaced, so a record holding this enum can prefix the field name.
        return std::unexpected(
            decode_failure("invalid type: " + std::string(json_type_name(*type)) + ", expected enum " + type_name_));
    }
    if (auto ok = r.begin_object(); !ok) return std::unexpected(reader_failure(ok.error()));
    auto key = r.next_key();
    if (!key) return std::unexpected(reader_failure(key.error()));
    if (!key->has_value())
        return std::unexpected(decode_failure("invalid type: empty object, expected enum " + type_name_));
    auto index = lookup(**key);
    // The variant name is checked before its value is read, so an unknown name is reported even if
    // the value is wrong too.
    if (!index) return index;
    if (auto null = r.read_null(); !null) return std::unexpected(in_field(reader_failure(null.error()), **key));
    // Asking for another key also moves the reader past the closing brace when there is none. A
    // second key is an error, since the object form holds exactly one variant.
    auto next = r.next_key();
    if (!next) return std::unexpected(reader_failure(next.error()));
    if (next->has_value()) {
        return std::unexpected(decode_failure(
            "unexpected key `" + **next + "` after the variant `" + **key + "` of enum " + type_name_, true));
    }
    return index;
}

std::expected<std::size_t, DecodeError> EnumCore::lookup(std::string_view spelling) const {
    const auto found = std::find(spellings_.begin(), spellings_.end(), spelling);
    if (found == spellings_.end())
        return std::unexpected(decode_failure(unknown_variant_message(spelling, spellings_), true));
    return static_cast<std::size_t>(found - spellings_.begin());
}

// --- RecordCore

RecordCore::RecordCore(std::string type_name, UnknownKeys unknown)
    : type_name_(std::move(type_name)), unknown_(unknown) {}

// Registration order matters: it is the element order of the array form. An empty absent makes the
// field required in the object form, and a trailing field needs a callable one, because
// decode_elements calls it without testing.
void RecordCore::add_field(std::string name, bool trailing, Read read, Absent absent) {
    fields_.push_back(Field{std::move(name), trailing, std::move(read), std::move(absent)});
}

void RecordCore::add_check(Check check) { checks_.push_back(std::move(check)); }

std::vector<std::string> RecordCore::names() const {
    std::vector<std::string> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.push_back(f.name);
    return out;
}

// out must point to the type the registered callbacks expect, since nothing here can verify it. It
// is written field by field, so after a failure it may be partly filled.
DecodeResult<void> RecordCore::decode(JsonReader& r, void* out) const {
    auto type = r.peek();
    if (!type) return std::unexpected(reader_failure(type.error()));
    if (*type == JsonType::Object) return decode_object(r, std::nullopt, out);
    if (*type == JsonType::Array) {
        // decode_elements works on an array that is already open, so the opening happens here.
        if (auto ok = r.begin_array(); !ok) return std::unexpected(reader_failure(ok.error()));
        return decode_elements(r, out);
    }
    return std::unexpected(
        decode_failure("invalid type: " + std::string(json_type_name(*type)) + ", expected struct " + type_name_));
}

// Reads fields in whatever order the keys arrive, then fills the gaps. When tag is given, that key
// is passed over, as its value has been consumed by an earlier selection.
DecodeResult<void> RecordCore::decode_object(JsonReader& r, std::optional<std::string_view> tag, void* out) const {
    if (auto ok = r.begin_object(); !ok) return std::unexpected(reader_failure(ok.error()));
    std::vector<bool> seen(fields_.size(), false);
    while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected(reader_failure(key.error()));
        if (!key->has_value()) break;
        const std::string& name = **key;
        // Tested before the field lookup; otherwise the tag would be rejected as an unknown field
        // under a strict policy.
        if (tag && name == *tag) {
            if (auto ok = r.skip_value(); !ok) return std::unexpected(reader_failure(ok.error()));
            continue;
        }
        const std::size_t index = find(name);
        // find signals no match by returning the field count, which must not be used as an index
        // into seen or fields_.
        if (index == fields_.size()) {
            if (unknown_ == UnknownKeys::Skip) {
                if (auto ok = r.skip_value(); !ok) return std::unexpected(reader_failure(ok.error()));
                continue;
            }
            return std::unexpected(decode_failure(unknown_field_message(name, names()), true));
        }
        // Checked before the read, so a repeated key cannot overwrite the first value.
        if (seen[index]) return std::unexpected(decode_failure("duplicate field `" + name + "`", true));
        seen[index] = true;
        if (auto ok = fields_[index].read(r, out); !ok) return std::unexpected(in_field(std::move(ok.error()), name));
    }
    // Runs after the last key, because a field counts as missing only once the object has ended.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (seen[i]) continue;
        if (!fields_[i].absent) return std::unexpected(decode_failure("missing field `" + fields_[i].name + "`", true));
        fields_[i].absent(out);
    }
    return settle(out);
}

// Matches elements to fields by position, counting from the reader's current place, so anything
// consumed before the call is not part of the reported length.
DecodeResult<void> RecordCore::decode_elements(JsonReader& r, void* out) const {
    std::size_t i = 0;
    bool closed = false;
    for (; i < fields_.size(); ++i) {
        auto more = r.next_element();
        if (!more) return std::unexpected(reader_failure(more.error()));
        if (!*more) {
            closed = true;
            break;
        }
        if (auto ok = fields_[i].read(r, out); !ok)
            return std::unexpected(in_field(std::move(ok.error()), fields_[i].name));
    }
    // The array ended early, with i fields read. The first loop confirms that every remaining
    // field may be left out before the second fills them, so a rejected array gets no defaults.
    if (closed) {
        for (std::size_t j = i; j < fields_.size(); ++j) {
            if (!fields_[j].trailing || complete_array_form_)
                return std::unexpected(decode_failure(length_message(i), true));
        }
        for (std::size_t j = i; j < fields_.size(); ++j) fields_[j].absent(out);
    } else {
        // All fields are read but the array is still open. count_rest consumes its end and counts
        // any surplus: three fields and five elements give 5, which is refused.
        auto found = count_rest(r, fields_.size());
        if (!found) return std::unexpected(std::move(found.error()));
        if (*found != fields_.size()) return std::unexpected(decode_failure(length_message(*found), true));
    }
    return settle(out);
}

std::size_t RecordCore::find(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i].name == name) return i;
    }
    return fields_.size();
}

std::string RecordCore::length_message(std::size_t found) const {
    // Drops the run of trailing fields at the end to get the shortest accepted length. With a
    // required and b and c trailing, min is 1 and max 3; a trailing field followed by a required
    // one still counts.
    std::size_t min = fields_.size();
    while (!complete_array_form_ && min > 0 && fields_[min - 1].trailing) --min;
    // The detail:: qualifier is needed because the member of the same name hides the free
    // function.
    return detail::length_message(found, min, fields_.size(), "struct " + type_name_);
}

// Runs the checks in the order added and stops at the first failure. Both decode paths call it
// last, so a check can compare fields knowing that they have been read or defaulted.
DecodeResult<void> RecordCore::settle(const void* out) const {
    for (const auto& check : checks_) {
        if (auto ok = check(out); !ok) return std::unexpected(check_failure(std::move(ok.error())));
    }
    return {};
}

// --- TaggedCore

TaggedCore::TaggedCore(std::string type_name, std::string tag)
    : type_name_(std::move(type_name)), tag_(std::move(tag)) {}

// The order of calls fixes each variant's index, which is also the number accepted as a tag when
// positions_ is set.
void TaggedCore::add_variant(std::string spelling) { spellings_.push_back(std::move(spelling)); }

// Yields either a position or a spelling, to be resolved by find. Errors are put under the tag's
// name here, since no field callback wraps this read.
std::expected<TaggedCore::TagValue, DecodeError> TaggedCore::read_tag(JsonReader& r) const {
    // The emptiness test keeps size() - 1 from wrapping around to a huge limit. With three
    // variants the limit passed is 2.
    if (positions_ && !spellings_.empty()) {
        auto type = r.peek();
        if (!type) return std::unexpected(in_field(reader_failure(type.error()), tag_));
        if (*type == JsonType::Number) {
            auto position = r.read_u64(spellings_.size() - 1);
            if (!position) return std::unexpected(in_field(reader_failure(position.error()), tag_));
            return TagValue(static_cast<std::size_t>(*position));
        }
    }
    auto text = r.read_string();
    if (!text) return std::unexpected(in_field(reader_failure(text.error()), tag_));
    return TagValue(std::move(*text));
}

std::expected<std::size_t, DecodeError> TaggedCore::find(const TagValue& tag) const {
    // Taken as it is, relying on the limit that read_tag gave to read_u64.
    if (const auto* position = std::get_if<std::size_t>(&tag)) return *position;
    const auto& spelling = std::get<std::string>(tag);
    const auto found = std::find(spellings_.begin(), spellings_.end(), spelling);
    if (found == spellings_.end()) {
        return std::unexpected(decode_failure(unknown_variant_message(spelling, spellings_), true));
    }
    return static_cast<std::size_t>(found - spellings_.begin());
}

// Where the reader stands afterwards depends on the form. For an object it is back before the
// opening brace, ready for a full read; for an array it is inside, just after the tag. The flag in
// Selection tells the caller which applies.
std::expected<TaggedCore::Selection, DecodeError> TaggedCore::select(JsonReader& r) const {
    auto type = r.peek();
    if (!type) return std::unexpected(reader_failure(type.error()));
    if (*type == JsonType::Object) {
        // First pass: find the one tag anywhere in the object.
        const auto start = r.mark();
        if (auto ok = r.begin_object(); !ok) return std::unexpected(reader_failure(ok.error()));
        std::optional<TagValue> tag;
        while (true) {
            auto key = r.next_key();
            if (!key) return std::unexpected(reader_failure(key.error()));
            if (!key->has_value()) break;
            if (**key == tag_) {
                // The scan continues after finding the tag so that a second one is caught. The
                // spelling is looked up after the scan, so a duplicate tag is reported ahead of an
                // unknown variant.
                if (tag) return std::unexpected(decode_failure("duplicate field `" + tag_ + "`", true));
                auto value = read_tag(r);
                if (!value) return std::unexpected(std::move(value.error()));
                tag = std::move(*value);
            } else if (auto ok = r.skip_value(); !ok) {
                return std::unexpected(reader_failure(ok.error()));
            }
        }
        if (!tag) return std::unexpected(decode_failure("missing field `" + tag_ + "`", true));
        auto index = find(*tag);
        if (!index) return std::unexpected(std::move(index.error()));
        // The variant's fields are read in a second pass, the tag passed over.
        r.reset(start);
        return Selection{*index, true};
    }
    if (*type == JsonType::Array) {
        if (auto ok = r.begin_array(); !ok) return std::unexpected(reader_failure(ok.error()));
        auto more = r.next_element();
        if (!more) return std::unexpected(reader_failure(more.error()));
        // An empty array has no tag to choose by, so it fails before a variant's own length rule
        // can apply.
        if (!*more) {
            return std::unexpected(
                decode_failure("invalid length 0, expected enum " + type_name_ + " with its tag first", true));
        }
        auto tag = read_tag(r);
        if (!tag) return std::unexpected(std::move(tag.error()));
        auto index = find(*tag);
        if (!index) return std::unexpected(std::move(index.error()));
        return Selection{*index, false};
    }
    return std::unexpected(
        decode_failure("invalid type: " + std::string(json_type_name(*type)) + ", expected enum " + type_name_));
}

// Expects the reader where select leaves it for an object, before the brace, so one skip consumes
// the whole value. Keys besides the tag are ignored.
DecodeResult<void> TaggedCore::skip_unit_object(JsonReader& r) {
    if (auto ok = r.skip_value(); !ok) return std::unexpected(reader_failure(ok.error()));
    return {};
}

// Counting starts at 1 because select has already consumed the tag. ["A"] gives 1 and passes;
// ["A", 5] gives 2 and fails with "invalid length 2", expecting 1 element.
DecodeResult<void> TaggedCore::finish_unit_array(JsonReader& r, const std::string& type_name) {
    auto found = count_rest(r, 1);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found != 1) return std::unexpected(decode_failure(length_message(*found, 1, 1, "enum " + type_name), true));
    return {};
}

}  // namespace detail

}  // namespace norvalis::support
