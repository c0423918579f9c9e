#pragma once

#include <cstdint>
#include <string>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the notice asks of the note-detail checks above it, which prove the
// sign-in it is scoped to: the composite authority made current when the
// cache can confirm it, the widget's scope binding validated, and readiness
// made `unavailable` under the current probe (each awaited).
class NoticeScopeListener {
public:
    virtual runtime::Async<bool> ensureAuthorityCurrentForNotice() = 0;
    virtual runtime::Async<bool> validateWidgetScopeForNotice(std::string scope, std::uint64_t widgetGeneration,
                                                              std::uint64_t lifecycleGeneration) = 0;
    virtual runtime::Async<void> markAuthUnavailableForNotice() = 0;

protected:
    ~NoticeScopeListener() = default;
};

}  // namespace norvalis::app::headless
