#pragma once

// The scope validations through the note-detail probe: the sync's scope,
// the widget's scope binding, its periodic revalidation, the feature-flag
// notice's scope, and the account-scope loss a probe's answer proves. One
// probe at a time goes through the runtime's shared flight, keyed by the
// current access revision. A plain object inside the runtime, run on its
// actor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "norvalis/app/headless/headless_runtime_values.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"
#include "norvalis/app/settings/widget_snapshot_store.hpp"
#include "notice_scope_listener.hpp"
#include "runtime_host.hpp"
#include "signin_state.hpp"

namespace norvalis::app::headless {

class AccountScopeLoss;
class FeatureFlagNotice;
class PrivateNoteDetail;
class SigninOutage;

class NoteDetailScopeChecks final : private NoticeScopeListener {
public:
    using ProbeResult = settings::VelmoraNorvalisNoteDetailScopeProbeResult;

    // The components whose scope is proved, and those a proven loss or an
    // unproven answer moves.
    struct Needs {
        PrivateNoteDetail& privateNoteDetail;
        FeatureFlagNotice& featureFlagNotice;
        const SigninState& signin;
        SigninOutage& signinOutage;
        AccountScopeLoss& accountScopeLoss;
    };
    // The runtime's probe flight and the widget's scope (bound here once
    // proved) and generation.
    struct Host {
        std::shared_ptr<settings::VelmoraNorvalisNoteDetailScopeProbeFlight> scopeProbeFlight;  // may be empty
        std::shared_ptr<settings::VelmoraNorvalisWidgetSnapshotStore> widgetSnapshotStore;      // may be empty
        std::optional<std::string>& widgetScope;
        const std::uint64_t& widgetGeneration;
        // The widget session's epoch, kept by the widget's publication fence.
        const std::optional<std::string>& widgetSessionEpoch;
        // Confirms the composite authority (false: it is not current).
        std::function<runtime::Async<bool>()> ensureAuthorityCurrent;
        // Marks the sign-in unavailable under the probe generation given.
        std::function<runtime::Async<void>(std::uint64_t)> markAuthUnavailable;
    };

    // Registers with the notice below it.
    NoteDetailScopeChecks(const RuntimeHost& runtime, Needs needs, Host host);

    // The widget's scope, called by the sync attempt.
    runtime::Async<std::optional<std::string>> resolveSyncScope(std::uint64_t widgetGeneration,
                                                                std::uint64_t lifecycleGeneration);
    runtime::Async<bool> validateWidgetScopeBinding(std::string scope, std::uint64_t widgetGeneration,
                                                    std::uint64_t lifecycleGeneration);
    runtime::Async<void> revalidatePrivateNoteDetailDisclosure();
    runtime::Async<std::optional<std::string>> revalidateWidgetScopeIfDue();
    runtime::Async<void> revalidateStatsigNoticeScope(std::optional<std::string> expectedScope);

    // One probe through the shared flight, keyed by the current access
    // revision; none when this caller or its flight was cancelled.
    runtime::Async<std::optional<ProbeResult>> probe(std::uint64_t lifecycleGeneration, std::uint64_t widgetGeneration,
                                                     std::string scope);
    // A sign-out or a scope other than `expectedScope` is an account-scope
    // loss: applied, and true. Anything else is left to the caller (false).
    runtime::Async<bool> applyProbedScopeLoss(ProbeResult answer, std::string expectedScope);

private:
    // ---- what the notice asks
    runtime::Async<bool> ensureAuthorityCurrentForNotice() override;
    runtime::Async<bool> validateWidgetScopeForNotice(std::string scope, std::uint64_t widgetGeneration,
                                                      std::uint64_t lifecycleGeneration) override;
    runtime::Async<void> markAuthUnavailableForNotice() override;

    const RuntimeHost& runtime_;
    Needs needs_;
    Host host_;
    std::chrono::system_clock::time_point lastWidgetScopeValidationAt_ = std::chrono::system_clock::time_point::min();
};

}  // namespace norvalis::app::headless
