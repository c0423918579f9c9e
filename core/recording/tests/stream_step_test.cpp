// The stream session step driven directly, where the stream worker would
// call it, over a runtime on a file store with audio encryption on, the fake
// Vexil tool signed in as acct-1 and the real transport pointed at the
// hosted-service double over TLS on loopback.

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "delivery_failures.hpp"
#include "stderr_capture.hpp"
#include "stream_fixture.hpp"

namespace norvalis::recording::runtime_test {
namespace stream_step_cases {

using namespace stream_testing;

// Follows one recording from capture to receipt on a single service session. The first half shows
// audio reaching the service before the stop, the second that the stop adds the remaining frames
// and commits the end answer once.
TEST(StreamSessionStep, AudioOfBothLanesIsDeliveredAndItsEndAnswerBecomesTheReceipt) {
    StepFixture f;
    f.start("rec-1");
    f.audio("rec-1", 1, 30);
    f.audio("rec-1", 2, 30);
    f.checkpoint("rec-1");

    // While capturing, a session opens and the durable frames go out one by one.
    auto live = f.step_until("rec-1", [&](const auto& r) {
        // A session id alone would only show that a session was opened. Waiting for a durable
        // microphone frame shows that audio went through it.
        return r && r->stream_session_id && f.service.session(*r->stream_session_id) &&
               f.service.session(*r->stream_session_id)->durable.microphone.next_sequence > 0;
    });
    ASSERT_TRUE(live);
    EXPECT_EQ(live->delivery_phase, DeliveryPhase::Streaming);
    EXPECT_EQ(f.service.calls(hd::Route::StartSession), 1u);

    f.audio("rec-1", 1, 20);
    f.audio("rec-1", 2, 20);
    f.stop("rec-1");
    std::atomic<int> changes{0};
    // Registered after the stop, so that changes announced by the start and the stop are not
    // counted and the delivery alone has to account for the one expected below.
    const auto observer = std::make_shared<const recording::ChangeObserver>([&changes] { ++changes; });
    recording::register_change_observer(f.rt(), observer);

    const auto done = f.step_until("rec-1", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_EQ(row, *done);
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Delivered);
    ASSERT_TRUE(row.terminal_receipt_json);
    const auto held = f.service.session(*row.stream_session_id);
    ASSERT_TRUE(held && held->end_answer);
    // The receipt is the answer read into a document and written out again, so the service's text
    // takes the same way before the two are compared.
    const auto answer = contract::read_document<rs::AudioStreamEndResponse>(*held->end_answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*row.terminal_receipt_json, *contract::document_text(*answer));
    EXPECT_TRUE(row.journal_cleanup_pending);
    EXPECT_TRUE(row.stream_end_called_at);
    EXPECT_FALSE(row.recovery_failure);
    EXPECT_TRUE(std::filesystem::exists(f.recordings() / row.journal_name)) << "the journal stays";
    EXPECT_EQ(changes.load(), 1);
    EXPECT_EQ(f.service.calls(hd::Route::StartSession), 1u) << "the live session carried on after the stop";
    {
        // The delivered rows have a mutex of their own, apart from runtime_mutex. The entry has to
        // be the same row as the stored one.
        std::lock_guard lock(f.rt().delivery.delivered_mutex);
        ASSERT_TRUE(f.rt().delivery.delivered.contains("rec-1"));
        EXPECT_EQ(f.rt().delivery.delivered.at("rec-1"), row);
    }
    // The slot that hands the end answer to the step is empty once the receipt is committed.
    EXPECT_FALSE(recording::has_end_outcome(*f.session("rec-1")));
    expect_stored_equals_journal(f, row);
    EXPECT_EQ(f.audio_bytes_sent(), row.journal_durable_bytes) << "every frame went out once";

    // The delivered recording is no longer the step's.
    const auto after = f.step("rec-1");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), RuntimeErrorKind::NotActive);
    EXPECT_EQ(changes.load(), 1);
}

// Whether the service holds, durably, every frame journaled so far.
bool service_has_everything(StepFixture& f, const std::expected<RecordingStreamState, RuntimeError>& r,
                            const std::string& id) {
    // A failed step or a session not yet opened counts as not there yet, so step_until goes on.
    if (!r || !r->stream_session_id) return false;
    const auto held = f.service.session(*r->stream_session_id);
    if (!held) return false;
    std::lock_guard lock(f.rt().runtime_mutex);
    const auto found = f.rt().core.deliveries.find(id);
    if (found == f.rt().core.deliveries.end() || !found->second.journal) return false;
    const auto& journal = *found->second.journal;
    // The first test asks that the row covers the whole journal, the other two that the service's
    // next sequence equals the journal's on both lanes. With 12 microphone frames numbered 0 to
    // 11, both sides must say 12.
    return found->second.state.journal_durable_bytes == journal.logical_length() &&
           held->durable.microphone.next_sequence == journal.cursor(journal::Lane::Microphone).next_sequence &&
           held->durable.system.next_sequence == journal.cursor(journal::Lane::System).next_sequence;
}

