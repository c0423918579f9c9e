#pragma once

// Small pieces of the documents the recording runtime writes: the source word
// of the home cache's notes part, and the HTTP status recorded with a failed
// record-stream step (the status part of a delivery failure code, 0 when
// there is none).
//
// The record-stream documents the runtime keeps as text (the end answer as a
// recording's terminal receipt, the head answer in a continuation) are read
// and written with the record-stream contract's own readers and writers
// (norvalis/network/record_stream_documents.hpp); the hosted calendar's
// records with norvalis/network/hosted_calendar.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/network/record_stream_error.hpp"

namespace norvalis::recording::home_cache {

// Where the notes part of the home document comes from.
enum class HomeCacheSource : std::uint8_t { Meetings = 0, PrivateNotes = 1 };

// "meetings" or "private-notes".
std::string_view to_word(HomeCacheSource source) noexcept;
// The word as a JSON text, quotes included.
std::string to_json(HomeCacheSource source);

}  // namespace norvalis::recording::home_cache

namespace norvalis::recording {

// The answer's status for the HTTP rejections that carry one, 403, 404, 410
// or 409 for the kinds that stand for those answers, none for every other
// kind (a timeout, a transport failure, an answer that could not be read).
std::optional<std::uint16_t> stream_error_status(const network::record_stream::RecordStreamError& error) noexcept;

}  // namespace norvalis::recording
