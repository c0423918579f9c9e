// Delivery failures: how a record-stream error met while delivering is
// classified (retry, rewind or block), how it is written into the stored
// row, the log line and the remembered failures, the retry jitter, and the
// predicates over a blocked stream.

#include "delivery_failures.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "journal.hpp"
#include "runtime_harness.hpp"
#include "runtime_rules.hpp"
#include "stderr_capture.hpp"

namespace norvalis::recording::runtime_test {
namespace failure_cases {

using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using recording::DeliveryState;
using recording::StreamFailureAction;
using recording::StreamFailureDetail;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;

// One scope for the bound rows, the remembered failures and the rejected start, so that tests can
// compare them. A test that needs another scope builds it with a different letter.
const std::string kScope = "v1:" + std::string(64, 'a');

// A bound recording that captured audio and has stopped, being finalized.
RecordingStreamState bound_stopped(const std::string& id = "rec-1") {
    // The harness supplies a stopped row; the lines below bind it to a meeting, a session and an
    // account. Being stopped, bound and having durable audio are what allow a rewind, so tests
    // take one of them away to get a block instead.
    RecordingStreamState s = stopped_recording_row(id);
    s.delivery_phase = DeliveryPhase::Finalizing;
    s.meeting_id = "m-1";
    s.stream_session_id = "rsess:" + std::string(32, 'b');
    s.stream_created_at = "2025-01-31T09:00:01.000Z";
    s.hosted_account_id = "acct-1";
    s.hosted_scope_fingerprint = kScope;
    s.hosted_account_generation = 1;
    s.microphone = {2, 960};
    s.system = {1, 480};
    s.journal_durable_bytes = 4096;
    s.updated_at_ms = 1'000;
    return s;
}

// The same recording still capturing and streaming.
RecordingStreamState bound_capturing(const std::string& id = "rec-1") {
    RecordingStreamState s = bound_stopped(id);
    s.capture_phase = CapturePhase::Capturing;
    // A capturing row has no end time, so it is cleared along with the change of phase.
    s.recording_ended_at.reset();
    s.delivery_phase = DeliveryPhase::Streaming;
    return s;
}

// A recording that never got a stream session or an account.
RecordingStreamState unbound(const std::string& id = "rec-1") {
    // Takes away everything a created stream would have brought, including the acknowledged
    // cursors. The 4096 durable journal bytes stay: the recording still has its audio, it just has
    // no place to send it.
    RecordingStreamState s = bound_capturing(id);
    s.delivery_phase = DeliveryPhase::WaitingForAuth;
    s.meeting_id.reset();
    s.stream_session_id.reset();
    s.stream_created_at.reset();
    s.hosted_account_id.reset();
    s.hosted_scope_fingerprint.reset();
    s.hosted_account_generation.reset();
    s.microphone = {};
    s.system = {};
    return s;
}

// Stores `state` and registers its delivery with the engine.
void deliver(RecordingRuntime& rt, const RecordingStreamState& state, bool stopped_reconciled = false) {
    // A void function, as the ASSERT below requires. A failed save leaves only this helper, and
    // the test goes on without the delivery.
    std::lock_guard lock(rt.runtime_mutex);
    ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt.core.store, state));
    DeliveryState delivery;
    // Memory and store begin with the same row. The delivery has no journal; the test that needs
    // one moves it in afterwards.
    delivery.state = state;
    delivery.stopped_reconciled = stopped_reconciled;
    rt.core.deliveries.insert_or_assign(state.recording_id, std::move(delivery));
}