// Checks the hand-over after a lost connection by counting bytes: a frame sent again would raise
// the sum even if the service sorted out the duplicate.
TEST(StreamSessionStep, AfterAReconnectFramesTheServiceHasAreNotSentAgain) {
    StepFixture f;
    f.start("rec-1");
    // The lanes get different amounts, so that their cursors differ and a mix-up between them
    // would show.
    f.audio("rec-1", 1, 12);
    f.audio("rec-1", 2, 6);
    f.checkpoint("rec-1");
    auto acked = f.step_until("rec-1", [&](const auto& r) { return service_has_everything(f, r, "rec-1"); });
    ASSERT_TRUE(acked);
    const std::string session_id = *acked->stream_session_id;
    const std::size_t first_bytes = f.audio_bytes_sent();
    EXPECT_GT(first_bytes, 0u);

    // The connection is lost; the next step opens the service session again
    // and goes on from what it acknowledged.
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        // Takes the connection away but leaves the row with its session id, which is how the next
        // step knows what to open again.
        ASSERT_TRUE(recording::drop_live_session(f.rt().core, "rec-1", kStartMs + 2000));
    }
    auto again = f.step_until("rec-1", [&](const auto& r) {
        std::lock_guard lock(f.rt().runtime_mutex);
        return r && f.rt().core.deliveries.at("rec-1").live_session != nullptr;
    });
    ASSERT_TRUE(again);
    // The session is taken up again from its head, not started anew.
    EXPECT_EQ(f.service.calls(hd::Route::StartSession), 1u);
    EXPECT_EQ(f.service.calls(hd::Route::Head), 2u);
    EXPECT_EQ(f.audio_bytes_sent(), first_bytes) << "nothing new to send yet";
    {
        // Delivery reads the journal from its start again: every frame up to
        // the resume cursors is passed over.
        std::lock_guard lock(f.rt().runtime_mutex);
        // Only the read position goes back; the journal and the resume cursors stay as they are.
        f.rt().core.deliveries.at("rec-1").journal_read_offset = 0;
    }
    ASSERT_TRUE(f.step("rec-1"));
    // The step has read from offset 0, yet the sum is unchanged: passing over a frame costs no
    // traffic.
    EXPECT_EQ(f.audio_bytes_sent(), first_bytes);

    // The lanes grow in the other proportion now, 10 system chunks against 2 microphone chunks, so
    // neither can pass by borrowing the other's cursor.
    f.audio("rec-1", 2, 10);
    f.audio("rec-1", 1, 2);
    f.stop("rec-1");
    const auto done = f.step_until("rec-1", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->stream_session_id, session_id);
    EXPECT_EQ(f.service.session_ids().size(), 1u);
    expect_stored_equals_journal(f, *done);
    EXPECT_EQ(f.audio_bytes_sent(), done->journal_durable_bytes) << "no frame was sent twice";
}

// A capture session the test holds for a recording it put into the
// runtime by hand.
std::shared_ptr<recording::CaptureSession> hand_session(StepFixture& f, const std::string& id) {
    // The runtime does not know this session, so a test hands it to stream_session_step itself;
    // f.step() looks sessions up and would not find it. The same policy goes into the session and
    // into its meeting end.
    const recording::AutomationPolicy policy(true);
    return std::make_shared<recording::CaptureSession>(id, f.rt().environment.clock, policy,
                                                       f.rt().environment.meeting_end(policy));
}

// A stopped recording held by hand, with a sealed journal of `chunks`.
void hold_stopped(StepFixture& f, const std::string& id, const std::vector<AudioChunk>& chunks,
                  const std::function<void(RecordingStreamState&)>& adjust = {}) {
    RecordingStreamState row = stopped_recording_row(id);
    // Runs before the journal is created, so a changed journal name or epoch is followed. The
    // durable length and the update time are set later and override what it puts there.
    if (adjust) adjust(row);
    auto journal = journal::create(f.recordings(), row.journal_name, row.recording_epoch, journal_test::test_key());
    ASSERT_TRUE(journal);
    for (const auto& chunk : chunks) ASSERT_TRUE(journal->append(chunk));
    ASSERT_TRUE(journal->sync());
    // Read after the sync, so the row does not claim bytes that are not on disk yet.
    row.journal_durable_bytes = journal->logical_length();
    row.updated_at_ms = kStartMs;
    std::lock_guard lock(f.rt().runtime_mutex);
    // The row is saved and the delivery put in place under one hold of the lock, so no other
    // thread finds one without the other.
    ASSERT_TRUE(store::recording_stream::save_recording_stream(*f.rt().core.store, row));
    recording::DeliveryState delivery;
    delivery.state = row;
    // The open journal moves into the delivery, which is where the step reads its frames from.
    delivery.journal.emplace(std::move(*journal));
    f.rt().core.deliveries.insert_or_assign(id, std::move(delivery));
}

