#pragma once

// The application's own resource use, sampled every 300 seconds and reported
// as runtime gauges, with the memory-high report when it grows too large.
//
// `VelmoraNorvalisRuntimeResourceSample` is one measurement; each value is
// absent when its measurement failed. On Linux (`ProcRuntimeResourceReader`,
// under a proc root, "/proc" in the product):
//   - residentBytes: VmRSS of "<root>/self/status";
//   - childResidentBytes, childProcessCount: the direct children listed in
//     "<root>/self/task/*/children" (every thread's list, each pid once),
//     VmRSS of "<root>/<pid>/status" each, summed saturating at 2^64-1; a
//     child whose status cannot be read (it has just ended) is left out of
//     both, one without VmRSS (ended, not yet reaped) counts with 0 bytes;
//     both absent when no thread's list can be read;
//   - threadCount: "Threads" of "<root>/self/status";
//   - openFileDescriptorCount: the entries of "<root>/self/fd" (the
//     descriptor that reads the directory included, as a listing of
//     "/dev/fd" would count it).
//
// `runtimeMemoryFootprint(sample)` is resident plus children's resident
// bytes, as far as known, saturating; none when neither is known. It reaches
// the memory-high threshold at 1258291200 bytes (1200 MiB).
//
// `sampleRuntimeResources(clock, hooks)` loops until its task is cancelled:
// take a sample, ask whether a recording is active, hand both to `record`,
// call `reportMemoryHigh(clock.wall())` when the footprint reaches the
// threshold, then sleep 300 s on `clock.sleepFor`. It ends (without a
// further sample) as soon as a sleep answers cancelled, and hands nothing
// when it is cancelled while the recording state is asked; the delegate spawns
// it at start-up and cancels it at shutdown. `RuntimeResourceSampler` is
// that spawned task with a `stop()` that cancels it.
//
// `crashReportRuntimeResourceHooks(sample, recordingActive)` fills `record`
// and `reportMemoryHigh` with the process-wide crash-report monitoring
// entry points (`crash_report_monitoring::recordRuntimeResourceSample` and
// `crash_report_monitoring::reportMemoryHigh` without a defaults store); the
// overload taking a monitor uses that monitor's, which must outlive the
// hooks.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app {
namespace observability {
class CrashReportMonitor;
}  // namespace observability
}  // namespace norvalis::app

namespace norvalis::app::lifecycle {

struct VelmoraNorvalisRuntimeResourceSample {
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::uint64_t> childResidentBytes;
    std::optional<std::int64_t> childProcessCount;
    std::optional<std::int64_t> threadCount;
    std::optional<std::int64_t> openFileDescriptorCount;

    friend bool operator==(const VelmoraNorvalisRuntimeResourceSample&,
                           const VelmoraNorvalisRuntimeResourceSample&) = default;
};

inline constexpr std::uint64_t runtimeMemoryHighThresholdBytes = 1258291200;
inline constexpr std::chrono::seconds runtimeResourceSamplingPeriod{300};

std::optional<std::uint64_t> runtimeMemoryFootprint(const VelmoraNorvalisRuntimeResourceSample& sample) noexcept;

class ProcRuntimeResourceReader {
public:
    explicit ProcRuntimeResourceReader(std::filesystem::path procRoot = "/proc");

    VelmoraNorvalisRuntimeResourceSample read() const;

private:
    std::filesystem::path procRoot_;
};

struct RuntimeResourceSamplingHooks {
    // Takes one sample; default: `ProcRuntimeResourceReader{}.read()`.
    std::function<VelmoraNorvalisRuntimeResourceSample()> sample;
    // Whether a recording is active at the time of the sample; default false.
    std::function<runtime::Async<bool>()> recordingActive;
    std::function<void(const VelmoraNorvalisRuntimeResourceSample&, bool recordingActive)> record;
    std::function<void(std::chrono::system_clock::time_point now)> reportMemoryHigh;
};

RuntimeResourceSamplingHooks crashReportRuntimeResourceHooks(
    std::function<VelmoraNorvalisRuntimeResourceSample()> sample = {},
    std::function<runtime::Async<bool>()> recordingActive = {});
RuntimeResourceSamplingHooks crashReportRuntimeResourceHooks(
    observability::CrashReportMonitor& monitor, std::function<VelmoraNorvalisRuntimeResourceSample()> sample = {},
    std::function<runtime::Async<bool>()> recordingActive = {});

runtime::Async<void> sampleRuntimeResources(ports::Clock& clock, RuntimeResourceSamplingHooks hooks);

class RuntimeResourceSampler {
public:
    // Spawns `sampleRuntimeResources` on `executor`; `clock` must outlive the
    // task (until `stop()` and the task's end).
    RuntimeResourceSampler(runtime::asio::any_io_executor executor, ports::Clock& clock,
                           RuntimeResourceSamplingHooks hooks);
    ~RuntimeResourceSampler();
    RuntimeResourceSampler(const RuntimeResourceSampler&) = delete;
    RuntimeResourceSampler& operator=(const RuntimeResourceSampler&) = delete;

    // Cancels the loop; idempotent. Await `finished()` to know it has ended.
    void stop();
    runtime::Async<void> finished();

private:
    runtime::Task<void> task_;
};

}  // namespace norvalis::app::lifecycle
