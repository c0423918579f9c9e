#include "norvalis/app/meeting_detection/meeting_detector.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <utility>

#include "detection_foreground_reads.hpp"
#include "detection_microphone_inputs.hpp"
#include "detection_prompt_surface.hpp"
#include "detection_recheck_timer.hpp"
#include "detection_take_notes.hpp"
#include "detection_workspace_watch.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::app::meeting_detection {

namespace {

using D = observability::MeetingDetectionDiagnostic;
using Reason = observability::VelmoraNorvalisReminderReason;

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

support::Decoded<std::optional<MeetingDetector::Presentation>> decodeDetectionAnswer(std::string_view bytes) {
    auto parsed = support::parseJSON(bytes, support::JSONReadingOptions{.fragmentsAllowed = true});
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (parsed->is_null()) return std::optional<MeetingDetector::Presentation>();
    support::RecordReader in(*parsed, {});
    MeetingDetector::Presentation out;
    std::uint64_t provider = 0;
    in.required("token", out.token);
    in.required("provider", provider);
    in.required("duration_ms", out.durationMs);
    if (!in.failed() && provider > 0xff) {
        in.fail(
            support::DecodingError::typeMismatch({support::CodingKey::key("provider")}, "provider code out of range"));
    }
    out.provider = static_cast<std::uint8_t>(provider);
    auto done = in.finish(std::move(out));
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional<MeetingDetector::Presentation>(std::move(*done));
}

support::JSON optionalJSON(const std::optional<bool>& value) {
    return value ? support::JSON(*value) : support::JSON(nullptr);
}

constexpr std::string_view loginWindowIdentifier = "com.apple.loginwindow";
constexpr std::string_view screenSaverIdentifier = "com.apple.ScreenSaver.Engine";

runtime::Async<bool> continuousSleep(std::shared_ptr<ports::Clock> clock, std::uint64_t milliseconds) {
    co_return co_await clock->sleepForContinuous(DetectionRecheckTimer::sleepDuration(milliseconds));
}

std::optional<std::uint64_t> decodeNextCheck(
    const std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>& bytes) {
    if (!bytes) return std::nullopt;
    auto parsed = support::parseJSON(*bytes, support::JSONReadingOptions{.fragmentsAllowed = true});
    if (!parsed) return std::nullopt;
    if (parsed->is_number_unsigned()) return parsed->get<std::uint64_t>();
    if (parsed->is_number_integer() && parsed->get<std::int64_t>() >= 0)
        return std::uint64_t(parsed->get<std::int64_t>());
    return std::nullopt;
}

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
    if (!options.foregroundApplication && options.workspace) {
        options.foregroundApplication = [workspace = options.workspace] { return workspace->frontmostApplication(); };
    }
    if (!options.sleep && options.clock) {
        options.sleep = [clock = options.clock](std::uint64_t milliseconds) {
            return continuousSleep(clock, milliseconds);
        };
    }
    if (!options.overlaySurfaceFree && options.overlay) {
        options.overlaySurfaceFree = [overlay = std::weak_ptr(options.overlay)] {
            auto held = overlay.lock();
            if (!held) return false;
            const auto owner = held->upcomingPresentationOwner();
            return owner == MeetingReminderPresentationOwner::none ||
                   owner == MeetingReminderPresentationOwner::detectedMeeting;
        };
    }
    auto detector = std::shared_ptr<MeetingDetector>(new MeetingDetector(std::move(options)));
    std::weak_ptr<MeetingDetector> weak = detector;
    detector->takeNotes_->attach(weak);
    detector->reads_->attach(weak);
    if (detector->options_.overlay) {
        detector->options_.overlay->setMeetingPresentationChanged([weak] {
            if (auto self = weak.lock()) self->evaluate(false, false);
        });
    }
    if (detector->options_.snoozePersistence && detector->options_.loadSnoozesAtCreation) {
        detector->options_.snoozePersistence->load([weak](MeetingDetectionSnoozeLoadResult result) {
            if (auto self = weak.lock()) self->restoreSnoozes(std::move(result));
        });
    }
    return detector;
}

