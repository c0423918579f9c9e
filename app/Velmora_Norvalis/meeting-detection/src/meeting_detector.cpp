#include "norvalis/app/meeting_detector.hpp"

#include <boost/asio/post.hpp>

#include <bit>
#include <random>
#include <utility>

#include "norvalis/support/json.hpp"

namespace norvalis::app {

namespace {

using D = MeetingDetectionDiagnostic;
using Reason = VelmoraNorvalisReminderReason;

// Drawn once per process run, so identities are comparable only within it.
std::uint64_t detectorIdentitySeed() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ std::uint64_t(device()) ^ 0x9e3779b97f4a7c15ULL;
    }();
    return seed;
}

struct DetectorIdentityHasher {
    std::uint64_t state;
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            state ^= p[i];
            state *= 0x100000001b3ULL;
        }
    }
    std::uint64_t finish() const {
        // A final mix so that nearby inputs spread over the whole range.
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
};

Decoded<std::optional<MeetingDetector::Presentation>> decodeDetectionAnswer(std::string_view bytes) {
    auto parsed = parseJSON(bytes, JSONReadingOptions{.fragmentsAllowed = true});
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->is_null()) return std::optional<MeetingDetector::Presentation>();
    RecordReader in(*parsed, {});
    MeetingDetector::Presentation out;
    std::uint64_t provider = 0;
    in.required("token", out.token);
    in.required("provider", provider);
    in.required("duration_ms", out.durationMs);
    if (!in.failed() && provider > 0xff) {
        in.fail(DecodingError::typeMismatch({CodingKey::key("provider")}, "provider code out of range"));
    }
    out.provider = static_cast<std::uint8_t>(provider);
    auto done = in.finish(std::move(out));
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional<MeetingDetector::Presentation>(std::move(*done));
}

JSON optionalJSON(const std::optional<bool>& value) { return value ? JSON(*value) : JSON(nullptr); }

std::string detectionPromptKey(std::uint64_t token) { return "detected-meeting:" + std::to_string(token); }

}  // namespace

std::uint64_t meetingApplicationIdentity(const std::optional<MeetingDetectionApplication>& application) {
    if (!application) return 0;
    DetectorIdentityHasher hasher{detectorIdentitySeed()};
    const auto pid = static_cast<std::uint32_t>(application->processIdentifier);
    hasher.bytes(&pid, sizeof pid);
    hasher.bytes(application->bundleIdentifier.data(), application->bundleIdentifier.size());
    if (application->launchDate) {
        const std::uint8_t marker = 1;
        hasher.bytes(&marker, 1);
        const auto ticks = application->launchDate->time_since_epoch().count();
        hasher.bytes(&ticks, sizeof ticks);
    } else {
        const std::uint8_t marker = 0;
        hasher.bytes(&marker, 1);
    }
    return hasher.finish();
}

std::shared_ptr<MeetingDetector> MeetingDetector::create(Options options) {
    auto detector = std::shared_ptr<MeetingDetector>(new MeetingDetector(std::move(options)));
    if (detector->options_.metadataCoordinator) detector->options_.metadataCoordinator->setOwner(detector->metadataOwner_);
    if (detector->options_.snoozePersistence) {
        std::weak_ptr<MeetingDetector> weak = detector;
        detector->options_.snoozePersistence->load([weak](MeetingDetectionSnoozeLoadResult result) {
            if (auto self = weak.lock()) self->restoreSnoozes(std::move(result));
        });
    }
    return detector;
}

MeetingDetector::MeetingDetector(Options options) : options_(std::move(options)) {}

void MeetingDetector::report(MeetingDetectionDiagnostic diagnostic) const {
    if (options_.diagnostic) options_.diagnostic(diagnostic);
}

void MeetingDetector::scheduleNextCheck() const {
    if (options_.hooks.scheduleNextCheck) options_.hooks.scheduleNextCheck();
}

bool MeetingDetector::isApplicationMetadataCurrent() const noexcept {
    return publishedMetadataGeneration_ && *publishedMetadataGeneration_ == metadataGeneration_;
}

