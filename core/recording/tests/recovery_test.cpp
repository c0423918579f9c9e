// Recovering unfinished recordings from their rows and journals: which come
// back to be delivered, which stay parked, which are blocked and with what
// word; the audio-key park that writes nothing; and the time texts.

#include "recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "capture_requests.hpp"
#include "helper_child.hpp"
#include "journal_fixture.hpp"
#include "norvalis/audio_key/diagnostics.hpp"
#include "norvalis/store/open_store.hpp"
#include "norvalis/support/rfc3339_millis.hpp"
#include "opus_blocks.hpp"
#include "recording_crash_plan.hpp"
#include "runtime_harness.hpp"
#include "runtime_steps.hpp"

namespace norvalis::recording::runtime_test {
namespace recovery_cases {

using audio_key::diagnostics::EncryptionEvent;
using journal_test::pcm_chunk;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;

// A fixed time in the past. A row that recovery leaves alone still has exactly this value, and one
// it stamps has a larger one, so the two can be told apart.
constexpr std::uint64_t kUpdatedAt = 1'700'000'000'000;
const std::string kScope = "v1:" + std::string(64, 'b');

// A core over a store file and a private recordings directory, as the
// engine open assembles it.
class RecoveryTest : public ::testing::Test {
protected:
    // Assembles the core by hand without starting an engine, so no processing thread runs beside
    // the tests and they use the core without locking. There is no account manager and no audio
    // key either; a test that wants a key puts it into the slot itself. A fatal failure here keeps
    // the test body from running.
    void SetUp() override {
        auto storage = make_test_storage();
        ASSERT_TRUE(storage);
        root_ = storage->root;
        dir_ = storage->paths.recordings_path;
        auto opened = store::open_store_without_key(storage->paths.database_path, store::kOpenTimeout);
        ASSERT_TRUE(opened);
        core_ = recording::new_core(std::move(*opened), dir_.string(),
                                    std::make_shared<recording::RuntimeCredentials>(nullptr),
                                    std::make_shared<const network::record_stream::RecordStreamTransport>());
    }
    void TearDown() override {
        // The deliveries own open journals, so they and the store are let go before the directory
        // beneath them is removed.
        core_.deliveries.clear();
        core_.store.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A recording with no meeting yet; bind adds one. An end time is set for a stopped row alone,
    // so a capturing row looks as it would after a crash, with its end still unknown.
    static RecordingStreamState row(const std::string& id, CapturePhase capture = CapturePhase::Stopped) {
        RecordingStreamState s;
        s.recording_id = id;
        s.recording_epoch = id + "-ep";
        s.journal_name = id + ".mstr";
        s.recording_started_at = "2026-03-01T10:00:00.000Z";
        s.create_idempotency_key = id;
        s.capture_phase = capture;
        if (capture == CapturePhase::Stopped) s.recording_ended_at = "2026-03-01T11:00:00.000Z";
        s.updated_at_ms = kUpdatedAt;
        return s;
    }

    // A meeting, a stream session and the account it belongs to.
    static void bind(RecordingStreamState& s) {
        // Having these fields changes where recovery sends a stopped recording: with a meeting it
        // goes on to Finalizing, without one it returns to WaitingForAuth.
        s.meeting_id = "meeting-1";
        s.stream_session_id = "rsess:" + s.recording_id;
        s.stream_created_at = "2026-03-01T10:00:01.000Z";
        s.hosted_account_id = "acct-1";
        s.hosted_scope_fingerprint = kScope;
        s.hosted_account_generation = 1;
    }

    // Positions needed to write a row that knows less than its file holds: the end of the journal,
    // and the point after one frame on each lane with the cursors belonging to that same point.
    struct Written {
        std::uint64_t length = 0;  // the whole journal
        std::uint64_t first = 0;   // after the first frame of each lane
        journal::LaneCursors after_first;
    };

    // `frames` frames on each lane, alternating, made durable.
    Written write_journal(const RecordingStreamState& s, int frames,
                          std::optional<audio_encryption::AudioKey> key = std::nullopt) {
        Written written;
        auto log = journal::create(dir_, s.journal_name, s.recording_epoch, std::move(key));
        EXPECT_TRUE(log) << log.error().to_string();
        // The failure is already recorded, so the caller gets zero lengths and goes on.
        if (!log) return written;
        for (int i = 0; i < frames; ++i) {
            EXPECT_TRUE(log->append(pcm_chunk(1, 480, 1, static_cast<std::uint8_t>(i))));
            EXPECT_TRUE(log->append(pcm_chunk(2, 480, 1, static_cast<std::uint8_t>(i + 7))));
            // Length and cursors are taken together, after both lanes have their first frame; a
            // row built from them describes one consistent point in the journal.
            if (i == 0) {
                written.first = log->logical_length();
                written.after_first = {log->cursor(journal::Lane::Microphone), log->cursor(journal::Lane::System)};
            }
        }
        auto synced = log->sync();
        EXPECT_TRUE(synced);
        // The length that sync reports as durable, which is what a row is meant to carry. A failed
        // sync gives 0 besides the recorded failure.
        written.length = synced.value_or(0);
        return written;
    }

    void store_row(const RecordingStreamState& s) {
        auto saved = store::recording_stream::save_recording_stream(*core_.store, s);
        ASSERT_TRUE(saved) << saved.error().message();
    }

    // An absent row and a failed load both come back empty, but the failed load is also recorded
    // as a test failure.
    std::optional<RecordingStreamState> stored(const std::string& id) {
        auto loaded = store::recording_stream::load_recording_stream(*core_.store, id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }

    std::vector<std::string> recover() {
        auto resumed = recording::list_pending_with_durable_audio(core_);
        // The message is built only when the expectation fails, so the error is not read from a
        // good result.
        EXPECT_TRUE(resumed) << resumed.error().to_string();
        std::vector<std::string> ids;
        if (resumed) {
            for (const auto& s : *resumed) ids.push_back(s.recording_id);
        }
        return ids;
    }

    fs::path root_;
    fs::path dir_;
    recording::RuntimeCore core_;
};

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::ranges::find(ids, id) != ids.end();
}

// What one row is expected to come back as.
struct Outcome {
    // The fields are filled by position in the cases below. Those that stop after the parked flag
    // leave the stamp false, meaning the row must keep its old update time.
    bool resumed = false;  // in the result, with a DeliveryState
    CapturePhase capture = CapturePhase::Stopped;
    DeliveryPhase delivery = DeliveryPhase::WaitingForAuth;
    std::optional<std::string> failure;
    bool parked = false;
    bool stamped = false;  // saved with `updated_at_ms` raised to the recovery time
};

// The change runs after the journal is written and before the row is saved, so it can damage the
// file, the row, or the agreement between the two.
struct Case {
    const char* name;
    // Changes the row and its journal (three durable frames on each lane);
    // the row is stored afterwards.
    std::function<void(RecordingStreamState&, const fs::path& dir)> arrange;
    Outcome expected;
};

// All rows are stored first and recovered by a single call, then checked one by one. This also
// shows that a row with broken audio neither stops the recovery nor disturbs its neighbours.
TEST_F(RecoveryTest, EachRowComesBackResumedParkedOrBlocked) {
    const std::vector<Case> cases = {
        {"capturing at the crash",
         [](RecordingStreamState& s, const fs::path&) {
             // The state a crash leaves behind: still capturing and without an end. Recovery has
             // to stop the row and supply the end time itself.
             s.capture_phase = CapturePhase::Capturing;
             s.recording_ended_at.reset();
         },
         {true, CapturePhase::Stopped, DeliveryPhase::WaitingForAuth, std::nullopt, false, true}},
        {"capturing with a meeting",
         [](RecordingStreamState& s, const fs::path&) {
             s.capture_phase = CapturePhase::Capturing;
             s.recording_ended_at.reset();
             // Differs from the case before by its meeting and phase; recovery therefore goes on
             // to Finalizing rather than back to waiting for an account.
             bind(s);
             s.delivery_phase = DeliveryPhase::Streaming;
         },
         {true, CapturePhase::Stopped, DeliveryPhase::Finalizing, std::nullopt, false, true}},
        {"journal file gone",
         [](RecordingStreamState& s, const fs::path& dir) { fs::remove(dir / s.journal_name); },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "missing_durable_audio", true, true}},
        {"journal shorter than its durable length",
         [](RecordingStreamState& s, const fs::path&) { s.journal_durable_bytes += 1'000'000; },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "missing_durable_audio", true, true}},
        {"journal is a symbolic link",
         [](RecordingStreamState& s, const fs::path& dir) {
             // The audio itself is whole and reachable through the link. The link alone makes
             // recovery refuse it, with a different word than for a missing file.
             fs::rename(dir / s.journal_name, dir / "elsewhere.mstr");
             fs::create_symlink(dir / "elsewhere.mstr", dir / s.journal_name);
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "unsafe_audio", true, true}},
        {"journal cannot be opened",
         [](RecordingStreamState& s, const fs::path& dir) {
             // A directory under the journal's name means that something is there but cannot be
             // opened as a journal, so the word is not the one for missing audio.
             fs::remove(dir / s.journal_name);
             fs::create_directory(dir / s.journal_name);
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "journal_unavailable", true, true}},
        {"capturing row whose journal is gone is stopped too",
         [](RecordingStreamState& s, const fs::path& dir) {
             // Being blocked does not excuse the row from being stopped: it still gets its end
             // time, though nothing can be delivered.
             s.capture_phase = CapturePhase::Capturing;
             s.recording_ended_at.reset();
             fs::remove(dir / s.journal_name);
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "missing_durable_audio", true, true}},
        {"lane counters off the frame boundaries",
         [](RecordingStreamState& s, const fs::path&) { s.microphone.sample_cursor = 7; },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "invalid_acknowledgment_cursor", true, true}},
        {"corrupt audio whose journal now verifies",
         [](RecordingStreamState& s, const fs::path&) {
             // This block is looked at again on recovery. The three frames on each lane verify, so
             // the failure is cleared and the row resumes, with its update time left as it was.
             s.delivery_phase = DeliveryPhase::Blocked;
             s.recovery_failure = "corrupt_audio";
         },
         {true, CapturePhase::Stopped, DeliveryPhase::WaitingForAuth, std::nullopt, false}},
        {"corrupt audio with a meeting whose journal now verifies",
         [](RecordingStreamState& s, const fs::path&) {
             // The same unblocking with a meeting present, which leads to Finalizing.
             bind(s);
             s.delivery_phase = DeliveryPhase::Blocked;
             s.recovery_failure = "corrupt_audio";
         },
         {true, CapturePhase::Stopped, DeliveryPhase::Finalizing, std::nullopt, false}},
        {"corrupt audio whose journal has a torn tail stays",
         [](RecordingStreamState& s, const fs::path& dir) {
             // Three bytes are cut from the end, so the last frame is incomplete. The durable
             // length is set to 0 because a file shorter than its row claims would be a
             // missing-audio case; this way the torn tail is what recovery has to judge, and the
             // row remains corrupt.
             s.delivery_phase = DeliveryPhase::Blocked;
             s.recovery_failure = "corrupt_audio";
             auto bytes = journal_test::file_bytes(dir / s.journal_name);
             bytes.resize(bytes.size() - 3);
             journal_test::write_bytes(dir / s.journal_name, bytes);
             s.journal_durable_bytes = 0;
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "corrupt_audio", true}},
        {"a blocked retry marker is unblocked and written as a code",
         [](RecordingStreamState& s, const fs::path&) {
             // The same word blocks a row when the journal fails to open in this very recovery, as
             // in the directory case above. Found on a row from before, with a journal that opens,
             // it lets the row resume; the failure is not cleared but rewritten in the coded form.
             s.delivery_phase = DeliveryPhase::Blocked;
             s.recovery_failure = "journal_unavailable";
         },
         {true, CapturePhase::Stopped, DeliveryPhase::WaitingForAuth, "v1:t:recovery:internal:0:0", false}},
        {"a permanent failure stays parked",
         [](RecordingStreamState& s, const fs::path&) {
             // The journal is sound here, yet the row is not tried again: this word holds whatever
             // state the file is in now.
             s.delivery_phase = DeliveryPhase::Blocked;
             s.recovery_failure = "unsafe_audio";
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "unsafe_audio", true}},
        {"upload recovery left a transient upload code",
         [](RecordingStreamState& s, const fs::path&) {
             // Once the upload recovery has been tried, the row is not resumed again. The code
             // changes in its second part alone, from t to p, and keeps its cause:
             // v1:t:upload:timeout:0:1 becomes v1:p:upload:timeout:0:1.
             bind(s);
             s.upload_recovery_attempted = true;
             s.delivery_phase = DeliveryPhase::Blocked;
             s.recovery_failure = "v1:t:upload:timeout:0:1";
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "v1:p:upload:timeout:0:1", true, true}},
        {"upload recovery without a failure",
         [](RecordingStreamState& s, const fs::path&) {
             // There is no failure to convert, so recovery writes one of its own; a row with the
             // attempt marked does not stay in Finalizing.
             bind(s);
             s.upload_recovery_attempted = true;
             s.delivery_phase = DeliveryPhase::Finalizing;
         },
         {false, CapturePhase::Stopped, DeliveryPhase::Blocked, "v1:p:recovery:cancelled:0:0", true, true}},
        {"delivered row awaiting its journal cleanup",
         [](RecordingStreamState& s, const fs::path& dir) {
             // Nothing is left to deliver, so the missing file is no failure here. The row is
             // returned to the caller but is held as parked, without a delivery state.
             bind(s);
             s.delivery_phase = DeliveryPhase::Delivered;
             s.stream_end_called_at = "2026-03-01T11:00:02.000Z";
             s.terminal_receipt_json = R"({"schema_version":2})";
             s.journal_cleanup_pending = true;
             fs::remove(dir / s.journal_name);
         },
         {true, CapturePhase::Stopped, DeliveryPhase::Delivered, std::nullopt, true}},
    };

