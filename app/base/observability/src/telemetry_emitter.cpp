/*
 * Queues telemetry requests from callers on different threads and hands them one at a time to a
 * set of sink functions on a utility executor. An accepted request either starts a drain or joins
 * the queue of the running drain, which works in arrival order until the queue is empty. One mutex
 * guards the queue, its per-kind counts and the running flag, but is released while a sink runs. A
 * flush takes the same queue, so it follows the work accepted before it, with a timer racing it on
 * the main executor. The second half builds the default sinks, which turn requests into
 * crash-report events, breadcrumbs, counters and sessions on a client.
 */
#include "norvalis/app/observability/telemetry_emitter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "norvalis/app/observability/telemetry_events.hpp"
#include "norvalis/app/observability/telemetry_filters.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::observability {

using support::rawValue;

namespace {

// Bundles the three counter arguments into one value, so that a counter can wait in the same queue
// as the request types.
struct EmitterCounterWork {
    std::string name;
    std::uint64_t value;
    CrashReportCounterAttributes attributes;
};

// Holds a point in time and not a duration, so the time spent waiting behind other work is taken
// off the flush budget.
struct EmitterFlushWork {
    double deadline;  // seconds of monotonic up-time
    std::function<void()> completion;
};

using EmitterWork = std::variant<CrashReportFailureRequest, EmitterCounterWork, CrashReportAudioCleanupRequest,
                                 CrashReportOwnerReadyRequest, CrashReportBreadcrumbRequest,
                                 CrashReportMemoryHighRequest, EmitterFlushWork>;

// Reads the steady clock, so changes to the wall clock can't stretch or shorten a deadline. The
// epoch is arbitrary: values are only good for comparing with each other within this process.
double uptimeSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rebuilds each value from the alternative it currently holds. A new alternative in the counter
// attributes must therefore be convertible to the client's value type, or this stops compiling.
ports::CrashReportAttributes emitterClientAttributes(const CrashReportCounterAttributes& attributes) {
    ports::CrashReportAttributes converted;
    for (const auto& [key, value] : attributes) {
        std::visit([&](const auto& held) { converted.emplace(key, held); }, value);
    }
    return converted;
}

}  // namespace

// Kept apart from the emitter and shared with the posted drain, so queued work can finish after
// the emitter is destroyed. It must be created through make_shared, because schedule calls
// shared_from_this.
struct CrashReportTelemetryEmitter::State : std::enable_shared_from_this<State> {
    State(CrashReportTelemetrySinks s, boost::asio::any_io_executor u, boost::asio::any_io_executor m)
        : sinks(std::move(s)), utility(std::move(u)), main(std::move(m)) {}

    // The sinks and both executors are const and are read without the mutex. Everything declared
    // after the mutex needs it held.
    const CrashReportTelemetrySinks sinks;
    const boost::asio::any_io_executor utility;
    const boost::asio::any_io_executor main;

    std::mutex lock;
    std::deque<EmitterWork> pending;
    // Shared budget for three kinds: failures, audio cleanups and memory-high requests. The counts
    // cover waiting items only, not the one being run. They are signed so that an unbalanced
    // decrement shows up as a negative value in the assertion.
    std::int64_t pendingFailures = 0;
    std::int64_t pendingCounters = 0;
    std::int64_t pendingOwnerReady = 0;
    std::int64_t pendingBreadcrumbs = 0;
    std::int64_t pendingMemoryHigh = 0;
    // True from the moment a drain is posted, even before it starts, until takeNext finds the
    // queue empty. This keeps a second drain from starting, so sinks of one emitter never overlap
    // even if the utility executor has several threads.
    bool running = false;

    // With `lock` held: whether a kind may wait behind the running drain.
    bool hasRoomFor(const EmitterWork& work) const {
        // Only the type of the work matters here, not its contents. Each limit is tested before
        // the item is added, so with a limit of N there can be N items waiting plus one running.
        return std::visit(
            [&]<class W>(const W&) {
                if constexpr (std::is_same_v<W, CrashReportFailureRequest> ||
                              std::is_same_v<W, CrashReportAudioCleanupRequest>) {
                    return pendingFailures < maximumPendingFailures;
                } else if constexpr (std::is_same_v<W, CrashReportMemoryHighRequest>) {
                    // Needs room in the shared failure budget and no other memory-high request
                    // waiting. One that is already running isn't counted, so a second may wait
                    // behind it.
                    return pendingFailures < maximumPendingFailures && pendingMemoryHigh == 0;
                } else if constexpr (std::is_same_v<W, EmitterCounterWork>) {
                    return pendingCounters < maximumPendingCounters;
                } else if constexpr (std::is_same_v<W, CrashReportOwnerReadyRequest>) {
                    return pendingOwnerReady == 0;
                } else if constexpr (std::is_same_v<W, CrashReportBreadcrumbRequest>) {
                    return pendingBreadcrumbs < maximumPendingBreadcrumbs;
                } else {
                    // Flush work ends up here. It is queued by enqueueFlush, which doesn't ask for
                    // room, so a full queue never turns a flush away.
                    return true;
                }
            },
            work);
    }

