#include "norvalis/app/accounts/auth_service.hpp"

#include <algorithm>
#include <limits>

#include "credential_state.hpp"
#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/accounts/auth_failure_category.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/support/launch_context.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "vexil_commands.hpp"
#include "vexil_tool_screening_log.hpp"

namespace norvalis::app::accounts {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kVelmoraAuthMethod = "velmora";
constexpr std::string_view kUnauthorized = "unauthorized";

support::NorvalisError authPrecondition(std::string_view message) {
    return support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(message)}};
}

bool isVelmoraMethod(const AuthSnapshot& snapshot) { return snapshot.appServerAuthMethod == kVelmoraAuthMethod; }

// The notification of the provider's thread, carried onto the service.
runtime::Async<void> deliverAccountChange(std::weak_ptr<AuthService> weak, std::uint64_t generation, bool signedOut) {
    auto service = weak.lock();
    if (!service) co_return;
    co_await service->isolated(&AuthService::handleAccountChange, generation, signedOut);
}

}  // namespace

std::string_view description(NativeVexilAuthenticationError error) {
    switch (error) {
        case NativeVexilAuthenticationError::signedOut: return "Vexil is signed out.";
        case NativeVexilAuthenticationError::unavailable: return "Vexil authentication is unavailable.";
        case NativeVexilAuthenticationError::invalidCredential: return "Vexil returned an invalid credential.";
        case NativeVexilAuthenticationError::accountChanged: return "The Vexil account changed.";
        case NativeVexilAuthenticationError::timeout: return "Vexil authentication did not answer in time.";
    }
    return "Vexil authentication is unavailable.";
}

AuthServiceError authServiceError(VexilAppServerBridgeError error) {
    return std::visit([](auto&& value) { return AuthServiceError(std::move(value)); }, std::move(error));
}

namespace {

// The same error as the bridge's, for the kinds the bridge has.
std::optional<VexilAppServerBridgeError> asBridgeError(const AuthServiceError& error) {
    return std::visit(
        []<class E>(const E& e) -> std::optional<VexilAppServerBridgeError> {
            if constexpr (std::is_constructible_v<VexilAppServerBridgeError, const E&>) {
                return VexilAppServerBridgeError(e);
            } else {
                return std::nullopt;
            }
        },
        error);
}

}  // namespace

std::string description(const AuthServiceError& error) {
    if (auto bridge = asBridgeError(error)) return description(*bridge);
    if (auto* native = std::get_if<NativeVexilAuthenticationError>(&error)) return std::string(description(*native));
    if (auto* superseded = std::get_if<AuthMutationEpochError>(&error)) return superseded->description();
    return std::get<std::error_code>(error).message();
}

std::string_view authFailureCategory(const AuthServiceError& error) {
    if (auto bridge = asBridgeError(error)) return authFailureCategory(*bridge);
    return authFailureCategory(description(error));
}

bool AuthSnapshot::hasUsableToken() const {
    return accessToken && !norvalis::support::trim_unicode_white_space(*accessToken).empty();
}

account_contract::AuthStatus AuthSnapshot::authStatus() const {
    return account_contract::AuthStatus{hasUsableToken(), accountID, authScopeFingerprint};
}

std::string authTokenDigest(std::string_view token) {
    return account_contract::credential_token_digest::hexDigest(token);
}

std::optional<std::int64_t> reuseDeadline(const AuthCredential& credential, std::optional<std::int64_t> nowMilliseconds,
                                          std::int64_t lifetimeMilliseconds) {
    constexpr std::int64_t kMinimumLifetime = 30000;
    const std::int64_t now =
        nowMilliseconds
            ? *nowMilliseconds
            : std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (lifetimeMilliseconds < kMinimumLifetime) return std::nullopt;
    std::int64_t deadline = 0;
    std::int64_t earliest = 0;
    if (__builtin_add_overflow(now, lifetimeMilliseconds, &deadline)) return std::nullopt;
    if (__builtin_add_overflow(now, kMinimumLifetime, &earliest)) return std::nullopt;
    if (auto expiry = authTokenExpiryMilliseconds(credential.token)) {
        // Expiries are at most 9007199254740000, well inside the range.
        deadline = std::min(deadline, static_cast<std::int64_t>(*expiry));
    }
    if (deadline < earliest) return std::nullopt;
    return deadline;
}

