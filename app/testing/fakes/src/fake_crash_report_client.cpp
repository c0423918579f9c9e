/*
 * Keeps in memory what a crash report client is given, so that tests can read it back. The first
 * start fixes the options and the opening scope. Events, breadcrumbs and metrics then take the
 * same path: ask isEnabled, copy the hook out under the lock, run it unlocked, and store what it
 * returns. One mutex guards all state and is not recursive, which is why isEnabled is asked before
 * locking.
 */
#include "norvalis/app/fakes/fake_crash_report_client.hpp"

#include <cstdio>

namespace norvalis::app::fakes {

using namespace ports;

void FakeCrashReportClient::start(CrashReportOptions options) {
    CrashReportScope initial;
    // The hook runs before the lock is taken, so it may call the client. It runs on each start,
    // even one whose result is then dropped.
    if (options.hooks.initialScope) initial = options.hooks.initialScope(std::move(initial));
    std::lock_guard lock(mutex_);
    ++starts_;
    if (options_) return;  // a second start changes nothing
    scope_ = std::move(initial);
    options_ = std::move(options);
}

bool FakeCrashReportClient::isEnabled() const {
    std::lock_guard lock(mutex_);
    // An answer forced by setEnabled wins over the options and over close.
    if (enabled_) return *enabled_;
    return options_ && !closed_ && options_->dsn && !options_->dsn->empty();
}

void FakeCrashReportClient::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void FakeCrashReportClient::configureScope(const std::function<void(CrashReportScope&)>& change) {
    std::lock_guard lock(mutex_);
    // Runs with the mutex held, so `change` must work on the scope it is given and not call the
    // client.
    change(scope_);
}

void FakeCrashReportClient::setUser(std::optional<CrashReportUser> user) {
    std::lock_guard lock(mutex_);
    scope_.user = std::move(user);
}

std::string FakeCrashReportClient::captureEvent(CrashReportEvent event,
                                                const std::function<void(CrashReportScope&)>& scope) {
    if (!isEnabled()) return {};
    CrashReportScope applied;
    std::function<std::optional<CrashReportEvent>(CrashReportEvent)> hook;
    {
        std::lock_guard lock(mutex_);
        // A copy, so what the caller's `scope` function changes applies to this event alone and
        // leaves the stored scope as it was.
        applied = scope_;
        hook = options_->hooks.beforeSend;
        if (event.eventId.empty()) {
            // Room for 32 hex digits and the closing zero. Number 10 becomes 31 zeros followed by
            // "a". Events that bring their own id use up no number.
            char text[33];
            std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(nextEventNumber_++));
            event.eventId = text;
        }
    }
    // The caller's changes come before the merge, otherwise they would not reach the event.
    if (scope) scope(applied);
    applyCrashReportScope(event, applied);
    // Saved before the event is moved into the hook. It is returned even when the hook drops the
    // event, so an id alone does not prove that the event is in `events_`.
    const std::string id = event.eventId;
    std::optional<CrashReportEvent> kept = hook ? hook(std::move(event)) : std::optional(std::move(event));
    if (kept) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(*kept));
    }
    return id;
}

void FakeCrashReportClient::addBreadcrumb(CrashReportBreadcrumb breadcrumb) {
    if (!isEnabled()) return;
    std::function<std::optional<CrashReportBreadcrumb>(CrashReportBreadcrumb)> hook;
    std::size_t limit = 0;
    {
        std::lock_guard lock(mutex_);
        // Hook and limit are copied together so that the hook can run without the lock.
        hook = options_->hooks.beforeBreadcrumb;
        limit = options_->maxBreadcrumbs;
    }
    std::optional<CrashReportBreadcrumb> kept =
        hook ? hook(std::move(breadcrumb)) : std::optional(std::move(breadcrumb));
    if (!kept) return;
    std::lock_guard lock(mutex_);
    // Breadcrumbs live in the stored scope, so later captureEvent calls copy them along with it.
    pushCrashReportBreadcrumb(scope_.breadcrumbs, std::move(*kept), limit);
}

