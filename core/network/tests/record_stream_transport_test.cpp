// The transport and the session handle, against the hosted-service double
// over TLS on loopback, and the small operations beside them.

#include "norvalis/network/record_stream_transport.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live_session_peer.hpp"
#include "record_stream_transport_impl.hpp"

namespace {

using namespace live_peer;
using norvalis::support::ManualClock;
using Answer = rs::EnqueueAnswer;

// A budget is whole seconds plus nanoseconds, so this is 10,000 ms with nothing left over. The
// tests that expect a normal start use it.
constexpr rs::TimeBudget kTenSeconds{10, 0};

// Each test builds its own fixture, so the double's sessions, requests and messages start out
// empty and can be counted exactly.
struct TransportFixture {
    hd::HostedServiceDouble service;
    ScriptedCredentials credentials;
    // The initializer reads `service`, so the double has to be declared above it. Members are
    // destroyed in reverse order, which also means the transport goes before the credentials and
    // the double it talks to.
    rs::RecordStreamTransport transport{trust_double(service)};

    // Gives a start record the transport accepts as it stands. Tests that want a refusal change a
    // single field of it, so the error can be traced to that field.
    rs::StreamStartRecord record(bool file_mode = false) const {
        rs::StreamStartRecord r;
        r.endpoint = service.sessions_endpoint();
        r.idempotency_key = "idem-1";
        r.recording_epoch = "epoch-1";
        r.recording_started_at = "2026-12-14T08:00:00.000Z";
        r.identity = identity();
        r.file_mode = file_mode;
        return r;
    }

    // Opens a session or throws. gtest's ASSERT macros need a function returning void, so an
    // exception is what stops the test here, with the error code in its text.
    rs::RecordStreamSessionHandle open(bool file_mode = false) {
        auto handle = transport.stream_session(record(file_mode), credentials, kTenSeconds);
        if (!handle) throw std::runtime_error("no session: " + std::to_string(handle.error().code()));
        // `*handle` is an lvalue, so without the move the return would ask for a copy of the
        // handle.
        return std::move(*handle);
    }

    // Describes a session by its identifiers alone, so it can be ended or inspected without a
    // handle. The id must be one the double knows, because the lookup is dereferenced unchecked.
    rs::SessionReference reference(const std::string& session_id) {
        const auto session = service.session(session_id);
        rs::SessionReference r;
        r.endpoint = service.sessions_endpoint();
        r.session_id = session_id;
        r.meeting_id = session->meeting_id;
        r.recording_epoch = "epoch-1";
        r.recording_ended_at = "2026-12-14T08:00:00.000Z";
        // Only a pointer to the fixture's credentials is stored, so a reference must not be used
        // after its fixture is gone.
        r.credentials = &credentials;
        r.identity = identity();
        return r;
    }
};

// What the callback saw. Shared with the transport's copy, because a live
// session may release its callback on the network thread after the test ended.
struct CallbackSeen {
    // Guards both fields below; the test thread takes it too before it reads them.
    std::mutex mutex;
    std::string ids;
    // Set by the callback's destructor, which lets a test see that the transport has let go of the
    // callback.
    bool destroyed = false;
};

// Writes what it is told into the shared record instead of keeping it, since the transport owns
// the callback and may destroy it before the test looks.
class RecordingCallback final : public rs::SessionCreatedCallback {
public:
    explicit RecordingCallback(std::shared_ptr<CallbackSeen> seen) : seen_(std::move(seen)) {}
    // The body runs before `seen_` is released, so the mutex and the flag still exist here even if
    // this callback holds the last reference.
    ~RecordingCallback() override {
        std::lock_guard lock(seen_->mutex);
        seen_->destroyed = true;
    }
    // The views are copied into one string, "session meeting" with a single space, so nothing
    // depends on the caller's storage after the return. A further call would replace the text.
    rs::Result<void> session_created(std::string_view session_id, std::string_view meeting_id) override {
        std::lock_guard lock(seen_->mutex);
        seen_->ids = std::string(session_id) + " " + std::string(meeting_id);
        return {};
    }

private:
    std::shared_ptr<CallbackSeen> seen_;
};

// ---------------------------------------------------------------------------
// Transport

TEST(Transport, ZeroBudgetFailsBeforeAnythingElseAndDropsTheCallback) {
    TransportFixture f;
    auto broken = f.record();
    broken.recording_epoch = "..";  // would fail its own check second
    const auto seen = std::make_shared<CallbackSeen>();
    // The callback is handed over as a temporary. The flag is checked below without waiting, so a
    // refused start must have destroyed it by the time the call is over, not at some later point
    // on another thread.
    auto handle = f.transport.stream_session_with_target(broken, f.credentials, {0, 0},
                                                         std::make_unique<RecordingCallback>(seen));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), rs::RecordStreamError::invalid_request("overall_timeout"));
    EXPECT_EQ(handle.error().field(), "overall_timeout");
    {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->destroyed);
        EXPECT_TRUE(seen->ids.empty());
    }
    EXPECT_TRUE(f.credentials.forced().empty());

    // The overload without a callback has to refuse in the same way. No request and no connection
    // in the double's log shows that both refusals came before a socket was opened.
    auto plain = f.transport.stream_session(f.record(), f.credentials, {0, 0});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().field(), "overall_timeout");
    EXPECT_TRUE(f.service.requests().empty());
    EXPECT_TRUE(f.service.connections().empty());
}

