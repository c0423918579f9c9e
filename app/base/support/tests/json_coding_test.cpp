/*
 * Exercises the JSON layer from parsing to writing: the strict parser, integer and enumeration
 * decoding, the presence rules for object members, record decoding and compact output. Text
 * becomes a JSON tree first, and typed decoders then read that tree while carrying a coding path
 * that ends up in the error. Failures come back as values with a kind and a path, so the tests
 * check both and not merely that something failed. The small record and enumeration types declared
 * here plug into the layer through decodeJSON overloads and EnumWords specialisations, the way
 * product types do.
 */
#include "norvalis/app/support/json_coding.hpp"

#include <string>

#include <gtest/gtest.h>

namespace norvalis::app::support {
namespace {

using Kind = DecodingErrorKind;

// Fragments are allowed so that a bare scalar such as "5" can serve as a whole document. A parse
// failure is recorded without stopping the test, and a default JSON value is returned, so later
// expectations in the same test may fail as a consequence.
JSON tree(std::string_view text) {
    auto parsed = parseJSON(text, {.fragmentsAllowed = true});
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(JSON());
}

// nested(2) gives "[[]]". The count must not be negative, because it converts to an unsigned
// string length.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Parse failures share one form: dataCorrupted, an empty coding path and a non-empty description.
// The path stays empty even for the key repeated inside "x", since no decoder has walked the tree
// yet.
TEST(JsonCodingParse, RefusesWhatTheGenericParserMustNotLetThrough) {
    struct Case {
        std::string name;
        std::string text;
    } cases[] = {
        {"repeated key", R"({"a":1,"a":1})"},
        {"repeated key deep down", R"({"x":[{"b":true,"b":false}]})"},
        {"129 levels", nested(129)},
        {"trailing data", R"({"a":1} {})"},
        {"top-level scalar", "42"},
        {"top-level string", R"("idle")"},
        {"empty input", ""},
        {"malformed", R"({"a":})"},
    };
    for (const auto& c : cases) {
        auto parsed = parseJSON(c.text);
        // Asserted before error() is read, because an accepted text has no error to look at.
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().kind, Kind::dataCorrupted) << c.name;
        EXPECT_TRUE(parsed.error().codingPath.empty()) << c.name;
        EXPECT_FALSE(parsed.error().description.empty()) << c.name;
    }
    // Pins the depth limit from the other side: 128 levels pass, while the 129 in the table are
    // refused. The line after it does the same for "42", which is refused above for want of the
    // fragments option.
    EXPECT_TRUE(parseJSON(nested(128)).has_value());
    EXPECT_TRUE(parseJSON("42", {.fragmentsAllowed = true}).has_value());
}

TEST(JsonCodingParse, KeepsIntegersNumbersAndBooleansApart) {
    // The token's spelling decides the kind, not its numeric value: 5.0 and 5e0 are floats
    // although both equal 5. The "big" member is 2^64, one past the largest unsigned 64-bit
    // integer, so it falls back to a float. The integer readers tested below rely on this
    // distinction.
    auto value = tree(R"({"i":9223372036854775807,"n":-5,"f":5.0,"e":5e0,"b":true,"big":18446744073709551616})");
    EXPECT_TRUE(value["i"].is_number_integer());
    EXPECT_TRUE(value["n"].is_number_integer());
    EXPECT_TRUE(value["f"].is_number_float());
    EXPECT_TRUE(value["e"].is_number_float());
    EXPECT_TRUE(value["b"].is_boolean());
    EXPECT_TRUE(value["big"].is_number_float());
}

TEST(JsonCodingIntegers, TakeIntegerTokensWithinSignedSixtyFourBitsOnly) {
    struct Case {
        const char* text;
        // Empty means a typeMismatch is expected. 9223372036854775808 is one past INT64_MAX and
        // must be refused, not wrapped to a negative number, while -9223372036854775808 is still
        // in range.
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"0", 0},
        {"-5", -5},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"5.0", std::nullopt},
        {"5e0", std::nullopt},
        {"true", std::nullopt},
        {R"("5")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The path is supplied by the caller and must come back unchanged in the error, as a
        // scalar adds no step of its own.
        auto value = decodeValue<std::int64_t>(tree(c.text), {CodingKey::key("n")});
        if (c.expected) {
            ASSERT_TRUE(value.has_value()) << c.text;
            EXPECT_EQ(*value, *c.expected) << c.text;
        } else {
            ASSERT_FALSE(value.has_value()) << c.text;
            EXPECT_EQ(value.error().kind, Kind::typeMismatch) << c.text;
            EXPECT_EQ(value.error().codingPath, CodingPath{CodingKey::key("n")}) << c.text;
        }
    }
}

