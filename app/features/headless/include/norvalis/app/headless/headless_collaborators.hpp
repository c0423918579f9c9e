#pragma once

// The collaborators the application builds for the headless runtime, each a
// factory over the services it wraps. None of them throws; refusals are
// values:
//
//   defaultStatsigContext   the feature-flag bootstrap context: the version
//                           from "VelmoraNorvalisVersion", then
//                           "CFBundleShortVersionString"; "dev" for a bundle
//                           identifier ending ".dev", else "prod"; the texts'
//                           locale as language_REGION ("en_US" when there is
//                           none); "macOS" (the service's client dialect);
//                           "Linux " and the kernel release.
//   statsigCredentialResolver  a bearer credential for the feature-flag
//                           service only while it belongs to the account scope
//                           the cache holds and the cache's managed epoch has
//                           not moved since the scope was read; otherwise the
//                           URL error `userAuthenticationRequired`. The account
//                           service's own error passes through unchanged.
//   clientPolicyValidator   the core's client-policy check (0 accepts); an
//                           empty document goes as a null pointer, length 0.
//   hostedOnboardingCacheFileURL  "hosted-onboarding-v1.json" in the support
//                           folder.
//   hostedOnboardingProbe   the onboarding service's decision for the cache's
//                           scope; {unavailable, no source, no notice} without
//                           the service, the cache or a scope.
//   hostedAccountRevocationHook  the service's revocation; true without one.
//   authScopeLossRevocationHook  the home cache's revocation of the lost
//                           account's entries ("home_cache_revoke", on the
//                           home cache's actor); true when the request
//                           succeeded, and true without a home cache (it
//                           holds nothing to revoke).
//   refreshLocalAuthScope   the cache's local proof re-read from the hosted
//                           account authority; true when a proof stands
//                           (the cache answered its proof generation).
//   acceptedLocalAuthProofCompletion  the cache's accepted-observation
//                           notification for a local-proof generation.
//                           Both are absent (empty) without a cache.
//   typedAuthStatusProbe    the account service's typed status, recorded as an
//                           observation of the cache; `unavailable` whenever
//                           the observation was superseded or closed meanwhile,
//                           the task was cancelled, or the cache refused it.
//   authScopeProbe, noteDetailScopeProbe  the account-scope probe as scope
//                           text (nil unless a scope) or whole.
//   earlyPublishingSyncHook with refresh set, first "calendar_refresh" with
//                           "force" true (its errors ignored); then the settled
//                           calendar sync, then the early publication; the
//                           result is needs-sign-in for "auth-unavailable",
//                           needs-attention for "unavailable", else completed,
//                           with the state's localized text and the settled
//                           status.
//   defaultSyncHook         {notImplemented, "not available" text} at once.
//   taskSleep               a sleep on the clock that ends early and silently
//                           when the task is cancelled.
//   unavailableAuthStatusProbe  the untyped readiness probe: `unavailable`
//                           at once (the typed probe answers readiness).
//
// `suppliedCollaborators` names the collaborators a set holds, by their field
// names in a fixed order: what the application passes can be checked against
// what it is meant to pass.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/core_bridge/bridge_error.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/feature_flags/statsig_bootstrap_context.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/feature_flags/statsig_notice_service.hpp"
#include "norvalis/app/headless/headless_runtime_collaborators.hpp"
#include "norvalis/app/home_cache/home_cache_runtime.hpp"
#include "norvalis/app/observability/telemetry_monitoring.hpp"
#include "norvalis/app/onboarding/hosted_onboarding.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/support/app_configuration.hpp"

