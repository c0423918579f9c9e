#pragma once

// Pause and resume of a running recording. A pause stops both sources and
// drains their callbacks while the recording keeps its generation; a resume
// starts new source instances under that generation, and a resume that fails
// returns to the paused state. A stop overtakes either through the
// generation; a start, a stop and a pause read whether a pause or a resume
// is still cleaning up. It works the engine's lanes and generations, on the
// engine's actor.

#include <memory>

#include "norvalis/app/recording_engine/default_recording_engine.hpp"

namespace norvalis::app::recording_engine::capture {

class Pausing {
public:
    using Engine = DefaultRecordingEngine;
    using Result = RecordingEngine::Result;

    explicit Pausing(Engine& engine) : engine_(engine) {}

    rt::Async<Result> pause();
    rt::Async<Result> resume();

    // The completion of the last pause or resume, until a stop forgets it.
    const std::shared_ptr<DefaultRecordingEngineCompletionSignal>& pauseOperation() const { return pauseOperation_; }
    const std::shared_ptr<DefaultRecordingEngineCompletionSignal>& resumeOperation() const { return resumeOperation_; }
    bool pauseUnfinished() const { return pauseOperation_ && !pauseOperation_->isFinished(); }
    bool resumeUnfinished() const { return resumeOperation_ && !resumeOperation_->isFinished(); }
    // A stop's reset forgets the operations that have finished.
    void forgetFinished();

private:
    rt::Async<Result> rollBackResume(std::uint64_t generation, RecordingEngineFailure error,
                                     std::shared_ptr<DefaultRecordingEngineCompletionSignal> resumeSignal,
                                     std::shared_ptr<DefaultRecordingEngineGenerationToken> token,
                                     std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> microphone,
                                     std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> systemAudio);

    Engine& engine_;
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> pauseOperation_;
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> resumeOperation_;
};

}  // namespace norvalis::app::recording_engine::capture
