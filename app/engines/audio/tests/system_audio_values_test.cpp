/*
 * Checks the pure value rules behind system audio capture: sorting a reported failure into a kind,
 * reading a sample rate out of a log line, moving a host time forward by a frame count, and
 * comparing callback scopes. The first three tests walk a table of inputs and expected results,
 * where an empty optional means the input is refused. No state is shared, so the tests can run in
 * any order.
 */
#include "norvalis/app/audio/system_audio_values.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

namespace app = norvalis::app;
using Kind = app::audio::SystemAudioFailureKind;

// The raw kind alone does not yield authorizationOrDeviceAccess: the message must also begin with
// a known text and end in exactly 560492391, give or take a space or newline. Otherwise, as with
// -50, a leading "note: " or one extra digit, the result falls back to captureSetup. A raw
// capture-setup is not upgraded by its message, and a missing, empty or differently cased raw kind
// gives no result.
TEST(SystemAudioFailureKindTest, OnlyTheRefusedPermissionStatusAfterAHelperTextIsTrusted) {
    const struct {
        std::optional<std::string_view> raw;
        std::string_view message;
        std::optional<Kind> expected;
    } cases[] = {
        {"authorization-or-device-access", "System audio access is not allowed: 560492391\n",
         Kind::authorizationOrDeviceAccess},
        {"authorization-or-device-access", "AudioHardwareCreateProcessTap failed: 560492391",
         Kind::authorizationOrDeviceAccess},
        {"authorization-or-device-access", "Unable to verify system audio access:560492391",
         Kind::authorizationOrDeviceAccess},
        {"authorization-or-device-access", "System audio access is not allowed: -50", Kind::captureSetup},
        {"authorization-or-device-access", "note: System audio access is not allowed: 560492391", Kind::captureSetup},
        {"authorization-or-device-access", "System audio access is not allowed: 5604923910", Kind::captureSetup},
        {"authorization-or-device-access", "", Kind::captureSetup},
        {"capture-setup", "System audio access is not allowed: 560492391", Kind::captureSetup},
        {"capture-setup", "", Kind::captureSetup},
        {"", "System audio access is not allowed: 560492391", std::nullopt},
        {"Capture-Setup", "", std::nullopt},
        {std::nullopt, "System audio access is not allowed: 560492391", std::nullopt},
    };
    for (const auto& c : cases) {
        // The check on raw keeps a failing row without a kind from dereferencing an empty
        // optional.
        EXPECT_EQ(app::audio::normalizedFailureKind(c.raw, c.message), c.expected)
            << (c.raw ? *c.raw : "(none)") << " / " << c.message;
    }
}

// Both ends of the range count as valid: 8000 and 96000 pass, 7999 and 96000.5 do not. The first
// sampleRate= decides, so "abc" there is not skipped in favour of a later 48000.
TEST(SystemAudioDeclaredRateTest, ReadsTheNumberAfterSampleRateInAnyCaseWithinTheAcceptedRange) {
    const struct {
        std::string_view line;
        std::optional<double> expected;
    } cases[] = {
        {"[ostrel] format sampleRate=44100.0 channels=2 interleaved=true", 44100.0},
        {"[ostrel] format samplerate=48000 channels=2", 48000.0},
        {"[OSTREL] FORMAT SAMPLERATE=96000.0", 96000.0},
        {"[ostrel] asbd sampleRate=8000", 8000.0},
        {"[ostrel] format sampleRate=7999 channels=2", std::nullopt},
        {"[ostrel] format sampleRate=96000.5", std::nullopt},
        {"[ostrel] format sampleRate= 48000", std::nullopt},
        {"[ostrel] format sampleRate=48.000.0", std::nullopt},
        {"[ostrel] format rate=48000", std::nullopt},
        {"x sampleRate=abc sampleRate=48000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::audio::parseDeclaredSampleRate(c.line), c.expected) << c.line;
}

// 48000 frames at 48000 Hz last 1,000,000,000 ns, so base 7 becomes 1,000,000,007. Near the top of
// the 64-bit range the sum is refused instead of wrapping round.
TEST(SystemAudioHostTimeTest, AdvancesInNanosecondsAndRefusesWhatCannotBeCounted) {
    constexpr auto top = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t base;
        std::uint64_t frames;
        double rate;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {7, 48000, 48000, 1'000'000'007},
        {1'000'000, 1, 24000, 1'041'667},  // 41,666.67 ns rounds up
        {1'000'000, 0, 24000, 1'000'000},
        {5, 100, 0, std::nullopt},
        {5, 100, -24000, std::nullopt},
        {5, 100, std::numeric_limits<double>::infinity(), std::nullopt},
        {5, 100, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {top - 10, 48000, 48000, std::nullopt},
        {0, top, 1e-3, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::audio::hostTimeAdvanced(c.base, c.frames, c.rate), c.expected)
            << c.base << " " << c.frames << " " << c.rate;
    }
}

TEST(SystemAudioScopeTest, SameGenerationWithAnotherProcessIsAnotherRun) {
    const app::audio::StreamCallbackScope a{3, 10};
    // The extra parentheses keep the preprocessor from splitting the braced values at their comma
    // into separate macro arguments.
    EXPECT_NE(a, (app::audio::StreamCallbackScope{3, 11}));
    EXPECT_NE(a, (app::audio::StreamCallbackScope{4, 10}));
    EXPECT_EQ(a, (app::audio::StreamCallbackScope{3, 10}));
}

}  // namespace
