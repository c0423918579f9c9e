// The dismissal store over the user defaults, with its main executor and its
// serial queue driven step by step.

#include "norvalis/app/overlay_presenting/upcoming_reminder_store.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::overlay_presenting {

using support::rawValue;

// Named: the module's tests build as one unit.
namespace reminder_store_test {

using Store = UpcomingAutoRecordNotificationStore;
using Disposition = UpcomingAutoRecordNotificationDisposition;

// A well-formed identifier: the prefix and 64 lower-case hexadecimal digits. The shape matters,
// since the store ignores identifiers with upper-case digits.
const std::string kOccurrence = "occurrence-655a20b1bb3c1d98cecefebffebd0e4a8d7edc3873d53a1569a4449a1f58e837";
// 2025-03-01T09:59:30Z, half a minute before the default reminder starts. The expiry rows below
// depend on this distance.
constexpr std::int64_t kNowMs = 1740823170000;

// Pads the number with zeros to 64 digits, so occurrence(7) is 63 zeros and a 7. Decimal digits
// are valid hexadecimal ones, which keeps the result well formed for the small positive numbers
// used here.
std::string occurrence(int n) {
    std::string hex = std::to_string(n);
    return "occurrence-" + std::string(64 - hex.size(), '0') + hex;
}

// The end time is the parameter that matters most, because the expiry of a dismissal is taken from
// it. The default, 10:30, is 1740825000000 in milliseconds.
UpcomingAutoRecordNotification reminder(std::string id = kOccurrence, std::string end = "2025-03-01T10:30:00Z") {
    UpcomingAutoRecordNotification n;
    n.occurrenceID = std::move(id);
    n.meetingID = "evt-1";
    n.title = "Weekly sync";
    n.startTime = "2025-03-01T10:00:00Z";
    n.endTime = std::move(end);
    return n;
}

// The store keeps its document as data, not as a string. Presets must go through here, or the
// document reads as nothing.
ports::UserDefaultsData bytesOf(std::string_view text) { return ports::UserDefaultsData(text.begin(), text.end()); }

// Takes nothing it is given: every write is lost (a full disk, a read-only home).
class RefusingDefaults final : public ports::UserDefaults {
public:
    // Reads still work and setValue returns nothing, so a caller gets no sign from the call itself
    // that the value was lost. Reading the key again is what reveals it.
    std::optional<ports::UserDefaultsValue> value(std::string_view key) const override { return inner.value(key); }
    void setValue(std::string_view, ports::UserDefaultsValue) override {}
    void removeValue(std::string_view) override {}
    // Open to the test, which looks here to confirm that no write got through.
    fakes::FakeUserDefaults inner;
};

// Keeps each message with its level, whatever the level, so a test can compare the complete list
// and notice an extra line as well as an absent one.
class WarningsLogger final : public observability::Logger {
public:
    runtime::Async<void> log(observability::LogLevel level, std::string message,
                             std::optional<observability::LogMetadata> metadata) override {
        // Held to the end of the body, which has no suspension point in between, so the lock is
        // not carried across a wait.
        std::lock_guard lock(mutex_);
        // The suffix makes metadata visible in the comparison: an expected line without it also
        // states that none was attached.
        lines_.push_back(std::string(rawValue(level)) + " " + message + (metadata ? " +metadata" : ""));
        co_return;
    }
    std::vector<std::string> lines() const {
        // A copy is returned, since a reference would be read after the lock is gone.
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs the store without threads of its own. The main executor and the pool behind the serial
// queue move when a test tells them to, so a test can stop between a queued write, the finished
// write and its report to the store.
struct StoreRig {
    testing::ManualExecutor main;
    testing::ManualExecutor queuePool;
    std::shared_ptr<fakes::FakeUserDefaults> defaults = std::make_shared<fakes::FakeUserDefaults>();
    // Takes its executor from queuePool, so it has to be declared after it: members are built in
    // declaration order.
    runtime::SerialQueue queue{std::string(Store::queueLabel), runtime::SerialQueue::Kind::blocking,
                               queuePool.executor()};
    // The clock the stores read. Tests move time by assigning to it.
    std::int64_t nowMs = kNowMs;

    // Each call makes a new store and a new persistence over the same defaults and queue, which
    // stands for the program being started again. The clock function holds a pointer to the rig,
    // so the rig must outlive the stores it makes.
    std::shared_ptr<Store> store(std::shared_ptr<ports::UserDefaults> over = nullptr,
                                 std::shared_ptr<observability::Logger> logger = nullptr) {
        auto persistence = std::make_shared<Store::Persistence>(over ? over : defaults, queue);
        return Store::create(
            main.executor(), persistence, [this] { return upcomingReminderDate(nowMs); }, logger);
    }
    void settle() {
        // Work on one side can post work to the other, so both are run until a pass finds nothing
        // on either. The sum makes sure both sides run in each pass; a short-circuiting test could
        // skip the second.
        while (main.runUntilIdle() + queuePool.runUntilIdle() > 0) {
        }
    }
    // Runs `body` on the main executor until it ends.
    void run(runtime::Async<void> body) {
        auto task = runtime::spawn(main.executor(), std::move(body));
        settle();
        // A body still waiting after both executors went quiet is waiting for something that will
        // not come, and fails here instead of hanging.
        EXPECT_TRUE(task.isFinished());
    }
    std::shared_ptr<Store> loaded() {
        auto s = store();
        run(s->load());
        return s;
    }
    // The raw document, read past the store. No value gives nullopt; a value of another kind would
    // make std::get throw.
    std::optional<std::string> stored() const {
        const auto value = defaults->value(Store::defaultsKey);
        if (!value) return std::nullopt;
        const auto& data = std::get<ports::UserDefaultsData>(*value);
        return std::string(data.begin(), data.end());
    }
};

std::vector<std::string> idsOf(const std::vector<Store::Entry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.occurrenceID);
    return ids;
}

// Follows one dismissal from memory to the stored document and into a second store.
TEST(UpcomingReminderStore, ADismissalIsStoredAndOutlivesTheStoreUntilItsEnd) {
    StoreRig rig;
    auto first = rig.loaded();
    first->dismiss(reminder());
    // Checked before the executors run: a dismissal holds in memory at once and does not wait for
    // its write.
    EXPECT_EQ(first->dispositions(), (std::map<std::string, Disposition>{{kOccurrence, Disposition::dismissed}}));
    rig.settle();
    // The exact text fixes the key names, their order and the absence of spaces. The expiry is the
    // meeting's end, 30 minutes after its start.
    EXPECT_EQ(
        rig.stored(),
        R"([{"occurrenceID":")" + kOccurrence +
            R"(","disposition":"dismissed","updatedAtMilliseconds":1740823170000,"expiresAtMilliseconds":1740825000000}])");

    auto fresh = rig.store();
    // The document is already there, but a store knows nothing of it until load has finished.
    EXPECT_TRUE(fresh->dispositions().empty());
    rig.run(fresh->load());
    EXPECT_TRUE(fresh->isLoaded());
    // The expiry is exclusive: one millisecond before the end the entry still counts, and at the
    // end itself it is gone. No reload is involved, since the clock is read at each query.
    rig.nowMs = 1740824999999;
    EXPECT_EQ(fresh->dispositions().count(kOccurrence), 1u);
    rig.nowMs = 1740825000000;
    EXPECT_TRUE(fresh->dispositions().empty());
}