// One nanosecond is far less than a loopback round trip, so the start succeeds only if the budget
// does not limit establishment. Zero is the value that is refused.
TEST(Transport, ATinyBudgetOpensASessionAndTellsTheCallback) {
    TransportFixture f;
    const auto seen = std::make_shared<CallbackSeen>();
    auto handle = f.transport.stream_session_with_target(f.record(), f.credentials, {0, 1},
                                                         std::make_unique<RecordingCallback>(seen));
    ASSERT_TRUE(handle) << handle.error().code();
    const auto sessions = f.service.session_ids();
    // Asserted rather than expected, because `sessions[0]` is read right after it.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(handle->session_id(), sessions[0]);
    EXPECT_EQ(handle->meeting_id(), f.service.session(sessions[0])->meeting_id);
    {
        // No waiting here: the callback must have run before the start returned, and with the same
        // two ids the handle reports.
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->ids, handle->session_id() + " " + handle->meeting_id());
    }
    EXPECT_EQ(handle->encoding(), 2);  // the double names "opus" first
    // Nothing has been enqueued, so both tracks stand at zero frames and zero samples.
    EXPECT_EQ(handle->session_cursors(), (contract::AudioStreamCursors{}));
    EXPECT_FALSE(handle->session_status());
}

// Each case spoils one value of a good record. One fixture serves the whole loop because none of
// the starts may reach the service, and the empty request log at the end proves that for all of
// them together.
TEST(Transport, StartValuesAreCheckedBeforeAnythingIsSent) {
    TransportFixture f;
    struct Case {
        const char* name;
        std::function<void(rs::StreamStartRecord&)> change;
        const char* field;
    };
    // The reported name is not always the member that was changed: a lone `existing_meeting_id` is
    // reported as the pair `existing_session`, and a bad `account_scope` as `authorization_scope`.
    const std::vector<Case> cases = {
        {"route", [](auto& r) { r.delivery_route = 0; }, "delivery_route"},
        {"epoch", [](auto& r) { r.recording_epoch = "."; }, "recording_epoch"},
        {"half an existing session", [](auto& r) { r.existing_meeting_id = "mtg"; }, "existing_session"},
        {"scope", [](auto& r) { r.identity.account_scope = "v1:x"; }, "authorization_scope"},
        {"title", [](auto& r) { r.title = std::string(513, 't'); }, "title"},
    };
    for (const auto& c : cases) {
        auto r = f.record();
        c.change(r);
        auto handle = f.transport.stream_session(r, f.credentials, kTenSeconds);
        ASSERT_FALSE(handle) << c.name;
        EXPECT_EQ(handle.error().field(), c.field) << c.name;
    }
    EXPECT_TRUE(f.service.requests().empty());
}

