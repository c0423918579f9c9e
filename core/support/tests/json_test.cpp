/*
 * Pins down the JSON and UTF-8 helpers through tables of small texts with their expected outcomes.
 * The strict parser builds whole documents, while the pull reader walks a text step by step: enter
 * a container, ask for the next key or element, then read or skip its value before asking again.
 * Several tests send the same text along more than one path and require that they agree on what is
 * refused. The writing side is held against nlohmann's own output, and the canonical check against
 * a parse followed by a dump.
 */
#include "norvalis/support/json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ns = norvalis::support;

namespace {

// Wraps `inner` in `depth` arrays, so nested(2) gives [[1]]. The innermost scalar adds no level of
// its own, which lets the tests name the exact depth at which a bound takes effect.
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

}  // namespace

TEST(ParseJson, StrictDocumentTable) {
    struct Case {
        std::string text;
        ns::DuplicateKeys duplicates;
        bool ok;
        // Null exactly for the rows that must parse, so it may be read only once a row is known to
        // be a refusal.
        const char* error_fragment;
    };
    // The rows come in near pairs that differ in one point. The same repeated key passes or fails
    // with the chosen policy, and is refused even when both values are equal. A repeat inside a
    // nested object is found as well. Depth 128 is the last one accepted and 129 the first one
    // refused.
    const Case cases[] = {
        {R"({"a":1,"b":2})", ns::DuplicateKeys::Refuse, true, nullptr},
        {R"({"a":1,"a":1})", ns::DuplicateKeys::Refuse, false, "duplicate key `a`"},
        {R"({"a":{"b":1,"b":2}})", ns::DuplicateKeys::Refuse, false, "duplicate key `b`"},
        {R"({"a":1,"a":2})", ns::DuplicateKeys::LastWins, true, nullptr},
        {" {\"a\":1}\n\t ", ns::DuplicateKeys::Refuse, true, nullptr},
        {R"({"a":1} x)", ns::DuplicateKeys::Refuse, false, "trailing characters"},
        {R"({"a":1}{})", ns::DuplicateKeys::Refuse, false, "trailing characters"},
        {R"([1,])", ns::DuplicateKeys::Refuse, false, "trailing comma"},
        {R"({"a":1,})", ns::DuplicateKeys::Refuse, false, "trailing comma"},
        {R"({a:1})", ns::DuplicateKeys::Refuse, false, "key must be a string"},
        {"\"a\x01\"", ns::DuplicateKeys::Refuse, false, "control character"},
        {"\"\xc3\x28\"", ns::DuplicateKeys::Refuse, false, "invalid UTF-8"},
        {"\"\xed\xa0\x80\"", ns::DuplicateKeys::Refuse, false, "invalid UTF-8"},  // encoded surrogate
        {R"("\ud800")", ns::DuplicateKeys::Refuse, false, "lone leading surrogate"},
        {R"("\ud83d\ude00")", ns::DuplicateKeys::Refuse, true, nullptr},
        {R"(01)", ns::DuplicateKeys::Refuse, false, "invalid number"},
        {R"(1.)", ns::DuplicateKeys::Refuse, false, "invalid number"},
        {R"(1e999)", ns::DuplicateKeys::Refuse, false, "number out of range"},
        {"", ns::DuplicateKeys::Refuse, false, "EOF while parsing a value"},
        {nested(128), ns::DuplicateKeys::Refuse, true, nullptr},
        {nested(129), ns::DuplicateKeys::Refuse, false, "recursion limit exceeded"},
    };
    for (const auto& c : cases) {
        const auto parsed = ns::parse_json(c.text, {.duplicate_keys = c.duplicates});
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        // Both conditions are needed: a row that should parse has no fragment, and a text wrongly
        // accepted has no error to look into. The expectation above has already reported that
        // second case.
        if (!c.ok && !parsed) {
            // Only a fragment is matched, which leaves the position and the rest of the wording
            // out of this table. Exact messages and columns are checked by the reader tests
            // further down.
            EXPECT_NE(parsed.error().message.find(c.error_fragment), std::string::npos)
                << c.text << " -> " << parsed.error().to_string();
            // A reader with words of its own for a repeated key finds it by its kind.
            EXPECT_EQ(parsed.error().kind == ns::JsonErrorKind::DuplicateKey,
                      std::string_view(c.error_fragment).starts_with("duplicate key"))
                << c.text;
        }
    }
}

