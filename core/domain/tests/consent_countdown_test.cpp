#include "norvalis/domain/consent_countdown.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace consent = norvalis::domain::consent_countdown;
using consent::Phase;
using consent::Snapshot;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

enum class Op { Begin, Presented, Confirm, Snapshot, Reset, Cancel };

// One request and what it must answer: a snapshot, a refusal (nullopt), or
// for cancel the Boolean in `cancelled`.
struct Step {
    Op op;
    std::uint64_t attempt = 0;
    std::int64_t seconds = 0;  // Begin
    std::uint64_t now = 0;
    std::optional<Snapshot> expected;
    bool cancelled = false;
};

Step begin(std::int64_t seconds, std::optional<Snapshot> expected) { return {Op::Begin, 0, seconds, 0, expected}; }
Step presented(std::uint64_t attempt, std::uint64_t now, std::optional<Snapshot> expected) {
    return {Op::Presented, attempt, 0, now, expected};
}
Step confirm(std::uint64_t attempt, std::uint64_t now, std::optional<Snapshot> expected) {
    return {Op::Confirm, attempt, 0, now, expected};
}
Step snapshot(std::uint64_t attempt, std::uint64_t now, std::optional<Snapshot> expected) {
    return {Op::Snapshot, attempt, 0, now, expected};
}
Step reset(std::uint64_t attempt, std::optional<Snapshot> expected) { return {Op::Reset, attempt, 0, 0, expected}; }
Step cancel(std::uint64_t attempt, bool cancelled) { return {Op::Cancel, attempt, 0, 0, std::nullopt, cancelled}; }

Snapshot awaiting(std::uint64_t attempt, std::uint64_t seconds) {
    return {attempt, seconds, seconds * 1000, Phase::AwaitingPresentation};
}
Snapshot counting(std::uint64_t attempt, std::uint64_t seconds, std::uint64_t remaining) {
    return {attempt, seconds, remaining, Phase::CountingDown};
}
Snapshot ready(std::uint64_t attempt, std::uint64_t seconds) { return {attempt, seconds, 0, Phase::Ready}; }

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

void run(const Scenario& scenario) {
    consent::ConsentCountdown countdown;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        const std::string where = std::string(scenario.name) + ", step " + std::to_string(i + 1);
        std::optional<Snapshot> answer;
        switch (step.op) {
            case Op::Begin: answer = countdown.begin(step.seconds); break;
            case Op::Presented: answer = countdown.mark_presented(step.attempt, step.now); break;
            case Op::Confirm: answer = countdown.confirm(step.attempt, step.now); break;
            case Op::Snapshot: answer = countdown.snapshot(step.attempt, step.now); break;
            case Op::Reset: answer = countdown.reset_presentation(step.attempt); break;
            case Op::Cancel: EXPECT_EQ(countdown.cancel(step.attempt), step.cancelled) << where; continue;
        }
        EXPECT_EQ(answer, step.expected) << where;
    }
}

}  // namespace

