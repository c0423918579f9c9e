/*
 * Runs the JSON decoders over small fixture types and checks both the decoded values and the exact
 * failure messages. Most fixture types are bound by a json_decoder overload chosen by a
 * type_identity argument, which lets decode_json<T>() and nested fields find the decoder from the
 * type; the tagged union has its own function and is passed explicitly. Helpers build valid
 * documents around kId and strip the position from messages, so that tables can compare them
 * whole. Typed mode decodes straight from the text and refuses repeated record fields, while
 * generic mode parses into a value first and keeps the last one. The closing test pushes mutated
 * and random text through both modes.
 */
#include "norvalis/support/json_decode.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace ns = norvalis::support;

// Small record types that exercise every kind of binding.
namespace fixture {

enum class Phase { Capturing, Stopped };

struct Lane {
    std::uint32_t frames = 0;
    std::string note;
    // Sample's defaulted comparison needs this one, because it compares its lanes element by
    // element.
    friend bool operator==(const Lane&, const Lane&) = default;
};

struct Target {
    std::string session_id;
    std::uint64_t generation = 0;
    friend bool operator==(const Target&, const Target&) = default;
};

// Holds a field for each way of binding: id, phase and lanes are required, title is optional,
// cleanup and counts are defaulted, and pending is both. The order that matters for messages and
// the array form is that of the decoder's calls, not of these members.
struct Sample {
    std::string id;
    std::optional<std::string> title;
    bool cleanup = false;
    Phase phase = Phase::Capturing;
    std::vector<Lane> lanes;
    std::map<std::string, std::uint8_t> counts;
    std::optional<Target> pending;
    friend bool operator==(const Sample&, const Sample&) = default;
};

// Lenient: unknown keys are skipped.
struct Loose {
    std::int64_t offset = 0;
    std::optional<std::string> label;
    friend bool operator==(const Loose&, const Loose&) = default;
};

// Has no fields, so two values are equal whenever both exist. The variant still needs the operator
// to compare its alternatives.
struct Database {
    friend bool operator==(const Database&, const Database&) = default;
};
struct Artifact {
    std::string name;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};
struct Generation {
    std::uint64_t number = 0;
    std::optional<std::string> note;
    friend bool operator==(const Generation&, const Generation&) = default;
};
using Deletion = std::variant<Database, Artifact, Generation>;

bool is_lower_hex64(std::string_view s) {
    // Exactly 64 characters, digits or a to f. Uppercase is refused, so an id has a single
    // accepted spelling.
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

const ns::EnumDecoder<Phase>& json_decoder(std::type_identity<Phase>) {
    // Built once, on the first call, and returned by reference, so it lives until the program
    // ends. The order of the spellings here is the order in which the "expected one of" message
    // lists them.
    static const ns::EnumDecoder<Phase> decoder("Phase",
                                                {{"capturing", Phase::Capturing}, {"stopped", Phase::Stopped}});
    return decoder;
}

const ns::RecordDecoder<Lane>& json_decoder(std::type_identity<Lane>) {
    static const ns::RecordDecoder<Lane> decoder =
        ns::RecordDecoder<Lane>("Lane").field("frames", &Lane::frames).field("note", &Lane::note);
    return decoder;
}

const ns::RecordDecoder<Target>& json_decoder(std::type_identity<Target>) {
    // The checks run after the fields have been read, in the order written, and the first failure
    // is reported: a generation of 0 with an id of 13 characters gives the generation message.
    static const ns::RecordDecoder<Target> decoder =
        ns::RecordDecoder<Target>("Target")
            .field("session_id", &Target::session_id)
            .field("generation", &Target::generation)
            .check([](const Target& t) { return t.generation != 0; }, "session generation must be positive")
            .check([](const Target& t) { return t.session_id.size() <= 8; }, "session id is too long");
    return decoder;
}

const ns::RecordDecoder<Sample>& json_decoder(std::type_identity<Sample>) {
    // The order of these calls sets the positions in the array form, the first missing field
    // reported and the list in the unknown field message. Moving a call therefore changes which
    // documents are accepted as arrays. The last two fields are defaulted and may be left off an
    // array's end; cleanup is defaulted too, but required fields follow it, so its place must be
    // filled.
    static const ns::RecordDecoder<Sample> decoder =
        ns::RecordDecoder<Sample>("Sample")
            .field("id", &Sample::id, ns::checked_text(is_lower_hex64, "invalid intent_id"))
            .optional("title", &Sample::title)
            .defaulted("cleanup", &Sample::cleanup, false)
            .field("phase", &Sample::phase)
            .field("lanes", &Sample::lanes)
            .defaulted("counts", &Sample::counts, {},
                       ns::keyed_map(
                           [](std::string key) -> std::expected<std::string, std::string> {
                               // The text returned here becomes the whole failure message, without
                               // the name of the field around it.
                               if (key.empty()) return std::unexpected(std::string("invalid count key"));
                               return key;
                           },
                           ns::decoder_for<std::uint8_t>()))
            .optional_defaulted("pending", &Sample::pending);
    return decoder;
}

const ns::RecordDecoder<Loose>& json_decoder(std::type_identity<Loose>) {
    // Skip affects just the unknown keys. A known field is still checked for its type and refused
    // when repeated.
    static const ns::RecordDecoder<Loose> decoder = ns::RecordDecoder<Loose>("Loose", ns::UnknownKeys::Skip)
                                                        .field("offset", &Loose::offset)
                                                        .optional("label", &Loose::label);
    return decoder;
}

const ns::TaggedDecoder<Deletion>& deletion_decoder() {
    // The order of the variants is also their number when tags are read by position: database 0,
    // artifact 1, generation 2. The database variant has no record, so it yields the fixed value
    // given here.
    static const ns::TaggedDecoder<Deletion> decoder =
        ns::TaggedDecoder<Deletion>("Deletion", "kind")
            .unit("database", Database{})
            .variant("artifact", ns::RecordDecoder<Artifact>("Artifact").field("name", &Artifact::name))
            .variant("generation", ns::RecordDecoder<Generation>("Generation")
                                       .field("number", &Generation::number)
                                       .optional("note", &Generation::note));
    return decoder;
}

}  // namespace fixture

namespace {

// Passes is_lower_hex64, so documents built with it fail for the reason under test and not for
// their id.
const std::string kId(64, 'a');

std::string sample_doc(std::string_view extra = "") {
    // The extra text goes in just before the closing brace and must bring its own leading comma,
    // as in ,"extra":1. The phase is "stopped" because that differs from the member's default, so
    // a field that was not read would show.
    return R"({"id":")" + kId + R"(","phase":"stopped","lanes":[{"frames":3,"note":"x"}])" + std::string(extra) + "}";
}

std::string nested_arrays(std::size_t depth, std::string_view inner = "1") {
    // A depth of 3 gives [[[1]]]; the inner text sits inside the innermost array.
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct Outcome {
    bool ok;
    std::string message;  // the failure's message (exact), or empty
};

// The message without the reader's " at line L column C" suffix.
std::string unpositioned(std::string message) {
    // Searching from the end cuts the suffix even if the message quotes the same words earlier. A
    // message without a position comes back unchanged.
    const auto at = message.rfind(" at line ");
    if (at != std::string::npos) message.erase(at);
    return message;
}

template <class T>
Outcome outcome(const ns::DecodeResult<T>& result) {
    if (result) return {true, ""};
    // error() may be called just on a failed result, so success has to return first.
    return {false, unpositioned(result.error().message)};
}

}  // namespace

TEST(DecodeRecord, ObjectFormFieldsAndPresence) {
    const auto base = ns::decode_json<fixture::Sample>(sample_doc());
    // The checks below dereference the result, so a failure has to end the test here.
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_EQ(base->id, kId);
    EXPECT_EQ(base->title, std::nullopt);
    EXPECT_FALSE(base->cleanup);
    EXPECT_EQ(base->phase, fixture::Phase::Stopped);
    // The parentheses keep the commas inside the braces from being read as separators between
    // macro arguments.
    EXPECT_EQ(base->lanes, (std::vector<fixture::Lane>{{3, "x"}}));
    EXPECT_TRUE(base->counts.empty());
    EXPECT_EQ(base->pending, std::nullopt);

    // The same record with its keys in another order decodes to the same value.
    const std::string reordered = R"({"lanes":[{"note":"x","frames":3}],"phase":"stopped","id":")" + kId + R"("})";
    // base is known to hold a value by now, so equality also proves that this second decode
    // succeeded.
    EXPECT_EQ(ns::decode_json<fixture::Sample>(reordered), base);

    const auto full = ns::decode_json<fixture::Sample>(sample_doc(
        R"(,"title":"T","cleanup":true,"counts":{"b":2,"a":1},"pending":{"session_id":"s","generation":4})"));
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->title, "T");
    EXPECT_TRUE(full->cleanup);
    // The document gives "b" before "a"; the map sorts its keys, so the order in the text does not
    // matter.
    EXPECT_EQ(full->counts, (std::map<std::string, std::uint8_t>{{"a", 1}, {"b", 2}}));
    EXPECT_EQ(full->pending, (fixture::Target{"s", 4}));

