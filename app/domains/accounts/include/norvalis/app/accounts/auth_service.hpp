#pragma once

// The application's single source of the user's bearer credential.
//
// AuthService is an actor built once at start-up (AuthService::make) with
// the hosted account authority, the native authentication provider (the
// core bridge's, over the core's credential source) and the logger. It
// never reads the Vexil tool's files itself: every answer is an observation
// of the provider, checked against the token's own claims, the refused-token
// digests and the fences below, then applied to the authority, so that the
// hosted-account epoch follows the signed-in account. Credentials are
// handed out only when they agree with that epoch and with the account the
// core admits.
//
// Fences. `authMutationEpoch` grows on every reset (shutdown, unauthorized
// recovery, a scope change seen by authStatusProbe); `authObservationGeneration`
// grows on every applied snapshot; the authority's generation marks
// accounts. A read captures the first two before its first suspension and
// compares them after every one: a read that started before a reset fails
// with AuthMutationEpochError (or accountChanged once the token was
// accepted), and an observation of an older account generation is dropped.
// applySnapshot is the only place where the epoch and the service's view of
// the app-server's sign-in state change. No lock is held across a
// suspension; the authority is read and changed only under its own lock.
//
// Time-outs of reads: 8 s for the scope probe, 15 s for start-up and status
// reads, 30 s for credentials and recovery; with a deadline, the smaller of
// that and the whole seconds left (rounded up, at least 1). A deadline that
// has passed fails with VexilAppServerProcessError::timedOut before the
// provider is asked.
//
// Diagnostics are "auth:" log events (see the .cpp); durations appear only
// as the buckets "short" (< 1 s), "standard" (< 5 s) and "long". Tokens are
// never logged.
//
// The executable handed to the provider is resolved once (first successful
// selectExecutable) and then kept for the life of the service; app-server
// bridges always use a freshly resolved one. runShellCommand runs a command
// line through the user's login shell ("-lc"; "/bin/sh" when the account's
// shell is not an absolute executable), in a process group of its own, with
// the child environment of VexilAppServerService, draining both pipes while
// the child runs. When the time limit passes it fails at once with
// "Command timed out: <line>"; the group, the descendants and the child get
// SIGTERM, and SIGKILL 1.5 s later from a timer, without delaying the caller.
// It blocks the actor while it waits (polling every 0.1 s).
//
// The clearing and setting of the crash-report user go through
// AuthenticatedUserMonitoring.
//
// Account changes: the provider's notifications (on a core thread) reach
// handleAccountChange through a new task each, holding the service weakly;
// they bring the hosted epoch up to date and check the core's account
// lifecycle. A pending revocation schedules the drain (at most one at a
// time), which claims the core's cleanups one by one in the core's order,
// hands each to the account transition handler as the transition away from
// the revoked account, and reports `completed` or `retryableFailure` back.
// Without a handler a drain ends at once and reports nothing; registering
// one drains what queued up. shutdown cancels the drain and waits for it.
//
// The handler runs inside the drain, and the strict `credential` waits for a
// running drain: a handler must therefore never await `credential` (or
// anything that does), or the drain waits on itself. It should do its
// account-scoped cleanup and answer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/auth_credential.hpp"
#include "norvalis/app/accounts/credential_claims.hpp"
#include "norvalis/app/accounts/hosted_account_authority.hpp"
#include "norvalis/app/accounts/native_vexil_authentication.hpp"
#include "norvalis/app/accounts/vexil_app_server_bridge.hpp"
#include "norvalis/app/accounts/vexil_app_server_service.hpp"
#include "norvalis/app/accounts/vexil_command_resolver.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/ports/user_folders.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/runtime/one_shot.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::accounts {

class VexilCommands;
class VexilToolScreeningLog;
struct CredentialState;

// Where the crash-report user is cleared and set on every applied snapshot.
class AuthenticatedUserMonitoring {
public:
    virtual ~AuthenticatedUserMonitoring() = default;
    virtual void clearAuthenticatedUser() = 0;
    virtual void setAuthenticatedUser(std::optional<std::string> userID) = 0;
};

struct AuthMutationEpochError {
    static constexpr std::string_view text =
        "Authentication changed while credentials were being refreshed. Retry the request.";
    std::string description() const { return std::string(text); }
    friend bool operator==(const AuthMutationEpochError&, const AuthMutationEpochError&) = default;
};

std::string_view description(NativeVexilAuthenticationError error);