// Reads the store and not the delivery in memory, and takes the lock itself, so it is called where
// runtime_mutex is not held. When the load fails, the test gets a default row and its next
// comparison fails too.
RecordingStreamState stored(RecordingRuntime& rt, const std::string& id) {
    std::lock_guard lock(rt.runtime_mutex);
    auto row = store::recording_stream::load_recording_stream(*rt.core.store, id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : RecordingStreamState{};
}

// Four kinds carry a value and need their own factory; the others are made from the number alone.
// The numbers are those used in the tables below.
RecordStreamError error_of(std::uint8_t kind) {
    switch (kind) {
        case 0: return RecordStreamError::invalid_request("field");
        case 8: return RecordStreamError::http_status(502);
        case 9: return RecordStreamError::forbidden(2);
        case 10: return RecordStreamError::retryable(503, 7);
        default: return RecordStreamError::of(static_cast<RecordStreamErrorKind>(kind));
    }
}

// For each kind of client error, checks three independent lookups: the category word of the log
// line, the status, and the detail name. A missing status is an empty optional here, whereas in a
// code it is written as 0.
TEST(DeliveryFailureTables, EveryStreamErrorKindFilesItsCategoryStatusAndDetail) {
    struct Case {
        std::uint8_t kind;
        std::string_view category;
        std::optional<std::uint16_t> status;
        std::string_view detail;
    };
    const Case cases[] = {
        {0, "request", {}, "Unknown"},
        {1, "credential", {}, "Unknown"},
        {2, "authority", {}, "Unknown"},
        {3, "buffer", {}, "Unknown"},
        {4, "closed", {}, "Unknown"},
        {5, "offline", {}, "Unknown"},
        {6, "timeout", {}, "Unknown"},
        {7, "tls", {}, "Unknown"},
        {8, "http", 502, "Unknown"},
        {9, "http", 403, "QuorumVerificationRequired"},
        {10, "http", 503, "Unknown"},
        {11, "http", 404, "KnownSessionNotFound"},
        {12, "http", 404, "Unknown"},
        {13, "http", {}, "Unknown"},
        {14, "http", 410, "Unknown"},
        {15, "protocol", 409, "CompletedStreamConflict"},
        {16, "protocol", 409, "EndIntentConflict"},
        {17, "response", {}, "Unknown"},
        {18, "protocol", {}, "Unknown"},
        {19, "cancelled", {}, "Unknown"},
        {20, "internal", {}, "Unknown"},
    };
    for (const Case& c : cases) {
        const RecordStreamError error = error_of(c.kind);
        EXPECT_EQ(
            recording::delivery_error_kind_name(static_cast<std::uint8_t>(recording::delivery_error_kind_of(error))),
            c.category)
            << "kind " << int(c.kind);
        EXPECT_EQ(recording::stream_error_failure_status(error), c.status) << "kind " << int(c.kind);
        EXPECT_EQ(recording::stream_failure_detail_name(recording::stream_failure_detail_of(error)), c.detail)
            << "kind " << int(c.kind);
    }
    // The reasons of a forbidden error map onto consecutive details that start at 4. Reason 2,
    // used in the table above, gives 4 + 2 = 6, the detail named QuorumVerificationRequired.
    // Inserting a detail before these would shift them.
    for (std::uint8_t reason = 0; reason <= 4; ++reason) {
        EXPECT_EQ(static_cast<std::uint8_t>(recording::stream_failure_detail_of(RecordStreamError::forbidden(reason))),
                  4 + reason);
    }
}

// Classification is tested without an engine: the verdict depends on the delivery's state, its
// stopped_reconciled flag and the error. It gives both the action and the code to store.
TEST(DeliveryFailureTables, StreamErrorsAreRetriedRewoundOrBlocked) {
    struct Case {
        std::string_view name;
        RecordingStreamState state;
        std::uint8_t kind;
        bool stopped_reconciled;
        StreamFailureAction action;
        std::string_view code;
    };
    RecordingStreamState waiting = unbound();
    // Stopped but without a session: the same protocol violation that rewinds a bound recording
    // has nothing to rewind here and blocks it.
    RecordingStreamState creating_unbound_stopped = unbound();
    creating_unbound_stopped.capture_phase = CapturePhase::Stopped;
    creating_unbound_stopped.recording_ended_at = "2025-01-31T09:05:07.123Z";
    creating_unbound_stopped.delivery_phase = DeliveryPhase::CreatingStream;
    // Bound and stopped like the rewinding cases, but with no durable audio to send again.
    RecordingStreamState no_audio = bound_stopped();
    no_audio.journal_durable_bytes = 0;
    // Without its session this row can't be rewound. The marker it holds carries attempt 3, which
    // has to appear in the new code, giving 409:3 at the end.
    RecordingStreamState retried = bound_stopped();
    retried.stream_session_id.reset();
    retried.stream_created_at.reset();
    retried.recovery_failure = "finalization_attempt_3";
    // Kinds 16 and 18 show the order of choices. While capturing they are retried. After the stop,
    // a bound row with durable audio is rewound, and its code is transient at the audio stage. If
    // that was already done (stopped_reconciled), or can't be done, the stream is blocked with a
    // permanent code at its own stage.
    const Case cases[] = {
        {"not found while creating", waiting, 11, false, StreamFailureAction::Block, "v1:p:create:http:404:0"},
        {"not found while streaming", bound_capturing(), 11, false, StreamFailureAction::Block,
         "v1:p:audio:http:404:0"},
        {"completed stream while finalizing", bound_stopped(), 15, false, StreamFailureAction::Block,
         "v1:p:finalize:protocol:409:0"},
        {"502 while creating", waiting, 8, false, StreamFailureAction::Retry, "v1:t:create:http:502:0"},
        {"protocol violation while capturing", bound_capturing(), 18, false, StreamFailureAction::Retry,
         "v1:t:audio:protocol:0:0"},
        {"protocol violation after stop, unbound", creating_unbound_stopped, 18, false, StreamFailureAction::Block,
         "v1:p:create:protocol:0:0"},
        {"protocol violation after stop, bound: rewind", bound_stopped(), 18, false, StreamFailureAction::Rewind,
         "v1:t:audio:protocol:0:0"},
        {"end intent after stop, bound: rewind", bound_stopped(), 16, false, StreamFailureAction::Rewind,
         "v1:t:audio:protocol:409:0"},
        {"end intent after stop and reconciliation", bound_stopped(), 16, true, StreamFailureAction::Block,
         "v1:p:finalize:protocol:409:0"},
        {"end intent without durable audio", no_audio, 16, false, StreamFailureAction::Block,
         "v1:p:finalize:protocol:409:0"},
        {"end intent keeps the finalization attempt", retried, 16, false, StreamFailureAction::Block,
         "v1:p:finalize:protocol:409:3"},
        {"end intent while capturing", bound_capturing(), 16, false, StreamFailureAction::Retry,
         "v1:t:audio:protocol:409:0"},
        {"timeout after stop", bound_stopped(), 6, false, StreamFailureAction::Retry, "v1:t:finalize:timeout:0:0"},
    };
    for (const Case& c : cases) {
        DeliveryState delivery;
        delivery.state = c.state;
        delivery.stopped_reconciled = c.stopped_reconciled;
        const auto verdict = recording::classify_stream_failure(delivery, error_of(c.kind));
        EXPECT_EQ(verdict.action, c.action) << c.name;
        // The code is checked with the action because one doesn't follow from the other: a retry
        // and a rewind both write a transient code.
        EXPECT_EQ(verdict.code, c.code) << c.name;
    }

    // A 409 answer while creating is permanent in that stage only.
    DeliveryState creating;
    creating.state = waiting;
    EXPECT_EQ(recording::classify_stream_failure(creating, RecordStreamError::http_status(409)).code,
              "v1:p:create:http:409:0");
    // The same answer for a streaming row lands at the audio stage, where a 409 of kind http is
    // not kept permanent.
    creating.state = bound_capturing();
    EXPECT_EQ(recording::classify_stream_failure(creating, RecordStreamError::http_status(409)).code,
              "v1:t:audio:http:409:0");
}

// The stage of a failure follows from the phase, with two refinements: a stream being created that
// already has a meeting is being resumed, and a blocked one takes its stage from the code it
// holds.
TEST(DeliveryFailureTables, StagesAndFinalizationAttempts) {
    struct StageCase {
        DeliveryPhase phase;
        bool meeting;
        std::string_view stage;
    };
    // The blocked row here has no stored code and so counts as finalize. The check of `upload`
    // below shows the same phase with a code.
    const StageCase stages[] = {
        {DeliveryPhase::WaitingForAuth, false, "create"}, {DeliveryPhase::CreatingStream, false, "create"},
        {DeliveryPhase::CreatingStream, true, "resume"},  {DeliveryPhase::Streaming, true, "audio"},
        {DeliveryPhase::Finalizing, true, "finalize"},    {DeliveryPhase::Blocked, true, "finalize"},
        {DeliveryPhase::Delivered, true, "audio"},
    };
    for (const StageCase& c : stages) {
        RecordingStreamState s = bound_stopped();
        s.delivery_phase = c.phase;
        if (!c.meeting) s.meeting_id.reset();
        // The cast turns the stage into the index that the name lookup takes; the words make a
        // failure readable.
        EXPECT_EQ(recording::delivery_failure_stage_name(static_cast<std::uint8_t>(recording::failure_stage_for(s))),
                  c.stage)
            << store::recording_stream::to_word(c.phase);
    }
    RecordingStreamState upload = bound_stopped();
    upload.delivery_phase = DeliveryPhase::Blocked;
    upload.recovery_failure = "v1:t:upload:http:500:2";
    EXPECT_EQ(recording::failure_stage_for(upload), recording::FailureStage::Upload);

    // The expected value pairs whether an attempt was found with its number, so no attempt can be
    // told from a bad one only by the text.
    struct AttemptCase {
        std::optional<std::string> text;
        recording::FinalizationAttempt expected;
    };
    // The number may fill 32 bits: 4294967295 is accepted and one more is refused, not wrapped to
    // 0. In a full code, attempt 5 is found, while attempt 0 counts as no attempt. The bare word
    // for exhausted retries brings its attempt 4.
    const AttemptCase attempts[] = {
        {std::nullopt, {false, 0}},
        {"finalization_attempt_7", {true, 7}},
        {"finalization_attempt_4294967295", {true, 4294967295u}},
        {"finalization_attempt_4294967296", {false, 0}},
        {"finalization_attempt_", {false, 0}},
        {"finalization_attempt_x1", {false, 0}},
        {"v1:t:finalize:timeout:0:5", {true, 5}},
        {"v1:t:finalize:timeout:0:0", {false, 0}},
        {"finalization_retry_exhausted", {true, 4}},
        {"garbage", {false, 0}},
    };
    for (const AttemptCase& c : attempts) {
        EXPECT_EQ(recording::finalization_attempt(c.text), c.expected) << c.text.value_or("(none)");
    }
}

// The delay lies between half the base and the base, in whole milliseconds and at least 1 ms. The
// lower bound rounds up: a base of 3 ms gives 2 to 3 ms, and a base of 0 or 900 microseconds gives
// exactly 1 ms.
TEST(DeliveryFailureTables, JitteredDelayStaysWithinHalfAndWholeBase) {
    using std::chrono::milliseconds;
    struct Case {
        std::chrono::nanoseconds base;
        milliseconds low;
        milliseconds high;
    };
    const Case cases[] = {
        {std::chrono::nanoseconds(0), milliseconds(1), milliseconds(1)},
        {std::chrono::microseconds(900), milliseconds(1), milliseconds(1)},
        {milliseconds(1), milliseconds(1), milliseconds(1)},
        {milliseconds(3), milliseconds(2), milliseconds(3)},
        {milliseconds(250), milliseconds(125), milliseconds(250)},
        {std::chrono::seconds(300), std::chrono::seconds(150), std::chrono::seconds(300)},
    };
    for (const Case& c : cases) {
        // The two extremes start at the opposite ends, so that the first draw already replaces
        // them.
        milliseconds lowest = c.high;
        milliseconds highest = c.low;
        // The step is not a round number, so the low digits of the instant change from draw to
        // draw. The wide type is that of the function's instant.
        for (unsigned __int128 wall = 0; wall < 4000; ++wall) {
            const auto delay = recording::jittered_delay(c.base, "rec-1", wall * 1'000'003);
            ASSERT_GE(delay, c.low) << c.base.count();
            ASSERT_LE(delay, c.high) << c.base.count();
            lowest = std::min(lowest, delay);
            highest = std::max(highest, delay);
        }
        // The draw spreads over the whole range, both ends included.
        if (c.high - c.low <= milliseconds(1)) {
            // Reaching both ends is demanded where the range has one or two values, as 4000 draws
            // are sure to show them if the draw spreads. The wider ranges, such as 125 to 250 ms,
            // are held to their bounds alone.
            EXPECT_EQ(lowest, c.low);
            EXPECT_EQ(highest, c.high);
        }
    }
    // The same id at the same instant draws the same delay; another id another one.
    EXPECT_EQ(recording::jittered_delay(std::chrono::seconds(300), "rec-1", 12345),
              recording::jittered_delay(std::chrono::seconds(300), "rec-1", 12345));
    // Without an instant given, the result can't be predicted, so it is checked against its
    // bounds, 5 and 10 seconds.
    const auto now = recording::jittered_delay(std::chrono::seconds(10), "rec-1");
    EXPECT_GE(now, std::chrono::seconds(5));
    EXPECT_LE(now, std::chrono::seconds(10));
}

// Four predicates decide what may happen to a blocked stream: wait for authorization, be retried,
// be retried by hand, or be taken up by recovery. In this table no row satisfies more than one,
// and some, such as corrupt audio, satisfy none.
TEST(DeliveryFailureTables, BlockedStreamsAreToldApart) {
    // Builds a blocked, bound and stopped row with the given code. `change` can be left out, hence
    // the test for an empty function before the call.
    const auto blocked = [](std::string code, const std::function<void(RecordingStreamState&)>& change = {}) {
        RecordingStreamState s = bound_stopped();
        s.delivery_phase = DeliveryPhase::Blocked;
        s.recovery_failure = std::move(code);
        if (change) change(s);
        return s;
    };
    struct Case {
        std::string_view name;
        RecordingStreamState state;
        bool auth;
        bool retryable;
        bool manual;
        bool awaits_recovery;
    };
    // A create conflict without any hosted binding. It still can be retried by hand, so that
    // predicate must not ask for an account or a session.
    RecordingStreamState unbound_conflict = unbound();
    unbound_conflict.capture_phase = CapturePhase::Stopped;
    unbound_conflict.recording_ended_at = "2025-01-31T09:05:07.123Z";
    unbound_conflict.delivery_phase = DeliveryPhase::Blocked;
    unbound_conflict.recovery_failure = "v1:p:create:http:409:0";
    // Small differences decide. A protocol failure at resume is retryable without a status and
    // needs a manual retry with 409. An upload 403 at attempt 1 waits for authorization until a
    // recovery was attempted, then it awaits recovery. Transient codes and retry markers await
    // recovery too. Uploading as a new meeting switches off all four.
    const Case cases[] = {
        {"upload 403 at attempt 1", blocked("v1:p:upload:http:403:1"), true, false, false, false},
        {"upload 413 at attempt 1", blocked("v1:p:upload:http:413:1"), true, false, false, false},
        {"upload 403 after a recovery attempt",
         blocked("v1:p:upload:http:403:1", [](auto& s) { s.upload_recovery_attempted = true; }), false, false, false,
         true},
        {"resume protocol", blocked("v1:p:resume:protocol:0:0"), false, true, false, false},
        {"resume protocol with a status", blocked("v1:p:resume:protocol:409:0"), false, false, true, false},
        {"finalize end intent", blocked("v1:p:finalize:protocol:409:0"), false, false, true, false},
        {"corrupt audio", blocked("v1:p:recovery:corrupt:0:0"), false, false, false, false},
        {"audio ack", blocked("v1:p:audio:ack:0:0"), false, false, false, false},
        {"upload 500 at attempt 2", blocked("v1:p:upload:http:500:2"), false, false, false, false},
        {"upload as a new meeting",
         blocked("v1:p:finalize:protocol:409:0", [](auto& s) { s.upload_as_new_meeting = true; }), false, false, false,
         false},
        {"still capturing",
         blocked("v1:p:resume:protocol:0:0",
                 [](auto& s) {
                     // The code is the one that is retryable above; capturing is what makes every
                     // answer no.
                     s.capture_phase = CapturePhase::Capturing;
                     s.recording_ended_at.reset();
                 }),
         false, false, false, false},
        {"transient code", blocked("v1:t:resume:protocol:0:0"), false, false, false, true},
        {"retry marker", blocked("finalization_attempt_2"), false, false, false, true},
        {"unbound create conflict", unbound_conflict, false, false, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(recording::is_auth_block(c.state), c.auth) << c.name;
        EXPECT_EQ(recording::is_retryable_block(c.state), c.retryable) << c.name;
        EXPECT_EQ(recording::needs_manual_retry(c.state), c.manual) << c.name;
        EXPECT_EQ(recording::awaits_recovery(c.state), c.awaits_recovery) << c.name;
    }

    // An upload retry waits only for a bound, undelivered stream with a
    // transient upload code.
    RecordingStreamState upload = blocked("v1:t:upload:http:500:1");
    EXPECT_TRUE(recording::awaits_upload_retry(upload));
    // The generation alone is missing now. A binding counts only when it is complete, so the same
    // transient code no longer waits for an upload retry.
    upload.hosted_account_generation.reset();
    EXPECT_FALSE(recording::awaits_upload_retry(upload));
    EXPECT_FALSE(recording::awaits_upload_retry(blocked("v1:p:upload:http:500:1")));
    EXPECT_FALSE(recording::awaits_upload_retry(blocked("v1:t:audio:http:500:1")));

    EXPECT_TRUE(recording::is_unbound_stream(unbound()));
    EXPECT_FALSE(recording::is_unbound_stream(bound_stopped()));
    // The prefix is enough for a marker, even though finalization_attempt() would find no number
    // in this text. A permanent code that stays permanent is no marker, nor is a text that doesn't
    // parse.
    EXPECT_TRUE(recording::is_retry_marker("finalization_attempt_x"));
    EXPECT_FALSE(recording::is_retry_marker("v1:p:finalize:protocol:0:0"));
    EXPECT_FALSE(recording::is_retry_marker("nonsense"));
}

// The log holds 64 failures in the order they first came. Two count as the same when account,
// scope, recording and failure agree, leaving the attempt and the stopped flag aside.
TEST(DeliveryFailureRecords, SameFailuresRefreshAndTheOldestIsEvicted) {
    recording::StreamFailureLog log;
    // Makes one http failure at the audio stage, in which recording, attempt and status can vary.
    // The attempt is not part of what makes failures differ, the status is.
    const auto failure = [](std::string id, std::uint32_t attempt, std::uint16_t status = 500) {
        recording::KeptStreamFailure kept;
        kept.hosted_account_id = "acct-1";
        kept.hosted_scope_fingerprint = kScope;
        kept.record.recording_id = std::move(id);
        kept.record.failure = {
            true, status, attempt, true, recording::FailureStage::Audio, recording::FailureKind::Http, false};
        return kept;
    };
    // Fills the log to its limit, so that the next new entry must push one out.
    for (int i = 0; i < 64; ++i) log.keep(failure("rec-" + std::to_string(i), 0));
    ASSERT_EQ(log.snapshot().size(), 64u);

    // The same failure with another attempt: refreshed in place, counted.
    auto again = failure("rec-5", 7);
    again.record.recording_stopped = true;
    log.keep(again);
    auto kept = log.snapshot();
    ASSERT_EQ(kept.size(), 64u);
    // The entry keeps its place: it is not moved to the end when it is refreshed, so a failure
    // that keeps repeating can still be the oldest and go first.
    EXPECT_EQ(kept[5].record.recording_id, "rec-5");
    EXPECT_EQ(kept[5].record.occurrences, 2u);
    // The newest attempt replaces the old one, and the stopped flag is updated as well, while the
    // count goes from 1 to 2.
    EXPECT_EQ(kept[5].record.failure.attempt, 7u);
    EXPECT_TRUE(kept[5].record.recording_stopped);
    EXPECT_EQ(kept.front().record.recording_id, "rec-0");

    // Another status, scope or recording is another failure: the oldest goes.
    log.keep(failure("rec-5", 0, 502));
    auto other_scope = failure("rec-6", 0);
    other_scope.hosted_scope_fingerprint = "v1:" + std::string(64, 'c');
    log.keep(other_scope);
    // Taken again, since the earlier snapshot is a copy that doesn't show the last two entries.
    kept = log.snapshot();
    ASSERT_EQ(kept.size(), 64u);
    // Two new entries pushed out rec-0 and rec-1. They sit at the end, at 62 and 63, in the order
    // they were kept.
    EXPECT_EQ(kept.front().record.recording_id, "rec-2");
    EXPECT_EQ(kept[62].record.failure.status, 502);
    EXPECT_EQ(kept[63].hosted_scope_fingerprint, other_scope.hosted_scope_fingerprint);
    EXPECT_EQ(kept[63].record.occurrences, 1u);
}

// Runs one client error through the whole path twice: classify, write the row, log a line,
// remember the failure. The first time the stream is rewound, the second time it is blocked; the
// difference is the stopped_reconciled flag that the test sets in between.
TEST(DeliveryFailureRecording, PermanentFinalizeFailureBlocksLogsAndIsRemembered) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;
    deliver(rt, bound_stopped());

    // Bound, with durable audio and not yet reconciled after the stop: the
    // permanent failure rewinds instead of blocking.
    norvalis::recording::runtime_testing::StderrCapture captured;
    const auto outcome =
        recording::handle_stream_failure(rt, "rec-1", nullptr, RecordStreamError::of(RecordStreamErrorKind::Conflict));
    const std::string logged = captured.text();
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(*outcome, StreamFailureAction::Rewind);
    // The log shows the stage and outcome that were chosen, not those of the error: audio and
    // retry_scheduled, although the row was being finalized. The detail still names the error.
    EXPECT_EQ(logged,
              "velmora-norvalis-recording:stream-failure:stage=audio:category=protocol:status=409:attempt=0:"
              "outcome=retry_scheduled:detail=EndIntentConflict\n");
    // A rewind leaves the phase alone, so delivery goes on from where it was.
    EXPECT_EQ(stored(rt, "rec-1").delivery_phase, DeliveryPhase::Finalizing);

    // Once an open plan was made after the stop, the same failure blocks and
    // drops the kept retry request.
    {
        // Held for this block only. In these tests, the functions that are given `rt` are called
        // without the lock, and those given `rt.core` are called with it.
        std::lock_guard lock(rt.runtime_mutex);
        auto& delivery = rt.core.deliveries.find("rec-1")->second;
        delivery.stopped_reconciled = true;
        // Planted so that the check further down means something: blocking has to remove it.
        delivery.retry_request = recording::HostedIdentity{"acct-1", kScope, 1};
    }
    norvalis::recording::runtime_testing::StderrCapture blocked_capture;
    const auto blocked =
        recording::handle_stream_failure(rt, "rec-1", nullptr, RecordStreamError::of(RecordStreamErrorKind::Conflict));
    const std::string blocked_log = blocked_capture.text();
    ASSERT_TRUE(blocked) << blocked.error().to_string();
    EXPECT_EQ(*blocked, StreamFailureAction::Block);
    EXPECT_EQ(blocked_log,
              "velmora-norvalis-recording:stream-failure:stage=finalize:category=protocol:status=409:attempt=0:"
              "outcome=permanent:detail=EndIntentConflict\n");

    const RecordingStreamState row = stored(rt, "rec-1");
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Blocked);
    // The row and the log agree on stage, kind, status and attempt. The word permanent in the log
    // corresponds to the letter p here.
    EXPECT_EQ(row.recovery_failure, "v1:p:finalize:protocol:409:0");
    {
        std::lock_guard lock(rt.runtime_mutex);
        EXPECT_FALSE(rt.core.deliveries.find("rec-1")->second.retry_request);
    }
    const auto kept = rt.delivery.stream_failures.snapshot();
    ASSERT_FALSE(kept.empty());
    // The newest entry is at the back. The earlier rewind was filed at the audio stage, so it is a
    // different failure and is not merged with this one.
    const auto& last = kept.back();
    EXPECT_EQ(last.hosted_account_id, "acct-1");
    // The log remembers the public form of the id, not the one used as key in the store and the
    // delivery map.
    EXPECT_EQ(last.record.recording_id, recording::public_recording_id("rec-1"));
    EXPECT_EQ(last.record.recording_started_at, "2025-01-31T09:00:00.000Z");
    EXPECT_EQ(last.record.detail, StreamFailureDetail::EndIntentConflict);
    EXPECT_EQ(last.record.origin, recording::FailureOrigin::Observed);
    EXPECT_TRUE(last.record.recording_stopped);
    // The flag in the remembered failure is expected to be false even though the row's code has
    // the letter p. Readers of this log shouldn't take it for the row's permanence.
    EXPECT_FALSE(last.record.failure.permanent);
    EXPECT_EQ(last.record.failure.stage, recording::FailureStage::Finalize);

    // A session the service no longer knows, met while streaming, blocks at
    // the audio stage. That code reads back as a retry marker (the recovery
    // pass takes it up), yet the row is blocked now: the line says so.
    RecordingStreamState streaming = bound_capturing("rec-2");
    // Its own meeting and session, so that the two recordings in this store don't share them.
    streaming.meeting_id = "m-2";
    streaming.stream_session_id = "rsess:" + std::string(32, 'c');
    deliver(rt, streaming);
    norvalis::recording::runtime_testing::StderrCapture gone_capture;
    const auto gone = recording::handle_stream_failure(rt, "rec-2", nullptr,
                                                       RecordStreamError::of(RecordStreamErrorKind::SessionNotFound));
    const std::string gone_log = gone_capture.text();
    ASSERT_TRUE(gone) << gone.error().to_string();
    EXPECT_EQ(*gone, StreamFailureAction::Block);
    EXPECT_EQ(stored(rt, "rec-2").delivery_phase, DeliveryPhase::Blocked);
    // Stored with p, but http 404 is kept permanent at resume and not at audio, so parsing this
    // code gives a transient failure.
    EXPECT_EQ(stored(rt, "rec-2").recovery_failure, "v1:p:audio:http:404:0");
    EXPECT_EQ(gone_log,
              "velmora-norvalis-recording:stream-failure:stage=audio:category=http:status=404:attempt=0:"
              "outcome=permanent:detail=KnownSessionNotFound\n");
}

