// Starting, stopping, checkpointing and reading a recording through the
// runtime's requests: the first row and its journal, the refusals of a
// start, the journal kinds, the stop's answers and the snapshot.

#include "capture_requests.hpp"

#include <sys/stat.h>

#include <fstream>

#include "delivery_failures.hpp"
#include "journal_fixture.hpp"
#include "journal_thread.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "opus_blocks.hpp"
#include "runtime_harness.hpp"
#include "tone_chunk.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace capture_request_cases {

using runtime_testing::tone_chunk;

using audio_key::diagnostics::EncryptionEvent;
using network::record_audio_streaming_contract::AudioChunk;
using recording::AutomationPolicy;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;

// In milliseconds since the Unix epoch this is 2025-01-31T09:00:00Z, the same instant as
// recording_started_at in start_request. kEndedAt is 5 min 7.123 s later, so a stop that matches
// it has now_ms = kStartMs + 307123. Change these values together.
constexpr std::uint64_t kStartMs = 1738314000000;
constexpr const char* kEndedAt = "2025-01-31T09:05:07.123Z";

// Derives the epoch and the journal name from the id: "rec-1" gives "epoch-1" and "rec-1.mstr".
// substr(4) drops the "rec-" prefix, so an id must have at least four characters, or substr throws
// std::out_of_range. A test that changes recording_id afterwards keeps the old epoch and journal
// name.
recording::StartRequest start_request(const std::string& id = "rec-1") {
    recording::StartRequest request;
    request.recording_id = id;
    request.recording_epoch = "epoch-" + id.substr(4);
    request.journal_name = id + ".mstr";
    request.recording_started_at = "2025-01-31T09:00:00.000Z";
    request.device_platform = "macos";
    request.now_ms = kStartMs;
    return request;
}

AutomationPolicy encryption_policy(bool audio_encryption, bool fail_closed) {
    AutomationPolicy policy(audio_encryption);
    policy.encryption_fail_closed = fail_closed;
    return policy;
}

std::string kind_of(const RuntimeError& error) { return std::string(error.class_name()); }

// Takes runtime_mutex itself, so call it without holding that lock. It just builds the path and
// does not look at the disk, which lets tests use it to show that no file was made.
fs::path journal_path(RecordingRuntime& rt, const std::string& name) {
    std::lock_guard lock(rt.runtime_mutex);
    return fs::path(*rt.core.storage_directory) / name;
}