    // With `lock` held: counts an item into or out of `pending`.
    void count(const EmitterWork& work, std::int64_t delta) {
        // Must mirror hasRoomFor: a kind that is limited there has to be counted here, or its
        // limit would never take effect.
        std::visit(
            [&]<class W>(const W&) {
                if constexpr (std::is_same_v<W, CrashReportFailureRequest> ||
                              std::is_same_v<W, CrashReportAudioCleanupRequest>) {
                    pendingFailures += delta;
                } else if constexpr (std::is_same_v<W, CrashReportMemoryHighRequest>) {
                    // A memory-high request moves both counts together, both on entry and on exit,
                    // because it uses up failure budget as well as its own single slot.
                    pendingFailures += delta;
                    pendingMemoryHigh += delta;
                } else if constexpr (std::is_same_v<W, EmitterCounterWork>) {
                    pendingCounters += delta;
                } else if constexpr (std::is_same_v<W, CrashReportOwnerReadyRequest>) {
                    pendingOwnerReady += delta;
                } else if constexpr (std::is_same_v<W, CrashReportBreadcrumbRequest>) {
                    pendingBreadcrumbs += delta;
                }
            },
            work);
        assert(pendingFailures >= 0 && pendingCounters >= 0 && pendingOwnerReady >= 0 && pendingBreadcrumbs >= 0 &&
               pendingMemoryHigh >= 0);
    }

    // Returns false when the request is dropped, either for lack of a sink or for lack of room.
    // True means only that it was accepted: the sink runs later and may still decide to send
    // nothing.
    bool offer(EmitterWork work, bool hasSink) {
        if (!hasSink) return false;
        std::lock_guard guard(lock);
        // An item that finds the emitter idle goes straight to the new drain and never enters the
        // queue. It must not be counted, since takeNext decrements only for items it pops.
        if (running) {
            if (!hasRoomFor(work)) return false;
            count(work, +1);
        }
        schedule(std::move(work));
        return true;
    }

    // With `lock` held.
    void schedule(EmitterWork work) {
        if (running) {
            pending.push_back(std::move(work));
            return;
        }
        running = true;
        // Posting, unlike dispatching, never runs the drain inside this call. That matters because
        // the caller holds the mutex, which the drain locks again in takeNext. The captured
        // pointer keeps the state alive until the drain ends.
        boost::asio::post(
            utility, [self = shared_from_this(), first = std::move(work)]() mutable { self->drain(std::move(first)); });
    }

    // With `lock` held.
    std::optional<EmitterWork> takeNext() {
        if (pending.empty()) {
            // Cleared under the same lock as the emptiness check. Otherwise a request could be
            // queued between the two steps, behind a drain that is about to exit, and stay there
            // until other work arrived.
            running = false;
            return std::nullopt;
        }
        EmitterWork next = std::move(pending.front());
        pending.pop_front();
        // The work was moved out of the queue but still has its type, which is all that count
        // looks at.
        count(next, -1);
        return next;
    }

    // Runs the first item, then keeps taking the next one until none is left. Work that arrives
    // meanwhile is picked up by this same loop.
    void drain(EmitterWork work) {
        for (;;) {
            run(work);
            std::optional<EmitterWork> next;
            {
                // The lock covers only the removal of the next item. A slow sink therefore doesn't
                // block callers that are enqueueing, and a sink may itself enqueue without
                // deadlock.
                std::lock_guard guard(lock);
                next = takeNext();
            }
            if (!next) return;
            work = std::move(*next);
        }
    }

