// The health channel end to end: real files in a private control directory,
// the watcher's inotify watch, the coordinator with the core's real owner
// behind it and its real socket, and real client processes. The bridge's
// health handler is scripted here in the order the bridge uses the
// coordinator: check, owner, listener, repair, commit (abort otherwise).
// Watcher-only cases use a handler that answers by script.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "coordinator_fixture.hpp"
#include "norvalis/app/control_transport/capture_control_utilities.hpp"
#include "norvalis/app/control_transport/control_health_watcher.hpp"
#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::control_transport::transport_test {

using Watcher = control_transport::DarwinControlHealthWatcher;
namespace pf = support::norvalis_private_filesystem;

// What the scripted handlers saw.
struct HealthHandlerLog {
    std::mutex lock;
    std::vector<std::string> requests;
    std::vector<std::string> steps;
    void noteRequest(const std::string& request) {
        std::lock_guard hold(lock);
        requests.push_back(request);
    }
    void note(std::string step) {
        std::lock_guard hold(lock);
        steps.push_back(std::move(step));
    }
    std::size_t requestCount() {
        std::lock_guard hold(lock);
        return requests.size();
    }
};

bool isProtectionFailure(const Watcher::StartError& error) {
    const auto* server = std::get_if<control_transport::DarwinControlStreamServerError>(&error);
    return server && *server == control_transport::DarwinControlStreamServerError::endpointProtectionFailed;
}

const char* listenerHealthWord(Coordinator::ListenerHealth health) {
    switch (health) {
        case Coordinator::ListenerHealth::responsive: return "responsive";
        case Coordinator::ListenerHealth::endpointUnavailable: return "endpointUnavailable";
        case Coordinator::ListenerHealth::indeterminate: return "indeterminate";
    }
    return "?";
}

// The bridge's handler, as the bridge orders the coordinator's operations.
runtime::Async<std::optional<Watcher::Response>> scriptedBridgeHandler(std::weak_ptr<Coordinator> weak,
                                                                       Server::ValidateOwner validateOwner,
                                                                       std::shared_ptr<HealthHandlerLog> log,
                                                                       std::string request) {
    log->noteRequest(request);
    auto coordinator = weak.lock();
    if (!coordinator) co_return std::nullopt;
    auto checking = coordinator->healthCheck(request);
    auto decision = co_await std::move(checking);
    if (!decision) {
        log->note("check-failed");
        co_return std::nullopt;
    }
    const auto* repair = std::get_if<Coordinator::HealthDecision::repair>(&decision->value);
    if (!repair) {
        log->note("ignore");
        co_return std::nullopt;
    }
    const std::string requestID = repair->requestID;
    const std::uint64_t deadline = repair->deadlineUnixMillis;
    const auto abortCheck = [&] {
        log->note("abort");
        (void)coordinator->authority()->abortHealthCheck(requestID);
    };
    if (validateOwner && !validateOwner()) {
        abortCheck();
        co_return std::nullopt;
    }
    auto probing = coordinator->listenerHealth();
    const auto health = co_await std::move(probing);
    log->note(listenerHealthWord(health));
    if (health == Coordinator::ListenerHealth::indeterminate) {
        abortCheck();
        co_return std::nullopt;
    }
    if (health == Coordinator::ListenerHealth::endpointUnavailable) {
        auto repairing = coordinator->repairEndpoint(validateOwner);
        auto repaired = co_await std::move(repairing);
        if (!repaired) {
            abortCheck();
            co_return std::nullopt;
        }
        log->note("repaired");
    }
    auto committing = coordinator->commitHealthCheck(requestID);
    auto committed = co_await std::move(committing);
    if (!committed || !*committed) {
        abortCheck();
        co_return std::nullopt;
    }
    Watcher::Response response{**committed, deadline};
    co_return response;
}

// A handler that notes each request, waits on the virtual clock when told
// to, and answers what the test scripted.
runtime::Async<std::optional<Watcher::Response>> scriptedHandler(std::shared_ptr<HealthHandlerLog> log,
                                                                 testing::VirtualClock* clock,
                                                                 std::chrono::nanoseconds wait,
                                                                 std::optional<Watcher::Response> answer,
                                                                 std::string request) {
    log->noteRequest(request);
    if (wait > std::chrono::nanoseconds(0)) {
        auto sleeping = clock->sleepFor(wait);
        co_await std::move(sleeping);
    }
    co_return answer;
}

