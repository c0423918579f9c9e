/*
 * Reads the device's calendars and events for the account that owns them in the settings, holds
 * them in memory and turns them into a bounded, sorted display list. A request first resets
 * everything, then a spawned task goes through permission, calendar list, selection and event
 * read, in that order. Each reset moves a generation counter, and the task compares it after its
 * awaits so that an overtaken request stores nothing more. Ownership is checked against the
 * settings both while reading and when projecting, and an owner of another account can be cleared
 * from the settings file.
 */
#include "device_calendars.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::headless {

using support::rawValue;

namespace {

using PermissionStatus = calendar_contract::NorvalisLocalCalendarAuthorizationStatus;
using CalendarReadClock = std::chrono::system_clock;

// This is 2^53 - 1, or 9007199254740991, up to which a double represents every whole number
// exactly.
constexpr std::int64_t largestExactMillis = (std::int64_t{1} << 53) - 1;
constexpr std::size_t longestTitleBytes = 512;
constexpr std::int64_t mostDisplayEvents = 64;
// The window starts 300 seconds before now, so meetings that just began are included, and its
// 604800 seconds are counted from that start: it ends 6 days, 23 hours and 55 minutes from now.
constexpr auto readLeadTime = std::chrono::seconds(300);
constexpr auto readSpan = std::chrono::seconds(604'800);
// Keeps joined fields apart, so that "ab" with "c" and "a" with "bc" give different material for a
// digest.
constexpr char keySeparator = '\x1f';

// A title is shown only when it is well-formed, not blank and free of
// control and format characters.
bool isDisplayableTitle(std::string_view text) {
    // The limit counts bytes, not characters: 512 bytes pass and 513 do not, however few
    // characters they encode.
    return text.size() <= longestTitleBytes && !norvalis::support::contains_control_or_format_character(text) &&
           !norvalis::support::trim_unicode_white_space(text).empty();
}

// An end is required and must lie after the start, so an event from 1000 to 1000 is rejected. The
// projection relies on this check before it dereferences the end time.
bool hasDisplayableTimes(const calendar_contract::CalendarEvent& event) {
    if (event.startTimeMs <= 0 || event.startTimeMs > largestExactMillis) return false;
    if (!event.endTimeMs || *event.endTimeMs > largestExactMillis) return false;
    return event.startTimeMs < *event.endTimeMs;
}

runtime::Async<void> postOnceFirst() {
    co_await runtime::asio::post(co_await runtime::asio::this_coro::executor, runtime::useAsync);
}

}  // namespace

// ---- reset and start ------------------------------------------------------------

DeviceCalendars::DeviceCalendars(const RuntimeHost& runtime, DeviceCalendarCollaborators collaborators, Stores stores,
                                 Host host)
    : runtime_(runtime),
      collaborators_(std::move(collaborators)),
      stores_(std::move(stores)),
      host_(std::move(host)),
      permissionStatus_(rawValue(collaborators_.localCalendarAuthorizationProbe ? PermissionStatus::notDetermined
                                                                                : PermissionStatus::unavailable)) {}

// Cancelling alone is not enough, since a running task may still come back from an await; the
// moved generation makes it fail its next check. The permission status is kept, as it does not
// belong to the forgotten data.
void DeviceCalendars::reset() {
    assert(runsOnActor(runtime_.executor) && "a device-calendar entry runs on the runtime's actor");
    ++generation_;
    descriptors_.clear();
    events_.clear();
    readAttempted_ = false;
    lastRefreshAt_.reset();
    if (requestTask_) requestTask_->cancel();
    requestTask_.reset();
    explicitOwner_.reset();
}

void DeviceCalendars::request(RequestOptions options, const settings::VelmoraNorvalisSettings& settings) {
    const bool isExplicit = options.isExplicit;
    const bool autoSelectDefault = options.autoSelectDefault;
    assert(runsOnActor(runtime_.executor) && "a device-calendar entry runs on the runtime's actor");
    const auto owner =
        settings.localCalendarOwnerScopeFingerprint
            ? account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*settings.localCalendarOwnerScopeFingerprint)
            : std::nullopt;
    // An owner that is missing, unreadable or not authorized, or a missing probe, ends in a reset,
    // so data from an earlier request does not linger.
    if (!host_.ownerAuthorized(settings, std::nullopt) || !owner || !collaborators_.localCalendarAuthorizationProbe) {
        reset();
        return;
    }
    // A request already running is cancelled and its data forgotten.
    reset();
    // Set after the reset, which would otherwise clear it again.
    if (isExplicit) explicitOwner_ = owner;
    // Read after the reset has moved the counter, so the new task carries the current generation
    // and earlier ones do not.
    const std::uint64_t generation = generation_;
    const std::uint64_t L = runtime_.lifecycleGeneration;
    // The lambda captures nothing and gets its state as parameters, which the coroutine's frame
    // keeps; captures would vanish with the lambda object when this method returns.
    auto body = [](std::weak_ptr<void> life, DeviceCalendars* self, account_contract::VelmoraAuthScopeFingerprint o,
                   std::uint64_t g, std::uint64_t l, bool e, bool a) -> runtime::Async<void> {
        // Never inside the step that started it: the handle is stored first.
        co_await postOnceFirst();
        // The lock fails once the runtime is gone, before `self` is touched, and otherwise keeps
        // it alive until the steps end.
        auto keep = life.lock();
        if (!keep) co_return;
        co_await self->requestSteps(std::move(o), g, l, e, a);
    };
    requestTask_ = runtime::spawn(
        runtime_.executor, body(runtime_.lifetime(), this, *owner, generation, L, isExplicit, autoSelectDefault));
}

