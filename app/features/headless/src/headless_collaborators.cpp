/*
 * Builds the default hooks and probes that the headless runtime is assembled from. Most factories
 * capture their dependencies in a small closure, and each call of it starts one of the coroutines
 * in the unnamed namespace with its own copies, so a call in flight does not need the closure. The
 * account-bound ones share the auth scope cache: they note its epoch or generation before awaiting
 * and check it again afterwards, so that a result obtained for one account is not reported for
 * another. A missing dependency leads either to a fixed fallback answer or to an empty hook, which
 * the caller has to test for.
 */
#include "norvalis/app/headless/headless_collaborators.hpp"

#include <sys/utsname.h>

#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/core_bridge/client_policy.hpp"
#include "norvalis/app/feature_flags/validated_semantic_version.hpp"
#include "norvalis/app/settings/headless_sync_vocabulary.hpp"
#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::headless::velmora_norvalis_headless_collaborators {

namespace {

using Decision = onboarding::VelmoraNorvalisHostedOnboardingDecision;
using Outcome = accounts::AuthStatusProbeOutcome;
using Probe = accounts::HostedAccountScopeProbeResult;

// The view points into the dictionary's own string, so it is valid only while `information` lives
// and stays unchanged. A document that is not an object, a missing key and a value of another type
// all give none.
std::optional<std::string_view> textMember(const support::InformationDictionary& information, std::string_view key) {
    if (!information.is_object()) return std::nullopt;
    const auto found = information.find(std::string(key));
    if (found == information.end() || !found->is_string()) return std::nullopt;
    return std::string_view(found->get_ref<const std::string&>());
}

std::unexpected<StatsigCredentialFailure> authenticationRequired() {
    return std::unexpected(StatsigCredentialFailure(feature_flags::NorvalisURLError{}));
}

// Coroutine parameters are copies held by the frames.
runtime::Async<std::expected<accounts::AuthCredential, StatsigCredentialFailure>> resolveCredential(
    Cache cache, CredentialFunction credential) {
    // Without a cache there is no scope to bind a credential to, so the credential function is not
    // even called.
    if (!cache) co_return authenticationRequired();
    // The epoch is taken before the first await. If the account changes while the snapshot is
    // read, the check below sees the old epoch and stops before a credential is requested.
    const auto epoch = cache->currentEpoch();
    const auto scope = co_await cache->snapshot();
    if (!cache->isManagedScopeCurrent(epoch)) co_return authenticationRequired();
    auto obtained = co_await credential(accounts::AuthCredentialFreshness::allowCached, std::nullopt);
    // The credential function's own error is passed on unchanged, so callers can tell it from the
    // authentication failure used for a scope that does not match.
    if (!obtained) co_return std::unexpected(StatsigCredentialFailure(std::move(obtained.error())));
    // The credential counts only when it names the very scope seen at the start and that scope is
    // still the publishable one: a credential for scope B obtained after a snapshot of A is
    // refused, and so is one without a fingerprint. The epoch is checked on both sides of the
    // publishable-scope read because these are separate calls and the account can move between
    // them.
    const bool bound = scope && obtained->authScopeFingerprint && *obtained->authScopeFingerprint == *scope &&
                       cache->isManagedScopeCurrent(epoch) && cache->publishableScope() == scope &&
                       cache->isManagedScopeCurrent(epoch);
    if (!bound) co_return authenticationRequired();
    co_return std::move(*obtained);
}

const Decision& unavailableDecision() {
    static const Decision decision{onboarding::VelmoraNorvalisHostedOnboardingState::unavailable, std::nullopt, false};
    return decision;
}

// A decision belongs to an account scope, so without a cache or a scope the answer is unavailable
// and the decision function is not asked. `force` is only passed through.
runtime::Async<Decision> onboardingDecision(OnboardingDecision decision, Cache cache, bool force) {
    if (!decision || !cache) co_return unavailableDecision();
    const auto scope = co_await cache->snapshot();
    if (!scope) co_return unavailableDecision();
    co_return co_await decision(scope->rawValue(), force);
}

// With no service to tell, there is nothing to revoke and the revocation counts as done; false can
// come only from the service itself.
runtime::Async<bool> revokeThrough(HostedAccountRevocation serviceRevocation, accounts::HostedAccountEpoch epoch) {
    if (!serviceRevocation) co_return true;
    co_return co_await serviceRevocation(std::move(epoch));
}

// An absent home cache counts as revoked. The shared pointer held by the frame keeps the cache
// alive until the awaited revocation ends.
runtime::Async<bool> revokeHomeCache(std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache) {
    if (!homeCache) co_return true;
    co_return co_await homeCache->isolated(&home_cache::VelmoraNorvalisHomeCacheRuntime::revoke);
}

runtime::Async<bool> synchronizeLocalProof(Cache cache) {
    const auto proof = co_await cache->synchronizeHostedAccount();
    co_return proof.has_value();
}

const Outcome& unavailableOutcome() {
    static const Outcome outcome{Outcome::unavailable{}};
    return outcome;
}

// Runs one status probe as an observation of the cache: open a revalidation, ask for the status,
// confirm the local scope, then close with what was found. A signed-in or signed-out answer is
// returned only if the cache accepts that closing; otherwise the caller gets unavailable, so
// status and cache do not disagree.
runtime::Async<Outcome> probeTypedStatus(bool isE2EIsolated, Cache cache, TypedStatus typedStatus,
                                         std::function<runtime::Async<bool>()> refreshLocalAuthScope,
                                         bool forceRefresh) {
    if (runtime::isCancelled()) co_return unavailableOutcome();
    // An isolated end-to-end run gets a default-constructed status as authoritative, and neither
    // the cache nor the real probe is touched.
    if (isE2EIsolated) co_return Outcome{Outcome::authoritative{account_contract::AuthStatus{}}};
    // With no cache there is no observation to keep in step, so the probe's answer goes out as it
    // is.
    if (!cache) co_return co_await typedStatus(forceRefresh);

    // The generation returned under the lock identifies this observation; the later checks and the
    // closing all refer to it.
    const std::uint64_t generation =
        cache->withLock([forceRefresh](core_bridge::VelmoraNorvalisPrewarmedAuthScope::Locked& locked) {
            return locked.beginRevalidation(forceRefresh);
        });
    // The observation must still be this probe's, open, and the task alive.
    auto current = [&] { return !runtime::isCancelled() && cache->isObservationOpen(generation); };
    auto close = [&](Probe result) { return cache->completeRevalidation(result, generation); };

    // Checked again after every await below, since a newer probe or a cancellation can come in at
    // each of them. Such a probe returns without closing, as the observation may no longer be its
    // own.
    if (!current()) co_return unavailableOutcome();
    Outcome outcome = co_await typedStatus(forceRefresh);
    if (!current()) co_return unavailableOutcome();
    const auto* authoritative = std::get_if<Outcome::authoritative>(&outcome.value);
    // An answer that is not authoritative says nothing about the account, so the observation
    // closes as unavailable and the outcome goes back unchanged.
    if (authoritative == nullptr) {
        close(Probe{Probe::unavailable{}});
        co_return outcome;
    }
    // Being signed out needs no local proof, so this case is settled before the refresh. If the
    // cache refuses the closing, the sign-out is not reported.
    if (!authoritative->status.hasAccessToken) {
        if (close(Probe{Probe::signedOut{}})) co_return outcome;
        co_return unavailableOutcome();
    }
    // Stays false when no refresh hook was given, so a signed-in status is then reported as
    // unavailable: a token alone does not prove the local scope.
    bool refreshed = false;
    if (refreshLocalAuthScope) {
        refreshed = co_await refreshLocalAuthScope();
        if (!current()) co_return unavailableOutcome();
    }
    // Refers into `outcome`, which must stay in place until the closing below has used the
    // fingerprint.
    const auto& scope = authoritative->status.authScopeFingerprint;
    if (!refreshed || !scope) {
        close(Probe{Probe::unavailable{}});
        co_return unavailableOutcome();
    }
    if (close(Probe{Probe::fingerprint{*scope}})) co_return outcome;
    co_return unavailableOutcome();
}

// Any result other than a scope becomes none, so callers of this form cannot learn why the scope
// is missing.
runtime::Async<std::optional<std::string>> scopeTextOf(AccountScopeProbe probe) {
    const auto result = co_await probe();
    if (const auto* scope = std::get_if<settings::VelmoraNorvalisNoteDetailScopeProbeResult::scope>(&result.value)) {
        co_return scope->fingerprint;
    }
    co_return std::nullopt;
}

runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult> settledSync(
    CoreRequest request, std::shared_ptr<settings::VelmoraNorvalisCalendarSyncing> sync, bool refresh,
    HeadlessHook publishEarly) {
    // The forced refresh is asked for before the sync is awaited, so that the wait can take it in.
    // The request's return value is dropped: the result below rests on the sync status alone.
    if (refresh && request) (void)request("calendar_refresh", nlohmann::json{{"force", true}});
    const auto settled = co_await sync->sync();
    // Awaited before the result is built, so the early publication has finished by the time the
    // caller sees the sync as done.
    if (publishEarly) co_await publishEarly();
    // Only the two phases named below change this; every other phase is reported as completed.
    auto state = recording_contract::RecordingHeadlessSyncStatus::completed;
    if (settled.status.phase == settings::VelmoraNorvalisCalendarSyncPhase::authUnavailable) {
        state = recording_contract::RecordingHeadlessSyncStatus::needsSignIn;
    } else if (settled.status.phase == settings::VelmoraNorvalisCalendarSyncPhase::unavailable) {
        state = recording_contract::RecordingHeadlessSyncStatus::needsAttention;
    }
    co_return settings::VelmoraNorvalisHeadlessSyncResult{
        state, settings::VelmoraNorvalisHeadlessSyncResult::localizedMessage(state),
        settings::VelmoraNorvalisCalendarSyncSafeStatus::from(settled.status), std::nullopt};
}

runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult> notImplementedSync() {
    const auto state = recording_contract::RecordingHeadlessSyncStatus::notImplemented;
    co_return settings::VelmoraNorvalisHeadlessSyncResult{
        state, settings::VelmoraNorvalisHeadlessSyncResult::localizedMessage(state), std::nullopt, std::nullopt};
}

runtime::Async<settings::VelmoraNorvalisAuthReadiness> readinessUnavailable() {
    co_return settings::VelmoraNorvalisAuthReadiness::unavailable;
}

// Durations are signed, so the count is capped first: the largest unsigned value would otherwise
// turn into -1, a sleep that is over at once. Capped, it means roughly 292 years.
runtime::Async<void> sleepOn(std::shared_ptr<ports::Clock> clock, std::uint64_t nanoseconds) {
    // A cancelled sleep ends early; the caller re-checks its fences.
    (void)co_await clock->sleepFor(std::chrono::nanoseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(nanoseconds, static_cast<std::uint64_t>(INT64_MAX)))));
}

}  // namespace

