#include "norvalis/domain/control_frame.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "norvalis/support/json.hpp"

namespace framing = norvalis::domain::recording_control_stream_framing;
using framing::ControlFrameError;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes prefix(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes frame(std::string_view body) {
    Bytes out = prefix(static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

using fixtures::compact;
using fixtures::parse;

// A request whose "params" nests arrays until the whole message has `levels` levels.
std::string nested_message(std::size_t levels) {
    const std::size_t arrays = levels - 1;
    return R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

// A notification whose compact text is exactly `size` bytes.
std::string message_of_size(std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","method":"m","params":[")";
    const std::string tail = R"("]})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

const std::string kGetState = R"({"jsonrpc":"2.0","id":"req-00000001","method":"companion.getState","params":{}})";
const std::string kNotification = R"({"jsonrpc":"2.0","method":"companion.stateChanged","params":{"revision":2}})";
const std::string kResponse = R"({"jsonrpc":"2.0","id":"req-00000001","result":null})";

}  // namespace

TEST(EncodeFrame, WritesSortedCompactTextAfterALittleEndianLength) {
    const auto message = parse(R"({"method":"companion.getState","jsonrpc":"2.0","id":"req-00000009","params":{}})");
    const auto encoded = framing::encode_frame(message);
    ASSERT_TRUE(encoded);
    const std::string text = R"({"id":"req-00000009","jsonrpc":"2.0","method":"companion.getState","params":{}})";
    EXPECT_EQ(*encoded, concat({Bytes{0x4F, 0x00, 0x00, 0x00}, bytes_of(text)}));
}

TEST(EncodeFrame, RefusesWhatCannotBeFramed) {
    struct Case {
        const char* name;
        nlohmann::json message;
        std::optional<ControlFrameError> error;
    };
    nlohmann::json not_finite = parse(kNotification);
    not_finite["params"]["level"] = std::numeric_limits<double>::quiet_NaN();
    nlohmann::json bad_utf8 = parse(kNotification);
    bad_utf8["params"]["title"] = std::string("caf\xc3");
    const Case cases[] = {
        {"largest text", parse(message_of_size(framing::kMaxFrameBody)), std::nullopt},
        {"one byte over", parse(message_of_size(framing::kMaxFrameBody + 1)), ControlFrameError::InvalidLength},
        {"array", parse("[1]"), ControlFrameError::InvalidJson},
        {"another jsonrpc", parse(R"({"jsonrpc":"1.0","method":"m"})"), ControlFrameError::InvalidMessage},
        {"not a finite number", not_finite, ControlFrameError::InvalidJson},
        {"string that is not UTF-8", bad_utf8, ControlFrameError::InvalidJson},
    };
    for (const auto& c : cases) {
        const auto encoded = framing::encode_frame(c.message);
        if (!c.error) {
            ASSERT_TRUE(encoded) << c.name;
            EXPECT_EQ(slice(*encoded, 0, 4), prefix(static_cast<std::uint32_t>(encoded->size() - 4))) << c.name;
            EXPECT_EQ(encoded->size() - 4, framing::kMaxFrameBody) << c.name;
        } else {
            ASSERT_FALSE(encoded) << c.name;
            EXPECT_EQ(encoded.error(), *c.error) << c.name;
        }
    }
}

