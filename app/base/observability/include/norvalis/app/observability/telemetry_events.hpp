#pragma once

// The application's own telemetry events (failure, owner ready, audio
// cleanup): their names, their tags, the six tags every failure and
// owner-ready event shares, and the fixed name sets and value table the
// breadcrumb filters test against.
//
// Common tags: "surface" "velmora_norvalis", "platform" (the platform word),
// "app_version" (a version component of at most 64 characters), "app_build"
// (at most 32), "installation_id" (a UUID in lower case) and "sessionId"
// (`processSessionID`). A version component is "unknown" or starts with a
// digit; either way at most n characters, all from a-z, A-Z, 0-9, ".", "_",
// "+" and "-".
//
// Every builder answers none (or an empty list) rather than a partial result;
// none means nothing is sent. The builders keep no state and may run on any
// thread, the crash-reporting client's own threads included, since they run
// again over every outgoing event. The tables are built once, on first use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"

namespace norvalis::app::observability {

struct CrashReportEventContent {
    std::string message;  // the event name
    TelemetryTags tags;
    friend bool operator==(const CrashReportEventContent&, const CrashReportEventContent&) = default;
};

namespace telemetry_names {
inline constexpr std::string_view ownerReady = "velmora_norvalis.lifecycle.owner_ready";
inline constexpr std::string_view audioCleanupScan = "velmora_norvalis.audio_cleanup.scan";
inline constexpr std::string_view audioCleanupError = "velmora_norvalis.audio_cleanup.error";
inline constexpr std::string_view surface = "velmora_norvalis";
}  // namespace telemetry_names

// The keys of the six common tags.
const DiagnosticsWordSet& commonTagKeys();

// A new random (version 4) UUID in lower case.
std::string randomTelemetryUUID();

// The UUID naming this process, lower case; the same for every call.
const std::string& processSessionID();

bool isValidVersionComponent(std::string_view text, std::size_t maximum);

// 36 characters, hexadecimal digits of either case in groups 8-4-4-4-12,
// answered in lower case; none for anything else.
std::optional<std::string> normalizedInstallationID(std::string_view text);

std::optional<TelemetryTags> makeCommonTags(CrashReportVelmoraNorvalisPlatform platform, std::string_view version,
                                            std::string_view build, std::string_view installationID);

// Whether `failure` may carry `diagnostic` (or none) on `platform`.
bool isConsistentFailureDiagnostic(CrashReportVelmoraNorvalisFailure failure,
                                   CrashReportVelmoraNorvalisPlatform platform,
                                   const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic);

// A native version is carried only beside an upload-outbox recovery
// diagnostic; anywhere else it refuses the whole event.
std::optional<CrashReportEventContent> makeFailureEventContent(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view version, std::string_view build,
    std::string_view installationID, CrashReportVelmoraNorvalisFailure failure,
    const std::optional<CrashReportVelmoraNorvalisFailureDiagnostic>& diagnostic,
    const std::optional<std::string>& nativeVersion);

std::optional<CrashReportEventContent> makeOwnerReadyEventContent(CrashReportVelmoraNorvalisPlatform platform,
                                                                  std::string_view version, std::string_view build,
                                                                  std::string_view installationID);

// The scan event (info; not for the trigger "receipt"), then the error event
// when the counts hold cleanup failures. Neither carries the installation or
// the session.
std::vector<ports::CrashReportEvent> makeAudioCleanupEvents(std::string_view trigger,
                                                            const TelemetryMeasurements& counts,
                                                            std::string_view version, std::string_view build);

// A client context: an object of the entries, values unchanged.
ports::CrashReportValue numericContext(const TelemetryMeasurements& values);
ports::CrashReportValue stringContext(const TelemetryTags& values);

// Breadcrumb names derived from the vocabulary.
const DiagnosticsWordSet& errorBreadcrumbNames();      // "velmora-norvalis-error:<failure, '-' for '_'>"
const DiagnosticsWordSet& bootstrapBreadcrumbNames();  // "velmora-norvalis-native-bootstrap:<step>"
const DiagnosticsWordSet& transportBindingBreadcrumbNames();

// The merged fixed values of the diagnostics policies, extended with every
// word a failure breadcrumb's metadata can carry.
const DiagnosticsWordTable& fixedMetadataValueTable();

}  // namespace norvalis::app::observability
