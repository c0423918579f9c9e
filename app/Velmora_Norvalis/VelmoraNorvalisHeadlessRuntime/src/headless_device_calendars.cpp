// Device calendars: the permission and refresh request, the projection of
// the events read into display entries, and the disconnection of another
// account's calendars. Everything is bound to the owner scope named in the
// settings: a request captures it and re-checks it, with its generation and
// the lifecycle, after every await.

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "norvalis/app/credential_token_digest.hpp"
#include "norvalis/app/headless_runtime.hpp"
#include "norvalis/app/meeting_calendar_contract.hpp"
#include "norvalis/rt/serial_queue.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using PermissionStatus = NorvalisLocalCalendarAuthorizationStatus;
using CalendarReadClock = std::chrono::system_clock;

// Keeps at most one calendar request alive and turns what it read into display entries on demand.
// A request runs as a chain: status probe, optional access prompt, calendar listing, optional
// choice of a default, event read. Its results land in runtime fields, which the projection
// filters again by owner and selection at each call. Resetting bumps localCalendarGeneration_, so
// a superseded run fails its next check and leaves the fields to its successor. Settings are
// loaded again after slow steps because they may have changed during the wait.
constexpr std::int64_t largestExactMillis = (std::int64_t{1} << 53) - 1;
constexpr std::size_t longestTitleBytes = 512;
constexpr std::int64_t mostDisplayEvents = 64;
constexpr auto readLeadTime = std::chrono::seconds(300);
// Seven days, counted from the shifted start and not from now, so the read ends five minutes short
// of a week ahead.
constexpr auto readSpan = std::chrono::seconds(604'800);
// Keeps neighbouring fields apart in the digest material: without it "ab" + "c" and "a" + "bc"
// would give the same id.
constexpr char keySeparator = '\x1f';

// A title is shown only when it is well-formed, not blank and free of
// control and format characters.
bool isDisplayableTitle(std::string_view text) {
    // The limit counts bytes, not characters: 200 characters of three bytes each make 600 and are
    // refused. Checking it first also keeps the narrowing to int32 below within range.
    if (text.size() > longestTitleBytes) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t offset = 0;
    bool blank = true;
    while (offset < length) {
        UChar32 c = 0;
        // Moves offset past the sequence it read and yields a negative value for malformed UTF-8,
        // so the loop advances on each turn.
        U8_NEXT(bytes, offset, length, c);
        if (c < 0) return false;
        const auto category = u_charType(c);
        // A tab or line break is a control character and U+200D a format character; one of them
        // refuses the whole title, nothing is stripped.
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return false;
        if (!u_isUWhiteSpace(c)) blank = false;
    }
    // An empty title never enters the loop and so still counts as blank.
    return !blank;
}

// Requires an end time, which is why the projection may dereference endTimeMs once this has
// passed. The upper bound, 2^53 - 1, is the last value up to which a double holds each integer
// exactly. The end needs no lower bound of its own, since it must exceed a positive start; an
// event from 1000 to 1000 is refused.
bool hasDisplayableTimes(const CalendarEvent& event) {
    if (event.startTimeMs <= 0 || event.startTimeMs > largestExactMillis) return false;
    if (!event.endTimeMs || *event.endTimeMs > largestExactMillis) return false;
    return event.startTimeMs < *event.endTimeMs;
}

// Gives up the current turn and resumes from the executor's queue, so what follows runs later even
// if the coroutine was started inline.
rt::Async<void> postOnceFirst() { co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync); }

}  // namespace

// ---- reset and start ------------------------------------------------------------

void Runtime::resetLocalCalendarState() {
    // Retires a run in progress whatever it is waiting for: its captured number no longer matches.
    // The permission status is not cleared here and keeps its last value until a probe replaces
    // it.
    ++localCalendarGeneration_;
    availableLocalCalendarDescriptors_.clear();
    localCalendarEvents_.clear();
    localCalendarReadAttempted_ = false;
    localCalendarLastRefreshAt_.reset();
    if (localCalendarPermissionTask_) localCalendarPermissionTask_->cancel();
    localCalendarPermissionTask_.reset();
    localCalendarExplicitPermissionOwner_.reset();
}

