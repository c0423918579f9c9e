/*
 * Reads, checks and writes JSON. At the base is a pull reader that moves one position through the
 * text and keeps a stack of open containers; callers alternate between asking for a key or element
 * and reading or skipping its value. The tree parsers are recursive functions over that reader,
 * and compact writers turn trees back into text. A separate scan answers whether a text already
 * has the compact canonical form, without building a tree. Failures in reading and writing travel
 * as values, with nlohmann's exceptions caught where text is written.
 */
#include "norvalis/support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "norvalis/support/ascii.hpp"

namespace norvalis::support {

std::string JsonError::to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point: 0xe9 becomes c3 a9, from 0xc0 | 3 and 0x80 | 0x29. The caller must have
// ruled out surrogates and values above 0x10ffff, which are not checked here.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    // Bounds for the second byte, narrowed below for four lead bytes. Under e0 and f0 a lower
    // second byte would be an overlong form, under ed a higher one would encode a surrogate, and
    // under f4 it would pass U+10FFFF.
    unsigned char lo = 0x80, hi = 0xbf;
    // c0 and c1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) lo = 0xa0;
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed, and the test keeps the reads
    // below inside the view.
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xbf) return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept { return valid_utf8_prefix_length(bytes) == bytes.size(); }

// Gives the offset of the first malformed or cut-off sequence, or the full size if there is none:
// for the bytes 61 c3 it is 1.
std::size_t valid_utf8_prefix_length(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t len = utf8_sequence_length(bytes, i);
        if (len == 0) break;
        i += len;
    }
    return i;
}

JsonReader::JsonReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

JsonError JsonReader::error_here(std::string message) const {
    JsonError error{std::move(message), 1, 1};
    const std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++error.line;
            error.column = 1;
        } else {
            ++error.column;
        }
    }
    return error;
}

void JsonReader::skip_ws() noexcept {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// The position alone is not enough to go back: containers may be opened or closed after the mark,
// so the frame stack is kept with it.
JsonReader::Mark JsonReader::mark() const { return Mark{pos_, frames_}; }

void JsonReader::reset(const Mark& mark) {
    pos_ = mark.pos;
    frames_ = mark.frames;
}

// Judges the type by the first byte alone and leaves pos_ on it, which the read methods below rely
// on. Text such as `txyz` is therefore announced as a boolean and fails only when its word is
// read.
std::expected<JsonType, JsonError> JsonReader::peek() {
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
    switch (text_[pos_]) {
        case 'n': return JsonType::Null;
        case 't':
        case 'f': return JsonType::Bool;
        case '"': return JsonType::String;
        case '[': return JsonType::Array;
        case '{': return JsonType::Object;
        default:
            if (text_[pos_] == '-' || is_ascii_digit(text_[pos_])) return JsonType::Number;
            return std::unexpected(error_here("expected value"));
    }
}

// Checks the word and not what follows it: in `nullx` the `x` is left for the next structural call
// or finish to refuse.
std::expected<void, JsonError> JsonReader::expect_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return std::unexpected(error_here("expected value"));
    pos_ += word.size();
    return {};
}

std::expected<void, JsonError> JsonReader::read_null() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::Null) return std::unexpected(error_here("invalid type: expected null"));
    return expect_literal("null");
}

// On false only whitespace has been consumed, so the caller can go on to read the value with the
// method for its real type.
std::expected<bool, JsonError> JsonReader::read_null_if_present() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::Null) return false;
    if (auto ok = expect_literal("null"); !ok) return std::unexpected(ok.error());
    return true;
}

std::expected<bool, JsonError> JsonReader::read_bool() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::Bool) return std::unexpected(error_here("invalid type: expected a boolean"));
    if (text_[pos_] == 't') {
        if (auto ok = expect_literal("true"); !ok) return std::unexpected(ok.error());
        return true;
    }
    if (auto ok = expect_literal("false"); !ok) return std::unexpected(ok.error());
    return false;
}

