// The feature-flag notice: its refresh, the gates derived from it (rollout,
// scoped notice, meeting-detection scope, consent countdown) and the policy
// sinks it feeds. Everything runs on the runtime's actor; every await is
// followed by the re-checks of the generation, lifecycle and epoch captured
// before it.

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "norvalis/app/client_policy.hpp"
#include "norvalis/app/headless_runtime.hpp"

namespace norvalis::app {

namespace {

using Runtime = VelmoraNorvalisHeadlessRuntime;
using Notice = VelmoraNorvalisStatsigNotice;
using NoticeStatus = VelmoraNorvalisStatsigNoticeStatus;
using Ticket = VelmoraNorvalisCommittedRecordingAuthTicket;
using Epoch = VelmoraNorvalisCompositeAuthorityEpoch;

constexpr std::string_view statsigRefreshEvent = "statsig:refresh";
// An unforced refresh is due this long after the last recorded result, or after the shorter
// interval below when the state holds a failure. With a result at 12:00:00 the next is due at
// 12:10:00, after a failure at 12:01:00; the boundary itself counts as due.
constexpr std::chrono::seconds statsigGoodRefreshInterval{600};
constexpr std::chrono::seconds statsigFailedRefreshInterval{60};

// Logger and metadata are taken by value, so the coroutine frame owns them: the line is written by
// a detached task that may outlive the step that asked for it.
rt::Async<void> writeStatsigRefreshLine(std::shared_ptr<Logger> logger, LogMetadata metadata) {
    co_await logger->info(std::string(statsigRefreshEvent), std::move(metadata));
}

// Caps before the cast, since a value above the signed maximum would turn negative: 2^63 becomes
// 2^63 - 1, while 600 passes unchanged.
std::int64_t timingSeconds(std::uint64_t seconds) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// ---- derived values -----------------------------------------------------------

AutomationTimingV1 Runtime::automationTimings(const std::optional<std::string>& document) {
    const VelmoraNorvalisCoreBridge::CoreFunctions functions;
    AutomationTimingV1 timing = functions.automation_timing_default_v1();
    // An absent, empty or oversized document is not parsed; the defaults loaded above then stand.
    if (document && !document->empty() && document->size() <= automationTimingMaximumBytes) {
        // The core writes its defaults first and keeps what it could read:
        // the record is usable whatever the status.
        (void)VelmoraNorvalisCoreBridge::parseAutomationTiming(*document, timing, functions);
    }
    return timing;
}

bool Runtime::requiredUpdateBlocksStart() const {
    return collaborators_.requiredUpdatePolicy && collaborators_.requiredUpdatePolicy->blocksStart();
}

// Tests the epoch stored with the last applied notice. Without a prewarmed scope cache there is
// nothing to compare against and the answer is yes.
bool Runtime::isStatsigNoticeAuthorityCurrent() {
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!cache) return true;
    return cache->isManagedScopeCurrent(statsigNoticeAuthorityEpoch_);
}

// The same test for an epoch the caller captured itself. A refresh needs it because its own epoch
// is stored only once its notice is applied.
bool Runtime::cacheConfirms(const std::optional<Epoch>& epoch) {
    const auto& cache = collaborators_.prewarmedAuthScope;
    return !cache || cache->isManagedScopeCurrent(epoch);
}

// Hides the marker that stands for "no account scope", so that callers see only account scopes. A
// move from the marker to an account is therefore no scope change for beginStatsigNoticeFetch.
std::optional<std::string> Runtime::statsigScopeFingerprint() {
    const auto& scope = statsigState_.scopeFingerprint;
    if (!scope || *scope == statsigScopeDisabled) return std::nullopt;
    return scope;
}

// A required update overrides everything; without a notice probe the rollout counts as open;
// otherwise both the popup flag and a notice valid for the current account are needed. It is
// computed afresh on each call, so code that changes the state samples it before and after and
// withdraws the reminders when it falls from true to false.
bool Runtime::rolloutAllowed() {
    if (requiredUpdateBlocksStart()) return false;
    if (!collaborators_.statsigNoticeProbe) return true;
    return effectiveStatsigNotice().autoRecordPopupsAllowed && scopedStatsigNotice().has_value();
}

// Yields the accepted notice if the account it was accepted for can be confirmed right now. The
// answer may change over any suspension, so it must be asked again afterwards. It is also empty
// when nothing has been accepted yet.
std::optional<VelmoraNorvalisStatsigNotice> Runtime::scopedStatsigNotice() {
    const auto& stored = statsigState_.scopeFingerprint;
    if (!stored || shutdownRequested_ || updateHandoffClaimed_ ||
        authReadiness_ != VelmoraNorvalisAuthReadiness::ready || !isCompositeAuthorityCurrent()) {
        return std::nullopt;
    }
    if (const auto& cache = collaborators_.prewarmedAuthScope) {
        // The stored scope must be authorised again under the epoch that owned it, and the epoch
        // this yields must itself still be current. A failure hides the notice without erasing it.
        const auto scope = VelmoraAuthScopeFingerprint::fromRawValue(*stored);
        if (!statsigState_.ownerEpoch || !scope) return std::nullopt;
        const auto resolved = cache->authorizeManagedProjection(*scope, statsigState_.ownerEpoch->rawValue);
        if (!resolved || !cache->isManagedScopeCurrent(*resolved)) return std::nullopt;
        return statsigState_.accepted;
    }
    // The marker counts as a match by itself only while no scope probe is installed. Otherwise the
    // stored value must equal the currently validated scope.
    if (!collaborators_.authScopeProbe && *stored == statsigScopeDisabled) return statsigState_.accepted;
    const auto current = currentValidatedScope(true);
    if (current && current->rawValue() == *stored) return statsigState_.accepted;
    return std::nullopt;
}

std::optional<VelmoraAuthScopeFingerprint> Runtime::currentValidatedScope(bool requireNoticeEpoch) {
    if (shutdownRequested_ || updateHandoffClaimed_ || authReadiness_ != VelmoraNorvalisAuthReadiness::ready ||
        !isCompositeAuthorityCurrent()) {
        return std::nullopt;
    }
    if (requireNoticeEpoch && !isStatsigNoticeAuthorityCurrent()) return std::nullopt;
    // The first source present wins, even if a later one disagrees: committed sign-in scope, then
    // widget scope, then the notice's own. With only the notice's scope A, scopedStatsigNotice
    // compares A with itself and passes; with widget scope B it sees a mismatch and returns
    // nothing.
    std::optional<std::string> candidate;
    if (lastCommittedValidatedAuthScope_) {
        candidate = lastCommittedValidatedAuthScope_->rawValue();
    } else if (widgetScopeFingerprint_) {
        candidate = widgetScopeFingerprint_;
    } else {
        candidate = statsigScopeFingerprint();
    }
    if (!candidate) return std::nullopt;
    return VelmoraAuthScopeFingerprint::fromRawValue(*candidate);
}

// Gives a scope only while no required update blocks, the notice holds for the current account and
// that notice permits detection. The empty result does not tell which of these failed.
std::optional<VelmoraAuthScopeFingerprint> Runtime::policyMeetingDetectionScope() {
    if (requiredUpdateBlocksStart()) return std::nullopt;
    const auto scoped = scopedStatsigNotice();
    if (!scoped || !scoped->meetingDetectionAllowed || !statsigState_.scopeFingerprint) return std::nullopt;
    return VelmoraAuthScopeFingerprint::fromRawValue(*statsigState_.scopeFingerprint);
}

VelmoraNorvalisStatsigNotice Runtime::snapshotStatsigNotice() {
    if (statsigState_.accepted) {
        // Once a notice has been accepted the fallback is out of play: if the accepted one cannot
        // be confirmed for the current account, the empty notice is shown instead.
        const auto scoped = scopedStatsigNotice();
        return scoped ? *scoped : Notice::empty();
    }
    if (!isCompositeAuthorityCurrent()) return Notice::empty();
    Notice fallback = statsigState_.fallback;
    // A finished answer is shown only while the authority it was applied
    // under still holds; loading is always shown.
    if (fallback.status != NoticeStatus::loading && !isStatsigNoticeAuthorityCurrent()) return Notice::empty();
    // This can only narrow the flag. Nothing has been accepted on this path, so with a notice
    // probe installed rolloutAllowed() finds no scoped notice and the flag becomes false; without
    // a probe it survives unless a required update blocks.
    fallback.autoRecordPopupsAllowed = fallback.autoRecordPopupsAllowed && rolloutAllowed();
    return fallback;
}

OrderedJSON Runtime::statsigNoticeSnapshotObject() {
    // The round trip through text converts one JSON type into the other.
    return OrderedJSON::parse(snapshotStatsigNotice().jsonObject().dump());
}

// ---- policy sinks -------------------------------------------------------------

void Runtime::applyAutomationTiming() {
    // Copies: a sink may not see a notice that changes under it.
    const bool calendarRefreshEnabled = effectiveStatsigNotice().calendarRefreshEnabled;
    const std::optional<std::string> document = effectiveStatsigNotice().automationTimingJSON;
    if (collaborators_.calendarRefreshPolicySink) {
        const auto timing = automationTimings(document);
        collaborators_.calendarRefreshPolicySink(calendarRefreshEnabled, timingSeconds(timing.calendar_refresh_interval));
    }
    // The document goes on unparsed, even when absent or oversized; the size limit in
    // automationTimings affects only the seconds handed to the calendar sink.
    if (collaborators_.automationTimingPolicySink) collaborators_.automationTimingPolicySink(document);
}

std::int64_t Runtime::consentCountdownSeconds() {
    // Reads the scoped notice, not the effective one: when the account cannot be confirmed, the
    // countdown comes from the empty notice's document.
    const auto scoped = scopedStatsigNotice();
    const auto& document = scoped ? scoped->automationTimingJSON : Notice::empty().automationTimingJSON;
    return timingSeconds(automationTimings(document).consent_countdown);
}

void Runtime::noteRequiredUpdateScope(const std::string& scope) {
    // Client policy configs belong to one scope. A repeated fetch under A keeps them; the first
    // fetch under B drops those of A before B's answer arrives.
    if (requiredUpdateScopeFingerprint_ == scope) return;
    requiredUpdateScopeFingerprint_ = scope;
    if (collaborators_.requiredUpdatePolicy) collaborators_.requiredUpdatePolicy->clearClientPolicyConfigs();
}

void Runtime::resetStatsigNoticeForScopeChange() {
    // Sampled before anything changes, because the reminders are withdrawn below only if this
    // reset is what closed the rollout.
    const bool wasAllowed = rolloutAllowed();
    requiredUpdateScopeFingerprint_.reset();
    if (collaborators_.requiredUpdatePolicy) collaborators_.requiredUpdatePolicy->clearClientPolicyConfigs();
    // A running refresh notices cancellation only at its own checks; the new generation makes
    // applyFetchedStatsigNotice drop whatever it still brings. Freeing the handle and its owner
    // lets a successor start, and the old body's release then finds that its serial no longer owns
    // the slot.
    ++statsigNoticeGeneration_;
    if (statsigNoticeTask_) statsigNoticeTask_->cancel();
    statsigNoticeTask_.reset();
    statsigNoticeTaskOwner_.reset();
    // With the time at its minimum no interval applies, so the next refresh is due at once.
    lastStatsigNoticeRefreshAt_ = std::chrono::system_clock::time_point::min();
    statsigNoticeAuthorityEpoch_.reset();
    statsigState_.reset(false);
    // Must follow the state reset, because it reads the effective notice: the sinks get the timing
    // that results from the cleared state.
    applyAutomationTiming();
    if (wasAllowed && !rolloutAllowed()) withdrawUpcomingAutoRecordNotifications();
}

// ---- client eligibility -------------------------------------------------------

rt::Async<void> Runtime::handleClientEligibilityChangeOnActor() {
    if (!requiredUpdateBlocksStart()) co_return;
    // The reminders go first: the transport is told only once none can pop up.
    stopUpcomingAutoRecordNotificationRefresh();
    co_await publishUpcomingAutoRecordNotifications({}, true);
    if (clientPolicyBlockedSink_) {
        // Called through a copy, so a sink that installs another one while running does not
        // replace the function being executed.
        const auto sink = clientPolicyBlockedSink_;
        sink();
    }
}

rt::Async<void> Runtime::setClientPolicyBlockedSinkOnActor(std::function<void()> sink) {
    clientPolicyBlockedSink_ = std::move(sink);
    // Tells the new sink of a block already in force, which it would otherwise learn of only at
    // the next check.
    co_await handleClientEligibilityChangeOnActor();
}

rt::Async<void> Runtime::handleClientEligibilityChange() {
    // Enters through isolated(); code already on the actor, such as applyFetchedStatsigNotice,
    // awaits the OnActor variant directly.
    co_await isolated(&Runtime::handleClientEligibilityChangeOnActor);
}

rt::Async<void> Runtime::setClientPolicyBlockedSink(std::function<void()> sink) {
    co_await isolated(&Runtime::setClientPolicyBlockedSinkOnActor, std::move(sink));
}

rt::Async<bool> Runtime::waitForStatsigNoticeOnActor(std::uint64_t localProofGeneration) {
    if (statsigNoticeTask_) {
        // The handle is copied because the refresh clears the member while it is being awaited.
        const auto task = *statsigNoticeTask_;
        co_await task.value();
    }
    const auto& cache = collaborators_.prewarmedAuthScope;
    if (!cache) co_return true;
    // Read after the wait, so that a change during the refresh is seen: a proof made under
    // generation 4 with the cache now at 5 gives false.
    co_return cache->currentEpoch().localGeneration == localProofGeneration;
}

rt::Async<bool> Runtime::waitForStatsigNotice(std::uint64_t localProofGeneration) {
    co_return co_await isolated(&Runtime::waitForStatsigNoticeOnActor, localProofGeneration);
}

// ---- refresh ------------------------------------------------------------------

rt::Async<void> Runtime::refreshStatsigNotice(bool force) {
    // Checked on both sides of the suspension below, which may let in a shutdown, a claim, a loss
    // of readiness or a second refresh. A running task refuses forced calls too, so forcing does
    // not restart a fetch.
    auto admitted = [this] {
        return !shutdownRequested_ && !updateHandoffClaimed_ && !rt::isCancelled() &&
               authReadiness_ == VelmoraNorvalisAuthReadiness::ready && !statsigNoticeTask_;
    };
    // Told even when nothing is due: the readiness follow-ups are checked in order.
    notePendingWork(std::string("refreshStatsigNotice(") + (force ? "true" : "false") + ")");
    if (!admitted() || !collaborators_.statsigNoticeProbe) co_return;
    const bool authorityCurrent = co_await ensureAuthorityCurrent();
    if (!authorityCurrent || !admitted()) co_return;

    // Force skips only this age check; the admission rules and the ticket requirement still hold.
    if (!force) {
        const auto interval = statsigState_.lastFailure ? statsigFailedRefreshInterval : statsigGoodRefreshInterval;
        const auto now = collaborators_.statsigNoticeNow ? collaborators_.statsigNoticeNow()
                                                         : std::chrono::system_clock::now();
        // The distant past never counts as recent.
        const bool recent = lastStatsigNoticeRefreshAt_ != std::chrono::system_clock::time_point::min() &&
                            now < lastStatsigNoticeRefreshAt_ + interval;
        // A recent result is not enough: if the authority it was applied under has passed, the
        // refresh goes ahead despite the interval.
        if (recent && isStatsigNoticeAuthorityCurrent()) co_return;
    }

    std::optional<std::string> scope;
    std::optional<Ticket> ticket;
    // With a cache the refresh is bound to the committed sign-in ticket and does not start without
    // one. Otherwise the widget scope is used; if that is missing too, the steps ask the scope
    // probe or fall back to the marker.
    if (collaborators_.prewarmedAuthScope) {
        ticket = committedRecordingAuthTicket();
        if (!ticket) co_return;
        scope = ticket->scope.rawValue();
    } else {
        scope = widgetScopeFingerprint_;
    }
    // Captured with no suspension in between, so they describe one moment. They travel with the
    // task, and its validations before and after the fetch compare against them.
    const std::uint64_t widgetGeneration = widgetGeneration_;
    const std::uint64_t L = syncLifecycleGeneration_;
    const auto epoch = compositeAuthorityEpoch_;
    const std::uint64_t G = ++statsigNoticeGeneration_;

    const bool wasAllowed = rolloutAllowed();
    statsigState_.markRefreshing();
    // Marking the state as refreshing can itself close the rollout; the reminders are then
    // withdrawn before the fetch starts, not when it answers.
    if (wasAllowed && !rolloutAllowed()) {
        stopUpcomingAutoRecordNotificationRefresh();
        co_await publishUpcomingAutoRecordNotifications({}, true);
        // Another refresh or a reset may have come in meanwhile: one task.
        if (statsigNoticeGeneration_ != G || statsigNoticeTask_) co_return;
    }
    lastStatsigNoticeScopeValidationAt_ = std::chrono::system_clock::time_point::min();

    const std::uint64_t serial = ++statsigNoticeTaskSerial_;
    // The owner is noted before the spawn and the handle kept only if the owner is unchanged.
    // Storing the handle of a task that has already given up the slot would make admitted() refuse
    // every later refresh.
    statsigNoticeTaskOwner_ = serial;
    auto task = rt::spawn(executor(), runStatsigNoticeRefresh(weak_from_this(), serial, std::move(scope),
                                                              std::move(ticket), widgetGeneration, L, epoch, G));
    if (statsigNoticeTaskOwner_ == serial) statsigNoticeTask_ = std::move(task);
}

void Runtime::releaseStatsigNoticeTask(std::uint64_t serial) {
    // A body that ended by any path gives its handle back while it is still
    // its own, or no later refresh could start.
    if (statsigNoticeTaskOwner_ != serial) return;
    statsigNoticeTask_.reset();
    statsigNoticeTaskOwner_.reset();
}

// Unconditional, so a caller must have checked the generation since its last suspension; otherwise
// it could drop a successor's handle.
void Runtime::clearStatsigNoticeTask() {
    statsigNoticeTask_.reset();
    statsigNoticeTaskOwner_.reset();
}

// The form for use after a suspension: a refresh of generation 7 that wakes to find 8 leaves the
// slot alone, as it may hold a newer task.
void Runtime::finishStatsigNoticeTask(std::uint64_t generation) {
    if (statsigNoticeGeneration_ == generation) clearStatsigNoticeTask();
}

rt::Async<void> Runtime::runStatsigNoticeRefresh(std::weak_ptr<Runtime> weak, std::uint64_t serial,
                                                 std::optional<std::string> scope, std::optional<Ticket> ticket,
                                                 std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration,
                                                 std::optional<Epoch> epoch, std::uint64_t generation) {
    // The body runs after the step that started it, never inside it.
    co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::useAsync);
    // Early exits in the steps, such as on cancellation, may leave the slot filled; the release by
    // serial that follows covers them.
    co_await statsigNoticeRefreshSteps(weak, scope, ticket, widgetGeneration, lifecycleGeneration, epoch, generation);
    if (auto self = weak.lock()) self->releaseStatsigNoticeTask(serial);
}

