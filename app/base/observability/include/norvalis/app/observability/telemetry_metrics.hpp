#pragma once

// The metrics the application sends through the crash-reporting client: the
// five runtime resource gauges and the eight named counters, and the
// recognisers that decide whether a metric has exactly one of their shapes.
//
// A recogniser never repairs: a metric whose name, unit, value or attributes
// fall outside its shape gives none and is not sent. Counters are recognised
// twice (when a counter request is made and again in the client's metric
// hook); the runtime gauges only in the hook. The attributes the client adds
// to every metric on its own (`norvalis::app::ports::crashReportClientDefaultAttributeKeys`)
// are tolerated on input and never passed on.
//
// Runtime gauges (attributes "surface" "velmora_norvalis", "platform"
// "macos", "recording_active" a Boolean, nothing else):
//     runtime.memory.phys_footprint_bytes   bytes   0 ... 2^40
//     runtime.child.memory.resident_bytes   bytes   0 ... 2^40
//     runtime.child.process_count           -       0 ... 1000000
//     runtime.thread.count                  -       0 ... 1000000
//     runtime.file_descriptor.count         -       0 ... 1000000
//
// `CrashReportRuntimeResourceEmitter` runs one report at a time off the main
// executor and keeps at most one sample waiting (a newer sample replaces it).
// `emit` and the hop back that ends a report run on the main executor, so its
// two fields need no lock; the sink runs on the utility executor.
//
// The recognisers are pure and may run on any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/telemetry_requests.hpp"
#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"

namespace norvalis::app::observability {

namespace telemetry_names {
inline constexpr std::string_view notificationPresented = "velmora_norvalis.notification.presented";
inline constexpr std::string_view updateDeferred = "velmora_norvalis.update.deferred";
inline constexpr std::string_view deliveryFailure = "velmora_norvalis.delivery.failure";
inline constexpr std::string_view runtimeMemory = "runtime.memory.phys_footprint_bytes";
inline constexpr std::string_view runtimeChildMemory = "runtime.child.memory.resident_bytes";
inline constexpr std::string_view runtimeChildProcesses = "runtime.child.process_count";
inline constexpr std::string_view runtimeThreads = "runtime.thread.count";
inline constexpr std::string_view runtimeFileDescriptors = "runtime.file_descriptor.count";
}  // namespace telemetry_names

// ---------------------------------------------------------------------------
// Runtime resource metrics

// One reading of the application's resource use; an absent value is a
// measurement that failed and is not reported.
struct CrashReportRuntimeResourceSample {
    std::string surfaceName;
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> childResidentBytes;
    std::optional<std::int64_t> childProcessCount;
    std::optional<std::int64_t> threadCount;
    std::optional<std::int64_t> openFileDescriptorCount;
    bool recordingActive = false;
    friend bool operator==(const CrashReportRuntimeResourceSample&, const CrashReportRuntimeResourceSample&) = default;
};

// The five plans of a sample, in the order of the table above.
std::vector<CrashReportRuntimeResourceMetricPlan> runtimeResourceMetricPlans(
    const CrashReportRuntimeResourceSample& sample);

using RuntimeGaugeSink =
    std::function<void(std::string_view name, double value, std::optional<ports::CrashReportMetricUnit> unit,
                       const ports::CrashReportAttributes& attributes)>;

// Calls the sink for every plan that has a value, in order.
void emitRuntimeResourceMetrics(const CrashReportRuntimeResourceSample& sample, const RuntimeGaugeSink& sink);

// Hands one gauge to the client as it is.
void recordRuntimeGauge(ports::CrashReportClient& client, std::string_view name, double value,
                        std::optional<ports::CrashReportMetricUnit> unit,
                        const ports::CrashReportAttributes& attributes);

class CrashReportRuntimeResourceEmitter {
public:
    // `main`: where `emit` is called and where a report ends; `utility`:
    // where the sink runs.
    CrashReportRuntimeResourceEmitter(boost::asio::any_io_executor main, boost::asio::any_io_executor utility,
                                      RuntimeGaugeSink sink);
    CrashReportRuntimeResourceEmitter(const CrashReportRuntimeResourceEmitter&) = delete;
    CrashReportRuntimeResourceEmitter& operator=(const CrashReportRuntimeResourceEmitter&) = delete;

    // Main executor only. Reports the sample now, or makes it the waiting one.
    void emit(CrashReportRuntimeResourceSample sample);

    // Main executor only (for tests and diagnostics).
    bool isEmitting() const noexcept { return isEmitting_; }
    const std::optional<CrashReportRuntimeResourceSample>& pendingSample() const noexcept { return pendingSample_; }

private:
    void finishEmission();

    boost::asio::any_io_executor main_;
    boost::asio::any_io_executor utility_;
    RuntimeGaugeSink sink_;
    bool isEmitting_ = false;
    std::optional<CrashReportRuntimeResourceSample> pendingSample_;
    // The posted steps hold this, not the emitter: one posted after the
    // emitter is gone does nothing.
    std::shared_ptr<CrashReportRuntimeResourceEmitter*> self_;
};

// ---------------------------------------------------------------------------
// Counter and gauge recognisers

using CrashReportCounterAttributes = std::map<std::string, CrashReportCounterRequest::Attribute>;

struct CrashReportCounterRecognition {
    std::string name;
    std::uint64_t value = 0;
    CrashReportCounterAttributes attributes;
    friend bool operator==(const CrashReportCounterRecognition&, const CrashReportCounterRecognition&) = default;
};

// Reminder outcome, exit reminder, the two silence counters, notification
// presented and update deferred; value exactly 1.
std::optional<CrashReportCounterRecognition> recognizeInteractionCounter(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const ports::CrashReportMetricValue& value,
    std::optional<ports::CrashReportMetricUnit> unit, const ports::CrashReportAttributes& attributes);

// Value 1 ... 1000000, the 15 stream tags.
std::optional<CrashReportCounterRecognition> recognizeDeliveryFailureCounter(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const ports::CrashReportMetricValue& value,
    std::optional<ports::CrashReportMetricUnit> unit, const ports::CrashReportAttributes& attributes);

// Value 1 ... 1000000, the event word and the three encryption switches.
std::optional<CrashReportCounterRecognition> recognizeEncryptionOperationCounter(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const ports::CrashReportMetricValue& value,
    std::optional<ports::CrashReportMetricUnit> unit, const ports::CrashReportAttributes& attributes);

// A runtime gauge; other attributes than "recording_active" are dropped
// unchecked, "surface" and "platform" are written anew.
std::optional<CrashReportRuntimeResourceMetricPlan> recognizeRuntimeResourceMetric(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const ports::CrashReportMetricValue& value,
    std::optional<ports::CrashReportMetricUnit> unit, const ports::CrashReportAttributes& attributes);

// The client's metric hook: the metric rebuilt from what a recogniser let
// through (span identifier cleared; time, name and trace kept), or none.
std::optional<ports::CrashReportMetric> filterOutgoingMetric(const ports::CrashReportMetric& metric,
                                                             CrashReportVelmoraNorvalisPlatform platform);

}  // namespace norvalis::app::observability
