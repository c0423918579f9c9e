/*
 * Turns two small recording values into what the runtime writes: the home cache's source as a word
 * or as quoted JSON, and a stream error's recorded status, passed on unchanged.
 */
#include "documents.hpp"

#include "norvalis/support/json.hpp"

namespace norvalis::recording::home_cache {

std::string_view to_word(HomeCacheSource source) noexcept {
    return source == HomeCacheSource::Meetings ? "meetings" : "private-notes";
}

std::string to_json(HomeCacheSource source) { return support::json_quote(to_word(source)); }

}  // namespace norvalis::recording::home_cache

namespace norvalis::recording {

std::optional<std::uint16_t> stream_error_status(const network::record_stream::RecordStreamError& error) noexcept {
    return error.recorded_status();
}

}  // namespace norvalis::recording