// The meeting's end is used if it lies after now. Three rows fall back to a day from now for
// different reasons: an end in the past, an end exactly equal to now, and a text that is not a
// time. Taking the equal end would store a dismissal that had already expired.
TEST(UpcomingReminderStore, ExpiryIsTheEndWhenAheadElseOneDay) {
    const struct {
        const char* end;
        std::int64_t expiry;
    } cases[] = {
        {"2025-03-01T12:00:00Z", 1740830400000},
        {"2025-03-01T09:00:00Z", kNowMs + 86400000},
        {"2025-03-01T09:59:30Z", kNowMs + 86400000},
        {"later today", kNowMs + 86400000},
    };
    for (const auto& c : cases) {
        StoreRig rig;
        auto store = rig.loaded();
        store->dismiss(reminder(kOccurrence, c.end));
        EXPECT_EQ(store->activeEntries(),
                  (std::vector{Store::Entry{kOccurrence, Disposition::dismissed, kNowMs, c.expiry}}))
            << c.end;
    }
}

// What a load makes of documents of differing quality. Decoding is all or nothing: one entry with
// an unknown disposition or without its update time discards its valid neighbours too.
TEST(UpcomingReminderStore, StoredDocumentsAsTheyRead) {
    const std::string a = occurrence(1);
    // Valid alone, updated one second before now and without an expiry. In the broken documents it
    // is the entry that would have stayed active, so an empty result there comes from the other
    // entry.
    const std::string entryA = R"({"occurrenceID":")" + a + R"(","disposition":"dismissed","updatedAtMilliseconds":)" +
                               std::to_string(kNowMs - 1000) + "}";
    const struct {
        const char* name;
        std::string document;
        std::vector<std::string> active;
    } cases[] = {
        {"without an expiry it counts a day", "[" + entryA + "]", {a}},
        {"the older word reads",
         R"([{"occurrenceID":")" + a +
             R"(","disposition":"cancelled","updatedAtMilliseconds":1,"expiresAtMilliseconds":null}])",
         {}},
        {"cancelled with a future expiry",
         R"([{"occurrenceID":")" + a +
             R"(","disposition":"cancelled","updatedAtMilliseconds":1,"expiresAtMilliseconds":1840000000000}])",
         {a}},
        {"one unknown word empties the document",
         "[" + entryA + R"(,{"occurrenceID":")" + occurrence(2) +
             R"(","disposition":"snoozed","updatedAtMilliseconds":1}])",
         {}},
        {"a missing update time empties it",
         "[" + entryA + R"(,{"occurrenceID":")" + occurrence(2) + R"(","disposition":"dismissed"}])",
         {}},
        {"not a list", "{}", {}},
        {"not JSON", "[", {}},
        {"upper-case digits never count",
         R"([{"occurrenceID":"occurrence-)" + std::string(64, 'A') +
             R"(","disposition":"dismissed","updatedAtMilliseconds":1740823169000}])",
         {}},
    };
    // The two "cancelled" rows need each other. The first is empty because its update time is long
    // past and it has no expiry; the second has the same old update time but a future expiry and
    // stays, which proves that the word is read and that a stored expiry outranks the age.
    for (const auto& c : cases) {
        StoreRig rig;
        rig.defaults->preset(std::string(Store::defaultsKey), bytesOf(c.document));
        auto store = rig.loaded();
        EXPECT_EQ(idsOf(store->activeEntries()), c.active) << c.name;
    }
    // Counting stops exactly a day after the update.
    StoreRig rig;
    rig.defaults->preset(std::string(Store::defaultsKey), bytesOf("[" + entryA + "]"));
    auto store = rig.loaded();
    // The last millisecond of the day counted from the update time, which is a second before
    // kNowMs, not from the moment of loading.
    rig.nowMs = kNowMs - 1000 + 86400000 - 1;
    EXPECT_EQ(store->dispositions().size(), 1u);
    rig.nowMs += 1;
    EXPECT_TRUE(store->dispositions().empty());
    // A value that is not data reads as nothing.
    StoreRig text;
    // The same text that loads above, but preset as a string, so the difference in kind alone
    // makes it unread.
    text.defaults->preset(std::string(Store::defaultsKey), std::string("[" + entryA + "]"));
    EXPECT_TRUE(text.loaded()->activeEntries().empty());
}

