#pragma once

// The crash-reporting client: what the application's telemetry asks of the
// client that records crashes, hangs, events, breadcrumbs and metrics and
// sends them to the crash-reporting service.
//
// Objects. Events, exceptions, stack traces, frames, debug images,
// breadcrumbs and metrics are plain values with the fields the telemetry
// reads and rewrites; nothing else is kept or sent. Frames of a stack trace
// run from the outermost call to the innermost one (the crashing or blocked
// instruction last). Addresses are texts ("0x" and lower-case hexadecimal
// digits) so that a rewrite can test their shape.
//
// Hooks. Every item passes its hook before the client keeps it: an event
// (with its breadcrumb list) before it is queued for sending, a breadcrumb
// before it enters the ring, a metric before it is queued. A hook answering
// none drops the item: nothing of it is written or sent. The hooks run on the
// client's own threads and on the callers' threads; they must be pure. The
// span and log hooks and the attachment predicates are part of the options
// for completeness: this client records no spans, logs, screenshots or view
// hierarchies.
//
// Life. `start(options)` once; a client that was never started, or was
// started with an endpoint it cannot use, is disabled: `isEnabled` answers
// false and every recording call does nothing. `close` stops it for good.
//
// Scope. The client holds one scope (tags, user, contexts, extra data, the
// breadcrumb ring of at most `maxBreadcrumbs`, 64 by default, the oldest
// dropped first). `captureEvent` applies a copy of it, changed by the
// caller's callback, to the event: the event's own tags, contexts and extra
// data win over the scope's; the scope's user applies when the event has
// none; the ring becomes the event's breadcrumbs.
//
// `flush(timeout)` blocks the calling thread until everything queued before
// it has been sent (true) or the time-out has passed (false); it never waits
// longer than the time-out.
//
// The production client is `norvalis::app::linux_crash_report::LinuxCrashReportClient`
// (app/adapters/linux-crash-report); tests use `norvalis::app::fakes::FakeCrashReportClient`.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvalis::app {
namespace support {
class NorvalisHTTPSDelegate;
}  // namespace support
}  // namespace norvalis::app