std::string_view authDurationBucket(std::chrono::nanoseconds start, std::chrono::nanoseconds now) {
    if (now < start) return "short";
    const auto elapsed = now - start;
    if (elapsed < 1s) return "short";
    if (elapsed < 5s) return "standard";
    return "long";
}

std::shared_ptr<AuthService> AuthService::make(runtime::asio::any_io_executor actors, Dependencies dependencies) {
    auto service = std::make_shared<AuthService>(actors, std::move(dependencies));
    std::weak_ptr<AuthService> weak = service;
    service->nativeAuthentication_->setAccountChangeHandler([weak, actors](std::uint64_t generation, bool signedOut) {
        runtime::spawnDetached(actors, deliverAccountChange(weak, generation, signedOut));
    });
    service->nativeAuthentication_->setScreeningHandler(
        [screening = std::weak_ptr(service->screening_)](std::optional<VexilToolScreeningRule> rule) {
            if (auto log = screening.lock()) {
                std::vector<VexilToolScreeningRule> refused;
                if (rule) refused.push_back(*rule);
                log->report(VexilToolScreeningCheck::launch, std::move(refused));
            }
        });
    return service;
}

AuthService::AuthService(runtime::asio::any_io_executor actors, Dependencies dependencies)
    : Actor(actors),
      hostedAccountAuthority_(std::move(dependencies.hostedAccountAuthority)),
      logger_(std::move(dependencies.logger)),
      nativeAuthentication_(std::move(dependencies.nativeAuthentication)),
      authenticatedUser_(std::move(dependencies.authenticatedUser)),
      clock_(std::move(dependencies.clock)),
      claimsKey_(std::move(dependencies.claimsKey)),
      actors_(std::move(actors)),
      screening_(std::make_shared<VexilToolScreeningLog>(logger_, actors_)),
      commands_(std::make_unique<VexilCommands>(
          actors_, std::move(dependencies.fileManager), std::move(dependencies.userFolders),
          std::move(dependencies.launchEnvironment), nativeAuthentication_, std::move(dependencies.launcher), clock_,
          claimsKey_,
          [screening = screening_](std::vector<VexilToolScreeningRule> refused) {
              screening->report(VexilToolScreeningCheck::discovery, std::move(refused));
          })),
      credentials_(std::make_unique<CredentialState>()) {}

AuthService::~AuthService() = default;

std::chrono::system_clock::time_point AuthService::now() const { return clock_->wall(); }

AuthSnapshot AuthService::signedOutSnapshot(std::optional<std::uint64_t> generation) {
    AuthSnapshot snapshot;
    snapshot.accountGeneration = generation;
    return snapshot;
}

// ---------------------------------------------------------------------------
// Lifecycle

void AuthService::setAccountTransitionHandler(AccountTransitionHandler handler) {
    if (shutdownRequested_) return;
    accountTransitionHandler_ = std::move(handler);
    // Cleanups that queued up while no handler was registered drain now.
    scheduleAccountLifecycleDrain();
}

runtime::Async<void> AuthService::handleAccountChange(std::uint64_t generation, bool signedOut) {
    if (shutdownRequested_) co_return;
    if (generation < hostedAccountAuthority_->currentGeneration()) {
        lifecycleCheck();
        co_return;
    }
    if (!signedOut) {
        auto snapshot = co_await readAuthSnapshot({.timeoutSeconds = 15, .allowCached = true});
        if (snapshot && !(!snapshot->hasUsableToken() && isVelmoraMethod(*snapshot)))
            applySnapshot(std::move(*snapshot));
    } else if (hostedAccountAuthority_->currentEpoch() ||
               credentials_->appServerSignIn == CredentialState::AppServerSignIn::authenticated) {
        applySnapshot(signedOutSnapshot(generation));
    }
    lifecycleCheck();
}

void AuthService::scheduleAccountLifecycleDrain() {
    if (shutdownRequested_ || accountLifecycleDrainTask_) return;
    // The task may start at once; it waits until it is stored, so that the
    // drain's end always clears this task and never finds the field empty.
    runtime::OneShot<bool> stored;
    accountLifecycleDrainTask_ = runtime::spawn(actors_, runAccountLifecycleDrain(weak_from_this(), stored));
    stored.resume(true);
}

runtime::Async<void> AuthService::runAccountLifecycleDrain(std::weak_ptr<AuthService> weak,
                                                           runtime::OneShot<bool> stored) {
    co_await stored.value();
    auto service = weak.lock();
    if (!service) co_return;
    co_await service->isolated(&AuthService::drainAccountLifecycle);
}

