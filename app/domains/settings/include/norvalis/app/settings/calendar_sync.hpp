#pragma once

// Calendar sync: the snapshot vocabulary, the contract every calendar sync
// keeps (`sync` starts a refresh and answers once it settles, `snapshot`
// answers at once, `cancel` makes a running sync stop), and the sync that
// asks the core's recording runtime.
//
// `VelmoraNorvalisSharedCoreCalendarSync` sends "calendar_refresh", and
// unless that answer is ready polls "calendar_snapshot" every 100 ms until it
// is ready or auth-unavailable, at most 50 times, then answers one last
// snapshot: at most 52 requests per `sync`. It never fails: a refused
// request or an answer that does not read is phase unavailable. `cancel`
// ends a running sync's polling at its next turn.
//
// Core answer read by `coreCalendarSnapshot`: {"phase": text, "refreshedAtMs":
// int, "stale": bool, "scopeFingerprint": text, "events": [event...]}, event
// = {"eventId","title","startAt","endAt": text, "startAtMillis",
// "endAtMillis": int, optional "meetingUrl","source","responseStatus": text,
// "numAttendees": int, "isAllDay": bool}. An event missing a required member
// is skipped and counted; a list holding a non-object gives no events.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/account_contract/core_bridge_error.hpp"
#include "norvalis/app/calendar_contract/calendar_event.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/actor.hpp"

namespace norvalis::app::settings {

using norvalis::app::support::rawValue;

enum class VelmoraNorvalisCalendarSyncPhase { idle, refreshing, ready, retainedLastGood, authUnavailable, unavailable };

std::string_view rawValue(VelmoraNorvalisCalendarSyncPhase phase) noexcept;

struct VelmoraNorvalisCalendarSyncStatus {
    VelmoraNorvalisCalendarSyncPhase phase = VelmoraNorvalisCalendarSyncPhase::idle;
    bool refreshing = false;
    bool connected = false;
    std::int64_t eventCount = 0;
    std::int64_t skippedEventCount = 0;
    std::int64_t lastAttemptAtMs = 0;
    std::int64_t lastSuccessfulSyncAtMs = 0;
    bool retainedLastGood = false;
    bool scopeBound = false;
    friend bool operator==(const VelmoraNorvalisCalendarSyncStatus&,
                           const VelmoraNorvalisCalendarSyncStatus&) = default;
};

struct VelmoraNorvalisCalendarSyncSnapshot {
    VelmoraNorvalisCalendarSyncStatus status;
    std::vector<calendar_contract::CalendarEvent> events;

    // That phase, nothing else.
    static VelmoraNorvalisCalendarSyncSnapshot empty(VelmoraNorvalisCalendarSyncPhase phase);
    friend bool operator==(const VelmoraNorvalisCalendarSyncSnapshot&,
                           const VelmoraNorvalisCalendarSyncSnapshot&) = default;
};

class VelmoraNorvalisCalendarSyncing {
public:
    virtual ~VelmoraNorvalisCalendarSyncing() = default;
    virtual runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> sync() = 0;
    virtual runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> snapshot() = 0;
    virtual runtime::Async<void> cancel() = 0;
};

// The core's answer read as a snapshot (never fails).
VelmoraNorvalisCalendarSyncSnapshot coreCalendarSnapshot(std::string_view answer);

class VelmoraNorvalisSharedCoreCalendarSync final : public runtime::Actor<VelmoraNorvalisSharedCoreCalendarSync>,
                                                    public VelmoraNorvalisCalendarSyncing {
public:
    // Sends one request with the operation and an empty payload through the
    // shared calendar handle.
    using Requester =
        std::function<std::expected<std::string, account_contract::CoreBridgeError>(std::string_view operation)>;

    static constexpr int maximumPolls = 50;
    static constexpr std::chrono::nanoseconds pollInterval{100'000'000};

    VelmoraNorvalisSharedCoreCalendarSync(runtime::asio::any_io_executor pool, ports::Clock& clock, Requester requester)
        : Actor(std::move(pool)), clock_(&clock), requester_(std::move(requester)) {}

    // Run on the actor (`isolated`).
    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> syncOnActor();
    VelmoraNorvalisCalendarSyncSnapshot requestSnapshot(std::string_view operation);
    void cancelOnActor() { cancelled_ = true; }

    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> sync() override;
    runtime::Async<VelmoraNorvalisCalendarSyncSnapshot> snapshot() override;
    runtime::Async<void> cancel() override;

private:
    ports::Clock* clock_;
    Requester requester_;
    bool cancelled_ = false;
};

}  // namespace norvalis::app::settings