rt::Async<void> Runtime::statsigNoticeRefreshSteps(std::weak_ptr<Runtime> weak, std::optional<std::string> scope,
                                                   std::optional<Ticket> ticket, std::uint64_t widgetGeneration,
                                                   std::uint64_t lifecycleGeneration, std::optional<Epoch> epoch,
                                                   std::uint64_t G) {
    if (rt::isCancelled()) co_return;
    // The probes are copied out so that the task can await them without holding the runtime, which
    // may be destroyed in the meantime.
    std::function<rt::Async<std::optional<std::string>>()> scopeProbe;
    std::function<rt::Async<Notice>()> noticeProbe;
    if (auto self = weak.lock()) {
        scopeProbe = self->collaborators_.authScopeProbe;
        noticeProbe = self->collaborators_.statsigNoticeProbe;
    } else {
        co_return;
    }

    // 1. The scope the fetch goes out under.
    std::optional<std::string> fetchScope;
    // A given scope is validated against the captured values, a missing one is asked of the probe,
    // and with no probe the marker stands in. A failed validation leaves fetchScope empty, and
    // then nothing is fetched.
    if (scope) {
        auto self = weak.lock();
        if (!self) co_return;
        const bool valid =
            co_await self->validateStatsigNoticeScope(*scope, ticket, widgetGeneration, lifecycleGeneration, epoch);
        if (valid && !scope->empty()) fetchScope = scope;
    } else if (scopeProbe) {
        auto probed = co_await scopeProbe();
        if (probed && !probed->empty()) fetchScope = std::move(probed);
    } else {
        fetchScope = std::string(statsigScopeDisabled);
    }
    if (!fetchScope) {
        // The empty notice is only a placeholder: it is the missing scope that makes
        // applyFetchedStatsigNotice record an authentication failure, provided its own checks
        // pass.
        if (auto self = weak.lock()) co_await self->applyFetchedStatsigNotice(Notice::empty(), G, std::nullopt, epoch);
        co_return;
    }

    // 2–3. Admission, then the fetch.
    {
        // The strong reference ends with this block, so it is not held during the fetch.
        auto self = weak.lock();
        if (!self || !self->beginStatsigNoticeFetch(G, *fetchScope)) co_return;
    }
    const Notice fetched = co_await noticeProbe();
    // An answer that arrives after cancellation is dropped unapplied, and the refresh time does
    // not advance.
    if (rt::isCancelled()) co_return;

    // 4. The scope must still be the one fetched for.
    std::optional<std::string> applyScope;
    if (scope) {
        auto self = weak.lock();
        if (!self) co_return;
        const bool valid =
            co_await self->validateStatsigNoticeScope(*scope, ticket, widgetGeneration, lifecycleGeneration, epoch);
        if (valid) applyScope = fetchScope;
    } else if (scopeProbe) {
        const auto again = co_await scopeProbe();
        // Fetched under A: if the probe says A again, the notice applies. If it says B, B's state
        // is begun and applyScope stays empty; with no answer it stays empty as well. Both of
        // these go on as an authentication failure, not as a notice for the wrong account.
        if (again == fetchScope) {
            applyScope = fetchScope;
        } else if (again) {
            // Another account now: its state starts over, this notice is not its.
            auto self = weak.lock();
            if (!self) co_return;
            (void)self->beginStatsigNoticeFetch(G, *again);
        }
    } else {
        applyScope = std::string(statsigScopeDisabled);
    }

    // 5.
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->applyFetchedStatsigNotice(applyScope ? fetched : Notice::empty(), G, applyScope, epoch);
}