TEST(CheckMessage, AppliesRequestRulesToAMethodStringAndResponseRulesOtherwise) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<ControlFrameError> error;
    };
    const std::string id256(256, 'i');
    const std::string method128(128, 'm');
    const Case cases[] = {
        {"request", kGetState, std::nullopt},
        {"notification", R"({"jsonrpc":"2.0","method":"companion.getState"})", std::nullopt},
        {"notification with meta and no id", R"({"jsonrpc":"2.0","method":"companion.getState","meta":{}})",
         ControlFrameError::InvalidMessage},
        {"request with meta", R"({"jsonrpc":"2.0","id":"r","method":"m","meta":{}})", std::nullopt},
        {"meta null", R"({"jsonrpc":"2.0","id":"r","method":"m","meta":null})", ControlFrameError::InvalidMessage},
        {"params null", R"({"jsonrpc":"2.0","id":"r","method":"m","params":null})", ControlFrameError::InvalidMessage},
        {"params array", R"({"jsonrpc":"2.0","id":"r","method":"m","params":[]})", std::nullopt},
        {"params string", R"({"jsonrpc":"2.0","id":"r","method":"m","params":"x"})", ControlFrameError::InvalidMessage},
        {"unknown request key", R"({"jsonrpc":"2.0","id":"r","method":"m","result":1})",
         ControlFrameError::InvalidMessage},
        {"numeric id", R"({"jsonrpc":"2.0","id":1,"method":"m"})", ControlFrameError::InvalidMessage},
        {"empty id", R"({"jsonrpc":"2.0","id":"","method":"m"})", ControlFrameError::InvalidMessage},
        {"id of 256 bytes", R"({"jsonrpc":"2.0","id":")" + id256 + R"(","method":"m"})", std::nullopt},
        {"id of 257 bytes", R"({"jsonrpc":"2.0","id":")" + id256 + R"(i","method":"m"})",
         ControlFrameError::InvalidMessage},
        {"method of 128 bytes", R"({"jsonrpc":"2.0","method":")" + method128 + R"("})", std::nullopt},
        {"method of 129 bytes", R"({"jsonrpc":"2.0","method":")" + method128 + R"(m"})",
         ControlFrameError::InvalidMessage},
        {"empty method on an otherwise valid response", R"({"jsonrpc":"2.0","id":"r","method":"","result":1})",
         ControlFrameError::InvalidMessage},
        {"missing jsonrpc", R"({"id":"r","method":"m"})", ControlFrameError::InvalidMessage},
        {"jsonrpc 1.0", R"({"jsonrpc":"1.0","id":"r","method":"m"})", ControlFrameError::InvalidMessage},
        {"jsonrpc as a number", R"({"jsonrpc":2,"id":"r","method":"m"})", ControlFrameError::InvalidMessage},
        {"array", R"([{"jsonrpc":"2.0","method":"m"}])", ControlFrameError::InvalidJson},
        {"response with null result", kResponse, std::nullopt},
        {"response with both", R"({"jsonrpc":"2.0","id":"r","result":1,"error":{"code":1,"message":"m"}})",
         ControlFrameError::InvalidMessage},
        {"response with neither", R"({"jsonrpc":"2.0","id":"r"})", ControlFrameError::InvalidMessage},
        {"response without an id", R"({"jsonrpc":"2.0","result":1})", ControlFrameError::InvalidMessage},
        {"error answer", R"({"jsonrpc":"2.0","id":"r","error":{"code":-32001,"message":"m","data":{"kind":"x"}}})",
         std::nullopt},
        {"error code 1.5", R"({"jsonrpc":"2.0","id":"r","error":{"code":1.5,"message":"m"}})",
         ControlFrameError::InvalidMessage},
        {"error code beyond 64 bits signed",
         R"({"jsonrpc":"2.0","id":"r","error":{"code":9223372036854775808,"message":"m"}})",
         ControlFrameError::InvalidMessage},
        {"error code at the signed minimum",
         R"({"jsonrpc":"2.0","id":"r","error":{"code":-9223372036854775808,"message":"m"}})", std::nullopt},
        {"error without a message", R"({"jsonrpc":"2.0","id":"r","error":{"code":1}})",
         ControlFrameError::InvalidMessage},
        {"error that is not an object", R"({"jsonrpc":"2.0","id":"r","error":"e"})", ControlFrameError::InvalidMessage},
        {"method that is not a string", R"({"jsonrpc":"2.0","id":"r","method":1,"result":1})",
         ControlFrameError::InvalidMessage},
    };
    for (const auto& c : cases) {
        const auto checked = framing::check_message(parse(c.text));
        if (!c.error) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), *c.error) << c.name;
        }
    }
}

