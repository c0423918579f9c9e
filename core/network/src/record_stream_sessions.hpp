#pragma once

// The inspection and end operations with the environment lookup that chooses
// the trust bundle given explicitly (the public entries use the process's
// environment), and the derivation of the end document from a head.

#include "norvalis/network/record_stream_sessions.hpp"
#include "record_stream_http.hpp"
#include "tls_config.hpp"

namespace norvalis::network::record_stream {

using record_audio_streaming_contract::AudioStreamEndRequest;

Result<AudioStreamHeadResponse> inspect_session(const SessionReference& reference, InspectMode mode,
                                                std::chrono::nanoseconds limit,
                                                const network::EnvironmentLookup& lookup);

Result<EndOutcome> end_session(const SessionReference& reference, std::chrono::nanoseconds limit,
                               const network::EnvironmentLookup& lookup);

// The end document for a head (ProtocolViolation when the head cannot be ended
// with the expected cursors).
Result<AudioStreamEndRequest> end_document_from_head(const AudioStreamHeadResponse& head,
                                                     const SessionReference& reference);

}  // namespace norvalis::network::record_stream