namespace norvalis::app::headless::velmora_norvalis_headless_collaborators {

using Cache = std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope>;

// language_REGION of a locale name: encoding and modifier removed; "en_US"
// for "", "C" and "POSIX".
std::string statsigLocaleIdentifier(std::string_view localeName);
feature_flags::VelmoraNorvalisStatsigBootstrapContext defaultStatsigContext(
    const support::InformationDictionary& information, std::string_view localeName, std::string_view kernelRelease);
// The process's: the main dictionary, the texts' locale, uname's release.
feature_flags::VelmoraNorvalisStatsigBootstrapContext defaultStatsigContext();

using CredentialFunction = std::function<runtime::Async<accounts::AuthService::Result<accounts::AuthCredential>>(
    accounts::AuthCredentialFreshness, accounts::AuthService::Deadline)>;
using StatsigCredentialFailure = feature_flags::VelmoraNorvalisStatsigCredentialFailure;
using StatsigCredentialResolver = feature_flags::VelmoraNorvalisStatsigNoticeService::CredentialResolver;
StatsigCredentialResolver statsigCredentialResolver(Cache cache, CredentialFunction credential);

feature_flags::StatsigPayloadValidator clientPolicyValidator(
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions functions = {});

inline constexpr std::string_view hostedOnboardingCacheFileName = "hosted-onboarding-v1.json";
std::string hostedOnboardingCacheFileURL(std::string_view supportDirectory);

using OnboardingDecision =
    std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(std::string, bool)>;
std::function<runtime::Async<onboarding::VelmoraNorvalisHostedOnboardingDecision>(bool)> hostedOnboardingProbe(
    OnboardingDecision decision, Cache cache);

using HostedAccountRevocation = std::function<runtime::Async<bool>(accounts::HostedAccountEpoch)>;
HostedAccountRevocation hostedAccountRevocationHook(HostedAccountRevocation serviceRevocation);

std::function<runtime::Async<bool>()> authScopeLossRevocationHook(
    std::shared_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache);

std::function<runtime::Async<bool>()> refreshLocalAuthScope(Cache cache);
std::function<void(std::uint64_t)> acceptedLocalAuthProofCompletion(Cache cache);

using TypedStatus = std::function<runtime::Async<accounts::AuthStatusProbeOutcome>(bool)>;
TypedStatus typedAuthStatusProbe(bool isE2EIsolated, Cache cache, TypedStatus typedStatus,
                                 std::function<runtime::Async<bool>()> refreshLocalAuthScope);

using AccountScopeProbe = std::function<runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()>;
std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe(AccountScopeProbe probe);
AccountScopeProbe noteDetailScopeProbe(AccountScopeProbe probe);

using CoreRequest = std::function<std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>(
    std::string_view operation, nlohmann::json keys)>;
using EarlyPublishingSyncHook = std::function<runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult>(
    settings::VelmoraNorvalisSettings, bool, HeadlessHook)>;
EarlyPublishingSyncHook earlyPublishingSyncHook(CoreRequest request,
                                                std::shared_ptr<settings::VelmoraNorvalisCalendarSyncing> settledSync);

std::function<runtime::Async<settings::VelmoraNorvalisHeadlessSyncResult>(settings::VelmoraNorvalisSettings)>
defaultSyncHook();

HeadlessSleep taskSleep(std::shared_ptr<ports::Clock> clock);

std::function<runtime::Async<settings::VelmoraNorvalisAuthReadiness>()> unavailableAuthStatusProbe();

std::vector<std::string> suppliedCollaborators(const HeadlessRuntimeCollaborators& collaborators);

// The reminder usage sink: each event is recorded on the main executor,
// never on the caller's thread.
using ReminderOutcomeRecorder = std::function<void(const observability::VelmoraNorvalisReminderEvent&,
                                                   observability::VelmoraNorvalisReminderSource)>;
std::function<void(observability::VelmoraNorvalisReminderSource, observability::VelmoraNorvalisReminderEvent)>
reminderUsage(runtime::asio::any_io_executor main,
              ReminderOutcomeRecorder record = observability::velmora_norvalis_telemetry::recordReminderOutcome);

}  // namespace norvalis::app::headless::velmora_norvalis_headless_collaborators
