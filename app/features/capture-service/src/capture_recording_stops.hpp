#pragma once

// What the activity policy asks of the recording's stop, which sits below
// it: the session check, the claim and the stop of a claimed recording; and
// the meter's readings of the running recording, told to the policy as an
// event it registers for. Every member runs on the service's actor.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/capture_service/capture_service_values.hpp"
#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

class RecordingStops {
public:
    using Outcome = std::expected<capture_state::CaptureSnapshot, support::NorvalisError>;
    // Told on the actor one reading of the meter of the recording
    // `sessionID` of lifecycle generation `generation`.
    using ReadingListener =
        std::function<void(CaptureActivityReading, const std::string& sessionID, std::uint64_t generation)>;

    // Passes without an expected session; otherwise only for the current
    // session in a valid form.
    virtual std::expected<void, support::NorvalisError> validateSession(
        const std::optional<std::string>& expected) const = 0;
    // Claims the active recording for a stop.
    virtual std::expected<void, support::NorvalisError> claimStop(
        const std::optional<std::string>& expectedSessionID) = 0;
    // Finalizes a recording claimed with `claimStop`.
    virtual runtime::Async<Outcome> stopClaimed(std::optional<std::string> expectedSessionID) = 0;
    // Replaces the one listener of the meter's readings.
    virtual void listenToReadings(ReadingListener listener) = 0;

protected:
    ~RecordingStops() = default;
};

}  // namespace norvalis::app::capture_service