runtime::Async<void> AuthService::drainAccountLifecycle() {
    using Cleanup = NativeVexilAccountCleanupResult;
    std::optional<AccountTransitionHandler> handler = accountTransitionHandler_;
    // A refused report leaves the cleanup pending in the core, which is what
    // a retry needs; nothing else can be done about it here.
    const auto retryLater = [this](const NativeVexilAccountCleanupRequest& request) {
        (void)nativeAuthentication_->completeAccountCleanup(request.revoked.generation, request.attempt,
                                                            Cleanup::retryableFailure);
    };
    while (handler && !runtime::isCancelled()) {
        auto claimed = nativeAuthentication_->claimAccountCleanup();
        if (!claimed || !*claimed) break;
        const NativeVexilAccountCleanupRequest request = **claimed;

        if (request.observed && hostedAccountAuthority_->currentGeneration() < request.observed->generation) {
            auto snapshot = co_await readAuthSnapshot({.timeoutSeconds = 15, .allowCached = true});
            if (!snapshot) {
                retryLater(request);
                break;
            }
            applySnapshot(std::move(*snapshot));
        } else if (!request.observed && hostedAccountAuthority_->currentEpoch()) {
            applySnapshot(signedOutSnapshot(request.generation));
        }

        const auto transition = hostedAccountAuthority_->transitionFromRevoked(request.revoked);
        if (!transition) {
            retryLater(request);
            break;
        }
        const AccountTransitionHandler& handle = *handler;
        const HostedAccountTransition argument = *transition;
        auto handled = handle(argument);
        const bool done = co_await std::move(handled);
        if (!done) {
            retryLater(request);
            break;
        }
        if (!nativeAuthentication_->completeAccountCleanup(request.revoked.generation, request.attempt,
                                                           Cleanup::completed)) {
            break;
        }
    }
    accountLifecycleDrainTask_.reset();
    handler.reset();
}

void AuthService::lifecycleCheck() {
    auto lifecycle = nativeAuthentication_->accountLifecycle();
    if (lifecycle && lifecycle->nextRevocation) scheduleAccountLifecycleDrain();
}

runtime::Async<void> AuthService::shutdown() {
    if (shutdownRequested_) co_return;
    shutdownRequested_ = true;
    auto drain = std::exchange(accountLifecycleDrainTask_, std::nullopt);
    if (drain) drain->cancel();
    accountTransitionHandler_.reset();
    hostedAccountAuthority_->invalidateCurrentState();
    ++credentials_->mutationEpoch;
    applySnapshot(std::nullopt);
    co_await nativeAuthentication_->shutdown();
    if (drain) co_await drain->value();
}

runtime::Async<void> AuthService::refreshFromAppServer() {
    if (shutdownRequested_) co_return;
    auto snapshot = co_await readAuthSnapshot({.timeoutSeconds = 15});
    if (!snapshot) co_return;
    if (!snapshot->hasUsableToken() && isVelmoraMethod(*snapshot)) co_return;
    applySnapshot(std::move(*snapshot));
}

std::optional<HostedAccountEpoch> AuthService::currentHostedAccountEpoch() {
    return hostedAccountAuthority_->currentEpoch();
}

// ---------------------------------------------------------------------------
// Snapshots

runtime::Async<AuthService::Result<AuthSnapshot>> AuthService::readAuthSnapshot(SnapshotRead read) {
    const bool forceRefresh = read.forceRefresh;
    const std::int64_t timeoutSeconds = read.timeoutSeconds;
    const Deadline deadline = read.deadline;
    const bool allowCached = read.allowCached;
    const std::uint64_t mutationEpoch = credentials_->mutationEpoch;
    const std::chrono::nanoseconds start = clock_->uptime();

    std::optional<Result<AuthSnapshot>> outcome;
    std::int64_t effective = timeoutSeconds;
    if (deadline) {
        const auto remaining = *deadline - now();
        if (remaining <= std::chrono::system_clock::duration::zero()) {
            outcome =
                std::unexpected(AuthServiceError(VexilAppServerProcessError{VexilAppServerProcessError::timedOut{}}));
        } else {
            // Whole seconds, rounded up: the provider takes seconds.
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
            const std::int64_t seconds = nanoseconds / 1000000000 + (nanoseconds % 1000000000 != 0 ? 1 : 0);
            effective = std::min(timeoutSeconds, std::max<std::int64_t>(1, seconds));
        }
    }
    if (!outcome) {
        const bool bypassCache = !(allowCached || forceRefresh);
        outcome = co_await requestAuthSnapshot(forceRefresh, bypassCache, effective, mutationEpoch, start);
    }
    if (*outcome) co_return std::move(*outcome);

    observability::LogMetadata metadata{{"bucket", std::string(authDurationBucket(start, clock_->uptime()))}};
    co_await logger_->warn(std::string("auth:app-server:status-failed"), std::move(metadata));
    if (credentials_->mutationEpoch != mutationEpoch)
        co_return std::unexpected(AuthServiceError(AuthMutationEpochError{}));
    co_return std::move(*outcome);
}

