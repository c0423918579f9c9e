// The log's lines about a refused Vexil tool: one per new refusal of a
// check, in words the log's diagnostics policy lets through.

#include "norvalis/app/accounts/vexil_tool_screening.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/observability/diagnostics_policy.hpp"
#include "norvalis/app/testing/manual_executor.hpp"
#include "vexil_tool_screening_log.hpp"

namespace norvalis::app::accounts {
namespace {

using Check = VexilToolScreeningCheck;
using Rule = VexilToolScreeningRule;
using Entry = observability::CollectingLogger::Entry;

// The whole entry a refusal is expected to write: level, event name and both metadata fields. A
// change to any of them in the log has to be made here too.
Entry line(std::string check, std::string rule) {
    return {observability::LogLevel::warn,
            "auth:vexil-tool:refused",
            {{"check", std::move(check)}, {"rule", std::move(rule)}}};
}

// All steps report to one log, so each depends on what the earlier ones left behind; moving a step
// changes what the later ones should write.
TEST(VexilToolScreeningLog, SaysEachNewRefusalOfACheckOnce) {
    testing::ManualExecutor executor;
    auto logger = std::make_shared<observability::CollectingLogger>();
    VexilToolScreeningLog log(logger, executor.executor());
    // `written` holds just the entries this step adds, not the log so far.
    struct Step {
        const char* name;
        Check check;
        std::vector<Rule> refused;
        std::vector<Entry> written;
    };
    // What counts is the last report of the same check, not everything ever said. Discovery goes
    // from {notExecutable} to both rules and writes transientCopy once, though it is passed twice;
    // when that rule is absent from one report and then returns, it is written again.
    const Step steps[] = {
        {"a first refusal",
         Check::launch,
         {Rule::writableByGroupOrOthers},
         {line("launch", "writable-by-group-or-others")}},
        {"every later exchange alike", Check::launch, {Rule::writableByGroupOrOthers}, {}},
        {"the other check keeps its own",
         Check::discovery,
         {Rule::notExecutable},
         {line("discovery", "not-executable")}},
        {"another rule", Check::launch, {Rule::ownedByAnotherUser}, {line("launch", "owned-by-another-user")}},
        {"a pass", Check::launch, {}, {}},
        {"the same rule after a pass",
         Check::launch,
         {Rule::ownedByAnotherUser},
         {line("launch", "owned-by-another-user")}},
        {"two candidates, one already said",
         Check::discovery,
         {Rule::transientCopy, Rule::notExecutable, Rule::transientCopy},
         {line("discovery", "transient-copy")}},
        {"the same two again, in another order", Check::discovery, {Rule::notExecutable, Rule::transientCopy}, {}},
        {"one of them gone", Check::discovery, {Rule::notExecutable}, {}},
        {"the other back",
         Check::discovery,
         {Rule::transientCopy, Rule::notExecutable},
         {line("discovery", "transient-copy")}},
    };
    for (const auto& step : steps) {
        // The logger is not emptied between steps, so the count taken here marks where this step's
        // entries begin.
        const auto before = logger->entries().size();
        log.report(step.check, step.refused);
        // Run before the entries are read, so that work queued by this report counts for this step
        // and not for the next.
        executor.runUntilIdle();
        // Kept in a local so that both iterators below belong to the same container.
        const auto entries = logger->entries();
        EXPECT_EQ(std::vector<Entry>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
                  step.written)
            << step.name;
    }
}

// Every word the line can carry passes the lifecycle policy unchanged.
TEST(VexilToolScreeningLog, EveryRuleAndCheckIsAWordOfThePolicy) {
    const auto& policy = observability::VelmoraNorvalisDiagnosticsPolicy::lifecycle();
    // Rules come from the shared word list, so a word added there is covered at once; the two
    // checks are listed by hand and a new one has to be added.
    for (const auto rule : vexilToolScreeningRuleWords()) {
        for (const auto check : {Check::discovery, Check::launch}) {
            const observability::LogMetadata metadata{{"check", std::string(word(check))}, {"rule", std::string(rule)}};
            // Equality with the input means that the policy neither drops nor rewrites a field, so
            // the line reaches the log with both words intact.
            EXPECT_EQ(policy.sanitizedMetadata(std::string(VexilToolScreeningLog::event), metadata), metadata) << rule;
        }
    }
}

}  // namespace
}  // namespace norvalis::app::accounts