// Returns fewer than n bytes when the file is shorter, and an empty string when it cannot be
// opened, because gcount is then 0. A missing journal thus fails the comparison with "MENC"
// instead of yielding n zero bytes.
std::string first_bytes(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes(n, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// Closes the engine and waits until its last reference is gone, so that the
// memory journals it held are freed before the next test looks at the
// process's volatile audio total.
void close_and_release(TestEngine& engine) {
    // The weak pointer has to be taken before the reset below: it observes the runtime without
    // keeping it alive, and expires once the last shared owner has let go.
    std::weak_ptr<RecordingRuntime> weak = engine.runtime;
    if (engine.clock) close_driving(*engine.runtime, *engine.clock);
    engine.runtime.reset();
    // Polls rather than checking once, since dropping the test's own reference does not prove that
    // no one else still holds the runtime.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(RecordingRequests, StartIngestStopOnASealedFileJournal) {
    // The engine that writes the journal and the reader that reopens it below must use this same
    // key.
    const auto key = journal_test::test_key();
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        o.audio_key = key;
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    // Encryption on with fail-closed off is the policy under which an unusable key leads to a
    // plaintext file, as the table in the next test shows. The "MENC" check below therefore proves
    // that the key was really used.
    ASSERT_TRUE(recording::set_automation_timing(rt, encryption_policy(true, false)));

    auto started = recording::handle_start(rt, start_request());
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->capture_phase, CapturePhase::Capturing);
    EXPECT_EQ(started->delivery_phase, DeliveryPhase::WaitingForAuth);
    EXPECT_EQ(started->create_idempotency_key, "rec-1");
    EXPECT_EQ(started->microphone, (store::recording_stream::RecordingLaneCursor{0, 0}));
    EXPECT_EQ(started->system, (store::recording_stream::RecordingLaneCursor{0, 0}));
    EXPECT_EQ(started->updated_at_ms, kStartMs);
    EXPECT_EQ(started->device_platform, "macos");
    const auto path = journal_path(rt, "rec-1.mstr");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask 0777 removes the file type bits from st_mode. What remains must be 0600: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(first_bytes(path, 4), "MENC");

    // The identical request is refused as well: a start is not idempotent, unlike a stop repeated
    // with the same end time at the end of this test.
    auto again = recording::handle_start(rt, start_request());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RuntimeErrorKind::Duplicate);

    // Each lane gets 50 chunks whose start positions run 0, 480, ... 23520. With 480 samples per
    // chunk that makes 50 * 480 = 24000 samples, the total expected from the journal for each
    // lane.
    for (std::uint64_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-1", tone_chunk(1, i * 480)));
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-1", tone_chunk(2, i * 480)));
    }
    auto stopped = recording::handle_stop(rt, "rec-1", kEndedAt, kStartMs + 307123);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->state.capture_phase, CapturePhase::Stopped);
    EXPECT_EQ(stopped->state.recording_ended_at, kEndedAt);
    EXPECT_EQ(stopped->state.delivery_phase, DeliveryPhase::WaitingForAuth) << "no meeting id: no finalizing";
    EXPECT_GT(stopped->state.journal_durable_bytes, 0u);
    EXPECT_TRUE(stopped->durable);
    // stored_row's answer has two layers: whether the read worked, and whether there is a row.
    // Both are asserted before the double dereference below.
    auto stored = stored_row(rt, "rec-1");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, stopped->state);

    // Reads the file back independently of the engine's own journal object. The epoch is the one
    // start_request derived from "rec-1", and the length is the durable length the stop reported,
    // so a wrong count in the stop's answer would show up here.
    auto journal = journal::open(path.parent_path(), "rec-1.mstr", "epoch-1", stopped->state.journal_durable_bytes,
                                 journal::OpenMode::SealedExact, key);
    ASSERT_TRUE(journal) << journal.error().to_string();
    EXPECT_EQ(journal->logical_length(), stopped->state.journal_durable_bytes);
    auto frames = journal->read_frames(0, journal->logical_length(), 100000);
    ASSERT_TRUE(frames) << frames.error().to_string();
    // Indexed directly by lane number. Lanes are 1 and 2, so slot 0 stays unused, and the lane
    // assertion in the loop must come before any indexing.
    std::uint64_t samples[3] = {0, 0, 0};
    std::uint64_t next_sequence[3] = {0, 0, 0};
    for (const auto& frame : *frames) {
        const auto lane = frame.chunk.lane;
        ASSERT_TRUE(lane == 1 || lane == 2);
        EXPECT_TRUE(frame.sealed());
        // Sequences count from 0 separately in each lane, however the two lanes' frames are
        // interleaved in the file. The post-increment compares with the expected number and then
        // moves it on.
        EXPECT_EQ(frame.sequence, next_sequence[lane]++);
        // A frame must start where the previous frame of its lane ended, so a gap or an overlap
        // fails at the frame where it occurs, even if the totals would still add up.
        EXPECT_EQ(frame.sample_start, samples[lane]);
        samples[lane] += frame.chunk.sample_count;
        if (frame.chunk.encoding == 2) {
            EXPECT_TRUE(opus_decoder::decode_mop1_block(frame.chunk));
        }
    }
    EXPECT_EQ(samples[1], 24000u);
    EXPECT_EQ(samples[2], 24000u);

    // now_ms differs from the first stop (400000 instead of 307123 after the start), yet the state
    // must be equal as a whole, updated_at_ms included. A repeated stop answers with the first
    // result and does not touch the row.
    auto repeated = recording::handle_stop(rt, "rec-1", kEndedAt, kStartMs + 400000);
    ASSERT_TRUE(repeated) << repeated.error().to_string();
    EXPECT_EQ(repeated->state, stopped->state);
    // The end time decides whether a stop is a repeat: another one for a recording already stopped
    // is refused.
    auto other_time = recording::handle_stop(rt, "rec-1", "2025-01-31T09:06:00.000Z", kStartMs + 400000);
    ASSERT_FALSE(other_time);
    EXPECT_EQ(other_time.error().kind(), RuntimeErrorKind::NotActive);
}