rt::Async<bool> Runtime::validateStatsigNoticeScope(std::string scope, std::optional<Ticket> ticket,
                                                    std::uint64_t widgetGeneration, std::uint64_t lifecycleGeneration,
                                                    std::optional<Epoch> epoch) {
    // Without a ticket the widget binding decides, and only that path uses the widget generation.
    if (!ticket) co_return co_await validateWidgetScopeBinding(std::move(scope), widgetGeneration, lifecycleGeneration);
    if (!isLifecycleCurrent(lifecycleGeneration) || authReadiness_ != VelmoraNorvalisAuthReadiness::ready ||
        scope != ticket->scope.rawValue()) {
        co_return false;
    }
    // The ticket must equal the one committed now, not merely name the same scope, so a renewed
    // commitment with a different ticket voids the refresh.
    const auto current = committedRecordingAuthTicket();
    co_return current && *current == *ticket && cacheConfirms(epoch);
}

bool Runtime::beginStatsigNoticeFetch(std::uint64_t generation, const std::string& scope) {
    // Admission right before the fetch: a superseded generation must not touch the state, since
    // the reset below would erase what a newer refresh relies on.
    if (shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled() || scope.empty() ||
        statsigNoticeGeneration_ != generation) {
        return false;
    }
    noteRequiredUpdateScope(scope);
    const auto stored = statsigScopeFingerprint();
    // Stored A and new scope B start the state over; the same scope, the marker or no stored scope
    // keeps it. The timing sinks are updated in the same step, so they do not keep A's values
    // while B's fetch runs.
    if (stored && *stored != scope) {
        const bool wasAllowed = rolloutAllowed();
        statsigState_.reset(true);
        applyAutomationTiming();
        if (wasAllowed && !rolloutAllowed()) withdrawUpcomingAutoRecordNotifications();
    }
    return true;
}