runtime::Async<AuthService::Result<AuthSnapshot>> AuthService::requestAuthSnapshot(
    bool forceRefresh, bool bypassCache, std::int64_t timeoutSeconds, std::uint64_t mutationEpoch,
    std::chrono::nanoseconds startUptime) {
    using NativeError = NativeVexilAuthenticationError;
    auto command = configuredNativeVexilCommand();
    if (!command) co_return std::unexpected(std::move(command.error()));

    observability::LogMetadata startMetadata{{"refresh", forceRefresh ? "forced" : "regular"}};
    co_await logger_->info(std::string("auth:app-server:status:start"), std::move(startMetadata));

    auto observed = co_await nativeAuthentication_->credential(*command, commands_->vexilHomeURL(), forceRefresh,
                                                               bypassCache, timeoutSeconds);
    if (!observed) {
        if (observed.error() != NativeError::signedOut) co_return std::unexpected(AuthServiceError(observed.error()));
        auto lifecycle = nativeAuthentication_->accountLifecycle();
        co_return signedOutSnapshot(lifecycle ? std::optional<std::uint64_t>(lifecycle->generation) : std::nullopt);
    }
    const NativeVexilAuthObservation& observation = *observed;
    const auto invalid = std::unexpected(AuthServiceError(NativeError::invalidCredential));

    if (authTokenAccountID(observation.token, now(), claimsKey_) != observation.accountID) co_return invalid;
    if (authTokenSubject(observation.token) != observation.subject) co_return invalid;
    const auto fingerprint = firstAuthScopeFingerprint({observation.token}, observation.accountID);
    if (fingerprint != observation.scopeFingerprint.rawValue()) co_return invalid;
    if (credentials_->rejectedTokenDigests.contains(authTokenDigest(observation.token))) co_return invalid;
    if (credentials_->mutationEpoch != mutationEpoch)
        co_return std::unexpected(AuthServiceError(AuthMutationEpochError{}));
    if (hostedAccountAuthority_->currentGeneration() > observation.accountGeneration) {
        co_return std::unexpected(AuthServiceError(NativeError::accountChanged));
    }

    observability::LogMetadata okMetadata{{"bucket", std::string(authDurationBucket(startUptime, clock_->uptime()))}};
    co_await logger_->info(std::string("auth:app-server:status:ok"), std::move(okMetadata));

    // The log write was a suspension: a reset or a newer account meanwhile
    // makes this observation stale.
    if (credentials_->mutationEpoch != mutationEpoch ||
        hostedAccountAuthority_->currentGeneration() > observation.accountGeneration) {
        co_return std::unexpected(AuthServiceError(NativeError::accountChanged));
    }

    AuthSnapshot snapshot;
    snapshot.accessToken = observation.token;
    snapshot.accountID = observation.accountID;
    snapshot.subject = observation.subject;
    snapshot.authScopeFingerprint = observation.scopeFingerprint;
    snapshot.accountGeneration = observation.accountGeneration;
    snapshot.appServerAuthMethod = std::string(kVelmoraAuthMethod);
    co_return snapshot;
}