// Every case runs twice: through the decoder alone, and with each push's
// whole frames read ahead of it (as the owner does outside its lock); both
// must give the same.
TEST(DecodeFrames, CutsMessagesOutOfPushesAndPoisonsOnTheFirstFailure) {
    // One push and what it must give: messages (compact texts) or an error.
    struct Push {
        Bytes bytes;
        std::vector<std::string> messages;
        std::optional<ControlFrameError> error = std::nullopt;
    };
    struct Case {
        const char* name;
        std::vector<Push> pushes;
    };
    const std::string get_state = compact(parse(kGetState));
    const std::string notification = compact(parse(kNotification));
    const std::string response = compact(parse(kResponse));
    const Bytes get_state_frame = frame(kGetState);
    const Bytes three = concat({frame(kGetState), frame(kNotification), frame(kResponse)});
    const std::size_t third_at = get_state_frame.size() + frame(kNotification).size();
    const std::string largest = message_of_size(framing::kMaxFrameBody);

    const Case cases[] = {
        {"no bytes", {{{}, {}}}},
        {"length bytes over four pushes, body in a fifth",
         {{slice(get_state_frame, 0, 1), {}},
          {slice(get_state_frame, 1, 2), {}},
          {slice(get_state_frame, 2, 3), {}},
          {slice(get_state_frame, 3, 4), {}},
          {slice(get_state_frame, 4, get_state_frame.size()), {get_state}}}},
        {"body over several pushes",
         {{slice(get_state_frame, 0, 10), {}},
          {slice(get_state_frame, 10, 11), {}},
          {slice(get_state_frame, 11, 40), {}},
          {slice(get_state_frame, 40, get_state_frame.size()), {get_state}}}},
        {"the start of a length, then a push that is a whole frame by itself",
         {{slice(get_state_frame, 0, 2), {}}, {get_state_frame, {}, ControlFrameError::InvalidLength}}},
        {"a whole frame after a body in progress",
         {{slice(get_state_frame, 0, 10), {}},
          {concat({slice(get_state_frame, 10, get_state_frame.size()), frame(kNotification)}),
           {get_state, notification}},
          {frame(kResponse), {response}}}},
        {"two frames and the start of a third",
         {{slice(three, 0, third_at + 2), {get_state, notification}},
          {slice(three, third_at + 2, three.size()), {response}}}},
        {"white space around the value", {{frame(" \t\r\n" + kGetState + "\n"), {get_state}}}},
        {"length 0",
         {{prefix(0), {}, ControlFrameError::InvalidLength}, {frame(kGetState), {}, ControlFrameError::Poisoned}}},
        {"length 1048577", {{prefix(framing::kMaxFrameBody + 1), {}, ControlFrameError::InvalidLength}}},
        {"length 1048576 with its full body", {{frame(largest), {largest}}}},
        {"a valid and an invalid frame in one push",
         {{concat({frame(kGetState), frame("[]")}), {}, ControlFrameError::InvalidJson},
          {frame(kGetState), {}, ControlFrameError::Poisoned},
          {{}, {}, ControlFrameError::Poisoned}}},
        {"a valid frame and one that breaks the shape",
         {{concat({frame(kGetState), frame(R"({"jsonrpc":"1.0","method":"m"})")}),
           {},
           ControlFrameError::InvalidMessage}}},
        {"id given twice",
         {{frame(R"({"jsonrpc":"2.0","id":"req-00000001","id":"req-00000002","method":"m"})"),
           {},
           ControlFrameError::InvalidJson}}},
        {"repeated key inside params",
         {{frame(R"({"jsonrpc":"2.0","id":"req-00000001","method":"m","params":{"a":1,"a":1}})"),
           {},
           ControlFrameError::InvalidJson}}},
        {"array body", {{frame(R"([{"jsonrpc":"2.0","method":"m"}])"), {}, ControlFrameError::InvalidJson}}},
        {"jsonrpc 1.0", {{frame(R"({"jsonrpc":"1.0","method":"m"})"), {}, ControlFrameError::InvalidMessage}}},
        {"127 levels", {{frame(nested_message(127)), {compact(parse(nested_message(127)))}}}},
        {"128 levels", {{frame(nested_message(128)), {}, ControlFrameError::InvalidJson}}},
        {"number beyond the double range",
         {{frame(R"({"jsonrpc":"2.0","method":"m","params":[1e400]})"), {}, ControlFrameError::InvalidJson}}},
        {"negative number beyond the double range",
         {{frame(R"({"jsonrpc":"2.0","method":"m","params":[-1e400]})"), {}, ControlFrameError::InvalidJson}}},
        {"body that is not UTF-8",
         {{frame("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":[\"\xff\"]}"), {}, ControlFrameError::InvalidJson}}},
        {"text after the value", {{frame(kNotification + " {}"), {}, ControlFrameError::InvalidJson}}},
        {"trailing comma", {{frame(R"({"jsonrpc":"2.0","method":"m",})"), {}, ControlFrameError::InvalidJson}}},
        {"comment", {{frame(R"({"jsonrpc":"2.0","method":"m"} // x)"), {}, ControlFrameError::InvalidJson}}},
    };
    for (const bool read_ahead : {false, true}) {
        for (const auto& c : cases) {
            framing::ControlFrameDecoder decoder;
            std::size_t n = 0;
            for (const auto& push : c.pushes) {
                const auto result =
                    read_ahead ? framing::decode_frames(decoder, push.bytes, framing::read_whole_frames(push.bytes))
                               : framing::decode_frames(decoder, push.bytes);
                const std::string where =
                    std::string(c.name) + ", push " + std::to_string(n++) + (read_ahead ? ", read ahead" : "");
                if (push.error) {
                    ASSERT_FALSE(result) << where;
                    EXPECT_EQ(result.error(), *push.error) << where;
                    EXPECT_TRUE(decoder.poisoned()) << where;
                    continue;
                }
                ASSERT_TRUE(result) << where << ": error " << static_cast<int>(result.error());
                std::vector<std::string> texts;
                for (const auto& message : *result) texts.push_back(compact(message));
                EXPECT_EQ(texts, push.messages) << where;
            }
        }
    }
}

TEST(ReadBodyStrictly, GivesARepeatedKeyItsOwnReason) {
    enum class Expect { Reads, Repeated, OtherReason };
    struct Case {
        const char* name;
        std::string body;
        Expect expect;
    };
    const Case cases[] = {
        {"id given twice", R"({"jsonrpc":"2.0","id":"req-00000001","id":"req-00000002","method":"m"})",
         Expect::Repeated},
        {"repeated inside params", R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"b":2,"a":1}})", Expect::Repeated},
        {"repeated in an object inside an array", R"({"jsonrpc":"2.0","method":"m","params":[{"a":1,"a":2}]})",
         Expect::Repeated},
        {"the same key once escaped", R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"\u0061":2}})",
         Expect::Repeated},
        {"the same key in two sibling objects", R"({"jsonrpc":"2.0","method":"m","params":[{"a":1},{"a":2}]})",
         Expect::Reads},
        {"keys that differ in case", R"({"jsonrpc":"2.0","method":"m","params":{"a":1,"A":2}})", Expect::Reads},
        {"trailing comma", R"({"jsonrpc":"2.0","method":"m",})", Expect::OtherReason},
        {"number beyond the double range", R"({"jsonrpc":"2.0","method":"m","params":[1e400]})", Expect::OtherReason},
        {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"method\":\"\xff\"}", Expect::OtherReason},
    };
    const std::string repeated = "duplicate JSON object key";
    for (const auto& c : cases) {
        const auto read = framing::read_body_strictly(c.body);
        if (c.expect == Expect::Reads) {
            EXPECT_TRUE(read) << c.name << ": " << read.error();
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        if (c.expect == Expect::Repeated) {
            EXPECT_EQ(read.error(), repeated) << c.name;
        } else {
            EXPECT_NE(read.error(), repeated) << c.name;
        }
        // The decoder's callers see the kind of failure alone.
        EXPECT_EQ(framing::read_message_body(c.body).error(), ControlFrameError::InvalidJson) << c.name;
    }
}

TEST(DecodeFrames, ReportsAPartialFrameUntilItCompletes) {
    framing::ControlFrameDecoder decoder;
    const Bytes whole = frame(kGetState);
    EXPECT_FALSE(decoder.has_partial_frame());
    ASSERT_TRUE(framing::decode_frames(decoder, slice(whole, 0, 2)));
    EXPECT_TRUE(decoder.has_partial_frame());
    ASSERT_TRUE(framing::decode_frames(decoder, slice(whole, 2, 4)));
    EXPECT_TRUE(decoder.has_partial_frame());  // a length, no body byte yet
    ASSERT_TRUE(framing::decode_frames(decoder, slice(whole, 4, whole.size())));
    EXPECT_FALSE(decoder.has_partial_frame());
    EXPECT_FALSE(decoder.poisoned());
}

TEST(DecodeFrames, HoldsOnlyTheBytesAPeerActuallySent) {
    framing::ControlFrameDecoder decoder;
    const Bytes announced_large = concat({prefix(framing::kMaxFrameBody), bytes_of(R"({"jsonrpc":"2.0")")});
    ASSERT_TRUE(framing::decode_frames(decoder, announced_large));
    EXPECT_LT(decoder.buffer_capacity(), 4096u);
}