MeetingDetector::MeetingDetector(Options options) : options_(std::move(options)) {
    // The parts' callbacks run only while the detector is there: each part
    // checks its owner before it calls one.
    prompt_ =
        std::make_unique<DetectionPromptSurface>(options_.overlay, options_.notificationCoordinator, options_.usage);
    recheck_ = std::make_unique<DetectionRecheckTimer>();
    DetectionTakeNotes::Hooks actionHooks{
        .refresh = [this](bool force, MeetingDetectionUUID id,
                          Completion completion) { refreshApplicationMetadata(force, id, std::move(completion)); },
        .stillCurrent =
            [this](std::uint64_t token) {
                return prompt_->offers(token) && prompt_->overlayHeld() && isApplicationMetadataCurrent() &&
                       sendBoolRequest(support::JSON{{"kind", "current"}, {"token", token}});
            },
        .forget =
            [this](MeetingDetectionUUID id) {
                reads_->forget(id);
                microphone_->forget(id);
            },
        .settle =
            [this](std::uint64_t token, bool started) {
                if (started) {
                    (void)sendBoolRequest(support::JSON{{"kind", "dismiss"}, {"token", token}});
                    prompt_->withdraw(ClosingEvent::superseded);
                    scheduleNextCheck();
                } else if (sendBoolRequest(support::JSON{{"kind", "retry"}, {"token", token}})) {
                    evaluate(false, true);
                }
            },
    };
    takeNotes_ = std::make_unique<DetectionTakeNotes>(
        DetectionTakeNotes::Options{options_.main, options_.clock, options_.notificationCoordinator, options_.record},
        *prompt_, std::move(actionHooks));
    microphone_ = std::make_unique<DetectionMicrophoneInputs>(options_.microphone);
    workspace_ = std::make_unique<DetectionWorkspaceWatch>(options_.workspace, options_.main);
    DetectionForegroundReads::Hooks readHooks{
        .followed = [this] { return applicationMetadata_; },
        .context = [this]() -> std::optional<RecordingContext> {
            if (recordingContext_ && recordingContext_->isCurrent) return recordingContext_;
            return std::nullopt;
        },
        .terminated =
            [this](std::uint8_t bits, const MeetingApplicationReader& current,
                   std::optional<RecordingContext> context) {
                applyMetadataTermination(bits, current, std::move(context));
            },
        .resolved =
            [this](std::optional<MeetingDetectionApplication> application, MeetingApplicationReader target, bool force,
                   MeetingDetectionUUID id, Completion completion) {
                observeQuietSignals(std::move(application), std::move(target), force, id, std::move(completion));
            },
    };
    reads_ = std::make_unique<DetectionForegroundReads>(
        DetectionForegroundReads::Options{options_.main, options_.metadataCoordinator, options_.foregroundApplication},
        std::move(readHooks));
}

MeetingDetector::~MeetingDetector() = default;

void MeetingDetector::report(observability::MeetingDetectionDiagnostic diagnostic) const {
    if (options_.diagnostic) options_.diagnostic(diagnostic);
}

bool MeetingDetector::isApplicationMetadataCurrent() const noexcept { return reads_->current(); }

bool MeetingDetector::sendBoolRequest(const support::JSON& payload) {
    if (!options_.request) return false;
    auto bytes = options_.request(payload);
    if (!bytes) return false;
    auto parsed = support::parseJSON(*bytes, support::JSONReadingOptions{.fragmentsAllowed = true});
    return parsed && parsed->is_boolean() && parsed->get<bool>();
}

// ---- Evaluation ----------------------------------------------------------------

