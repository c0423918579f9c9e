/*
 * Forwards calls on the headless runtime to the parts its core owns. The constructor gives the
 * core a strand, a way to reach the runtime's lifetime and a hop onto its actor; the lifetime is a
 * callable because weak_from_this() yields nothing until a shared_ptr owns the runtime. The
 * entries written as coroutines here go through isolated() before they touch a part, while the
 * others call straight through with no hop of their own. The free functions at the top give sync
 * code its counter check and its words for triggers and buckets.
 */
#include "norvalis/app/headless/headless_runtime.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "account_scope_loss.hpp"
#include "auth_scope_probe.hpp"
#include "device_calendars.hpp"
#include "feature_flag_notice.hpp"
#include "handoff_and_shutdown.hpp"
#include "meeting_notes_sync.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/support/random_uuid.hpp"
#include "note_detail_scope_checks.hpp"
#include "private_note_detail.hpp"
#include "published_state.hpp"
#include "recurring_sync.hpp"
#include "reminder_availability.hpp"
#include "runtime_core.hpp"
#include "settings_changes.hpp"
#include "signin_outage.hpp"
#include "signin_readiness.hpp"
#include "upcoming_reminders.hpp"
#include "widget_clear.hpp"
#include "widget_publication.hpp"

namespace norvalis::app::headless {

// Moves an in-flight counter by delta and ends the process when the sum overflows or falls below
// floor. With a floor of 0, a counter at 1 and a delta of -1 leave 0; one more -1 gives -1 and
// aborts. The counter is written only after the check, so a bad sum is never stored.
void checkedInFlight(std::int64_t& counter, std::int64_t delta, std::int64_t floor) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(counter, delta, &sum) || sum < floor) std::abort();
    counter = sum;
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a trigger is added. The words go into pending-work notes such as enqueueSync(recurring), so
// changing one changes what an observer of those notes reads.
std::string_view syncTriggerWord(VelmoraNorvalisSyncTrigger trigger) {
    switch (trigger) {
        case VelmoraNorvalisSyncTrigger::startup: return "startup";
        case VelmoraNorvalisSyncTrigger::wakeRecovery: return "wakeRecovery";
        case VelmoraNorvalisSyncTrigger::explicitRefresh: return "explicitRefresh";
        case VelmoraNorvalisSyncTrigger::recurring: return "recurring";
        case VelmoraNorvalisSyncTrigger::durableReceipt: return "durableReceipt";
        case VelmoraNorvalisSyncTrigger::settingsReplay: return "settingsReplay";
        case VelmoraNorvalisSyncTrigger::authRecovery: return "authRecovery";
    }
    // Reached only by a value outside the enumerators above, for example one cast from an integer.
    return "unknown";
}

// An empty result means that there is no bucket to name; none and a value outside the enumerators
// both give it, so callers must test before reading the word.
std::optional<std::string_view> bucketWord(VelmoraNorvalisHeadlessTransitionBucket bucket) {
    switch (bucket) {
        case VelmoraNorvalisHeadlessTransitionBucket::short_: return "short";
        case VelmoraNorvalisHeadlessTransitionBucket::standard: return "standard";
        case VelmoraNorvalisHeadlessTransitionBucket::long_: return "long";
        case VelmoraNorvalisHeadlessTransitionBucket::none: return std::nullopt;
    }
    return std::nullopt;
}

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;

}  // namespace

// The face builds the core and gives it its strand, its lifetime and a hop
// onto its actor, and nothing else of itself.
VelmoraNorvalisHeadlessRuntime::VelmoraNorvalisHeadlessRuntime(Placement placement, Collaborators collaborators)
    : Actor(placement.actors),
      core_(std::make_unique<headless::RuntimeCore>(
          headless::RuntimeAnchor{
              .executor = executor(),
              .lifetime = [this] { return std::weak_ptr<void>(weak_from_this()); },
              .onActor =
                  [this](std::function<runtime::Async<void>()> step) {
                      // The step travels as an argument rather than as a capture, so the lambda
                      // handed to isolated() holds no state. The step itself is started inside
                      // that lambda, not by the caller of onActor.
                      return isolated([](Runtime&, std::function<runtime::Async<void>()> run) { return run(); },
                                      std::move(step));
                  },
          },
          std::move(placement), std::move(collaborators))) {}

// Defaulted here, where runtime_core.hpp is included, because destroying the unique_ptr needs
// RuntimeCore to be a complete type.
VelmoraNorvalisHeadlessRuntime::~VelmoraNorvalisHeadlessRuntime() = default;

std::function<runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()>
VelmoraNorvalisHeadlessRuntime::scopeProbeFromAuthScope(
    std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe) {
    // The namespace qualification matters: unqualified, the name would find this member first and
    // the call would recurse without end.
    return headless::scopeProbeFromAuthScope(std::move(authScopeProbe));
}

// ---- the application's fenced entries ----------------------------------------