    // Optional fields: null is absence. Defaulted fields: absence is the default, null fails.
    const auto nulls = ns::decode_json<fixture::Sample>(sample_doc(R"(,"title":null,"pending":null)"));
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_EQ(nulls->title, std::nullopt);
    EXPECT_EQ(nulls->pending, std::nullopt);
}

TEST(DecodeRecord, StructuralFailures) {
    struct Case {
        const char* name;
        std::string text;
        const char* message;  // exact
    };
    // Documents with several faults show which one is reported: {"lanes":[]} lacks both id and
    // phase and names id, the first declared. A type or range failure is prefixed with the
    // innermost key alone, as in `frames` without `lanes`, while the message of a check carries no
    // prefix. Text after the first complete value fails the whole document, even when it is valid
    // JSON itself.
    const Case cases[] = {
        {"repeated field with equal values", sample_doc(R"(,"phase":"stopped")"), "duplicate field `phase`"},
        {"repeated optional field", sample_doc(R"(,"title":null,"title":null)"), "duplicate field `title`"},
        {"unknown key in a strict record", sample_doc(R"(,"extra":1)"),
         "unknown field `extra`, expected one of `id`, `title`, `cleanup`, `phase`, `lanes`, `counts`, `pending`"},
        {"unknown key in a nested strict record",
         R"({"id":")" + kId + R"(","phase":"stopped","lanes":[{"frames":1,"note":"","x":0}]})",
         "unknown field `x`, expected one of `frames`, `note`"},
        {"first missing field in declaration order", R"({"lanes":[]})", "missing field `id`"},
        {"missing field after the present ones", R"({"id":")" + kId + R"(","lanes":[]})", "missing field `phase`"},
        {"null in a defaulted field", sample_doc(R"(,"cleanup":null)"),
         "field `cleanup`: invalid type: expected a boolean"},
        {"null in a required field", R"({"id":null,"phase":"stopped","lanes":[]})",
         "field `id`: invalid type: expected a string"},
        {"wrong type of a nested value",
         R"({"id":")" + kId + R"(","phase":"stopped","lanes":[{"frames":"3","note":""}]})",
         "field `frames`: invalid type: expected a number"},
        {"not an object", "\"text\"", "invalid type: string, expected struct Sample"},
        {"check while reading keeps its message", R"({"id":"ABC","phase":"stopped","lanes":[]})", "invalid intent_id"},
        {"checks after reading run in order", sample_doc(R"(,"pending":{"session_id":"much too long","generation":0})"),
         "session generation must be positive"},
        {"second check after reading", sample_doc(R"(,"pending":{"session_id":"much too long","generation":1})"),
         "session id is too long"},
        {"keyed map key check", sample_doc(R"(,"counts":{"":1})"), "invalid count key"},
        {"keyed map value out of range", sample_doc(R"(,"counts":{"a":256})"),
         "field `a`: invalid value: integer `256` is out of range, expected at most 255"},
        {"trailing text", sample_doc() + " x", "trailing characters"},
        {"two documents", sample_doc() + "{}", "trailing characters"},
        {"malformed object", R"({"id" ")", "expected `:`"},
        {"empty document", "  ", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        const auto result = ns::decode_json<fixture::Sample>(c.text);
        const Outcome got = outcome(result);
        // Rows are compared with EXPECT, so one wrong message does not hide the rows after it.
        EXPECT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.message, c.message) << c.name << ": " << c.text;
    }
}

TEST(DecodeRecord, ArrayForm) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        const char* message;
    };
    // An array left open after five elements, id to lanes, with the lane itself in array form.
    // Each row that uses it must add the closing bracket.
    const std::string head = "[\"" + kId + R"(",null,true,"capturing",[[1,"n"]])";
    // The record has seven fields, and the two at the end are defaulted, hence "5 to 7 elements".
    // An optional field without a default, such as title, must be written as null. The overlong
    // row reports 9, so elements past the field list are counted as well. Lane has no defaulted
    // tail and needs exactly 2.
    const Case cases[] = {
        {"every field", head + R"(,{"a":1},["s",2]])", true, ""},
        {"defaulted tail left off", head + "]", true, ""},
        {"one defaulted field given", head + R"(,{}])", true, ""},
        {"a required field missing", "[\"" + kId + R"(",null,true])", false,
         "invalid length 3, expected struct Sample with 5 to 7 elements"},
        {"an optional but not defaulted field missing", "[\"" + kId + "\"]", false,
         "invalid length 1, expected struct Sample with 5 to 7 elements"},
        {"longer than the field list", head + R"(,{},null,1,2])", false,
         "invalid length 9, expected struct Sample with 5 to 7 elements"},
        {"null in a defaulted field", head + ",null]", false, "field `counts`: invalid type: expected an object"},
        {"nested record too short", "[\"" + kId + R"(",null,true,"capturing",[[1]]])", false,
         "invalid length 1, expected struct Lane with 2 elements"},
        {"empty array", "[]", false, "invalid length 0, expected struct Sample with 5 to 7 elements"},
    };
    for (const auto& c : cases) {
        const auto result = ns::decode_json<fixture::Sample>(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.name << ": " << (result ? "" : result.error().message);
        // The message is read just when the decode failed; a row that wrongly succeeded was
        // already reported above.
        if (!c.ok && !result) {
            EXPECT_EQ(unpositioned(result.error().message), c.message) << c.name;
        }
    }
    const auto full = ns::decode_json<fixture::Sample>(head + R"(,{"a":1},["s",2]])");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->pending, (fixture::Target{"s", 2}));
    EXPECT_EQ(full->lanes, (std::vector<fixture::Lane>{{1, "n"}}));
    // A record whose array form must be complete still defaults in object form.
    struct Pair {
        // The member default of b is false while the decoder's default is true, so a true result
        // must come from the decoder.
        std::uint8_t a = 0;
        bool b = false;
    };
    // The last call withdraws the shortened array: [1] is refused although b has a default, while
    // {"a":1} still takes it.
    const auto pair =
        ns::RecordDecoder<Pair>("Pair").field("a", &Pair::a).defaulted("b", &Pair::b, true).complete_array_form();
    EXPECT_TRUE(ns::decode_json(R"({"a":1})", pair)->b);
    EXPECT_FALSE(ns::decode_json("[1,false]", pair)->b);
    EXPECT_EQ(outcome(ns::decode_json("[1]", pair)).message, "invalid length 1, expected struct Pair with 2 elements");

    // Checks after reading apply to the array form too.
    EXPECT_EQ(outcome(ns::decode_json<fixture::Sample>(head + R"(,{},["s",0]])")).message,
              "session generation must be positive");
}