bool MeetingDetector::sendBoolRequest(const JSON& payload) {
    if (!options_.request) return false;
    auto bytes = options_.request(payload);
    if (!bytes) return false;
    auto parsed = parseJSON(*bytes, JSONReadingOptions{.fragmentsAllowed = true});
    return parsed && parsed->is_boolean() && parsed->get<bool>();
}

// ---- Evaluation ----------------------------------------------------------------

void MeetingDetector::evaluate(bool force, bool forceRequest) {
    if (!scope_ && !force) return;
    const bool surfaceFree = options_.notificationCoordinator != nullptr ||
                             (options_.overlaySurfaceFree && options_.overlaySurfaceFree());
    const bool available = snoozesReady_ && recordingAvailable_ && applicationIsForeground_ &&
                           (presentation_.has_value() || isApplicationMetadataCurrent()) && surfaceFree;

    if (!forceRequest && !refreshingActivity_ && available && lastObservation_ && !lastObservation_->available &&
        microphoneActive_ == true) {
        // Becoming available while the microphone is in use: look at the
        // frontmost application again first; the refresh comes back here.
        refreshApplicationMetadata(true);
        return;
    }

    Observation observation;
    observation.scope = scope_;
    if (provider_) observation.provider = providerCode(*provider_);
    observation.identity = meetingApplicationIdentity(application_);
    observation.available = available;
    if (isObservingMicrophone_) {
        observation.outputActive = outputActive_;
        observation.microphoneActive = (microphoneActive_ == true && !applicationIsForeground_)
                                           ? std::optional<bool>()
                                           : microphoneActive_;
    }
    const bool unchanged = lastObservation_ && *lastObservation_ == observation;
    if (!force && !forceRequest && unchanged) return;

    const Observation previous = lastObservation_.value_or(Observation{});
    if (observation.provider && observation.provider != previous.provider) report(D::foregroundSupported);
    if (!observation.provider && previous.provider) report(D::foregroundUnsupported);
    if (observation.microphoneActive && observation.microphoneActive != previous.microphoneActive) {
        report(*observation.microphoneActive ? D::inputActive : D::inputInactive);
    }
    if (!observation.microphoneActive && previous.microphoneActive) report(D::inputUnknown);
    if (!observation.available && (!lastObservation_ || lastObservation_->available)) report(D::presentationBlocked);

    lastObservation_ = observation;
    JSON payload = JSON::object();
    payload["kind"] = "observe";
    payload["scope"] = observation.scope ? JSON(*observation.scope) : JSON(nullptr);
    payload["provider"] = observation.provider ? JSON(*observation.provider) : JSON(nullptr);
    payload["microphone_active"] = optionalJSON(observation.microphoneActive);
    payload["output_active"] = optionalJSON(observation.outputActive);
    payload["identity"] = observation.identity;
    payload["available"] = observation.available;
    payload["now_ms"] = options_.now();

    std::optional<Decoded<std::optional<Presentation>>> answer;
    if (options_.request) {
        if (auto bytes = options_.request(payload)) answer = decodeDetectionAnswer(*bytes);
    }
    if (!answer || !*answer) {
        report(D::requestFailed);
        if (!requestUnavailable_ && options_.usage) {
            options_.usage(VelmoraNorvalisReminderEvent{reminder_event::Unavailable{Reason::requestFailed}});
        }
        requestUnavailable_ = true;
        withdrawDetection(ClosingEvent::superseded);
        scheduleNextCheck();
        return;
    }
    if (requestUnavailable_) {
        if (options_.usage) options_.usage(VelmoraNorvalisReminderEvent{reminder_event::Recovered{Reason::requestFailed}});
        requestUnavailable_ = false;
    }
    const std::optional<Presentation>& offered = **answer;
    if (!offered) {
        withdrawDetection(ClosingEvent::superseded);
        scheduleNextCheck();
        return;
    }
    if (presentation_ && *presentation_ == *offered) {
        scheduleNextCheck();
        return;
    }
    if (options_.notificationCoordinator) {
        publishDetection(*offered);
        scheduleNextCheck();
        return;
    }
    presentDetection(*offered);
}