void VelmoraNorvalisHeadlessRuntime::resetStatsigNotice() {
    // Does nothing once a shutdown is requested, an update hand-off is claimed or the calling task
    // is cancelled, so a late call starts no new probe.
    if (core_->shutdownRequested_ || core_->updateHandoffClaimed_ || runtime::isCancelled()) return;
    // Loading only when a notice will come.
    core_->parts.featureFlagNotice->reset();
    // The transition is logged only when startAuthProbe reports true; a call that starts nothing
    // leaves no authChecking entry.
    if (core_->parts.signinReadiness->startAuthProbe(VelmoraNorvalisSyncTrigger::startup, false)) {
        core_->logTransition(settings::VelmoraNorvalisHeadlessTransition::authChecking,
                             VelmoraNorvalisHeadlessTransitionBucket::none);
    }
}

// ---- the account-scope loss's entry ----------------------------------------

runtime::Async<bool> VelmoraNorvalisHeadlessRuntime::handleHostedAccountTransition(
    accounts::HostedAccountTransition transition) {
    return core_->parts.accountScopeLoss->handleHostedAccountTransition(std::move(transition));
}

// ---- the settings update's entry -------------------------------------------

runtime::Async<std::expected<settings::VelmoraNorvalisHeadlessSnapshot, VelmoraNorvalisSettingsUpdateError>>
VelmoraNorvalisHeadlessRuntime::updateSettings(settings::VelmoraNorvalisSettingsPatch patch,
                                               std::optional<std::string> accountScope) {
    return core_->parts.settingsChanges->updateSettings(std::move(patch), std::move(accountScope));
}

// ---- the feature-flag notice's entries ---------------------------------------

std::int64_t VelmoraNorvalisHeadlessRuntime::consentCountdownSeconds() {
    return core_->parts.featureFlagNotice->consentCountdownSeconds();
}

runtime::Async<void> VelmoraNorvalisHeadlessRuntime::handleClientEligibilityChange() {
    co_await isolated([](Runtime& self) {
        return self.core_->parts.featureFlagNotice->requiredUpdate().handleClientEligibilityChange();
    });
}

runtime::Async<void> VelmoraNorvalisHeadlessRuntime::setClientPolicyBlockedSink(std::function<void()> sink) {
    co_await isolated(
        [](Runtime& self, std::function<void()> s) {
            return self.core_->parts.featureFlagNotice->requiredUpdate().setClientPolicyBlockedSink(std::move(s));
        },
        std::move(sink));
}

// Waits for the notice's refresh, then tells whether the caller's local proof is still the current
// one. With generation 4 passed in and the cache at 5 after the wait, the answer is false.
runtime::Async<bool> VelmoraNorvalisHeadlessRuntime::waitForStatsigNotice(std::uint64_t localProofGeneration) {
    co_return co_await isolated(
        [](Runtime& self, std::uint64_t generation) -> runtime::Async<bool> {
            // The epoch is read after this wait and not before, because the local generation may
            // move while the refresh runs. Without a prewarmed cache there is nothing to compare,
            // and the answer is true.
            co_await self.core_->parts.featureFlagNotice->waitForRefresh();
            const auto& cache = self.core_->collaborators_.auth.prewarmedAuthScope;
            co_return !cache || cache->currentEpoch().localGeneration == generation;
        },
        localProofGeneration);
}

runtime::Async<std::optional<std::string>> VelmoraNorvalisHeadlessRuntime::normalizedAccountScopeFingerprint() const {
    return headless::normalizedAccountScope(core_->collaborators_.auth.prewarmedAuthScope);
}

// ---- the features' faces and the collaborators -------------------------------

headless::UpdateHandoffEntries& VelmoraNorvalisHeadlessRuntime::handoff() noexcept {
    // This reference and those returned below point into parts owned by the core, so none of them
    // may be kept beyond the runtime's life.
    return *core_->parts.handoffAndShutdown;
}
headless::SyncEntries& VelmoraNorvalisHeadlessRuntime::sync() noexcept { return *core_->parts.meetingNotesSync; }
headless::RecurringSyncEntries& VelmoraNorvalisHeadlessRuntime::recurring() noexcept {
    return *core_->parts.recurringSync;
}
headless::PublishedStateEntries& VelmoraNorvalisHeadlessRuntime::published() noexcept {
    return *core_->parts.publishedState;
}
headless::ReminderEntries& VelmoraNorvalisHeadlessRuntime::reminders() noexcept {
    return *core_->parts.upcomingReminders;
}

const Runtime::Collaborators& VelmoraNorvalisHeadlessRuntime::collaborators() const noexcept {
    return core_->collaborators_;
}

// Replaces the earlier observer, since there is one slot and not a list. The sync code reports its
// calls through notePendingWork, whose order tests rely on.
void VelmoraNorvalisHeadlessRuntime::setPendingWorkObserver(std::function<void(std::string)> observer) {
    core_->pendingWorkObserver_ = std::move(observer);
}

}  // namespace norvalis::app::headless