// Reduces a POSIX locale name to language and region: "de_DE.UTF-8" gives "de_DE", "sr_RS@latin"
// gives "sr_RS" and "pt-BR" gives "pt_BR". The cut has to come before the test for the C locale,
// so that "C.UTF-8" is recognised too and becomes "en_US", as an empty name does.
std::string statsigLocaleIdentifier(std::string_view localeName) {
    const auto cut = localeName.find_first_of(".@");
    if (cut != std::string_view::npos) localeName = localeName.substr(0, cut);
    if (localeName.empty() || localeName == "C" || localeName == "POSIX") return "en_US";
    std::string identifier(localeName);
    for (char& c : identifier) {
        if (c == '-') c = '_';
    }
    return identifier;
}

feature_flags::VelmoraNorvalisStatsigBootstrapContext defaultStatsigContext(
    const support::InformationDictionary& information, std::string_view localeName, std::string_view kernelRelease) {
    feature_flags::VelmoraNorvalisStatsigBootstrapContext context;
    context.appVersion = feature_flags::validatedSemanticVersion(textMember(information, "VelmoraNorvalisVersion"),
                                                                 textMember(information, "CFBundleShortVersionString"));
    // Only a bundle identifier that ends in ".dev" selects dev; one ending in ".device", or one
    // without the suffix, is prod.
    context.buildFlavor =
        support::norvalis_app_configuration::bundleIdentifier(information).ends_with(".dev") ? "dev" : "prod";
    context.locale = statsigLocaleIdentifier(localeName);
    // The service knows this client by the desktop dialect's name.
    context.systemName = "macOS";
    // The real platform shows here: release "6.8.0" becomes "Linux 6.8.0".
    context.systemVersion = "Linux " + std::string(kernelRelease);
    return context;
}