TEST(Transport, StartDocumentCarriesTheRecordsContext) {
    TransportFixture f;
    // The spaces around the title must be gone from the document that is sent: "  Weekly sync  "
    // arrives as "Weekly sync".
    auto r = rs::with_title(f.record(), "  Weekly sync  ");
    r = rs::with_calendar_occurrence(std::move(r), contract::AudioStreamCalendarOccurrenceReference{"evt-1", "2026"});
    r.record_source = "calendar";
    auto handle = f.transport.stream_session(std::move(r), f.credentials, kTenSeconds);
    ASSERT_TRUE(handle);
    const auto starts = f.service.requests(hd::Route::StartSession);
    // One start and no more, which also makes `starts[0]` valid for the parse below.
    ASSERT_EQ(starts.size(), 1u);
    const auto body = nlohmann::json::parse(starts[0].body);
    EXPECT_EQ(body["context"]["title"], "Weekly sync");
    EXPECT_EQ(body["context"]["record_source"], "calendar");
    EXPECT_EQ(body["context"]["calendar_occurrence"]["event_id"], "evt-1");
}

TEST(Transport, EstablishmentLimitsByMode) {
    // File mode waits for the upload's negotiation far longer than a live start.
    EXPECT_EQ(rs::RecordStreamTransport::establishment_limit(true), 60s);
    EXPECT_EQ(rs::RecordStreamTransport::establishment_limit(false), 10s);
}

TEST(Transport, ALiveStartNeverAnsweredTimesOutAfterTenSecondsAndClosesItsConnection) {
    TransportFixture f;
    hd::HttpScript withheld;
    // The request gets no answer at all, so only the client's own limit can end the call.
    withheld.withhold = true;
    f.service.script(hd::Route::StartSession, 1, withheld);
    const auto began = std::chrono::steady_clock::now();
    // A large budget changes nothing: the live limit holds.
    auto handle = f.transport.stream_session(f.record(), f.credentials, {3600, 0});
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind(), Kind::Timeout);
    // The lower bound shows that the start was given its full ten seconds. The upper one leaves
    // four seconds for a slow machine and is still far below the 3600-second budget.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 14s);
    EXPECT_TRUE(eventually(
        [&] {
            // The double notices the close on its own time, hence the polling. Exactly one
            // connection also means the client did not try again on a new one.
            const auto connections = f.service.connections();
            return connections.size() == 1 && connections[0].ended_at.has_value();
        },
        5s));
}

TEST(Transport, EndAndInspectionSlotsReachTheService) {
    TransportFixture f;
    // The session is created in the double directly, so the transport has never seen it and must
    // work from the reference alone.
    const auto sid = f.service.create_session("epoch-1");
    f.service.update_session(sid, [](hd::Session& s) {
        s.ingress_status = "completed";
        s.replay_admitted = true;
        s.processing_status = "processing";
    });
    const auto reference = f.reference(sid);
    // Three of the modes share the file route and differ in the query: `Unverified` alone adds
    // `verify_processing=false`. `Live` goes to the other head route.
    struct Case {
        rs::InspectMode mode;
        hd::Route route;
        bool unverified;
    };
    const std::vector<Case> cases = {
        {rs::InspectMode::Unverified, hd::Route::FileHead, true},
        {rs::InspectMode::VerifiedComplete, hd::Route::FileHead, false},
        {rs::InspectMode::Verified, hd::Route::FileHead, false},
        {rs::InspectMode::Live, hd::Route::Head, false},
    };
    for (const auto& c : cases) {
        // Clearing the log per case makes the count below mean one request per inspection, not a
        // running total.
        f.service.clear_log();
        auto head = f.transport.inspect_session(reference, c.mode);
        ASSERT_TRUE(head) << static_cast<int>(c.mode) << " " << head.error().code();
        EXPECT_EQ(head->session_id, sid);
        const auto requests = f.service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].route, c.route);
        // Compared with the flag instead of just searched for, so a verified mode that sends the
        // parameter fails as well.
        EXPECT_EQ(requests[0].target.find("verify_processing=false") != std::string::npos, c.unverified);
    }

    // This session is still open. The double holds one chunk of 100 samples as both received and
    // durable, and the reference expects `mic_after(1)`, so the end has nothing left to wait for
    // and one request is enough.
    const auto ready = f.service.create_session("epoch-1");
    f.service.update_session(ready, [](hd::Session& s) {
        s.replay_admitted = true;
        s.durable = s.received = hd::Cursors{{1, 100}, {0, 0}};
        s.next_segment_index = 1;
    });
    auto open = f.reference(ready);
    open.expected_cursors = mic_after(1);
    // An absolute wall-clock time in milliseconds, five seconds from now, not a duration.
    open.overall_deadline_ms = norvalis::support::system_clock().wall_ms() + 5000;
    f.credentials.gate = false;
    f.service.clear_log();
    auto ended = f.transport.end_session(open);
    ASSERT_TRUE(ended) << ended.error().code();
    EXPECT_TRUE(std::holds_alternative<rs::EndedSession>(*ended));
    EXPECT_EQ(f.service.requests(hd::Route::End).size(), 1u);
}

