// The echo canceller's diagnostics: the flat metadata read from the core's
// answer, and the poll deciding what reaches the log.

#include "capture_aec_diagnostics.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace norvalis::app::capture_service {
namespace {

// Numbers are cut to whole values and capped: 96000.7 samples becomes 48000, 5e12 engine errors
// becomes 1000000000, and 12.9 reacquisitions becomes 12. A negative delay, or a counter sent as
// text such as "7", is left out of the metadata, while a counter of 0 is kept.
TEST(AECDiagnostics, TheAnswerIsFlattenedIntoBoundedTexts) {
    struct Case {
        std::string answer;
        std::optional<observability::LogMetadata> expected;
    };
    // The erleBand values follow the number: -0.5 is negative, 5.99 low, 6 medium, 15 high, and
    // text gives unknown. Every expected map holds delayStatus, lastReacquireTrigger and erleBand,
    // even where the answer lacks them. A missing trigger reads "none", but an unlisted one such
    // as "manual" reads "unknown".
    const Case cases[] = {
        {R"({"delay_samples": 96000.7, "reference_underruns": 2, "erle_db": 5.99,
             "last_reacquire_trigger": "tracking_edge", "delay_status": "locked", "double_talk": true})",
         observability::LogMetadata{{"delaySamples", "48000"},
                                    {"delayStatus", "locked"},
                                    {"lastReacquireTrigger", "tracking-edge"},
                                    {"referenceUnderruns", "2"},
                                    {"doubleTalk", "true"},
                                    {"erleBand", "low"}}},
        {R"({"delay_samples": -1, "erle_db": 6, "last_reacquire_trigger": "manual", "delay_status": "wandering"})",
         observability::LogMetadata{
             {"delayStatus", "unknown"}, {"lastReacquireTrigger", "unknown"}, {"erleBand", "medium"}}},
        {R"({"erle_db": "loud", "delay_status": 3, "double_talk_protection_active": false,
             "engine_errors": 5e12, "reacquisitions": 12.9, "tracking_moves": "7"})",
         observability::LogMetadata{{"delayStatus", "unknown"},
                                    {"lastReacquireTrigger", "none"},
                                    {"erleBand", "unknown"},
                                    {"doubleTalkProtectionActive", "false"},
                                    {"engineErrors", "1000000000"},
                                    {"reacquisitions", "12"}}},
        {R"({"erle_db": -0.5, "last_reacquire_trigger": "confidence_lost", "reference_overflows": 0,
             "reference_starved_samples": 480})",
         observability::LogMetadata{{"delayStatus", "unknown"},
                                    {"lastReacquireTrigger", "confidence-lost"},
                                    {"erleBand", "negative"},
                                    {"referenceOverflows", "0"},
                                    {"referenceStarvedSamples", "480"}}},
        {R"({"erle_db": 15, "last_reacquire_trigger": "estimator_jumping", "delay_status": "reacquiring"})",
         observability::LogMetadata{
             {"delayStatus", "reacquiring"}, {"lastReacquireTrigger", "estimator-jumping"}, {"erleBand", "high"}}},
        {"[1]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // An answer that is not a JSON object gives no metadata at all: "[1]" parses, yet is an
        // array.
        EXPECT_EQ(aecDiagnosticsMetadata(c.answer), c.expected);
    }
    // The signature starts with status and delay; parts absent from the metadata become "unknown",
    // so it still has four.
    EXPECT_EQ(aecDiagnosticsSignature(observability::LogMetadata{{"delayStatus", "locked"}, {"delaySamples", "12"}}),
              "locked|12|unknown|unknown");
}

