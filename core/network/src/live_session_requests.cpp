/*
 * Sends the requests a live session makes beside its audio delivery: reading its results document
 * and asking for end detection. Both take their request settings from session_requests, go out
 * through send_loop and leave a status other than 200 to refused_status. The results read is a
 * single request, while end detection runs up to two attempts in a race against a timer, on a
 * strand. The context is borrowed throughout, so it must outlive the awaited call.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "live_session.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::network::record_stream {

namespace asio = network::asio;
namespace contract = record_audio_streaming_contract;
using Kind = RecordStreamErrorKind;

namespace {

// Expects the caller to have dealt with 200 already. A 503 without a retry hint gives
// retryable(503, 0), and a 404 gives http_status(404).
RecordStreamError refused_status(const ServiceAnswer& answer) {
    if (answer.status == 429 || (answer.status >= 500 && answer.status <= 599)) {
        return RecordStreamError::retryable(answer.status, answer.retry_after_seconds.value_or(0));
    }
    return RecordStreamError::http_status(answer.status);
}

awaitable<void> limit_timer(std::chrono::nanoseconds limit) {
    // Without this, losing the race would make the next co_await throw; now the branch just
    // returns.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    boost::system::error_code ignored;
    // An elapsed wait and a cancelled one look alike here, so the caller must tell them apart by
    // which branch won.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

using Detection = contract::UserStreamEndDetectionResponseV2;

// The loop needs no bound in its header, because only a 401 on the first attempt continues. A 401
// followed by a 401 ends as http_status(401).
awaitable<Result<Detection>> detection_attempts(const SessionContext& context, const CancellationToken& token,
                                                const std::string& body, std::int64_t deadline_ms,
                                                const AbortHook* abort) {
    const SessionRequestContext requests = session_requests(context, token);
    for (int attempt = 1;; ++attempt) {
        // Both tests are needed: the pointer may be null, and calling an empty std::function
        // throws.
        if (abort && *abort) {
            if (auto go_on = (*abort)(); !go_on) co_return std::unexpected(go_on.error());
        }
        // Both attempts share one absolute deadline, so the second gets only the time left. The
        // 401 retry is off here because this loop repeats the request itself, which lets the abort
        // hook run in between.
        const SendArguments arguments{.overall_deadline_ms = deadline_ms,
                                      .method = "POST",
                                      .url = *context.end_detection_url,
                                      .body = body,
                                      .content_type = "application/json",
                                      .body_limit = context.limits.max_acknowledgement_bytes,
                                      .force_fresh_first = attempt > 1,
                                      .retry_once_on_401 = false};
        auto answer = co_await send_loop(requests, arguments);
        if (!answer) co_return std::unexpected(answer.error());
        if (answer->status == 401 && attempt == 1) continue;
        if (answer->status != 200) co_return std::unexpected(refused_status(*answer));
        auto detection = contract::read_document<Detection>(answer->body);
        if (!detection) co_return std::unexpected(error_of(Kind::InvalidResponse));
        co_return std::move(*detection);
    }
}

awaitable<Result<Detection>> detection_within(const SessionContext& context, const CancellationToken& token,
                                              const std::string& body, std::chrono::nanoseconds limit,
                                              const AbortHook* abort) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const std::int64_t deadline_ms = support::system_clock().wall_ms() + limit_ms;
    // A Result holding an error still counts as a finished branch and wins the race. The operator
    // cancels the loser and waits for it to end, so the borrowed body is not used afterwards.
    auto outcome = co_await (detection_attempts(context, token, body, deadline_ms, abort) || limit_timer(limit));
    if (outcome.index() == 1) co_return std::unexpected(error_of(Kind::Timeout));
    co_return std::move(std::get<0>(outcome));
}

}  // namespace

// Credentials and client are handed over as raw pointers into the context, so the result must not
// outlive it.
SessionRequestContext session_requests(const SessionContext& context, const CancellationToken& token) {
    SessionRequestContext requests;
    requests.credentials = context.credential.get();
    requests.client = &context.client;
    requests.key = context.key;
    requests.token = token;
    requests.request_timeout = context.limits.request_timeout;
    requests.file_mode = context.file_mode;
    return requests;
}

awaitable<Result<void>> check_results(const SessionContext& context, const CancellationToken& token) {
    const SessionRequestContext requests = session_requests(context, token);
    const SendArguments arguments{.overall_deadline_ms = std::nullopt,
                                  .method = "GET",
                                  .url = context.urls.results,
                                  .body = std::nullopt,
                                  .content_type = std::nullopt,
                                  .body_limit = context.limits.max_acknowledgement_bytes,
                                  .force_fresh_first = false,
                                  .retry_once_on_401 = false};
    auto answer = co_await send_loop(requests, arguments);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status != 200) co_return std::unexpected(refused_status(*answer));
    // These arguments make malformed JSON come back as a discarded value instead of an exception.
    const auto value = nlohmann::json::parse(answer->body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) co_return std::unexpected(error_of(Kind::InvalidResponse));
    const auto meeting = value.find("meetingId");
    // The type is tested before get, which would throw for a value that is not a string.
    if (meeting == value.end() || !meeting->is_string() || meeting->get<std::string>() != context.meeting_id) {
        co_return std::unexpected(error_of(Kind::ProtocolViolation));
    }
    const auto feeds = value.find("feeds");
    if (feeds == value.end() || !feeds->is_array()) co_return std::unexpected(error_of(Kind::InvalidResponse));
    co_return Result<void>{};
}

awaitable<Result<Detection>> run_end_detection_request(const SessionContext& context, const CancellationToken& token,
                                                       std::chrono::nanoseconds limit, const AbortHook* abort) {
    // detection_attempts dereferences this URL unchecked, so this test must stay ahead of it.
    if (!context.end_detection_url) co_return std::unexpected(RecordStreamError::invalid_request("end_detection"));
    auto body = contract::document_text(contract::AudioStreamEndDetectionRequest{context.recording_epoch});
    if (!body) co_return std::unexpected(error_of(Kind::Internal));
    // The race runs on a strand of its own: its branches must not run on two
    // worker threads at once.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    // The body is passed by reference and lives in this coroutine's frame, which the co_await
    // keeps alive until the race is over.
    co_return co_await asio::co_spawn(strand, detection_within(context, token, *body, limit, abort),
                                      asio::use_awaitable);
}

}  // namespace norvalis::network::record_stream
