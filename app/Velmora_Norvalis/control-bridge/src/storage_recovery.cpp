// The storage-recovery alert: the core's pending local storage reset shown
// when the screen is free, the user's decision forwarded to the capture
// service, the settings store closed around the reset and reopened when the
// reset does not happen, and the restart on the fresh store after a
// completed reset. Two tasks at most, both on the main executor, each
// holding the bridge weakly and re-checking it after every await.

#include "storage_recovery.hpp"
#include "bridge_components.hpp"

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/meeting_detection/notification_coordinator.hpp"
#include "permission_flow.hpp"
#include "record_actions.hpp"
#include "update_handoff.hpp"

namespace norvalis::app::control_bridge {

namespace {

using Snapshot = NorvalisStorageRecoverySnapshot;
using Recovery = StorageRecovery;

// The snapshot kinds that runObservation tells apart; a kind it does not know falls to the default
// case there and hides the alert.
constexpr std::uint32_t kindAwaitingDecision = 2;
constexpr std::uint32_t kindDismissed = 3;
constexpr std::uint32_t kindResetRunning = 4;
constexpr std::uint32_t kindResetComplete = 5;
constexpr std::uint32_t scopeCachedDataOnly = 1;
constexpr std::uint32_t interruptionEarlierReset = 3;

// Clears the task's slot on every way out, while the slot still holds it.
struct StorageTaskSlotRelease {
    std::weak_ptr<Bridge> bridge;
    std::function<void(Recovery&)> release;
    // Runs at normal returns and when a cancelled task's frame is destroyed alike. With the bridge
    // gone the slots are gone too, so there is nothing to release.
    ~StorageTaskSlotRelease() {
        if (auto held = bridge.lock()) release(Recovery::of(*held));
    }
};

// Taking the observer by value keeps the callable in this frame for as long as its task runs. An
// empty hook counts as finished at once.
rt::Async<void> runObserver(ControlBridgeAsyncObserver observer) {
    if (!observer) co_return;
    auto running = observer();
    co_await std::move(running);
}

}  // namespace

StorageRecovery::StorageRecovery(Bridge& bridge, PermissionFlow& permissions, SettingsHold& settings,
                                 const HandoffHolds& handoff, UpdateHandoff& updateHandoff, const DetectionLinks& links,
                                 std::shared_ptr<NorvalisStorageRecoveryPresenting> presenter)
    : bridge_(bridge),
      permissions_(permissions),
      links_(links),
      handoff_(handoff),
      updateHandoff_(updateHandoff),
      presenter_(std::move(presenter)),
      settingsToken_(settings.storageRecoveryToken) {}

StorageRecovery& StorageRecovery::of(Bridge& bridge) { return *bridge.parts_->storageRecovery; }

void StorageRecovery::stop() {
    hideAlert();
    // Slots are emptied here and not left to the tasks; a cancelled task that ends later finds no
    // matching generation and changes nothing.
    for (auto* slot : {&observationTask_, &actionTask_}) {
        if (*slot) (*slot)->task.cancel();
        slot->reset();
    }
}

bool StorageRecovery::notificationPromptRendered() const {
    const auto coordinator = links_.notificationCoordinator();
    return coordinator && coordinator->renderedID().has_value();
}

// What keeps the alert off the screen, and a reset from starting.
bool StorageRecovery::screenTaken() const {
    // Without a presenter no modal window can be reported, and the other conditions decide.
    const bool modal = presenter_ && presenter_->applicationHasModalWindow();
    return modal || permissions_.isActive() || notificationPromptRendered() ||
           handoff_.holdsCapture();
}

void StorageRecovery::startObservation(const capture_state::CaptureSnapshot& snapshot) {
    // A snapshot that arrives during an observation is dropped, not queued; a later one starts the
    // next observation.
    if (!bridge_.isRunning() || observationTask_) return;
    // Broader than screenTaken, since a countdown or a blocked start also counts as busy. The
    // value is fixed here and sent to the service, so present checks the screen again after the
    // awaits.
    const bool busy = screenTaken() || snapshot.consentCountdown.has_value() ||
                      snapshot.clientPolicy.hasRequiredUpdate() || snapshot.clientPolicy.blocksStart;
    // Both slots draw from this one counter, so no two tasks share a number and a task can be
    // recognised by it.
    const std::uint64_t generation = ++taskGeneration_;
    observationTask_ =
        Task{generation, rt::spawnDetached(bridge_.environment_.main, runObservation(bridge_.weak_from_this(), busy, generation))};
}

void StorageRecovery::endTask(bool reset, std::uint64_t generation) {
    auto& slot = reset ? actionTask_ : observationTask_;
    // A task of generation 4 that ends late leaves a slot now holding generation 6 alone.
    if (slot && slot->generation == generation) slot.reset();
}

// Taking the alert down and clearing the coordinator's flag belong together; a flag left set would
// go on reporting a prompt that is no longer there.
void StorageRecovery::hideAlert() {
    if (presenter_) presenter_->tearDownAlert();
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setExternalPromptVisible(false);
}

void StorageRecovery::present(const Snapshot& snapshot) {
    const auto& presenter = presenter_;
    // A reset of another episode is under way: its alert is not replaced.
    if (actionTask_ && (!presenter || presenter->token() != snapshot.token)) {
        hideAlert();
        return;
    }
    // The next observation tries again.
    if (screenTaken()) return;
    // Without an alert to show nothing takes the screen.
    if (!presenter) return;
    // Set after the last refusal above, so the coordinator is not told of a prompt that never
    // appears.
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setExternalPromptVisible(true);
    std::weak_ptr<Bridge> weak = bridge_.weak_from_this();
    presenter->present(snapshot.token, snapshot.scope != scopeCachedDataOnly,
                       snapshot.interruption == interruptionEarlierReset, [weak](std::uint64_t token, bool reset) {
                           if (auto bridge = weak.lock()) of(*bridge).handleDecision(token, reset);
                       });
}

void StorageRecovery::handleDecision(std::uint64_t token, bool reset) {
    if (bridge_.isStopped()) return;
    if (reset) {
        // A second reset decision is ignored while one runs, whatever its token.
        if (actionTask_) return;
        const std::uint64_t generation = ++taskGeneration_;
        actionTask_ =
            Task{generation, rt::spawnDetached(bridge_.environment_.main, runReset(bridge_.weak_from_this(), token, generation))};
        return;
    }
    // The alert is already down.
    dismissedToken_ = token;
    if (auto coordinator = links_.notificationCoordinator()) coordinator->setExternalPromptVisible(false);
    // This task sits in neither slot, so it does not hold back an observation or a reset, and stop
    // does not cancel it.
    rt::spawnDetached(bridge_.environment_.main, forwardDismissal(bridge_.weak_from_this(), token));
}

rt::Async<void> StorageRecovery::runObservation(std::weak_ptr<Bridge> weak, bool busy, std::uint64_t generation) {
    const StorageTaskSlotRelease release{weak, [generation](Recovery& r) { r.endTask(false, generation); }};
    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    ControlBridgeAsyncObserver afterSnapshot;
    {
        // The strong pointer ends with this block, so a slow read does not keep the bridge alive;
        // the service is held on its own.
        auto bridge = weak.lock();
        if (!bridge || !bridge->service_) co_return;
        service = bridge->service_;
        afterSnapshot = bridge->hooks().afterStorageRecoverySnapshot;
    }
    auto asking = service->storageRecoverySnapshot(busy);
    const auto answer = co_await std::move(asking);
    // A failed read ends quietly; the next presented snapshot asks again.
    if (!answer) co_return;
    const std::optional<Snapshot> snapshot = *answer;
    auto observing = runObserver(afterSnapshot);
    co_await std::move(observing);

    auto bridge = weak.lock();
    if (!bridge || !bridge->isRunning()) co_return;
    // Tested before the dismissal and the settings hold, because a completed reset leads to a
    // restart whatever those say.
    if (snapshot && snapshot->kind == kindResetComplete) {
        bridge.reset();
        {
            auto step = restartAfterReset(weak);
            co_await std::move(step);
        }
        co_return;
    }
    // Settings closed for a reset the core no longer runs for that token.
    if (const auto settingsToken = of(*bridge).settingsToken_;
        settingsToken && (!snapshot || (snapshot->kind != kindResetRunning && snapshot->token != *settingsToken))) {
        // Take settings closed for token 7. No snapshot, or token 9 awaiting a decision, gets
        // here; token 7 of another kind, or a running reset with token 9, keeps them closed.
        bridge.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        // The bridge may have stopped or gone during the await, so it is locked and checked anew;
        // the snapshot read earlier is still the one acted on.
        bridge = weak.lock();
        if (!bridge || !bridge->isRunning()) co_return;
    }
    if (snapshot && of(*bridge).dismissedToken_ == snapshot->token) {
        // The core already knows of the dismissal, so nothing is sent. With another kind it is
        // sent again, which repeats a dismissal that failed the first time.
        if (snapshot->kind == kindDismissed) co_return;
        // The user put this episode off, yet the core still offers it.
        bridge.reset();
        {
            auto step = forwardDismissal(weak, snapshot->token);
            co_await std::move(step);
        }
        co_return;
    }
    if (!snapshot) {
        of(*bridge).hideAlert();
        co_return;
    }
    switch (snapshot->kind) {
        case kindAwaitingDecision:
            of(*bridge).present(*snapshot);
            break;
        case kindResetRunning:
            // A running reset leaves the alert as it is, neither presented again nor hidden.
            break;
        default:
            of(*bridge).hideAlert();
            break;
    }
}

// Yields the service when the reset may be sent and null when it must not be. The order matters:
// ownership is confirmed before the settings are closed, and the conditions are tested again
// afterwards because each await lets other work in.
rt::Async<std::shared_ptr<NorvalisCaptureRecoveryAccess>> StorageRecovery::prepareReset(std::weak_ptr<Bridge> weak,
                                                                                        std::uint64_t token) {
    ControlBridgeAsyncObserver prepareSettings;
    {
        auto bridge = weak.lock();
        if (!bridge) co_return nullptr;
        auto verifying = bridge->verifyDescriptorOwnership();
        const bool owned = co_await std::move(verifying);
        if (!owned || !bridge->isRunning()) {
            of(*bridge).hideAlert();
            co_return nullptr;
        }
        prepareSettings = bridge->hooks().prepareSettingsForStorageReset;
    }
    auto preparingSettings = runObserver(prepareSettings);
    co_await std::move(preparingSettings);
    auto bridge = weak.lock();
    if (!bridge) co_return nullptr;
    // From here on the token marks the settings as closed for this reset; the reopening paths rely
    // on it and clear it when they are done.
    of(*bridge).settingsToken_ = token;
    // The alert stays: the bridge is going away or the reset was given up.
    if (!bridge->isRunning()) co_return nullptr;
    // The user may have put the episode off, or something else may have taken the screen, while
    // the settings were closing. The store is reopened before the alert goes.
    if (of(*bridge).dismissedToken_ == token || of(*bridge).screenTaken()) {
        bridge.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        if (auto still = weak.lock()) of(*still).hideAlert();
        co_return nullptr;
    }
    co_return bridge->service_;
}

rt::Async<void> StorageRecovery::runReset(std::weak_ptr<Bridge> weak, std::uint64_t token, std::uint64_t generation) {
    const StorageTaskSlotRelease release{weak, [generation](Recovery& r) { r.endTask(true, generation); }};
    auto preparing = prepareReset(weak, token);
    const auto service = co_await std::move(preparing);
    // prepareReset has already dealt with the settings and the alert, so there is nothing to undo.
    if (!service) co_return;
    auto resetting = service->resetStorage(token, true);
    const std::optional<std::uint32_t> status = co_await std::move(resetting);

    auto bridge = weak.lock();
    if (!bridge || !bridge->isRunning()) co_return;
    // Success is exactly 0. No status at all and any other number both take the failure path
    // below.
    if (status == std::optional<std::uint32_t>(0)) {
        bridge.reset();
        {
            auto step = restartAfterReset(weak);
            co_await std::move(step);
        }
        co_return;
    }
    // Refused or failed: the settings come back before the failure shows.
    if (of(*bridge).settingsToken_ == token) {
        // Reached when the hold is still this reset's own; an observation may have reopened the
        // settings meanwhile, and then this step is skipped.
        bridge.reset();
        {
            auto step = reopenSettingsIfResetAbandoned(weak);
            co_await std::move(step);
        }
        bridge = weak.lock();
        if (!bridge) co_return;
    }
    const auto& presenter = of(*bridge).presenter_;
    // The failure appears on the alert of this same token. One that belongs to another episode is
    // left alone.
    if (bridge->isRunning() && presenter && presenter->token() == token) presenter->presentFailure();
}

rt::Async<void> StorageRecovery::restartAfterReset(std::weak_ptr<Bridge> weak) {
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime;
    {
        auto bridge = weak.lock();
        // Both the observation and the reset task can arrive here; once one has scheduled the
        // termination, the other leaves at this test.
        if (!bridge || !bridge->isRunning() || of(*bridge).updateHandoff_.terminationScheduled()) co_return;
        runtime = bridge->headlessRuntime_;
    }
    // Without the headless runtime's claim there is no restart; a later
    // observation tries again.
    if (!runtime) co_return;
    auto claiming = runtime->isolated([](headless::VelmoraNorvalisHeadlessRuntime& r) { return r.handoff().claimUpdateHandoff(); });
    const bool claimed = co_await std::move(claiming);
    // Released at once, so the reporting and flushing below do not keep the runtime alive.
    runtime.reset();
    if (!claimed) co_return;

    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    std::function<rt::Async<void>(double)> flush;
    {
        auto bridge = weak.lock();
        if (!bridge || !bridge->isRunning()) co_return;
        // Comes after the claim and before the slow steps, so another call made during the
        // reporting ends at the entry test.
        of(*bridge).updateHandoff_.scheduleTermination();
        if (const auto& presenter = of(*bridge).presenter_) presenter->tearDownAlert();
        service = bridge->service_;
        flush = bridge->environment_.flushTelemetry;
    }
    // The reset wrote encryption events: they are reported before the quit.
    if (service) {
        auto reporting = service->reportEncryptionMetrics();
        co_await std::move(reporting);
    }
    if (flush) {
        // The flush is given a time in seconds, and the quit waits until its task has ended.
        auto flushing = flush(resetTelemetryFlushSeconds);
        co_await std::move(flushing);
    }
    auto bridge = weak.lock();
    // A bridge that stopped during the reporting or the flush no longer asks for the quit.
    if (!bridge || !bridge->isRunning()) co_return;
    bridge->hooks().requestApplicationTermination();
}

// Reopens unless the service clearly says that a reset is still required: an answer of false, no
// answer, or no service at all leads to the hook.
rt::Async<void> StorageRecovery::reopenSettingsIfResetAbandoned(std::weak_ptr<Bridge> weak) {
    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    ControlBridgeAsyncObserver reopen;
    {
        auto bridge = weak.lock();
        if (!bridge) co_return;
        service = bridge->service_;
        reopen = bridge->hooks().reopenSettingsAfterStorageResetFailure;
    }
    if (service) {
        auto asking = service->sharedRuntimeRequiresStorageReset();
        const std::optional<bool> required = co_await std::move(asking);
        // The store stays closed while the core still needs the reset.
        if (required == std::optional<bool>(true)) co_return;
    }
    auto reopening = runObserver(reopen);
    co_await std::move(reopening);
    // Cleared after the hook has finished; until then the settings still count as closed.
    if (auto bridge = weak.lock()) of(*bridge).settingsToken_.reset();
}

rt::Async<void> StorageRecovery::forwardDismissal(std::weak_ptr<Bridge> weak, std::uint64_t token) {
    std::shared_ptr<NorvalisCaptureRecoveryAccess> service;
    {
        auto bridge = weak.lock();
        if (!bridge || !bridge->service_) co_return;
        service = bridge->service_;
    }
    auto dismissing = service->dismissStorageRecovery(token);
    const bool dismissed = co_await std::move(dismissing);
    // When the service does not accept the dismissal, the settings stay as they are;
    // dismissedToken_ makes a later observation send it again.
    if (!dismissed) co_return;
    {
        auto bridge = weak.lock();
        // An empty settingsToken_ also differs from the token, so the store is reopened just when
        // it was closed for this very episode.
        if (!bridge || !bridge->isRunning() || of(*bridge).settingsToken_ != token) co_return;
    }
    {
        auto step = reopenSettingsIfResetAbandoned(weak);
        co_await std::move(step);
    }
}

}  // namespace norvalis::app::control_bridge
