#pragma once

// Starting a record-stream session: the start values a live session is given
// and their checks, the transport limits, the start exchange (the POST to the
// sessions endpoint with its retries) and the check of its 201 answer.
//
// The start exchange sends at most three POSTs: the first; at most one more
// after a fresh credential, either for a 401 or for a failed authorisation
// check, never both; and at most one with the reduced start document (the
// sent document without "client_info") after a 422 "stream_request_invalid".
// Before every POST it waits out the back-off of the account scope and the
// sessions endpoint, and checks the credential against the expected identity;
// a forced fresh credential must be valid for at least 30 more seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "record_stream_http.hpp"

namespace norvalis::network::record_stream {

using record_audio_streaming_contract::AudioStreamCalendarOccurrenceReference;

// The eight limits a transport gives a live session, and the fixed decoded-batch limit.
struct TransportLimits {
    std::uint64_t max_acknowledgement_bytes = 65'536;
    std::uint64_t max_message_bytes = 2 * 1024 * 1024;  // carried, never used
    std::uint64_t max_buffered_bytes = 16 * 1024 * 1024;
    std::uint64_t max_buffered_frames = 4'096;
    std::uint64_t max_batch_bytes = 4 * 1024 * 1024;
    std::uint64_t max_batch_frames = 512;
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds flush_interval = std::chrono::seconds(1);
    std::uint64_t max_decoded_batch_bytes = 8 * 1024 * 1024;
};

inline constexpr std::uint64_t kMinBatchBytes = 262'252;  // one largest frame: 262,144 + 108
inline constexpr std::uint64_t kMaxBatchBytes = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxBatchFrames = 1'024;

Result<TransportLimits> normalise_limits(TransportLimits limits);

struct StartValues {
    std::uint8_t delivery_route = 0;  // must be set
    std::string idempotency_key;
    std::string recording_epoch;
    std::optional<std::string> continuation_of_session_id;
    std::optional<std::string> existing_session_id;
    std::optional<std::string> existing_meeting_id;
    std::optional<std::string> authorization_text;  // trimmed; empty counts as absent
    std::string account_scope;
    std::optional<std::string> title;  // trimmed; empty counts as absent
    std::optional<AudioStreamCalendarOccurrenceReference> calendar_occurrence;
};

struct ValidatedStart {
    StartValues values;
    TransportLimits limits;
};

// The checks in order; the first failure is InvalidRequest with its field text.
Result<ValidatedStart> validate_start_values(StartValues values, TransportLimits limits);

// The 201 answer's check: ProtocolViolation unless it fits the request.
Result<void> check_start_answer(const AudioStreamStartResponse& answer, std::string_view recording_epoch);

// The sent start document without "client_info": none when the document does
// not read back or has none; Internal when it cannot be written again.
Result<std::optional<std::string>> reduced_start_document(std::string_view document);

struct StartSettings {
    WebUrl endpoint;  // the sessions endpoint
    const network::HttpClient* client = nullptr;
    CredentialSource* credentials = nullptr;
    ExpectedIdentity identity;
    bool http_replay = false;  // the request asks for HTTP replay (also when the document says so)
    CancellationToken token;
    std::uint64_t body_limit = 65'536;
};

// The start exchange: the 201 answer or the failure. `used`, when given,
// receives the credential snapshot the answered POST carried.
awaitable<Result<ServiceAnswer>> classify_start_response(const StartSettings& settings, const std::string& document,
                                                         const std::string& idempotency_key,
                                                         CredentialSnapshot* used = nullptr);

}  // namespace norvalis::network::record_stream
