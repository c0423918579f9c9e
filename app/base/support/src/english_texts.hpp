/*
 * Declares the lookup table of English texts, each paired with its key, with the length fixed at
 * compile time.
 */
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace norvalis::app::support::norvalis_l10n {

struct EnglishText {
    std::string_view key;
    std::string_view text;
};

inline constexpr std::size_t kEnglishTextCount = 257;

const std::array<EnglishText, kEnglishTextCount>& englishTexts();

}  // namespace norvalis::app::support::norvalis_l10n
