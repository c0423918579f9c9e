#pragma once

// The home cache: one small in-memory JSON document for the application's
// home view, per engine handle at a time: today's events of the signed-in
// account (from the hosted calendar's snapshot) and its recent hosted
// meeting notes. A background thread ("norvalis-home-cache", holding the
// state strongly until it is stopped) rebuilds it: a full refresh (notes
// fetched, the calendar snapshot taken if it is usable) at once, then 300 s
// after a success and 15 s after a failure, at once on a refresh request,
// and 1 s after the last change the recording runtime reported (each report
// moves that deadline); every snapshot the hosted calendar publishes is
// re-rendered into the document at once, and followed by a full refresh
// when the account differs from the last one refreshed successfully.
//
// The document never touches disk. The cache file named at start
// ("home-cache-v1.json") and its sibling "widget-snapshot-v1.json" are
// deleted at start, and the cache file again whenever the document is
// dropped (revoke, stop, the account gone or changed). Deletion goes through
// descriptors: the parent directory is opened without following a link and
// must be a directory of the real user with no group or other permission
// bits; the file, when present, must be a regular file of that user with no
// group or other bits; it is then unlinked relative to that directory.
//
// Fencing. The slot holding the document carries a generation (from 1) that
// every drop increments. A build reads the generation before it starts and
// stores only when that generation is still current, the cache is not
// stopping and the account (account id, subject, scope fingerprint,
// generation) is still the one it built for: a revoke or an account change
// during a build makes its result disappear. Reads answer a document only
// to the account it was built for, and only while nothing of that changed.
//
// The document (compact JSON; every object's keys in ascending byte order):
//   {"accountScopeHash": lowercase hex SHA-256 of the account id,
//    "authScopeFingerprint": the scope fingerprint's 64 hex digits without "v1:",
//    "calendar": {"fetchedAt", "result", "state"},
//    "generatedAt": build time, RFC 3339 with milliseconds,
//    "notes": {"fetchedAt", "result", "source": "private-notes", "state"},
//    "schemaVersion": 1,
//    "sessionEpoch": as given at start}
// A section is "ready" with a fresh result, carried over unchanged from the
// previous document of the same account without one, else {"fetchedAt":
// generatedAt, "result": null, "state": "error"}. The calendar result is
// {"dayCount": 1, "dayOffset": 0, "events", "generatedAt", "stale",
// "truncated"}; an event is {"endTime", "id", "joinURL" (only with a
// validated meeting URL), "responseStatus", "startTime", "title"}. The
// events are those starting in the account holder's local day (the UTC
// offset given at start), at most 100: the first ones not yet ended, and
// before them as many of the last ended ones as still fit; "truncated" is
// also set when more than 100 start today. A document over 2,097,152 bytes
// is not stored.
//
// Locks: the document mutex and the wake mutex are never held together, and
// no request, credential resolution or serialization runs under either.
// Callbacks (the hosted calendar's observer, the runtime's change observer)
// only take the wake mutex, and do nothing once the cache is stopping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "documents.hpp"
#include "hosted_calendar_refresher.hpp"
#include "norvalis/auth/credential_source.hpp"
#include "norvalis/support/clock.hpp"
#include "runtime.hpp"

namespace norvalis::recording::home_cache {

inline constexpr const char* kHomeCacheThreadName = "norvalis-home-cache";
inline constexpr std::string_view kCacheFileName = "home-cache-v1.json";
inline constexpr std::string_view kWidgetFileName = "widget-snapshot-v1.json";
inline constexpr std::chrono::seconds kFullRefreshPeriod{300};
inline constexpr std::chrono::seconds kFailedRefreshDelay{15};
inline constexpr std::chrono::seconds kRuntimeChangeDelay{1};
inline constexpr std::chrono::seconds kCredentialBudget{2};
inline constexpr std::size_t kMaxTodayEvents = 100;
inline constexpr std::size_t kMaxDocumentBytes = 2'097'152;
inline constexpr std::size_t kMaxSessionEpochBytes = 128;
inline constexpr std::int64_t kMaxUtcOffsetSeconds = 86'400;

// The account a document is built for; equal only when all four fields are.
using HostedIdentity = auth::AccountIdentity;

enum class PrivateFileRemoval : std::uint8_t { Unsafe, Failed, Removed };
enum class StartError : std::uint8_t { InvalidArgument, UnsafeLocation, Io };
enum class RequestError : std::uint8_t { InvalidArgument };
enum class WakeReason : std::uint8_t { RefreshNow, CalendarChanged, RefreshSoon };
enum class BuildOutcome : std::uint8_t { Invalid, Failed, Stored };

struct HomeDocument {
    HostedIdentity identity;
    nlohmann::json value;
};

struct HomeDocumentSlot {
    std::uint64_t generation = 1;
    std::shared_ptr<const HomeDocument> document;
    bool calendar_changed = false;
    bool notes_changed = false;
};

struct HomeCacheWakeState {
    std::optional<std::chrono::nanoseconds> refresh_deadline;  // monotonic
    bool refresh_requested = false;
    bool calendar_changed = false;
};

struct HomeCacheState {
    std::shared_ptr<auth::CliCredentialSource> credentials;  // the hosted calendar's; none without an account manager
    std::string path;
    std::string session_epoch;
    std::shared_ptr<hosted_calendar::HostedCalendarState> hosted_calendar;
    std::mutex document_mutex;
    HomeDocumentSlot slot;
    std::mutex wake_mutex;
    HomeCacheWakeState wake;
    std::condition_variable wake_cv;
    std::atomic<bool> stopping{false};
    std::int32_t utc_offset_seconds = 0;
    // The hosted calendar's clock and hosted service.
    const support::Clock* clock = nullptr;
    network::hosted_calendar::HostedService service;