// Everything the service's operations can fail with: the provider's errors,
// a superseded read, the app-server child's and bridge's errors, the shell
// runner's launch error and the file system's (the Vexil home folder).
using AuthServiceError =
    std::variant<NativeVexilAuthenticationError, AuthMutationEpochError, VexilAppServerProcessError,
                 VexilAppServerUnhandledRequestError, VexilAppServerUnknownToolDispatchError, support::NorvalisError,
                 support::DecodingError, ports::LaunchError, VexilAppServerCancellation, std::error_code>;

AuthServiceError authServiceError(VexilAppServerBridgeError error);
std::string description(const AuthServiceError& error);
// The "errorCategory" word of a failed refresh.
std::string_view authFailureCategory(const AuthServiceError& error);

enum class AuthCredentialFreshness { allowCached, forceRefresh };

// One answer of the app-server through the native provider.
struct AuthSnapshot {
    enum class Source { appServer };
    Source source = Source::appServer;
    std::optional<std::string> accessToken;
    std::optional<std::string> accountID;
    std::optional<std::string> subject;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> authScopeFingerprint;
    std::optional<std::uint64_t> accountGeneration;
    std::optional<std::string> appServerAuthMethod;
    std::optional<std::string> warning;

    // A token that is not blank once trimmed.
    bool hasUsableToken() const;
    account_contract::AuthStatus authStatus() const;

    friend bool operator==(const AuthSnapshot&, const AuthSnapshot&) = default;
};

struct AuthStatusProbeOutcome {
    struct authoritative {
        account_contract::AuthStatus status;
        friend bool operator==(const authoritative&, const authoritative&) = default;
    };
    struct unavailable {
        friend bool operator==(const unavailable&, const unavailable&) = default;
    };
    std::variant<authoritative, unavailable> value;
    friend bool operator==(const AuthStatusProbeOutcome&, const AuthStatusProbeOutcome&) = default;
};

// The lowercase hexadecimal SHA-256 of the token's bytes exactly as given.
std::string authTokenDigest(std::string_view token);

// The last moment (milliseconds since 1970) the credential may be reused:
// min(now + lifetime, the token's expiry); none when the lifetime is below
// 30000, the sum overflows, or the result is earlier than now + 30000.
// `nowMilliseconds` defaults to the wall clock.
std::optional<std::int64_t> reuseDeadline(const AuthCredential& credential,
                                          std::optional<std::int64_t> nowMilliseconds = std::nullopt,
                                          std::int64_t lifetimeMilliseconds = 300000);

// The duration bucket of a read that started at `start` (uptime).
std::string_view authDurationBucket(std::chrono::nanoseconds start, std::chrono::nanoseconds now);

class AuthService : public runtime::Actor<AuthService> {
public:
    template <class T>
    using Result = std::expected<T, AuthServiceError>;
    using Deadline = std::optional<std::chrono::system_clock::time_point>;
    using AccountTransitionHandler = std::function<runtime::Async<bool>(HostedAccountTransition)>;

    struct Dependencies {
        std::shared_ptr<observability::Logger> logger;
        // The resolver's view of the file system (home, current directory,
        // root of the fixed locations).
        VexilFileManager fileManager;
        // The account's folders: the Vexil home default and the children's PATH.
        std::shared_ptr<ports::UserFolders> userFolders;
        ports::EnvironmentMap launchEnvironment;
        std::shared_ptr<HostedAccountAuthority> hostedAccountAuthority;
        std::shared_ptr<NativeVexilAuthentication> nativeAuthentication;
        std::shared_ptr<AuthenticatedUserMonitoring> authenticatedUser;
        // Starts shell commands and app-server children.
        std::shared_ptr<ports::ProcessLauncher> launcher;
        std::shared_ptr<ports::Clock> clock;
        // The tokens' claims namespace (norvalis::support::auth_claims_key of the origin).
        std::string claimsKey;
    };

    static constexpr std::string_view noUsableBearerText =
        "No usable Velmora bearer is available. Please sign in again.";
    static constexpr std::string_view temporarilyUnavailableText =
        "Norvalis authentication is temporarily unavailable. Retry.";
    static constexpr std::string_view scopeUnavailableText =
        "Velmora account or workspace is unavailable. Refresh and retry.";
    static constexpr std::string_view scopeChangedText =
        "Velmora authentication changed while preparing Norvalis. Retry.";
    static constexpr std::string_view bridgeScopeUnavailableText =
        "Velmora account or workspace is unavailable. Refresh your account and retry.";

    // Builds the service and registers its account-change handler with the
    // provider (the handler holds the service weakly). Runs no Vexil tool.
    static std::shared_ptr<AuthService> make(runtime::asio::any_io_executor actors, Dependencies dependencies);

