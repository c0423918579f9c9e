// The recording engine's stop: supersede every capture operation, stop both
// sources and drain their callbacks as named shutdown operations, wait for
// them within bounds, settle the native audio pump when there is one and
// write the quality report beside the recording. A stop whose bounded waits
// run out leaves a pending finalization that the next stop carries on.

#include "core_output.hpp"
#include "current_recording.hpp"
#include "engine_values.hpp"
#include "recording_stop.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "audio_routing.hpp"
#include "caller_handlers.hpp"
#include "engine_errors.hpp"
#include "norvalis/app/recording_engine/default_recording_engine.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/rt/serial_queue.hpp"
#include "quality_report_file.hpp"
#include "recording_generations.hpp"
#include "recording_lane.hpp"
#include "recording_metrics.hpp"
#include "recording_pausing.hpp"
#include "source_restarts.hpp"
#include "source_supervision.hpp"
#include "zero_chunks.hpp"

namespace norvalis::app::recording_engine {

namespace {

std::string twoDecimals(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, written.ptr);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string standardized(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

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

rt::Async<std::expected<RecordingStopArtifacts, support::NorvalisError>> DefaultRecordingEngine::stop() {
    return isolated([](DefaultRecordingEngine& e) { return e.stopping_->stop(); });
}

namespace capture {

rt::Async<RecordingStop::Outcome> RecordingStop::stop() {
    if (inFlight_) {
        co_return std::unexpected(support::NorvalisError{support::NorvalisError::invalidState{"Recording engine stop already in progress"}});
    }
    const std::optional<std::uint64_t> startGeneration = engine_.generations_->startup();
    if (!engine_.generations_->running() && !startGeneration && !pendingFinalization_) co_return RecordingStopArtifacts::empty();
    inFlight_ = true;

    std::expected<RecordingStopArtifacts, support::NorvalisError> outcome;
    if (pendingFinalization_) {
        // A retry of the previous stop's finalization: the generations,
        // tokens and the idle-sleep inhibition were settled by that stop.
        engine_.generations_->setPaused(false);
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    } else {
        if (engine_.recording_->callbackGenerationToken) engine_.recording_->callbackGenerationToken->setState(DefaultRecordingEngineGenerationToken::State::invalid);
        engine_.generations_->supersedeForStop();
        engine_.supervision_->restarts().forgetDeferredUntilCurrentEnds();

        if (auto resumeSignal = engine_.pausing_->resumeOperation()) {
            auto waiting = engine_.waitForCompletionSignals({resumeSignal}, engine_.limits_.cancellationDrainTimeoutNs);
            if (!co_await std::move(waiting)) engine_.logDrainTimeout("resume");
        }
        if (auto pauseSignal = engine_.pausing_->pauseOperation()) {
            auto waiting = engine_.waitForCompletionSignals({pauseSignal}, engine_.limits_.cancellationDrainTimeoutNs);
            if (!co_await std::move(waiting)) engine_.logDrainTimeout("pause");
        }
        engine_.generations_->setPaused(false);
        auto stopping = performStop(startGeneration.has_value());
        outcome = co_await std::move(stopping);
    }

    {
        auto waiting = engine_.waitForStartupOperation(startGeneration.value_or(0), !startGeneration.has_value());
        co_await std::move(waiting);
    }
    inFlight_ = false;
    co_return outcome;
}

rt::Async<RecordingStop::Outcome> RecordingStop::performStop(
    bool startupRecoveryRequested) {
    const bool systemAudioWasActive = engine_.systemAudio_->active;
    auto signals = engine_.supervision_->cancelAll();

    auto microphone = engine_.microphone_->capture;
    auto systemAudio = engine_.systemAudio_->capture;
    auto tracker = engine_.recording_->callbackTracker;
    auto instanceToken = engine_.systemAudio_->instanceToken;
    const auto drainingGeneration = engine_.generations_->draining();
    engine_.generations_->setRunning(false);

    auto microphoneStop = makeShutdownOperation("microphone-stop", stopMicrophoneSource(microphone));
    auto systemAudioStop = makeShutdownOperation("system-audio-stop", stopSystemAudioSource(systemAudio));
    auto callbackDrainWork = [](std::weak_ptr<Engine> weak,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> microphoneStopped,
                                std::shared_ptr<DefaultRecordingEngineCompletionSignal> systemAudioStopped,
                                std::optional<std::uint64_t> generation,
                                std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
                                std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) -> rt::Async<void> {
        co_await microphoneStopped->wait();
        co_await systemAudioStopped->wait();
        if (tracker) {
            tracker->stopAccepting();
            co_await tracker->waitForCurrentOperations();
        }
        auto engine = weak.lock();
        if (!engine) co_return;
        auto finishing = engine->isolated(
            [](Engine& e, std::optional<std::uint64_t> generation,
               std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
               std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> token) {
                return e.stopping_->finishCallbackDrain(generation, std::move(tracker), std::move(token));
            },
            generation, std::move(tracker), std::move(token));
        co_await std::move(finishing);
    };
    auto callbackDrain =
        makeShutdownOperation("callback-drain", callbackDrainWork(engine_.weak_from_this(), microphoneStop.completion,
                                                                  systemAudioStop.completion, drainingGeneration,
                                                                  tracker, instanceToken));
    pendingFinalization_ = DefaultRecordingEnginePendingFinalization{
        systemAudioWasActive, startupRecoveryRequested, {microphoneStop, systemAudioStop, callbackDrain}, std::nullopt};

    if (startupRecoveryRequested && engine_.output_->nativeAudioPumpGeneration) {
        auto logging = engine_.logger_->warn("recording-engine:start-cancelled:core-recovery-pending",
                                     observability::LogMetadata{{"meetingID", engine_.recording_->context ? engine_.recording_->context->meetingID : ""},
                                                 {"sessionID", engine_.recording_->context ? engine_.recording_->context->sessionID : ""},
                                                 {"retentionBoundary", "before-upload-receipt"},
                                                 {"recovery", "stop-finalization"}});
        co_await std::move(logging);
    }
    {
        auto waiting = engine_.supervision_->awaitCompletions(std::move(signals));
        co_await std::move(waiting);
    }

    std::expected<RecordingStopArtifacts, support::NorvalisError> outcome;
    auto shutdown = co_await awaitCaptureShutdownOperations();
    if (!shutdown) {
        outcome = std::unexpected(shutdown.error());
    } else {
        auto finalizing = finalizeStop();
        outcome = co_await std::move(finalizing);
    }
    // Ended whatever the outcome: a stop that has to be retried must not
    // keep the machine awake meanwhile.
    engine_.idleSleep_->end("recording-stop");
    co_return outcome;
}

rt::Async<void> RecordingStop::finishCallbackDrain(
    std::optional<std::uint64_t> generation, std::shared_ptr<DefaultRecordingEngineCallbackTracker> tracker,
    std::shared_ptr<DefaultRecordingEngineSystemAudioInstanceToken> instanceToken) {
    if (generation) {
        auto flushing = engine_.routing_->flushSourceTimeline(*generation);
        co_await std::move(flushing);
    }
    if (engine_.recording_->callbackTracker == tracker) engine_.recording_->callbackTracker.reset();
    if (instanceToken && engine_.systemAudio_->instanceToken == instanceToken) {
        instanceToken->invalidate();
        engine_.systemAudio_->instanceToken.reset();
    }
    engine_.generations_->finishDraining(generation);
    engine_.systemAudio_->active = false;
}

DefaultRecordingEngineShutdownOperation RecordingStop::makeShutdownOperation(std::string kind,
                                                                                      rt::Async<void> work) {
    auto completion = std::make_shared<DefaultRecordingEngineCompletionSignal>();
    auto shutdownOperationTask = [](rt::Async<void> work,
                                    std::shared_ptr<DefaultRecordingEngineCompletionSignal> completion) -> rt::Async<void> {
        co_await std::move(work);
        completion->finish();
    };
    rt::spawnDetached(engine_.services_.actors, shutdownOperationTask(std::move(work), completion));
    return DefaultRecordingEngineShutdownOperation{std::move(kind), completion};
}

rt::Async<std::vector<std::string>> RecordingStop::awaitShutdownOperations(
    std::vector<DefaultRecordingEngineShutdownOperation> operations) {
    std::vector<std::shared_ptr<DefaultRecordingEngineCompletionSignal>> unfinished;
    for (const auto& operation : operations) {
        if (!operation.completion->isFinished()) unfinished.push_back(operation.completion);
    }
    if (unfinished.empty()) co_return std::vector<std::string>{};
    auto waiting = engine_.waitForCompletionSignals(std::move(unfinished), engine_.limits_.shutdownDrainTimeoutNs);
    if (co_await std::move(waiting)) co_return std::vector<std::string>{};
    std::vector<std::string> kinds;
    for (const auto& operation : operations) {
        if (operation.completion->isFinished()) continue;
        kinds.push_back(operation.kind);
        engine_.logDrainTimeout(operation.kind);
    }
    co_return kinds;
}

rt::Async<std::expected<void, support::NorvalisError>> RecordingStop::awaitCaptureShutdownOperations() {
    if (!pendingFinalization_) co_return std::expected<void, support::NorvalisError>{};
    auto operations = pendingFinalization_->captureShutdownOperations;
    auto waiting = awaitShutdownOperations(std::move(operations));
    const auto kinds = co_await std::move(waiting);
    if (!kinds.empty()) co_return std::unexpected(persistenceFailed("Recording shutdown still pending: " + joined(kinds, ",")));
    if (pendingFinalization_) pendingFinalization_->captureShutdownOperations.clear();
    co_return std::expected<void, support::NorvalisError>{};
}

rt::Async<std::expected<void, support::NorvalisError>> RecordingStop::awaitMixedPumpShutdown() {
    if (!pendingFinalization_) co_return std::expected<void, support::NorvalisError>{};
    if (!pendingFinalization_->mixedPumpOperation) {
        auto stopPump = [](std::weak_ptr<Engine> weak) -> rt::Async<void> {
            auto engine = weak.lock();
            if (!engine) co_return;
            auto stopping = engine->isolated(&DefaultRecordingEngine::stopMixedAudioPump);
            co_await std::move(stopping);
        };
        pendingFinalization_->mixedPumpOperation = makeShutdownOperation("mixed-audio-pump", stopPump(engine_.weak_from_this()));
    }
    std::vector<DefaultRecordingEngineShutdownOperation> operations{*pendingFinalization_->mixedPumpOperation};
    auto waiting = awaitShutdownOperations(std::move(operations));
    const auto kinds = co_await std::move(waiting);
    if (!kinds.empty()) co_return std::unexpected(persistenceFailed("Recording shutdown still pending: mixed-audio-pump"));
    if (pendingFinalization_) pendingFinalization_->mixedPumpOperation.reset();
    co_return std::expected<void, support::NorvalisError>{};
}

rt::Async<RecordingStop::Outcome> RecordingStop::finalizeStop() {
    {
        auto shutdown = co_await awaitCaptureShutdownOperations();
        if (!shutdown) co_return std::unexpected(shutdown.error());
    }
    if (!pendingFinalization_) co_return RecordingStopArtifacts::empty();
    if (!engine_.output_->nativeAudioPump || !engine_.output_->nativeAudioPumpGeneration) {
        auto pumped = co_await awaitMixedPumpShutdown();
        if (!pumped) co_return std::unexpected(pumped.error());
        auto resetting = resetAfterStop();
        co_await std::move(resetting);
        co_return RecordingStopArtifacts::empty();
    }

    // The native audio pump's path.
    auto finishing = engine_.output_->nativeAudioPump->finish(*engine_.output_->nativeAudioPumpGeneration, engine_.limits_.cancellationDrainTimeoutNs);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::unexpected(finished.error());
    {
        auto pumped = co_await awaitMixedPumpShutdown();
        if (!pumped) co_return std::unexpected(pumped.error());
    }
    const auto* terminal = std::get_if<DefaultRecordingEngineNativeAudioFinishOutcome::terminal>(&finished->value);
    if (!terminal) {
        auto resetting = resetAfterStop();
        co_await std::move(resetting);
        co_return RecordingStopArtifacts::empty();
    }
    const DefaultRecordingEngineNativeAudioReceipt receipt = terminal->receipt;
    if (auto valid = finalizeReceipt(receipt); !valid) co_return std::unexpected(valid.error());

    const bool startupRecoveryRequested = pendingFinalization_ && pendingFinalization_->startupRecoveryRequested;
    const bool systemAudioWasActive = pendingFinalization_ && pendingFinalization_->systemAudioWasActive;
    const auto report = engine_.metrics_->report(engine_.nowMs(), receipt.durationMs, receipt.pcmBytes);
    auto writing = writeQualityReport(report, receipt.artifactURL, engine_.recording_->outputURL);
    const auto reportPath = co_await std::move(writing);
    const std::string meetingID = engine_.recording_->context ? engine_.recording_->context->meetingID : std::string();
    const std::string sessionID = engine_.recording_->context ? engine_.recording_->context->sessionID : std::string();
    const std::string terminalName(rawValue(receipt.terminal));
    if (startupRecoveryRequested) {
        auto logging = engine_.logger_->info("recording-engine:startup-core-audio:terminal",
                                     observability::LogMetadata{{"meetingID", meetingID},
                                                 {"sessionID", sessionID},
                                                 {"audioBytes", std::to_string(receipt.pcmBytes)},
                                                 {"audioDurationMs", std::to_string(receipt.durationMs)},
                                                 {"terminal", terminalName},
                                                 {"retentionBoundary", "before-upload-receipt"}});
        co_await std::move(logging);
    }
    const bool partial = receipt.completeness == DefaultRecordingEngineNativeAudioCompleteness::partial;
    std::vector<std::string> summary = report.violations;
    if (partial) summary.push_back("core-audio-partial");
    RecordingStopArtifacts artifacts(receipt.artifactURL, std::max<std::int64_t>(receipt.pcmBytes, 0),
                                     std::max<std::int64_t>(receipt.durationMs, 0), "", reportPath,
                                     report.passed && !partial, joined(summary, "|"));
    {
        auto resetting = resetAfterStop();
        co_await std::move(resetting);
    }
    observability::LogMetadata metadata{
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
    auto logEventTask = [](std::shared_ptr<observability::Logger> logger, observability::LogLevel level, std::string message,
                           observability::LogMetadata metadata) -> rt::Async<void> {
        auto logged = logger->log(level, std::move(message), std::move(metadata));
        co_await std::move(logged);
    };
    rt::spawn(engine_.services_.actors, logEventTask(engine_.logger_, observability::LogLevel::info, "recording-engine:stop", std::move(metadata)));
    co_return artifacts;
}

std::expected<void, support::NorvalisError> RecordingStop::finalizeReceipt(
    const DefaultRecordingEngineNativeAudioReceipt& receipt) const {
    std::optional<std::string> expected;
    if (engine_.recording_->outputURL) {
        std::filesystem::path path(*engine_.recording_->outputURL);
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
            const bool valid = receipt.completeness == Completeness::complete && receipt.sinkCommitted &&
                               receipt.artifactURL && engine_.recording_->outputURL &&
                               standardized(*receipt.artifactURL) == standardized(*engine_.recording_->outputURL) &&
                               receipt.pcmBytes > 0 && receipt.wavBytes == receipt.pcmBytes + 44 &&
                               receipt.sha256Hex && receipt.sha256Hex->size() == 64;
            if (!valid) return std::unexpected(persistenceFailed("Core finalized audio receipt is incomplete"));
            return {};
        }
        case Terminal::noCapturedArtifact: {
            const bool valid = receipt.completeness == Completeness::complete && !receipt.sinkCommitted &&
                               !receipt.artifactURL && receipt.pcmBytes == 0 && receipt.wavBytes == 0 &&
                               receipt.durationMs == 0 && !receipt.sha256Hex;
            if (!valid) return std::unexpected(persistenceFailed("Core no-artifact receipt has contradictory fields"));
            return {};
        }
        case Terminal::partialCapturedArtifact: {
            const bool valid = receipt.completeness == Completeness::partial && !receipt.sinkCommitted &&
                               !receipt.artifactURL && receipt.wavBytes == 0 &&
                               (receipt.pcmBytes > 0 || receipt.durationMs == 0) && !receipt.sha256Hex;
            if (!valid) return std::unexpected(persistenceFailed("Core partial audio receipt is incomplete"));
            return {};
        }
    }
    return {};
}

rt::Async<void> RecordingStop::resetAfterStop() {
    if (engine_.output_->nativeAudioPump && engine_.output_->nativeAudioPumpGeneration) {
        auto releasing = engine_.output_->nativeAudioPump->release(*engine_.output_->nativeAudioPumpGeneration);
        co_await std::move(releasing);
    }
    pendingFinalization_.reset();
    engine_.generations_->setPaused(false);
    engine_.generations_->clearPausing();
    engine_.pausing_->forgetFinished();
    engine_.recording_->callbackGenerationToken.reset();
    engine_.systemAudio_->instanceToken.reset();
    engine_.supervision_->restarts().forgetDeferredUntilCurrentEnds();
    engine_.recording_->context.reset();
    engine_.recording_->outputURL.reset();
    engine_.handlers_->forgetRecording();
    engine_.systemAudio_->recoveryObservationPending = false;
    engine_.microphone_->restartTerminalForSession = false;
    engine_.systemAudio_->restartTerminalForSession = false;
    engine_.microphone_->pendingNativeSamples = 0;
    engine_.systemAudio_->pendingNativeSamples = 0;
    engine_.routing_->zeroChunks().clear();
    engine_.output_->nativeAudioPumpGeneration.reset();
    engine_.routing_->forgetPublishedPumpFailure();
    engine_.metrics_->resetQuality(engine_.routing_->resetCaptureCounters());
}

rt::Async<std::optional<std::string>> RecordingStop::writeQualityReport(
    RecordingQualityReport report, std::optional<std::string> preferredLocation,
    std::optional<std::string> secondLocation) {
    if (!engine_.config_.writeQualityReport) co_return std::nullopt;
    const std::filesystem::path location = qualityReportLocation(
        preferredLocation, secondLocation, engine_.artifactsDirectory_,
        engine_.recording_->context ? capture::artifactFileName(*engine_.recording_->context) : std::string("session-quality.wav"));
    // The stop waits for the file, since its answer names it, but the actor
    // stays free meanwhile: the write and its fsync run on the blocking pool.
    auto writing = rt::runBlocking(engine_.services_.blocking,
                                   [location, report = std::move(report)] {
                                       return writeQualityReportFile(location, report);
                                   });
    auto written = co_await std::move(writing);
    if (written) co_return location.string();
    auto logging = engine_.logger_->warn("recording-engine:quality-report:write-failed",
                                 observability::LogMetadata{{"path", location.string()}, {"error", std::move(written.error())}});
    co_await std::move(logging);
    co_return std::nullopt;
}

}  // namespace capture

}  // namespace norvalis::app::recording_engine