    // This time and the one taken after recovery enclose every stamp the recovery makes, so stamps
    // can be checked without knowing the exact millisecond.
    const auto before = recording::now_millis();
    std::vector<RecordingStreamState> arranged;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto s = row("rec-" + std::to_string(i));
        // Written and measured before the change is applied, so a case can raise or clear a length
        // that starts out right.
        s.journal_durable_bytes = write_journal(s, 3).length;
        cases[i].arrange(s, dir_);
        store_row(s);
        // The row as it was stored, kept for comparing the fields that recovery must leave alone.
        arranged.push_back(s);
    }

    const auto resumed = recover();
    const auto after = recording::now_millis();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& original = arranged[i];
        SCOPED_TRACE(c.name);
        const auto s = stored(original.recording_id);
        ASSERT_TRUE(s);
        EXPECT_EQ(contains(resumed, original.recording_id), c.expected.resumed);
        // Being resumed normally means having a delivery state. The delivered row awaiting its
        // cleanup is the exception and is left out here.
        EXPECT_EQ(core_.deliveries.contains(original.recording_id),
                  c.expected.resumed && c.expected.delivery != DeliveryPhase::Delivered);
        EXPECT_EQ(core_.parked.contains(original.recording_id), c.expected.parked);
        EXPECT_EQ(s->capture_phase, c.expected.capture);
        EXPECT_EQ(s->delivery_phase, c.expected.delivery);
        EXPECT_EQ(s->recovery_failure, c.expected.failure);
        // Finds the row whichever map holds it, so resumed and parked rows pass through the same
        // comparison with the store.
        const auto* held = core_.find_stream_state(original.recording_id);
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(*held, *s) << "memory and store agree";
        // Chosen by the original row, not the expected one, since every row is stopped by now. An
        // end time that was already there must come through unchanged.
        if (original.capture_phase == CapturePhase::Capturing) {
            ASSERT_TRUE(s->recording_ended_at);
            auto ended = support::parse_rfc3339_millis(*s->recording_ended_at);
            ASSERT_TRUE(ended);
            EXPECT_GE(static_cast<std::uint64_t>(*ended), before);
            EXPECT_LE(static_cast<std::uint64_t>(*ended), after);
            // Formatting the parsed time again must give the identical text, which pins the stored
            // form and not just the moment it names.
            EXPECT_EQ(*s->recording_ended_at, recording::format_timestamp(static_cast<std::uint64_t>(*ended)));
        } else {
            EXPECT_EQ(s->recording_ended_at, original.recording_ended_at);
        }
        if (c.expected.stamped) {
            EXPECT_GE(s->updated_at_ms, before);
            EXPECT_LE(s->updated_at_ms, after);
        } else {
            EXPECT_EQ(s->updated_at_ms, kUpdatedAt);
        }
    }
}

