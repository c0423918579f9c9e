#pragma once

// How wide and how tall a text is drawn in the system font, asked by views
// that size themselves after their text.
//
// A style is a point size and a weight. `width` is the advance of the whole
// text on one line, unrounded; `height` is the bounding height of the text
// wrapped within `maximumWidth` (infinity: one line per paragraph), unrounded.
// Both are 0 or more and finite for any text; an empty text is 0 wide and
// one line tall. Callers round up where their layout asks for whole points.
// Called on the main thread.
//
// The Qt measurer is the production one; tests use
// `norvalis::app::fakes::FixedAdvanceTextMeasurer`.

#include <string_view>

namespace norvalis::app::ports {

enum class FontWeight { regular, medium, semibold, bold };

struct TextStyle {
    double pointSize = 13;
    FontWeight weight = FontWeight::regular;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

class TextMeasurer {
public:
    virtual ~TextMeasurer() = default;

    virtual double width(std::string_view text, const TextStyle& style) const = 0;
    virtual double height(std::string_view text, const TextStyle& style, double maximumWidth) const = 0;
};

}  // namespace norvalis::app::ports
