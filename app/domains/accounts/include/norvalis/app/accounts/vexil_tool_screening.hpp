#pragma once

// Why the Vexil tool was refused, in the words the log writes. Two checks
// screen it: the discovery (vexil_command_resolver: the program's search for
// the executable, which drops a candidate that breaks one of its rules) and
// the launch (the core's check of the chosen tool's files before every
// exchange, whose rule the credential provider hears).
// The credential service logs them (src/vexil_tool_screening_log.hpp).

#include <span>
#include <string_view>

namespace norvalis::app::accounts {

enum class VexilToolScreeningCheck { discovery, launch };

enum class VexilToolScreeningRule {
    // Both checks.
    invalidLocation,  // not an absolute path (or, at launch, one breaking the location rules)
    missing,
    notARegularFile,
    notExecutable,
    // The discovery's own.
    transientCopy,  // a launcher's or cache's copy (a dotslash folder, the tool's cache)
    emptyOrUnreadable,
    launcherLine,  // a "#!" line that is not UTF-8 or names dotslash
    // The launch's own.
    aLink,
    emptyOrTooLarge,
    ownedByAnotherUser,
    writableByGroupOrOthers,
    folderNotADirectory,
    folderOwnedByAnotherUser,
    folderWritableByGroupOrOthers,
    linkOnTheWay,
    cannotOpen,
    changedWhileChecked,
    homeInvalidLocation,
    homeNotADirectory,
    homeLinkOnTheWay,
    credentialFileNotARegularFile,
    credentialFileOwnedByAnotherUser,
    credentialFileWritableByGroupOrOthers,
    credentialFileUnreadable,
};

// "discovery", "launch".
std::string_view word(VexilToolScreeningCheck check) noexcept;
// "invalid-location", "missing", "not-a-regular-file", ... (the enumerator in
// lowercase words joined by "-").
std::string_view word(VexilToolScreeningRule rule) noexcept;
// Every rule's word, in the enumeration's order.
std::span<const std::string_view> vexilToolScreeningRuleWords() noexcept;

}  // namespace norvalis::app::accounts