// Decodes into out, or with a null out applies the same checks and keeps nothing, which is how
// skipped strings and keys are validated. The caller must have seen the opening quote; on success
// pos_ is just past the closing one.
std::expected<void, JsonError> JsonReader::scan_string(std::string* out) {
    // pos_ is at the opening quote.
    ++pos_;
    while (true) {
        // Most of a string is plain ASCII: take the whole run at once, up to
        // the first byte that needs a look of its own (the closing quote, an
        // escape, a control character or the start of a multi-byte sequence).
        const std::size_t run_start = pos_;
        while (pos_ < text_.size()) {
            const auto b = static_cast<unsigned char>(text_[pos_]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
            ++pos_;
        }
        if (out && pos_ > run_start) out->append(text_.data() + run_start, pos_ - run_start);
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c == '\\') {
            // A backslash as the last byte has no escape character to read, so this test guards
            // the access below.
            if (pos_ + 1 >= text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
            const char e = text_[pos_ + 1];
            pos_ += 2;
            char simple = 0;
            switch (e) {
                case '"': simple = '"'; break;
                case '\\': simple = '\\'; break;
                case '/': simple = '/'; break;
                case 'b': simple = '\b'; break;
                case 'f': simple = '\f'; break;
                case 'n': simple = '\n'; break;
                case 'r': simple = '\r'; break;
                case 't': simple = '\t'; break;
                case 'u': break;
                default: return std::unexpected(error_here("invalid escape"));
            }
            if (simple != 0) {
                if (out) out->push_back(simple);
                continue;
            }
            // Reads exactly four hex digits and advances only when they are all good, so an error
            // is reported at the first of the four.
            auto read_hex4 = [&]() -> std::expected<std::uint32_t, JsonError> {
                if (pos_ + 4 > text_.size()) return std::unexpected(error_here("EOF while parsing a string"));
                std::uint32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = hex_value(text_[pos_ + static_cast<std::size_t>(k)]);
                    if (h < 0) return std::unexpected(error_here("invalid escape"));
                    v = (v << 4) | static_cast<std::uint32_t>(h);
                }
                pos_ += 4;
                return v;
            };
            auto first = read_hex4();
            if (!first) return std::unexpected(first.error());
            std::uint32_t cp = *first;
            // A trailing surrogate is meaningful only as the second half of a pair, and that half
            // is consumed below, so one met here stands alone.
            if (cp >= 0xdc00 && cp <= 0xdfff) {
                return std::unexpected(error_here("lone trailing surrogate in hex escape"));
            }
            if (cp >= 0xd800 && cp <= 0xdbff) {
                if (text_.substr(pos_, 2) != "\\u") {
                    return std::unexpected(error_here("lone leading surrogate in hex escape"));
                }
                pos_ += 2;
                auto second = read_hex4();
                if (!second) return std::unexpected(second.error());
                if (*second < 0xdc00 || *second > 0xdfff) {
                    return std::unexpected(error_here("lone leading surrogate in hex escape"));
                }
                cp = 0x10000 + ((cp - 0xd800) << 10) + (*second - 0xdc00);
            }
            if (out) append_utf8(*out, cp);
            continue;
        }
        // Only a byte of 0x80 or more gets this far, so this checks one multi-byte sequence and
        // copies it whole.
        const std::size_t len = utf8_sequence_length(text_, pos_);
        if (len == 0) return std::unexpected(error_here("invalid UTF-8 in string"));
        if (out) out->append(text_.substr(pos_, len));
        pos_ += len;
    }
}

std::expected<std::string, JsonError> JsonReader::read_string() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::String) return std::unexpected(error_here("invalid type: expected a string"));
    std::string out;
    if (auto ok = scan_string(&out); !ok) return std::unexpected(ok.error());
    return out;
}

// Checks the grammar and notes the sign and whether the form is integral, leaving conversion and
// range to the caller. `-0` is integral and negative, while `1.0` and `1e3` are not integral
// although their values are whole.
std::expected<JsonNumber, JsonError> JsonReader::scan_number() {
    const std::size_t start = pos_;
    JsonNumber number;
    number.integral = true;
    if (pos_ < text_.size() && text_[pos_] == '-') {
        number.negative = true;
        ++pos_;
    }
    if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
    if (text_[pos_] == '0') {
        ++pos_;
        // A leading zero must stand alone before any fraction or exponent: `0.5` and `0e1` pass,
        // `01` does not.
        if (pos_ < text_.size() && is_ascii_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
    } else {
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        number.integral = false;
        ++pos_;
        if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        number.integral = false;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size() || !is_ascii_digit(text_[pos_])) return std::unexpected(error_here("invalid number"));
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_])) ++pos_;
    }
    number.text = text_.substr(start, pos_ - start);
    return number;
}