// Every code the runtime can write is one the store keeps, and reads back
// with its stage, category, status and attempt; its permanence is the
// letter's only where the parse rule keeps it permanent: for the categories
// protocol, missing, corrupt, unsafe, receipt and ack, a 409 at create, a
// 404 of http at resume, anything at upload and internal at recovery.
TEST(DeliveryFailureTables, EveryCodeTheRuntimeWritesIsStoredAndReadsBack) {
    using recording::FailureKind;
    using recording::FailureStage;
    // The rule written out a second time, on its own, so that a change in the parser shows up as a
    // difference here. The kinds in the switch are permanent at any stage; the rest depends on the
    // stage.
    const auto stays_permanent = [](FailureStage stage, FailureKind kind, std::uint16_t status) {
        switch (kind) {
            case FailureKind::Protocol:
            case FailureKind::Missing:
            case FailureKind::Corrupt:
            case FailureKind::Unsafe:
            case FailureKind::Receipt:
            case FailureKind::Ack: return true;
            default: break;
        }
        // At create the status alone counts, so even a timeout with 409 is kept permanent, whereas
        // resume asks for both the kind http and 404. Upload asks for nothing more.
        return (stage == FailureStage::Create && status == 409) ||
               (stage == FailureStage::Resume && kind == FailureKind::Http && status == 404) ||
               stage == FailureStage::Upload || (stage == FailureStage::Recovery && kind == FailureKind::Internal);
    };
    for (std::uint8_t s = 0; s < recording::kFailureStages; ++s) {
        for (std::uint8_t k = 0; k < recording::kFailureKinds; ++k) {
            for (const bool permanent : {true, false}) {
                // The two statuses the rule looks at, and 0 for none.
                for (const std::uint16_t status : {std::uint16_t{0}, std::uint16_t{404}, std::uint16_t{409}}) {
                    const auto stage = static_cast<FailureStage>(s);
                    const auto kind = static_cast<FailureKind>(k);
                    const recording::DeliveryFailure failure{status != 0, status, 3,        !permanent,
                                                             stage,       kind,   permanent};
                    const std::string code = recording::encode_delivery_failure_code(failure, permanent);
                    SCOPED_TRACE(code);
                    // A permanent code blocks the row; a transient one waits in it.
                    RecordingStreamState row = bound_stopped();
                    // The base row is being finalized, which suits a transient code. A permanent
                    // one is put into a blocked row, as the runtime would do.
                    if (permanent) row.delivery_phase = DeliveryPhase::Blocked;
                    row.recovery_failure = code;
                    // Asks the store's own check for the row, so a stage or kind that the encoder
                    // can write but the store refuses is found here, not at the first save.
                    EXPECT_TRUE(store::recording_stream::validate_recording_stream_state(row));

                    const auto parsed = recording::parse_delivery_failure_code(code);
                    ASSERT_TRUE(parsed);
                    EXPECT_EQ(parsed->stage, stage);
                    EXPECT_EQ(parsed->kind, kind);
                    EXPECT_EQ(parsed->has_status, status != 0);
                    EXPECT_EQ(parsed->status, status);
                    EXPECT_EQ(parsed->attempt, 3u);
                    // Parsing can take permanence away but not add it: a code written with t stays
                    // transient whatever the rule says.
                    EXPECT_EQ(parsed->permanent, permanent && stays_permanent(stage, kind, status));
                }
            }
        }
    }
}

