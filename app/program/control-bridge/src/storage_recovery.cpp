// The storage-recovery alert: the core's pending local storage reset shown
// when the screen is free, the user's decision forwarded to the capture
// service, the settings store closed around the reset and reopened when the
// reset does not happen, and the restart on the fresh store after a
// completed reset. Two tasks at most, both on the main executor, each
// holding the bridge weakly and re-checking it after every await.

#include "storage_recovery.hpp"

#include <cassert>

#include "descriptor_ownership.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "permission_flow.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

using Snapshot = NorvalisStorageRecoverySnapshot;
using Recovery = StorageRecovery;

// The kinds of the core's snapshot that runObservation tells apart. A kind its switch does not
// name takes the alert down.
constexpr std::uint32_t kindAwaitingDecision = 2;
constexpr std::uint32_t kindDismissed = 3;
constexpr std::uint32_t kindResetRunning = 4;
constexpr std::uint32_t kindResetComplete = 5;
// present passes true to the presenter for every scope but this one.
constexpr std::uint32_t scopeCachedDataOnly = 1;
constexpr std::uint32_t interruptionEarlierReset = 3;

// Clears the task's slot on every way out, while the slot still holds it.
struct StorageTaskSlotRelease {
    // Weak, so a task on its way out does not keep the recovery alive. If the recovery is gone,
    // there is no slot left to clear.
    WeakComponent<Recovery> recovery;
    std::function<void(Recovery&)> release;
    ~StorageTaskSlotRelease() {
        if (auto held = recovery.lock()) release(*held);
    }
};

runtime::Async<void> runObserver(ControlBridgeAsyncObserver observer) {
    // Hooks may be left empty, and then this ends at once. The observer is taken by value, so it
    // stays in this frame while the coroutine it started runs.
    if (!observer) co_return;
    auto running = observer();
    co_await std::move(running);
}

}  // namespace

StorageRecovery::StorageRecovery(const BridgeBasis& basis, DescriptorOwnership& descriptor, PermissionFlow& permissions,
                                 SettingsHold& settings, const HandoffHolds& handoff, UpdateHandoff& updateHandoff,
                                 const DetectionLinks& links,
                                 std::shared_ptr<NorvalisStorageRecoveryPresenting> presenter)
    : basis_(basis),
      descriptor_(descriptor),
      permissions_(permissions),
      links_(links),
      handoff_(handoff),
      updateHandoff_(updateHandoff),
      presenter_(std::move(presenter)),
      settingsToken_(settings.storageRecoveryToken) {}

void StorageRecovery::stop() {
    assert(onMainExecutor());
    hideAlert();
    // Cancels and empties both slots. When a cancelled task later releases its slot, endTask finds
    // it empty and does nothing.
    for (auto* slot : {&observationTask_, &actionTask_}) {
        if (*slot) (*slot)->task.cancel();
        slot->reset();
    }
}

bool StorageRecovery::notificationPromptRendered() const {
    const auto coordinator = links_.notificationCoordinator();
    // Without a coordinator no prompt can be on screen, so this answers false.
    return coordinator && coordinator->renderedID().has_value();
}

// What keeps the alert off the screen, and a reset from starting.
bool StorageRecovery::screenTaken() const {
    const bool modal = presenter_ && presenter_->applicationHasModalWindow();
    return modal || permissions_.isActive() || notificationPromptRendered() || handoff_.holdsCapture();
}

void StorageRecovery::startObservation(const capture_state::CaptureSnapshot& snapshot) {
    assert(onMainExecutor());
    // One observation at a time: a snapshot that comes while one runs starts nothing, and the next
    // one after it has ended will.
    if (!basis_.isRunning() || observationTask_) return;
    // Worked out now, because the task is not given the snapshot. The core receives it along with
    // the request in runObservation.
    const bool busy = screenTaken() || snapshot.consentCountdown.has_value() ||
                      snapshot.clientPolicy.hasRequiredUpdate() || snapshot.clientPolicy.blocksStart;
    // Both kinds of task draw from this one counter, and the number is stored in the slot as well
    // as in the task.
    const std::uint64_t generation = ++taskGeneration_;
    observationTask_ =
        Task{generation, runtime::spawnDetached(basis_.environment.main, runObservation(weakSelf(), busy, generation))};
}