std::expected<JsonNumber, JsonError> JsonReader::read_number() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::Number) return std::unexpected(error_here("invalid type: expected a number"));
    return scan_number();
}

namespace {

// Succeeds only if the conversion uses the whole text and fits the type, so `12.5` read as an
// integer fails at the point and an oversized value fails on range. It serves doubles as well as
// integers.
template <class Int>
bool parse_exact(std::string_view text, Int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size();
}

// The one rule for a number read as a double, wherever a document is read
// or passed over: the nearest double, or nothing when the number has none a
// reader could hold. A magnitude beyond the largest double has none, and so
// has one that underflows: written with a digit other than zero, yet nearer
// to zero than to the smallest subnormal, it would read as 0 (or -0), a
// value the text does not say. Like an integer out of its range, such a
// number is refused rather than rounded. A subnormal value is kept: it is
// the nearest double, as for any other number.
std::optional<double> held_double(std::string_view text) {
    double value = 0;
    if (!parse_exact(text, value) || !std::isfinite(value)) return std::nullopt;
    if (value == 0) {
        // Only a zero written as one reads as zero: every digit of the
        // mantissa (before any exponent) is 0.
        const auto mantissa = text.substr(0, text.find_first_of("eE"));
        // The exponent is cut off first because its digits do not make a number nonzero: `0e5` is
        // a plain zero although it contains a 5.
        if (mantissa.find_first_of("123456789") != std::string_view::npos) return std::nullopt;
    }
    return value;
}

std::string float_for_integer_message(std::string_view text) {
    return "invalid type: floating point `" + std::string(text) + "`, expected an integer";
}

}  // namespace

// Moves the reader as well as building the error: pos_ ends on the value, not after it. The start
// was taken before whitespace was skipped, hence the skip here.
JsonError JsonReader::error_at(std::size_t start, std::string message) {
    // Report at the value's first byte, not after it.
    pos_ = start;
    skip_ws();
    return error_here(std::move(message));
}

std::expected<std::uint64_t, JsonError> JsonReader::read_u64(std::uint64_t max) {
    const std::size_t start = pos_;
    auto number = read_number();
    if (!number) return std::unexpected(number.error());
    // The written form decides, not the value: `1.0` is refused although it equals an integer.
    if (!number->integral) return std::unexpected(error_at(start, float_for_integer_message(number->text)));
    // The sign alone is enough for refusal, so `-0` is not accepted as an unsigned zero.
    if (number->negative) {
        return std::unexpected(error_at(
            start, "invalid value: integer `" + std::string(number->text) + "`, expected an unsigned integer"));
    }
    std::uint64_t value = 0;
    // A number too large for 64 bits and one that merely exceeds max end in the same message.
    if (!parse_exact(number->text, value) || value > max) {
        return std::unexpected(error_at(start, "invalid value: integer `" + std::string(number->text) +
                                                   "` is out of range, expected at most " + std::to_string(max)));
    }
    return value;
}

// Unlike the unsigned reader this takes `-0`, which converts to 0, provided that 0 lies between
// min and max. Both bounds are inclusive.
std::expected<std::int64_t, JsonError> JsonReader::read_i64(std::int64_t min, std::int64_t max) {
    const std::size_t start = pos_;
    auto number = read_number();
    if (!number) return std::unexpected(number.error());
    if (!number->integral) return std::unexpected(error_at(start, float_for_integer_message(number->text)));
    std::int64_t value = 0;
    if (!parse_exact(number->text, value) || value < min || value > max) {
        return std::unexpected(error_at(start, "invalid value: integer `" + std::string(number->text) +
                                                   "` is out of range, expected " + std::to_string(min) + " to " +
                                                   std::to_string(max)));
    }
    return value;
}

// Integral text is accepted too and becomes the nearest double, so integers of more than 53 bits
// may lose their low digits.
std::expected<double, JsonError> JsonReader::read_double() {
    const std::size_t start = pos_;
    auto number = read_number();
    if (!number) return std::unexpected(number.error());
    const auto value = held_double(number->text);
    if (!value) return std::unexpected(error_at(start, "number out of range"));
    return *value;
}

// Steps over the opening bracket that the caller has already checked and opens a frame for it. The
// kFirst flag tells the next key or element call that no comma is due yet.
std::expected<void, JsonError> JsonReader::push(bool is_object) {
    // The limit counts containers open at once: with a limit of 2, `[[` is accepted and a third
    // bracket is refused before it is consumed.
    if (frames_.size() >= max_depth_) return std::unexpected(error_here("recursion limit exceeded"));
    ++pos_;
    frames_.push_back(static_cast<std::uint8_t>((is_object ? kObject : 0) | kFirst));
    return {};
}

