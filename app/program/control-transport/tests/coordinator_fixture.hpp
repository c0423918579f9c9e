#pragma once

// The coordinator under test: the core's real owner behind it (the bridge's
// authority over the C interface, its requests noted on the way), a scripted
// host that answers at once and notes every call, and real client processes
// on the real socket. Main, utility, server queue and request tasks all run on
// the manual executor that the test thread drives.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_process.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/control_transport/companion_control_coordinator.hpp"
#include "transport_fixture.hpp"

namespace norvalis::app::control_transport::transport_test {

using support::rawValue;

using Coordinator = control_transport::NorvalisCaptureCompanionControlV2Coordinator;

inline constexpr const char* kEpoch = "6A1F0C8E-3B7D-4C2A-9E5F-1D2C3B4A5968";
inline const std::string kAccount(64, 'a');

// The owner's idle state as the core writes it.
inline constexpr const char* kIdleState =
    R"({"accountScopeFingerprint":null,"lifecycle":{"replacement":{"allowed":true,"blockedReason":null}},)"
    R"("recording":{"controls":{"start":{"disabledReason":null,"enabled":true},"stop":{"enabled":false}},)"
    R"("notice":null,"permissions":{"microphone":{"canRequest":false,"status":"granted"},)"
    R"("systemAudio":{"canRequest":false,"status":"granted"}},"phase":"idle","session":null},"revision":1})";

inline support::JSON idleFacts(std::uint64_t revision) {
    return support::JSON{{"revision", revision},     {"status", "idle"},   {"microphone", "granted"},
                         {"systemAudio", "granted"}, {"ownerReady", true}, {"updateFenced", false}};
}

// Every document the application sends to the core's owner, in order.
struct CoreWire {
    static inline std::mutex lock;
    static inline std::vector<std::string> documents;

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
                documents.emplace_back(reinterpret_cast<const char*>(bytes), length);
            }
            return ::companion_control_request(handle, bytes, length, out);
        };
        return f;
    }
    // The documents of one operation, without "operation" and without the
    // volatile "connection_id" and "now_millis".
    static std::vector<support::JSON> sent(const std::string& operation) {
        std::lock_guard hold(lock);
        std::vector<support::JSON> out;
        for (const auto& text : documents) {
            support::JSON document = support::JSON::parse(text);
            if (document["operation"] != operation) continue;
            document.erase("operation");
            document.erase("connection_id");
            document.erase("now_millis");
            out.push_back(std::move(document));
        }
        return out;
    }
};

// The host's script and everything it was asked.
struct HostScript {
    std::mutex lock;
    std::vector<std::string> calls;
    bool active = true;
    // What currentFacts answers: a document, or a failure when absent.
    std::optional<support::JSON> facts = idleFacts(7);
    std::optional<std::string> account;
    std::vector<Coordinator::WorkspaceChange> workspace;
    // Per method: an error kind instead of a result, or nothing at all.
    std::map<std::string, std::string> errorKinds;
    std::set<std::string> emptyExecutions;
    bool claimWithStagedUpdate = true;
    bool acceptStaging = true;
    bool commit = true;
    // Virtual time the execution of these methods, or the commit, waits.
    std::map<std::string, std::chrono::nanoseconds> executeDelays;
    std::chrono::nanoseconds commitDelay{0};
    std::chrono::nanoseconds rollbackDelay{0};
    std::vector<Coordinator::ClientContextObservation> observations;

    void note(std::string call) {
        std::lock_guard hold(lock);
        calls.push_back(std::move(call));
    }
    std::size_t count(const std::string& call) {
        std::lock_guard hold(lock);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard hold(lock);
        return calls;
    }
};

inline support::JSON executionResult(const std::string& method) {
    if (method == "recording.stop") {
        return support::JSON{{"state", support::JSON::parse(kIdleState)},
                             {"completion", {{"sessionId", "session-0001"}, {"outcome", "saved"}}}};
    }
    if (method == "lifecycle.quitForUpdate") {
        return support::JSON{{"disposition", "accepted"},
                             {"handoffId", "handoff-0001"},
                             {"ownerEpoch", kEpoch},
                             {"captureAdmissionFenced", true}};
    }
    return support::JSON::parse(kIdleState);
}

inline Coordinator::UpdateClaim scriptedClaim() {
    return {"0B6E1D52-8C4F-4E8A-9D1B-2F3A4B5C6D7E", "4C5D6E7F-1A2B-4C3D-8E9F-0A1B2C3D4E5F", std::make_shared<int>(1)};
}

