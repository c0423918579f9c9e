/*
 * Checks the permission states as text, as decisions and as translations of the platform's status.
 * The text form must survive a round trip through enumFromRawValue and label. The policy functions
 * combine a state with the latched grant to decide whether capture may go ahead, and the platform
 * translation supplies such states.
 */
#include "norvalis/app/audio/microphone_permission.hpp"

#include <gtest/gtest.h>

namespace {

using norvalis::app::audio::MicrophonePermissionState;
namespace policy = norvalis::app::audio::microphone_permission_policy;
using Authorization = norvalis::app::ports::AudioCaptureAuthorization;

// Matching is exact: a different case, a trailing space or an empty text gives no state, and in
// particular not `unknown`, which has a raw value of its own.
TEST(MicrophonePermissionState, RawValuesAreExact) {
    struct Case {
        const char* raw;
        std::optional<MicrophonePermissionState> state;
    };
    const Case cases[] = {
        {"authorized", MicrophonePermissionState::authorized},
        {"denied", MicrophonePermissionState::denied},
        {"restricted", MicrophonePermissionState::restricted},
        {"notDetermined", MicrophonePermissionState::notDetermined},
        {"unknown", MicrophonePermissionState::unknown},
        {"Authorized", std::nullopt},
        {"notdetermined", std::nullopt},
        {"authorized ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(norvalis::app::support::enumFromRawValue<MicrophonePermissionState>(c.raw), c.state) << c.raw;
        // Rows without a state have nothing to turn back into text, and reading the empty optional
        // would be undefined.
        if (c.state) {
            EXPECT_EQ(policy::label(*c.state), c.raw);
        }
    }
}

// The latch changes the answer for notDetermined alone. Not allowed and blocked are different
// things: notDetermined without the latch and unknown are refused, yet neither counts as blocked.
TEST(MicrophonePermissionPolicy, DecisionsPerStateAndLatch) {
    struct Case {
        MicrophonePermissionState state;
        bool allowedUnlatched;
        bool allowedLatched;
        bool blocked;
    };
    const Case cases[] = {
        {MicrophonePermissionState::authorized, true, true, false},
        {MicrophonePermissionState::notDetermined, false, true, false},
        {MicrophonePermissionState::denied, false, false, true},
        {MicrophonePermissionState::restricted, false, false, true},
        {MicrophonePermissionState::unknown, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy::captureAllowed(c.state, false), c.allowedUnlatched) << policy::label(c.state);
        EXPECT_EQ(policy::captureAllowed(c.state, true), c.allowedLatched) << policy::label(c.state);
        EXPECT_EQ(policy::isBlocked(c.state), c.blocked) << policy::label(c.state);
    }
}

// A platform value without a name here, such as 7, becomes unknown. By the policy above that
// refuses capture even with a latched grant.
TEST(MicrophonePermissionState, FromThePlatformStatus) {
    EXPECT_EQ(norvalis::app::audio::microphonePermissionState(Authorization::authorized),
              MicrophonePermissionState::authorized);
    EXPECT_EQ(norvalis::app::audio::microphonePermissionState(Authorization::denied),
              MicrophonePermissionState::denied);
    EXPECT_EQ(norvalis::app::audio::microphonePermissionState(Authorization::restricted),
              MicrophonePermissionState::restricted);
    EXPECT_EQ(norvalis::app::audio::microphonePermissionState(Authorization::notDetermined),
              MicrophonePermissionState::notDetermined);
    EXPECT_EQ(norvalis::app::audio::microphonePermissionState(static_cast<Authorization>(7)),
              MicrophonePermissionState::unknown);
}

}  // namespace