namespace norvalis::app::ports {

// Any JSON value (contexts, extra data, breadcrumb data, request data).
using CrashReportValue = nlohmann::json;
using CrashReportTime = std::chrono::system_clock::time_point;

enum class CrashReportLevel { debug, info, warning, error, fatal };

struct CrashReportMessage {
    std::string formatted;
    // The message before formatting and its parameters, when the caller gave them.
    std::optional<std::string> message;
    std::vector<std::string> params;
    friend bool operator==(const CrashReportMessage&, const CrashReportMessage&) = default;
};

struct CrashReportMechanism {
    std::string type;
    std::optional<bool> handled;
    std::optional<bool> synthetic;
    friend bool operator==(const CrashReportMechanism&, const CrashReportMechanism&) = default;
};

struct CrashReportFrame {
    std::optional<std::string> symbolAddress;
    std::optional<std::string> imageAddress;
    std::optional<std::string> instructionAddress;
    std::optional<std::string> function;
    std::optional<std::string> module;
    std::optional<std::string> fileName;
    std::optional<std::uint32_t> lineNumber;
    std::optional<bool> inApp;
    std::optional<bool> stackStart;
    friend bool operator==(const CrashReportFrame&, const CrashReportFrame&) = default;
};

struct CrashReportStacktrace {
    std::vector<CrashReportFrame> frames;
    std::map<std::string, std::string> registers;
    std::optional<bool> snapshot;
    friend bool operator==(const CrashReportStacktrace&, const CrashReportStacktrace&) = default;
};

struct CrashReportException {
    std::string type;
    std::optional<std::string> value;
    std::optional<std::uint64_t> threadId;
    std::optional<CrashReportMechanism> mechanism;
    std::optional<CrashReportStacktrace> stacktrace;
    friend bool operator==(const CrashReportException&, const CrashReportException&) = default;
};

struct CrashReportThread {
    std::uint64_t threadId = 0;
    std::optional<bool> crashed;
    std::optional<bool> current;
    std::optional<bool> main;
    std::optional<CrashReportStacktrace> stacktrace;
    friend bool operator==(const CrashReportThread&, const CrashReportThread&) = default;
};

struct CrashReportDebugImage {
    std::optional<std::string> debugId;
    std::optional<std::string> type;
    std::optional<std::uint64_t> imageSize;
    std::optional<std::string> imageAddress;
    std::optional<std::string> imageVmAddress;
    std::optional<std::string> codeFile;
    friend bool operator==(const CrashReportDebugImage&, const CrashReportDebugImage&) = default;
};

struct CrashReportUser {
    std::optional<std::string> userId;
    std::optional<std::string> username;
    std::optional<std::string> email;
    friend bool operator==(const CrashReportUser&, const CrashReportUser&) = default;
};

struct CrashReportBreadcrumb {
    std::optional<CrashReportLevel> level;
    std::optional<std::string> category;
    std::optional<std::string> type;
    std::optional<std::string> origin;
    std::optional<std::string> message;
    // An object of any values, or none.
    std::optional<CrashReportValue> data;
    std::optional<CrashReportTime> timestamp;
    friend bool operator==(const CrashReportBreadcrumb&, const CrashReportBreadcrumb&) = default;
};

struct CrashReportEvent {
    std::string eventId;  // 32 lower-case hexadecimal digits; the client sets it when empty
    std::optional<CrashReportTime> timestamp;
    std::optional<CrashReportTime> startTimestamp;
    std::optional<CrashReportLevel> level;
    std::optional<std::string> type;  // the event type; none for errors, crashes and hangs
    std::optional<CrashReportMessage> message;
    std::optional<std::string> error;
    std::optional<std::string> logger;
    std::optional<std::string> serverName;
    std::optional<std::string> transaction;
    std::optional<std::string> releaseName;
    std::optional<std::string> dist;
    std::optional<std::string> environment;
    std::optional<std::map<std::string, std::string>> tags;
    std::optional<std::map<std::string, CrashReportValue>> contexts;  // each an object
    std::optional<std::map<std::string, CrashReportValue>> extra;
    std::optional<std::vector<std::string>> fingerprint;
    std::optional<CrashReportUser> user;
    std::optional<std::vector<CrashReportBreadcrumb>> breadcrumbs;
    std::optional<std::vector<CrashReportException>> exceptions;
    std::optional<std::vector<CrashReportThread>> threads;
    std::optional<CrashReportStacktrace> stacktrace;
    std::optional<std::vector<CrashReportDebugImage>> debugImages;
    std::optional<std::map<std::string, std::string>> modules;  // name -> version
    std::optional<CrashReportValue> request;
    friend bool operator==(const CrashReportEvent&, const CrashReportEvent&) = default;
};

enum class CrashReportMetricUnit { byte };

struct CrashReportCounterValue {
    std::uint64_t value = 0;
    friend bool operator==(const CrashReportCounterValue&, const CrashReportCounterValue&) = default;
};
struct CrashReportGaugeValue {
    double value = 0;
    friend bool operator==(const CrashReportGaugeValue&, const CrashReportGaugeValue&) = default;
};
struct CrashReportDistributionValue {
    double value = 0;
    friend bool operator==(const CrashReportDistributionValue&, const CrashReportDistributionValue&) = default;
};
using CrashReportMetricValue =
    std::variant<CrashReportCounterValue, CrashReportGaugeValue, CrashReportDistributionValue>;

// A text, a Boolean, a whole number or a floating-point number.
using CrashReportAttribute = std::variant<std::string, bool, std::int64_t, double>;
using CrashReportAttributes = std::map<std::string, CrashReportAttribute>;

struct CrashReportMetric {
    CrashReportTime timestamp;
    std::string name;
    std::optional<std::string> traceId;
    std::optional<std::string> spanId;
    CrashReportMetricValue value;
    std::optional<CrashReportMetricUnit> unit;
    CrashReportAttributes attributes;
    friend bool operator==(const CrashReportMetric&, const CrashReportMetric&) = default;
};

// The attributes the client adds to every metric by itself, before the
// metric hook sees it (the user's only while the scope has one).
inline constexpr std::array<std::string_view, 13> crashReportClientDefaultAttributeKeys{
    "velmora.sdk.name", "velmora.sdk.version", "velmora.environment", "velmora.release", "velmora.replay_id",
    "os.name",          "os.version",          "device.brand",        "device.model",    "device.family",
    "user.id",          "user.name",           "user.email",
};

// The texts the client writes on the hang events it records.
inline constexpr std::string_view crashReportAppHangMechanismType = "velmora-norvalis.app-hang";
inline constexpr std::string_view crashReportAppHangTypeFullyBlocked = "velmora-norvalis.app-hang.fully-blocked";
inline constexpr std::string_view crashReportAppHangTypeFullyBlockedNonFatal =
    "velmora-norvalis.app-hang.fully-blocked-non-fatal";
inline constexpr std::string_view crashReportAppHangTypeNonFullyBlocked = "velmora-norvalis.app-hang.non-fully-blocked";
inline constexpr std::string_view crashReportAppHangTypeNonFullyBlockedNonFatal =
    "velmora-norvalis.app-hang.non-fully-blocked-non-fatal";
// The generic hanging type; the other four contain `crashReportAppHangPhrase`.
inline constexpr std::string_view crashReportAppHangTypeUnknown = "velmora-norvalis.app-hang.unknown";
inline constexpr std::string_view crashReportAppHangPhrase = "app-hang.";
// The mechanism of the fatal-signal events.
inline constexpr std::string_view crashReportSignalMechanismType = "signalhandler";

// The client's other recordable items, which this client never produces.
struct CrashReportSpan {
    std::string operation;
    std::optional<std::string> description;
};
struct CrashReportLogEntry {
    CrashReportLevel level = CrashReportLevel::info;
    std::string body;
};

struct CrashReportScope {
    std::map<std::string, std::string> tags;
    std::optional<CrashReportUser> user;
    std::map<std::string, CrashReportValue> contexts;
    std::map<std::string, CrashReportValue> extra;
    std::vector<CrashReportBreadcrumb> breadcrumbs;

