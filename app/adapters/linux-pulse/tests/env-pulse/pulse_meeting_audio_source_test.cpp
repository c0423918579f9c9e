#include "norvalis/app/linux_pulse/pulse_meeting_audio_source.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/app/linux_pulse_testing/corkable_recorder.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/pulse_clients.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::linux_pulse::pulse_source_test {

using namespace std::chrono_literals;
namespace sel = ports::selectors;
using testing::NamedPulseClient;

// Polls `condition` until it holds; the shared ceiling only ends a hung peer.
bool eventually(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, 60s, 20ms);
}

std::optional<ports::MeetingAudioProcess> processOf(PulseMeetingAudioSource& source, pid_t pid) {
    const auto ids = source.processObjectIDs();
    if (!ids) return std::nullopt;
    for (const auto id : *ids) {
        auto process = source.process(id);
        if (process && process->processIdentifier == pid) return process;
    }
    return std::nullopt;
}

// Counts the notifications of one listener.
struct NotificationCount {
    std::mutex mutex;
    int count = 0;
    std::function<void()> handler() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
        };
    }
    int value() {
        std::lock_guard lock(mutex);
        return count;
    }
};

TEST(PulseMeetingAudioSource, ClientsAreProcessesWithTheirStreamsFlags) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<bool> input;
        std::optional<bool> output;
    };
    const Case cases[] = {
        {"recording the microphone", {"--record", "--device=nv_mic", "--raw"}, true, false},
        {"playing to the speakers", {"--playback", "--device=nv_speakers", "--raw"}, false, true},
        {"recording what is played", {"--record", "--device=nv_speakers.monitor", "--raw"}, false, false},
    };
    PulseMeetingAudioSource source;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::NamedPulseClient zoom("zoom", c.arguments);
        ASSERT_TRUE(zoom.running());
        std::optional<ports::MeetingAudioProcess> process;
        ASSERT_TRUE(eventually([&] {
            process = processOf(source, zoom.pid());
            return process && source.runningState(*process, c.input == true ? sel::runningInput : sel::runningOutput) ==
                                  (c.input == true || c.output == true);
        }));
        EXPECT_EQ(process->bundleIdentifier, "us.zoom.xos");
        EXPECT_EQ(process->bundleURL, std::nullopt);
        EXPECT_EQ(process->executableURL, std::nullopt);
        EXPECT_GE(process->objectID, 2u);
        EXPECT_EQ(source.runningState(*process, sel::runningInput), c.input);
        EXPECT_EQ(source.runningState(*process, sel::runningOutput), c.output);

        zoom.kill();
        EXPECT_TRUE(eventually([&] { return !source.runningState(*process, sel::runningInput).has_value(); }));
        EXPECT_FALSE(source.process(process->objectID));
    }
}

TEST(PulseMeetingAudioSource, SubscriptionEventsFireTheListenersOnTheirQueue) {
    runtime::Runtime runtime;
    const auto queue = runtime.serialQueue("pulse-source-test", runtime::SerialQueue::Kind::actor);
    PulseMeetingAudioSource source;
    NotificationCount processList;
    std::atomic<bool> onQueue{true};
    auto listCancel = source.addListener(1, sel::processList, queue, [&] {
        if (!queue.isCurrent()) onQueue = false;
        processList.handler()();
    });
    ASSERT_TRUE(listCancel);

    testing::NamedPulseClient zoom("zoom", {"--record", "--device=nv_mic", "--raw"});
    ASSERT_TRUE(eventually([&] { return processList.value() >= 1 && processOf(source, zoom.pid()); }));
    const auto process = processOf(source, zoom.pid());
    // The recorder's client reaches the server before its stream does: on a
    // busy machine it may be killed before its stream was made, and then no
    // stream is removed.
    ASSERT_TRUE(eventually([&] { return source.runningState(*process, sel::runningInput) == true; }));
    NotificationCount input;
    auto inputCancel = source.addListener(process->objectID, sel::runningInput, queue, input.handler());
    ASSERT_TRUE(inputCancel);

    // Stopping the recorder makes the server cork nothing, but killing it
    // removes its stream (an input event on its object) and the client.
    const int listBefore = processList.value();
    zoom.kill();
    EXPECT_TRUE(eventually([&] { return input.value() >= 1 && processList.value() > listBefore; }))
        << "input events " << input.value() << ", process lists " << processList.value() << " after " << listBefore;
    EXPECT_TRUE(onQueue);

    // A cancelled listener hears nothing more, whether cancelled (twice
    // is harmless) or released uncalled.
    (*listCancel)();
    (*listCancel)();
    NotificationCount released;
    source.addListener(1, sel::processList, queue, released.handler()).reset();
    const int listAfter = processList.value();
    testing::NamedPulseClient other("zoom", {"--playback", "--device=nv_speakers", "--raw"});
    ASSERT_TRUE(eventually([&] { return processOf(source, other.pid()).has_value(); }));
    EXPECT_TRUE(norvalis::support::testing::holds_for(
        [&] { return processList.value() == listAfter && released.value() == 0; }, 100ms));
    EXPECT_EQ(processList.value(), listAfter);
    EXPECT_EQ(released.value(), 0);
}

