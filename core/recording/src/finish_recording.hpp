#pragma once

// Finishing a delivered recording: one claimed cleanup plan is confirmed
// once more with the hosted service and its local audio removed, and the
// small checks the cleanup passes make around it. The finishing step never
// writes the store; it fills the plan's result slots for the commit.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "journal_error.hpp"
#include "runtime_error.hpp"
#include "terminal_receipts.hpp"

namespace norvalis::recording::continuation {

// Waits for the pass slot before each network request and file operation;
// an error (the runtime closed) ends the finish with it.
using PassPacing = std::function<std::expected<void, RuntimeError>()>;

// (recording id, journal name) pairs that a continuation still refers to.
using ContinuationJournals = std::set<std::pair<std::string, std::string>, std::less<>>;

// Carries out the plan; errors are placed in the plan, never answered.
//
// Nothing is removed unless the signed-in account is the plan's before and
// after the service confirms (stored-file head, processing verified) that
// the session ended "completed" with processing complete, its durable and
// end-target cursors both the plan's lane counters. The journal directories
// are synced first; then the originals of the continuations whose cleanup is
// authorized go, in chain order up to the first one that is not; then the
// recording's own stale upload files and its journal, which must describe
// exactly the delivered row. A journal already gone (an earlier finish that
// did not reach its commit) only has its stale upload files swept. Each
// removal is synced before the plan reports it.
//
// Outcome: 1 cleaned (`journal_removed` set; the commit clears the row's
// cleanup flag), else 0, or 2 for a failure that counts: a journal or
// directory that is unsafe (Journal, Unsafe), or any operating-system
// failure. Not eligible, or not matching its row, is Journal Mismatch and
// does not count; neither does a Stream error or NotActive.
CleanupPlan finish_recording(CleanupPlan plan, const PassPacing& pacing);

// Flushes the directory of the plan's journal and of every continuation
// journal it holds open; the first failure is answered.
std::expected<void, journal::JournalError> sync_journal_directories(const CleanupPlan& plan);

void record_continuation_journal(ContinuationJournals& journals, std::string_view recording_id,
                                 std::string_view journal_name);
bool journal_referenced(const ContinuationJournals& journals, std::string_view recording_id,
                        std::string_view journal_name);
// None when the plan's journal is still referenced by a continuation or an
// activated continuation of the recording is not yet eligible.
std::optional<CleanupPlan> filter_plan(const ContinuationJournals& journals, CleanupPlan plan, std::int64_t now_ms);
bool continuations_eligible(const std::vector<store::recording_stream::RecordingContinuation>& continuations,
                            std::int64_t now_ms);

}  // namespace norvalis::recording::continuation