    void setTag(std::string key, std::string value) { tags.insert_or_assign(std::move(key), std::move(value)); }
    void removeTag(const std::string& key) { tags.erase(key); }
    void setUser(std::optional<CrashReportUser> u) { user = std::move(u); }
    void clear() { *this = CrashReportScope{}; }
    friend bool operator==(const CrashReportScope&, const CrashReportScope&) = default;
};

struct CrashReportHooks {
    std::function<std::optional<CrashReportEvent>(CrashReportEvent)> beforeSend;
    std::function<std::optional<CrashReportBreadcrumb>(CrashReportBreadcrumb)> beforeBreadcrumb;
    std::function<std::optional<CrashReportMetric>(CrashReportMetric)> beforeSendMetric;
    std::function<CrashReportScope(CrashReportScope)> initialScope;
    std::function<std::optional<CrashReportSpan>(CrashReportSpan)> beforeSendSpan;
    std::function<std::optional<CrashReportLogEntry>(CrashReportLogEntry)> beforeSendLog;
    std::function<bool(const CrashReportEvent&)> beforeCaptureScreenshot;
    std::function<bool(const CrashReportEvent&)> beforeCaptureViewHierarchy;
};

// Every switch the application sets. What the Linux client acts on: the
// DSN, release, distribution and environment, the cache folder and HTTPS
// delegate, the crash handler, the breadcrumb limit, the hooks, the sample
// rate, automatic sessions, app-hang tracking and its interval. The others
// name collections this client does not have (network and file
// instrumentation, tracing, profiling, logs, attachments, screenshots, view
// hierarchies, replays, platform diagnostics) and are kept without effect.
// SIGTERM is never reported, whatever `enableSigtermReporting` says: it is
// how the system asks the application to end.
struct CrashReportOptions {
    // "https://<key>@<host>[:<port>]/<project>"; none or a malformed one
    // leaves the client disabled.
    std::optional<std::string> dsn;
    std::optional<std::string> environment;
    std::optional<std::string> releaseName;
    std::optional<std::string> dist;
    bool debug = false;
    CrashReportLevel diagnosticLevel = CrashReportLevel::debug;

    // The trust of every connection to the service (redirects refused).
    std::shared_ptr<const app::support::NorvalisHTTPSDelegate> httpsDelegate;
    // The folder the client keeps its queue, its identifier and its fatal record in.
    std::optional<std::string> cacheDirectoryPath;

