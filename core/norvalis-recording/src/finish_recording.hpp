#pragma once

// Finishing a delivered recording: one claimed cleanup plan is confirmed
// once more with the hosted service and its local audio removed, and the
// small checks the cleanup passes make around it. The finishing step never
// writes the store; it fills the plan's result slots for the commit.

#include <expected>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runtime_error.hpp"
#include "terminal_receipts.hpp"

namespace norvalis::runtime::continuation {


// Waits for the pass slot before each network request and file operation;
// an error (the runtime closed) ends the finish with it.
using PassPacing = std::function<std::expected<void, RuntimeError>()>;

// (recording id, journal name) pairs that a continuation still refers to.
using ContinuationJournals = std::set<std::pair<std::string, std::string>, std::less<>>;

// Carries out the plan; errors are placed in the plan, never answered.
CleanupPlan finish_recording(CleanupPlan plan, const PassPacing& pacing);

void record_continuation_journal(ContinuationJournals& journals, std::string_view recording_id,
                                 std::string_view journal_name);
bool journal_referenced(const ContinuationJournals& journals, std::string_view recording_id,
                        std::string_view journal_name);
// None when the plan's journal is still referenced by a continuation or an
// activated continuation of the recording is not yet eligible.
std::optional<CleanupPlan> filter_plan(const ContinuationJournals& journals, CleanupPlan plan, std::int64_t now_ms);
bool continuations_eligible(const std::vector<recording_stream::RecordingContinuation>& continuations,
                            std::int64_t now_ms);

}  // namespace norvalis::runtime::continuation
