#include "norvalis/app/validated_semantic_version.hpp"

#include <algorithm>

#include "norvalis/support/semver.hpp"

namespace norvalis::app {

namespace {

bool isBlankOrLineBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::optional<std::string_view> acceptedVersion(std::optional<std::string_view> candidate) {
    if (!candidate) return std::nullopt;
    std::string_view text = *candidate;
    while (!text.empty() && isBlankOrLineBreak(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlankOrLineBreak(text.back())) text.remove_suffix(1);
    if (text.empty() || text.size() > 128) return std::nullopt;
    const bool hasControl = std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (hasControl || !support::parse_semantic_version(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string validatedSemanticVersion(std::optional<std::string_view> primary,
                                     std::optional<std::string_view> fallback) {
    if (const auto version = acceptedVersion(primary)) return std::string(*version);
    if (const auto version = acceptedVersion(fallback)) return std::string(*version);
    return "unknown";
}

}  // namespace norvalis::app
