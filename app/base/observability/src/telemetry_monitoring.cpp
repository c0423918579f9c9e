/*
 * Feeds a process's failures, breadcrumbs, counters, memory warnings and resource samples to a
 * crash-report client. Free functions at the end of the file look up one installed monitor and
 * forward to it, and they do nothing or return an empty answer when there is none. The monitor
 * checks its gates (reporting started, client enabled, not an isolated test run), builds a request
 * stamped with its time, user or default attributes, and passes it to an emitter. Installing comes
 * first and starting second, because the entry points that test the started flag drop their input
 * until then. The two store-bootstrap records skip that flag and the emitter and go straight to
 * the client.
 */
#include "norvalis/app/observability/telemetry_monitoring.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>

#include <boost/asio/post.hpp>

#include "norvalis/app/observability/telemetry_events.hpp"
#include "norvalis/app/observability/telemetry_options.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/app/support/launch_context.hpp"

namespace norvalis::app::observability {

using support::rawValue;

namespace {

using MonitoringPlatform = CrashReportVelmoraNorvalisPlatform;

// The application's own folder under the user's cache folder.
constexpr std::string_view monitoringCachesFolderName = "velmora-norvalis";

// Each missing folder of `path` below an existing one is created 0700; what
// exists is left as it is (the manual directory checks it afterwards).
std::optional<std::string> ensureMonitoringCachesFolder(const ports::UserFolders& folders) {
    // An absent, empty or relative cache folder ends here, so nothing is ever created relative to
    // the working directory.
    auto base = folders.cacheFolder();
    if (!base || base->empty() || base->front() != '/') return std::nullopt;
    // A base of "/" is turned into an empty string first, so the result is "/velmora-norvalis" and
    // not "//velmora-norvalis".
    const std::string caches = (*base == "/" ? std::string() : *base) + "/" + std::string(monitoringCachesFolderName);
    // The base must come before its subfolder, since mkdir makes one level at a time. With a base
    // of "/home/a/cache", "/home/a" has to exist already; if it does not, the first mkdir fails
    // with ENOENT and the caller gets nullopt.
    for (const std::string& path : {*base, caches}) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    }
    return caches;
}

// Gives callers something to await when there is nothing to flush, so they need no separate branch
// for that case.
runtime::Async<void> monitoringFlushNothing() { co_return; }

// Asks the emitter's flush on the main executor and waits for its answer.
runtime::Async<void> monitoringAwaitEmitterFlush(std::shared_ptr<CrashReportTelemetryEmitter> emitter,
                                                 boost::asio::any_io_executor main, double seconds) {
    // The coroutine and the callback each hold a copy of this object, and resuming the callback's
    // copy is what wakes the wait below. The emitter is captured as a shared pointer, so it
    // outlives the monitor if the flush is still under way.
    runtime::OneShot<bool> finished;
    auto ask = [emitter, finished, seconds] { emitter->flush(seconds, [finished] { finished.resume(true); }); };
    boost::asio::post(main, std::move(ask));
    // There is no timeout here: the wait ends when the emitter calls back, and the emitter is the
    // one given the number of seconds.
    co_await finished.value();
}

// The result has three meanings. It is nullopt when there is no diagnostic or it is not a stream
// one, an empty string when a stream diagnostic lacks the tag, and otherwise the tag's value.
// captureFailure depends on the difference between the first two when it picks the user.
std::optional<std::string> streamFailureOrigin(const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& d) {
    const auto* stream = d ? std::get_if<failure_diagnostic::Stream>(&d->value) : nullptr;
    if (stream == nullptr) return std::nullopt;
    const auto& tags = stream->diagnostic.tags();
    auto it = tags.find("failure_origin");
    return it == tags.end() ? std::string() : it->second;
}

}  // namespace