// A write does not simply add to the document: it reads what is stored, merges, and writes the
// whole back in the current wording.
TEST(UpcomingReminderStore, WritesRewriteMergeAndKeepTheNewest256) {
    {
        // "cancelled" is written back as "dismissed"; an unreadable document is replaced.
        StoreRig rig;
        // The earlier entry was updated 170 seconds before now and has no expiry, so it is still
        // within its day and must survive the merge.
        rig.defaults->preset(std::string(Store::defaultsKey),
                             bytesOf(R"([{"occurrenceID":")" + occurrence(7) +
                                     R"(","disposition":"cancelled","updatedAtMilliseconds":1740823000000}])"));
        // The handle to the store is gone at the end of this statement, yet the write lands during
        // settle, so queued work must not depend on the caller keeping the store.
        rig.loaded()->dismiss(reminder());
        rig.settle();
        EXPECT_EQ(rig.stored()->find("cancelled"), std::string::npos);
        EXPECT_NE(rig.stored()->find(occurrence(7) + R"(","disposition":"dismissed")"), std::string::npos);

        StoreRig snoozed;
        snoozed.defaults->preset(std::string(Store::defaultsKey),
                                 bytesOf(R"([{"occurrenceID":")" + occurrence(7) +
                                         R"(","disposition":"snoozed","updatedAtMilliseconds":1740823000000}])"));
        snoozed.loaded()->dismiss(reminder());
        snoozed.settle();
        // The unknown word made the old document read as empty, so the merge starts from nothing
        // and leaves just the new entry.
        EXPECT_EQ(idsOf(Store::decodedDocument(*snoozed.stored())), std::vector{kOccurrence});
    }
    {
        // 256 stored: a new one drops the oldest.
        StoreRig rig;
        std::vector<Store::Entry> entries;
        for (int i = 256; i >= 1; --i) {
            // Higher numbers are newer: occurrence(256) has the latest update time and
            // occurrence(1) the earliest. The expiry is an hour ahead, so an entry that disappears
            // was dropped by the limit and not by its age.
            entries.push_back({occurrence(i), Disposition::dismissed, kNowMs - 300000 + i, kNowMs + 3600000});
        }
        rig.defaults->preset(std::string(Store::defaultsKey), bytesOf(Store::encodedDocument(entries)));
        rig.loaded()->dismiss(reminder());
        rig.settle();
        const auto kept = Store::decodedDocument(*rig.stored());
        // With 257 candidates occurrence(1) goes, leaving occurrence(2) at the end and the new
        // entry in front.
        ASSERT_EQ(kept.size(), 256u);
        EXPECT_EQ(kept.front().occurrenceID, kOccurrence);
        EXPECT_EQ(kept.back().occurrenceID, occurrence(2));
    }
    {
        // The same occurrence twice leaves one entry; two stores over one
        // defaults merge; an ill-formed identifier is ignored.
        StoreRig rig;
        auto first = rig.loaded();
        // Loaded before either store writes, so neither has seen the other's dismissal. Both
        // survive below only because the merge is made against the stored document.
        auto second = rig.loaded();
        first->dismiss(reminder());
        rig.nowMs += 5000;
        first->dismiss(reminder());
        second->dismiss(reminder(occurrence(9)));
        second->dismiss(reminder("occurrence-" + std::string(64, 'A')));
        rig.settle();
        const auto stored = Store::decodedDocument(*rig.stored());
        ASSERT_EQ(idsOf(stored), (std::vector{kOccurrence, occurrence(9)}));
        // The second dismissal of the same occurrence replaced the update time instead of adding
        // an entry.
        EXPECT_EQ(stored[0].updatedAtMilliseconds, kNowMs + 5000);
        // Merging concerns the document: the first store does not take up the other's entry in its
        // own memory.
        EXPECT_EQ(idsOf(first->activeEntries()), std::vector{kOccurrence});
    }
}