void Runtime::requestLocalCalendarPermission(bool isExplicit, bool autoSelectDefault,
                                             const VelmoraNorvalisSettings& settings) {
    const auto owner = settings.localCalendarOwnerScopeFingerprint
                           ? VelmoraAuthScopeFingerprint::fromRawValue(*settings.localCalendarOwnerScopeFingerprint)
                           : std::nullopt;
    // No owner, an owner that does not parse, one that is not the signed-in account, or no probe:
    // the call then ends in the reset state and starts nothing.
    if (!localCalendarOwnerAuthorized(settings, std::nullopt) || !owner ||
        !collaborators_.localCalendarAuthorizationProbe) {
        resetLocalCalendarState();
        return;
    }
    // A request already running is cancelled and its data forgotten.
    resetLocalCalendarState();
    // Must follow the reset, which clears this field.
    if (isExplicit) localCalendarExplicitPermissionOwner_ = owner;
    // Read after the reset has counted up: if that moved the generation from 4 to 5, the new run
    // carries 5 and the old one, holding 4, is refused.
    const std::uint64_t generation = localCalendarGeneration_;
    const std::uint64_t L = syncLifecycleGeneration_;
    localCalendarPermissionTask_ = rt::spawn(
        executor(), runLocalCalendarRequest(weak_from_this(), *owner, generation, L, isExplicit, autoSelectDefault));
}

// ---- the request task ------------------------------------------------------------

rt::Async<void> Runtime::runLocalCalendarRequest(std::weak_ptr<Runtime> weak, VelmoraAuthScopeFingerprint owner,
                                                 std::uint64_t generation, std::uint64_t L, bool isExplicit,
                                                 bool autoSelectDefault) {
    // Never inside the step that started it: the handle is stored first.
    co_await postOnceFirst();
    // Until here the task holds the runtime weakly, so a queued request does not keep it alive.
    // From here the strong reference lasts through all the steps, which makes the member access
    // after each await valid.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->localCalendarRequestSteps(std::move(owner), generation, L, isExplicit, autoSelectDefault);
}

// Answers whether the run may still write. Cancellation, a new lifecycle or a newer generation
// each suffice to refuse it, and the answer holds only until the next await.
bool Runtime::localCalendarRequestValid(std::uint64_t generation, std::uint64_t L) const {
    return !rt::isCancelled() && isLifecycleCurrent(L) && localCalendarGeneration_ == generation;
}

// Reached on each return of localCalendarRequestSteps, the refused ones included: if only the
// lifecycle moved, the generation still matches and the handle and explicit owner are this run's
// to release.
void Runtime::finishLocalCalendarRequest(std::uint64_t generation) {
    // A newer request or a reset owns the fields.
    if (localCalendarGeneration_ != generation) return;
    localCalendarPermissionTask_.reset();
    localCalendarExplicitPermissionOwner_.reset();
}

