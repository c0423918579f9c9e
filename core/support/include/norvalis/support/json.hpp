#pragma once

// Strict JSON for the core's documents. JsonReader pulls one text value by
// value, so a decoder decides how repeated keys are treated, refuses
// integers out of range instead of rounding (and numbers that no double
// holds, too large or underflowing to zero), and bounds nesting; strings are
// valid UTF-8. parse_json reads a whole text into a generic value without
// losing integer precision. Writing is compact (no white space, members in
// the value's own order, only the required characters escaped). Every
// failure is a JsonError with the message, its kind and, when it has one,
// the 1-based line and byte column.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvalis::support {

// What a failure was, for a reader that words some failures its own way.
enum class JsonErrorKind : std::uint8_t {
    Other,
    DuplicateKey,  // an object repeats a key that was to be refused
};

struct JsonError {
    std::string message;
    std::size_t line = 0;    // 1-based; 0 when the error has no position
    std::size_t column = 0;  // 1-based byte column
    JsonErrorKind kind = JsonErrorKind::Other;

    // The message, followed by " at line L column C" when positioned.
    std::string to_string() const;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

enum class JsonType { Null, Bool, Number, String, Array, Object };

// Nesting bound for values that are decoded (every array and object on the
// path from the top counts).
inline constexpr std::size_t kJsonMaxDepth = 128;

// A number token exactly as written.
struct JsonNumber {
    std::string_view text;
    bool negative = false;
    bool integral = false;  // no fraction and no exponent
};

// A strict pull reader over one JSON text. The caller drives it value by value,
// so it can refuse repeated keys or let the last one win per object, refuse
// out-of-range integers instead of rounding, and skip values it does not
// decode. Values that are entered with begin_object/begin_array count against
// the depth bound; skip_value checks well-formedness with no depth bound.
// Strings are checked to be valid UTF-8 after escapes are decoded.
class JsonReader {
public:
    explicit JsonReader(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
    explicit JsonReader(const char* text, std::size_t max_depth = kJsonMaxDepth)
        : JsonReader(std::string_view(text), max_depth) {}
    // The reader keeps a view of the text: a temporary string would dangle.
    JsonReader(std::string&&, std::size_t = kJsonMaxDepth) = delete;

    // The type of the next value (white space skipped); nothing is consumed.
    std::expected<JsonType, JsonError> peek();

    std::expected<void, JsonError> read_null();
    // Consumes a null and returns true, or returns false leaving other values.
    std::expected<bool, JsonError> read_null_if_present();
    std::expected<bool, JsonError> read_bool();
    std::expected<std::string, JsonError> read_string();
    std::expected<JsonNumber, JsonError> read_number();
    // Integers only: a fraction, an exponent, a sign or a value out of range is refused.
    std::expected<std::uint64_t, JsonError> read_u64(std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
    std::expected<std::int64_t, JsonError> read_i64(std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                                    std::int64_t max = std::numeric_limits<std::int64_t>::max());
    // The nearest double. A number no double holds is refused ("number out
    // of range"): one beyond the largest double, and one written with a
    // non-zero digit that underflows to zero (1e-400, -1e-400); a subnormal
    // value is kept, and a zero written as one (0.0, 0e-999, -0) reads as
    // zero.
    std::expected<double, JsonError> read_double();

    // Objects: begin_object(), then next_key() until it returns nothing (the
    // closing brace is consumed); the caller reads or skips each member's value.
    std::expected<void, JsonError> begin_object();
    std::expected<std::optional<std::string>, JsonError> next_key();

    // Arrays: begin_array(), then next_element() returns true while another
    // element follows and false once the closing bracket is consumed.
    std::expected<void, JsonError> begin_array();
    std::expected<bool, JsonError> next_element();

    // Checks and passes over one whole value of any nesting depth; a number
    // no double holds is refused here as read_double refuses it.
    std::expected<void, JsonError> skip_value();

    // Only white space may remain.
    std::expected<void, JsonError> finish();

    std::size_t depth() const noexcept { return frames_.size(); }
    std::size_t max_depth() const noexcept { return max_depth_; }
    std::size_t position() const noexcept { return pos_; }
    std::string_view text() const noexcept { return text_; }

    // A saved reading position, to read part of a document twice (for example
    // to find a tag before decoding the rest of its object).
    struct Mark {
        std::size_t pos;
        std::vector<std::uint8_t> frames;
    };
    Mark mark() const;
    void reset(const Mark& mark);

    // An error positioned at the current reading position.
    JsonError error_here(std::string message) const;

private:
    void skip_ws() noexcept;
    JsonError error_at(std::size_t start, std::string message);
    std::expected<void, JsonError> expect_literal(std::string_view word);
    std::expected<void, JsonError> scan_string(std::string* out);
    std::expected<JsonNumber, JsonError> scan_number();
    std::expected<void, JsonError> push(bool is_object);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t max_depth_;
    // One entry per open container: kObject when it is an object, kFirst while
    // it has not produced a member or element yet.
    static constexpr std::uint8_t kObject = 1;
    static constexpr std::uint8_t kFirst = 2;
    std::vector<std::uint8_t> frames_;
};

enum class DuplicateKeys {
    Refuse,    // a repeated key in any object fails the parse
    LastWins,  // the last occurrence of a repeated key is kept
};

struct JsonParseOptions {
    DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
    std::size_t max_depth = kJsonMaxDepth;
};

// Parses one whole JSON text (leading and trailing white space allowed) into a
// generic value. Integers keep their exact value: non-negative ones as
// unsigned, negative ones as signed; an integer beyond 64 bits becomes a
// floating-point value, which a caller asking for an integer refuses.
std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, JsonParseOptions options = {});
std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text,
                                                                    JsonParseOptions options = {});

// Reads the reader's next value into a generic value, as parse_json reads a
// whole text, in one pass: the containers the reader has open around it count
// against the reader's own depth bound.
std::expected<nlohmann::json, JsonError> parse_json_value(JsonReader& reader,
                                                          DuplicateKeys duplicate_keys = DuplicateKeys::Refuse);

// Compact text: no white space, members in the value's own order, only `"`,
// `\` and control characters escaped, non-ASCII written as UTF-8. Fails only
// when a string holds invalid UTF-8.
std::expected<std::string, JsonError> dump_compact(const nlohmann::json& value);
std::expected<std::string, JsonError> dump_compact(const nlohmann::ordered_json& value);

// `text` parsed with the last occurrence of a repeated key kept, written back compactly
// in the members' first-seen order. Unlike a dump of the parsed value, an integer written
// "-0" keeps its sign, so the text still reads as the original did to a sign-checking reader.
std::expected<std::string, JsonError> last_wins_compact_text(std::string_view text,
                                                             std::size_t max_depth = kJsonMaxDepth);

// True only when `text` is exactly what dump_compact writes for the value
// parse_json (repeated keys refused, `max_depth` levels) reads from it, so the
// text can be passed on or spliced instead of parsed and written again: no
// white space, object keys in strictly ascending byte order, integers in
// their plain form within 64 bits, strings without escapes. Conservative: a
// text holding a fraction, an exponent or an escape answers false even when
// it is written that way, and the caller takes the parse.
bool is_compact_canonical(std::string_view text, std::size_t max_depth = kJsonMaxDepth) noexcept;

// One member of a canonical object as it stands in the text: the key's bytes
// between its quotes, and the value's text (itself canonical).
struct CanonicalMember {
    std::string_view key;
    std::string_view value;
};
// The same check for an object, giving its members in text order from the
// same pass, for a caller that takes them where they stand instead of
// passing over the text a second time; none when the text is not a
// canonical object.
std::optional<std::vector<CanonicalMember>> compact_canonical_members(std::string_view text,
                                                                      std::size_t max_depth = kJsonMaxDepth);

// Appends `text` as a JSON string literal (quotes included), escaped as above.
void append_json_string(std::string& out, std::string_view text);
std::string json_quote(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;
// The length of the longest prefix of the bytes that is well-formed UTF-8:
// the whole length for valid text, else where the first ill-formed or cut
// sequence begins.
std::size_t valid_utf8_prefix_length(std::string_view bytes) noexcept;

}  // namespace norvalis::support
