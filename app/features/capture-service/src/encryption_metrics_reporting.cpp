/*
 * Cumulative counts are turned into bounded steps and offered to the reporter one at a time.
 * `ingest` filters an answer and spawns `run`; `reportCurrent` reads the counts itself but passes
 * them through the same `ingest`. `running_` admits one run at a time, which leaves the remembered
 * counts a single writer.
 */
#include "encryption_metrics_reporting.hpp"

#include <algorithm>
#include <utility>

namespace norvalis::app::capture_service {

EncryptionMetricsReporting::EncryptionMetricsReporting(boost::asio::any_io_executor actor, Reporter reporter,
                                                       Reader reader, Possible possible)
    : actor_(std::move(actor)),
      reporter_(std::move(reporter)),
      reader_(std::move(reader)),
      possible_(std::move(possible)) {}

void EncryptionMetricsReporting::ingest(const support::JSON& answer) {
    if (running_ || ended_) return;
    // Asked first: with a reporter that would refuse every report (no
    // telemetry started) each upload answer, read on every companion
    // request, is passed over without its entries being read.
    if (possible_ && !possible_()) return;
    if (!answer.is_object()) return;
    const auto entries = answer.find("encryptionMetrics");
    if (entries == answer.end() || !entries->is_array()) return;
    // An oversized array is refused whole, whereas an unreadable entry below is merely skipped.
    if (entries->size() > observability::CrashReportNorvalisEncryptionMetric::maximumEntries()) return;
    std::vector<observability::CrashReportNorvalisEncryptionMetric> metrics;
    bool grown = false;
    for (const support::JSON& entry : *entries) {
        if (auto metric = observability::CrashReportNorvalisEncryptionMetric::fromEntry(entry)) {
            grown = grown || metric->count > reportedCount(metric->key());
            metrics.push_back(std::move(*metric));
        }
    }
    // A report would offer nothing: every count is one already taken.
    if (!grown) return;
    // Set before the task starts: it may finish before its handle is stored.
    running_ = true;
    // The shared pointer keeps this object alive until the run ends, so it must itself be owned by
    // a `shared_ptr`.
    task_ = runtime::spawn(actor_, run(shared_from_this(), std::move(metrics)));
}

std::uint64_t EncryptionMetricsReporting::reportedCount(const std::string& key) const {
    const auto found = reportedCounts_.find(key);
    return found == reportedCounts_.end() ? 0 : found->second;
}

runtime::Async<void> EncryptionMetricsReporting::run(
    std::shared_ptr<EncryptionMetricsReporting> self,
    std::vector<observability::CrashReportNorvalisEncryptionMetric> metrics) {
    for (const observability::CrashReportNorvalisEncryptionMetric& metric : metrics) {
        const std::string key = metric.key();
        const std::uint64_t previous = self->reportedCount(key);
        if (metric.count <= previous || !self->reporter_) continue;
        // The check above keeps the unsigned subtraction from wrapping. A count of 2,500,000 with
        // nothing reported goes out as 1,000,000, 1,000,000 and 500,000 over three accepted
        // intakes.
        const std::uint64_t delta = std::min(metric.count - previous, maximumStep);
        const bool accepted = co_await self->reporter_(metric, delta);
        // Remembered before the cancellation check, so a step accepted during `end` still counts
        // as reported.
        if (accepted) self->reportedCounts_[key] = previous + delta;
        if (runtime::isCancelled()) break;
    }
    self->running_ = false;
    self->task_.reset();
}

runtime::Async<void> EncryptionMetricsReporting::reportCurrent() {
    if (running_ && task_) {
        // A copy, because the run resets `task_` while this waits.
        const runtime::Task<void> running = *task_;
        co_await running.value();
    }
    const auto bytes = reader_();
    if (!bytes) co_return;
    auto parsed = support::parseJSON(*bytes);
    if (!parsed || !parsed->is_array()) co_return;
    for (const support::JSON& entry : *parsed) {
        if (!entry.is_object()) co_return;
    }
    support::JSON answer = support::JSON::object();
    answer["encryptionMetrics"] = std::move(*parsed);
    // Another intake may have started before this coroutine resumed; its run is not this call's to
    // wait for.
    if (running_) co_return;
    ingest(answer);
    if (running_ && task_) {
        const runtime::Task<void> started = *task_;
        co_await started.value();
    }
}

runtime::Async<void> EncryptionMetricsReporting::end() {
    // Set before the wait, so no intake can start a run meanwhile.
    ended_ = true;
    if (!task_) co_return;
    const runtime::Task<void> running = *task_;
    running.cancel();
    co_await running.value();
    task_.reset();
}

}  // namespace norvalis::app::capture_service
