#pragma once

// The values the capture service's answers and hooks are made of: the consent
// start's errors and presenters, the automatic stops' handler and update, one
// reading of the activity meter, the upload requests' errors and the limits
// the components check. `CaptureService` names each of them as a member type
// too; the service's own components use these, which sit below it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "norvalis/app/capture_state/capture_state.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::capture_service {

// Shows the countdown with the snapshot given; answers whether the user can
// fully see it.
using CaptureConsentPresenter = std::function<runtime::Async<bool>(capture_state::CaptureSnapshot)>;
using CaptureTransitionPresenter = std::function<runtime::Async<void>(capture_state::CaptureSnapshot)>;

// The consent start's answers (see `CaptureConsentControls`).
struct CaptureConsentStartCancelled {
    friend bool operator==(const CaptureConsentStartCancelled&, const CaptureConsentStartCancelled&) = default;
};
using CaptureConsentError =
    std::variant<support::NorvalisError, core_bridge::velmora_norvalis_core_bridge::RecordingDocumentError,
                 CaptureConsentStartCancelled>;
template <class T>
using CaptureConsentResult = std::expected<T, CaptureConsentError>;
inline constexpr std::uint64_t longestConsentPollNanoseconds = 100'000'000;
inline constexpr int invisibleConsentPollsAllowed = 30;

// The request errors of the upload face.
using CaptureRequestError =
    std::variant<support::NorvalisError, core_bridge::velmora_norvalis_core_bridge::BridgeError>;

inline constexpr std::int64_t maximumUploadableMixedBytes = 1'072'693'226;

enum class CaptureStartupRecoveryCompletion { ready, blocked, unchanged };

// The automatic stops (see `CaptureActivityControls`). The stop handler is
// given a recording the service has already claimed and answers the snapshot
// after its stop; the publisher is told of what a lid stop changed.
// `changed`: whether the step changed what the snapshot shows of the
// recording's activity (its status and message, warning, inactivity
// countdown or pause); a policy tick that decided nothing answers false, and
// its snapshot then tells nobody anything a snapshot taken anyway would not.
struct CaptureRecordingActivityUpdate {
    capture_state::CaptureSnapshot snapshot;
    std::optional<std::string> completedSessionID;
    bool changed = true;
};
using CaptureStopHandler =
    std::function<runtime::Async<std::expected<capture_state::CaptureSnapshot, support::NorvalisError>>(
        std::string sessionID)>;
using CaptureActivityUpdatePublisher = std::function<void(CaptureRecordingActivityUpdate)>;
// Where a route change of the default devices goes while recording (the
// engine's source restart; `systemOutput` for the output device).
using CaptureRouteChangeTarget = std::function<runtime::Async<void>(bool systemOutput)>;

// One reading of the recording's activity meter (see `ActivityPolicy`).
struct CaptureActivityReading {
    std::int64_t submittedAudioBytes = 0;
    std::optional<double> activityLevel;
    std::optional<double> systemAudioLevel;
};

}  // namespace norvalis::app::capture_service