void StorageRecovery::endTask(bool reset, std::uint64_t generation) {
    auto& slot = reset ? actionTask_ : observationTask_;
    // Only the task that owns the slot may clear it. If task 4 ends after the slot has passed to
    // task 5, the numbers differ and task 5 stays registered.
    if (slot && slot->generation == generation) slot.reset();
}

void StorageRecovery::hideAlert() {
    // The alert comes down before the coordinator is told that the screen is free, so a prompt is
    // not let in while it is still up.
    if (presenter_) presenter_->tearDownAlert();
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setExternalPromptVisible(false);
}

void StorageRecovery::present(const Snapshot& snapshot) {
    const auto& presenter = presenter_;
    // A reset of another episode is under way: its alert is not replaced.
    if (actionTask_ && (!presenter || presenter->token() != snapshot.token)) {
        // The running reset keeps going; only the alert that does not belong to this snapshot's
        // token is taken down.
        hideAlert();
        return;
    }
    // The next observation tries again.
    if (screenTaken()) return;
    // Without an alert to show nothing takes the screen.
    if (!presenter) return;
    // Told before the alert appears, so the coordinator already knows of it when the screen is
    // taken. hideAlert and a dismissal undo this.
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setExternalPromptVisible(true);
    Weak weak = weakSelf();
    // The answer may come after the recovery is gone, so the callback holds it weakly and a late
    // decision is then dropped.
    presenter->present(snapshot.token, snapshot.scope != scopeCachedDataOnly,
                       snapshot.interruption == interruptionEarlierReset, [weak](std::uint64_t token, bool reset) {
                           if (auto self = weak.lock()) self->handleDecision(token, reset);
                       });
}

void StorageRecovery::handleDecision(std::uint64_t token, bool reset) {
    assert(onMainExecutor());
    if (basis_.stopped) return;
    if (reset) {
        // A second reset decision is ignored while the first is still being carried out.
        if (actionTask_) return;
        const std::uint64_t generation = ++taskGeneration_;
        actionTask_ =
            Task{generation, runtime::spawnDetached(basis_.environment.main, runReset(weakSelf(), token, generation))};
        return;
    }
    // The alert is already down.
    dismissedToken_ = token;
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setExternalPromptVisible(false);
    // The token is already noted as dismissed, so an observation that ends before the core has
    // heard of it does not show the alert again.
    runtime::spawnDetached(basis_.environment.main, forwardDismissal(weakSelf(), token));
}

runtime::Async<void> StorageRecovery::runObservation(Weak weak, bool busy, std::uint64_t generation) {
    // Declared first and so destroyed last: the slot is freed after the other locals are gone, on
    // early returns too.
    const StorageTaskSlotRelease release{weak, [generation](Recovery& r) { r.endTask(false, generation); }};
    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    ControlBridgeAsyncObserver afterSnapshot;
    {
        // What the awaits need is copied out and the strong reference ends with this block, so
        // waiting for the core does not keep the bridge alive.
        auto self = weak.lock();
        if (!self || !self->basis_.service) co_return;
        service = self->basis_.service;
        afterSnapshot = self->basis_.hooks.afterStorageRecoverySnapshot;
    }
    auto asking = service->storageRecoverySnapshot(busy);
    const auto answer = co_await std::move(asking);
    // A failed read ends quietly; the next presented snapshot asks again.
    if (!answer) co_return;
    // Two levels of optional: an empty answer was a failed read, while an empty snapshot inside a
    // good answer means that no recovery is pending.
    const std::optional<Snapshot> snapshot = *answer;
    auto observing = runObserver(afterSnapshot);
    co_await std::move(observing);

    auto self = weak.lock();
    if (!self || !self->basis_.isRunning()) co_return;
    if (snapshot && snapshot->kind == kindResetComplete) {
        // The strong reference is dropped before the await. The step takes the weak one and locks
        // it again itself.
        self.reset();
        {
            auto step = restartAfterReset(weak);
            co_await std::move(step);
        }
        co_return;
    }
    // Settings closed for a reset the core no longer runs for that token.
    if (const auto settingsToken = self->settingsToken_;
        settingsToken && (!snapshot || (snapshot->kind != kindResetRunning && snapshot->token != *settingsToken))) {
        // Say the settings are held for token 7. No snapshot, or an offer for token 8, reopens
        // them. A running reset, or any snapshot still for token 7, keeps them closed.
        self.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        // Reopening waits on the service and a hook, so the bridge may have stopped by now and has
        // to be asked again.
        self = weak.lock();
        if (!self || !self->basis_.isRunning()) co_return;
    }
    if (snapshot && self->dismissedToken_ == snapshot->token) {
        // The core already knows of the dismissal, so there is nothing to forward and nothing to
        // show.
        if (snapshot->kind == kindDismissed) co_return;
        // The user put this episode off, yet the core still offers it.
        self.reset();
        {
            auto step = forwardDismissal(weak, snapshot->token);
            co_await std::move(step);
        }
        co_return;
    }
    if (!snapshot) {
        self->hideAlert();
        co_return;
    }
    switch (snapshot->kind) {
        // A decision still open shows the alert, a running reset leaves the screen as it is, and
        // any other kind clears it.
        case kindAwaitingDecision: self->present(*snapshot); break;
        case kindResetRunning: break;
        default: self->hideAlert(); break;
    }
}