TEST(ConsentCountdown, Scenarios) {
    const Scenario scenarios[] = {
        {"lengths outside 1..30 give 5 seconds",
         {begin(0, awaiting(1, 5)), cancel(1, true), begin(31, awaiting(2, 5)), cancel(2, true),
          begin(std::numeric_limits<std::int64_t>::max(), awaiting(3, 5)), cancel(3, true), begin(-1, awaiting(4, 5)),
          cancel(4, true), begin(30, awaiting(5, 30)), cancel(5, true), begin(1, awaiting(6, 1))}},
        {"nothing counts before presentation",
         {begin(10, awaiting(1, 10)), snapshot(1, 500, awaiting(1, 10)), snapshot(1, 90'000, awaiting(1, 10))}},
        {"counting down, then ready; ready stays the attempt until cancelled",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), snapshot(1, 3000, counting(1, 5, 3000)),
          snapshot(1, 5999, counting(1, 5, 1)), snapshot(1, 6000, ready(1, 5)), snapshot(1, 9000, ready(1, 5)),
          begin(5, std::nullopt), cancel(1, true), begin(5, awaiting(2, 5))}},
        {"begin is refused while awaiting presentation or counting",
         {begin(5, awaiting(1, 5)), begin(5, std::nullopt), presented(1, 0, counting(1, 5, 5000)),
          begin(5, std::nullopt), snapshot(1, 100, counting(1, 5, 4900))}},
        {"a clock going back drops the attempt",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), snapshot(1, 3000, counting(1, 5, 3000)),
          snapshot(1, 2000, std::nullopt), snapshot(1, 7000, std::nullopt), cancel(1, false),
          begin(5, awaiting(2, 5))}},
        {"the same time twice is not going back",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), snapshot(1, 1000, counting(1, 5, 5000))}},
        {"confirm needs a presented countdown",
         {begin(5, awaiting(1, 5)), confirm(1, 500, std::nullopt), snapshot(1, 600, awaiting(1, 5)),
          presented(1, 1000, counting(1, 5, 5000)), confirm(1, 2000, ready(1, 5)), snapshot(1, 2500, ready(1, 5))}},
        {"confirm after ready stays ready",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), confirm(1, 9000, ready(1, 5))}},
        {"confirm with a clock gone back is refused and drops the attempt",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), confirm(1, 900, std::nullopt),
          snapshot(1, 2000, std::nullopt)}},
        {"presenting again keeps the deadline",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), presented(1, 4000, counting(1, 5, 2000)),
          presented(1, 7000, ready(1, 5))}},
        {"reset_presentation starts the full length again",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), reset(1, awaiting(1, 5)),
          snapshot(1, 9000, awaiting(1, 5)), presented(1, 10'000, counting(1, 5, 5000)),
          snapshot(1, 12'000, counting(1, 5, 3000))}},
        {"reset_presentation keeps the latest time read",
         {begin(5, awaiting(1, 5)), presented(1, 1000, counting(1, 5, 5000)), snapshot(1, 3000, counting(1, 5, 3000)),
          reset(1, awaiting(1, 5)), presented(1, 2000, std::nullopt), snapshot(1, 4000, std::nullopt)}},
        {"a ready countdown can be reset",
         {begin(5, awaiting(1, 5)), presented(1, 0, counting(1, 5, 5000)), snapshot(1, 5000, ready(1, 5)),
          reset(1, awaiting(1, 5)), presented(1, 6000, counting(1, 5, 5000))}},
        {"an earlier attempt is refused everywhere",
         {begin(5, awaiting(1, 5)), cancel(1, true), begin(5, awaiting(2, 5)), presented(1, 10, std::nullopt),
          confirm(1, 10, std::nullopt), snapshot(1, 10, std::nullopt), reset(1, std::nullopt), cancel(1, false),
          cancel(3, false), snapshot(2, 20, awaiting(2, 5))}},
        {"no attempt at all",
         {presented(0, 0, std::nullopt), snapshot(1, 0, std::nullopt), reset(1, std::nullopt), cancel(0, false),
          cancel(1, false)}},
        {"a deadline past the clock's range drops the attempt",
         {begin(5, awaiting(1, 5)), presented(1, kU64Max - 4999, std::nullopt),
          snapshot(1, kU64Max - 4999, std::nullopt), begin(5, awaiting(2, 5)),
          presented(2, kU64Max - 5000, counting(2, 5, 5000)), snapshot(2, kU64Max, ready(2, 5))}},
    };
    for (const auto& scenario : scenarios) run(scenario);
}

TEST(ConsentCountdown, PhaseNames) {
    EXPECT_EQ(consent::phase_name(Phase::AwaitingPresentation), "awaitingPresentation");
    EXPECT_EQ(consent::phase_name(Phase::CountingDown), "countingDown");
    EXPECT_EQ(consent::phase_name(Phase::Ready), "ready");
}
