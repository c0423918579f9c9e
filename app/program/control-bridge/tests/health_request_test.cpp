// The bridge's health handler over the real health channel: requests are
// written into the control directory as a companion writes them, the
// watcher hands them to the bridge, the core's real owner decides, commits
// and aborts, and the listener is the real socket. The owner's requests are
// tapped on their way to the core to see what was aborted.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "client_process.hpp"

namespace norvalis::app::control_bridge::control_bridge_test {
namespace {

using namespace std::chrono_literals;
using Watcher = control_transport::DarwinControlHealthWatcher;

const std::string kRequestID = "0b2f8a1e-3c4d-4e5f-8a6b-7c8d9e0f1a2b";

// The owner's documents of one kind, as the bridge sent them to the core.
struct OwnerTap {
    static inline std::mutex lock;
    static inline std::vector<support::JSON> documents;

    static core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions() {
        {
            std::lock_guard hold(lock);
            documents.clear();
        }
        core_bridge::velmora_norvalis_core_bridge::CoreFunctions f;
        f.companion_control_request = [](std::uint64_t handle, const std::uint8_t* bytes, std::uint64_t length,
                                         CoreResponse* out) noexcept {
            {
                std::lock_guard hold(lock);
                documents.push_back(
                    support::JSON::parse(std::string(reinterpret_cast<const char*>(bytes), length), nullptr, false));
            }
            return ::companion_control_request(handle, bytes, length, out);
        };
        return f;
    }
    // The request identifiers of every "health_check_abort".
    static std::vector<std::string> aborted() {
        std::lock_guard hold(lock);
        std::vector<std::string> out;
        for (const auto& document : documents) {
            if (document.is_object() && document.value("operation", "") == "health_check_abort") {
                out.push_back(document.value("request_id", ""));
            }
        }
        return out;
    }
};

class HealthRequestTest : public BridgeFixture {
protected:
    std::shared_ptr<Bridge> makeHealthBridge(std::function<bool()> beforeActivation = {}) {
        auto c = configuration();
        c.hooks.beforeHealthListenerActivation = std::move(beforeActivation);
        auto e = environment();
        e.coreFunctions = OwnerTap::functions();
        auto made = make(std::move(c), std::move(e));
        EXPECT_TRUE(made.has_value());
        if (!made) return nullptr;
        // The channel answers once the watcher has started.
        EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(controlRoot() + "/health-support.json"); }));
        return *made;
    }
    // As a companion writes it: a private temporary file renamed into place.
    void writeRequest(const std::string& epoch, std::uint64_t deadline) {
        const std::string text = support::JSON{
            {"deadlineUnixMillis", deadline},
            {"ownerEpoch", epoch},
            {"requestId", kRequestID},
            {"version", 1}}.dump();
        const std::string temporary = controlRoot() + "/.health-request.tmp";
        {
            std::ofstream out(temporary, std::ios::binary);
            out << text;
        }
        ::chmod(temporary.c_str(), 0600);
        ASSERT_EQ(::rename(temporary.c_str(), (controlRoot() + "/health-request.json").c_str()), 0);
    }
    std::optional<support::JSON> response() const {
        std::ifstream in(controlRoot() + "/health-response.json", std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream bytes;
        bytes << in.rdbuf();
        auto parsed = support::JSON::parse(bytes.str(), nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
    // The request reached the core's owner (as a health check) and the
    // handler has had time to finish.
    void awaitHandled() {
        EXPECT_TRUE(pumpUntil([] {
            std::lock_guard hold(OwnerTap::lock);
            for (const auto& document : OwnerTap::documents) {
                if (document.is_object() && document.value("operation", "") == "health_check") return true;
            }
            return false;
        }));
        pumpFor(300ms);
    }
};

// Another process's descriptor renamed over ours.
void replaceDescriptor(const std::string& descriptor) {
    {
        std::ofstream out(descriptor + ".new", std::ios::binary);
        out << R"({"ownerEpoch":"newer"})";
    }
    ::chmod((descriptor + ".new").c_str(), 0600);
    ::rename((descriptor + ".new").c_str(), descriptor.c_str());
}

TEST_F(HealthRequestTest, AnsweredOnlyForARepairTheCoreCommitted) {
    enum class BeforeActivation { nothing, deadlinePasses, descriptorReplaced };
    struct Case {
        const char* name;
        bool otherEpoch;    // the core ignores a request for another owner
        bool removeSocket;  // the listener's socket file is gone
        BeforeActivation beforeActivation;
        bool answered;
        std::vector<std::string> aborted;
    };
    const Case cases[] = {
        {"a responsive listener is committed at once", false, false, BeforeActivation::nothing, true, {}},
        {"an ignored request", true, false, BeforeActivation::nothing, false, {}},
        {"a repair whose deadline passed before activation",
         false,
         true,
         BeforeActivation::deadlinePasses,
         false,
         {kRequestID}},
        {"a repair for a descriptor replaced before activation",
         false,
         true,
         BeforeActivation::descriptorReplaced,
         false,
         {kRequestID}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t deadline = Watcher::nowUnixMillis() + 2000;
        const std::string descriptor = controlRoot() + "/stream-descriptor.json";
        // Runs on the server's queue, not on the test's thread.
        auto bridge = makeHealthBridge([deadline, descriptor, what = c.beforeActivation] {
            if (what == BeforeActivation::deadlinePasses) {
                while (Watcher::nowUnixMillis() <= deadline) std::this_thread::sleep_for(10ms);
            }
            if (what == BeforeActivation::descriptorReplaced) replaceDescriptor(descriptor);
            return true;
        });
        ASSERT_TRUE(bridge);
        const std::string endpoint = bridge->liveControlCoordinator()->endpoint();
        if (c.removeSocket) {
            ASSERT_EQ(::unlink(endpoint.c_str()), 0);
        }

        writeRequest(c.otherEpoch ? "OTHER-EPOCH-0001" : bridge->epoch(), deadline);
        if (c.answered) {
            ASSERT_TRUE(pumpUntil([&] { return response().has_value(); }));
            EXPECT_EQ(*response(), (support::JSON{{"endpoint", endpoint},
                                                  {"ownerEpoch", bridge->epoch()},
                                                  {"requestId", kRequestID},
                                                  {"version", 1}}));
        } else {
            awaitHandled();
            if (c.beforeActivation == BeforeActivation::deadlinePasses) {
                EXPECT_TRUE(pumpUntil([&] { return !OwnerTap::aborted().empty(); }, 5000ms));
            }
            EXPECT_FALSE(response().has_value());
        }
        EXPECT_EQ(OwnerTap::aborted(), c.aborted);
        if (c.removeSocket) {
            // No listener was activated in place of the removed one.
            control_transport::transport_test::ClientProcess refused(endpoint, root / "refused-output", {"q"});
            ASSERT_TRUE(pumpUntil([&] { return refused.exited(); }));
            EXPECT_NE(refused.exitStatus(), 0);
        }

        bridge->stop();
        pumpFor(50ms);
        bridges.clear();
        std::filesystem::remove(controlRoot() + "/health-request.json");
        std::filesystem::remove(controlRoot() + "/health-response.json");
    }
}

TEST_F(HealthRequestTest, ARequestWhileTheSocketIsGoneIsAnsweredAfterTheRepairAndTheEndpointTakesClients) {
    auto bridge = makeHealthBridge();
    ASSERT_TRUE(bridge);
    const std::string endpoint = bridge->liveControlCoordinator()->endpoint();
    ASSERT_EQ(::unlink(endpoint.c_str()), 0);
    {
        // Nobody listens there any more.
        control_transport::transport_test::ClientProcess refused(endpoint, root / "refused-output", {"q"});
        ASSERT_TRUE(pumpUntil([&] { return refused.exited(); }));
        ASSERT_NE(refused.exitStatus(), 0);
    }

    writeRequest(bridge->epoch(), Watcher::nowUnixMillis() + 5000);
    ASSERT_TRUE(pumpUntil([&] { return response().has_value(); }));
    const support::JSON answer = *response();
    EXPECT_EQ(answer["requestId"], kRequestID);
    EXPECT_EQ(answer["ownerEpoch"], bridge->epoch());
    const std::string repaired = answer["endpoint"];
    EXPECT_EQ(repaired, bridge->liveControlCoordinator()->endpoint());
    struct stat status {};
    ASSERT_EQ(::lstat(repaired.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_TRUE(OwnerTap::aborted().empty());

    // A companion reaches the application where the answer says.
    control_transport::transport_test::ClientProcess client(repaired, root / "client-output", {"q"});
    ASSERT_TRUE(pumpUntil([&] { return client.exited(); }));
    EXPECT_EQ(client.exitStatus(), 0) << "the client could not connect to the repaired endpoint";
}

}  // namespace
}  // namespace norvalis::app::control_bridge::control_bridge_test
