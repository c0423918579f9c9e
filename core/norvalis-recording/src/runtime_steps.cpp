/*
 * Small steps that the recording runtime runs: the cleanup gate and pass, the end of a retry, and
 * the body of the stream thread. They act on the runtime or session passed in and keep no state of
 * their own.
 */
#include "runtime_steps.hpp"

#include <utility>

#include "runtime.hpp"
#include "storage_recovery.hpp"
#include "stream_worker.hpp"

namespace norvalis::runtime {

bool run_cleanup_gate(RecordingRuntime& runtime) { return storage_recovery::run_cleanup(runtime).has_value(); }

void run_cleanup_pass(RecordingRuntime& runtime, std::string_view trigger, std::int64_t) {
    // Held to the end, so the sequence number and the report's place in the list advance together.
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
    const std::shared_ptr<CaptureSession> held = session;
    stream_worker(*runtime, held);
    // Marked only once the worker has returned, so a finished stream no longer has its worker
    // running.
    mark_stream_finished(*held);
}

}  // namespace norvalis::runtime
