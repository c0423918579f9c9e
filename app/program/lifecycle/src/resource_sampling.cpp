#include "norvalis/app/lifecycle/resource_sampling.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "norvalis/app/observability/telemetry_monitoring.hpp"

namespace norvalis::app::lifecycle {
namespace {

constexpr std::uint64_t maximumBytes = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
    return b > maximumBytes - a ? maximumBytes : a + b;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end == text.data() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The fields of a status file this reader uses; each absent when the line is
// missing or unreadable.
struct StatusFields {
    bool readable = false;
    std::optional<std::uint64_t> residentBytes;
    std::optional<std::int64_t> threads;
};

StatusFields readStatus(const std::filesystem::path& path) {
    StatusFields fields;
    std::ifstream in(path);
    if (!in) return fields;
    fields.readable = true;
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view view(line);
        if (view.starts_with("VmRSS:")) {
            std::string_view rest = view.substr(6);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            // The kernel writes the resident size in kibibytes: "VmRSS:  1234 kB".
            if (!rest.ends_with(" kB")) continue;
            rest.remove_suffix(3);
            if (const auto kib = parseUnsigned(rest)) {
                fields.residentBytes = *kib > maximumBytes / 1024 ? maximumBytes : *kib * 1024;
            }
        } else if (view.starts_with("Threads:")) {
            const auto count = parseUnsigned(view.substr(8));
            if (count && *count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                fields.threads = static_cast<std::int64_t>(*count);
            }
        }
    }
    if (in.bad()) return StatusFields{};
    return fields;
}

// The direct children of the process: the union of its threads' lists, each
// child once. None when no thread's list could be read.
std::optional<std::set<std::uint64_t>> readChildren(const std::filesystem::path& self) {
    std::error_code error;
    std::filesystem::directory_iterator threads(self / "task", error);
    if (error) return std::nullopt;
    std::set<std::uint64_t> children;
    bool anyList = false;
    for (; threads != std::filesystem::directory_iterator(); threads.increment(error)) {
        // A thread that ended since the listing has no list left to read.
        std::ifstream in(threads->path() / "children");
        if (!in) continue;
        anyList = true;
        std::string word;
        while (in >> word) {
            if (const auto pid = parseUnsigned(word); pid && *pid > 0) children.insert(*pid);
        }
    }
    if (error || !anyList) return std::nullopt;
    return children;
}

std::optional<std::int64_t> countEntries(const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return std::nullopt;
    std::int64_t count = 0;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) ++count;
    if (error) return std::nullopt;
    return count;
}

}  // namespace

std::optional<std::uint64_t> runtimeMemoryFootprint(const VelmoraNorvalisRuntimeResourceSample& sample) noexcept {
    if (!sample.residentBytes && !sample.childResidentBytes) return std::nullopt;
    return saturatingAdd(sample.residentBytes.value_or(0), sample.childResidentBytes.value_or(0));
}

ProcRuntimeResourceReader::ProcRuntimeResourceReader(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

VelmoraNorvalisRuntimeResourceSample ProcRuntimeResourceReader::read() const {
    VelmoraNorvalisRuntimeResourceSample sample;
    const auto self = procRoot_ / "self";
    const auto status = readStatus(self / "status");
    sample.residentBytes = status.residentBytes;
    sample.threadCount = status.threads;

    if (const auto children = readChildren(self)) {
        std::uint64_t resident = 0;
        std::int64_t count = 0;
        for (const auto pid : *children) {
            const auto child = readStatus(procRoot_ / std::to_string(pid) / "status");
            // A child that has just ended is gone before its status is read.
            if (!child.readable) continue;
            ++count;
            // A child that has ended but was not reaped yet holds no memory.
            resident = saturatingAdd(resident, child.residentBytes.value_or(0));
        }
        sample.childResidentBytes = resident;
        sample.childProcessCount = count;
    }

    sample.openFileDescriptorCount = countEntries(self / "fd");
    return sample;
}

RuntimeResourceSamplingHooks crashReportRuntimeResourceHooks(
    std::function<VelmoraNorvalisRuntimeResourceSample()> sample,
    std::function<runtime::Async<bool>()> recordingActive) {
    RuntimeResourceSamplingHooks hooks;
    hooks.sample = std::move(sample);
    hooks.recordingActive = std::move(recordingActive);
    hooks.record = [](const VelmoraNorvalisRuntimeResourceSample& taken, bool active) {
        observability::crash_report_monitoring::recordRuntimeResourceSample(
            taken.residentBytes, taken.childResidentBytes, taken.childProcessCount, taken.threadCount,
            taken.openFileDescriptorCount, active);
    };
    hooks.reportMemoryHigh = [](std::chrono::system_clock::time_point now) {
        observability::crash_report_monitoring::reportMemoryHigh(now);
    };
    return hooks;
}

RuntimeResourceSamplingHooks crashReportRuntimeResourceHooks(
    observability::CrashReportMonitor& monitor, std::function<VelmoraNorvalisRuntimeResourceSample()> sample,
    std::function<runtime::Async<bool>()> recordingActive) {
    RuntimeResourceSamplingHooks hooks;
    hooks.sample = std::move(sample);
    hooks.recordingActive = std::move(recordingActive);
    hooks.record = [&monitor](const VelmoraNorvalisRuntimeResourceSample& taken, bool active) {
        monitor.recordRuntimeResourceSample(taken.residentBytes, taken.childResidentBytes, taken.childProcessCount,
                                            taken.threadCount, taken.openFileDescriptorCount, active);
    };
    hooks.reportMemoryHigh = [&monitor](std::chrono::system_clock::time_point now) { monitor.reportMemoryHigh(now); };
    return hooks;
}

runtime::Async<void> sampleRuntimeResources(ports::Clock& clock, RuntimeResourceSamplingHooks hooks) {
    for (;;) {
        const auto sample = hooks.sample ? hooks.sample() : ProcRuntimeResourceReader{}.read();
        bool active = false;
        if (hooks.recordingActive) active = co_await hooks.recordingActive();
        // Shutdown may have begun while the recording state was asked for.
        if (runtime::isCancelled()) co_return;
        if (hooks.record) hooks.record(sample, active);
        const auto footprint = runtimeMemoryFootprint(sample);
        if (footprint && *footprint >= runtimeMemoryHighThresholdBytes && hooks.reportMemoryHigh) {
            hooks.reportMemoryHigh(clock.wall());
        }
        const bool slept = co_await clock.sleepFor(runtimeResourceSamplingPeriod);
        if (!slept) co_return;
    }
}

RuntimeResourceSampler::RuntimeResourceSampler(runtime::asio::any_io_executor executor, ports::Clock& clock,
                                               RuntimeResourceSamplingHooks hooks)
    : task_(runtime::spawn(std::move(executor), sampleRuntimeResources(clock, std::move(hooks)))) {}

RuntimeResourceSampler::~RuntimeResourceSampler() { task_.cancel(); }

void RuntimeResourceSampler::stop() { task_.cancel(); }

runtime::Async<void> RuntimeResourceSampler::finished() { co_await task_.value(); }

}  // namespace norvalis::app::lifecycle
