/*
 * Fills a caller's crash-report options so that reports pass through the rewriting and filtering
 * functions before they go out. Crash, uncaught exception, hang and session reporting are switched
 * on, while tracing, logs, screenshots and view hierarchies are switched off. The hooks back up
 * several of those switches: a span or log entry that still reaches its hook is dropped there. The
 * options hold on to the delegate and the installation ID callback after the call returns.
 */
#include "norvalis/app/observability/telemetry_options.hpp"

#include "norvalis/app/observability/telemetry_filters.hpp"
#include "norvalis/app/observability/telemetry_metrics.hpp"
#include "norvalis/app/observability/telemetry_rewriting.hpp"

namespace norvalis::app::observability {

void configureCrashReportOptions(ports::CrashReportOptions& options,
                                 const CrashReportManualCacheDirectory& cacheDirectory,
                                 std::shared_ptr<const support::NorvalisHTTPSDelegate> httpsDelegate,
                                 std::function<std::optional<std::string>()> installationID) {
    options.httpsDelegate = std::move(httpsDelegate);
    options.cacheDirectoryPath = cacheDirectory.url();
    options.enableCrashHandler = true;
    options.enableUncaughtExceptionReporting = true;
    options.enableSigtermReporting = false;
    options.maxBreadcrumbs = maximumOutgoingBreadcrumbs;
    options.enableNetworkBreadcrumbs = false;
    options.enableAutoBreadcrumbTracking = false;

    // Starts from an empty hook set, so a hook left by an earlier setup cannot run beside the ones
    // assigned below.
    options.hooks = {};
    // The callback is moved into the closure because the hook runs after this function's
    // parameters are gone.
    options.hooks.beforeSend = [installationID = std::move(installationID)](ports::CrashReportEvent event) {
        // The hang and crash rewrites are the ones that use the installation ID, and both turn
        // down an event with a message, so the callback is not run for such an event.
        if (event.message) return rewriteOutgoingEvent(event, std::nullopt);
        // An empty std::function would throw when called, so a missing callback counts as a
        // missing ID and the tag is left out.
        return rewriteOutgoingEvent(event, installationID ? installationID() : std::nullopt);
    };
    options.hooks.beforeBreadcrumb = [](ports::CrashReportBreadcrumb breadcrumb) {
        return revalidateOutgoingBreadcrumb(breadcrumb);
    };
    options.hooks.beforeSendMetric = [](ports::CrashReportMetric metric) {
        return filterOutgoingMetric(metric, currentCrashReportPlatform);
    };
    options.hooks.initialScope = [](ports::CrashReportScope scope) {
        scope.clear();
        return scope;
    };
    options.hooks.beforeSendSpan = [](ports::CrashReportSpan) -> std::optional<ports::CrashReportSpan> {
        return std::nullopt;
    };
    options.hooks.beforeSendLog = [](ports::CrashReportLogEntry) -> std::optional<ports::CrashReportLogEntry> {
        return std::nullopt;
    };
    options.hooks.beforeCaptureScreenshot = [](const ports::CrashReportEvent&) { return false; };
    options.hooks.beforeCaptureViewHierarchy = [](const ports::CrashReportEvent&) { return false; };

    options.enableLogs = false;
    options.sampleRate = 1;
    options.enableAutoSessionTracking = true;
    options.enableCoreDataTracing = false;
    options.enableWatchdogTerminationTracking = false;
    options.attachStacktrace = false;
    options.attachAllThreads = false;
    options.maxAttachmentSize = 0;
    options.sendDefaultPii = false;
    options.enableAutoPerformanceTracing = false;
    options.enablePersistingTracesWhenCrashing = false;
    options.enableNetworkTracking = false;
    options.enableFileIOTracing = false;
    options.enableDataSwizzling = false;
    options.enableFileManagerSwizzling = false;
    options.tracesSampleRate = 0;
    options.tracesSampler = nullptr;
    options.tracePropagationTargets.clear();
    options.enablePropagateTraceparent = false;
    options.enableSwizzling = true;
    options.enableObjectStoreTracing = false;
    options.profilingConfigured = false;
    options.sendClientReports = false;
    // Hangs found by this tracking also go through beforeSend, where isReportableAppHang decides
    // whether they are sent.
    options.enableAppHangTracking = true;
    options.appHangTimeoutInterval = std::chrono::seconds(2);
    options.enableCaptureFailedRequests = false;
    options.failedRequestStatusCodes.clear();
    options.failedRequestTargets.clear();
    options.enableMetricKit = false;
    options.enableMetricKitRawPayload = false;
    options.enableTimeToFullDisplayTracing = false;
    options.swiftAsyncStacktraces = false;
    options.enableSpotlight = false;
    options.enableUnhandledCPPExceptionsV2 = false;
    options.enableSessionReplayInUnreliableEnvironment = false;
    options.enableWatchdogTerminationsV2 = false;
    options.enableMetrics = true;
}

}  // namespace norvalis::app::observability
