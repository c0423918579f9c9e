/*
 * Pins down the words of the log levels and the way a logger's short forms reach the log method
 * they share. The level tests go through raw text, JSON and hashing, which must agree on the same
 * three words. The logger test calls info, warn and error through the base class on a sink that
 * stores what arrives, then compares the last stored entry with what was passed.
 */
#include "norvalis/app/observability/logger.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace norvalis::app::observability {

using support::encodeJSON;
using support::rawValue;

namespace {

TEST(LogLevelTest, RawValuesAreExactAndCaseSensitive) {
    struct Case {
        std::string_view text;
        std::optional<LogLevel> level;
    };
    // The whole text has to match: no case folding, no trimming of the trailing space and no match
    // on a longer word.
    const Case cases[] = {
        {"INFO", LogLevel::info}, {"WARN", LogLevel::warn}, {"ERROR", LogLevel::error}, {"warn", std::nullopt},
        {"Info", std::nullopt},   {"WARN ", std::nullopt},  {"", std::nullopt},         {"WARNING", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(support::enumFromRawValue<LogLevel>(c.text), c.level) << c.text;
        if (c.level) {
            EXPECT_EQ(rawValue(*c.level), c.text);
        }
    }
}

TEST(LogLevelTest, CodesAsOneJSONStringAndRefusesOtherWords) {
    EXPECT_EQ(support::encodeToText(encodeJSON(LogLevel::error)), "\"ERROR\"");
    EXPECT_EQ(support::decodeFromText<LogLevel>("\"WARN\""), LogLevel::warn);

    struct Case {
        std::string_view json;
        support::DecodingErrorKind kind;
    };
    // A string that is no level is dataCorrupted; a value that is not a string at all is
    // typeMismatch, even an array that holds a valid word.
    const Case refused[] = {
        {"\"warn\"", support::DecodingErrorKind::dataCorrupted},
        {"\"DEBUG\"", support::DecodingErrorKind::dataCorrupted},
        {"1", support::DecodingErrorKind::typeMismatch},
        {"[\"INFO\"]", support::DecodingErrorKind::typeMismatch},
    };
    for (const auto& c : refused) {
        const auto decoded = support::decodeFromText<LogLevel>(c.json);
        ASSERT_FALSE(decoded.has_value()) << c.json;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.json;
    }
}

TEST(LogLevelTest, HashesLikeItsRawText) {
    for (const auto level : {LogLevel::info, LogLevel::warn, LogLevel::error}) {
        EXPECT_EQ(std::hash<LogLevel>{}(level), std::hash<std::string_view>{}(rawValue(level)));
    }
}

// A sink that keeps what reached the one requirement.
class EntryCollectingLogger final : public Logger {
public:
    struct Entry {
        LogLevel level;
        std::string message;
        std::optional<LogMetadata> metadata;
    };

    // The body has no suspension point before it ends, so the lock is not held across one and the
    // entry is stored when the call completes.
    runtime::Async<void> log(LogLevel level, std::string message, std::optional<LogMetadata> metadata) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::move(message), std::move(metadata)});
        co_return;
    }

    // Returns a copy made under the lock, so the caller can read it while more entries come in.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

TEST(LoggerTest, ConveniencesPassTheirLevelAndTheArgumentsUnchanged) {
    runtime::Runtime runtime;
    EntryCollectingLogger sink;
    Logger& logger = sink;
    const LogMetadata details{{"path", "a/b"}, {"granted", "true"}};

    struct Case {
        // Wrapped in a function so that the call is made when the loop reaches the case, which
        // puts its entry last in the sink.
        std::function<runtime::Async<void>()> call;
        LogLevel level;
        std::string message;
        std::optional<LogMetadata> metadata;
    };
    const Case cases[] = {
        {[&] { return logger.warn("permission:microphone"); }, LogLevel::warn, "permission:microphone", std::nullopt},
        {[&] { return logger.info("x", LogMetadata{}); }, LogLevel::info, "x", LogMetadata{}},
        {[&] { return logger.error("capture:stop", details); }, LogLevel::error, "capture:stop", details},
    };
    for (const auto& c : cases) {
        norvalis::app::testing::blockOn(runtime.actors(), c.call());
        const auto entries = sink.entries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().level, c.level);
        EXPECT_EQ(entries.back().message, c.message);
        EXPECT_EQ(entries.back().metadata, c.metadata);
    }
    // One entry per call: a convenience that logged twice would pass the checks on back() alone.
    EXPECT_EQ(sink.entries().size(), std::size(cases));
}

}  // namespace
}  // namespace norvalis::app::observability