// The unsigned readers at the edges of each width. Every refusal is a
// typeMismatch at the member's path.
TEST(JsonCodingIntegers, UnsignedWidthsTakeIntegerTokensFromZeroToTheirMaximum) {
    struct Case {
        const char* text;
        // Expected result of the same token at three widths. 65536 is 2^16, so it fits 64 and 32
        // bits but leaves as16 empty; narrowing it silently would give 0.
        std::optional<std::uint64_t> as64, as32, as16;
    } cases[] = {
        {"0", 0, 0, 0},
        {"65535", 65535, 65535, 65535},
        {"65536", 65536, 65536, std::nullopt},
        {"4294967295", 4294967295u, 4294967295u, std::nullopt},
        {"4294967296", 4294967296u, std::nullopt, std::nullopt},
        {"18446744073709551615", UINT64_MAX, std::nullopt, std::nullopt},
        {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
        {"-1", std::nullopt, std::nullopt, std::nullopt},
        {"2.5", std::nullopt, std::nullopt, std::nullopt},
        {"1.0", std::nullopt, std::nullopt, std::nullopt},
        {R"("7")", std::nullopt, std::nullopt, std::nullopt},
    };
    const CodingPath at{CodingKey::key("n")};
    // Generic because the decoded type differs by width; accepted values are widened to 64 bits
    // for the comparison. A failing ASSERT returns from this lambda alone, so the remaining widths
    // and rows are still checked.
    auto check = [&](const auto& decoded, std::optional<std::uint64_t> expected, const char* text, int width) {
        if (expected) {
            ASSERT_TRUE(decoded.has_value()) << text << " as " << width;
            EXPECT_EQ(static_cast<std::uint64_t>(*decoded), *expected) << text << " as " << width;
        } else {
            ASSERT_FALSE(decoded.has_value()) << text << " as " << width;
            EXPECT_EQ(decoded.error().kind, Kind::typeMismatch) << text << " as " << width;
            EXPECT_EQ(decoded.error().codingPath, at) << text << " as " << width;
        }
    };
    for (const auto& c : cases) {
        const JSON value = tree(c.text);
        check(decodeValue<std::uint64_t>(value, at), c.as64, c.text, 64);
        check(decodeValue<std::uint32_t>(value, at), c.as32, c.text, 32);
        check(decodeValue<std::uint16_t>(value, at), c.as16, c.text, 16);
    }
    // A tree built in memory may hold a non-negative integer as signed.
    check(decodeValue<std::uint16_t>(JSON(std::int64_t{7}), at), 7, "signed 7", 16);
    // A plain cast would turn -7 into 18446744073709551609, so the sign has to be tested before
    // the conversion.
    check(decodeValue<std::uint64_t>(JSON(std::int64_t{-7}), at), std::nullopt, "signed -7", 64);
    // The largest unsigned value must survive writing digit for digit, neither passing through a
    // signed type, which would give -1, nor through a float, which would round it.
    EXPECT_EQ(encodeToText(encodeJSON(std::uint64_t{UINT64_MAX})), "18446744073709551615");
}

// One member read under each presence rule, for an absent key, a null, a
// value and a value of the wrong type.
TEST(JsonCodingPresence, EachRuleTreatsAbsenceAndNullAsDeclared) {
    const JSON absent = tree(R"({"other":1})");
    const JSON null = tree(R"({"m":null})");
    const JSON value = tree(R"({"m":"x"})");
    const JSON wrong = tree(R"({"m":7})");
    const CodingPath root{CodingKey::key("doc")};
    const CodingPath member{CodingKey::key("doc"), CodingKey::key("m")};

    // Opens a new decoder per read, so no result depends on an earlier one. The root path "doc"
    // shows that member errors extend the caller's path to doc, m instead of starting afresh.
    auto read = [&](const JSON& j) { return ObjectDecoder::open(j, root).value(); };

    // required
    EXPECT_EQ(read(absent).decodeRequired<std::string>("m").error().kind, Kind::keyNotFound);
    EXPECT_EQ(read(absent).decodeRequired<std::string>("m").error().codingPath, member);
    EXPECT_EQ(read(null).decodeRequired<std::string>("m").error().kind, Kind::valueNotFound);
    EXPECT_EQ(read(value).decodeRequired<std::string>("m").value(), "x");
    EXPECT_EQ(read(wrong).decodeRequired<std::string>("m").error().kind, Kind::typeMismatch);
    EXPECT_EQ(read(wrong).decodeRequired<std::string>("m").error().codingPath, member);

    // strict optional: null is never absence
    EXPECT_EQ(read(absent).decodeStrictOptional<std::string>("m").value(), std::nullopt);
    EXPECT_EQ(read(null).decodeStrictOptional<std::string>("m").error().kind, Kind::valueNotFound);
    EXPECT_EQ(read(null).decodeStrictOptional<std::string>("m").error().codingPath, member);
    EXPECT_EQ(read(value).decodeStrictOptional<std::string>("m").value(), "x");
    EXPECT_EQ(read(wrong).decodeStrictOptional<std::string>("m").error().kind, Kind::typeMismatch);

    // lenient optional: null is absence
    EXPECT_EQ(read(absent).decodeLenientOptional<std::string>("m").value(), std::nullopt);
    EXPECT_EQ(read(null).decodeLenientOptional<std::string>("m").value(), std::nullopt);
    EXPECT_EQ(read(value).decodeLenientOptional<std::string>("m").value(), "x");
    EXPECT_EQ(read(wrong).decodeLenientOptional<std::string>("m").error().kind, Kind::typeMismatch);

    // three-state: all three told apart
    using P = ThreeState<std::string>::Presence;
    EXPECT_EQ(read(absent).decodeThreeState<std::string>("m").value().presence, P::absent);
    EXPECT_EQ(read(null).decodeThreeState<std::string>("m").value().presence, P::null);
    // Compares presence and content together, so a value reported as present but left empty would
    // fail here.
    EXPECT_EQ(read(value).decodeThreeState<std::string>("m").value(), (ThreeState<std::string>{P::value, "x"}));
    EXPECT_EQ(read(wrong).decodeThreeState<std::string>("m").error().kind, Kind::typeMismatch);

    // A document that is not an object fails at open, before a member can be asked for.
    EXPECT_EQ(ObjectDecoder::open(tree("[1]"), root).error().kind, Kind::typeMismatch);
}

// The equality operator is needed to compare whole vectors of items in the record test.
struct Inner {
    std::int64_t n = 0;
    friend bool operator==(const Inner&, const Inner&) = default;
};
// The unused first argument is a tag that picks the overload, since C++ cannot overload on return
// type alone. It also lets argument-dependent lookup find this function in the namespace of Inner.
// The reader's calls return nothing to check here; finish hands back either the filled record or
// the failure met on the way.
Decoded<Inner> decodeJSON(std::type_identity<Inner>, const JSON& value, const CodingPath& path) {
    Inner out;
    RecordReader in(value, path);
    in.required("n", out.n);
    return in.finish(out);
}

struct Outer {
    std::string name;
    std::vector<Inner> items;
    std::optional<bool> flag;
};
// The order of the reader calls decides which failure is reported when several members are bad, so
// moving a line changes the error callers see. It does not constrain the order of keys in the
// text.
Decoded<Outer> decodeJSON(std::type_identity<Outer>, const JSON& value, const CodingPath& path) {
    Outer out;
    RecordReader in(value, path);
    in.required("name", out.name);
    // A list needs to be told how to read one element, hence the extra callable. Passing p on is
    // what keeps the position inside "items" in the path of a nested error.
    in.required("items", out.items,
                [](const JSON& v, const CodingPath& p) { return decodeList<Inner>(v, p, &decodeValue<Inner>); });
    in.strictOptional("flag", out.flag);
    return in.finish(std::move(out));
}

TEST(JsonCodingRecords, ReportTheFirstFailureWithItsFullCodingPath) {
    // Two members are bad. The name and items[0] decode, then 2.0 is a float token where an
    // integer is required, giving items[1].n. The null flag would fail the strict optional rule as
    // well, but it is read later and so goes unreported.
    auto bad = decodeFromText<Outer>(R"({"name":"a","items":[{"n":1},{"n":2.0}],"flag":null})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Kind::typeMismatch);
    EXPECT_EQ(bad.error().codingPath, (CodingPath{CodingKey::key("items"), CodingKey::index(1), CodingKey::key("n")}));
    EXPECT_EQ(describe(bad.error().codingPath), "items[1].n");

    // Keys come in another order than they are read, and the unknown "x" and "extra" are ignored
    // at both levels.
    auto good = decodeFromText<Outer>(R"({"flag":true,"items":[{"n":1,"x":null}],"name":"a","extra":[]})");
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->items, std::vector<Inner>{Inner{1}});
    EXPECT_EQ(good->flag, true);
}

// Members appear in the order of the encode calls, so "zeta" precedes "alpha", and an empty
// optional leaves no key behind instead of a null. Quotes are escaped, while the slash and the
// non-ASCII letter go out as they are.
TEST(JsonCodingWriting, LeavesAbsentMembersOutInDeclaredOrderCompactly) {
    ObjectEncoder out;
    out.encode("zeta", std::string("a/b \"q\" é"));
    out.encodeIfPresent("absent", std::optional<std::int64_t>{});
    out.encodeIfPresent("alpha", std::optional<std::int64_t>{-3});
    out.encode("list", std::vector<std::string>{"x"});
    out.encode("flag", false);
    // Guards the bare literal: a character pointer converts to bool more readily than to
    // std::string, so a careless overload set would write true here.
    out.encode("literal", "text");
    EXPECT_EQ(encodeToText(std::move(out).finish()),
              R"({"zeta":"a/b \"q\" é","alpha":-3,"list":["x"],"flag":false,"literal":"text"})");
}

}  // namespace