void FakeCrashReportClient::startSession() {
    if (!isEnabled()) return;
    std::lock_guard lock(mutex_);
    sessions_.push_back(CrashReportSessionStatus::ok);
}

void FakeCrashReportClient::endSession() {
    if (!isEnabled()) return;
    std::lock_guard lock(mutex_);
    // Appends a second entry and leaves the earlier one alone: one start and one end give `ok`,
    // `exited`. An end without a start is recorded too.
    sessions_.push_back(CrashReportSessionStatus::exited);
}

void FakeCrashReportClient::recordMetric(CrashReportMetric metric) {
    if (!isEnabled()) return;
    std::function<std::optional<CrashReportMetric>(CrashReportMetric)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = options_->hooks.beforeSendMetric;
        // try_emplace only fills gaps, so an attribute set by the caller keeps its value. This
        // happens before the hook, which therefore sees the defaults and can change them.
        metric.attributes.try_emplace("velmora.sdk.name", std::string("velmora-norvalis.fake"));
        if (options_->environment) metric.attributes.try_emplace("velmora.environment", *options_->environment);
        if (options_->releaseName) metric.attributes.try_emplace("velmora.release", *options_->releaseName);
        if (scope_.user && scope_.user->userId) metric.attributes.try_emplace("user.id", *scope_.user->userId);
    }
    std::optional<CrashReportMetric> kept = hook ? hook(std::move(metric)) : std::optional(std::move(metric));
    if (!kept) return;
    std::lock_guard lock(mutex_);
    metrics_.push_back(std::move(*kept));
}

void FakeCrashReportClient::count(std::string name, std::uint64_t value, std::optional<CrashReportMetricUnit> unit,
                                  CrashReportAttributes attributes) {
    // Goes through recordMetric, so the enabled check, the default attributes and the hook apply
    // here as well.
    recordMetric({std::chrono::system_clock::now(), std::move(name), std::nullopt, std::nullopt,
                  CrashReportCounterValue{value}, unit, std::move(attributes)});
}

void FakeCrashReportClient::gauge(std::string name, double value, std::optional<CrashReportMetricUnit> unit,
                                  CrashReportAttributes attributes) {
    recordMetric({std::chrono::system_clock::now(), std::move(name), std::nullopt, std::nullopt,
                  CrashReportGaugeValue{value}, unit, std::move(attributes)});
}

bool FakeCrashReportClient::flush(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    // Recorded whether or not the client is enabled, and answered at once without waiting for the
    // timeout.
    flushes_.push_back(timeout);
    return flushAnswer_;
}

std::optional<std::string> FakeCrashReportClient::installationId() const {
    std::lock_guard lock(mutex_);
    // There is an id from the first start on, and closing does not take it away.
    if (!options_) return std::nullopt;
    return std::string(kInstallationId);
}

void FakeCrashReportClient::setEnabled(std::optional<bool> enabled) {
    std::lock_guard lock(mutex_);
    // nullopt removes the forced answer and returns to the one worked out from the options.
    enabled_ = enabled;
}

void FakeCrashReportClient::setFlushAnswer(bool answer) {
    std::lock_guard lock(mutex_);
    flushAnswer_ = answer;
}

std::optional<CrashReportOptions> FakeCrashReportClient::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

std::size_t FakeCrashReportClient::startCount() const {
    // Includes repeated starts that changed nothing.
    std::lock_guard lock(mutex_);
    return starts_;
}

CrashReportScope FakeCrashReportClient::scope() const {
    std::lock_guard lock(mutex_);
    return scope_;
}

std::vector<CrashReportEvent> FakeCrashReportClient::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CrashReportMetric> FakeCrashReportClient::metrics() const {
    std::lock_guard lock(mutex_);
    return metrics_;
}

std::vector<CrashReportSessionStatus> FakeCrashReportClient::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::vector<std::chrono::milliseconds> FakeCrashReportClient::flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
}

}  // namespace norvalis::app::fakes
