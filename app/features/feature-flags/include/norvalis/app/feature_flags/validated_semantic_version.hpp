#pragma once

// The application's version text from two candidates (the information
// dictionary's "VelmoraNorvalisVersion", then "CFBundleShortVersionString"):
// the first that, trimmed of blanks and line breaks, is not empty, holds at
// most 128 bytes and no control character, and is a semantic version
// (major.minor.patch without leading zeros, optional pre-release and build
// parts); "unknown" when neither is. The answer is the trimmed text.

#include <optional>
#include <string>
#include <string_view>

namespace norvalis::app::feature_flags {

std::string validatedSemanticVersion(std::optional<std::string_view> primary, std::optional<std::string_view> fallback);

}  // namespace norvalis::app::feature_flags