// The version and build are read from the services already moved into the member, not from the
// parameter, which is empty by then. Both are kept for the monitor's lifetime and reused in the
// counter attributes, the start options and the bootstrap event.
CrashReportMonitor::CrashReportMonitor(CrashReportMonitoringServices services, CrashReportAuthenticatedUserState& users)
    : services_(std::move(services)),
      users_(users),
      version_(crash_report_monitoring::applicationVersion(services_.information)),
      build_(crash_report_monitoring::buildString(services_.information)) {
    assert(services_.client && services_.environment && services_.folders && services_.standardDefaults);
    CrashReportTelemetryIdentity identity{version_, build_,
                                          crash_report_monitoring::nativeVersion(services_.information)};
    // The sinks share the client and the defaults, so both stay alive as long as the emitter holds
    // its sinks, even after the monitor is gone.
    emitter_ = std::make_shared<CrashReportTelemetryEmitter>(
        makeDefaultTelemetrySinks(services_.client, std::move(identity), services_.standardDefaults),
        services_.blocking, services_.main);
    // The callback holds the client by shared pointer and not through the monitor, so a gauge sent
    // late does not touch a destroyed monitor.
    auto gauge = [client = services_.client](std::string_view name, double value,
                                             std::optional<ports::CrashReportMetricUnit> unit,
                                             const ports::CrashReportAttributes& attributes) {
        recordRuntimeGauge(*client, name, value, unit, attributes);
    };
    runtimeEmitter_ =
        std::make_shared<CrashReportRuntimeResourceEmitter>(services_.main, services_.blocking, std::move(gauge));
}

CrashReportMonitor::~CrashReportMonitor() = default;

// The environment is read again on each call, so the answer is not fixed at construction.
bool CrashReportMonitor::isIsolated() const {
    return support::NorvalisVexilLaunchContext::isE2EIsolated(services_.environment->snapshot());
}

bool CrashReportMonitor::isClientEnabled() const { return services_.client->isEnabled(); }

// An injected clock takes precedence; without one the system clock is used. Requests take their
// timestamp from here when they are built, so time spent waiting in a queue does not shift it.
TelemetryDate CrashReportMonitor::now() const {
    return services_.clock ? services_.clock->wall() : std::chrono::system_clock::now();
}

// ---------------------------------------------------------------------------
// Start and the user

void CrashReportMonitor::start(const std::optional<std::string>& endpoint, bool disabled) {
    // This load is a cheap early exit that avoids touching the disk on a repeated start. It does
    // not settle a race between two callers; the exchange further down does.
    if (disabled || started_.load() || !endpoint || endpoint->empty()) return;

    const auto& info = services_.information;
    std::optional<std::string> bundleIdentifier;
    // A missing or non-string identifier leaves the optional empty, and the directory factory then
    // decides what to do without one.
    if (info.is_object()) {
        if (auto it = info.find("CFBundleIdentifier"); it != info.end() && it->is_string()) {
            bundleIdentifier = it->get<std::string>();
        }
    }
    // Both folder failures return before the started flag is set, so a later call to start can try
    // again.
    auto caches = ensureMonitoringCachesFolder(*services_.folders);
    if (!caches) return;
    auto directory = CrashReportManualCacheDirectory::make(bundleIdentifier, *caches);
    if (!directory) return;

    ports::CrashReportOptions options;
    options.dsn = *endpoint;
    options.environment = crash_report_monitoring::environmentName(info);
    options.releaseName = crash_report_monitoring::releaseName(info);
    // "unknown" stands for a build that could not be determined, so the field is left unset
    // instead of being sent as if it were a real build.
    if (build_ != "unknown") options.dist = build_;
    options.debug = false;
    options.diagnosticLevel = ports::CrashReportLevel::debug;
    auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(true, services_.environment->snapshot());
    // The callback receives a weak pointer because these options are handed to the same client. A
    // shared one could make the client own itself through its options and never be released. Once
    // the client is gone the callback answers nullopt.
    configureCrashReportOptions(options, *directory, std::move(delegate),
                                [client = std::weak_ptr(services_.client)]() -> std::optional<std::string> {
                                    if (auto held = client.lock()) return held->installationId();
                                    return std::nullopt;
                                });

    // Marked before the client starts: an endpoint the client cannot use
    // still leaves reporting started, so the entry points without the
    // client's gate keep queueing.
    if (started_.exchange(true)) return;
    // One caller at most gets this far, because the exchange returns true to the others. The
    // session tag is put on the scope after the client has started.
    services_.client->start(std::move(options));
    services_.client->configureScope(
        [](ports::CrashReportScope& scope) { scope.setTag("sessionId", processSessionID()); });
}