// ---------------------------------------------------------------------------
// Handle

TEST(Handle, EnqueueNeverWaitsForTheBufferAndFinishStillReturns) {
    TransportFixture f;
    auto handle = f.open();
    // Reaches past the public interface to the mutex that enqueueing needs, so the test can make
    // it busy for as long as it likes.
    auto& state = *handle.impl().session.state;
    // Two flags order the threads: `held` tells the test that the mutex is taken, `release` tells
    // the holder to let go. Without the first, the enqueue below could run before the lock and be
    // accepted.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        std::lock_guard lock(state.buffer_mutex);
        held = true;
        held.notify_one();
        // Returns at once if `release` is already true, so the notification cannot be missed.
        release.wait(false);
    });
    held.wait(false);
    const auto began = std::chrono::steady_clock::now();
    // The buffer is empty, yet the answer is `BufferFull`: a busy mutex is reported like a full
    // buffer, and the chunk has not been taken.
    EXPECT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::BufferFull);
    const std::vector<contract::AudioChunk> run{pcm_chunk(), pcm_chunk()};
    const auto bulk = handle.enqueue_chunks(run, true);
    EXPECT_EQ(bulk.taken, 0u);
    EXPECT_EQ(bulk.answer, Answer::BufferFull);
    // The holder lets go only after this line, so an enqueue that blocked on the mutex would hang
    // the test. The time bound catches one that keeps trying for a while before it gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms);
    release = true;
    release.notify_one();
    // The holder uses `state` and the two flags by reference, so it must be finished before any of
    // them goes out of scope.
    holder.join();

    // The busy answers gave their count back: finish does not wait for them.
    auto ended = handle.finish("2026-12-14T09:00:00.000Z");
    ASSERT_TRUE(ended) << ended.error().code();
    EXPECT_EQ(ended->session_id, handle.session_id());
    EXPECT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::Refused);
}

TEST(Handle, ChunksAreDeliveredAndReportedInTheMetrics) {
    TransportFixture f;
    auto handle = f.open();
    // The argument picks the track and each chunk holds 100 samples. Two chunks for 1 and one for
    // 2 give the cursors {2, 200} and {1, 100} expected below.
    const std::vector<contract::AudioChunk> run{pcm_chunk(1), pcm_chunk(2), pcm_chunk(1)};
    const auto bulk = handle.enqueue_chunks(run, true);
    EXPECT_EQ(bulk.taken, 3u);
    EXPECT_EQ(bulk.answer, Answer::Accepted);
    const contract::AudioStreamCursors expected{{2, 200}, {1, 100}};
    // The metrics are read only after this, because the pending counts are not sure to be zero
    // until every chunk has been acknowledged.
    ASSERT_TRUE(eventually([&] { return handle.session_cursors() == expected; }));

    const auto m = handle.connection_metrics();
    EXPECT_EQ(m.connection_attempts, 1u);
    EXPECT_EQ(m.connections_opened, 1u);
    EXPECT_TRUE(m.connection_duration_ms.has_value());
    // The connection is still open, so nobody has closed it and no failure has a stage or a kind.
    EXPECT_EQ(m.close_initiator, "unknown");
    EXPECT_FALSE(m.websocket_failure_stage);
    EXPECT_FALSE(m.websocket_error_kind);
    EXPECT_EQ(m.pending_frames, 0u);
    EXPECT_EQ(m.pending_bytes, 0u);
    // The buffer is bounded twice, by 4096 frames and by 16 MiB of data.
    EXPECT_EQ(m.maximum_pending_frames, 4096u);
    EXPECT_EQ(m.maximum_pending_bytes, 16u * 1024 * 1024);
    // Zero although three frames were delivered, so these two are not running totals of delivered
    // work.
    EXPECT_EQ(m.accepted_frames, 0u);
    EXPECT_EQ(m.accepted_batches, 0u);
    // The whole run was taken in one call, so three frames were pending at once. The peak keeps
    // that value after the pending count has dropped back to zero.
    EXPECT_EQ(m.peak_pending_frames, 3u);
    EXPECT_EQ(m.microphone_ack_lag_samples, 0u);
    EXPECT_TRUE(m.accepted_ack_idle_ms.has_value());
    EXPECT_TRUE(m.websocket_durable_ack_observed);
    EXPECT_FALSE(m.http_fallback_used);

    auto ended = handle.finish("2026-12-14T09:00:00.000Z");
    ASSERT_TRUE(ended) << ended.error().code();
    EXPECT_EQ(ended->cursors, expected);
}