void take_pcm_only(hd::HostedServiceDouble& service) {
    // The hook changes sessions as they are created, so it has to be set before the first step
    // opens one.
    service.on_new_session([](hd::Session& s) { s.supported_encodings = {"pcm_s16le", "silence"}; });
}

// Sends a mixed journal to a session without Opus, then runs the conversion by itself over a table
// of frames. Encoding 1 is PCM, 2 is Opus and 3 is silence.
TEST(StreamSessionStep, ASessionThatTakesPcmOnlyGetsTheOpusFramesDecoded) {
    StepFixture f;
    take_pcm_only(f.service);
    f.start("rec-1");
    f.audio("rec-1", 1, 10);
    f.audio("rec-1", 2, 10);
    f.stop("rec-1");
    const auto done = f.step_until("rec-1", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
    const auto held = f.service.session(*done->stream_session_id);
    ASSERT_TRUE(held);

    std::optional<journal::JournalFrame> opus;
    for (std::uint8_t lane : {1, 2}) {
        SCOPED_TRACE(static_cast<int>(lane));
        const auto journaled = f.journal_frames(*done, lane);
        const auto& received = lane == 1 ? held->microphone_frames : held->system_frames;
        ASSERT_EQ(received.size(), journaled.size());
        for (std::size_t i = 0; i < journaled.size(); ++i) {
            const auto& frame = journaled[i];
            EXPECT_EQ(received[i].sequence, frame.sequence);
            // Decoding must not move a frame in time: sequence and sample range stay as journaled,
            // whatever the encoding.
            EXPECT_EQ(received[i].sample_start, frame.sample_start);
            EXPECT_EQ(received[i].sample_end, frame.sample_end());
            // PCM and silence need no decoding, so their position is all that is compared.
            if (frame.chunk.encoding != 2) continue;
            if (!opus) opus = frame;
            EXPECT_EQ(received[i].encoding, 1) << "pcm_s16le";
            const auto decoded = recording::frame_for_sending(frame, true);
            ASSERT_TRUE(decoded);
            // The payload starts at byte 108 and PCM takes two bytes a sample, so a frame of 480
            // samples is 108 + 960 = 1068 bytes long.
            ASSERT_EQ(received[i].bytes.size(), 108 + 2 * frame.chunk.sample_count);
            EXPECT_TRUE(std::equal(decoded->payload.begin(), decoded->payload.end(), received[i].bytes.begin() + 108));
        }
    }
    ASSERT_TRUE(opus) << "the journal holds Opus frames";

    // What a frame is sent as.
    journal::JournalFrame corrupt = *opus;
    // The length stays and only the content is spoilt, so a failure comes from decoding and not
    // from a missing payload.
    corrupt.chunk.payload.assign(corrupt.chunk.payload.size(), 0xA5);
    journal::JournalFrame silence = *opus;
    silence.chunk.encoding = 3;
    silence.chunk.payload.clear();
    journal::JournalFrame pcm = *opus;
    pcm.chunk = journal_test::pcm_chunk(1, 480);
    const struct {
        const char* name;
        // A reference: the frames named in the table are locals above it and outlive the loop.
        const journal::JournalFrame& frame;
        bool requires_pcm;
        std::optional<std::uint8_t> encoding;  // none: AudioDecode
        bool unchanged;
    } cases[] = {
        {"opus to an opus session", *opus, false, 2, true},
        {"opus to a pcm session", *opus, true, 1, false},
        {"corrupt opus to a pcm session", corrupt, true, std::nullopt, false},
        {"corrupt opus to an opus session", corrupt, false, 2, true},
        {"silence to a pcm session", silence, true, 3, true},
        {"pcm to a pcm session", pcm, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = recording::frame_for_sending(c.frame, c.requires_pcm);
        if (!c.encoding) {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().kind(), RuntimeErrorKind::AudioDecode);
            continue;
        }
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(sent->encoding, *c.encoding);
        EXPECT_EQ(sent->sample_count, c.frame.chunk.sample_count);
        EXPECT_EQ(sent->lane, c.frame.chunk.lane);
        // A frame that needs no change has to come back equal in every compared field. A decoded
        // one has two bytes for each sample, 960 for a frame of 480.
        if (c.unchanged) EXPECT_EQ(*sent, c.frame.chunk);
        else EXPECT_EQ(sent->payload.size(), 2 * c.frame.chunk.sample_count);
    }
}

// Shows that a batch is converted as a whole before any of it is sent.
TEST(StreamSessionStep, ACorruptOpusBlockFailsTheStepForAPcmSession) {
    StepFixture f;
    take_pcm_only(f.service);
    AudioChunk corrupt;
    corrupt.sample_count = 480;
    corrupt.generation = 1;
    corrupt.lane = 1;
    corrupt.encoding = 2;
    corrupt.payload.assign(40, 0xA5);
    // The good system frame comes first in the journal. If frames went out as they were converted,
    // it would have reached the service before the corrupt one failed.
    hold_stopped(f, "rec-bad", {journal_test::pcm_chunk(2, 480), corrupt});
    auto session = hand_session(f, "rec-bad");
    const auto failed = recording::stream_session_step(f.rt(), "rec-bad", *session);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RuntimeErrorKind::AudioDecode);
    // The session was opened and its id stored before the frames were converted, so the row can be
    // followed to the service although the step failed.
    const auto held = f.service.session(*f.stored("rec-bad").stream_session_id);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->microphone_frames.empty() && held->system_frames.empty()) << "nothing of the batch went out";
}

