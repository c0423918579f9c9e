#include "app_server_exchange.hpp"

#include <limits>
#include <thread>

#include "app_server_documents.hpp"

namespace norvalis::auth {
namespace {

constexpr AuthFailure kClosed{FailureKind::Closed, FailureStage::CredentialValidation, FailureCategory::Unavailable};
constexpr AuthFailure kTimedOut{FailureKind::TimedOut, FailureStage::CredentialValidation, FailureCategory::Timeout};
constexpr AuthFailure kMissingToken{FailureKind::Unavailable, FailureStage::AuthStatus,
                                    FailureCategory::MissingCredential};
constexpr AuthFailure kWrongAccount{FailureKind::InvalidCredential, FailureStage::AccountRead,
                                    FailureCategory::InvalidCredential};
constexpr AuthFailure kLoginStatusRefused{FailureKind::Unavailable, FailureStage::LoginStatus,
                                          FailureCategory::Unavailable};

bool passed(Deadline deadline) noexcept { return std::chrono::steady_clock::now() >= deadline; }

struct StartedSession {
    CliSession session;
    AppServerAuthStatus status;
};

// Preflight, start, preflight again (a replaced executable is caught here),
// initialize, initialized, then the first getAuthStatus.
AuthResult<StartedSession> start_session(const CliLocations& locations, const ExecutableIdentity& expected,
                                         bool token_refresh, std::optional<std::string_view> override_text,
                                         CancelFlag cancel, Deadline deadline) {
    if (raised(cancel)) return std::unexpected(kClosed);
    if (passed(deadline)) return std::unexpected(kTimedOut);
    if (auto checked = check_cli_files(locations, expected); !checked) return std::unexpected(checked.error());
    auto session = spawn_cli(locations, override_text ? CliChildMode::AppServerWithProfile : CliChildMode::AppServer,
                             override_text.value_or(std::string_view()), cancel);
    if (!session) return std::unexpected(session.error());
    if (auto checked = check_cli_files(locations, expected); !checked) return std::unexpected(checked.error());

    if (auto ok = write_line(*session, initialize_request(), FailureStage::Initialize); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = accept_answer<InitializeResult>(*session, kInitializeId, FailureStage::Initialize, deadline, cancel);
        !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = write_line(*session, initialized_notification(), FailureStage::Initialize); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = write_line(*session, get_auth_status_request(token_refresh), FailureStage::AuthStatus); !ok) {
        return std::unexpected(ok.error());
    }
    auto status =
        accept_answer<AppServerAuthStatus>(*session, kAuthStatusId, FailureStage::AuthStatus, deadline, cancel);
    if (!status) return std::unexpected(status.error());
    return StartedSession{std::move(*session), std::move(*status)};
}

AuthResult<AppServerAuthStatus> ask_status_again(CliSession& session, const ExchangeRequest& request) {
    if (auto ok = write_line(session, get_auth_status_request(true), FailureStage::AuthStatus); !ok) {
        return std::unexpected(ok.error());
    }
    return accept_answer<AppServerAuthStatus>(session, kAuthStatusId, FailureStage::AuthStatus, request.deadline,
                                              request.cancel);
}

// Whether the tool may be asked once more for a token it did not give.
bool may_ask_again(const ExchangeRequest& request) noexcept { return !request.token_refresh && request.foreground; }

AuthResult<std::uint64_t> draw_credential_generation(std::atomic<std::uint64_t>& counter) {
    std::uint64_t current = counter.load();
    do {
        if (current == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(AuthFailure{FailureKind::Unavailable, FailureStage::CredentialValidation,
                                               FailureCategory::Unavailable});
        }
    } while (!counter.compare_exchange_weak(current, current + 1));
    return current + 1;
}

// Draws the credential generation and judges the token of a status that names a method.
AuthResult<CliCredential> credential_from_status(const AppServerAuthStatus& status, const ExchangeSource& source,
                                                 const ExchangeRequest& request) {
    auto generation = draw_credential_generation(*source.credential_counter);
    if (!generation) return std::unexpected(generation.error());
    if (*status.auth_method != "velmora") return std::unexpected(failure_from_kind(FailureKind::InvalidCredential));
    const std::string_view token = status.auth_token ? status.auth_token->view() : std::string_view();
    if (token.empty()) return std::unexpected(kMissingToken);
    std::optional<std::string_view> expected;
    if (request.expected_scope) expected = *request.expected_scope;
    auto decoded = decode_token(token, expected, source.auth_claims_key, *source.clock);
    if (!decoded) return std::unexpected(failure_from_kind(decoded.error()));

    CliCredential credential;
    credential.bearer = std::move(decoded->bearer);
    credential.account_id = std::move(decoded->account_id);
    credential.subject = std::move(decoded->subject);
    credential.scope_fingerprint = std::move(decoded->scope_fingerprint);
    credential.credential_generation = *generation;
    credential.expiry_unix_ms = decoded->expiry_unix_ms;
    return credential;
}

// The tool named a sign-in method.
AuthResult<CliCredential> credential_from_method(CliSession& session, AppServerAuthStatus status,
                                                 const ExchangeSource& source, const ExchangeRequest& request) {
    const bool empty_token = !status.auth_token || status.auth_token->empty();
    if (*status.auth_method == "velmora" && empty_token) {
        if (!may_ask_again(request)) return std::unexpected(kMissingToken);
        if (raised(request.cancel)) return std::unexpected(kClosed);
        auto again = ask_status_again(session, request);
        if (!again) return std::unexpected(again.error());
        if (!again->auth_method) return std::unexpected(kMissingToken);
        status = std::move(*again);
    }
    return credential_from_status(status, source, request);
}

// Tells a signed-out user apart from other failures with the login-status child.
AuthFailure login_status_check(CliSession& app_server, const CliLocations& locations,
                               const ExecutableIdentity& expected, const ExchangeRequest& request) {
    stop_session(app_server);
    if (raised(request.cancel)) return kClosed;
    if (auto checked = check_cli_files(locations, expected); !checked) return checked.error();
    auto session = spawn_cli(locations, CliChildMode::LoginStatus, {}, request.cancel);
    if (!session) return session.error();
    if (auto checked = check_cli_files(locations, expected); !checked) return checked.error();

    auto first = read_line(*session, request.deadline, request.cancel, FailureStage::LoginStatus);
    if (!first) return first.error();
    const std::string_view line = first->bytes.view();
    if (first->kind != CliLine::Kind::Line || (line != "Not logged in\n" && line != "Not logged in\r\n")) {
        return kLoginStatusRefused;
    }
    auto second = read_line(*session, request.deadline, request.cancel, FailureStage::LoginStatus);
    if (!second) return second.error();
    if (second->kind != CliLine::Kind::End) return kLoginStatusRefused;

    while (true) {
        if (raised(request.cancel))
            return {FailureKind::Closed, FailureStage::LoginStatus, FailureCategory::Unavailable};
        const auto now = std::chrono::steady_clock::now();
        if (now >= request.deadline)
            return {FailureKind::TimedOut, FailureStage::LoginStatus, FailureCategory::Timeout};
        const auto status = session->status();
        if (status.state == ChildStatus::State::Unknown) return kLoginStatusRefused;
        if (status.state == ChildStatus::State::Running) {
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(request.deadline - now, kPollStep));
            continue;
        }
        if (status.state == ChildStatus::State::Exited && status.exit_code == 1) {
            return {FailureKind::SignedOut, FailureStage::CredentialValidation, FailureCategory::Unavailable};
        }
        return kLoginStatusRefused;
    }
}

// The tool gave no method: what does it know of the account?
AuthResult<CliCredential> credential_from_account(CliSession& session, const CliLocations& locations,
                                                  const ExecutableIdentity& expected, const ExchangeSource& source,
                                                  const ExchangeRequest& request) {
    if (raised(request.cancel)) return std::unexpected(kClosed);
    if (auto ok = write_line(session, account_read_request(), FailureStage::AccountRead); !ok) {
        return std::unexpected(ok.error());
    }
    auto answer = accept_answer<AccountReadResponse>(session, kAccountReadId, FailureStage::AccountRead,
                                                     request.deadline, request.cancel);
    if (!answer) return std::unexpected(answer.error());
    if (!answer->account) {
        if (!answer->requires_tavlin_auth) return std::unexpected(kWrongAccount);
        return std::unexpected(login_status_check(session, locations, expected, request));
    }
    if (answer->account->type != "velmora") return std::unexpected(kWrongAccount);
    // The tool holds a sign-in but gave no token.
    if (!may_ask_again(request)) return std::unexpected(kMissingToken);
    if (raised(request.cancel)) return std::unexpected(kClosed);
    auto status = ask_status_again(session, request);
    if (!status) return std::unexpected(status.error());
    if (!status->auth_method) return std::unexpected(kMissingToken);
    return credential_from_status(*status, source, request);
}

}  // namespace