// Of the eight polls, three reach the log: the first steady result, the growth at 16 s, and the
// repeat at 46 s, which is 30 s after the last entry. The unchanged answers at 20 s and 50 s stay
// quiet, as do the unreadable answer and the failed request.
TEST(AECDiagnostics, ThePollLogsChangesGrowingErrorsAndOtherwiseEveryThirtySeconds) {
    const std::string steady =
        R"({"delay_samples": 96000.7, "reference_underruns": 2, "erle_db": 5.99,
            "last_reacquire_trigger": "tracking_edge", "delay_status": "locked", "double_talk": true})";
    // Differs from `steady` in the underrun count alone, so that count must be what triggers the
    // second warning.
    const std::string grown =
        R"({"delay_samples": 96000.7, "reference_underruns": 3, "erle_db": 5.99,
            "last_reacquire_trigger": "tracking_edge", "delay_status": "locked", "double_talk": true})";
    // Uptime comes from this table and not from the pauses, so the jump from 20 to 46 reaches the
    // thirty-second rule without more polls.
    struct Poll {
        std::optional<std::string> answer;  // none: the request failed
        std::uint64_t uptimeSeconds;
    };
    // One answer per poll, 4 s apart.
    const std::vector<Poll> polls = {
        {steady, 0}, {steady, 4}, {"garbage", 8}, {std::nullopt, 12},
        {grown, 16}, {grown, 20}, {grown, 46},    {grown, 50},
    };
    runtime::Runtime runtime;
    auto log = std::make_shared<observability::CollectingLogger>();
    // Shared by the three callbacks, so the answer and the uptime come from the same row; only the
    // sleep moves it on.
    auto next = std::make_shared<std::size_t>(0);
    auto sleeps = std::make_shared<std::vector<std::uint64_t>>();
    AECDiagnosticsPoll poll;
    poll.logger = log;
    poll.send = [&polls, next]() -> std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError> {
        const auto& answer = polls[*next].answer;
        if (!answer)
            return std::unexpected(core_bridge::velmora_norvalis_core_bridge::BridgeError{
                core_bridge::velmora_norvalis_core_bridge::BridgeError::invalidResponse{}});
        return *answer;
    };
    poll.uptimeNanoseconds = [&polls, next] { return polls[*next].uptimeSeconds * 1'000'000'000; };
    // The eighth sleep raises the index to 8 and answers false, which has to end the poll: another
    // send would read past the table. Since this lambda is a coroutine that reads its captures
    // through the closure, the closure must outlive each sleep.
    poll.sleep = [&polls, next, sleeps](std::uint64_t nanoseconds) -> runtime::Async<bool> {
        sleeps->push_back(nanoseconds);
        ++*next;
        co_return *next < polls.size();
    };
    // Blocks until the poll has ended, so `polls`, captured by reference, outlives its use, and
    // the checks below see the final log.
    testing::blockOn(runtime.actors(), runAECDiagnosticsPoll(poll));

    // Eight pauses of 4 s each: the unreadable answer and the failed request neither stop the poll
    // nor change its interval.
    EXPECT_EQ(*sleeps, std::vector<std::uint64_t>(polls.size(), 4'000'000'000));
    const observability::LogMetadata first{
        {"delaySamples", "48000"},   {"delayStatus", "locked"}, {"lastReacquireTrigger", "tracking-edge"},
        {"referenceUnderruns", "2"}, {"doubleTalk", "true"},    {"erleBand", "low"}};
    observability::LogMetadata third = first;
    third["referenceUnderruns"] = "3";
    const std::vector<observability::CollectingLogger::Entry> expected = {
        // The first result, with errors above 0, at warn.
        {observability::LogLevel::warn, "capture:aec:diagnostics", first},
        // Underruns grew from 2 to 3.
        {observability::LogLevel::warn, "capture:aec:diagnostics", third},
        // Unchanged for 30 s since the last log.
        {observability::LogLevel::info, "capture:aec:diagnostics", third},
    };
    // Compares the whole list, so an extra entry, a different level or a changed order fails too.
    EXPECT_EQ(log->entries(), expected);
}

}  // namespace
}  // namespace norvalis::app::capture_service
