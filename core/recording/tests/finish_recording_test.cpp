// Finishing a delivered recording: a cleanup plan over real journal files in
// a private directory, the fake Vexil tool's account 1 signed in, and the
// hosted-service double over TLS on loopback confirming (or not) that the
// stream ended complete. What is removed, what stays, and what the plan
// reports for the commit.

#include "finish_recording.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include "journal.hpp"
#include "journal_fixture.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "runtime_harness.hpp"
#include "terminal_receipts.hpp"
#include "vexil_accounts.hpp"

namespace norvalis::recording::runtime_test {
namespace finish_cases {

namespace contract = network::record_audio_streaming_contract;
namespace hd = network::hosted_double;
using continuation::PassPacing;
using journal::JournalError;
using recording::CleanupPlan;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingContinuation;
using store::recording_stream::RecordingStreamState;

// Milliseconds since the Unix epoch, in January 2027: later than the 2025 timestamps on the
// delivered rows and earlier than the 2030 starts that later tests use to make a recording
// ineligible.
constexpr std::int64_t kNowMs = 1'800'000'000'000;

// Builds a frame with a predictable payload; different seeds give frames of the same length
// different bytes.
contract::AudioChunk lane_chunk(std::uint8_t lane, std::uint64_t samples, std::uint8_t seed) {
    contract::AudioChunk chunk;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.generation = 1;
    chunk.sample_count = samples;
    // Two bytes for each sample, so the 480-sample frames used below carry 960 bytes.
    chunk.payload.resize(2 * samples);
    // The cast wraps modulo 256: with seed 3, byte 252 is 255 and byte 253 is 0.
    for (std::size_t i = 0; i < chunk.payload.size(); ++i) chunk.payload[i] = static_cast<std::uint8_t>(seed + i);
    return chunk;
}

// A journal file with two microphone frames and one system frame, synced:
// the row it belongs to gets its length and lane counters.
RecordingStreamState write_journal(const fs::path& dir, RecordingStreamState row,
                                   std::optional<audio_encryption::AudioKey> key = std::nullopt) {
    auto journal = journal::create(dir, row.journal_name, row.recording_epoch, std::move(key));
    EXPECT_TRUE(journal) << row.journal_name;
    // The expectation above has already failed the test; the row goes back without a durable
    // length or counters, because a helper that returns a value cannot use a fatal assertion.
    if (!journal) return row;
    EXPECT_TRUE(journal->append(lane_chunk(1, 480, 1)));
    EXPECT_TRUE(journal->append(lane_chunk(1, 480, 2)));
    EXPECT_TRUE(journal->append(lane_chunk(2, 480, 3)));
    // Syncing follows the last append, so the length stored in the row covers all three frames. A
    // frame appended later makes the file longer than the row says, which one of the cases below
    // does on purpose.
    auto durable = journal->sync();
    EXPECT_TRUE(durable);
    row.journal_durable_bytes = durable ? *durable : 0;
    // The counters are read back from the journal instead of being computed here, so the row
    // agrees with the file whatever numbering the journal uses.
    const auto& mic = journal->cursor(journal::Lane::Microphone);
    const auto& sys = journal->cursor(journal::Lane::System);
    row.microphone = {mic.next_sequence, mic.sample_cursor};
    row.system = {sys.next_sequence, sys.sample_cursor};
    return row;
}

// The row's lane counters in the form the receipt needs; the next helper gives the same numbers in
// the double's own type, so receipt and service tell the same story.
contract::AudioStreamCursors cursors_of(const RecordingStreamState& row) {
    return {{row.microphone.next_sequence, row.microphone.sample_cursor},
            {row.system.next_sequence, row.system.sample_cursor}};
}

hd::Cursors double_cursors(const RecordingStreamState& row) {
    return {{row.microphone.next_sequence, row.microphone.sample_cursor},
            {row.system.next_sequence, row.system.sample_cursor}};
}

// Leaves a four-byte file readable and writable by its owner alone. It serves as a leftover or a
// bystander and holds no journal data, so a case that puts it in the journal's place offers
// something that is not a journal.
void touch(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    out << "RIFF";
    out.close();
    ::chmod(path.c_str(), 0600);
}

// The shared setting of the tests: the service double, the accounts, and a directory for the
// journals. Tests reuse one fixture over several cases, so files, sessions and request counts pile
// up; cases therefore use fresh recording ids or compare counts before and after.
struct FinishFixture {
    hd::HostedServiceDouble service;
    testing::VexilAccounts accounts;
    std::shared_ptr<recording::RuntimeCredentials> credentials;
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;
    // Taken once while account 1 is signed in. It does not follow later sign-ins, which is how a
    // test gets a plan whose identity differs from the current account.
    recording::HostedIdentity identity;
    fs::path dir;

