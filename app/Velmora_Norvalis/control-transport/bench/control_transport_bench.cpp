// Speed of one companion request over the real control socket: the client
// writes a framed "companion.getState", the server reads it into the core's
// owner, the coordinator asks a host that answers at once, the core completes
// and encodes the answer, and the client reads it back. Measured side by side
// with a bare length-prefixed echo over an AF_UNIX socket of the same sizes.
// Then 64 clients rotate through the server, at most 16 at once (connect,
// initialize, requests, close), and every disconnect must be the client's own.
//
// The core's owner keeps every answer for replay for 5 s, at most 128 of them
// and at most 64 client queues, and refuses requests beyond that. Requests
// are therefore paced (one every 45 ms), and each rotating client asks once,
// after the round trips' window has passed.
//
// Prints "round trip p99: <x> ms" (goal below 1 ms on loopback) and
// "ratio transport / echo: <r>" (of the two p99 values).

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "norvalis/app/capture_control_utilities.hpp"
#include "norvalis/app/companion_control_contract.hpp"
#include "norvalis/app/companion_control_coordinator.hpp"
#include "norvalis/platform/system_clock.hpp"
#include "norvalis/rt/runtime.hpp"
#include "norvalis/rt/task.hpp"

namespace app = norvalis::app;
namespace rt = norvalis::rt;
using Coordinator = app::NorvalisCaptureCompanionControlV2Coordinator;
using JSON = app::JSON;

namespace {

constexpr const char* kIdleState =
    R"({"accountScopeFingerprint":null,"lifecycle":{"replacement":{"allowed":true,"blockedReason":null}},)"
    R"("recording":{"controls":{"start":{"disabledReason":null,"enabled":true},"stop":{"enabled":false}},)"
    R"("notice":null,"permissions":{"microphone":{"canRequest":false,"status":"granted"},)"
    R"("systemAudio":{"canRequest":false,"status":"granted"}},"phase":"idle","session":null},"revision":1})";

// The host's state, read once: it answers with a copy.
const JSON& idleState() {
    static const JSON state = JSON::parse(kIdleState);
    return state;
}

std::uint64_t wallMillis() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string framed(const std::string& message) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((message.size() >> (8 * i)) & 0xff);
    return out + message;
}