// ---- The prompt's seam ---------------------------------------------------------

void MeetingDetector::publishDetection(const Presentation& presentation) {
    NorvalisNotificationCoordinator::Candidate candidate;
    candidate.key = detectionPromptKey(presentation.token);
    candidate.kind = "detected_meeting";
    const double expiresSeconds =
        (double(options_.wallNow ? options_.wallNow() : 0) + double(presentation.durationMs)) / 1000.0;
    candidate.expiresAtMs = NorvalisNotificationCoordinator::millisecondsSince1970(std::chrono::duration<double>(expiresSeconds));
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    options_.notificationCoordinator->publish(
        NorvalisNotificationCoordinator::Source::detection, std::move(candidate),
        [weak, presentation] {
            auto self = weak.lock();
            return self ? self->showDetection(presentation) : false;
        },
        [weak] {
            if (auto self = weak.lock()) self->clearPresentation(ClosingEvent::superseded);
        });
}

bool MeetingDetector::showDetection(const Presentation& presentation) {
    if (!options_.hooks.present || !options_.hooks.present(presentation)) return false;
    presentation_ = presentation;
    return true;
}

void MeetingDetector::presentDetection(const Presentation& presentation) {
    (void)showDetection(presentation);
    scheduleNextCheck();
}

void MeetingDetector::clearPresentation(ClosingEvent event) {
    presentation_.reset();
    if (options_.hooks.clear) options_.hooks.clear(event);
}

void MeetingDetector::withdrawDetection(ClosingEvent event) {
    if (options_.notificationCoordinator) {
        options_.notificationCoordinator->withdraw(NorvalisNotificationCoordinator::Source::detection);
    }
    clearPresentation(event);
}

// ---- Scope, availability, recording context -------------------------------------

void MeetingDetector::setScope(std::optional<std::string> fingerprint) {
    if (!hasReportedScope_) {
        hasReportedScope_ = true;
        if (!fingerprint) report(D::scopeUnavailable);
    }
    if (fingerprint == scope_) return;
    if (recordingContext_) recordingContext_->isCurrent = false;
    scope_ = std::move(fingerprint);
    cancelApplicationMetadata();
    report(scope_ ? D::scopeEnabled : D::scopeDisabled);
    stopMicrophoneObservation();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    evaluate(true, false);
    if (scope_) refreshApplicationMetadata(false);
}

void MeetingDetector::setRecordingAvailable(bool available) {
    if (available == recordingAvailable_) return;
    recordingAvailable_ = available;
    evaluate(false, false);
}

void MeetingDetector::resetRecordingContext() {
    if (recordingContext_) recordingContext_->isCurrent = false;
    scope_.reset();
    cancelApplicationMetadata();
    if (options_.hooks.cancelNextCheck) options_.hooks.cancelNextCheck();
    stopMicrophoneObservation();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    evaluate(true, false);
}

bool MeetingDetector::beginRecordingContext(std::uint64_t token) {
    if (!presentation_ || presentation_->token != token || !application_ || !scope_) return false;
    recordingContext_ = RecordingContext{token, *application_, applicationMetadata_, true};
    return true;
}

bool MeetingDetector::isRecordingContextCurrent(std::uint64_t token) const {
    return recordingContext_ && recordingContext_->token == token && recordingContext_->isCurrent;
}

void MeetingDetector::clearRecordingContext(std::uint64_t token) {
    if (recordingContext_ && recordingContext_->token == token) recordingContext_.reset();
}

// ---- Snoozes --------------------------------------------------------------------

