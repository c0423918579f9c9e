#pragma once

// What the capture service needs of the monitor of the default audio devices
// while a recording runs: started and stopped with generations, on the main
// executor. A generation older than the monitor's current one is ignored
// (start answers false); the current one answers whether monitoring runs; a
// newer start first stops what runs, keeps the handler and starts watching,
// answering whether that worked (false when the calling task is cancelled).
// A stop of the current or a newer generation takes that generation, drops
// the handler, answers a start still on its way with false and stops
// watching. So a stop always wins over a start still on its way, and a late
// start of an old recording cannot revive monitoring.
//
// The handler is told which default changed: the input (`microphone`) or
// the output (`system`).

#include <cstdint>
#include <functional>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

enum class CaptureRouteChangeSource { microphone, system };

class CaptureAudioRouteMonitoring {
public:
    using Handler = std::function<runtime::Async<void>(CaptureRouteChangeSource)>;

    virtual ~CaptureAudioRouteMonitoring() = default;
    virtual runtime::Async<bool> start(std::uint64_t generation, Handler handler) = 0;
    virtual runtime::Async<void> stop(std::uint64_t generation) = 0;
};

}  // namespace norvalis::app::capture_service
