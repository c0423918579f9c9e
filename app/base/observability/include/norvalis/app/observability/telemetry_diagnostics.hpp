#pragma once

// Failure diagnostics and the core's periodic diagnostic records, turned into
// closed telemetry values: vocabulary words, bounded numbers and a few
// validated identifiers, nothing free-form.
//
// Numbers from the core are "safe unsigned integers": a JSON number (never a
// JSON Boolean) that is finite, not below 0, not above 2^53 - 1 and whole
// (5.0 is whole; 2.5, -1, true and 2^53 are not). Every builder answers none
// for input outside its shape; none of them raises or logs.
//
// Stream diagnostic invariants (held by every value `make`/`create` answer):
// exactly the 15 tag keys of `allowedTagValues`, each with an allowed value;
// measurement keys from `measurementKeys` with values at most 2^53 - 1; a
// recording id of "recording-" and 64 lower-case hexadecimal digits; a
// delivery phase from the six phase words.
//
// The tables are built once, on first use (thread-safe), and never change.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "norvalis/app/observability/telemetry_vocabulary.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"

namespace norvalis::app::observability {

inline constexpr std::uint64_t maximumSafeTelemetryInteger = 9'007'199'254'740'991ULL;  // 2^53 - 1

// The value of a safe unsigned integer; none for anything else.
std::optional<std::uint64_t> safeUnsignedInteger(const support::JSON& value);

using TelemetryTags = std::map<std::string, std::string>;
using TelemetryMeasurements = std::map<std::string, std::uint64_t>;
using TelemetryContext = std::map<std::string, support::JSON>;

class CrashReportVelmoraNorvalisStreamDiagnostic {
public:
    // The stream-failure payload the core reports (a JSON object), read at
    // the report time `now`.
    static std::optional<CrashReportVelmoraNorvalisStreamDiagnostic> make(const support::JSON& payload,
                                                                          std::chrono::system_clock::time_point now);
    // Checks tags and measurements (none when either does not fit) and keeps
    // only the context entries of the right shape.
    static std::optional<CrashReportVelmoraNorvalisStreamDiagnostic> create(TelemetryTags tags,
                                                                            TelemetryMeasurements measurements,
                                                                            const TelemetryContext& context);

    // The entries of a context map that have their shapes ("recording_id",
    // "recording_age_seconds", "current_delivery_phase"); the rest dropped.
    static TelemetryContext sanitizedContext(const TelemetryContext& context);

    static const DiagnosticsWordTable& allowedTagValues();
    static const DiagnosticsWordSet& measurementKeys();
    static const DiagnosticsWordSet& deliveryPhases();

    const TelemetryTags& tags() const noexcept { return tags_; }
    const TelemetryMeasurements& measurements() const noexcept { return measurements_; }
    const std::optional<std::string>& recordingID() const noexcept { return recordingID_; }
    std::optional<std::uint64_t> recordingAgeSeconds() const noexcept { return recordingAgeSeconds_; }
    const std::optional<std::string>& currentDeliveryPhase() const noexcept { return currentDeliveryPhase_; }

    // "recording_id", "recording_age_seconds", "current_delivery_phase", each
    // only when present.
    TelemetryContext contextDictionary() const;
    // The tags plus every measurement as decimal text.
    TelemetryTags flattenedMetadata() const;

    friend bool operator==(const CrashReportVelmoraNorvalisStreamDiagnostic&,
                           const CrashReportVelmoraNorvalisStreamDiagnostic&) = default;

private:
    CrashReportVelmoraNorvalisStreamDiagnostic() = default;

