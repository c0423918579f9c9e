/*
 * Establishes a live session against a loopback double and then acts on it from the test's thread
 * while the session delivers in the background. A test takes `settings`, adjusts them, calls
 * `drive`, enqueues chunks, waits until the acknowledged cursors match, and closes with `finish`
 * or `cancel`. Buffer, metrics and record each have their own mutex, and the inbox carries
 * wake-ups and requests. Waits poll, so a test goes on as soon as its condition holds.
 */
#pragma once

// What the live-session tests share: a double, a scripted credential source,
// the settings of a session against them, and the handle's side of the
// session's shared state (enqueue under the buffer mutex, the wake-up signal,
// the finish and cancel requests).

#include <thread>

#include <gtest/gtest.h>

#include "live_session.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "record_stream_peer.hpp"

namespace live_peer {

using namespace rs_peer;
using namespace std::chrono_literals;
namespace contract = norvalis::network::record_audio_streaming_contract;
using Kind = rs::RecordStreamErrorKind;

// The payload is samples * 2 bytes because an s16le sample takes two: the default 100 samples give
// 200 bytes, which the batch-size checks rely on.
inline contract::AudioChunk pcm_chunk(std::uint8_t lane = 1, std::uint64_t samples = 100) {
    return contract::AudioChunk{std::vector<std::uint8_t>(samples * 2, 0x22), samples, 1, lane,
                                static_cast<std::uint8_t>(contract::AudioEncoding::PcmS16le)};
}

// Cursors after `frames` microphone chunks of 100 samples.
inline contract::AudioStreamCursors mic_after(std::uint64_t frames) { return {{frames, frames * 100}, {0, 0}}; }

// The connection ends (TCP FIN) in place of the double's frame after `frames`.
inline hd::WebSocketScript ending_after(std::size_t frames) {
    // Counts the double's own frames, not the session's: with 1 it still sends "accepted" and ends
    // where "durable" was due, with 0 it ends where "accepted" was due.
    hd::WebSocketScript script;
    script.end_after_frames = frames;
    return script;
}

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    // The condition runs again every 5 ms, so it has to be repeatable and must release its locks
    // between runs, or the session could not make progress.
    return norvalis::support::testing::eventually(condition, limit, 5ms);
}

// Declare it before the session it drives: the settings point into it, and locals are destroyed in
// reverse order.
struct LiveFixture {
    hd::HostedServiceDouble service;
    ScriptedCredentials credentials;

    rs::DriveSettings settings(bool file_mode = false) {
        rs::DriveSettings s;
        s.endpoint = service.sessions_endpoint();
        s.environment = trust_double(service);
        // A borrowed pointer, so a test can still script credentials after taking the settings, as
        // long as it does so before `drive`.
        s.credentials = &credentials;
        s.identity = identity();
        // The scripted head answer and the sessions made with `create_session` name this same
        // epoch; change them together.
        s.recording_epoch = "epoch-1";
        s.idempotency_key = "idem-1";
        s.file_mode = file_mode;
        s.limits.request_timeout = 5s;
        // No linger: what one `enqueue` adds leaves at once. A test that wants several calls in
        // one message raises this.
        s.limits.flush_interval = 0ms;
        return s;
    }

    rs::Result<rs::LiveSession> drive(rs::DriveSettings s) {
        // The lambda owns a share of the settings, so they live as long as the task does and not
        // just for this call.
        auto shared = std::make_shared<rs::DriveSettings>(std::move(s));
        return run<rs::LiveSession>([shared] { return rs::drive_session(*shared); });
    }

    static void enqueue(const rs::LiveSession& session, std::size_t count, std::uint8_t lane = 1) {
        {
            // Held over the whole loop, so the chunks of one call become visible together and can
            // leave as one batch.
            std::lock_guard lock(session.state->buffer_mutex);
            for (std::size_t i = 0; i < count; ++i) {
                // A fatal assertion returns from the enclosing function only, which is why
                // `enqueue` returns void.
                ASSERT_EQ(session.state->buffer->enqueue_frame(pcm_chunk(lane)), rs::EnqueueAnswer::Accepted);
            }
        }
        // After the lock is released, so that the woken side does not run straight into a held
        // mutex.
        session.state->inbox.wake();
    }

    static contract::AudioStreamCursors acknowledged(const rs::LiveSession& session) {
        std::lock_guard lock(session.state->buffer_mutex);
        return session.state->buffer->window().acknowledged();
    }

