/*
 * Decides whether the feature-flag notice allows reminders and recording popups, and refreshes
 * that notice in a single background task. refresh() admits a request, captures the scope, epoch
 * and generations, and spawns refreshSteps(), which proves the scope, fetches, proves it again and
 * hands the answer to applyFetched(). The derived values read the stored state through
 * scopedNotice(), which withholds an accepted notice once its account can't be proven. Every reset
 * or new refresh that must outdate a running one advances generation_, and the running steps
 * compare their own copy after awaiting. Both listeners have to be registered before a refresh or
 * a gate change reaches them.
 */
#include "feature_flag_notice.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "task_steps.hpp"

namespace norvalis::app::headless {

namespace {

using Notice = FeatureFlagNotice::Notice;
using NoticeStatus = feature_flags::VelmoraNorvalisStatsigNoticeStatus;
using Reason = observability::VelmoraNorvalisReminderReason;

constexpr std::string_view refreshEvent = "statsig:refresh";
constexpr std::chrono::seconds goodRefreshInterval{600};
constexpr std::chrono::seconds failedRefreshInterval{60};

runtime::Async<void> writeRefreshLine(std::shared_ptr<observability::Logger> logger,
                                      observability::LogMetadata metadata) {
    co_await logger->info(std::string(refreshEvent), std::move(metadata));
}

// Empty for a value outside the listed cases; policyReminderReason() then carries on with its
// later checks instead of reporting a wrong reason.
std::optional<Reason> reminderReasonOfFailure(feature_flags::VelmoraNorvalisStatsigFailure failure) {
    switch (failure) {
        case feature_flags::VelmoraNorvalisStatsigFailure::authentication: return Reason::authUnavailable;
        case feature_flags::VelmoraNorvalisStatsigFailure::fetch: return Reason::policyFetchFailed;
        case feature_flags::VelmoraNorvalisStatsigFailure::responseRejected: return Reason::policyResponseRejected;
        case feature_flags::VelmoraNorvalisStatsigFailure::responseTooLarge: return Reason::policyResponseTooLarge;
        case feature_flags::VelmoraNorvalisStatsigFailure::payloadTooLarge: return Reason::policyPayloadTooLarge;
        case feature_flags::VelmoraNorvalisStatsigFailure::malformed: return Reason::policyMalformed;
    }
    return std::nullopt;
}

}  // namespace

// The two callbacks look up the reminders when they are called, not here, so the object can be
// built before listen(). They capture this, so the object must stay at its address. The later
// members read collaborators_ rather than the moved-from parameter, which requires collaborators_
// to be declared ahead of them.
FeatureFlagNotice::FeatureFlagNotice(const RuntimeHost& runtime, Collaborators collaborators, Host host)
    : runtime_(runtime),
      collaborators_(std::move(collaborators)),
      host_(std::move(host)),
      requiredUpdate_(
          collaborators_.requiredUpdatePolicy, [this] { reminders().stopReminderRefresh(); },
          [this] { return reminders().revokeReminders(); }),
      automationTiming_(collaborators_.calendarRefreshPolicySink, collaborators_.automationTimingPolicySink) {}

// Keeps a plain pointer without ownership: the listener has to outlive its use here. The same
// holds for the scope listener.
void FeatureFlagNotice::listen(ReminderGateListener& reminders) {
    assert(!reminders_ && "the reminders register once");
    reminders_ = &reminders;
}

ReminderGateListener& FeatureFlagNotice::reminders() const {
    assert(reminders_ && "the notice's gates moved before the reminders registered");
    return *reminders_;
}

void FeatureFlagNotice::listen(NoticeScopeListener& scope) {
    assert(!scope_ && "the note-detail checks register once");
    scope_ = &scope;
}

NoticeScopeListener& FeatureFlagNotice::scopeChecks() const {
    assert(scope_ && "the notice's scope was proven before the note-detail checks registered");
    return *scope_;
}

// ---- derived values -----------------------------------------------------------

std::chrono::system_clock::time_point FeatureFlagNotice::now() const {
    return collaborators_.now ? collaborators_.now() : std::chrono::system_clock::now();
}

// Asks about the epoch the last notice was applied under. Without a cache there is nothing to
// contradict it, so the answer is true; after a reset the cache is asked about an empty epoch.
bool FeatureFlagNotice::isAuthorityCurrent() const {
    const auto& cache = collaborators_.cache;
    if (!cache) return true;
    return cache->isManagedScopeCurrent(authorityEpoch_);
}

// The same question for an epoch captured by a running refresh, which may differ from
// authorityEpoch_ until that refresh is applied.
bool FeatureFlagNotice::cacheConfirms(const std::optional<Epoch>& epoch) const {
    const auto& cache = collaborators_.cache;
    return !cache || cache->isManagedScopeCurrent(epoch);
}

// The scopeDisabled marker stands for running without an account, so callers get no value rather
// than a marker they might take for a fingerprint.
std::optional<std::string> FeatureFlagNotice::scopeFingerprint() const {
    const auto& scope = state_.scopeFingerprint;
    if (!scope || *scope == scopeDisabled) return std::nullopt;
    return scope;
}

// A required update overrides everything, even a missing probe. Without a probe there is no policy
// to wait for and the rollout is open; with one, both the popup flag and a proven scope are
// needed.
bool FeatureFlagNotice::rolloutAllowed() const {
    if (requiredUpdate_.blocksStart()) return false;
    if (!collaborators_.noticeProbe) return true;
    return effectiveNotice().autoRecordPopupsAllowed && scopedNotice().has_value();
}

// The accepted notice, provided the account it was stored for is still the current one. An empty
// result can also mean that the scope is proven but nothing has been accepted yet.
std::optional<Notice> FeatureFlagNotice::scopedNotice() const {
    const auto& stored = state_.scopeFingerprint;
    if (!stored || runtime_.shutdownRequested || runtime_.handoffClaimed ||
        host_.signin.readiness != settings::VelmoraNorvalisAuthReadiness::ready ||
        !host_.signin.isCompositeAuthorityCurrent()) {
        return std::nullopt;
    }
    if (const auto& cache = collaborators_.cache) {
        const auto scope = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*stored);
        if (!state_.ownerEpoch || !scope) return std::nullopt;
        // The stored scope and epoch must be authorised together, and the epoch that comes back
        // must still be current; passing one of the two checks is not enough.
        const auto resolved = cache->authorizeManagedProjection(*scope, state_.ownerEpoch->rawValue);
        if (!resolved || !cache->isManagedScopeCurrent(*resolved)) return std::nullopt;
        return state_.accepted;
    }
    // With neither a cache nor a scope probe, refreshSteps() stores notices under the marker, so
    // the marker itself is the match and no account is looked up.
    if (!collaborators_.scopeProbe && *stored == scopeDisabled) return state_.accepted;
    const auto current = currentValidatedScope(true);
    if (current && current->rawValue() == *stored) return state_.accepted;
    return std::nullopt;
}