    const support::Clock& time() const { return clock != nullptr ? *clock : support::system_clock(); }
};

// What the engine keeps for a started home cache. Releasing it stops the
// cache (when it still runs) and takes its calendar observer out.
class HomeCacheHandle {
public:
    HomeCacheHandle() = default;
    HomeCacheHandle(HomeCacheHandle&& other) noexcept;
    HomeCacheHandle& operator=(HomeCacheHandle&& other) noexcept;
    HomeCacheHandle(const HomeCacheHandle&) = delete;
    HomeCacheHandle& operator=(const HomeCacheHandle&) = delete;
    ~HomeCacheHandle();

    const std::shared_ptr<HomeCacheState>& state() const { return state_; }

private:
    friend std::expected<HomeCacheHandle, StartError> start(
        recording::RecordingRuntime&, const std::shared_ptr<hosted_calendar::HostedCalendarState>&, std::string_view,
        std::string_view, std::int64_t);
    void release();

    std::shared_ptr<HomeCacheState> state_;
    hosted_calendar::CalendarObserver calendar_observer_;
    std::shared_ptr<const recording::ChangeObserver> runtime_observer_;  // the runtime holds it weakly
};

// Checks the arguments (an absolute path ending in "home-cache-v1.json", an
// epoch of 1 to 128 bytes from "!" to "~", an offset within ±86,400 s),
// removes the cache file and its widget sibling, registers the two
// observers and starts the thread.
std::expected<HomeCacheHandle, StartError> start(recording::RecordingRuntime& runtime,
                                                 const std::shared_ptr<hosted_calendar::HostedCalendarState>& calendar,
                                                 std::string_view path, std::string_view session_epoch,
                                                 std::int64_t utc_offset_seconds);

// Wakes the hosted calendar, then asks for a full refresh at once.
void handle_refresh(HomeCacheState& state);
// The document for the account whose scope fingerprint (64 lowercase hex
// digits) is given, without "notes" unless they came from `source`; none
// when there is no such document.
std::expected<std::optional<nlohmann::json>, RequestError> handle_snapshot(HomeCacheState& state,
                                                                           std::string_view scope_fingerprint,
                                                                           HomeCacheSource source);
// The sections that changed since the last call, as [{"accountScopeFingerprint",
// "resource": "calendar" | "notes"}]: calendar first, then notes.
std::expected<nlohmann::json, RequestError> handle_changes(HomeCacheState& state, std::string_view scope_fingerprint);
// Drops the document and deletes the cache file.
PrivateFileRemoval handle_revoke(HomeCacheState& state);
// Stops the cache for good, then revokes.
PrivateFileRemoval handle_stop(HomeCacheState& state);

void wake(HomeCacheState& state, WakeReason reason);

// Builds the document for `identity` and stores it under `generation`.
BuildOutcome refresh(HomeCacheState& state, const HostedIdentity& identity, std::uint64_t generation,
                     const std::optional<hosted_calendar::HostedCalendarSnapshot>& calendar,
                     const std::optional<nlohmann::json>& notes);

// The calendar section's events of today (see above); `truncated` is set
// when more than 100 fell into the day.
std::vector<network::hosted_calendar::HostedCalendarEvent> select_today(
    const std::vector<network::hosted_calendar::HostedCalendarEvent>& events, std::int64_t now_ms,
    std::int64_t utc_offset_seconds, bool& truncated);

PrivateFileRemoval remove_private_file(const std::string& path);

}  // namespace norvalis::recording::home_cache
