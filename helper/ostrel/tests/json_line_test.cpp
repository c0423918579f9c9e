#include "json_line.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(JsonLine, PermissionResultsWriteSortedKeysAndLeaveOutAbsentMembers) {
    EXPECT_EQ(jsonLine(PermissionResult{true, false, std::nullopt, std::nullopt}),
              "{\"granted\":true,\"requested\":false}\n");
    EXPECT_EQ(jsonLine(PermissionResult{false, true, "Quote \" and \\ and \x01", "capture-setup"}),
              "{\"failureKind\":\"capture-setup\",\"granted\":false,\"message\":\"Quote \\\" and \\\\ and "
              "\\u0001\",\"requested\":true}\n");
}

TEST(JsonLine, TextThatIsNotUtf8GivesTheFallbackLine) {
    EXPECT_EQ(jsonLine(PermissionResult{false, false, std::string("bad \xff byte"), "capture-setup"}),
              "{\"granted\":false,\"requested\":true}\n");
    HandoffSelfTestResult result;
    result.pcmHex = "\xc3";
    EXPECT_EQ(jsonLine(result), "{\"granted\":false,\"requested\":true}\n");
}

TEST(JsonLine, SampleRatesAreShortestDecimalsWithPointZeroWhenIntegral) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{48000, "48000.0"}, {44100, "44100.0"}, {22050.5, "22050.5"}, {0.1, "0.1"}, {1e21, "1e+21"}};
    for (const auto& c : cases) EXPECT_EQ(shortestDecimal(c.value, true), c.text) << c.value;
    EXPECT_EQ(shortestDecimal(100, false), "100");
}

}  // namespace
}  // namespace ostrel
