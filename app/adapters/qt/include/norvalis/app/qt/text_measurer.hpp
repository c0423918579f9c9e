#pragma once

// `norvalis::app::ports::TextMeasurer` over Qt's font metrics: the system font at a pixel
// size equal to the style's point size (the views' N points are N logical
// pixels), weight medium as `QFont::Medium`. Widths and heights are
// unrounded. Needs a QGuiApplication; main thread only.

#include "norvalis/app/ports/text_measurer.hpp"

namespace norvalis::app::qt {

class QtTextMeasurer final : public ports::TextMeasurer {
public:
    double width(std::string_view text, const ports::TextStyle& style) const override;
    double height(std::string_view text, const ports::TextStyle& style, double maximumWidth) const override;
};

}  // namespace norvalis::app::qt