void MeetingDetector::restoreSnoozes(MeetingDetectionSnoozeLoadResult result) {
    if (!result) {
        report(D::requestFailed);
        // An oversized document can never be read back: it goes, and
        // detection arms as without one. Any other refusal leaves the file.
        const auto* readError = std::get_if<NorvalisPrivateFilesystem::ControlJSONReadError>(&result.error());
        if (readError && *readError == NorvalisPrivateFilesystem::ControlJSONReadError::maximumSizeExceeded) {
            discardStoredSnoozes();
        }
        return;
    }
    if (!*result) {
        armAfterRestore();
        return;
    }
    const std::string& document = **result;
    if (!support::is_valid_utf8(document)) {
        report(D::requestFailed);
        discardStoredSnoozes();
        return;
    }
    const JSON payload{{"kind", "restore_snoozes"},
                       {"document", document},
                       {"now_ms", options_.now()},
                       {"wall_ms", options_.wallNow ? options_.wallNow() : 0}};
    if (sendBoolRequest(payload)) {
        armAfterRestore();
        return;
    }
    report(D::requestFailed);
    discardStoredSnoozes();
}

void MeetingDetector::armAfterRestore() {
    snoozesReady_ = true;
    refreshApplicationMetadata(false);
}

void MeetingDetector::discardStoredSnoozes() {
    if (!options_.snoozePersistence) return;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    options_.snoozePersistence->discardStoredDocument([weak](bool removed) {
        auto self = weak.lock();
        if (self && removed) self->armAfterRestore();
    });
}

bool MeetingDetector::isSnoozePersistenceWriting() const {
    return options_.snoozePersistence && options_.snoozePersistence->isWriting();
}

rt::Async<void> MeetingDetector::flush() {
    auto persistence = options_.snoozePersistence;
    if (!persistence) co_return;
    co_await persistence->flush();
}

// ---- Following the frontmost application ------------------------------------------

void MeetingDetector::handleWorkspaceNotification(WorkspaceNotification notification) {
    using W = WorkspaceNotification;
    switch (notification) {
    case W::applicationDidActivate:
        applicationIsForeground_ = false;
        evaluate(false, false);
        break;
    case W::applicationDidTerminate:
        if (metadataFlights_.empty() && !metadataPending_ && !applicationMetadata_ &&
            !(recordingContext_ && recordingContext_->metadata)) {
            return;
        }
        break;
    case W::sessionDidResignActive: sessionActive_ = false; break;
    case W::sessionDidBecomeActive: sessionActive_ = true; break;
    case W::systemWillSleep: systemAwake_ = false; break;
    case W::systemDidWake: systemAwake_ = true; break;
    case W::screensDidSleep: screenAwake_ = false; break;
    case W::screensDidWake: screenAwake_ = true; break;
    }
    ++metadataGeneration_;
    refreshApplicationMetadata(false);
}

void MeetingDetector::refreshApplicationMetadata(bool force) {
    if (!snoozesReady_ || !scope_ || !sessionActive_ || !screenAwake_ || !systemAwake_) {
        cancelApplicationMetadata();
        observeForeground(std::nullopt, nullptr, force);
        return;
    }
    ++metadataRevision_;
    publishedMetadataGeneration_.reset();
    evaluate(false, false);
    metadataDeferredUntil_.clear();
    metadataPending_ = true;
    if (force) metadataForceRefresh_ = true;
    dispatchApplicationMetadata();
}

void MeetingDetector::cancelApplicationMetadata() {
    ++metadataGeneration_;
    publishedMetadataGeneration_.reset();
    metadataPending_ = false;
    metadataDeferredUntil_.clear();
    if (options_.metadataCoordinator) options_.metadataCoordinator->cancelWaiting(metadataOwner_);
    metadataForceRefresh_ = false;
}