// The file holds four frames on each lane while the row knows of one. Recovery accepts the extra
// frames as durable but keeps the delivery position where the row had it, so three frames on each
// lane are still to be delivered.
TEST_F(RecoveryTest, AJournalLongerThanItsDurableLengthIsAdopted) {
    auto s = row("rec-long");
    const auto written = write_journal(s, 4);
    s.journal_durable_bytes = written.first;
    // The row's lane counters are set to the same point as its durable length; they say how far
    // delivery was acknowledged.
    s.microphone = {written.after_first.microphone.next_sequence, written.after_first.microphone.sample_cursor};
    s.system = {written.after_first.system.next_sequence, written.after_first.system.sample_cursor};
    store_row(s);

    const auto resumed = recover();
    ASSERT_EQ(resumed, std::vector<std::string>{"rec-long"});
    const auto saved = stored("rec-long");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->journal_durable_bytes, written.length);
    EXPECT_GT(saved->updated_at_ms, kUpdatedAt);
    const auto& delivery = core_.deliveries.at("rec-long");
    EXPECT_EQ(delivery.state, *saved);
    // Two positions that must not be mixed up: the durable length has moved to the end of the
    // file, while reading starts at the old, acknowledged place. Starting at the end would skip
    // the adopted frames.
    EXPECT_EQ(delivery.journal_read_offset, written.first) << "delivery goes on after the acknowledged frames";
    EXPECT_EQ(delivery.resume_cursors, written.after_first);
}