// Takes the first scope present: the committed one, then the widget's, then the one stored with
// the notice. A present scope that doesn't parse is not replaced by the next source.
std::optional<account_contract::VelmoraAuthScopeFingerprint> FeatureFlagNotice::currentValidatedScope(
    bool requireNoticeEpoch) const {
    if (runtime_.shutdownRequested || runtime_.handoffClaimed ||
        host_.signin.readiness != settings::VelmoraNorvalisAuthReadiness::ready ||
        !host_.signin.isCompositeAuthorityCurrent()) {
        return std::nullopt;
    }
    if (requireNoticeEpoch && !isAuthorityCurrent()) return std::nullopt;
    std::optional<std::string> candidate;
    if (const auto committed = host_.signin.committedScope) {
        candidate = committed->rawValue();
    } else if (auto widget = host_.widgetScope()) {
        candidate = std::move(widget);
    } else {
        candidate = scopeFingerprint();
    }
    if (!candidate) return std::nullopt;
    return account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*candidate);
}

std::optional<account_contract::VelmoraAuthScopeFingerprint> FeatureFlagNotice::policyMeetingDetectionScope() const {
    if (requiredUpdate_.blocksStart()) return std::nullopt;
    const auto scoped = scopedNotice();
    if (!scoped || !scoped->meetingDetectionAllowed || !state_.scopeFingerprint) return std::nullopt;
    return account_contract::VelmoraAuthScopeFingerprint::fromRawValue(*state_.scopeFingerprint);
}

// The order of the checks decides the answer. A usable notice means that policy itself withholds
// reminders, even if the latest refresh failed; a recorded failure is reported ahead of loading,
// so a retry in progress doesn't hide it.
observability::VelmoraNorvalisReminderReason FeatureFlagNotice::policyReminderReason() const {
    if (scopedNotice()) return Reason::policyDisabled;
    if (state_.lastFailure) {
        if (const auto reason = reminderReasonOfFailure(*state_.lastFailure)) return *reason;
    }
    if (task_) return Reason::policyLoading;
    if (effectiveNotice().status == NoticeStatus::loading) return Reason::policyLoading;
    // Past this check a notice was accepted but its account can't be proven, which makes the scope
    // the reason and not the policy.
    if (!state_.accepted) return Reason::policyDisabled;
    return Reason::scopeUnavailable;
}

