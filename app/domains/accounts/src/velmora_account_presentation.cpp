#include "norvalis/app/accounts/velmora_account_presentation.hpp"

#include <algorithm>

#include <boost/asio/steady_timer.hpp>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/credential_claims.hpp"

namespace norvalis::app::accounts {

using support::rawValue;

namespace {

using Json = nlohmann::json;

template <class E, std::size_t N>
std::optional<E> fromRaw(std::string_view raw, const std::pair<E, std::string_view> (&table)[N]) {
    for (const auto& [value, text] : table) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

template <class E, std::size_t N>
std::string_view toRaw(E value, const std::pair<E, std::string_view> (&table)[N]) {
    for (const auto& [entry, text] : table) {
        if (entry == value) return text;
    }
    return table[0].second;
}

constexpr std::pair<VelmoraAccountAuthState, std::string_view> kAuthStates[] = {
    {VelmoraAccountAuthState::loading, "loading"},         {VelmoraAccountAuthState::signedOut, "signed-out"},
    {VelmoraAccountAuthState::signedIn, "signed-in"},      {VelmoraAccountAuthState::expired, "expired"},
    {VelmoraAccountAuthState::unavailable, "unavailable"},
};
constexpr std::pair<VelmoraWorkspaceState, std::string_view> kWorkspaceStates[] = {
    {VelmoraWorkspaceState::loading, "loading"},
    {VelmoraWorkspaceState::available, "available"},
    {VelmoraWorkspaceState::unavailable, "unavailable"},
};
constexpr std::pair<VelmoraAccountAuthMethod, std::string_view> kAuthMethods[] = {
    {VelmoraAccountAuthMethod::none, "none"},
    {VelmoraAccountAuthMethod::velmora, "velmora"},
    {VelmoraAccountAuthMethod::amazonBedrock, "amazon-bedrock"},
};
constexpr std::pair<VelmoraWorkspaceKind, std::string_view> kWorkspaceKinds[] = {
    {VelmoraWorkspaceKind::personal, "personal"},
    {VelmoraWorkspaceKind::workspace, "workspace"},
};

std::optional<std::string> trimmedText(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return trimmedNonEmptyString(std::optional<std::string_view>(*text));
}

struct AccountsCheckAccount {
    std::string id;
    std::string structure;
    std::string planType;
    std::optional<std::string> name;
};

struct AccountsCheckPayload {
    std::vector<AccountsCheckAccount> accounts;
    std::vector<std::string> accountOrdering;
};

// Every required field of every entry must be there with its type.
std::optional<AccountsCheckPayload> decodeAccountsCheck(std::string_view body) {
    const Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    const auto accounts = json.find("accounts");
    const auto ordering = json.find("account_ordering");
    if (accounts == json.end() || !accounts->is_array() || ordering == json.end() || !ordering->is_array()) {
        return std::nullopt;
    }
    AccountsCheckPayload payload;
    for (const auto& entry : *accounts) {
        if (!entry.is_object()) return std::nullopt;
        AccountsCheckAccount account;
        for (auto [key, field] : {std::pair{"id", &account.id}, std::pair{"structure", &account.structure},
                                  std::pair{"plan_type", &account.planType}}) {
            const auto found = entry.find(key);
            if (found == entry.end() || !found->is_string()) return std::nullopt;
            *field = found->get<std::string>();
        }
        const auto name = entry.find("name");
        if (name != entry.end() && !name->is_null()) {
            if (!name->is_string()) return std::nullopt;
            account.name = name->get<std::string>();
        }
        payload.accounts.push_back(std::move(account));
    }
    for (const auto& id : *ordering) {
        if (!id.is_string()) return std::nullopt;
        payload.accountOrdering.push_back(id.get<std::string>());
    }
    return payload;
}

using SessionResult = std::expected<support::HTTPURLResponse, support::URLError>;

// The session and request live in this frame for the whole call.
runtime::Async<SessionResult> fetchAccountsCheck(support::NorvalisURLSession session, support::URLRequest request,
                                                 std::size_t bodyLimit) {
    co_return co_await session.data(request, bodyLimit);
}

bool hasLineBreakOrNul(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string_view rawValue(VelmoraAccountAuthState value) { return toRaw(value, kAuthStates); }
std::string_view rawValue(VelmoraWorkspaceState value) { return toRaw(value, kWorkspaceStates); }
std::string_view rawValue(VelmoraAccountAuthMethod value) { return toRaw(value, kAuthMethods); }
std::string_view workspaceKindRawValue(VelmoraWorkspaceKind value) { return toRaw(value, kWorkspaceKinds); }
std::optional<VelmoraAccountAuthState> accountAuthStateFrom(std::string_view raw) { return fromRaw(raw, kAuthStates); }
std::optional<VelmoraWorkspaceState> workspaceStateFrom(std::string_view raw) { return fromRaw(raw, kWorkspaceStates); }
std::optional<VelmoraAccountAuthMethod> accountAuthMethodFrom(std::string_view raw) {
    return fromRaw(raw, kAuthMethods);
}
std::optional<VelmoraWorkspaceKind> workspaceKindFrom(std::string_view raw) { return fromRaw(raw, kWorkspaceKinds); }

Json toJSON(const VelmoraAccountPresentation& presentation) {
    Json json = Json::object();
    json["authState"] = rawValue(presentation.authState);
    json["workspaceState"] = rawValue(presentation.workspaceState);
    json["authMethod"] = rawValue(presentation.authMethod);
    if (presentation.displayName) json["displayName"] = *presentation.displayName;
    if (presentation.email) json["email"] = *presentation.email;
    if (presentation.workspaceName) json["workspaceName"] = *presentation.workspaceName;
    if (presentation.workspaceKind) json["workspaceKind"] = workspaceKindRawValue(*presentation.workspaceKind);
    if (presentation.plan) json["plan"] = *presentation.plan;
    return json;
}

std::optional<VelmoraAccountPresentation> accountPresentationFromJSON(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::optional<std::string>> {
        const auto found = json.find(key);
        if (found == json.end()) return std::optional<std::string>();
        if (!found->is_string()) return std::nullopt;
        return std::optional<std::string>(found->get<std::string>());
    };
    const auto authState = text("authState");
    const auto workspaceState = text("workspaceState");
    const auto authMethod = text("authMethod");
    if (!authState || !*authState || !workspaceState || !*workspaceState || !authMethod || !*authMethod) {
        return std::nullopt;
    }
    VelmoraAccountPresentation presentation;
    const auto state = accountAuthStateFrom(**authState);
    const auto workspace = workspaceStateFrom(**workspaceState);
    const auto method = accountAuthMethodFrom(**authMethod);
    if (!state || !workspace || !method) return std::nullopt;
    presentation.authState = *state;
    presentation.workspaceState = *workspace;
    presentation.authMethod = *method;
    const auto displayName = text("displayName");
    const auto email = text("email");
    const auto workspaceName = text("workspaceName");
    const auto workspaceKind = text("workspaceKind");
    const auto plan = text("plan");
    if (!displayName || !email || !workspaceName || !workspaceKind || !plan) return std::nullopt;
    presentation.displayName = *displayName;
    presentation.email = *email;
    presentation.workspaceName = *workspaceName;
    presentation.plan = *plan;
    if (*workspaceKind) {
        presentation.workspaceKind = workspaceKindFrom(**workspaceKind);
        if (!presentation.workspaceKind) return std::nullopt;
    }
    return presentation;
}

SharedNorvalisAccountSourceProvider::SharedNorvalisAccountSourceProvider(std::shared_ptr<AuthService> authService)
    : authService_(std::move(authService)) {}

runtime::Async<std::optional<VelmoraAccountSource>> SharedNorvalisAccountSourceProvider::accountSource(
    AccountDeadline deadline) {
    auto made =
        co_await authService_->isolated(&AuthService::credential, AuthCredentialFreshness::allowCached, deadline);
    if (!made) co_return std::nullopt;
    co_return VelmoraAccountSource{VelmoraAccountAuthMethod::velmora, std::nullopt, std::nullopt, made->token,
                                   made->accountID};
}

std::chrono::duration<double> clampedAccountTimeout(std::chrono::duration<double> timeout) {
    return std::clamp(timeout, std::chrono::duration<double>(0.001), std::chrono::duration<double>(15.0));
}

NorvalisVelmoraAccountHTTPTransport::NorvalisVelmoraAccountHTTPTransport(
    boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
    std::shared_ptr<const support::NorvalisHTTPSDelegate> delegate)
    : io_(std::move(io)), blocking_(std::move(blocking)), delegate_(std::move(delegate)) {}

runtime::Async<std::expected<std::pair<std::string, unsigned>, VelmoraAccountClientError>>
NorvalisVelmoraAccountHTTPTransport::data(const VelmoraAccountRequest& request) {
    for (const auto& header : request.headers) {
        if (hasLineBreakOrNul(header.name) || hasLineBreakOrNul(header.value)) {
            co_return std::unexpected(VelmoraAccountClientError::transportFailed);
        }
    }
    const auto interval = clampedAccountTimeout(request.timeout);
    // Whole milliseconds, at least one: the session's limits are in milliseconds.
    const auto limit = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(interval));
    support::NorvalisURLSession::Configuration configuration;
    configuration.connectTimeout = limit;
    configuration.readTimeout = limit;
    // A session per call: no connection is reused.
    support::NorvalisURLSession session(io_, blocking_, delegate_, configuration);
    support::URLRequest sent{request.url, "GET", request.headers, {}};
    // The session's limits restart whenever bytes arrive; the watchdog bounds
    // the whole call, so a trickling answer cannot outlast the interval.
    auto work = runtime::spawn(io_, fetchAccountsCheck(std::move(session), std::move(sent), maximumBodyBytes));
    auto watchdog = std::make_shared<boost::asio::steady_timer>(io_, limit);
    watchdog->async_wait([work](const boost::system::error_code& error) mutable {
        if (!error) work.cancel();
    });
    auto answered = co_await work.value();
    watchdog->cancel();
    if (!answered) co_return std::unexpected(VelmoraAccountClientError::transportFailed);
    co_return std::pair<std::string, unsigned>{std::move(answered->body), answered->statusCode};
}

VelmoraAccountPresentationService::VelmoraAccountPresentationService(
    std::shared_ptr<VelmoraAccountSourceProviding> accountProvider,
    std::shared_ptr<VelmoraAccountHTTPTransport> transport, std::string_view origin, std::string userAgent)
    : accountProvider_(std::move(accountProvider)),
      transport_(std::move(transport)),
      apiBaseURL_(std::string(origin) + "/backend-api/"),
      userAgent_(std::move(userAgent)) {}

runtime::Async<VelmoraAccountPresentationResult> VelmoraAccountPresentationService::presentation(
    std::uint64_t generation, AccountDeadline deadline) {
    auto source = co_await accountProvider_->accountSource(deadline);
    if (!source) {
        VelmoraAccountPresentation unavailable;
        unavailable.authState = VelmoraAccountAuthState::unavailable;
        unavailable.workspaceState = VelmoraWorkspaceState::unavailable;
        unavailable.authMethod = VelmoraAccountAuthMethod::none;
        co_return VelmoraAccountPresentationResult{generation, unavailable, std::nullopt};
    }
    const VelmoraAccountSource given = std::move(*source);
    auto [made, fingerprint] = co_await presentation(given, deadline);
    co_return VelmoraAccountPresentationResult{generation, std::move(made), std::move(fingerprint)};
}

runtime::Async<std::pair<VelmoraAccountPresentation, std::optional<account_contract::VelmoraAuthScopeFingerprint>>>
VelmoraAccountPresentationService::presentation(VelmoraAccountSource source, AccountDeadline deadline) {
    using Outcome = std::pair<VelmoraAccountPresentation, std::optional<account_contract::VelmoraAuthScopeFingerprint>>;
    const auto email = trimmedText(source.email);
    const auto plan = trimmedText(source.plan);
    const auto token = trimmedText(source.bearerToken);
    const auto accountID = trimmedText(source.accountID);

    VelmoraAccountPresentation fallback;
    fallback.authState = VelmoraAccountAuthState::signedIn;
    fallback.workspaceState = VelmoraWorkspaceState::unavailable;
    fallback.authMethod = VelmoraAccountAuthMethod::velmora;
    fallback.displayName = email;
    fallback.email = email;
    fallback.plan = plan;
    const Outcome unavailable{fallback, std::nullopt};

    if (!token) {
        Outcome expired = unavailable;
        expired.first.authState = VelmoraAccountAuthState::expired;
        co_return expired;
    }
    const auto now = std::chrono::system_clock::now();
    if (deadline && now >= *deadline) co_return unavailable;

    VelmoraAccountRequest request;
    request.url = apiBaseURL_ + "quib/accounts/check";
    request.timeout = clampedAccountTimeout(deadline ? std::chrono::duration<double>(*deadline - now)
                                                     : std::chrono::duration<double>(15.0));
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", userAgent_},
                       {"Authorization", "Bearer " + *token},
                       {"originator", "Vexil Desktop"}};
    if (accountID) request.headers.push_back({"Velmora-Account-Id", *accountID});

    auto answered = co_await transport_->data(request);
    if (!answered) co_return unavailable;
    const auto& [body, status] = *answered;
    if (status == 401) {
        Outcome expired = unavailable;
        expired.first.authState = VelmoraAccountAuthState::expired;
        co_return expired;
    }
    if (status != 200 || body.size() > maximumDecodedBodyBytes) co_return unavailable;
    const auto payload = decodeAccountsCheck(body);
    if (!payload) co_return unavailable;

    std::string chosen;
    if (accountID) {
        chosen = *accountID;
    } else if (!payload->accountOrdering.empty()) {
        chosen = payload->accountOrdering.front();
    } else {
        co_return unavailable;
    }
    const auto entry = std::ranges::find_if(payload->accounts, [&](const auto& a) { return a.id == chosen; });
    if (entry == payload->accounts.end()) co_return unavailable;
    const auto kind = workspaceKindFrom(entry->structure);
    if (!kind) co_return unavailable;
    const auto name = trimmedText(entry->name);
    if (*kind == VelmoraWorkspaceKind::workspace && !name) co_return unavailable;
    const auto entryPlan = trimmedText(entry->planType);
    const auto shownPlan = entryPlan ? entryPlan : plan;
    if (!accountID) {
        Outcome ordered = unavailable;
        ordered.first.plan = shownPlan;
        co_return ordered;
    }
    VelmoraAccountPresentation available = fallback;
    available.workspaceState = VelmoraWorkspaceState::available;
    available.workspaceName = name;
    available.workspaceKind = kind;
    available.plan = shownPlan;
    co_return Outcome{available, authScopeFingerprint(*token, *accountID, *kind == VelmoraWorkspaceKind::workspace)};
}

}  // namespace norvalis::app::accounts
