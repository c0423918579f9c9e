/*
 * Drives rs::DeliveryBuffer from enqueue to delivery with a manual clock and hand-made
 * acknowledgements, so no socket or service takes part. Chunks become queued frames, take_batch
 * cuts a pending batch from them, and count_send_attempt records its send. An accepted
 * acknowledgement puts the batch in flight, where its frames still count in the queue until a
 * durable one releases them. A lost connection is played by defer_failure and then
 * reconcile_with_head, in that order. The last test mixes these steps at random and compares the
 * buffer with a small model of its own.
 */
#include "delivery_buffer.hpp"

#include <random>

#include <gtest/gtest.h>

namespace rs = norvalis::network::record_stream;
namespace contract = norvalis::network::record_audio_streaming_contract;
using rs::EnqueueAnswer;
using rs::RecordStreamError;
using rs::RecordStreamErrorKind;
using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kMic = 1;
constexpr std::uint8_t kSys = 2;

// The payload holds two bytes a sample, so 100 samples give 200 bytes. The 1 after the sample
// count is the generation; a zero there makes enqueue_frame fail, as the framing test shows.
contract::AudioChunk chunk(std::uint8_t lane, std::uint64_t samples = 100) {
    return contract::AudioChunk{std::vector<std::uint8_t>(samples * 2, 0x11), samples, 1, lane,
                                static_cast<std::uint8_t>(contract::AudioEncoding::PcmS16le)};
}

// Bytes one queued frame takes: the header plus the payload that chunk() builds for the same
// sample count. The two must keep the same two bytes a sample, or the byte checks below drift from
// the buffer.
std::uint64_t frame_size(std::uint64_t samples = 100) { return contract::kFrameHeaderSize + samples * 2; }

// Room enough that a test meets just the limit it tightens itself. The one limit that small tests
// do reach is max_batch_frames: ten queued frames leave as 4, 4 and 2.
rs::DeliveryLimits roomy() {
    return rs::DeliveryLimits{.max_buffered_bytes = 1 << 20,
                              .max_buffered_frames = 64,
                              .max_batch_bytes = 1 << 16,
                              .max_batch_frames = 4,
                              .max_decoded_batch_bytes = 1 << 20};
}

// Fills in the members these tests vary and leaves the rest of the acknowledgement at its
// defaults. The buffer takes such acknowledgements, so session and epoch need no values here.
contract::AudioStreamBatchAcknowledgement ack(contract::AudioStreamAcknowledgementState state, std::uint64_t segment,
                                              contract::AudioStreamCursors cursors, bool duplicate = false) {
    contract::AudioStreamBatchAcknowledgement a;
    a.schema_version = 1;
    a.ack_state = state;
    a.segment_index = segment;
    a.cursors = cursors;
    a.duplicate = duplicate;
    return a;
}
constexpr auto kAccepted = contract::AudioStreamAcknowledgementState::Accepted;
constexpr auto kDurable = contract::AudioStreamAcknowledgementState::Durable;

// One buffer with its own clock, starting at time 0 and, unless told otherwise, at zero cursors
// with the roomy limits.
struct Fixture {
    explicit Fixture(rs::DeliveryLimits limits = roomy(), contract::AudioStreamCursors start = {})
        : buffer("epoch-1", start, limits, clock) {}
    void enqueue(std::size_t count, std::uint8_t lane = kMic) {
        // A failed ASSERT leaves just this helper, not the test that called it, so a test goes on
        // with fewer frames than it asked for and reports further failures.
        for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(buffer.enqueue_frame(chunk(lane)), EnqueueAnswer::Accepted);
    }
    // Takes the next batch and counts its send.
    std::shared_ptr<const rs::DeliveryBatch> send() {
        auto batch = buffer.take_batch();
        // No batch is an ordinary answer here, which lets callers loop until send() gives null. A
        // batch counts one send out of the two allowed.
        if (batch) {
            EXPECT_TRUE(buffer.count_send_attempt(*batch, 2));
        }
        return batch;
    }
    // Declared before the buffer because members are built in this order and the buffer's
    // constructor is handed the clock. Swapping the two would pass on a clock that does not exist
    // yet.
    norvalis::support::ManualClock clock{0};
    rs::DeliveryBuffer buffer;
};