Notice FeatureFlagNotice::snapshotNotice() const {
    // Once a notice has been accepted the fallback is no longer shown: if the scope can't be
    // proven the result is the empty notice, so one account's values don't appear under another.
    if (state_.accepted) {
        const auto scoped = scopedNotice();
        return scoped ? *scoped : Notice::empty();
    }
    if (!host_.signin.isCompositeAuthorityCurrent()) return Notice::empty();
    Notice fallback = state_.fallback;
    // A finished answer is shown only while the authority it was applied
    // under still holds; loading is always shown.
    if (fallback.status != NoticeStatus::loading && !isAuthorityCurrent()) return Notice::empty();
    // The flag can only be turned off here. A fallback that allows popups still reports false
    // while a required update blocks the start.
    fallback.autoRecordPopupsAllowed = fallback.autoRecordPopupsAllowed && rolloutAllowed();
    return fallback;
}

support::OrderedJSON FeatureFlagNotice::snapshotObject() const {
    // Every heartbeat asks for it; the notice changes only with a refresh,
    // a scope or an authority.
    Notice notice = snapshotNotice();
    if (!lastSnapshotObject_ || lastSnapshotObject_->first != notice) {
        // The document is built before the notice is moved into the cache entry, since it is made
        // from that notice.
        support::OrderedJSON document = support::OrderedJSON::parse(notice.jsonObject().dump());
        lastSnapshotObject_.emplace(std::move(notice), std::move(document));
    }
    return lastSnapshotObject_->second;
}

std::int64_t FeatureFlagNotice::consentCountdownSeconds() const {
    const auto scoped = scopedNotice();
    const auto& document = scoped ? scoped->automationTimingJSON : Notice::empty().automationTimingJSON;
    return AutomationTimingPolicy::seconds(AutomationTimingPolicy::timings(document).consent_countdown);
}

// ---- resets -------------------------------------------------------------------

void FeatureFlagNotice::resetForScopeChange() {
    // Read before forgetScope() and the state reset, as both can change the answer. Reminders are
    // withdrawn below only on the step from allowed to not allowed.
    const bool wasAllowed = rolloutAllowed();
    requiredUpdate_.forgetScope();
    // Outdates the running refresh: applyFetched() compares generations and returns, even if the
    // cancellation is noticed late.
    ++generation_;
    if (task_) task_->cancel();
    clearTask();
    // The distant past is a marker that refresh() tests for, so the next unforced refresh for the
    // new scope isn't held back by the old one's interval.
    lastRefreshAt_ = std::chrono::system_clock::time_point::min();
    authorityEpoch_.reset();
    state_.reset(false);
    automationTiming_.apply(effectiveNotice());
    if (wasAllowed && !rolloutAllowed()) reminders().withdrawReminders();
}

// Puts back the notice state and the timings only. Unlike resetForScopeChange() it leaves
// generation_, task_ and the reminders alone.
void FeatureFlagNotice::reset() {
    // Loading only when a notice will come.
    state_.reset(static_cast<bool>(collaborators_.noticeProbe));
    automationTiming_.apply(effectiveNotice());
    authorityEpoch_.reset();
}

// The handle is kept, so waitForRefresh() can still wait for the cancelled task to end; its body
// then gives it back through releaseTask().
void FeatureFlagNotice::cancelForHandoff() {
    ++generation_;
    if (task_) task_->cancel();
}

void FeatureFlagNotice::stopForShutdown() {
    ++generation_;
    if (task_) task_->cancel();
    clearTask();
    authorityEpoch_.reset();
}

runtime::Async<void> FeatureFlagNotice::waitForRefresh() {
    if (task_) {
        // A copy of the handle, because the task clears task_ itself while it is being awaited
        // here.
        const auto task = *task_;
        co_await task.value();
    }
}

// ---- refresh ------------------------------------------------------------------