void CrashReportMonitor::setAuthenticatedUser(const std::optional<std::string>& identifier) {
    auto user = telemetryUser(identifier);
    // The user state is updated whether or not the client is enabled, so requests queued later can
    // carry the id. This must stay ahead of the next statement, which moves the user away.
    users_.setUserID(user ? user->userId : std::nullopt);
    // An identifier that yields no user passes an empty optional to the client. A disabled client
    // or an isolated run is not told about the user at all.
    if (isClientEnabled() && !isIsolated()) services_.client->setUser(std::move(user));
}

void CrashReportMonitor::clearAuthenticatedUser() { users_.setUserID(std::nullopt); }

std::string CrashReportMonitor::currentInstallationID() {
    // The client's own id and the stored defaults are both offered to the resolver. No gate
    // applies, so an id can be asked for before reporting starts.
    return resolveInstallationID(services_.client->installationId(), *services_.standardDefaults);
}

// ---------------------------------------------------------------------------
// Failures, breadcrumbs, memory, owner ready, runtime samples, flush

bool CrashReportMonitor::captureFailure(CrashReportVelmoraNorvalisFailure failure, MonitoringPlatform platform,
                                        const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
                                        const AttachUserPredicate& attachUser) {
    // The client's enabled state is deliberately absent from this gate: a failure is still queued
    // when the client is disabled. A true result means that the emitter accepted the request, not
    // that it was sent.
    if (!isStarted() || isIsolated()) return false;
    // A diagnostic that does not fit its failure and platform is refused before any user is looked
    // up or any request is built.
    if (!isConsistentFailureDiagnostic(failure, platform, diagnostic)) return false;

    // The user stays empty unless one of the branches below fills it. A stream diagnostic tagged
    // "observed" gets the current user; one with another tag value, or with no tag and so an empty
    // origin, gets none. A failure that has no stream diagnostic takes the second branch and gets
    // the current user.
    std::optional<std::string> userID;
    if (auto origin = streamFailureOrigin(diagnostic)) {
        // A failure restored from an earlier run may belong to another user.
        if (*origin == "observed") userID = users_.userID();
    } else {
        userID = users_.userID();
    }
    // The predicate can remove the user but never add one, and an empty predicate leaves the
    // choice above as it is. It runs after the id has been read, so its answer applies to the id
    // that was picked.
    if (attachUser && !attachUser()) userID.reset();

    CrashReportFailureRequest request{failure, platform, diagnostic, now(), std::move(userID)};
    return emitter_->enqueueCapture(std::move(request));
}

void CrashReportMonitor::addBreadcrumb(std::string_view category, LogLevel level, std::string_view event,
                                       const LogMetadata& metadata) {
    // Unlike captureFailure, this also needs an enabled client, so breadcrumbs are not queued
    // while the client is off.
    if (!isStarted() || !isClientEnabled() || isIsolated()) return;
    // The event must pass for its category and its metadata must pass for the event; failing
    // either drops the breadcrumb silently.
    if (!isReportableBreadcrumbEvent(event, category) || !isReportableStartupBlockedMetadata(event, metadata)) return;
    // The views are copied into strings because the request outlives this call, while the caller's
    // text may not. Metadata is sanitized here, before it enters the queue.
    CrashReportBreadcrumbRequest request{std::string(category), level, std::string(event),
                                         sanitizedCrashReportMetadata(metadata, true), now()};
    emitter_->enqueueBreadcrumb(std::move(request));
}