feature_flags::VelmoraNorvalisStatsigBootstrapContext defaultStatsigContext() {
    const icu::Locale locale = support::norvalis_l10n::locale();
    // Only language and country are used; script and variant are left out. The country is added
    // only after a language, so a locale without one stays empty and falls back to "en_US" in
    // `statsigLocaleIdentifier`.
    std::string name = locale.getLanguage();
    if (!name.empty() && *locale.getCountry() != '\0') name += std::string("_") + locale.getCountry();
    struct utsname system {};
    // A failed `uname` leaves the release empty rather than failing the whole context.
    const std::string release = ::uname(&system) == 0 ? std::string(system.release) : std::string();
    return defaultStatsigContext(support::mainInformationDictionary(), name, release);
}

StatsigCredentialResolver statsigCredentialResolver(Cache cache, CredentialFunction credential) {
    return
        [cache = std::move(cache), credential = std::move(credential)] { return resolveCredential(cache, credential); };
}

feature_flags::StatsigPayloadValidator clientPolicyValidator(
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions) {
    return [functions](std::string_view document) { return validateClientPolicyJSON(document, functions); };
}

// The result is a plain path without a scheme. A slash is added only where it is missing, so
// "/data/app" and "/data/app/" give the same file.
std::string hostedOnboardingCacheFileURL(std::string_view supportDirectory) {
    std::string path(supportDirectory);
    if (path.empty() || path.back() != '/') path += '/';
    path += hostedOnboardingCacheFileName;
    return path;
}