class HealthChannelTest : public CoordinatorFixture {
protected:
    HealthChannelTest() {
        control = directory + "/control";
        ::mkdir(control.c_str(), 0700);
        controlIdentity = *pf::controlDirectoryIdentity(control);
        descriptorPath = control + "/stream-descriptor.json";
        EXPECT_TRUE(pf::writeControlJSON(support::JSON{{"ownerEpoch", kEpoch}}, descriptorPath, 4096, controlIdentity)
                        .has_value());
        descriptorIdentity = *pf::controlFileIdentity(descriptorPath, controlIdentity);
    }
    ~HealthChannelTest() override {
        for (auto& watcher : watchers) watcher->stop();
        pumpFor(std::chrono::milliseconds(20));
        watchers.clear();
    }

    Watcher::Environment watcherEnvironment() { return {manual.executor(), runtime.io(), manual.executor()}; }

    std::shared_ptr<Watcher> makeWatcher(Watcher::Handler handler) {
        auto watcher = Watcher::make(control, controlIdentity, std::move(handler), watcherEnvironment());
        watchers.push_back(watcher);
        return watcher;
    }

    // The bridge's watcher over a started coordinator.
    std::shared_ptr<Watcher> bridgeWatcher() {
        std::weak_ptr<Coordinator> weak = coordinator;
        const std::string descriptor = descriptorPath;
        const auto directoryIdentity = controlIdentity;
        const auto recorded = descriptorIdentity;
        Server::ValidateOwner validateOwner =
            [descriptor, directoryIdentity,
             recorded]() -> std::expected<void, control_transport::ListenerOwnerRejected> {
            if (control_transport::norvalis_capture_control_utilities::descriptorStillOwned(
                    [] { return true; }, descriptor, directoryIdentity, recorded)) {
                return {};
            }
            return std::unexpected(control_transport::ListenerOwnerRejected{"descriptor replaced"});
        };
        auto log = bridgeLog;
        return makeWatcher([weak, validateOwner, log](std::string request) {
            return scriptedBridgeHandler(weak, validateOwner, log, std::move(request));
        });
    }

    companion_contract::CompanionHealthSupport support() {
        auto supported = drive(coordinator->healthCheckSupport());
        EXPECT_TRUE(supported.has_value());
        return supported.value_or(companion_contract::CompanionHealthSupport{});
    }

    void startWatcher(const std::shared_ptr<Watcher>& watcher,
                      const companion_contract::CompanionHealthSupport& document) {
        auto started = drive(watcher->start(document));
        ASSERT_TRUE(started.has_value());
    }

    // As a companion writes it: a private temporary file renamed into place.
    void writeRequest(const std::string& bytes) {
        const std::string temporary = control + "/.health-request." + support::randomUUIDText() + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary);
            out << bytes;
        }
        ::chmod(temporary.c_str(), 0600);
        ASSERT_EQ(::rename(temporary.c_str(), (control + "/health-request.json").c_str()), 0);
    }

    static std::string requestText(const std::string& requestID, std::uint64_t deadline,
                                   const std::string& epoch = kEpoch) {
        return support::JSON{
            {"deadlineUnixMillis", deadline}, {"ownerEpoch", epoch}, {"requestId", requestID}, {"version", 1}}
            .dump();
    }
    static std::string freshRequestID() {
        std::string id = support::randomUUIDText();
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return id;
    }

    std::optional<std::string> fileText(const std::string& name) const {
        std::ifstream in(control + "/" + name, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(control + "/" + name); }

    // Waits for a response naming this request.
    std::optional<support::JSON> responseTo(const std::string& requestID) {
        std::optional<support::JSON> found;
        pumpUntil([&] {
            auto text = fileText("health-response.json");
            if (!text) return false;
            auto parsed = support::JSON::parse(*text, nullptr, false);
            if (parsed.is_discarded() || parsed.value("requestId", "") != requestID) return false;
            found = parsed;
            return true;
        });
        return found;
    }

    std::string control;
    pf::ControlDirectoryIdentity controlIdentity;
    std::string descriptorPath;
    pf::ControlFileIdentity descriptorIdentity;
    std::shared_ptr<HealthHandlerLog> bridgeLog = std::make_shared<HealthHandlerLog>();
    std::vector<std::shared_ptr<Watcher>> watchers;
};