    static bool durable(const rs::LiveSession& session, const contract::AudioStreamCursors& cursors) {
        // Equality, not "at least": pass the total since the session began. After 2 chunks and
        // then 1 more, wait for `mic_after(3)`.
        return eventually([&] { return acknowledged(session) == cursors; });
    }
    ::testing::AssertionResult delivered(const rs::LiveSession& session,
                                         const contract::AudioStreamCursors& cursors) const {
        // The trace is built on failure only, and travels in the result so that ASSERT_TRUE prints
        // it.
        if (durable(session, cursors)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << trace(session);
    }

    // Hands the session the sending half of a one-shot and blocks on the other. `Kind::Internal`
    // can come from here as well as from the session: the inbox took no request, or no answer came
    // within `limit`.
    static rs::FinishOutcome finish(const rs::LiveSession& session, std::chrono::seconds limit = 30s) {
        auto [sender, receiver] = norvalis::support::make_oneshot<rs::FinishOutcome>();
        rs::SessionRequest request{
            rs::SessionRequest::Kind::Finish,
            std::make_shared<norvalis::support::OneShotSender<rs::FinishOutcome>>(std::move(sender))};
        if (!session.state->inbox.send(std::move(request))) {
            return std::unexpected(rs::RecordStreamError::of(Kind::Internal));
        }
        auto received = receiver.receive_for(limit);
        if (!received) return std::unexpected(rs::RecordStreamError::of(Kind::Internal));
        return std::move(*received);
    }

    // What the handle's cancel does to the shared state.
    static void cancel(const rs::LiveSession& session) {
        // The flag goes first, so whoever the later steps wake already finds it set; the release
        // store makes earlier writes visible to an acquiring reader.
        session.state->cancelled.store(true, std::memory_order_release);
        {
            std::lock_guard lock(session.state->buffer_mutex);
            session.state->buffer->cancel();
        }
        session.state->token.cancel();
        // No sender: nobody waits for an answer to a cancel.
        session.state->inbox.send(rs::SessionRequest{rs::SessionRequest::Kind::Cancel, nullptr});
    }

    // The failure the delivery task ended with.
    static std::optional<rs::RecordStreamError> terminal_failure(const rs::LiveSession& session,
                                                                 std::chrono::milliseconds limit = 20s) {
        std::optional<rs::RecordStreamError> failure;
        // The return value is not needed: an empty `failure` already says that none appeared
        // within the limit.
        eventually(
            [&] {
                std::lock_guard lock(session.state->buffer_mutex);
                failure = session.state->buffer->terminal_failure();
                return failure.has_value();
            },
            limit);
        return failure;
    }

    static rs::ConnectionMetrics metrics(const rs::LiveSession& session) {
        std::lock_guard lock(session.state->metrics_mutex);
        return session.state->metrics;
    }

    static rs::ConnectionRecord record(const rs::LiveSession& session) {
        std::lock_guard lock(session.state->record_mutex);
        return session.state->record;
    }

    // What the double saw and the session recorded, for a failed expectation's message.
    std::string trace(const rs::LiveSession& session) const {
        std::string out = "\n";
        for (const auto& r : service.requests()) out += r.request_line + " -> " + std::to_string(r.status) + "\n";
        // Binary messages show their size only and text is cut to 160 characters, which keeps PCM
        // out of the test output.
        for (const auto& m : service.messages()) {
            out += std::string(m.direction == hd::Direction::Sent ? "sent " : "received ") +
                   std::to_string(static_cast<int>(m.kind)) + " " + std::to_string(m.data.size()) + " bytes " +
                   (m.kind == hd::MessageKind::Text ? m.data.substr(0, 160) : std::string()) + "\n";
        }
        const auto m = metrics(session);
        const auto r = record(session);
        out += "failure " + m.failure_class + " at " + m.failure_stage + "; cause " + r.close_cause + ", initiator " +
               r.close_initiator + "\n";
        // A zero limit, since the trace reports a failure that is already there and should not
        // wait for one.
        if (auto failure = terminal_failure(session, 0ms)) out += "terminal " + std::to_string(failure->code()) + "\n";
        return out;
    }

    std::vector<hd::LoggedMessage> messages(hd::Direction direction, hd::MessageKind kind) const {
        std::vector<hd::LoggedMessage> out;
        // Log order is kept, so index 0 is the oldest match; tests read index 1 of the received
        // batches as the resend.
        for (auto& m : service.messages()) {
            if (m.direction == direction && m.kind == kind) out.push_back(std::move(m));
        }
        return out;
    }
};

}  // namespace live_peer