TEST(RecordingRequests, JournalKindsFollowTheEncryptionPolicyAndTheStore) {
    struct Case {
        const char* name;
        bool file_store;
        bool key;       // a key in the core's slot
        bool admitted;  // ... admitted against the journals on disk
        bool audio_encryption;
        bool fail_closed;
        const char* journal;  // "sealed", "plain" or "memory"
        // How much each diagnostics counter must grow during the case's start, not its absolute
        // value.
        int plaintext_fallbacks;
        int memory_fallbacks;
    };
    // A fallback is counted when the start gets less than was asked for. With encryption off, a
    // plain file is what the policy wants, so "encryption off" counts nothing even with
    // fail-closed on. A volatile store gives a memory journal and counts a memory fallback
    // whatever the key or policy. A key that is present but not admitted is treated like no key.
    const Case cases[] = {
        {"admitted key", true, true, true, true, false, "sealed", 0, 0},
        {"key not admitted, fail-closed off", true, true, false, true, false, "plain", 1, 0},
        {"no key, fail-closed on", true, false, false, true, true, "memory", 0, 1},
        {"no key, fail-closed off", true, false, false, true, false, "plain", 1, 0},
        {"encryption off", true, true, true, false, true, "plain", 0, 0},
        {"volatile store, admitted key", false, true, true, true, false, "memory", 0, 1},
        {"volatile store, encryption off", false, false, false, false, false, "memory", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new engine for each case lets them all start "rec-1" without a Duplicate refusal and
        // keeps one case's key slot out of the next.
        auto engine = open_test_engine([&](TestEngineOptions& o) { o.file_store = c.file_store; });
        ASSERT_TRUE(engine);
        auto& rt = **engine;
        ASSERT_TRUE(recording::set_automation_timing(rt, encryption_policy(c.audio_encryption, c.fail_closed)));
        {
            // The slot is set directly, after the engine has opened and before the start that
            // reads it. Key and admission are separate so that a case can have a key that was not
            // admitted.
            std::lock_guard lock(rt.runtime_mutex);
            if (c.key) rt.core.encryption.key_slot.key = journal_test::test_key();
            rt.core.encryption.key_slot.admitted = c.admitted;
        }
        // The counters carry over from earlier cases and tests, so they are read just before the
        // start and compared as differences.
        const auto plaintext_before = journal_test::counted(EncryptionEvent::AudioPlaintextFallback);
        const auto memory_before = journal_test::counted(EncryptionEvent::AudioMemoryFallback);
        const auto attempts_before = journal_test::counted(EncryptionEvent::AudioStartAttempt);
        const auto succeeded_before = journal_test::counted(EncryptionEvent::AudioStartSucceeded);

        auto started = recording::handle_start(rt, start_request());
        ASSERT_TRUE(started) << started.error().to_string();
        EXPECT_EQ(journal_test::counted(EncryptionEvent::AudioPlaintextFallback) - plaintext_before,
                  static_cast<std::uint64_t>(c.plaintext_fallbacks));
        EXPECT_EQ(journal_test::counted(EncryptionEvent::AudioMemoryFallback) - memory_before,
                  static_cast<std::uint64_t>(c.memory_fallbacks));
        EXPECT_EQ(journal_test::counted(EncryptionEvent::AudioStartAttempt) - attempts_before, 1u);
        EXPECT_EQ(journal_test::counted(EncryptionEvent::AudioStartSucceeded) - succeeded_before, 1u);

        const auto path = journal_path(rt, "rec-1.mstr");
        // Made a std::string so that the comparisons below compare text; comparing the const char*
        // with a literal would compare addresses.
        const std::string kind = c.journal;
        EXPECT_EQ(fs::exists(path), kind != "memory");
        if (kind == "sealed") {
            EXPECT_EQ(first_bytes(path, 4), "MENC");
        }
        // A plain journal has no header: right after the start its file exists but holds 0 bytes,
        // where a sealed one already begins with "MENC".
        if (kind == "plain") {
            EXPECT_EQ(fs::file_size(path), 0u);
        }
        auto stored = stored_row(rt, "rec-1");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->has_value()) << "the row is written whatever the journal";

        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-1", tone_chunk(1, 0)));
        auto stopped = recording::handle_stop(rt, "rec-1", kEndedAt, kStartMs + 1000);
        ASSERT_TRUE(stopped) << stopped.error().to_string();
        // A memory journal also reports a positive journal_durable_bytes, so the byte count cannot
        // tell whether the audio would survive the process. The durable flag is what tells the two
        // apart.
        EXPECT_EQ(stopped->durable, kind != "memory");
        EXPECT_GT(stopped->state.journal_durable_bytes, 0u);
        close_and_release(*engine);
    }
}