AuthResult<CliCredential> run_app_server_exchange(const ExchangeSource& source, const ExchangeRequest& request) {
    const CliLocations& locations = *source.locations;
    if (raised(request.cancel)) return std::unexpected(kClosed);
    if (passed(request.deadline)) return std::unexpected(kTimedOut);
    // The executable stays open, and must keep this identity, until the exchange returns.
    auto preflight = check_cli_files(locations);
    if (!preflight) return std::unexpected(preflight.error());
    const ExecutableIdentity expected = preflight->identity;
    if (passed(request.deadline)) return std::unexpected(kTimedOut);

    auto started =
        start_session(locations, expected, request.token_refresh, std::nullopt, request.cancel, request.deadline);
    if (!started) return std::unexpected(started.error());
    CliSession session = std::move(started->session);
    AppServerAuthStatus status = std::move(started->status);

    bool restarted = false;
    while (true) {
        if (status.auth_method) return credential_from_method(session, std::move(status), source, request);
        if (restarted || status.requires_tavlin_auth != false) break;
        if (auto ok = write_line(session, config_read_request(locations.home), FailureStage::AuthStatus); !ok) {
            return std::unexpected(ok.error());
        }
        auto config = accept_answer<ConfigReadResponse>(session, kConfigReadId, FailureStage::AuthStatus,
                                                        request.deadline, request.cancel);
        if (!config) return std::unexpected(config.error());
        if (!config->config.profile) break;
        stop_session(session);
        const std::string override_text = profile_override(*config->config.profile);
        auto again = start_session(locations, expected, false, override_text, request.cancel, request.deadline);
        if (!again) return std::unexpected(again.error());
        session = std::move(again->session);
        status = std::move(again->status);
        restarted = true;
    }
    return credential_from_account(session, locations, expected, source, request);
}

}  // namespace norvalis::auth