TEST(DecodeRecord, LenientRecordSkipsUnknownKeysOfAnyDepth) {
    // Far deeper than the 128 levels that the nesting test below allows for decoded arrays, so
    // skipping an unknown value must not count against that bound.
    const std::string deep = nested_arrays(5000, R"({"x":[]})");
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Skipping a value still reads it: bad syntax or bad UTF-8 inside it fails the document.
    // Repeats are tolerated for unknown keys and refused for known ones.
    const Case cases[] = {
        {"unknown scalar", R"({"offset":-5,"zzz":true})", true},
        {"unknown object deeper than the decode bound", R"({"deep":)" + deep + R"(,"offset":1})", true},
        {"unknown key repeated", R"({"u":1,"u":2,"offset":1})", true},
        {"skipped value must be well formed", R"({"u":[1,],"offset":1})", false},
        {"skipped value must be valid UTF-8", "{\"u\":\"\xff\",\"offset\":1}", false},
        {"known field still refused when repeated", R"({"offset":1,"offset":1})", false},
        {"known field still typed", R"({"offset":1.5})", false},
    };
    for (const auto& c : cases) {
        const auto result = ns::decode_json<fixture::Loose>(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.name << ": " << (result ? "" : result.error().message);
    }
}

TEST(DecodeRecord, NestingIsBoundedForDecodedValues) {
    // Lists of lists: every array on the path from the top counts.
    using Nested = std::vector<std::vector<std::vector<std::uint8_t>>>;
    EXPECT_TRUE(ns::decode_json<Nested>("[[[1]]]"));
    // A generic value decoder that recurses into arrays.
    std::function<ns::DecodeResult<int>(ns::JsonReader&)> depth_of = [&](ns::JsonReader& r) -> ns::DecodeResult<int> {
        // Peeking leaves the value unread, so the list decoder below can still consume the opening
        // bracket.
        auto type = r.peek();
        if (!type) return std::unexpected(ns::reader_failure(type.error()));
        if (*type != ns::JsonType::Array) {
            auto v = r.read_u64();
            if (!v) return std::unexpected(ns::reader_failure(v.error()));
            // A number adds no level. [1] therefore gives 1 and [[1]] gives 2, as each array adds
            // one to what its first element returned.
            return 0;
        }
        auto inner = ns::list_of(ns::Decoder<int>(depth_of)).decode(r);
        if (!inner) return std::unexpected(inner.error());
        // An empty array has no first element to measure and counts as a single level.
        return inner->empty() ? 1 : (*inner)[0] + 1;
    };
    // The lambda refers to depth_of by reference in order to call itself, so depth_of must outlive
    // this decoder and its copies.
    const ns::Decoder<int> decoder(depth_of);
    // The bound is inclusive: 128 nested arrays decode and one more is refused.
    EXPECT_EQ(ns::decode_json(nested_arrays(128), decoder), 128);
    const auto too_deep = ns::decode_json(nested_arrays(129), decoder);
    ASSERT_FALSE(too_deep);
    // A reader message ends with its position, so the text is searched for and not compared whole.
    EXPECT_NE(too_deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(DecodeValues, IntegersAreExact) {
    struct Case {
        const char* text;
        bool u64_ok;
        bool u8_ok;
        bool i64_ok;
    };
    // The spelling counts, not just the value: 1.0 and 1e3 are whole numbers but are refused for
    // every integer type. 256 fits 64 bits and not 8; the largest unsigned value is out of range
    // for the signed type, and the lowest signed value is refused by both unsigned types.
    const Case cases[] = {
        {"0", true, true, true},
        {"255", true, true, true},
        {"256", true, false, true},
        {"1.0", false, false, false},
        {"1e3", false, false, false},
        {"-1", false, false, true},
        {"18446744073709551615", true, false, false},
        {"18446744073709551616", false, false, false},
        {"-9223372036854775808", false, false, true},
        {"\"1\"", false, false, false},
        {"true", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ns::decode_json<std::uint64_t>(c.text).has_value(), c.u64_ok) << c.text;
        EXPECT_EQ(ns::decode_json<std::uint8_t>(c.text).has_value(), c.u8_ok) << c.text;
        EXPECT_EQ(ns::decode_json<std::int64_t>(c.text).has_value(), c.i64_ok) << c.text;
    }
    // Whitespace around the document is allowed, and the maximum arrives exactly, which a detour
    // through double would not manage.
    EXPECT_EQ(ns::decode_json<std::uint64_t>(" 18446744073709551615\n"), UINT64_MAX);
    // Both bounds are inclusive, so 1 and 2 are the accepted values.
    const auto ranged = ns::integer_decoder<std::uint32_t>(1, 2);
    EXPECT_FALSE(ns::decode_json("0", ranged));
    EXPECT_TRUE(ns::decode_json("2", ranged));
    EXPECT_FALSE(ns::decode_json("3", ranged));
}

TEST(DecodeValues, TextsAndBooleans) {
    EXPECT_EQ(ns::decode_json<std::string>(R"("")"), "");
    // The raw string leaves the escapes for the decoder to resolve. The pair d83d de00 combines to
    // U+1F600, which is the four bytes f0 9f 98 80.
    EXPECT_EQ(ns::decode_json<std::string>(R"("a\u00e9\ud83d\ude00")"), "a\xc3\xa9\xf0\x9f\x98\x80");
    // The byte c3 needs a continuation byte from 80 to bf after it, and 28 is an ordinary "(".
    EXPECT_FALSE(ns::decode_json<std::string>("\"\xc3\x28\""));  // invalid UTF-8
    EXPECT_FALSE(ns::decode_json<std::string>(R"("\udc00")"));   // lone surrogate
    EXPECT_FALSE(ns::decode_json<std::string>("1"));
    EXPECT_EQ(ns::decode_json<bool>("false"), false);
    EXPECT_FALSE(ns::decode_json<bool>("0"));
    // null is a type failure here and does not stand for false.
    EXPECT_FALSE(ns::decode_json<bool>("null"));
}

TEST(DecodeValues, FixedArraysAndTuples) {
    using Identity = std::tuple<std::uint64_t, std::uint64_t, std::optional<std::array<std::uint64_t, 2>>>;
    const auto a = ns::decode_json<Identity>("[1,2,null]");
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<2>(*a), std::nullopt);
    const auto b = ns::decode_json<Identity>("[1,2,[3,4]]");
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<2>(*b), (std::array<std::uint64_t, 2>{3, 4}));
    // The length must match exactly. [1,2] fails even though the third element is optional: its
    // place has to hold null.
    for (const char* bad : {"[1,2]", "[1,2,null,4]", "[1,2,[3]]", "[1,2,[3,4,5]]", "{}"}) {
        EXPECT_FALSE(ns::decode_json<Identity>(bad)) << bad;
    }
    EXPECT_EQ(outcome(ns::decode_json<std::array<std::uint8_t, 16>>("[1,2]")).message,
              "invalid length 2, expected an array with 16 elements");
}

TEST(DecodeValues, KeyedMapLaterKeyWins) {
    // A map differs from a record here: a repeated record field is refused, while the second "b"
    // replaces 1 with 3.
    const auto map = ns::decode_json<std::map<std::string, std::uint64_t>>(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(map);
    EXPECT_EQ(*map, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
    // The earlier entry is still decoded: a bad one fails the document.
    EXPECT_FALSE((ns::decode_json<std::map<std::string, std::uint64_t>>(R"({"b":-1,"b":3})")));
    // The outer parentheses keep the comma in the template arguments from splitting the macro
    // argument.
    EXPECT_FALSE((ns::decode_json<std::map<std::string, std::uint64_t>>("[]")));
}

TEST(DecodeEnum, PlainEnumerationForms) {
    struct Case {
        const char* text;
        bool ok;
        const char* message;
    };
    // A value is written as a string or as an object with one key whose value is null. Spellings
    // are case-sensitive, and a second key is refused even if it names a valid variant. Numbers
    // are refused too, unlike in the tagged decoder's position mode below.
    const Case cases[] = {
        {R"("capturing")", true, ""},
        {R"({"capturing":null})", true, ""},
        {R"( { "stopped" : null } )", true, ""},
        {R"({"capturing":1})", false, "field `capturing`: invalid type: expected null"},
        {R"({"capturing":null,"stopped":null})", false,
         "unexpected key `stopped` after the variant `capturing` of enum Phase"},
        {R"("Capturing")", false, "unknown variant `Capturing`, expected one of `capturing`, `stopped`"},
        {R"({"Stopped":null})", false, "unknown variant `Stopped`, expected one of `capturing`, `stopped`"},
        {R"({})", false, "invalid type: empty object, expected enum Phase"},
        {"0", false, "invalid type: number, expected enum Phase"},
        {R"(["capturing"])", false, "invalid type: array, expected enum Phase"},
    };
    for (const auto& c : cases) {
        const auto result = ns::decode_json<fixture::Phase>(c.text);
        EXPECT_EQ(result.has_value(), c.ok) << c.text;
        if (!c.ok && !result) {
            EXPECT_EQ(unpositioned(result.error().message), c.message) << c.text;
        }
    }
}

TEST(DecodeEnum, TaggedEnumerationForms) {
    const auto& decoder = fixture::deletion_decoder();
    struct Case {
        const char* name;
        const char* text;
        // nullopt marks a document that must be refused; the message is compared just for those
        // rows.
        std::optional<fixture::Deletion> value;
        const char* message;
    };
    // The tag may stand anywhere in an object, so fields met before it must still reach the right
    // variant. In the array form it comes first. The reported length leaves the tag out for a
    // variant with fields (["generation",7] is length 1 of 2) but includes it for one without
    // (["database",1] is length 2 of 1). Extra keys are ignored by the field-less variant and
    // refused by the others, yet an ignored value must still be valid JSON.
    const Case cases[] = {
        {"tag first", R"({"kind":"artifact","name":"a"})", fixture::Artifact{"a"}, ""},
        {"tag last", R"({"name":"a","kind":"artifact"})", fixture::Artifact{"a"}, ""},
        {"tag between fields", R"({"number":7,"kind":"generation","note":"n"})", fixture::Generation{7, "n"}, ""},
        {"optional field of a variant absent", R"({"kind":"generation","number":7})", fixture::Generation{7, {}}, ""},
        {"field-less variant ignores extra keys", R"({"x":{"y":[1]},"kind":"database","z":null})", fixture::Database{},
         ""},
        {"array form", R"(["generation",7,null])", fixture::Generation{7, {}}, ""},
        {"array form of a field-less variant", R"(["database"])", fixture::Database{}, ""},
        {"missing tag", R"({"name":"a"})", std::nullopt, "missing field `kind`"},
        {"repeated tag", R"({"kind":"artifact","name":"a","kind":"artifact"})", std::nullopt, "duplicate field `kind`"},
        {"tag not a string", R"({"kind":1})", std::nullopt, "field `kind`: invalid type: expected a string"},
        {"unknown spelling", R"({"kind":"Database"})", std::nullopt,
         "unknown variant `Database`, expected one of `database`, `artifact`, `generation`"},
        {"variant refuses unknown keys", R"({"kind":"artifact","name":"a","size":1})", std::nullopt,
         "unknown field `size`, expected `name`"},
        {"variant field repeated", R"({"kind":"artifact","name":"a","name":"a"})", std::nullopt,
         "duplicate field `name`"},
        {"variant required field missing", R"({"kind":"artifact"})", std::nullopt, "missing field `name`"},
        {"array form too long for a field-less variant", R"(["database",1])", std::nullopt,
         "invalid length 2, expected enum Deletion with 1 element"},
        {"array form missing a field", R"(["generation",7])", std::nullopt,
         "invalid length 1, expected struct Generation with 2 elements"},
        {"empty array", "[]", std::nullopt, "invalid length 0, expected enum Deletion with its tag first"},
        {"not an object", R"("database")", std::nullopt, "invalid type: string, expected enum Deletion"},
        {"malformed after the tag", R"({"kind":"database","x":})", std::nullopt, "expected value"},
    };
    for (const auto& c : cases) {
        const auto result = ns::decode_json(c.text, decoder);
        if (c.value) {
            // The message is streamed only if the assertion fails, which is when error() may be
            // read.
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(*result, *c.value) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(unpositioned(result.error().message), c.message) << c.name;
        }
    }
}

TEST(DecodeEnum, TaggedEnumerationByPosition) {
    // A copy, not a reference: switching the shared static decoder to positions would change the
    // results of the other tests that use it.
    auto decoder = fixture::deletion_decoder();
    decoder.tags_by_position();
    struct Case {
        const char* text;
        std::optional<fixture::Deletion> value;
    };
    // A position is accepted in addition to the spelling, as the second row shows. It must be an
    // integer from 0 to 2, so 3, -1 and 1.0 fail, and a repeated tag is refused as before.
    const Case cases[] = {
        {R"({"name":"a","kind":1})", fixture::Artifact{"a"}},
        {R"({"kind":"artifact","name":"a"})", fixture::Artifact{"a"}},
        {R"([2,7,null])", fixture::Generation{7, {}}},
        {R"({"kind":0,"x":1})", fixture::Database{}},
        {R"({"kind":3})", std::nullopt},
        {R"({"kind":-1})", std::nullopt},
        {R"({"kind":1.0,"name":"a"})", std::nullopt},
        {R"({"kind":1,"name":"a","kind":1})", std::nullopt},
        {R"([3])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = ns::decode_json(c.text, decoder);
        // Once both sides agree, a present result means that c.value is present too, so both can
        // be dereferenced below.
        ASSERT_EQ(result.has_value(), c.value.has_value()) << c.text;
        if (result) {
            EXPECT_EQ(*result, *c.value) << c.text;
        }
    }
}

TEST(DecodeConversions, CheckedAndConvertedValues) {
    const auto positive = ns::checked(
        ns::decoder_for<std::int64_t>(), [](std::int64_t v) { return v > 0; }, "sequence number must be positive");
    EXPECT_EQ(ns::decode_json("3", positive), 3);
    const auto zero = ns::decode_json("0", positive);
    ASSERT_FALSE(zero);
    // The whole error is compared, without stripping a position first, so a failed check must
    // yield exactly what check_failure builds.
    EXPECT_EQ(zero.error(), ns::check_failure("sequence number must be positive"));

    // A conversion that refuses the value fails with its own message, also
    // inside fields (never prefixed with the field).
    struct Even {
        std::uint64_t half = 0;
    };
    const auto even =
        ns::converted(ns::decoder_for<std::uint64_t>(), [](std::uint64_t v) -> std::expected<Even, std::string> {
            if (v % 2 != 0) return std::unexpected(std::string("value must be even"));
            return Even{v / 2};
        });
    // The conversion may change the type as well: the number 8 becomes an Even with half equal to
    // 4.
    EXPECT_EQ(ns::decode_json("8", even)->half, 4u);
    EXPECT_EQ(outcome(ns::decode_json("[8,3]", ns::list_of(even))).message, "value must be even");
}

TEST(DecodeGenericValueFirst, LastRepeatedKeyWinsOtherwiseTheSameRules) {
    // phase and title both appear twice with different values, so the result shows which one was
    // kept.
    const std::string repeated =
        R"({"id":")" + kId + R"(","phase":"capturing","lanes":[],"phase":"stopped","title":"a","title":"b"})";
    // Typed mode refuses the same text because of the repeated fields.
    EXPECT_FALSE(ns::decode_json<fixture::Sample>(repeated));
    const auto generic = ns::decode_json_generic<fixture::Sample>(repeated);
    ASSERT_TRUE(generic) << generic.error().message;
    EXPECT_EQ(generic->phase, fixture::Phase::Stopped);
    EXPECT_EQ(generic->title, "b");

    struct Case {
        const char* name;
        std::string text;
    };
    // Parsing into a value first must not loosen the other rules. The last row differs from typed
    // mode: there an unknown key may hold 5000 levels, but here the whole document is parsed
    // before any key can be skipped, so 200 levels are too many.
    const Case refused[] = {
        {"fraction in an integer", sample_doc(R"(,"counts":{"a":1.0})")},
        {"exponent in an integer", sample_doc(R"(,"counts":{"a":1e3})")},
        {"integer beyond 64 bits", R"({"offset":18446744073709551616})"},
        {"unknown key", sample_doc(R"(,"x":1)")},
        {"check while reading", R"({"id":"A","phase":"stopped","lanes":[]})"},
        {"trailing text", sample_doc() + " ]"},
        {"too deep", R"({"offset":1,"x":)" + nested_arrays(200) + "}"},
    };
    for (const auto& c : refused) {
        // The decoder is picked by looking for "offset" in the text. A new row for Loose must
        // contain that word, and a row for Sample must not.
        if (std::string_view(c.text).find("offset") != std::string_view::npos) {
            EXPECT_FALSE(ns::decode_json_generic<fixture::Loose>(c.text)) << c.name;
        } else {
            EXPECT_FALSE(ns::decode_json_generic<fixture::Sample>(c.text)) << c.name;
        }
    }
    // From a value already parsed.
    const nlohmann::json value = {{"offset", -2}, {"label", nullptr}};
    // The null label becomes an absent optional, just as it does when read from text.
    EXPECT_EQ(ns::decode_json_value<fixture::Loose>(value), (fixture::Loose{-2, std::nullopt}));
}

// The generic mode parses into a value first; a signed zero must not lose its sign there,
// or an unsigned field would take "-0" that the typed mode refuses.
TEST(DecodeGenericValueFirst, SignedZeroAndNegativesReadAsInTypedMode) {
    struct Case {
        const char* number;
        bool unsigned_reads;
        bool signed_reads;
    };
    // "-0" is an integer that the signed type reads as zero and the unsigned type refuses because
    // of its sign. "-0.0" and "-0e0" fail for both, as a fraction or exponent does elsewhere. The
    // last two rows are the lowest signed value and one below it.
    const Case cases[] = {
        {"0", true, true},
        {"-0", false, true},
        {"-1", false, true},
        {"-0.0", false, false},
        {"-0e0", false, false},
        {"-9223372036854775808", false, true},
        {"-9223372036854775809", false, false},
    };
    for (const auto& c : cases) {
        const std::string top = c.number;
        const std::string listed = "[1," + top + "]";
        // Both modes must give the same answer for a number on its own and as a list element.
        for (const bool generic : {false, true}) {
            // Taking the decoder as auto lets one lambda serve four decoder types, and returning
            // has_value() gives them a common result.
            const auto read = [&](const std::string& text, const auto& decoder) {
                return generic ? ns::decode_json_generic(text, decoder).has_value()
                               : ns::decode_json(text, decoder).has_value();
            };
            const char* mode = generic ? " (generic)" : " (typed)";
            EXPECT_EQ(read(top, ns::decoder_for<std::uint64_t>()), c.unsigned_reads) << top << mode;
            EXPECT_EQ(read(listed, ns::list_of(ns::decoder_for<std::uint64_t>())), c.unsigned_reads) << listed << mode;
            EXPECT_EQ(read(top, ns::decoder_for<std::int64_t>()), c.signed_reads) << top << mode;
            EXPECT_EQ(read(listed, ns::list_of(ns::decoder_for<std::int64_t>())), c.signed_reads) << listed << mode;
        }
        // A repeated key: the last value is the one the unsigned field must refuse or take.
        const std::string repeated = std::string(R"({"kind":"generation","number":1,"number":)") + c.number + "}";
        // Run in generic mode alone, since typed mode would refuse the repeated key whatever the
        // number is.
        EXPECT_EQ(ns::decode_json_generic(repeated, fixture::deletion_decoder()).has_value(), c.unsigned_reads)
            << repeated;
    }
}

// Random and mutated documents: every input gives a value or an error.
TEST(DecodeFuzz, RandomAndMutatedDocumentsNeverCrash) {
    // Every seed is accepted by at least one of the decoders, so a few edits leave text that gets
    // well into the decoding before it fails.
    const std::vector<std::string> seeds = {
        sample_doc(R"(,"title":"T","cleanup":true,"counts":{"b":2,"a":1},"pending":{"session_id":"s","generation":4})"),
        "[\"" + kId + R"(",null,true,"capturing",[[1,"n"]],{"a":1},["s",2]])",
        R"({"offset":-5,"zzz":[{"a":[1,2,{"b":null}]}],"label":"\u00e9"})",
        R"({"number":7,"kind":"generation","note":"n"})",
        R"(["artifact","a"])",
        R"({"capturing":null})",
    };
    // Holds the JSON punctuation, digits, the letters of null, true and false, a valid two-byte
    // character, a byte that UTF-8 does not allow and a control character. The literal is split
    // after \x01 because the "ab" that follows would otherwise be read as more hex digits.
    const std::string alphabet =
        "{}[]\":,0123456789-+.eEnulltruefalse \\u\xc3\xa9\xff\x01"
        "abkind";
    // A fixed seed repeats the same documents on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(20261213);
    // Returns an index from 0 to n - 1. n must not be 0, because the unsigned n - 1 would wrap to
    // a huge bound.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

    auto run_all = [&](const std::string& doc) {
        // Each bound decoder; results are ignored, only their completion matters.
        (void)ns::decode_json<fixture::Sample>(doc);
        (void)ns::decode_json<fixture::Loose>(doc);
        (void)ns::decode_json<fixture::Phase>(doc);
        (void)ns::decode_json(doc, fixture::deletion_decoder());
        (void)ns::decode_json_generic<fixture::Sample>(doc);
        (void)ns::decode_json_generic(doc, fixture::deletion_decoder());
    };

    for (int i = 0; i < 3000; ++i) {
        std::string doc = seeds[pick(seeds.size())];
        const std::size_t edits = 1 + pick(4);
        // Erasing can empty the document, and pick(doc.size()) would then be called with 0, so the
        // loop stops early.
        for (std::size_t e = 0; e < edits && !doc.empty(); ++e) {
            const std::size_t at = pick(doc.size());
            switch (pick(4)) {
                case 0: doc[at] = alphabet[pick(alphabet.size())]; break;
                // Removes 1 to 3 bytes; erase stops at the end of the string if fewer remain.
                case 1: doc.erase(at, 1 + pick(3)); break;
                case 2: doc.insert(at, 1, alphabet[pick(alphabet.size())]); break;
                default: {
                    // Copies 1 to 12 bytes from one place to another, which can repeat keys or
                    // brackets. substr returns its own string, so inserting into the same document
                    // is well defined.
                    const std::size_t from = pick(doc.size());
                    doc.insert(at, doc.substr(from, 1 + pick(12)));
                }
            }
        }
        run_all(doc);
    }
    for (int i = 0; i < 2000; ++i) {
        // The length runs from 0 to 63, so the empty document is tried too. The spaces are
        // placeholders that the next line overwrites.
        std::string doc(pick(64), ' ');
        for (char& c : doc) c = alphabet[pick(alphabet.size())];
        run_all(doc);
    }
}
