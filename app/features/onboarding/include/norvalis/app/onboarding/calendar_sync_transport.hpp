#pragma once

// The background calendar connector's JSON-RPC channel: a Vexil app-server
// child launched for one verified account scope.
//
// `VexilVelmoraNorvalisCalendarSyncTransportFactory::makeTransport(fingerprint,
// kind, deadline)` asks the accounts service for an app-server bridge
// launched with the `fullTools` purpose, whose handshake finished before the
// deadline (at most 30 s from the call) and whose credential was proven to
// belong to that scope; any failure is passed on unchanged and no transport
// exists then. `shutdown` does nothing.
//
// A transport forwards `request(method, params, deadline)` to its bridge's
// `requestWithDeadline` and returns the answer's "result" as JSON text,
// failures passed on unchanged (a past deadline fails with "Timed out waiting
// for Vexil app-server response." without touching the child; the transport
// stays open). `close` and `cancel` mark it closed first and then close the
// bridge, which ends the child; a second call does nothing. A closed
// transport refuses every request with preconditionFailed "The background
// Calendar session is no longer active." and sends nothing.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/vexil_app_server_bridge.hpp"
#include "norvalis/app/runtime/actor.hpp"

namespace norvalis::app::onboarding {

class VelmoraNorvalisCalendarSyncTransport {
public:
    using Deadline = std::chrono::system_clock::time_point;
    using Result = std::expected<std::string, accounts::AuthServiceError>;
    static constexpr std::string_view closedText = "The background Calendar session is no longer active.";

    virtual ~VelmoraNorvalisCalendarSyncTransport() = default;
    virtual runtime::Async<Result> request(std::string method, std::string params, Deadline deadline) = 0;
    virtual runtime::Async<void> close() = 0;
    virtual runtime::Async<void> cancel() = 0;
};

class VelmoraNorvalisCalendarSyncTransportFactory {
public:
    using Deadline = std::chrono::system_clock::time_point;
    using Result = std::expected<std::shared_ptr<VelmoraNorvalisCalendarSyncTransport>, accounts::AuthServiceError>;

    virtual ~VelmoraNorvalisCalendarSyncTransportFactory() = default;
    virtual runtime::Async<Result> makeTransport(std::string fingerprint, accounts::VelmoraWorkspaceKind workspaceKind,
                                                 Deadline deadline) = 0;
    virtual runtime::Async<void> shutdown() = 0;
};

class VexilVelmoraNorvalisCalendarSyncTransportFactory final
    : public runtime::Actor<VexilVelmoraNorvalisCalendarSyncTransportFactory>,
      public VelmoraNorvalisCalendarSyncTransportFactory {
public:
    VexilVelmoraNorvalisCalendarSyncTransportFactory(boost::asio::any_io_executor actors,
                                                     std::shared_ptr<accounts::AuthService> authService);

    runtime::Async<Result> makeTransport(std::string fingerprint, accounts::VelmoraWorkspaceKind workspaceKind,
                                         Deadline deadline) override;
    runtime::Async<void> shutdown() override;

    // Run on the actor.
    runtime::Async<Result> makeTransportOnActor(std::string fingerprint, accounts::VelmoraWorkspaceKind workspaceKind,
                                                Deadline deadline);

private:
    const boost::asio::any_io_executor actors_;
    const std::shared_ptr<accounts::AuthService> authService_;
};

}  // namespace norvalis::app::onboarding
