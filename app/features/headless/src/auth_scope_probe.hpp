/*
 * Adapts a plain scope-text probe to the result type the note-detail flight expects, by wrapping
 * it in a coroutine that awaits the text and picks the matching alternative.
 */
#pragma once

// The note-detail probe flight's probe made from the scope-text probe: the
// text as the scope, nil as signed out.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/settings/note_detail_scope_probe.hpp"

namespace norvalis::app::headless {

// The probe is taken by value so the coroutine's frame owns it while suspended, even if the
// wrapper that started it is gone.
inline runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult> probeThroughAuthScope(
    std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe) {
    auto scope = co_await authScopeProbe();
    // Presence decides, not content: a present but empty text still becomes a scope.
    if (!scope)
        co_return settings::VelmoraNorvalisNoteDetailScopeProbeResult{
            settings::VelmoraNorvalisNoteDetailScopeProbeResult::signedOut{}};
    co_return settings::VelmoraNorvalisNoteDetailScopeProbeResult{
        settings::VelmoraNorvalisNoteDetailScopeProbeResult::scope{std::move(*scope)}};
}

inline std::function<runtime::Async<settings::VelmoraNorvalisNoteDetailScopeProbeResult>()> scopeProbeFromAuthScope(
    std::function<runtime::Async<std::optional<std::string>>()> authScopeProbe) {
    return [probe = std::move(authScopeProbe)] { return probeThroughAuthScope(probe); };
}

}  // namespace norvalis::app::headless
