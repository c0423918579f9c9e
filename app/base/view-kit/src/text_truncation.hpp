#pragma once

// Cutting a text off at the end to fit a width, for single-line texts.

#include <functional>
#include <string>
#include <string_view>

namespace norvalis::app::view_kit::detail {

// The longest beginning of `text` that, with its trailing spaces dropped
// and "…" put after it, is at most `width` wide by `measure`; cut only
// between characters as drawn (a combining mark, a variation selector, an
// emoji modifier or what follows a zero-width joiner stays with the
// character before it). "…" alone when no beginning fits beside it, and
// empty when not even that fits. `text` itself when it fits whole.
std::string truncatedToWidth(std::string_view text, double width,
                             const std::function<double(std::string_view)>& measure);

}  // namespace norvalis::app::view_kit::detail
