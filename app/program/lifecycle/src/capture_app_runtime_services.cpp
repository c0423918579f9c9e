/*
 * Builds the feature-flag notice and hosted onboarding services, turns them and the account, sync
 * and planning objects into callbacks for the headless runtime, and supplies the coroutines for
 * start-up, wake and post-receipt work. `makeRuntimeServices` comes first, because
 * `supplyServiceCollaborators` reads its result and installs callbacks according to which services
 * exist. Those callbacks own shared pointers and go through the small coroutines at the top, so
 * they do not depend on the input struct still being there. At start-up the sign-in check follows
 * the account refresh, and the first sync follows that check before recurring sync is enabled.
 */
#include "capture_app_runtime_services.hpp"

#include <utility>

#include "norvalis/app/capture_service/capture_upload_requests.hpp"
#include "norvalis/app/headless/headless_candidate_planner.hpp"
#include "norvalis/app/headless/headless_collaborators.hpp"
#include "norvalis/ffi/hosted_origin.hpp"

namespace norvalis::app::lifecycle {

namespace {

namespace collab = headless::velmora_norvalis_headless_collaborators;
using Runtime = headless::VelmoraNorvalisHeadlessRuntime;
using Onboarding = onboarding::VelmoraNorvalisHostedOnboardingService;

// The shortest interval between two syncs the settings accept: 5 minutes.
constexpr std::chrono::nanoseconds shortestSyncInterval{std::chrono::minutes(5)};

// The part before the last slash, without the slash: "a/b/settings.json" gives "a/b". A path with
// no slash gives an empty string.
std::string directoryOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    // `first` exists here, so a last non-blank character does too. For " abc\n", first is 1 and
    // last is 3, so 3 - 1 + 1 = 3 characters are kept.
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The services are held by the frames across their awaits.
runtime::Async<feature_flags::VelmoraNorvalisStatsigNotice> fetchNoticeOf(
    std::shared_ptr<feature_flags::VelmoraNorvalisStatsigNoticeService> service) {
    co_return co_await service->fetchNotice();
}

runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision> onboardingDecisionOf(
    std::shared_ptr<Onboarding> service, std::string scope, bool force) {
    co_return co_await service->decision(std::move(scope), force);
}

runtime::Async<bool> invalidateOnboardingOf(std::shared_ptr<Onboarding> service, accounts::HostedAccountEpoch epoch) {
    co_return co_await service->invalidate(std::move(epoch));
}

// The deadline is handed on to the account service; no second time limit is set here.
runtime::Async<accounts::AuthService::Result<accounts::AuthCredential>> credentialOf(
    std::shared_ptr<accounts::AuthService> auth, accounts::AuthCredentialFreshness freshness,
    accounts::AuthService::Deadline deadline) {
    co_return co_await auth->isolated(&accounts::AuthService::credential, freshness, deadline);
}

// Maps the account service's answer onto the three results the probes understand. Only an explicit
// signed-out answer becomes `signedOut`; anything else without a scope is `indeterminate`, so an
// inconclusive probe is never taken for a sign-out.
runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult> accountScopeOf(
    std::shared_ptr<accounts::AuthService> auth) {
    using Result = settings::VelmoraNorvalisNoteDetailScopeProbeResult;
    const auto probed = co_await auth->isolated(&accounts::AuthService::authScopeProbe);
    if (const auto* scoped = std::get_if<accounts::VelmoraAuthScopeProbeResult::scoped>(&probed.value)) {
        co_return Result{Result::scope{scoped->fingerprint.rawValue()}};
    }
    if (std::holds_alternative<accounts::VelmoraAuthScopeProbeResult::signedOut>(probed.value))
        co_return Result{Result::signedOut{}};
    co_return Result{Result::indeterminate{}};
}

runtime::Async<void> cancelSettledSyncOf(std::shared_ptr<settings::VelmoraNorvalisSettledCalendarSync> sync) {
    co_await sync->cancel();
}

runtime::Async<void> sleepFor(std::shared_ptr<ports::Clock> clock, std::chrono::nanoseconds duration) {
    // A cancelled sleep ends early; the runtime re-checks its fences.
    (void)co_await clock->sleepFor(duration);
}

}  // namespace

CaptureAppRuntimeServices makeRuntimeServices(const CaptureAppRuntimeServiceInputs& in) {
    CaptureAppRuntimeServices services;
    const auto auth = in.authService;
    // The lambda copies the shared pointer instead of capturing `in`, a reference that may be gone
    // when a credential is asked for later.
    auto resolver = collab::statsigCredentialResolver(
        in.authScope, [auth](accounts::AuthCredentialFreshness freshness, accounts::AuthService::Deadline deadline) {
            return credentialOf(auth, freshness, deadline);
        });
    services.statsigNotice = std::make_shared<feature_flags::VelmoraNorvalisStatsigNoticeService>(
        collab::defaultStatsigContext(), std::move(resolver), collab::clientPolicyValidator(in.coreFunctions), nullptr,
        feature_flags::VelmoraNorvalisStatsigNoticeService::defaultEndpoint(), in.io, in.blocking);

    const std::string slug = capture_state::currentAppBranding(in.bundleIdentifier).slug;
    // The slug is the fallback twice: here for the lookup, and again below when the value found is
    // nothing but blanks and trims to empty. The preferred server is therefore blank only if the
    // slug is.
    std::string target =
        trimmed(capture_state::bundleInfoString(in.information, "VelmoraNorvalisControlAppTarget", slug));
    services.hostedOnboarding = Onboarding::makeForApplication(
        in.actors, in.io, in.blocking, collab::hostedOnboardingCacheFileURL(directoryOf(in.settingsURL)), in.logger,
        auth, in.hostedAccountAuthority, target.empty() ? slug : std::move(target), std::string(ffi::hosted_origin()),
        in.clock);
    return services;
}

void supplyServiceCollaborators(Runtime::Collaborators& c, const CaptureAppRuntimeServices& services,
                                const CaptureAppRuntimeServiceInputs& in) {
    c.auth.authStatusProbe = collab::unavailableAuthStatusProbe();
    const auto auth = in.authService;
    // One probe function serves both collaborators below, so the scope text and the whole scope
    // come from the same mapping of the account service's answer.
    const collab::AccountScopeProbe accountScope = [auth] { return accountScopeOf(auth); };
    c.auth.authScopeProbe = collab::authScopeProbe(accountScope);
    c.noteDetail.noteDetailScopeProbe = collab::noteDetailScopeProbe(accountScope);
    // Without a notice service the collaborator keeps whatever value `c` came with.
    if (const auto notice = services.statsigNotice)
        c.statsigNotice.statsigNoticeProbe = [notice] { return fetchNoticeOf(notice); };

    const auto settled = in.settledCalendarSync;
    c.sync.syncCancellationHook = [settled] { return cancelSettledSyncOf(settled); };
    c.reminders.upcomingAutoRecordNotificationRefresh = collab::upcomingCandidatePlanner(
        settled, collab::reminderPlanning(in.calendarPlanner), in.logger, in.main, [clock = in.clock] {
            // The wall clock is read on each call, not once at set-up, so candidates are planned
            // against the current time, cast to the precision reminder dates use.
            return std::chrono::time_point_cast<overlay_presenting::UpcomingReminderDate::duration>(clock->wall());
        });

    if (const auto onboarding = services.hostedOnboarding) {
        c.hostedOnboardingProbe = collab::hostedOnboardingProbe(
            [onboarding](std::string scope, bool force) {
                return onboardingDecisionOf(onboarding, std::move(scope), force);
            },
            in.authScope);
        c.auth.hostedAccountRevocationHook =
            collab::hostedAccountRevocationHook([onboarding](accounts::HostedAccountEpoch epoch) {
                return invalidateOnboardingOf(onboarding, std::move(epoch));
            });
    } else {
        // Without an onboarding service both collaborators are still set, built over an empty
        // function, so neither keeps an earlier value from `c`.
        c.hostedOnboardingProbe = collab::hostedOnboardingProbe({}, in.authScope);
        c.auth.hostedAccountRevocationHook = collab::hostedAccountRevocationHook({});
    }
}

Runtime::Sleep runtimeSleep(std::shared_ptr<ports::Clock> clock,
                            std::optional<std::chrono::nanoseconds> recurringSyncInterval) {
    if (!recurringSyncInterval) return collab::taskSleep(std::move(clock));
    return [clock = std::move(clock), interval = *recurringSyncInterval](std::uint64_t nanoseconds) {
        // Clamped before the cast, because a count above INT64_MAX would turn negative and fall
        // below the threshold. Clamped, it still counts as a long sleep and takes the interval.
        const std::chrono::nanoseconds asked(
            static_cast<std::int64_t>(std::min<std::uint64_t>(nanoseconds, static_cast<std::uint64_t>(INT64_MAX))));
        // With an interval of 2 seconds, a request for 300,000,000,000 ns (5 minutes) sleeps 2
        // seconds, while one for 30 seconds still sleeps 30. The comparison includes exactly 5
        // minutes.
        return sleepFor(clock, asked >= shortestSyncInterval ? interval : asked);
    };
}

// Takes the task and the runtime by value, so the coroutine frame keeps both until the check has
// finished.
runtime::Async<void> checkSignIn(runtime::Task<void> accountRefresh, std::shared_ptr<Runtime> runtime) {
    co_await accountRefresh.value();
    co_await runtime->isolated(&Runtime::resetStatsigNotice);
}

runtime::Async<void> runStartupSync(std::optional<runtime::Task<void>> signInCheck, std::shared_ptr<Runtime> runtime) {
    // With no sign-in check to wait for, the sync goes ahead at once.
    if (signInCheck) co_await signInCheck->value();
    // When the start-up sync is not due, only the sync is skipped; recurring sync is still enabled
    // below.
    const bool due = co_await runtime->isolated([](Runtime& r) { return r.recurring().runStartupSyncIfNeeded(); });
    if (due)
        (void)co_await runtime->isolated(
            [](Runtime& r, bool optIn, headless::VelmoraNorvalisSyncTrigger trigger) {
                return r.sync().requestSyncAndWait(optIn, trigger);
            },
            true, headless::VelmoraNorvalisSyncTrigger::startup);
    // Cancellation may arrive during any wait above. Without this test a cancelled task would
    // still switch recurring sync on.
    if (runtime::isCancelled()) co_return;
    co_await runtime->isolated([](Runtime& r) { return r.recurring().enableRecurringSync(); });
}

// Each weak pointer is locked just before its own step, so an object destroyed during an earlier
// wait is skipped, and the service and home cache are released once their step ends.
runtime::Async<void> recoverAfterWake(std::weak_ptr<capture_service::CaptureService> weakService,
                                      std::weak_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> weakHomeCache,
                                      std::weak_ptr<Runtime> weakRuntime) {
    if (const auto service = weakService.lock())
        co_await service->isolated(
            onFace(&capture_service::CaptureService::uploads, &capture_service::CaptureUploadRequests::wakeAllUploads));
    if (const auto homeCache = weakHomeCache.lock()) {
        co_await homeCache->isolated(&home_cache::VelmoraNorvalisHomeCacheRuntime::refresh);
    }
    // Cancellation is tested only from here on: it stops the refresh and the sync, not the two
    // steps above. The published state is refreshed before the sync is enqueued.
    const auto runtime = weakRuntime.lock();
    if (!runtime || runtime::isCancelled()) co_return;
    (void)co_await runtime->isolated([](Runtime& r) { return r.published().refreshPublishedState(); });
    (void)co_await runtime->isolated(
        [](Runtime& r, bool optIn, headless::VelmoraNorvalisSyncTrigger trigger) {
            return r.sync().enqueueSync(optIn, trigger);
        },
        true, headless::VelmoraNorvalisSyncTrigger::wakeRecovery);
}

// The locked pointer keeps the runtime alive until its sync call returns.
runtime::Async<void> syncAfterDurableReceipt(std::weak_ptr<Runtime> weak) {
    if (auto runtime = weak.lock())
        (void)co_await runtime->isolated([](Runtime& r) { return r.sync().syncAfterDurableReceipt(); });
}

}  // namespace norvalis::app::lifecycle