// A producer that never pauses keeps several batches in flight: a batch's
// "durable" then arrives while the task waits for the next batch's first
// acknowledgement. Every chunk must still be acknowledged exactly once.
TEST(Handle, AProducerWithoutPausesHasEveryChunkDeliveredOnce) {
    // Both ways of enqueueing get the same load, since each has its own way of reporting a full
    // buffer.
    struct Case {
        const char* name;
        std::size_t run;  // chunks per call; 1 is enqueue_chunk
    };
    for (const Case c : {Case{"one chunk per call", 1}, Case{"runs of 16 chunks", 16}}) {
        SCOPED_TRACE(c.name);
        // A new fixture per case, because the byte count at the end adds up every message its
        // double has received.
        TransportFixture f;
        auto handle = f.open();
        constexpr std::size_t kChunks = 1200;  // more than two full batches
        std::vector<contract::AudioChunk> chunks;
        // The values alternate 1, 2, 1, 2, so each track gets 600 of the 1200 chunks, which is
        // 60,000 samples.
        for (std::size_t i = 0; i < kChunks; ++i) chunks.push_back(pcm_chunk(static_cast<std::uint8_t>(1 + i % 2)));
        // There is no step in the loop header: `at` moves only by what was taken. On `BufferFull`
        // the same chunk is offered again at once, which keeps the pressure up without skipping or
        // repeating a chunk.
        for (std::size_t at = 0; at < kChunks;) {
            if (c.run == 1) {
                const auto answer = handle.enqueue_chunk(chunks[at]);
                ASSERT_NE(answer, Answer::Refused);
                ASSERT_NE(answer, Answer::Failed);
                if (answer == Answer::Accepted) ++at;
            } else {
                // A run can be taken in part, so `at` need not stay a multiple of 16. With `at` at
                // 1190, for example, only the last ten chunks are offered.
                const auto run = std::span(chunks).subspan(at, std::min(c.run, kChunks - at));
                const auto taken = handle.enqueue_chunks(run, true);
                ASSERT_NE(taken.answer, Answer::Refused);
                ASSERT_NE(taken.answer, Answer::Failed);
                // Only the untaken rest is offered next time, which keeps the chunks in order.
                at += taken.taken;
            }
        }
        const contract::AudioStreamCursors all{{kChunks / 2, kChunks / 2 * 100}, {kChunks / 2, kChunks / 2 * 100}};
        auto ended = handle.finish("2026-12-14T09:00:00.000Z");
        ASSERT_TRUE(ended) << ended.error().code() << " at "
                           << handle.connection_metrics().websocket_failure_stage.value_or("-");
        EXPECT_EQ(ended->cursors, all);

        const auto m = handle.connection_metrics();
        EXPECT_FALSE(m.websocket_failure_stage);
        EXPECT_EQ(m.connections_opened, 1u);
        EXPECT_TRUE(m.websocket_durable_ack_observed);
        const auto held = f.service.session(handle.session_id());
        ASSERT_TRUE(held);
        // The double's own record is compared too, so the check does not rest on the client's
        // answer alone.
        EXPECT_EQ(held->durable, (hd::Cursors{{kChunks / 2, kChunks / 2 * 100}, {kChunks / 2, kChunks / 2 * 100}}));
        // Nothing was sent twice: the batches hold each frame once.
        std::size_t bytes = 0;
        // Each frame is a header plus 200 bytes of audio. A frame sent twice would raise the sum
        // and a lost one would lower it, so equality with 1200 frames rules out both.
        for (const auto& message : f.service.messages()) {
            if (message.direction == hd::Direction::Received && message.kind == hd::MessageKind::Binary) {
                bytes += message.data.size();
            }
        }
        EXPECT_EQ(bytes, kChunks * (contract::kFrameHeaderSize + 200));
    }
}

