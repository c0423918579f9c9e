#pragma once

// What the client tests share: a cache folder, a client talking to the
// hosted-service double over TLS on loopback, and a reader of envelopes as
// the double logged them.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envelope_coding.hpp"
#include "norvalis/app/linux_crash_report/linux_crash_report_client.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/testing/virtual_clock.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace crash_report_tests {

namespace fs = std::filesystem;
namespace hd = norvalis::network::hosted_double;
using namespace std::chrono_literals;
using norvalis::app::ports::CrashReportEvent;
using norvalis::app::ports::CrashReportOptions;

// One envelope item: its header's type and length, and its payload.
struct EnvelopeItem {
    std::string type;
    std::size_t length = 0;
    std::string payload;
};

struct Envelope {
    nlohmann::json header;
    std::vector<EnvelopeItem> items;
};

// Splits a body at its line ends: a header line, then per item a header
// line and exactly `length` bytes followed by a line end.
inline Envelope readEnvelope(const std::string& body) {
    Envelope out;
    std::size_t at = body.find('\n');
    EXPECT_NE(at, std::string::npos);
    out.header = nlohmann::json::parse(body.substr(0, at));
    ++at;
    while (at < body.size()) {
        const std::size_t end = body.find('\n', at);
        const auto itemHeader = nlohmann::json::parse(body.substr(at, end - at));
        EnvelopeItem item{itemHeader.at("type").get<std::string>(), itemHeader.at("length").get<std::size_t>(), {}};
        item.payload = body.substr(end + 1, item.length);
        EXPECT_EQ(body.at(end + 1 + item.length), '\n');
        at = end + 1 + item.length + 1;
        out.items.push_back(std::move(item));
    }
    return out;
}

// An item's payload read back with one of the client's read functions.
template <class Read>
auto readPayload(std::string_view payload, Read read) -> decltype(read(std::declval<const nlohmann::json&>(), {})) {
    auto tree = norvalis::app::support::parseJSON(payload, {.fragmentsAllowed = true});
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read(*tree, {});
}

inline std::vector<std::string> envelopeFiles(const fs::path& folder) {
    std::vector<std::string> out;
    if (!fs::exists(folder / "envelopes")) return out;
    for (const auto& entry : fs::directory_iterator(folder / "envelopes")) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

class CrashReportFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Every proxy variable points at a closed port: nothing may use them.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
            ::setenv(name, "http://127.0.0.1:9", 1);
        }
    }

    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("norvalis-crash-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The test's platform roots: an empty file; the double's CA is trusted through the delegate.
        std::ofstream(folder_ / "platform-roots.pem").flush();
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string dsn() const {
        return "https://" + std::string(hd::kCrashKey) + "@localhost:" + std::to_string(double_.port()) + "/4242";
    }

    // Options for a client that only queues and sends.
    CrashReportOptions options() const {
        CrashReportOptions o;
        o.dsn = dsn();
        o.cacheDirectoryPath = folder_.string();
        o.releaseName = "com.tavlin.velmora-norvalis@1.2.3+45";
        o.environment = "production";
        o.httpsDelegate = std::make_shared<const norvalis::app::support::NorvalisHTTPSDelegate>(
            true, norvalis::app::ports::EnvironmentMap{{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}});
        o.enableCrashHandler = false;
        o.enableAppHangTracking = false;
        o.enableAutoSessionTracking = false;
        return o;
    }

    // A client on the runtime's executors, with a clock that stands still
    // unless the test gives its own; a test that drives the watchdog gives
    // its own blocking and main executors too, and one that decides when
    // the sending runs its own io executor.
    std::unique_ptr<norvalis::app::linux_crash_report::LinuxCrashReportClient> makeClient(
        std::shared_ptr<norvalis::app::ports::Clock> clock = std::make_shared<norvalis::app::testing::VirtualClock>(),
        std::optional<boost::asio::any_io_executor> blocking = std::nullopt,
        std::optional<boost::asio::any_io_executor> main = std::nullopt,
        std::optional<boost::asio::any_io_executor> io = std::nullopt) {
        return std::make_unique<norvalis::app::linux_crash_report::LinuxCrashReportClient>(
            norvalis::app::linux_crash_report::LinuxCrashReportClient::Executors{
                io.value_or(runtime_.io()), blocking.value_or(runtime_.blocking()), main.value_or(runtime_.main())},
            std::move(clock), norvalis::support::TrustRoots{(folder_ / "platform-roots.pem").string(), ""});
    }

    // The events the send hook returned, in order.
    struct HookedEvents {
        std::mutex mutex;
        std::vector<CrashReportEvent> events;
        void add(const CrashReportEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        }
        std::vector<CrashReportEvent> all() {
            std::lock_guard lock(mutex);
            return events;
        }
    };

    norvalis::app::runtime::Runtime runtime_;
    hd::HostedServiceDouble double_;
    fs::path folder_;
};

}  // namespace crash_report_tests
