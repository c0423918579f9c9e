#pragma once

// The hosted calendar refresher: one per opened engine. It keeps the
// signed-in account's hosted calendar events and three policy switches of
// the hosted settings in an in-memory snapshot, refreshed by a background
// thread ("norvalis-hosted-calendar") that keeps a weak reference to the
// state between its passes, so that a dropped state ends it (see below).
//
// Schedule: the first refresh at once; then every interval (3600 s unless
// the policy request sets 60 to 3600 s, whole seconds); after a failure
// 15 s, doubling up to the interval; at once when the account (scope
// fingerprint, account generation) changes, which restarts the back-off, or
// on a forced request (taken only while enabled and while no forced refresh
// runs); never while disabled. Between refreshes the thread sleeps until the
// next one is due or something signals it: a request, the policy, the stop,
// or the credential source's lifecycle listener (an account change). It holds
// the state while it sleeps, so a state dropped without a stop lets go at the
// end of that sleep; the engine's calendar handle stops it when released.
//
// A refresh checks the account around the fetch: the admitted identity must
// exist, the cached credential (2 s budget, cancelled by stop) must belong to
// it, and after the fetch the identity must be unchanged; otherwise the
// snapshot becomes "auth-unavailable". An unauthorized answer costs one
// forced credential refresh and one repeated fetch.
//
// Snapshot phases: "idle" (never refreshed), "ready" (a fetch was stored),
// "unavailable" (a failure or a disabled answer without a usable ready
// snapshot), "auth-unavailable". A ready snapshot survives later failures
// with `stale` set and a disabled answer with its policy updated. Every
// change increments the revision (saturating) and notifies the observers,
// which are called on the refresher thread, on a copy of the list, after the
// snapshot mutex is released.
//
// The snapshot record and its JSON writer (write_snapshot_json) are in
// norvalis/recording/records.hpp. A fetched snapshot whose JSON exceeds
// 61,440 bytes loses events from the end (and is marked truncated) until it
// fits; one that cannot fit is not stored.
//
// Reads answer at once from memory. A stored snapshot of an account is
// answered only while that account (scope and generation) is the admitted
// one; otherwise the idle snapshot.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/auth/credential_source.hpp"
#include "norvalis/network/hosted_calendar.hpp"
#include "norvalis/recording/records.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::recording::hosted_calendar {

inline constexpr const char* kRefresherThreadName = "norvalis-hosted-calendar";
inline constexpr std::chrono::seconds kMinInterval{60};
inline constexpr std::chrono::seconds kMaxInterval{3600};
inline constexpr std::chrono::seconds kFirstRetryDelay{15};
inline constexpr std::chrono::seconds kCredentialBudget{2};
inline constexpr std::size_t kMaxSnapshotJsonBytes = 61'440;

struct HostedCalendarControl {
    std::chrono::seconds interval = kMaxInterval;
    std::optional<std::chrono::nanoseconds> last_refresh_started;  // monotonic
    std::optional<std::chrono::nanoseconds> retry_delay;
    bool enabled = true;
    bool refresh_requested = false;
    std::optional<bool> forced_in_progress;  // absent between refreshes
};

using CalendarObserver = std::shared_ptr<const std::function<void()>>;

struct RefresherOptions {
    // Waits, back-off and the fetch's "now"; the system clock when null.
    const support::Clock* clock = nullptr;
    // Where the hosted requests go (the build's hosted origin by default).
    HostedService service = {};
};

struct HostedCalendarState {
    HostedCalendarState() = default;
    HostedCalendarState(const HostedCalendarState&) = delete;
    HostedCalendarState& operator=(const HostedCalendarState&) = delete;
    ~HostedCalendarState();

    std::shared_ptr<auth::CliCredentialSource> credentials;
    // Wakes the refresher when the credential source's account changes.
    auth::LifecycleListener account_listener;
    RefresherOptions options;
    std::mutex snapshot_mutex;
    HostedCalendarSnapshot snapshot;
    std::mutex control_mutex;
    HostedCalendarControl control;
    std::mutex observer_mutex;
    std::vector<CalendarObserver> observers;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
};

// Builds the state and starts the refresher thread (a failed start leaves a
// state that never refreshes). Without credentials (an engine opened without
// an account manager) every refresh ends "auth-unavailable".
std::shared_ptr<HostedCalendarState> start(std::shared_ptr<auth::CliCredentialSource> credentials,
                                           RefresherOptions options = {});
// Ends the refresher; called when the engine's calendar handle is released.
void stop(HostedCalendarState& state);

// The snapshot as the admitted account may see it.
HostedCalendarSnapshot handle_calendar_snapshot(HostedCalendarState& state);
// Asks for a forced refresh (only while enabled and no forced refresh runs).
void handle_calendar_refresh(HostedCalendarState& state);
// Lets the refresher look at its schedule again.
void wake(HostedCalendarState& state);
// Enables or disables refreshing; `seconds` is clamped to 60 to 3600.
void handle_calendar_refresh_policy(HostedCalendarState& state, bool enabled, std::uint64_t seconds);
void add_observer(HostedCalendarState& state, CalendarObserver observer);
// Takes out a registration (the same object) added before.
void remove_observer(HostedCalendarState& state, const CalendarObserver& observer);

}  // namespace norvalis::recording::hosted_calendar