runtime::Async<std::shared_ptr<NorvalisCaptureRecoveryAccess>> StorageRecovery::prepareReset(Weak weak,
                                                                                             std::uint64_t token) {
    ControlBridgeAsyncObserver prepareSettings;
    {
        // Held across the check on purpose, as descriptor_ belongs to the bridge and is in use
        // until the check has answered.
        auto self = weak.lock();
        if (!self) co_return nullptr;
        auto verifying = self->descriptor_.verify();
        const bool owned = co_await std::move(verifying);
        // Without ownership or a running bridge no reset can start from here, so the alert goes.
        // The settings have not been closed yet, so nothing has to be reopened.
        if (!owned || !self->basis_.isRunning()) {
            self->hideAlert();
            co_return nullptr;
        }
        prepareSettings = self->basis_.hooks.prepareSettingsForStorageReset;
    }
    auto preparingSettings = runObserver(prepareSettings);
    co_await std::move(preparingSettings);
    auto self = weak.lock();
    if (!self) co_return nullptr;
    // Set once the settings hook has finished. From here runObservation, runReset and
    // forwardDismissal can tell that the settings are held for this token and must be given back.
    self->settingsToken_ = token;
    // The alert stays: the bridge is going away or the reset was given up.
    if (!self->basis_.isRunning()) co_return nullptr;
    // Checked after the awaits, during which the user may have put this episode off or something
    // else may have taken the screen. The settings are given back before the alert goes.
    if (self->dismissedToken_ == token || self->screenTaken()) {
        self.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        if (auto still = weak.lock()) still->hideAlert();
        co_return nullptr;
    }
    co_return self->basis_.service;
}

runtime::Async<void> StorageRecovery::runReset(Weak weak, std::uint64_t token, std::uint64_t generation) {
    const StorageTaskSlotRelease release{weak, [generation](Recovery& r) { r.endTask(true, generation); }};
    auto preparing = prepareReset(weak, token);
    const auto service = co_await std::move(preparing);
    // Null stands for every way the preparation can give up. prepareReset has done its own
    // clean-up by then, so nothing is left to do here.
    if (!service) co_return;
    auto resetting = service->resetStorage(token, true);
    const std::optional<std::uint32_t> status = co_await std::move(resetting);

    auto self = weak.lock();
    if (!self || !self->basis_.isRunning()) co_return;
    // Only a status of 0 is success. An empty status and any other number both go on to the
    // failure below.
    if (status == std::optional<std::uint32_t>(0)) {
        self.reset();
        {
            auto step = restartAfterReset(weak);
            co_await std::move(step);
        }
        co_return;
    }
    // Refused or failed: the settings come back before the failure shows.
    if (self->settingsToken_ == token) {
        // Done only if the hold is still this reset's own.
        self.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        self = weak.lock();
        if (!self) co_return;
    }
    const auto& presenter = self->presenter_;
    // Reopening took time, so the failure is shown only if the alert on screen still belongs to
    // this token.
    if (self->basis_.isRunning() && presenter && presenter->token() == token) presenter->presentFailure();
}

