// The runtime's small rules: public recording ids and derived permanent codes.

#include <gtest/gtest.h>

#include "runtime_rules.hpp"

namespace {

using norvalis::recording_stream::RecordingStreamState;

TEST(RuntimeRules, PublicRecordingId) {
    EXPECT_EQ(norvalis::runtime::public_recording_id("rec-1"),
              "recording-60b1b6ae7a6b344a4d3d2fb76ff4251bd33ab39c8031d1dc277b689398bc0e22");
}

// The failure class becomes `p`, the cause `internal` and the status 0, while the last number is
// kept. An `upload` area stays, but `audio` turns into `recovery`: `v1:t:audio:timeout:0:3` gives
// `v1:p:recovery:internal:0:3`. With no code, or one that does not parse, the result is `recovery`
// with a last number of 0.
TEST(RuntimeRules, DerivedPermanentFailureCodes) {
    struct Case {
        std::optional<std::string> current;
        const char* derived;
    };
    const std::vector<Case> cases = {
        {"v1:p:upload:http:403:1", "v1:p:upload:internal:0:1"},
        {"v1:t:audio:timeout:0:3", "v1:p:recovery:internal:0:3"},
        {"v1:t:upload:offline:0:7", "v1:p:upload:internal:0:7"},
        {std::nullopt, "v1:p:recovery:internal:0:0"},
        {"not a code", "v1:p:recovery:internal:0:0"},
    };
    for (const auto& c : cases) {
        RecordingStreamState state;
        state.recovery_failure = c.current;
        EXPECT_EQ(norvalis::runtime::derive_permanent_failure_code(state), c.derived) << c.current.value_or("none");
    }
}

}  // namespace
