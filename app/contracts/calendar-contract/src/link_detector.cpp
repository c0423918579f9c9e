/*
 * Finds web links in free text in one pass from left to right. At each position detectedLinks
 * looks for a link start, runs on while isLinkCharacter holds, and hands the stretch to
 * withoutTrailingPunctuation before storing it. The scan then resumes after the untrimmed stretch,
 * so stretches never overlap.
 */
#include "link_detector.hpp"

#include <algorithm>
#include <cstddef>

namespace norvalis::app::calendar_contract::link_detection {

namespace {

char lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only text is folded, so prefix must be given in lower case.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lowered(text[i]) != prefix[i]) return false;
    }
    return true;
}

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '+' || c == '_';
}

bool isLinkCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return false;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '`':
        case '{':
        case '}':
        case '|':
        case '\\':
        case '^': return false;
        default: return true;
    }
}

// The link without trailing punctuation that only ends the sentence around it.
std::string_view withoutTrailingPunctuation(std::string_view link) {
    for (;;) {
        if (link.empty()) return link;
        const char last = link.back();
        bool cut = false;
        switch (last) {
            case '.':
            case ',':
            case ';':
            case ':':
            case '!':
            case '?':
            case '\'':
            case '*': cut = true; break;
            case ')': cut = std::ranges::count(link, ')') > std::ranges::count(link, '('); break;
            case ']': cut = std::ranges::count(link, ']') > std::ranges::count(link, '['); break;
            default: break;
        }
        if (!cut) return link;
        link.remove_suffix(1);
    }
}

}  // namespace

std::vector<std::string> detectedLinks(std::string_view text) {
    static constexpr std::string_view starts[] = {"https://", "http://", "www."};
    std::vector<std::string> links;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string_view matched;
        if (i == 0 || !isWordCharacter(text[i - 1])) {
            for (std::string_view start : starts) {
                if (startsWithFolded(text.substr(i), start)) {
                    matched = start;
                    break;
                }
            }
        }
        if (matched.empty()) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && isLinkCharacter(text[end])) ++end;
        const std::string_view link = withoutTrailingPunctuation(text.substr(i, end - i));
        if (link.size() > matched.size()) {
            links.push_back(matched == "www." ? "http://" + std::string(link) : std::string(link));
        }
        i = std::max(end, i + 1);
    }
    return links;
}

}  // namespace norvalis::app::calendar_contract::link_detection