// A load that ends after a dismissal must add to what is in memory and not replace it.
TEST(UpcomingReminderStore, ADismissalDuringALoadSurvivesIt) {
    StoreRig rig;
    rig.defaults->preset(
        std::string(Store::defaultsKey),
        bytesOf(Store::encodedDocument({{occurrence(3), Disposition::dismissed, kNowMs - 1, std::nullopt}})));
    auto store = rig.store();
    auto loading = runtime::spawn(rig.main.executor(), store->load());
    // A second load while the first is under way; both have to finish.
    auto joining = runtime::spawn(rig.main.executor(), store->load());
    rig.main.runUntilIdle();  // the read is queued, not yet run
    // Falls between the start of the read and its result, the moment at which the document cannot
    // yet contain this entry.
    store->dismiss(reminder());
    rig.settle();
    EXPECT_TRUE(loading.isFinished());
    EXPECT_TRUE(joining.isFinished());
    EXPECT_TRUE(store->isLoaded());
    // Newest first: the dismissal made now stands before the stored one, which is a millisecond
    // older.
    EXPECT_EQ(idsOf(store->activeEntries()), (std::vector{kOccurrence, occurrence(3)}));
}

TEST(UpcomingReminderStore, UnpersistedUntilTheWriteIsBackOnTheMainExecutor) {
    StoreRig rig;
    auto store = rig.loaded();
    EXPECT_FALSE(store->hasUnpersistedMutations());
    store->dismiss(reminder());
    EXPECT_TRUE(store->hasUnpersistedMutations());
    // Runs the write but not its report. The bytes are in the defaults, and the store still counts
    // the dismissal as unpersisted until the main executor has run.
    rig.queuePool.runUntilIdle();
    EXPECT_TRUE(rig.stored().has_value());
    EXPECT_TRUE(store->hasUnpersistedMutations());
    rig.main.runUntilIdle();
    EXPECT_FALSE(store->hasUnpersistedMutations());

    // flush waits for the queue, then returns.
    store->dismiss(reminder(occurrence(4)));
    auto flushing = runtime::spawn(rig.main.executor(), store->flush());
    // The main executor alone is not enough, as the write that flush waits for sits in the queue's
    // pool.
    rig.main.runUntilIdle();
    EXPECT_FALSE(flushing.isFinished());
    rig.settle();
    EXPECT_TRUE(flushing.isFinished());
    EXPECT_FALSE(store->hasUnpersistedMutations());
    // With nothing left to write, flush ends as well instead of waiting for a next write.
    rig.run(store->flush());
}

// A lost write leaves three traces: the dismissal stays unpersisted, one warning is logged, and
// nothing is stored.
TEST(UpcomingReminderStore, AFailedWriteIsNotCountedAsWritten) {
    StoreRig rig;
    auto refusing = std::make_shared<RefusingDefaults>();
    auto logger = std::make_shared<WarningsLogger>();
    auto store = rig.store(refusing, logger);
    rig.run(store->load());
    store->dismiss(reminder());
    // The flush must end even though the write was lost; run fails the test if it stays waiting.
    rig.run(store->flush());
    EXPECT_TRUE(store->hasUnpersistedMutations());
    // The whole list is compared, so the failure is reported once, without metadata and without
    // the occurrence in the message.
    EXPECT_EQ(logger->lines(), std::vector<std::string>{"WARN calendar:reminder:disposition-write-failed"});
    EXPECT_EQ(refusing->inner.value(Store::defaultsKey), std::nullopt);
    // The dismissal still holds for this run.
    EXPECT_EQ(store->dispositions().count(kOccurrence), 1u);
}

}  // namespace reminder_store_test
}  // namespace norvalis::app::overlay_presenting