rt::Async<void> Runtime::localCalendarRequestSteps(VelmoraAuthScopeFingerprint owner, std::uint64_t generation,
                                                   std::uint64_t L, bool isExplicit, bool autoSelectDefault) {
    const std::optional<std::string> ownerText = owner.rawValue();
    // The owner captured at the start, never one read later.
    const auto ownerHolds = [&](const VelmoraNorvalisSettings& settings) {
        // Without the captured owner, settings that now name account B while B is signed in would
        // pass, although the run began for account A.
        return localCalendarOwnerAuthorized(settings, ownerText);
    };
    const auto valid = [&] { return localCalendarRequestValid(generation, L); };
    // Ends a run that has a definite answer of no events, so the refresh time is stamped, unlike
    // on the refused exits. It writes before finishLocalCalendarRequest compares the generation,
    // so call it only after a passed validity check with no await in between.
    const auto finishEmpty = [&] {
        localCalendarEvents_.clear();
        localCalendarLastRefreshAt_ = CalendarReadClock::now();
        finishLocalCalendarRequest(generation);
    };

    auto settings = co_await loadSettings();
    if (!settings || !valid() || !ownerHolds(*settings)) {
        finishLocalCalendarRequest(generation);
        co_return;
    }
    const auto probe = collaborators_.localCalendarAuthorizationProbe;
    PermissionStatus status = co_await probe();
    // The settings are still those loaded before the probe, but the test can change its answer: it
    // reads the sign-in readiness and the account scope as they are now.
    if (!valid() || !ownerHolds(*settings)) {
        finishLocalCalendarRequest(generation);
        co_return;
    }
    localCalendarPermissionStatus_ = std::string(rawValue(status));

    const auto request = collaborators_.localCalendarAccessRequest;
    // Only an explicit request may prompt, and only from a status that has not settled on reading.
    // Other statuses, such as a refusal, are taken as they stand.
    if (isExplicit && (status == PermissionStatus::notDetermined || status == PermissionStatus::writeOnly) && request) {
        const PermissionStatus granted = co_await request();
        if (!valid()) {
            finishLocalCalendarRequest(generation);
            co_return;
        }
        settings = co_await loadSettings();
        if (!settings || !valid() || !ownerHolds(*settings)) {
            finishLocalCalendarRequest(generation);
            co_return;
        }
        // The new status is kept only after the owner has been confirmed again; until then the
        // field holds the probe's answer.
        status = granted;
        localCalendarPermissionStatus_ = std::string(rawValue(status));
    }

    const auto list = collaborators_.localCalendarList;
    if (status != PermissionStatus::authorized || !list) {
        availableLocalCalendarDescriptors_.clear();
        finishEmpty();
        co_return;
    }
    auto calendars = co_await list();
    if (!valid()) {
        finishLocalCalendarRequest(generation);
        co_return;
    }
    settings = co_await loadSettings();
    if (!settings || !valid() || !ownerHolds(*settings)) {
        finishLocalCalendarRequest(generation);
        co_return;
    }
    // Published before a selection exists, so the calendars stay available to choose from when the
    // run then ends empty.
    availableLocalCalendarDescriptors_ = calendars;

    std::vector<std::string> selection = settings->selectedLocalCalendarIDs;
    if (isExplicit && autoSelectDefault && selection.empty()) {
        std::vector<std::string> defaults;
        for (const auto& calendar : calendars) {
            if (calendar.isDefault) defaults.push_back(calendar.id);
        }
        // A choice is made only when it is unambiguous: with no default calendar, or with two,
        // nothing is selected and the run ends empty.
        if (defaults.size() != 1) {
            finishEmpty();
            co_return;
        }
        const std::vector<std::string> chosen{defaults.front()};
        // Taken before the write is handed to another executor, so that a change during the
        // handover shows up as a different number.
        const std::uint64_t fenceValue = settingsGenerationFence_->current();
        // The write is allowed only for the captured owner and only while no
        // settings or account-scope change moved the fence since.
        auto fence = settingsGenerationFence_;
        auto cache = collaborators_.prewarmedAuthScope;
        // Captures the fence and cache handles, not the runtime, because the write runs elsewhere.
        // Returning nothing withholds the scope: if the fence stood at 7 and is now 8, no owner is
        // named.
        VelmoraNorvalisSettingsStore::ScopeCallback ownerProvider = [fence, cache,
                                                                     fenceValue]() -> std::optional<std::string> {
            if (!cache || fence->current() != fenceValue) return std::nullopt;
            const auto scope = cache->publishableScope();
            if (!scope) return std::nullopt;
            return scope->rawValue();
        };
        VelmoraNorvalisSettingsPatch patch;
        patch.selectedLocalCalendarIDs = chosen;
        auto store = collaborators_.settingsStore;
        if (!store) {
            finishLocalCalendarRequest(generation);
            co_return;
        }
        auto write = [store, patch, ownerText, ownerProvider] {
            return store->apply(patch, ownerText, std::nullopt, std::nullopt, ownerProvider);
        };
        const auto written = co_await rt::runBlocking(placement_.actors, std::move(write));
        // A successful write is not enough: the settings it returns must still hold exactly the
        // chosen calendar for the captured owner.
        if (!written || !valid() || !ownerHolds(*written) || written->selectedLocalCalendarIDs != chosen) {
            finishLocalCalendarRequest(generation);
            co_return;
        }
        // Another change can land between the write and this point, so the file is read once more
        // before the selection is used.
        settings = co_await loadSettings();
        if (!settings || !valid() || !ownerHolds(*settings) || settings->selectedLocalCalendarIDs != chosen) {
            finishLocalCalendarRequest(generation);
            co_return;
        }
        selection = chosen;
    }

    const auto source = collaborators_.localCalendarEventsSource;
    if (selection.empty() || !source) {
        finishEmpty();
        co_return;
    }
    // Set before the await, so it stays true when the result is dropped below; a reset clears it.
    localCalendarReadAttempted_ = true;
    // At 10:05 on a Monday the read covers 10:00 that day to 10:00 the next Monday, so a meeting
    // that has just begun is still included.
    const CalendarReadClock::time_point start = CalendarReadClock::now() - readLeadTime;
    const CalendarReadClock::time_point end = start + readSpan;
    auto events = co_await source(selection, start, end);
    if (!valid()) {
        finishLocalCalendarRequest(generation);
        co_return;
    }
    settings = co_await loadSettings();
    // Events read for a selection the user has since changed are dropped.
    if (settings && valid() && ownerHolds(*settings) && settings->selectedLocalCalendarIDs == selection) {
        localCalendarEvents_ = std::move(events);
        localCalendarLastRefreshAt_ = CalendarReadClock::now();
    }
    finishLocalCalendarRequest(generation);
}