// A rewind sets the read position and the resume cursors back to what the row says was
// acknowledged, so that audio sent but not confirmed is sent again.
TEST(DeliveryFailureRecording, RewindRestartsFromTheAcknowledgedAudio) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;

    // A journal holding three frames of each lane; the service acknowledged two
    // microphone frames and one system frame.
    auto journal = journal::create(engine->root / "Recordings", "rec-1.mstr", "rec-1", std::nullopt);
    ASSERT_TRUE(journal) << journal.error().to_string();
    // Three frames of 480 samples bring each lane to {3, 1440}, past both acknowledged cursors.
    for (int i = 0; i < 3; ++i) {
        for (std::uint8_t lane : {1, 2}) {
            network::record_audio_streaming_contract::AudioChunk chunk;
            chunk.lane = lane;
            chunk.encoding = 1;
            chunk.generation = 1;
            chunk.sample_count = 480;
            chunk.payload.assign(960, static_cast<std::uint8_t>(i));
            const auto appended = journal->append(chunk);
            ASSERT_TRUE(appended) << appended.error().to_string();
        }
    }
    RecordingStreamState capturing = bound_capturing();
    capturing.microphone = {2, 960};
    capturing.system = {1, 480};
    // Stores the row and registers the delivery first; the journal is moved into it afterwards,
    // under the lock.
    deliver(rt, capturing);
    std::uint64_t expected_offset = 0;
    {
        std::lock_guard lock(rt.runtime_mutex);
        auto& delivery = rt.core.deliveries.find("rec-1")->second;
        // Worked out while the test still owns the journal, since the next line moves it away. The
        // journal itself supplies the expected offset for the acknowledged cursors.
        expected_offset = *journal->locate_lane_offsets({2, 960}, {1, 480});
        delivery.journal = std::move(*journal);
        // Puts the delivery at the very end, as if all frames had been read and sent. The rewind
        // has to change both the offset and the cursors.
        delivery.journal_read_offset = delivery.journal->logical_length();
        delivery.resume_cursors = {{3, 1440}, {3, 1440}};
    }
    // With an offset of 0, a rewind that simply went back to the start would pass the later
    // comparison as well.
    ASSERT_GT(expected_offset, 0u);

    // While capturing, a timeout that asks for a retry rewinds and blocks the stream.
    const auto rewound = recording::fail_stream_with_category(rt, "rec-1", nullptr, recording::FailureStage::Audio,
                                                              recording::FailureKind::Timeout,
                                                              StreamFailureDetail::Unknown, std::nullopt, true);
    ASSERT_TRUE(rewound) << rewound.error().to_string();
    // Blocked, yet with a transient code: this combination is what awaits_recovery() accepts, so
    // the stream can be taken up again.
    EXPECT_EQ(rewound->delivery_phase, DeliveryPhase::Blocked);
    EXPECT_EQ(rewound->recovery_failure, "v1:t:audio:timeout:0:0");
    {
        std::lock_guard lock(rt.runtime_mutex);
        const auto& delivery = rt.core.deliveries.find("rec-1")->second;
        // Back from {3, 1440} to the cursors in the row. Microphone frame 3 and system frames 2
        // and 3 will be sent once more.
        EXPECT_EQ(delivery.resume_cursors.microphone, (journal::LaneCursor{2, 960}));
        EXPECT_EQ(delivery.resume_cursors.system, (journal::LaneCursor{1, 480}));
        EXPECT_EQ(delivery.journal_read_offset, expected_offset);
    }
    EXPECT_EQ(stored(rt, "rec-1").recovery_failure, "v1:t:audio:timeout:0:0");

    // With a retry request kept, the same call records the permanent code instead.
    {
        std::lock_guard lock(rt.runtime_mutex);
        // The retry request is the only thing changed between the two calls; stage, kind and the
        // wish for a retry are the same.
        rt.core.deliveries.find("rec-1")->second.retry_request = recording::HostedIdentity{"acct-1", kScope, 1};
    }
    const auto permanent = recording::fail_stream_with_category(rt, "rec-1", nullptr, recording::FailureStage::Audio,
                                                                recording::FailureKind::Timeout,
                                                                StreamFailureDetail::Unknown, std::nullopt, true);
    ASSERT_TRUE(permanent);
    // The letter changes from t to p while the rest of the code stays. Parsed, it still reads as
    // transient, as a timeout at the audio stage isn't kept permanent.
    EXPECT_EQ(permanent->recovery_failure, "v1:p:audio:timeout:0:0");

    // A stream without durable audio or meeting cannot be rewound.
    RecordingStreamState empty = unbound("rec-2");
    deliver(rt, empty);
    // Needed for the next call, which works on the core directly and expects its caller to hold
    // the lock. It stays held to the end of the test.
    std::lock_guard lock(rt.runtime_mutex);
    const auto refused = recording::schedule_stream_retry(rt.core, "rec-2", "v1:t:audio:timeout:0:0", 2'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), RuntimeErrorKind::NotActive);
}

