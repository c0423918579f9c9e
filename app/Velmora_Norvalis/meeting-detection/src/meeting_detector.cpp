/*
 * Turns workspace events, application metadata and microphone readings into one observation, sends
 * it to the core, and shows, keeps or withdraws the prompt according to the answer. A refresh
 * reserves a metadata worker, resolves the applications off the main executor and posts the result
 * back to observeQuietSignals, which chooses the application to follow and leads into evaluate.
 * Late metadata and microphone results are checked against generation and revision counters, so
 * changing course means raising a counter, not waiting for old work. Nothing is followed until
 * restoreSnoozes has armed detection and a scope is set.
 */
#include "norvalis/app/meeting_detection/meeting_detector.hpp"

#include <boost/asio/post.hpp>

#include "norvalis/rt/one_shot.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <utility>

#include "norvalis/support/json.hpp"

namespace norvalis::app {

namespace {

using D = MeetingDetectionDiagnostic;
using Reason = VelmoraNorvalisReminderReason;

// Drawn once per process run, so identities are comparable only within it.
std::uint64_t detectorIdentitySeed() {
    // A function-local static is initialised once, even with concurrent first calls. Two draws
    // fill the upper and lower halves of the 64-bit seed.
    static const std::uint64_t seed = [] {
        std::random_device device;
        return (std::uint64_t(device()) << 32) ^ std::uint64_t(device()) ^ 0x9e3779b97f4a7c15ULL;
    }();
    return seed;
}

// Folds bytes into the state by xor and multiply, in the manner of FNV-1a, starting from the
// caller's seed. Consecutive calls act as one long input: feeding "ab" then "c" equals feeding
// "abc", so callers have to mark the boundary after a field of variable length themselves.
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

// Separates three outcomes: an error for an unreadable answer, an empty optional for a bare null,
// and a presentation for a record. For example {"token":7,"provider":2,"duration_ms":30000} yields
// token 7, provider 2 and 30 seconds. Fragments have to be allowed because null alone is not an
// object or array.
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
    // The code is read as 64 bits and checked before narrowing; otherwise 258 would quietly become
    // provider 2. An earlier decoding failure is kept rather than replaced by this one.
    if (!in.failed() && provider > 0xff) {
        in.fail(DecodingError::typeMismatch({CodingKey::key("provider")}, "provider code out of range"));
    }
    out.provider = static_cast<std::uint8_t>(provider);
    auto done = in.finish(std::move(out));
    if (!done) return std::unexpected(std::move(done.error()));
    return std::optional<MeetingDetector::Presentation>(std::move(*done));
}

// Unknown is sent as an explicit null, so the core can tell it from a known false.
JSON optionalJSON(const std::optional<bool>& value) { return value ? JSON(*value) : JSON(nullptr); }

// Publishing, extending, finishing and recording all have to name the prompt by the same key, so
// it is built in this one place.
std::string detectionPromptKey(std::uint64_t token) { return "detected-meeting:" + std::to_string(token); }

// These two cover the screen rather than being applications the user switched to, so
// observeQuietSignals does not let a followed meeting be retained behind them.
constexpr std::string_view loginWindowIdentifier = "com.apple.loginwindow";
constexpr std::string_view screenSaverIdentifier = "com.apple.ScreenSaver.Engine";

// The clock is taken by value, so the coroutine frame keeps it alive for the whole sleep.
rt::Async<bool> continuousSleep(std::shared_ptr<ports::Clock> clock, std::uint64_t milliseconds) {
    co_return co_await clock->sleepForContinuous(MeetingDetector::sleepDuration(milliseconds));
}

// The body of the one armed re-check.
rt::Async<void> armedDetectionCheck(std::weak_ptr<MeetingDetector> weak,
                                    std::function<rt::Async<bool>(std::uint64_t)> sleep, std::uint64_t delay,
                                    std::uint64_t generation, std::function<void(MeetingDetector&)> fire) {
    // Only a weak pointer is held across the sleep, so a pending re-check does not keep the
    // detector alive. Cancellation may come too late to stop a sleep that has just ended, hence
    // the generation is compared afterwards as well.
    auto sleeping = sleep(delay);
    const bool slept = co_await std::move(sleeping);
    if (!slept || rt::isCancelled()) co_return;
    auto self = weak.lock();
    if (!self || self->checkGeneration() != generation) co_return;
    fire(*self);
}

// The confirmation's time-out: one second of continuous time.
rt::Async<void> detectionActionTimeout(std::weak_ptr<MeetingDetector> weak, std::shared_ptr<ports::Clock> clock,
                                       std::function<void(MeetingDetector&)> fire) {
    // The fire function carries the id of its own action, so a time-out that comes late cannot end
    // a newer confirmation.
    const bool slept = co_await clock->sleepForContinuous(std::chrono::seconds(1));
    if (!slept || rt::isCancelled()) co_return;
    if (auto self = weak.lock()) fire(*self);
}

// Ownership is taken when the task starts running, not when it is spawned. If the detector has
// gone by then, the click has no effect.
rt::Async<void> detectionRecordTask(std::weak_ptr<MeetingDetector> weak, std::uint64_t token,
                                    std::function<rt::Async<void>(std::shared_ptr<MeetingDetector>, std::uint64_t)> body) {
    auto self = weak.lock();
    if (!self) co_return;
    auto running = body(std::move(self), token);
    co_await std::move(running);
}

// Failed requests, unreadable answers and anything but a non-negative integer all mean that no
// check is due. So 1500 gives 1500, while null, -1 and 1.5 give nothing; 0 is a valid time and not
// the same as none.
std::optional<std::uint64_t> decodeNextCheck(const std::expected<std::string, VelmoraNorvalisCoreBridge::BridgeError>& bytes) {
    if (!bytes) return std::nullopt;
    auto parsed = parseJSON(*bytes, JSONReadingOptions{.fragmentsAllowed = true});
    if (!parsed) return std::nullopt;
    if (parsed->is_number_unsigned()) return parsed->get<std::uint64_t>();
    if (parsed->is_number_integer() && parsed->get<std::int64_t>() >= 0) return std::uint64_t(parsed->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// Converts milliseconds to nanoseconds without overflowing the signed 64-bit count. 1500 becomes
// 1,500,000,000 ns; the largest value converted exactly is 9,223,372,036,854 ms, and anything
// above it saturates to the maximum duration.
std::chrono::nanoseconds MeetingDetector::sleepDuration(std::uint64_t milliseconds) {
    constexpr std::uint64_t largest = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t capped = std::min(milliseconds, largest);
    if (capped > largest / 1'000'000) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(std::int64_t(capped) * 1'000'000);
}

// Zero stands for no application. The launch date takes part so that a relaunched application gets
// another identity even if the system hands it the same process identifier.
std::uint64_t meetingApplicationIdentity(const std::optional<MeetingDetectionApplication>& application) {
    if (!application) return 0;
    DetectorIdentityHasher hasher{detectorIdentitySeed()};
    const auto pid = static_cast<std::uint32_t>(application->processIdentifier);
    hasher.bytes(&pid, sizeof pid);
    hasher.bytes(application->bundleIdentifier.data(), application->bundleIdentifier.size());
    if (application->launchDate) {
        // The marker ends the variable-length identifier and tells a known launch date from a
        // missing one.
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

// Missing functions are derived from the supplied objects first, and what the caller provided is
// left as it is. The callbacks are attached after construction because they need a weak pointer,
// which exists only once a shared pointer owns the detector.
std::shared_ptr<MeetingDetector> MeetingDetector::create(Options options) {
    if (!options.foregroundApplication && options.workspace) {
        options.foregroundApplication = [workspace = options.workspace] { return workspace->frontmostApplication(); };
    }
    if (!options.sleep && options.clock) {
        options.sleep = [clock = options.clock](std::uint64_t milliseconds) { return continuousSleep(clock, milliseconds); };
    }
    if (!options.overlaySurfaceFree && options.overlay) {
        options.overlaySurfaceFree = [overlay = std::weak_ptr(options.overlay)] {
            auto held = overlay.lock();
            if (!held) return false;
            // A surface held by the detection itself counts as free; otherwise showing the prompt
            // would make the next observation unavailable and take the prompt down again.
            const auto owner = held->upcomingPresentationOwner();
            return owner == MeetingReminderPresentationOwner::none || owner == MeetingReminderPresentationOwner::detectedMeeting;
        };
    }
    auto detector = std::shared_ptr<MeetingDetector>(new MeetingDetector(std::move(options)));
    if (detector->options_.metadataCoordinator) detector->options_.metadataCoordinator->setOwner(detector->metadataOwner_);
    if (detector->options_.overlay) {
        std::weak_ptr<MeetingDetector> weak = detector;
        // Another owner taking or leaving the overlay changes availability, so the facts are
        // gathered again. A change that leaves the observation equal ends in evaluate without a
        // request.
        detector->options_.overlay->setMeetingPresentationChanged([weak] {
            if (auto self = weak.lock()) self->evaluate(false, false);
        });
    }
    // When loading at creation is switched off, the owner has to call restoreSnoozes itself,
    // because snoozesReady_ stays false until then and refreshes follow no application.
    if (detector->options_.snoozePersistence && detector->options_.loadSnoozesAtCreation) {
        std::weak_ptr<MeetingDetector> weak = detector;
        detector->options_.snoozePersistence->load([weak](MeetingDetectionSnoozeLoadResult result) {
            if (auto self = weak.lock()) self->restoreSnoozes(std::move(result));
        });
    }
    return detector;
}

MeetingDetector::MeetingDetector(Options options) : options_(std::move(options)) {}

MeetingDetector::~MeetingDetector() {
    // Without this the sleeping task would linger until its delay ran out, only to find the
    // detector gone.
    if (nextCheckTask_) nextCheckTask_->cancel();
}

void MeetingDetector::report(MeetingDetectionDiagnostic diagnostic) const {
    if (options_.diagnostic) options_.diagnostic(diagnostic);
}


// Raising metadataGeneration_ is enough to make the metadata stale. A result published under
// generation 4 stops being current when a workspace event moves the counter to 5, and becomes
// current again only with a result published for 5.
bool MeetingDetector::isApplicationMetadataCurrent() const noexcept {
    return publishedMetadataGeneration_ && *publishedMetadataGeneration_ == metadataGeneration_;
}

// False covers a missing request function, a failed request, an unreadable answer, a non-boolean
// answer and a plain refusal. Callers therefore treat it as "do not go ahead" and cannot tell
// these cases apart.
bool MeetingDetector::sendBoolRequest(const JSON& payload) {
    if (!options_.request) return false;
    auto bytes = options_.request(payload);
    if (!bytes) return false;
    auto parsed = parseJSON(*bytes, JSONReadingOptions{.fragmentsAllowed = true});
    return parsed && parsed->is_boolean() && parsed->get<bool>();
}

// ---- Evaluation ----------------------------------------------------------------

void MeetingDetector::evaluate(bool force, bool forceRequest) {
    // Force lets setScope and resetRecordingContext send one last observation with a null scope
    // after the scope has been cleared.
    if (!scope_ && !force) return;
    const bool surfaceFree = options_.notificationCoordinator != nullptr ||
                             (options_.overlaySurfaceFree && options_.overlaySurfaceFree());
    // A prompt already shown stands in for current metadata because each refresh unpublishes the
    // metadata and evaluates at once. Without that exception, every refresh would make the
    // detector unavailable while its prompt is up.
    const bool available = snoozesReady_ && recordingAvailable_ && applicationIsForeground_ &&
                           (presentation_.has_value() || isApplicationMetadataCurrent()) && surfaceFree;

    // refreshingActivity_ is set during a forced pass and while a microphone refresh is being
    // applied, so the evaluation that ends the refresh goes on to the core instead of asking for
    // another refresh.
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
    // Without a running observation both readings stay unknown. For an application behind another
    // one, a reading of true is sent as null, while false is still sent as false.
    if (isObservingMicrophone_) {
        observation.outputActive = outputActive_;
        observation.microphoneActive = (microphoneActive_ == true && !applicationIsForeground_)
                                           ? std::optional<bool>()
                                           : microphoneActive_;
    }
    // Worked out before lastObservation_ is overwritten, because the expiry test further down
    // needs it too. The time is not part of the observation, so a re-check that is due only
    // because time passed has to set forceRequest.
    const bool unchanged = lastObservation_ && *lastObservation_ == observation;
    if (!force && !forceRequest && unchanged) return;

    // Before the first observation the comparison runs against an empty one, so facts that are
    // present count as new. The blocked report tests lastObservation_ itself, as the empty default
    // is unavailable too and would hide the first block.
    const Observation previous = lastObservation_.value_or(Observation{});
    if (observation.provider && observation.provider != previous.provider) report(D::foregroundSupported);
    if (!observation.provider && previous.provider) report(D::foregroundUnsupported);
    if (observation.microphoneActive && observation.microphoneActive != previous.microphoneActive) {
        report(*observation.microphoneActive ? D::inputActive : D::inputInactive);
    }
    if (!observation.microphoneActive && previous.microphoneActive) report(D::inputUnknown);
    if (!observation.available && (!lastObservation_ || lastObservation_->available)) report(D::presentationBlocked);

    // Stored before the request goes out, so an evaluation started while the answer is handled
    // compares against what was just sent. A failed request counts as sent: the same observation
    // is not repeated unless forced.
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

    // The layers differ in meaning: an empty outer optional means no bytes came back, an error
    // inside means they could not be decoded, and an empty inner optional is the core's null.
    std::optional<Decoded<std::optional<Presentation>>> answer;
    if (options_.request) {
        if (auto bytes = options_.request(payload)) answer = decodeDetectionAnswer(*bytes);
    }
    if (!answer || !*answer) {
        report(D::requestFailed);
        // The diagnostic is sent for each failure but the usage event once per streak. Two
        // failures followed by a success give two diagnostics, one Unavailable and one Recovered.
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
        auto event = ClosingEvent::superseded;
        // The prompt counts as expired only if nothing but time changed: same observation, still
        // available, microphone still active, deadline reached. With a deadline of 90,000, a null
        // at 90,000 is an expiry and one at 89,999 is superseded. The choice has to be made before
        // withdrawDetection, which clears the deadline.
        if (observation.available && unchanged && microphoneActive_ == true && usageEpisodeDeadline_ &&
            options_.now() >= *usageEpisodeDeadline_) {
            event = ClosingEvent::expired;
        }
        withdrawDetection(event);
        scheduleNextCheck();
        return;
    }
    // The same offer again leaves the prompt on screen untouched and just renews the re-check;
    // token, provider and duration all have to match.
    if (presentation_ && *presentation_ == *offered) {
        scheduleNextCheck();
        return;
    }
    // With a coordinator the prompt is only offered here, and presentDetection runs when the
    // coordinator calls back. Without one it is presented right away.
    if (options_.notificationCoordinator) {
        publishDetection(*offered);
        scheduleNextCheck();
        return;
    }
    (void)presentDetection(*offered);
}

// ---- The prompt's seam ---------------------------------------------------------

void MeetingDetector::publishDetection(const Presentation& presentation) {
    NorvalisNotificationCoordinator::Candidate candidate;
    candidate.key = detectionPromptKey(presentation.token);
    candidate.kind = "detected_meeting";
    // The candidate's expiry is a point in wall-clock time, unlike the uptime used for the core. A
    // wall time of 1,000,000 ms and a duration of 60,000 ms give 1,060 seconds.
    const double expiresSeconds =
        (double(options_.wallNow ? options_.wallNow() : 0) + double(presentation.durationMs)) / 1000.0;
    candidate.expiresAtMs = NorvalisNotificationCoordinator::millisecondsSince1970(std::chrono::duration<double>(expiresSeconds));
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    // The first callback tells the coordinator whether the prompt really reached the screen. The
    // second uses clearPresentation rather than withdrawDetection, which would call back into the
    // coordinator that is already removing the prompt.
    options_.notificationCoordinator->publish(
        NorvalisNotificationCoordinator::Source::detection, std::move(candidate),
        [weak, presentation] {
            auto self = weak.lock();
            return self ? self->presentDetection(presentation) : false;
        },
        [weak] {
            if (auto self = weak.lock()) self->clearPresentation(ClosingEvent::superseded);
        });
}

// Ownership alone is enough for clicks and confirmations; whether the panel is visible is a
// separate question, answered by overlayShowsDetection.
bool MeetingDetector::overlayHeldByDetection() const {
    return options_.overlay &&
           options_.overlay->upcomingPresentationOwner() == MeetingReminderPresentationOwner::detectedMeeting;
}

bool MeetingDetector::overlayShowsDetection() const {
    return overlayHeldByDetection() && options_.overlay->isShowingMeetingSoon();
}

// Closes the episode at most once and tells whether one was open. The flag is cleared before the
// usage callback, and of several closing calls in a row the first decides which event is reported.
bool MeetingDetector::endUsageEpisode(const VelmoraNorvalisReminderEvent& event) {
    if (!hasUsageEpisode_) return false;
    hasUsageEpisode_ = false;
    usageEpisodeDeadline_.reset();
    if (options_.usage) options_.usage(event);
    return true;
}

bool MeetingDetector::endUsageEpisode(ClosingEvent event) { return endUsageEpisode(VelmoraNorvalisReminderEvent{event}); }

bool MeetingDetector::presentDetection(const Presentation& presentation) {
    // The coordinator may call this some time after publishing, when the application in front has
    // changed, so the metadata is checked again here.
    if (!isApplicationMetadataCurrent()) return false;
    endUsageEpisode(ClosingEvent::superseded);
    // Recorded before the overlay is touched, so an evaluation started by the overlay's change
    // callback already finds this prompt.
    presentation_ = presentation;

    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    const std::uint64_t token = presentation.token;
    // The actions carry the token they were built with. A click on a prompt that has since been
    // replaced fails the token comparison later on and does nothing.
    DetectedMeetingReminderView view(
        DetectedMeetingReminderContent::forProviderCode(presentation.provider),
        [weak, token] {
            if (auto self = weak.lock()) self->startRecordTask(token);
        },
        [weak, token] {
            if (auto self = weak.lock()) self->snoozeDetection(token);
        });
    if (options_.overlay) {
        // Width and title are read before the view is moved into the overlay call. Without a
        // measurer the maximum width is used, as the text cannot be measured.
        const double width = options_.measurer ? DetectedMeetingReminderView::preferredWidth(*options_.measurer, view.content())
                                               : DetectedMeetingReminderView::maximumWidth;
        const std::string title = view.content().title;
        options_.overlay->presentMeetingSoon(title, false, std::nullopt, std::move(view), width,
                                             DetectedMeetingReminderView::height,
                                             MeetingReminderPresentationOwner::detectedMeeting);
    }

    // The core has the last word after the prompt is up. If it refuses the token, the prompt is
    // withdrawn again and the refusal is reported as unavailable.
    const JSON presented{{"kind", "presented"}, {"token", token}, {"now_ms", options_.now()}};
    if (sendBoolRequest(presented)) {
        report(D::presented);
        // An episode opens only when the overlay really shows the prompt, so usage does not count
        // prompts that stayed hidden.
        if (overlayShowsDetection()) {
            hasUsageEpisode_ = true;
            if (options_.usage) options_.usage(VelmoraNorvalisReminderEvent{ClosingEvent::shown});
        }
    } else {
        report(D::presentationRejected);
        if (options_.usage) {
            options_.usage(VelmoraNorvalisReminderEvent{reminder_event::Unavailable{Reason::presentationRejected}});
        }
        withdrawDetection(ClosingEvent::superseded);
    }
    scheduleNextCheck();
    // The coordinator's expiry is moved to the next re-check, given as remaining time because the
    // check is in uptime. A check at 95,000 with now at 90,000 gives 5,000; an overdue one gives 0
    // instead of wrapping. The comparison skips a prompt that was withdrawn in the steps above.
    if (presentation_ == presentation && scheduledCheckAt_ && options_.notificationCoordinator) {
        const std::uint64_t now = options_.now();
        options_.notificationCoordinator->extendExpiry(NorvalisNotificationCoordinator::Source::detection,
                                                       detectionPromptKey(token),
                                                       *scheduledCheckAt_ > now ? *scheduledCheckAt_ - now : 0);
    }
    return overlayShowsDetection();
}

// The detector's own state is cleared in any case, but the overlay is left alone when someone else
// holds it. A visible panel is ended, while one that is held but not showing is dismissed.
void MeetingDetector::clearPresentation(ClosingEvent event) {
    endUsageEpisode(event);
    presentation_.reset();
    if (!overlayHeldByDetection()) return;
    if (options_.overlay->isShowingMeetingSoon()) {
        options_.overlay->endUpcomingPresentation(MeetingReminderPresentationOwner::detectedMeeting, false);
    } else {
        options_.overlay->dismissUpcomingIfPresented();
    }
}

void MeetingDetector::withdrawDetection(ClosingEvent event) {
    // The episode is closed first with the caller's event, because the coordinator's withdrawal
    // may run the clear callback, which would report it as superseded.
    endUsageEpisode(event);
    if (options_.notificationCoordinator) {
        options_.notificationCoordinator->withdraw(NorvalisNotificationCoordinator::Source::detection);
    }
    // Needed without a coordinator, and harmless after one, since a repeated clear finds the
    // episode already closed.
    clearPresentation(event);
}

// ---- The prompt's actions ---------------------------------------------------------

void MeetingDetector::snoozeDetection(std::uint64_t token) {
    // A click counts only for the prompt now recorded and while detection holds the overlay.
    if (!presentation_ || presentation_->token != token || !overlayHeldByDetection()) return;
    const JSON snooze{{"kind", "snooze"},
                      {"token", token},
                      {"now_ms", options_.now()},
                      {"wall_ms", options_.wallNow ? options_.wallNow() : 0}};
    // If the core refuses the snooze, the prompt stays up and nothing is saved.
    if (!sendBoolRequest(snooze)) return;
    endUsageEpisode(ClosingEvent::dismissed);
    if (options_.notificationCoordinator) {
        options_.notificationCoordinator->finishPromptAction(NorvalisNotificationCoordinator::Source::detection,
                                                             detectionPromptKey(token));
    }
    withdrawDetection(ClosingEvent::dismissed);
    if (options_.request) {
        // The document is requested after the snooze was accepted, so that it can include it. The
        // core's bytes are passed to persistence unparsed.
        const JSON documentRequest{{"kind", "snooze_document"}, {"now_ms", options_.now()}};
        auto document = options_.request(documentRequest);
        if (document && options_.snoozePersistence) options_.snoozePersistence->save(std::move(*document));
    }
    scheduleNextCheck();
}

void MeetingDetector::startRecordTask(std::uint64_t token) {
    // A second click while a record task is running is ignored. The flag is set before spawning
    // and cleared when the task ends.
    if (recordTaskRunning_) return;
    recordTaskRunning_ = true;
    std::function<rt::Async<void>(std::shared_ptr<MeetingDetector>, std::uint64_t)> body =
        [](std::shared_ptr<MeetingDetector> self, std::uint64_t taken) {
            // The raw pointer is read before the shared pointer is moved into the argument. The
            // coroutine's own parameter then keeps the detector alive.
            auto* detector = self.get();
            return detector->runRecordTask(std::move(self), taken);
        };
    recordTask_ = rt::spawn(options_.main, detectionRecordTask(weak_from_this(), token, std::move(body)));
}

rt::Async<void> MeetingDetector::runRecordTask(std::shared_ptr<MeetingDetector> keep, std::uint64_t token) {
    // The detector is held only while the detection is confirmed (at most a
    // second); the recording itself runs without holding it.
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    auto confirming = recordCurrentDetection(token);
    const bool current = co_await std::move(confirming);
    // May run when the strong reference has been given up, so it locks again and does nothing if
    // the detector is gone.
    auto ended = [weak] {
        if (auto self = weak.lock()) {
            self->recordTaskRunning_ = false;
            self->recordTask_.reset();
        }
    };
    if (!current || rt::isCancelled()) {
        ended();
        co_return;
    }
    const std::string key = detectionPromptKey(token);
    // The coordinator can refuse the action; then no recording starts and the usage episode is
    // left as it was.
    if (options_.notificationCoordinator && !options_.notificationCoordinator->beginPromptAction(key)) {
        ended();
        co_return;
    }
    // The click closes the episode before recording starts. Its result is kept so that the
    // recording's outcome is reported only if the prompt had been counted as shown.
    const bool episodeWasOpen =
        endUsageEpisode(VelmoraNorvalisReminderEvent{reminder_event::Clicked{VelmoraNorvalisReminderAction::takeNotes}});
    // Copied out of the options because the detector may be destroyed while the recording runs.
    // The result starts as failed, which is also the outcome when no record function was supplied.
    auto record = options_.record;
    auto result = UpcomingAutoRecordNotificationActionResult::failed;
    if (record) {
        // From here until the lock below succeeds, no member may be used, as nothing keeps the
        // detector alive.
        keep.reset();
        auto recording = record(token);
        result = co_await std::move(recording);
        keep = weak.lock();
        if (!keep) co_return;
    }
    using R = UpcomingAutoRecordNotificationActionResult;
    if (options_.notificationCoordinator) options_.notificationCoordinator->completePromptAction(key, result == R::started);
    if (episodeWasOpen && options_.usage) {
        ClosingEvent outcome = ClosingEvent::recordingFailed;
        switch (result) {
        case R::started: outcome = ClosingEvent::recordingStarted; break;
        case R::cancelled: outcome = ClosingEvent::recordingCancelled; break;
        case R::notReady: outcome = ClosingEvent::recordingNotReady; break;
        case R::failed: outcome = ClosingEvent::recordingFailed; break;
        }
        options_.usage(VelmoraNorvalisReminderEvent{outcome});
    }
    // A started recording uses up the detection. Any other result asks the core to allow the same
    // token again, and if it agrees, a forced request fetches its answer although the observation
    // may be unchanged.
    if (result == R::started) {
        (void)sendBoolRequest(JSON{{"kind", "dismiss"}, {"token", token}});
        withdrawDetection(ClosingEvent::superseded);
        scheduleNextCheck();
    } else if (sendBoolRequest(JSON{{"kind", "retry"}, {"token", token}})) {
        evaluate(false, true);
    }
    ended();
}

// Confirms that the meeting behind the prompt is still there before a recording starts. One
// confirmation runs at a time, and a second caller gets false straight away.
rt::Async<bool> MeetingDetector::recordCurrentDetection(std::uint64_t token) {
    if (actionCompletion_) co_return false;
    if (rt::isCancelled()) co_return false;
    const MeetingDetectionUUID id = MeetingDetectionUUID::random();
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    auto main = options_.main;
    // The cancellation handler does not touch the detector directly but posts to the main
    // executor, where the state belongs. The id keeps a late cancellation from ending a later
    // action.
    auto checking = rt::withCancellationHandler(actionIsCurrent(token, id), [weak, main, id] {
        boost::asio::post(main, [weak, id] {
            if (auto self = weak.lock()) self->finishAction(false, id);
        });
    });
    const bool confirmed = co_await std::move(checking);
    // Other work can run on the main executor between the confirmation and this resumption, so the
    // conditions are tested again and the core is asked once more.
    if (!confirmed || rt::isCancelled() || !isApplicationMetadataCurrent() || !presentation_ ||
        presentation_->token != token || !overlayHeldByDetection()) {
        co_return false;
    }
    co_return sendBoolRequest(JSON{{"kind", "current"}, {"token", token}});
}

rt::Async<bool> MeetingDetector::actionIsCurrent(std::uint64_t token, MeetingDetectionUUID id) {
    if (rt::isCancelled()) co_return false;
    rt::OneShot<bool> done;
    std::optional<rt::Task<void>> timeout;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    // Without a clock there is no time-out, and the action ends through the refresh or a
    // cancellation.
    if (options_.clock) {
        std::function<void(MeetingDetector&)> fire = [id](MeetingDetector& self) { self.finishAction(false, id); };
        timeout = rt::spawn(options_.main, detectionActionTimeout(weak, options_.clock, std::move(fire)));
    }
    // Has to be in place before the refresh starts: with detection suspended, the refresh cancels
    // pending work at once and ends this action through finishAction. Ending it also stops the
    // time-out.
    actionCompletion_ = ActionCompletion{id, [done, timeout](bool result) {
                                             if (timeout) timeout->cancel();
                                             done.resume(result);
                                         }};
    // Confirmation takes two passes. The forced one also refreshes the microphone reading; the
    // second, unforced one then checks the frontmost application again, as it may have changed
    // meanwhile.
    refreshApplicationMetadata(true, id, [weak, token, id](bool ok) {
        if (auto self = weak.lock()) self->actionFirstStage(token, id, ok);
    });
    auto waiting = done.value();
    co_return co_await std::move(waiting);
}

void MeetingDetector::actionFirstStage(std::uint64_t token, MeetingDetectionUUID id, bool ok) {
    // A callback belonging to an action that has already ended or been replaced is dropped.
    if (!actionCompletion_ || actionCompletion_->id != id) return;
    if (!ok) {
        finishAction(false, id);
        return;
    }
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    refreshApplicationMetadata(false, id, [weak, token, id](bool secondOk) {
        if (auto self = weak.lock()) self->actionSecondStage(token, id, secondOk);
    });
}

void MeetingDetector::actionSecondStage(std::uint64_t token, MeetingDetectionUUID id, bool ok) {
    if (!actionCompletion_ || actionCompletion_->id != id) return;
    // The local conditions come first, so the core is asked only when all of them hold.
    const bool result = ok && presentation_ && presentation_->token == token && overlayHeldByDetection() &&
                        isApplicationMetadataCurrent() &&
                        sendBoolRequest(JSON{{"kind", "current"}, {"token", token}});
    finishAction(result, id);
}

// Without an id, whichever action is pending is ended. It is moved out and its waiting callbacks
// are erased before resuming, so a nested call finds nothing left to finish and no stale callback
// remains.
void MeetingDetector::finishAction(bool result, std::optional<MeetingDetectionUUID> id) {
    if (!actionCompletion_ || (id && *id != actionCompletion_->id)) return;
    ActionCompletion pending = std::move(*actionCompletion_);
    actionCompletion_.reset();
    metadataCompletions_.erase(pending.id);
    refreshCompletions_.erase(pending.id);
    pending.resume(result);
}

// ---- Re-checks --------------------------------------------------------------------

void MeetingDetector::scheduleNextCheck() {
    // While a meeting is retained behind another application, the core is asked whether it still
    // needs quiet. If not, a refresh decides anew what to follow, and this call arms nothing.
    if (retainingForQuiet_ && application_) {
        if (!sendBoolRequest(JSON{{"kind", "needs_quiet"}, {"identity", meetingApplicationIdentity(application_)}})) {
            refreshApplicationMetadata(false, MeetingDetectionUUID::random(), nullptr);
            return;
        }
    }
    std::optional<std::uint64_t> next;
    if (scope_ && options_.request) next = decodeNextCheck(options_.request(JSON{{"kind", "next_check"}}));
    // While an episode is open, the core's next check doubles as its deadline, which evaluate uses
    // to tell an expiry from other withdrawals.
    if (hasUsageEpisode_ && presentation_) usageEpisodeDeadline_ = next;
    if (!next) {
        if (scheduledCheckAt_) cancelNextCheck();
        return;
    }
    // A timer for the same moment is already armed, so it is kept instead of being restarted.
    if (next == scheduledCheckAt_) return;
    cancelNextCheck();
    scheduledCheckAt_ = next;
    // Read after cancelNextCheck, which raises the counter; an earlier value would make the new
    // timer look outdated when it fires.
    const std::uint64_t generation = checkGeneration_;
    const std::uint64_t now = options_.now();
    // With a check at 12,000 and now at 10,500 the delay is 1,500. An overdue check gives 0, as
    // the unsigned difference would otherwise wrap to a huge value.
    const std::uint64_t delay = *next > now ? *next - now : 0;
    if (!options_.sleep) return;
    std::function<void(MeetingDetector&)> fire = [generation](MeetingDetector& self) { self.runArmedCheck(generation); };
    nextCheckTask_ =
        rt::spawn(options_.main, armedDetectionCheck(weak_from_this(), options_.sleep, delay, generation, std::move(fire)));
}

void MeetingDetector::cancelNextCheck() {
    // Raising the generation also stops a timer whose sleep has already ended but whose callback
    // has not run yet.
    ++checkGeneration_;
    if (nextCheckTask_) nextCheckTask_->cancel();
    nextCheckTask_.reset();
    scheduledCheckAt_.reset();
}

void MeetingDetector::runArmedCheck(std::uint64_t generation) {
    if (generation != checkGeneration_) return;
    // The armed time is cleared before anything else; otherwise scheduleNextCheck would take an
    // equal answer from the core as already armed and never set a timer.
    nextCheckTask_.reset();
    scheduledCheckAt_.reset();
    // Without a prompt the frontmost application and microphone are read afresh. With one, the
    // core is asked again even though the observation may not have changed, since the passing of
    // time is what matters.
    if (!presentation_) {
        refreshApplicationMetadata(true, MeetingDetectionUUID::random(), nullptr);
    } else {
        evaluate(false, true);
    }
}

// ---- Scope, availability, recording context -------------------------------------

void MeetingDetector::setScope(std::optional<std::string> fingerprint) {
    // The first call needs its own report: an absent fingerprint equals the initial scope, so the
    // method would return below without saying anything.
    if (!hasReportedScope_) {
        hasReportedScope_ = true;
        if (!fingerprint) report(D::scopeUnavailable);
    }
    if (fingerprint == scope_) return;
    // The recording context is marked outdated rather than removed, so its owner can still clear
    // it by token.
    if (recordingContext_) recordingContext_->isCurrent = false;
    scope_ = std::move(fingerprint);
    cancelApplicationMetadata();
    report(scope_ ? D::scopeEnabled : D::scopeDisabled);
    stopMicrophoneObservation();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    retainingForQuiet_ = false;
    // Forced, so that the core also hears of a scope that has gone.
    evaluate(true, false);
    if (scope_) {
        // The observers are registered once and stay when the scope changes or goes; registering
        // again would deliver each event twice.
        if (observers_.empty()) startObservingWorkspace();
        refreshApplicationMetadata(false);
    }
}

void MeetingDetector::setRecordingAvailable(bool available) {
    if (available == recordingAvailable_) return;
    recordingAvailable_ = available;
    evaluate(false, false);
}

// Does what losing the scope does, without the scope diagnostic, and also drops the re-check and
// the workspace observers. The next setScope with a fingerprint registers them again.
void MeetingDetector::resetRecordingContext() {
    if (recordingContext_) recordingContext_->isCurrent = false;
    scope_.reset();
    cancelApplicationMetadata();
    cancelNextCheck();
    stopMicrophoneObservation();
    stopObservingWorkspace();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    retainingForQuiet_ = false;
    evaluate(true, false);
}

bool MeetingDetector::beginRecordingContext(std::uint64_t token) {
    // A context can be opened only for the prompt on record. It copies the application and its
    // reader, so following another application later does not alter it.
    if (!presentation_ || presentation_->token != token || !application_ || !scope_) return false;
    recordingContext_ = RecordingContext{token, *application_, applicationMetadata_, true};
    return true;
}

bool MeetingDetector::isRecordingContextCurrent(std::uint64_t token) const {
    // Once isCurrent has turned false, through a scope change, a relaunch, a termination or an
    // inactive microphone, it stays so until a new context is begun.
    return recordingContext_ && recordingContext_->token == token && recordingContext_->isCurrent;
}

void MeetingDetector::clearRecordingContext(std::uint64_t token) {
    // The token test keeps a late clear for an old recording from removing the context of a newer
    // one.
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
    // Checked before the text goes into a JSON payload, because JSON strings have to be valid
    // UTF-8.
    if (!support::is_valid_utf8(document)) {
        report(D::requestFailed);
        discardStoredSnoozes();
        return;
    }
    // Uptime and wall time are sent for the same moment, so the core can relate one to the other.
    // Without a wall clock the wall time is 0.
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
    // Set before the refresh, which would otherwise take the suspended path and follow nothing.
    snoozesReady_ = true;
    refreshApplicationMetadata(false);
}

void MeetingDetector::discardStoredSnoozes() {
    if (!options_.snoozePersistence) return;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    // Detection is armed only once the document has really been removed. If the removal does not
    // happen, it stays off.
    options_.snoozePersistence->discardStoredDocument([weak](bool removed) {
        auto self = weak.lock();
        if (self && removed) self->armAfterRestore();
    });
}

bool MeetingDetector::isSnoozePersistenceWriting() const {
    return options_.snoozePersistence && options_.snoozePersistence->isWriting();
}

rt::Async<void> MeetingDetector::flush() {
    // The local copy keeps the persistence alive until the flush ends, even if the detector goes
    // away first.
    auto persistence = options_.snoozePersistence;
    if (!persistence) co_return;
    co_await persistence->flush();
}

// ---- Following the frontmost application ------------------------------------------

void MeetingDetector::startObservingWorkspace() {
    if (!options_.workspace) return;
    using W = WorkspaceNotification;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    // Callers check that observers_ is empty first, as this method adds observers without looking
    // for existing ones.
    for (W name : {W::applicationDidActivate, W::applicationDidTerminate, W::sessionDidResignActive,
                   W::sessionDidBecomeActive, W::systemWillSleep, W::systemDidWake, W::screensDidSleep,
                   W::screensDidWake}) {
        observers_.push_back(options_.workspace->addObserver(name, options_.main, [weak, name] {
            if (auto self = weak.lock()) self->handleWorkspaceNotification(name);
        }));
    }
}

void MeetingDetector::stopObservingWorkspace() {
    for (auto token : observers_) {
        if (options_.workspace) options_.workspace->removeObserver(token);
    }
    // The empty list is what tells setScope to register the observers again.
    observers_.clear();
}

void MeetingDetector::handleWorkspaceNotification(WorkspaceNotification notification) {
    using W = WorkspaceNotification;
    switch (notification) {
    case W::applicationDidActivate:
        // Until the refresh has found out who is in front now, the followed application no longer
        // counts as foreground, and the core hears so at once.
        applicationIsForeground_ = false;
        evaluate(false, false);
        break;
    case W::applicationDidTerminate:
        // With no metadata work running or waiting and no reader held for the followed application
        // or the recording, a termination concerns nobody here and costs no refresh.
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
    // Makes the published metadata stale and causes results of resolves already running to be
    // dropped when they arrive.
    ++metadataGeneration_;
    refreshApplicationMetadata(false);
}

void MeetingDetector::refreshApplicationMetadata(bool force) {
    refreshApplicationMetadata(force, MeetingDetectionUUID::random(), nullptr);
}

void MeetingDetector::refreshApplicationMetadata(bool force, MeetingDetectionUUID id, Completion completion) {
    // While detection is unarmed, has no scope, or the session, screen or system is inactive,
    // pending work is cancelled and an empty candidate is observed. This lets go of the followed
    // application and answers the completion with false.
    if (!snoozesReady_ || !scope_ || !sessionActive_ || !screenAwake_ || !systemAwake_) {
        cancelApplicationMetadata();
        observeQuietSignals(std::nullopt, nullptr, force, id, std::move(completion));
        return;
    }
    // Each refresh gets a new revision, so only the result of the latest one is applied. The
    // evaluation that follows tells the core at once that the metadata is no longer current.
    ++metadataRevision_;
    publishedMetadataGeneration_.reset();
    evaluate(false, false);
    metadataDeferredUntil_.clear();
    if (completion) metadataCompletions_[id] = {metadataRevision_, std::move(completion)};
    // Several refreshes asked for before a worker is free collapse into one. Force sticks, so a
    // later unforced request does not weaken an earlier forced one.
    metadataPending_ = true;
    if (force) metadataForceRefresh_ = true;
    dispatchApplicationMetadata();
}

void MeetingDetector::cancelApplicationMetadata() {
    // Resolves already running are not stopped. Raising the generation makes their results
    // outdated, and their reservations are still finished on return.
    ++metadataGeneration_;
    publishedMetadataGeneration_.reset();
    metadataPending_ = false;
    metadataDeferredUntil_.clear();
    if (options_.metadataCoordinator) options_.metadataCoordinator->cancelWaiting(metadataOwner_);
    metadataForceRefresh_ = false;
    // Taken out of the member first, because a completion may start a new refresh or erase entries
    // while the loop runs.
    auto completions = std::exchange(metadataCompletions_, {});
    for (auto& [id, entry] : completions) entry.second(false);
    finishAction(false, std::nullopt);
}

void MeetingDetector::dispatchApplicationMetadata() {
    if (!metadataPending_ || !options_.metadataCoordinator) return;
    std::weak_ptr<MeetingDetector> weak = weak_from_this();
    auto reservation = options_.metadataCoordinator->reserve(metadataOwner_, metadataDeferredUntil_, [weak] {
        if (auto self = weak.lock()) self->dispatchApplicationMetadata();
    });
    // The refresh stays pending, and the callback given to the coordinator tries again later.
    if (!reservation) return;
    metadataFlights_.insert(reservation->id);
    // Cleared once a worker is reserved, so a refresh requested during the resolve is seen as new
    // work. The force flag moves to this flight, and the counters are captured for the check on
    // its return.
    metadataPending_ = false;
    const bool force = std::exchange(metadataForceRefresh_, false);
    const std::uint64_t revision = metadataRevision_;
    const std::uint64_t generation = metadataGeneration_;

    MeetingApplicationReader target = options_.foregroundApplication ? options_.foregroundApplication() : nullptr;
    MeetingApplicationReader current = applicationMetadata_;
    std::optional<RecordingContext> capturedContext;
    MeetingApplicationReader context;
    // A copy of the context travels with the request, so a later termination can be matched to
    // this very recording and not to one begun since.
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
    // The worker's queue handles captured copies alone. The detector is locked only after posting
    // back to the main executor, so its state is not touched from the worker.
    worker->queue().post([weak, main, worker, reservation = *reservation, target, current, context, capturedContext,
                          generation, revision, force, coordinator = options_.metadataCoordinator] {
        auto result = worker->resolve(
            target, current, context, reservation.occupied,
            [weak, main, current, capturedContext](MeetingApplicationMetadataWorker::TerminatedTargets flags) {
                // Termination is posted apart from the result and does not depend on the
                // generation, so it takes effect even if the result turns out to be outdated.
                boost::asio::post(main, [weak, flags, current, capturedContext] {
                    if (auto self = weak.lock()) self->applyMetadataTermination(flags.rawValue, current, capturedContext);
                });
            });
        boost::asio::post(main, [weak, result = std::move(result), reservation, generation, revision, force,
                                 coordinator, target] {
            auto self = weak.lock();
            if (!self) {
                // The reservation has to be given back even when the detector is gone, since the
                // coordinator lives on independently.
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
    // By the time this runs another recording or application may have taken over, so token and
    // reader are compared with those captured at dispatch.
    if ((bits & TT::context) && recordingContext_ && capturedContext &&
        recordingContext_->token == capturedContext->token &&
        recordingContext_->metadata == capturedContext->metadata) {
        recordingContext_->isCurrent = false;
    }
    if ((bits & TT::current) && applicationMetadata_ == currentReader) letGoOfApplication();
}

void MeetingDetector::letGoOfApplication() {
    // The observation stops first, so that no reading of the ended application reaches the
    // evaluation below.
    stopMicrophoneObservation();
    application_.reset();
    applicationMetadata_.reset();
    provider_.reset();
    applicationIsForeground_ = false;
    retainingForQuiet_ = false;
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
    // An outdated result is dropped; all it leaves behind is its force, handed to a refresh still
    // waiting.
    if (generation != metadataGeneration_ || revision != metadataRevision_) {
        if (metadataPending_) metadataForceRefresh_ = metadataForceRefresh_ || force;
    } else if (auto* deferred = std::get_if<MeetingApplicationMetadataWorker::Deferred>(&result)) {
        // The worker could not answer yet. The refresh becomes pending again with the flights it
        // has to wait for, which dispatchApplicationMetadata passes to the next reservation.
        publishedMetadataGeneration_.reset();
        metadataPending_ = true;
        metadataDeferredUntil_ = deferred->flights;
        metadataForceRefresh_ = metadataForceRefresh_ || force;
    } else {
        // Published before the signals are observed, because the evaluation in there already asks
        // whether the metadata is current.
        publishedMetadataGeneration_ = generation;
        const auto& value = std::get<MeetingApplicationMetadataWorker::Value>(result);
        MeetingDetectionUUID waiterId = MeetingDetectionUUID::random();
        Completion waiter;
        for (auto it = metadataCompletions_.begin(); it != metadataCompletions_.end();) {
            if (it->second.first <= revision) {
                waiterId = it->first;
                waiter = std::move(it->second.second);
                it = metadataCompletions_.erase(it);
            } else {
                ++it;
            }
        }
        observeQuietSignals(value.application, target, force, waiterId, std::move(waiter));
    }
    // Queues waiting work before this reservation is given back. An outdated or deferred result
    // passes through here as well.
    dispatchApplicationMetadata();
    coordinator->finish(reservation);
}

void MeetingDetector::observeQuietSignals(std::optional<MeetingDetectionApplication> candidate,
                                          MeetingApplicationReader metadata, bool force, MeetingDetectionUUID id,
                                          Completion completion) {
    // Restored on each way out, so a pass nested in another one does not clear the outer pass's
    // flag.
    const bool savedRefreshing = refreshingActivity_;
    if (force) refreshingActivity_ = true;
    std::optional<MeetingDetectionApplication> meetingApp;
    // An application the catalogue does not recognise leaves meetingApp empty and can at most
    // cause retention.
    if (candidate && detectedMeetingProvider(candidate->bundleIdentifier)) meetingApp = candidate;
    if (recordingContext_ && meetingApp && meetingApp->bundleIdentifier == recordingContext_->application.bundleIdentifier &&
        meetingApplicationIdentity(meetingApp) != meetingApplicationIdentity(recordingContext_->application)) {
        recordingContext_->isCurrent = false;  // relaunched
    }

    // Retention: an ordinary application in front of a followed meeting
    // application asks the core whether the meeting still needs quiet.
    const bool wasRetaining = retainingForQuiet_;
    const bool armed = snoozesReady_ && scope_ && sessionActive_ && screenAwake_ && systemAwake_;
    std::optional<MeetingDetectionApplication> subject;
    // Retention is out of the question here, so the subject is the recognised meeting application
    // in front or nothing. An empty subject means the followed application is let go below.
    if (!candidate || candidate->bundleIdentifier == loginWindowIdentifier ||
        candidate->bundleIdentifier == screenSaverIdentifier || !armed || !application_ || meetingApp) {
        retainingForQuiet_ = false;
        subject = meetingApp;
        applicationIsForeground_ = meetingApp.has_value();
    } else {
        // Take a text editor in front of a followed meeting application: if the core says quiet is
        // still needed, the meeting stays the subject but not the foreground. If not, the subject
        // is empty, because meetingApp is empty in this branch.
        retainingForQuiet_ =
            sendBoolRequest(JSON{{"kind", "needs_quiet"}, {"identity", meetingApplicationIdentity(application_)}});
        subject = retainingForQuiet_ ? application_ : meetingApp;
        applicationIsForeground_ = false;
    }

    const bool unchanged = subject == application_;
    // Switching stops the old observation before the new subject is set, so readings of one
    // application are not credited to another.
    if (!unchanged) {
        stopMicrophoneObservation();
        application_ = subject;
    }
    // While retaining, the reader passed in belongs to the application in front, so the one of the
    // followed application is kept.
    if (!retainingForQuiet_) applicationMetadata_ = application_ ? metadata : nullptr;
    provider_ = application_ ? detectedMeetingProvider(application_->bundleIdentifier) : std::nullopt;

    if (!application_) {
        evaluate(false, force);
        if (completion) completion(false);
        refreshingActivity_ = savedRefreshing;
        return;
    }
    if (!isObservingMicrophone_ && options_.microphone) {
        isObservingMicrophone_ = true;
        // The new generation and the monitor's current revisions form the baseline: callbacks of
        // earlier observations are ignored, and breaks in continuity from before this point do not
        // count.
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
    // An unforced pass with unchanged retention needs no new reading, and without a monitor none
    // can be had, so the completion succeeds at once. A change in retention falls through to a
    // microphone refresh.
    if ((!force && wasRetaining == retainingForQuiet_) || !options_.microphone) {
        evaluate(false, false);
        if (completion) completion(true);
        refreshingActivity_ = savedRefreshing;
        return;
    }
    // If the same application is still in front, the evaluation is left to the microphone refresh;
    // otherwise the core hears of the change without waiting for it.
    if (!(unchanged && applicationIsForeground_)) evaluate(false, false);
    // Stored before the refresh starts, so the completion is found however soon the answer comes.
    if (completion) refreshCompletions_[id] = std::move(completion);
    // One microphone refresh runs per observation. A later caller does not start another; its
    // completion is answered together with the first.
    if (refreshGeneration_ != observationGeneration_) {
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
    // Only a known false ends the recording context; an unknown reading compares unequal to false
    // and leaves it current.
    if (value == false && recordingContext_ && application_ && recordingContext_->application == *application_) {
        recordingContext_->isCurrent = false;
    }
    bool outputChanged = false;
    if (options_.microphone) {
        // A break in the output is told to the core separately and forces the request below, as
        // the observation itself may look the same as before.
        if (options_.microphone->outputContinuityRevision() != observedOutputRevision_) {
            observedOutputRevision_ = options_.microphone->outputContinuityRevision();
            (void)sendBoolRequest(JSON{{"kind", "interrupt_quiet"}});
            outputChanged = true;
        }
        if (options_.microphone->continuityRevision() != observedContinuityRevision_) {
            observedContinuityRevision_ = options_.microphone->continuityRevision();
            // If the microphone was active both before and after the break, the two observations
            // would be equal and the break would go unnoticed; sending unknown in between makes it
            // visible. The step is skipped while a prompt is up or a record task runs, so as not
            // to disturb them.
            if (!presentation_ && !recordTaskRunning_) {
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
    // An answer to a refresh that was stopped or replaced is ignored; stopMicrophoneObservation
    // has already answered its completions.
    if (!refreshGeneration_ || *refreshGeneration_ != generation) return;
    refreshGeneration_.reset();
    auto completions = std::exchange(refreshCompletions_, {});
    if (generation != observationGeneration_ || !isObservingMicrophone_) {
        for (auto& [id, completion] : completions) completion(false);
        return;
    }
    const bool saved = refreshingActivity_;
    // Keeps evaluate from starting another metadata refresh when detection becomes available with
    // the microphone active, which would lead back here.
    refreshingActivity_ = true;
    handleMicrophoneActivity(value);
    // A forced refresh asks the core even if the reading changed nothing.
    evaluate(false, forceRequest);
    refreshingActivity_ = saved;
    // Called last, so a waiting confirmation sees the new reading and the core's answer to it.
    for (auto& [id, completion] : completions) completion(true);
}

void MeetingDetector::stopMicrophoneObservation() {
    // Raised first, so callbacks still on their way no longer match. Clearing refreshGeneration_
    // lets the next observation start its own refresh.
    ++observationGeneration_;
    refreshGeneration_.reset();
    auto completions = std::exchange(refreshCompletions_, {});
    for (auto& [id, completion] : completions) completion(false);
    if (isObservingMicrophone_ && options_.microphone) options_.microphone->stop();
    isObservingMicrophone_ = false;
    // Reset to unknown, not to false: without an observation there is no evidence that the
    // microphone is idle.
    microphoneActive_.reset();
    outputActive_.reset();
}

}  // namespace norvalis::app