TEST(RecordingRequests, StartRefusalsLeaveNoJournalAndNoRow) {
    RecordingStreamState kept;
    kept.recording_id = "rec-stored";
    kept.recording_epoch = "epoch-stored";
    kept.journal_name = "rec-stored.mstr";
    kept.recording_started_at = "2025-01-31T08:00:00.000Z";
    kept.create_idempotency_key = "rec-stored";
    kept.capture_phase = CapturePhase::Stopped;
    kept.recording_ended_at = "2025-01-31T08:30:00.000Z";
    kept.updated_at_ms = kStartMs - 1;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        // The seed stores the row before any request is made. The ASSERT sits in a lambda
        // returning void, so a failure there leaves just the lambda, not the test.
        o.seed = [&](store::CoreStore& s) { ASSERT_TRUE(store::recording_stream::save_recording_stream(s, kept)); };
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;

    struct Case {
        const char* name;
        std::function<void(recording::StartRequest&)> change;
        RuntimeErrorKind refusal;
    };
    // The first case replaces the whole request but picks a journal name of its own, so the
    // refusal must come from the stored id and the check for "other.mstr" looks for a file that
    // nothing else made. The calendar cases each give one half of a pair that must come together.
    const Case cases[] = {
        {"a stored id",
         [](auto& r) {
             r = start_request("rec-stored");
             r.journal_name = "other.mstr";
         },
         RuntimeErrorKind::Duplicate},
        {"an event id without its occurrence start", [](auto& r) { r.calendar_event_id = "event-1"; },
         RuntimeErrorKind::NotActive},
        {"an occurrence start without its event id",
         [](auto& r) { r.calendar_occurrence_start = "2025-01-31T09:00:00Z"; }, RuntimeErrorKind::NotActive},
        {"an expected scope without a signed-in identity",
         [](auto& r) { r.expected_calendar_scope_fingerprint = std::string(64, 'a'); }, RuntimeErrorKind::NotActive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh request, so changes do not pile up. The name and id are
        // read after the change, since a case may replace both.
        auto request = start_request("rec-new");
        c.change(request);
        const auto name = request.journal_name;
        const auto id = request.recording_id;
        auto refused = recording::handle_start(rt, request);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), c.refusal);
        EXPECT_FALSE(fs::exists(journal_path(rt, name)));
        // The stored id is left out because its seeded row is meant to exist.
        if (id == "rec-new") {
            auto stored = stored_row(rt, id);
            ASSERT_TRUE(stored);
            EXPECT_FALSE(stored->has_value());
        }
    }

    // A calendar event named without a signed-in identity is dropped.
    auto request = start_request("rec-cal");
    // Both halves of the pair are given, so the request passes the check that refused the cases
    // above. The start succeeds and the calendar fields come back empty.
    request.calendar_event_id = "event-1";
    request.calendar_occurrence_start = "2025-01-31T09:00:00Z";
    auto started = recording::handle_start(rt, request);
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_FALSE(started->calendar_account_id);
    EXPECT_FALSE(started->calendar_event_id);
    EXPECT_FALSE(started->calendar_occurrence_start);

    // A storage reset that must come first refuses before anything else.
    {
        std::lock_guard lock(rt.runtime_mutex);
        rt.core.storage_reset.storage_reset_block = true;
    }
    // This id is already stored and would otherwise be refused as Duplicate. Getting Unavailable
    // shows that the block is checked first.
    auto blocked = recording::handle_start(rt, start_request("rec-stored"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), RuntimeErrorKind::Unavailable);
    {
        std::lock_guard lock(rt.runtime_mutex);
        rt.core.storage_reset.storage_reset_block = false;
    }
}