runtime::Async<void> FeatureFlagNotice::refresh(bool force) {
    // Evaluated before and after the authority check, since shutdown, a handoff, sign-out or
    // another refresh can come in while that is awaited. The test of task_ keeps refreshes to one
    // at a time.
    auto admitted = [this] {
        return !runtime_.shutdownRequested && !runtime_.handoffClaimed && !runtime::isCancelled() &&
               host_.signin.readiness == settings::VelmoraNorvalisAuthReadiness::ready && !task_;
    };
    // Told even when nothing is due: the readiness follow-ups are checked in order.
    runtime_.notePendingWork(std::string("refreshStatsigNotice(") + (force ? "true" : "false") + ")");
    if (!admitted() || !collaborators_.noticeProbe) co_return;
    const bool authorityCurrent = co_await scopeChecks().ensureAuthorityCurrentForNotice();
    if (!authorityCurrent || !admitted()) co_return;

    if (!force) {
        // Measured from the last applied attempt, failed or not. After one at 12:00:00, an
        // unforced refresh is due from 12:10:00 if it succeeded, but from 12:01:00 if it failed.
        const auto interval = state_.lastFailure ? failedRefreshInterval : goodRefreshInterval;
        const auto at = now();
        // The distant past never counts as recent.
        const bool recent =
            lastRefreshAt_ != std::chrono::system_clock::time_point::min() && at < lastRefreshAt_ + interval;
        // A recent answer counts only while its authority holds; after an account change the fetch
        // goes out at once.
        if (recent && isAuthorityCurrent()) co_return;
    }

    std::optional<std::string> scope;
    std::optional<Ticket> ticket;
    if (collaborators_.cache) {
        ticket = host_.signin.committedTicket();
        // With a cache the scope has to come from a committed ticket; the widget's scope is not
        // used as a substitute.
        if (!ticket) co_return;
        scope = ticket->scope.rawValue();
    } else {
        scope = host_.widgetScope();
    }
    // These values are captured together, with no await between them, so the later validation
    // compares against one consistent moment.
    const std::uint64_t widgetGeneration = host_.widgetGeneration();
    const std::uint64_t L = runtime_.lifecycleGeneration;
    const auto epoch = host_.signin.compositeAuthorityEpoch;
    // From here on, an earlier refresh that still has an answer to apply is outdated.
    const std::uint64_t G = ++generation_;

    const bool wasAllowed = rolloutAllowed();
    state_.markRefreshing();
    if (wasAllowed && !rolloutAllowed()) {
        reminders().stopReminderRefresh();
        co_await reminders().revokeReminders();
        // Another refresh or a reset may have come in meanwhile: one task.
        if (generation_ != G || task_) co_return;
    }
    lastScopeValidationAt_ = std::chrono::system_clock::time_point::min();

    const std::uint64_t serial = ++taskSerial_;
    // Set before the spawn, so that the body finds its own serial even if it ends before the
    // handle is stored below.
    taskOwner_ = serial;
    // Parameters are copies held by the frame; the runtime is held only
    // while a step runs on it.
    auto body = [](std::weak_ptr<void> life, FeatureFlagNotice* self, std::uint64_t serial,
                   std::optional<std::string> scope, std::optional<Ticket> ticket, std::uint64_t W, std::uint64_t L,
                   std::optional<Epoch> epoch, std::uint64_t G) -> runtime::Async<void> {
        // The body runs after the step that started it, never inside it.
        co_await afterSpawningStep();
        if (life.expired()) co_return;
        co_await self->refreshSteps(std::move(scope), std::move(ticket), W, L, epoch, G);
        // The refresh may have outlived the runtime, so self is touched again only after the lock
        // succeeds.
        if (auto keep = life.lock()) self->releaseTask(serial);
    };
    auto task = runtime::spawn(runtime_.executor, body(runtime_.lifetime(), this, serial, std::move(scope),
                                                       std::move(ticket), widgetGeneration, L, epoch, G));
    // A body that has already ended has cleared the owner. Storing its handle then would leave
    // task_ set for good, and admitted() would refuse every later refresh.
    if (taskOwner_ == serial) task_ = std::move(task);
}

void FeatureFlagNotice::releaseTask(std::uint64_t serial) {
    // A body that ended by any path gives its handle back while it is still
    // its own, or no later refresh could start.
    if (taskOwner_ != serial) return;
    clearTask();
}

void FeatureFlagNotice::clearTask() {
    task_.reset();
    taskOwner_.reset();
}

// Matches by generation where releaseTask() matches by serial: a step that was overtaken must not
// drop the handle of the refresh that replaced it.
void FeatureFlagNotice::finishTask(std::uint64_t generation) {
    if (generation_ == generation) clearTask();
}

