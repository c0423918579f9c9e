#include "norvalis/app/fakes/fake_text_measurer.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace norvalis::app::fakes {

namespace {

std::pair<double, int> styleKey(const ports::TextStyle& style) {
    return {style.pointSize, static_cast<int>(style.weight)};
}

// Code points of the text; a byte that does not start a valid sequence counts as one.
std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        } else if (lead >= 0xE0) {
            length = lead <= 0xEF ? 3 : 1;
        } else if (lead >= 0xC2) {
            length = 2;
        }
        if (i + length > text.size()) {
            length = 1;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        i += length;
        ++count;
    }
    return count;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

}  // namespace

void FixedAdvanceTextMeasurer::setAdvance(const ports::TextStyle& style, double advance) {
    advances_[styleKey(style)] = advance;
}

double FixedAdvanceTextMeasurer::advance(const ports::TextStyle& style) const {
    const auto found = advances_.find(styleKey(style));
    return found != advances_.end() ? found->second : advanceRatio * style.pointSize;
}

double FixedAdvanceTextMeasurer::width(std::string_view text, const ports::TextStyle& style) const {
    return static_cast<double>(codePointCount(text)) * advance(style);
}

double FixedAdvanceTextMeasurer::height(std::string_view text, const ports::TextStyle& style,
                                        double maximumWidth) const {
    const double step = advance(style);
    // Whole code points per line; at least one, so that every text ends.
    std::size_t perLine = 0;
    if (std::isfinite(maximumWidth) && step > 0) {
        perLine = static_cast<std::size_t>(std::floor(maximumWidth / step + 1e-9));
        perLine = perLine == 0 ? 1 : perLine;
    }
    std::size_t lines = 0;
    for (const auto paragraph : split(text, '\n')) {
        if (perLine == 0) {
            ++lines;
            continue;
        }
        std::size_t used = 0;  // code points on the current line
        std::size_t paragraphLines = 1;
        for (const auto word : split(paragraph, ' ')) {
            std::size_t length = codePointCount(word);
            const std::size_t needed = used == 0 ? length : used + 1 + length;
            if (needed <= perLine) {
                used = needed;
                continue;
            }
            if (used != 0) {
                ++paragraphLines;
                used = 0;
            }
            while (length > perLine) {
                ++paragraphLines;
                length -= perLine;
            }
            used = length;
        }
        lines += paragraphLines;
    }
    return static_cast<double>(lines) * lineHeightRatio * style.pointSize;
}

}  // namespace norvalis::app::fakes
