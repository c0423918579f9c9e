// The consent start against the real capture service with the real core
// behind it (the capture service's own peers: private storage, the isolated
// deterministic engine, a scripted countdown clock): the countdown shown
// through the host runs out and the recording starts.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "consent_start_peers.hpp"
#include "consent_start_rig.hpp"

namespace norvalis::app::control_bridge::consent_start_test {
namespace {

TEST(CaptureConsentStartCore, ACountdownShownThroughTheHostRecordsWithTheRealServiceAndCore) {
    capture_service::peers::ConsentPeers peers;
    ConsentStartRig rig;
    ConsentStart::Collaborators c = rig.consent->collaborators();
    c.service = consentCaptureService(peers.service);
    auto consent = ConsentStart::make(std::move(c));
    auto out = std::make_shared<std::optional<ConsentStart::Outcome>>();
    runtime::spawnDetached(
        rig.main.executor(),
        consentStoreOutcome<ConsentStart::Outcome>(
            consent->start(capture_state::CaptureStartContext{}, {.allowsPartialAudioSources = true}, {}), out));
    ASSERT_TRUE(rig.pumpUntil([&] { return out->has_value(); }, std::chrono::milliseconds(30000)));
    ASSERT_TRUE(**out) << describeConsentFailure((*out)->error());
    const capture_state::CaptureSnapshot started = ***out;
    EXPECT_EQ(started.status, recording_contract::RecordingNativeStatus::recording);
    ASSERT_TRUE(started.sessionID);
    EXPECT_EQ(rig.host->started, (std::vector<std::optional<std::string>>{"com.example.vexil"}));
    // The countdown appeared as a transition, was updated in place while it
    // ran, and the recording came as the last transition.
    const auto& told = rig.host->told;
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "presentTransition recording");
    const auto startsWith = [](const char* prefix) {
        return [prefix](const std::string& call) { return call.rfind(prefix, 0) == 0; };
    };
    const auto firstConsent = std::find_if(told.begin(), told.end(), startsWith("presentConsent "));
    ASSERT_NE(firstConsent, told.end());
    EXPECT_NE(std::find_if(told.begin(), firstConsent, startsWith("presentTransition ")), firstConsent);
    const auto identity = consent->consentPresentationIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->sessionID, started.sessionID);

    const auto stopped = peers.stop(started.sessionID);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->status, recording_contract::RecordingNativeStatus::idle);
    consent.reset();
    rig.main.runUntilIdle();
}

}  // namespace
}  // namespace norvalis::app::control_bridge::consent_start_test
