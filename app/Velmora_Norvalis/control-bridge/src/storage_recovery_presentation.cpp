// The storage-recovery alert: the core's pending local storage reset shown
// when the screen is free, the user's decision forwarded to the capture
// service, the settings store closed around the reset and reopened when the
// reset does not happen, and the restart on the fresh store after a
// completed reset. Two tasks at most, both on the main executor, each
// holding the bridge weakly and re-checking it after every await.

#include "norvalis/app/capture_control_bridge.hpp"
#include "norvalis/app/headless_runtime.hpp"
#include "norvalis/app/notification_coordinator.hpp"

namespace norvalis::app {

namespace {

using Bridge = NorvalisCaptureControlBridge;
using Snapshot = NorvalisStorageRecoverySnapshot;

constexpr std::uint32_t kindAwaitingDecision = 2;
constexpr std::uint32_t kindDismissed = 3;
constexpr std::uint32_t kindResetRunning = 4;
constexpr std::uint32_t kindResetComplete = 5;
constexpr std::uint32_t scopeCachedDataOnly = 1;
constexpr std::uint32_t interruptionEarlierReset = 3;

// Clears the task's slot on every way out, while the slot still holds it.
struct StorageTaskSlotRelease {
    // Held weakly, so a task waiting on the core does not keep the bridge alive. When the bridge
    // is already gone the slot went with it and there is nothing to release.
    std::weak_ptr<Bridge> bridge;
    std::function<void(Bridge&)> release;
    ~StorageTaskSlotRelease() {
        if (auto held = bridge.lock()) release(*held);
    }
};

// The observer is taken by value, so the callable lives in this coroutine's frame while its own
// coroutine runs. An empty observer finishes at once, which lets callers pass an unset hook
// without testing it.
rt::Async<void> runObserver(Bridge::AsyncObserver observer) {
    if (!observer) co_return;
    auto running = observer();
    co_await std::move(running);
}

}  // namespace

bool Bridge::isPermissionFlowActive() const {
    return permissionSetupTask_.has_value() || permissionSettingsLaunchesInFlight_ > 0 || permissionsWindowIsOpen();
}

// A coordinator that has gone away counts as no prompt on screen.
bool Bridge::notificationPromptRendered() const {
    const auto coordinator = notificationCoordinator_.lock();
    return coordinator && coordinator->renderedID().has_value();
}

// What keeps the alert off the screen, and a reset from starting.
bool Bridge::storageRecoveryScreenTaken() const {
    // Without a presenter nobody can be asked about modal windows, so that part reads as free and
    // the other conditions decide.
    const bool modal = storageRecoveryPresenter_ && storageRecoveryPresenter_->applicationHasModalWindow();
    return modal || isPermissionFlowActive() || notificationPromptRendered() || updateHandoffAdmissionInFlight_ ||
           updateHandoffClaimOwner_.has_value() || bootstrapRecoveryClaimOwner_.has_value();
}

// Called with a capture snapshot; one observation runs at a time, and calls made while its slot is
// filled are dropped, not queued.
void Bridge::startStorageRecoveryObservation(const CaptureSnapshot& snapshot) {
    if (!isRunning() || storageRecoveryObservationTask_) return;
    // Computed now and handed to the core with the question. Because the answer arrives after an
    // await, presentStorageRecovery tests the screen again before it shows anything.
    const bool busy = storageRecoveryScreenTaken() || snapshot.consentCountdown.has_value() ||
                      snapshot.clientPolicy.hasRequiredUpdate() || snapshot.clientPolicy.blocksStart;
    // Both kinds of task draw from this one counter, so a generation number identifies a single
    // task whichever slot it sits in.
    const std::uint64_t generation = ++storageRecoveryTaskGeneration_;
    storageRecoveryObservationTask_ = StorageRecoveryTask{
        generation, rt::spawnDetached(environment_.main, runStorageRecoveryObservation(weak_from_this(), busy, generation))};
}

// The flag picks the slot: true for the reset action, false for the observation. The generation
// must match as well: if task 5 ends late while the slot already holds task 6, the slot stays
// filled and task 6 keeps its place.
void Bridge::endStorageRecoveryTask(bool reset, std::uint64_t generation) {
    auto& slot = reset ? storageRecoveryActionTask_ : storageRecoveryObservationTask_;
    if (slot && slot->generation == generation) slot.reset();
}

// Both halves belong together: the coordinator was told that an external prompt is visible when
// the alert went up, and it has to be told again when the alert goes down. Either one may be
// absent.
void Bridge::hideStorageRecoveryAlert() {
    if (storageRecoveryPresenter_) storageRecoveryPresenter_->tearDownAlert();
    if (auto coordinator = notificationCoordinator_.lock()) coordinator->setExternalPromptVisible(false);
}

void Bridge::presentStorageRecovery(const Snapshot& snapshot) {
    const auto& presenter = storageRecoveryPresenter_;
    // A reset of another episode is under way: its alert is not replaced.
    if (storageRecoveryActionTask_ && (!presenter || presenter->token() != snapshot.token)) {
        hideStorageRecoveryAlert();
        return;
    }
    // The next observation tries again.
    if (storageRecoveryScreenTaken()) return;
    // Without an alert to show nothing takes the screen.
    if (!presenter) return;
    // The coordinator hears of the alert before it is presented, after the last early return, so
    // the flag is not left raised by a call that shows nothing.
    if (auto coordinator = notificationCoordinator_.lock()) coordinator->setExternalPromptVisible(true);
    std::weak_ptr<Bridge> weak = weak_from_this();
    // The two flags are plain comparisons: scope 1 passes false and any other scope true, while
    // interruption 3 passes true and any other value false. An unfamiliar scope is therefore
    // treated as more than cached data.
    presenter->present(snapshot.token, snapshot.scope != scopeCachedDataOnly,
                       snapshot.interruption == interruptionEarlierReset, [weak](std::uint64_t token, bool reset) {
                           // The weak capture makes a decision that arrives after the bridge is
                           // gone a no-op.
                           if (auto bridge = weak.lock()) bridge->handleStorageRecoveryDecision(token, reset);
                       });
}

// Accepting a reset fills the action slot and leaves the alert up, since the reset task may still
// have a failure to show on it. Putting it off records the token and tells the core in a separate
// task.
void Bridge::handleStorageRecoveryDecision(std::uint64_t token, bool reset) {
    if (stopped_) return;
    if (reset) {
        // A second press while a reset is under way is ignored; the slot stays filled until the
        // whole reset task has ended, restart included.
        if (storageRecoveryActionTask_) return;
        const std::uint64_t generation = ++storageRecoveryTaskGeneration_;
        storageRecoveryActionTask_ = StorageRecoveryTask{
            generation, rt::spawnDetached(environment_.main, runStorageReset(weak_from_this(), token, generation))};
        return;
    }
    // The alert is already down.
    dismissedStorageRecoveryToken_ = token;
    if (auto coordinator = notificationCoordinator_.lock()) coordinator->setExternalPromptVisible(false);
    rt::spawnDetached(environment_.main, forwardStorageRecoveryDismissal(weak_from_this(), token));
}

// The order of the tests after the answer matters: a completed reset comes first, then settings
// left closed for an abandoned reset, then an episode the user already put off, and only then the
// alert itself.
rt::Async<void> Bridge::runStorageRecoveryObservation(std::weak_ptr<Bridge> weak, bool busy,
                                                      std::uint64_t generation) {
    const StorageTaskSlotRelease release{weak, [generation](Bridge& b) { b.endStorageRecoveryTask(false, generation); }};
    std::shared_ptr<NorvalisCaptureServiceAccess> service;
    AsyncObserver afterSnapshot;
    {
        // The scope ends before the first await, so only the service and the hook are held while
        // the core answers and the bridge may be destroyed meanwhile.
        auto bridge = weak.lock();
        if (!bridge || !bridge->service_) co_return;
        service = bridge->service_;
        afterSnapshot = bridge->hooks_.afterStorageRecoverySnapshot;
    }
    auto asking = service->storageRecoverySnapshot(busy);
    const auto answer = co_await std::move(asking);
    // A failed read ends quietly; the next presented snapshot asks again.
    if (!answer) co_return;
    // Two layers of optional: an empty outer one was a failed read and has returned above, an
    // empty inner one means that the core has no recovery to show.
    const std::optional<Snapshot> snapshot = *answer;
    auto observing = runObserver(afterSnapshot);
    co_await std::move(observing);

    auto bridge = weak.lock();
    if (!bridge || !bridge->isRunning()) co_return;
    if (snapshot && snapshot->kind == kindResetComplete) {
        // The strong reference is dropped before waiting; the called coroutine locks the weak one
        // for itself.
        bridge.reset();
        {
            auto step = restartAfterStorageReset(weak);
            co_await std::move(step);
        }
        co_return;
    }
    // Settings closed for a reset the core no longer runs for that token.
    if (const auto settingsToken = bridge->storageRecoverySettingsToken_;
        settingsToken && (!snapshot || (snapshot->kind != kindResetRunning && snapshot->token != *settingsToken))) {
        bridge.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        // The reference was given up for the await, so the bridge is locked and tested again
        // before the older snapshot is used further.
        bridge = weak.lock();
        if (!bridge || !bridge->isRunning()) co_return;
    }
    // The remembered token keeps the alert from returning for the same episode. If the core
    // reports it as dismissed nothing is left to do; otherwise the dismissal is sent once more. A
    // new episode has another token and passes on.
    if (snapshot && bridge->dismissedStorageRecoveryToken_ == snapshot->token) {
        if (snapshot->kind == kindDismissed) co_return;
        // The user put this episode off, yet the core still offers it.
        bridge.reset();
        {
            auto step = forwardStorageRecoveryDismissal(weak, snapshot->token);
            co_await std::move(step);
        }
        co_return;
    }
    if (!snapshot) {
        bridge->hideStorageRecoveryAlert();
        co_return;
    }
    switch (snapshot->kind) {
        case kindAwaitingDecision:
            bridge->presentStorageRecovery(*snapshot);
            break;
        // The alert is left as it stands while the reset runs; the reset task decides what becomes
        // of it.
        case kindResetRunning:
            break;
        // Reached by a dismissed episode whose token is not the remembered one, and by kinds this
        // switch does not know.
        default:
            bridge->hideStorageRecoveryAlert();
            break;
    }
}

// Yields the service only when the reset may go ahead; a null result tells runStorageReset to
// stop. Each way out has already dealt with the alert and the settings as its case needs.
rt::Async<std::shared_ptr<NorvalisCaptureServiceAccess>> Bridge::prepareStorageReset(std::weak_ptr<Bridge> weak,
                                                                                    std::uint64_t token) {
    AsyncObserver prepareSettings;
    {
        auto bridge = weak.lock();
        if (!bridge) co_return nullptr;
        // Here the strong reference is kept across the await, because the coroutine being awaited
        // belongs to the bridge itself.
        auto verifying = bridge->verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !bridge->isRunning()) {
            bridge->hideStorageRecoveryAlert();
            co_return nullptr;
        }
        prepareSettings = bridge->hooks_.prepareSettingsForStorageReset;
    }
    auto preparingSettings = runObserver(prepareSettings);
    co_await std::move(preparingSettings);
    auto bridge = weak.lock();
    if (!bridge) co_return nullptr;
    // Recorded once the hook has run: from here the settings count as closed for this token, and
    // the observation, a failed reset or a dismissal can find out that they need reopening.
    bridge->storageRecoverySettingsToken_ = token;
    // The alert stays: the bridge is going away or the reset was given up.
    if (!bridge->isRunning()) co_return nullptr;
    // The hook may have taken a while, so the user's dismissal and the screen are tested again. On
    // either, the settings are offered back before the alert goes down.
    if (bridge->dismissedStorageRecoveryToken_ == token || bridge->storageRecoveryScreenTaken()) {
        bridge.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        if (auto still = weak.lock()) still->hideStorageRecoveryAlert();
        co_return nullptr;
    }
    co_return bridge->service_;
}