// ---- the request task ------------------------------------------------------------

bool DeviceCalendars::requestValid(std::uint64_t generation, std::uint64_t L) const {
    // Three independent ways to be overtaken: the task was cancelled, the runtime's lifecycle
    // moved on, or a reset or newer request raised the generation.
    return !runtime::isCancelled() && runtime_.isLifecycleCurrent(L) && generation_ == generation;
}

void DeviceCalendars::finishRequest(std::uint64_t generation) {
    // A newer request or a reset owns the fields.
    if (generation_ != generation) return;
    requestTask_.reset();
    explicitOwner_.reset();
}

// Each early exit goes through `finishRequest`, which clears the task handle and explicit owner if
// this request is still the latest. Results are stored only after the checks following the await
// that produced them.
runtime::Async<void> DeviceCalendars::requestSteps(account_contract::VelmoraAuthScopeFingerprint owner,
                                                   std::uint64_t generation, std::uint64_t L, bool isExplicit,
                                                   bool autoSelectDefault) {
    const std::optional<std::string> ownerText = owner.rawValue();
    // The owner captured at the start, never one read later.
    const auto ownerHolds = [&](const settings::VelmoraNorvalisSettings& settings) {
        return host_.ownerAuthorized(settings, ownerText);
    };
    const auto valid = [&] { return requestValid(generation, L); };
    // The settings read (again, after each await): false once the request
    // no longer holds or the captured owner no longer owns them.
    std::optional<settings::VelmoraNorvalisSettings> settings;
    // Validity is tested on both sides of the load: before it to avoid needless work, after it
    // because the load itself suspends. Each success replaces `settings`, so later steps see the
    // newest selection.
    const auto reloadHolds = [&]() -> runtime::Async<bool> {
        if (!valid()) co_return false;
        settings = co_await runtime_.loadSettings();
        co_return settings&& valid() && ownerHolds(*settings);
    };
    // A completed refresh that found nothing: events are emptied and the refresh time is set,
    // unlike an abandoned request, which leaves both untouched.
    const auto finishEmpty = [&] {
        events_.clear();
        lastRefreshAt_ = CalendarReadClock::now();
        finishRequest(generation);
    };

    if (!co_await reloadHolds()) {
        finishRequest(generation);
        co_return;
    }
    // The collaborators' functions are copied into locals before use, so the callable stays alive
    // while its coroutine is suspended.
    const auto probe = collaborators_.localCalendarAuthorizationProbe;
    PermissionStatus status = co_await probe();
    if (!valid() || !ownerHolds(*settings)) {
        finishRequest(generation);
        co_return;
    }
    permissionStatus_ = std::string(rawValue(status));

    const auto request = collaborators_.localCalendarAccessRequest;
    // Only an explicit request may ask for access, and only from a state where asking can help; a
    // background refresh takes the status as it is.
    if (isExplicit && (status == PermissionStatus::notDetermined || status == PermissionStatus::writeOnly) && request) {
        const PermissionStatus granted = co_await request();
        if (!co_await reloadHolds()) {
            finishRequest(generation);
            co_return;
        }
        // The answer is adopted after the reload, because the account may have changed while the
        // access request was pending.
        status = granted;
        permissionStatus_ = std::string(rawValue(status));
    }

    const auto list = collaborators_.localCalendarList;
    // Without full authorization the known calendars are dropped too, not just their events.
    if (status != PermissionStatus::authorized || !list) {
        descriptors_.clear();
        finishEmpty();
        co_return;
    }
    auto calendars = co_await list();
    if (!co_await reloadHolds()) {
        finishRequest(generation);
        co_return;
    }
    descriptors_ = calendars;

    std::vector<std::string> selection = settings->selectedLocalCalendarIDs;
    // A default is chosen only for an explicit request that allows it and only while nothing is
    // selected, so a user's own selection is not overwritten.
    if (isExplicit && autoSelectDefault && selection.empty()) {
        std::vector<std::string> defaults;
        for (const auto& calendar : calendars) {
            if (calendar.isDefault) defaults.push_back(calendar.id);
        }
        // The default must be unambiguous: with none or with two marked calendars the request ends
        // empty and writes no selection.
        if (defaults.size() != 1) {
            finishEmpty();
            co_return;
        }
        const std::vector<std::string> chosen{defaults.front()};
        // Read before the write is queued, so a later change moves the fence past this value and
        // the provider then answers no scope.
        const std::uint64_t fenceValue = stores_.fence->current();
        // The write is allowed only for the captured owner and only while no
        // settings or account-scope change moved the fence since.
        auto fence = stores_.fence;
        // Shared copies go into the callback, which is run from the blocking work and must not
        // reach into this object's fields.
        auto cache = stores_.authScope;
        settings::VelmoraNorvalisSettingsStore::ScopeCallback ownerProvider =
            [fence, cache, fenceValue]() -> std::optional<std::string> {
            if (!cache || fence->current() != fenceValue) return std::nullopt;
            const auto scope = cache->publishableScope();
            if (!scope) return std::nullopt;
            return scope->rawValue();
        };
        settings::VelmoraNorvalisSettingsPatch patch;
        patch.selectedLocalCalendarIDs = chosen;
        auto store = stores_.settings;
        if (!store) {
            finishRequest(generation);
            co_return;
        }
        auto write = [store, patch, ownerText, ownerProvider] {
            return store->apply(patch, ownerText, std::nullopt, std::nullopt, ownerProvider);
        };
        const auto written = co_await runtime::runBlocking(host_.blocking, std::move(write));
        // The write's returned settings must still belong to the owner and hold exactly the chosen
        // calendar; a refused or overtaken write abandons the request.
        if (!written || !valid() || !ownerHolds(*written) || written->selectedLocalCalendarIDs != chosen) {
            finishRequest(generation);
            co_return;
        }
        // Another load confirms that the stored selection is still the chosen one, since it could
        // have changed after the write returned.
        if (!co_await reloadHolds() || settings->selectedLocalCalendarIDs != chosen) {
            finishRequest(generation);
            co_return;
        }
        selection = chosen;
    }

    const auto source = collaborators_.localCalendarEventsSource;
    if (selection.empty() || !source) {
        finishEmpty();
        co_return;
    }
    // Marked before the read, so an attempt counts even when its events are later dropped.
    readAttempted_ = true;
    const CalendarReadClock::time_point start = CalendarReadClock::now() - readLeadTime;
    const CalendarReadClock::time_point end = start + readSpan;
    auto events = co_await source(selection, start, end);
    // Events read for a selection the user has since changed are dropped.
    if (co_await reloadHolds() && settings->selectedLocalCalendarIDs == selection) {
        // Events and refresh time move together, so the time describes the events held.
        events_ = std::move(events);
        lastRefreshAt_ = CalendarReadClock::now();
    }
    finishRequest(generation);
}

