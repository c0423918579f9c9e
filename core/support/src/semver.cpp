/*
 * Parses, prints and orders semantic versions. Parsing cuts the build part off at the first plus,
 * then the pre-release at the first dash, and requires three numbers in what remains; one bad
 * piece rejects the whole text. Ordering looks at the numbers and then the pre-release identifiers
 * but not at the build part, so versions that compare as equal can still print differently.
 */
#include "norvalis/support/semver.hpp"

#include <algorithm>

#include "norvalis/support/ascii.hpp"
#include "norvalis/support/decimal.hpp"

namespace norvalis::support {

namespace {

constexpr bool is_identifier_byte(char c) noexcept { return is_ascii_alnum(c) || c == '-'; }

// An empty text passes, so emptiness needs its own test where it matters.
bool all_digits(std::string_view text) noexcept { return std::all_of(text.begin(), text.end(), is_ascii_digit); }

// Dot-separated identifiers, none empty; pre-release numbers without leading zeros.
std::optional<std::vector<std::string>> read_identifiers(std::string_view text, bool pre_release) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view identifier = text.substr(0, dot);
        if (identifier.empty() || !std::all_of(identifier.begin(), identifier.end(), is_identifier_byte)) {
            return std::nullopt;
        }
        // A lone 0 is fine and 01 is refused, but 01a passes because it is not a number.
        if (pre_release && identifier.size() > 1 && identifier.front() == '0' && all_digits(identifier)) {
            return std::nullopt;
        }
        out.emplace_back(identifier);
        if (dot == std::string_view::npos) return out;
        // After a trailing dot the remaining text is empty, so the next pass rejects it.
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compare_identifiers(std::string_view left, std::string_view right) {
    const bool left_numeric = all_digits(left);
    const bool right_numeric = all_digits(right);
    if (left_numeric && right_numeric) {
        // No leading zeros: the longer number is the larger, whatever its size.
        if (left.size() != right.size()) return left.size() <=> right.size();
        return left.compare(right) <=> 0;
    }
    // A number sorts before any identifier with a letter or hyphen, so 1.0.0-1 comes before
    // 1.0.0-alpha.
    if (left_numeric != right_numeric) return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    // Plain byte order, which puts upper case first: Beta comes before alpha.
    return left.compare(right) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::string_view core = text;
    std::optional<std::string_view> pre_release;
    std::optional<std::string_view> build;
    // The plus must be split off before the dash: 1.0.0+a-b has the build part a-b and no
    // pre-release.
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        pre_release = core.substr(dash + 1);
        core = core.substr(0, dash);
    }

    std::uint64_t* const parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view number = core.substr(0, dot);
        if (number.empty() || !all_digits(number)) return std::nullopt;
        const auto value = parse_canonical_decimal_u64(number);
        if (!value) return std::nullopt;
        *parts[i] = *value;
        core = i < 2 ? core.substr(dot + 1) : std::string_view();
    }

    // The optional tells an absent part from an empty one: 1.0.0- reaches read_identifiers with
    // empty text and is rejected.
    if (pre_release) {
        auto identifiers = read_identifiers(*pre_release, true);
        if (!identifiers) return std::nullopt;
        version.pre_release = std::move(*identifiers);
    }
    if (build) {
        auto identifiers = read_identifiers(*build, false);
        if (!identifiers) return std::nullopt;
        version.build = std::move(*identifiers);
    }
    return version;
}

std::string to_string(const SemanticVersion& version) {
    std::string out =
        std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' + std::to_string(version.patch);
    // The lead character goes before the first identifier only, and an empty list writes nothing,
    // not even the lead.
    const auto append = [&out](char lead, const std::vector<std::string>& identifiers) {
        for (std::size_t i = 0; i < identifiers.size(); ++i) {
            out += i == 0 ? lead : '.';
            out += identifiers[i];
        }
    };
    append('-', version.pre_release);
    append('+', version.build);
    return out;
}

std::strong_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right) {
    if (auto order = left.major <=> right.major; order != 0) return order;
    if (auto order = left.minor <=> right.minor; order != 0) return order;
    if (auto order = left.patch <=> right.patch; order != 0) return order;
    if (left.pre_release.empty() || right.pre_release.empty()) {
        // A release comes after its pre-releases.
        return left.pre_release.empty() <=> right.pre_release.empty();
    }
    const std::size_t common = std::min(left.pre_release.size(), right.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto order = compare_identifiers(left.pre_release[i], right.pre_release[i]); order != 0) return order;
    }
    // With every shared identifier equal, the longer list is later: alpha comes before alpha.1.
    return left.pre_release.size() <=> right.pre_release.size();
}

}  // namespace norvalis::support