// A failure that repeats with the same code must not touch the row. Otherwise each retry while
// offline would write to the store and move updated_at_ms.
TEST(DeliveryFailureRecording, CodesAreStoredOnlyWhenTheyChange) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;
    deliver(rt, bound_capturing());

    norvalis::recording::runtime_testing::StderrCapture captured;
    const auto first =
        recording::handle_stream_failure(rt, "rec-1", nullptr, RecordStreamError::of(RecordStreamErrorKind::Offline));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, StreamFailureAction::Retry);
    RecordingStreamState row = stored(rt, "rec-1");
    EXPECT_EQ(row.recovery_failure, "v1:t:audio:offline:0:0");
    // A plain retry notes the code and leaves the phase, so streaming goes on.
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Streaming);
    const std::uint64_t written_at = row.updated_at_ms;

    rt.environment.clock->sleep_for(std::chrono::seconds(5));
    std::lock_guard lock(rt.runtime_mutex);
    // The same code, five seconds later. Had it been written, the new time would be in the row.
    const auto same = recording::set_recovery_failure(rt.core, "rec-1", "v1:t:audio:offline:0:0", written_at + 5'000);
    ASSERT_TRUE(same);
    // The row handed back and the one in the store are both checked, as either could have taken
    // the new time alone.
    EXPECT_EQ(same->updated_at_ms, written_at);
    // Loaded directly because the lock is held here and stored() would take it again.
    auto reread = store::recording_stream::load_recording_stream(*rt.core.store, "rec-1");
    EXPECT_EQ((*reread)->updated_at_ms, written_at);
    const std::string logged = captured.text();
    EXPECT_NE(logged.find("stage=audio:category=offline:status=0:attempt=0:outcome=retry_scheduled:detail=Unknown"),
              std::string::npos);
}

