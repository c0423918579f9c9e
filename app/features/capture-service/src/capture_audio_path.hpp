#pragma once

// What follows the audio path of a running recording besides the engine:
// the echo canceller's diagnostics poll (on the blocking pool, holding only
// the runtime and the diagnostics logger), the route monitor with its epoch
// and where a route change goes, and the recording's audio events (a source
// restart, a lost or recovered system-audio permission, a rejected source
// frame), each taken only for the current recording and lifecycle
// generation.
//
// Route monitoring runs in the live mode only. Every start and stop takes a
// new epoch, handed to the monitor as its generation; a route change counts
// only while the recording, its generation and the epoch are still current
// and the status is recording, and then goes to the route-change target
// (the engine's source restart; `systemOutput` for the output device).
//
// A source restart's start sends the core "aec_capture_discontinuity"
// (reason "microphone_device_changed" or "output_device_changed") and its
// end the activity request "activity_capture_discontinuity"; each outcome
// is logged ("capture:source-restart-discontinuity", or "…-failed" at warn)
// with the source ("mic"/"system") and phase; a failure never stops the
// restart.
//
// A denial makes system audio denied (see `AudioSources`) and, when the
// recording captures system audio, tells the core
// "activity_capture_discontinuity" (a refusal is logged as
// "capture:activity-policy-failed"). A recovery is accepted only while
// recording with no shutdown, no rejected source frame of this recording
// and `stillCurrent` answering true. A rejected source frame is reported
// once per recording: "capture:source-frame-rejected" at error with the
// source. A source's condition told by the engine (restarting, given up,
// delivering again) goes to `AudioSources` while the recording is current.
// Every member runs on the service's actor.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_audio_sources.hpp"
#include "capture_service_actor.hpp"
#include "capture_service_state.hpp"
#include "norvalis/app/capture_service/capture_service_collaborators.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

class AudioPath {
public:
    using FailureReport = std::function<void(observability::CrashReportVelmoraNorvalisFailure)>;

    AudioPath(const CaptureServiceCollaborators& collaborators, ServiceState& state, AudioSources& audio,
              const ServiceActor& actor, FailureReport reportFailure);

    // Stops what followed the previous recording and starts following this
    // one; a route change comes back to the actor.
    void restart(std::string recordingID);
    void stop();
    // The service ends: nothing is followed any more, and the tasks that
    // followed it are handed over to be awaited (the diagnostics poll
    // cancelled; the route monitor's start or stop, which is short, left to
    // finish so the monitor is told).
    std::vector<runtime::Task<void>> releaseTasks();
    std::uint64_t routeMonitorEpoch() const { return routeMonitorEpoch_; }
    void setRouteChangeTarget(CaptureRouteChangeTarget target) { routeChangeTarget_ = std::move(target); }

    runtime::Async<void> routeChanged(CaptureRouteChangeSource source, std::string recordingID,
                                      std::uint64_t generation, std::uint64_t epoch);
    runtime::Async<void> captureDiscontinuity(recording_engine::RecordingAudioSource source,
                                              recording_engine::RecordingSourceRestartPhase phase,
                                              std::string recordingID, std::uint64_t generation);
    void systemAudioDenied(std::string recordingID, std::uint64_t generation);
    bool systemAudioRecovered(std::string recordingID, std::uint64_t generation, std::function<bool()> stillCurrent);
    void sourceCondition(std::string recordingID, std::uint64_t generation,
                         recording_engine::RecordingAudioSource source,
                         recording_engine::RecordingSourceCondition condition);
    runtime::Async<void> sourceFrameRejected(std::string recordingID, std::uint64_t generation,
                                             recording_engine::RecordingAudioSource source);

private:
    void startAECDiagnostics(std::string recordingID);
    void startRouteMonitoring(std::string recordingID);
    void stopRouteMonitoring();
    // Whether the monitor started for `epoch` still has a recording to follow.
    bool monitoringIsCurrent(const std::string& recordingID, std::uint64_t generation, std::uint64_t epoch) const;
    static runtime::Async<void> runRouteMonitoring(ActorEntry entry, AudioPath& path,
                                                   std::shared_ptr<CaptureAudioRouteMonitoring> monitor,
                                                   std::string recordingID, std::uint64_t generation,
                                                   std::uint64_t epoch);
    std::shared_ptr<observability::Logger> diagnosticsLogger() const;

    const CaptureServiceCollaborators& collaborators_;
    ServiceState& state_;
    AudioSources& audio_;
    const ServiceActor& actor_;
    FailureReport reportFailure_;
    std::optional<std::string> observedRecordingID_;
    std::optional<runtime::Task<void>> aecDiagnosticsTask_;
    std::optional<runtime::Task<void>> routeMonitoringTask_;
    std::uint64_t routeMonitorEpoch_ = 0;
    CaptureRouteChangeTarget routeChangeTarget_;
};

}  // namespace norvalis::app::capture_service