void CrashReportMonitor::reportMemoryHigh(TelemetryDate when, std::shared_ptr<ports::UserDefaults> defaults,
                                          bool disabled) {
    // As with captureFailure, the client's enabled state is not tested here.
    if (!isStarted() || isIsolated() || disabled) return;
    CrashReportMemoryHighRequest request;
    request.defaults = std::move(defaults);
    // Two times travel together: the caller's `when` goes in the outer request, and the failure
    // inside carries the monitor's own clock. They can differ if the caller measured earlier or
    // uses another clock.
    request.now = when;
    request.failure = CrashReportFailureRequest{CrashReportVelmoraNorvalisFailure::memoryHigh,
                                                MonitoringPlatform::macOS, std::nullopt, now(), users_.userID()};
    emitter_->enqueueMemoryHigh(std::move(request));
}

void CrashReportMonitor::recordOwnerReady() {
    if (!isStarted() || !isClientEnabled() || isIsolated()) return;
    // Claimed before the offer, so that two calls at once cannot both send;
    // a refused request gives the claim back for a later call.
    bool recorded = false;
    // The exchange succeeds for the first caller and fails for later ones, which return. While an
    // offer is pending, a second caller is turned away and does not wait, so if that offer is then
    // refused, the next chance is a fresh call.
    if (!ownerReadyRecorded_.compare_exchange_strong(recorded, true)) return;
    if (!emitter_->enqueueOwnerReady(CrashReportOwnerReadyRequest{now(), users_.userID()})) {
        // Without this reset one refused offer would block the report for the rest of the process.
        ownerReadyRecorded_.store(false);
    }
}

void CrashReportMonitor::recordRuntimeResourceSample(std::optional<std::uint64_t> residentBytes,
                                                     std::optional<std::uint64_t> childResidentBytes,
                                                     std::optional<std::int64_t> childProcessCount,
                                                     std::optional<std::int64_t> threadCount,
                                                     std::optional<std::int64_t> openFileDescriptorCount,
                                                     bool recordingActive, bool disabled) {
    if (!isStarted() || isIsolated() || disabled) return;
    // Absent measurements stay nullopt in the sample and are not replaced by zero, so "not
    // measured" remains distinct from a measured 0.
    CrashReportRuntimeResourceSample sample{std::string(telemetry_names::surface),
                                            residentBytes,
                                            childResidentBytes,
                                            childProcessCount,
                                            threadCount,
                                            openFileDescriptorCount,
                                            recordingActive};
    // The runtime emitter keeps its state on the main executor.
    auto emit = [emitter = std::weak_ptr(runtimeEmitter_), sample = std::move(sample)]() mutable {
        // The weak pointer turns a posted sample into a no-op if the emitter has gone before the
        // executor reaches it. The lambda is mutable so that the sample can be moved out.
        if (auto held = emitter.lock()) held->emit(std::move(sample));
    };
    boost::asio::post(services_.main, std::move(emit));
}

// This is a plain function that returns one of two coroutines, so the gates are tested when it is
// called and not when the result is awaited. The coroutine gets its own emitter and executor and
// never uses the monitor.
runtime::Async<void> CrashReportMonitor::flush(double timeoutSeconds) {
    // The negated comparison is there for NaN: NaN > 0 is false, so NaN is turned away together
    // with 0 and -1. Infinity passes that test and is caught by isfinite. All of these complete
    // without asking the emitter.
    if (!isStarted() || isIsolated() || !(timeoutSeconds > 0) || !std::isfinite(timeoutSeconds)) {
        return monitoringFlushNothing();
    }
    // Longer waits are cut to the maximum; shorter ones pass unchanged.
    return monitoringAwaitEmitterFlush(emitter_, services_.main, std::min(timeoutSeconds, maximumFlushSeconds));
}

// ---------------------------------------------------------------------------
// Counters and named events

