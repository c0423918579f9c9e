#pragma once

// The JSON form of the client's objects inside an envelope (the format is
// written down in docs/crash-report-envelope.md). Members without a value
// are left out; times are RFC 3339 texts to the millisecond (finer parts of a
// time are dropped); metric values carry their kind.

#include <string>

#include "norvalis/app/ports/crash_report_client.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::linux_crash_report::crash_report {

// The objects are the ports module's, their JSON form is this client's alone:
// the coding is named functions, called explicitly (the read ones have the
// shape a RecordReader takes).
app::support::OrderedJSON encodeEvent(const ports::CrashReportEvent& event);
app::support::OrderedJSON encodeMetric(const ports::CrashReportMetric& metric);

app::support::Decoded<ports::CrashReportEvent> readEvent(const app::support::JSON& value,
                                                         const app::support::CodingPath& path);
app::support::Decoded<ports::CrashReportMetric> readMetric(const app::support::JSON& value,
                                                           const app::support::CodingPath& path);

// A release-health session update.
struct SessionUpdate {
    std::string sessionId;  // a UUID in lower case
    bool init = false;
    ports::CrashReportSessionStatus status = ports::CrashReportSessionStatus::ok;
    ports::CrashReportTime started;
    ports::CrashReportTime timestamp;
    std::optional<std::string> releaseName;
    std::optional<std::string> environment;
};

app::support::OrderedJSON encodeSession(const SessionUpdate& session);

// The scope as the fatal record keeps it: tags, user and breadcrumbs.
app::support::OrderedJSON encodeScopeSnapshot(const ports::CrashReportScope& scope);
ports::CrashReportScope decodeScopeSnapshot(std::string_view text);

std::string formatTime(ports::CrashReportTime time);
// Floors a time to the millisecond, as it is written.
ports::CrashReportTime toMillisecond(ports::CrashReportTime time);

}  // namespace norvalis::app::linux_crash_report::crash_report