// ---- the projection -------------------------------------------------------------

std::vector<recording_contract::ControlLocalCalendarEvent> DeviceCalendars::displayEvents(
    const settings::VelmoraNorvalisSettings& settings,
    const std::optional<std::vector<calendar_contract::NorvalisLocalCalendarProjection>>& events,
    const std::vector<calendar_contract::CalendarEvent>& hostedEvents, std::int64_t limit,
    std::optional<std::int64_t> windowStartMs, std::optional<std::int64_t> windowEndMs) {
    // Checked at projection time as well, since the settings passed in may name another owner than
    // those the events were read under.
    if (permissionStatus_ != rawValue(PermissionStatus::authorized) || !host_.ownerAuthorized(settings, std::nullopt) ||
        !settings.localCalendarOwnerScopeFingerprint) {
        return {};
    }
    const std::string& owner = *settings.localCalendarOwnerScopeFingerprint;
    const std::set<std::string> selected(settings.selectedLocalCalendarIDs.begin(),
                                         settings.selectedLocalCalendarIDs.end());
    // Events given by the caller replace the stored ones completely, even when the given list is
    // empty.
    const auto& source = events ? *events : events_;

    std::set<std::string> seen;
    std::vector<recording_contract::ControlLocalCalendarEvent> candidates;
    std::vector<calendar_contract::NorvalisLocalCalendarDisplayEvent> displayEvents;
    for (const auto& projection : source) {
        const calendar_contract::CalendarEvent& event = projection.event;
        const std::string& calendar = projection.calendarID;
        if (!selected.contains(calendar)) continue;
        if (!isDisplayableTitle(event.summary) || !hasDisplayableTimes(event)) continue;
        // The window is compared with strict bounds, so touching is not overlapping: an event from
        // 100 to 200 is left out when the window starts at 200, or when it ends at 100.
        if (windowStartMs && !(*event.endTimeMs > *windowStartMs)) continue;
        if (windowEndMs && !(event.startTimeMs < *windowEndMs)) continue;
        std::optional<std::string> meetingUrl;
        // The normalized form serves only as a test; the event keeps its original link, and one
        // that does not normalize leaves the event listed without a link.
        if (!event.joinURL.empty() &&
            calendar_contract::meeting_calendar_contract::normalizedConferenceURL(event.joinURL)) {
            meetingUrl = event.joinURL;
        }
        const std::string& key = event.occurrenceKey ? *event.occurrenceKey : event.id;
        // The id is a digest of owner, calendar, key and start time, so it is the same on every
        // projection, while two occurrences sharing a key but starting at different times get
        // different ids.
        std::string material = owner;
        material += keySeparator;
        material += calendar;
        material += keySeparator;
        material += key;
        material += keySeparator;
        material += std::to_string(event.startTimeMs);
        std::string id = "upcoming-" + account_contract::credential_token_digest::hexDigest(material);
        // For events that yield the same id, the first one in the source wins.
        if (!seen.insert(id).second) continue;
        candidates.push_back(recording_contract::ControlLocalCalendarEvent{
            id, event.summary, event.startTimeMs, *event.endTimeMs, std::move(meetingUrl), calendar});
        displayEvents.push_back(calendar_contract::NorvalisLocalCalendarDisplayEvent{std::move(id), calendar, event});
    }

    // The merge with the hosted events decides which device events remain; its answer is matched
    // by id, which is why both lists were built with the same ids.
    const auto shown = calendar_contract::NorvalisLocalCalendarProvider::mergedDisplayEvents(
        hostedEvents, displayEvents, settings.selectedLocalCalendarIDs, owner);
    std::erase_if(candidates, [&shown](const recording_contract::ControlLocalCalendarEvent& entry) {
        return !shown.contains(entry.id);
    });
    // Ties on the start time fall back to id and calendar, so the order does not depend on the
    // order of the source.
    std::ranges::sort(candidates, [](const recording_contract::ControlLocalCalendarEvent& a,
                                     const recording_contract::ControlLocalCalendarEvent& b) {
        if (a.startAtMillis != b.startAtMillis) return a.startAtMillis < b.startAtMillis;
        if (a.id != b.id) return a.id < b.id;
        return a.calendarID < b.calendarID;
    });
    // Clamped before the cast, as a negative limit would turn into a huge size: -3 gives 0, 10
    // gives 10 and 500 gives 64. Cutting after the sort keeps the earliest events.
    const auto count = static_cast<std::size_t>(std::min(std::max<std::int64_t>(limit, 0), mostDisplayEvents));
    if (candidates.size() > count) candidates.resize(count);
    return candidates;
}