TEST(RecordingRequests, SignedInIdentityBindsTheCalendarAndOwnsDeliveredRecordings) {
    testing::VexilAccounts accounts;
    accounts.sign_in(1);
    ASSERT_TRUE(accounts.refresh());
    auto credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        o.credentials = credentials;
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    const std::string scope = testing::vexil_scope(1);
    // Guards the substr(3) below, which must strip exactly this prefix.
    ASSERT_TRUE(scope.starts_with("v1:"));

    auto wrong = start_request("rec-a");
    wrong.expected_calendar_scope_fingerprint = scope;  // with its "v1:": not the expected form
    ASSERT_FALSE(recording::handle_start(rt, wrong));

    // Uses the same id as the refused request, so it also shows that the refusal left nothing
    // behind that would make this start a duplicate.
    auto request = start_request("rec-a");
    request.expected_calendar_scope_fingerprint = scope.substr(3);
    request.calendar_event_id = "event-1";
    request.calendar_occurrence_start = "2025-01-31T09:00:00Z";
    auto started = recording::handle_start(rt, request);
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->calendar_account_id, testing::vexil_account_id(1));
    EXPECT_EQ(started->calendar_event_id, "event-1");
    EXPECT_EQ(started->calendar_occurrence_start, "2025-01-31T09:00:00Z");

    // Recently delivered recordings, only in the delivered map: one of this
    // account, one of another.
    auto delivered_row = [&](const std::string& id, const std::string& account) {
        RecordingStreamState row;
        row.recording_id = id;
        row.capture_phase = CapturePhase::Stopped;
        row.delivery_phase = DeliveryPhase::Delivered;
        row.recording_ended_at = kEndedAt;
        row.meeting_id = "meeting-" + id;
        row.hosted_account_id = account;
        return row;
    };
    {
        // The delivered map has a mutex of its own, separate from runtime_mutex.
        std::lock_guard lock(rt.delivery.delivered_mutex);
        rt.delivery.delivered.insert_or_assign("rec-mine", delivered_row("rec-mine", testing::vexil_account_id(1)));
        rt.delivery.delivered.insert_or_assign("rec-theirs", delivered_row("rec-theirs", "acct-other"));
    }
    // The runtime has no live delivery for this id, so the answer comes from the delivered map.
    // The account must match, and so must the end time, as the refusals below show.
    auto mine = recording::handle_stop(rt, "rec-mine", kEndedAt, kStartMs);
    ASSERT_TRUE(mine) << mine.error().to_string();
    EXPECT_EQ(mine->state.meeting_id, "meeting-rec-mine");
    EXPECT_FALSE(recording::handle_stop(rt, "rec-mine", "2025-01-31T10:00:00.000Z", kStartMs));
    EXPECT_FALSE(recording::handle_stop(rt, "rec-theirs", kEndedAt, kStartMs));
    EXPECT_FALSE(recording::handle_stop(rt, "rec-unknown", kEndedAt, kStartMs));

    auto snapshot = recording::handle_snapshot(rt, "rec-mine");
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((*snapshot)->delivered_reference, "meeting-rec-mine");
    auto theirs = recording::handle_snapshot(rt, "rec-theirs");
    // Another account's recording reads as absent: the request succeeds with an empty optional,
    // where a stop of the same id returns an error.
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(theirs->has_value());
    auto capturing = recording::handle_snapshot(rt, "rec-a");
    ASSERT_TRUE(capturing && *capturing);
    EXPECT_EQ((*capturing)->state.recording_id, "rec-a");
    EXPECT_FALSE((*capturing)->delivered_reference);

    // A stop of a recording with a meeting id moves it to finalizing.
    {
        // Sets by hand the fields of a delivery bound to a stream. The stored scope keeps its
        // "v1:", although the start request takes it without.
        std::lock_guard lock(rt.runtime_mutex);
        auto& delivery = rt.core.deliveries.at("rec-a");
        delivery.state.delivery_phase = DeliveryPhase::Streaming;
        delivery.state.meeting_id = "meeting-a";
        delivery.state.stream_session_id = "rsess:" + std::string(32, 'a');
        delivery.state.stream_created_at = "2025-01-31T09:00:01.000Z";
        delivery.state.hosted_account_id = testing::vexil_account_id(1);
        delivery.state.hosted_scope_fingerprint = scope;
        delivery.state.hosted_account_generation = 1;
    }
    auto stopped = recording::handle_stop(rt, "rec-a", kEndedAt, kStartMs + 5000);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->state.delivery_phase, DeliveryPhase::Finalizing);

    // Signed out: nothing delivered belongs to the current account.
    accounts.sign_out();
    accounts.refresh();
    // The same call succeeded above while signed in; the row is still in the map, but there is no
    // account left to own it.
    EXPECT_FALSE(recording::handle_stop(rt, "rec-mine", kEndedAt, kStartMs));
}

