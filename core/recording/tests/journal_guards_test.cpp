// The guards that let a journal be deleted, continued or closed out only when
// the recording's stored record agrees with it; the sweep of stale upload
// temporary files; the retention timestamps.

#include "journal_guards.hpp"

#include <unistd.h>

#include "journal_fixture.hpp"
#include "retention.hpp"

namespace norvalis::recording::journal_test {
namespace journal_guard_cases {

using journal::LaneCursor;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;
namespace contract = network::record_audio_streaming_contract;

// A stopped recording that wrote "rec.mfrm" under "ep-1" and was never bound.
RecordingStreamState stopped_record(std::uint64_t durable_bytes) {
    RecordingStreamState record;
    record.recording_id = "rec-1";
    record.recording_epoch = "ep-1";
    record.journal_name = "rec.mfrm";
    record.capture_phase = CapturePhase::Stopped;
    record.recording_started_at = "2026-03-01T10:00:00.000Z";
    record.recording_ended_at = "2026-03-01T11:00:00.000Z";
    record.journal_durable_bytes = durable_bytes;
    return record;
}

std::string end_answer(const std::string& status, const contract::AudioStreamCursors& cursors,
                       const std::function<void(contract::AudioStreamEndResponse&)>& change = {}) {
    contract::AudioStreamEndResponse answer;
    answer.schema_version = 2;
    answer.session_id = "s-1";
    answer.meeting_id = "m-1";
    answer.recording_epoch = "ep-1";
    answer.ingress_status = status;
    answer.processing_status = contract::AudioStreamProcessingStatus::Processing;
    answer.cursors = cursors;
    if (change) change(answer);
    std::string out;
    EXPECT_TRUE(contract::write_document(answer, out));
    return out;
}

class JournalGuards : public JournalDirTest {
protected:
    void SetUp() override {
        JournalDirTest::SetUp();
        auto created = journal::create(dir_, "rec.mfrm", "ep-1", test_key());
        ASSERT_TRUE(created);
        ASSERT_TRUE(created->append(pcm_chunk(1, 480, 1, 1)));
        ASSERT_TRUE(created->append(pcm_chunk(2, 960, 1, 2)));
        journal_.emplace(std::move(*created));
    }

    // Delivered through the end call, the journal's cursors acknowledged.
    RecordingStreamState delivered_record() const {
        RecordingStreamState record = stopped_record(journal_->logical_length());
        record.delivery_phase = DeliveryPhase::Delivered;
        record.meeting_id = "m-1";
        record.stream_session_id = "s-1";
        record.microphone = {1, 480};
        record.system = {1, 960};
        record.journal_cleanup_pending = true;
        record.terminal_receipt_json = end_answer("completed", acknowledged());
        return record;
    }

    static contract::AudioStreamCursors acknowledged() { return {{1, 480}, {1, 960}}; }