    bool enableCrashHandler = true;
    bool enableUncaughtExceptionReporting = true;
    bool enableSigtermReporting = false;
    std::size_t maxBreadcrumbs = 64;
    bool enableNetworkBreadcrumbs = true;
    bool enableAutoBreadcrumbTracking = true;
    CrashReportHooks hooks;
    bool enableLogs = false;
    double sampleRate = 1;
    bool enableAutoSessionTracking = true;
    bool enableCoreDataTracing = true;
    bool enableWatchdogTerminationTracking = true;
    bool attachStacktrace = true;
    bool attachAllThreads = false;
    std::size_t maxAttachmentSize = 20 * 1024 * 1024;
    bool sendDefaultPii = false;
    bool enableAutoPerformanceTracing = true;
    bool enablePersistingTracesWhenCrashing = false;
    bool enableNetworkTracking = true;
    bool enableFileIOTracing = true;
    bool enableDataSwizzling = true;
    bool enableFileManagerSwizzling = false;
    std::optional<double> tracesSampleRate;
    std::function<std::optional<double>(const CrashReportSpan&)> tracesSampler;
    std::vector<std::string> tracePropagationTargets;
    bool enablePropagateTraceparent = false;
    bool enableSwizzling = true;
    bool enableObjectStoreTracing = false;
    bool profilingConfigured = false;
    bool sendClientReports = true;
    bool enableAppHangTracking = true;
    std::chrono::milliseconds appHangTimeoutInterval{2000};
    bool enableCaptureFailedRequests = true;
    std::vector<std::pair<unsigned, unsigned>> failedRequestStatusCodes{{500, 599}};
    std::vector<std::string> failedRequestTargets{".*"};
    bool enableMetricKit = false;
    bool enableMetricKitRawPayload = false;
    bool enableTimeToFullDisplayTracing = false;
    bool swiftAsyncStacktraces = false;
    bool enableSpotlight = false;
    bool enableUnhandledCPPExceptionsV2 = false;
    bool enableSessionReplayInUnreliableEnvironment = false;
    bool enableWatchdogTerminationsV2 = false;
    bool enableMetrics = false;
};

// How `captureEvent` applies a scope (both clients use this).
inline void applyCrashReportScope(CrashReportEvent& event, const CrashReportScope& scope) {
    auto merge = [](auto& into, const auto& from) {
        if (from.empty()) return;
        if (!into) into.emplace();
        for (const auto& [key, value] : from) into->try_emplace(key, value);
    };
    merge(event.tags, scope.tags);
    merge(event.contexts, scope.contexts);
    merge(event.extra, scope.extra);
    if (!event.user && scope.user) event.user = scope.user;
    if (!scope.breadcrumbs.empty()) event.breadcrumbs = scope.breadcrumbs;
}

// Adds a breadcrumb to a ring of at most `limit`, dropping the oldest.
inline void pushCrashReportBreadcrumb(std::vector<CrashReportBreadcrumb>& ring, CrashReportBreadcrumb breadcrumb,
                                      std::size_t limit) {
    if (limit == 0) return;
    ring.push_back(std::move(breadcrumb));
    if (ring.size() > limit) ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - limit));
}

// A release-health session.
enum class CrashReportSessionStatus { ok, exited, crashed, abnormal };

class CrashReportClient {
public:
    virtual ~CrashReportClient() = default;

    // Runs the initial-scope hook on the client's starting scope. Called once.
    virtual void start(CrashReportOptions options) = 0;
    virtual bool isEnabled() const = 0;
    virtual void close() = 0;

    virtual void configureScope(const std::function<void(CrashReportScope&)>& change) = 0;
    virtual void setUser(std::optional<CrashReportUser> user) = 0;

    // The event's identifier (also when a hook dropped it); empty when disabled.
    virtual std::string captureEvent(CrashReportEvent event,
                                     const std::function<void(CrashReportScope&)>& scope = {}) = 0;
    virtual void addBreadcrumb(CrashReportBreadcrumb breadcrumb) = 0;

    virtual void startSession() = 0;
    virtual void endSession() = 0;

    virtual void count(std::string name, std::uint64_t value, std::optional<CrashReportMetricUnit> unit,
                       CrashReportAttributes attributes) = 0;
    virtual void gauge(std::string name, double value, std::optional<CrashReportMetricUnit> unit,
                       CrashReportAttributes attributes) = 0;

    virtual bool flush(std::chrono::milliseconds timeout) = 0;

    // The client's own installation identifier (a UUID in lower case), none
    // before the first start.
    virtual std::optional<std::string> installationId() const = 0;
};

}  // namespace norvalis::app::ports