ports::CrashReportAttributes CrashReportMonitor::withDefaultAttributes(ports::CrashReportAttributes attributes) const {
    // Assigning rather than inserting lets these four values win over a caller's entry with the
    // same key. A counter passed in with its own "platform" still goes out with the macOS one.
    attributes.insert_or_assign("surface", std::string(telemetry_names::surface));
    attributes.insert_or_assign("platform", std::string(rawValue(MonitoringPlatform::macOS)));
    attributes.insert_or_assign("app_version", version_);
    attributes.insert_or_assign("app_build", build_);
    return attributes;
}

bool CrashReportMonitor::enqueueCounter(std::string_view name, const ports::CrashReportAttributes& attributes,
                                        std::uint64_t value) {
    // The request is validated as a whole, so a name or attribute set that is not accepted yields
    // false and nothing is queued. The caller is expected to have tested the gates already, as
    // none are tested here.
    auto request = CrashReportCounterRequest::make(name, attributes, value);
    if (!request) return false;
    return emitter_->enqueueCounter(std::move(request->name), request->value, std::move(request->attributes));
}

// The gate runs before the attributes are completed, and a refused counter is dropped without
// notice because the result is not passed on.
void CrashReportMonitor::incrementCounter(std::string_view name, ports::CrashReportAttributes attributes) {
    if (!isStarted() || !isClientEnabled() || isIsolated()) return;
    enqueueCounter(name, withDefaultAttributes(std::move(attributes)), 1);
}

bool CrashReportMonitor::recordEncryptionOperation(const CrashReportNorvalisEncryptionMetric& metric) {
    if (!isStarted() || !isClientEnabled() || isIsolated()) return false;
    // One request carries the whole count, so a metric with a count of 5 makes one counter entry
    // of value 5 and not five entries.
    return enqueueCounter(telemetry_names::encryptionOperation, withDefaultAttributes(metric.attributes()),
                          metric.count);
}

void CrashReportMonitor::recordDeliveryFailure(const CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic,
                                               std::uint64_t count) {
    if (!isStarted() || !isClientEnabled() || isIsolated()) return;
    ports::CrashReportAttributes attributes;
    // The diagnostic's tags go in first and the defaults are applied over them, so a tag cannot
    // change the reported surface, platform, version or build.
    for (const auto& [key, value] : diagnostic.tags()) attributes.emplace(key, value);
    enqueueCounter(telemetry_names::deliveryFailure, withDefaultAttributes(std::move(attributes)), count);
}

bool CrashReportMonitor::recordAudioCleanup(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic& diagnostic) {
    if (!isStarted() || !isClientEnabled() || isIsolated()) return false;
    // A pass after a receipt is only news when something could not be cleaned.
    if (diagnostic.trigger() == "receipt" && !diagnostic.hasCleanupFailures()) return false;
    // Passes with a trigger other than "receipt" arrive here whether or not anything failed, so
    // successful cleanups are reported too.
    return emitter_->enqueueAudioCleanup(CrashReportAudioCleanupRequest{diagnostic, now()});
}

void CrashReportMonitor::recordNotificationPresented(CrashReportVelmoraNorvalisPresentation presentation,
                                                     CrashReportVelmoraNorvalisOperation operation) {
    // Finalization has its own notification; every other operation is reported as a failed update.
    const auto notification = operation == CrashReportVelmoraNorvalisOperation::finalization
                                  ? CrashReportVelmoraNorvalisNotification::finalizationFailed
                                  : CrashReportVelmoraNorvalisNotification::updateFailed;
    const CrashReportVelmoraNorvalisFailureDiagnostic diagnostic{
        failure_diagnostic::Notification{presentation, notification, MonitoringPlatform::macOS}};
    // The counter follows only a failure that was accepted, so a refused one is not counted. The
    // reverse is not guaranteed: with the client disabled the failure can be queued while
    // incrementCounter drops the count, because its gate is stricter.
    if (!captureFailure(CrashReportVelmoraNorvalisFailure::notification, MonitoringPlatform::macOS, diagnostic)) return;
    incrementCounter(telemetry_names::notificationPresented, {{"presentation", std::string(rawValue(presentation))},
                                                              {"operation", std::string(rawValue(operation))},
                                                              {"notification", std::string(rawValue(notification))}});
}

