#pragma once

// Losing the account scope: the account changed, the user signed out or the
// scope can no longer be proven.
//
// The first steps of a loss run without a suspension and always complete:
// every account-scoped generation moves, the cache's gate closes, recovery
// stops and readiness becomes `signedOut` (or `unavailable` with an outage
// episode when the account changed or could not be proven). Then another
// account's device calendars are disconnected in the settings file, the
// recording auth cache learns the new identity, `authScopeLossRevocationHook`
// revokes the old account's data, and the note detail and the widget's scope
// are withdrawn with a widget clear (`needsSignIn` or `error`). After each
// await the path checks that it is still the latest change and otherwise
// gives up with false.
//
// A plain object inside the runtime, run on its actor, without state of its
// own: it moves the other components through the runtime it belongs to.

#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {

class RuntimeCore;

class AccountScopeLoss {
public:
    using Runtime = VelmoraNorvalisHeadlessRuntime;

    explicit AccountScopeLoss(RuntimeCore& runtime);

    // True only when the loss ran to its end and no newer scope change,
    // probe or shutdown overtook it.
    rt::Async<bool> applyAuthScopeLoss(bool signedOut, bool preserveWidgetScope,
                                       std::optional<std::string> replacementScope);
    // A changed account or a sign-out, once `hostedAccountRevocationHook`
    // revoked the previous account's data; anything else changes nothing
    // (false).
    rt::Async<bool> handleHostedAccountTransition(accounts::HostedAccountTransition transition);
    // Withdraws the note-detail disclosure and access and, unless preserved,
    // the widget's scope binding; answers the new widget generation.
    rt::Async<std::uint64_t> clearNoteDetailAndWidgetScope(bool preserveWidgetScope);
    // The same, followed by the widget clear in `state`.
    rt::Async<void> clearWidgetForScopeWithdrawal(VelmoraNorvalisWidgetSnapshotState state,
                                                  std::optional<std::uint64_t> authEpisode);

private:
    RuntimeCore& runtime_;
};

}  // namespace norvalis::app::headless