void MeetingDetector::evaluate(bool force, bool forceRequest) {
    if (!scope_ && !force) return;
    const bool surfaceFree =
        options_.notificationCoordinator != nullptr || (options_.overlaySurfaceFree && options_.overlaySurfaceFree());
    const auto& presentation = prompt_->presentation();
    const bool available = snoozesReady_ && recordingAvailable_ && applicationIsForeground_ &&
                           (presentation.has_value() || isApplicationMetadataCurrent()) && surfaceFree;
    const auto microphoneActive = microphone_->microphoneActive();

    if (!forceRequest && !refreshingActivity_ && available && lastObservation_ && !lastObservation_->available &&
        microphoneActive == true) {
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
    if (microphone_->observing()) {
        observation.outputActive = microphone_->outputActive();
        observation.microphoneActive =
            (microphoneActive == true && !applicationIsForeground_) ? std::optional<bool>() : microphoneActive;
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
    support::JSON payload = support::JSON::object();
    payload["kind"] = "observe";
    payload["scope"] = observation.scope ? support::JSON(*observation.scope) : support::JSON(nullptr);
    payload["provider"] = observation.provider ? support::JSON(*observation.provider) : support::JSON(nullptr);
    payload["microphone_active"] = optionalJSON(observation.microphoneActive);
    payload["output_active"] = optionalJSON(observation.outputActive);
    payload["identity"] = observation.identity;
    payload["available"] = observation.available;
    payload["now_ms"] = options_.now();

    std::optional<support::Decoded<std::optional<Presentation>>> answer;
    if (options_.request) {
        if (auto bytes = options_.request(payload)) answer = decodeDetectionAnswer(*bytes);
    }
    if (!answer || !*answer) {
        report(D::requestFailed);
        prompt_->requestFailed();
        prompt_->withdraw(ClosingEvent::superseded);
        scheduleNextCheck();
        return;
    }
    prompt_->requestSucceeded();
    const std::optional<Presentation>& offered = **answer;
    if (!offered) {
        auto event = ClosingEvent::superseded;
        if (observation.available && unchanged && microphone_->microphoneActive() == true &&
            prompt_->episodeExpired(options_.now())) {
            event = ClosingEvent::expired;
        }
        prompt_->withdraw(event);
        scheduleNextCheck();
        return;
    }
    if (prompt_->presentation() && *prompt_->presentation() == *offered) {
        scheduleNextCheck();
        return;
    }
    if (options_.notificationCoordinator) {
        publishDetection(*offered);
        scheduleNextCheck();
        return;
    }
    (void)presentDetection(*offered);
}

// ---- The prompt -------------------------------------------------------------------

void MeetingDetector::publishDetection(const Presentation& presentation) {
    NorvalisNotificationCoordinator::Candidate candidate;
    candidate.key = detectionPromptKey(presentation.token);
    candidate.kind = "detected_meeting";
    const double expiresSeconds =
        (double(options_.wallNow ? options_.wallNow() : 0) + double(presentation.durationMs)) / 1000.0;
    candidate.expiresAtMs =
        NorvalisNotificationCoordinator::millisecondsSince1970(std::chrono::duration<double>(expiresSeconds));
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    options_.notificationCoordinator->publish(
        NorvalisNotificationCoordinator::Source::detection, std::move(candidate),
        [weak, presentation] {
            auto self = weak.lock();
            return self ? self->presentDetection(presentation) : false;
        },
        [weak] {
            if (auto self = weak.lock()) self->prompt_->clear(ClosingEvent::superseded);
        });
}

bool MeetingDetector::presentDetection(const Presentation& presentation) {
    if (!isApplicationMetadataCurrent()) return false;
    prompt_->take(presentation);

    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    const std::uint64_t token = presentation.token;
    DetectedMeetingReminderView view(
        DetectedMeetingReminderContent::forProviderCode(presentation.provider),
        [weak, token] {
            if (auto self = weak.lock()) self->takeNotes_->start(token);
        },
        [weak, token] {
            if (auto self = weak.lock()) self->snoozeDetection(token);
        });
    if (options_.overlay) {
        const double width = options_.measurer
                                 ? DetectedMeetingReminderView::preferredWidth(*options_.measurer, view.content())
                                 : DetectedMeetingReminderView::maximumWidth;
        const std::string title = view.content().title;
        options_.overlay->presentMeetingSoon(title, false, std::nullopt, std::move(view), width,
                                             DetectedMeetingReminderView::height,
                                             MeetingReminderPresentationOwner::detectedMeeting);
    }

    const support::JSON presented{{"kind", "presented"}, {"token", token}, {"now_ms", options_.now()}};
    if (sendBoolRequest(presented)) {
        report(D::presented);
        prompt_->openEpisodeIfShown();
    } else {
        report(D::presentationRejected);
        prompt_->tell(observability::VelmoraNorvalisReminderEvent{
            observability::reminder_event::Unavailable{Reason::presentationRejected}});
        prompt_->withdraw(ClosingEvent::superseded);
    }
    scheduleNextCheck();
    const auto& scheduledAt = recheck_->scheduledAt();
    if (prompt_->presentation() == presentation && scheduledAt && options_.notificationCoordinator) {
        const std::uint64_t now = options_.now();
        options_.notificationCoordinator->extendExpiry(NorvalisNotificationCoordinator::Source::detection,
                                                       detectionPromptKey(token),
                                                       *scheduledAt > now ? *scheduledAt - now : 0);
    }
    return prompt_->overlayShows();
}

void MeetingDetector::snoozeDetection(std::uint64_t token) {
    if (!prompt_->offers(token) || !prompt_->overlayHeld()) return;
    const support::JSON snooze{{"kind", "snooze"},
                               {"token", token},
                               {"now_ms", options_.now()},
                               {"wall_ms", options_.wallNow ? options_.wallNow() : 0}};
    if (!sendBoolRequest(snooze)) return;
    prompt_->endEpisode(ClosingEvent::dismissed);
    if (options_.notificationCoordinator) {
        options_.notificationCoordinator->finishPromptAction(NorvalisNotificationCoordinator::Source::detection,
                                                             detectionPromptKey(token));
    }
    prompt_->withdraw(ClosingEvent::dismissed);
    if (options_.request) {
        const support::JSON documentRequest{{"kind", "snooze_document"}, {"now_ms", options_.now()}};
        auto document = options_.request(documentRequest);
        if (document && options_.snoozePersistence) options_.snoozePersistence->save(std::move(*document));
    }
    scheduleNextCheck();
}

runtime::Async<bool> MeetingDetector::recordCurrentDetection(std::uint64_t token) { return takeNotes_->confirm(token); }

// ---- Re-checks --------------------------------------------------------------------

void MeetingDetector::scheduleNextCheck() {
    if (retainingForQuiet_ && application_) {
        if (!sendBoolRequest(
                support::JSON{{"kind", "needs_quiet"}, {"identity", meetingApplicationIdentity(application_)}})) {
            refreshApplicationMetadata(false, MeetingDetectionUUID::random(), nullptr);
            return;
        }
    }
    std::optional<std::uint64_t> next;
    if (scope_ && options_.request) next = decodeNextCheck(options_.request(support::JSON{{"kind", "next_check"}}));
    prompt_->boundEpisode(next);
    if (!next) {
        if (recheck_->scheduledAt()) cancelNextCheck();
        return;
    }
    if (next == recheck_->scheduledAt()) return;
    const std::uint64_t now = options_.now();
    const std::uint64_t delay = *next > now ? *next - now : 0;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    recheck_->arm(options_.main, options_.sleep, *next, delay, [weak](std::uint64_t generation) {
        if (auto self = weak.lock()) self->runArmedCheck(generation);
    });
}

void MeetingDetector::cancelNextCheck() { recheck_->cancel(); }

void MeetingDetector::runArmedCheck(std::uint64_t generation) {
    if (!recheck_->take(generation)) return;
    if (!prompt_->presentation()) {
        refreshApplicationMetadata(true, MeetingDetectionUUID::random(), nullptr);
    } else {
        evaluate(false, true);
    }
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
    reads_->cancel();
    takeNotes_->finish(false, std::nullopt);
    report(scope_ ? D::scopeEnabled : D::scopeDisabled);
    letGoOfApplication(true);
    if (scope_) {
        if (!workspace_->watching()) {
            std::weak_ptr<MeetingDetector> weak = weak_from_this();
            workspace_->start([weak](WorkspaceNotification name) {
                if (auto self = weak.lock()) self->handleWorkspaceNotification(name);
            });
        }
        refreshApplicationMetadata(false);
    }
}

void MeetingDetector::setRecordingAvailable(bool available) {
    if (available == recordingAvailable_) return;
    recordingAvailable_ = available;
    evaluate(false, false);
}

void MeetingDetector::resetRecordingContext() {
    if (recordingContext_) recordingContext_->isCurrent = false;
    scope_.reset();
    reads_->cancel();
    takeNotes_->finish(false, std::nullopt);
    cancelNextCheck();
    workspace_->stop();
    letGoOfApplication(true);
}

bool MeetingDetector::beginRecordingContext(std::uint64_t token) {
    if (!prompt_->offers(token) || !application_ || !scope_) return false;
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
        const auto* readError =
            std::get_if<support::norvalis_private_filesystem::ControlJSONReadError>(&result.error());
        if (readError &&
            *readError == support::norvalis_private_filesystem::ControlJSONReadError::maximumSizeExceeded) {
            discardStoredSnoozes();
        }
        return;
    }
    if (!*result) {
        armAfterRestore();
        return;
    }
    const std::string& document = **result;
    if (!norvalis::support::is_valid_utf8(document)) {
        report(D::requestFailed);
        discardStoredSnoozes();
        return;
    }
    const support::JSON payload{{"kind", "restore_snoozes"},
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

runtime::Async<void> MeetingDetector::flush() {
    auto persistence = options_.snoozePersistence;
    if (!persistence) co_return;
    co_await persistence->flush();
}

// ---- Following the frontmost application ------------------------------------------

void MeetingDetector::handleWorkspaceNotification(WorkspaceNotification notification) {
    using W = WorkspaceNotification;
    if (notification == W::applicationDidActivate) {
        applicationIsForeground_ = false;
        evaluate(false, false);
    } else if (notification == W::applicationDidTerminate) {
        if (reads_->idle() && !applicationMetadata_ && !(recordingContext_ && recordingContext_->metadata)) return;
    }
    workspace_->note(notification);
    reads_->advance();
    refreshApplicationMetadata(false);
}

void MeetingDetector::refreshApplicationMetadata(bool force) {
    refreshApplicationMetadata(force, MeetingDetectionUUID::random(), nullptr);
}

void MeetingDetector::refreshApplicationMetadata(bool force, MeetingDetectionUUID id, Completion completion) {
    if (!snoozesReady_ || !scope_ || !workspace_->awake()) {
        reads_->cancel();
        takeNotes_->finish(false, std::nullopt);
        observeQuietSignals(std::nullopt, nullptr, force, id, std::move(completion));
        return;
    }
    reads_->beginRefresh();
    evaluate(false, false);
    reads_->queue(force, id, std::move(completion));
}

void MeetingDetector::applyMetadataTermination(std::uint8_t bits, const MeetingApplicationReader& currentReader,
                                               std::optional<RecordingContext> capturedContext) {
    using TT = MeetingApplicationMetadataWorker::TerminatedTargets;
    if ((bits & TT::context) && recordingContext_ && capturedContext &&
        recordingContext_->token == capturedContext->token &&
        recordingContext_->metadata == capturedContext->metadata) {
        recordingContext_->isCurrent = false;
    }
    if ((bits & TT::current) && applicationMetadata_ == currentReader) letGoOfApplication(false);
}

void MeetingDetector::letGoOfApplication(bool force) {
    microphone_->stop();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    retainingForQuiet_ = false;
    evaluate(force, false);
}

void MeetingDetector::observeQuietSignals(std::optional<MeetingDetectionApplication> candidate,
                                          MeetingApplicationReader metadata, bool force, MeetingDetectionUUID id,
                                          Completion completion) {
    const bool savedRefreshing = refreshingActivity_;
    if (force) refreshingActivity_ = true;
    std::optional<MeetingDetectionApplication> meetingApp;
    if (candidate && detectedMeetingProvider(candidate->bundleIdentifier)) meetingApp = candidate;
    if (recordingContext_ && meetingApp &&
        meetingApp->bundleIdentifier == recordingContext_->application.bundleIdentifier &&
        meetingApplicationIdentity(meetingApp) != meetingApplicationIdentity(recordingContext_->application)) {
        recordingContext_->isCurrent = false;  // relaunched
    }

    // Retention: an ordinary application in front of a followed meeting
    // application asks the core whether the meeting still needs quiet.
    const bool wasRetaining = retainingForQuiet_;
    const bool armed = snoozesReady_ && scope_ && workspace_->awake();
    std::optional<MeetingDetectionApplication> subject;
    if (!candidate || candidate->bundleIdentifier == loginWindowIdentifier ||
        candidate->bundleIdentifier == screenSaverIdentifier || !armed || !application_ || meetingApp) {
        retainingForQuiet_ = false;
        subject = meetingApp;
        applicationIsForeground_ = meetingApp.has_value();
    } else {
        retainingForQuiet_ = sendBoolRequest(
            support::JSON{{"kind", "needs_quiet"}, {"identity", meetingApplicationIdentity(application_)}});
        subject = retainingForQuiet_ ? application_ : meetingApp;
        applicationIsForeground_ = false;
    }

    const bool unchanged = subject == application_;
    if (!unchanged) {
        microphone_->stop();
        application_ = subject;
    }
    if (!retainingForQuiet_) applicationMetadata_ = application_ ? metadata : nullptr;
    provider_ = application_ ? detectedMeetingProvider(application_->bundleIdentifier) : std::nullopt;

    if (!application_) {
        evaluate(false, force);
        if (completion) completion(false);
        refreshingActivity_ = savedRefreshing;
        return;
    }
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    microphone_->observe(*application_, [weak](std::uint64_t generation, std::optional<bool> value) {
        auto self = weak.lock();
        if (!self || !self->microphone_->current(generation)) return;
        self->handleMicrophoneActivity(value);
    });
    if ((!force && wasRetaining == retainingForQuiet_) || !microphone_->hasMonitor()) {
        evaluate(false, false);
        if (completion) completion(true);
        refreshingActivity_ = savedRefreshing;
        return;
    }
    if (!(unchanged && applicationIsForeground_)) evaluate(false, false);
    microphone_->refresh(id, std::move(completion), [weak, force](std::uint64_t generation, std::optional<bool> value) {
        if (auto self = weak.lock()) self->finishMicrophoneRefresh(value, generation, force);
    });
    refreshingActivity_ = savedRefreshing;
}

void MeetingDetector::handleMicrophoneActivity(std::optional<bool> value) {
    if (value == false && recordingContext_ && application_ && recordingContext_->application == *application_) {
        recordingContext_->isCurrent = false;
    }
    const auto breaks = microphone_->takeBreaks();
    if (breaks.output) (void)sendBoolRequest(support::JSON{{"kind", "interrupt_quiet"}});
    if (breaks.continuity && !prompt_->presentation() && !takeNotes_->running()) {
        // The core sees the continuity break as unknown first.
        microphone_->forgetReadings();
        evaluate(false, false);
    }
    microphone_->take(value);
    evaluate(false, breaks.output);
}

void MeetingDetector::finishMicrophoneRefresh(std::optional<bool> value, std::uint64_t generation, bool forceRequest) {
    auto completions = microphone_->takeRefresh(generation);
    if (!completions) return;
    if (!microphone_->current(generation)) {
        for (auto& [id, completion] : *completions) completion(false);
        return;
    }
    const bool saved = refreshingActivity_;
    refreshingActivity_ = true;
    handleMicrophoneActivity(value);
    evaluate(false, forceRequest);
    refreshingActivity_ = saved;
    for (auto& [id, completion] : *completions) completion(true);
}

}  // namespace norvalis::app::meeting_detection
