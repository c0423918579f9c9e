/*
 * Keeps one JSON document in memory, holding today's calendar events and the notes of the
 * signed-in account, and answers requests that name that account's scope fingerprint. A detached
 * worker thread builds the document; the observers and handle_refresh only set flags under
 * wake_mutex, which the worker turns into a full refresh or a calendar-only rebuild. The slot is
 * guarded by document_mutex, and its generation advances when a document is dropped, so that a
 * build or an answer begun before the drop is refused at its last check. Documents are immutable
 * once stored and are replaced whole. The cache file's path is only ever removed here, at start,
 * on a drop and on stop.
 */
#include "home_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include "norvalis/network/hosted_home.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/secret.hpp"
#include "norvalis/support/thread_name.hpp"

namespace norvalis::recording::home_cache {

namespace {

using json = nlohmann::json;
using Nanos = std::chrono::nanoseconds;
constexpr std::int64_t kDayMs = 86'400'000;
// Identity fingerprints carry this prefix; request fingerprints and the document's
// authScopeFingerprint are the bare 64 hex digits.
constexpr std::string_view kScopePrefix = "v1:";

// The same account under another generation counts as a different identity, so nothing built for
// the earlier generation is carried over or served.
bool same_identity(const HostedIdentity& a, const HostedIdentity& b) {
    return a.same_account(b) && a.generation == b.generation;
}

// Two absent identities are equal. The worker relies on this: with no account now and none stored
// for, a calendar wake does not turn into a full refresh.
bool same_identity(const std::optional<HostedIdentity>& a, const std::optional<HostedIdentity>& b) {
    if (!a || !b) return !a && !b;
    return same_identity(*a, *b);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which end to clamp to.
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// Rounds toward minus infinity.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    // Division truncates toward zero, so a negative value with a remainder needs one less: -1
    // divided by 86,400,000 gives 0 with remainder -1, and the answer is -1, the day before the
    // epoch. The divisor must be positive.
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

bool is_hex(char c, bool lowercase_only) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'f') return true;
    return !lowercase_only && c >= 'A' && c <= 'F';
}

// True for an empty text, so callers check the length themselves.
bool all_hex(std::string_view text, bool lowercase_only) {
    return std::all_of(text.begin(), text.end(), [lowercase_only](char c) { return is_hex(c, lowercase_only); });
}

std::string_view without_scope_prefix(std::string_view fingerprint) {
    if (fingerprint.starts_with(kScopePrefix)) fingerprint.remove_prefix(kScopePrefix.size());
    return fingerprint;
}

bool valid_request_fingerprint(std::string_view fingerprint) {
    return fingerprint.size() == 64 && all_hex(fingerprint, true);
}

std::optional<HostedIdentity> current_identity(const HomeCacheState& state) {
    if (!state.credentials) return std::nullopt;  // an engine opened without an account manager
    // A lookup error and a lifecycle with no admitted identity are treated alike: there is no
    // current account.
    auto lifecycle = auth::account_lifecycle(*state.credentials);
    if (!lifecycle || !lifecycle->admitted) return std::nullopt;
    return std::move(lifecycle->admitted);
}

// The slot's document goes, and so does the cache file.
PrivateFileRemoval drop_document(HomeCacheState& state) {
    std::shared_ptr<const HomeDocument> dropped;
    {
        std::lock_guard lock(state.document_mutex);
        // Advanced even when the slot is empty, because a refresh may already be fetching for it;
        // its store then fails on the changed generation.
        ++state.slot.generation;
        dropped = std::move(state.slot.document);
        state.slot.document.reset();
        state.slot.calendar_changed = false;
        state.slot.notes_changed = false;
    }
    // The last reference may free a whole JSON tree, so it is let go after the mutex is released.
    // A reader that still holds the document keeps it alive.
    dropped.reset();
    return remove_private_file(state.path);
}

void clear_if_identity_changed(HomeCacheState& state, const std::optional<HostedIdentity>& identity) {
    std::shared_ptr<const HomeDocument> dropped;
    {
        std::lock_guard lock(state.document_mutex);
        auto& slot = state.slot;
        // An empty slot returns here too, leaving the generation and the cache file as they are. A
        // document survives only if an identity was given and it matches in both account and
        // generation.
        if (!slot.document || (identity && same_identity(slot.document->identity, *identity))) return;
        ++slot.generation;
        dropped = std::move(slot.document);
        slot.document.reset();
        slot.calendar_changed = false;
        slot.notes_changed = false;
    }
    dropped.reset();
    remove_private_file(state.path);
}

std::uint64_t slot_generation(HomeCacheState& state) {
    std::lock_guard lock(state.document_mutex);
    return state.slot.generation;
}

// The hosted calendar's snapshot when it is a fetched one of `identity`.
std::optional<hosted_calendar::HostedCalendarSnapshot> usable_calendar(HomeCacheState& state,
                                                                       const HostedIdentity& identity) {
    if (!state.hosted_calendar) return std::nullopt;
    auto snapshot = hosted_calendar::handle_calendar_snapshot(*state.hosted_calendar);
    // Fingerprint and generation must both match, otherwise a snapshot fetched for an earlier
    // sign-in could be put into the current account's document.
    if (snapshot.phase != "ready" || !snapshot.has_result || snapshot.scope_fingerprint != identity.scope_fingerprint ||
        snapshot.generation != identity.generation) {
        return std::nullopt;
    }
    return snapshot;
}

std::optional<auth::CliCredential> credential_for(HomeCacheState& state, const HostedIdentity& identity, bool force) {
    // Needs state.credentials to be set. The callers guarantee it by first getting an identity
    // from current_identity, which answers none without credentials.
    auto credential = auth::resolve_credential(*state.credentials, force, identity.scope_fingerprint, &state.stopping,
                                               kCredentialBudget);
    // The account can change between reading the identity and resolving the credential, so the
    // result is checked against the identity before its token is used.
    if (!credential || credential->account_id != identity.account_id ||
        credential->account_generation != identity.generation) {
        return std::nullopt;
    }
    return std::move(*credential);
}

// The bearer goes out as a plain string: wipe it once the requests are done.
struct NotesAuth {
    network::hosted_calendar::HostedRequestAuth auth;
    ~NotesAuth() { support::wipe(auth.bearer_token.data(), auth.bearer_token.size()); }
    void use(const auth::CliCredential& credential) {
        // Wiped before the assignment, since a longer token can make the string move to a new
        // buffer and release the old one with the previous token still in it.
        support::wipe(auth.bearer_token.data(), auth.bearer_token.size());
        auth.bearer_token.assign(credential.bearer.view());
        auth.account_id = credential.account_id;
    }
};

// One full refresh: notes fetched, the calendar taken when usable; the
// account a document was stored for, none when nothing was.
std::optional<HostedIdentity> full_refresh(HomeCacheState& state) {
    // None is answered both when no account is signed in and when a step fails; the worker then
    // retries after the shorter failure delay. Only a missing account clears the document here. A
    // missing credential or a failed fetch leaves the stored one in place.
    auto identity = current_identity(state);
    if (!identity) {
        clear_if_identity_changed(state, std::nullopt);
        return std::nullopt;
    }
    // Read before the credential and network steps, so that a revoke during either of them makes
    // the final store fail instead of bringing the dropped document back.
    const std::uint64_t generation = slot_generation(state);
    const auto credential = credential_for(state, *identity, false);
    if (!credential) return std::nullopt;

    NotesAuth request;
    request.use(*credential);
    auto notes = network::hosted_home::fetch_notes(request.auth, state.service);
    if (!notes && notes.error() == network::hosted_calendar::HostedRequestError::Unauthorized) {
        // One forced credential refresh, and one more fetch with its token.
        if (const auto fresh = credential_for(state, *identity, true)) {
            request.use(*fresh);
            notes = network::hosted_home::fetch_notes(request.auth, state.service);
        }
    }
    // Taken after the notes fetch, which can be slow, so that the document gets the calendar as it
    // stands now.
    const auto calendar = usable_calendar(state, *identity);
    if (!notes) return std::nullopt;
    if (refresh(state, *identity, generation, calendar, std::optional<json>(std::move(*notes))) !=
        BuildOutcome::Stored) {
        return std::nullopt;
    }
    return identity;
}

// A published calendar snapshot goes into the document at once.
void rerender_calendar(HomeCacheState& state) {
    const auto identity = current_identity(state);
    if (!identity) {
        clear_if_identity_changed(state, std::nullopt);
        return;
    }
    // No notes are passed, so refresh carries over the notes section already stored for this
    // identity. Without a usable snapshot the document stays as it is, unless it belongs to
    // another identity.
    if (auto calendar = usable_calendar(state, *identity)) {
        refresh(state, *identity, slot_generation(state), calendar, std::nullopt);
    } else {
        clear_if_identity_changed(state, identity);
    }
}

void refresh_thread_main(const std::shared_ptr<HomeCacheState>& state) {
    const auto& clock = state->time();
    // Already due, so the first pass does a full refresh without waiting for a wake.
    Nanos next_full_refresh_at = clock.monotonic();
    std::optional<HostedIdentity> last_identity;
    while (true) {
        bool full = false;
        bool calendar_changed = false;
        {
            // The lock covers only the choice of work and ends with this block; the fetches below
            // run without it, so wake never blocks on the network.
            std::unique_lock lock(state->wake_mutex);
            auto& wake = state->wake;
            while (true) {
                // Checked before the flags, so that pending work does not delay a stop.
                if (state->stopping.load()) return;
                const Nanos now = clock.monotonic();
                const bool deadline_passed = wake.refresh_deadline && *wake.refresh_deadline <= now;
                if (wake.refresh_requested) {
                    wake.refresh_requested = false;
                    // A deadline that has passed is served by this same refresh. One still ahead
                    // is kept and causes another full refresh when it comes.
                    if (deadline_passed) wake.refresh_deadline.reset();
                    full = true;
                    // The calendar flag is taken along, so one pass serves both wakes.
                    calendar_changed = std::exchange(wake.calendar_changed, false);
                    break;
                }
                if (wake.calendar_changed) {
                    if (deadline_passed) {
                        wake.refresh_deadline.reset();
                        full = true;
                    } else {
                        // A calendar change alone leads only to a calendar rebuild, unless the
                        // periodic refresh happens to be due as well.
                        full = now >= next_full_refresh_at;
                    }
                    calendar_changed = std::exchange(wake.calendar_changed, false);
                    break;
                }
                if (deadline_passed) {
                    wake.refresh_deadline.reset();
                    full = true;
                    break;
                }
                if (now >= next_full_refresh_at) {
                    full = true;
                    break;
                }
                // Both times lie after now at this point, so the wait is positive. After it,
                // whatever ended it, the loop evaluates every condition again.
                const Nanos until = wake.refresh_deadline ? std::min(*wake.refresh_deadline, next_full_refresh_at)
                                                          : next_full_refresh_at;
                clock.wait_for(state->wake_cv, lock, until - now);
            }
        }

        // Done before the full refresh, so that a new calendar shows without waiting for the notes
        // fetch.
        if (calendar_changed) rerender_calendar(*state);
        // A calendar-only pass ends here if the account is still the one last stored for. After a
        // sign-in under another identity, or after a failed refresh, the two differ and a full
        // refresh follows at once, without waiting out the failure delay.
        if (!full && same_identity(current_identity(*state), last_identity)) continue;

        last_identity = full_refresh(*state);
        // Counted from the end of the refresh, so a slow fetch does not shorten the pause that
        // follows it.
        next_full_refresh_at =
            clock.monotonic() + (last_identity ? Nanos(kFullRefreshPeriod) : Nanos(kFailedRefreshDelay));
    }
}

json event_json(const network::hosted_calendar::HostedCalendarEvent& event) {
    json out = json::object();
    out["endTime"] = event.end_at;
    out["id"] = event.event_id;
    // Without a meeting URL the key is left out, not set to null.
    if (event.meeting_url) out["joinURL"] = *event.meeting_url;
    out["responseStatus"] = event.response_status;
    out["startTime"] = event.start_at;
    out["title"] = event.title;
    return out;
}

// Stands in for a section that has neither new data nor an earlier version for this identity. Its
// fetchedAt is the time of the build, not of a fetch.
json error_section(const std::string& generated_at) {
    return json{{"fetchedAt", generated_at}, {"result", nullptr}, {"state", "error"}};
}

json calendar_section(const hosted_calendar::HostedCalendarSnapshot& snapshot, std::int64_t now_ms,
                      std::int64_t utc_offset_seconds) {
    // Clamped before the cast: an unsigned value above the signed maximum would otherwise turn
    // into a time before the epoch.
    const auto refreshed = std::min<std::uint64_t>(snapshot.refreshed_at_ms, std::numeric_limits<std::int64_t>::max());
    const std::string fetched_at = hosted_calendar::format_rfc3339_millis(static_cast<std::int64_t>(refreshed));
    // Starts from the snapshot's own flag; select_today can raise it but never clears it, so a cut
    // made at either place is reported.
    bool truncated = snapshot.truncated;
    json events = json::array();
    for (const auto& event : select_today(snapshot.events, now_ms, utc_offset_seconds, truncated)) {
        events.push_back(event_json(event));
    }
    json result = json::object();
    result["dayCount"] = 1;
    result["dayOffset"] = 0;
    result["events"] = std::move(events);
    result["generatedAt"] = snapshot.generated_at.value_or(fetched_at);
    result["stale"] = snapshot.stale;
    result["truncated"] = truncated;
    return json{{"fetchedAt", fetched_at}, {"result", std::move(result)}, {"state", "ready"}};
}

// The path must be absolute and end in exactly kCacheFileName, which limits what start and the
// later drops can remove. The epoch must be nonempty, bounded in length and made of visible ASCII;
// the range from '!' to '~' leaves out spaces, control characters and non-ASCII bytes.
bool valid_start_arguments(std::string_view path, std::string_view epoch, std::int64_t offset) {
    if (!path.starts_with('/')) return false;
    if (path.substr(path.rfind('/') + 1) != kCacheFileName) return false;
    if (epoch.empty() || epoch.size() > kMaxSessionEpochBytes) return false;
    if (!std::all_of(epoch.begin(), epoch.end(), [](char c) { return c >= '!' && c <= '~'; })) return false;
    return offset >= -kMaxUtcOffsetSeconds && offset <= kMaxUtcOffsetSeconds;
}

// Any permission bit for group or others disqualifies: 0600 and 0700 pass, while 0640 leaves 040
// under the mask and fails.
bool private_to_us(const struct stat& info) { return info.st_uid == ::getuid() && (info.st_mode & 077) == 0; }

// Owns its descriptor and is used only in place; a copy would close the same number twice.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

PrivateFileRemoval remove_private_file(const std::string& path) {
    const auto slash = path.rfind('/');
    // Refuses a path with no directory part or no file name, such as "/".
    if (slash == std::string::npos || slash + 1 == path.size()) return PrivateFileRemoval::Unsafe;
    const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);