inline Coordinator::Host scriptedHost(std::shared_ptr<HostScript> script, testing::VirtualClock* clock) {
    Coordinator::Host host;
    host.isActive = [script] { return script->active; };
    host.nowMillis = [clock] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
    };
    host.currentFacts = [script]() -> runtime::Async<Coordinator::HostResult<support::JSON>> {
        script->note("currentFacts");
        if (!script->facts) co_return std::unexpected(Coordinator::HostError{"control state was superseded"});
        co_return *script->facts;
    };
    host.currentAccount = [script]() -> runtime::Async<Coordinator::HostResult<std::optional<std::string>>> {
        co_return script->account;
    };
    host.catchUpState = [script](std::uint64_t revision) -> runtime::Async<void> {
        script->note("catchUpState:" + std::to_string(revision));
        co_return;
    };
    host.didDeliverSavedRecordingStop = [script] { script->note("didDeliverSavedRecordingStop"); };
    host.workspaceChanges = [script](std::string account) -> runtime::Async<std::vector<Coordinator::WorkspaceChange>> {
        script->note("workspaceChanges:" + account);
        co_return script->workspace;
    };
    host.execute = [script, clock](Coordinator::Method admitted, support::JSON, std::string token,
                                   bool) -> runtime::Async<Coordinator::Execution> {
        // The script is kept by method name.
        const std::string method(support::rawValue(admitted));
        script->note("execute:" + method);
        if (token.size() != 36) script->note("execute:bad-token");
        if (const auto delay = script->executeDelays.find(method); delay != script->executeDelays.end()) {
            auto sleeping = clock->sleepFor(delay->second);
            co_await std::move(sleeping);
        }
        Coordinator::Execution execution;
        if (const auto kind = script->errorKinds.find(method); kind != script->errorKinds.end()) {
            execution.errorKind = kind->second;
        } else if (!script->emptyExecutions.contains(method)) {
            execution.result = executionResult(method);
            if (method == "lifecycle.quitForUpdate" && script->claimWithStagedUpdate) {
                execution.updateClaim = scriptedClaim();
            }
        }
        co_return execution;
    };
    host.markUpdateStaged = [script](Coordinator::UpdateClaim claim) -> runtime::Async<bool> {
        script->note(claim == scriptedClaim() ? "markUpdateStaged" : "markUpdateStaged:other");
        co_return script->acceptStaging;
    };
    host.commitUpdate = [script, clock](Coordinator::UpdateClaim) -> runtime::Async<bool> {
        script->note("commitUpdate");
        if (script->commitDelay > std::chrono::nanoseconds(0)) {
            auto sleeping = clock->sleepFor(script->commitDelay);
            co_await std::move(sleeping);
        }
        co_return script->commit;
    };
    host.terminateCommittedUpdate = [script] { script->note("terminateCommittedUpdate"); };
    host.rollbackUpdate = [script, clock](Coordinator::UpdateClaim, bool resume) -> runtime::Async<void> {
        script->note(std::string("rollbackUpdate:") + (resume ? "true" : "false"));
        if (script->rollbackDelay > std::chrono::nanoseconds(0)) {
            auto sleeping = clock->sleepFor(script->rollbackDelay);
            co_await std::move(sleeping);
        }
    };
    host.reportFailure = [script](Coordinator::FailureStage stage) {
        script->note("reportFailure:" + std::string(rawValue(stage)));
    };
    host.clientContextDidChange = [script](const Coordinator::ClientContextObservation& observation) {
        script->note("clientContextDidChange");
        std::lock_guard hold(script->lock);
        script->observations.push_back(observation);
    };
    host.currentEligibilityCache = []() -> runtime::Async<std::optional<Coordinator::CompanionEligibilityCache>> {
        co_return std::nullopt;
    };
    host.clientEligibilityDidChange = [script]() -> runtime::Async<void> {
        script->note("clientEligibilityDidChange");
        co_return;
    };
    return host;
}

inline std::vector<std::string> allCapabilities() {
    return companion_contract::companion_control_v2_contract::capabilities();
}

inline std::string initializeRequest(const std::string& clientID, const std::vector<std::string>& capabilities,
                                     const std::string& version = "1.2.3") {
    support::JSON message = {{"id", "req-init-" + clientID},
                             {"jsonrpc", "2.0"},
                             {"method", "companion.initialize"},
                             {"params",
                              {{"client", {{"id", clientID}, {"kind", "norvalis-mcp"}, {"version", version}}},
                               {"protocolVersion", 2},
                               {"requestedCapabilities", capabilities}}}};
    return message.dump();
}

