#pragma once

// The application's own JSON-RPC 2.0 client of a Vexil app-server child
// (newline-delimited messages over the session of
// vexil_app_server_session.hpp).
//
// VexilNorvalisAppServerBridge is an actor holding at most one child. Its
// operations block the actor while they wait for the child (the session's
// sliced waits), so one bridge has at most one request in flight; other
// callers queue behind it. Every wait is bounded by the effective deadline:
// the given one (none: no limit of its own) capped at the clock's wall time
// + 30 s; when that has already come, the operation fails with `timedOut`
// before doing anything.
//
// startSession(deadline): a held session is returned as it is (a dead child
// is noticed by the next request). Otherwise a child is launched (a launch
// error as it is), sent "initialize" (id "init-" + UUID, the client info and
// capabilities below) and, once answered, "initialized"; then, when `start`
// set an expected fingerprint and workspace kind, "getAuthStatus" (id
// "auth-status-" + UUID) is asked and the child must be signed in to that
// scope: "authMethod" exactly "velmora", a token whose strict account id
// exists now, and velmora_auth_scope_credential_validator accepting it for the
// expected fingerprint (account id required for a `workspace` scope). Any
// failure on the way terminates the new child. Fixed texts:
//   "Failed to initialize vexil app-server: " + description of the error
//   "Failed to retrieve Vexil auth status: " + description of the error
//   "Vexil auth status returned invalid payload." (result not an object)
//   "Vexil auth status returned invalid authentication evidence." ("authMethod"
//     missing or not text/null, "authToken" not text/null,
//     "requiresTavlinAuth" not a Boolean/null)
//   "Velmora authentication changed while preparing Norvalis. Retry."
//
// requestWithDeadline(method, params, deadline): params are JSON text (any
// top-level value; a parse error is returned as it is, the child
// untouched); the request has id "norvalis-" + UUID. While waiting, lines
// that do not parse, notifications and answers to other ids are skipped; a
// request from the child is `VexilAppServerUnhandledRequestError` (never
// answered). The answer's result (JSON null when it has none) comes back as
// compact JSON text. An error answer keeps the child and becomes, with the
// text "Velmora Norvalis app-server request failed: " + its description,
// `VexilAppServerUnknownToolDispatchError` when that text contains "unknown
// tool" in any letter case, else preconditionFailed. Every other failure
// while talking to the child (write, read, exit, time-out, output limit,
// the child's request, cancellation) terminates and forgets the child, so
// the next request starts a fresh one. `request` is the same with no
// deadline of its own.
//
// An error object's description: its "message" when that is text that is
// not blank (as sent), else "code " + the integer part of a numeric "code",
// else the object as compact JSON.
//
// close() terminates and forgets a held child; so does the destructor.
//
// Lines are parsed into VexilAppServerEvent: an object with a text "method"
// is a request when it has an id, else a notification; otherwise an object
// with an id is a response. An id is text as it is, or a number in decimal
// ("7"); anything else (null included) is no id. "params" and "error" count
// only as objects.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/vexil_app_server_service.hpp"
#include "norvalis/app/accounts/vexil_app_server_session.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::accounts {

// The kind of the signed-in account scope: a personal account, or a
// workspace (whose fingerprint includes the account id).
enum class VelmoraWorkspaceKind { personal, workspace };

struct VexilAppServerUnhandledRequestError {
    static constexpr std::string_view text = "Vexil app-server sent an unsupported interactive request.";
    std::string description() const { return std::string(text); }
    friend bool operator==(const VexilAppServerUnhandledRequestError&,
                           const VexilAppServerUnhandledRequestError&) = default;
};

struct VexilAppServerUnknownToolDispatchError {
    std::string message;
    std::string description() const { return message; }
    friend bool operator==(const VexilAppServerUnknownToolDispatchError&,
                           const VexilAppServerUnknownToolDispatchError&) = default;
};