TEST(Handle, AFinishRacingAnEnqueueWaitsForIt) {
    TransportFixture f;
    auto handle = f.open();
    auto& impl = handle.impl();
    // Raising the count by hand stands in for an enqueue that has entered but not yet left, a
    // moment too short to hit reliably with a real call.
    impl.active_calls.fetch_add(1);  // an enqueue is under way
    std::atomic<bool> returned{false};
    std::thread finisher([&] {
        auto ended = handle.finish("2026-12-14T09:00:00.000Z");
        EXPECT_TRUE(ended);
        returned = true;
    });
    // `finish` must stay blocked for the whole 300 ms, and no end request may leave in that time,
    // since the pending enqueue could still add a chunk.
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return !returned; }, 300ms));
    EXPECT_EQ(f.service.calls(hd::Route::End), 0u);
    // Meanwhile new enqueues are refused.
    EXPECT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::Refused);
    // Gives the count back. No notification follows, so `finish` has to notice the lower count by
    // itself; otherwise the join below would never return.
    impl.active_calls.fetch_sub(1);
    finisher.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(f.service.calls(hd::Route::End), 1u);
}

TEST(Handle, ASecondFinishWithAnotherEndTimeFailsBeforeAnythingIsSent) {
    TransportFixture f;
    auto handle = f.open();
    // The first call fixes the end time for the session. Repeating the same value is accepted,
    // while the finish one second later is refused with the field's name.
    ASSERT_TRUE(handle.set_recording_end("2026-12-14T09:00:00.000Z"));
    ASSERT_TRUE(handle.set_recording_end("2026-12-14T09:00:00.000Z"));  // the same again is fine
    auto refused = handle.finish("2026-12-14T09:00:01.000Z");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().field(), "recording_ended_at");
    EXPECT_EQ(f.service.calls(hd::Route::End), 0u);
    // Chunks are still taken: that finish never began.
    EXPECT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::Accepted);

    auto ended = handle.finish("2026-12-14T09:00:00.000Z");
    ASSERT_TRUE(ended) << ended.error().code();
    const auto ends = f.service.requests(hd::Route::End);
    ASSERT_EQ(ends.size(), 1u);
    // The request carries the time that was set first; the refused one left no trace.
    EXPECT_NE(ends[0].body.find("2026-12-14T09:00:00.000Z"), std::string::npos);
    // The task has ended: a later finish is closed.
    auto again = handle.wait_finished();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Kind::SessionClosed);
}

TEST(Handle, CancelIsEffectiveOnceAndEndsEverything) {
    TransportFixture f;
    auto handle = f.open();
    ASSERT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::Accepted);
    // Waiting for the acknowledgement makes sure that the cancel meets a working connection with a
    // delivered chunk, not one that is still being set up.
    ASSERT_TRUE(eventually([&] { return handle.session_cursors() == mic_after(1); }));
    handle.cancel_session();
    // The repeated call must be harmless: the close initiator checked below is still
    // "client-cancelled".
    handle.cancel_session();
    EXPECT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::Refused);
    const std::vector<contract::AudioChunk> run{pcm_chunk()};
    EXPECT_EQ(handle.enqueue_chunks(run, false).answer, Answer::Refused);
    // The refused enqueues gave their count back: finish returns.
    auto ended = handle.finish("2026-12-14T09:00:00.000Z");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), Kind::SessionClosed);
    EXPECT_FALSE(handle.session_status());
    EXPECT_EQ(handle.connection_metrics().pending_frames, 0u);
    EXPECT_EQ(handle.connection_metrics().close_initiator, "client-cancelled");
    // A cancelled session is not ended at the service, not even by the `finish` that follows the
    // cancel.
    EXPECT_EQ(f.service.calls(hd::Route::End), 0u);
}

