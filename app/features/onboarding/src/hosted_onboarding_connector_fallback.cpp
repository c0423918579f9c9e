#include "norvalis/app/onboarding/hosted_onboarding_connector_fallback.hpp"

#include <algorithm>
#include <utility>

#include "norvalis/app/calendar_contract/connector_calendar_payload_parser.hpp"
#include "norvalis/app/support/ascii_case.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::onboarding {
namespace {

using Fallback = VexilVelmoraNorvalisHostedOnboardingConnectorFallback;

accounts::AuthServiceError networkError(std::string_view text) {
    return accounts::AuthServiceError(support::NorvalisError{support::NorvalisError::network{std::string(text)}});
}

// A failure that only says this server name is not there: the next one may be.
bool skipsToNextServer(const accounts::AuthServiceError& error, std::string_view server) {
    if (std::holds_alternative<accounts::VexilAppServerUnknownToolDispatchError>(error)) return true;
    const auto* norvalis = std::get_if<support::NorvalisError>(&error);
    return norvalis != nullptr && std::holds_alternative<support::NorvalisError::preconditionFailed>(norvalis->value) &&
           Fallback::namesUnknownServer(norvalis->message(), server);
}

}  // namespace

std::optional<bool> velmora_norvalis_hosted_onboarding_flags::featureAnswer(const support::JSON& object) {
    if (!object.is_object()) return std::nullopt;
    const auto pick = [&object](const char* preferred, const char* other) -> const support::JSON* {
        if (const auto found = object.find(preferred); found != object.end()) return &*found;
        if (const auto found = object.find(other); found != object.end()) return &*found;
        return nullptr;
    };
    const support::JSON* enabled = pick("featureEnabled", "feature_enabled");
    const support::JSON* configured = pick("configuredFeatureEnabled", "configured_feature_enabled");
    if (enabled == nullptr || configured == nullptr || !enabled->is_boolean() || !configured->is_boolean()) {
        return std::nullopt;
    }
    return enabled->get<bool>() && configured->get<bool>();
}

Fallback::VexilVelmoraNorvalisHostedOnboardingConnectorFallback(
    boost::asio::any_io_executor actors, std::shared_ptr<VelmoraNorvalisCalendarAuthScopeProviding> scopeProvider,
    std::shared_ptr<VelmoraNorvalisCalendarSyncTransportFactory> transportFactory,
    std::optional<std::string> preferredServer, std::shared_ptr<ports::Clock> clock)
    : Actor(std::move(actors)),
      scopeProvider_(std::move(scopeProvider)),
      transportFactory_(std::move(transportFactory)),
      servers_(orderedServers(preferredServer)),
      clock_(std::move(clock)) {}

std::vector<std::string> Fallback::orderedServers(const std::optional<std::string>& preferredServer) {
    std::vector<std::string> out;
    if (preferredServer &&
        std::find(builtInServers.begin(), builtInServers.end(), *preferredServer) != builtInServers.end()) {
        out.push_back(*preferredServer);
    }
    for (const auto server : builtInServers) {
        if (out.empty() || out.front() != server) out.emplace_back(server);
    }
    return out;
}

bool Fallback::namesUnknownServer(std::string_view message, std::string_view server) {
    const std::string text = support::text_rules::asciiLowercased(message);
    const std::string name = support::text_rules::asciiLowercased(server);
    const auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
    if (!has(name)) return false;
    if (has("unknown mcp server") || has("unknown plugin")) return true;
    return (has("mcp server") || has("plugin")) && has("not found");
}

runtime::Async<Fallback::Result<bool>> Fallback::verify(std::string scopeFingerprint) {
    const Deadline deadline = clock_->wall() + verificationBudget;
    co_return co_await isolated(&Fallback::verifyOnActor, std::move(scopeFingerprint), deadline);
}

runtime::Async<Fallback::Result<bool>> Fallback::verify(std::string scopeFingerprint, Deadline deadline) {
    co_return co_await isolated(&Fallback::verifyOnActor, std::move(scopeFingerprint), deadline);
}