// The journal is written with a key the core does not have. The row is parked in memory as blocked
// and stopped, while the store keeps it capturing and unblocked, so a later recovery with the key
// can still start from the untouched row.
TEST_F(RecoveryTest, ASealedJournalWithoutItsKeyIsParkedAndNothingIsWritten) {
    auto s = row("rec-sealed", CapturePhase::Capturing);
    s.journal_durable_bytes = write_journal(s, 2, journal_test::test_key()).length;
    store_row(s);
    // Read beforehand and compared as a difference, so earlier counts do not matter. Two
    // recoveries add one event between them: the second finds the row parked already and does not
    // report it again.
    const auto counted = journal_test::counted(EncryptionEvent::AudioReadKeyMissing);

    EXPECT_TRUE(recover().empty());
    EXPECT_TRUE(recover().empty()) << "a parked row waits for its key";
    EXPECT_EQ(journal_test::counted(EncryptionEvent::AudioReadKeyMissing), counted + 1);
    EXPECT_EQ(stored("rec-sealed"), s) << "the stored row is untouched";
    const auto& parked = core_.parked.at("rec-sealed");
    EXPECT_EQ(parked.recovery_failure, "audio_key_missing");
    EXPECT_EQ(parked.delivery_phase, DeliveryPhase::Blocked);
    EXPECT_EQ(parked.capture_phase, CapturePhase::Stopped);
    // Unstamped even in memory, unlike rows that are blocked for damaged or missing audio.
    EXPECT_EQ(parked.updated_at_ms, kUpdatedAt);

    // With no key in the slot, admission finds a journal that needs one, and the outcome says the
    // key is missing.
    recording::admit_audio_key_for_journals(core_);
    EXPECT_EQ(core_.encryption.key_slot.outcome, recording::kKeyStateMissing);
}

