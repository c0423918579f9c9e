/*
 * Compares the issue passed in with the last one to decide what to emit, and holds at most one
 * armed retry in task_. When a retry runs, attempting has to empty task_, or no further one is
 * armed. attempt_ indexes the delay table and goes back to zero on recovery or reset.
 */
#include "observation_recovery.hpp"

namespace norvalis::app::meeting_detection {

ObservationRecovery::~ObservationRecovery() { cancel(); }

void ObservationRecovery::reconcile(std::optional<observability::MeetingDetectionDiagnostic> issue, const Emit& emit,
                                    const Schedule& schedule) {
    constexpr auto& delays = MeetingMicrophoneObservationWorker::recoveryDelaysMilliseconds;
    if (!issue) {
        if (lastIssue_) {
            if (const auto reason = reminderReason(*lastIssue_)) {
                emit(observability::VelmoraNorvalisReminderEvent{observability::reminder_event::Recovered{*reason}});
            }
            emit(observability::MeetingDetectionDiagnostic::observationRecovered);
        }
        lastIssue_.reset();
        attempt_ = 0;
        exhausted_ = false;
        cancel();
        return;
    }
    // A different issue is emitted but leaves attempt_ and the armed task alone, so alternating
    // issues share one set of retries.
    if (issue != lastIssue_) {
        emit(*issue);
        lastIssue_ = issue;
        if (const auto reason = reminderReason(*issue)) {
            emit(observability::VelmoraNorvalisReminderEvent{observability::reminder_event::Unavailable{*reason}});
        }
    }
    if (task_) return;
    // With three delays, attempts 0 to 2 are armed and the next call reports exhaustion.
    if (attempt_ < std::int64_t(delays.size())) {
        const std::uint64_t delay = delays[std::size_t(attempt_)];
        ++attempt_;
        task_ = schedule(delay);
    } else if (!exhausted_) {
        emit(observability::MeetingDetectionDiagnostic::recoveryExhausted);
        exhausted_ = true;
    }
}

void ObservationRecovery::cancel() {
    if (task_) {
        task_->cancel();
        task_.reset();
    }
}

void ObservationRecovery::reset() {
    cancel();
    attempt_ = 0;
    exhausted_ = false;
    lastIssue_.reset();
}

}  // namespace norvalis::app::meeting_detection
