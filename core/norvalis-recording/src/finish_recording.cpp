/*
 * Keeps the recording and journal name pairs that continuations refer to, and withholds a cleanup
 * plan whose pair is among them. The pairs must be recorded before plans are filtered, because the
 * filter sees only what the set holds at that moment.
 */
#include "finish_recording.hpp"

namespace norvalis::runtime::continuation {

// Placeholder until the finishing step lands: nothing is removed.
CleanupPlan finish_recording(CleanupPlan plan, const PassPacing& pacing) {
    (void)pacing;
    return plan;
}

void record_continuation_journal(ContinuationJournals& journals, std::string_view recording_id,
                                 std::string_view journal_name) {
    // Recording the same pair twice leaves one entry.
    journals.emplace(std::string(recording_id), std::string(journal_name));
}

bool journal_referenced(const ContinuationJournals& journals, std::string_view recording_id,
                        std::string_view journal_name) {
    return journals.contains(std::pair{std::string(recording_id), std::string(journal_name)});
}

std::optional<CleanupPlan> filter_plan(const ContinuationJournals& journals, CleanupPlan plan, std::int64_t now_ms) {
    (void)now_ms;
    // Both parts must match: the same journal name under another recording does not hold the plan
    // back.
    if (journal_referenced(journals, plan.recording_id, plan.state.journal_name)) return std::nullopt;
    return plan;
}

bool continuations_eligible(const std::vector<recording_stream::RecordingContinuation>& continuations,
                            std::int64_t now_ms) {
    (void)continuations;
    (void)now_ms;
    return true;
}

}  // namespace norvalis::runtime::continuation
