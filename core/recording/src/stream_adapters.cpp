/*
 * Puts a blocking transport call behind each way of opening or ending a session and turns the
 * transport's answers into runtime results. A resume is tried before a start, so a session that
 * can still be ended yields its answer instead of a second stream. What comes out is either a live
 * handle, which the delivery step attaches, or an answer that goes straight to the receipt.
 * Transport errors are wrapped as Stream errors, so callers can still read their kind.
 */
#include "stream_adapters.hpp"

namespace norvalis::recording {

namespace {

using network::record_stream::RecordStreamErrorKind;

constexpr network::record_stream::TimeBudget kFileModeBudget{60, 0};
constexpr network::record_stream::TimeBudget kLiveBudget{10, 0};

}  // namespace

network::record_stream::TimeBudget start_budget(const network::record_stream::StreamStartRecord& start) noexcept {
    return start.file_mode ? kFileModeBudget : kLiveBudget;
}

std::expected<std::optional<ResumeAnswer>, RuntimeError> try_resume_session(const OpenPlan& plan) {
    if (!plan.end_target) return std::nullopt;
    network::record_stream::SessionReference reference = *plan.end_target;
    // The reference takes a raw pointer, so this local copy of the shared pointer keeps the
    // credential source alive for the whole blocking call. The reference itself is a copy because
    // the plan is const and may be used for a second resume.
    const std::shared_ptr<network::record_stream::CredentialSource> credentials = plan.credentials;
    reference.credentials = credentials.get();
    auto ended = plan.transport->end_session(reference);
    if (!ended) return std::unexpected(RuntimeError::stream(ended.error()));
    if (auto* answer = std::get_if<network::record_stream::EndedSession>(&*ended)) {
        return ResumeAnswer{std::move(*answer), plan.identity};
    }
    if (auto* completed = std::get_if<network::record_stream::AlreadyCompleted>(&*ended)) {
        return ResumeAnswer{std::move(*completed), plan.identity};
    }
    return std::nullopt;
}

std::expected<OpenedSession, RuntimeError> open_live_session(
    OpenPlan plan, std::unique_ptr<network::record_stream::SessionCreatedCallback> callback) {
    auto resumed = try_resume_session(plan);
    if (!resumed) return std::unexpected(resumed.error());
    if (*resumed) return OpenedSession(std::move(**resumed));

    // Copied rather than moved out of the plan, and the budget is read before the copy is moved
    // into the call. The plan itself stays whole for the second resume below, which needs its end
    // target, credentials and identity.
    network::record_stream::StreamStartRecord start = plan.start;
    const network::record_stream::TimeBudget budget = start_budget(start);
    auto opened = callback ? plan.transport->stream_session_with_target(std::move(start), *plan.credentials, budget,
                                                                        std::move(callback))
                           : plan.transport->stream_session(std::move(start), *plan.credentials, budget);
    if (opened) {
        return OpenedSession(LiveSession{
            std::make_shared<network::record_stream::RecordStreamSessionHandle>(std::move(*opened)), plan.identity});
    }
    const network::record_stream::RecordStreamError refused = opened.error();
    const bool gone = refused.kind() == RecordStreamErrorKind::SessionClosed ||
                      refused.kind() == RecordStreamErrorKind::NotInProgress;
    if (gone && plan.end_target) {
        auto again = try_resume_session(plan);
        if (!again) return std::unexpected(again.error());
        if (*again) return OpenedSession(std::move(**again));
    }
    return std::unexpected(RuntimeError::stream(refused));
}

std::expected<network::record_stream::AudioStreamEndResponse, network::record_stream::RecordStreamError> finish_session(
    network::record_stream::RecordStreamSessionHandle& handle, std::string_view recording_ended_at) {
    if (auto set = handle.set_recording_end(recording_ended_at); !set) return std::unexpected(set.error());
    return handle.wait_finished();
}

std::expected<FinishedSession, RuntimeError> finish_live_session(LiveSession session,
                                                                 std::string_view recording_ended_at) {
    auto finished = finish_session(*session.handle, recording_ended_at);
    if (!finished) {
        // The handle is shared, so the cancel also reaches the copy a delivery may still hold.
        // That copy is not cleared here; the caller has to drop it.
        session.handle->cancel_session();
        return std::unexpected(RuntimeError::stream(finished.error()));
    }
    return FinishedSession{std::move(*finished), std::move(session)};
}

}  // namespace norvalis::recording