void CrashReportMonitor::recordUpdateDeferred() {
    const CrashReportVelmoraNorvalisFailureDiagnostic diagnostic{
        failure_diagnostic::UpdateHandoff{MonitoringPlatform::macOS}};
    // Same pairing as for notifications: the failure is offered first, and the counter is raised
    // only if it was accepted.
    if (!captureFailure(CrashReportVelmoraNorvalisFailure::updateHandoffRefused, MonitoringPlatform::macOS, diagnostic))
        return;
    incrementCounter(telemetry_names::updateDeferred,
                     {{"operation", std::string(rawValue(CrashReportVelmoraNorvalisOperation::update))},
                      {"outcome", std::string(rawValue(CrashReportVelmoraNorvalisUpdateOutcome::idlePendingWork))}});
}

void CrashReportMonitor::recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric metric) {
    // The metric's raw value is itself the counter name, so renaming an enumerator's raw value
    // renames the counter. The empty set still receives the default attributes.
    incrementCounter(rawValue(metric), {});
}

void CrashReportMonitor::recordExitReminder(VelmoraNorvalisExitReminderOutcome outcome,
                                            VelmoraNorvalisExitReminderWarning warning,
                                            const VelmoraNorvalisExitReminderTrigger& trigger) {
    ports::CrashReportAttributes attributes;
    // The trigger's entries go in before the outcome and warning, which then replace any entry
    // under the same key.
    for (const auto& [key, value] : trigger.dictionary()) attributes.emplace(key, value);
    attributes.insert_or_assign("outcome", std::string(rawValue(outcome)));
    attributes.insert_or_assign("warning", std::string(rawValue(warning)));
    incrementCounter(telemetry_names::exitReminder, std::move(attributes));
}

void CrashReportMonitor::recordReminderOutcome(const VelmoraNorvalisReminderEvent& event,
                                               VelmoraNorvalisReminderSource source) {
    ports::CrashReportAttributes attributes;
    for (const auto& [key, value] : event.outcomeAttributes()) attributes.emplace(key, value);
    // Assigned after the event's attributes, so the source given by the caller wins over one in
    // the event.
    attributes.insert_or_assign("source", std::string(rawValue(source)));
    incrementCounter(telemetry_names::reminderOutcome, std::move(attributes));
}

bool CrashReportMonitor::recordStoreBootstrapRecovery(MonitoringPlatform platform) {
    // The started flag is not tested, so a recovery can be recorded before start as long as the
    // client reports itself enabled.
    if (!isClientEnabled() || isIsolated()) return false;
    // The id is normalized and may come back empty. The version, the build and the id must all be
    // usable; if one is not, no event is sent, rather than one with a gap in its tags.
    auto installationID = normalizedInstallationID(currentInstallationID());
    if (!isValidVersionComponent(version_, 64) || !isValidVersionComponent(build_, 32) || !installationID) {
        return false;
    }
    ports::CrashReportEvent event;
    event.level = ports::CrashReportLevel::info;
    event.timestamp = now();
    event.message = ports::CrashReportMessage{
        recoveryEventName(CrashReportVelmoraNorvalisRecovery::sqliteBootstrap), std::nullopt, {}};
    event.tags = std::map<std::string, std::string>{{"surface", std::string(telemetry_names::surface)},
                                                    {"platform", std::string(rawValue(platform))},
                                                    {"app_version", version_},
                                                    {"app_build", build_},
                                                    {"installation_id", *installationID},
                                                    {"sessionId", processSessionID()}};
    // The event goes directly to the client without passing through the emitter's queue. True
    // therefore means it was handed over, not that it was delivered.
    services_.client->captureEvent(std::move(event));
    return true;
}

