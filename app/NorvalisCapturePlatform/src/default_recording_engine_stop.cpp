// The recording engine's stop: supersede every capture operation, stop both
// sources and drain their callbacks as named shutdown operations, wait for
// them within bounds, and settle the native audio pump when there is one. A
// stop whose bounded waits run out leaves a pending finalization that the
// next stop carries on.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "caller_handlers.hpp"
#include "engine_errors.hpp"
#include "norvalis/app/capture_platform/default_recording_engine.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "source_restarts.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app {

namespace {

// Fixed notation keeps two digits after the point, so 2.5 becomes "2.50". std::to_chars ignores
// the locale, so the decimal separator in the log stays a point on any machine.
std::string twoDecimals(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, written.ptr);
}

// The separator goes between parts and not around them: {"a", "b"} with "|" gives "a|b". An empty
// list gives an empty string, which is how a stop without violations ends up with an empty quality
// summary.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// Normalises the text of the path alone: "/a/./b/../c" becomes "/a/c". The disk isn't consulted,
// so the file need not exist and symbolic links aren't resolved.
std::string standardized(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// The shared pointer is taken by value, so the coroutine frame keeps the source alive until its
// stop has returned, even if the engine lets go of it meanwhile. A null source completes at once,
// which still lets the operation's signal finish and the callback drain go on.
rt::Async<void> stopMicrophoneSource(std::shared_ptr<DefaultRecordingEngineMicrophoneCapture> source) {
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

rt::Async<void> stopSystemAudioSource(std::shared_ptr<DefaultRecordingEngineSystemAudioCapture> source) {
    if (!source) co_return;
    auto stopping = source->stop();
    co_await std::move(stopping);
}

}  // namespace

// Chooses between a first stop and the retry of one whose waits ran out; a set
// pendingFinalization_ means retry. On an error that member stays set, so calling again continues
// from the work still open.
rt::Async<std::expected<RecordingStopArtifacts, NorvalisError>> DefaultRecordingEngine::stopOnActor() {
    // There is no suspension between this test and setting the flag below, so a second stop
    // arriving while this one is suspended is refused instead of running alongside it.
    if (stopInFlight_) {
        co_return std::unexpected(NorvalisError{NorvalisError::invalidState{"Recording engine stop already in progress"}});
    }
    const std::optional<std::uint64_t> startGeneration = generations_->startup();
    // A stop has work to do if a recording runs, if a start is still under way, or if an earlier
    // stop left a finalization. With none of the three it succeeds with empty artifacts, so
    // stopping twice is harmless to the caller.
    if (!generations_->running() && !startGeneration && !pendingFinalization_) co_return RecordingStopArtifacts::empty();
    stopInFlight_ = true;

    std::expected<RecordingStopArtifacts, NorvalisError> outcome;
    if (pendingFinalization_) {
        // A retry of the previous stop's finalization: the generations,
        // tokens and the idle-sleep inhibition were settled by that stop.
        generations_->setPaused(false);
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    } else {
        // The token and the generations are settled before this branch first suspends. Work that
        // resumes during the waits below can then find itself superseded.
        if (callbackGenerationToken_) callbackGenerationToken_->setState(DefaultRecordingEngineGenerationToken::State::invalid);
        generations_->supersedeForStop();
        restarts_->forgetDeferredUntilCurrentEnds();

        // The signal is copied into a local, which keeps it alive across the wait. Resume and
        // pause are waited for one after the other, each with its own timeout, and running out of
        // time is logged but doesn't hold back the stop.
        if (auto resumeSignal = resumeOperationCompletion_) {
            auto waiting = waitForCompletionSignals({resumeSignal}, cancellationDrainTimeoutNs_);
            if (!co_await std::move(waiting)) logDrainTimeout("resume");
        }
        if (auto pauseSignal = pauseOperationCompletion_) {
            auto waiting = waitForCompletionSignals({pauseSignal}, cancellationDrainTimeoutNs_);
            if (!co_await std::move(waiting)) logDrainTimeout("pause");
        }
        generations_->setPaused(false);
        auto stopping = performStop(startGeneration.has_value());
        outcome = co_await std::move(stopping);
    }

    {
        // The start's generation was read on entry, before it was superseded; without a start the
        // call passes 0 and true. The outcome is already decided here, and stopInFlight_ stays set
        // through this wait, so another stop is refused until the startup operation has been dealt
        // with.
        auto waiting = waitForStartupOperation(startGeneration.value_or(0), !startGeneration.has_value());
        co_await std::move(waiting);
    }
    stopInFlight_ = false;
    co_return outcome;
}

// Launches the shutdown operations, records them in pendingFinalization_, and only then waits.
// That order is what makes a timeout recoverable: the operations go on in the background and the
// next stop finds their signals in the record.
rt::Async<std::expected<RecordingStopArtifacts, NorvalisError>> DefaultRecordingEngine::performStop(
    bool startupRecoveryRequested) {
    // Read now because finishCallbackDrain clears systemAudioActive_ before the final log entry is
    // written, and that entry reports the value from the start of the stop.
    const bool systemAudioWasActive = systemAudioActive_;
    auto signals = cancelSourceTasks();

    // These locals pin the objects that belong to the recording being stopped. finishCallbackDrain
    // later compares the tracker and the token with the engine's members to tell whether they are
    // still current.
    auto microphone = microphone_->capture;
    auto systemAudio = systemAudio_->capture;
    auto tracker = callbackTracker_;
    auto instanceToken = systemAudioInstanceToken_;
    const auto drainingGeneration = generations_->draining();
    generations_->setRunning(false);

    // Both source stops are spawned before either is awaited, so a slow microphone doesn't delay
    // the start of the system audio stop.
    auto microphoneStop = makeShutdownOperation("microphone-stop", stopMicrophoneSource(microphone));
    auto systemAudioStop = makeShutdownOperation("system-audio-stop", stopSystemAudioSource(systemAudio));
    // The lambda captures nothing and takes its inputs as parameters, because coroutine parameters
    // are copied into the frame while captures live in the lambda object. This work can outlast
    // performStop after a timeout, and captures would then dangle.
    auto callbackDrainWork = [](std::weak_ptr<DefaultRecordingEngine> weak,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> microphoneStopped,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> systemAudioStopped,
                                std::optional<std::uint64_t> generation,
                                std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> rt::Async<void> {
        // These waits have no time limit; the bound lies in awaitShutdownOperations. If a source
        // stops late, the drain still runs afterwards, and a retry may find it already finished.
        co_await microphoneStopped->wait();
        co_await systemAudioStopped->wait();
        if (tracker) {
            // The tracker stops accepting before the wait begins. In the other order a callback
            // could enter after the wait had ended and still be running during the flush.
            tracker->stopAccepting();
            co_await tracker->waitForCurrentOperations();
        }
        // Holding the engine weakly means that the detached drain doesn't extend its life while it
        // waits. If the engine is gone there is no state to settle, and returning here still lets
        // the wrapper finish the signal.
        auto engine = weak.lock();
        if (!engine) co_return;
        // The drain runs detached, so it goes through isolated to change engine members. The local
        // strong pointer keeps the engine alive until that call has returned.
        auto finishing =
            engine->isolated(&DefaultRecordingEngine::finishCallbackDrain, generation, std::move(tracker), std::move(token));
        co_await std::move(finishing);
    };
    auto callbackDrain =
        makeShutdownOperation("callback-drain", callbackDrainWork(weak_from_this(), microphoneStop.completion,
                                                                  systemAudioStop.completion, drainingGeneration,
                                                                  tracker, instanceToken));
    // Stored before performStop first suspends, so any later failure leaves a record to retry
    // from. mixedPumpOperation starts empty and is filled by awaitMixedPumpShutdown when
    // finalization gets that far.
    pendingFinalization_ = DefaultRecordingEnginePendingFinalization{
        systemAudioWasActive, startupRecoveryRequested, {microphoneStop, systemAudioStop, callbackDrain}, std::nullopt};

    // Logged when the stop cuts off a start that already had a native pump generation: audio may
    // exist, and finalizeStop is where it gets settled.
    if (startupRecoveryRequested && nativeAudioPumpGeneration_) {
        auto logging = logger_->warn("recording-engine:start-cancelled:core-recovery-pending",
                                     LogMetadata{{"meetingID", activeContext_ ? activeContext_->meetingID : ""},
                                                 {"sessionID", activeContext_ ? activeContext_->sessionID : ""},
                                                 {"retentionBoundary", "before-upload-receipt"},
                                                 {"recovery", "stop-finalization"}});
        co_await std::move(logging);
    }
    {
        auto waiting = awaitSourceRestartCompletions(std::move(signals));
        co_await std::move(waiting);
    }

    std::expected<RecordingStopArtifacts, NorvalisError> outcome;
    // On a timeout the error goes back to the caller with pendingFinalization_ intact. On success
    // the operation list has been emptied, so the same wait at the head of finalizeStop returns at
    // once.
    auto shutdown = co_await awaitCaptureShutdownOperations();
    if (!shutdown) {
        outcome = std::unexpected(shutdown.error());
    } else {
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    }
    // Ended whatever the outcome: a stop that has to be retried must not
    // keep the machine awake meanwhile.
    idleSleep_->end("recording-stop");
    co_return outcome;
}

// Last step of the callback drain, run once both sources have stopped and the tracked callbacks
// have ended. The timeline is flushed before the generation is marked as drained, since the flush
// still works on that generation.
rt::Async<void> DefaultRecordingEngine::finishCallbackDrain(
    std::optional<std::uint64_t> generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken) {
    if (generation) {
        auto flushing = flushSourceTimeline(*generation);
        co_await std::move(flushing);
    }
    // The member is cleared only if it is still the tracker this drain was started with, so a late
    // drain can't discard a replacement. The token below gets the same check.
    if (callbackTracker_ == tracker) callbackTracker_.reset();
    if (instanceToken && systemAudioInstanceToken_ == instanceToken) {
        instanceToken->invalidate();
        systemAudioInstanceToken_.reset();
    }
    generations_->finishDraining(generation);
    systemAudioActive_ = false;
}

// Runs the work detached and returns a named handle to its completion signal. Waiters time out on
// the signal alone, so giving up on a wait neither cancels the work nor loses track of it.
DefaultRecordingEngineShutdownOperation DefaultRecordingEngine::makeShutdownOperation(std::string kind,
                                                                                      rt::Async<void> work) {
    auto completion = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    auto shutdownOperationTask = [](rt::Async<void> work,
                                    std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion) -> rt::Async<void> {
        co_await std::move(work);
        completion->finish();
    };
    rt::spawnDetached(services_.actors, shutdownOperationTask(std::move(work), completion));
    return DefaultRecordingEngineShutdownOperation{std::move(kind), completion};
}

// Returns the kinds still unfinished when time runs out; an empty list means success. The
// unfinished signals share one wait with one timeout, and operations that finished earlier cost no
// waiting on a retry.
rt::Async<std::vector<std::string>> DefaultRecordingEngine::awaitShutdownOperations(
    std::vector<DefaultRecordingEngineShutdownOperation> operations) {
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> unfinished;
    for (const auto& operation : operations) {
        if (!operation.completion->isFinished()) unfinished.push_back(operation.completion);
    }
    if (unfinished.empty()) co_return std::vector<std::string>{};
    auto waiting = waitForCompletionSignals(std::move(unfinished), shutdownDrainTimeoutNs_);
    if (co_await std::move(waiting)) co_return std::vector<std::string>{};
    std::vector<std::string> kinds;
    for (const auto& operation : operations) {
        // Finished state is checked again after the timeout, so an operation that completed in the
        // meantime isn't reported. If only the system audio stop hangs, the result is
        // "system-audio-stop" and "callback-drain", because the drain waits for both sources.
        if (operation.completion->isFinished()) continue;
        kinds.push_back(operation.kind);
        logDrainTimeout(operation.kind);
    }
    co_return kinds;
}

rt::Async<std::expected<void, NorvalisError>> DefaultRecordingEngine::awaitCaptureShutdownOperations() {
    if (!pendingFinalization_) co_return std::expected<void, NorvalisError>{};
    // The list is copied because pendingFinalization_ may change while this coroutine is
    // suspended; for the same reason the member is tested again after the wait.
    auto operations = pendingFinalization_->captureShutdownOperations;
    auto waiting = awaitShutdownOperations(std::move(operations));
    const auto kinds = co_await std::move(waiting);
    if (!kinds.empty()) co_return std::unexpected(persistenceFailed("Recording shutdown still pending: " + joined(kinds, ",")));
    // Clearing happens on success alone. After a timeout the list stays, so the next stop waits
    // for the same operations instead of stopping the sources again.
    if (pendingFinalization_) pendingFinalization_->captureShutdownOperations.clear();
    co_return std::expected<void, NorvalisError>{};
}

rt::Async<std::expected<void, NorvalisError>> DefaultRecordingEngine::awaitMixedPumpShutdown() {
    if (!pendingFinalization_) co_return std::expected<void, NorvalisError>{};
    // The operation is kept in pendingFinalization_, so a retry after a timeout joins the pump
    // stop already running instead of starting a second one.
    if (!pendingFinalization_->mixedPumpOperation) {
        auto stopPump = [](std::weak_ptr<DefaultRecordingEngine> weak) -> rt::Async<void> {
            auto engine = weak.lock();
            if (!engine) co_return;
            auto stopping = engine->isolated(&DefaultRecordingEngine::stopMixedAudioPump);
            co_await std::move(stopping);
        };
        pendingFinalization_->mixedPumpOperation = makeShutdownOperation("mixed-audio-pump", stopPump(weak_from_this()));
    }
    std::vector<DefaultRecordingEngineShutdownOperation> operations{*pendingFinalization_->mixedPumpOperation};
    auto waiting = awaitShutdownOperations(std::move(operations));
    const auto kinds = co_await std::move(waiting);
    if (!kinds.empty()) co_return std::unexpected(persistenceFailed("Recording shutdown still pending: mixed-audio-pump"));
    // Once the stop has completed the slot is emptied. A retry that comes back here for another
    // reason, such as a rejected receipt, therefore launches a new pump stop.
    if (pendingFinalization_) pendingFinalization_->mixedPumpOperation.reset();
    co_return std::expected<void, NorvalisError>{};
}

// Written to be entered repeatedly: each error return comes before resetAfterStop, so the context,
// output path and pump generation survive for the next attempt. The returns with artifacts, after
// the pending check, have reset the engine first.
rt::Async<std::expected<RecordingStopArtifacts, NorvalisError>> DefaultRecordingEngine::finalizeStop() {
    {
        auto shutdown = co_await awaitCaptureShutdownOperations();
        if (!shutdown) co_return std::unexpected(shutdown.error());
    }
    if (!pendingFinalization_) co_return RecordingStopArtifacts::empty();
    // Without a native pump and its generation there is no receipt to settle. The mixed pump is
    // stopped, the state is reset, and the caller gets empty artifacts.
    if (!nativeAudioPump_ || !nativeAudioPumpGeneration_) {
        auto pumped = co_await awaitMixedPumpShutdown();
        if (!pumped) co_return std::unexpected(pumped.error());
        auto resetting = resetAfterStop();
        co_await std::move(resetting);
        co_return RecordingStopArtifacts::empty();
    }

    // The native audio pump's path.
    auto finishing = nativeAudioPump_->finish(*nativeAudioPumpGeneration_, cancellationDrainTimeoutNs_);
    auto finished = co_await std::move(finishing);
    // A failed or timed-out finish returns with nativeAudioPumpGeneration_ still set, so the next
    // stop asks the pump to finish the same generation.
    if (!finished) co_return std::unexpected(finished.error());
    {
        auto pumped = co_await awaitMixedPumpShutdown();
        if (!pumped) co_return std::unexpected(pumped.error());
    }
    // Only the terminal alternative carries a receipt. For any other outcome get_if yields null,
    // and the stop ends with empty artifacts after a reset.
    const auto* terminal = std::get_if<DefaultRecordingEngineNativeAudioFinishOutcome::terminal>(&finished->value);
    if (!terminal) {
        auto resetting = resetAfterStop();
        co_await std::move(resetting);
        co_return RecordingStopArtifacts::empty();
    }
    const DefaultRecordingEngineNativeAudioReceipt receipt = terminal->receipt;
    // The receipt is checked before a report is written or the pump generation released. A
    // rejected one leaves the finalization pending.
    if (auto valid = finalizeReceipt(receipt); !valid) co_return std::unexpected(valid.error());

    // Everything the result and the log need is gathered before resetAfterStop, which clears the
    // pending record, the active context and the quality metrics. Moving the reset up would leave
    // these values empty.
    const bool startupRecoveryRequested = pendingFinalization_ && pendingFinalization_->startupRecoveryRequested;
    const bool systemAudioWasActive = pendingFinalization_ && pendingFinalization_->systemAudioWasActive;
    const auto report = makeQualityReport(receipt.durationMs, receipt.pcmBytes);
    auto writing = writeQualityReport(report, receipt.artifactURL, activeOutputURL_);
    const auto reportPath = co_await std::move(writing);
    const std::string meetingID = activeContext_ ? activeContext_->meetingID : std::string();
    const std::string sessionID = activeContext_ ? activeContext_->sessionID : std::string();
    const std::string terminalName(rawValue(receipt.terminal));
    if (startupRecoveryRequested) {
        auto logging = logger_->info("recording-engine:startup-core-audio:terminal",
                                     LogMetadata{{"meetingID", meetingID},
                                                 {"sessionID", sessionID},
                                                 {"audioBytes", std::to_string(receipt.pcmBytes)},
                                                 {"audioDurationMs", std::to_string(receipt.durationMs)},
                                                 {"terminal", terminalName},
                                                 {"retentionBoundary", "before-upload-receipt"}});
        co_await std::move(logging);
    }
    const bool partial = receipt.completeness == DefaultRecordingEngineNativeAudioCompleteness::partial;
    std::vector<std::string> summary = report.violations;
    // A partial capture can't pass, whatever the report says. With no violations and a partial
    // receipt, qualityPassed is false and the summary reads "core-audio-partial".
    if (partial) summary.push_back("core-audio-partial");
    RecordingStopArtifacts artifacts(receipt.artifactURL, std::max<std::int64_t>(receipt.pcmBytes, 0),
                                     std::max<std::int64_t>(receipt.durationMs, 0), "", reportPath,
                                     report.passed && !partial, joined(summary, "|"));
    {
        auto resetting = resetAfterStop();
        co_await std::move(resetting);
    }
    LogMetadata metadata{
        {"meetingID", meetingID},
        {"sessionID", sessionID},
        {"audioBytes", std::to_string(artifacts.audioBytes)},
        {"audioDurationMs", std::to_string(artifacts.audioDurationMs)},
        {"keptArtifact", artifacts.audioPath ? "true" : "false"},
        {"terminal", terminalName},
        {"preservedForStartupRecovery", startupRecoveryRequested ? "true" : "false"},
        {"systemAudioActive", systemAudioWasActive ? "true" : "false"},
        {"qualityPassed", artifacts.qualityPassed ? "true" : "false"},
        {"qualityViolations", artifacts.qualitySummary},
        {"qualityReportPath", artifacts.qualityReportPath.value_or("")},
        {"maxMicStallMs", std::to_string(report.maxMicStallMs)},
        {"maxSystemStallMs", std::to_string(report.maxSystemStallMs)},
        {"microphoneFallbackEvents", std::to_string(report.microphoneFallbackEvents)},
        {"systemFallbackEvents", std::to_string(report.systemFallbackEvents)},
        {"fallbackEventsPerMinute", twoDecimals(report.fallbackEventsPerMinute)},
        {"transientPopSamples", std::to_string(report.transientPopSamples)},
        {"transientPopSamplesPerMinute", twoDecimals(report.transientPopSamplesPerMinute)},
        {"microphoneRestartAttempts", std::to_string(report.microphoneRestartAttempts)},
        {"microphoneRestartFailures", std::to_string(report.microphoneRestartFailures)},
        {"systemRestartAttempts", std::to_string(report.systemRestartAttempts)},
        {"systemUnexpectedExits", std::to_string(report.systemUnexpectedExits)},
        {"lowEffectiveSampleRateEvents", std::to_string(report.lowEffectiveSampleRateEvents)},
        {"maxConsecutiveSystemSilentMs", std::to_string(report.maxConsecutiveSystemSilentMs)},
        {"systemSilentWarningEvents", std::to_string(report.systemSilentWarningEvents)},
        {"qualityWarnings", joined(report.warnings, "|")},
    };
    auto logEventTask = [](std::shared_ptr<Logger> logger, LogLevel level, std::string message,
                           LogMetadata metadata) -> rt::Async<void> {
        auto logged = logger->log(level, std::move(message), std::move(metadata));
        co_await std::move(logged);
    };
    // The entry is spawned, not awaited, so a slow logger doesn't hold back the result. The task
    // owns its metadata and a shared pointer to the logger, and so doesn't depend on this frame.
    rt::spawn(services_.actors, logEventTask(logger_, LogLevel::info, "recording-engine:stop", std::move(metadata)));
    co_return artifacts;
}

// Checks that the receipt belongs to the active recording and that its fields agree with its
// terminal state. It changes nothing, so the same receipt can be checked again on a retry.
std::expected<void, NorvalisError> DefaultRecordingEngine::finalizeReceipt(
    const DefaultRecordingEngineNativeAudioReceipt& receipt) const {
    std::optional<std::string> expected;
    if (activeOutputURL_) {
        std::filesystem::path path(*activeOutputURL_);
        // The receipt is expected beside the output file: "/r/m1.wav" gives
        // "/r/m1.core-receipt.json". Without an active output path there is nothing to match, and
        // the receipt is refused.
        path.replace_extension("core-receipt.json");
        expected = path.string();
    }
    if (receipt.pcmBytes < 0 || receipt.wavBytes < 0 || receipt.durationMs < 0 || !expected ||
        standardized(receipt.receiptURL) != standardized(*expected)) {
        return std::unexpected(persistenceFailed("Core audio receipt has invalid accounting or identity"));
    }
    using Terminal = DefaultRecordingEngineNativeAudioTerminal;
    using Completeness = DefaultRecordingEngineNativeAudioCompleteness;
    switch (receipt.terminal) {
        case Terminal::hostAttestedFinalized: {
            // A finalized recording must be the active output file and hold audio. The 44 bytes
            // are the canonical PCM WAV header, so 32000 bytes of samples require a file of 32044,
            // and a SHA-256 digest is 64 characters in hex.
            const bool valid = receipt.completeness == Completeness::complete && receipt.sinkCommitted &&
                               receipt.artifactURL && activeOutputURL_ &&
                               standardized(*receipt.artifactURL) == standardized(*activeOutputURL_) &&
                               receipt.pcmBytes > 0 && receipt.wavBytes == receipt.pcmBytes + 44 &&
                               receipt.sha256Hex && receipt.sha256Hex->size() == 64;
            if (!valid) return std::unexpected(persistenceFailed("Core finalized audio receipt is incomplete"));
            return {};
        }
        case Terminal::noCapturedArtifact: {
            // With nothing captured, all sizes and the duration must be zero and the path and hash
            // absent; a single leftover value makes the receipt contradictory.
            const bool valid = receipt.completeness == Completeness::complete && !receipt.sinkCommitted &&
                               !receipt.artifactURL && receipt.pcmBytes == 0 && receipt.wavBytes == 0 &&
                               receipt.durationMs == 0 && !receipt.sha256Hex;
            if (!valid) return std::unexpected(persistenceFailed("Core no-artifact receipt has contradictory fields"));
            return {};
        }
        case Terminal::partialCapturedArtifact: {
            // A partial capture has no committed file, hence no path, hash or WAV size. Zero bytes
            // are accepted only with zero duration: 0 bytes and 0 ms pass, while 0 bytes and 500
            // ms are refused.
            const bool valid = receipt.completeness == Completeness::partial && !receipt.sinkCommitted &&
                               !receipt.artifactURL && receipt.wavBytes == 0 &&
                               (receipt.pcmBytes > 0 || receipt.durationMs == 0) && !receipt.sha256Hex;
            if (!valid) return std::unexpected(persistenceFailed("Core partial audio receipt is incomplete"));
            return {};
        }
    }
    return {};
}

// Returns the engine to its idle state after a settled stop. The pump is released first because
// that call needs the generation, which is cleared further down.
rt::Async<void> DefaultRecordingEngine::resetAfterStop() {
    if (nativeAudioPump_ && nativeAudioPumpGeneration_) {
        auto releasing = nativeAudioPump_->release(*nativeAudioPumpGeneration_);
        co_await std::move(releasing);
    }
    // From here on the stop counts as settled: with nothing running or starting, another stop
    // returns empty artifacts instead of retrying.
    pendingFinalization_.reset();
    generations_->setPaused(false);
    generations_->clearPausing();
    // A signal that hasn't finished is kept. A pause or resume that outlasted its bounded wait is
    // still running, and a later stop can wait for it again.
    if (pauseOperationCompletion_ && pauseOperationCompletion_->isFinished()) pauseOperationCompletion_.reset();
    if (resumeOperationCompletion_ && resumeOperationCompletion_->isFinished()) resumeOperationCompletion_.reset();
    callbackGenerationToken_.reset();
    systemAudioInstanceToken_.reset();
    restarts_->forgetDeferredUntilCurrentEnds();
    activeContext_.reset();
    activeOutputURL_.reset();
    handlers_->forgetRecording();
    systemAudioRecoveryObservationPending_ = false;
    // A source marked as beyond restarting was so for this session alone; clearing both flags
    // gives the next recording a fresh start.
    microphone_->restartTerminalForSession = false;
    systemAudio_->restartTerminalForSession = false;
    microphone_->pendingNativeSamples = 0;
    systemAudio_->pendingNativeSamples = 0;
    zeroChunks_->clear();
    nativeAudioPumpGeneration_.reset();
    hasPublishedNativeAudioPumpFailure_ = false;
    // The capture counters are reset here and the result handed to the quality metrics, so the
    // next recording doesn't inherit these figures. The quality report has to be built before this
    // point.
    metrics_->resetQuality(resetCaptureCounters());
}

}  // namespace norvalis::app
