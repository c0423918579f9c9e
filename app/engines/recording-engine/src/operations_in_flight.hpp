#pragma once

// The pause, resume and stop operations of a recording that the start, the
// pause and resume, and the stop each read of the others: the completion of
// the last pause or resume (until a stop forgets it), whether a stop is in
// flight, and the finalization a stop still owes. Kept here, below all
// three, so that none of them holds another. A plain object on the engine's
// actor.

#include <memory>
#include <optional>

#include "norvalis/app/recording_engine/default_recording_engine_coordination.hpp"

namespace norvalis::app::recording_engine::capture {

struct OperationsInFlight {
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> pause;
    std::shared_ptr<DefaultRecordingEngineCompletionSignal> resume;
    bool stopInFlight = false;
    std::optional<DefaultRecordingEnginePendingFinalization> pendingFinalization;

    bool pauseUnfinished() const { return pause && !pause->isFinished(); }
    bool resumeUnfinished() const { return resume && !resume->isFinished(); }
    // A stop's reset forgets the pause and resume that have finished.
    void forgetFinishedPauseAndResume() {
        if (pause && pause->isFinished()) pause.reset();
        if (resume && resume->isFinished()) resume.reset();
    }
};

}  // namespace norvalis::app::recording_engine::capture