// Runtime errors of several origins are turned into codes, and each blocks its stream. The stage
// passed by the caller is used unless the error calls for another.
TEST(DeliveryFailureRecording, FailuresFromRuntimeErrors) {
    struct Case {
        std::string_view name;
        RuntimeError error;
        // The stage the caller passes in, not always the one in the code: an expired replay is
        // given as Finalize and filed as upload.
        recording::FailureStage stage;
        std::string_view code;
    };
    // Journal errors pick the kind: corrupt and unsafe keep their names, a truncated journal
    // counts as missing audio, and an i/o error becomes internal. So does an error that comes
    // neither from the stream nor from the journal.
    const Case cases[] = {
        {"gone replay files as upload",
         RuntimeError::stream(RecordStreamError::of(RecordStreamErrorKind::ReplayExpired)),
         recording::FailureStage::Finalize, "v1:p:upload:http:410:0"},
        {"journal corrupt", RuntimeError::journal(journal::JournalError::corrupt()), recording::FailureStage::Audio,
         "v1:p:audio:corrupt:0:0"},
        {"journal unsafe", RuntimeError::journal(journal::JournalError::unsafe()), recording::FailureStage::Audio,
         "v1:p:audio:unsafe:0:0"},
        {"journal truncated", RuntimeError::journal(journal::JournalError::of(journal::JournalError::Kind::Truncated)),
         recording::FailureStage::Recovery, "v1:p:recovery:missing:0:0"},
        {"journal i/o", RuntimeError::journal(journal::JournalError::io(EIO)), recording::FailureStage::Recovery,
         "v1:p:recovery:internal:0:0"},
        {"not active", RuntimeError::not_active(), recording::FailureStage::Finalize, "v1:p:finalize:internal:0:0"},
    };
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;
    for (const Case& c : cases) {
        const auto index = &c - cases;
        // All cases share one engine, so each gets its own recording. The position in the table
        // gives the number.
        RecordingStreamState s = bound_stopped("rec-" + std::to_string(index));
        // 31 letters and one digit keep the id at 32 characters, as in bound_stopped(). This holds
        // for up to ten cases.
        s.stream_session_id = "rsess:" + std::string(31, 'b') + std::to_string(index);
        deliver(rt, s);
        // Keeps the log lines of the cases out of the test output; its text isn't read.
        norvalis::recording::runtime_testing::StderrCapture quiet;
        const auto result = recording::fail_stream_with_error(rt, s.recording_id, nullptr, c.stage, c.error);
        ASSERT_TRUE(result) << c.name << ": " << result.error().to_string();
        EXPECT_EQ(result->recovery_failure, c.code) << c.name;
        EXPECT_EQ(stored(rt, s.recording_id).delivery_phase, DeliveryPhase::Blocked) << c.name;
    }
}