// Everything the bridge can fail with.
using VexilAppServerBridgeError = std::variant<VexilAppServerProcessError, VexilAppServerUnhandledRequestError,
                                               VexilAppServerUnknownToolDispatchError, support::NorvalisError,
                                               support::DecodingError, ports::LaunchError, VexilAppServerCancellation>;

// The error's readable text.
std::string description(const VexilAppServerBridgeError& error);

struct VexilAppServerEvent {
    struct response {
        std::string id;
        std::optional<support::JSON> result;
        std::optional<support::JSON> error;
        friend bool operator==(const response&, const response&) = default;
    };
    struct request {
        std::string id;
        std::string method;
        std::optional<support::JSON> params;
        friend bool operator==(const request&, const request&) = default;
    };
    struct notification {
        std::string method;
        std::optional<support::JSON> params;
        friend bool operator==(const notification&, const notification&) = default;
    };
    std::variant<response, request, notification> value;
    friend bool operator==(const VexilAppServerEvent&, const VexilAppServerEvent&) = default;

    static std::optional<VexilAppServerEvent> parse(std::string_view line);
    // The description of an error object.
    static std::string describeError(const support::JSON& error);
};

class VexilNorvalisAppServerBridge : public runtime::Actor<VexilNorvalisAppServerBridge> {
public:
    using Deadline = std::optional<std::chrono::system_clock::time_point>;
    template <class T>
    using Result = std::expected<T, VexilAppServerBridgeError>;

    static constexpr auto maximumWait = std::chrono::seconds(30);

    // `claimsKey`: the tokens' claims namespace (norvalis::support::auth_claims_key of
    // the hosted origin).
    VexilNorvalisAppServerBridge(runtime::asio::any_io_executor actors, VexilAppServerService appServer,
                                 std::shared_ptr<ports::ProcessLauncher> launcher, std::shared_ptr<ports::Clock> clock,
                                 std::string claimsKey);
    ~VexilNorvalisAppServerBridge();

    runtime::Async<Result<void>> start(account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
                                       VelmoraWorkspaceKind workspaceKind, Deadline deadline);
    runtime::Async<Result<std::shared_ptr<VexilAppServerSession>>> startSession(Deadline deadline);
    runtime::Async<Result<void>> verifyAuthScope(std::shared_ptr<VexilAppServerSession> session,
                                                 account_contract::VelmoraAuthScopeFingerprint expectedFingerprint,
                                                 VelmoraWorkspaceKind workspaceKind,
                                                 std::chrono::system_clock::time_point deadline);
    runtime::Async<Result<std::string>> request(std::string method, std::string params);
    runtime::Async<Result<std::string>> requestWithDeadline(std::string method, std::string params,
                                                            std::chrono::system_clock::time_point deadline);
    runtime::Async<void> close();

    const VexilAppServerService& appServer() const noexcept { return appServer_; }

private:
    using TimePoint = std::chrono::system_clock::time_point;

    std::optional<TimePoint> effectiveDeadline(Deadline deadline) const;
    Result<std::shared_ptr<VexilAppServerSession>> startSessionNow(Deadline deadline);
    Result<void> initialize(VexilAppServerSession& session, TimePoint deadline);
    Result<void> verifyAuthScopeNow(VexilAppServerSession& session,
                                    const account_contract::VelmoraAuthScopeFingerprint& expected,
                                    VelmoraWorkspaceKind workspaceKind, TimePoint deadline);
    Result<std::string> requestNow(const std::string& method, const std::string& params, Deadline deadline);
    void closeNow();

    const VexilAppServerService appServer_;
    const std::shared_ptr<ports::ProcessLauncher> launcher_;
    const std::shared_ptr<ports::Clock> clock_;
    const std::string claimsKey_;
    std::shared_ptr<VexilAppServerSession> session_;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> expectedAuthScopeFingerprint_;
    std::optional<VelmoraWorkspaceKind> workspaceKind_;
};

}  // namespace norvalis::app::accounts
