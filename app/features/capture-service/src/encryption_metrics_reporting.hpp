#pragma once

// The core's cumulative encryption metrics, reported as differences. Per
// metric key the count already reported is remembered; each intake reports
// at most `maximumStep` of a difference, and the memory moves only when the
// reporter accepted the report. An intake while a report runs is skipped.
// The reports run one after another on a task on the executor given, which
// is the capture service's actor: every member runs there. The handle of a
// report is kept only while it runs: a handle holds its task's strand, which
// must not outlive the executor under it. `end` cancels a running report and
// waits for it; no report starts after it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::capture_service {

class EncryptionMetricsReporting : public std::enable_shared_from_this<EncryptionMetricsReporting> {
public:
    // Answers whether the telemetry took the report.
    using Reporter = std::function<runtime::Async<bool>(const observability::CrashReportNorvalisEncryptionMetric&,
                                                        std::uint64_t count)>;
    // The core's metrics as a JSON array.
    using Reader = std::function<std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>()>;
    // False when the reporter would refuse every report now; empty: it may
    // take any. An intake then starts no report: the refused differences
    // would be offered again next time all the same.
    using Possible = std::function<bool()>;

    static constexpr std::uint64_t maximumStep = 1'000'000;

    EncryptionMetricsReporting(boost::asio::any_io_executor actor, Reporter reporter, Reader reader,
                               Possible possible = {});

    // Takes the "encryptionMetrics" array of a core answer.
    void ingest(const support::JSON& answer);
    // Reads the metrics anew and reports them; waits for a report already
    // running first, and for its own to finish.
    runtime::Async<void> reportCurrent();
    runtime::Async<void> end();
    const std::map<std::string, std::uint64_t>& reportedCounts() const { return reportedCounts_; }

private:
    std::uint64_t reportedCount(const std::string& key) const;
    static runtime::Async<void> run(std::shared_ptr<EncryptionMetricsReporting> self,
                                    std::vector<observability::CrashReportNorvalisEncryptionMetric> metrics);

    boost::asio::any_io_executor actor_;
    Reporter reporter_;
    Reader reader_;
    Possible possible_;
    std::map<std::string, std::uint64_t> reportedCounts_;
    std::optional<runtime::Task<void>> task_;
    bool running_ = false;
    bool ended_ = false;
};

}  // namespace norvalis::app::capture_service