// ---- disconnecting another account's calendars --------------------------------------

runtime::Async<bool> DeviceCalendars::disconnectUnlessOwnedBy(std::optional<std::string> scope) {
    // True means no other account's calendars remain connected, whether cleared now or not there
    // to begin with; false means the settings could not be read or the clear did not happen.
    assert(runsOnActor(runtime_.executor) && "a device-calendar entry runs on the runtime's actor");
    const auto settings = co_await runtime_.loadSettings();
    if (!settings) co_return false;
    const auto& owner = settings->localCalendarOwnerScopeFingerprint;
    // With no scope given, no owner can match, so whichever owner is stored gets disconnected.
    if (!owner || (scope && *scope == *owner)) co_return true;
    auto store = stores_.settings;
    if (!store) co_return false;
    // Written under the file lock, and only while the owner read is still
    // the one stored.
    auto clear = [store, owner = *owner] { return store->clearLocalCalendarOwner(owner); };
    const auto cleared = co_await runtime::runBlocking(host_.blocking, std::move(clear));
    // Covers both a write that gave no answer and one that reported nothing cleared; the host is
    // told only after a confirmed clear.
    if (!cleared || !*cleared) co_return false;
    host_.ownerCleared();
    co_return true;
}

}  // namespace norvalis::app::headless