// Turns a result into a value that fits a case table: nullopt for success, otherwise the error
// kind.
std::optional<RecordStreamErrorKind> kind(const std::expected<void, RecordStreamError>& result) {
    if (result) return std::nullopt;
    return result.error().kind();
}

}  // namespace

// Three ways to end a buffer must all give Refused, which is a different answer from BufferFull:
// it adds nothing to refused_full and leaves frames, bytes and cursors as they were.
TEST(DeliveryBuffer, RefusesAfterFinishCancelOrTerminalFailureWithoutCounting) {
    enum class End { Finish, Cancel, Terminal };
    for (const End end : {End::Finish, End::Cancel, End::Terminal}) {
        SCOPED_TRACE(static_cast<int>(end));
        // An ended buffer goes on refusing, so each way of ending needs a new one.
        Fixture f;
        f.enqueue(2);
        if (end == End::Finish) f.buffer.stop_accepting();
        if (end == End::Cancel) f.buffer.cancel();
        if (end == End::Terminal) f.buffer.set_terminal_failure(RecordStreamError::of(RecordStreamErrorKind::Offline));
        const auto bytes = f.buffer.queue().bytes();
        EXPECT_EQ(f.buffer.enqueue_frame(chunk(kMic)), EnqueueAnswer::Refused);
        EXPECT_EQ(f.buffer.queue().frames_enqueued(), 2u);
        EXPECT_EQ(f.buffer.metrics().refused_full(), 0u);
        EXPECT_EQ(f.buffer.queue().bytes(), bytes);
        // The two accepted frames used sequences 0 and 1, so the next stays 2. A refused chunk
        // that took a sequence would leave a gap in the lane.
        EXPECT_EQ(f.buffer.queue().next_cursors().microphone.next_sequence, 2u);
    }
    // Cancelling also drops what is already out: three frames sit in a sent, pending batch, and
    // afterwards the queue, the window and take_batch are all empty.
    Fixture cancelled;
    cancelled.enqueue(3);
    cancelled.send();
    cancelled.buffer.cancel();
    EXPECT_EQ(cancelled.buffer.queue().bytes(), 0u);
    EXPECT_EQ(cancelled.buffer.queue().size(), 0u);
    EXPECT_FALSE(cancelled.buffer.window().has_pending());
    EXPECT_FALSE(cancelled.buffer.take_batch());
}

