#pragma once

// Semantic Versioning 2.0.0 versions: a strict reader, the normal text form
// and precedence.
//
// A version is MAJOR.MINOR.PATCH, then optionally "-" and a pre-release,
// then optionally "+" and build metadata. MAJOR, MINOR and PATCH are decimal
// numbers without leading zeros ("0" itself is fine) that fit 64 bits. The
// pre-release and the build are dot-separated identifiers of one or more
// ASCII letters, digits and "-"; a pre-release identifier made only of
// digits must not have a leading zero, a build identifier may. Nothing else
// is allowed: no "v" prefix, no white space, no empty identifier.
//
// Because the reader refuses every alternative spelling, the normal form of
// a version read from a text is that same text.
//
// Precedence compares MAJOR, MINOR and PATCH numerically; a version with a
// pre-release comes before the same version without one; pre-releases are
// compared identifier by identifier (numeric ones numerically, others by
// ASCII byte order, numeric before alphanumeric; a shorter list that is a
// prefix of a longer one comes first). Build metadata takes no part.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::support {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // identifiers, empty for a release
    std::vector<std::string> build;        // identifiers, empty without build metadata

    // Equality of every part, build metadata included (precedence ignores it).
    friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// The version the text spells, or nothing when it is not a strict version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// "1.2.3", "1.0.0-alpha.1", "1.0.0+build.5".
std::string to_string(const SemanticVersion& version);

// The precedence order of two versions; build metadata is ignored, so two
// versions that differ only in it are equivalent.
std::strong_ordering compare_precedence(const SemanticVersion& left, const SemanticVersion& right);

}  // namespace norvalis::support