std::expected<void, JsonError> JsonReader::begin_object() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::Object) return std::unexpected(error_here("invalid type: expected an object"));
    return push(true);
}

std::expected<void, JsonError> JsonReader::begin_array() {
    auto type = peek();
    if (!type) return std::unexpected(type.error());
    if (*type != JsonType::Array) return std::unexpected(error_here("invalid type: expected an array"));
    return push(false);
}

// Consumes what separates members, the key and its colon, and leaves pos_ before the value, which
// the caller must read or skip before calling again. An empty optional means that the object was
// closed and its frame removed.
std::expected<std::optional<std::string>, JsonError> JsonReader::next_key() {
    if (frames_.empty() || (frames_.back() & kObject) == 0) {
        return std::unexpected(error_here("not inside an object"));
    }
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
    const bool first = (frames_.back() & kFirst) != 0;
    // Tested before the comma, so one branch closes both an empty object and one that has just
    // given its last member.
    if (text_[pos_] == '}') {
        ++pos_;
        frames_.pop_back();
        return std::optional<std::string>();
    }
    if (!first) {
        if (text_[pos_] != ',') return std::unexpected(error_here("expected `,` or `}`"));
        ++pos_;
        skip_ws();
        // Looked for only after a comma, to give `{"a":1,}` a clearer message than a missing key
        // would get.
        if (pos_ < text_.size() && text_[pos_] == '}') return std::unexpected(error_here("trailing comma"));
    }
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
    if (text_[pos_] != '"') return std::unexpected(error_here("key must be a string"));
    std::string key;
    if (auto ok = scan_string(&key); !ok) return std::unexpected(ok.error());
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
    if (text_[pos_] != ':') return std::unexpected(error_here("expected `:`"));
    ++pos_;
    // Drops kFirst while keeping the object flag, so the next call demands a comma or the closing
    // brace.
    frames_.back() = kObject;
    return std::optional<std::string>(std::move(key));
}

// The array counterpart of next_key: true means that an element is expected at pos_, false that
// the array was closed and its frame removed. The element itself is not looked at, so in `[,1]`
// the comma is refused by the read that follows.
std::expected<bool, JsonError> JsonReader::next_element() {
    if (frames_.empty() || (frames_.back() & kObject) != 0) {
        return std::unexpected(error_here("not inside an array"));
    }
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a list"));
    const bool first = (frames_.back() & kFirst) != 0;
    if (text_[pos_] == ']') {
        ++pos_;
        frames_.pop_back();
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',') return std::unexpected(error_here("expected `,` or `]`"));
        ++pos_;
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(error_here("trailing comma"));
    }
    // An array frame is simply one without kObject, so zero means "in an array, past the first
    // element".
    frames_.back() = 0;
    return true;
}