// A refusal that retrying cannot cure. Such a step returns the blocked row as its value, whereas a
// failure to be retried comes back as an error.
TEST(StreamSessionStep, AnEndIntentConflictAfterTheStopBlocksTheStream) {
    StepFixture f;
    f.service.script(hd::Route::End, 1,
                     hd::HttpScript{.answer = hd::answers::detail(409, "stream_end_intent_conflict")});
    f.start("rec-1");
    f.audio("rec-1", 1, 5);
    f.audio("rec-1", 2, 5);
    f.stop("rec-1");
    std::string log;
    std::expected<RecordingStreamState, RuntimeError> blocked = std::unexpected(RuntimeError::not_active());
    {
        // The capture covers this wait alone, and the text is read while it is still in force. The
        // comparison below is exact, so any other line on stderr would fail it.
        runtime_testing::StderrCapture capture;
        blocked = f.step_until("rec-1", [](const auto& r) { return r && r->delivery_phase == DeliveryPhase::Blocked; });
        log = capture.text();
    }
    ASSERT_TRUE(blocked) << blocked.error().to_string();
    // The parts after "v1" are p for permanent, the stage, the category, the HTTP status and the
    // attempt; the log line below spells out the same values.
    EXPECT_EQ(blocked->recovery_failure, "v1:p:finalize:protocol:409:0");
    EXPECT_EQ(f.stored("rec-1"), *blocked);
    EXPECT_EQ(log,
              "velmora-norvalis-recording:stream-failure:stage=finalize:category=protocol:status=409:attempt=0:"
              "outcome=permanent:detail=EndIntentConflict\n");
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        EXPECT_FALSE(f.rt().core.deliveries.at("rec-1").live_session);
    }
    // A blocked stream does not ask again: the one refused end is the only one.
    EXPECT_EQ(f.service.calls(hd::Route::End), 1u);
}

// Two ends fail with 500 and the third is answered normally. In between the test raises the stored
// attempt to its upper limit, to see what the second failure does with it.
TEST(StreamSessionStep, AFailedFinishKeepsATransientCodeWithTheNextAttemptAndReconnects) {
    StepFixture f;
    f.service.script(hd::Route::End, 1, hd::HttpScript{.answer = hd::answers::detail(500, "boom")});
    f.service.script(hd::Route::End, 2, hd::HttpScript{.answer = hd::answers::detail(500, "boom")});
    f.start("rec-1");
    f.audio("rec-1", 1, 5);
    f.audio("rec-1", 2, 5);
    f.stop("rec-1");
    // Asks for an error that came from the stream, so that another kind of failure on the way does
    // not end the wait.
    const auto failed_finish = [](const auto& r) { return !r && r.error().stream_error() != nullptr; };
    auto first = f.step_until("rec-1", failed_finish);
    ASSERT_FALSE(first);
    RecordingStreamState row = f.stored("rec-1");
    // t marks a failure to be retried, and the last number is the attempt, 1 after the first
    // failure. The phase stays Finalizing, not Blocked.
    EXPECT_EQ(row.recovery_failure, "v1:t:finalize:http:500:1");
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Finalizing);
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        auto& delivery = f.rt().core.deliveries.at("rec-1");
        EXPECT_FALSE(delivery.live_session) << "the session is dropped";
        // As if it had failed many times already.
        delivery.state.recovery_failure = "v1:t:finalize:http:500:9999";
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*f.rt().core.store, delivery.state));
    }
    auto second = f.step_until("rec-1", failed_finish);
    ASSERT_FALSE(second);
    EXPECT_EQ(f.stored("rec-1").recovery_failure, "v1:t:finalize:http:500:9999") << "the attempt stops at 9999";

    const auto done = f.step_until("rec-1", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
    // Delivery clears the failure, and the retries kept to one service session.
    EXPECT_FALSE(done->recovery_failure);
    EXPECT_EQ(f.service.session_ids().size(), 1u);
    expect_stored_equals_journal(f, *done);
}

