#pragma once

// The user's reminder dismissals across restarts.
//
// Stored form: the user defaults' data value under
// "velmoraNorvalis.upcomingAutoRecordNotificationDisposition.v1", a compact
// JSON array, newest first, at most 256 entries:
//   [{"occurrenceID":"occurrence-<64 hex>","disposition":"dismissed",
//     "updatedAtMilliseconds":<int>[,"expiresAtMilliseconds":<int>]},...]
// Reading requires the first three members of every element ("cancelled"
// reads as "dismissed"; "expiresAtMilliseconds" may be missing or null);
// one element that does not read makes the whole document read as empty, and
// the next write replaces it. A missing value, or one that is not data,
// reads as empty too.
//
// An entry counts while its occurrence identifier matches
// ^occurrence-[a-f0-9]{64}$ and the time is before its expiry (exclusive):
// `expiresAtMilliseconds`, else updated + 86400000 (saturating). A dismissal
// expires at the reminder's end when that parses and is later than now, else
// one day after it was recorded. Times are milliseconds since 1970, rounded
// half away from zero, clamped to the signed 64-bit range (not finite: 0).
//
// Threads. The store is used only on the main executor given at creation.
// The user defaults are read and written only on the persistence's serial
// queue; the application makes one queue labelled
// "com.tavlin.velmora-norvalis.reminder-preferences" (a blocking one) for
// the whole process and gives it to every persistence, so a load queued
// after a write sees it, and every write re-reads the document and merges
// its one entry, so two stores over the same defaults never drop each
// other's entries.
//
//   load()      fills the cache from the document; concurrent loads share
//               one read, and a load that raced with a dismissal reads again,
//               so a dismissal made meanwhile is never lost.
//   dismiss()   records the dismissal in the cache at once (ignored for an
//               ill-formed occurrence identifier) and writes it behind.
//   flush()     returns once every write queued so far has run.
//   hasUnpersistedMutations()  a dismissal of this store is not known
//               written. A write counts only when the defaults took the
//               value (read back equal); a failed write logs one warning
//               without identifiers, stays unpersisted for the life of the
//               store, and never holds up `flush`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay_presenting/upcoming_reminder.hpp"
#include "norvalis/app/ports/user_defaults.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::overlay_presenting {

class UpcomingAutoRecordNotificationStore : public std::enable_shared_from_this<UpcomingAutoRecordNotificationStore> {
public:
    static constexpr std::string_view defaultsKey = "velmoraNorvalis.upcomingAutoRecordNotificationDisposition.v1";
    static constexpr std::string_view queueLabel = "com.tavlin.velmora-norvalis.reminder-preferences";
    static constexpr std::int64_t lapseMilliseconds = 86'400'000;
    static constexpr std::size_t maximumEntries = 256;
    static constexpr std::string_view writeFailedMessage = "calendar:reminder:disposition-write-failed";

    using Clock = std::function<UpcomingReminderDate()>;

    struct Entry {
        std::string occurrenceID;
        UpcomingAutoRecordNotificationDisposition disposition = UpcomingAutoRecordNotificationDisposition::dismissed;
        std::int64_t updatedAtMilliseconds = 0;
        std::optional<std::int64_t> expiresAtMilliseconds;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    class Persistence {
    public:
        Persistence(std::shared_ptr<ports::UserDefaults> defaults, runtime::SerialQueue queue);

        // The document's entries in stored order (not pruned).
        runtime::Async<std::vector<Entry>> load();
        // Merges the entry into the document on the queue, then runs
        // `completion` there with whether the defaults took the new value.
        void write(Entry entry, std::function<void(bool written)> completion);
        // Returns once everything queued before it has run.
        runtime::Async<void> drain();

        const runtime::SerialQueue& queue() const noexcept { return queue_; }

    private:
        std::shared_ptr<ports::UserDefaults> defaults_;
        runtime::SerialQueue queue_;
    };

    static std::shared_ptr<UpcomingAutoRecordNotificationStore> create(
        runtime::asio::any_io_executor main, std::shared_ptr<Persistence> persistence, Clock now,
        std::shared_ptr<observability::Logger> logger = nullptr);

    runtime::Async<void> load();
    bool isLoaded() const noexcept { return isLoaded_; }
    std::map<std::string, UpcomingAutoRecordNotificationDisposition> dispositions() const;
    std::vector<Entry> activeEntries() const;
    void dismiss(const UpcomingAutoRecordNotification& notification);
    bool hasUnpersistedMutations() const noexcept { return mutationRevision_ != persistedMutationRevision_; }
    runtime::Async<void> flush();

    // The rules of the stored form, also for the tests.
    static bool isValidOccurrenceID(std::string_view text);
    static std::int64_t clampedMilliseconds(UpcomingReminderDate date);
    static std::vector<Entry> pruned(const std::vector<Entry>& entries, std::int64_t nowMs);
    static std::vector<Entry> decodedDocument(std::string_view bytes);
    static std::string encodedDocument(const std::vector<Entry>& entries);

private:
    struct PendingLoad {
        std::uint64_t id = 0;
        std::uint64_t revision = 0;
        runtime::Task<std::vector<Entry>> task;
    };

    UpcomingAutoRecordNotificationStore(runtime::asio::any_io_executor main, std::shared_ptr<Persistence> persistence,
                                        Clock now, std::shared_ptr<observability::Logger> logger);

    PendingLoad& joinOrStartLoad();
    void writeFinished(std::uint64_t revision, bool written);

    runtime::asio::any_io_executor main_;
    std::shared_ptr<Persistence> persistence_;
    Clock now_;
    std::shared_ptr<observability::Logger> logger_;
    std::vector<Entry> cachedEntries_;
    std::uint64_t mutationRevision_ = 0;
    std::uint64_t persistedMutationRevision_ = 0;
    // Writes from this one on never count as persisted: an earlier one failed.
    std::optional<std::uint64_t> earliestFailedRevision_;
    std::optional<PendingLoad> pendingLoad_;
    std::uint64_t nextLoadID_ = 0;
    bool isLoaded_ = false;
};

}  // namespace norvalis::app::overlay_presenting