    void run(const EmitterWork& work) {
        // Runs without the lock, on the utility executor. The optional sinks are tested again
        // here, although offer already refuses work for a missing one.
        std::visit(
            [&]<class W>(const W& item) {
                if constexpr (std::is_same_v<W, CrashReportFailureRequest>) {
                    sinks.capture(item);
                } else if constexpr (std::is_same_v<W, EmitterCounterWork>) {
                    sinks.counter(item.name, item.value, item.attributes);
                } else if constexpr (std::is_same_v<W, CrashReportAudioCleanupRequest>) {
                    if (sinks.audioCleanup) sinks.audioCleanup(item);
                } else if constexpr (std::is_same_v<W, CrashReportOwnerReadyRequest>) {
                    if (sinks.ownerReady) sinks.ownerReady(item);
                } else if constexpr (std::is_same_v<W, CrashReportBreadcrumbRequest>) {
                    if (sinks.breadcrumb) sinks.breadcrumb(item);
                } else if constexpr (std::is_same_v<W, CrashReportMemoryHighRequest>) {
                    if (sinks.memoryHigh) sinks.memoryHigh(item);
                } else {
                    // Only what is left of the budget goes to the sink. With a timeout of 2
                    // seconds and 1.5 seconds spent in the queue, the sink gets about 0.5. Once
                    // the deadline has passed the sink is skipped, but the completion still runs.
                    const double remaining = item.deadline - uptimeSeconds();
                    if (remaining > 0) sinks.flush(remaining);
                    item.completion();
                }
            },
            work);
    }

    // With `lock` held.
    void enqueueFlush(double deadline, std::function<void()> completion) {
        if (!pending.empty()) {
            if (auto* last = std::get_if<EmitterFlushWork>(&pending.back())) {
                if (deadline > last->deadline) last->deadline = deadline;
                return;
            }
        }
        schedule(EmitterFlushWork{deadline, std::move(completion)});
    }
};

CrashReportTelemetryEmitter::CrashReportTelemetryEmitter(CrashReportTelemetrySinks sinks,
                                                         boost::asio::any_io_executor utility,
                                                         boost::asio::any_io_executor main)
    : state_(std::make_shared<State>(std::move(sinks), std::move(utility), std::move(main))) {
    // These three sinks are mandatory because run calls them without a test. The other four may be
    // empty, and their enqueue methods then return false.
    assert(state_->sinks.capture && state_->sinks.counter && state_->sinks.flush);
}

// Releases only the emitter's own reference. It neither waits for a running drain nor cancels it.
CrashReportTelemetryEmitter::~CrashReportTelemetryEmitter() = default;

bool CrashReportTelemetryEmitter::enqueueCapture(CrashReportFailureRequest request) {
    // The capture sink is mandatory, so a capture can be refused only when the failure budget is
    // used up.
    return state_->offer(std::move(request), true);
}

bool CrashReportTelemetryEmitter::enqueueCounter(std::string name, std::uint64_t value,
                                                 CrashReportCounterAttributes attributes) {
    return state_->offer(EmitterCounterWork{std::move(name), value, std::move(attributes)}, true);
}

bool CrashReportTelemetryEmitter::enqueueAudioCleanup(CrashReportAudioCleanupRequest request) {
    // Whether the sink exists is decided before the lock is taken, so without one the request is
    // dropped at no further cost.
    return state_->offer(std::move(request), static_cast<bool>(state_->sinks.audioCleanup));
}

bool CrashReportTelemetryEmitter::enqueueMemoryHigh(CrashReportMemoryHighRequest request) {
    return state_->offer(std::move(request), static_cast<bool>(state_->sinks.memoryHigh));
}

bool CrashReportTelemetryEmitter::enqueueOwnerReady(CrashReportOwnerReadyRequest request) {
    return state_->offer(std::move(request), static_cast<bool>(state_->sinks.ownerReady));
}

bool CrashReportTelemetryEmitter::enqueueBreadcrumb(CrashReportBreadcrumbRequest request) {
    return state_->offer(std::move(request), static_cast<bool>(state_->sinks.breadcrumb));
}

void CrashReportTelemetryEmitter::flush(double timeoutSeconds, std::function<void()> resumed) {
    // Fixed on entry, before any queueing, so that the drain and the timer measure from the same
    // moment.
    const double deadline = uptimeSeconds() + timeoutSeconds;
    // Touched only on the main executor: the first of the drain and the timer
    // resumes the caller.
    auto done = std::make_shared<bool>(false);
    // The timer and the drain each hold a copy of the resume function. Sharing the callback and
    // the flag lets both copies act on one caller.
    auto shared = std::make_shared<std::function<void()>>(std::move(resumed));
    auto resume = [done, shared, main = state_->main] {
        // Both sides only post to the main executor, so the flag needs no lock as long as that
        // executor runs one handler at a time. Whichever comes second finds the flag set and does
        // nothing.
        boost::asio::post(main, [done, shared] {
            if (*done) return;
            *done = true;
            (*shared)();
        });
    };

    // Not a positive number: at once. Beyond what the timer can hold (or
    // infinite): the drain alone resumes the caller.
    constexpr double longestTimer = 365.0 * 24 * 3600;
    // The comparison is negated on purpose: NaN fails every comparison, so it lands in this branch
    // together with very long timeouts and never reaches the duration conversion below.
    if (!(timeoutSeconds < longestTimer)) {
        if (std::isnan(timeoutSeconds)) resume();
    } else {
        // On the main executor: a utility thread may be the one the drain
        // blocks, and the caller is resumed on the main executor anyway.
        auto timer = std::make_shared<boost::asio::steady_timer>(state_->main);
        // A negative timeout becomes a wait of zero. For -5 the timer fires at once, and the
        // deadline already lies in the past, so the drain will skip the flush sink.
        const auto wait = std::chrono::duration<double>(std::max(timeoutSeconds, 0.0));
        timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
        // The handler holds the timer it belongs to, since nothing else keeps it alive once this
        // method returns. The error code is ignored, so a cancelled wait resumes the caller too.
        timer->async_wait([timer, resume](const boost::system::error_code&) { resume(); });
    }

    std::lock_guard guard(state_->lock);
    state_->enqueueFlush(deadline, resume);
}