    // The account is signed in and refreshed before the credentials are asked for their identity;
    // in the other order there would be no account 1 to copy into the rows and plans.
    FinishFixture() {
        accounts.sign_in(1);
        EXPECT_TRUE(accounts.refresh());
        credentials = std::make_shared<recording::RuntimeCredentials>(accounts.source());
        // With no account known the identity stays empty, and the rows and plans built from it
        // would not belong to account 1.
        identity = credentials->account_lifecycle().value_or(recording::HostedIdentity{});
        service.accept_credential(testing::vexil_token(1), testing::vexil_account_id(1));
        // The transport gets its settings through this function: one name answers with the
        // double's CA file, every other is reported as unset. The path is captured by value, so
        // the transport keeps no reference to the fixture.
        transport = std::make_shared<const network::record_stream::RecordStreamTransport>(
            [ca = service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
                if (name == "VEXIL_CA_CERTIFICATE") return ca;
                return std::nullopt;
            });
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and is copied to dir only after the call.
        std::string pattern = (fs::temp_directory_path() / "norvalis-finish-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        ::chmod(dir.c_str(), 0700);
    }
    // The overload with an error code does not throw, so a directory that is already gone or
    // cannot be removed does not end the test run from a destructor. It removes whatever dir names
    // at that moment, which need not be the directory made above.
    ~FinishFixture() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // A delivered recording of account 1 with its journal file and a
    // session on the double that ended completed with processing complete.
    RecordingStreamState delivered(const std::string& id,
                                   std::optional<audio_encryption::AudioKey> key = std::nullopt) {
        // The journal is written first because the receipt and the double's session both copy the
        // lane counters that writing it puts into the row. The session comes next, since the
        // receipt needs its id and meeting id.
        RecordingStreamState row = stopped_recording_row(id);
        row = write_journal(dir, row, std::move(key));
        row.stream_session_id = service.create_session(row.recording_epoch);
        const auto held = service.session(*row.stream_session_id);
        EXPECT_TRUE(held);
        row.meeting_id = held ? held->meeting_id : std::string();
        row.stream_created_at = "2025-01-31T09:00:01.000Z";
        row.stream_end_called_at = "2025-01-31T09:05:08.000Z";
        row.delivery_phase = DeliveryPhase::Delivered;
        row.journal_cleanup_pending = true;
        // Account, scope and generation match the identity that plan_for puts in the plan, so a
        // finish that is refused for the account is refused because of who is signed in, not
        // because of the row.
        row.hosted_account_id = identity.account_id;
        row.hosted_scope_fingerprint = identity.scope_fingerprint;
        row.hosted_account_generation = identity.account_generation;
        contract::AudioStreamEndResponse receipt;
        receipt.schema_version = 2;
        receipt.session_id = *row.stream_session_id;
        receipt.meeting_id = *row.meeting_id;
        receipt.recording_epoch = row.recording_epoch;
        receipt.ingress_status = "completed";
        receipt.cursors = cursors_of(row);
        // Target and durable cursors equal the received ones: all the audio the recording ended
        // with has arrived and is stored, which is what a complete end looks like.
        receipt.target_cursors = receipt.cursors;
        receipt.durable_cursors = receipt.cursors;
        row.terminal_receipt_json = contract::document_text(receipt).value_or(std::string());
        // Brings the double to the same end state as the receipt. Without this the new session
        // would not be complete, and the finish would have nothing to confirm the removal with.
        service.update_session(*row.stream_session_id, [&](hd::Session& s) {
            s.ingress_status = "completed";
            s.processing_status = "complete";
            s.next_segment_index = 2;
            s.received = double_cursors(row);
            s.durable = double_cursors(row);
            // The end target repeats the epoch, the cursors and the segment index 2 set just
            // above, so the session has nothing outstanding.
            s.end_target = hd::EndTarget{row.recording_epoch, double_cursors(row), 2};
            // Both replay fields are set so that the head request for the stored file offers
            // replay; the cases then vary the statuses alone.
            s.replay_policy = hd::ReplayPolicy::Always;
            s.replay_admitted = true;
        });
        return row;
    }

    // The plan the coordinator builds for `row`, the journal not held.
    CleanupPlan plan_for(const RecordingStreamState& row) {
        CleanupPlan plan;
        // The plan takes a copy. A case that changes the row afterwards has to assign plan.state
        // again, or the finish still works from the old values.
        plan.state = row;
        plan.identity = identity;
        plan.recording_id = row.recording_id;
        plan.stream_session_id = row.stream_session_id.value_or(std::string());
        plan.meeting_id = row.meeting_id.value_or(std::string());
        plan.recording_epoch = row.recording_epoch;
        plan.recording_ended_at = row.recording_ended_at.value_or(std::string());
        plan.microphone = row.microphone;
        plan.system = row.system;
        // Credentials are shared with the fixture, not frozen: a sign-in after this point is
        // visible to the finish, while plan.identity stays as it was.
        plan.credentials = credentials;
        plan.transport = transport;
        plan.endpoint = service.sessions_endpoint();
        plan.journal_directory = dir;
        plan.planned_at_ms = kNowMs;
        return plan;
    }

    // symlink_status does not follow links, so a dangling link still counts as a file that was
    // left behind.
    bool exists(const std::string& name) const { return fs::exists(fs::symlink_status(dir / name)); }
    // The name of an upload leftover tied to one journal: for a journal "rec-1.wav" it is
    // ".recording-upload-rec-1.wav-abcDEF123456.wav". A successful finish removes it with the
    // journal; changing the journal name in a case changes which leftover belongs to it.
    std::string stale_name(const std::string& journal_name) const {
        return ".recording-upload-" + journal_name + "-abcDEF123456.wav";
    }
};

// The plan's result as one word: the outcome, then the error's class and
// (for journal errors) its kind number.
std::string result_of(const CleanupPlan& plan) {
    std::string text = std::to_string(plan.outcome);
    if (plan.error) {
        text += " " + std::string(plan.error->class_name());
        // Other errors carry no kind number here, so a stream error reads "0 stream" while a
        // journal error reads, for example, "0 journal 6".
        if (const auto* cause = plan.error->journal_error()) {
            text += " " + std::to_string(static_cast<int>(cause->kind));
        }
    }
    return text;
}

// Grants the pass slot at once, so the finish runs straight through on the test's thread without
// waiting for a turn.
const PassPacing kFreePacing = [] { return std::expected<void, recording::RuntimeError>{}; };

// Each case starts from a recording the service would confirm and changes one circumstance. The
// table then states what the finish reports and which files are left.
TEST(FinishRecording, RemovesTheJournalOnlyOnceTheServiceConfirmsTheCompleteEnd) {
    FinishFixture f;
    struct Case {
        std::string_view name;
        // Changes the row, the double, the files or the plan before the finish.
        std::function<void(FinishFixture&, RecordingStreamState&, CleanupPlan&)> setup;
        bool pacing_closes;
        std::string_view expected;  // result_of
        bool confirmed;             // the plan keeps the service's confirmation
        bool journal_gone;
        bool stale_gone;
        // Requests made by this case alone, taken as a difference because the double's counter
        // runs on through all the cases.
        std::size_t head_requests;
    };
    const auto as_delivered = [](FinishFixture&, RecordingStreamState&, CleanupPlan&) {};
    // Wraps a change to the double's session as a setup step. The change is captured by value
    // because the returned lambda is called long after this call has ended.
    const auto session_change = [](std::function<void(hd::Session&)> change) {
        return [change](FinishFixture& fx, RecordingStreamState& row, CleanupPlan&) {
            fx.service.update_session(*row.stream_session_id, change);
        };
    };
    // A leading 0 covers two situations that the confirmed column separates: false when the
    // service did not confirm or was not asked, true when it did but the journal failed its check.
    // In both the journal stays. A leading 1 goes with a journal that is gone and reported
    // removed, a leading 2 with an error while dealing with the files after the confirmation.
    const Case cases[] = {
        {"confirmed complete", as_delivered, false, "1", true, true, true, 1},
        {"processing partial", session_change([](hd::Session& s) { s.processing_status = "partial"; }), false, "0",
         false, false, false, 1},
        {"processing still running", session_change([](hd::Session& s) { s.processing_status = "processing"; }), false,
         "0", false, false, false, 1},
        {"ingress still ending", session_change([](hd::Session& s) {
             s.ingress_status = "ending";
             s.processing_status = "processing";
         }),
         false, "0", false, false, false, 1},
        {"the pass slot closes before the request", as_delivered, true, "0 stream", false, false, false, 0},
        {"durable length differs from the row",
         [](FinishFixture&, RecordingStreamState& row, CleanupPlan& plan) {
             // Makes the row one byte shorter than the file. plan.state is assigned again because
             // the plan copied the row before this step ran.
             row.journal_durable_bytes -= 1;
             plan.state = row;
         },
         false, "0 journal 6", true, false, false, 1},
        {"the journal the runtime held has a frame the row does not know",
         [](FinishFixture& fx, RecordingStreamState& row, CleanupPlan& plan) {
             // Opens the journal at the length the row knows, then adds and syncs a system frame
             // without updating the row. The open journal is now ahead of the row, and removing it
             // would lose a frame no record mentions.
             auto held = journal::open_for_append(fx.dir, row.journal_name, row.recording_epoch,
                                                  row.journal_durable_bytes, std::nullopt);
             // Inside a lambda a fatal assertion leaves only the lambda: the finish below still
             // runs, with a plan that holds no journal.
             ASSERT_TRUE(held);
             ASSERT_TRUE(held->append(lane_chunk(2, 480, 9)));
             ASSERT_TRUE(held->sync());
             // The open journal moves into the plan, which owns it from here on, as when the
             // runtime hands over a journal it still held.
             plan.journal.emplace(std::move(*held));
         },
         false, "0 journal 6", true, false, false, 1},
        {"started after the planning time",
         [](FinishFixture&, RecordingStreamState&, CleanupPlan& plan) {
             plan.planned_at_ms = 1'700'000'000'000;  // 2023, before the recording started
         },
         false, "0 journal 6", true, false, false, 1},
        {"journal already gone (an earlier finish did not commit)",
         [](FinishFixture& fx, RecordingStreamState& row, CleanupPlan&) { fs::remove(fx.dir / row.journal_name); },
         false, "1", true, true, true, 1},
        {"journal already gone and its name ends in .wav",
         [](FinishFixture& fx, RecordingStreamState& row, CleanupPlan& plan) {
             // The file goes under its original name before the row is renamed. The leftover is
             // created anew because the one made by the loop carries the old journal name. The
             // finish reports an error and leaves the leftover in place, although the service
             // confirmed and no journal is there.
             fs::remove(fx.dir / row.journal_name);
             row.journal_name = row.recording_id + ".wav";
             touch(fx.dir / fx.stale_name(row.journal_name));
             plan.state = row;
         },
         false, "2 journal 4", true, true, false, 1},
        {"a file with a .wav name where the journal should be",
         [](FinishFixture& fx, RecordingStreamState& row, CleanupPlan& plan) {
             row.journal_name = row.recording_id + ".wav";
             // Here a file does exist under the .wav name. It has to survive along with the
             // leftover: a confirmed end does not entitle the finish to delete a file whose name
             // is not that of a journal.
             touch(fx.dir / row.journal_name);
             touch(fx.dir / fx.stale_name(row.journal_name));
             plan.state = row;
         },
         false, "2 journal 4", true, false, false, 1},
        {"journal already gone, the directory open to others",
         [](FinishFixture& fx, RecordingStreamState& row, CleanupPlan&) {
             // The journal is absent as in the committed-late case above, which ends in "1"; the
             // directory mode alone turns the result into an error and keeps the leftover. The
             // loop restores mode 0700 before the next case.
             fs::remove(fx.dir / row.journal_name);
             ::chmod(fx.dir.c_str(), 0777);
         },
         false, "2 journal 4", true, true, false, 1},
        // Last: the service's refusal may leave a back-off for its endpoint.
        {"the service fails the request",
         [](FinishFixture& fx, RecordingStreamState&, CleanupPlan&) {
             // One request is expected even though the answer is a 500, so the finish does not ask
             // again within the same call.
             fx.service.script_every(hd::Route::FileHead, {hd::answers::detail(500, "internal")});
         },
         false, "0 stream", false, false, false, 1},
    };
    // Refuses the slot with a cancelled stream error. The finish passes that on as "0 stream" and
    // sends no request, which shows that the slot is asked for before the service is.
    const PassPacing closed_pacing = [] {
        return std::expected<void, recording::RuntimeError>(std::unexpected(recording::RuntimeError::stream(
            network::record_stream::RecordStreamError::of(network::record_stream::RecordStreamErrorKind::Cancelled))));
    };
    int n = 0;
    for (const Case& c : cases) {
        ::chmod(f.dir.c_str(), 0700);
        // A fresh id for each case, rec-1, rec-2 and so on, keeps journals and sessions apart in
        // the shared directory and double.
        const std::string id = "rec-" + std::to_string(++n);
        RecordingStreamState row = f.delivered(id);
        CleanupPlan plan = f.plan_for(row);
        // One leftover that belongs to this journal and, on the next line, one file that does not.
        // Both exist before the setup step, so a case can still rename the journal or add files of
        // its own.
        touch(f.dir / f.stale_name(row.journal_name));
        touch(f.dir / ("other-" + id + ".mstr"));
        c.setup(f, row, plan);
        const std::size_t heads_before = f.service.calls(hd::Route::FileHead);
        // Copied now because the plan is moved into the finish; the comparison below needs the
        // state as the setup step left it.
        const RecordingStreamState before = plan.state;

        CleanupPlan done =
            continuation::finish_recording(std::move(plan), c.pacing_closes ? closed_pacing : kFreePacing);

        EXPECT_EQ(result_of(done), c.expected) << c.name;
        // Not the same as the file being absent: in the cases with "2 journal 4" whose journal was
        // already gone, the plan still reports no removal.
        EXPECT_EQ(done.journal_removed, c.expected == "1") << c.name;
        EXPECT_EQ(done.confirmed_answer.has_value(), c.confirmed) << c.name;
        EXPECT_EQ(done.state, before) << c.name << ": the finish never changes the row it commits against";
        // Looks under the name the row has now, which two of the cases change to a .wav name.
        EXPECT_EQ(!f.exists(row.journal_name), c.journal_gone) << c.name;
        EXPECT_EQ(!f.exists(f.stale_name(row.journal_name)), c.stale_gone) << c.name;
        EXPECT_TRUE(f.exists("other-" + id + ".mstr")) << c.name;
        EXPECT_EQ(f.service.calls(hd::Route::FileHead) - heads_before, c.head_requests) << c.name;
    }
    ::chmod(f.dir.c_str(), 0700);
}

// A journal sealed with a key can be removed only by a plan that brings that key; a plan with no
// key or another one gets an error, and the file stays.
TEST(FinishRecording, ASealedJournalIsOpenedWithThePlansAudioKey) {
    FinishFixture f;
    struct Case {
        std::string_view name;
        std::optional<audio_encryption::AudioKey> plan_key;
        std::string_view expected;
    };
    // The kind number tells the two failures apart: 7 for a missing key, 8 for one that does not
    // match. Both start with 2 because the service had already confirmed.
    const Case cases[] = {
        {"the key it was sealed with", journal_test::test_key(), "1"},
        {"no key", std::nullopt, "2 journal 7"},
        {"another key", journal_test::test_key(0x61), "2 journal 8"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const RecordingStreamState row = f.delivered("rec-s" + std::to_string(++n), journal_test::test_key());
        CleanupPlan plan = f.plan_for(row);
        // plan_for leaves the audio key unset, so each case states here what the plan knows, while
        // the journal is sealed with the same key throughout.
        plan.audio_key = c.plan_key;
        CleanupPlan done = continuation::finish_recording(std::move(plan), kFreePacing);
        EXPECT_EQ(result_of(done), c.expected) << c.name;
        EXPECT_EQ(f.exists(row.journal_name), c.expected != "1") << c.name;
    }
}

// The plan belongs to account 1. With somebody else signed in, or nobody, the finish stops before
// it contacts the service, so no request goes out under the wrong account.
TEST(FinishRecording, AnotherAccountSignedInRemovesNothingAndAsksNothing) {
    FinishFixture f;
    // One recording serves both cases, which works because neither is allowed to remove its
    // journal.
    const RecordingStreamState row = f.delivered("rec-a");
    struct Case {
        std::string_view name;
        int account;  // 0: signed out
    };
    const Case cases[] = {{"account 2 signed in", 2}, {"signed out", 0}};
    for (const Case& c : cases) {
        if (c.account == 0) {
            f.accounts.sign_out();
        } else {
            f.accounts.sign_in(c.account);
        }
        f.accounts.refresh();
        // Built after the switch, yet still with account 1's identity, since the fixture took that
        // at its start. The mismatch is therefore between the plan and the credentials it shares.
        CleanupPlan done = continuation::finish_recording(f.plan_for(row), kFreePacing);
        // Plain "0" without an error class: a different account is a reason to leave the files
        // alone, not a failure to report.
        EXPECT_EQ(result_of(done), "0") << c.name;
        EXPECT_FALSE(done.journal_removed) << c.name;
        EXPECT_TRUE(f.exists(row.journal_name)) << c.name;
        // The absolute count is enough because this fixture has made no earlier requests; it
        // covers both cases together.
        EXPECT_EQ(f.service.calls(hd::Route::FileHead), 0u) << c.name;
    }
}

TEST(FinishRecording, ContinuationOriginalsGoInChainOrderUpToTheFirstNotAuthorized) {
    FinishFixture f;
    // Three continuations of one recording, each with its original journal
    // on disk; `authorized` and `complete` give the chain's flags.
    struct Case {
        std::string_view name;
        std::array<bool, 3> authorized;
        std::array<bool, 3> complete;
        std::array<bool, 3> removed;
        std::size_t cleared;  // the first originals the commit may mark cleaned up
    };
    // The walk stops at the first original that is not authorized, even if a later one is: with
    // flags true, false, true only the first goes and one is cleared. An original already complete
    // counts as cleared without its file being touched, so in the third case the first file stays,
    // the second goes, the third stops the walk, and the count is 2.
    const Case cases[] = {
        {"the second not authorized", {true, false, true}, {false, false, false}, {true, false, false}, 1},
        {"all authorized", {true, true, true}, {false, false, false}, {true, true, true}, 3},
        {"the first already complete", {true, true, false}, {true, false, false}, {false, true, false}, 2},
        {"none authorized", {false, true, true}, {false, false, false}, {false, false, false}, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "rec-c" + std::to_string(++n);
        const RecordingStreamState row = f.delivered(id);
        CleanupPlan plan = f.plan_for(row);
        std::vector<std::string> originals;
        for (std::size_t i = 0; i < 3; ++i) {
            RecordingStreamState parent = stopped_recording_row(id + "-orig" + std::to_string(i));
            // Each original is a real journal on disk with a matching row, so a file that stays
            // does so because of the flags and not because a check failed.
            parent = write_journal(f.dir, parent);
            originals.push_back(parent.journal_name);
            RecordingContinuation continuation;
            continuation.parent = parent;
            // No file of this name is created; the walk is about the parents' journals.
            continuation.child_journal_name = "child-" + std::to_string(i) + ".mstr";
            continuation.activated = true;
            continuation.cleanup_authorized = c.authorized[i];
            continuation.original_cleanup_complete = c.complete[i];
            plan.continuations.push_back(std::move(continuation));
        }
        CleanupPlan done = continuation::finish_recording(std::move(plan), kFreePacing);
        // The recording's own journal goes and the result is "1" in every case, even when no
        // original is authorized: originals left behind do not hold back the recording itself.
        EXPECT_EQ(result_of(done), "1") << c.name;
        EXPECT_FALSE(f.exists(row.journal_name)) << c.name;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(f.exists(originals[i]), !c.removed[i]) << c.name << ", original " << i;
        }
        EXPECT_EQ(done.continuations.size(), 3u) << c.name << ": the commit walks the whole chain";
        // The commit relies on this count to mark originals from the front of the chain, so it
        // must not reach past the first one that was left on disk.
        EXPECT_EQ(done.originals_cleared, c.cleared) << c.name << ": originals left on disk stay unmarked";
    }
}

// Checks come before removals: one original that fails its check keeps its own file, the
// stranger's file and the recording's journal.
TEST(FinishRecording, AnOriginalThatIsNotEligibleStopsTheWalkBeforeAnythingGoes) {
    FinishFixture f;
    struct Case {
        std::string_view name;
        bool held_is_another_journal;  // the plan holds a journal other than the one the continuation names
        std::string started_at;        // the parent's start
    };
    const Case cases[] = {
        {"the held original is another journal", true, "2025-01-31T09:00:00.000Z"},
        {"the parent started after the planning time", false, "2030-01-01T00:00:00.000Z"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string id = "rec-x" + std::to_string(++n);
        const RecordingStreamState row = f.delivered(id);
        CleanupPlan plan = f.plan_for(row);
        RecordingStreamState parent = write_journal(f.dir, stopped_recording_row(id + "-orig"));
        // A second valid journal in the same directory. Held in place of the original, it shows
        // that the finish compares the open journal with the continuation and does not simply
        // accept one that opens.
        const RecordingStreamState stranger = write_journal(f.dir, stopped_recording_row(id + "-stranger"));
        RecordingContinuation continuation;
        continuation.parent = parent;
        // Changes only the continuation's copy of the row; the file and the variable parent stay
        // as written, so the start time is the sole difference in the second case.
        continuation.parent.recording_started_at = c.started_at;
        continuation.activated = true;
        continuation.cleanup_authorized = true;
        plan.continuations.push_back(continuation);
        if (c.held_is_another_journal) {
            auto held = journal::open_for_append(f.dir, stranger.journal_name, stranger.recording_epoch,
                                                 stranger.journal_durable_bytes, std::nullopt);
            ASSERT_TRUE(held);
            // Held journals are matched to continuations by position: slot 0 belongs to the single
            // continuation added above.
            plan.continuation_journals.resize(1);
            plan.continuation_journals[0].emplace(std::move(*held));
        }
        CleanupPlan done = continuation::finish_recording(std::move(plan), kFreePacing);
        // The same kind as in the first test, where the recording's own journal did not fit its
        // row or its planning time.
        EXPECT_EQ(result_of(done), "0 journal 6") << c.name;
        EXPECT_TRUE(f.exists(parent.journal_name)) << c.name;
        EXPECT_TRUE(f.exists(stranger.journal_name)) << c.name;
        EXPECT_TRUE(f.exists(row.journal_name)) << c.name;
    }
}

// Works on the plan before any finish: filter_plan either hands it back or drops it, depending on
// the journals named by continuations and on the plan's own chain.
TEST(FinishRecording, AJournalNamedByAContinuationIsNeverPlanned) {
    FinishFixture f;
    const RecordingStreamState row = f.delivered("rec-p");
    RecordingContinuation later;
    // Its parent starts in 2030, after kNowMs, so the original would not be eligible at the
    // planning time. No journal is written for it, as the filter decides from the rows.
    later.parent = stopped_recording_row("rec-p-orig");
    later.parent.recording_started_at = "2030-01-01T00:00:00.000Z";
    later.activated = true;
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> referenced;
        std::vector<RecordingContinuation> continuations;
        bool kept;
    };
    // The same continuation with one flag changed, so the pair of cases shows that an ineligible
    // parent blocks the plan only once the continuation is activated.
    RecordingContinuation prepared_only = later;
    prepared_only.activated = false;
    // A journal name counts against the plan only under the same recording id: the name of rec-p's
    // journal recorded for rec-q does not drop the plan.
    const Case cases[] = {
        {"nothing referenced", {}, {}, true},
        {"its journal named by one of its continuations", {{"rec-p", row.journal_name}}, {}, false},
        {"the same name under another recording", {{"rec-q", row.journal_name}}, {}, true},
        {"an activated continuation started after now", {}, {later}, false},
        {"a continuation after now but not activated", {}, {prepared_only}, true},
    };
    for (const Case& c : cases) {
        // A new registry for each case, so a name recorded by one does not reach the next.
        continuation::ContinuationJournals journals;
        for (const auto& [recording, name] : c.referenced) {
            continuation::record_continuation_journal(journals, recording, name);
        }
        CleanupPlan plan = f.plan_for(row);
        plan.continuations = c.continuations;
        const auto kept = continuation::filter_plan(journals, std::move(plan), kNowMs);
        EXPECT_EQ(kept.has_value(), c.kept) << c.name;
    }
    // Holds after all five cases: filtering, whether it keeps or drops the plan, removes no file.
    EXPECT_TRUE(f.exists(row.journal_name));
}

// Through the coordinator of a running engine with a store file: a finish
// that removed the journal but never reached its commit (the process ended)
// leaves the row pending; the next plan finds the journal gone, and its
// commit records the recording as cleaned.
TEST(FinishRecording, AnInterruptedFinishIsCommittedAsCleanedByTheNextOne) {
    // Declared before the engine, so the engine is destroyed first and the fixture's directory
    // removal comes after it.
    FinishFixture f;
    auto opened = open_test_engine([&](TestEngineOptions& o) {
        o.credentials = f.credentials;
        o.transport = f.transport;
        o.file_store = true;
    });
    ASSERT_TRUE(opened);
    TestEngine engine = std::move(*opened);
    RecordingRuntime& rt = *engine;
    // The engine's own start-up pass would take the row for itself had it
    // scanned after the row was saved (on a busy machine it may start that
    // late); its report says it is over.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] {
        std::lock_guard lock(rt.runtime_mutex);
        return rt.core.audio_cleanup.report_sequence >= 1;
    }));
    const fs::path recordings = engine.root / "Recordings";
    fs::remove_all(f.dir);
    // From here the rows write their journals where the engine's plans look for them. The
    // fixture's destructor now removes this directory; the temporary one was deleted just above.
    f.dir = recordings;  // the fixture's rows and checks now use the engine's directory