// Uses a write that can't succeed to show both ways of handling a store failure: returned at once
// without a session, repeated with one until the runtime closes.
TEST(DeliveryFailureRecording, StoreFailuresAreRetriedWhileTheSessionLives) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;

    // The stored row is delivered already: blocking it can never be saved.
    RecordingStreamState delivered = bound_stopped();
    delivered.delivery_phase = DeliveryPhase::Delivered;
    // A delivered row needs the end time of the stream and a receipt. The receipt names the row's
    // own session.
    delivered.stream_end_called_at = "2025-01-31T09:05:08.000Z";
    delivered.terminal_receipt_json = R"({"schema_version":2,"session_id":")" + *delivered.stream_session_id + R"("})";
    {
        std::lock_guard lock(rt.runtime_mutex);
        // Saved by hand and not with deliver(), because here the store and the delivery have to
        // differ: delivered in the store, still being finalized in memory.
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt.core.store, delivered));
        DeliveryState delivery;
        delivery.state = bound_stopped();
        rt.core.deliveries.insert_or_assign("rec-1", std::move(delivery));
    }

    // Without a session the failure comes back at once.
    const auto alone = recording::record_delivery_failure(rt, "rec-1", nullptr, "v1:p:finalize:protocol:0:0",
                                                          StreamFailureDetail::Unknown);
    ASSERT_FALSE(alone);
    // The error of the store is passed through, so a caller can tell it from a stream that isn't
    // active.
    EXPECT_EQ(alone.error().kind(), RuntimeErrorKind::Store);

    // With one it is retried every 250 ms until the runtime closes.
    auto session =
        std::make_shared<recording::CaptureSession>("rec-1", rt.environment.clock, recording::AutomationPolicy(false),
                                                    rt.environment.meeting_end(recording::AutomationPolicy(false)));
    // Runs on its own thread, since the call doesn't return while the runtime is open. The runtime
    // is captured by reference and has to outlive the call, which get() below makes sure of; the
    // session is shared.
    auto recording = std::async(std::launch::async, [&rt, session] {
        return recording::record_delivery_failure(rt, "rec-1", session, "v1:p:finalize:protocol:0:0",
                                                  StreamFailureDetail::Unknown);
    });
    const auto started = engine->clock->monotonic();
    // Two seconds of the engine's clock cover 2000 / 250 = 8 waits between attempts, enough to
    // tell repeated attempts from a single one.
    drive_clock_until(*engine->clock, [&] { return engine->clock->monotonic() - started >= std::chrono::seconds(2); });
    // Asks without waiting. Until the close, this part uses EXPECT and not ASSERT: leaving early
    // would destroy the future, which waits for a call that nothing has told to stop.
    EXPECT_EQ(recording.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(stored(rt, "rec-1").delivery_phase, DeliveryPhase::Delivered);
    // Has to come before get(), which would otherwise wait forever. Closing ends the retries, and
    // the call then returns the store's error.
    close_driving(rt, *engine->clock);
    const auto retried = recording.get();
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind(), RuntimeErrorKind::Store);
}

