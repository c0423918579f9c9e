// The placement store on the user-defaults fake: what loads, what is
// written and when, with the main executor and the store's serial queue each
// driven by hand.

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/overlay/overlay_placement_store.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace {

using namespace norvalis;
using namespace norvalis::app;
using Placement = overlay::SharedRecordingOverlayPlacement;
using Store = overlay::RecordingOverlayPlacementStore;

const std::string displayA = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";
const std::string displayB = "0B6C1E2D-9A8F-4E7D-B6C5-A4B3C2D1E0F9";

class LinesLogger final : public observability::Logger {
public:
    norvalis::app::runtime::Async<void> log(observability::LogLevel level, std::string message,
                                            std::optional<observability::LogMetadata> metadata) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, std::move(message), metadata.value_or(observability::LogMetadata{})});
        co_return;
    }
    struct Line {
        observability::LogLevel level;
        std::string message;
        observability::LogMetadata metadata;
    };
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// The fake with its reads counted.
class CountingDefaults final : public norvalis::app::ports::UserDefaults {
public:
    std::optional<norvalis::app::ports::UserDefaultsValue> value(std::string_view key) const override {
        ++reads;
        return inner.value(key);
    }
    void setValue(std::string_view key, norvalis::app::ports::UserDefaultsValue value) override {
        inner.setValue(key, value);
    }
    void removeValue(std::string_view key) override { inner.removeValue(key); }
    bool writeValue(std::string_view key, norvalis::app::ports::UserDefaultsValue value) override {
        return inner.writeValue(key, value);
    }

    norvalis::app::fakes::FakeUserDefaults inner;
    mutable std::atomic<int> reads{0};
};

norvalis::app::ports::UserDefaultsData placementBytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string placementDocumentText(const Placement& placement) {
    auto data = Store::encodeDocument(placement);
    return {data.begin(), data.end()};
}

struct PlacementRig {
    norvalis::app::testing::ManualExecutor main;
    norvalis::app::testing::ManualExecutor queue;
    CountingDefaults defaults;
    LinesLogger logger;
    Store store{defaults, main.executor(), queue.executor(), logger};

    void drain() {
        while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
        }
    }
    norvalis::app::runtime::Task<void> start(norvalis::app::runtime::Async<void> body) {
        return norvalis::app::runtime::spawn(main.executor(), std::move(body));
    }
    std::vector<std::optional<Placement>> writtenPlacements() const {
        std::vector<std::optional<Placement>> result;
        for (const auto& write : defaults.inner.writes()) {
            result.push_back(write.value ? Store::decodeDocument(*write.value) : std::nullopt);
        }
        return result;
    }
};

const Placement placementA{Placement::Mode::floating, displayA, 0.25, 0.1};
const Placement placementB{Placement::Mode::floating, displayA, 0.5, 0.2};
const Placement placementC{Placement::Mode::notch, displayB, 0.5, 0};

TEST(RecordingOverlayPlacementStoreTest, WritesTheDocumentAsCompactJSONUnderItsKey) {
    EXPECT_EQ(placementDocumentText(placementA),
              R"({"version":1,"placement":{"mode":"floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8",)"
              R"("horizontalAnchor":0.25,"topAnchor":0.1}})");
    PlacementRig rig;
    rig.store.update(placementA);
    rig.drain();
    auto stored = rig.defaults.inner.value(Store::defaultsKey);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, norvalis::app::ports::UserDefaultsValue(placementBytes(placementDocumentText(placementA))));
}