// The result of the reset decides between the restart on the fresh store and the way back to the
// old state.
rt::Async<void> Bridge::runStorageReset(std::weak_ptr<Bridge> weak, std::uint64_t token, std::uint64_t generation) {
    const StorageTaskSlotRelease release{weak, [generation](Bridge& b) { b.endStorageRecoveryTask(true, generation); }};
    auto preparing = prepareStorageReset(weak, token);
    const auto service = co_await std::move(preparing);
    if (!service) co_return;
    auto resetting = service->resetStorage(token, true);
    const std::optional<std::uint32_t> status = co_await std::move(resetting);

    auto bridge = weak.lock();
    if (!bridge || !bridge->isRunning()) co_return;
    // Only a status of 0 is success. An empty optional does not equal one holding 0, so a call
    // without an answer takes the failure path too.
    if (status == std::optional<std::uint32_t>(0)) {
        bridge.reset();
        {
            auto step = restartAfterStorageReset(weak);
            co_await std::move(step);
        }
        co_return;
    }
    // Refused or failed: the settings come back before the failure shows.
    if (bridge->storageRecoverySettingsToken_ == token) {
        bridge.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        bridge = weak.lock();
        if (!bridge) co_return;
    }
    const auto& presenter = bridge->storageRecoveryPresenter_;
    // The failure appears only on the alert of the same episode: a failed reset of token 7 leaves
    // an alert for token 9 untouched.
    if (bridge->isRunning() && presenter && presenter->token() == token) presenter->presentFailure();
}