// An empty recording leaves nothing behind: delivery, row and journal file go, and the service is
// not contacted at all.
TEST(StreamSessionStep, AStoppedRecordingWithoutAudioOrMeetingIsDiscarded) {
    StepFixture f;
    f.start("rec-empty");
    f.stop("rec-empty");
    const auto journal = f.recordings() / "rec-empty.mstr";
    ASSERT_TRUE(std::filesystem::exists(journal));
    const auto gone = f.step("rec-empty");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), RuntimeErrorKind::NotActive);
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        EXPECT_FALSE(f.rt().core.deliveries.contains("rec-empty"));
        auto row = store::recording_stream::load_recording_stream(*f.rt().core.store, "rec-empty");
        // The load itself must succeed and its inner value be empty; a store error would otherwise
        // pass for a deleted row.
        ASSERT_TRUE(row);
        EXPECT_FALSE(*row);
    }
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(f.service.requests().empty());

    // Audio, or a meeting, keeps a stopped recording.
    hold_stopped(f, "rec-audio", {journal_test::pcm_chunk(1, 480)});
    RecordingStreamState meeting = stopped_recording_row("rec-meeting");
    // This one has no journal and no stored row, so the meeting id is the one thing that can keep
    // it.
    meeting.meeting_id = "m-1";
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        recording::DeliveryState delivery;
        delivery.state = meeting;
        f.rt().core.deliveries.insert_or_assign("rec-meeting", std::move(delivery));
        for (const char* id : {"rec-audio", "rec-meeting"}) {
            SCOPED_TRACE(id);
            const auto kept = recording::discard_empty_stream(f.rt().core, id);
            ASSERT_TRUE(kept);
            // False means that nothing was discarded. The call itself succeeded, which is a
            // separate answer.
            EXPECT_FALSE(*kept);
            EXPECT_TRUE(f.rt().core.deliveries.contains(id));
        }
    }
}

// Finalizing rec-a has to give way to a capture still running in the same runtime. It is tested at
// both points: before rec-a has a session and after.
TEST(StreamSessionStep, FinalizationWaitsWhileAnotherRecordingCaptures) {
    StepFixture f;
    f.start("rec-a");
    f.start("rec-b");
    f.audio("rec-a", 1, 5);
    f.audio("rec-a", 2, 5);
    f.stop("rec-a");
    const RecordingStreamState before = f.stored("rec-a");
    for (int i = 0; i < 3; ++i) {
        const auto waiting = f.step("rec-a");
        ASSERT_TRUE(waiting) << waiting.error().to_string();
        // Waiting is not an error: the step returns the row as it was, without a new failure,
        // attempt or timestamp.
        EXPECT_EQ(*waiting, before);
    }
    EXPECT_TRUE(f.service.requests().empty());

    f.audio("rec-b", 1, 3);
    f.stop("rec-b");
    // Once planned, a capture that starts later does not hold it back.
    const auto planned = f.step_until("rec-a", [](const auto& r) { return r && r->stream_session_id.has_value(); });
    ASSERT_TRUE(planned);
    f.start("rec-c");
    const auto done = f.step_until("rec-a", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
}

// Parts the service's answer from its commit. The end succeeds, the store refuses the receipt, and
// the answer has to survive in the capture session until a later step can save it.
TEST(StreamSessionStep, AnEndAnswerTheStoreRefusesWaitsForTheNextStep) {
    StepFixture f;
    f.start("rec-1");
    f.audio("rec-1", 1, 5);
    f.audio("rec-1", 2, 5);
    f.stop("rec-1");
    std::atomic<int> changes{0};
    const auto observer = std::make_shared<const recording::ChangeObserver>([&changes] { ++changes; });
    recording::register_change_observer(f.rt(), observer);
    const auto exec = [&](const char* sql) {
        std::lock_guard lock(f.rt().runtime_mutex);
        return sqlite3_exec(f.rt().core.store->db(), sql, nullptr, nullptr, nullptr);
    };
    // A temporary trigger belongs to the connection that made it, so it is created on the store's
    // own handle. It refuses only updates that carry a receipt; the saves before that go through.
    // Each statement runs under runtime_mutex, like other use of the store.
    ASSERT_EQ(exec("CREATE TEMP TRIGGER refuse_receipt BEFORE UPDATE ON recording_streams "
                   "WHEN NEW.terminal_receipt_json IS NOT NULL BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    const auto refused =
        f.step_until("rec-1", [](const auto& r) { return !r && r.error().is(RuntimeErrorKind::Store); });
    ASSERT_FALSE(refused);
    const auto session = f.session("rec-1");
    EXPECT_TRUE(recording::has_end_outcome(*session)) << "kept for the next step";
    EXPECT_FALSE(f.stored("rec-1").terminal_receipt_json);
    // Observers hear of the delivery after it is committed, so a refused commit announces nothing.
    EXPECT_EQ(changes.load(), 0);

    ASSERT_EQ(exec("DROP TRIGGER refuse_receipt"), SQLITE_OK);
    // One step is enough, as the answer is already in the slot and only has to be saved.
    const auto done = f.step("rec-1");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->delivery_phase, DeliveryPhase::Delivered);
    EXPECT_FALSE(recording::has_end_outcome(*session));
    EXPECT_EQ(f.service.calls(hd::Route::End), 1u) << "the kept answer was committed, not asked for again";
    EXPECT_EQ(changes.load(), 1);

    // An answer that is not this recording's is dropped from the slot.
    auto wrong = recording::take_end_outcome(*session);
    EXPECT_FALSE(wrong);
    recording::FinishOutcome other;
    // The recording id matches, but of the answer only schema_version is filled in, and rec-1 has
    // its receipt already. The outcome is turned down without going into the slot or announcing a
    // change.
    other.recording_id = "rec-1";
    other.answer.schema_version = 1;
    const auto dropped = recording::apply_end_outcome(f.rt(), "rec-1", *session, other);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), RuntimeErrorKind::NotActive);
    EXPECT_FALSE(recording::has_end_outcome(*session));
    EXPECT_EQ(changes.load(), 1);
}