// A chunk that can't be framed ends the buffer for good: the call answers Failed, stores an
// invalid_request naming the field, and later chunks are Refused even when they are well formed.
TEST(DeliveryBuffer, FramingFailuresAreTerminal) {
    struct Case {
        const char* name;
        contract::AudioChunk chunk;
        rs::DeliveryLimits limits;
        contract::AudioStreamCursors start;
        std::string_view field;
    };
    auto tight = roomy();
    // One byte less than a single frame, so the frame could not fit even in an empty buffer.
    // Waiting would not help, hence a terminal failure and not BufferFull.
    tight.max_buffered_bytes = frame_size() - 1;
    contract::AudioStreamCursors near_end;
    near_end.microphone = {rs::kMaxSafeInteger, 0};  // 2^53 - 1: above the last sequence allowed
    contract::AudioStreamCursors sample_end;
    // Starting at 2^53 - 100, a chunk of 100 samples would move the sample cursor to 2^53, one
    // above the largest value allowed.
    sample_end.system = {0, rs::kMaxSafeInteger - 99};
    const Case cases[] = {
        {"zero generation", contract::AudioChunk{{}, 10, 0, kMic, 3}, roomy(), {}, "frame"},
        {"frame above the buffer", chunk(kMic), tight, {}, "frame_size"},
        {"sequence beyond 2^53 - 2", chunk(kMic), roomy(), near_end, "frame_cursor"},
        {"samples beyond 2^53 - 1", chunk(kSys, 100), roomy(), sample_end, "frame_cursor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.limits, c.start);
        EXPECT_EQ(f.buffer.enqueue_frame(c.chunk), EnqueueAnswer::Failed);
        ASSERT_TRUE(f.buffer.terminal_failure());
        EXPECT_EQ(*f.buffer.terminal_failure(), RecordStreamError::invalid_request(c.field));
        EXPECT_EQ(f.buffer.enqueue_frame(chunk(kMic)), EnqueueAnswer::Refused);
    }
    // The last sequence and sample cursor that fit are taken.
    contract::AudioStreamCursors last;
    // The mirror of the two cursor cases: sequence 2^53 - 2 moves the next one to 2^53 - 1, and
    // the sample cursor 2^53 - 101 plus 100 also ends at 2^53 - 1. Both results are the largest
    // that fit.
    last.microphone = {rs::kMaxSafeInteger - 1, rs::kMaxSafeInteger - 100};
    Fixture fits(roomy(), last);
    EXPECT_EQ(fits.buffer.enqueue_frame(chunk(kMic, 100)), EnqueueAnswer::Accepted);
}

// The full period runs from the first refusal to the next accepted chunk. Here it starts at 0 ms,
// spans a second refusal at 250 ms and ends at 300 ms.
TEST(DeliveryBuffer, AFullBufferCountsRefusalsAndOneFullPeriod) {
    auto limits = roomy();
    limits.max_buffered_frames = 2;
    Fixture f(limits);
    f.enqueue(2);
    EXPECT_EQ(f.buffer.enqueue_frame(chunk(kMic)), EnqueueAnswer::BufferFull);
    f.clock.advance(250ms);
    EXPECT_EQ(f.buffer.enqueue_frame(chunk(kSys)), EnqueueAnswer::BufferFull);
    EXPECT_EQ(f.buffer.metrics().refused_full(), 2u);
    // The period is still open, so its 250 ms are not in the metric yet; they are added when the
    // period closes.
    EXPECT_EQ(f.buffer.metrics().full_ms(), 0u);
    // The refused chunks moved no cursor.
    EXPECT_EQ(f.buffer.queue().next_cursors().microphone.next_sequence, 2u);
    EXPECT_EQ(f.buffer.queue().next_cursors().system.next_sequence, 0u);

    const auto batch = f.send();
    ASSERT_TRUE(batch);
    // With nothing in flight the first answer may be durable at once. It releases both frames,
    // which is what makes room for the next chunk.
    ASSERT_TRUE(f.buffer.apply_first_durable(*batch, ack(kDurable, 0, batch->cursors)));
    f.clock.advance(50ms);
    EXPECT_EQ(f.buffer.enqueue_frame(chunk(kMic)), EnqueueAnswer::Accepted);
    // 250 ms before the release plus 50 ms after it. The period closes at the accepted enqueue and
    // not when room appeared, otherwise this would read 250.
    EXPECT_EQ(f.buffer.metrics().full_ms(), 300u);
    // The mark stays at the two frames held at the peak, although one frame is queued now.
    EXPECT_EQ(f.buffer.metrics().high_water_mark(), 2u);
}

// Each case tightens one limit and lists the batch sizes that must follow. A batch takes frames
// while the next one still fits, and reaching a limit exactly is allowed.
TEST(DeliveryBuffer, BatchesFollowTheLimitsAndMarks) {
    struct Case {
        const char* name;
        rs::DeliveryLimits limits;
        std::size_t frames;
        std::vector<std::uint64_t> batch_sizes;  // frame counts of the batches cut in turn (acknowledged between)
    };
    auto one = roomy();
    one.max_batch_frames = 1;
    auto bytes = roomy();
    // Seven frames leave as 3, 3 and 1. A comparison that refused equality would cut batches of
    // two.
    bytes.max_batch_bytes = 3 * frame_size();  // exactly three frames
    auto decoded = roomy();
    // Two frames decode to 400 bytes, within 500; a third would make 600, so five frames leave as
    // 2, 2 and 1.
    decoded.max_decoded_batch_bytes = 2 * 250;  // 100-sample frames: span 200, 400, 600...
    const Case cases[] = {
        {"frame count limit", roomy(), 10, {4, 4, 2}},
        {"one frame a batch", one, 3, {1, 1, 1}},
        {"bytes reached exactly", bytes, 7, {3, 3, 1}},
        {"decoded span", decoded, 5, {2, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.limits);
        f.enqueue(c.frames);
        std::uint64_t segment = 0;
        for (const auto expected : c.batch_sizes) {
            const auto batch = f.send();
            ASSERT_TRUE(batch);
            EXPECT_EQ(batch->frame_count, expected);
            EXPECT_EQ(batch->body.size(), expected * frame_size());
            // Accepted must come before durable: the first call puts the pending batch in flight
            // under its segment, and the second releases the oldest one in flight. Without the
            // pair the next send() would give the same batch back.
            ASSERT_TRUE(f.buffer.apply_first_accepted(*batch, ack(kAccepted, segment, batch->cursors)));
            ASSERT_TRUE(f.buffer.apply_durable(ack(kDurable, segment, batch->cursors)));
            ++segment;
        }
        EXPECT_FALSE(f.buffer.take_batch());
        EXPECT_EQ(f.buffer.queue().size(), 0u);
        EXPECT_EQ(f.buffer.queue().bytes(), 0u);
    }
}

// The frame fits the buffer, so enqueueing works and can_send is still true. The trouble shows in
// take_batch, which can't cut even one frame and stores a terminal BufferFull in place of
// returning nothing for ever.
TEST(DeliveryBuffer, AFrameAboveTheBatchLimitIsTerminalBufferFull) {
    auto limits = roomy();
    limits.max_batch_bytes = frame_size() - 1;
    Fixture f(limits);
    f.enqueue(1);
    EXPECT_TRUE(f.buffer.can_send());
    EXPECT_FALSE(f.buffer.take_batch());
    EXPECT_EQ(f.buffer.terminal_failure(), RecordStreamError::of(RecordStreamErrorKind::BufferFull));
}

// A batch is due when frames are queued and one of three things holds: no holding, a flush
// request, or a full batch. One frame plus three reaches the limit of four in the last step.
TEST(DeliveryBuffer, SendRule) {
    auto limits = roomy();
    Fixture f(limits);
    EXPECT_FALSE(f.buffer.batch_due());  // nothing queued
    f.enqueue(1);
    EXPECT_TRUE(f.buffer.batch_due());  // not holding for a batch
    f.buffer.batching().set_hold_for_batch(true);
    EXPECT_FALSE(f.buffer.batch_due());  // holding, and no full batch yet
    f.buffer.batching().set_flush_requested(true);
    EXPECT_TRUE(f.buffer.batch_due());
    f.buffer.batching().set_flush_requested(false);
    f.enqueue(3);
    EXPECT_TRUE(f.buffer.batch_due());  // four frames: a full batch
}

// A batch keeps its frames once cut. Five frames are queued at the resend and four would fit, yet
// the batch goes out again with its first three, so both sends carry identical bytes.
TEST(DeliveryBuffer, AResentBatchHoldsTheSameFramesAndAThirdSendIsInternal) {
    Fixture f;
    f.enqueue(3);
    const auto first = f.buffer.take_batch();
    ASSERT_TRUE(first);
    ASSERT_TRUE(f.buffer.count_send_attempt(*first, 2));
    // More frames arrive while the batch is out; the connection drops.
    f.enqueue(2);
    // False means the buffer kept the failure for later. Reconciling needs one kept, and the zero
    // head passed next equals the acknowledged cursors, so nothing is released and the batch stays
    // pending.
    EXPECT_FALSE(f.buffer.defer_failure(RecordStreamError::of(RecordStreamErrorKind::Offline)));
    ASSERT_TRUE(f.buffer.reconcile_with_head({}).has_value());
    EXPECT_TRUE(f.buffer.resend_allowed(2));
    const auto again = f.buffer.take_batch();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, first->body);
    EXPECT_EQ(again->frame_count, 3u);
    ASSERT_TRUE(f.buffer.count_send_attempt(*again, 2));
    EXPECT_FALSE(f.buffer.resend_allowed(2));
    // Two sends are counted and two are allowed, so a third is an Internal error: the caller
    // should have asked resend_allowed first.
    EXPECT_EQ(kind(f.buffer.count_send_attempt(*again, 2)), RecordStreamErrorKind::Internal);
    // The pending batch is given back unchanged.
    EXPECT_EQ(f.buffer.take_batch(), again);
}

// Each case applies one acknowledgement to the same starting point. A refused one must change
// nothing, so bytes, acknowledged cursors and frames in flight are compared with their values
// before.
TEST(DeliveryBuffer, AcknowledgementRules) {
    // Two batches in flight (segments 5 and 6), a third pending.
    auto limits = roomy();
    limits.max_batch_frames = 2;
    auto setup = [&](Fixture& f, std::vector<std::shared_ptr<const rs::DeliveryBatch>>& batches) {
        // Six frames in batches of two end at microphone sequences 2, 4 and 6. The first two
        // batches become segments 5 and 6; the third is sent but unanswered.
        f.enqueue(6);
        for (std::uint64_t segment : {5u, 6u}) {
            batches.push_back(f.send());
            ASSERT_TRUE(
                f.buffer.apply_first_accepted(*batches.back(), ack(kAccepted, segment, batches.back()->cursors)));
        }
        batches.push_back(f.send());
    };
    struct Case {
        const char* name;
        // Takes the fixture and its three batches, so a case can pair the segment of one batch
        // with the cursors of another.
        std::function<std::expected<void, RecordStreamError>(
            Fixture&, const std::vector<std::shared_ptr<const rs::DeliveryBatch>>&)>
            apply;
        std::optional<RecordStreamErrorKind> expected;
    };
    using Batches = std::vector<std::shared_ptr<const rs::DeliveryBatch>>;
    // Durable must name the oldest segment in flight and its exact cursors. Accepted must be above
    // the newest segment but may skip some, as 9 after 6 does. A first durable answer needs an
    // empty flight.
    const Case cases[] = {
        {"durable for the oldest",
         [](Fixture& f, const Batches& b) { return f.buffer.apply_durable(ack(kDurable, 5, b[0]->cursors)); },
         std::nullopt},
        {"durable for a later segment",
         [](Fixture& f, const Batches& b) { return f.buffer.apply_durable(ack(kDurable, 6, b[1]->cursors)); },
         RecordStreamErrorKind::ProtocolViolation},
        {"durable with other cursors",
         [](Fixture& f, const Batches& b) { return f.buffer.apply_durable(ack(kDurable, 5, b[1]->cursors)); },
         RecordStreamErrorKind::ProtocolViolation},
        {"accepted not above the newest",
         [](Fixture& f, const Batches& b) {
             return f.buffer.apply_first_accepted(*b[2], ack(kAccepted, 6, b[2]->cursors));
         },
         RecordStreamErrorKind::ProtocolViolation},
        {"accepted above the newest",
         [](Fixture& f, const Batches& b) {
             return f.buffer.apply_first_accepted(*b[2], ack(kAccepted, 9, b[2]->cursors));
         },
         std::nullopt},
        {"accepted with the wrong cursors",
         [](Fixture& f, const Batches& b) {
             return f.buffer.apply_first_accepted(*b[2], ack(kAccepted, 7, b[1]->cursors));
         },
         RecordStreamErrorKind::ProtocolViolation},
        {"first durable while batches are in flight",
         [](Fixture& f, const Batches& b) {
             return f.buffer.apply_first_durable(*b[2], ack(kDurable, 7, b[2]->cursors));
         },
         RecordStreamErrorKind::ProtocolViolation},
        {"duplicate for a queued batch end",
         [](Fixture& f, const Batches& b) { return f.buffer.apply_durable(ack(kDurable, 6, b[1]->cursors, true)); },
         RecordStreamErrorKind::InvalidResponse},
        {"duplicate for no batch end",
         [](Fixture& f, const Batches&) {
             contract::AudioStreamCursors odd;
             // One frame into the first batch, a point where no batch ends. The same duplicate
             // flag on a real batch end gives InvalidResponse, so the two errors tell a repeated
             // answer from an impossible one.
             odd.microphone = {1, 100};
             return f.buffer.apply_durable(ack(kDurable, 6, odd, true));
         },
         RecordStreamErrorKind::ProtocolViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(limits);
        Batches batches;
        setup(f, batches);
        const auto before_bytes = f.buffer.queue().bytes();
        const auto before_ack = f.buffer.window().acknowledged();
        EXPECT_EQ(kind(c.apply(f, batches)), c.expected);
        if (c.expected) {
            EXPECT_EQ(f.buffer.queue().bytes(), before_bytes);
            EXPECT_EQ(f.buffer.window().acknowledged(), before_ack);
            // Two batches of two frames. The pending third batch is not counted as in flight.
            EXPECT_EQ(f.buffer.window().frames_in_flight(), 4u);
        }
    }
    // The known-duplicate test itself.
    Fixture f(limits);
    Batches batches;
    setup(f, batches);
    // The segment 0 matches no batch here, yet the answer is true: cursors at a batch end, the
    // durable state and the duplicate flag decide. The next two lines drop the flag and the state
    // in turn.
    EXPECT_TRUE(f.buffer.is_known_duplicate(ack(kDurable, 0, batches[1]->cursors, true)));
    EXPECT_FALSE(f.buffer.is_known_duplicate(ack(kDurable, 0, batches[1]->cursors, false)));
    EXPECT_FALSE(f.buffer.is_known_duplicate(ack(kAccepted, 0, batches[1]->cursors, true)));
}

// After a lost connection the head's cursors tell how far the service got. Only the end of a batch
// is a valid place; frames up to it leave the queue and the rest go back to wait.
TEST(DeliveryBuffer, ReconcilingWithTheHead) {
    auto limits = roomy();
    limits.max_batch_frames = 2;
    struct Case {
        const char* name;
        int head;  // -1: the acknowledged cursors; 0..: after queued frame i; 100: after the pending batch
        std::optional<bool> covered;  // none: ProtocolViolation
        std::optional<std::uint64_t> durable_segment;
        std::uint64_t queued_after;
    };
    // Frames count from 0 and batches hold two, so heads 1, 3 and 5 are batch ends. Head 3
    // releases segments 3 and 4 and leaves 2 of 6 frames. Head 5 covers the pending batch, which
    // has no segment, hence no durable segment there.
    const Case cases[] = {
        {"head unchanged", -1, false, std::nullopt, 6},
        {"head at the first batch end", 1, false, 3, 4},
        {"head at the second batch end", 3, false, 4, 2},
        {"head after the pending batch", 5, true, std::nullopt, 0},
        {"head inside a batch", 2, std::nullopt, std::nullopt, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(limits);
        std::vector<contract::AudioStreamCursors> after;
        for (int i = 0; i < 6; ++i) {
            f.enqueue(1);
            after.push_back(f.buffer.queue().next_cursors());
        }
        for (std::uint64_t segment : {3u, 4u}) {
            const auto batch = f.send();
            ASSERT_TRUE(f.buffer.apply_first_accepted(*batch, ack(kAccepted, segment, batch->cursors)));
        }
        f.send();
        // The inner function drops the bool result, since kind() takes a result without a value.
        // Without a deferred failure there is nothing to reconcile, even for a head that could be
        // checked.
        EXPECT_EQ(kind([&]() -> std::expected<void, RecordStreamError> {
                      auto r = f.buffer.reconcile_with_head(after[0]);
                      if (!r) return std::unexpected(r.error());
                      return {};
                  }()),
                  RecordStreamErrorKind::ProtocolViolation)
            << "no deferred failure yet";
        EXPECT_FALSE(f.buffer.defer_failure(RecordStreamError::of(RecordStreamErrorKind::Offline)));
        f.clock.advance(10ms);
        const auto head = c.head < 0 ? f.buffer.window().acknowledged() : after[static_cast<std::size_t>(c.head)];
        const auto result = f.buffer.reconcile_with_head(head);
        if (!c.covered) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), RecordStreamErrorKind::ProtocolViolation);
            continue;
        }
        ASSERT_TRUE(result);
        // True means the head covers the pending batch, so it need not be sent again.
        EXPECT_EQ(*result, *c.covered);
        EXPECT_EQ(f.buffer.window().last_durable_segment(), c.durable_segment);
        EXPECT_EQ(f.buffer.queue().size(), c.queued_after);
        EXPECT_EQ(f.buffer.queue().bytes(), c.queued_after * frame_size());
        EXPECT_EQ(f.buffer.window().acknowledged(), head);
        EXPECT_EQ(f.buffer.window().frames_in_flight(), 0u);
        EXPECT_FALSE(f.buffer.window().has_pending());
        EXPECT_FALSE(f.buffer.deferred_failure());
        if (c.head >= 0) {
            // The clock stands at 10 ms when the head moves, and released frames count as
            // progress. The unchanged head is left out of this check.
            EXPECT_EQ(f.buffer.metrics().last_progress_ms(), 10u);
        }
    }
}