// The caller may hand over each row with the result of opening its journal: an error or the open
// journal. The core has no key in this test, so the sealed recording can resume only by using the
// journal it was given.
TEST_F(RecoveryTest, AJournalTheCallerCheckedDecidesTheRow) {
    auto wrong_key = row("rec-wrong-key");
    wrong_key.journal_durable_bytes = write_journal(wrong_key, 1, journal_test::test_key()).length;
    store_row(wrong_key);
    auto opened = row("rec-opened");
    opened.journal_durable_bytes = write_journal(opened, 2, journal_test::test_key()).length;
    store_row(opened);
    auto reopened = journal::open_existing(dir_, opened.journal_name, opened.recording_epoch,
                                           opened.journal_durable_bytes, journal_test::test_key());
    ASSERT_TRUE(reopened);

    std::vector<recording::PendingRecording> pending;
    // A decryption error parks the row in memory alone; the stored row must stay equal to what was
    // saved.
    pending.push_back({wrong_key, journal::JournalError::crypto()});
    // The open journal is moved in and ends up in the delivery state, where it is still marked as
    // sealed.
    pending.push_back({opened, std::move(*reopened)});
    auto resumed = recording::read_durable_audio(core_, std::move(pending));
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    ASSERT_EQ(resumed->size(), 1u);
    EXPECT_EQ(resumed->front().recording_id, "rec-opened");
    EXPECT_TRUE(core_.deliveries.at("rec-opened").journal->sealed());
    EXPECT_EQ(core_.parked.at("rec-wrong-key").recovery_failure, "audio_decryption_failed");
    EXPECT_EQ(stored("rec-wrong-key"), wrong_key);
}