runtime::Async<void> StorageRecovery::restartAfterReset(Weak weak) {
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime;
    {
        auto self = weak.lock();
        // A scheduled termination means that a restart is already on its way. Both runReset and an
        // observation can get here for the same completed reset, and the second one stops at this
        // check.
        if (!self || !self->basis_.isRunning() || self->updateHandoff_.terminationScheduled()) co_return;
        runtime = self->basis_.headlessRuntime;
    }
    // Without the headless runtime's claim there is no restart; a later
    // observation tries again.
    if (!runtime) co_return;
    // The claim is made inside the runtime's own isolation. If it is refused, this ends before the
    // alert is touched or a termination is scheduled.
    auto claiming =
        runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().claimUpdateHandoff(); });
    const bool claimed = co_await std::move(claiming);
    runtime.reset();
    if (!claimed) co_return;

    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    std::function<runtime::Async<void>(double)> flush;
    {
        auto self = weak.lock();
        if (!self || !self->basis_.isRunning()) co_return;
        // Scheduled before the awaits below, so an observation that runs during the reporting
        // finds it and does not start a second restart.
        self->updateHandoff_.scheduleTermination();
        if (const auto& presenter = self->presenter_) presenter->tearDownAlert();
        service = self->basis_.service;
        flush = self->basis_.environment.flushTelemetry;
    }
    // The reset wrote encryption events: they are reported before the quit.
    if (service) {
        auto reporting = service->reportEncryptionMetrics();
        co_await std::move(reporting);
    }
    if (flush) {
        auto flushing = flush(resetTelemetryFlushSeconds);
        co_await std::move(flushing);
    }
    // Reporting and flushing may have taken a while, so the quit is requested only if the bridge
    // is still there and running.
    auto self = weak.lock();
    if (!self || !self->basis_.isRunning()) co_return;
    self->basis_.hooks.requestApplicationTermination();
}

runtime::Async<void> StorageRecovery::reopenSettingsIfResetAbandoned(Weak weak) {
    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    ControlBridgeAsyncObserver reopen;
    {
        auto self = weak.lock();
        if (!self) co_return;
        service = self->basis_.service;
        reopen = self->basis_.hooks.reopenSettingsAfterStorageResetFailure;
    }
    // Without a service there is nobody to ask, and the settings are reopened straight away.
    if (service) {
        auto asking = service->sharedRuntimeRequiresStorageReset();
        // Only a definite yes keeps the store closed. The early return leaves the token set, so a
        // later observation can try again; an empty answer reopens.
        const std::optional<bool> required = co_await std::move(asking);
        // The store stays closed while the core still needs the reset.
        if (required == std::optional<bool>(true)) co_return;
    }
    auto reopening = runObserver(reopen);
    co_await std::move(reopening);
    // Cleared only after the hook has finished, so the hold lasts until reopening is over.
    if (auto self = weak.lock()) self->settingsToken_.reset();
}

runtime::Async<void> StorageRecovery::forwardDismissal(Weak weak, std::uint64_t token) {
    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    {
        auto self = weak.lock();
        if (!self || !self->basis_.service) co_return;
        service = self->basis_.service;
    }
    auto dismissing = service->dismissStorageRecovery(token);
    const bool dismissed = co_await std::move(dismissing);
    // The core did not take the dismissal. dismissedToken_ stays set, so the next observation that
    // still finds the episode on offer forwards it again.
    if (!dismissed) co_return;
    {
        auto self = weak.lock();
        // The settings are reopened only when they are held for this very token: dismissing token
        // 8 leaves a hold for token 7 alone.
        if (!self || !self->basis_.isRunning() || self->settingsToken_ != token) co_return;
    }
    {
        auto step = reopenSettingsIfResetAbandoned(weak);
        co_await std::move(step);
    }
}

}  // namespace norvalis::app::control_bridge
