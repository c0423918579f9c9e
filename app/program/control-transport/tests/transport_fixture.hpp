#pragma once

// The server under test against real sockets in a temporary 0700 directory,
// with the core's real companion-control owner behind it. The server's queue
// and its request tasks run on a manual executor that the test thread drives;
// descriptors are watched by a real io pool; watchdogs sleep on a virtual
// clock driven by the same executor.

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/control_transport/companion_control_server.hpp"
#include "norvalis/app/core_bridge/companion_control_authority.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "norvalis/app/testing/manual_pump.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"

namespace norvalis::app::control_transport::transport_test {

using Server = control_transport::DarwinCompanionControlV2Server;
using Report = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::uint32_t>>;

inline std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class TransportFixture : public ::testing::Test, protected testing::ManualPump {
protected:
    // The pump drives `manual`, a member made after it and used only later.
    TransportFixture() : testing::ManualPump(manual) {
        char pattern[] = "/tmp/vn-ct-XXXXXX";
        directory = ::mkdtemp(pattern);
        // The io pool opens its event descriptors on first use; open them now
        // so that descriptor counts compare like with like.
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
        auto warm = runtime::FdSource::make(runtime::FdSource::Kind::read, pair[0], runtime.io());
        warm->setEventHandler(manual.executor(), [] {});
        warm->activate();
        warm->cancel();
        ::close(pair[1]);
        pumpUntil([&] { return warm->isClosed(); });
    }
    ~TransportFixture() override {
        servers.clear();
        pumpFor(std::chrono::milliseconds(50));
        // Request tasks still asleep on the clock hold their clients' sources:
        // release them while the io pool exists.
        clock.reset();
        pumpFor(std::chrono::milliseconds(50));
        // Handlers queued here may hold descriptor sources of the io pool, and
        // the pool's pending waits hold strands over the manual executor: stop
        // the pool, let the queued handlers go while it still exists, and only
        // then let the members go (the pool before the manual executor).
        runtime.stop();
        manual.runUntilIdle();
        std::filesystem::remove_all(directory);
    }

    std::shared_ptr<Server::Authority> authority() {
        if (!owner) {
            auto opened = Server::Authority::open("epoch-0001", "1.0.0",
                                                  companion_contract::companion_control_v2_contract::capabilities());
            EXPECT_TRUE(opened.has_value());
            owner = *opened;
        }
        return owner;
    }

    std::shared_ptr<Server> makeServer(const std::string& endpoint, Server::Handler handler = {}) {
        // A stopped server took its directory with it when it left it empty.
        (void)::mkdir(std::filesystem::path(endpoint).parent_path().c_str(), 0700);
        Server::Environment environment{manual.executor(), runtime.io(), manual.executor(), clock};
        auto server = Server::make(
            endpoint, authority(),
            [this](const std::string& category, const std::string& event, const std::optional<std::string>& reason,
                   std::optional<std::uint32_t> pid) {
                std::lock_guard lock(reportsLock);
                reports.emplace_back(category, event, reason, pid);
            },
            std::move(handler), environment);
        servers.push_back(server);
        return server;
    }

    std::vector<Report> takeReports() {
        std::lock_guard lock(reportsLock);
        return std::exchange(reports, {});
    }
    std::vector<Report> currentReports() {
        std::lock_guard lock(reportsLock);
        return reports;
    }

    // Runs a synchronous server call from another thread while this one
    // drives the queue.
    template <class F>
    auto onQueue(F function) {
        auto done = std::async(std::launch::async, std::move(function));
        while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            pumpFor(std::chrono::milliseconds(1));
        return done.get();
    }

    bool sawReport(const Report& wanted) {
        for (const auto& report : currentReports()) {
            if (report == wanted) return true;
        }
        return false;
    }
    bool waitForReport(const Report& wanted) {
        if (pumpUntil([&] { return sawReport(wanted); })) return true;
        std::string seen;
        for (const auto& [category, event, reason, pid] : currentReports()) {
            seen += " (" + category + "," + event + "," + reason.value_or("-") + ")";
        }
        ADD_FAILURE() << "waited for (" << std::get<0>(wanted) << "," << std::get<1>(wanted) << ","
                      << std::get<2>(wanted).value_or("-") << "); saw" << seen;
        return false;
    }

    std::string directory;
    testing::ManualExecutor manual;
    // Pending descriptor waits hold strands over the manual executor: the io
    // pool goes before it.
    runtime::Runtime runtime{runtime::Runtime::Options{1, 1, 1}};
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>(&manual);
    std::shared_ptr<Server::Authority> owner;
    std::mutex reportsLock;
    std::vector<Report> reports;
    std::vector<std::shared_ptr<Server>> servers;
};

}  // namespace norvalis::app::control_transport::transport_test
