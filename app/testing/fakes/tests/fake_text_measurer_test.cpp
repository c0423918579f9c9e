// The fixed-advance measurer: widths from code points, heights from wrapped lines.

#include "norvalis/app/fakes/fake_text_measurer.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using norvalis::app::fakes::FixedAdvanceTextMeasurer;
using norvalis::app::ports::FontWeight;
using norvalis::app::ports::TextStyle;

TEST(FixedAdvanceTextMeasurer, AdvancesPerCodePointAndWrapsAtSpaces) {
    struct Case {
        const char* name;
        const char* text;
        double maximumWidth;
        double width;
        double height;
    };
    const double unbounded = std::numeric_limits<double>::infinity();
    // 10-point regular: 5 per code point, 12.5 per line.
    const Case cases[] = {
        {"ASCII", "abcd", unbounded, 20, 12.5},
        {"two- and four-byte sequences count once", "\xc3\xa9\xf0\x9f\x99\x82", unbounded, 10, 12.5},
        {"an invalid byte counts once", "a\xff", unbounded, 10, 12.5},
        {"a line break starts a line", "ab\ncd", unbounded, 25, 25},
        {"words move to the next line whole", "ab cd ef", 25, 40, 25},
        {"a word longer than the line is broken", "abcdefg", 15, 35, 37.5},
        {"a line narrower than one code point still holds one", "abc", 1, 15, 37.5},
    };
    const FixedAdvanceTextMeasurer measurer;
    const TextStyle style{10, FontWeight::regular};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(measurer.width(row.text, style), row.width);
        EXPECT_EQ(measurer.height(row.text, style, row.maximumWidth), row.height);
    }
}

TEST(FixedAdvanceTextMeasurer, KeepsAnAdvancePerStyle) {
    FixedAdvanceTextMeasurer measurer;
    measurer.setAdvance({13, FontWeight::medium}, 8);
    EXPECT_EQ(measurer.width("ab", {13, FontWeight::medium}), 16);
    EXPECT_EQ(measurer.width("ab", {13, FontWeight::regular}), 13);
}

}  // namespace
