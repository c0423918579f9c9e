#pragma once

// The runtime side of start-up, private to the lifecycle module: what the
// delegate builds for the headless runtime beyond its stores, and the
// background work it starts once everything is built.
//
// Services, built in the runtime's step:
//   - the feature-flag notice service: the default bootstrap context, the
//     credential resolver over the account-scope cache and the account
//     service, the core's client-policy check, the bounded reader's session
//     and the hosted origin's bootstrap endpoint;
//   - the hosted onboarding service: its cache document
//     "hosted-onboarding-v1.json" beside the settings file, the hosted origin,
//     the account service with its hosted account authority, and the
//     companion target of the information dictionary
//     ("VelmoraNorvalisControlAppTarget" when not blank, else the branding's
//     slug) as the connector's preferred server.
// The collaborators they give the runtime (`supplyServiceCollaborators`): the
// untyped readiness probe (always unavailable), the account-scope probe as
// scope text and whole, the notice service's fetch, the settled calendar
// sync's cancel and its last settled snapshot, the reminder-candidate
// planner over the settled sync and the core's planner, the onboarding
// probe over the account-scope cache and the onboarding service's
// revocation of a hosted-account epoch.
//
// Background work, each step a task the caller keeps or forgets:
//   checkSignIn          the runtime's start-up sign-in check
//                        (`resetStatsigNotice`: the notice state reset and
//                        the start-up readiness probe), once the account
//                        service's start-up refresh has ended;
//   runStartupSync       once the sign-in check has begun its probe, the
//                        start-up sync once per process
//                        (`runStartupSyncIfNeeded`, then
//                        `requestSyncAndWait` automatic, start-up), then the
//                        recurring sync (`enableRecurringSync`);
//   recoverAfterWake     after a resume or the network's return: the capture
//                        service's uploads, the home cache's refresh, the
//                        runtime's refresh pass and then an automatic
//                        wake-recovery sync;
//   syncAfterDurableReceipt  the runtime's sync after a durable receipt.
// The two tasks the caller does not keep (the wake recovery and the durable
// receipt's sync) hold their objects weakly and do nothing for one that is
// gone; the others hold what they use. None fails.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/capture_service/capture_service.hpp"
#include "norvalis/app/capture_state/capture_paths.hpp"
#include "norvalis/app/core_bridge/core_calendar_planner.hpp"
#include "norvalis/app/core_bridge/core_functions.hpp"
#include "norvalis/app/core_bridge/prewarmed_auth_scope.hpp"
#include "norvalis/app/feature_flags/statsig_notice_service.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/app/home_cache/home_cache_runtime.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/onboarding/hosted_onboarding_service.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/settled_calendar_sync.hpp"
#include "norvalis/app/support/app_configuration.hpp"

namespace norvalis::app::lifecycle {

struct CaptureAppRuntimeServiceInputs {
    runtime::asio::any_io_executor main;
    runtime::asio::any_io_executor actors;
    runtime::asio::any_io_executor io;
    runtime::asio::any_io_executor blocking;
    std::shared_ptr<ports::Clock> clock;
    support::InformationDictionary information;
    std::optional<std::string> bundleIdentifier;
    std::string settingsURL;
    core_bridge::velmora_norvalis_core_bridge::CoreFunctions coreFunctions;
    std::shared_ptr<observability::Logger> logger;
    std::shared_ptr<accounts::AuthService> authService;
    std::shared_ptr<accounts::HostedAccountAuthority> hostedAccountAuthority;
    std::shared_ptr<core_bridge::VelmoraNorvalisPrewarmedAuthScope> authScope;
    std::shared_ptr<settings::VelmoraNorvalisSettledCalendarSync> settledCalendarSync;
    std::shared_ptr<core_bridge::VelmoraNorvalisCoreCalendarPlanner> calendarPlanner;
};

struct CaptureAppRuntimeServices {
    std::shared_ptr<feature_flags::VelmoraNorvalisStatsigNoticeService> statsigNotice;
    std::shared_ptr<onboarding::VelmoraNorvalisHostedOnboardingService> hostedOnboarding;
};

CaptureAppRuntimeServices makeRuntimeServices(const CaptureAppRuntimeServiceInputs& in);
void supplyServiceCollaborators(headless::VelmoraNorvalisHeadlessRuntime::Collaborators& c,
                                const CaptureAppRuntimeServices& services, const CaptureAppRuntimeServiceInputs& in);

// The runtime's sleep: a sleep of at least the shortest sync interval the
// settings allow is the recurring sync's pause, which `recurringSyncInterval`
// replaces when given; every other sleep is as asked.
headless::VelmoraNorvalisHeadlessRuntime::Sleep runtimeSleep(
    std::shared_ptr<ports::Clock> clock, std::optional<std::chrono::nanoseconds> recurringSyncInterval);

// The probe asks the account service, which answers from the state the
// refresh applied. Begun beside the refresh, the probe would read the tool a
// second time, find on its return that the refresh had applied its own read
// meanwhile, and answer "unavailable": the first line a user reads about the
// sign-in would be that, not the state the tool gave.
runtime::Async<void> checkSignIn(runtime::Task<void> accountRefresh,
                                 std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime);
// A sync that found no probe running would start one of its own, which the
// account refresh may still be reading beside: the sync follows the check.
runtime::Async<void> runStartupSync(std::optional<runtime::Task<void>> signInCheck,
                                    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime);
runtime::Async<void> recoverAfterWake(std::weak_ptr<capture_service::CaptureService> service,
                                      std::weak_ptr<home_cache::VelmoraNorvalisHomeCacheRuntime> homeCache,
                                      std::weak_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime);
runtime::Async<void> syncAfterDurableReceipt(std::weak_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime);

}  // namespace norvalis::app::lifecycle