TEST(ParseJson, LastRepeatedKeyWinsWhenChosen) {
    const auto parsed = ns::parse_json(R"({"a":1,"b":true,"a":2})", {.duplicate_keys = ns::DuplicateKeys::LastWins});
    ASSERT_TRUE(parsed);
    // The last value wins even with another member between the two: `a` is 1, then `b` is read,
    // then `a` becomes 2.
    EXPECT_EQ((*parsed)["a"], 2);
    const auto ordered =
        ns::parse_ordered_json(R"({"z":1,"a":2,"z":3})", {.duplicate_keys = ns::DuplicateKeys::LastWins});
    ASSERT_TRUE(ordered);
    // In an ordered document a repeated key takes the last value but keeps the place where it
    // first stood. Here `z` ends as 3 and still comes before `a`.
    EXPECT_EQ(*ns::dump_compact(*ordered), R"({"z":3,"a":2})");
}

TEST(ParseJson, IntegersKeepTheirExactValue) {
    // The four elements are the largest unsigned 64-bit value, the smallest signed one, the first
    // integer past the unsigned range (2^64), and a whole number written with a fraction.
    const auto parsed = ns::parse_json(R"([18446744073709551615,-9223372036854775808,18446744073709551616,1.0])");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE((*parsed)[0].is_number_unsigned());
    EXPECT_EQ((*parsed)[0].get<std::uint64_t>(), UINT64_MAX);
    // nlohmann also answers true here for unsigned numbers, so this line shows only that the
    // element is not a float. The next one fixes its exact value.
    EXPECT_TRUE((*parsed)[1].is_number_integer());
    EXPECT_EQ((*parsed)[1].get<std::int64_t>(), INT64_MIN);
    // Beyond 64 bits an integer is no longer exact: it is a float, which an
    // integer field refuses.
    EXPECT_TRUE((*parsed)[2].is_number_float());
    // The spelling decides, not the value: 1.0 is whole, yet its decimal point makes it a float.
    EXPECT_TRUE((*parsed)[3].is_number_float());
}

TEST(JsonReader, IntegerReadsRefuseAnythingInexact) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Notation counts as well as range. 1.0 and 1e3 are whole numbers and -0 equals zero, but a
    // point, an exponent or a minus sign is enough for refusal. A quoted number is a string and is
    // not converted, and null does not stand for zero.
    const Case u64_cases[] = {
        {"0", true},
        {"18446744073709551615", true},
        {"18446744073709551616", false},
        {"-1", false},
        {"1.0", false},
        {"1e3", false},
        {"-0", false},
        {"\"1\"", false},
        {"null", false},
    };
    for (const auto& c : u64_cases) {
        ns::JsonReader reader(c.text);
        EXPECT_EQ(reader.read_u64().has_value(), c.ok) << c.text;
    }
    // The optional argument is an upper limit on the value. 256 fits easily into 64 bits and fails
    // only because the caller allows no more than 255.
    ns::JsonReader bounded("256");
    EXPECT_FALSE(bounded.read_u64(255).has_value());
    ns::JsonReader negative("-9223372036854775808");
    EXPECT_EQ(negative.read_i64().value(), INT64_MIN);
    // One below the smallest signed value, so it must fail rather than wrap round or stop at the
    // limit.
    ns::JsonReader too_negative("-9223372036854775809");
    EXPECT_FALSE(too_negative.read_i64().has_value());
}