TEST(RecordingOverlayPlacementStoreTest, LoadsOnlyAnAcceptableStoredDocument) {
    const std::string valid = placementDocumentText(placementA);
    // Padding inside the document keeps it valid JSON of the given length.
    auto padded = [&](std::size_t length) {
        std::string text = valid;
        text.insert(text.size() - 1, length - valid.size(), ' ');
        return text;
    };
    const std::string placementJSON =
        R"({"mode":"floating","displayID":"6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8","horizontalAnchor":0.25,)";
    struct Case {
        const char* name;
        std::optional<norvalis::app::ports::UserDefaultsValue> stored;
        std::optional<Placement> expected;
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt},
        {"a valid document", placementBytes(valid), placementA},
        {"exactly 4096 bytes", placementBytes(padded(4096)), placementA},
        {"4097 bytes", placementBytes(padded(4097)), std::nullopt},
        {"version 2", placementBytes(R"({"version":2,"placement":)" + placementJSON + R"("topAnchor":0.1}})"),
         std::nullopt},
        {"top anchor 1.5", placementBytes(R"({"version":1,"placement":)" + placementJSON + R"("topAnchor":1.5}})"),
         std::nullopt},
        {"negative anchor", placementBytes(R"({"version":1,"placement":)" + placementJSON + R"("topAnchor":-0.01}})"),
         std::nullopt},
        {"anchor not a number", placementBytes(R"({"version":1,"placement":)" + placementJSON + R"("topAnchor":"x"}})"),
         std::nullopt},
        {"display not a UUID",
         placementBytes(R"({"version":1,"placement":{"mode":"floating","displayID":"built-in","horizontalAnchor":0.5,)"
                        R"("topAnchor":0}})"),
         std::nullopt},
        {"version missing", placementBytes(R"({"placement":)" + placementJSON + R"("topAnchor":0.1}})"), std::nullopt},
        {"not JSON", placementBytes("{\"version\":1,"), std::nullopt},
        {"the document as text, not data", norvalis::app::ports::UserDefaultsValue(valid), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlacementRig rig;
        if (c.stored) rig.defaults.inner.preset(std::string(Store::defaultsKey), *c.stored);
        auto load = rig.start(rig.store.loadPlacement());
        rig.drain();
        ASSERT_TRUE(load.isFinished());
        EXPECT_TRUE(rig.store.didLoad());
        EXPECT_EQ(rig.store.placement(), c.expected);
        EXPECT_FALSE(rig.store.hasManualPlacement());
        EXPECT_TRUE(rig.defaults.inner.writes().empty());
    }
}

TEST(RecordingOverlayPlacementStoreTest, ConcurrentLoadsReadTheDefaultsOnce) {
    PlacementRig rig;
    rig.defaults.inner.preset(std::string(Store::defaultsKey), placementBytes(placementDocumentText(placementB)));
    auto first = rig.start(rig.store.loadPlacement());
    auto second = rig.start(rig.store.loadPlacement());
    rig.drain();
    EXPECT_TRUE(first.isFinished());
    EXPECT_TRUE(second.isFinished());
    EXPECT_EQ(rig.defaults.reads.load(), 1);
    EXPECT_EQ(rig.store.placement(), placementB);

    auto later = rig.start(rig.store.loadPlacement());
    rig.main.runUntilIdle();
    EXPECT_TRUE(later.isFinished()) << "a load after the first returns at once";
    EXPECT_EQ(rig.defaults.reads.load(), 1);
}

