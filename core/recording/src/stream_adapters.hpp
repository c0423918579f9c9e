#pragma once

// The three ways the runtime opens or ends a record-stream session, over the
// transport and the live session handle:
//
//   try_resume_session  a plan without an end target is not resumable at
//       once (nothing is sent); otherwise the transport's end_session with
//       the end target: ended or already completed is an answer, nothing to
//       end is not resumable, an error is a Stream failure.
//   open_live_session   resumes first; only when that is not resumable does
//       it start a session (with the session-created callback when one is
//       given). A start refused as session closed (kind 4) or as a completed
//       stream (kind 15) tries the resume once more, and only when the plan
//       has an end target: its answer or its failure wins, and when it is
//       again not resumable the start's refusal is the result.
//   finish_live_session ends a live session at the recording's end time:
//       the end time is set first (a second, different one is refused at
//       once, without waiting), then the session's answer is awaited. A
//       failure drops (cancels) the live session.
//
// Time budgets: a start planned after capture stopped (file mode) may take
// 60 s, one planned while capturing 10 s; every other transport call 10 s.
// The adapters retry nothing else. Calls block the calling stream thread;
// no runtime lock may be held across them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "norvalis/network/record_stream_transport.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

// What receipt reconciliation hands the stream step to open a session with.
struct OpenPlan {
    network::record_stream::StreamStartRecord start;  // `file_mode`: planned after capture stopped
    // Present only once capture stopped and the stream has a session, a
    // meeting and an end time; its `credentials` are filled in per call.
    std::optional<network::record_stream::SessionReference> end_target;
    HostedIdentity identity;
    std::string recording_id;
    std::shared_ptr<network::record_stream::CredentialSource> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
};

// The service's answer to a resume, with the plan's identity.
struct ResumeAnswer {
    std::variant<network::record_stream::EndedSession, network::record_stream::AlreadyCompleted> outcome;
    HostedIdentity identity;
};

struct LiveSession {
    std::shared_ptr<network::record_stream::RecordStreamSessionHandle> handle;
    HostedIdentity identity;
};

// The budget a plan's start is given.
network::record_stream::TimeBudget start_budget(const network::record_stream::StreamStartRecord& start) noexcept;

// None: not resumable.
std::expected<std::optional<ResumeAnswer>, RuntimeError> try_resume_session(const OpenPlan& plan);

using OpenedSession = std::variant<LiveSession, ResumeAnswer>;
std::expected<OpenedSession, RuntimeError> open_live_session(
    OpenPlan plan, std::unique_ptr<network::record_stream::SessionCreatedCallback> callback = nullptr);

// The client's end of a session: the end time, then the answer.
std::expected<network::record_stream::AudioStreamEndResponse, network::record_stream::RecordStreamError> finish_session(
    network::record_stream::RecordStreamSessionHandle& handle, std::string_view recording_ended_at);

struct FinishedSession {
    network::record_stream::AudioStreamEndResponse answer;
    LiveSession session;
};
// `session` is consumed; on failure it is cancelled and dropped.
std::expected<FinishedSession, RuntimeError> finish_live_session(LiveSession session,
                                                                 std::string_view recording_ended_at);

}  // namespace norvalis::recording