// The returned value tells who handles a failure: nullopt means the buffer keeps it until the head
// is known, and the failure itself means the caller must act on it now.
TEST(DeliveryBuffer, DeferringNeedsSomethingOutstanding) {
    Fixture f;
    f.enqueue(1);
    const auto offline = RecordStreamError::of(RecordStreamErrorKind::Offline);
    EXPECT_EQ(f.buffer.defer_failure(offline), offline);  // nothing sent
    f.send();
    EXPECT_EQ(f.buffer.defer_failure(offline), std::nullopt);
    EXPECT_EQ(f.buffer.defer_failure(offline), offline);  // one is deferred already
    EXPECT_FALSE(f.buffer.can_send());
}

// A batch answered durable at once was never in flight under a segment, so the index 40 may repeat
// and is not recorded. Five frames a round leave as 4 and 1, and the lane changes between rounds.
TEST(DeliveryBuffer, ReplayOnlyNeverRecordsADurableSegment) {
    Fixture f;
    for (int round = 0; round < 3; ++round) {
        f.enqueue(5, round % 2 ? kSys : kMic);
        while (auto batch = f.send()) {
            ASSERT_TRUE(f.buffer.apply_first_durable(*batch, ack(kDurable, 40, batch->cursors)));
        }
    }
    EXPECT_EQ(f.buffer.window().last_durable_segment(), std::nullopt);
    EXPECT_EQ(f.buffer.window().acknowledged(), f.buffer.queue().next_cursors());
    EXPECT_EQ(f.buffer.queue().size(), 0u);
}

