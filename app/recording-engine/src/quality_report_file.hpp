#pragma once

// The quality report's file beside a recording. Writing it opens, writes,
// fsyncs and renames, so it runs on the blocking pool, never on an actor.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "norvalis/app/recording_engine/recording_quality.hpp"

namespace norvalis::app::recording_engine::capture {

// Where the report of a recording goes: beside the preferred location, else
// the second one, else `fallbackName` in `artifactsDirectory`, as
// "<base without extension>.quality.json".
std::filesystem::path qualityReportLocation(const std::optional<std::string>& preferredLocation,
                                            const std::optional<std::string>& secondLocation,
                                            const std::filesystem::path& artifactsDirectory,
                                            const std::string& fallbackName);

// Writes `report` (JSON, keys sorted, indented by 2) to `location`, owner
// only, through a temporary file renamed over it. Whatever already sits at
// the location must be a regular file: a link or another kind of entry is
// left alone. Answers the reason on failure.
std::expected<void, std::string> writeQualityReportFile(const std::filesystem::path& location,
                                                        const RecordingQualityReport& report);

}  // namespace norvalis::app::recording_engine::capture