void AuthService::applySnapshot(std::optional<AuthSnapshot> snapshot) {
    if (shutdownRequested_ && snapshot) return;
    if (snapshot && snapshot->accountGeneration &&
        *snapshot->accountGeneration < hostedAccountAuthority_->currentGeneration()) {
        return;
    }
    ++credentials_->observationGeneration;

    std::optional<AuthSnapshot> filtered = std::move(snapshot);
    if (filtered && filtered->accessToken &&
        credentials_->rejectedTokenDigests.contains(authTokenDigest(*filtered->accessToken))) {
        filtered->accessToken.reset();
        filtered->authScopeFingerprint.reset();
    }

    authenticatedUser_->clearAuthenticatedUser();
    std::optional<std::string> telemetryUser;

    if (filtered && filtered->accessToken && filtered->accountID && filtered->subject &&
        filtered->authScopeFingerprint && filtered->accountGeneration &&
        authTokenSubject(*filtered->accessToken) == filtered->subject) {
        const HostedAccountIdentity identity{*filtered->accountID, *filtered->subject, *filtered->authScopeFingerprint};
        const std::uint64_t generation = *filtered->accountGeneration;
        const auto transition = hostedAccountAuthority_->observeSignedIn(identity, generation);
        if (transition.isAccountChange()) lifecycleCheck();
        if (hostedAccountAuthority_->currentEpoch() == HostedAccountEpoch{generation, identity}) {
            telemetryUser = authTokenUserID(*filtered->accessToken, claimsKey_);
        }
    } else if (filtered && !isVelmoraMethod(*filtered) && filtered->accountGeneration) {
        // Without a token while the app-server did not say "velmora" the
        // account is signed out; with "velmora" it stays as it was.
        const auto transition = hostedAccountAuthority_->observeSignedOut(*filtered->accountGeneration);
        if (transition && transition->isAccountChange()) lifecycleCheck();
    }

    authenticatedUser_->setAuthenticatedUser(std::move(telemetryUser));

    if (!filtered) {
        credentials_->appServerSignIn = CredentialState::AppServerSignIn::unknown;
    } else if (filtered->hasUsableToken()) {
        credentials_->appServerSignIn = CredentialState::AppServerSignIn::authenticated;
    } else if (isVelmoraMethod(*filtered)) {
        credentials_->appServerSignIn = CredentialState::AppServerSignIn::unavailable;
    } else {
        credentials_->appServerSignIn = CredentialState::AppServerSignIn::signedOut;
    }
}

std::optional<AuthCredential> AuthService::makeCredential(const AuthSnapshot& snapshot) const {
    if (!snapshot.accessToken) return std::nullopt;
    const std::string token(norvalis::support::trim_unicode_white_space(*snapshot.accessToken));
    if (token.empty() || credentials_->rejectedTokenDigests.contains(authTokenDigest(token))) return std::nullopt;
    AuthCredential made;
    made.token = token;
    made.accountID = snapshot.accountID;
    made.warning = snapshot.warning;
    made.authScopeFingerprint = snapshot.authScopeFingerprint;
    made.accountGeneration = snapshot.accountGeneration;
    return made;
}

// ---------------------------------------------------------------------------
// Credentials

runtime::Async<AuthService::Result<AuthCredential>> AuthService::bearerCredential(AuthCredentialFreshness freshness,
                                                                                  Deadline deadline) {
    auto snapshot = co_await readAuthSnapshot({.forceRefresh = freshness == AuthCredentialFreshness::forceRefresh,
                                               .timeoutSeconds = 30,
                                               .deadline = deadline,
                                               .allowCached = true});
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
    applySnapshot(*snapshot);
    auto made = makeCredential(*snapshot);
    if (!made) co_return std::unexpected(AuthServiceError(authPrecondition(noUsableBearerText)));
    co_return std::move(*made);
}

runtime::Async<AuthService::Result<AuthCredential>> AuthService::credential(AuthCredentialFreshness freshness,
                                                                            Deadline deadline) {
    auto made = co_await bearerCredential(freshness, deadline);
    if (!made) co_return std::unexpected(std::move(made.error()));
    const AuthCredential bearer = std::move(*made);
    const std::optional<std::uint64_t> generation = bearer.accountGeneration;

    const auto lifecycle = nativeAuthentication_->accountLifecycle();
    const bool admittedDiffers =
        lifecycle && lifecycle->admitted && (!generation || *generation != lifecycle->admitted->generation);
    const bool admittedMissing = (!lifecycle || !lifecycle->admitted) && generation;
    if (admittedDiffers || admittedMissing) {
        const auto again = nativeAuthentication_->accountLifecycle();
        if (again && again->nextRevocation) scheduleAccountLifecycleDrain();
        if (accountLifecycleDrainTask_) {
            const runtime::Task<void> drain = *accountLifecycleDrainTask_;
            co_await drain.value();
        }
    }

    const auto unavailable = std::unexpected(AuthServiceError(authPrecondition(temporarilyUnavailableText)));
    const auto tokenAccount = authTokenAccountID(bearer.token, now(), claimsKey_);
    if (!tokenAccount || !bearer.accountID || *tokenAccount != *bearer.accountID) co_return unavailable;
    if (!bearer.authScopeFingerprint) co_return unavailable;
    const auto epoch = hostedAccountAuthority_->currentEpoch();
    if (epoch ? (!generation || *generation != epoch->generation) : generation.has_value()) co_return unavailable;
    const auto admitted = nativeAuthentication_->accountLifecycle();
    if (!admitted || !admitted->admitted) {
        if (hostedAccountAuthority_->currentEpoch()) co_return unavailable;
    } else if (!hostedAccountAuthority_->currentEpoch() || admitted->admitted->generation != generation) {
        co_return unavailable;
    }
    co_return bearer;
}