// Passes over one whole value with the checks a read would make on strings and numbers. Nesting is
// held in a local stack, so depth costs heap rather than call stack, and frames_ stays as the
// caller left it. That lets it stand in for a read after next_key or next_element.
std::expected<void, JsonError> JsonReader::skip_value() {
    std::vector<char> stack;  // open containers of the skipped value: '{' or '['
    while (true) {
        // One value starts here.
        skip_ws();
        if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
        const char c = text_[pos_];
        // Set when a container was opened and its first child is still to come; the outer loop
        // then starts on that child instead of looking for a separator.
        bool opened = false;
        if (c == '{' || c == '[') {
            ++pos_;
            skip_ws();
            const char close = c == '{' ? '}' : ']';
            // An empty container is already complete, so it is not pushed and goes on to the
            // closing step like a scalar.
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
            } else {
                stack.push_back(c);
                opened = true;
                // The first key and its colon are taken here, so that the next turn of the outer
                // loop starts on the member's value, just as it does for an array element.
                if (c == '{') {
                    if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
                    if (text_[pos_] != '"') return std::unexpected(error_here("key must be a string"));
                    if (auto ok = scan_string(nullptr); !ok) return std::unexpected(ok.error());
                    skip_ws();
                    if (pos_ >= text_.size() || text_[pos_] != ':') return std::unexpected(error_here("expected `:`"));
                    ++pos_;
                }
            }
        } else if (c == '"') {
            if (auto ok = scan_string(nullptr); !ok) return std::unexpected(ok.error());
        } else if (c == 't') {
            if (auto ok = expect_literal("true"); !ok) return ok;
        } else if (c == 'f') {
            if (auto ok = expect_literal("false"); !ok) return ok;
        } else if (c == 'n') {
            if (auto ok = expect_literal("null"); !ok) return ok;
        } else if (c == '-' || is_ascii_digit(c)) {
            const std::size_t start = pos_;
            auto number = scan_number();
            if (!number) return std::unexpected(number.error());
            // A number that no reader could hold is refused where it is
            // passed over too, so that a document reads alike everywhere.
            if (!held_double(number->text)) return std::unexpected(error_at(start, "number out of range"));
        } else {
            return std::unexpected(error_here("expected value"));
        }
        if (opened) continue;
        // The value is complete: close containers until one wants another element.
        while (true) {
            // With no container left open, the value the caller wanted skipped has ended. In
            // `[{"a":1}]` the 1 completes, `}` and `]` each pop one entry, and this test then
            // returns.
            if (stack.empty()) return {};
            skip_ws();
            if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing a value"));
            const char d = text_[pos_];
            const char top = stack.back();
            if (d == (top == '{' ? '}' : ']')) {
                ++pos_;
                stack.pop_back();
                // The closed container is itself a finished value of the one around it, so the
                // same questions are asked again one level up.
                continue;
            }
            if (d != ',') {
                return std::unexpected(error_here(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`"));
            }
            ++pos_;
            skip_ws();
            // After a comma an object needs its next key and colon consumed before the outer loop
            // may start on a value; an array needs only the check that it does not end here.
            if (top == '{') {
                if (pos_ >= text_.size()) return std::unexpected(error_here("EOF while parsing an object"));
                if (text_[pos_] != '"') return std::unexpected(error_here("key must be a string"));
                if (auto ok = scan_string(nullptr); !ok) return std::unexpected(ok.error());
                skip_ws();
                if (pos_ >= text_.size() || text_[pos_] != ':') return std::unexpected(error_here("expected `:`"));
                ++pos_;
            } else if (pos_ < text_.size() && text_[pos_] == ']') {
                return std::unexpected(error_here("trailing comma"));
            }
            // Leaves the closing loop, and the outer loop takes the value that follows the comma.
            break;
        }
    }
}

// Call this after the top-level value: the read methods stop at the end of their value, so `1 2`
// would otherwise pass as 1.
std::expected<void, JsonError> JsonReader::finish() {
    skip_ws();
    if (pos_ != text_.size()) return std::unexpected(error_here("trailing characters"));
    return {};
}

namespace {

// Builds a tree for the value at the reader's position by recursion. Each nested container goes
// through begin_array or begin_object, so the reader's depth limit also bounds the recursion. Json
// is either nlohmann type, and the choice decides whether member order is kept.
template <class Json>
std::expected<Json, JsonError> parse_value(JsonReader& reader, const JsonParseOptions& options) {
    auto type = reader.peek();
    if (!type) return std::unexpected(type.error());
    switch (*type) {
        case JsonType::Null: {
            if (auto ok = reader.read_null(); !ok) return std::unexpected(ok.error());
            return Json(nullptr);
        }
        case JsonType::Bool: {
            auto value = reader.read_bool();
            if (!value) return std::unexpected(value.error());
            return Json(*value);
        }
        case JsonType::String: {
            auto value = reader.read_string();
            if (!value) return std::unexpected(value.error());
            return Json(std::move(*value));
        }
        case JsonType::Number: {
            // Remembered because the number may have to be read twice, first as an integer and
            // then as a double.
            const auto mark = reader.mark();
            auto number = reader.read_number();
            if (!number) return std::unexpected(number.error());
            // The sign picks the stored type: a negative integer becomes signed and any other
            // unsigned. `-0` is thus a signed zero, which write_parsed depends on.
            if (number->integral) {
                if (number->negative) {
                    std::int64_t v = 0;
                    if (parse_exact(number->text, v)) return Json(v);
                } else {
                    std::uint64_t v = 0;
                    if (parse_exact(number->text, v)) return Json(v);
                }
            }
            // Reached for fractions, exponents and integers outside the 64-bit range:
            // 18446744073709551616 is one too large for unsigned and is kept as a double.
            reader.reset(mark);
            auto value = reader.read_double();
            if (!value) return std::unexpected(value.error());
            return Json(*value);
        }
        case JsonType::Array: {
            if (auto ok = reader.begin_array(); !ok) return std::unexpected(ok.error());
            Json array = Json::array();
            while (true) {
                auto more = reader.next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                auto element = parse_value<Json>(reader, options);
                if (!element) return std::unexpected(element.error());
                array.push_back(std::move(*element));
            }
            return array;
        }
        case JsonType::Object: {
            if (auto ok = reader.begin_object(); !ok) return std::unexpected(ok.error());
            Json object = Json::object();
            while (true) {
                auto key = reader.next_key();
                if (!key) return std::unexpected(key.error());
                if (!key->has_value()) break;
                // Checked before the member's value is parsed, so the error points just after the
                // key's colon. The kind is set so that callers can tell this refusal from a syntax
                // error.
                if (options.duplicate_keys == DuplicateKeys::Refuse && object.contains(**key)) {
                    auto error = reader.error_here("duplicate key `" + **key + "`");
                    error.kind = JsonErrorKind::DuplicateKey;
                    return std::unexpected(std::move(error));
                }
                auto member = parse_value<Json>(reader, options);
                if (!member) return std::unexpected(member.error());
                // A repeated key overwrites the earlier value where duplicates are allowed. In the
                // ordered type the member keeps its first place, so `{"a":1,"b":2,"a":3}` becomes
                // a: 3, b: 2.
                object[std::move(**key)] = std::move(*member);
            }
            return object;
        }
    }
    // peek returns only the types handled above, so this line just gives the function a result on
    // every path.
    return std::unexpected(reader.error_here("expected value"));
}

template <class Json>
std::expected<Json, JsonError> parse_document(std::string_view text, const JsonParseOptions& options) {
    JsonReader reader(text, options.max_depth);
    auto value = parse_value<Json>(reader, options);
    if (!value) return value;
    // parse_value stops at the end of its value; this makes the document fail if anything but
    // whitespace follows.
    if (auto ok = reader.finish(); !ok) return std::unexpected(ok.error());
    return value;
}

// nlohmann writes every string byte by byte through its UTF-8 checker, the
// larger part of writing a typical answer. Printable ASCII other than `"` and
// `\` needs neither the check nor an escape, so such a string is copied whole;
// every other string, and every number that is not an integer, goes through
// nlohmann's own writer, which keeps its escapes, its number forms and its
// refusal of invalid UTF-8. The text is the same as `dump()`'s.
bool is_plain_text(std::string_view text) noexcept {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') return false;
    }
    return true;
}

// Serves keys and string values alike. The slower branch may throw on invalid UTF-8, so callers
// have to run under dump_value's handler.
template <class Json>
void write_string(std::string& out, const std::string& text) {
    if (!is_plain_text(text)) {
        out += Json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

template <class Integer>
void write_integer(std::string& out, Integer number) {
    // Sixty-four-bit integers need at most 20 characters, sign included, so to_chars cannot run
    // out of room and its error code is not examined.
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), number);
    out.append(digits, written.ptr);
}

template <class Json>
void write_compact(std::string& out, const Json& value) {
    using Type = nlohmann::json::value_t;
    // Both nlohmann types share one value_t enumeration, so a single switch serves the sorted and
    // the ordered tree. Containers recurse one call for each level of nesting.
    switch (value.type()) {
        case Type::object: {
            out += '{';
            bool first = true;
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) out += ',';
                first = false;
                write_string<Json>(out, member.key());
                out += ':';
                write_compact(out, member.value());
            }
            out += '}';
            return;
        }
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                write_compact(out, element);
            }
            out += ']';
            return;
        }
        case Type::string: write_string<Json>(out, value.template get_ref<const std::string&>()); return;
        case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case Type::null: out += "null"; return;
        case Type::number_integer: write_integer(out, value.template get<std::int64_t>()); return;
        case Type::number_unsigned: write_integer(out, value.template get<std::uint64_t>()); return;
        // Floating-point numbers come here among others, so their text is nlohmann's own.
        default: out += value.dump(); return;
    }
}

