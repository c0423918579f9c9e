/*
 * Decides which breadcrumbs, metadata and IDs may leave the app. Breadcrumbs are built from a
 * request without checks, and on the way out each one is tested and rebuilt field by field, so
 * nothing unlisted is carried along. Metadata is cut down to listed words, booleans and the sign
 * of numbers. The authenticated user ID sits behind a lock in one shared object, while the
 * installation ID is looked up in stored defaults and made when none is found.
 */
#include "norvalis/app/observability/telemetry_filters.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include "norvalis/app/observability/telemetry_events.hpp"

namespace norvalis::app::observability {

namespace {

using Policy = VelmoraNorvalisDiagnosticsPolicy;

constexpr std::size_t maximumBreadcrumbNameLength = 160;
constexpr std::size_t maximumNamePieceLength = 80;

constexpr std::array<std::string_view, 8> capturePrefixes{
    "recording-engine:",
    "capture:activity-",
    "microphone-capture:",
    "system-audio:",
    "velmora-norvalis-capture:",
    "velmora-norvalis-upload:stream-failure",
    "velmora-norvalis-streaming:websocket-preconnect-failed",
    "velmora-norvalis-streaming:authorization-binding-failed",
};
constexpr std::array<std::string_view, 4> sharedPrefixes{"velmora-norvalis-", "auth:", "calendar:", "velmora-meeting-"};
// The secret API-key prefix first: a key pasted into a name must never leave.
constexpr std::array<std::string_view, 6> refusedWords{
    "sk-", "bearer", "secret", "meeting-private", "session-private", "trace-private"};

bool isNameCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '-'; }

// Finds pieces that look like an ID: a UUID, digits alone, or at least 12 hex digits. "deadbeef"
// is taken as a word, "deadbeefcafe" as an ID. An empty piece would count as all digits, but the
// name check has refused those before.
bool isIdentifierPiece(std::string_view piece) {
    if (normalizedInstallationID(piece)) return true;
    const bool allDigits = std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (allDigits) return true;
    const bool allHex =
        std::all_of(piece.begin(), piece.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    return piece.size() >= 12 && allHex;
}

bool startsWithAny(std::string_view text, const auto& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool isSharedName(std::string_view event) {
    return Policy::telemetryLifecycleEvents().contains(event) || errorBreadcrumbNames().contains(event) ||
           bootstrapBreadcrumbNames().contains(event) || transportBindingBreadcrumbNames().contains(event);
}

// Reduces a number to its sign, so "-3.5" becomes "negative". The three result words pass in both
// modes, which lets metadata that was reduced once go through a second pass unchanged.
std::optional<std::string> signWord(std::string_view value, bool numbersAllowed) {
    if (value == "zero" || value == "positive" || value == "negative") return std::string(value);
    if (!numbersAllowed) return std::nullopt;
    auto number = readDiagnosticsNumber(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    if (*number == 0) return "zero";
    return *number > 0 ? "positive" : "negative";
}

std::optional<ports::CrashReportLevel> breadcrumbLevel(LogLevel level) {
    switch (level) {
        case LogLevel::info: return ports::CrashReportLevel::info;
        case LogLevel::warn: return ports::CrashReportLevel::warning;
        case LogLevel::error: return ports::CrashReportLevel::error;
    }
    // revalidateOutgoingBreadcrumb refuses a breadcrumb without a level.
    return std::nullopt;
}

std::optional<ports::CrashReportValue> breadcrumbData(const LogMetadata& metadata) {
    if (metadata.empty()) return std::nullopt;
    return stringContext(metadata);
}

}  // namespace

// Startup names are compared whole and need no form check. The other two categories need a listed
// name, a known prefix and a good form together; any other category is refused.
bool isReportableBreadcrumbEvent(std::string_view event, std::string_view category) {
    if (category == "startup") return event == "velmora-norvalis-startup:timing" || event == "app:ready";
    if (category == "capture") {
        return Policy::telemetryCaptureEvents().contains(event) && startsWithAny(event, capturePrefixes) &&
               isWellFormedBreadcrumbName(event);
    }
    if (category == "shared") {
        return isSharedName(event) && startsWithAny(event, sharedPrefixes) && isWellFormedBreadcrumbName(event);
    }
    return false;
}

// Needs two to eight colon-separated pieces of 1 to 80 characters, so "auth:sign-in" passes and
// "auth" does not.
bool isWellFormedBreadcrumbName(std::string_view event) {
    if (event.empty() || event.size() > maximumBreadcrumbNameLength) return false;
    if (!std::all_of(event.begin(), event.end(), isNameCharacter)) return false;
    std::vector<std::string_view> pieces;
    // For "a:" this stores "a" and then an empty last piece, which the size check below refuses.
    for (std::size_t start = 0;;) {
        const auto colon = event.find(':', start);
        pieces.push_back(event.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (pieces.size() < 2 || pieces.size() > 8) return false;
    for (auto piece : pieces) {
        if (piece.empty() || piece.size() > maximumNamePieceLength) return false;
    }
    // The name is already lower case (character set above).
    for (auto word : refusedWords) {
        // This matches anywhere in the name, so "task-list" is refused too, because it holds
        // "sk-".
        if (event.find(word) != std::string_view::npos) return false;
    }
    return std::none_of(pieces.begin(), pieces.end(), isIdentifierPiece);
}

// Every other event passes without a look at its metadata. On the outgoing path this runs after
// sanitizing, so a value dropped there counts as missing.
bool isReportableStartupBlockedMetadata(std::string_view event, const LogMetadata& metadata) {
    if (event != "velmora-norvalis-startup:sqlite-blocked") return true;
    auto stage = metadata.find("stage");
    auto reason = metadata.find("reason");
    return stage != metadata.end() && stage->second == "core-bootstrap" && reason != metadata.end() &&
           Policy::additionalReasonValues().contains(reason->second);
}

// Tests run from boolean to fixed word to coarse number, and the first match wins; an entry that
// fits none is dropped without refusing the rest.
LogMetadata sanitizedCrashReportMetadata(const LogMetadata& metadata, bool numbersAllowed) {
    const auto& booleans = Policy::telemetryBooleanMetadataKeys();
    const auto& fixed = fixedMetadataValueTable();
    const auto& coarse = Policy::telemetryCoarseNumericMetadataKeys();
    LogMetadata out;
    for (const auto& [key, value] : metadata) {  // ascending key order
        // The limit counts kept entries, so dropped keys use up no room and the surplus is cut
        // from the end of the key order.
        if (out.size() == maximumCrashReportMetadataEntries) break;
        if (booleans.contains(key) && (value == "true" || value == "false")) {
            out.emplace(key, value);
            continue;
        }
        if (auto it = fixed.find(key); it != fixed.end() && it->second.contains(value)) {
            out.emplace(key, value);
            continue;
        }
        if (coarse.contains(key)) {
            if (auto sign = signWord(value, numbersAllowed)) out.emplace(key, std::move(*sign));
        }
    }
    return out;
}

// Does no checks of its own. Type and origin are the marks that revalidateOutgoingBreadcrumb asks
// for, so change them in both places.
ports::CrashReportBreadcrumb makeCrashReportBreadcrumb(const CrashReportBreadcrumbRequest& request) {
    ports::CrashReportBreadcrumb out;
    out.level = breadcrumbLevel(request.level);
    out.category = request.category;
    out.type = "default";
    out.origin = std::string(crashReportBreadcrumbOrigin);
    out.message = request.event;
    out.data = breadcrumbData(request.metadata);
    out.timestamp = request.timestamp;
    return out;
}

std::optional<ports::CrashReportBreadcrumb> revalidateOutgoingBreadcrumb(
    const ports::CrashReportBreadcrumb& breadcrumb) {
    if (breadcrumb.type != "default" || breadcrumb.origin != crashReportBreadcrumbOrigin || !breadcrumb.message) {
        return std::nullopt;
    }
    const std::string category = breadcrumb.category.value_or("");
    if (!breadcrumb.category || !isReportableBreadcrumbEvent(*breadcrumb.message, category)) return std::nullopt;
    const auto level = breadcrumb.level;
    if (level != ports::CrashReportLevel::info && level != ports::CrashReportLevel::warning &&
        level != ports::CrashReportLevel::error) {
        return std::nullopt;
    }
    LogMetadata metadata;
    if (breadcrumb.data && breadcrumb.data->is_object()) {
        for (const auto& [key, value] : breadcrumb.data->items()) {
            if (value.is_string()) metadata.emplace(key, value.get<std::string>());
        }
    }
    // Numbers are not accepted here: "42" under a coarse key is dropped, while "positive" stays.
    // Reduction to a sign has to happen before a breadcrumb gets this far.
    LogMetadata sanitized = sanitizedCrashReportMetadata(metadata, false);
    if (!isReportableStartupBlockedMetadata(*breadcrumb.message, sanitized)) return std::nullopt;

    ports::CrashReportBreadcrumb out;
    out.level = level;
    out.category = category;
    out.type = "default";
    out.origin = std::string(crashReportBreadcrumbOrigin);
    out.message = *breadcrumb.message;
    out.data = breadcrumbData(sanitized);
    out.timestamp = breadcrumb.timestamp;
    return out;
}

std::optional<std::vector<ports::CrashReportBreadcrumb>> filterOutgoingBreadcrumbs(
    const std::optional<std::vector<ports::CrashReportBreadcrumb>>& breadcrumbs) {
    if (!breadcrumbs) return std::nullopt;
    std::vector<ports::CrashReportBreadcrumb> kept;
    for (const auto& breadcrumb : *breadcrumbs) {
        if (auto rebuilt = revalidateOutgoingBreadcrumb(breadcrumb)) kept.push_back(std::move(*rebuilt));
    }
    if (kept.empty()) return std::nullopt;
    if (kept.size() > maximumOutgoingBreadcrumbs) {
        // Erases from the front after filtering, so the last entries survive and refused ones take
        // no place.
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(maximumOutgoingBreadcrumbs));
    }
    return kept;
}

std::optional<ports::CrashReportUser> telemetryUser(const std::optional<std::string>& id) {
    // The prefix is five characters long, so the minimum of six asks for at least one more:
    // "user-a" passes, "user-" does not.
    if (!id || !id->starts_with("user-") || id->size() < 6 || id->size() > 128) return std::nullopt;
    const bool allowed = std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (!allowed) return std::nullopt;
    ports::CrashReportUser user;
    user.userId = *id;
    return user;
}

CrashReportAuthenticatedUserState& CrashReportAuthenticatedUserState::shared() {
    static CrashReportAuthenticatedUserState state;
    return state;
}

void CrashReportAuthenticatedUserState::setUserID(std::optional<std::string> id) {
    std::lock_guard guard(lock_);
    userID_ = std::move(id);
}

// Returns a copy made under the lock, so the caller's value stays the same when setUserID runs on
// another thread.
std::optional<std::string> CrashReportAuthenticatedUserState::userID() const {
    std::lock_guard guard(lock_);
    return userID_;
}

// Tries the client's ID, the stored one and the legacy one in that order, and an ID in bad form
// counts as absent. The client's ID is returned without being stored.
std::string resolveInstallationID(const std::optional<std::string>& clientInstallationID,
                                  ports::UserDefaults& defaults) {
    if (clientInstallationID) {
        if (auto id = normalizedInstallationID(*clientInstallationID)) return *id;
    }
    if (auto stored = defaults.string(installationIDDefaultsKey)) {
        if (auto id = normalizedInstallationID(*stored)) return *id;
    }
    if (auto legacy = defaults.string(legacyInstallationIDDefaultsKey)) {
        if (auto id = normalizedInstallationID(*legacy)) {
            // Copies the ID to the current key, so later calls find it there; the legacy entry is
            // left in place.
            defaults.setValue(installationIDDefaultsKey, *id);
            return *id;
        }
    }
    std::string id = randomTelemetryUUID();
    // Without this write, each call that got this far would return a different ID.
    defaults.setValue(installationIDDefaultsKey, id);
    return id;
}

}  // namespace norvalis::app::observability