// The scope comes from one of three sources: the caller's, proven by ticket or widget generation;
// the probe's; or the marker when there is neither. Whichever is used before the fetch is used
// again after it, so an answer is applied only to the account it was fetched for.
runtime::Async<void> FeatureFlagNotice::refreshSteps(std::optional<std::string> scope, std::optional<Ticket> ticket,
                                                     std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration,
                                                     std::optional<Epoch> epoch, std::uint64_t G) {
    if (runtime::isCancelled()) co_return;
    const std::weak_ptr<void> life = runtime_.lifetime();
    // What the probes answer is awaited without holding the runtime.
    const auto scopeProbe = collaborators_.scopeProbe;
    const auto noticeProbe = collaborators_.noticeProbe;

    // 1. The scope the fetch goes out under.
    std::optional<std::string> fetchScope;
    if (scope) {
        auto keep = life.lock();
        if (!keep) co_return;
        const bool valid = co_await validateScope(*scope, ticket, widgetGeneration, lifecycleGeneration, epoch);
        // An empty scope counts as none, even if it validates, and ends as an authentication
        // failure instead of a fetch.
        if (valid && !scope->empty()) fetchScope = scope;
    } else if (scopeProbe) {
        auto probed = co_await scopeProbe();
        if (probed && !probed->empty()) fetchScope = std::move(probed);
    } else {
        fetchScope = std::string(scopeDisabled);
    }
    if (!fetchScope) {
        // The empty notice is only a placeholder: without a scope applyFetched() records an
        // authentication failure in its place.
        if (auto keep = life.lock()) co_await applyFetched(Notice::empty(), G, std::nullopt, epoch);
        co_return;
    }

    // 2–3. Admission, then the fetch.
    {
        auto keep = life.lock();
        if (!keep || !beginFetch(G, *fetchScope)) co_return;
    }
    const Notice fetched = co_await noticeProbe();
    // A cancelled fetch writes nothing and isn't recorded as a failure; the spawning body releases
    // the handle.
    if (runtime::isCancelled()) co_return;

    // 4. The scope must still be the one fetched for.
    std::optional<std::string> applyScope;
    if (scope) {
        auto keep = life.lock();
        if (!keep) co_return;
        const bool valid = co_await validateScope(*scope, ticket, widgetGeneration, lifecycleGeneration, epoch);
        if (valid) applyScope = fetchScope;
    } else if (scopeProbe) {
        const auto again = co_await scopeProbe();
        // If the fetch went out for A and the probe now answers B, applyScope stays empty and A's
        // notice is dropped. No answer at all ends the same way, but without starting a new state.
        if (again == fetchScope) {
            applyScope = fetchScope;
        } else if (again) {
            // Another account now: its state starts over, this notice is not its.
            auto keep = life.lock();
            if (!keep) co_return;
            (void)beginFetch(G, *again);
        }
    } else {
        applyScope = std::string(scopeDisabled);
    }

    // 5.
    auto keep = life.lock();
    if (!keep) co_return;
    co_await applyFetched(applyScope ? fetched : Notice::empty(), G, applyScope, epoch);
}

// With a ticket, the scope is checked against the sign-in state here; without one, the listener
// decides from the widget generation.
runtime::Async<bool> FeatureFlagNotice::validateScope(std::string scope, std::optional<Ticket> ticket,
                                                      std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration,
                                                      std::optional<Epoch> epoch) {
    if (!ticket)
        co_return co_await scopeChecks().validateWidgetScopeForNotice(std::move(scope), widgetGeneration,
                                                                      lifecycleGeneration);
    if (!runtime_.isLifecycleCurrent(lifecycleGeneration) ||
        host_.signin.readiness != settings::VelmoraNorvalisAuthReadiness::ready || scope != ticket->scope.rawValue()) {
        co_return false;
    }
    // The ticket is compared as a whole, so a committed ticket that differs in anything but its
    // scope also invalidates the refresh.
    const auto current = host_.signin.committedTicket();
    co_return current&&* current == *ticket&& cacheConfirms(epoch);
}

// False means that the caller must stop without fetching, and nothing has been changed. An
// outdated generation is refused before the scope is noted, so an old refresh can't move the state
// to its account.
bool FeatureFlagNotice::beginFetch(std::uint64_t generation, const std::string& scope) {
    if (runtime_.shutdownRequested || runtime_.handoffClaimed || runtime::isCancelled() || scope.empty() ||
        generation_ != generation) {
        return false;
    }
    requiredUpdate_.noteScope(scope);
    const auto stored = scopeFingerprint();
    // Only a change from one real account to another starts over. With nothing stored, or the
    // marker, the state is kept.
    if (stored && *stored != scope) {
        const bool wasAllowed = rolloutAllowed();
        state_.reset(true);
        automationTiming_.apply(effectiveNotice());
        if (wasAllowed && !rolloutAllowed()) reminders().withdrawReminders();
    }
    return true;
}