// Turns nlohmann's exceptions, such as the one for invalid UTF-8, into an error value. Text
// written before the failure is dropped, so a caller does not receive half a document.
template <class Json>
std::expected<std::string, JsonError> dump_value(const Json& value) {
    try {
        std::string out;
        write_compact(out, value);
        return out;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonError{e.what()});
    }
}

}  // namespace

std::expected<nlohmann::json, JsonError> parse_json(std::string_view text, JsonParseOptions options) {
    return parse_document<nlohmann::json>(text, options);
}

// Parses one value from the middle of a larger read and leaves the reader just after it, without
// requiring the text to end. Containers the caller already has open count towards the depth limit,
// because push compares the reader's whole frame stack.
std::expected<nlohmann::json, JsonError> parse_json_value(JsonReader& reader, DuplicateKeys duplicate_keys) {
    return parse_value<nlohmann::json>(reader, {.duplicate_keys = duplicate_keys, .max_depth = reader.max_depth()});
}

std::expected<nlohmann::ordered_json, JsonError> parse_ordered_json(std::string_view text, JsonParseOptions options) {
    return parse_document<nlohmann::ordered_json>(text, options);
}

std::expected<std::string, JsonError> dump_compact(const nlohmann::json& value) { return dump_value(value); }
std::expected<std::string, JsonError> dump_compact(const nlohmann::ordered_json& value) { return dump_value(value); }

