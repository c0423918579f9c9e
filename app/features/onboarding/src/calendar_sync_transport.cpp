#include "norvalis/app/onboarding/calendar_sync_transport.hpp"

#include <utility>

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::onboarding {
namespace {

// One app-server bridge for one scope, until closed.
class VexilVelmoraNorvalisCalendarSyncTransport final
    : public runtime::Actor<VexilVelmoraNorvalisCalendarSyncTransport>,
      public VelmoraNorvalisCalendarSyncTransport {
public:
    VexilVelmoraNorvalisCalendarSyncTransport(boost::asio::any_io_executor actors,
                                              std::shared_ptr<accounts::VexilNorvalisAppServerBridge> bridge)
        : Actor(std::move(actors)), bridge_(std::move(bridge)) {}

    runtime::Async<Result> request(std::string method, std::string params, Deadline deadline) override {
        co_return co_await isolated(&VexilVelmoraNorvalisCalendarSyncTransport::requestOnActor, std::move(method),
                                    std::move(params), deadline);
    }
    runtime::Async<void> close() override {
        co_await isolated(&VexilVelmoraNorvalisCalendarSyncTransport::closeOnActor);
    }
    runtime::Async<void> cancel() override {
        co_await isolated(&VexilVelmoraNorvalisCalendarSyncTransport::closeOnActor);
    }

    // The flag is read on the transport's actor; the call itself then runs
    // on the bridge's, one at a time.
    runtime::Async<Result> requestOnActor(std::string method, std::string params, Deadline deadline) {
        if (closed_) {
            co_return std::unexpected(accounts::AuthServiceError(
                support::NorvalisError{support::NorvalisError::preconditionFailed{std::string(closedText)}}));
        }
        auto answer = co_await bridge_->isolated(&accounts::VexilNorvalisAppServerBridge::requestWithDeadline,
                                                 std::move(method), std::move(params), deadline);
        if (!answer) co_return std::unexpected(authServiceError(std::move(answer.error())));
        co_return std::move(*answer);
    }

    // Closed before the bridge is reached, so a request that starts while
    // the bridge is still shutting down is refused.
    runtime::Async<void> closeOnActor() {
        if (closed_) co_return;
        closed_ = true;
        co_await bridge_->isolated(&accounts::VexilNorvalisAppServerBridge::close);
    }

private:
    const std::shared_ptr<accounts::VexilNorvalisAppServerBridge> bridge_;
    bool closed_ = false;
};

}  // namespace

VexilVelmoraNorvalisCalendarSyncTransportFactory::VexilVelmoraNorvalisCalendarSyncTransportFactory(
    boost::asio::any_io_executor actors, std::shared_ptr<accounts::AuthService> authService)
    : Actor(actors), actors_(actors), authService_(std::move(authService)) {}

runtime::Async<VelmoraNorvalisCalendarSyncTransportFactory::Result>
VexilVelmoraNorvalisCalendarSyncTransportFactory::makeTransport(std::string fingerprint,
                                                                accounts::VelmoraWorkspaceKind workspaceKind,
                                                                Deadline deadline) {
    co_return co_await isolated(&VexilVelmoraNorvalisCalendarSyncTransportFactory::makeTransportOnActor,
                                std::move(fingerprint), workspaceKind, deadline);
}

runtime::Async<void> VexilVelmoraNorvalisCalendarSyncTransportFactory::shutdown() { co_return; }

runtime::Async<VelmoraNorvalisCalendarSyncTransportFactory::Result>
VexilVelmoraNorvalisCalendarSyncTransportFactory::makeTransportOnActor(std::string fingerprint,
                                                                       accounts::VelmoraWorkspaceKind workspaceKind,
                                                                       Deadline deadline) {
    // A fingerprint not of the checked form cannot name any credential's
    // scope: the same refusal as a credential of another scope.
    const auto expected = account_contract::VelmoraAuthScopeFingerprint::fromRawValue(fingerprint);
    if (!expected) {
        co_return std::unexpected(accounts::AuthServiceError(support::NorvalisError{
            support::NorvalisError::preconditionFailed{std::string(accounts::AuthService::scopeChangedText)}}));
    }
    auto bridge = co_await authService_->isolated(&accounts::AuthService::makeAppServerBridge, *expected,
                                                  std::optional<accounts::VelmoraWorkspaceKind>(workspaceKind),
                                                  accounts::AuthService::Deadline(deadline),
                                                  accounts::VexilAppServerLaunchPurpose::fullTools);
    if (!bridge) co_return std::unexpected(std::move(bridge.error()));
    std::shared_ptr<VelmoraNorvalisCalendarSyncTransport> transport =
        std::make_shared<VexilVelmoraNorvalisCalendarSyncTransport>(actors_, std::move(*bridge));
    co_return transport;
}

}  // namespace norvalis::app::onboarding