// A row parked for an unrelated reason changes its word when a key arrives that does not open its
// journal. That happens in memory; the stored row keeps the old word.
TEST_F(RecoveryTest, AKeyThatDoesNotOpenAParkedJournalParksItForItsKey) {
    auto s = row("rec-parked");
    s.journal_durable_bytes = write_journal(s, 1, journal_test::test_key()).length;
    s.delivery_phase = DeliveryPhase::Blocked;
    s.recovery_failure = "invalid_receipt";
    store_row(s);
    EXPECT_TRUE(recover().empty());
    // The starting point: without a key, the first recovery leaves the permanent failure as it is,
    // sealed journal or not.
    ASSERT_EQ(core_.parked.at("rec-parked").recovery_failure, "invalid_receipt");

    // A different key from the one the journal was written with.
    core_.encryption.key_slot.key = journal_test::test_key(0x51);
    recording::admit_audio_key_for_journals(core_);
    EXPECT_EQ(core_.parked.at("rec-parked").recovery_failure, "audio_decryption_failed");
    EXPECT_EQ(core_.encryption.key_slot.outcome, recording::kKeyStateNothingFound) << "a held key is not scanned again";
    EXPECT_EQ(stored("rec-parked"), s);

    // The right key does not bring the earlier word back. Admission marks journals a key fails to
    // open; taking the mark off is not its work.
    core_.encryption.key_slot.key = journal_test::test_key();
    recording::admit_audio_key_for_journals(core_);
    EXPECT_EQ(core_.parked.at("rec-parked").recovery_failure, "audio_decryption_failed")
        << "a journal the key opens leaves the row to the key recovery";
}

