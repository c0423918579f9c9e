#pragma once

// The scope validations through the note-detail probe: the sync's scope,
// the widget's scope binding, its periodic revalidation, the feature-flag
// notice's scope, and the account-scope loss a probe's answer proves. One
// probe at a time goes through the runtime's shared flight, keyed by the
// current access revision. A plain object inside the runtime, run on its
// actor.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "norvalis/app/headless/headless_runtime.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::app::headless {

class RuntimeCore;

class NoteDetailScopeChecks {
public:
    using ProbeResult = VelmoraNorvalisNoteDetailScopeProbeResult;

    explicit NoteDetailScopeChecks(RuntimeCore& runtime) : runtime_(runtime) {}

    // The widget's scope, called by the sync attempt.
    rt::Async<std::optional<std::string>> resolveSyncScope(std::uint64_t widgetGeneration,
                                                           std::uint64_t lifecycleGeneration);
    rt::Async<bool> validateWidgetScopeBinding(std::string scope, std::uint64_t widgetGeneration,
                                               std::uint64_t lifecycleGeneration);
    rt::Async<void> revalidatePrivateNoteDetailDisclosure();
    rt::Async<std::optional<std::string>> revalidateWidgetScopeIfDue();
    rt::Async<void> revalidateStatsigNoticeScope(std::optional<std::string> expectedScope);

    // One probe through the shared flight, keyed by the current access
    // revision; none when this caller or its flight was cancelled.
    rt::Async<std::optional<ProbeResult>> probe(std::uint64_t lifecycleGeneration, std::uint64_t widgetGeneration,
                                                std::string scope);
    // A sign-out or a scope other than `expectedScope` is an account-scope
    // loss: applied, and true. Anything else is left to the caller (false).
    rt::Async<bool> applyProbedScopeLoss(ProbeResult answer, std::string expectedScope);

private:
    RuntimeCore& runtime_;
    std::chrono::system_clock::time_point lastWidgetScopeValidationAt_ = std::chrono::system_clock::time_point::min();
};

}  // namespace norvalis::app::headless