// Covers three points in one recording's life: a failed ingest takes precedence over the requested
// code, blocking for it twice changes nothing, and a failure without a hosted account is
// remembered if a rejected start supplies the identity.
TEST(DeliveryFailureRecording, IngestFailureBlocksOnceAndUnboundCreateFailuresUseTheRejectedIdentity) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;
    deliver(rt, unbound());
    auto session =
        std::make_shared<recording::CaptureSession>("rec-1", rt.environment.clock, recording::AutomationPolicy(false),
                                                    rt.environment.meeting_end(recording::AutomationPolicy(false)));
    // Done before the failure is recorded: the call below finds the session's ingest failed and
    // doesn't use the create code it was given.
    recording::close_ingress(*session);
    {
        // The identity has a mutex of its own in the session, separate from the runtime's.
        std::lock_guard lock(session->start_rejection_mutex);
        // Recording id and epoch have to match the row for the identity to be used. The account
        // acct-9 appears nowhere else in this test, so finding it in the log of failures proves
        // where it came from.
        session->start_rejection_identity = recording::StartRejectionIdentity{"rec-1", "rec-1-ep", "acct-9", kScope};
    }

    // A failed ingest replaces whatever code was asked for.
    norvalis::recording::runtime_testing::StderrCapture captured;
    const auto first = recording::record_delivery_failure(rt, "rec-1", session, "v1:p:create:http:409:0",
                                                          StreamFailureDetail::Unknown);
    ASSERT_TRUE(first) << first.error().to_string();
    // The caller asked for a create conflict, but the row gets the ingest code.
    EXPECT_EQ(first->recovery_failure, recording::kIngestFailureCode);
    const std::uint64_t blocked_at = first->updated_at_ms;
    rt.environment.clock->sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard lock(rt.runtime_mutex);
        // A second block one second later returns the row with its first time, so the failure
        // isn't written again.
        const auto again = recording::block_ingest_failure(rt.core, "rec-1", blocked_at + 1'000);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->updated_at_ms, blocked_at);
    }

    // The rejected start names this recording: a create-stage failure of the
    // unbound stream is remembered under its identity.
    recording::log_stream_failure(rt, session.get(), stored(rt, "rec-1"), "v1:p:create:http:409:0", std::nullopt,
                                  StreamFailureDetail::Unknown);
    // Another epoch's rejection is not this recording's.
    {
        std::lock_guard lock(session->start_rejection_mutex);
        // Only the epoch changes. The same recording id isn't enough, as the rejected start may
        // belong to an earlier epoch of it.
        session->start_rejection_identity->recording_epoch = "other-ep";
    }
    recording::log_stream_failure(rt, session.get(), stored(rt, "rec-1"), "v1:p:create:http:404:0", std::nullopt,
                                  StreamFailureDetail::Unknown);
    // A code that does not parse is neither logged nor remembered.
    recording::log_stream_failure(rt, session.get(), stored(rt, "rec-1"), "v1:p:create:http", std::nullopt,
                                  StreamFailureDetail::Unknown);
    const std::string logged = captured.text();

    const auto kept = rt.delivery.stream_failures.snapshot();
    // Of four failures passed on, one is remembered: the create 409. The ingest failure is not at
    // the create stage, the 404 comes with another epoch, and the last text is no code.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].hosted_account_id, "acct-9");
    EXPECT_EQ(kept[0].record.failure.status, 409);
    std::istringstream lines(logged);
    // getline drops the line ends, which is why the expected text below has none.
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    // Logging doesn't depend on an identity: the ingest failure, the 409 and the 404 each have a
    // line, and just the text that doesn't parse has none.
    ASSERT_EQ(all.size(), 3u) << logged;
    // The first line comes from the blocked ingest and shows what its code stands for: a corrupt
    // recording at the recovery stage, with the outcome permanent.
    EXPECT_EQ(all[0],
              "velmora-norvalis-recording:stream-failure:stage=recovery:category=corrupt:status=0:attempt=0:"
              "outcome=permanent:detail=Unknown");
}

}  // namespace failure_cases
}  // namespace norvalis::recording::runtime_test
