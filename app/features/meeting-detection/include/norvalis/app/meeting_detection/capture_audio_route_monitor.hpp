#pragma once

// Tells the capture service, while a recording runs, when the audio route
// under one of its sources changes: the default input device (`microphone`)
// or the effective output device (`system`: the default output, else the
// default system output).
//
// `CaptureAudioRouteMonitor` lives on the main executor:
//   - `start(generation, handler)`: true once the monitor listens for that
//     generation; false when listening could not be set up, when the
//     generation is older than the newest one seen, when stopped first, or
//     when the calling task is cancelled. A start with the current
//     generation answers whether that start succeeded, without restarting.
//   - `stop(generation)`: stops listening unless a newer generation is in
//     use; resumes a start still waiting with false.
// The first reading after a start is never reported. Each change is reported
// once, through the handler on the main executor, which is awaited before
// the next delivery; changes made meanwhile are collected and delivered as
// one batch, microphone before system, each at most once. A device that
// cannot be read keeps its last known value and produces no change.
//
// `CaptureAudioRouteTransitionState::update` is the pure comparison: the
// changed sources, in order, of a new reading.
//
// The hardware is only read on the worker's serial queue; at most one
// reconfiguration is in flight, at most one refresh queued, at most one
// delivery unacknowledged. Queued work holds the monitor and worker weakly.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "norvalis/app/ports/meeting_audio.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::meeting_detection {

enum class CaptureAudioRouteSource { microphone, system };

constexpr std::string_view rawValue(CaptureAudioRouteSource source) {
    return source == CaptureAudioRouteSource::microphone ? "microphone" : "system";
}

struct CaptureAudioRouteTransitionState {
    bool hasInitialSnapshot = false;
    std::optional<std::uint32_t> microphoneDevice;
    std::optional<std::uint32_t> effectiveOutputDevice;

    std::vector<CaptureAudioRouteSource> update(std::optional<std::uint32_t> input, std::optional<std::uint32_t> output,
                                                std::optional<std::uint32_t> systemOutput);
};

class CaptureAudioRouteWorker;

class CaptureAudioRouteMonitor : public std::enable_shared_from_this<CaptureAudioRouteMonitor> {
public:
    using Handler = std::function<runtime::Async<void>(CaptureAudioRouteSource)>;

    static std::shared_ptr<CaptureAudioRouteMonitor> create(runtime::asio::any_io_executor main,
                                                            runtime::SerialQueue queue,
                                                            std::shared_ptr<ports::CaptureAudioRouteObserving> source);
    ~CaptureAudioRouteMonitor();

    runtime::Async<bool> start(std::uint64_t generation, Handler handler);
    void stop(std::uint64_t generation);

private:
    CaptureAudioRouteMonitor(runtime::asio::any_io_executor main, std::shared_ptr<CaptureAudioRouteWorker> worker);

    void applyDesiredState();
    void complete(std::uint64_t generation, bool active, bool result);
    static runtime::Async<void> deliverBatch(std::weak_ptr<CaptureAudioRouteMonitor> weak, std::uint64_t generation,
                                             std::vector<CaptureAudioRouteSource> changes,
                                             std::function<void()> acknowledge);

    runtime::asio::any_io_executor main_;
    std::shared_ptr<CaptureAudioRouteWorker> worker_;
    std::shared_ptr<Handler> handler_;
    std::uint64_t generation_ = 0;
    std::uint64_t appliedGeneration_ = 0;
    bool appliedActive_ = false;
    bool working_ = false;
    bool started_ = false;
    std::optional<runtime::OneShot<bool>> pendingStart_;

    friend class CaptureAudioRouteWorker;
};

}  // namespace norvalis::app::meeting_detection
