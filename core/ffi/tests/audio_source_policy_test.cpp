/*
 * Feeds JSON inputs to companion_audio_source_policy_v1 and checks the status and, on success, the
 * answer byte for byte. Each row of one table pairs an input with the result it must give, and a
 * small helper puts the longer observation inputs together. A single loop runs the rows and gives
 * each response back before the next one starts. Rows share no state, so their order does not
 * matter.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <norvalis/ffi/norvalis_core.h>

namespace {

struct AudioSourceCase {
    const char* name;
    std::string input;
    uint32_t status;
    std::string answer;  // the exact document when the status is 0
};

// The words go between quotes unescaped, so they must not hold quotes or backslashes themselves.
// plan is pasted in as raw JSON, not as a string; a null plan leaves the activeCapturePlan key
// out.
std::string observed(const char* mic_permission, const char* mic_availability, const char* out_permission,
                     const char* out_availability, const char* plan = nullptr) {
    // This text closes observations but not the outer object, which leaves room for the optional
    // plan; the last brace is added on return.
    std::string text = std::string(R"({"observations":{"microphone":{"permission":")") + mic_permission +
                       R"(","availability":")" + mic_availability + R"("},"systemAudio":{"permission":")" +
                       out_permission + R"(","availability":")" + out_availability + R"("}})";
    if (plan != nullptr) text += std::string(R"(,"activeCapturePlan":)") + plan;
    return text + "}";
}

TEST(AudioSourcePolicy, DecidesFromEachInputShape) {
    // Compared as text, so key order and spacing count as well as the values.
    const std::string both_ready =
        R"({"capturePlan":{"microphone":true,"systemAudio":true},"startErrorKind":null,"warningKind":null,)"
        R"("sources":{"microphone":"ready","systemAudio":"ready","warning":null}})";
    // Words may also be given as positions: in the statuses row 0 reads as ready and 1 as
    // device-absent. Numbers past a list differ by field: permission 9 still gets an answer, with
    // the microphone unavailable, while availability 4 and status 5 are refused with 4. A plan
    // with both sources false and an input of 1025 bytes give 3 instead. In the two rows whose
    // active plan leaves one source out, the warning comes from that plan, although both sources
    // are ready and capturePlan selects both.
    const std::vector<AudioSourceCase> cases = {
        {"statuses", R"({"microphone":"ready","systemAudio":"ready"})", 0, both_ready},
        {"statuses as an array", R"(["ready","ready","old notice"])", 0, both_ready},
        {"metadata unknown alone does not block", observed("granted", "metadata-unknown", "granted", "device-present"),
         0, both_ready},
        {"metadata unknown with an absent output", observed("granted", "metadata-unknown", "granted", "device-absent"),
         0,
         R"({"capturePlan":null,"startErrorKind":"recording-unavailable","warningKind":null,)"
         R"("sources":{"microphone":"unavailable","systemAudio":"device-absent","warning":null}})"},
        {"microphone decides the start error",
         R"({"microphone":"permission-required","systemAudio":"permission-denied"})", 0,
         R"({"capturePlan":null,"startErrorKind":"permission-required","warningKind":null,)"
         R"("sources":{"microphone":"permission-required","systemAudio":"permission-denied","warning":null}})"},
        {"warning follows the active plan",
         observed("granted", "device-present", "granted", "device-present",
                  R"({"microphone":true,"systemAudio":false})"),
         0,
         R"({"capturePlan":{"microphone":true,"systemAudio":true},"startErrorKind":null,"warningKind":"missing-output",)"
         R"("sources":{"microphone":"ready","systemAudio":"ready",)"
         R"("warning":"No output audio device found. Only microphone audio will be recorded."}})"},
        {"active capture shape",
         R"({"sources":{"microphone":"ready","systemAudio":"ready"},"activeCapturePlan":[false,true]})", 0,
         R"({"capturePlan":{"microphone":true,"systemAudio":true},"startErrorKind":null,)"
         R"("warningKind":"missing-microphone","sources":{"microphone":"ready","systemAudio":"ready",)"
         R"("warning":"No microphone found. Only output audio will be recorded."}})"},
        {"a plan selecting nothing",
         observed("granted", "device-present", "granted", "device-present",
                  R"({"microphone":false,"systemAudio":false})"),
         3, ""},
        {"statuses by position", R"({"microphone":0,"systemAudio":1})", 0,
         R"({"capturePlan":{"microphone":true,"systemAudio":false},"startErrorKind":null,"warningKind":"missing-output",)"
         R"("sources":{"microphone":"ready","systemAudio":"device-absent",)"
         R"("warning":"No output audio device found. Only microphone audio will be recorded."}})"},
        {"observation words by position",
         R"({"observations":{"microphone":{"permission":2,"availability":0},"systemAudio":[0,0]}})", 0,
         R"({"capturePlan":null,"startErrorKind":"permission-required","warningKind":null,)"
         R"("sources":{"microphone":"permission-required","systemAudio":"ready","warning":null}})"},
        {"a permission past the list is unknown",
         R"({"observations":{"microphone":{"permission":9,"availability":0},"systemAudio":[0,0]}})", 0,
         R"({"capturePlan":null,"startErrorKind":"recording-unavailable","warningKind":null,)"
         R"("sources":{"microphone":"unavailable","systemAudio":"ready","warning":null}})"},
        {"a status past the list", R"({"microphone":5,"systemAudio":0})", 4, ""},
        {"an availability past the list",
         R"({"observations":{"microphone":{"permission":0,"availability":4},"systemAudio":[0,0]}})", 4, ""},
        {"a negative position", R"({"microphone":-1,"systemAudio":0})", 4, ""},
        {"unknown availability word", observed("granted", "plugged", "granted", "device-present"), 4, ""},
        {"unknown key", R"({"microphone":"ready","systemAudio":"ready","x":1})", 4, ""},
        {"repeated key", R"({"microphone":"ready","microphone":"ready","systemAudio":"ready"})", 4, ""},
        {"over 1024 bytes", std::string(1025, ' '), 3, ""},
    };
    for (const auto& c : cases) {
        // Zeroed afresh for each row, so no pointer from the row before can be released twice or
        // taken for an answer.
        CoreResponse out{};
        EXPECT_EQ(
            companion_audio_source_policy_v1(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size(), &out),
            c.status)
            << c.name;
        if (c.status == 0) {
            // The answer is read by its length; nothing here relies on a terminating NUL.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.ptr), static_cast<std::size_t>(out.len)), c.answer)
                << c.name;
        } else {
            EXPECT_EQ(out.ptr, nullptr) << c.name;
        }
        // Runs after refusals too: releasing a response whose pointer is null must also give 0.
        EXPECT_EQ(companion_control_response_free(&out), 0u) << c.name;
    }
}

}  // namespace