// Recovery stops rows left capturing by a crash, so a request made during a recording must tell a
// live capture from such a leftover. It returns the live one still capturing, and the audio and
// checkpoint that follow show that its journal stayed in use.
TEST(RecoverRequest, ALiveCaptureIsReturnedAsItIsAndKeepsRecording) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    recording::StartRequest request;
    request.recording_id = "rec-live";
    request.recording_epoch = "epoch-live";
    request.journal_name = "rec-live.mstr";
    request.recording_started_at = "2026-03-01T10:00:00.000Z";
    request.now_ms = kUpdatedAt;
    auto started = recording::handle_start(rt, request);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-live", runtime_testing::tone_chunk(2, 0)));

    auto recovered = recording::handle_recover(rt);
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    ASSERT_EQ(recovered->size(), 1u);
    EXPECT_EQ(recovered->front().capture_phase, CapturePhase::Capturing);
    // Audio is still accepted after the recovery, which a stopped recording would not allow.
    EXPECT_TRUE(recording::ingest_pcm(rt, "rec-live", runtime_testing::tone_chunk(2, 480)));
    auto checkpoint = recording::handle_checkpoint(rt, "rec-live", kUpdatedAt + 40);
    ASSERT_TRUE(checkpoint) << checkpoint.error().to_string();
    EXPECT_EQ(checkpoint->capture_phase, CapturePhase::Capturing);
    EXPECT_GT(checkpoint->journal_durable_bytes, 0u);
}

