#pragma once

// The replay bundle's writer over raw texts. MeetingUploadRecordingMetadata
// only ever passes normalized times, which keep the bundle far below its
// size bound; tests reach the bound through this writer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/recording_contract/meeting_upload.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_contract::replay_bundle {

std::expected<std::string, support::NorvalisError> encode(meeting_upload_calendar_snapshot::RecordSource source,
                                                          std::string_view startedAt,
                                                          std::optional<std::string_view> endedAt);

}  // namespace norvalis::app::recording_contract::replay_bundle