// Outside the unnamed namespace, so that the enumeration coding of this
// namespace is found for them as for every product enumeration.
enum class Shade { light, dark, unknown };
// Has no catch-all case, in contrast to Shade, so an unlisted word has nothing to fall back on.
enum class Strict { one, two };

// Defining unknownCase is what makes decoding lenient: "purple" reads as Shade::unknown. The word
// for dark differs from its identifier on purpose of the test, so a result taken from anywhere but
// this table would show.
template <>
struct EnumWords<Shade> {
    static constexpr std::string_view typeName = "Shade";
    static constexpr Shade unknownCase = Shade::unknown;
    static constexpr std::array<std::pair<Shade, std::string_view>, 3> words{{
        {Shade::light, "light"},
        {Shade::dark, "dark-ish"},
        {Shade::unknown, "unknown"},
    }};
};

// Without unknownCase an unlisted word such as "three" is refused as dataCorrupted.
template <>
struct EnumWords<Strict> {
    static constexpr std::string_view typeName = "Strict";
    static constexpr std::array<std::pair<Strict, std::string_view>, 2> words{{
        {Strict::one, "one"},
        {Strict::two, "two"},
    }};
};

namespace {

TEST(JsonCodingEnumerations, ReadLenientlyWithACatchAllAndStrictlyWithout) {
    EXPECT_EQ(rawValue(Shade::dark), "dark-ish");
    EXPECT_EQ(enumFromRawValue<Shade>("dark-ish"), Shade::dark);
    // Raw lookup is exact, including case, and does not use the catch-all even where one exists;
    // the lenient lookup on the next line does.
    EXPECT_EQ(enumFromRawValue<Shade>("Dark-ish"), std::nullopt);
    EXPECT_EQ(enumFromLenientRawValue<Shade>("dark_ish"), Shade::unknown);
    EXPECT_EQ(allCases<Shade>().back(), Shade::unknown);

    EXPECT_EQ(decodeFromText<Shade>(R"("purple")").value(), Shade::unknown);
    EXPECT_EQ(decodeFromText<Strict>(R"("two")").value(), Strict::two);
    auto strict = decodeFromText<Strict>(R"("three")");
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind, Kind::dataCorrupted);
    // The catch-all covers unlisted words, not other JSON types: a number, null or boolean is a
    // typeMismatch for both enumerations.
    for (const char* notAString : {"3", "null", "true"}) {
        EXPECT_EQ(decodeFromText<Shade>(notAString).error().kind, Kind::typeMismatch) << notAString;
        EXPECT_EQ(decodeFromText<Strict>(notAString).error().kind, Kind::typeMismatch) << notAString;
    }
    // The catch-all is written as its own word, so "purple" read and written again becomes
    // "unknown" and the original text is lost.
    EXPECT_EQ(encodeToText(encodeJSON(Shade::unknown)), R"("unknown")");
}

}  // namespace
}  // namespace norvalis::app::support