// A number reads as its nearest double wherever it stands: read as a
// double, passed over as a skipped value, or inside a generic document.
// One that no double holds is refused alike in all three: beyond the
// largest double, or written non-zero and underflowing to zero. A subnormal
// is a double like any other, and a zero with any exponent is zero.
TEST(JsonReader, ANumberNoDoubleHoldsIsRefusedWhereverItIsRead) {
    struct Case {
        std::string text;
        std::optional<double> value;  // none: refused
    };
    // The two long texts differ by a single zero but fall on either side of the limit. 1e-324 is
    // less than half the smallest subnormal (about 4.94e-324) and would round to zero, so it is
    // refused. 1e-323 rounds to twice that subnormal, about 9.88e-324, and is kept.
    const std::string tiny_zeros = "0." + std::string(323, '0') + "1";  // 1e-324, 325 digits
    const std::string tiny_kept = "0." + std::string(322, '0') + "1";   // 1e-323, a subnormal
    const std::vector<Case> cases = {
        {"1e-400", std::nullopt},
        {"-1e-400", std::nullopt},
        {tiny_zeros, std::nullopt},
        {"2.4703282292062327e-324", std::nullopt},  // just below half the smallest subnormal
        {"1e400", std::nullopt},
        {"-1.8e308", std::nullopt},
        {"2.4703282292062328e-324", 4.9406564584124654e-324},
        {"5e-324", 4.9406564584124654e-324},
        {tiny_kept, 9.8813129168249309e-324},
        {"1e-310", 1e-310},
        {"0e-999", 0.0},
        {"-0.0", -0.0},
        {"0.000", 0.0},
        {"1.5", 1.5},
    };
    for (const auto& c : cases) {
        // Shortens the long decimals in failure output to their first eight and last four
        // characters. Those keep the ending, where the two long texts can still be told apart from
        // the short rows.
        SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 8) + "..." + c.text.substr(c.text.size() - 4) : c.text);
        ns::JsonReader reader(c.text);
        const auto read = reader.read_double();
        // Must be an assertion that stops the test, because the branch below dereferences both
        // optionals on the strength of their agreement.
        ASSERT_EQ(read.has_value(), c.value.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.value);
            // -0.0 and 0.0 compare equal, so the line above cannot notice a lost minus sign. The
            // sign bit can.
            EXPECT_EQ(std::signbit(*read), std::signbit(*c.value));
        } else {
            EXPECT_NE(read.error().message.find("number out of range"), std::string::npos) << read.error().message;
        }
        // Places the number as a member value, for example {"skipped":1e-400}. The reader has to
        // enter the object and take the key before it stands on the number that is to be skipped.
        const std::string document = R"({"skipped":)" + c.text + "}";
        ns::JsonReader skipping(document);
        ASSERT_TRUE(skipping.begin_object());
        ASSERT_TRUE(skipping.next_key());
        // Skipping yields no value, so only the verdict can be compared. It must match the one for
        // reading, or a document's validity would depend on which members a caller cares about.
        EXPECT_EQ(skipping.skip_value().has_value(), c.value.has_value());
        EXPECT_EQ(ns::parse_json("[" + c.text + "]").has_value(), c.value.has_value());
    }
}

