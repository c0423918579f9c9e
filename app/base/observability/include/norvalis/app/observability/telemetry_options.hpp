#pragma once

// The one fixed set of options the crash-reporting client starts with:
// crashes, hangs (the main executor blocked for 2 seconds), the program's own
// events, breadcrumbs and metrics are reported; every collection the client
// could add on its own (network and file instrumentation, tracing,
// profiling, logs, attachments, personal data) is off. Every item the client
// is about to record or send passes a hook first:
//   - events: `rewriteOutgoingEvent`, with the client's installation
//     identifier only for events without a message (crashes and hangs), so a
//     program event can never gain an "installation_id" tag;
//   - breadcrumbs: `revalidateOutgoingBreadcrumb`;
//   - metrics: `filterOutgoingMetric` for this build's platform;
//   - the initial scope is cleared; spans and log entries are dropped; no
//     screenshot or view hierarchy is attached.
// The endpoint, the client's debug output and diagnostic level, the release,
// the distribution and the environment are the caller's to set.
//
// The hooks keep no shared mutable state and may run on any of the client's
// threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/observability/telemetry_requests.hpp"
#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/support/https_session.hpp"

namespace norvalis::app::observability {

// `installationID` answers the client's own identifier when the send hook
// runs (the client is made before its options).
void configureCrashReportOptions(ports::CrashReportOptions& options,
                                 const CrashReportManualCacheDirectory& cacheDirectory,
                                 std::shared_ptr<const support::NorvalisHTTPSDelegate> httpsDelegate,
                                 std::function<std::optional<std::string>()> installationID);

}  // namespace norvalis::app::observability