// The service never answers the end: the client gives up after its request
// timeout (half a minute).
TEST(StreamSessionStep, AFinishThatTimesOutIsRetriedAsTheFirstFinalizeAttempt) {
    // Covers the case without an HTTP answer, where the failure code has no status to report.
    StepFixture f;
    f.service.script(hd::Route::End, 1, hd::HttpScript{.withhold = true});
    f.start("rec-1");
    f.audio("rec-1", 1, 3);
    f.audio("rec-1", 2, 3);
    f.stop("rec-1");
    auto timed_out = f.step_until("rec-1", [](const auto& r) { return !r && r.error().stream_error() != nullptr; });
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().stream_error()->kind(), rs::RecordStreamErrorKind::Timeout);
    const RecordingStreamState row = f.stored("rec-1");
    // The status is 0 because no response came, and the attempt is 1. With a 500 the same place
    // reads "http:500:1".
    EXPECT_EQ(row.recovery_failure, "v1:t:finalize:timeout:0:1");
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        EXPECT_FALSE(f.rt().core.deliveries.at("rec-1").live_session);
    }
    // The script held back the first end only, so the next one is answered and the recording gets
    // through.
    const auto done = f.step_until("rec-1", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
}

// Capture is over and the row still carries an upload failure marked for retry. The step turns it
// into a permanent one by itself, without asking the service.
TEST(StreamSessionStep, AnUploadRetryStillWaitingWhenCaptureEndsBlocksTheStream) {
    StepFixture f;
    const auto bound = [](RecordingStreamState& row) {
        row.meeting_id = "m-1";
        // The double has no session of this id. That does not matter, since the step must decide
        // before it sends a request.
        row.stream_session_id = "rsess:" + std::string(32, 'u');
        row.stream_created_at = "2025-01-31T09:00:01.000Z";
        // Account, scope and generation are those of the current sign-in, so the row is not held
        // up for belonging to somebody else.
        row.hosted_account_id = vexil_account_id(1);
        row.hosted_scope_fingerprint = testing::vexil_scope(1);
        row.hosted_account_generation = 1;
        row.delivery_phase = DeliveryPhase::Finalizing;
        row.recovery_failure = "v1:t:upload:http:503:2";
    };
    hold_stopped(f, "rec-up", {journal_test::pcm_chunk(1, 480)}, bound);
    auto session = hand_session(f, "rec-up");
    const auto blocked = recording::stream_session_step(f.rt(), "rec-up", *session);
    ASSERT_TRUE(blocked) << blocked.error().to_string();
    EXPECT_EQ(blocked->delivery_phase, DeliveryPhase::Blocked);
    // Only the t becomes p. Stage, status and the attempt count of 2 stay, so the row still tells
    // what went wrong.
    EXPECT_EQ(blocked->recovery_failure, "v1:p:upload:http:503:2");
    EXPECT_EQ(f.stored("rec-up"), *blocked);
    EXPECT_TRUE(f.service.requests().empty());
}