// Plain ASCII runs are taken whole; each byte that ends a run (quote,
// escape, control character, multi-byte sequence, end of text) must still
// be read, or refused at its own position, as a byte-by-byte reading would.
TEST(JsonReader, StringsReadTheSameWhereverAPlainRunEnds) {
    struct Case {
        std::string text;
        std::optional<std::string> value;  // or the error, as written
        std::string error;
    };
    // Long enough to exercise a run far beyond the few bytes found in the other rows.
    const std::string long_run(300, 'x');
    // Some literals are split in two because a C++ hex escape takes in every hex digit that
    // follows: "\xa9" directly followed by "b" would be read as one oversized escape. Columns
    // count from 1 and include the opening quote, so in "abc followed by a control character the
    // offending byte is at column 5.
    const std::vector<Case> cases = {
        {R"("")", "", ""},
        {"\"" + long_run + "\"", long_run, ""},
        {R"("ab\"cd\\ef\/g")", "ab\"cd\\ef/g", ""},
        {R"("tab\there\n")", "tab\there\n", ""},
        {R"("a\u00e9b\ud83d\ude00c")",
         "a\xc3\xa9"
         "b\xf0\x9f\x98\x80"
         "c",
         ""},
        {"\"caf\xc3\xa9 \xe2\x82\xac"
         "5\"",
         "caf\xc3\xa9 \xe2\x82\xac"
         "5",
         ""},
        {"\"\x7f~ \"", "\x7f~ ", ""},
        {"\"abc\x01"
         "def\"",
         std::nullopt, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"\"abc\ndef\"", std::nullopt,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"\"abc\xc3\x28\"", std::nullopt, "invalid UTF-8 in string at line 1 column 5"},
        {"\"abc\xff\"", std::nullopt, "invalid UTF-8 in string at line 1 column 5"},
        {R"("abc\q")", std::nullopt, "invalid escape at line 1 column 7"},
        {R"("abcdef)", std::nullopt, "EOF while parsing a string at line 1 column 8"},
        {R"("abc\)", std::nullopt, "EOF while parsing a string at line 1 column 5"},
    };
    for (const auto& c : cases) {
        ns::JsonReader reader(c.text);
        const auto read = reader.read_string();
        if (c.value) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
            EXPECT_EQ(*read, *c.value) << c.text;
            // Checks that the read also consumed the closing quote and left nothing behind it. A
            // correct value alone would not show where the reader stopped.
            EXPECT_TRUE(reader.finish()) << c.text;
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().to_string(), c.error) << c.text;
        }
        // Skipping the string refuses exactly what reading it refuses.
        ns::JsonReader skipping(c.text);
        EXPECT_EQ(skipping.skip_value().has_value(), c.value.has_value()) << c.text;
    }
}

TEST(JsonReader, SkipsValuesOfAnyDepthButDecodesOnlyToTheBound) {
    // Far beyond the 128 levels that may be decoded. The skip must neither apply that bound nor
    // fail for any other reason that grows with depth.
    const std::string deep = nested(100000);
    const std::string doc = R"({"keep":1,"skip":)" + deep + "}";
    ns::JsonReader reader(doc);
    ASSERT_TRUE(reader.begin_object());
    int kept = 0;
    while (true) {
        auto key = reader.next_key();
        ASSERT_TRUE(key) << key.error().to_string();
        // Two layers are told apart here. A failed outer result means malformed text, caught by
        // the assertion above, while an empty inner optional means the object has ended normally.
        if (!*key) break;
        if (**key == "keep") {
            kept = static_cast<int>(reader.read_u64().value());
        } else {
            // A member that is not wanted still has to be passed over, since the next call for a
            // key expects the current value to be consumed.
            ASSERT_TRUE(reader.skip_value());
        }
    }
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(kept, 1);

    // Skipping still checks that the value is well formed.
    for (const char* bad : {R"({"a":[1,2}})", R"({"a" 1})", R"([1,])", R"({"a":tru})", R"([)"}) {
        // In order: an array closed by the wrong bracket, a missing colon, a trailing comma, a
        // misspelt literal and a container that never ends.
        ns::JsonReader r(bad);
        EXPECT_FALSE(r.skip_value()) << bad;
    }

    // Entering containers counts against the bound.
    const std::string too_deep = nested(129);
    ns::JsonReader entering(too_deep);
    std::expected<void, ns::JsonError> last;
    // The assignment inside the condition keeps the result that ended the loop. Levels 1 to 128
    // open, the 129th call fails, and `last` holds its error for the checks below. Were all 129 to
    // succeed, the counter would end the loop and the assertion after it would fail.
    for (int i = 0; i < 129 && (last = entering.begin_array()); ++i) {
        // Moves on to the element inside the array just opened, so that the next begin_array meets
        // the inner bracket.
        ASSERT_TRUE(entering.next_element());
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().message, "recursion limit exceeded");
}