// The cases cover the epoch, the last millisecond of a day, a leap day in a century year and a
// current date. The remainder is padded to three digits: 951'782'400'001 ends in .001, not .1.
TEST(RecoveryTimestamps, FormatMillisecondsAsUtcText) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {86'399'999, "1970-01-01T23:59:59.999Z"},
        {951'782'400'001, "2000-02-29T00:00:00.001Z"},
        {1'738'314'000'123, "2025-01-31T09:00:00.123Z"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(recording::format_timestamp(ms), text) << ms;
    const auto now = recording::now_millis();
    // Also catches a clock read in the wrong unit, since a count of seconds would be about a
    // thousand times smaller.
    EXPECT_GT(now, 1'700'000'000'000u);
}

// --- The kill loop

std::string read_line(int fd) {
    // Reads one byte at a time so that nothing after the newline is taken from the pipe; the rest
    // stays for read_rest. When the child closes its output early, what has arrived so far is
    // returned, possibly an empty text.
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

std::string read_rest(int fd) {
    std::string out;
    char buffer[4096];
    // Stops at the end of the output or at a read error. The end comes once the writing side is
    // closed, so this is called after the child has been killed and reaped.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

// The last whole line's number: the last checkpoint answer printed before
// the kill (0 when none was).
std::uint64_t last_answer(const std::string& output) {
    std::uint64_t last = 0;
    std::size_t start = 0;
    // A line cut off by the kill has no newline and is ignored: "100\n250\n31" gives 250. Counting
    // the fragment would claim a checkpoint that was not fully answered.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        last = std::stoull(output.substr(start, end - start));
    }
    return last;
}

// A child process records and prints the durable length of each checkpoint, and is killed at a
// random moment. Reopening its storage must find the recording stopped, at least as long as the
// last printed answer, and readable to the end.
TEST(RecordingKillLoop, ReopeningStopsTheRecordingAndKeepsEveryAnsweredCheckpoint) {
    namespace plan = crash_plan;
    // Seeded differently each time, so the moment of the kill varies between runs of the test as
    // well as between the three rounds.
    std::mt19937 random(std::random_device{}());
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // A bare root: the child lays out its storage itself.
        std::string pattern = (fs::temp_directory_path() / "norvalis-crash-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so afterwards the pattern is the path of the
        // new directory.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path root = pattern;
        // Removes the directory on every way out of the round, failed assertions included. It is
        // declared before the engine and the journal and so is destroyed after them.
        struct Cleanup {
            fs::path root;
            ~Cleanup() {
                std::error_code ignored;
                fs::remove_all(root, ignored);
            }
        } cleanup{root};

        int out = -1;
        const pid_t child = norvalis::recording::runtime_testing::spawn_helper_child(
            "core-recording-recording-crash-child", root, 1'000'000, out);
        ASSERT_GT(child, 0);
        const std::string first = read_line(out);
        // The child is killed, reaped and its pipe closed by hand here, because FAIL returns from
        // the test at once.
        if (first != "started") {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            ::close(out);
            FAIL() << "child: " << first;
        }
        // Counted from the child's first line, so setting up the storage is not part of the
        // window. Near 0 the kill may come before any checkpoint; later it may land between a
        // write and its answer.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // What the child had already written stays readable in the pipe after its death.
        const std::string printed = read_rest(out);
        ::close(out);
        // The child must have died from a signal. One that exited by itself would have ended the
        // recording in some other way, and the round would prove nothing about a kill.
        ASSERT_TRUE(WIFSIGNALED(status)) << printed;
        // Checked before the lines are read as numbers, because the conversion throws on text that
        // is not one.
        ASSERT_EQ(printed.find('!'), std::string::npos) << printed;
        const std::uint64_t answered = last_answer(printed);

        auto engine = plan::open_engine(root);
        ASSERT_TRUE(engine) << engine.error();
        auto& rt = **engine;
        std::optional<RecordingStreamState> row;
        {
            std::lock_guard lock(rt.runtime_mutex);
            auto loaded = store::recording_stream::load_recording_stream(*rt.core.store, plan::kRecordingId);
            ASSERT_TRUE(loaded) << loaded.error().diagnostic();
            ASSERT_TRUE(*loaded) << "no recording after the kill; the child printed:\n" << printed;
            // Copied out while the mutex is held, so the checks below can go on after the engine
            // is closed.
            row = **loaded;
            EXPECT_TRUE(rt.core.deliveries.contains(plan::kRecordingId));
        }
        // The engine lets go of the journal before the test opens the same file itself.
        recording::close(rt);
        EXPECT_EQ(row->capture_phase, CapturePhase::Stopped);
        ASSERT_TRUE(row->recording_ended_at);
        EXPECT_TRUE(support::parse_rfc3339_millis(*row->recording_ended_at));
        // At least and not equal: frames can reach the disk after the last printed answer, and
        // recovery adopts them.
        EXPECT_GE(row->journal_durable_bytes, answered) << "every answered checkpoint stays durable";

        // The journal holds exactly the durable length, and every frame of
        // it reads back and decodes.
        auto log = journal::open(plan::recordings_directory(root), plan::kJournalName, plan::kEpoch,
                                 row->journal_durable_bytes, journal::OpenMode::Verify, plan::audio_key());
        ASSERT_TRUE(log) << log.error().to_string();
        EXPECT_EQ(log->logical_length(), row->journal_durable_bytes);
        std::uint64_t frames = 0;
        std::uint64_t samples[2] = {0, 0};
        // Walks the journal by the position each frame gives for the next one. The batch must not
        // be empty, or the position would stand still and the loop would not end.
        for (std::uint64_t at = 0; at < log->logical_length();) {
            auto batch = log->read_frames(at, log->logical_length(), 64);
            ASSERT_TRUE(batch && !batch->empty());
            for (const auto& frame : *batch) {
                ++frames;
                // Lane 1 is counted in the first slot and the other lane in the second, matching
                // the microphone and system cursors compared below.
                samples[frame.chunk.lane == 1 ? 0 : 1] += frame.chunk.sample_count;
                // Blocks in this encoding are decoded as well, and must give as many samples as
                // the frame announces; other frames are only counted.
                if (frame.chunk.encoding == 2) {
                    auto pcm = opus_decoder::decode_mop1_block(frame.chunk);
                    ASSERT_TRUE(pcm);
                    EXPECT_EQ(pcm->size(), frame.chunk.sample_count);
                }
                at = frame.next_logical_position;
            }
        }
        const auto mic = log->cursor(journal::Lane::Microphone);
        const auto sys = log->cursor(journal::Lane::System);
        // Sequences start at 0 on each lane, so the next number is also the count of frames so
        // far. Five microphone frames and three system frames, for instance, must make eight
        // frames read.
        EXPECT_EQ(frames, mic.next_sequence + sys.next_sequence);
        EXPECT_EQ(samples[0], mic.sample_cursor);
        EXPECT_EQ(samples[1], sys.sample_cursor);
        // A kill before the first checkpoint may leave an empty lane, so audio is demanded only
        // when a checkpoint was answered.
        if (answered > 0) {
            EXPECT_GT(sys.next_sequence, 0u) << "the system lane was recorded";
        }
    }
}

}  // namespace recovery_cases
}  // namespace norvalis::recording::runtime_test