runtime::Async<AuthService::Result<AuthCredential>> AuthService::credentialForScope(
    account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
    std::optional<VelmoraWorkspaceKind> workspaceKind, Deadline deadline) {
    if (!workspaceKind) co_return std::unexpected(AuthServiceError(authPrecondition(scopeUnavailableText)));
    auto made = co_await credential(AuthCredentialFreshness::allowCached, deadline);
    if (!made) co_return std::unexpected(std::move(made.error()));
    const bool requiresAccountID = *workspaceKind == VelmoraWorkspaceKind::workspace;
    if (!velmora_auth_scope_credential_validator::validate(*made, expectedFingerprint.rawValue(), requiresAccountID,
                                                           now(), claimsKey_)) {
        co_return std::unexpected(AuthServiceError(authPrecondition(scopeChangedText)));
    }
    co_return std::move(*made);
}

runtime::Async<bool> AuthService::recoverFromUnauthorized(std::optional<std::string> rejectedTokenDigest,
                                                          std::int64_t timeoutSeconds) {
    observability::LogMetadata startMetadata{
        {"reasonCategory", std::string(kUnauthorized)},
        {"timeoutSeconds", std::to_string(std::max<std::int64_t>(timeoutSeconds, 30))}};
    co_await logger_->warn(std::string("auth:recovery:start"), std::move(startMetadata));
    if (rejectedTokenDigest) credentials_->rejectedTokenDigests.insert(std::move(*rejectedTokenDigest));

    nativeAuthentication_->invalidateCredential();
    ++credentials_->mutationEpoch;
    applySnapshot(std::nullopt);

    auto snapshot = co_await readAuthSnapshot({.forceRefresh = true, .timeoutSeconds = 30, .allowCached = true});
    std::optional<AuthServiceError> failure;
    if (snapshot) {
        applySnapshot(*snapshot);
        if (makeCredential(*snapshot)) {
            observability::LogMetadata metadata{{"reasonCategory", std::string(kUnauthorized)}};
            co_await logger_->info(std::string("auth:recovery:refreshed-without-login"), std::move(metadata));
            co_return true;
        }
        failure = AuthServiceError(authPrecondition(noUsableBearerText));
    } else {
        failure = std::move(snapshot.error());
    }
    observability::LogMetadata failedMetadata{{"reasonCategory", std::string(kUnauthorized)},
                                              {"errorCategory", std::string(authFailureCategory(*failure))}};
    co_await logger_->warn(std::string("auth:recovery:refresh-attempt-failed"), std::move(failedMetadata));
    co_return false;
}

// ---------------------------------------------------------------------------
// Status

runtime::Async<account_contract::AuthStatus> AuthService::authStatus() {
    const std::uint64_t mutationEpoch = credentials_->mutationEpoch;
    if (auto epoch = hostedAccountAuthority_->currentEpoch()) {
        co_return account_contract::AuthStatus{true, epoch->identity.accountID, epoch->identity.scopeFingerprint};
    }
    if (credentials_->appServerSignIn == CredentialState::AppServerSignIn::signedOut)
        co_return account_contract::AuthStatus{};

    auto snapshot = co_await readAuthSnapshot({.timeoutSeconds = 15, .allowCached = true});
    if (snapshot) {
        if (credentials_->mutationEpoch != mutationEpoch) co_return account_contract::AuthStatus{};
        applySnapshot(*snapshot);
        co_return snapshot->authStatus();
    }
    if (!std::holds_alternative<AuthMutationEpochError>(snapshot.error())) {
        observability::LogMetadata metadata{{"result", "error"}};
        co_await logger_->warn(std::string("auth:app-server:status-failed"), std::move(metadata));
    }
    co_return account_contract::AuthStatus{};
}

