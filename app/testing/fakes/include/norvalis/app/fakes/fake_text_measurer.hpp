#pragma once

// The fake of `norvalis::app::ports::TextMeasurer`: every code point advances by the same
// amount for a style, so sizes in tests follow from character counts.
//
// The advance of a style is the one set for it, else `advanceRatio` times
// its point size; the line height is `lineHeightRatio` times the point size.
// `height` wraps greedily at spaces (a word wider than the line is broken
// between code points) and counts "\n" as a line break. Invalid UTF-8 counts
// one code point per byte.

#include <map>
#include <string_view>
#include <utility>

#include "norvalis/app/ports/text_measurer.hpp"

namespace norvalis::app::fakes {

class FixedAdvanceTextMeasurer final : public ports::TextMeasurer {
public:
    double advanceRatio = 0.5;
    double lineHeightRatio = 1.25;

    void setAdvance(const ports::TextStyle& style, double advance);
    // The advance of one code point in the style.
    double advance(const ports::TextStyle& style) const;

    double width(std::string_view text, const ports::TextStyle& style) const override;
    double height(std::string_view text, const ports::TextStyle& style, double maximumWidth) const override;

private:
    std::map<std::pair<double, int>, double> advances_;
};

}  // namespace norvalis::app::fakes