void MeetingDetector::dispatchApplicationMetadata() {
    if (!metadataPending_ || !options_.metadataCoordinator) return;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    auto reservation = options_.metadataCoordinator->reserve(metadataOwner_, metadataDeferredUntil_, [weak] {
        if (auto self = weak.lock()) self->dispatchApplicationMetadata();
    });
    if (!reservation) return;
    metadataFlights_.insert(reservation->id);
    metadataPending_ = false;
    const bool force = std::exchange(metadataForceRefresh_, false);
    const std::uint64_t revision = metadataRevision_;
    const std::uint64_t generation = metadataGeneration_;

    MeetingApplicationReader target = options_.foregroundApplication ? options_.foregroundApplication() : nullptr;
    MeetingApplicationReader current = applicationMetadata_;
    std::optional<RecordingContext> capturedContext;
    MeetingApplicationReader context;
    if (recordingContext_ && recordingContext_->isCurrent) {
        capturedContext = recordingContext_;
        context = recordingContext_->metadata;
    }
    std::vector<MeetingApplicationReader> readers;
    for (const auto& reader : {target, current, context}) {
        if (reader) readers.push_back(reader);
    }
    options_.metadataCoordinator->setApplications(std::move(readers), *reservation);

    auto main = options_.main;
    auto worker = reservation->worker;
    worker->queue().post([weak, main, worker, reservation = *reservation, target, current, context, capturedContext,
                          generation, revision, force, coordinator = options_.metadataCoordinator] {
        auto result = worker->resolve(
            target, current, context, reservation.occupied,
            [weak, main, current, capturedContext](MeetingApplicationMetadataWorker::TerminatedTargets flags) {
                boost::asio::post(main, [weak, flags, current, capturedContext] {
                    if (auto self = weak.lock()) self->applyMetadataTermination(flags.rawValue, current, capturedContext);
                });
            });
        boost::asio::post(main, [weak, result = std::move(result), reservation, generation, revision, force,
                                 coordinator, target] {
            auto self = weak.lock();
            if (!self) {
                coordinator->finish(reservation);
                return;
            }
            self->applyApplicationMetadataResult(std::move(result), reservation, generation, revision, force, target);
        });
    });
}

void MeetingDetector::applyMetadataTermination(std::uint8_t bits, const MeetingApplicationReader& currentReader,
                                               std::optional<RecordingContext> capturedContext) {
    using TT = MeetingApplicationMetadataWorker::TerminatedTargets;
    if ((bits & TT::context) && recordingContext_ && capturedContext &&
        recordingContext_->token == capturedContext->token &&
        recordingContext_->metadata == capturedContext->metadata) {
        recordingContext_->isCurrent = false;
    }
    if ((bits & TT::current) && applicationMetadata_ == currentReader) letGoOfApplication();
}

void MeetingDetector::letGoOfApplication() {
    stopMicrophoneObservation();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    evaluate(false, false);
}

void MeetingDetector::applyApplicationMetadataResult(
    MeetingApplicationMetadataWorker::Result result, const MeetingApplicationMetadataCoordinator::Reservation& reservation,
    std::uint64_t generation, std::uint64_t revision, bool force, const MeetingApplicationReader& target) {
    auto coordinator = options_.metadataCoordinator;
    if (metadataFlights_.erase(reservation.id) == 0) {
        coordinator->finish(reservation);
        return;
    }
    if (generation != metadataGeneration_ || revision != metadataRevision_) {
        if (metadataPending_) metadataForceRefresh_ = metadataForceRefresh_ || force;
    } else if (auto* deferred = std::get_if<MeetingApplicationMetadataWorker::Deferred>(&result)) {
        publishedMetadataGeneration_.reset();
        metadataPending_ = true;
        metadataDeferredUntil_ = deferred->flights;
        metadataForceRefresh_ = metadataForceRefresh_ || force;
    } else {
        publishedMetadataGeneration_ = generation;
        const auto& value = std::get<MeetingApplicationMetadataWorker::Value>(result);
        observeForeground(value.application, target, force);
    }
    dispatchApplicationMetadata();
    coordinator->finish(reservation);
}