// Recovers a blocked stream whose session was completed on the service in the meantime. The block
// has to hold while nobody is signed in and lift on the first step after a new sign-in.
TEST(StreamSessionStep, AStreamBlockedByAFailedResumeIsEndedFromTheServiceSession) {
    StepFixture f;
    // The first finish fails and leaves the session as the service has it.
    f.service.script(hd::Route::End, 1, hd::HttpScript{.answer = hd::answers::detail(500, "boom")});
    f.start("rec-1");
    f.audio("rec-1", 1, 5);
    f.audio("rec-1", 2, 5);
    f.stop("rec-1");
    // Stops right after the failed end, when the service has the audio but the recording has no
    // receipt.
    ASSERT_FALSE(f.step_until("rec-1", [](const auto& r) { return !r && r.error().stream_error() != nullptr; }));
    RecordingStreamState row = f.stored("rec-1");
    ASSERT_TRUE(row.stream_session_id);
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        auto& delivery = f.rt().core.deliveries.at("rec-1");
        delivery.state.delivery_phase = DeliveryPhase::Blocked;
        // The code says permanent, yet a block from the resume stage counts as retryable, and that
        // is what opens the way to recovery. It is set in memory and in the store so that both
        // tell the same story.
        delivery.state.recovery_failure = "v1:p:resume:protocol:0:0";
        ASSERT_TRUE(store::recording_stream::save_recording_stream(*f.rt().core.store, delivery.state));
        ASSERT_TRUE(recording::is_retryable_block(delivery.state));
    }
    // Meanwhile the service ended the session with all of its audio.
    ASSERT_TRUE(f.service.update_session(*row.stream_session_id, [](hd::Session& s) {
        s.replay_policy = hd::ReplayPolicy::Always;
        s.replay_admitted = true;
        s.ingress_status = "completed";
        s.processing_status = "processing";
        // The end target is what the session holds durably, so no frame is left to send and the
        // recovery can take the end as final.
        s.end_target = hd::EndTarget{s.recording_epoch, s.durable, s.next_segment_index};
        rs::AudioStreamEndResponse answer;
        answer.schema_version = 2;
        answer.session_id = s.session_id;
        answer.meeting_id = s.meeting_id;
        answer.recording_epoch = s.recording_epoch;
        answer.ingress_status = "completed";
        answer.processing_status = contract::AudioStreamProcessingStatus::Processing;
        // The reached, target and durable cursors are all the same, which is what an end with all
        // of the audio looks like.
        answer.cursors = {{s.durable.microphone.next_sequence, s.durable.microphone.sample_cursor},
                          {s.durable.system.next_sequence, s.durable.system.sample_cursor}};
        answer.target_cursors = answer.cursors;
        answer.durable_cursors = answer.cursors;
        s.end_answer = *contract::document_text(answer);
    }));

    // Nobody signed in: nothing is tried.
    f.accounts.sign_out();
    // The runtime's credentials come from the accounts, so the change has to be refreshed before a
    // step can see it.
    f.accounts.refresh();
    const std::size_t before = f.service.requests().size();
    const auto waiting = f.step("rec-1");
    ASSERT_TRUE(waiting) << waiting.error().to_string();
    EXPECT_EQ(waiting->delivery_phase, DeliveryPhase::Blocked);
    // The blocked row came back without a single new request.
    EXPECT_EQ(f.service.requests().size(), before);

    f.accounts.sign_in(1);
    f.accounts.refresh();
    f.accounts.complete_cleanups();
    // A single step takes the row from Blocked to Delivered, as the service session has its end
    // answer ready.
    const auto done = f.step("rec-1");
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(done->delivery_phase, DeliveryPhase::Delivered);
    EXPECT_TRUE(done->upload_recovery_attempted);
    ASSERT_TRUE(done->terminal_receipt_json);
    EXPECT_NE(done->terminal_receipt_json->find("\"completed\""), std::string::npos);
    EXPECT_EQ(f.stored("rec-1"), *done);
    // Declared outside the block so that the lock is held for the read alone.
    std::optional<recording::HostedIdentity> signed_in;
    {
        std::lock_guard lock(f.rt().runtime_mutex);
        signed_in = recording::current_hosted_identity(f.rt().core);
    }
    ASSERT_TRUE(signed_in);
    // Signing in again gives the same account a higher generation than the 1 of the first sign-in.
    // The row must take the new number.
    EXPECT_GT(signed_in->account_generation, 1u);
    EXPECT_EQ(done->hosted_account_generation, signed_in->account_generation) << "rebound to the new sign-in";
}

