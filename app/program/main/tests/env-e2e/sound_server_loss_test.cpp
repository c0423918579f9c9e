// A sound server lost in the middle of a recording, seen from outside the
// program: the recording's PulseAudio is a private daemon of the test's own,
// killed once the recording runs and started again on the same socket. The
// companion reads what becomes of the two sources: both "unavailable" while
// the server is gone; the system audio given up for the recording (its
// helper ends at once after every restart until its breaker opens), so the
// state keeps it "unavailable" and warns that only the microphone is
// recorded; the microphone, whose restarts go on every two seconds, "ready"
// again once the server is back. The recording then goes on with the
// microphone (the engine's watchdog finds it delivering until the sources'
// health is stable again) and its stop is saved. A server back only after
// the microphone's breaker opened finds both sources given up for the
// recording, and the state keeps showing them unavailable.

#include "norvalis/app/testing/pulse_clients.hpp"
#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class SoundServerLoss : public ProgramFixture {
protected:
    // The sources the companion state shows, or none when it shows none.
    std::optional<JSON> sources() {
        const auto state = currentState();
        if (state) lastRecording = (*state)["recording"];
        if (!state || !(*state)["recording"].contains("audioSources")) return std::nullopt;
        lastSources = (*state)["recording"]["audioSources"];
        return lastSources;
    }
    bool sourcesShow(const std::string& microphone, const std::string& systemAudio) {
        const auto shown = sources();
        return shown && shown->value("microphone", "") == microphone && shown->value("systemAudio", "") == systemAudio;
    }
    // The source-health transitions logged after the microphone's restart
    // succeeded in which the watchdog found the microphone delivering.
    int microphoneDeliveringTransitionsAfterItsRestart() const {
        std::istringstream lines(fileText(logFile()));
        bool restarted = false;
        int transitions = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("] recording-engine:microphone:restart:ok") != std::string::npos) restarted = true;
            if (restarted && line.find("] recording-engine:source-health:transition ") != std::string::npos &&
                line.find(R"("micStalled":"false")") != std::string::npos) {
                ++transitions;
            }
        }
        return transitions;
    }
    // Whether the watchdog found the microphone delivering after one of its
    // restarts failed and before one succeeded: nothing can deliver then, so
    // such a transition means audio captured before the loss reached the
    // engine late.
    bool microphoneReadDeliveringWhileItsRestartsFailed() const {
        std::istringstream lines(fileText(logFile()));
        bool failed = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("] recording-engine:microphone:restart:failed") != std::string::npos) failed = true;
            if (line.find("] recording-engine:microphone:restart:ok") != std::string::npos) failed = false;
            if (failed && line.find("] recording-engine:source-health:transition ") != std::string::npos &&
                line.find(R"("micStalled":"false")") != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // A recording started on the private server, both of its sources ready.
    void recordOnBothSources(norvalis::app::testing::PrivatePulseDaemon& pulse, std::string& session) {
        ASSERT_TRUE(pulse.started());
        startARecording(session);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(eventually([&] { return sourcesShow("ready", "ready"); }, 30s, 250ms))
            << lastRecording.dump() << "\n"
            << diagnostics();
    }
    // The companion's stop answers with the recording saved.
    void stopIsSaved(const std::string& session) {
        const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
        ASSERT_TRUE(companion->send(stop));
        const auto stopped = companion->answerTo(stop["id"].get<std::string>(), 60s);
        ASSERT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
        EXPECT_EQ((*stopped)["result"].value("completion", JSON()),
                  (JSON{{"outcome", "saved"}, {"sessionId", session}}))
            << stopped->dump() << "\n"
            << diagnostics();
    }

    JSON lastSources;
    JSON lastRecording;
};

TEST_F(SoundServerLoss, TheCompanionSeesTheSourcesFailAndTheMicrophoneComeBackWithTheServer) {
    norvalis::app::testing::PrivatePulseDaemon pulse;
    std::string session;
    recordOnBothSources(pulse, session);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(pulse.stop());
    // Nothing delivers: the engine restarts both sources, and they read
    // unavailable rather than ready.
    EXPECT_TRUE(eventually([&] { return sourcesShow("unavailable", "unavailable"); }, 60s, 250ms))
        << lastRecording.dump() << "\n"
        << diagnostics();
    EXPECT_TRUE(
        eventually([&] { return logHas("recording-engine:system-audio:disabled-for-session", JSON::object()); }, 30s))
        << diagnostics();

    ASSERT_TRUE(pulse.start());
    EXPECT_TRUE(eventually([&] { return sourcesShow("ready", "unavailable"); }, 60s, 250ms))
        << lastRecording.dump() << "\n"
        << diagnostics();
    EXPECT_EQ(lastSources.value("warning", JSON()),
              JSON("No output audio device found. Only microphone audio will be recorded."))
        << lastSources.dump();
    EXPECT_TRUE(logHas("recording-engine:microphone:restart:ok", JSON::object())) << diagnostics();
    EXPECT_FALSE(logHas("recording-engine:microphone:restart:terminal", JSON::object())) << diagnostics();

    // The recording goes on with the microphone that came back: the
    // watchdog finds it delivering tick after tick until the sources' health
    // is stable again (recovering, then stable).
    EXPECT_TRUE(eventually([&] { return microphoneDeliveringTransitionsAfterItsRestart() >= 2; }, 30s))
        << diagnostics();
    EXPECT_FALSE(microphoneReadDeliveringWhileItsRestartsFailed()) << diagnostics();

    stopIsSaved(session);
    terminateProgram();
}

// A server back only after the microphone's breaker opened: both sources
// were given up for the recording, so once the server answers again (the
// microphone permission reads granted) the state still shows both
// unavailable, with no plan shown as captured and no warning of one, rather
// than ready; the stop still saves what was recorded.
TEST_F(SoundServerLoss, SourcesGivenUpForTheRecordingStayUnavailableWhenTheServerComesBackLate) {
    norvalis::app::testing::PrivatePulseDaemon pulse;
    std::string session;
    recordOnBothSources(pulse, session);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(pulse.stop());
    ASSERT_TRUE(eventually([&] { return logHas("recording-engine:microphone:restart:terminal", JSON::object()); }, 90s))
        << diagnostics();
    EXPECT_TRUE(logHas("recording-engine:system-audio:disabled-for-session", JSON::object())) << diagnostics();

    ASSERT_TRUE(pulse.start());
    ASSERT_TRUE(eventually(
        [&] {
            sources();
            return lastRecording["permissions"]["microphone"].value("status", "") == "granted";
        },
        60s, 250ms))
        << lastRecording.dump() << "\n"
        << diagnostics();
    EXPECT_EQ(lastRecording["audioSources"],
              (JSON{{"microphone", "unavailable"}, {"systemAudio", "unavailable"}, {"warning", nullptr}}))
        << lastRecording.dump();
    EXPECT_FALSE(logHas("recording-engine:microphone:restart:ok", JSON::object())) << diagnostics();

    stopIsSaved(session);
    terminateProgram();
}

}  // namespace
}  // namespace norvalis::app::main