void MeetingDetector::observeForeground(std::optional<MeetingDetectionApplication> candidate,
                                        MeetingApplicationReader metadata, bool force) {
    const bool savedRefreshing = refreshingActivity_;
    if (force) refreshingActivity_ = true;
    std::optional<MeetingDetectionApplication> meetingApp;
    if (candidate && detectedMeetingProvider(candidate->bundleIdentifier)) meetingApp = candidate;
    if (recordingContext_ && meetingApp && meetingApp->bundleIdentifier == recordingContext_->application.bundleIdentifier &&
        meetingApplicationIdentity(meetingApp) != meetingApplicationIdentity(recordingContext_->application)) {
        recordingContext_->isCurrent = false;  // relaunched
    }
    applicationIsForeground_ = meetingApp.has_value();
    const bool unchanged = meetingApp == application_;
    if (!unchanged) {
        stopMicrophoneObservation();
        application_ = meetingApp;
    }
    applicationMetadata_ = application_ ? metadata : nullptr;
    provider_ = application_ ? detectedMeetingProvider(application_->bundleIdentifier) : std::nullopt;

    if (!application_) {
        evaluate(false, force);
        refreshingActivity_ = savedRefreshing;
        return;
    }
    if (!isObservingMicrophone_ && options_.microphone) {
        isObservingMicrophone_ = true;
        ++observationGeneration_;
        observedContinuityRevision_ = options_.microphone->continuityRevision();
        observedOutputRevision_ = options_.microphone->outputContinuityRevision();
        const std::uint64_t generation = observationGeneration_;
        std::weak_ptr<MeetingDetector> weak = weak_from_this();
        options_.microphone->observe(*application_, [weak, generation](std::optional<bool> value) {
            auto self = weak.lock();
            if (!self || !self->isObservingMicrophone_ || self->observationGeneration_ != generation) return;
            self->handleMicrophoneActivity(value);
        });
    }
    if (!force) {
        evaluate(false, false);
        refreshingActivity_ = savedRefreshing;
        return;
    }
    if (!(unchanged && applicationIsForeground_)) evaluate(false, false);
    if (options_.microphone && refreshGeneration_ != observationGeneration_) {
        refreshGeneration_ = observationGeneration_;
        const std::uint64_t generation = observationGeneration_;
        std::weak_ptr<MeetingDetector> weak = weak_from_this();
        options_.microphone->refresh([weak, generation, force](std::optional<bool> value) {
            if (auto self = weak.lock()) self->finishMicrophoneRefresh(value, generation, force);
        });
    }
    refreshingActivity_ = savedRefreshing;
}

void MeetingDetector::handleMicrophoneActivity(std::optional<bool> value) {
    if (value == false && recordingContext_ && application_ && recordingContext_->application == *application_) {
        recordingContext_->isCurrent = false;
    }
    bool outputChanged = false;
    if (options_.microphone) {
        if (options_.microphone->outputContinuityRevision() != observedOutputRevision_) {
            observedOutputRevision_ = options_.microphone->outputContinuityRevision();
            outputChanged = true;
        }
        if (options_.microphone->continuityRevision() != observedContinuityRevision_) {
            observedContinuityRevision_ = options_.microphone->continuityRevision();
            if (!presentation_) {
                // The core sees the continuity break as unknown first.
                microphoneActive_.reset();
                outputActive_.reset();
                evaluate(false, false);
            }
        }
    }
    microphoneActive_ = value;
    outputActive_ = options_.microphone ? options_.microphone->outputActive() : std::nullopt;
    evaluate(false, outputChanged);
}

void MeetingDetector::finishMicrophoneRefresh(std::optional<bool> value, std::uint64_t generation,
                                              bool forceRequest) {
    if (!refreshGeneration_ || *refreshGeneration_ != generation) return;
    refreshGeneration_.reset();
    if (generation != observationGeneration_ || !isObservingMicrophone_) return;
    const bool saved = refreshingActivity_;
    refreshingActivity_ = true;
    handleMicrophoneActivity(value);
    evaluate(false, forceRequest);
    refreshingActivity_ = saved;
}

void MeetingDetector::stopMicrophoneObservation() {
    ++observationGeneration_;
    refreshGeneration_.reset();
    if (isObservingMicrophone_ && options_.microphone) options_.microphone->stop();
    isObservingMicrophone_ = false;
    microphoneActive_.reset();
    outputActive_.reset();
}

}  // namespace norvalis::app