TEST(Handle, DroppingTheHandleDropsTheConnectionWithoutAHandshake) {
    TransportFixture f;
    {
        // The inner scope destroys the handle with no finish and no cancel before it, once the
        // chunk has been acknowledged.
        auto handle = f.open();
        ASSERT_EQ(handle.enqueue_chunk(pcm_chunk()), Answer::Accepted);
        ASSERT_TRUE(eventually([&] { return handle.session_cursors() == mic_after(1); }));
    }
    // The WebSocket's connection ends, and no close frame reached the double.
    EXPECT_TRUE(eventually(
        [&] {
            // The WebSocket is found through its request's connection id, because other requests
            // may have used connections of their own. Until that request and its connection are
            // both in the log, the answer is false and the polling goes on.
            for (const auto& r : f.service.requests(hd::Route::WebSocket)) {
                for (const auto& c : f.service.connections()) {
                    if (c.id == r.connection_id) return c.ended_at.has_value();
                }
            }
            return false;
        },
        5s));
    // One pass is enough: the connection has ended by now, so no close frame can still arrive on
    // it.
    for (const auto& m : f.service.messages()) {
        EXPECT_FALSE(m.direction == hd::Direction::Received && m.kind == hd::MessageKind::Close);
    }
}

TEST(Handle, EndDetectionIsPendingLiveAndUnavailableForAFile) {
    TransportFixture f;
    auto live = f.open();
    auto pending = live.request_end_detection();
    ASSERT_TRUE(std::holds_alternative<rs::EndDetectionReceiver>(pending));
    // There are two levels to check: whether a signal came within 20 seconds, and whether the
    // signal carries an answer or an error.
    auto signal = std::get<rs::EndDetectionReceiver>(pending).receive_for(20s);
    ASSERT_TRUE(signal);
    ASSERT_TRUE(signal->answer) << signal->answer.error().code();
    EXPECT_EQ(signal->answer->session_id, live.session_id());
    EXPECT_EQ(f.service.calls(hd::Route::EndDetection), 1u);

    f.credentials.gate = true;
    auto file = f.transport.stream_session(f.record(true), f.credentials, kTenSeconds);
    ASSERT_TRUE(file) << file.error().code();
    // For a file session the variant itself says that detection is unavailable, so there is no
    // receiver to wait on.
    EXPECT_TRUE(std::holds_alternative<rs::EndDetectionUnavailable>(file->request_end_detection()));
}

// ---------------------------------------------------------------------------
// Small operations

TEST(TransportOperations, FreshSignalsOnAManualClock) {
    ManualClock clock;
    clock.advance(100s);
    contract::UserStreamEndDetectionResponseV2 answer;
    answer.session_id = "rsess:abc";
    {
        auto [sender, receiver] = norvalis::support::make_oneshot<rs::EndDetectionSignal>();
        // The result has three states: empty when nothing has arrived, an error inside, or an
        // answer inside. This is the empty one, which leaves the receiver usable for the send that
        // follows.
        EXPECT_FALSE(rs::take_fresh_signal(receiver, clock));  // nothing yet
        std::move(sender).send(rs::EndDetectionSignal{answer, clock.monotonic()});
        // Age is measured from the time stored in the signal. Exactly five seconds still counts as
        // fresh; the next block adds one nanosecond and gets a timeout.
        clock.advance(5s);
        auto taken = rs::take_fresh_signal(receiver, clock);
        ASSERT_TRUE(taken && *taken);
        EXPECT_EQ((*taken)->session_id, "rsess:abc");
    }
    {
        auto [sender, receiver] = norvalis::support::make_oneshot<rs::EndDetectionSignal>();
        std::move(sender).send(rs::EndDetectionSignal{answer, clock.monotonic()});
        clock.advance(5s + 1ns);
        auto stale = rs::take_fresh_signal(receiver, clock);
        ASSERT_TRUE(stale && !*stale);
        EXPECT_EQ(stale->error().kind(), Kind::Timeout);
        // The stale answer is gone; only the closed channel is left.
        auto after = rs::take_fresh_signal(receiver, clock);
        ASSERT_TRUE(after && !*after);
        EXPECT_EQ(after->error().kind(), Kind::Cancelled);
    }
    {
        auto [sender, receiver] = norvalis::support::make_oneshot<rs::EndDetectionSignal>();
        { auto gone = std::move(sender); }
        // A sender destroyed without sending gives the same `Cancelled` as a channel whose only
        // signal has already been taken.
        auto dropped = rs::take_fresh_signal(receiver, clock);
        ASSERT_TRUE(dropped && !*dropped);
        EXPECT_EQ(dropped->error().kind(), Kind::Cancelled);
    }
}

