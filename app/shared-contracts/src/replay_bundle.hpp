#pragma once

// The replay bundle's writer over raw texts. MeetingUploadRecordingMetadata
// only ever passes normalized times, which keep the bundle far below its
// size bound; tests reach the bound through this writer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/shared_contracts/meeting_upload.hpp"

namespace norvalis::app::replay_bundle {

std::expected<std::string, NorvalisError> encode(MeetingUploadCalendarSnapshot::RecordSource source,
                                                 std::string_view startedAt,
                                                 std::optional<std::string_view> endedAt);

}  // namespace norvalis::app::replay_bundle