// The server's clients (pactl itself among them) and how many of them name
// a process.
struct ServerClients {
    int all = 0;
    int withProcess = 0;
};

ServerClients serverClients() {
    ServerClients counted;
    FILE* pipe = ::popen("pactl list clients 2>/dev/null", "r");
    if (!pipe) return counted;
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    ::pclose(pipe);
    for (std::size_t at = out.find("Client #"); at != std::string::npos; at = out.find("Client #", at + 1))
        ++counted.all;
    for (std::size_t at = out.find("application.process.id"); at != std::string::npos;
         at = out.find("application.process.id", at + 1)) {
        ++counted.withProcess;
    }
    return counted;
}

// A connection to the server that never says who it is: the server lists it
// as a client without a process id for as long as it stays.
int connectWithoutHandshake() {
    const char* server = std::getenv("PULSE_SERVER");
    if (server == nullptr || std::strncmp(server, "unix:", 5) != 0) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server + 5, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Only a client that names a process is a process object: a connection that
// has not named itself (or a client a module made) is not listed, and a
// client that comes to name one is listed from then on, which the process
// list's listener hears. The private daemon keeps the unnamed connection
// away from the shared server's other tests.
TEST(PulseMeetingAudioSource, OnlyClientsThatNameAProcessAreProcessObjects) {
    testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    runtime::Runtime runtime;
    const auto queue = runtime.serialQueue("pulse-source-test", runtime::SerialQueue::Kind::actor);
    PulseMeetingAudioSource source;
    NotificationCount processList;
    auto listCancel = source.addListener(1, sel::processList, queue, processList.handler());
    ASSERT_TRUE(listCancel);

    const int unnamed = connectWithoutHandshake();
    ASSERT_GE(unnamed, 0);
    ASSERT_TRUE(eventually([] {
        const auto clients = serverClients();
        return clients.all > clients.withProcess;
    }));
    const auto listed = source.processObjectIDs();
    ASSERT_TRUE(listed.has_value());
    EXPECT_FALSE(listed->empty());  // this process's own client
    for (const auto id : *listed) EXPECT_TRUE(source.process(id).has_value()) << "object " << id;
    ::close(unnamed);

    // A client of another process that stops naming it and names it again.
    const pid_t other = 1;
    linux_pulse_testing::CorkableRecorder recorder(other, "nv_mic");
    ASSERT_TRUE(recorder.recording());
    ASSERT_TRUE(eventually([&] { return processOf(source, other).has_value(); }));
    ASSERT_TRUE(recorder.presentAs(std::nullopt));
    EXPECT_TRUE(eventually([&] { return !processOf(source, other).has_value(); }));
    const int before = processList.value();
    ASSERT_TRUE(recorder.presentAs(other));
    EXPECT_TRUE(eventually([&] { return processList.value() > before && processOf(source, other).has_value(); }))
        << "process lists " << processList.value() << " after " << before;
}

TEST(PulseMeetingAudioSource, DefaultsAndTheirChangesOnAPrivateDaemon) {
    testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    runtime::Runtime runtime;
    const auto queue = runtime.serialQueue("pulse-source-test", runtime::SerialQueue::Kind::actor);
    PulseMeetingAudioSource source;
    const auto input = source.defaultDevice(sel::defaultInput);
    const auto output = source.defaultDevice(sel::defaultOutput);
    const auto systemOutput = source.defaultDevice(sel::defaultSystemOutput);
    ASSERT_TRUE(input && output && systemOutput);
    EXPECT_EQ(*output, *systemOutput);  // "nv_speakers" is the first sink
    EXPECT_NE(*input, 0u);

    NotificationCount inputChanges;
    NotificationCount outputChanges;
    NotificationCount restarts;
    auto inputCancel = source.addListener(sel::defaultInput, queue, inputChanges.handler());
    auto outputCancel = source.addListener(sel::defaultOutput, queue, outputChanges.handler());
    auto restartCancel = source.addListener(sel::serviceRestarted, queue, restarts.handler());
    ASSERT_EQ(daemon.pactl({"set-default-source", "nv_speakers.monitor"}), 0);
    EXPECT_TRUE(eventually([&] { return inputChanges.value() == 1; }));
    EXPECT_NE(source.defaultDevice(sel::defaultInput), input);
    EXPECT_EQ(outputChanges.value(), 0);  // a notification of other selectors only

    ASSERT_TRUE(daemon.stop());
    EXPECT_TRUE(eventually([&] { return !source.processObjectIDs().has_value(); }));
    EXPECT_EQ(restarts.value(), 0);
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(eventually([&] { return restarts.value() == 1; }));
    EXPECT_TRUE(source.processObjectIDs().has_value());
}

}  // namespace norvalis::app::linux_pulse::pulse_source_test
