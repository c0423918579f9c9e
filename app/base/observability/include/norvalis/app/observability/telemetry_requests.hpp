#pragma once

// What the telemetry entry points hand to the emitter's queue: plain records
// that own their texts, maps and diagnostics outright (the only shared
// reference is the defaults store of the memory request), the identity texts
// every event carries, and the private folder the crash-reporting client is
// given as its cache.
//
// Identity texts are read from the information dictionary (a JSON object,
// passed in); "trimmed" is the configuration trimming rule
// (`NorvalisVexilLaunchContext::trimmedNonEmpty`).
//
// The manual event cache directory is
//     <caches>/<application folder>/crash-report-manual-events-v1
// where the application folder is the bundle identifier when it is
// "com.tavlin.velmora-norvalis" or "com.tavlin.velmora-norvalis.dev", else
// "com.tavlin.velmora-norvalis.unknown". A `CrashReportManualCacheDirectory`
// exists only when the caches folder and both folders below it are real
// directories (no symbolic link anywhere on the way) and the manual folder,
// with links resolved, lies strictly inside the resolved caches folder.
// Missing folders are created 0700; existing ones are used as they are. Every
// failure is quiet: no value, nothing removed.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/ports/user_defaults.hpp"

namespace norvalis::app::observability {

using TelemetryDate = std::chrono::system_clock::time_point;

struct CrashReportFailureRequest {
    CrashReportVelmoraNorvalisFailure failure;
    CrashReportVelmoraNorvalisPlatform platform = currentCrashReportPlatform;
    std::optional<CrashReportVelmoraNorvalisFailureDiagnostic> diagnostic{};
    TelemetryDate timestamp{};
    std::optional<std::string> userID{};
    friend bool operator==(const CrashReportFailureRequest&, const CrashReportFailureRequest&) = default;
};

struct CrashReportMemoryHighRequest {
    static constexpr std::string_view currentDefaultsKey =
        "velmora-norvalis.crash-report.rate-limited-failure.utc-day.velmora_norvalis.memory_high";
    static constexpr std::string_view legacyKey =
        "pomel.crash-report.rate-limited-failure.utc-day.velmora_norvalis.memory_high";

    // None: the standard user defaults.
    std::shared_ptr<ports::UserDefaults> defaults;
    std::string defaultsKey{currentDefaultsKey};
    // Read only when `defaultsKey` holds no text; never written.
    std::string legacyDefaultsKey{legacyKey};
    TelemetryDate now;
    CrashReportFailureRequest failure{CrashReportVelmoraNorvalisFailure::memoryHigh};
};

struct CrashReportBreadcrumbRequest {
    std::string category;  // "capture", "shared" or "startup"
    LogLevel level = LogLevel::info;
    std::string event;
    LogMetadata metadata;
    TelemetryDate timestamp;
    friend bool operator==(const CrashReportBreadcrumbRequest&, const CrashReportBreadcrumbRequest&) = default;
};

struct CrashReportAudioCleanupRequest {
    CrashReportVelmoraNorvalisAudioCleanupDiagnostic diagnostic;
    TelemetryDate timestamp;
    friend bool operator==(const CrashReportAudioCleanupRequest&, const CrashReportAudioCleanupRequest&) = default;
};

struct CrashReportOwnerReadyRequest {
    TelemetryDate timestamp;
    std::optional<std::string> userID;
    friend bool operator==(const CrashReportOwnerReadyRequest&, const CrashReportOwnerReadyRequest&) = default;
};

struct CrashReportCounterRequest {
    using Attribute = std::variant<std::string, bool>;
    std::string name;
    std::uint64_t value = 1;
    std::map<std::string, Attribute> attributes;

    // A request of one of the application's own counter shapes, or none: the
    // counter is offered to the interaction, delivery-failure and encryption
    // recognisers in that order (see telemetry_metrics.hpp), and every
    // attribute of the result must be a text or a Boolean.
    static std::optional<CrashReportCounterRequest> make(std::string_view name,
                                                         const ports::CrashReportAttributes& attributes,
                                                         std::uint64_t value = 1);

    friend bool operator==(const CrashReportCounterRequest&, const CrashReportCounterRequest&) = default;
};

// One runtime gauge: nothing is reported when the value is absent.
struct CrashReportRuntimeResourceMetricPlan {
    std::string name;
    std::optional<double> value;
    std::optional<ports::CrashReportMetricUnit> unit;  // bytes for the memory gauges
    std::map<std::string, CrashReportCounterRequest::Attribute> attributes;
    friend bool operator==(const CrashReportRuntimeResourceMetricPlan&,
                           const CrashReportRuntimeResourceMetricPlan&) = default;
};

class CrashReportManualCacheDirectory {
public:
    static constexpr std::string_view folderName = "crash-report-manual-events-v1";

    // `cachesPath`: the user's caches folder (an absolute path).
    static std::optional<CrashReportManualCacheDirectory> make(const std::optional<std::string>& bundleIdentifier,
                                                               std::string_view cachesPath);
    // The application folder's name for a bundle identifier.
    static std::string applicationFolderName(const std::optional<std::string>& bundleIdentifier);

    // The directory as built (links not resolved).
    const std::string& url() const noexcept { return url_; }

private:
    explicit CrashReportManualCacheDirectory(std::string url) : url_(std::move(url)) {}
    std::string url_;
};

namespace crash_report_monitoring {

// "development" when "CFBundleIdentifier" is text ending in ".dev", else
// "production".
std::string environmentName(const nlohmann::json& info);
// "VelmoraNorvalisVersion", else "CFBundleShortVersionString" (the first that
// is text), trimmed; "unknown" when none or empty.
std::string applicationVersion(const nlohmann::json& info);
// The same text as `applicationVersion`, for the native-version tag.
std::string nativeVersion(const nlohmann::json& info);
// "CFBundleVersion" when text, trimmed; "unknown" when none or empty.
std::string buildString(const nlohmann::json& info);
// "<identifier>@<version>+<build>"; none without a non-empty identifier.
std::optional<std::string> releaseName(const nlohmann::json& info);
// The UTC day of `date` as "yyyy-MM-dd" (Gregorian).
std::string utcDayText(TelemetryDate date);

}  // namespace crash_report_monitoring

}  // namespace norvalis::app::observability