TEST(JsonReader, MarkAndResetReadTheSameObjectTwice) {
    ns::JsonReader reader(R"({"x":[1,{"y":2}],"kind":"b"})");
    ASSERT_TRUE(reader.begin_object());
    // Taken after the opening brace, so a reset leads back to the first key with the object
    // already entered. begin_object must not be called again.
    const auto start = reader.mark();
    std::string tag;
    // value() strips the outer result and throws if reading failed. What remains is an optional
    // that is empty at the end of the object and so ends the loop.
    while (auto key = reader.next_key().value()) {
        if (*key == "kind") {
            tag = reader.read_string().value();
        } else {
            ASSERT_TRUE(reader.skip_value());
        }
    }
    EXPECT_EQ(tag, "b");
    // The first pass has gone beyond the closing brace. The second one must see the same keys in
    // the same order and again reach a clean end of text.
    reader.reset(start);
    EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("x"));
    ASSERT_TRUE(reader.skip_value());
    EXPECT_EQ(reader.next_key().value(), std::optional<std::string>("kind"));
    ASSERT_TRUE(reader.skip_value());
    EXPECT_EQ(reader.next_key().value(), std::nullopt);
    EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, ErrorsCarryTheirPosition) {
    ns::JsonReader reader("{\n  \"a\": x}");
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(reader.next_key());
    const auto error = reader.read_bool().error();
    EXPECT_EQ(error.line, 2u);
    EXPECT_EQ(error.column, 8u);
    EXPECT_EQ(error.to_string(), "expected value at line 2 column 8");
}

TEST(CompactJson, EscapesOnlyWhatMustBeEscaped) {
    const std::string text = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f") + "\xc3\xa9\xf0\x9f\x98\x80";
    // Quote, backslash and control characters are escaped: five of them in short form, the others
    // as four lowercase hex digits. The slash, DEL and multi-byte characters pass through
    // unchanged.
    const std::string expected = R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
                                 "\x7f"
                                 "\xc3\xa9\xf0\x9f\x98\x80\"";
    EXPECT_EQ(ns::json_quote(text), expected);
    nlohmann::ordered_json doc;
    doc["z"] = text;
    doc["a"] = nlohmann::ordered_json::array({1, nullptr, false});
    // The ordered document keeps insertion order, so `z` comes before `a`. A sorted one would
    // write them the other way round.
    EXPECT_EQ(ns::dump_compact(doc).value(), "{\"z\":" + expected + ",\"a\":[1,null,false]}");
    // Round trip through the strict reader gives the same text back.
    EXPECT_EQ(ns::JsonReader(expected).read_string().value(), text);
    // nlohmann's own dump() throws by default on invalid UTF-8. Here the failure has to come back
    // as a result without a value.
    nlohmann::json invalid = std::string("\xff");
    EXPECT_FALSE(ns::dump_compact(invalid).has_value());
}