std::function<runtime::Async<Decision>(bool)> hostedOnboardingProbe(OnboardingDecision decision, Cache cache) {
    return [decision = std::move(decision), cache = std::move(cache)](bool force) {
        return onboardingDecision(decision, cache, force);
    };
}

// The hook is callable even when the service revocation is empty, and then answers true. Testing
// the hook therefore does not tell whether a service stands behind it, and `suppliedCollaborators`
// lists it either way.
HostedAccountRevocation hostedAccountRevocationHook(HostedAccountRevocation serviceRevocation) {
    return [serviceRevocation = std::move(serviceRevocation)](accounts::HostedAccountEpoch epoch) {
        return revokeThrough(serviceRevocation, std::move(epoch));
    };
}

std::function<runtime::Async<bool>()> authScopeLossRevocationHook(
    std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache) {
    return [homeCache = std::move(homeCache)] { return revokeHomeCache(homeCache); };
}

// Unlike the revocation hooks, this is empty without a cache. `typedAuthStatusProbe` accepts that,
// but then cannot confirm a signed-in status as long as it has a cache of its own.
std::function<runtime::Async<bool>()> refreshLocalAuthScope(Cache cache) {
    if (!cache) return {};
    return [cache = std::move(cache)] { return synchronizeLocalProof(cache); };
}

// Also empty without a cache, so the caller must test it before calling. The generation is the
// caller's and is handed on unchanged.
std::function<void(std::uint64_t)> acceptedLocalAuthProofCompletion(Cache cache) {
    if (!cache) return {};
    return [cache = std::move(cache)](std::uint64_t generation) { cache->notifyAcceptedObservation(generation); };
}

// `typedStatus` is called without a test and must not be empty; the cache and the refresh hook may
// be.
TypedStatus typedAuthStatusProbe(bool isE2EIsolated, Cache cache, TypedStatus typedStatus,
                                 std::function<runtime::Async<bool>()> refreshLocalAuthScope) {
    return [isE2EIsolated, cache = std::move(cache), typedStatus = std::move(typedStatus),
            refresh = std::move(refreshLocalAuthScope)](bool forceRefresh) {
        return probeTypedStatus(isE2EIsolated, cache, typedStatus, refresh, forceRefresh);
    };
}

