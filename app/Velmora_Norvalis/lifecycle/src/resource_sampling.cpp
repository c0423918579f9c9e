/*
 * Gives resource sampling its empty form: the reader returns a default sample, the footprint is
 * nullopt, and the sampling coroutine ends without calling a hook. The sampler still spawns that
 * coroutine as a task, which its owner can cancel and await.
 */
#include "norvalis/app/lifecycle/resource_sampling.hpp"

namespace norvalis::app {

std::optional<std::uint64_t> runtimeMemoryFootprint(const VelmoraNorvalisRuntimeResourceSample&) noexcept {
    return std::nullopt;
}

ProcRuntimeResourceReader::ProcRuntimeResourceReader(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

VelmoraNorvalisRuntimeResourceSample ProcRuntimeResourceReader::read() const { return {}; }

// Only the first two hooks are filled in; the other two stay empty.
RuntimeResourceSamplingHooks crashReportRuntimeResourceHooks(std::function<VelmoraNorvalisRuntimeResourceSample()> sample,
                                                             std::function<rt::Async<bool>()> recordingActive) {
    return {std::move(sample), std::move(recordingActive), {}, {}};
}

rt::Async<void> sampleRuntimeResources(ports::Clock&, RuntimeResourceSamplingHooks) { co_return; }

RuntimeResourceSampler::RuntimeResourceSampler(rt::asio::any_io_executor executor, ports::Clock& clock,
                                               RuntimeResourceSamplingHooks hooks)
    : task_(rt::spawn(std::move(executor), sampleRuntimeResources(clock, std::move(hooks)))) {}

RuntimeResourceSampler::~RuntimeResourceSampler() { task_.cancel(); }

// Makes the same call as the destructor; finished() is what waits for the task.
void RuntimeResourceSampler::stop() { task_.cancel(); }

rt::Async<void> RuntimeResourceSampler::finished() { co_await task_.value(); }

}  // namespace norvalis::app
