#include "runtime_steps.hpp"

#include <utility>

#include "runtime.hpp"
#include "storage_recovery.hpp"

namespace norvalis::runtime {

bool run_cleanup_gate(RecordingRuntime& runtime) { return storage_recovery::run_cleanup(runtime).has_value(); }

void run_cleanup_pass(RecordingRuntime& runtime, std::string_view trigger, std::int64_t) {
    std::lock_guard lock(runtime.runtime_mutex);
    auto& core = runtime.core;
    AudioCleanupReport report;
    report.sequence = ++core.cleanup_report_sequence;
    report.trigger = std::string(trigger);
    core.cleanup_reports.push_back(std::move(report));
}

std::expected<void, RuntimeError> verify_processing(RecordingRuntime& runtime, const std::string& recording_id) {
    finish_active_retry(runtime, recording_id, std::nullopt);
    return {};
}

std::expected<void, RuntimeError> finalization_step(RecordingRuntime&, const std::optional<std::string>&,
                                                    std::optional<AudioKey>) {
    return {};
}

void stream_thread_main(std::shared_ptr<RecordingRuntime> runtime, std::shared_ptr<CaptureSession> session) {
    for (;;) {
        if (runtime->closed) break;
        bool journal_finished = false;
        {
            std::lock_guard lock(session->threads.mutex);
            journal_finished = session->threads.journal_finished;
        }
        if (journal_finished) {
            // A recording whose journal thread ended after a processing
            // failure still needs its session for the stop.
            std::lock_guard lock(runtime->runtime_mutex);
            const auto* state = runtime->core.find_stream_state(session->recording_id);
            if (state == nullptr || state->capture_phase != recording_stream::CapturePhase::Capturing) break;
        }
        wait_stream_wake(*session, kDailyPeriod);
    }
    {
        std::lock_guard lock(runtime->sessions_mutex);
        auto found = runtime->sessions.find(session->recording_id);
        if (found != runtime->sessions.end() && found->second == session) runtime->sessions.erase(found);
    }
    mark_stream_finished(*session);
}

}  // namespace norvalis::runtime
