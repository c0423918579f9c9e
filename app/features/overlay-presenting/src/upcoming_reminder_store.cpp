/*
 * Remembers which upcoming-recording reminders were dismissed, in memory for immediate answers and
 * in user defaults for later loads. dismiss changes the cache first and then queues a write, whose
 * result is posted back to the main executor and counted by writeFinished. load replaces the cache
 * with the stored entries, but only if no dismissal came in during the read. A rising mutation
 * revision ties these together: load uses it to spot stale reads, and flush to see whether writes
 * are outstanding. Storage work runs on the persistence queue; the store's own fields have no lock
 * and rely on use from the main executor.
 */
#include "norvalis/app/overlay_presenting/upcoming_reminder_store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>

namespace norvalis::app::overlay_presenting {

namespace {

using Store = UpcomingAutoRecordNotificationStore;
using Entry = Store::Entry;

constexpr std::int64_t kLargestMilliseconds = std::numeric_limits<std::int64_t>::max();

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // Addition overflows only when both operands have the same sign, so the sign of b tells which
    // end to stop at: the largest value plus 1 stays the largest value.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? kLargestMilliseconds : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// An entry stored without an expiry lapses a fixed time after its last update, so it cannot stay
// forever.
std::int64_t effectiveExpiry(const Entry& entry) {
    return entry.expiresAtMilliseconds.value_or(saturatingSum(entry.updatedAtMilliseconds, Store::lapseMilliseconds));
}

// Newest first, at most the store's limit; equal times keep their order.
void orderNewestFirst(std::vector<Entry>& entries) {
    std::ranges::stable_sort(
        entries, [](const Entry& a, const Entry& b) { return a.updatedAtMilliseconds > b.updatedAtMilliseconds; });
    // The cut must follow the sort, so that the entries lost are the oldest ones.
    if (entries.size() > Store::maximumEntries) entries.resize(Store::maximumEntries);
}

std::vector<Entry> storedEntries(const ports::UserDefaults& defaults) {
    const auto value = defaults.value(Store::defaultsKey);
    if (!value) return {};
    // The pointer refers into value, which therefore has to outlive the decoding below. A missing
    // value or one of another type counts as an empty list.
    const auto* data = std::get_if<ports::UserDefaultsData>(&*value);
    if (!data) return {};
    return Store::decodedDocument(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

// Reads the stored list afresh and merges one entry into it, so a dismissal made before load has
// finished does not wipe out what was stored earlier. It must run on the persistence queue, since
// two interleaved read-and-write passes could lose an entry.
bool mergeStoredEntry(ports::UserDefaults& defaults, const Entry& entry) {
    std::vector<Entry> entries = Store::pruned(storedEntries(defaults), entry.updatedAtMilliseconds);
    std::erase_if(entries, [&](const Entry& e) { return e.occurrenceID == entry.occurrenceID; });
    entries.push_back(entry);
    orderNewestFirst(entries);
    const std::string text = Store::encodedDocument(entries);
    const ports::UserDefaultsData data(text.begin(), text.end());
    // Counts only once it reached storage, not merely the process's memory.
    return defaults.writeValue(Store::defaultsKey, data);
}

// Takes the queue and defaults by value: the coroutine frame then owns them and does not depend on
// the Persistence object across the suspension.
runtime::Async<std::vector<Entry>> readStoredEntries(runtime::SerialQueue queue,
                                                     std::shared_ptr<ports::UserDefaults> defaults) {
    auto read = queue.run([defaults] { return storedEntries(*defaults); });
    co_return co_await std::move(read);
}

// Relies on the queue running jobs in order: the empty job finishes only after the ones posted
// before it.
runtime::Async<void> drainQueue(runtime::SerialQueue queue) {
    auto drained = queue.run([] {});
    co_await std::move(drained);
}

runtime::Async<void> logDispositionWriteFailure(std::shared_ptr<observability::Logger> logger) {
    auto logged = logger->warn(std::string(Store::writeFailedMessage));
    co_await std::move(logged);
}

}  // namespace

// ---------------------------------------------------------------------------
// Persistence

Store::Persistence::Persistence(std::shared_ptr<ports::UserDefaults> defaults, runtime::SerialQueue queue)
    : defaults_(std::move(defaults)), queue_(std::move(queue)) {}

runtime::Async<std::vector<Entry>> Store::Persistence::load() { return readStoredEntries(queue_, defaults_); }

void Store::Persistence::write(Entry entry, std::function<void(bool written)> completion) {
    // The job holds its own copies and shared ownership of the defaults, so it can outlive this
    // object. The completion runs on the queue, not on the caller's executor, and may be empty.
    queue_.post([defaults = defaults_, entry = std::move(entry), completion = std::move(completion)] {
        const bool written = mergeStoredEntry(*defaults, entry);
        if (completion) completion(written);
    });
}

runtime::Async<void> Store::Persistence::drain() { return drainQueue(queue_); }

// ---------------------------------------------------------------------------
// The stored form

bool Store::isValidOccurrenceID(std::string_view text) {
    constexpr std::string_view prefix = "occurrence-";
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix)) return false;
    return std::ranges::all_of(text.substr(prefix.size()),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t Store::clampedMilliseconds(UpcomingReminderDate date) {
    const double milliseconds = date.time_since_epoch().count() * 1000.0;
    if (!std::isfinite(milliseconds)) return 0;
    const double rounded = std::round(milliseconds);
    // The limit is 2 to the 63rd, which a double holds exactly, unlike the largest int64. Hence
    // the upper test includes the limit while the lower one does not: minus the limit still fits.
    // Casting an out-of-range double would be undefined behaviour.
    constexpr double limit = 9223372036854775808.0;
    if (rounded >= limit) return kLargestMilliseconds;
    if (rounded < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(rounded);
}

std::vector<Entry> Store::pruned(const std::vector<Entry>& entries, std::int64_t nowMs) {
    std::vector<Entry> kept;
    for (const auto& entry : entries) {
        // The expiry moment itself is already too late: an entry expiring at 5000 is kept at 4999
        // and dropped at 5000.
        if (isValidOccurrenceID(entry.occurrenceID) && nowMs < effectiveExpiry(entry)) kept.push_back(entry);
    }
    return kept;
}

std::vector<Entry> Store::decodedDocument(std::string_view bytes) {
    const auto tree = support::parseJSON(bytes);
    if (!tree || !tree->is_array()) return {};
    auto entries =
        support::decodeList<Entry>(*tree, {}, [](const support::JSON& element, const support::CodingPath& path) {
            Entry entry;
            support::RecordReader in(element, path);
            in.required("occurrenceID", entry.occurrenceID);
            in.required("disposition", entry.disposition);
            in.required("updatedAtMilliseconds", entry.updatedAtMilliseconds);
            in.lenientOptional("expiresAtMilliseconds", entry.expiresAtMilliseconds);
            return in.finish(std::move(entry));
        });
    // One element that does not read makes the whole document unreadable.
    if (!entries) return {};
    return std::move(*entries);
}

std::string Store::encodedDocument(const std::vector<Entry>& entries) {
    support::OrderedJSON document = support::OrderedJSON::array();
    for (const auto& entry : entries) {
        support::ObjectEncoder out;
        out.encode("occurrenceID", entry.occurrenceID);
        out.encode("disposition", entry.disposition);
        out.encode("updatedAtMilliseconds", entry.updatedAtMilliseconds);
        out.encodeIfPresent("expiresAtMilliseconds", entry.expiresAtMilliseconds);
        document.push_back(std::move(out).finish());
    }
    return support::encodeToText(document);
}

// ---------------------------------------------------------------------------
// The store

std::shared_ptr<Store> Store::create(runtime::asio::any_io_executor main, std::shared_ptr<Persistence> persistence,
                                     Clock now, std::shared_ptr<observability::Logger> logger) {
    return std::shared_ptr<Store>(
        new Store(std::move(main), std::move(persistence), std::move(now), std::move(logger)));
}

Store::UpcomingAutoRecordNotificationStore(runtime::asio::any_io_executor main,
                                           std::shared_ptr<Persistence> persistence, Clock now,
                                           std::shared_ptr<observability::Logger> logger)
    : main_(std::move(main)), persistence_(std::move(persistence)), now_(std::move(now)), logger_(std::move(logger)) {}

// Concurrent callers share one read. The revision is noted as the read starts, so load can later
// tell whether its result is out of date.
Store::PendingLoad& Store::joinOrStartLoad() {
    if (!pendingLoad_) {
        pendingLoad_ = PendingLoad{++nextLoadID_, mutationRevision_, runtime::spawn(main_, persistence_->load())};
    }
    return *pendingLoad_;
}

runtime::Async<void> Store::load() {
    // Keeps the store alive across the suspensions. This needs a store owned by a shared_ptr,
    // which create provides.
    const auto self = shared_from_this();
    for (;;) {
        const PendingLoad awaited = joinOrStartLoad();
        auto read = awaited.task.value();
        std::vector<Entry> entries = co_await std::move(read);
        // Another waiter may already have started a newer read. If read 1 is awaited and read 2 is
        // now pending, the ids differ and read 2 is left in place for this caller to join.
        if (!pendingLoad_ || pendingLoad_->id == awaited.id) pendingLoad_.reset();
        if (awaited.revision == mutationRevision_) {
            cachedEntries_ = std::move(entries);
            isLoaded_ = true;
            co_return;
        }
        // A dismissal was recorded while the document was read: read again.
    }
}

std::vector<Entry> Store::activeEntries() const { return pruned(cachedEntries_, clampedMilliseconds(now_())); }

std::map<std::string, UpcomingAutoRecordNotificationDisposition> Store::dispositions() const {
    std::map<std::string, UpcomingAutoRecordNotificationDisposition> out;
    // emplace keeps the first entry for a repeated ID, which is the newest as long as the list is
    // ordered newest first.
    for (const auto& entry : activeEntries()) out.emplace(entry.occurrenceID, entry.disposition);
    return out;
}

void Store::dismiss(const UpcomingAutoRecordNotification& notification) {
    if (!isValidOccurrenceID(notification.occurrenceID)) return;
    const std::int64_t nowMs = clampedMilliseconds(now_());
    std::int64_t expiry = saturatingSum(nowMs, lapseMilliseconds);
    // The dismissal lasts until the meeting ends if that lies ahead. With now at 1000, an end of
    // 5000 gives expiry 5000, while an end of 1000 or none at all falls back to now plus the lapse
    // time.
    if (const auto end = notification.endDate()) {
        const std::int64_t endMs = clampedMilliseconds(*end);
        if (endMs > nowMs) expiry = endMs;
    }
    Entry entry{notification.occurrenceID, UpcomingAutoRecordNotificationDisposition::dismissed, nowMs, expiry};

    std::vector<Entry> next = activeEntries();
    std::erase_if(next, [&](const Entry& e) { return e.occurrenceID == entry.occurrenceID; });
    next.push_back(entry);
    orderNewestFirst(next);
    cachedEntries_ = std::move(next);

    // Raising the revision makes a load already in flight discard its result, which might lack
    // this entry, and read again.
    const std::uint64_t revision = ++mutationRevision_;
    std::weak_ptr<Store> weak = weak_from_this();
    // The weak pointer lets the store go away while a write is pending; the write still happens
    // and only its report is dropped. The executor is captured separately because the store may be
    // gone by then.
    persistence_->write(std::move(entry), [weak, main = main_, revision](bool written) {
        boost::asio::post(main, [weak, revision, written] {
            if (auto self = weak.lock()) self->writeFinished(revision, written);
        });
    });
}

void Store::writeFinished(std::uint64_t revision, bool written) {
    if (!written) {
        if (!earliestFailedRevision_ || revision < *earliestFailedRevision_) earliestFailedRevision_ = revision;
        if (logger_) runtime::spawnDetached(main_, logDispositionWriteFailure(logger_));
        return;
    }
    std::uint64_t counted = revision;
    // Later successes cannot cover for a failed write, since each write merges only its own entry.
    // If revision 3 failed and 5 succeeds, the persisted revision stops at 2.
    if (earliestFailedRevision_ && counted >= *earliestFailedRevision_) counted = *earliestFailedRevision_ - 1;
    persistedMutationRevision_ = std::max(persistedMutationRevision_, counted);
}

// Returning does not prove that everything was stored: after a failed write the two revisions stay
// apart, and the loop ends once a drain passes without a new dismissal. A dismissal made during
// the drain causes another round.
runtime::Async<void> Store::flush() {
    const auto self = shared_from_this();
    while (persistedMutationRevision_ != mutationRevision_) {
        const std::uint64_t target = mutationRevision_;
        auto drained = persistence_->drain();
        co_await std::move(drained);
        // Nothing new was recorded meanwhile: what is still unpersisted failed.
        if (mutationRevision_ == target) break;
    }
}

}  // namespace norvalis::app::overlay_presenting
