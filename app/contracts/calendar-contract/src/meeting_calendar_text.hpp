#pragma once

// Text rules shared by the conference link, the occurrence matching and the
// connector payload reading. Byte counts are UTF-8 bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/support/ascii_case.hpp"
#include "norvalis/support/unicode_text.hpp"

namespace norvalis::app::calendar_contract::meeting_calendar_text {

using support::text_rules::asciiLowercased;

// Leading and trailing Unicode white space (new lines included) removed.
inline std::string_view trimmed(std::string_view text) { return norvalis::support::trim_unicode_white_space(text); }

// Cut at `separator`, leaving out empty pieces, with at most `maxCuts` cuts
// that produced a piece (a left-out empty piece costs no cut); the rest of
// the text after the last cut is one piece when not empty.
inline std::vector<std::string_view> splitOmittingEmpty(std::string_view text, char separator,
                                                        std::size_t maxCuts = std::string_view::npos) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (pieces.size() == maxCuts) break;
        if (text[i] != separator) continue;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        start = i + 1;
    }
    if (start < text.size()) pieces.push_back(text.substr(start));
    return pieces;
}

// Cut at `separator`, keeping empty pieces ("" gives one empty piece).
inline std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

}  // namespace norvalis::app::calendar_contract::meeting_calendar_text