namespace {

// Writes a value the parser built. The parser stores non-negative integers as unsigned
// and negative ones as signed, so a signed zero can only come from "-0": it is written
// back with its sign, which an unsigned reader then refuses as it refuses the text.
void write_parsed(std::string& out, const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out.push_back(',');
                first = false;
                // The key is wrapped in a JSON value so that dump adds the quotes and any escapes.
                out += nlohmann::ordered_json(key).dump();
                out.push_back(':');
                write_parsed(out, member);
            }
            out.push_back('}');
            return;
        }
        case nlohmann::ordered_json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                write_parsed(out, element);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::ordered_json::value_t::number_integer:
            // Integer zeros written without a sign are stored as unsigned, so they take the
            // default branch and this test does not touch them.
            if (value.get<std::int64_t>() == 0) {
                out += "-0";
                return;
            }
            [[fallthrough]];
        default: out += value.dump(); return;
    }
}

}  // namespace

// Rewrites a text without whitespace and with one member for each key: `{"a":1, "b":2, "a":3}`
// gives `{"a":3,"b":2}`. The ordered tree is what keeps members in the order in which their keys
// first appeared.
std::expected<std::string, JsonError> last_wins_compact_text(std::string_view text, std::size_t max_depth) {
    auto value = parse_ordered_json(text, {.duplicate_keys = DuplicateKeys::LastWins, .max_depth = max_depth});
    if (!value) return std::unexpected(value.error());
    try {
        std::string out;
        write_parsed(out, *value);
        return out;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(JsonError{e.what()});
    }
}

