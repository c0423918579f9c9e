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
// A plain object inside the runtime, run on its actor: it moves the
// components named in its `Needs` and the runtime's widget scope and
// generation in its `Host`. It tells the components above it through what
// they register: the meeting-notes sync abandons its attempt, the reminders
// withdraw, and a loss that ends with the account unproven hands it to the
// sign-in readiness's recovery, awaited.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "runtime_host.hpp"
#include "scope_loss_listeners.hpp"
#include "signin_authority.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class DeviceCalendars;
class FeatureFlagNotice;
class PrivateNoteDetail;
class SigninOutage;
class WidgetClear;
class WidgetPublicationFence;

class AccountScopeLoss {
public:
    // The components a loss moves.
    struct Needs {
        SigninAuthority& authority;
        const SigninState& signin;
        SigninOutage& signinOutage;
        FeatureFlagNotice& featureFlagNotice;
        DeviceCalendars& deviceCalendars;
        PrivateNoteDetail& privateNoteDetail;
        WidgetPublicationFence& widgetFence;
        WidgetClear& widgetClear;
    };
    // The widget scope and generation it withdraws and moves on, and the
    // revocation hooks; the lifecycle comes with the runtime's host.
    struct Host {
        std::optional<std::string>& widgetScope;
        std::uint64_t& widgetGeneration;
        std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight> scopeProbeFlight;          // may be empty
        std::function<runtime::Async<bool>()> authScopeLossRevocationHook;                              // may be empty
        std::function<runtime::Async<bool>(accounts::HostedAccountEpoch)> hostedAccountRevocationHook;  // may be empty
    };

    // What recovery does with an account a loss left unproven under the
    // probe generation given.
    using HandedToRecovery = std::function<runtime::Async<void>(std::uint64_t probeGeneration)>;

    AccountScopeLoss(const RuntimeHost& runtime, Needs needs, Host host);

    // Registers the one told when a loss hands the account to recovery.
    void onHandedToRecovery(HandedToRecovery handedToRecovery) { handedToRecovery_ = std::move(handedToRecovery); }
    // The sync and the reminders register once each, as they are built.
    void listen(ScopeLossSyncListener& sync);
    void listen(ScopeLossReminderListener& reminders);

    // What was lost: the account signed out (else the scope is unavailable
    // or replaced), and whether the widget keeps its scope binding.
    struct LossOptions {
        bool signedOut = false;
        bool preserveWidgetScope = false;
    };
    // True only when the loss ran to its end and no newer scope change,
    // probe or shutdown overtook it.
    runtime::Async<bool> applyAuthScopeLoss(LossOptions options, std::optional<std::string> replacementScope);
    // A changed account or a sign-out, once `hostedAccountRevocationHook`
    // revoked the previous account's data; anything else changes nothing
    // (false).
    runtime::Async<bool> handleHostedAccountTransition(accounts::HostedAccountTransition transition);
    // Withdraws the note-detail disclosure and access and, unless preserved,
    // the widget's scope binding; answers the new widget generation.
    runtime::Async<std::uint64_t> clearNoteDetailAndWidgetScope(bool preserveWidgetScope);
    // The outage's deadline passed: the same, followed by the widget's
    // `error` clear asked for on behalf of `episode`.
    runtime::Async<void> withdrawAtOutageDeadline(std::uint64_t lifecycleGeneration, std::uint64_t episode);
    // The same, followed by the widget clear in `state`.
    runtime::Async<void> clearWidgetForScopeWithdrawal(settings::VelmoraNorvalisWidgetSnapshotState state,
                                                       std::optional<std::uint64_t> authEpisode);

private:
    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    HandedToRecovery handedToRecovery_;
    ScopeLossSyncListener* sync_ = nullptr;
    ScopeLossReminderListener* reminders_ = nullptr;
};

}  // namespace norvalis::app::headless
