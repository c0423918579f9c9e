// Every function of the C interface that reads a JSON document, given
// documents that are well formed but hold a number no double holds (beyond
// the range of a double, or written non-zero and underflowing to zero):
// each answers its input error, never its caught internal failure and never
// success. A subnormal number, or a zero with a large exponent, reads as any
// other number does.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norvalis/ffi/norvalis_core.h>

namespace json_number_range {
namespace {

const uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

constexpr const char* kOwnerOffer =
    R"({"ownerEpoch":"epoch-0001","companionVersion":"1.0.0","capabilities":["recording.control.v2"]})";

// The frame the owner reads: the length in four little-endian bytes, then the message.
std::string framed(const std::string& message) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((message.size() >> (8 * i)) & 0xff);
    return out + message;
}

uint32_t free_companion(uint32_t status, CoreResponse& out) {
    EXPECT_EQ(companion_control_response_free(&out), 0u);
    return status;
}

struct Reader {
    const char* name;
    uint32_t input_error;
    // The status for a document placed where the function reads it.
    std::function<uint32_t(uint64_t owner, uint64_t connection, const std::string& document)> call;
};

// Every reader, each called as the application calls it.
std::vector<Reader> readers() {
    return {
        {"automation_timing_parse_v1", 4,
         [](uint64_t, uint64_t, const std::string& d) {
             AutomationTimingV1 out{};
             return automation_timing_parse_v1(bytes_of(d), d.size(), &out);
         }},
        {"client_policy_json_validate_v1", 4,
         [](uint64_t, uint64_t, const std::string& d) {
             return client_policy_json_validate_v1(bytes_of(d), d.size());
         }},
        {"client_policy_evaluate_v1", 4,
         [](uint64_t, uint64_t, const std::string& d) {
             PolicyReduction out{};
             const uint32_t status = client_policy_evaluate_v1(bytes_of(d), d.size(), &out);
             EXPECT_EQ(reduction_free_v1(&out), 0u);
             return status;
         }},
        // The same number where the request takes any value: a config's content.
        {"client_policy_evaluate_v1 (inside a config)", 4,
         [](uint64_t, uint64_t, const std::string& d) {
             const std::string request = R"({"dynamicConfigs":{"other_config":{"value":)" + d +
                                         R"(}},"appVersion":"1.0.0","vexilVersions":[]})";
             PolicyReduction out{};
             const uint32_t status = client_policy_evaluate_v1(bytes_of(request), request.size(), &out);
             EXPECT_EQ(reduction_free_v1(&out), 0u);
             return status;
         }},
        {"update_json_validate_v1", 4,
         [](uint64_t, uint64_t, const std::string& d) { return update_json_validate_v1(bytes_of(d), d.size()); }},
        {"update_generation_validate_v1", 4,
         [](uint64_t, uint64_t, const std::string& d) {
             const std::string channel = "velmora-norvalis";
             const std::string platform = "darwin-arm64";
             return update_generation_validate_v1(bytes_of(channel), channel.size(), bytes_of(platform),
                                                  platform.size(), bytes_of(d), d.size(), bytes_of(d), d.size());
         }},
        {"companion_audio_source_policy_v1", 4,
         [](uint64_t, uint64_t, const std::string& d) {
             CoreResponse out{};
             return free_companion(companion_audio_source_policy_v1(bytes_of(d), d.size(), &out), out);
         }},
        {"companion_control_open", 3,
         [](uint64_t, uint64_t, const std::string& d) {
             uint64_t handle = 0;
             const uint32_t status = companion_control_open(bytes_of(d), d.size(), &handle);
             if (handle != 0) companion_control_close(handle);
             return status;
         }},
        {"companion_control_request", 3,
         [](uint64_t owner, uint64_t, const std::string& d) {
             CoreResponse out{};
             return free_companion(companion_control_request(owner, bytes_of(d), d.size(), &out), out);
         }},
        {"companion_control_push", 3,
         [](uint64_t owner, uint64_t connection, const std::string& d) {
             const std::string frame = framed(d);
             CoreResponse out{};
             return free_companion(companion_control_push(owner, connection, bytes_of(frame), frame.size(), &out), out);
         }},
        {"companion_control_encode", 3,
         [](uint64_t owner, uint64_t, const std::string& d) {
             CoreResponse out{};
             return free_companion(companion_control_encode(owner, bytes_of(d), d.size(), &out), out);
         }},
        // The request is read before the handle is looked up.
        {"recording_request", 3,
         [](uint64_t, uint64_t, const std::string& d) {
             CoreResponse out{};
             const uint32_t status = recording_request(987654321, bytes_of(d), d.size(), &out);
             EXPECT_EQ(recording_response_free(&out), 0u);
             return status;
         }},
    };
}

// One reader's status for one document, with a fresh owner and connection:
// a refused push leaves its connection unusable.
uint32_t answer(const Reader& reader, const std::string& document) {
    const std::string offer = kOwnerOffer;
    uint64_t owner = 0;
    EXPECT_EQ(companion_control_open(bytes_of(offer), offer.size(), &owner), 0u);
    const std::string open = R"({"operation":"open_connection"})";
    CoreResponse opened{};
    EXPECT_EQ(companion_control_request(owner, bytes_of(open), open.size(), &opened), 0u);
    EXPECT_EQ(companion_control_response_free(&opened), 0u);
    const uint64_t connection = 1;
    const uint32_t status = reader.call(owner, connection, document);
    EXPECT_EQ(companion_control_close(owner), 0u);
    return status;
}

TEST(JsonNumberRange, EveryReaderAnswersItsInputError) {
    const std::string huge_integer = "1" + std::string(400, '0');
    // 1e-324 in 325 digits: nearer to zero than to the smallest subnormal.
    const std::string tiny = "0." + std::string(323, '0') + "1";
    const std::vector<std::string> documents = {
        "[1e400]",
        R"({"x":1e400})",
        "[-1e400]",
        R"({"x":[)" + huge_integer + "]}",
        R"({"operation":"open_connection","x":1e400})",
        "[1e-400]",
        R"({"x":-1e-400})",
        R"({"x":[)" + tiny + "]}",
        R"({"operation":"open_connection","x":1e-400})",
    };

    for (const Reader& reader : readers()) {
        for (const std::string& document : documents) {
            EXPECT_EQ(answer(reader, document), reader.input_error)
                << reader.name << " with " << document.substr(0, 60);
        }
    }
}

// The same readers given the same documents with a number every double
// reader holds in place of the refused one: a subnormal, a zero with a large
// exponent. Each answers as it does for an ordinary number there (0.5).
TEST(JsonNumberRange, ANumberADoubleHoldsReadsAsAnyOther) {
    const std::vector<std::string> kept = {"5e-324", "-2.4703282292062328e-324", "0e-999", "1e-310"};
    const std::vector<std::string> shapes = {
        "[N]",
        R"({"consent_countdown_seconds":30,"x":N})",
        R"({"operation":"open_connection","x":N})",
    };
    for (const std::string& shape : shapes) {
        const auto with = [&](const std::string& number) {
            std::string document = shape;
            document.replace(document.find('N'), 1, number);
            return document;
        };
        for (const Reader& reader : readers()) {
            const uint32_t ordinary = answer(reader, with("0.5"));
            for (const std::string& number : kept) {
                EXPECT_EQ(answer(reader, with(number)), ordinary) << reader.name << " with " << with(number);
            }
        }
    }
}

}  // namespace
}  // namespace json_number_range
