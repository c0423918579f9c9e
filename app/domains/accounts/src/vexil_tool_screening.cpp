/*
 * Turns screening checks and rules into the words used in the log, and writes a warning for each
 * rule that a check did not report the time before. `report` compares the new rules with the last
 * ones of the same check under a mutex, starts one detached coroutine per new rule and then
 * remembers the new list.
 */
#include "norvalis/app/accounts/vexil_tool_screening.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "norvalis/app/runtime/task.hpp"
#include "vexil_tool_screening_log.hpp"

namespace norvalis::app::accounts {
namespace {

using Rule = VexilToolScreeningRule;

// Indexed by the value of the rule, so the words must stand in the order of the enumeration.
constexpr std::array<std::string_view, 24> kRuleWords{
    "invalid-location",
    "missing",
    "not-a-regular-file",
    "not-executable",
    "transient-copy",
    "empty-or-unreadable",
    "launcher-line",
    "a-link",
    "empty-or-too-large",
    "owned-by-another-user",
    "writable-by-group-or-others",
    "folder-not-a-directory",
    "folder-owned-by-another-user",
    "folder-writable-by-group-or-others",
    "link-on-the-way",
    "cannot-open",
    "changed-while-checked",
    "home-invalid-location",
    "home-not-a-directory",
    "home-link-on-the-way",
    "credential-file-not-a-regular-file",
    "credential-file-owned-by-another-user",
    "credential-file-writable-by-group-or-others",
    "credential-file-unreadable",
};
// Catches a table whose length no longer fits the last rule; it does not notice two words that
// were exchanged.
static_assert(static_cast<std::size_t>(Rule::credentialFileUnreadable) + 1 == kRuleWords.size());

// The parameters are taken by value because the coroutine can outlive the `report` call that
// started it.
runtime::Async<void> writeLine(std::shared_ptr<observability::Logger> logger, observability::LogMetadata metadata) {
    co_await logger->warn(std::string(VexilToolScreeningLog::event), std::move(metadata));
}

}  // namespace

std::string_view word(VexilToolScreeningCheck check) noexcept {
    return check == VexilToolScreeningCheck::discovery ? "discovery" : "launch";
}

std::string_view word(VexilToolScreeningRule rule) noexcept { return kRuleWords[static_cast<std::size_t>(rule)]; }

std::span<const std::string_view> vexilToolScreeningRuleWords() noexcept { return kRuleWords; }

VexilToolScreeningLog::VexilToolScreeningLog(std::shared_ptr<observability::Logger> logger,
                                             boost::asio::any_io_executor executor)
    : logger_(std::move(logger)), executor_(std::move(executor)) {}

void VexilToolScreeningLog::report(VexilToolScreeningCheck check, std::vector<VexilToolScreeningRule> refused) {
    std::lock_guard lock(mutex_);
    auto& previous = previous_[static_cast<std::size_t>(check)];
    // After a report of {missing}, a new one of {missing, launcherLine, launcherLine} writes a
    // single line, for launcherLine.
    for (auto rule = refused.begin(); rule != refused.end(); ++rule) {
        if (std::find(previous.begin(), previous.end(), *rule) != previous.end()) continue;
        if (std::find(refused.begin(), rule, *rule) != rule) continue;  // said for an earlier candidate
        // Without a logger nothing is written, but the list is still remembered below.
        if (!logger_) continue;
        // Under the lock, so that lines go out in the order the reports came.
        runtime::spawnDetached(
            executor_, writeLine(logger_, {{"check", std::string(word(check))}, {"rule", std::string(word(*rule))}}));
    }
    // Moved only after the loop, whose iterators point into `refused`. The list is replaced and
    // not merged, so a rule absent from one report is written again when it returns.
    previous = std::move(refused);
}

}  // namespace norvalis::app::accounts