    AuthService(runtime::asio::any_io_executor actors, Dependencies dependencies);
    ~AuthService();

    const std::string& vexilHomeURL() const noexcept;

    // Lifecycle.
    void setAccountTransitionHandler(AccountTransitionHandler handler);
    runtime::Async<void> shutdown();
    runtime::Async<void> refreshFromAppServer();
    runtime::Async<void> handleAccountChange(std::uint64_t generation, bool signedOut);
    void scheduleAccountLifecycleDrain();
    runtime::Async<void> drainAccountLifecycle();

    // Native command configuration (the service's Vexil tool).
    Result<std::string> configuredNativeVexilCommand();
    Result<std::pair<std::string, std::string>> nativeVexilConfiguration();
    std::string resolveVexilCommand();
    bool supportsAppServer(std::string path);
    Result<std::string> runShellCommand(std::string commandLine, std::int64_t timeoutSeconds);
    runtime::Async<Result<std::shared_ptr<VexilNorvalisAppServerBridge>>> makeAppServerBridge(
        account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
        std::optional<VelmoraWorkspaceKind> workspaceKind, Deadline deadline, VexilAppServerLaunchPurpose purpose);

    // Snapshots and credentials.
    std::optional<HostedAccountEpoch> currentHostedAccountEpoch();
    void applySnapshot(std::optional<AuthSnapshot> snapshot);
    std::optional<AuthCredential> makeCredential(const AuthSnapshot& snapshot) const;
    // One read of the snapshot: refreshed by the tool or not, within the
    // time-out (shortened to the deadline), a cached one taken or not.
    struct SnapshotRead {
        bool forceRefresh = false;
        std::int64_t timeoutSeconds = 0;
        Deadline deadline;
        bool allowCached = false;
    };
    runtime::Async<Result<AuthSnapshot>> readAuthSnapshot(SnapshotRead read);
    runtime::Async<Result<AuthSnapshot>> requestAuthSnapshot(bool forceRefresh, bool bypassCache,
                                                             std::int64_t timeoutSeconds, std::uint64_t mutationEpoch,
                                                             std::chrono::nanoseconds startUptime);
    runtime::Async<Result<AuthCredential>> bearerCredential(AuthCredentialFreshness freshness, Deadline deadline);
    runtime::Async<Result<AuthCredential>> credential(AuthCredentialFreshness freshness, Deadline deadline);
    runtime::Async<Result<AuthCredential>> credentialForScope(
        account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
        std::optional<VelmoraWorkspaceKind> workspaceKind, Deadline deadline);
    runtime::Async<bool> recoverFromUnauthorized(std::optional<std::string> rejectedTokenDigest,
                                                 std::int64_t timeoutSeconds);

    // Status.
    runtime::Async<account_contract::AuthStatus> authStatus();
    runtime::Async<AuthStatusProbeOutcome> authStatusProbe(bool forceProbe);
    runtime::Async<VelmoraAuthScopeProbeResult> authScopeProbe();

private:
    void lifecycleCheck();
    // The drain task's body: holds the service weakly.
    static runtime::Async<void> runAccountLifecycleDrain(std::weak_ptr<AuthService> weak,
                                                         runtime::OneShot<bool> stored);
    // The snapshot of a signed-out account at `generation`.
    static AuthSnapshot signedOutSnapshot(std::optional<std::uint64_t> generation);
    std::chrono::system_clock::time_point now() const;

    const std::shared_ptr<HostedAccountAuthority> hostedAccountAuthority_;
    const std::shared_ptr<observability::Logger> logger_;
    const std::shared_ptr<NativeVexilAuthentication> nativeAuthentication_;
    const std::shared_ptr<AuthenticatedUserMonitoring> authenticatedUser_;
    const std::shared_ptr<ports::Clock> clock_;
    const std::string claimsKey_;
    const runtime::asio::any_io_executor actors_;
    // The log's lines about a refused Vexil tool, from the discovery and the launch.
    const std::shared_ptr<VexilToolScreeningLog> screening_;
    // The Vexil tool: its home, the provider's executable, command discovery
    // and app-server bridges.
    const std::unique_ptr<VexilCommands> commands_;

    std::optional<AccountTransitionHandler> accountTransitionHandler_;
    std::optional<runtime::Task<void>> accountLifecycleDrainTask_;
    bool shutdownRequested_ = false;
    // The fences of reads, the refused tokens and the app-server's sign-in
    // state.
    const std::unique_ptr<CredentialState> credentials_;
};

}  // namespace norvalis::app::accounts