class CoordinatorFixture : public TransportFixture {
protected:
    CoordinatorFixture() {
        root = directory + "/endpoints";
        ::mkdir(root.c_str(), 0700);
    }
    ~CoordinatorFixture() override {
        if (std::getenv("VN_CT_TRACE")) {
            for (const auto& [category, event, reason, pid] : currentReports()) {
                std::fprintf(stderr, "report %s %s %s\n", category.c_str(), event.c_str(),
                             reason.value_or("-").c_str());
            }
            std::lock_guard hold(CoreWire::lock);
            for (const auto& d : CoreWire::documents) std::fprintf(stderr, "core %s\n", d.substr(0, 300).c_str());
            for (const auto& c : script->snapshot()) std::fprintf(stderr, "host %s\n", c.c_str());
        }
        if (coordinator) coordinator->stop();
        pumpFor(std::chrono::milliseconds(20));
        coordinator.reset();
        clients.clear();
    }

    // A coordinator for the epoch with its socket directory made, not started.
    void make(std::string epoch = kEpoch) {
        Coordinator::Environment environment{
            manual.executor(), manual.executor(),
            Server::Environment{manual.executor(), runtime.io(), manual.executor(), clock}};
        auto host = scriptedHost(script, clock.get());
        host.reportDiagnostic = [this](const std::string& category, const std::string& event,
                                       const std::optional<std::string>& reason, std::optional<std::uint32_t> pid) {
            std::lock_guard hold(reportsLock);
            reports.emplace_back(category, event, reason, pid);
        };
        auto made = Coordinator::make(epoch, "1.0.0", std::move(host), root, {}, environment, CoreWire::functions());
        ASSERT_TRUE(made.has_value());
        coordinator = *made;
        const std::string socketDirectory = coordinator->endpoint().substr(0, coordinator->endpoint().rfind('/'));
        ::mkdir(socketDirectory.c_str(), 0700);
    }

    void startCoordinator() {
        if (!coordinator) make();
        auto started = drive(coordinator->start());
        ASSERT_TRUE(started.has_value());
    }

    std::uint64_t now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count());
    }

    // One request of a client; `sequence` counts per client id.
    std::string request(const std::string& method, const support::JSON& params, int sequence,
                        const std::string& clientID = "client-0001", std::string id = {}) {
        if (id.empty()) {
            id = std::to_string(sequence);
            id = "req-" + std::string(8 - id.size(), '0') + id;
        }
        support::JSON message = {
            {"id", id},
            {"jsonrpc", "2.0"},
            {"meta",
             {{"clientId", clientID}, {"issuedAtMillis", now()}, {"ownerEpoch", kEpoch}, {"sequence", sequence}}},
            {"method", method},
            {"params", params}};
        return message.dump();
    }

    ClientProcess& client(const std::vector<std::string>& steps) {
        const std::string output = directory + "/client-" + std::to_string(clients.size() + 1);
        clients.push_back(std::make_unique<ClientProcess>(coordinator->endpoint(), output, steps));
        return *clients.back();
    }

    Report disconnected(const ClientProcess& c, const char* reason) {
        return {"connection", "disconnected", reason, c.peer()};
    }
    Report completed(const ClientProcess& c) { return {"initialize", "completed", std::nullopt, c.peer()}; }

    // Waits for the client to end and gives the messages it read.
    std::vector<support::JSON> messagesOf(ClientProcess& c) {
        c.releaseHold();
        EXPECT_TRUE(pumpUntil([&] { return c.exited(); }));
        std::vector<support::JSON> out;
        for (const auto& frame : framesIn(c.received())) out.push_back(support::JSON::parse(frame));
        return out;
    }
    // Ends the coordinator so that every client reads to its end.
    std::vector<support::JSON> finish(ClientProcess& c) {
        coordinator->stop();
        return messagesOf(c);
    }

    std::string root;
    std::shared_ptr<HostScript> script = std::make_shared<HostScript>();
    std::shared_ptr<Coordinator> coordinator;
    std::vector<std::unique_ptr<ClientProcess>> clients;
};

inline std::size_t countMethod(const std::vector<support::JSON>& messages, const std::string& method) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const support::JSON& message) {
        return message.value("method", std::string()) == method;
    }));
}

inline const support::JSON* answerTo(const std::vector<support::JSON>& messages, const std::string& id) {
    for (const auto& message : messages) {
        if (message.contains("id") && message["id"] == id) return &message;
    }
    return nullptr;
}

}  // namespace norvalis::app::control_transport::transport_test