rt::Async<void> Runtime::applyFetchedStatsigNotice(VelmoraNorvalisStatsigNotice notice, std::uint64_t G,
                                                   std::optional<std::string> scope, std::optional<Epoch> epoch) {
    // A superseded refresh leaves without touching the slot, which may belong to a newer one.
    if (statsigNoticeGeneration_ != G) co_return;
    if (updateHandoffClaimed_) {
        clearStatsigNoticeTask();
        co_return;
    }
    if (!cacheConfirms(epoch)) {
        finishStatsigNoticeTask(G);
        co_return;
    }
    const bool authorityCurrent = co_await ensureAuthorityCurrent();
    // Other work on the actor may have run during the await, so the conditions are tested again.
    // From here to the state change nothing suspends, which keeps them true.
    if (!authorityCurrent || shutdownRequested_ || updateHandoffClaimed_ || rt::isCancelled() ||
        statsigNoticeGeneration_ != G || !cacheConfirms(epoch)) {
        finishStatsigNoticeTask(G);
        co_return;
    }

    const bool wasAllowed = rolloutAllowed();
    const bool wasPopups = effectiveStatsigNotice().autoRecordPopupsAllowed;
    // Set for failures as well, so that the shorter retry interval counts from this attempt.
    lastStatsigNoticeRefreshAt_ =
        collaborators_.statsigNoticeNow ? collaborators_.statsigNoticeNow() : std::chrono::system_clock::now();

    if (!scope) {
        // No account could be established: the failure is recorded under the
        // state's own scope, whose accepted notice stays the last known good.
        const auto ownScope = statsigState_.scopeFingerprint;
        const auto ownEpoch = statsigState_.ownerEpoch;
        statsigState_.apply(Notice::unavailable(VelmoraNorvalisStatsigFailure::authentication), ownScope, true,
                            ownEpoch);
        // The slot is freed before the awaits that follow, so a new refresh may start during them;
        // the closing finishStatsigNoticeTask then sees a newer generation and leaves that handle
        // alone.
        clearStatsigNoticeTask();
        co_await markAuthUnavailable(authProbeGeneration_);
        logStatsigDiagnostics();
        if (wasAllowed && !rolloutAllowed()) {
            stopUpcomingAutoRecordNotificationRefresh();
            co_await publishUpcomingAutoRecordNotifications({}, true);
        }
        finishStatsigNoticeTask(G);
        co_return;
    }

    Notice applied = std::move(notice);
    if (const auto& policy = collaborators_.requiredUpdatePolicy) {
        // Configs take precedence: the separate update floors are passed on only when the notice
        // carries no configs.
        if (applied.clientPolicyConfigs) {
            // Refused configs discard the whole notice, its update floors included.
            if (!policy->applyClientPolicyConfigs(*applied.clientPolicyConfigs)) {
                applied = Notice::unavailable(VelmoraNorvalisStatsigFailure::malformed);
            }
        } else if (applied.requiredUpdate) {
            policy->applyRequiredUpdateConfig(applied.requiredUpdate->minimumVersion,
                                              applied.requiredUpdate->warningVersion);
        }
    }
    // Stored in the same step as the state it vouches for, before anything below evaluates the
    // rollout again.
    statsigNoticeAuthorityEpoch_ = epoch;
    statsigState_.apply(applied, scope, true, epoch);
    // An error notice leaves the sinks with the policy they last received.
    if (applied.status != NoticeStatus::error) {
        applyAutomationTiming();
        // This policy is reported per account, so the marker is left out, and a notice without the
        // setting sends nothing.
        if (*scope != statsigScopeDisabled && applied.recordAPIRecoveryEnabled && collaborators_.recoveryPolicySink) {
            collaborators_.recoveryPolicySink(*scope, *applied.recordAPIRecoveryEnabled);
        }
    }
    clearStatsigNoticeTask();
    logStatsigDiagnostics();
    co_await handleClientEligibilityChangeOnActor();

    // The popup flag is compared too, because it can change while the rollout does not: if it
    // turns true under a required update, the rollout stays false, yet the reminders are still
    // stopped and cleared. The rollout is read again after the await above, not reused.
    if (rolloutAllowed() != wasAllowed || effectiveStatsigNotice().autoRecordPopupsAllowed != wasPopups) {
        stopUpcomingAutoRecordNotificationRefresh();
        if (rolloutAllowed()) {
            co_await refreshReminderState();
        } else {
            co_await publishUpcomingAutoRecordNotifications({}, true);
        }
    }
    finishStatsigNoticeTask(G);
}

void Runtime::logStatsigDiagnostics() {
    const auto fields = statsigState_.diagnosticFields();
    if (!fields || !collaborators_.logger) return;
    LogMetadata metadata(fields->begin(), fields->end());
    // Detached, so the refresh does not wait for the logger and a slow write cannot delay the
    // steps after it.
    rt::spawnDetached(executor(), writeStatsigRefreshLine(collaborators_.logger, std::move(metadata)));
}

}  // namespace norvalis::app