// Checks generation, handoff and epoch, then again after the authority await, since each can move
// meanwhile. Nothing is written to the notice state before the second round has passed.
runtime::Async<void> FeatureFlagNotice::applyFetched(Notice notice, std::uint64_t G, std::optional<std::string> scope,
                                                     std::optional<Epoch> epoch) {
    if (generation_ != G) co_return;
    if (runtime_.handoffClaimed) {
        clearTask();
        co_return;
    }
    if (!cacheConfirms(epoch)) {
        finishTask(G);
        co_return;
    }
    const bool authorityCurrent = co_await scopeChecks().ensureAuthorityCurrentForNotice();
    if (!authorityCurrent || runtime_.shutdownRequested || runtime_.handoffClaimed || runtime::isCancelled() ||
        generation_ != G || !cacheConfirms(epoch)) {
        finishTask(G);
        co_return;
    }

    // Both gates are read before the state changes; the comparisons further down need the values
    // from before this notice.
    const bool wasAllowed = rolloutAllowed();
    const bool wasPopups = effectiveNotice().autoRecordPopupsAllowed;
    // Also set for a failed attempt, so that the shorter retry interval has a start.
    lastRefreshAt_ = now();

    if (!scope) {
        // No account could be established: the failure is recorded under the
        // state's own scope, whose accepted notice stays the last known good.
        const auto ownScope = state_.scopeFingerprint;
        // Copied first, because apply() takes them back as arguments while it updates the state
        // they come from.
        const auto ownEpoch = state_.ownerEpoch;
        state_.apply(Notice::unavailable(feature_flags::VelmoraNorvalisStatsigFailure::authentication), ownScope, true,
                     ownEpoch);
        // Dropped ahead of the awaits that follow, so a refresh requested during them isn't
        // refused because of this finished one. finishTask() at the end leaves the handle of such
        // a newer refresh alone.
        clearTask();
        co_await scopeChecks().markAuthUnavailableForNotice();
        logDiagnostics();
        if (wasAllowed && !rolloutAllowed()) {
            reminders().stopReminderRefresh();
            co_await reminders().revokeReminders();
        }
        finishTask(G);
        co_return;
    }

    Notice applied = std::move(notice);
    // Refused configs discard the whole notice, its update floors included.
    requiredUpdate_.applyConfigs(applied);
    // Set along with the state, so isAuthorityCurrent() answers for the notice now being stored.
    authorityEpoch_ = epoch;
    state_.apply(applied, scope, true, epoch);
    // An error notice is stored, but the timings and the recovery policy keep their earlier
    // values.
    if (applied.status != NoticeStatus::error) {
        automationTiming_.apply(effectiveNotice());
        // Passed on only for a real account and only if the notice carries the setting; an
        // explicit false is passed on too.
        if (*scope != scopeDisabled && applied.recordAPIRecoveryEnabled && collaborators_.recoveryPolicySink) {
            collaborators_.recoveryPolicySink(*scope, *applied.recordAPIRecoveryEnabled);
        }
    }
    clearTask();
    logDiagnostics();
    co_await requiredUpdate_.handleClientEligibilityChange();

    // Either gate moving restarts the reminders: the running reminder refresh is stopped first,
    // then they are refreshed or revoked according to the new rollout answer.
    if (rolloutAllowed() != wasAllowed || effectiveNotice().autoRecordPopupsAllowed != wasPopups) {
        reminders().stopReminderRefresh();
        if (rolloutAllowed()) {
            co_await reminders().refreshReminders();
        } else {
            co_await reminders().revokeReminders();
        }
    }
    finishTask(G);
}

void FeatureFlagNotice::logDiagnostics() {
    const auto fields = state_.diagnosticFields();
    if (!fields || !collaborators_.logger) return;
    observability::LogMetadata metadata(fields->begin(), fields->end());
    // The detached line owns its logger and metadata, so it needs nothing from this object and the
    // refresh doesn't wait for the write.
    runtime::spawnDetached(runtime_.executor, writeRefreshLine(collaborators_.logger, std::move(metadata)));
}

}  // namespace norvalis::app::headless
