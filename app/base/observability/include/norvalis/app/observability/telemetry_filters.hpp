#pragma once

// What of a breadcrumb may leave the process, and the two identities events
// carry (the telemetry user and the installation identifier).
//
// A breadcrumb name is reportable only in its category ("capture", "shared",
// "startup") when it is in that category's name set, starts with one of its
// prefixes, has 1 to 160 characters from a-z, 0-9, ":" and "-", splits at ":"
// into 2 to 8 non-empty pieces of at most 80 characters, holds none of the
// refused words ("sk-", "bearer", "secret", "meeting-private",
// "session-private", "trace-private") and has no piece that is a UUID, all
// decimal digits, or 12 or more hexadecimal digits. "startup" knows exactly
// two names and no further check.
//
// Metadata passes entry by entry, in key order, at most 32 entries: a boolean
// key with "true"/"false", a key with a fixed-value set and one of its words,
// or a coarse numeric key with a sign word ("zero", "positive", "negative");
// with numbers allowed, a finite number (read as the diagnostics policy reads
// numbers) becomes its sign word. The program's own breadcrumbs allow
// numbers; the outgoing pass does not, so only sign words survive it.
//
// Every breadcrumb on its way out is rebuilt from its level, category,
// timestamp, name and sanitized text data alone.
//
// The filters keep no state and may run on any thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/observability/telemetry_requests.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/ports/user_defaults.hpp"

namespace norvalis::app::observability {

inline constexpr std::string_view crashReportBreadcrumbOrigin = "velmora-norvalis.manual";
inline constexpr std::size_t maximumCrashReportMetadataEntries = 32;
inline constexpr std::size_t maximumOutgoingBreadcrumbs = 64;

bool isReportableBreadcrumbEvent(std::string_view event, std::string_view category);
// The shape part of the check (length, characters, pieces, refused words,
// identifier pieces), which every listed name must also pass.
bool isWellFormedBreadcrumbName(std::string_view event);

// Only "velmora-norvalis-startup:sqlite-blocked" is checked: its "stage" must
// be "core-bootstrap" and its "reason" one of the start-up blocked reasons.
bool isReportableStartupBlockedMetadata(std::string_view event, const LogMetadata& metadata);

LogMetadata sanitizedCrashReportMetadata(const LogMetadata& metadata, bool numbersAllowed);

ports::CrashReportBreadcrumb makeCrashReportBreadcrumb(const CrashReportBreadcrumbRequest& request);
std::optional<ports::CrashReportBreadcrumb> revalidateOutgoingBreadcrumb(
    const ports::CrashReportBreadcrumb& breadcrumb);
// The last 64 breadcrumbs that pass, in order; none when none pass.
std::optional<std::vector<ports::CrashReportBreadcrumb>> filterOutgoingBreadcrumbs(
    const std::optional<std::vector<ports::CrashReportBreadcrumb>>& breadcrumbs);

// A client user for "user-" followed by letters, digits, "_" or "-" (6 to 128
// characters in all); none otherwise.
std::optional<ports::CrashReportUser> telemetryUser(const std::optional<std::string>& id);

// The user the current events are attributed to.
class CrashReportAuthenticatedUserState {
public:
    static CrashReportAuthenticatedUserState& shared();

    void setUserID(std::optional<std::string> id);
    std::optional<std::string> userID() const;

private:
    mutable std::mutex lock_;
    std::optional<std::string> userID_;
};

inline constexpr std::string_view installationIDDefaultsKey = "velmora-norvalis.crash-report.installation-id";
inline constexpr std::string_view legacyInstallationIDDefaultsKey = "pomel.crash-report.installation-id";

// The client's own identifier when it is a UUID; else the stored one (current
// key, then the legacy key, which is read and never written or removed);
// else a new one, stored under the current key. Always lower case; a valid
// current entry is never rewritten.
std::string resolveInstallationID(const std::optional<std::string>& clientInstallationID,
                                  ports::UserDefaults& defaults);

}  // namespace norvalis::app::observability