    TelemetryTags tags_;
    TelemetryMeasurements measurements_;
    std::optional<std::string> recordingID_;
    std::optional<std::uint64_t> recordingAgeSeconds_;
    std::optional<std::string> currentDeliveryPhase_;
};

// Where and how a failure happened: one of ten kinds.
namespace failure_diagnostic {
struct AuthAcquisition {
    CrashReportVelmoraNorvalisAuthStage stage;
    CrashReportVelmoraNorvalisAuthCategory category;
    friend bool operator==(const AuthAcquisition&, const AuthAcquisition&) = default;
};
struct Startup {
    CrashReportVelmoraNorvalisStartupFailureStage stage;
    std::optional<CrashReportVelmoraNorvalisStartupFailureCategory> category;
    friend bool operator==(const Startup&, const Startup&) = default;
};
struct WidgetSnapshot {
    CrashReportVelmoraNorvalisWidgetFailureStage stage;
    CrashReportVelmoraNorvalisWidgetFailureCategory category;
    friend bool operator==(const WidgetSnapshot&, const WidgetSnapshot&) = default;
};
struct BridgeRequest {
    CrashReportVelmoraNorvalisBridgeRequestFailureKind kind;
    friend bool operator==(const BridgeRequest&, const BridgeRequest&) = default;
};
struct UploadOutbox {
    CrashReportVelmoraNorvalisUploadOutboxFailureKind kind;
    friend bool operator==(const UploadOutbox&, const UploadOutbox&) = default;
};
struct UploadOutboxRecovery {
    CrashReportVelmoraNorvalisUploadOutboxRecoveryStage stage;
    CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory category;
    CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome outcome;
    friend bool operator==(const UploadOutboxRecovery&, const UploadOutboxRecovery&) = default;
};
struct Stream {
    CrashReportVelmoraNorvalisStreamDiagnostic diagnostic;
    friend bool operator==(const Stream&, const Stream&) = default;
};
struct Notification {
    CrashReportVelmoraNorvalisPresentation presentation;
    CrashReportVelmoraNorvalisNotification notification;
    CrashReportVelmoraNorvalisPlatform platform;
    friend bool operator==(const Notification&, const Notification&) = default;
};
struct UpdateHandoff {
    CrashReportVelmoraNorvalisPlatform platform;
    friend bool operator==(const UpdateHandoff&, const UpdateHandoff&) = default;
};
struct UploadNeedsAttention {
    friend bool operator==(const UploadNeedsAttention&, const UploadNeedsAttention&) = default;
};
}  // namespace failure_diagnostic

struct CrashReportVelmoraNorvalisFailureDiagnostic {
    std::variant<failure_diagnostic::AuthAcquisition, failure_diagnostic::Startup, failure_diagnostic::WidgetSnapshot,
                 failure_diagnostic::BridgeRequest, failure_diagnostic::UploadOutbox,
                 failure_diagnostic::UploadOutboxRecovery, failure_diagnostic::Stream, failure_diagnostic::Notification,
                 failure_diagnostic::UpdateHandoff, failure_diagnostic::UploadNeedsAttention>
        value;

    // The failure event's tags.
    TelemetryTags tags() const;
    // The failure breadcrumb's metadata (short keys).
    TelemetryTags breadcrumbMetadata() const;

    friend bool operator==(const CrashReportVelmoraNorvalisFailureDiagnostic&,
                           const CrashReportVelmoraNorvalisFailureDiagnostic&) = default;
};

// ---------------------------------------------------------------------------
// The core's periodic records

// How often one step of audio or database encryption happened since the last
// report, under which settings.
struct CrashReportNorvalisEncryptionMetric {
    std::string event;  // one of the 44 encryption event words
    bool audioEnabled = false;
    bool sqlcipherEnabled = false;
    bool failClosed = false;
    std::uint64_t count = 1;  // 1 ... 2^53 - 1

    // One entry of the core's report (a JSON object).
    static std::optional<CrashReportNorvalisEncryptionMetric> fromEntry(const support::JSON& entry);
    // The largest number of entries one report may hold: every event word
    // under each of the eight flag combinations.
    static std::size_t maximumEntries();

    // "event:audio:sqlcipher:failClosed", flags as "true"/"false".
    std::string key() const;
    ports::CrashReportAttributes attributes() const;

    friend bool operator==(const CrashReportNorvalisEncryptionMetric&,
                           const CrashReportNorvalisEncryptionMetric&) = default;
};

// One audio-cleanup pass: counts under exactly the four count keys.
class CrashReportVelmoraNorvalisAudioCleanupDiagnostic {
public:
    // The core's metadata map: exactly "sequence", "trigger" and the four
    // count keys; a missing or an extra key refuses the record.
    static std::optional<CrashReportVelmoraNorvalisAudioCleanupDiagnostic> fromMetadata(const support::JSON& metadata);
    // The sequence is taken as given.
    static std::optional<CrashReportVelmoraNorvalisAudioCleanupDiagnostic> create(std::uint64_t sequence,
                                                                                  std::string trigger,
                                                                                  TelemetryMeasurements counts);

    std::uint64_t sequence() const noexcept { return sequence_; }
    const std::string& trigger() const noexcept { return trigger_; }
    const TelemetryMeasurements& counts() const noexcept { return counts_; }
    bool hasCleanupFailures() const;

    friend bool operator==(const CrashReportVelmoraNorvalisAudioCleanupDiagnostic&,
                           const CrashReportVelmoraNorvalisAudioCleanupDiagnostic&) = default;

private:
    CrashReportVelmoraNorvalisAudioCleanupDiagnostic() = default;
    std::uint64_t sequence_ = 0;
    std::string trigger_;
    TelemetryMeasurements counts_;
};

// Counts with a "cleanupFailures" entry that is not zero.
bool hasCleanupFailures(const TelemetryMeasurements& counts);

}  // namespace norvalis::app::observability
