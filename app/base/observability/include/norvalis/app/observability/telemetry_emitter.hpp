#pragma once

// The one queue every telemetry report goes through on its way to the
// crash-reporting client. Callers never wait for the client: an enqueue is a
// short critical section and a copy of the request; the work runs in order on
// one drain at a time on the blocking executor, and each item is handed to its
// sink. The lock guards only the queue's bookkeeping and is never held while
// a sink runs, so sinks are never called concurrently.
//
// While a drain runs, at most 64 failure-class items (captures, audio
// cleanups and memory reports together), 64 counters, 64 breadcrumbs, one
// owner-ready item and one memory report wait behind it; a request over its
// kind's bound answers false and is dropped. When nothing runs, an item is
// never refused for its kind's bound and starts at once. A kind without a
// sink is always refused.
//
// `flush(timeout, resumed)` is called on the main executor and runs
// `resumed` there exactly once: when every item queued before it was handed
// to its sink and the client was asked to flush for what is left of the
// time-out, or when the time-out passes, whichever comes first. A flush
// queued right behind another one merges into it (the later deadline wins);
// its caller is then resumed by its own time-out. Time is the monotonic
// up-time clock.
//
// The default sinks (`makeDefaultTelemetrySinks`) talk to a client: failure
// events with their breadcrumb, counters, audio-cleanup and owner-ready
// events, breadcrumbs, the memory report once per UTC day, and the client's
// flush.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/telemetry_metrics.hpp"
#include "norvalis/app/observability/telemetry_requests.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/ports/user_defaults.hpp"

namespace norvalis::app::observability {

struct CrashReportTelemetrySinks {
    std::function<void(const CrashReportFailureRequest&)> capture;
    std::function<void(const std::string& name, std::uint64_t value, const CrashReportCounterAttributes&)> counter;
    std::function<void(const CrashReportAudioCleanupRequest&)> audioCleanup;  // optional
    std::function<void(const CrashReportOwnerReadyRequest&)> ownerReady;      // optional
    std::function<void(const CrashReportBreadcrumbRequest&)> breadcrumb;      // optional
    std::function<void(const CrashReportMemoryHighRequest&)> memoryHigh;      // optional
    // Asks the client to flush, blocking for at most the given seconds.
    std::function<void(double seconds)> flush;
};

class CrashReportTelemetryEmitter {
public:
    static constexpr std::int64_t maximumPendingFailures = 64;
    static constexpr std::int64_t maximumPendingCounters = 64;
    static constexpr std::int64_t maximumPendingBreadcrumbs = 64;

    // `capture`, `counter` and `flush` must be set. The drain runs on
    // `utility` (the runtime's blocking executor); flush callers are resumed on `main`.
    CrashReportTelemetryEmitter(CrashReportTelemetrySinks sinks, boost::asio::any_io_executor utility,
                                boost::asio::any_io_executor main);
    ~CrashReportTelemetryEmitter();
    CrashReportTelemetryEmitter(const CrashReportTelemetryEmitter&) = delete;
    CrashReportTelemetryEmitter& operator=(const CrashReportTelemetryEmitter&) = delete;

    // Any thread; true when queued or started.
    bool enqueueCapture(CrashReportFailureRequest request);
    bool enqueueCounter(std::string name, std::uint64_t value, CrashReportCounterAttributes attributes);
    bool enqueueAudioCleanup(CrashReportAudioCleanupRequest request);
    bool enqueueMemoryHigh(CrashReportMemoryHighRequest request);
    bool enqueueOwnerReady(CrashReportOwnerReadyRequest request);
    bool enqueueBreadcrumb(CrashReportBreadcrumbRequest request);

    // Main executor only. A time-out that is not a positive number resumes
    // at once (and the client's flush is skipped when the flush's turn comes).
    void flush(double timeoutSeconds, std::function<void()> resumed);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// What the default sinks need to know besides the client.
struct CrashReportTelemetryIdentity {
    std::string version;        // `crash_report_monitoring::applicationVersion`
    std::string build;          // `crash_report_monitoring::buildString`
    std::string nativeVersion;  // `crash_report_monitoring::nativeVersion`
};

// The failure's breadcrumb (when its name and metadata may be reported) and
// then its event, captured with the request's user; nothing at all when the
// failure event cannot be built.
void sendFailureEvent(ports::CrashReportClient& client, const CrashReportTelemetryIdentity& identity,
                      ports::UserDefaults& standardDefaults, const CrashReportFailureRequest& request);

// Sends the request's failure unless the same UTC day is already stored
// (under the current key, or under the legacy key while the current one holds
// no text); then stores the day under the current key. The legacy key is
// never written.
void sendMemoryHighOncePerDay(ports::CrashReportClient& client, const CrashReportTelemetryIdentity& identity,
                              const std::shared_ptr<ports::UserDefaults>& standardDefaults,
                              const CrashReportMemoryHighRequest& request);

CrashReportTelemetrySinks makeDefaultTelemetrySinks(std::shared_ptr<ports::CrashReportClient> client,
                                                    CrashReportTelemetryIdentity identity,
                                                    std::shared_ptr<ports::UserDefaults> standardDefaults);

}  // namespace norvalis::app::observability
