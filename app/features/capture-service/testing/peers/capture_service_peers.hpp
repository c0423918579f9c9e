/*
 * Builds what a capture service test runs against and lets an ordinary test body drive it. One
 * class owns the bridge fixture, whose runtime supplies the executors a service is built on and
 * the one `on` blocks for. The free functions build a diagnostics logger with silent telemetry and
 * wait for a recording to close.
 */
#pragma once

// The capture service's test peers: the real core opened through the bridge
// on private storage with the fake Vexil tool as a child, and a service on
// the fixture's runtime.

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_bridge_fixture.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::capture_service::peers {

// Services and recordings made here depend on the fixture, so let them go before this object.
// ConsentPeers does so by declaring its `peers` member ahead of both.
class CaptureServiceCorePeers {
public:
    // The expectations are non-fatal, so a failed open marks the test as failed and still returns
    // null; check the result before using it.
    std::shared_ptr<core_bridge::velmora_norvalis_core_bridge::Recording> openRuntime() {
        EXPECT_TRUE(fixture.selectExecutable().has_value());
        auto o = fixture.recordingOptions();
        auto opened = core_bridge::velmora_norvalis_core_bridge::Recording::open(o, *fixture.provider);
        EXPECT_TRUE(opened.has_value());
        return opened ? *opened : nullptr;
    }

    // The blocking pool is overwritten even if the caller set one; the other collaborators pass
    // through as given.
    std::shared_ptr<capture_service::CaptureService> service(capture_service::CaptureService::Collaborators c = {}) {
        c.executors.blockingPool = fixture.runtime.blocking();
        return std::make_shared<capture_service::CaptureService>(fixture.runtime.actors(), std::move(c));
    }

    template <class T>
    T on(runtime::Async<T> body) {
        // Within norvalis::app, `testing` names the project's own namespace, not gtest's global
        // one.
        return testing::blockOn(fixture.runtime.actors(), std::move(body));
    }

    core_bridge::bridge_testing::CoreBridgeFixture fixture;
};

// The diagnostics logger over `log`, with telemetry that records nothing.
inline std::shared_ptr<capture_service::NorvalisCaptureDiagnosticsLogger> quietDiagnosticsLogger(
    std::shared_ptr<observability::Logger> log, boost::asio::any_io_executor main) {
    capture_service::NorvalisCaptureTelemetry quiet;
    quiet.addBreadcrumb = [](std::string_view, observability::LogLevel, std::string_view,
                             const observability::LogMetadata&) {};
    quiet.failureReporter = [](observability::CrashReportVelmoraNorvalisFailure,
                               const std::optional<observability::CrashReportVelmoraNorvalisFailureDiagnostic>&,
                               const capture_service::NorvalisCaptureTelemetry::Predicate&) {};
    quiet.streamMetricReporter = [](const observability::CrashReportVelmoraNorvalisStreamDiagnostic&, std::uint64_t) {};
    return std::make_shared<capture_service::NorvalisCaptureDiagnosticsLogger>(
        std::move(log), std::make_shared<capture_service::NorvalisCaptureRuntimeFailureGate>(), std::move(main),
        std::move(quiet));
}

// Gives false if the recording still reports itself open when `bound` runs out.
inline bool closedWithin(core_bridge::velmora_norvalis_core_bridge::Recording& runtime, std::chrono::seconds bound) {
    return norvalis::support::testing::eventually([&] { return !runtime.checkOpen(); }, bound);
}

}  // namespace norvalis::app::capture_service::peers