// The model keeps one entry for each accepted frame with its length and the cursors after it. The
// seed is fixed, so a failing run can be repeated step by step.
TEST(DeliveryBuffer, ARandomRunKeepsCursorsBytesAndCountsInAgreement) {
    std::mt19937_64 random(20241214);
    auto limits = roomy();
    limits.max_buffered_frames = 40;
    limits.max_batch_frames = 5;
    Fixture f(limits);
    struct Model {
        std::uint64_t length;
        contract::AudioStreamCursors after;
    };
    std::vector<Model> model;
    contract::AudioStreamCursors expected_next;
    std::deque<std::shared_ptr<const rs::DeliveryBatch>> service_in_flight;  // accepted, not yet durable
    std::uint64_t segment = 0;

    for (int step = 0; step < 3000; ++step) {
        // Out of ten values, five enqueue, two send, two make a batch durable and one loses the
        // connection. Enqueueing has the largest share so that the buffer can also fill up.
        const auto action = random() % 10;
        if (action < 5) {
            const std::uint8_t lane = random() % 2 ? kMic : kSys;
            const std::uint64_t samples = 1 + random() % 480;
            // A full buffer answers BufferFull, and the model stays as it is, since a refused
            // chunk may not move a cursor.
            if (f.buffer.enqueue_frame(chunk(lane, samples)) == EnqueueAnswer::Accepted) {
                auto& cursor = lane == kMic ? expected_next.microphone : expected_next.system;
                cursor.next_sequence += 1;
                cursor.sample_cursor += samples;
                model.push_back({frame_size(samples), expected_next});
            }
        } else if (action < 7) {
            auto batch = f.buffer.take_batch();
            if (!batch || !f.buffer.count_send_attempt(*batch, 2)) continue;
            // The direct durable answer is tried just when nothing is in flight, because the
            // buffer refuses it otherwise.
            if (service_in_flight.empty() && random() % 3 == 0) {
                ASSERT_TRUE(f.buffer.apply_first_durable(*batch, ack(kDurable, segment, batch->cursors)));
            } else {
                ASSERT_TRUE(f.buffer.apply_first_accepted(*batch, ack(kAccepted, ++segment, batch->cursors)));
                service_in_flight.push_back(batch);
            }
        } else if (action < 9) {
            if (service_in_flight.empty()) continue;
            // Segments in flight are consecutive and end at the newest. With segment 7 and three
            // in flight they are 5, 6 and 7, and 7 - 3 + 1 gives 5.
            const std::uint64_t oldest_segment = segment - service_in_flight.size() + 1;
            ASSERT_TRUE(f.buffer.apply_durable(ack(kDurable, oldest_segment, service_in_flight.front()->cursors)));
            service_in_flight.pop_front();
        } else {
            // A lost connection: the service made some of what it accepted durable.
            if (f.buffer.defer_failure(RecordStreamError::of(RecordStreamErrorKind::Offline))) continue;
            // Ranges from none to all batches in flight, so the head can stand still, stop between
            // two batches or reach the newest.
            const std::size_t made_durable = service_in_flight.empty() ? 0 : random() % (service_in_flight.size() + 1);
            const auto head =
                made_durable == 0 ? f.buffer.window().acknowledged() : service_in_flight[made_durable - 1]->cursors;
            ASSERT_TRUE(f.buffer.reconcile_with_head(head));
            // Batches beyond the head are no longer in flight: their frames are queued again and
            // are cut into new batches later.
            service_in_flight.clear();
        }
    }

    EXPECT_EQ(f.buffer.queue().next_cursors(), expected_next);
    EXPECT_EQ(f.buffer.queue().frames_enqueued(), model.size());
    // The acknowledged cursors name how many frames left the queue.
    std::size_t delivered = 0;
    // Each accepted frame moves a lane on, so an entry's cursors occur once in the model and the
    // first match is the right one. Zero cursors have no entry and mean that nothing was
    // delivered.
    if (f.buffer.window().acknowledged() != contract::AudioStreamCursors{}) {
        while (delivered < model.size() && model[delivered].after != f.buffer.window().acknowledged()) ++delivered;
        ASSERT_LT(delivered, model.size());
        ++delivered;
    }
    EXPECT_EQ(f.buffer.queue().size(), model.size() - delivered);
    std::uint64_t bytes = 0;
    for (std::size_t i = delivered; i < model.size(); ++i) bytes += model[i].length;
    EXPECT_EQ(f.buffer.queue().bytes(), bytes);
    // A run that delivered nothing could pass the checks above without testing a release.
    EXPECT_GT(delivered, 0u);
}
