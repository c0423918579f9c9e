#pragma once

// Why a lane is restarted. The cause is what the restart acts on; the text
// is what its log lines carry and what the restarted source starts with:
// "stall-detected", "audio-route-changed",
// "health-low-effective-sample-rate:<start source>",
// "unexpected-exit:<start source>", and "restart-failed:<reason>" for the
// follow-up of a restart that failed. A plain value, private to this module.

#include <string>
#include <string_view>
#include <utility>

namespace norvalis::app::recording_engine::capture {

class RestartReason {
public:
    enum class Cause { stallDetected, audioRouteChanged, lowEffectiveSampleRate, unexpectedExit, restartFailed };

    // The watchdog saw the lane deliver nothing for the stall threshold.
    static RestartReason stallDetected() { return {Cause::stallDetected, "stall-detected"}; }
    static RestartReason audioRouteChanged() { return {Cause::audioRouteChanged, "audio-route-changed"}; }
    // The system-audio helper reported a low effective sample rate for the
    // instance started by `startSource`.
    static RestartReason lowEffectiveSampleRate(std::string_view startSource) {
        return {Cause::lowEffectiveSampleRate, "health-low-effective-sample-rate:" + std::string(startSource)};
    }
    // The system-audio helper's instance started by `startSource` exited.
    static RestartReason unexpectedExit(std::string_view startSource) {
        return {Cause::unexpectedExit, "unexpected-exit:" + std::string(startSource)};
    }
    // The follow-up of a restart for this reason that failed.
    RestartReason afterFailedRestart() const { return {Cause::restartFailed, "restart-failed:" + text_}; }

    Cause cause() const noexcept { return cause_; }
    const std::string& text() const noexcept { return text_; }

private:
    RestartReason(Cause cause, std::string text) : cause_(cause), text_(std::move(text)) {}

    Cause cause_;
    std::string text_;
};

}  // namespace norvalis::app::recording_engine::capture