    const RecordingStreamState row = f.delivered("rec-e");
    touch(recordings / f.stale_name(row.journal_name));
    {
        std::lock_guard lock(rt.runtime_mutex);
        auto saved = store::recording_stream::save_recording_stream(*rt.core.store, row);
        ASSERT_TRUE(saved);
    }
    // Plans and claims under one hold of the runtime lock, so nothing changes the engine's state
    // between the two. The lock is released on return, and the finish then runs without it. An
    // empty result means that no plan was made or that the claim was refused.
    const auto claimed_plan = [&]() -> std::optional<CleanupPlan> {
        std::lock_guard lock(rt.runtime_mutex);
        const std::int64_t now = engine.clock->wall_ms();
        auto plan = recording::plan_cleanup(rt.core, row, now);
        if (!plan) return std::nullopt;
        // Points the plan at the double before it is claimed; otherwise the request would go to
        // the endpoint the engine was set up with.
        plan->endpoint = f.service.sessions_endpoint();
        return recording::claim_cleanup(rt.core, std::move(*plan), now);
    };

    auto first = claimed_plan();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->journal_directory, recordings);
    CleanupPlan interrupted = continuation::finish_recording(std::move(*first), kFreePacing);
    EXPECT_EQ(result_of(interrupted), "1");
    EXPECT_FALSE(f.exists(row.journal_name));
    {
        // The process ended before the commit: the claim went with it.
        std::lock_guard lock(rt.runtime_mutex);
        // Claims live in the engine's memory, so erasing this one gives the state a new process
        // would start from. The stored row is left as it is and still says pending, which is what
        // lets the next plan find the work.
        rt.core.audio_cleanup.claimed.erase(row.recording_id);
        auto stored = store::recording_stream::load_recording_stream(*rt.core.store, row.recording_id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_TRUE((*stored)->journal_cleanup_pending);
    }

    auto second = claimed_plan();
    ASSERT_TRUE(second);
    CleanupPlan finished = continuation::finish_recording(std::move(*second), kFreePacing);
    // The journal was removed by the first finish, and its absence after a confirmed end counts as
    // success, so this one also ends in "1" and can be committed.
    EXPECT_EQ(result_of(finished), "1");
    // Held to the end of the test for the commit and the checks on the store and the claims.
    // claimed_plan takes the same lock itself, so it must not be called after this line.
    std::lock_guard lock(rt.runtime_mutex);
    auto committed = recording::commit_cleanup(rt.core, std::move(finished));
    ASSERT_TRUE(committed);
    // The commit answers with a variant; a null pointer here means that it ended in some other way
    // than done.
    const auto* done = std::get_if<recording::CleanupDone>(&*committed);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->count_class, recording::kCleanupCleaned);
    EXPECT_FALSE(done->state.journal_cleanup_pending);
    // Read back from the store, because the state in the commit's answer alone would not show that
    // the row was saved.
    auto stored = store::recording_stream::load_recording_stream(*rt.core.store, row.recording_id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE((*stored)->journal_cleanup_pending);
    // The commit also gives up the claim; the test does not erase it a second time.
    EXPECT_FALSE(rt.core.audio_cleanup.claimed.contains(row.recording_id));
}

}  // namespace finish_cases
}  // namespace norvalis::recording::runtime_test
