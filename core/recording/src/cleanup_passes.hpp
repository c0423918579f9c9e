#pragma once

// The background work of the processing thread that ends a delivered
// recording's life: the cleanup passes, the verification of the hosted
// processing, and the reopen of a store that fell back to memory (the last
// two are declared in runtime_steps.hpp, where the thread's frame finds them).
//
// A cleanup pass ("startup", "daily") scans the store for the recordings
// that need attention, plans and claims the cleanup of those whose local
// audio may go, finishes each claimed plan (finish_recording.hpp) and commits
// it (terminal_receipts.hpp), and records a report. The planning is fenced by
// the store's change marker: when another writer changed the store since the
// scan began, or a store read failed, the claims made so far are released,
// nothing is cleaned and the daily pass is pulled to at most 300 s ahead. A
// shutdown keeps the counts collected so far and cleans nothing. The core
// keeps the last 8 reports; their sequence numbers saturate at 2^64 - 1.
//
// A journal that a continuation of the same recording still names (as the
// audio it continues from) is never planned for removal.
//
// Failures that count in a report: every error but NotActive, Stream and a
// Journal Mismatch (the recording is not yet eligible).
//
// Everything here runs on the processing thread; store work and coordinator
// calls take the runtime mutex, which is released around the finishing step
// and every network call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finish_recording.hpp"
#include "runtime.hpp"
#include "runtime_error.hpp"
#include "terminal_receipts.hpp"

namespace norvalis::recording {

inline constexpr std::size_t kCleanupReportsKept = 8;
// How far ahead the daily pass is pulled after a pass could not finish.
inline constexpr Nanos kDailyPullAhead = std::chrono::seconds(300);

struct CleanupScanResult {
    std::vector<CleanupPlan> plans;  // claimed, in scan order
    std::uint64_t scanned_recordings = 0;
    std::uint64_t unconfirmed_recordings = 0;
    std::uint64_t cleaned_recordings = 0;
};

// A recording's row after its finish, with the outcome byte (kCleanup*).
struct CleanupResult {
    RecordingStreamState state;
    std::uint8_t outcome = kCleanupNothingRemoved;
};

// False once the runtime is closing.
bool pass_should_continue(const RecordingRuntime& runtime);
void pull_daily_pass_forward(RecordingRuntime& runtime);
bool counts_as_cleanup_failure(const RuntimeError& error);
// The runtime mutex is held by the caller.
void record_cleanup_report(RuntimeCore& core, AudioCleanupReport report);
// Waits for the pass slot before each file operation of a finish.
continuation::PassPacing pass_pacing(RecordingRuntime& runtime);

// Without a recording id the body of a pass; with one, that recording only
// (an empty result when it is no cleanup candidate now).
std::expected<CleanupScanResult, RuntimeError> cleanup_scan(RecordingRuntime& runtime, std::int64_t now_ms,
                                                            const std::optional<std::string>& recording_id);
// Finishes and commits one claimed plan and the follow-ups the commit
// hands back; the recordings it went through leave the cleanup set.
std::expected<CleanupResult, RuntimeError> cleanup_recording(RecordingRuntime& runtime, CleanupPlan plan);
// The walk over a scan's plans (running due verification steps between
// them) and the pass's report.
void run_cleanup_walk(RecordingRuntime& runtime, std::string_view trigger, CleanupScanResult scan,
                      std::optional<RuntimeError> scan_failure);

}  // namespace norvalis::recording