std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe(AccountScopeProbe probe) {
    return [probe = std::move(probe)] { return scopeTextOf(probe); };
}

AccountScopeProbe noteDetailScopeProbe(AccountScopeProbe probe) { return probe; }

// The settings argument is ignored: what happens depends only on `refresh`, the request function
// and the syncer. `publishEarly` may be empty.
EarlyPublishingSyncHook earlyPublishingSyncHook(
    CoreRequest request, std::shared_ptr<settings::VelmoraNorvalisCalendarSyncing> settledSyncer) {
    return [request = std::move(request), sync = std::move(settledSyncer)](settings::VelmoraNorvalisSettings,
                                                                           bool refresh, HeadlessHook publishEarly) {
        return settledSync(request, sync, refresh, std::move(publishEarly));
    };
}

std::function<runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult>(settings::VelmoraNorvalisSettings)>
defaultSyncHook() {
    return [](settings::VelmoraNorvalisSettings) { return notImplementedSync(); };
}

HeadlessSleep taskSleep(std::shared_ptr<ports::Clock> clock) {
    return [clock = std::move(clock)](std::uint64_t nanoseconds) { return sleepOn(clock, nanoseconds); };
}

std::function<runtime::Async<settings::VelmoraNorvalisAuthReadiness>()> unavailableAuthStatusProbe() {
    return [] { return readinessUnavailable(); };
}

