/*
 * Lets callers that ask with the same key share one running probe, and offers small conversions
 * for times and headless phases. A caller brings its own waiter, which either joins the current
 * flight or starts a new one; the probe's completion then resolves the waiters of that flight. At
 * most one flight exists, and a request with a different key replaces it and gives its waiters
 * nullopt. The actor-side methods take a flight out of flight_ before they resolve its waiters.
 */
#include "norvalis/app/settings/note_detail_scope_probe.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include "norvalis/app/support/random_uuid.hpp"

namespace norvalis::app::settings {

using support::rawValue;

namespace {

// The running seed takes part in each step, so order matters: swapping the two strings of a key
// generally changes its hash.
void mix(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::size_t VelmoraNorvalisNoteDetailScopeProbeKeyHash::operator()(
    const VelmoraNorvalisNoteDetailScopeProbeKey& key) const noexcept {
    std::size_t seed = 0;
    mix(seed, std::hash<std::uint64_t>{}(key.lifecycleGeneration));
    mix(seed, std::hash<std::uint64_t>{}(key.widgetGeneration));
    mix(seed, std::hash<std::string>{}(key.scopeFingerprint));
    mix(seed, std::hash<std::string>{}(key.scopeRevision));
    return seed;
}

runtime::Async<std::optional<VelmoraNorvalisNoteDetailScopeProbeResult>>
VelmoraNorvalisNoteDetailScopeProbeFlight::probe(Key key) {
    // Each call has its own waiter, so cancelling one caller resolves that caller alone and the
    // shared probe goes on for the others.
    auto waiter = std::make_shared<const Waiter>();
    auto self = shared_from_this();
    // The handler resolves this caller at once, on the cancelling thread, and
    // runs at once when the task is cancelled already.
    auto onCancel = [waiter] { waiter->resolve(std::nullopt); };
    co_return co_await runtime::withCancellationHandler(joinAndWait(std::move(self), waiter, std::move(key)),
                                                        std::move(onCancel));
}

// Receives the flight object as a shared pointer held in the coroutine frame, which keeps it alive
// while the caller waits.
runtime::Async<std::optional<VelmoraNorvalisNoteDetailScopeProbeResult>>
VelmoraNorvalisNoteDetailScopeProbeFlight::joinAndWait(std::shared_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> self,
                                                       std::shared_ptr<const Waiter> waiter, Key key) {
    // A fresh random ID per call keeps two waiters of one flight from colliding in the map.
    std::string callerID = support::randomUUIDText();
    co_await self->isolated(&VelmoraNorvalisNoteDetailScopeProbeFlight::joinOnActor, std::move(callerID), waiter,
                            std::move(key));
    co_return co_await waiter->value();
}

void VelmoraNorvalisNoteDetailScopeProbeFlight::joinOnActor(std::string callerID, std::shared_ptr<const Waiter> waiter,
                                                            Key key) {
    if (waiter->isResolved()) return;  // cancelled before it got here
    if (flight_ && flight_->key == key) {
        flight_->waiters.emplace(std::move(callerID), std::move(waiter));
        return;
    }
    if (flight_) {
        // The old flight is removed before it is cancelled and resolved, so code that runs in
        // response does not find it as the current one.
        Flight superseded = std::move(*flight_);
        flight_.reset();
        if (superseded.task) superseded.task->cancel();
        endFlight(std::move(superseded), std::nullopt);
    }
    std::string flightID = support::randomUUIDText();
    Flight started{flightID, key, std::nullopt, {}};
    started.waiters.emplace(std::move(callerID), std::move(waiter));
    flight_.emplace(std::move(started));
    // The flight is in place before its probe starts: a probe that answers
    // without suspending completes the flight before the spawn returns.
    std::weak_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> weak = shared_from_this();
    auto task = runtime::spawnDetached(pool_, runProbe(std::move(weak), probe_, flightID, std::move(key)));
    // If the probe has already completed, flight_ is empty or holds another ID. The handle is then
    // dropped instead of being attached to the wrong flight.
    if (flight_ && flight_->id == flightID) flight_->task.emplace(std::move(task));
}

// Holds a weak pointer while the probe runs, so the detached task does not prolong the owner's
// life. If the owner is gone by then, the result is discarded.
runtime::Async<void> VelmoraNorvalisNoteDetailScopeProbeFlight::runProbe(
    std::weak_ptr<VelmoraNorvalisNoteDetailScopeProbeFlight> flight, Probe probe, std::string flightID, Key key) {
    Result result = co_await probe();
    if (auto self = flight.lock()) {
        co_await self->isolated(&VelmoraNorvalisNoteDetailScopeProbeFlight::complete, std::move(flightID),
                                std::move(key), std::move(result));
    }
}

void VelmoraNorvalisNoteDetailScopeProbeFlight::complete(std::string flightID, Key key, Result result) {
    // Drops late results. When flight A was replaced by B, A's answer arrives with A's ID and must
    // not resolve B's waiters. The key alone would not do, as B may be followed by a new flight
    // with A's key.
    if (!flight_ || flight_->id != flightID || flight_->key != key) return;
    Flight finished = std::move(*flight_);
    flight_.reset();
    endFlight(std::move(finished), result);
}

runtime::Async<void> VelmoraNorvalisNoteDetailScopeProbeFlight::cancelAll() {
    return isolated(&VelmoraNorvalisNoteDetailScopeProbeFlight::cancelAllOnActor);
}

// Waiters receive nullopt, and the next caller starts a fresh flight.
void VelmoraNorvalisNoteDetailScopeProbeFlight::cancelAllOnActor() {
    if (!flight_) return;
    Flight cancelled = std::move(*flight_);
    flight_.reset();
    if (cancelled.task) cancelled.task->cancel();
    endFlight(std::move(cancelled), std::nullopt);
}

// A waiter whose caller was cancelled is still in the map, so resolve has to accept a second call.
void VelmoraNorvalisNoteDetailScopeProbeFlight::endFlight(Flight flight, const std::optional<Result>& value) {
    for (const auto& [callerID, waiter] : flight.waiters) waiter->resolve(value);
}

// Rounds down to whole milliseconds: 0.0019 seconds is 1.9 and gives 1. Negative, infinite and NaN
// inputs give 0. The upper limit is 2 to the power 63, the first double beyond the int64 range,
// and casting it or more would be undefined behaviour.
std::int64_t unixMillisFromSeconds(double secondsSince1970) {
    const double milliseconds = secondsSince1970 * 1000.0;
    if (!std::isfinite(milliseconds) || milliseconds < 0.0 || milliseconds >= 9223372036854775808.0) return 0;
    return static_cast<std::int64_t>(std::floor(milliseconds));
}

std::int64_t currentUnixMillis() {
    const std::chrono::duration<double> seconds = std::chrono::system_clock::now().time_since_epoch();
    return unixMillisFromSeconds(seconds.count());
}

// A task that binds no value reads nullopt.
const runtime::TaskLocal<std::optional<std::string>> headlessShutdownTaskID{std::nullopt};

// A running sync is reported as "started". Idle, notImplemented and unknown share "unavailable"
// with values outside the enum.
std::string_view headlessSyncPhase(recording_contract::RecordingHeadlessSyncStatus status) {
    using S = recording_contract::RecordingHeadlessSyncStatus;
    switch (status) {
        case S::disabled: return "disabled";
        case S::needsSignIn: return "needs-sign-in";
        case S::needsAttention: return "needs-attention";
        case S::syncing: return "started";
        case S::queued: return "queued";
        case S::completed: return "completed";
        case S::idle:
        case S::notImplemented:
        case S::unknown: break;
    }
    return "unavailable";
}

std::string_view headlessWidgetPhase(VelmoraNorvalisWidgetSnapshotState state) { return rawValue(state); }

}  // namespace norvalis::app::settings
