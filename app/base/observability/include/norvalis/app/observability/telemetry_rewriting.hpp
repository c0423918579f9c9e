#pragma once

// The last look at every event before the crash-reporting client sends it.
// Nothing leaves as the client produced it: a crash or hang event is accepted
// only in a narrow shape and rebuilt from an allowlist of its fields; a
// program event has its message and tags read back into typed values and its
// tags re-derived by the same builders that made them; anything else, or
// anything from another release or another process, is dropped (none).
//
// Every rewrite builds a new event out of the fields it allows; a field it
// does not name is never carried over, so a field the client adds later
// cannot leak by default.
//
// Shapes:
//   telemetry token       1 to 128 characters of a-z, A-Z, 0-9, ".", "_", "+", "-"
//   hexadecimal address   "0x" and hexadecimal digits (either case), 32 characters at most
//   release name          at most 192 characters, "<bundle>@<version>+<build>" split at the
//                         first "@" and the first "+" after it: a token, a version component
//                         of at most 64 and one of at most 32 characters
//   own bundle            the text before its first "@" (the first non-empty piece) is
//                         "com.tavlin.velmora-norvalis" or "com.tavlin.velmora-norvalis.dev"
//
// All functions are pure and may run on any of the client's threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/observability/telemetry_events.hpp"
#include "norvalis/app/observability/telemetry_filters.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"

namespace norvalis::app::observability {

bool isValidReleaseName(std::string_view text);
bool isOwnBundleRelease(std::string_view text);
bool isValidBundleIdentifier(std::string_view text);
bool isHexadecimalAddress(std::string_view text);

// The allowed envelope of a crash or hang event: identity, time, level,
// release, distribution and environment when they have their shapes, tags
// rebuilt from the own-bundle release (surface, session, installation), the
// telemetry user, and the given breadcrumbs. Exceptions, threads, stack
// traces and images are left for the caller to rebuild.
ports::CrashReportEvent minimizeOutgoingEvent(const ports::CrashReportEvent& event,
                                              std::optional<std::vector<ports::CrashReportBreadcrumb>> breadcrumbs,
                                              const std::optional<std::string>& installationID, bool keepEventSession);

ports::CrashReportException rebuildCrashException(const ports::CrashReportException& exception);
ports::CrashReportException rebuildAppHangException(const ports::CrashReportException& exception);
ports::CrashReportStacktrace rebuildStacktrace(const ports::CrashReportStacktrace& trace);
ports::CrashReportFrame rebuildStackFrame(const ports::CrashReportFrame& frame);
ports::CrashReportDebugImage rebuildDebugImage(const ports::CrashReportDebugImage& image);

// The five hang exception types the client writes.
const DiagnosticsWordSet& appHangExceptionTypes();

std::optional<ports::CrashReportEvent> rewriteOutgoingEvent(const ports::CrashReportEvent& event,
                                                            const std::optional<std::string>& installationID);
bool isReportableAppHang(const ports::CrashReportEvent& event);
ports::CrashReportEvent rewriteAppHangEvent(const ports::CrashReportEvent& event,
                                            const std::optional<std::string>& installationID);
bool isCrashEvent(const ports::CrashReportEvent& event);
std::optional<ports::CrashReportEvent> rewriteCrashEvent(const ports::CrashReportEvent& event,
                                                         const std::optional<std::string>& installationID);
std::optional<ports::CrashReportEvent> rewriteProgramEvent(const ports::CrashReportEvent& event);

using OptionalTags = std::optional<std::map<std::string, std::string>>;
OptionalTags revalidatedFailureTags(const OptionalTags& tags, CrashReportVelmoraNorvalisFailure failure);
OptionalTags revalidatedRecoveryTags(const OptionalTags& tags);
OptionalTags revalidatedOwnerReadyTags(const OptionalTags& tags);

}  // namespace norvalis::app::observability