runtime::Async<AuthStatusProbeOutcome> AuthService::authStatusProbe(bool forceProbe) {
    using Outcome = AuthStatusProbeOutcome;
    const Outcome unavailable{Outcome::unavailable{}};
    if (runtime::isCancelled()) co_return unavailable;
    const std::uint64_t mutationEpoch = credentials_->mutationEpoch;
    const std::uint64_t observation = credentials_->observationGeneration;

    if (!forceProbe) {
        if (auto epoch = hostedAccountAuthority_->currentEpoch()) {
            co_return Outcome{Outcome::authoritative{
                account_contract::AuthStatus{true, epoch->identity.accountID, epoch->identity.scopeFingerprint}}};
        }
        if (credentials_->appServerSignIn == CredentialState::AppServerSignIn::signedOut) {
            co_return Outcome{Outcome::authoritative{account_contract::AuthStatus{}}};
        }
    }

    auto snapshot = co_await readAuthSnapshot({.timeoutSeconds = 15, .allowCached = true});
    if (!snapshot) {
        if (credentials_->mutationEpoch == mutationEpoch && credentials_->observationGeneration == observation) {
            const auto* process = std::get_if<VexilAppServerProcessError>(&snapshot.error());
            // A broken child says nothing about an account that was already
            // established; anything else leaves the state undecided.
            const bool reset =
                process == nullptr ||
                std::holds_alternative<VexilAppServerProcessError::outputLimitExceeded>(process->value) ||
                !hostedAccountAuthority_->currentEpoch();
            if (reset) applySnapshot(std::nullopt);
        }
        co_return unavailable;
    }
    if (runtime::isCancelled() || credentials_->mutationEpoch != mutationEpoch) co_return unavailable;

    if (credentials_->observationGeneration != observation) {
        const auto epoch = hostedAccountAuthority_->currentEpoch();
        if (epoch && snapshot->accountGeneration == epoch->generation &&
            snapshot->accountID == epoch->identity.accountID &&
            snapshot->authScopeFingerprint == epoch->identity.scopeFingerprint) {
            co_return Outcome{Outcome::authoritative{
                account_contract::AuthStatus{true, epoch->identity.accountID, epoch->identity.scopeFingerprint}}};
        }
        co_return unavailable;
    }

    const bool usable = snapshot->hasUsableToken();
    if ((usable && !snapshot->authScopeFingerprint) || (!usable && isVelmoraMethod(*snapshot))) {
        applySnapshot(std::nullopt);
        co_return unavailable;
    }
    const auto epoch = hostedAccountAuthority_->currentEpoch();
    const bool sameScope = usable && epoch && snapshot->authScopeFingerprint == epoch->identity.scopeFingerprint;
    if (!sameScope) {
        ++credentials_->mutationEpoch;
        applySnapshot(std::nullopt);
    }
    const account_contract::AuthStatus status = snapshot->authStatus();
    applySnapshot(std::move(*snapshot));
    co_return Outcome{Outcome::authoritative{status}};
}

runtime::Async<VelmoraAuthScopeProbeResult> AuthService::authScopeProbe() {
    using Probe = VelmoraAuthScopeProbeResult;
    if (auto epoch = hostedAccountAuthority_->currentEpoch()) {
        co_return Probe{Probe::scoped{epoch->identity.scopeFingerprint}};
    }
    if (credentials_->appServerSignIn == CredentialState::AppServerSignIn::signedOut)
        co_return Probe{Probe::signedOut{}};
    auto snapshot = co_await readAuthSnapshot({.timeoutSeconds = 8});
    if (!snapshot) co_return Probe{Probe::indeterminate{}};
    if (snapshot->hasUsableToken()) {
        if (snapshot->authScopeFingerprint) co_return Probe{Probe::scoped{*snapshot->authScopeFingerprint}};
        co_return Probe{Probe::indeterminate{}};
    }
    if (isVelmoraMethod(*snapshot)) co_return Probe{Probe::indeterminate{}};
    co_return Probe{Probe::signedOut{}};
}

}  // namespace norvalis::app::accounts
