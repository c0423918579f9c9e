#pragma once

// Calendar sync's shared state and the account scope the background
// calendar connector may run under.
//
// The phase, status, snapshot and sync interface are declared with the
// settings module's calendar sync (calendar_sync.hpp); this header adds what
// every calendar-sync service and reader shares:
//   - the phase's construction from text: exactly one of "idle",
//     "refreshing", "ready", "retained-last-good", "auth-unavailable",
//     "unavailable" (case-sensitive, no trimming); its JSON form is that word;
//   - the JSON form of the status (the nine keys "phase", "refreshing",
//     "connected", "eventCount", "skippedEventCount", "lastAttemptAtMs",
//     "lastSuccessfulSyncAtMs", "retainedLastGood", "scopeBound") and of the
//     snapshot ({"status": status, "events": [event...]}). Decoding requires
//     every key with its JSON type (integers as integer tokens within 64
//     bits) and ignores unknown keys; the first failure fails the document.
//
// `VelmoraNorvalisCalendarAuthScope` names the signed-in scope: its
// fingerprint (as the account presentation reports it, unchecked here) and
// workspace kind.
//
// `VexilVelmoraNorvalisCalendarAuthScopeProvider::currentScope(deadline)`, on
// the provider's actor:
//   1. the clock's wall time not before the deadline: no scope, nothing asked;
//   2. `generation` advances by one (wrapping) and is handed to the account
//      presentation with the deadline;
//   3. the deadline passed meanwhile: no scope;
//   4. no scope unless the account is signed in ("signed-in"), its workspace
//      "available", and both a fingerprint and a workspace kind came back;
//   5. the accounts service must hold a credential of exactly that scope
//      (`credentialForScope`); its failure is passed on unchanged ("Velmora
//      authentication changed while preparing Norvalis. Retry." for another
//      scope). The credential is not kept.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/accounts/auth_service.hpp"
#include "norvalis/app/accounts/velmora_account_presentation.hpp"
#include "norvalis/app/ports/clock.hpp"
#include "norvalis/app/runtime/actor.hpp"
#include "norvalis/app/settings/calendar_sync.hpp"
#include "norvalis/app/settings/calendar_sync_coding.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::onboarding {

struct VelmoraNorvalisCalendarAuthScope {
    std::string fingerprint;
    accounts::VelmoraWorkspaceKind workspaceKind = accounts::VelmoraWorkspaceKind::personal;
    friend bool operator==(const VelmoraNorvalisCalendarAuthScope&, const VelmoraNorvalisCalendarAuthScope&) = default;
};

class VelmoraNorvalisCalendarAuthScopeProviding {
public:
    using Deadline = std::chrono::system_clock::time_point;
    using Result = std::expected<std::optional<VelmoraNorvalisCalendarAuthScope>, accounts::AuthServiceError>;
    virtual ~VelmoraNorvalisCalendarAuthScopeProviding() = default;
    virtual runtime::Async<Result> currentScope(Deadline deadline) = 0;
};

class VexilVelmoraNorvalisCalendarAuthScopeProvider final
    : public runtime::Actor<VexilVelmoraNorvalisCalendarAuthScopeProvider>,
      public VelmoraNorvalisCalendarAuthScopeProviding {
public:
    // `clock` gives the wall time the deadlines are measured against.
    VexilVelmoraNorvalisCalendarAuthScopeProvider(
        boost::asio::any_io_executor actors, std::shared_ptr<accounts::AuthService> authService,
        std::shared_ptr<accounts::VelmoraAccountPresentationService> presentationService,
        std::shared_ptr<ports::Clock> clock);

    // The presentation service the provider makes when it is given none: the
    // accounts check over the application's HTTPS session, with the accounts
    // service's credential.
    static std::shared_ptr<accounts::VelmoraAccountPresentationService> makePresentationService(
        std::shared_ptr<accounts::AuthService> authService, boost::asio::any_io_executor io,
        boost::asio::any_io_executor blocking, std::string_view origin, std::string userAgent);

    runtime::Async<Result> currentScope(Deadline deadline) override;

    // Run on the actor.
    runtime::Async<Result> currentScopeOnActor(Deadline deadline);
    std::uint64_t generation() const noexcept { return generation_; }

private:
    const std::shared_ptr<accounts::AuthService> authService_;
    const std::shared_ptr<accounts::VelmoraAccountPresentationService> presentationService_;
    const std::shared_ptr<ports::Clock> clock_;
    std::uint64_t generation_ = 0;
};

}  // namespace norvalis::app::onboarding
