#pragma once
// Who is signed in, in which workspace and on which plan, as the user sees
// it: asked of the hosted service's accounts check on every call (nothing is
// cached) and never failing — every failure is folded into the states.
//
// Vocabularies: text raw values, parsed by exact, case-sensitive match.
// VelmoraAccountPresentation's JSON form writes "authState",
// "workspaceState", "authMethod" always and the five optional keys only when
// present; decoding needs the first three and ignores unknown keys.
//
// The service asks `GET <apiBaseURL>quib/accounts/check` (apiBaseURL is the
// origin's "/backend-api/" root) with exactly the headers Accept,
// User-Agent, Authorization, originator and, when the credential names an
// account, Velmora-Account-Id. 401 reads as expired, any other status but
// 200 as signed in with the workspace unavailable; a 200 body is decoded
// only up to 1048576 bytes, and any missing or mistyped required field in
// any entry makes the whole body unusable. The chosen account is the
// credential's (the first entry with that id); only that gives an available
// workspace and a fingerprint.
//
// The transport over NorvalisURLSession: one connection per call, redirects
// answered and never followed, a time-out clamped to 0.001–15 s, at most
// 1048577 body bytes read, and header values with CR, LF or NUL refused
// before anything is sent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/accounts/vexil_app_server_bridge.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/https_session.hpp"

namespace norvalis::app::accounts {

using norvalis::app::support::rawValue;

class AuthService;

enum class VelmoraAccountAuthState { loading, signedOut, signedIn, expired, unavailable };
enum class VelmoraWorkspaceState { loading, available, unavailable };
enum class VelmoraAccountAuthMethod { none, velmora, amazonBedrock };

std::string_view rawValue(VelmoraAccountAuthState value);
std::string_view rawValue(VelmoraWorkspaceState value);
std::string_view rawValue(VelmoraAccountAuthMethod value);
std::string_view workspaceKindRawValue(VelmoraWorkspaceKind value);
std::optional<VelmoraAccountAuthState> accountAuthStateFrom(std::string_view raw);
std::optional<VelmoraWorkspaceState> workspaceStateFrom(std::string_view raw);
std::optional<VelmoraAccountAuthMethod> accountAuthMethodFrom(std::string_view raw);
std::optional<VelmoraWorkspaceKind> workspaceKindFrom(std::string_view raw);

struct VelmoraAccountPresentation {
    VelmoraAccountAuthState authState = VelmoraAccountAuthState::loading;
    VelmoraWorkspaceState workspaceState = VelmoraWorkspaceState::loading;
    VelmoraAccountAuthMethod authMethod = VelmoraAccountAuthMethod::none;
    std::optional<std::string> displayName;
    std::optional<std::string> email;
    std::optional<std::string> workspaceName;
    std::optional<VelmoraWorkspaceKind> workspaceKind;
    std::optional<std::string> plan;
    friend bool operator==(const VelmoraAccountPresentation&, const VelmoraAccountPresentation&) = default;
};

nlohmann::json toJSON(const VelmoraAccountPresentation& presentation);
std::optional<VelmoraAccountPresentation> accountPresentationFromJSON(const nlohmann::json& json);

struct VelmoraAccountPresentationResult {
    std::uint64_t generation = 0;
    VelmoraAccountPresentation presentation;
    std::optional<account_contract::VelmoraAuthScopeFingerprint> authScopeFingerprint;
    friend bool operator==(const VelmoraAccountPresentationResult&, const VelmoraAccountPresentationResult&) = default;
};

struct VelmoraAccountSource {
    VelmoraAccountAuthMethod authMethod = VelmoraAccountAuthMethod::none;
    std::optional<std::string> email;
    std::optional<std::string> plan;
    std::optional<std::string> bearerToken;
    std::optional<std::string> accountID;
    friend bool operator==(const VelmoraAccountSource&, const VelmoraAccountSource&) = default;
};

using AccountDeadline = std::optional<std::chrono::system_clock::time_point>;

class VelmoraAccountSourceProviding {
public:
    virtual ~VelmoraAccountSourceProviding() = default;
    // No value when no credential can be had (the reason does not matter).
    virtual runtime::Async<std::optional<VelmoraAccountSource>> accountSource(AccountDeadline deadline) = 0;
};

// The credential of the shared AuthService, cached answers allowed.
class SharedNorvalisAccountSourceProvider final : public VelmoraAccountSourceProviding {
public:
    explicit SharedNorvalisAccountSourceProvider(std::shared_ptr<AuthService> authService);
    runtime::Async<std::optional<VelmoraAccountSource>> accountSource(AccountDeadline deadline) override;

private:
    std::shared_ptr<AuthService> authService_;
};

struct VelmoraAccountRequest {
    std::string url;
    std::vector<support::HTTPHeader> headers;
    std::chrono::duration<double> timeout{15.0};
};

enum class VelmoraAccountClientError { invalidResponse, transportFailed };

class VelmoraAccountHTTPTransport {
public:
    virtual ~VelmoraAccountHTTPTransport() = default;
    // The body and the status code.
    virtual runtime::Async<std::expected<std::pair<std::string, unsigned>, VelmoraAccountClientError>> data(
        const VelmoraAccountRequest& request) = 0;
};

// The time-out of a call: clamped to at least 0.001 s and at most 15 s.
std::chrono::duration<double> clampedAccountTimeout(std::chrono::duration<double> timeout);

class NorvalisVelmoraAccountHTTPTransport final : public VelmoraAccountHTTPTransport {
public:
    static constexpr std::size_t maximumBodyBytes = 1'048'577;
    NorvalisVelmoraAccountHTTPTransport(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                                        std::shared_ptr<const support::NorvalisHTTPSDelegate> delegate);
    runtime::Async<std::expected<std::pair<std::string, unsigned>, VelmoraAccountClientError>> data(
        const VelmoraAccountRequest& request) override;

private:
    boost::asio::any_io_executor io_;
    boost::asio::any_io_executor blocking_;
    std::shared_ptr<const support::NorvalisHTTPSDelegate> delegate_;
};

class VelmoraAccountPresentationService {
public:
    static constexpr std::size_t maximumDecodedBodyBytes = 1'048'576;
    // `origin` is the hosted service's https origin; the check is asked at
    // its "/backend-api/" root.
    VelmoraAccountPresentationService(std::shared_ptr<VelmoraAccountSourceProviding> accountProvider,
                                      std::shared_ptr<VelmoraAccountHTTPTransport> transport, std::string_view origin,
                                      std::string userAgent);

    runtime::Async<VelmoraAccountPresentationResult> presentation(std::uint64_t generation, AccountDeadline deadline);
    runtime::Async<std::pair<VelmoraAccountPresentation, std::optional<account_contract::VelmoraAuthScopeFingerprint>>>
    presentation(VelmoraAccountSource source, AccountDeadline deadline);

    const std::string& apiBaseURL() const noexcept { return apiBaseURL_; }

private:
    const std::shared_ptr<VelmoraAccountSourceProviding> accountProvider_;
    const std::shared_ptr<VelmoraAccountHTTPTransport> transport_;
    const std::string apiBaseURL_;
    const std::string userAgent_;
};

}  // namespace norvalis::app::accounts