TEST_F(HealthChannelTest, ARequestLeftBeforeTheStartIsAnsweredWithTheEndpoint) {
    startCoordinator();
    const std::string requestID = freshRequestID();
    writeRequest(requestText(requestID, Watcher::nowUnixMillis() + 5000));
    auto watcher = bridgeWatcher();
    startWatcher(watcher, support());

    const auto supportText = fileText("health-support.json");
    ASSERT_TRUE(supportText);
    EXPECT_EQ(*supportText, support::JSON({{"ownerEpoch", kEpoch}, {"pid", ::getpid()}, {"version", 1}}).dump());

    const auto response = responseTo(requestID);
    ASSERT_TRUE(response) << ::testing::PrintToString(bridgeLog->steps);
    const auto text = *fileText("health-response.json");
    EXPECT_EQ(text, R"({"endpoint":")" + coordinator->endpoint() + R"(","ownerEpoch":")" + kEpoch +
                        R"(","requestId":")" + requestID + R"(","version":1})");
    struct stat status {};
    ASSERT_EQ(::stat((control + "/health-response.json").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(bridgeLog->steps, std::vector<std::string>{"responsive"});

    // Our own writes change the directory too: they never answer it twice.
    pumpFor(std::chrono::milliseconds(200));
    EXPECT_EQ(bridgeLog->requestCount(), 1u);
}

TEST_F(HealthChannelTest, RepairReusesTheEndpointOrMovesToAFreshDirectory) {
    struct Case {
        std::string name;
        bool removeDirectory;  // else only the socket file
    };
    for (const auto& c : std::vector<Case>{{"socket file deleted", false}, {"socket directory deleted", true}}) {
        SCOPED_TRACE(c.name);
        coordinator.reset();
        bridgeLog = std::make_shared<HealthHandlerLog>();
        std::filesystem::remove(control + "/health-response.json");
        std::filesystem::remove(control + "/health-request.json");
        startCoordinator();
        const std::string original = coordinator->endpoint();
        auto watcher = bridgeWatcher();
        startWatcher(watcher, support());

        if (c.removeDirectory) {
            std::filesystem::remove_all(std::filesystem::path(original).parent_path());
        } else {
            ASSERT_EQ(::unlink(original.c_str()), 0);
        }
        const std::string requestID = freshRequestID();
        writeRequest(requestText(requestID, Watcher::nowUnixMillis() + 5000));
        const auto response = responseTo(requestID);
        ASSERT_TRUE(response) << ::testing::PrintToString(bridgeLog->steps);
        EXPECT_EQ(bridgeLog->steps, (std::vector<std::string>{"endpointUnavailable", "repaired"}));
        const std::string endpoint = (*response)["endpoint"];
        EXPECT_EQ(endpoint, coordinator->endpoint());
        if (c.removeDirectory) {
            const std::regex fresh(
                root + "/velmora-norvalis-" + std::to_string(::geteuid()) +
                "-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}/control\\.sock");
            EXPECT_TRUE(std::regex_match(endpoint, fresh)) << endpoint;
            EXPECT_NE(endpoint, original);
            EXPECT_FALSE(std::filesystem::exists(original));
        } else {
            EXPECT_EQ(endpoint, original);
        }
        struct stat status {};
        ASSERT_EQ(::lstat(endpoint.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        struct stat parent {};
        ASSERT_EQ(::stat(std::filesystem::path(endpoint).parent_path().c_str(), &parent), 0);
        EXPECT_EQ(parent.st_mode & 07777, 0700u);

        // A companion reaches the application at the answered endpoint.
        const std::size_t caughtUp = script->count("catchUpState:7");
        auto& peer = client({writeStep(framed(initializeRequest("client-0001", allCapabilities()))), "f:1"});
        // The client reads to the end: stopping the coordinator closes it.
        ASSERT_TRUE(pumpUntil([&] { return script->count("catchUpState:7") > caughtUp; }));
        const auto messages = finish(peer);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].contains("result")) << messages[0].dump();

        watcher->stop();
        coordinator->stop();
        pumpFor(std::chrono::milliseconds(20));
    }
}

TEST_F(HealthChannelTest, RequestsThatGetNoResponse) {
    startCoordinator();
    auto watcher = bridgeWatcher();
    startWatcher(watcher, support());
    struct Case {
        std::string name;
        std::string request;
        bool reachesHandler;
    };
    std::string padded = requestText(freshRequestID(), Watcher::nowUnixMillis() + 5000);
    padded.insert(padded.size() - 1, std::string(2049 - padded.size(), ' '));
    const std::vector<Case> cases{
        {"2049 bytes", padded, false},
        {"a past deadline", requestText(freshRequestID(), Watcher::nowUnixMillis() - 1), true},
        {"another owner epoch", requestText(freshRequestID(), Watcher::nowUnixMillis() + 5000, "OTHER-EPOCH-0001"),
         true},
    };
    ASSERT_EQ(padded.size(), 2049u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = bridgeLog->requestCount();
        writeRequest(c.request);
        if (c.reachesHandler) {
            EXPECT_TRUE(pumpUntil([&] { return bridgeLog->requestCount() == before + 1; }));
        }
        pumpFor(std::chrono::milliseconds(150));
        EXPECT_EQ(bridgeLog->requestCount(), before + (c.reachesHandler ? 1 : 0));
        EXPECT_FALSE(exists("health-response.json"));
    }
}

TEST_F(HealthChannelTest, OneRequestAtATimeThenOneMorePassForTheLatest) {
    auto log = std::make_shared<HealthHandlerLog>();
    testing::VirtualClock* virtualClock = clock.get();
    auto watcher = makeWatcher([log, virtualClock](std::string request) {
        return scriptedHandler(log, virtualClock, std::chrono::seconds(1), std::nullopt, std::move(request));
    });
    startWatcher(watcher, companion_contract::CompanionHealthSupport{1, kEpoch, 42});
    writeRequest("first");
    ASSERT_TRUE(pumpUntil([&] { return log->requestCount() == 1; }));
    for (const char* later : {"second", "third", "fourth"}) {
        writeRequest(later);
        pumpFor(std::chrono::milliseconds(30));
    }
    EXPECT_EQ(log->requestCount(), 1u) << "one request with the handler at a time";
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pumpUntil([&] { return log->requestCount() == 2; }));
    clock->advance(std::chrono::seconds(1));
    pumpFor(std::chrono::milliseconds(150));
    clock->advance(std::chrono::seconds(1));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(log->requests, (std::vector<std::string>{"first", "fourth"}));

    // The same bytes written again are a new request.
    writeRequest("fourth");
    ASSERT_TRUE(pumpUntil([&] { return log->requestCount() == 3; }));
    clock->advance(std::chrono::seconds(1));
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(log->requestCount(), 3u);
}