bool sendAll(int descriptor, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(descriptor, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool receiveAll(int descriptor, char* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(descriptor, into + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One whole frame's message, or none at end of file.
std::optional<std::string> readFrame(int descriptor) {
    unsigned char head[4];
    if (!receiveAll(descriptor, reinterpret_cast<char*>(head), 4)) return std::nullopt;
    const std::size_t length = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::size_t>(head[3]) << 24);
    std::string message(length, '\0');
    if (!receiveAll(descriptor, message.data(), length)) return std::nullopt;
    return message;
}

int connectTo(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

double percentile(std::vector<double> samples, std::size_t percent) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}

double percentile99(std::vector<double> samples) { return percentile(std::move(samples), 99); }

// The application side: the runtime's threads, a host that answers at once,
// and a started coordinator over the real core's owner.
class Application {
public:
    Application() {
        char pattern[] = "/tmp/vn-bench-XXXXXX";
        root_ = ::mkdtemp(pattern);
        epoch_ = app::NorvalisCaptureControlUtilities::makeOwnerEpoch();
        (void)app::NorvalisCaptureControlUtilities::prepareControlDirectories(root_ + "/control", epoch_, root_);
        mainThread_ = std::thread([this] { runtime_.runMain(); });
        // The server's queue runs on the io pool that watches its sockets, as
        // in the application: a readiness runs the read where it was seen.
        Coordinator::Environment environment{
            runtime_.main(), runtime_.blocking(),
            Coordinator::Server::Environment{runtime_.io(), runtime_.io(), runtime_.actors(), clock_}};
        auto made = Coordinator::make(epoch_, "1.0.0", host(), root_, {}, environment);
        if (!made) std::abort();
        coordinator_ = *made;
        auto started = run(coordinator_->start());
        if (!started) std::abort();
    }
    ~Application() {
        auto stopping = [](std::shared_ptr<Coordinator> coordinator) -> rt::Async<bool> {
            coordinator->stop();
            co_return true;
        };
        run(stopping(coordinator_));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        coordinator_.reset();
        runtime_.stop();
        mainThread_.join();
        std::filesystem::remove_all(root_);
    }

    const std::string& endpoint() const { return coordinator_->endpoint(); }
    const std::string& epoch() const { return epoch_; }
    std::vector<std::string> foreignDisconnects() {
        std::lock_guard hold(lock_);
        return foreignDisconnects_;
    }

private:
    template <class T>
    T run(rt::Async<T> body) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        auto wrapper = [](rt::Async<T> inner, std::shared_ptr<std::promise<T>> out) -> rt::Async<void> {
            out->set_value(co_await std::move(inner));
        };
        rt::spawnDetached(runtime_.main(), wrapper(std::move(body), promise));
        return future.get();
    }

    Coordinator::Host host() {
        Coordinator::Host host;
        host.isActive = [] { return true; };
        host.nowMillis = [] { return wallMillis(); };
        host.currentFacts = []() -> rt::Async<Coordinator::HostResult<JSON>> {
            co_return JSON{{"revision", 1}, {"status", "idle"}, {"microphone", "granted"}, {"systemAudio", "granted"},
                           {"ownerReady", true}, {"updateFenced", false}};
        };
        host.currentAccount = []() -> rt::Async<Coordinator::HostResult<std::optional<std::string>>> {
            co_return std::optional<std::string>();
        };
        host.catchUpState = [](std::uint64_t) -> rt::Async<void> { co_return; };
        host.didDeliverSavedRecordingStop = [] {};
        host.workspaceChanges = [](std::string) -> rt::Async<std::vector<Coordinator::WorkspaceChange>> {
            co_return std::vector<Coordinator::WorkspaceChange>();
        };
        host.execute = [](std::string, JSON, std::string, bool) -> rt::Async<Coordinator::Execution> {
            Coordinator::Execution execution;
            execution.result = idleState();
            co_return execution;
        };
        host.markUpdateStaged = [](Coordinator::UpdateClaim) -> rt::Async<bool> { co_return false; };
        host.commitUpdate = [](Coordinator::UpdateClaim) -> rt::Async<bool> { co_return false; };
        host.terminateCommittedUpdate = [] {};
        host.rollbackUpdate = [](Coordinator::UpdateClaim, bool) -> rt::Async<void> { co_return; };
        host.reportFailure = [](Coordinator::FailureStage) {};
        host.reportDiagnostic = [this](const std::string& category, const std::string& event,
                                       const std::optional<std::string>& reason, std::optional<std::uint32_t>) {
            if (category == "connection" && event == "disconnected" && reason != "peer-closed" &&
                reason != "server-stopped") {
                std::lock_guard hold(lock_);
                foreignDisconnects_.push_back(reason.value_or("-"));
            }
        };
        host.clientContextDidChange = [](const Coordinator::ClientContextObservation&) {};
        host.currentEligibilityCache = []() -> rt::Async<std::optional<Coordinator::CompanionEligibilityCache>> {
            co_return std::nullopt;
        };
        host.clientEligibilityDidChange = []() -> rt::Async<void> { co_return; };
        return host;
    }

    std::string root_;
    std::string epoch_;
    rt::Runtime runtime_;
    std::shared_ptr<norvalis::platform::SystemClock> clock_ = std::make_shared<norvalis::platform::SystemClock>();
    std::thread mainThread_;
    std::shared_ptr<Coordinator> coordinator_;
    std::mutex lock_;
    std::vector<std::string> foreignDisconnects_;
};

std::unique_ptr<Application> theApplication;

Application& application() {
    if (!theApplication) theApplication = std::make_unique<Application>();
    return *theApplication;
}

// One companion on the socket: a negotiated connection and its sequence.
class Companion {
public:
    Companion(const std::string& endpoint, std::string epoch, std::string clientID)
        : epoch_(std::move(epoch)), clientID_(std::move(clientID)) {
        descriptor_ = connectTo(endpoint);
        const JSON initialize = {
            {"id", "req-init-" + clientID_},
            {"jsonrpc", "2.0"},
            {"method", "companion.initialize"},
            {"params",
             {{"client", {{"id", clientID_}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
              {"protocolVersion", 2},
              {"requestedCapabilities", app::CompanionControlV2Contract::capabilities()}}}};
        ok_ = descriptor_ >= 0 && sendAll(descriptor_, framed(initialize.dump())) && readFrame(descriptor_).has_value();
    }
    ~Companion() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    bool ok() const { return ok_; }

    // One request and its answer.
    bool roundTrip() {
        ++sequence_;
        std::string id = std::to_string(sequence_);
        id = "req-" + std::string(id.size() < 8 ? 8 - id.size() : 0, '0') + id;
        const JSON request = {
            {"id", id},
            {"jsonrpc", "2.0"},
            {"meta",
             {{"clientId", clientID_}, {"issuedAtMillis", wallMillis()}, {"ownerEpoch", epoch_}, {"sequence", sequence_}}},
            {"method", "companion.getState"},
            {"params", JSON::object()}};
        if (!sendAll(descriptor_, framed(request.dump()))) return false;
        const auto answer = readFrame(descriptor_);
        return answer && answer->find("\"result\"") != std::string::npos;
    }

private:
    std::string epoch_;
    std::string clientID_;
    int descriptor_ = -1;
    bool ok_ = false;
    std::uint64_t sequence_ = 0;
};

constexpr std::chrono::milliseconds kPace{45};
constexpr std::chrono::milliseconds kReplayWindow{5500};

std::vector<double> transportSamples;
std::vector<double> echoSamples;
std::atomic<int> clientNumber{0};

void BM_TransportRoundTrip(benchmark::State& state) {
    auto& application = ::application();
    Companion companion(application.endpoint(), application.epoch(), "bench-client-" + std::to_string(++clientNumber));
    if (!companion.ok()) {
        state.SkipWithError("the handshake failed");
        return;
    }
    for (auto _ : state) {
        std::this_thread::sleep_for(kPace);
        const auto begin = std::chrono::steady_clock::now();
        const bool answered = companion.roundTrip();
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!answered) {
            state.SkipWithError("a request went unanswered");
            return;
        }
        state.SetIterationTime(elapsed);
        transportSamples.push_back(elapsed * 1000);
    }
}
BENCHMARK(BM_TransportRoundTrip)->UseManualTime()->Iterations(300);

// The peer: a bare length-prefixed echo over an AF_UNIX stream socket, with
// messages the size of the transport's.
void BM_EchoRoundTrip(benchmark::State& state) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([descriptor = pair[1]] {
        while (auto message = readFrame(descriptor)) {
            if (!sendAll(descriptor, framed(*message))) break;
        }
    });
    const std::string request = framed(std::string(300, 'q'));
    for (auto _ : state) {
        std::this_thread::sleep_for(kPace);
        const auto begin = std::chrono::steady_clock::now();
        sendAll(pair[0], request);
        const auto echoed = readFrame(pair[0]);
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        benchmark::DoNotOptimize(echoed);
        state.SetIterationTime(elapsed);
        echoSamples.push_back(elapsed * 1000);
    }
    ::shutdown(pair[0], SHUT_RDWR);
    ::close(pair[0]);
    echo.join();
    ::close(pair[1]);
}
BENCHMARK(BM_EchoRoundTrip)->UseManualTime()->Iterations(300);

// 64 clients in waves of 16: connect, initialize, a request, close.
void BM_RotatingClients(benchmark::State& state) {
    auto& application = ::application();
    std::this_thread::sleep_for(kReplayWindow);
    for (auto _ : state) {
        std::atomic<int> failures{0};
        for (int wave = 0; wave < 4; ++wave) {
            std::vector<std::thread> clients;
            for (int i = 0; i < 16; ++i) {
                clients.emplace_back([&application, &failures] {
                    Companion companion(application.endpoint(), application.epoch(),
                                        "rotating-client-" + std::to_string(++clientNumber));
                    if (!companion.ok()) {
                        ++failures;
                        return;
                    }
                    if (!companion.roundTrip()) ++failures;
                });
            }
            for (auto& client : clients) client.join();
            // Let the server see the closes before the next wave connects.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        state.counters["failures"] = failures.load();
    }
    state.counters["foreign disconnects"] = static_cast<double>(application.foreignDisconnects().size());
}
BENCHMARK(BM_RotatingClients)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double transport = percentile99(transportSamples);
    const double echo = percentile99(echoSamples);
    // The medians show the path's own cost; on a loaded machine the p99 is
    // mostly the scheduler's.
    std::printf("round trip p50: %.3f ms, echo p50: %.3f ms, echo p99: %.3f ms\n", percentile(transportSamples, 50),
                percentile(echoSamples, 50), echo);
    std::printf("round trip p99: %.3f ms\n", transport);
    std::printf("ratio transport / echo: %.1f\n", echo > 0 ? transport / echo : 0.0);
    if (theApplication) {
        for (const auto& reason : theApplication->foreignDisconnects()) {
            std::printf("unexpected disconnect: %s\n", reason.c_str());
        }
        theApplication.reset();
    }
    return 0;
}