    // Everything below is checked and done through the directory's
    // descriptor, so that a directory swapped for a link between the check
    // and the unlink cannot redirect the unlink.
    Descriptor dir{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    // A missing parent directory ends here as Unsafe, unlike a missing file, which counts as
    // removed.
    if (dir.fd < 0) return PrivateFileRemoval::Unsafe;
    struct stat info {};
    if (::fstat(dir.fd, &info) != 0 || !S_ISDIR(info.st_mode) || !private_to_us(info)) {
        return PrivateFileRemoval::Unsafe;
    }
    if (::fstatat(dir.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        // The entry itself is examined, not what it points to, so a symbolic link is not a regular
        // file and is refused.
        if (!S_ISREG(info.st_mode) || !private_to_us(info)) return PrivateFileRemoval::Unsafe;
    } else if (errno != ENOENT) {
        return PrivateFileRemoval::Unsafe;
    }
    // A file that was never there, or that vanished after the check above, still counts as
    // Removed, so the removal can be repeated freely.
    if (::unlinkat(dir.fd, name.c_str(), 0) == 0 || errno == ENOENT) return PrivateFileRemoval::Removed;
    return PrivateFileRemoval::Failed;
}

std::vector<network::hosted_calendar::HostedCalendarEvent> select_today(
    const std::vector<network::hosted_calendar::HostedCalendarEvent>& events, std::int64_t now_ms,
    std::int64_t utc_offset_seconds, bool& truncated) {
    // The local day is found in shifted time and then shifted back. With an offset of 7,200 s and
    // now at 82,800,000 ms (23:00 UTC), local time is 90,000,000, which is day 1; that day starts
    // at 86,400,000 local, so the range in UTC is 79,200,000 up to but not including 165,600,000.
    const std::int64_t offset_ms = utc_offset_seconds * 1000;
    const std::int64_t local_now = saturating_add(now_ms, offset_ms);
    std::int64_t local_day_start = 0;
    // Rounding down near the smallest representable time can fall below the range, so the start is
    // clamped.
    if (__builtin_mul_overflow(floor_div(local_now, kDayMs), kDayMs, &local_day_start)) {
        local_day_start = std::numeric_limits<std::int64_t>::min();
    }
    const std::int64_t day_start = saturating_add(local_day_start, -offset_ms);
    const std::int64_t day_end = saturating_add(day_start, kDayMs);

    std::vector<const network::hosted_calendar::HostedCalendarEvent*> today;
    for (const auto& event : events) {
        // Only the start time decides. An event that began yesterday and is still running is left
        // out, and one starting exactly at the next midnight belongs to the next day.
        if (event.start_at_millis >= day_start && event.start_at_millis < day_end) today.push_back(&event);
    }
    std::vector<const network::hosted_calendar::HostedCalendarEvent*> upcoming;
    for (const auto* event : today) {
        // Events that have not ended take the places first, in input order; one ending exactly now
        // still counts among them.
        if (upcoming.size() == kMaxTodayEvents) break;
        if (event->end_at_millis >= now_ms) upcoming.push_back(event);
    }
    std::vector<const network::hosted_calendar::HostedCalendarEvent*> ended;
    // The places left go to ended events, taken from the back of the list. With a limit of 5,
    // three events not yet ended and four ended ones, the last two ended are kept. Nothing here
    // sorts, so "last" means latest only if the input is ordered by start. The subtraction cannot
    // wrap, as upcoming never exceeds the limit.
    for (auto it = today.rbegin(); it != today.rend() && ended.size() < kMaxTodayEvents - upcoming.size(); ++it) {
        if ((*it)->end_at_millis < now_ms) ended.push_back(*it);
    }
    std::reverse(ended.begin(), ended.end());

    std::vector<network::hosted_calendar::HostedCalendarEvent> selected;
    selected.reserve(ended.size() + upcoming.size());
    // All ended events precede the others, so a long meeting still running comes after a shorter
    // one that started later and is over.
    for (const auto* event : ended) selected.push_back(*event);
    for (const auto* event : upcoming) selected.push_back(*event);
    if (today.size() > kMaxTodayEvents) truncated = true;
    return selected;
}

BuildOutcome refresh(HomeCacheState& state, const HostedIdentity& identity, std::uint64_t generation,
                     const std::optional<hosted_calendar::HostedCalendarSnapshot>& calendar,
                     const std::optional<json>& notes) {
    // Builds a whole new document; an absent calendar or notes argument means that section is kept
    // from the stored one. The generation must be the one the caller read before gathering its
    // data. Invalid means a malformed fingerprint; Failed covers an oversized document and a slot,
    // account or stop that changed meanwhile.
    const std::string_view fingerprint = identity.scope_fingerprint;
    if (!fingerprint.starts_with(kScopePrefix) || fingerprint.size() != kScopePrefix.size() + 64 ||
        !all_hex(fingerprint.substr(kScopePrefix.size()), false)) {
        return BuildOutcome::Invalid;
    }
    const std::int64_t now_ms = std::max<std::int64_t>(state.time().wall_ms(), 0);
    const std::string generated_at = hosted_calendar::format_rfc3339_millis(now_ms);

    std::shared_ptr<const HomeDocument> previous;
    {
        std::lock_guard lock(state.document_mutex);
        // Only a document of the same identity is used as a source, so one account's notes cannot
        // pass into another's document. Sharing the pointer lets it be read after the lock is
        // released.
        if (state.slot.document && same_identity(state.slot.document->identity, identity)) {
            previous = state.slot.document;
        }
    }
    const auto carried = [&previous](const char* key) -> std::optional<json> {
        if (!previous || !previous->value.is_object() || !previous->value.contains(key)) return std::nullopt;
        return previous->value.at(key);
    };

    json document = json::object();
    // The account id goes in only as its SHA-256 digest.
    document["accountScopeHash"] = support::sha256_hex(identity.account_id);
    document["authScopeFingerprint"] = std::string(fingerprint.substr(kScopePrefix.size()));
    if (calendar) {
        document["calendar"] = calendar_section(*calendar, now_ms, state.utc_offset_seconds);
    } else {
        document["calendar"] = carried("calendar").value_or(error_section(generated_at));
    }
    document["generatedAt"] = generated_at;
    if (notes) {
        document["notes"] = json{{"fetchedAt", generated_at},
                                 {"result", *notes},
                                 {"source", to_word(HomeCacheSource::PrivateNotes)},
                                 {"state", "ready"}};
    } else {
        document["notes"] = carried("notes").value_or(error_section(generated_at));
    }
    document["schemaVersion"] = 1;
    document["sessionEpoch"] = state.session_epoch;

    // Only the size is needed from the text, and it is measured before the
    // document mutex is taken.
    const std::size_t size = document.dump().size();
    if (size == 0 || size > kMaxDocumentBytes) return BuildOutcome::Failed;

    auto built = std::make_shared<const HomeDocument>(HomeDocument{identity, std::move(document)});
    // Declared outside the locked block so that the old document is freed after the mutex is
    // released.
    std::shared_ptr<const HomeDocument> replaced;
    {
        std::lock_guard lock(state.document_mutex);
        // Everything that can change during the build is checked again under the same lock as the
        // exchange, so no drop can slip in between. current_identity runs with document_mutex
        // held, so nothing it calls may take that mutex.
        if (state.stopping.load() || state.slot.generation != generation ||
            !same_identity(current_identity(state), std::optional<HostedIdentity>(identity))) {
            return BuildOutcome::Failed;
        }
        // A store leaves the generation alone; only drops advance it. Another build that read the
        // same generation can therefore still store after this one.
        replaced = std::exchange(state.slot.document, std::move(built));
        // Only a section supplied by the caller is marked as changed; a carried one is not.
        if (calendar) state.slot.calendar_changed = true;
        if (notes) state.slot.notes_changed = true;
    }
    return BuildOutcome::Stored;
}

void wake(HomeCacheState& state, WakeReason reason) {
    // The reasons are flags, not a queue, so repeated wakes merge into one pass. Holding the mutex
    // also keeps a wake from falling between the worker's check of the flags and its wait.
    std::lock_guard lock(state.wake_mutex);
    switch (reason) {
        case WakeReason::RefreshNow: state.wake.refresh_requested = true; break;
        case WakeReason::CalendarChanged: state.wake.calendar_changed = true; break;
        case WakeReason::RefreshSoon:
            // Each call moves the deadline back, so a burst of changes leads to one refresh after
            // the last of them. The periodic refresh still limits how long a steady stream can put
            // it off.
            state.wake.refresh_deadline = state.time().monotonic() + Nanos(kRuntimeChangeDelay);
            break;
    }
    state.wake_cv.notify_all();
}

void handle_refresh(HomeCacheState& state) {
    // Only wakes both workers and returns. A calendar snapshot published afterwards reaches the
    // document through the calendar observer.
    if (state.hosted_calendar) hosted_calendar::wake(*state.hosted_calendar);
    wake(state, WakeReason::RefreshNow);
}

namespace {

// The slot's document when the request's account is the current one and the
// document is its own; with the generation it was read under.
std::optional<std::pair<std::shared_ptr<const HomeDocument>, std::uint64_t>> document_for(
    HomeCacheState& state, std::string_view scope_fingerprint) {
    if (state.stopping.load()) return std::nullopt;
    const auto identity = current_identity(state);
    // The request's fingerprint has no prefix, so the identity's is stripped before the
    // comparison.
    if (!identity || without_scope_prefix(identity->scope_fingerprint) != scope_fingerprint) return std::nullopt;
    std::lock_guard lock(state.document_mutex);
    if (!state.slot.document || !same_identity(state.slot.document->identity, *identity)) return std::nullopt;
    return std::pair{state.slot.document, state.slot.generation};
}

}  // namespace

std::expected<std::optional<json>, RequestError> handle_snapshot(HomeCacheState& state,
                                                                 std::string_view scope_fingerprint,
                                                                 HomeCacheSource source) {
    // A malformed fingerprint is an error, whereas another account's fingerprint or an empty slot
    // gives an empty answer.
    if (!valid_request_fingerprint(scope_fingerprint)) return std::unexpected(RequestError::InvalidArgument);
    const auto found = document_for(state, scope_fingerprint);
    if (!found) return std::optional<json>{};
    const auto& [document, generation] = *found;

    // A full copy, made without the lock; the stored document is shared and must not be edited.
    json answer = document->value;
    if (const auto notes = answer.find("notes"); notes != answer.end() && notes->is_object()) {
        const auto from = notes->find("source");
        // Notes go only to a request for the source they came from, while the calendar is sent
        // regardless. A notes section in the error state has no source and is dropped as well.
        if (from == notes->end() || !from->is_string() || from->get_ref<const std::string&>() != to_word(source)) {
            answer.erase("notes");
        }
    }

    // The document may have been dropped, or the account changed, meanwhile.
    const auto identity = current_identity(state);
    std::lock_guard lock(state.document_mutex);
    // A rebuild during the copy passes this check, since it keeps the generation; the answer is
    // then the slightly older document of the same identity.
    if (state.slot.generation != generation || state.stopping.load() || !identity ||
        !same_identity(*identity, document->identity)) {
        return std::optional<json>{};
    }
    return std::optional<json>(std::move(answer));
}

std::expected<json, RequestError> handle_changes(HomeCacheState& state, std::string_view scope_fingerprint) {
    if (!valid_request_fingerprint(scope_fingerprint)) return std::unexpected(RequestError::InvalidArgument);
    json changes = json::array();
    const auto found = document_for(state, scope_fingerprint);
    if (!found) return changes;
    bool calendar = false;
    bool notes = false;
    {
        std::lock_guard lock(state.document_mutex);
        // After a drop the flags no longer belong to the document that was found, so they are left
        // untouched.
        if (state.slot.generation != found->second) return changes;
        // Reading clears the flags: each change is reported once, and a second call without a new
        // store gets an empty array.
        calendar = std::exchange(state.slot.calendar_changed, false);
        notes = std::exchange(state.slot.notes_changed, false);
    }
    for (const auto& [changed, resource] : {std::pair{calendar, "calendar"}, std::pair{notes, "notes"}}) {
        if (changed) changes.push_back(json{{"accountScopeFingerprint", scope_fingerprint}, {"resource", resource}});
    }
    return changes;
}

// The worker keeps running, so a later refresh can store a new document if an account is still
// admitted.
PrivateFileRemoval handle_revoke(HomeCacheState& state) { return drop_document(state); }

PrivateFileRemoval handle_stop(HomeCacheState& state) {
    // Set before the drop: a store that got in earlier is dropped below, and a later one sees the
    // flag and fails.
    state.stopping.store(true);
    {
        // The flag is set without this mutex, so the mutex is taken before notifying. A worker
        // that saw the old value is by then waiting and gets the notification. The worker is not
        // joined; it holds its own reference to the state.
        std::lock_guard lock(state.wake_mutex);
        state.wake_cv.notify_all();
    }
    return handle_revoke(state);
}

std::expected<HomeCacheHandle, StartError> start(recording::RecordingRuntime& runtime,
                                                 const std::shared_ptr<hosted_calendar::HostedCalendarState>& calendar,
                                                 std::string_view path, std::string_view session_epoch,
                                                 std::int64_t utc_offset_seconds) {
    if (!valid_start_arguments(path, session_epoch, utc_offset_seconds)) {
        return std::unexpected(StartError::InvalidArgument);
    }
    const std::string cache_path(path);
    const std::string widget_path = cache_path.substr(0, cache_path.rfind('/') + 1) + std::string(kWidgetFileName);
    // Files left from an earlier run go before anything is registered or started, so a failure
    // here leaves nothing to undo.
    for (const auto& file : {cache_path, widget_path}) {
        switch (remove_private_file(file)) {
            case PrivateFileRemoval::Unsafe: return std::unexpected(StartError::UnsafeLocation);
            case PrivateFileRemoval::Failed: return std::unexpected(StartError::Io);
            case PrivateFileRemoval::Removed: break;
        }
    }

    auto state = std::make_shared<HomeCacheState>();
    state->path = cache_path;
    state->session_epoch = std::string(session_epoch);
    state->utc_offset_seconds = static_cast<std::int32_t>(utc_offset_seconds);
    state->hosted_calendar = calendar;
    // Without a hosted calendar the credentials stay unset, so current_identity finds no account
    // and no document is ever stored.
    if (calendar) {
        state->credentials = calendar->credentials;
        state->clock = calendar->options.clock;
        state->service = calendar->options.service;
    }

    // The callbacks hold the state weakly: the hosted calendar's list would
    // otherwise keep the cache (and through it the calendar) alive in a
    // cycle. Once the cache is stopping they do nothing.
    const std::weak_ptr<HomeCacheState> weak = state;
    HomeCacheHandle handle;
    // The handle owns the state before the observers are registered, so that any later return
    // cleans up through its destructor.
    handle.state_ = state;
    handle.calendar_observer_ = std::make_shared<const std::function<void()>>([weak] {
        if (const auto held = weak.lock(); held && !held->stopping.load()) wake(*held, WakeReason::CalendarChanged);
    });
    handle.runtime_observer_ = std::make_shared<const recording::ChangeObserver>([weak] {
        if (const auto held = weak.lock(); held && !held->stopping.load()) wake(*held, WakeReason::RefreshSoon);
    });
    if (calendar) hosted_calendar::add_observer(*calendar, handle.calendar_observer_);
    recording::register_change_observer(runtime, handle.runtime_observer_);

    try {
        // The thread holds the state strongly, so releasing the handle while a fetch is running
        // leaves the worker with valid memory until it sees the stop.
        support::spawn_named_thread(kHomeCacheThreadName, [state] { refresh_thread_main(state); }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(StartError::Io);  // the handle's release stops the state and unregisters
    }
    return handle;
}

HomeCacheHandle::HomeCacheHandle(HomeCacheHandle&& other) noexcept
    : state_(std::move(other.state_)),
      calendar_observer_(std::move(other.calendar_observer_)),
      runtime_observer_(std::move(other.runtime_observer_)) {
    // A handle without state is empty and its release does nothing, so only the handle moved to
    // will stop the cache.
    other.state_.reset();
}

HomeCacheHandle& HomeCacheHandle::operator=(HomeCacheHandle&& other) noexcept {
    if (this != &other) {
        // The cache held so far is stopped and its file removed before the other one is taken
        // over; self-assignment must not get here, as it would stop the cache being kept.
        release();
        state_ = std::exchange(other.state_, nullptr);
        calendar_observer_ = std::exchange(other.calendar_observer_, nullptr);
        runtime_observer_ = std::exchange(other.runtime_observer_, nullptr);
    }
    return *this;
}

HomeCacheHandle::~HomeCacheHandle() { release(); }

void HomeCacheHandle::release() {
    if (!state_) return;
    // Skipped if the cache was already stopped through handle_stop, so the document and file are
    // not dropped a second time.
    if (!state_->stopping.load()) handle_stop(*state_);
    if (state_->hosted_calendar && calendar_observer_) {
        // Must come before state_ is reset, because the calendar is reached through it.
        hosted_calendar::remove_observer(*state_->hosted_calendar, calendar_observer_);
    }
    state_.reset();
    calendar_observer_.reset();
    runtime_observer_.reset();
}

}  // namespace norvalis::recording::home_cache