// Reached from the reset task and from an observation that finds the reset complete. It claims the
// headless runtime, marks the termination, reports and flushes, and then requests the quit.
rt::Async<void> Bridge::restartAfterStorageReset(std::weak_ptr<Bridge> weak) {
    std::shared_ptr<VelmoraNorvalisHeadlessRuntime> runtime;
    {
        auto bridge = weak.lock();
        if (!bridge || !bridge->isRunning() || bridge->updateTerminationScheduled_) co_return;
        runtime = bridge->headlessRuntime_;
    }
    // Without the headless runtime's claim there is no restart; a later
    // observation tries again.
    if (!runtime) co_return;
    auto claiming = runtime->isolated(&VelmoraNorvalisHeadlessRuntime::claimUpdateHandoff);
    const bool claimed = co_await std::move(claiming);
    runtime.reset();
    if (!claimed) co_return;

    std::shared_ptr<NorvalisCaptureServiceAccess> service;
    std::function<rt::Async<void>(double)> flush;
    {
        auto bridge = weak.lock();
        if (!bridge || !bridge->isRunning()) co_return;
        // Set before the awaits below, so a second call arriving during the reporting returns at
        // the first test.
        bridge->updateTerminationScheduled_ = true;
        if (bridge->storageRecoveryPresenter_) bridge->storageRecoveryPresenter_->tearDownAlert();
        service = bridge->service_;
        flush = bridge->environment_.flushTelemetry;
    }
    // The reset wrote encryption events: they are reported before the quit.
    if (service) {
        auto reporting = service->reportEncryptionMetrics();
        co_await std::move(reporting);
    }
    if (flush) {
        auto flushing = flush(storageResetTelemetryFlushSeconds);
        co_await std::move(flushing);
    }
    auto bridge = weak.lock();
    // A bridge stopped during the reporting or the flush makes no request of its own.
    if (!bridge || !bridge->isRunning()) co_return;
    bridge->hooks_.requestApplicationTermination();
}

