#pragma once

// Fake of `norvalis::app::ports::CrashReportClient`: keeps everything it is given, in
// memory, after running the installed hooks exactly where the real client
// runs them (the initial-scope hook at start, the breadcrumb hook when a
// breadcrumb is added, the send hook on every captured event with the
// scope applied, the metric hook on every metric with the client's default
// attributes added). What a hook drops is not kept.
//
// It is enabled once started with a DSN (any non-empty text: the fake does
// not parse it), unless `setEnabled` says otherwise. `installationId` is
// fixed. `flush` answers `flushAnswer` at once and records the time-out.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/ports/crash_report_client.hpp"

namespace norvalis::app::fakes {

class FakeCrashReportClient final : public ports::CrashReportClient {
public:
    static constexpr std::string_view kInstallationId = "6f0e4cf0-3b3f-4a43-9f86-2f4f0c9d2a11";

    void start(ports::CrashReportOptions options) override;
    bool isEnabled() const override;
    void close() override;
    void configureScope(const std::function<void(ports::CrashReportScope&)>& change) override;
    void setUser(std::optional<ports::CrashReportUser> user) override;
    std::string captureEvent(ports::CrashReportEvent event,
                             const std::function<void(ports::CrashReportScope&)>& scope = {}) override;
    void addBreadcrumb(ports::CrashReportBreadcrumb breadcrumb) override;
    void startSession() override;
    void endSession() override;
    void count(std::string name, std::uint64_t value, std::optional<ports::CrashReportMetricUnit> unit,
               ports::CrashReportAttributes attributes) override;
    void gauge(std::string name, double value, std::optional<ports::CrashReportMetricUnit> unit,
               ports::CrashReportAttributes attributes) override;
    bool flush(std::chrono::milliseconds timeout) override;
    std::optional<std::string> installationId() const override;

    // Test controls and records.
    void setEnabled(std::optional<bool> enabled);
    void setFlushAnswer(bool answer);
    std::optional<ports::CrashReportOptions> options() const;
    std::size_t startCount() const;
    ports::CrashReportScope scope() const;
    // Events as the send hook returned them.
    std::vector<ports::CrashReportEvent> events() const;
    std::vector<ports::CrashReportMetric> metrics() const;
    std::vector<ports::CrashReportSessionStatus> sessions() const;  // started: ok, ended: exited
    std::vector<std::chrono::milliseconds> flushes() const;

private:
    void recordMetric(ports::CrashReportMetric metric);

    mutable std::mutex mutex_;
    std::optional<ports::CrashReportOptions> options_;
    std::size_t starts_ = 0;
    bool closed_ = false;
    std::optional<bool> enabled_;
    bool flushAnswer_ = true;
    ports::CrashReportScope scope_;
    std::vector<ports::CrashReportEvent> events_;
    std::vector<ports::CrashReportMetric> metrics_;
    std::vector<ports::CrashReportSessionStatus> sessions_;
    std::vector<std::chrono::milliseconds> flushes_;
    std::uint64_t nextEventNumber_ = 1;
};

}  // namespace norvalis::app::fakes