// Appends to out instead of replacing it. No UTF-8 check is made: bytes from 0x7f up are copied as
// they are, so the caller answers for their validity.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        // The range test below needs the unsigned value; where char is signed, a byte of 0x80 or
        // more would be negative and be taken for a control character.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[u >> 4]);
                    out.push_back(kHex[u & 0xf]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string json_quote(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes; escapes may make the string grow past this.
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

namespace {

// One pass over a text that is either canonical or answered false; `at` is
// the reading position, `depth` the containers open around the value.
class CanonicalScan {
public:
    // With `members`, the top-level object's members are noted as they pass.
    CanonicalScan(std::string_view text, std::size_t max_depth, std::vector<CanonicalMember>* members = nullptr)
        : text_(text), max_depth_(max_depth), members_(members) {}

    // Whitespace is not skipped anywhere in the scan, so a space or a final newline makes the
    // answer false.
    bool document() { return value(0) && at_ == text_.size(); }

private:
    // Depth is the number of containers around this value. On false at_ may have stopped anywhere;
    // callers pass the failure straight up and do not try another reading.
    bool value(std::size_t depth) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string().has_value();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            // Everything else is left to the integer rule, which refuses whitespace, brackets and
            // other stray bytes because it finds no digits.
            default: return integer();
        }
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // The string's bytes between its quotes: no escape, no control
    // character, well-formed UTF-8 (what the writer copies as it is).
    std::optional<std::string_view> string() {
        // Steps over the opening quote, which both callers have already seen.
        const std::size_t start = ++at_;
        while (at_ < text_.size()) {
            const auto byte = static_cast<unsigned char>(text_[at_]);
            // A quote byte cannot be part of a multi-byte UTF-8 sequence, so the search for the
            // end is sound before the bytes are validated.
            if (byte == '"') {
                const auto inside = text_.substr(start, at_ - start);
                ++at_;
                if (!is_valid_utf8(inside)) return std::nullopt;
                return inside;
            }
            if (byte == '\\' || byte < 0x20) return std::nullopt;
            ++at_;
        }
        return std::nullopt;
    }

    // "0", or a first digit 1-9 after an optional "-", within the 64-bit
    // range the reader keeps exact; "-0", a fraction or an exponent is not
    // written back as given.
    bool integer() {
        const std::size_t start = at_;
        if (text_[at_] == '-') ++at_;
        const std::size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const auto number = text_.substr(start, at_ - start);
        const std::size_t count = at_ - digits;
        // The count test comes first, so a lone `-` at the end of the text is refused before
        // text_[digits] is read. The rest refuses `01` and `-0` but keeps `0`.
        if (count == 0 || (text_[digits] == '0' && (count > 1 || digits != start))) return false;
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
        if (digits != start) {
            std::int64_t v = 0;
            return parse_exact(number, v);
        }
        std::uint64_t v = 0;
        // 18446744073709551615 passes and the next integer does not: the parser would hold that
        // one as a double, which is written differently.
        return parse_exact(number, v);
    }

    bool open(std::size_t depth) {
        ++at_;
        // Gives the same limit as JsonReader::push: with a maximum of 1, `[1]` is accepted and the
        // inner bracket of `[[1]]` is refused.
        return depth < max_depth_;
    }

    bool object(std::size_t depth) {
        if (!open(depth)) return false;
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            return true;
        }
        std::optional<std::string_view> previous;
        while (true) {
            if (at_ >= text_.size() || text_[at_] != '"') return false;
            const auto key = string();
            // Keys come out of the writer's map in ascending byte order.
            if (!key || (previous && !(std::string_view(*previous) < *key))) return false;
            previous = key;
            if (at_ >= text_.size() || text_[at_] != ':') return false;
            ++at_;
            const std::size_t value_start = at_;
            if (!value(depth + 1)) return false;
            // Depth 0 belongs to the outermost object alone, so members of nested objects are
            // checked but not listed. The value's slice is its exact text, with no whitespace to
            // trim.
            if (depth == 0 && members_ != nullptr) {
                members_->push_back(CanonicalMember{*key, text_.substr(value_start, at_ - value_start)});
            }
            if (at_ >= text_.size()) return false;
            if (text_[at_] == '}') {
                ++at_;
                return true;
            }
            if (text_[at_] != ',') return false;
            // The loop goes back to demanding a quote, so a comma before the closing brace is
            // refused without a test of its own.
            ++at_;
        }
    }

    bool array(std::size_t depth) {
        if (!open(depth)) return false;
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return true;
        }
        while (true) {
            // After a comma this also catches `]`, which falls through to the integer rule and
            // fails, so `[1,]` is not canonical.
            if (!value(depth + 1)) return false;
            if (at_ >= text_.size()) return false;
            if (text_[at_] == ']') {
                ++at_;
                return true;
            }
            if (text_[at_] != ',') return false;
            ++at_;
        }
    }

    std::string_view text_;
    std::size_t max_depth_;
    // Null when the caller wants only a yes or no; otherwise a borrowed vector that has to outlive
    // the scan.
    std::vector<CanonicalMember>* members_;
    std::size_t at_ = 0;
};

}  // namespace

// True means that every part passed the narrow rules above; false may also be given for valid JSON
// such as `1.5`. Without a member list the scan allocates nothing, which suits noexcept.
bool is_compact_canonical(std::string_view text, std::size_t max_depth) noexcept {
    return CanonicalScan(text, max_depth).document();
}

std::optional<std::vector<CanonicalMember>> compact_canonical_members(std::string_view text, std::size_t max_depth) {
    // Only an object has members, so other canonical values such as `[]` give nullopt, while `{}`
    // gives an empty list.
    if (!text.starts_with('{')) return std::nullopt;
    std::vector<CanonicalMember> members;
    // Members are noted while the scan is still running, so a failure further on must discard the
    // list gathered so far.
    if (!CanonicalScan(text, max_depth, &members).document()) return std::nullopt;
    return members;
}

}  // namespace norvalis::support