// ---- the projection -------------------------------------------------------------

std::vector<ControlLocalCalendarEvent> Runtime::localCalendarDisplayEvents(
    const VelmoraNorvalisSettings& settings, const std::optional<std::vector<NorvalisLocalCalendarProjection>>& events,
    const std::vector<CalendarEvent>& hostedEvents, std::int64_t limit, std::optional<std::int64_t> windowStartMs,
    std::optional<std::int64_t> windowEndMs) {
    // Checked at each call, so events already held stop being shown as soon as the account or the
    // permission no longer fits, without waiting for a reset.
    if (localCalendarPermissionStatus_ != rawValue(PermissionStatus::authorized) ||
        !localCalendarOwnerAuthorized(settings, std::nullopt) || !settings.localCalendarOwnerScopeFingerprint) {
        return {};
    }
    const std::string& owner = *settings.localCalendarOwnerScopeFingerprint;
    const std::set<std::string> selected(settings.selectedLocalCalendarIDs.begin(),
                                         settings.selectedLocalCalendarIDs.end());
    // An empty list passed by the caller is used as given; only an absent one falls back to the
    // events held.
    const auto& source = events ? *events : localCalendarEvents_;

    std::set<std::string> seen;
    std::vector<ControlLocalCalendarEvent> candidates;
    std::vector<NorvalisLocalCalendarDisplayEvent> displayEvents;
    for (const auto& projection : source) {
        const CalendarEvent& event = projection.event;
        const std::string& calendar = projection.calendarID;
        if (!selected.contains(calendar)) continue;
        if (!isDisplayableTitle(event.summary) || !hasDisplayableTimes(event)) continue;
        // Both edges are exclusive. For a window from 1000 to 2000, an event ending at 1000 or
        // starting at 2000 is out, one from 900 to 1100 is in.
        if (windowStartMs && !(*event.endTimeMs > *windowStartMs)) continue;
        if (windowEndMs && !(event.startTimeMs < *windowEndMs)) continue;
        std::optional<std::string> meetingUrl;
        if (!event.joinURL.empty() && MeetingCalendarContract::normalizedConferenceURL(event.joinURL)) {
            // The link is passed on as it was written; the normalized form serves only as the
            // test.
            meetingUrl = event.joinURL;
        }
        // Occurrences that share an event id are told apart by their own key. The start time is
        // digested as well, so a moved occurrence gets a new id.
        const std::string& key = event.occurrenceKey ? *event.occurrenceKey : event.id;
        std::string material = owner;
        material += keySeparator;
        material += calendar;
        material += keySeparator;
        material += key;
        material += keySeparator;
        material += std::to_string(event.startTimeMs);
        std::string id = "upcoming-" + CredentialTokenDigest::hexDigest(material);
        // For duplicates the first in source order wins, even if a later one has another title.
        if (!seen.insert(id).second) continue;
        // Copies the id; the display event below then moves it away, so the two statements cannot
        // change places.
        candidates.push_back(ControlLocalCalendarEvent{id, event.summary, event.startTimeMs, *event.endTimeMs,
                                                       std::move(meetingUrl), calendar});
        displayEvents.push_back(NorvalisLocalCalendarDisplayEvent{std::move(id), calendar, event});
    }

    const auto shown = NorvalisLocalCalendarProvider::mergedDisplayEvents(
        hostedEvents, displayEvents, settings.selectedLocalCalendarIDs, owner);
    std::erase_if(candidates, [&shown](const ControlLocalCalendarEvent& entry) { return !shown.contains(entry.id); });
    // Sorting has to come before the cut, so that the earliest entries are kept. Equal starts are
    // ordered by id, which is unique here.
    std::ranges::sort(candidates, [](const ControlLocalCalendarEvent& a, const ControlLocalCalendarEvent& b) {
        if (a.startAtMillis != b.startAtMillis) return a.startAtMillis < b.startAtMillis;
        if (a.id != b.id) return a.id < b.id;
        return a.calendarID < b.calendarID;
    });
    // Clamped before the cast, since a negative limit would turn into a huge unsigned count: -3
    // gives 0, 10 gives 10 and 500 gives 64.
    const auto count = static_cast<std::size_t>(std::min(std::max<std::int64_t>(limit, 0), mostDisplayEvents));
    if (candidates.size() > count) candidates.resize(count);
    return candidates;
}