// Gives the names of the collaborators that are set, in table order, by testing each pointer or
// function without calling it. The views in the table refer to string literals, and each name is
// copied into the result.
std::vector<std::string> suppliedCollaborators(const HeadlessRuntimeCollaborators& c) {
    const std::pair<std::string_view, bool> fields[] = {
        {"settingsStore", c.settingsStore != nullptr},
        {"authStatusProbe", static_cast<bool>(c.auth.authStatusProbe)},
        {"typedAuthStatusProbe", static_cast<bool>(c.auth.typedAuthStatusProbe)},
        {"refreshLocalAuthScope", static_cast<bool>(c.auth.refreshLocalAuthScope)},
        {"acceptedLocalAuthProofCompletion", static_cast<bool>(c.auth.acceptedLocalAuthProofCompletion)},
        {"authScopeProbe", static_cast<bool>(c.auth.authScopeProbe)},
        {"noteDetailScopeProbe", static_cast<bool>(c.noteDetail.noteDetailScopeProbe)},
        {"statsigNoticeProbe", static_cast<bool>(c.statsigNotice.statsigNoticeProbe)},
        {"reminderUsage", static_cast<bool>(c.reminders.reminderUsage)},
        {"recoveryPolicySink", static_cast<bool>(c.policySinks.recoveryPolicySink)},
        {"calendarRefreshPolicySink", static_cast<bool>(c.policySinks.calendarRefreshPolicySink)},
        {"automationTimingPolicySink", static_cast<bool>(c.policySinks.automationTimingPolicySink)},
        {"requiredUpdatePolicy", c.statsigNotice.requiredUpdatePolicy != nullptr},
        {"statsigNoticeNow", static_cast<bool>(c.statsigNotice.statsigNoticeNow)},
        {"syncHook", static_cast<bool>(c.sync.syncHook)},
        {"earlyPublishingSyncHook", static_cast<bool>(c.sync.earlyPublishingSyncHook)},
        {"syncCancellationHook", static_cast<bool>(c.sync.syncCancellationHook)},
        {"logger", c.diagnostics.logger != nullptr},
        {"failureCapture", static_cast<bool>(c.diagnostics.failureCapture)},
        {"failureReporter", static_cast<bool>(c.diagnostics.failureReporter)},
        {"widgetSnapshotStore", c.widget.widgetSnapshotStore != nullptr},
        {"prewarmedAuthScope", c.auth.prewarmedAuthScope != nullptr},
        {"widgetSource", static_cast<bool>(c.widget.widgetSource)},
        {"noteDetailSource", static_cast<bool>(c.noteDetail.noteDetailSource)},
        {"upcomingAutoRecordNotificationRefresh", static_cast<bool>(c.reminders.upcomingAutoRecordNotificationRefresh)},
        {"upcomingAutoRecordNotificationWillPublishHook",
         static_cast<bool>(c.reminders.upcomingAutoRecordNotificationWillPublishHook)},
        {"hostedOnboardingProbe", static_cast<bool>(c.hostedOnboardingProbe)},
        {"localCalendarAuthorizationProbe", static_cast<bool>(c.deviceCalendars.localCalendarAuthorizationProbe)},
        {"localCalendarAccessRequest", static_cast<bool>(c.deviceCalendars.localCalendarAccessRequest)},
        {"localCalendarList", static_cast<bool>(c.deviceCalendars.localCalendarList)},
        {"localCalendarEventsSource", static_cast<bool>(c.deviceCalendars.localCalendarEventsSource)},
        {"sleepHook", static_cast<bool>(c.sync.sleepHook)},
        {"automaticSyncSettingsReadHook", static_cast<bool>(c.sync.automaticSyncSettingsReadHook)},
        {"recurringSyncSettingsReadHook", static_cast<bool>(c.sync.recurringSyncSettingsReadHook)},
        {"settingsUpdateAdmissionHook", static_cast<bool>(c.settingsChanges.settingsUpdateAdmissionHook)},
        {"settingsUpdateContinuationHook", static_cast<bool>(c.settingsChanges.settingsUpdateContinuationHook)},
        {"deferredSettingsSyncReplayClaimHook", static_cast<bool>(c.sync.deferredSettingsSyncReplayClaimHook)},
        {"deferredExplicitRefreshSyncClaimHook", static_cast<bool>(c.sync.deferredExplicitRefreshSyncClaimHook)},
        {"deferredSettingsSyncReplaySettlementHook",
         static_cast<bool>(c.sync.deferredSettingsSyncReplaySettlementHook)},
        {"authScopeLossRevocationHook", static_cast<bool>(c.auth.authScopeLossRevocationHook)},
        {"hostedAccountRevocationHook", static_cast<bool>(c.auth.hostedAccountRevocationHook)},
        {"authScopeCacheUpdateHook", static_cast<bool>(c.auth.authScopeCacheUpdateHook)},
        {"authRecoverySyncReplayHook", static_cast<bool>(c.signinOutage.authRecoverySyncReplayHook)},
        {"privateNoteDetailValidationNow", static_cast<bool>(c.noteDetail.privateNoteDetailValidationNow)},
        {"privateNoteDetailLeaseSleepHook", static_cast<bool>(c.noteDetail.privateNoteDetailLeaseSleepHook)},
        {"privateNoteDetailLeaseNowNanoseconds", static_cast<bool>(c.noteDetail.privateNoteDetailLeaseNowNanoseconds)},
        {"mandatoryWidgetClearAttemptHook", static_cast<bool>(c.widget.mandatoryWidgetClearAttemptHook)},
        {"authRecoveryDeadlineSettlementHook", static_cast<bool>(c.signinOutage.authRecoveryDeadlineSettlementHook)},
        {"authRecoverySleep", static_cast<bool>(c.signinOutage.authRecoverySleep)},
    };
    // Ties the table to a fixed count, so adding or removing an entry stops the build until the
    // number is changed as well. It cannot notice a new collaborator that was left out of the
    // table.
    static_assert(std::size(fields) == 49, "one entry per collaborator of the runtime");
    std::vector<std::string> names;
    for (const auto& [name, supplied] : fields) {
        if (supplied) names.emplace_back(name);
    }
    return names;
}

std::function<void(observability::VelmoraNorvalisReminderSource, observability::VelmoraNorvalisReminderEvent)>
reminderUsage(runtime::asio::any_io_executor main, ReminderOutcomeRecorder record) {
    // Recording is posted to the main executor, so the reminder path neither waits for it nor runs
    // it inline. The posted task owns copies of the recorder and the event and may outlive both
    // the call and this hook. Note that the recorder takes the event first and the source second,
    // the reverse of the hook.
    return [main = std::move(main), record = std::move(record)](observability::VelmoraNorvalisReminderSource source,
                                                                observability::VelmoraNorvalisReminderEvent event) {
        runtime::asio::post(main, [record, source, event = std::move(event)] { record(event, source); });
    };
}

}  // namespace norvalis::app::headless::velmora_norvalis_headless_collaborators