TEST(RecordingRequests, CheckpointJournalsWhatIsQueuedAndHeldByTheCanceller) {
    auto engine = open_test_engine([](TestEngineOptions& o) {
        o.file_store = true;
        o.clock = std::make_shared<support::ManualClock>(kStartMs);  // the journal thread's checkpoints come earlier
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    auto missing = recording::handle_checkpoint(rt, "rec-1", kStartMs);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), RuntimeErrorKind::NotActive);

    ASSERT_TRUE(recording::handle_start(rt, start_request()));
    // System audio first makes a canceller; the microphone chunks after it
    // wait in the canceller for processed samples.
    for (std::uint64_t i = 0; i < 5; ++i) {
        // Five chunks of 480 samples give 2400 per lane, the cursor both lanes must reach after
        // the checkpoint.
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-1", tone_chunk(2, i * 480)));
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-1", tone_chunk(1, i * 480)));
    }
    auto saved = recording::handle_checkpoint(rt, "rec-1", kStartMs + 2000);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->updated_at_ms, kStartMs + 2000);
    // Taken after the request has returned and held to the end of the test, because delivery
    // refers into the runtime's own map.
    std::lock_guard lock(rt.runtime_mutex);
    const auto& delivery = rt.core.deliveries.at("rec-1");
    EXPECT_FALSE(delivery.echo_canceller) << "the checkpoint finished the canceller";
    // Reaching 2400 on the microphone lane shows that the samples held in the canceller were
    // written too, not dropped when it was finished.
    EXPECT_EQ(delivery.journal->cursor(journal::Lane::Microphone).sample_cursor, 2400u);
    EXPECT_EQ(delivery.journal->cursor(journal::Lane::System).sample_cursor, 2400u);
    EXPECT_EQ(saved->journal_durable_bytes, delivery.journal->logical_length());
}

TEST(RecordingRequests, UploadRecoveryNeedsAStoppedFullyDurableRecording) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, start_request()));
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-1", tone_chunk(1, 0)));
    const recording::HostedIdentity identity{"acct-1", "v1:" + std::string(64, 'a'), 1};
    {
        // This scope must end before handle_stop is called below; begin_upload_recovery, by
        // contrast, works on the delivery directly and is called with the lock held.
        std::lock_guard lock(rt.runtime_mutex);
        auto& delivery = rt.core.deliveries.at("rec-1");
        // Bound to a hosted stream, as the stream side leaves it.
        delivery.state.delivery_phase = DeliveryPhase::Streaming;
        delivery.state.meeting_id = "meeting-1";
        delivery.state.stream_session_id = "rsess:" + std::string(32, 'a');
        delivery.state.stream_created_at = "2025-01-31T09:00:01.000Z";
        delivery.state.hosted_account_id = identity.account_id;
        delivery.state.hosted_scope_fingerprint = identity.scope_fingerprint;
        delivery.state.hosted_account_generation = identity.account_generation;
        auto capturing = recording::begin_upload_recovery(delivery, *rt.core.store, identity, kStartMs + 10);
        ASSERT_FALSE(capturing);
        EXPECT_EQ(capturing.error().kind(), RuntimeErrorKind::NotActive);
    }
    ASSERT_TRUE(recording::handle_stop(rt, "rec-1", kEndedAt, kStartMs + 1000));
    std::lock_guard lock(rt.runtime_mutex);
    auto& delivery = rt.core.deliveries.at("rec-1");
    // Puts the stopped recording into a blocked state with a failure noted, so that the checks
    // below can see recovery move it back to finalizing and clear the failure.
    delivery.state.delivery_phase = DeliveryPhase::Blocked;
    delivery.state.recovery_failure = "v1:p:upload:http:500:0";
    auto begun = recording::begin_upload_recovery(delivery, *rt.core.store, identity, kStartMs + 2000);
    ASSERT_TRUE(begun) << begun.error().to_string();
    EXPECT_TRUE(delivery.state.upload_recovery_attempted);
    EXPECT_EQ(delivery.state.delivery_phase, DeliveryPhase::Finalizing);
    EXPECT_FALSE(delivery.state.recovery_failure);
    EXPECT_EQ(delivery.retry_request, identity);
    // A copy, not a reference: compared with the live state after the second call, it would reveal
    // any field that call changed.
    const auto kept = delivery.state;
    // Once a retry request is kept, nothing changes.
    const recording::HostedIdentity other{"acct-2", "v1:" + std::string(64, 'b'), 2};
    // The second call reports success although it names another account; the first identity stays
    // in retry_request and even the later time leaves no trace in the state.
    ASSERT_TRUE(recording::begin_upload_recovery(delivery, *rt.core.store, other, kStartMs + 3000));
    EXPECT_EQ(delivery.state, kept);
    EXPECT_EQ(delivery.retry_request, identity);
}

}  // namespace capture_request_cases
}  // namespace norvalis::recording::runtime_test
