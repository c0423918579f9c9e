// The consent start: admission fences, the required-update confirmation, the
// countdown through the capture service with its presenter and transition
// callbacks, the overlay's consent actions and the workspace observers that
// withdraw a pending countdown.

#include "capture_consent_start.hpp"

#include <variant>

#include "norvalis/app/capture_service/capture_consent_controls.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app::control_bridge {
namespace {

using Self = NorvalisCaptureConsentStart;
using Phase = core_bridge::velmora_norvalis_core_bridge::ConsentCountdownSnapshot::Phase;

// What the lock screen reads as when the session is locked.
constexpr std::string_view kLockScreenIdentity = "com.apple.loginwindow";

// Forwards each call to the capture service through `isolated`, the consent calls by way of the
// service's `consent` face. The shared pointer keeps the service alive as long as this adapter.
class RealConsentCaptureService final : public NorvalisConsentCaptureService {
public:
    explicit RealConsentCaptureService(std::shared_ptr<capture_service::CaptureService> service)
        : service_(std::move(service)) {}

    runtime::Async<capture_service::CaptureService::ConsentResult<capture_state::CaptureSnapshot>> beginConsentStart(
        capture_state::CaptureStartContext context, bool companionStart, bool allowsPartialAudioSources,
        capture_service::CaptureService::TransitionPresenter presentTransition, std::uint64_t seconds,
        capture_service::CaptureService::ConsentPresenter presentConsent) override {
        auto beginning = service_->isolated(onFace(&capture_service::CaptureService::consent,
                                                   &capture_service::CaptureConsentControls::beginConsentStart),
                                            std::move(context), companionStart, allowsPartialAudioSources,
                                            std::move(presentTransition), seconds, std::move(presentConsent));
        co_return co_await std::move(beginning);
    }
    runtime::Async<void> confirmConsent(std::uint64_t attemptID) override {
        auto confirming = service_->isolated(
            onFace(&capture_service::CaptureService::consent, &capture_service::CaptureConsentControls::confirmConsent),
            attemptID);
        co_await std::move(confirming);
    }
    runtime::Async<capture_state::CaptureSnapshot> cancelConsent(std::uint64_t attemptID, bool userInitiated) override {
        auto cancelling = service_->isolated(
            onFace(&capture_service::CaptureService::consent, &capture_service::CaptureConsentControls::cancelConsent),
            attemptID, userInitiated);
        co_return co_await std::move(cancelling);
    }
    runtime::Async<void> cancelPendingConsentStart() override {
        auto cancelling =
            service_->isolated(onFace(&capture_service::CaptureService::consent,
                                      &capture_service::CaptureConsentControls::cancelPendingConsentStart));
        co_await std::move(cancelling);
    }
    runtime::Async<capture_state::CaptureSnapshot> snapshot() override {
        auto reading = service_->isolated(&capture_service::CaptureService::snapshot);
        co_return co_await std::move(reading);
    }

private:
    std::shared_ptr<capture_service::CaptureService> service_;
};

runtime::Async<std::uint64_t> consentStartHeadlessSeconds(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    auto reading = runtime->isolated(&headless::VelmoraNorvalisHeadlessRuntime::consentCountdownSeconds);
    const std::int64_t seconds = co_await std::move(reading);
    // A negative setting counts as no countdown. Cast directly, -1 would become
    // 18446744073709551615 seconds.
    co_return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// For the workspace observers: once the consent start is gone there is nothing to withdraw, and
// the task ends quietly.
runtime::Async<void> consentStartWithdraw(std::weak_ptr<Self> weak) {
    auto self = weak.lock();
    if (!self) co_return;
    auto cancelling = self->collaborators().service->cancelPendingConsentStart();
    co_await std::move(cancelling);
}

// For `deactivate`: the strong reference lets the withdrawal reach the service even if the caller
// drops the consent start right afterwards.
runtime::Async<void> consentStartWithdrawHeld(std::shared_ptr<Self> self) {
    auto cancelling = self->collaborators().service->cancelPendingConsentStart();
    co_await std::move(cancelling);
}

runtime::Async<void> consentStartConfirm(std::shared_ptr<Self> self, std::uint64_t attemptID) {
    auto confirming = self->collaborators().service->confirmConsent(attemptID);
    co_await std::move(confirming);
}

runtime::Async<void> consentStartCancelTask(std::weak_ptr<Self> weak, std::uint64_t attemptID) {
    // `runCancel` takes no reference of its own, so this one must last until it has finished; it
    // reads the collaborators again after each wait.
    auto self = weak.lock();
    if (!self) co_return;
    auto cancelling = self->runCancel(attemptID);
    co_await std::move(cancelling);
}

// Answers false, meaning not presented, when the consent start is gone. Otherwise `self` keeps it
// alive while `presentOnMain` waits for the descriptor check.
runtime::Async<bool> consentStartPresentTask(std::weak_ptr<Self> weak, std::uint64_t generation,
                                             std::function<bool()> promptIsCurrent,
                                             capture_state::CaptureSnapshot snapshot) {
    auto self = weak.lock();
    if (!self) co_return false;
    auto presenting = self->presentOnMain(generation, std::move(promptIsCurrent), std::move(snapshot));
    co_return co_await std::move(presenting);
}

runtime::Async<void> consentStartTransitionTask(std::weak_ptr<Self> weak, capture_state::CaptureSnapshot snapshot) {
    if (auto self = weak.lock()) self->recordTransition(snapshot);
    co_return;
}

// The capture service calls these from its own actor; the work is the main
// executor's.
runtime::Async<bool> consentStartPresenter(std::weak_ptr<Self> weak, boost::asio::any_io_executor main,
                                           std::uint64_t generation, std::function<bool()> promptIsCurrent,
                                           capture_state::CaptureSnapshot snapshot) {
    // The service's coroutine waits here for the main executor's answer, so the service learns
    // whether the prompt really was shown.
    auto task = runtime::spawn(
        main, consentStartPresentTask(std::move(weak), generation, std::move(promptIsCurrent), std::move(snapshot)));
    co_return co_await task.value();
}

runtime::Async<void> consentStartTransition(std::weak_ptr<Self> weak, boost::asio::any_io_executor main,
                                            capture_state::CaptureSnapshot snapshot) {
    auto task = runtime::spawn(main, consentStartTransitionTask(std::move(weak), std::move(snapshot)));
    co_await task.value();
}

// No frontmost application, or one whose snapshot is not the running alternative, reads as not
// locked.
bool consentStartShowsLockScreen(ports::Workspace& workspace) {
    const auto front = workspace.frontmostApplication();
    if (!front) return false;
    const auto snapshot = front->snapshot();
    const auto* running = std::get_if<ports::MeetingApplicationRunning>(&snapshot);
    return running && running->application.bundleIdentifier == kLockScreenIdentity;
}

}  // namespace

std::shared_ptr<NorvalisConsentCaptureService> consentCaptureService(
    std::shared_ptr<capture_service::CaptureService> service) {
    return std::make_shared<RealConsentCaptureService>(std::move(service));
}

std::function<runtime::Async<std::uint64_t>()> headlessConsentCountdownSeconds(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    // The returned function shares ownership of the runtime and reads the seconds anew on each
    // call, so a changed setting applies to the next start.
    return [runtime] { return consentStartHeadlessSeconds(runtime); };
}

// The parts of a snapshot whose change `presentOnMain` treats as a transition; a difference
// anywhere else only refreshes the prompt. For example, attempt 7 going from awaitingPresentation
// to ready turns `canCapture` from false to true and so counts as a transition. Without a
// countdown the attempt and `canCapture` keep their defaults.
Self::PresentationIdentity Self::PresentationIdentity::of(const capture_state::CaptureSnapshot& snapshot) {
    PresentationIdentity identity;
    if (snapshot.consentCountdown) {
        identity.attemptID = snapshot.consentCountdown->attemptID;
        identity.canCapture = snapshot.consentCountdown->phase == Phase::ready;
    }
    identity.status = snapshot.status;
    identity.sessionID = snapshot.sessionID;
    return identity;
}

// Instances must be owned by a shared_ptr: the observers, `start` and the overlay actions use
// `weak_from_this` or `shared_from_this`, and the latter throws std::bad_weak_ptr on an object
// that no shared_ptr owns.
std::shared_ptr<Self> Self::make(Collaborators collaborators) {
    return std::make_shared<Self>(Private{}, std::move(collaborators));
}

Self::NorvalisCaptureConsentStart(Private, Collaborators collaborators) : c_(std::move(collaborators)) {}

// Adds exactly one token to `into`, which `activate` relies on. The callback holds the consent
// start and the workspace weakly, so a registered observer keeps neither of them alive.
void Self::watch(ports::WorkspaceNotification name, bool lockOnly, std::vector<ports::Workspace::Token>& into) {
    const std::weak_ptr<Self> weak = weak_from_this();
    const std::weak_ptr<ports::Workspace> workspace = c_.workspace;
    const auto main = c_.main;
    into.push_back(c_.workspace->addObserver(name, main, [weak, workspace, main, lockOnly] {
        // Applications are activated all the time, so a lock-only observer looks at what is in
        // front when the notification arrives and lets only the lock screen withdraw the
        // countdown.
        if (lockOnly) {
            auto desktop = workspace.lock();
            if (!desktop || !consentStartShowsLockScreen(*desktop)) return;
        }
        runtime::spawnDetached(main, consentStartWithdraw(weak));
    }));
}

void Self::activate() {
    // A second call while observers are installed does nothing, so none is registered twice.
    // Without a workspace nothing is observed.
    if (!lifecycleObservers_.empty() || !c_.workspace) return;
    watch(ports::WorkspaceNotification::systemWillSleep, false, lifecycleObservers_);
    watch(ports::WorkspaceNotification::sessionDidResignActive, false, lifecycleObservers_);
    // Replaces an earlier lock observer without removing it, as the
    // lifecycle list alone says whether observers are installed.
    std::vector<ports::Workspace::Token> lock;
    watch(ports::WorkspaceNotification::applicationDidActivate, true, lock);
    lockObserver_ = lock.front();
}

// Removes the observers, then withdraws a pending countdown, even when there is no workspace. Not
// to be called from the destructor, where `shared_from_this` would throw.
void Self::deactivate() {
    if (c_.workspace) {
        for (const auto token : lifecycleObservers_) c_.workspace->removeObserver(token);
        if (lockObserver_) c_.workspace->removeObserver(*lockObserver_);
    }
    // The emptied list is what lets a later `activate` install the observers again.
    lifecycleObservers_.clear();
    lockObserver_.reset();
    runtime::spawnDetached(c_.main, consentStartWithdrawHeld(shared_from_this()));
}

void Self::recordTransition(const capture_state::CaptureSnapshot& snapshot) {
    // Stored before the host is told, so that the next `presentOnMain` compares against the
    // snapshot the host was last given as a transition.
    consentPresentationIdentity_ = PresentationIdentity::of(snapshot);
    if (c_.host.presentTransition) c_.host.presentTransition(snapshot);
}

// Passes the fences, runs the countdown through the service and records the snapshot it ends with,
// on success and on failure alike. Every fence is checked again after a wait, because a stop or a
// hand-off can happen while this coroutine is suspended.
runtime::Async<Self::Outcome> Self::start(capture_state::CaptureStartContext context, StartOptions options,
                                          std::function<bool()> promptIsCurrent) {
    // Keeps the object, and with it the `host` reference into `c_`, valid across the waits below.
    const auto self = shared_from_this();
    const Host& host = c_.host;
    // Read before the first wait, so that a later difference reveals a stop in between. If it is 4
    // here and 5 after the update confirmation, the start ends as cancelled.
    const std::uint64_t generation = host.stopGeneration();
    auto owning = host.ownsDescriptor();
    bool owned = co_await std::move(owning);
    if (!owned || host.stopGeneration() != generation || !host.allowsStart())
        co_return std::unexpected(
            Failure{control_transport::ControlError{"capture start is unavailable during update handoff"}});
    if (options.confirmsRequiredUpdate) {
        auto confirming = host.confirmRequiredUpdate();
        if (!co_await std::move(confirming))
            co_return std::unexpected(Failure{core_bridge::NorvalisRequiredUpdatePolicy::StartCancelled{}});
        // The confirmation can stay open for a long time, so ownership and permission to start are
        // asked again. A changed generation is left to the next check, which answers with its own
        // text.
        auto owningAgain = host.ownsDescriptor();
        owned = co_await std::move(owningAgain);
        if (!owned || !host.allowsStart())
            co_return std::unexpected(
                Failure{control_transport::ControlError{"recording update required or warning cancelled"}});
    }
    // Also covers starts that needed no confirmation. A stop that comes later, while the seconds
    // are read or the countdown runs, is noticed by `presentOnMain`, which receives the same
    // generation.
    if (host.stopGeneration() != generation || runtime::isCancelled())
        co_return std::unexpected(Failure{control_transport::ControlError{"recording start cancelled"}});

    // Taken before the countdown, since something else may be in front by the time recording
    // begins and `didStart` is told.
    const std::optional<std::string> initiator = host.frontmostVexil ? host.frontmostVexil() : std::nullopt;
    std::uint64_t seconds = 0;
    if (c_.countdownSeconds) {
        auto reading = c_.countdownSeconds();
        seconds = co_await std::move(reading);
    }
    // The service may hold these callbacks for the whole countdown, so they keep only a weak
    // reference. The executor is copied, so they need not touch this object off the main executor.
    const std::weak_ptr<Self> weak = self;
    const auto main = c_.main;
    capture_service::CaptureService::TransitionPresenter transition = [weak,
                                                                       main](capture_state::CaptureSnapshot snapshot) {
        return consentStartTransition(weak, main, std::move(snapshot));
    };
    capture_service::CaptureService::ConsentPresenter presenter =
        [weak, main, generation, promptIsCurrent](capture_state::CaptureSnapshot snapshot) {
            return consentStartPresenter(weak, main, generation, promptIsCurrent, std::move(snapshot));
        };
    auto beginning =
        c_.service->beginConsentStart(std::move(context), options.companionStart, options.allowsPartialAudioSources,
                                      std::move(transition), seconds, std::move(presenter));
    auto outcome = co_await std::move(beginning);
    if (outcome) {
        // The service can succeed without recording; then `didStart` is not called, but the
        // snapshot is still recorded.
        if (outcome->status == recording_contract::RecordingNativeStatus::recording && host.didStart)
            host.didStart(initiator);
        recordTransition(*outcome);
        co_return *outcome;
    }
    // A failure carries no snapshot, so the service is asked for its present state. Without this
    // the host would go on showing the last countdown state it was given.
    auto reading = c_.service->snapshot();
    const capture_state::CaptureSnapshot current = co_await std::move(reading);
    recordTransition(current);
    co_return std::unexpected(Failure{outcome.error()});
}

runtime::Async<bool> Self::presentOnMain(std::uint64_t generation, std::function<bool()> promptIsCurrent,
                                         capture_state::CaptureSnapshot snapshot) {
    const Host& host = c_.host;
    auto owning = host.ownsDescriptor();
    const bool owned = co_await std::move(owning);
    // Nothing below suspends, so what is checked here is not overtaken by other work on the main
    // executor before the prompt is presented.
    if (!owned || host.stopGeneration() != generation || !host.allowsStart()) co_return false;
    if (promptIsCurrent && !promptIsCurrent()) co_return false;
    const bool awaitingPresentation =
        snapshot.consentCountdown && snapshot.consentCountdown->phase == Phase::awaitingPresentation;
    // Only the first presentation may find no reminder on screen, as it is the one that brings it
    // up. In any later phase a missing reminder means the user no longer sees the prompt, and the
    // answer is false.
    if (!awaitingPresentation && !host.reminderIsVisible()) co_return false;
    // With another attempt recorded before, attempt 7 first arrives as a transition, a repeat with
    // the same identity goes to `presentConsent`, and the change to ready is a transition again.
    if (consentPresentationIdentity_ != PresentationIdentity::of(snapshot)) {
        recordTransition(snapshot);
    } else if (host.presentConsent) {
        host.presentConsent(snapshot);
    }
    // Asked after presenting, so the service gets what is on screen now and not merely that the
    // host was called.
    co_return host.reminderIsVisible();
}

// True means the action was a consent action and its task was started, not that it has finished;
// false leaves the action to the caller. A cancel is dropped if the consent start goes away first,
// while a confirm keeps it alive.
bool Self::handleOverlayAction(const overlay_presenting::RecordingOverlayAction& action) {
    if (const auto* cancel = std::get_if<overlay_presenting::RecordingOverlayAction::CancelConsent>(&action.value)) {
        runtime::spawnDetached(c_.main, consentStartCancelTask(weak_from_this(), cancel->attemptID));
        return true;
    }
    if (const auto* confirm = std::get_if<overlay_presenting::RecordingOverlayAction::ConfirmConsent>(&action.value)) {
        runtime::spawnDetached(c_.main, consentStartConfirm(shared_from_this(), confirm->attemptID));
        return true;
    }
    return false;
}

runtime::Async<void> Self::runCancel(std::uint64_t attemptID) {
    auto reading = c_.service->snapshot();
    // Read before cancelling, because the snapshot afterwards may no longer name the session that
    // the saved confirmation is for.
    const capture_state::CaptureSnapshot before = co_await std::move(reading);
    auto cancelling = c_.service->cancelConsent(attemptID, true);
    const capture_state::CaptureSnapshot after = co_await std::move(cancelling);
    std::optional<overlay_presenting::RecordingOverlayState> saved;
    if (before.sessionID)
        saved = overlay_presenting::RecordingOverlayState::savedConfirmation(after, *before.sessionID);
    // The host is told even when there was no session; `saved` is then empty.
    if (c_.host.didCancel) {
        auto telling = c_.host.didCancel(after, saved);
        co_await std::move(telling);
    }
}

}  // namespace norvalis::app::control_bridge