void CrashReportMonitor::recordNativeBootstrapStep(CrashReportVelmoraNorvalisSQLiteBootstrapStep step) {
    if (!isClientEnabled() || isIsolated()) return;
    using Step = CrashReportVelmoraNorvalisSQLiteBootstrapStep;
    // The breadcrumb name is the shared prefix followed by the step's raw value, so a new step
    // changes what the filter below has to accept.
    const std::string event = std::string(nativeBootstrapBreadcrumbPrefix) + std::string(rawValue(step));
    // A failed step is an error and a retry a warning; every remaining step is plain information.
    const LogLevel level = step == Step::failed     ? LogLevel::error
                           : step == Step::retrying ? LogLevel::warn
                                                    : LogLevel::info;
    // The generated name goes through the same filters as a caller's breadcrumb, under the
    // "shared" category, so a step whose name is not accepted there leaves no trace.
    if (!isReportableBreadcrumbEvent(event, "shared") || !isReportableStartupBlockedMetadata(event, {})) return;
    services_.client->addBreadcrumb(
        makeCrashReportBreadcrumb(CrashReportBreadcrumbRequest{"shared", level, event, {}, now()}));
}

// ---------------------------------------------------------------------------
// The process's monitor

namespace {

// Null until an install succeeds, and never set back to null afterwards. Atomic because entry
// points read it from any thread without a lock.
std::atomic<CrashReportMonitor*> installedMonitor{nullptr};

}  // namespace

namespace crash_report_monitoring {

bool install(CrashReportMonitoringServices services) {
    // Spares a second caller the cost of building a monitor. Two callers can still both see null
    // here, which is why the exchange below decides.
    if (installedMonitor.load() != nullptr) return false;
    // Lives as long as the process: entry points may run on any thread until
    // the very end.
    auto* monitor = new CrashReportMonitor(std::move(services));
    CrashReportMonitor* expected = nullptr;
    // If two threads each build a monitor, the exchange stores one pointer and fails for the other
    // thread, which deletes its own copy and returns false. That copy was never published, so no
    // entry point can be using it.
    if (!installedMonitor.compare_exchange_strong(expected, monitor)) {
        delete monitor;
        return false;
    }
    return true;
}

// A non-null result stays valid for the rest of the process, so callers may keep using the pointer
// after the load.
CrashReportMonitor* installed() noexcept { return installedMonitor.load(); }

void start(const std::optional<std::string>& endpoint, bool disabled) {
    if (auto* m = installed()) m->start(endpoint, disabled);
}

void setAuthenticatedUser(const std::optional<std::string>& identifier) {
    if (auto* m = installed()) {
        m->setAuthenticatedUser(identifier);
        return;
    }
    // With no monitor the id still reaches the process-wide user state, but no client is told
    // about it.
    auto user = telemetryUser(identifier);
    CrashReportAuthenticatedUserState::shared().setUserID(user ? user->userId : std::nullopt);
}

// Does not ask for a monitor, so the id is cleared from the shared state even before one is
// installed.
void clearAuthenticatedUser() { CrashReportAuthenticatedUserState::shared().setUserID(std::nullopt); }

bool captureFailure(CrashReportVelmoraNorvalisFailure failure, CrashReportVelmoraNorvalisPlatform platform,
                    const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
                    const CrashReportMonitor::AttachUserPredicate& attachUser) {
    auto* m = installed();
    // False covers both having no monitor and a refusal by the monitor; the caller cannot tell
    // them apart.
    return m != nullptr && m->captureFailure(failure, platform, diagnostic, attachUser);
}

void addBreadcrumb(std::string_view category, LogLevel level, std::string_view event, const LogMetadata& metadata) {
    if (auto* m = installed()) m->addBreadcrumb(category, level, event, metadata);
}

void reportMemoryHigh(TelemetryDate now, std::shared_ptr<ports::UserDefaults> defaults, bool disabled) {
    if (auto* m = installed()) m->reportMemoryHigh(now, std::move(defaults), disabled);
}

void recordOwnerReady() {
    if (auto* m = installed()) m->recordOwnerReady();
}

void recordRuntimeResourceSample(std::optional<std::uint64_t> residentBytes,
                                 std::optional<std::uint64_t> childResidentBytes,
                                 std::optional<std::int64_t> childProcessCount, std::optional<std::int64_t> threadCount,
                                 std::optional<std::int64_t> openFileDescriptorCount, bool recordingActive,
                                 bool disabled) {
    if (auto* m = installed()) {
        m->recordRuntimeResourceSample(residentBytes, childResidentBytes, childProcessCount, threadCount,
                                       openFileDescriptorCount, recordingActive, disabled);
    }
}

runtime::Async<void> flush(double timeoutSeconds) {
    if (auto* m = installed()) return m->flush(timeoutSeconds);
    // Awaiting the result is valid with or without a monitor, so shutdown code needs no check of
    // its own.
    return monitoringFlushNothing();
}

// nullopt here means that no monitor is installed; an installed one returns whatever its resolver
// produced.
std::optional<std::string> currentInstallationID() {
    if (auto* m = installed()) return m->currentInstallationID();
    return std::nullopt;
}

}  // namespace crash_report_monitoring