// ---- disconnecting another account's calendars --------------------------------------

rt::Async<bool> Runtime::disconnectLocalCalendarsUnlessOwnedBy(std::optional<std::string> scope) {
    const auto settings = co_await loadSettings();
    if (!settings) co_return false;
    const auto& owner = settings->localCalendarOwnerScopeFingerprint;
    // True means there was nothing to disconnect. An absent scope matches no stored owner, so any
    // owner is then cleared.
    if (!owner || (scope && *scope == *owner)) co_return true;
    auto store = collaborators_.settingsStore;
    if (!store) co_return false;
    // Written under the file lock, and only while the owner read is still
    // the one stored.
    auto clear = [store, owner = *owner] { return store->clearLocalCalendarOwner(owner); };
    const auto cleared = co_await rt::runBlocking(placement_.actors, std::move(clear));
    // Covers both a failed write and one that cleared nothing; the generations below then stay as
    // they are.
    if (!cleared || !*cleared) co_return false;
    // Moves the fence only after the owner is gone. A default selection still holding the earlier
    // value can then no longer name its scope for a write.
    const std::uint64_t generation = settingsGenerationFence_->advance();
    settingsMutationGeneration_ = generation;
    widgetPublicationGeneration_ = generation;
    co_return true;
}

}  // namespace norvalis::app
