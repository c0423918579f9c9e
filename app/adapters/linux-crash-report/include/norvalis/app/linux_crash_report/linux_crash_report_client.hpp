#pragma once

// The crash-reporting client of the Linux build (`norvalis::app::ports::CrashReportClient`).
//
// Start. `start(options)` parses the DSN (none or a malformed one leaves the
// client disabled: nothing is recorded, written or sent) and needs the cache
// folder; in it the client keeps:
//   - "envelopes/": the queue (0700; one 0600 file per envelope, at most
//     100, the oldest dropped), format in docs/crash-report-envelope.md;
//   - "installation-id": its own installation identifier (0600);
//   - "fatal-record" / "fatal-record.pending": the fatal-signal record.
// A fatal record left by the previous run becomes one fatal event (the
// crashed thread's frames, the modules loaded then with their build-ids as
// debug ids, the scope of that moment); like every event it passes the send
// hook before it is queued. Then the fatal handlers (`enableCrashHandler`),
// the hang watchdog (`enableAppHangTracking`) and a first send of what the
// queue holds start.
//
// Sending. Envelopes go oldest first, one POST each, to
// "https://<host>[:<port>]/api/<project>/envelope" through the application's
// HTTPS session with the options' delegate (redirects are answered, never
// followed). 2xx removes the file; 429, 5xx and a failed connection keep it
// and stop sending until the next `flush` or start; any other answer
// (a redirect among them) removes it. Metrics wait in memory and are written
// as one envelope by `flush`, by `close`, and once 100 are waiting.
//
// Hangs. A watchdog task on the blocking executor posts a ping to the main
// executor every 500 ms of the given clock's uptime, and looks every 50 ms
// whether it was answered. When one is not answered within
// `appHangTimeoutInterval` (2 s), one hang event of type
// "velmora-norvalis.app-hang.fully-blocked" is recorded for that stall, with
// the main thread's frames when its capture answers within 50 ms. The
// watchdog arms only after the main executor has answered once, so an
// executor that has not started running yet is never reported; an idle
// executor answers at once. Close the client before the main executor stops
// for good.
//
// Threads. Every public member may be called from any thread. Hooks run on
// the calling thread (events, breadcrumbs, metrics) or on the watchdog's
// (hangs), never under the client's lock.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/support/tls_settings.hpp"

namespace norvalis::app::linux_crash_report {

class LinuxCrashReportClient final : public ports::CrashReportClient {
public:
    struct Executors {
        boost::asio::any_io_executor io;        // HTTPS
        boost::asio::any_io_executor blocking;  // handed to the HTTPS session, which no longer uses it
        boost::asio::any_io_executor main;      // what the hang watchdog pings
    };

    // `clock` times the hang watchdog.
    LinuxCrashReportClient(Executors executors, std::shared_ptr<ports::Clock> clock,
                           norvalis::support::TrustRoots platformRoots = norvalis::support::platform_trust_roots());
    ~LinuxCrashReportClient() override;
    LinuxCrashReportClient(const LinuxCrashReportClient&) = delete;
    LinuxCrashReportClient& operator=(const LinuxCrashReportClient&) = delete;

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

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::linux_crash_report