namespace velmora_norvalis_telemetry {

void incrementCounter(std::string_view name, ports::CrashReportAttributes attributes) {
    if (auto* m = crash_report_monitoring::installed()) m->incrementCounter(name, std::move(attributes));
}

// Tests only that a monitor exists and has started. The client may still be disabled or the run
// isolated, so a record made after a true answer can be refused.
bool mayRecord() noexcept {
    const auto* m = crash_report_monitoring::installed();
    return m != nullptr && m->isStarted();
}

bool recordEncryptionOperation(const CrashReportNorvalisEncryptionMetric& metric) {
    auto* m = crash_report_monitoring::installed();
    return m != nullptr && m->recordEncryptionOperation(metric);
}

void recordDeliveryFailure(const CrashReportVelmoraNorvalisStreamDiagnostic& diagnostic, std::uint64_t count) {
    if (auto* m = crash_report_monitoring::installed()) m->recordDeliveryFailure(diagnostic, count);
}

bool recordAudioCleanup(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic& diagnostic) {
    auto* m = crash_report_monitoring::installed();
    return m != nullptr && m->recordAudioCleanup(diagnostic);
}

void recordNotificationPresented(CrashReportVelmoraNorvalisPresentation presentation,
                                 CrashReportVelmoraNorvalisOperation operation) {
    if (auto* m = crash_report_monitoring::installed()) m->recordNotificationPresented(presentation, operation);
}

void recordUpdateDeferred() {
    if (auto* m = crash_report_monitoring::installed()) m->recordUpdateDeferred();
}

void recordSilenceMetric(CrashReportVelmoraNorvalisSilenceMetric metric) {
    if (auto* m = crash_report_monitoring::installed()) m->recordSilenceMetric(metric);
}

void recordExitReminder(VelmoraNorvalisExitReminderOutcome outcome, VelmoraNorvalisExitReminderWarning warning,
                        const VelmoraNorvalisExitReminderTrigger& trigger) {
    if (auto* m = crash_report_monitoring::installed()) m->recordExitReminder(outcome, warning, trigger);
}

void recordReminderOutcome(const VelmoraNorvalisReminderEvent& event, VelmoraNorvalisReminderSource source) {
    if (auto* m = crash_report_monitoring::installed()) m->recordReminderOutcome(event, source);
}

// Needs an installed monitor but not a started one, unlike the other records in this group that
// return a bool.
bool recordStoreBootstrapRecovery(CrashReportVelmoraNorvalisPlatform platform) {
    auto* m = crash_report_monitoring::installed();
    return m != nullptr && m->recordStoreBootstrapRecovery(platform);
}

// Also usable between install and start, since the monitor does not test its started flag for
// bootstrap steps.
void recordNativeBootstrapStep(CrashReportVelmoraNorvalisSQLiteBootstrapStep step) {
    if (auto* m = crash_report_monitoring::installed()) m->recordNativeBootstrapStep(step);
}

}  // namespace velmora_norvalis_telemetry

}  // namespace norvalis::app::observability
