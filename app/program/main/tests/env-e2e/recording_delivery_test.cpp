// The whole road of one recording, every part real and in its own process:
// the hosted-service double as a server on loopback TLS, the PulseAudio peer
// (its sine microphone and its default sink, whose monitor the system-audio
// helper records), the Xvfb peer for the overlay that presents the consent
// countdown, the fake Vexil tool signed in to the double's account, and the
// test-origin build of the program on a fresh data home. The test is the
// companion: it finds the program through its stream descriptor, starts a
// recording over the control socket, stops it after about three seconds and
// waits until the program's state reports the delivery. SIGTERM then ends the
// program with status 0 and leaves none of its children behind; the double's
// summary shows the frames of both lanes. A SIGTERM in the middle of a
// recording ends the program cleanly too, and the next start delivers it.

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class RecordingDelivery : public ProgramFixture {};

TEST_F(RecordingDelivery, ACompanionRecordingIsDeliveredAndSIGTERMEndsTheProgramCleanly) {
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());

    std::this_thread::sleep_for(3s);
    const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(companion->send(stop));
    const auto stopped = companion->answerTo(stop["id"].get<std::string>(), 60s);
    ASSERT_TRUE(stopped.has_value()) << companion->transcript() << diagnostics();
    ASSERT_TRUE(stopped->contains("result")) << stopped->dump();
    EXPECT_EQ((*stopped)["result"].value("completion", JSON()), (JSON{{"outcome", "saved"}, {"sessionId", session}}))
        << stopped->dump();
    expectDelivered();

    terminateProgram();
    expectNothingLeftButTheDouble();
    expectBothLanesAcknowledged();
}

// A recording the program is asked to end in the middle of is finalized
// or kept for recovery; either way the next start on the same data home
// delivers it.
TEST_F(RecordingDelivery, SIGTERMDuringARecordingEndsCleanlyAndTheNextStartDeliversTheRecording) {
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());

    std::this_thread::sleep_for(3s);
    terminateProgram();
    ASSERT_FALSE(HasFatalFailure());

    startProgramAndConnect("program-again");
    ASSERT_FALSE(HasFatalFailure());
    expectDelivered();
    terminateProgram();
    expectNothingLeftButTheDouble();
    expectBothLanesAcknowledged();
}

}  // namespace
}  // namespace norvalis::app::main