#pragma once

// The interface through which the capture service drives the audio capture
// of one recording at a time.
//
// Every operation is asynchronous and serialized by the implementation.
// Start, pause and resume fail with a `RecordingEngineFailure`: mostly a
// `NorvalisError`, but a start passes a source's `RetryableAudioStartupError`
// through unchanged, ends with the system-audio `SystemAudioStreamExit`
// itself when the helper exited for lack of authorization or device access
// (the capture service treats that as a permission failure), and reports a
// cancelled calling task as `RecordingTaskCancelled`. Stop fails with a
// `NorvalisError` only.
//
// Defaults for an implementation that leaves an operation out:
// - start with a hook awaits the hook (its error ends the call), then calls
//   the mixed-only start; the short-form source handler is dropped; the
//   full-form one is wrapped so that it always receives isFallbackSilence
//   false;
// - pause / resume fail with invalidState "Recording engine does not support
//   pause" / "… resume";
// - no pending finalization; the setters do nothing; the activity
//   observation is current with a `validate` that always holds.
//
// `RecordingStopArtifacts` raises negative byte and duration counts to 0;
// `empty()` is what a stop that finds nothing to stop returns.
// `RecordingActivityObservation::validate` may be called from any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/audio/retryable_audio_startup_error.hpp"
#include "norvalis/app/audio/system_audio_values.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

struct RecordingStartContext {
    std::string meetingID;
    std::string sessionID;
    std::string traceID;
    std::string startedAt;
    friend bool operator==(const RecordingStartContext&, const RecordingStartContext&) = default;
};

struct RecordingStopArtifacts {
    std::optional<std::string> audioPath;
    std::int64_t audioBytes = 0;
    std::int64_t audioDurationMs = 0;
    std::string errorText;
    std::optional<std::string> qualityReportPath;
    bool qualityPassed = true;
    std::string qualitySummary;

    RecordingStopArtifacts() = default;
    RecordingStopArtifacts(std::optional<std::string> audioPath, std::int64_t audioBytes, std::int64_t audioDurationMs,
                           std::string errorText, std::optional<std::string> qualityReportPath, bool qualityPassed,
                           std::string qualitySummary);

    static const RecordingStopArtifacts& empty();

    friend bool operator==(const RecordingStopArtifacts&, const RecordingStopArtifacts&) = default;
};

enum class RecordingAudioSource { microphone, systemAudio };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::RecordingAudioSource> {
    using E = recording_engine::RecordingAudioSource;
    static constexpr std::string_view typeName = "RecordingAudioSource";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::microphone, "microphone"},
        {E::systemAudio, "system-audio"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

enum class RecordingSourceRestartPhase { starting, finished };

}  // namespace norvalis::app::recording_engine

namespace norvalis::app::support {

template <>
struct EnumWords<recording_engine::RecordingSourceRestartPhase> {
    using E = recording_engine::RecordingSourceRestartPhase;
    static constexpr std::string_view typeName = "RecordingSourceRestartPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 2> words{{
        {E::starting, "starting"},
        {E::finished, "finished"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::recording_engine {

struct RecordingActivityObservation {
    bool current = false;
    std::function<bool()> validate;
};

using RecordingPCM = std::vector<std::uint8_t>;
using MixedAudioChunkHandler = std::function<void(RecordingPCM pcm)>;
using SourceAudioChunkHandler =
    std::function<void(RecordingAudioSource source, RecordingPCM pcm, bool isFallbackSilence)>;
using ShortSourceAudioChunkHandler = std::function<void(RecordingAudioSource source, RecordingPCM pcm)>;
using BeforeSourcesStartHook = std::function<runtime::Async<std::expected<void, support::NorvalisError>>()>;
using CapturePersistenceStateHandler = std::function<runtime::Async<void>(std::optional<std::string> message)>;
using CaptureDiscontinuityHandler =
    std::function<runtime::Async<void>(RecordingAudioSource source, RecordingSourceRestartPhase phase)>;
// The system lane's activity level, and the changes of its permission seen
// while recording (the default engine's; other engines have no system lane).
using SystemAudioActivityHandler = std::function<void(double level)>;
using SystemAudioPermissionDeniedHandler = std::function<runtime::Async<void>()>;
using SystemAudioPermissionRecoveredHandler = std::function<runtime::Async<bool>(std::function<bool()> isStillCurrent)>;

// What became of one capture source while a recording runs: it delivers
// audio, it delivers none and is being restarted, or it was given up for the
// rest of the recording (its restarts kept failing). A source starts out
// delivering; the engine tells only changes.
enum class RecordingSourceCondition { delivering, restarting, ended };
using SourceConditionHandler =
    std::function<runtime::Async<void>(RecordingAudioSource source, RecordingSourceCondition condition)>;

// The calling task was cancelled while the operation ran.
struct RecordingTaskCancelled {
    friend bool operator==(const RecordingTaskCancelled&, const RecordingTaskCancelled&) = default;
};

using RecordingEngineFailure = std::variant<support::NorvalisError, audio::RetryableAudioStartupError,
                                            audio::SystemAudioStreamExit, RecordingTaskCancelled>;

// The failure's readable text: the error's description, the exit as
// "System audio capture exited with code N", the cancellation as "cancelled".
std::string describeRecordingEngineFailure(const RecordingEngineFailure& failure);

class RecordingEngine {
public:
    using Result = std::expected<void, RecordingEngineFailure>;

    virtual ~RecordingEngine() = default;

    virtual runtime::Async<Result> start(RecordingStartContext context, MixedAudioChunkHandler onMixedAudioChunk) = 0;
    virtual runtime::Async<Result> start(RecordingStartContext context,
                                         std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                         MixedAudioChunkHandler onMixedAudioChunk);
    virtual runtime::Async<Result> start(RecordingStartContext context,
                                         std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                         MixedAudioChunkHandler onMixedAudioChunk,
                                         ShortSourceAudioChunkHandler onSourceAudioChunk);
    virtual runtime::Async<Result> start(RecordingStartContext context,
                                         std::optional<BeforeSourcesStartHook> beforeSourcesStart,
                                         MixedAudioChunkHandler onMixedAudioChunk,
                                         SourceAudioChunkHandler onSourceAudioChunk);
    virtual runtime::Async<std::expected<RecordingStopArtifacts, support::NorvalisError>> stop() = 0;
    virtual runtime::Async<Result> pause();
    virtual runtime::Async<Result> resume();
    virtual runtime::Async<std::optional<RecordingStartContext>> pendingFinalizationContext();
    virtual runtime::Async<void> setCapturePersistenceStateHandler(
        std::optional<CapturePersistenceStateHandler> handler);
    virtual runtime::Async<void> setMicrophoneAuthorizationLatched(bool latched);
    virtual runtime::Async<RecordingActivityObservation> activityObservation();
    virtual runtime::Async<void> setCaptureDiscontinuityHandler(std::optional<CaptureDiscontinuityHandler> handler);

    runtime::Async<bool> isActivityCurrent();
};

}  // namespace norvalis::app::recording_engine