// Separates what the step knows from what it saves. Acknowledged cursors show in the returned
// state at once, but reach the store a full second after the last save.
TEST(StreamSessionStep, WhileCapturingTheAcknowledgedCursorsAreStoredAtMostOnceASecond) {
    StepFixture f;
    f.start("rec-1");
    f.audio("rec-1", 1, 6);
    f.audio("rec-1", 2, 6);
    f.checkpoint("rec-1");
    auto acked = f.step_until("rec-1", [&](const auto& r) { return service_has_everything(f, r, "rec-1"); });
    ASSERT_TRUE(acked);
    const auto held = f.service.session(*acked->stream_session_id);
    ASSERT_TRUE(held);
    // The service's own durable position, turned into the row's type, is the value that both the
    // state and the store must arrive at.
    const store::recording_stream::RecordingLaneCursor microphone{held->durable.microphone.next_sequence,
                                                                  held->durable.microphone.sample_cursor};
    ASSERT_GT(microphone.next_sequence, 0u);

    // The step sees the acknowledgements, the store gets them a second after the last save.
    const auto seen = f.step_until("rec-1", [&](const auto& r) { return r && r->microphone == microphone; });
    ASSERT_TRUE(seen) << seen.error().to_string();
    const RecordingStreamState last_saved = f.stored("rec-1");
    // Still at zero: the steps so far returned newer cursors than the store holds.
    EXPECT_EQ(last_saved.microphone, (store::recording_stream::RecordingLaneCursor{}));
    // The time left until one second after the last save. If the row was saved at 5000 ms and the
    // clock stands at 5200 ms, that is 800 ms.
    const auto due = std::chrono::milliseconds(static_cast<std::int64_t>(last_saved.updated_at_ms) + 1000 -
                                               f.engine.clock->wall_ms());
    // The rest of the test needs the deadline ahead of the clock; otherwise the save could have
    // happened already.
    ASSERT_GT(due.count(), 0);
    // One millisecond short of the second nothing may be stored, and at exactly 1000 ms it must
    // be. The two advances test both sides of the limit.
    f.engine.clock->advance(due - 1ms);
    ASSERT_TRUE(f.step("rec-1"));
    EXPECT_EQ(f.stored("rec-1").microphone, (store::recording_stream::RecordingLaneCursor{}));
    f.engine.clock->advance(1ms);
    ASSERT_TRUE(f.step("rec-1"));
    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_EQ(row.microphone, microphone);
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Streaming);
    std::lock_guard lock(f.rt().runtime_mutex);
    // After the save the row in memory and the one in the store are equal again, update time
    // included.
    EXPECT_EQ(f.rt().core.deliveries.at("rec-1").state, row);
}

// The journal's checkpoint commits the row about once a second while
// capturing; it takes along what the service acknowledged, so that the
// stream need not commit the same row a second time for its cursors.
TEST(StreamSessionStep, ACheckpointStoresTheCursorsTheServiceAcknowledged) {
    // The clock is not advanced in this test, so the step's own save does not fall due and the
    // cursors can only reach the store through the checkpoint.
    StepFixture f;
    f.start("rec-1");
    f.audio("rec-1", 1, 6);
    f.audio("rec-1", 2, 6);
    f.checkpoint("rec-1");
    auto acked = f.step_until("rec-1", [&](const auto& r) { return service_has_everything(f, r, "rec-1"); });
    ASSERT_TRUE(acked);
    const auto held = f.service.session(*acked->stream_session_id);
    ASSERT_TRUE(held);
    const store::recording_stream::RecordingLaneCursor microphone{held->durable.microphone.next_sequence,
                                                                  held->durable.microphone.sample_cursor};
    const store::recording_stream::RecordingLaneCursor system{held->durable.system.next_sequence,
                                                              held->durable.system.sample_cursor};
    ASSERT_GT(microphone.next_sequence, 0u);
    // The acknowledgements must first have reached the state in memory, since that is where the
    // checkpoint finds them.
    ASSERT_TRUE(f.step_until("rec-1", [&](const auto& r) { return r && r->microphone == microphone; }));
    ASSERT_EQ(f.stored("rec-1").microphone, (store::recording_stream::RecordingLaneCursor{}))
        << "the step keeps them for its own commit a second after the last";

    // No audio was added since the last checkpoint, so the cursors are what this one has to bring
    // into the row.
    f.checkpoint("rec-1");
    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_EQ(row.microphone, microphone);
    // Both lanes are checked, as a checkpoint that carried over one of them would leave the other
    // at zero.
    EXPECT_EQ(row.system, system);
    EXPECT_EQ(row.delivery_phase, DeliveryPhase::Streaming);
    ASSERT_TRUE(f.step("rec-1"));
    EXPECT_EQ(f.stored("rec-1"), row) << "nothing left for the step to commit";
}

}  // namespace stream_step_cases
}  // namespace norvalis::recording::runtime_test