TEST(RecordingOverlayPlacementStoreTest, APlacementMadeDuringTheLoadWinsOverTheStoredOne) {
    struct Case {
        const char* name;
        Placement update;
        std::optional<Placement> expected;
        bool manual;
    };
    const Case cases[] = {
        {"a valid placement wins", placementC, placementC, true},
        {"a NaN anchor is ignored, so the stored one loads",
         Placement{Placement::Mode::floating, displayA, std::numeric_limits<double>::quiet_NaN(), 0}, placementB,
         false},
        {"an anchor above 1 is ignored", Placement{Placement::Mode::floating, displayA, 0.5, 1.01}, placementB, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlacementRig rig;
        rig.defaults.inner.preset(std::string(Store::defaultsKey), placementBytes(placementDocumentText(placementB)));
        auto load = rig.start(rig.store.loadPlacement());
        rig.main.runUntilIdle();  // the read waits on the queue
        rig.store.update(c.update);
        EXPECT_EQ(rig.store.hasManualPlacement(), c.manual);
        rig.drain();
        EXPECT_TRUE(load.isFinished());
        EXPECT_EQ(rig.store.placement(), c.expected);
    }
}

TEST(RecordingOverlayPlacementStoreTest, AnUpdateEqualToTheLoadedPlacementWritesNothing) {
    PlacementRig rig;
    rig.defaults.inner.preset(std::string(Store::defaultsKey), placementBytes(placementDocumentText(placementA)));
    rig.start(rig.store.loadPlacement());
    rig.drain();
    rig.store.update(placementA);
    EXPECT_TRUE(rig.store.hasManualPlacement());
    rig.drain();
    EXPECT_TRUE(rig.defaults.inner.writes().empty());
    EXPECT_FALSE(rig.store.hasUnsavedPlacement());
}

TEST(RecordingOverlayPlacementStoreTest, UpdatesDuringASaveWriteOnlyTheNewest) {
    PlacementRig rig;
    rig.store.update(placementA);
    rig.main.runUntilIdle();  // the writer hands A to the queue
    rig.store.update(placementB);
    rig.store.update(placementC);
    EXPECT_EQ(rig.store.placement(), placementC);
    rig.drain();
    EXPECT_EQ(rig.writtenPlacements(), (std::vector<std::optional<Placement>>{placementA, placementC}));
    EXPECT_EQ(Store::decodeDocument(*rig.defaults.inner.value(Store::defaultsKey)), placementC);
    EXPECT_FALSE(rig.store.hasUnsavedPlacement());
}

TEST(RecordingOverlayPlacementStoreTest, FlushReturnsOnceTheLastPlacementIsWritten) {
    PlacementRig rig;
    auto idle = rig.start(rig.store.flush());
    rig.main.runUntilIdle();
    EXPECT_TRUE(idle.isFinished()) << "no writer: flush returns at once";

    rig.store.update(placementA);
    rig.main.runUntilIdle();
    rig.store.update(placementB);
    auto flush = rig.start(rig.store.flush());
    rig.main.runUntilIdle();
    EXPECT_FALSE(flush.isFinished());
    rig.queue.runUntilIdle();  // A written
    rig.main.runUntilIdle();
    EXPECT_FALSE(flush.isFinished()) << "B is still pending";
    rig.drain();
    EXPECT_TRUE(flush.isFinished());

    // A new store over the same defaults reads what the last flush wrote.
    norvalis::app::testing::ManualExecutor main;
    norvalis::app::testing::ManualExecutor queue;
    Store reopened(rig.defaults, main.executor(), queue.executor(), rig.logger);
    auto load = norvalis::app::runtime::spawn(main.executor(), reopened.loadPlacement());
    while (main.runUntilIdle() + queue.runUntilIdle() > 0) {
    }
    EXPECT_TRUE(load.isFinished());
    EXPECT_EQ(reopened.placement(), placementB);
}

TEST(RecordingOverlayPlacementStoreTest, AFailedWriteIsNotCountedAsSaved) {
    PlacementRig rig;
    rig.store.update(placementA);
    rig.drain();
    ASSERT_FALSE(rig.store.hasUnsavedPlacement());

    rig.defaults.inner.setFailsWrites(true);
    rig.store.update(placementC);
    EXPECT_TRUE(rig.store.hasUnsavedPlacement());
    auto flush = rig.start(rig.store.flush());
    rig.drain();
    EXPECT_TRUE(flush.isFinished()) << "quitting never waits on a failed write";
    EXPECT_TRUE(rig.store.hasUnsavedPlacement());
    EXPECT_EQ(rig.store.placement(), placementC);
    EXPECT_EQ(Store::decodeDocument(*rig.defaults.inner.value(Store::defaultsKey)), placementA);
    auto lines = rig.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, observability::LogLevel::warn);
    EXPECT_EQ(lines[0].message.find(displayB), std::string::npos);
    EXPECT_TRUE(lines[0].metadata.empty());

    // The next write that succeeds saves the newest placement.
    rig.defaults.inner.setFailsWrites(false);
    rig.store.update(placementB);
    rig.drain();
    EXPECT_FALSE(rig.store.hasUnsavedPlacement());
    EXPECT_EQ(Store::decodeDocument(*rig.defaults.inner.value(Store::defaultsKey)), placementB);
}

}  // namespace
