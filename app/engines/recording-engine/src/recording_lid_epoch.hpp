#pragma once

#include <cstdint>

namespace norvalis::app::recording_engine {

// Sets the process-wide counter that numbers lid observers' registrations,
// so that a test can reach its end (the epoch that never observes).
void setRecordingLidEpochCounter(std::uint64_t value);

}  // namespace norvalis::app::recording_engine
