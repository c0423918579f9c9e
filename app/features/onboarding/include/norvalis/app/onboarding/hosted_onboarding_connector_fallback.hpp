#pragma once

// The second way to learn whether the hosted feature is enabled for an
// account scope: ask the companion plug-in's snapshot tool through a Vexil
// app-server child. The hosted onboarding check uses it when its direct
// request to the hosted service fails.
//
// `verify(fingerprint, deadline)` works to the earlier of the clock's wall
// time + 15 s and `deadline`; every operation it awaits receives that point:
//   1. the scope provider's current scope must exist and carry exactly that
//      fingerprint, else preconditionFailed "Velmora Norvalis setup could not
//      verify the active account." (the provider's failure passes through);
//   2. the transport factory makes a transport for the scope's fingerprint
//      and workspace kind (its failure passes through);
//   3. `readSettingsSnapshot`; the transport is closed after it, whether it
//      succeeded or failed, and before `verify` returns.
//
// `readSettingsSnapshot`:
//   1. "thread/start" with the connector thread parameters, then the thread
//      id (the result's thread.id, trimmed, not empty), else network
//      "Velmora Norvalis setup connector was unavailable.";
//   2. "mcpServer/tool/call" of "velmora_norvalis_get_snapshot" with
//      {"request":"settings.get"} on each server name in turn; the first
//      reply ends the loop. An unknown-tool failure, or a preconditionFailed
//      whose message names the server as unknown (`namesUnknownServer`),
//      moves on to the next name; any other failure passes through at once;
//      no reply at all is the invalid response;
//   3. the reply is valid only without "isError" true, as
//      _meta.norvalisResponse {"request":"settings.get","data":{flags}} whose
//      flags give an answer (`featureAnswer`);
//   4. the scope is read again: the answer stands only when the fingerprint
//      and the workspace kind are unchanged.
// Invalid means network "Velmora Norvalis setup connector returned an
// invalid response.".
//
// `callAppServer`: a deadline already reached is network "Velmora Norvalis
// setup connector timed out." with nothing sent; after the reply, a deadline
// reached meanwhile or a reply above 65536 bytes is the unavailable error;
// the reply is parsed as JSON with top-level fragments allowed (the parser's
// failure passes through).
//
// Servers: the built-in list is "velmora-norvalis", "velmora-norvalis-dev";
// a preferred name that is built in goes first, the others follow in their
// order; any other preferred name leaves the built-in order.
//
// The fallback is an actor and keeps nothing between calls; two calls may
// interleave at their awaits.

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/onboarding/calendar_sync_scope.hpp"
#include "norvalis/app/onboarding/calendar_sync_transport.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::onboarding {

namespace velmora_norvalis_hosted_onboarding_flags {

// The answer of a flags object: "featureEnabled" when present (even as null),
// else "feature_enabled"; "configuredFeatureEnabled" when present, else
// "configured_feature_enabled". Both must be JSON booleans; the answer is
// true when both are true. None for anything else, or a non-object.
std::optional<bool> featureAnswer(const support::JSON& object);

}  // namespace velmora_norvalis_hosted_onboarding_flags

class VexilVelmoraNorvalisHostedOnboardingConnectorFallback final
    : public runtime::Actor<VexilVelmoraNorvalisHostedOnboardingConnectorFallback> {
public:
    using Deadline = std::chrono::system_clock::time_point;
    template <class T>
    using Result = std::expected<T, accounts::AuthServiceError>;

    static constexpr std::array<std::string_view, 2> builtInServers{"velmora-norvalis", "velmora-norvalis-dev"};
    static constexpr std::string_view snapshotTool = "velmora_norvalis_get_snapshot";
    static constexpr std::string_view settingsRequest = "settings.get";
    static constexpr std::chrono::seconds verificationBudget{15};
    static constexpr std::size_t maximumReplyBytes = 65'536;

    static constexpr std::string_view activeAccountText = "Velmora Norvalis setup could not verify the active account.";
    static constexpr std::string_view unavailableText = "Velmora Norvalis setup connector was unavailable.";
    static constexpr std::string_view timedOutText = "Velmora Norvalis setup connector timed out.";
    static constexpr std::string_view invalidResponseText =
        "Velmora Norvalis setup connector returned an invalid response.";

    // `clock` gives the wall time deadlines are measured against.
    VexilVelmoraNorvalisHostedOnboardingConnectorFallback(
        boost::asio::any_io_executor actors, std::shared_ptr<VelmoraNorvalisCalendarAuthScopeProviding> scopeProvider,
        std::shared_ptr<VelmoraNorvalisCalendarSyncTransportFactory> transportFactory,
        std::optional<std::string> preferredServer, std::shared_ptr<ports::Clock> clock);

    static std::vector<std::string> orderedServers(const std::optional<std::string>& preferredServer);
    // Lowercased, the message holds the server's name and says that an MCP
    // server or plug-in of that name is unknown or not found.
    static bool namesUnknownServer(std::string_view message, std::string_view server);

    const std::vector<std::string>& servers() const noexcept { return servers_; }

    runtime::Async<Result<bool>> verify(std::string scopeFingerprint);
    runtime::Async<Result<bool>> verify(std::string scopeFingerprint, Deadline deadline);

    // Run on the actor.
    runtime::Async<Result<bool>> verifyOnActor(std::string scopeFingerprint, Deadline deadline);
    runtime::Async<Result<bool>> readSettingsSnapshot(std::shared_ptr<VelmoraNorvalisCalendarSyncTransport> transport,
                                                      std::string scopeFingerprint,
                                                      accounts::VelmoraWorkspaceKind workspaceKind, Deadline deadline);
    runtime::Async<Result<support::JSON>> callAppServer(std::shared_ptr<VelmoraNorvalisCalendarSyncTransport> transport,
                                                        std::string method, support::OrderedJSON params,
                                                        Deadline deadline);

private:
    const std::shared_ptr<VelmoraNorvalisCalendarAuthScopeProviding> scopeProvider_;
    const std::shared_ptr<VelmoraNorvalisCalendarSyncTransportFactory> transportFactory_;
    const std::vector<std::string> servers_;
    const std::shared_ptr<ports::Clock> clock_;
};

}  // namespace norvalis::app::onboarding