    std::optional<journal::RecordingJournal> journal_;
};

TEST_F(JournalGuards, StoppedBindingNeedsEveryFieldToAgree) {
    struct Case {
        const char* name;
        std::function<void(RecordingStreamState&)> change;
        bool passes;
    };
    const std::vector<Case> cases = {
        {"as stored", [](RecordingStreamState&) {}, true},
        {"still capturing", [](RecordingStreamState& r) { r.capture_phase = CapturePhase::Capturing; }, false},
        {"another epoch", [](RecordingStreamState& r) { r.recording_epoch = "ep-2"; }, false},
        {"another journal name", [](RecordingStreamState& r) { r.journal_name = "rec2.mfrm"; }, false},
        {"durable bytes one below", [](RecordingStreamState& r) { --r.journal_durable_bytes; }, false},
        {"durable bytes one above", [](RecordingStreamState& r) { ++r.journal_durable_bytes; }, false},
        {"a terminal receipt", [](RecordingStreamState& r) { r.terminal_receipt_json = "{}"; }, false},
        {"upload as a new meeting", [](RecordingStreamState& r) { r.upload_as_new_meeting = true; }, false},
        {"upload recovery attempted", [](RecordingStreamState& r) { r.upload_recovery_attempted = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStreamState record = stopped_record(journal_->logical_length());
        c.change(record);
        const auto result = journal::check_stopped_binding(*journal_, record);
        EXPECT_EQ(result.has_value(), c.passes);
        if (!result) {
            EXPECT_EQ(result.error().kind, Kind::Mismatch);
        }
    }
}

TEST_F(JournalGuards, EmptyJournalIsRemovedOnlyWhenNothingWasRecorded) {
    auto empty = journal::create(dir_, "rec2.mfrm", "ep-2", std::nullopt);
    ASSERT_TRUE(empty);
    RecordingStreamState record = stopped_record(0);
    record.recording_epoch = "ep-2";
    record.journal_name = "rec2.mfrm";

    struct Case {
        const char* name;
        std::function<void(RecordingStreamState&)> change;
    };
    const std::vector<Case> refusals = {
        {"durable bytes recorded", [](RecordingStreamState& r) { r.journal_durable_bytes = 1; }},
        {"a meeting", [](RecordingStreamState& r) { r.meeting_id = "m-1"; }},
        {"a session", [](RecordingStreamState& r) { r.stream_session_id = "s-1"; }},
        {"a receipt", [](RecordingStreamState& r) { r.terminal_receipt_json = "{}"; }},
        {"capturing", [](RecordingStreamState& r) { r.capture_phase = CapturePhase::Capturing; }},
        {"another epoch", [](RecordingStreamState& r) { r.recording_epoch = "ep-1"; }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        RecordingStreamState changed = record;
        c.change(changed);
        const auto result = journal::remove_empty_journal(*empty, changed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Mismatch);
        EXPECT_TRUE(fs::exists(path("rec2.mfrm")));
    }
    // A journal holding frames is never empty, whatever its record says.
    RecordingStreamState full = stopped_record(0);
    EXPECT_EQ(journal::remove_empty_journal(*journal_, full).error().kind, Kind::Mismatch);
    EXPECT_TRUE(fs::exists(path("rec.mfrm")));

    ASSERT_TRUE(journal::remove_empty_journal(*empty, record));
    EXPECT_FALSE(fs::exists(path("rec2.mfrm")));
    EXPECT_TRUE(journal::sync_parent_directory(*empty)) << "the removal is made durable";

    // A memory journal has no file: a file of its name stays.
    auto memory = journal::create_memory(dir_, "rec.mfrm", "ep-1");
    ASSERT_TRUE(memory);
    EXPECT_TRUE(journal::remove_empty_journal(*memory, stopped_record(0)));
    EXPECT_TRUE(fs::exists(path("rec.mfrm")));
    EXPECT_TRUE(journal::sync_parent_directory(*memory));

    fs::remove_all(dir_);
    EXPECT_TRUE(journal::sync_parent_directory(*journal_).error().is_not_found());
}

TEST_F(JournalGuards, TerminalReceiptConfirmsOnlyTheRecordsOwnDelivery) {
    const contract::AudioStreamCursors other{{1, 480}, {1, 961}};
    struct Case {
        const char* name;
        std::optional<std::string> receipt;
        bool confirms;
    };
    const std::vector<Case> cases = {
        {"completed", end_answer("completed", acknowledged()), true},
        {"draining", end_answer("draining", acknowledged()), true},
        {"another status", end_answer("accepted", acknowledged()), false},
        {"target and durable sets agree",
         end_answer("completed", acknowledged(), [](auto& a) { a.target_cursors = a.durable_cursors = a.cursors; }),
         true},
        {"durable set behind", end_answer("completed", acknowledged(), [&](auto& a) { a.durable_cursors = other; }),
         false},
        {"target set ahead", end_answer("completed", acknowledged(), [&](auto& a) { a.target_cursors = other; }),
         false},
        {"all sets agree but not with the record",
         end_answer("completed", other, [&](auto& a) { a.target_cursors = a.durable_cursors = other; }), false},
        {"another meeting", end_answer("completed", acknowledged(), [](auto& a) { a.meeting_id = "m-2"; }), false},
        {"another session", end_answer("completed", acknowledged(), [](auto& a) { a.session_id = "s-2"; }), false},
        {"another epoch", end_answer("completed", acknowledged(), [](auto& a) { a.recording_epoch = "ep-2"; }), false},
        {"not an end answer", R"({"meetingId":"m-1","mediaId":"media-1","workflowId":"wf-1"})", false},
        {"no receipt", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingStreamState record = delivered_record();
        record.terminal_receipt_json = c.receipt;
        EXPECT_EQ(journal::receipt_confirms_delivery(record), c.confirms);
        EXPECT_EQ(journal::delivered_and_confirmed(record), c.confirms);
        EXPECT_EQ(journal::check_delivered_cleanup(record, *journal_).has_value(), c.confirms);
    }
}

TEST_F(JournalGuards, DeliveredCleanupAndUploadReceipts) {
    ASSERT_TRUE(journal::check_delivered_cleanup(delivered_record(), *journal_));
    struct Case {
        const char* name;
        std::function<void(RecordingStreamState&)> change;
    };
    const std::vector<Case> refusals = {
        {"cleanup not pending", [](RecordingStreamState& r) { r.journal_cleanup_pending = false; }},
        {"not delivered", [](RecordingStreamState& r) { r.delivery_phase = DeliveryPhase::Finalizing; }},
        {"durable bytes behind", [](RecordingStreamState& r) { --r.journal_durable_bytes; }},
        {"a lane cursor behind the journal",
         [](RecordingStreamState& r) {
             r.system = {0, 0};
             r.terminal_receipt_json = end_answer("completed", {{1, 480}, {0, 0}});
         }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        RecordingStreamState record = delivered_record();
        c.change(record);
        const auto result = journal::check_delivered_cleanup(record, *journal_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Mismatch);
    }

    // Bytes past the journal's end: the file check's own error.
    {
        auto extra = file_bytes(path("rec.mfrm"));
        extra.push_back(0);
        write_bytes(path("rec.mfrm"), extra);
        const auto result = journal::check_delivered_cleanup(delivered_record(), *journal_);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Corrupt);
    }

    // An upload's receipt is a delivery, but not a confirmed stream end.
    RecordingStreamState uploaded = delivered_record();
    uploaded.terminal_receipt_json = R"({"meetingId":"m-1","mediaId":"media-1","workflowId":"wf-1"})";
    EXPECT_TRUE(journal::delivered_with_receipt(uploaded));
    EXPECT_FALSE(journal::delivered_and_confirmed(uploaded));
    uploaded.terminal_receipt_json = R"({"meetingId":"m-1","mediaId":"media 1","workflowId":"wf-1"})";
    EXPECT_FALSE(journal::delivered_with_receipt(uploaded));
    EXPECT_TRUE(journal::delivered_with_receipt(delivered_record()));
}

TEST_F(JournalGuards, HeadStateCoversTheRecordingBeforeTheEndFrontier) {
    RecordingStreamState record = stopped_record(journal_->logical_length());
    record.meeting_id = "m-1";
    record.stream_session_id = "s-1";
    record.microphone = {1, 480};  // the microphone lane fully acknowledged, the system lane not at all
    record.system = {0, 0};
    contract::AudioStreamHeadResponse head;
    head.session_id = "s-1";
    head.meeting_id = "m-1";
    head.recording_epoch = "ep-1";
    head.ingress_status = "completed";
    head.cursors = {{1, 480}, {1, 960}};

    auto frontier = journal::end_of_stream_frontier(*journal_, record, head);
    ASSERT_TRUE(frontier) << frontier.error().to_string();
    EXPECT_EQ(*frontier, (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    EXPECT_EQ(journal::server_state_covers_recording(record, head),
              (journal::LaneCursors{LaneCursor{1, 480}, LaneCursor{1, 960}}));

    struct Case {
        const char* name;
        std::function<void(contract::AudioStreamHeadResponse&)> change;
    };
    const std::vector<Case> refusals = {
        {"still draining", [](auto& h) { h.ingress_status = "draining"; }},
        {"another session", [](auto& h) { h.session_id = "s-2"; }},
        {"another epoch", [](auto& h) { h.recording_epoch = "ep-2"; }},
        {"a lane behind the record",
         [](auto& h) {
             h.cursors.microphone = {0, 0};
         }},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto changed = head;
        c.change(changed);
        const auto result = journal::end_of_stream_frontier(*journal_, record, changed);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Mismatch);
    }
    record.upload_recovery_attempted = true;
    EXPECT_EQ(journal::server_state_covers_recording(record, head).error().kind, Kind::Mismatch);
}

class UploadTempFiles : public JournalDirTest {
protected:
    void touch(const std::string& name) {
        write_bytes(path(name), {1, 2, 3});
        ASSERT_EQ(::chmod(path(name).c_str(), 0600), 0);
    }
};

TEST_F(UploadTempFiles, OnlyTheJournalsOwnTemporaryFilesGo) {
    const std::vector<std::pair<std::string, bool>> names = {
        {".recording-upload-abc-a1B2c3D4e5F6.wav", true},
        {".recording-upload-abc-000000000000.wav", true},
        {".recording-upload-abc-a1B2c3D4e5F.wav", false},    // 11 characters
        {".recording-upload-abc-a1B2c3D4e5F67.wav", false},  // 13
        {".recording-upload-abc-a1B2c3D4e5F6.wav.bak", false},
        {".recording-upload-abc-a1B2c3D4e5_6.wav", false},
        {".recording-upload-abcd-a1B2c3D4e5F6.wav", false},  // another journal's
        {"abc", false},
    };
    for (const auto& [name, _] : names) touch(name);
    ASSERT_TRUE(journal_storage::remove_stale_upload_temp_files(dir_, "abc"));
    for (const auto& [name, removed] : names) EXPECT_EQ(fs::exists(path(name)), !removed) << name;
}

TEST_F(UploadTempFiles, LinkOrForeignFileStopsTheSweepUntouched) {
    touch("target.wav");
    const std::string link = ".recording-upload-abc-a1B2c3D4e5F6.wav";
    fs::create_symlink(path("target.wav"), path(link));
    auto result = journal_storage::remove_stale_upload_temp_files(dir_, "abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Unsafe);
    EXPECT_TRUE(fs::is_symlink(path(link)));
    EXPECT_TRUE(fs::exists(path("target.wav")));

    fs::remove(path(link));
    touch(link);
    ASSERT_EQ(::chmod(path(link).c_str(), 0644), 0);
    result = journal_storage::remove_stale_upload_temp_files(dir_, "abc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Unsafe);
    EXPECT_TRUE(fs::exists(path(link)));

    fs::remove_all(dir_);
    result = journal_storage::remove_stale_upload_temp_files(dir_, "abc");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_not_found());
}

TEST(RetentionTimes, RoundedUpAndStrictAboutTheZone) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2024-05-01T10:00:00Z", 1714557600000},
        {"2024-05-01T10:00:00.0001Z", 1714557600001},  // below a millisecond: rounded up
        {"2024-05-01T10:00:00.0010Z", 1714557600001},
        {"2024-05-01T10:00:00.001000000Z", 1714557600001},
        {"2024-05-01T10:00:00.999000001Z", 1714557601000},
        {"2024-05-01T12:00:00.0001+02:00", 1714557600001},
        {"2024-05-01T10:00:00+0200", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01T10:00:00z", std::nullopt},
        {"1969-12-31T23:59:59.999Z", std::nullopt},
        {"2024-02-30T10:00:00Z", std::nullopt},
    };
    for (const auto& [text, millis] : cases) {
        EXPECT_EQ(recording::parse_rfc3339_millis_rounded_up(text), millis) << text;
    }

    RecordingStreamState record = stopped_record(0);
    record.recording_started_at = "2024-05-01T10:00:00.0001Z";
    EXPECT_TRUE(recording::started_before(record, 1714557600001));
    EXPECT_FALSE(recording::started_before(record, 1714557600000));
    record.capture_phase = CapturePhase::Capturing;
    EXPECT_FALSE(recording::started_before(record, 1714557600001));
}

}  // namespace journal_guard_cases
}  // namespace norvalis::recording::journal_test