// The compact writer copies plain strings whole and leaves the rest to
// nlohmann: every kind of value, in both member orders, must come out as
// nlohmann's own `dump()` writes it.
TEST(CompactJson, WritesWhatNlohmannWrites) {
    struct Case {
        const char* name;
        nlohmann::json value;
    };
    // A braced list becomes an object when each of its elements is a pair that starts with a
    // string, and an array otherwise. That is why {1, "two", ...} in the nested row is an array
    // while its neighbours are objects.
    const std::vector<Case> cases = {
        {"empty object", nlohmann::json::object()},
        {"empty array", nlohmann::json::array()},
        {"null", nullptr},
        {"booleans", nlohmann::json::array({true, false})},
        {"integers at their limits",
         nlohmann::json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()})},
        {"floats", nlohmann::json::array({1.0, 0.1, -0.0, 1e300, 2.5e-8, 123456789.125})},
        {"plain text", "getState req-00000001 ~!@#$%^&*()_+{}|:<>?"},
        {"empty text", ""},
        {"escapes", std::string("q\"b\\s/\b\f\n\r\t\x01\x1f")},
        {"DEL and non-ASCII", std::string("\x7f\xc3\xa9 \xf0\x9f\x98\x80")},
        {"keys that need escapes", {{"a\"b", 1}, {"\xc3\xa9", 2}, {"plain", 3}}},
        {"nested",
         {{"id", "req-1"},
          {"jsonrpc", "2.0"},
          {"result",
           {{"recording", {{"phase", "idle"}, {"session", nullptr}}},
            {"revision", 42},
            {"list", {1, "two", {{"three", 3.5}}, nlohmann::json::array()}}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ns::dump_compact(c.value).value(), c.value.dump());
        // Parsing the dump again gives the same value as an ordered_json, so the writer is checked
        // for that document type too.
        const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(c.value.dump());
        EXPECT_EQ(ns::dump_compact(ordered).value(), ordered.dump());
    }
    // Invalid UTF-8 fails wherever it is: a value, a key, deep inside.
    const std::vector<nlohmann::json> invalid = {
        nlohmann::json(std::string("ok\xff")),
        nlohmann::json{{std::string("\xc3"), 1}},
        nlohmann::json{{"a", {1, {{"b", std::string("\xed\xa0\x80")}}}}},
    };
    for (const auto& value : invalid) EXPECT_FALSE(ns::dump_compact(value).has_value());
}

// A text the check accepts must be written back byte for byte by a parse and
// a dump; what it refuses is either written differently or merely not proven
// (fractions, escapes).
TEST(CompactJson, CanonicalTextIsWhatTheWriterWritesBack) {
    struct Case {
        const char* name;
        std::string text;
        bool canonical;
    };
    // Derived from the constant, so this row and the one for the deepest accepted text move
    // together if the bound changes.
    const std::string too_deep = nested(ns::kJsonMaxDepth + 1);
    // Keys must rise strictly in byte order, which excludes repeats as well. A key comes before
    // any longer key it begins, so `a` belongs before `ab`. Bytes compare as unsigned: 0xc3 is
    // greater than `z` (0x7a), so the accented key must come second.
    const std::vector<Case> cases = {
        {"a message", R"({"id":"req-1","jsonrpc":"2.0","result":{"list":[1,-2,true,false,null,{}],"phase":"idle"}})",
         true},
        {"scalars and empty containers", R"([0,"",[],{},null])", true},
        {"integers at their limits", "[-9223372036854775808,18446744073709551615]", true},
        {"non-ASCII text and DEL", "[\"\xc3\xa9\x7f\"]", true},
        {"the deepest nesting read", nested(ns::kJsonMaxDepth), true},
        {"white space", R"({"a": 1})", false},
        {"trailing white space", "{}\n", false},
        {"keys out of order", R"({"b":1,"a":2})", false},
        {"repeated key", R"({"a":1,"a":2})", false},
        {"prefix key after the longer one", R"({"ab":1,"a":2})", false},
        {"non-ASCII key before ASCII", "{\"\xc3\xa9\":1,\"z\":2}", false},
        {"escape", R"(["a\"b"])", false},
        {"escaped plain letter", R"(["\u0041"])", false},
        {"control character", "[\"a\x01\"]", false},
        {"fraction", "[1.5]", false},
        {"exponent", "[1e2]", false},
        {"negative zero", "[-0]", false},
        {"leading zero", "[01]", false},
        {"beyond 64 bits", "[18446744073709551616]", false},
        {"below the signed range", "[-9223372036854775809]", false},
        {"invalid UTF-8", "[\"\xff\"]", false},
        {"too deep", too_deep, false},
        {"cut short", R"({"a":[1,2)", false},
        {"two values", "1 2", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ns::is_compact_canonical(c.text), c.canonical);
        // A refusal promises nothing about the round trip. [1.5] is refused although a writer may
        // well give back the same text, so only accepted rows go on.
        if (!c.canonical) continue;
        const auto parsed = ns::parse_json(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(ns::dump_compact(*parsed).value(), c.text);
    }
    // What the writer writes is canonical unless it holds a fraction or an escape.
    const nlohmann::json written = {{"z", {1, 2}}, {"a", "x"}, {"m", {{"k", nullptr}}}};
    EXPECT_TRUE(ns::is_compact_canonical(ns::dump_compact(written).value()));
    // The depth bound is the caller's.
    EXPECT_FALSE(ns::is_compact_canonical("[[1]]", 1));
    EXPECT_TRUE(ns::is_compact_canonical("[[1]]", 2));
}

// The members a canonical object is read into are the object's own, each
// key with the text its value is written as; any text the check refuses, or
// one that is not an object, gives none.
TEST(CompactJson, CanonicalMembersStandWhereTheyAreWritten) {
    struct Case {
        const char* name;
        std::string text;
        // An empty list and no list mean different things: {} is accepted and has no members,
        // while nullopt means the text was refused or is not an object.
        std::optional<std::vector<std::pair<std::string, std::string>>> members;
    };
    using Members = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Case> cases = {
        {"an answer", R"({"claimId":7,"disposition":"admitted","params":{"a":[1,{"b":null}]},"response":"x"})",
         Members{{"claimId", "7"},
                 {"disposition", "\"admitted\""},
                 {"params", R"({"a":[1,{"b":null}]})"},
                 {"response", "\"x\""}}},
        {"nested objects keep their members to themselves", R"({"a":{"b":1,"c":{"d":2}},"e":[]})",
         Members{{"a", R"({"b":1,"c":{"d":2}})"}, {"e", "[]"}}},
        {"empty object", "{}", Members{}},
        {"an array", "[1,2]", std::nullopt},
        {"a string", R"("a")", std::nullopt},
        {"keys out of order", R"({"b":1,"a":2})", std::nullopt},
        {"a member not canonical", R"({"a":1.5})", std::nullopt},
        {"white space", R"({"a":1 })", std::nullopt},
        {"trailing data", R"({"a":1}x)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto members = ns::compact_canonical_members(c.text);
        // Ties the two functions together: members exist exactly when the text is canonical and
        // opens with a brace. It is checked apart from the table, so a wrong row cannot hide a
        // disagreement.
        EXPECT_EQ(members.has_value(), ns::is_compact_canonical(c.text) && c.text.starts_with('{'));
        ASSERT_EQ(members.has_value(), c.members.has_value());
        if (!members) continue;
        Members read;
        // Copies keys and values into strings so that the whole list can be compared at once,
        // order included.
        for (const auto& member : *members) read.emplace_back(member.key, member.value);
        EXPECT_EQ(read, *c.members);
        // Each value is what the writer writes for the member the parse reads.
        const auto parsed = ns::parse_json(c.text);
        ASSERT_TRUE(parsed.has_value());
        for (const auto& member : *members) {
            EXPECT_EQ(ns::dump_compact(parsed->at(std::string(member.key))).value(), member.value);
        }
    }
    // The outer object counts as a level too, so this text is two deep although it holds only one
    // array.
    EXPECT_FALSE(ns::compact_canonical_members(R"({"a":[1]})", 1).has_value()) << "the depth bound is the caller's";
    EXPECT_TRUE(ns::compact_canonical_members(R"({"a":[1]})", 2).has_value());
}

TEST(Utf8, Validation) {
    EXPECT_TRUE(ns::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    // In order: a lone continuation byte, overlong forms in two and three bytes, an encoded
    // surrogate, a code point above U+10FFFF, and a sequence cut after its first byte.
    for (const char* bad : {"\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3"}) {
        EXPECT_FALSE(ns::is_valid_utf8(bad)) << bad;
    }
}

TEST(Utf8, ValidPrefixEndsWhereTheFirstIllFormedOrCutSequenceBegins) {
    // Lengths are in bytes, so the accented letter counts as two and the second text gives 5. A
    // cut sequence is left out whole: "a\xe2\x82" gives 1, not 3. Valid text after the fault, such
    // as the final z, adds nothing.
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0}, {"ok \xc3\xa9", 5}, {"ab\xc3", 2}, {"a\xe2\x82", 1}, {"a\x80z", 1}, {"\xed\xa0\x80z", 0},
    };
    for (const auto& [text, length] : cases) {
        EXPECT_EQ(ns::valid_utf8_prefix_length(text), length) << text;
    }
}