TEST(TransportOperations, AbortHookAnswers) {
    // Having no hook counts as permission to go on.
    EXPECT_TRUE(rs::check_abort_hook(nullptr));
    struct Case {
        std::uint8_t answer;
        std::optional<Kind> kind;
    };
    // Zero lets the request continue, and each other value stands for its own kind of error. The
    // empty `kind` marks the case that must succeed.
    for (const Case c : {Case{0, std::nullopt}, Case{1, Kind::InvalidCredential}, Case{2, Kind::AuthorizationChanged},
                         Case{3, Kind::InvalidRequest}}) {
        auto hook = std::make_shared<const rs::RequestAbortHook>([a = c.answer] { return a; });
        const auto checked = rs::check_abort_hook(hook);
        EXPECT_EQ(checked.has_value(), !c.kind) << int(c.answer);
        if (c.kind) {
            EXPECT_EQ(checked.error().kind(), *c.kind) << int(c.answer);
        }
    }
}

TEST(TransportOperations, DurationMillisAndRetryAfter) {
    struct Case {
        rs::TimeBudget in;
        rs::MillisAndNanos out;
    };
    // {1, 999'999'999} becomes 1000 + 999 = 1999 ms, with 999'999 ns left over. UINT64_MAX / 1000
    // is the largest number of whole seconds that still fits in milliseconds. Beyond it the
    // milliseconds stop at UINT64_MAX, while the remainder is still worked out from the
    // nanoseconds: 5'000'001 leaves 1.
    const std::vector<Case> cases = {
        {{0, 0}, {0, 0}},
        {{0, 1}, {0, 1}},
        {{1, 999'999'999}, {1999, 999'999}},
        {{10, 2'000'000}, {10'002, 0}},
        {{UINT64_MAX / 1000, 0}, {UINT64_MAX / 1000 * 1000, 0}},
        {{UINT64_MAX, 5'000'001}, {UINT64_MAX, 1}},
    };
    for (const auto& c : cases) EXPECT_EQ(rs::duration_millis(c.in), c.out) << c.in.seconds << "." << c.in.nanoseconds;

    // The delay comes from the error, not from the status: 503 with a delay of 7 gives 7, and a
    // plain 503 gives nothing.
    EXPECT_EQ(rs::retry_after(rs::RecordStreamError::retryable(503, 7)), 7u);
    EXPECT_FALSE(rs::retry_after(rs::RecordStreamError::http_status(503)));
    EXPECT_FALSE(rs::retry_after(rs::RecordStreamError::of(Kind::Timeout)));
}

TEST(TransportOperations, CloseInitiatorAndFailureNames) {
    const auto full = rs::RecordStreamError::of(Kind::BufferFull);
    // The cases fix an order of precedence. A name that is already recorded wins, then a full
    // buffer, even when the third argument is set as well. That argument alone gives
    // "client-cancelled", but only while the fourth is false; whatever remains is "unknown".
    EXPECT_EQ(rs::close_initiator("", full, false, false), "client-buffer-full");
    EXPECT_EQ(rs::close_initiator("", full, true, false), "client-buffer-full");
    EXPECT_EQ(rs::close_initiator("", std::nullopt, true, false), "client-cancelled");
    EXPECT_EQ(rs::close_initiator("", std::nullopt, true, true), "unknown");
    EXPECT_EQ(rs::close_initiator("remote-close-frame", full, true, false), "remote-close-frame");
    EXPECT_EQ(rs::close_initiator("", std::nullopt, false, false), "unknown");

    using F = net::WebSocketFailure;
    EXPECT_EQ(rs::transport_failure_name(F::ResetWithoutClose), "reset-without-close");
    EXPECT_EQ(rs::transport_failure_name(F::Protocol), "protocol");
    EXPECT_EQ(rs::transport_failure_name(F::WriteBufferFull), "write-buffer-full");
    EXPECT_EQ(rs::transport_failure_name(F::Http), "http");
    EXPECT_EQ(rs::transport_failure_name(F::Other), "other");
}

}  // namespace