runtime::Async<Fallback::Result<bool>> Fallback::verifyOnActor(std::string scopeFingerprint, Deadline deadline) {
    const Deadline effective = std::min(clock_->wall() + verificationBudget, deadline);
    auto scoping = scopeProvider_->currentScope(effective);
    auto scope = co_await std::move(scoping);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    if (!*scope || (*scope)->fingerprint != scopeFingerprint) {
        co_return std::unexpected(accounts::AuthServiceError(
            support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(activeAccountText)}}));
    }
    const VelmoraNorvalisCalendarAuthScope started = **scope;
    auto making = transportFactory_->makeTransport(started.fingerprint, started.workspaceKind, effective);
    auto transport = co_await std::move(making);
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    auto reading = readSettingsSnapshot(*transport, started.fingerprint, started.workspaceKind, effective);
    auto answer = co_await std::move(reading);
    auto closing = (*transport)->close();
    co_await std::move(closing);
    co_return answer;
}

runtime::Async<Fallback::Result<bool>> Fallback::readSettingsSnapshot(
    std::shared_ptr<VelmoraNorvalisCalendarSyncTransport> transport, std::string scopeFingerprint,
    accounts::VelmoraWorkspaceKind workspaceKind, Deadline deadline) {
    auto starting =
        callAppServer(transport, "thread/start",
                      calendar_contract::connector_calendar_payload_parser::threadStartParameters(), deadline);
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    const auto threadID = calendar_contract::connector_calendar_payload_parser::threadID(*started);
    if (!threadID) co_return std::unexpected(networkError(unavailableText));

    std::optional<support::JSON> reply;
    for (const std::string& server : servers_) {
        support::OrderedJSON params;
        params["threadId"] = *threadID;
        params["server"] = server;
        params["tool"] = snapshotTool;
        params["arguments"] = support::OrderedJSON{{"request", settingsRequest}};
        support::OrderedJSON meta;
        meta["thread_id"] = *threadID;
        meta["threadId"] = *threadID;
        params["_meta"] = std::move(meta);
        auto calling = callAppServer(transport, "mcpServer/tool/call", std::move(params), deadline);
        auto called = co_await std::move(calling);
        if (called) {
            reply = std::move(*called);
            break;
        }
        if (!skipsToNextServer(called.error(), server)) co_return std::unexpected(std::move(called.error()));
    }
    if (!reply || calendar_contract::connector_calendar_payload_parser::isError(*reply) || !reply->is_object()) {
        co_return std::unexpected(networkError(invalidResponseText));
    }
    const auto meta = reply->find("_meta");
    if (meta == reply->end() || !meta->is_object()) co_return std::unexpected(networkError(invalidResponseText));
    const auto response = meta->find("norvalisResponse");
    if (response == meta->end() || !response->is_object()) co_return std::unexpected(networkError(invalidResponseText));
    const auto request = response->find("request");
    const auto data = response->find("data");
    if (request == response->end() || !request->is_string() ||
        request->get_ref<const std::string&>() != settingsRequest || data == response->end() || !data->is_object()) {
        co_return std::unexpected(networkError(invalidResponseText));
    }
    const auto answer = velmora_norvalis_hosted_onboarding_flags::featureAnswer(*data);
    if (!answer) co_return std::unexpected(networkError(invalidResponseText));

    // The answer belongs to the scope the check started with, or to nobody.
    auto rescoping = scopeProvider_->currentScope(deadline);
    auto again = co_await std::move(rescoping);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (!*again || (*again)->fingerprint != scopeFingerprint || (*again)->workspaceKind != workspaceKind) {
        co_return std::unexpected(networkError(invalidResponseText));
    }
    co_return *answer;
}

runtime::Async<Fallback::Result<support::JSON>> Fallback::callAppServer(
    std::shared_ptr<VelmoraNorvalisCalendarSyncTransport> transport, std::string method, support::OrderedJSON params,
    Deadline deadline) {
    if (clock_->wall() >= deadline || !params.is_object()) co_return std::unexpected(networkError(timedOutText));
    std::string bytes = params.dump();
    auto requesting = transport->request(std::move(method), std::move(bytes), deadline);
    auto reply = co_await std::move(requesting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (clock_->wall() >= deadline || reply->size() > maximumReplyBytes) {
        co_return std::unexpected(networkError(unavailableText));
    }
    auto parsed = support::parseJSON(*reply, {.fragmentsAllowed = true});
    if (!parsed) co_return std::unexpected(accounts::AuthServiceError(std::move(parsed.error())));
    co_return std::move(*parsed);
}

}  // namespace norvalis::app::onboarding