rt::Async<void> Bridge::reopenSettingsIfResetAbandoned(std::weak_ptr<Bridge> weak) {
    std::shared_ptr<NorvalisCaptureServiceAccess> service;
    AsyncObserver reopen;
    {
        auto bridge = weak.lock();
        if (!bridge) co_return;
        service = bridge->service_;
        reopen = bridge->hooks_.reopenSettingsAfterStorageResetFailure;
    }
    if (service) {
        auto asking = service->sharedRuntimeRequiresStorageReset();
        // Only a definite yes keeps the store closed. A no, a missing answer or a missing service
        // all lead to the reopening.
        const std::optional<bool> required = co_await std::move(asking);
        // The store stays closed while the core still needs the reset.
        if (required == std::optional<bool>(true)) co_return;
    }
    auto reopening = runObserver(reopen);
    co_await std::move(reopening);
    // Cleared after the hook has finished, so until then other tasks still see the settings as
    // closed.
    if (auto bridge = weak.lock()) bridge->storageRecoverySettingsToken_.reset();
}

rt::Async<void> Bridge::forwardStorageRecoveryDismissal(std::weak_ptr<Bridge> weak, std::uint64_t token) {
    std::shared_ptr<NorvalisCaptureServiceAccess> service;
    {
        auto bridge = weak.lock();
        if (!bridge || !bridge->service_) co_return;
        service = bridge->service_;
    }
    auto dismissing = service->dismissStorageRecovery(token);
    const bool dismissed = co_await std::move(dismissing);
    // A refused dismissal changes nothing here; a later observation that still sees the episode
    // forwards it again.
    if (!dismissed) co_return;
    {
        auto bridge = weak.lock();
        // Settings are touched only when they were closed for this very token. With no settings
        // token, or with another episode's, the dismissal ends here.
        if (!bridge || !bridge->isRunning() || bridge->storageRecoverySettingsToken_ != token) co_return;
    }
    {
        auto step = reopenSettingsIfResetAbandoned(weak);
        co_await std::move(step);
    }
}

}  // namespace norvalis::app