TEST_F(HealthChannelTest, AnswersAreVisibleOnlyBeforeTheirDeadline) {
    auto log = std::make_shared<HealthHandlerLog>();
    const companion_contract::CompanionHealthResponse message{1, kEpoch, "request", "/run/x/control.sock"};
    struct Case {
        std::string name;
        std::int64_t deadlineOffsetMillis;
        bool visible;
    };
    for (const auto& c : std::vector<Case>{{"deadline passed", -1, false}, {"deadline ahead", 60000, true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(control + "/health-response.json");
        const std::uint64_t deadline =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(Watcher::nowUnixMillis()) + c.deadlineOffsetMillis);
        auto watcher = makeWatcher([log, message, deadline](std::string request) {
            return scriptedHandler(log, nullptr, std::chrono::nanoseconds(0), Watcher::Response{message, deadline},
                                   std::move(request));
        });
        const std::size_t before = log->requestCount();
        writeRequest("ask " + c.name);
        startWatcher(watcher, companion_contract::CompanionHealthSupport{1, kEpoch, 42});
        ASSERT_TRUE(pumpUntil([&] { return log->requestCount() == before + 1; }));
        pumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(exists("health-response.json"), c.visible);
        watcher->stop();
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_FALSE(exists("health-response.json")) << "removed at stop";
    }
}

TEST_F(HealthChannelTest, StopRemovesOnlyItsOwnFilesAndNeverStartsAgain) {
    auto log = std::make_shared<HealthHandlerLog>();
    const companion_contract::CompanionHealthResponse message{1, kEpoch, "request", "/run/x/control.sock"};
    auto answering = [log, message](std::string request) {
        return scriptedHandler(log, nullptr, std::chrono::nanoseconds(0),
                               Watcher::Response{message, Watcher::nowUnixMillis() + 60000}, std::move(request));
    };

    struct Case {
        std::string name;
        bool clientReplacesSupport;
    };
    for (const auto& c : std::vector<Case>{{"own files", false}, {"support replaced by a client", true}}) {
        SCOPED_TRACE(c.name);
        auto watcher = makeWatcher(answering);
        startWatcher(watcher, companion_contract::CompanionHealthSupport{1, kEpoch, 42});
        EXPECT_TRUE(exists("health-support.json"));
        writeRequest("ask");
        ASSERT_TRUE(pumpUntil([&] { return exists("health-response.json"); }));
        if (c.clientReplacesSupport) {
            const std::string replacement = control + "/replacement.tmp";
            std::ofstream(replacement) << R"({"ownerEpoch":"someone else"})";
            ::chmod(replacement.c_str(), 0600);
            ASSERT_EQ(::rename(replacement.c_str(), (control + "/health-support.json").c_str()), 0);
        }
        watcher->stop();
        pumpFor(std::chrono::milliseconds(30));
        EXPECT_EQ(exists("health-support.json"), c.clientReplacesSupport);
        EXPECT_FALSE(exists("health-response.json"));
        EXPECT_TRUE(exists("health-request.json")) << "the request is the client's";

        // A stopped watcher never starts again, and neither does a started one.
        auto again = drive(watcher->start(companion_contract::CompanionHealthSupport{1, kEpoch, 42}));
        ASSERT_FALSE(again.has_value());
        EXPECT_TRUE(isProtectionFailure(again.error()));
        std::filesystem::remove(control + "/health-support.json");
    }

    auto twice = makeWatcher(answering);
    startWatcher(twice, companion_contract::CompanionHealthSupport{1, kEpoch, 42});
    auto second = drive(twice->start(companion_contract::CompanionHealthSupport{1, kEpoch, 42}));
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(isProtectionFailure(second.error()));

    // A directory other than the recorded one refuses the start.
    auto elsewhere = Watcher::make(directory, controlIdentity, answering, watcherEnvironment());
    watchers.push_back(elsewhere);
    auto refused = drive(elsewhere->start(companion_contract::CompanionHealthSupport{1, kEpoch, 42}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(isProtectionFailure(refused.error()));
}

TEST_F(HealthChannelTest, CoordinatorHealthOperationsOutsideItsActiveLife) {
    make();
    // The core's operations do not wait for the start.
    auto early_support = drive(coordinator->healthCheckSupport());
    ASSERT_TRUE(early_support.has_value());
    EXPECT_EQ(early_support->ownerEpoch, kEpoch);
    // Before start: the probe is indeterminate and a repair is refused.
    EXPECT_EQ(drive(coordinator->listenerHealth()), Coordinator::ListenerHealth::indeterminate);
    auto early = drive(coordinator->repairEndpoint({}));
    ASSERT_FALSE(early.has_value());
    EXPECT_TRUE(std::holds_alternative<core_bridge::velmora_norvalis_core_bridge::BridgeError>(early.error()));

    startCoordinator();
    EXPECT_EQ(drive(coordinator->listenerHealth()), Coordinator::ListenerHealth::responsive);
    const std::string endpoint = coordinator->endpoint();

    // An owner check that refuses leaves the listener and endpoint as they were.
    ASSERT_EQ(::unlink(endpoint.c_str()), 0);
    auto rejected =
        drive(coordinator->repairEndpoint([]() -> std::expected<void, control_transport::ListenerOwnerRejected> {
            return std::unexpected(control_transport::ListenerOwnerRejected{"no"});
        }));
    ASSERT_FALSE(rejected.has_value());
    EXPECT_TRUE(std::holds_alternative<control_transport::ListenerOwnerRejected>(rejected.error()));
    EXPECT_EQ(coordinator->endpoint(), endpoint);

    coordinator->stop();
    EXPECT_EQ(drive(coordinator->listenerHealth()), Coordinator::ListenerHealth::indeterminate);
    auto late = drive(coordinator->repairEndpoint({}));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(std::get<core_bridge::velmora_norvalis_core_bridge::BridgeError>(late.error()),
              core_bridge::velmora_norvalis_core_bridge::BridgeError{
                  core_bridge::velmora_norvalis_core_bridge::BridgeError::closed{}});
    // The owner is closed at stop: the core's operations fail from then on.
    auto supported = drive(coordinator->healthCheckSupport());
    EXPECT_FALSE(supported.has_value());
}

}  // namespace norvalis::app::control_transport::transport_test
