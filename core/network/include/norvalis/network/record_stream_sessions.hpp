#pragma once

// Looking at and closing a record-stream session that already exists on the
// hosted service, outside a live session: after a restart, during
// finalisation and in the runtime's retry passes. Both operations are
// synchronous: they run their network work on the background runtime and
// block the calling thread (never a runtime thread) for at most the given
// time limit, after which the work is aborted and the caller gets Timeout.
//
// Entry checks, in order, before anything reaches the runtime:
//   - a zero time limit, a session id that is not "rsess:" + 32 letters,
//     digits, "-" or "_", or a meeting id that is not a safe identifier:
//     InvalidRequest "recovery_identity";
//   - a recording epoch outside its rule: InvalidRequest "recording_epoch";
//   - the endpoint must parse as an http or https URL without user
//     information, query or fragment, and "http" is taken only for a
//     loopback host ("localhost", 127.0.0.0/8, ::1), so that the bearer
//     never travels unencrypted: otherwise InvalidRequest "endpoint".
//
// inspect_session reads the session's stream head in one of four modes
//   0 stored-file head, processing verified; when processing is "complete"
//     the head's end target must match the session, the expected cursors and
//     the head's next segment index;
//   1 stored-file head, processing verified;
//   2 live stream head;
//   3 stored-file head with "verify_processing=false";
// and gives it when the session is "ending" or "completed" with the expected
// cursors (ProtocolViolation otherwise). The stored-file heads must admit
// HTTP replay (InvalidResponse otherwise).
//
// end_session reads the stored-file head and either ends the session (posts
// the end document derived from the head and checks the answer), reports it
// already completed (with the head's end target), or reports that there is
// nothing to end (no end request sent). A "ready" session is only ended when
// the upload gate is closed and the caller's overall deadline lies ahead:
// otherwise its audio may still be delivered.
//
// Every request goes through one loop: it waits out the server's back-off
// for the account scope and URL, checks the credential against the expected
// identity, and retries once with a fresh credential after a 401.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/network/record_stream_credentials.hpp"
#include "norvalis/network/record_stream_documents.hpp"
#include "norvalis/network/record_stream_error.hpp"

namespace norvalis::network::record_stream {

using record_audio_streaming_contract::AudioStreamCursors;
using record_audio_streaming_contract::AudioStreamEndResponse;
using record_audio_streaming_contract::AudioStreamEndTarget;
using record_audio_streaming_contract::AudioStreamHeadResponse;

inline constexpr std::string_view kSessionsPath = "/backend-api/record/stream/v2/sessions";

// The maker's hosted origin, fixed at build time, and its sessions endpoint.
std::string_view hosted_origin() noexcept;
std::string hosted_sessions_endpoint();

struct SessionReference {
    std::string endpoint;  // the sessions endpoint text
    std::string session_id;
    std::string meeting_id;
    std::string recording_epoch;
    AudioStreamCursors expected_cursors;
    std::optional<std::string> recording_ended_at;  // the end document's "recording_ended_at" (ending only)
    CredentialSource* credentials = nullptr;        // must outlive the call
    ExpectedIdentity identity;
    // Wall-clock milliseconds since 1970 after which the session may no longer be closed early.
    std::optional<std::int64_t> overall_deadline_ms;
};

enum class InspectMode : std::uint8_t { VerifiedComplete = 0, Verified = 1, Live = 2, Unverified = 3 };

struct EndedSession {
    AudioStreamEndResponse answer;
};
struct AlreadyCompleted {
    AudioStreamEndTarget end_target;
};
struct NothingToEnd {};
using EndOutcome = std::variant<EndedSession, AlreadyCompleted, NothingToEnd>;

std::expected<AudioStreamHeadResponse, RecordStreamError> inspect_session(const SessionReference& reference,
                                                                          InspectMode mode,
                                                                          std::chrono::nanoseconds limit);

std::expected<EndOutcome, RecordStreamError> end_session(const SessionReference& reference,
                                                         std::chrono::nanoseconds limit);

}  // namespace norvalis::network::record_stream
