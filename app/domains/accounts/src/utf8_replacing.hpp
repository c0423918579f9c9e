#pragma once

// UTF-8 decoding that never fails: each maximal ill-formed subsequence (the
// longest prefix of a sequence that could still have become well formed, or
// one stray byte) becomes U+FFFD, as the Unicode standard recommends.

#include <string>
#include <string_view>

namespace norvalis::app::accounts {

std::string decodeUTF8Replacing(std::string_view bytes);

}  // namespace norvalis::app::accounts