// ---------------------------------------------------------------------------
// Counter requests

std::optional<CrashReportCounterRequest> CrashReportCounterRequest::make(std::string_view name,
                                                                         const ports::CrashReportAttributes& attributes,
                                                                         std::uint64_t value) {
    const ports::CrashReportMetricValue metricValue = ports::CrashReportCounterValue{value};
    const auto macOS = CrashReportVelmoraNorvalisPlatform::macOS;
    // Tried in this order, and the first match wins. The request is built from what the recognizer
    // returns, not from the arguments. A name that none of them accepts gives an empty result.
    for (auto recognizer :
         {recognizeInteractionCounter, recognizeDeliveryFailureCounter, recognizeEncryptionOperationCounter}) {
        if (auto result = recognizer(macOS, name, metricValue, std::nullopt, attributes)) {
            return CrashReportCounterRequest{std::move(result->name), result->value, std::move(result->attributes)};
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Default sinks

void sendFailureEvent(ports::CrashReportClient& client, const CrashReportTelemetryIdentity& identity,
                      ports::UserDefaults& standardDefaults, const CrashReportFailureRequest& request) {
    const std::string installationID = resolveInstallationID(client.installationId(), standardDefaults);
    const auto& diagnostic = request.diagnostic;
    std::optional<std::string> nativeVersion;
    // The native version is passed on for this one kind of diagnostic. For others it stays empty.
    if (diagnostic && std::holds_alternative<failure_diagnostic::UploadOutboxRecovery>(diagnostic->value)) {
        nativeVersion = identity.nativeVersion;
    }
    auto content = makeFailureEventContent(request.platform, identity.version, identity.build, installationID,
                                           request.failure, diagnostic, nativeVersion);
    // Without content nothing at all is sent: no breadcrumb and no event.
    if (!content) return;

    const bool warning = request.failure == CrashReportVelmoraNorvalisFailure::notification;
    ports::CrashReportEvent event;
    event.level = warning ? ports::CrashReportLevel::warning : ports::CrashReportLevel::error;
    event.timestamp = request.timestamp;
    event.message = ports::CrashReportMessage{content->message, std::nullopt, {}};
    event.tags = content->tags;
    if (diagnostic) {
        // Only stream diagnostics attach contexts. The numeric measurements are always included
        // for them, the recording context only when it has entries.
        if (const auto* stream = std::get_if<failure_diagnostic::Stream>(&diagnostic->value)) {
            std::map<std::string, ports::CrashReportValue> contexts{
                {"record_stream", numericContext(stream->diagnostic.measurements())}};
            if (auto context = stream->diagnostic.contextDictionary(); !context.empty()) {
                contexts.emplace("upload_recording", ports::CrashReportValue(context));
            }
            event.contexts = std::move(contexts);
        }
    }

    std::string breadcrumbName = "velmora-norvalis-error:" + std::string(rawValue(request.failure));
    // Done before the two checks below, so they see the hyphenated form: a raw value of a_b is
    // checked and recorded as a-b.
    std::ranges::replace(breadcrumbName, '_', '-');
    const LogMetadata metadata = diagnostic ? diagnostic->breadcrumbMetadata() : LogMetadata{};
    if (isReportableBreadcrumbEvent(breadcrumbName, "shared") &&
        isReportableStartupBlockedMetadata(breadcrumbName, metadata)) {
        CrashReportBreadcrumbRequest breadcrumbRequest{"shared", warning ? LogLevel::warn : LogLevel::error,
                                                       breadcrumbName, sanitizedCrashReportMetadata(metadata, true),
                                                       std::chrono::system_clock::now()};
        auto breadcrumb = makeCrashReportBreadcrumb(breadcrumbRequest);
        // Replaces the time set while building the request, so that the breadcrumb carries the
        // moment of the failure, like the event, and not the moment the queue got to it.
        breadcrumb.timestamp = request.timestamp;
        client.addBreadcrumb(std::move(breadcrumb));
    }

    auto user = telemetryUser(request.userID);
    // The callback refers to a local variable, so it has to run before this function returns.
    client.captureEvent(std::move(event), [&user](ports::CrashReportScope& scope) { scope.setUser(user); });
}

// Compares the stored day text with that of the request and skips the report when they are equal.
// The check and the later write aren't atomic: they rely on the drain running one sink at a time.
void sendMemoryHighOncePerDay(ports::CrashReportClient& client, const CrashReportTelemetryIdentity& identity,
                              const std::shared_ptr<ports::UserDefaults>& standardDefaults,
                              const CrashReportMemoryHighRequest& request) {
    ports::UserDefaults* store = request.defaults ? request.defaults.get() : standardDefaults.get();
    if (store == nullptr) return;
    const std::string day = crash_report_monitoring::utcDayText(request.now);
    auto stored = store->string(request.defaultsKey);
    // The legacy key is only a fallback for reading. New values go to the current key, which then
    // takes precedence.
    if (!stored) stored = store->string(request.legacyDefaultsKey);
    if (stored == day) return;
    // The installation ID still comes from the standard defaults, even when the request brings its
    // own store for the day marker.
    sendFailureEvent(client, identity, *standardDefaults, request.failure);
    // Written after the send, and also when no event content could be made, so the day counts as
    // used either way.
    store->setValue(request.defaultsKey, day);
}

CrashReportTelemetrySinks makeDefaultTelemetrySinks(std::shared_ptr<ports::CrashReportClient> client,
                                                    CrashReportTelemetryIdentity identity,
                                                    std::shared_ptr<ports::UserDefaults> standardDefaults) {
    assert(client && standardDefaults);
    // One immutable copy of the identity is shared by the sinks that need it. The sinks also hold
    // shared ownership of the client, so it lives as long as they do.
    auto shared = std::make_shared<const CrashReportTelemetryIdentity>(std::move(identity));
    CrashReportTelemetrySinks sinks;
    sinks.capture = [client, shared, standardDefaults](const CrashReportFailureRequest& request) {
        sendFailureEvent(*client, *shared, *standardDefaults, request);
    };
    sinks.counter = [client](const std::string& name, std::uint64_t value,
                             const CrashReportCounterAttributes& attributes) {
        client->count(name, value, std::nullopt, emitterClientAttributes(attributes));
    };
    sinks.audioCleanup = [client, shared](const CrashReportAudioCleanupRequest& request) {
        // One request can produce several events. They all get the request's timestamp, and the
        // user is explicitly cleared on each one.
        for (auto& event : makeAudioCleanupEvents(request.diagnostic.trigger(), request.diagnostic.counts(),
                                                  shared->nativeVersion, shared->build)) {
            event.timestamp = request.timestamp;
            client->captureEvent(std::move(event), [](ports::CrashReportScope& scope) { scope.setUser(std::nullopt); });
        }
    };
    sinks.ownerReady = [client, shared, standardDefaults](const CrashReportOwnerReadyRequest& request) {
        auto content =
            makeOwnerReadyEventContent(CrashReportVelmoraNorvalisPlatform::macOS, shared->nativeVersion, shared->build,
                                       resolveInstallationID(client->installationId(), *standardDefaults));
        // Tested before the session starts, so a request without content doesn't leave a session
        // behind with no event.
        if (!content) return;
        client->startSession();
        ports::CrashReportEvent event;
        event.level = ports::CrashReportLevel::info;
        event.timestamp = request.timestamp;
        event.message = ports::CrashReportMessage{content->message, std::nullopt, {}};
        event.tags = content->tags;
        auto user = telemetryUser(request.userID);
        client->captureEvent(std::move(event), [&user](ports::CrashReportScope& scope) { scope.setUser(user); });
    };
    sinks.breadcrumb = [client](const CrashReportBreadcrumbRequest& request) {
        client->addBreadcrumb(makeCrashReportBreadcrumb(request));
    };
    sinks.memoryHigh = [client, shared, standardDefaults](const CrashReportMemoryHighRequest& request) {
        sendMemoryHighOncePerDay(*client, *shared, standardDefaults, request);
    };
    sinks.flush = [client](double seconds) {
        client->flush(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
    };
    return sinks;
}

}  // namespace norvalis::app::observability
