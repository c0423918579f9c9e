#pragma once

// The named symbols views draw with `glyph(name, …)`: our own vector
// outlines, filled with non-zero winding (holes run the other way round).
// Each is designed in a unit square and drawn in the largest square centred
// in the glyph's rectangle; heavier weights draw thicker strokes.
//
// Known names: "pause.fill", "xmark", "arrow.clockwise", "info.circle",
// "checkmark.circle.fill", "chevron.down", "chevron.up", and the brand
// mark "TavlinLogo". Any other name has an empty outline and draws
// nothing.

#include <string_view>

#include "norvalis/app/ports/text_measurer.hpp"
#include "norvalis/app/view_kit/geometry.hpp"

namespace norvalis::app::view_kit {

bool isKnownGlyph(std::string_view name);
Path glyphPath(std::string_view name, Rect rect, ports::FontWeight weight = ports::FontWeight::regular);

}  // namespace norvalis::app::view_kit
