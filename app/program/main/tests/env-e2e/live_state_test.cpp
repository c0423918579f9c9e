// What a companion connected while a recording runs is told: the live state
// when it changes, not at every publication. The program publishes while it
// records several times a second (its maintenance passes, the activity
// policy's ticks, the captured byte count); a notification whose state is
// the one before under a newer revision tells the companion nothing. The
// stop is still told as it happens.

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The first state notification among `messages` that carries the state of
// the one before it with another revision only, as text; empty when none.
std::string repeatedState(const std::vector<JSON>& messages) {
    std::optional<JSON> previous;
    for (const auto& message : messages) {
        if (message.value("method", std::string()) != "companion.stateChanged") continue;
        JSON state = message["params"];
        state.erase("revision");
        if (previous && *previous == state) return message.dump();
        previous = std::move(state);
    }
    return {};
}

std::size_t stateNotifications(const std::vector<JSON>& messages) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const JSON& message) {
        return message.value("method", std::string()) == "companion.stateChanged";
    }));
}

class LiveStateNotifications : public ProgramFixture {
protected:
    // Every message the companion has read so far.
    const std::vector<JSON>& readSoFar() {
        companion->readUntil([](const JSON&) { return false; }, 0ms);
        return companion->seen;
    }
};

TEST_F(LiveStateNotifications, ACompanionIsToldTheRecordingsStateOnlyWhenItChanges) {
    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());

    // Recording on, with the maintenance passes, the policy's ticks and the
    // growing byte count of a few seconds of capture behind it.
    EXPECT_TRUE(holds_for([&] { return repeatedState(readSoFar()).empty(); }, 6s, 100ms))
        << repeatedState(readSoFar()) << "\n"
        << companion->transcript();

    // A change is still told: the stop, through to the idle state.
    const std::size_t before = stateNotifications(readSoFar());
    const auto stopped = call("recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
    const auto idle = companion->readUntil(
        [](const JSON& message) {
            const JSON* state = stateIn(message);
            return message.value("method", std::string()) == "companion.stateChanged" && state &&
                   (*state)["recording"].value("phase", std::string()) == "idle";
        },
        60s);
    ASSERT_TRUE(idle.has_value()) << companion->transcript() << diagnostics();
    EXPECT_GT(stateNotifications(readSoFar()), before);
    EXPECT_EQ(repeatedState(readSoFar()), "") << companion->transcript();

    terminateProgram();
}

}  // namespace
}  // namespace norvalis::app::main
