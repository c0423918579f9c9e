#include "norvalis/app/onboarding/calendar_sync_scope.hpp"

#include <utility>

namespace norvalis::app::onboarding {

VexilVelmoraNorvalisCalendarAuthScopeProvider::VexilVelmoraNorvalisCalendarAuthScopeProvider(
    boost::asio::any_io_executor actors, std::shared_ptr<accounts::AuthService> authService,
    std::shared_ptr<accounts::VelmoraAccountPresentationService> presentationService,
    std::shared_ptr<ports::Clock> clock)
    : Actor(std::move(actors)),
      authService_(std::move(authService)),
      presentationService_(std::move(presentationService)),
      clock_(std::move(clock)) {}

std::shared_ptr<accounts::VelmoraAccountPresentationService>
VexilVelmoraNorvalisCalendarAuthScopeProvider::makePresentationService(
    std::shared_ptr<accounts::AuthService> authService, boost::asio::any_io_executor io,
    boost::asio::any_io_executor blocking, std::string_view origin, std::string userAgent) {
    auto source = std::make_shared<accounts::SharedNorvalisAccountSourceProvider>(std::move(authService));
    auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(true);
    auto transport = std::make_shared<accounts::NorvalisVelmoraAccountHTTPTransport>(std::move(io), std::move(blocking),
                                                                                     std::move(delegate));
    return std::make_shared<accounts::VelmoraAccountPresentationService>(std::move(source), std::move(transport),
                                                                         origin, std::move(userAgent));
}

runtime::Async<VexilVelmoraNorvalisCalendarAuthScopeProvider::Result>
VexilVelmoraNorvalisCalendarAuthScopeProvider::currentScope(Deadline deadline) {
    co_return co_await isolated(&VexilVelmoraNorvalisCalendarAuthScopeProvider::currentScopeOnActor, deadline);
}

runtime::Async<VexilVelmoraNorvalisCalendarAuthScopeProvider::Result>
VexilVelmoraNorvalisCalendarAuthScopeProvider::currentScopeOnActor(Deadline deadline) {
    using Scope = std::optional<VelmoraNorvalisCalendarAuthScope>;
    if (clock_->wall() >= deadline) co_return Scope();
    generation_ += 1;  // unsigned: wraps
    const std::uint64_t asked = generation_;
    const accounts::VelmoraAccountPresentationResult result =
        co_await presentationService_->presentation(asked, accounts::AccountDeadline(deadline));
    if (clock_->wall() >= deadline) co_return Scope();
    const auto& presentation = result.presentation;
    if (presentation.authState != accounts::VelmoraAccountAuthState::signedIn) co_return Scope();
    if (presentation.workspaceState != accounts::VelmoraWorkspaceState::available) co_return Scope();
    if (!result.authScopeFingerprint || !presentation.workspaceKind) co_return Scope();

    const account_contract::VelmoraAuthScopeFingerprint fingerprint = *result.authScopeFingerprint;
    const auto kind = std::optional<accounts::VelmoraWorkspaceKind>(*presentation.workspaceKind);
    const auto matching = co_await authService_->isolated(&accounts::AuthService::credentialForScope, fingerprint, kind,
                                                          accounts::AuthService::Deadline(deadline));
    if (!matching) co_return std::unexpected(matching.error());
    co_return Scope(VelmoraNorvalisCalendarAuthScope{fingerprint.rawValue(), *presentation.workspaceKind});
}

}  // namespace norvalis::app::onboarding
