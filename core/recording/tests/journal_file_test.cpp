// Journal files: the open modes and a torn tail, the repair after a failed
// write, the lane lookups and ranged reads, and the private-storage rules.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "journal_fixture.hpp"

namespace norvalis::recording::journal_test {
namespace {

using journal::Lane;
using journal::LaneCursor;
using journal::OpenMode;

// Exercises journal files on a real disk, checking exact byte offsets and error kinds. With the
// identity "epoch-1", a 480-sample PCM frame takes 1068 logical bytes, 108 besides its 960 of
// payload, and its sealed record takes 1108 bytes on disk, so positions and expected lengths count
// in steps of 1068 and file sizes in steps of 1108. Typically a test writes a journal, damages or
// probes the file through the filesystem, then reopens it and compares lengths, cursors and
// chunks. The private directory from the fixture is the state the steps of a test share.
class JournalFiles : public JournalDirTest {
protected:
    // A sealed "rec1.mfrm" ("epoch-1") holding `lanes` frames in that order,
    // 480 samples each.
    void write_sealed(std::initializer_list<std::uint8_t> lanes) {
        auto journal = journal::create(dir_, "rec1.mfrm", "epoch-1", test_key());
        ASSERT_TRUE(journal) << journal.error().to_string();
        // The seed rises by one per frame, so the frame at index i carries pcm_chunk(lane, 480, 1,
        // i + 1). Tests that compare payloads rebuild the chunk from that rule: the second frame
        // of {1, 2, 1} is pcm_chunk(2, 480, 1, 2).
        std::uint8_t seed = 1;
        for (const auto lane : lanes) ASSERT_TRUE(journal->append(pcm_chunk(lane, 480, 1, seed++)));
    }

    // Hands the result back unchecked, because many callers expect a refusal. The name, identity
    // and key match write_sealed, so an error comes from the file's state, the expected length or
    // the mode, not from mismatched arguments.
    std::expected<journal::RecordingJournal, JournalError> reopen(std::uint64_t expected, OpenMode mode) {
        return journal::open(dir_, "rec1.mfrm", "epoch-1", expected, mode, test_key());
    }
};

TEST_F(JournalFiles, TornTailIsCutOnlyByRecover) {
    write_sealed({1});
    // Ten bytes short of one whole record, so the file holds no complete frame and the length a
    // recovery can keep is 0.
    fs::resize_file(path("rec1.mfrm"), 1108 - 10);

    auto exact = reopen(0, OpenMode::Exact);
    ASSERT_FALSE(exact);
    EXPECT_EQ(exact.error().kind, Kind::Corrupt);
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 1098u) << "a strict open changes nothing";

    // The strict open above has to come first: it must see the torn record, which this open
    // removes from the file.
    auto recovered = reopen(0, OpenMode::Recover);
    ASSERT_TRUE(recovered) << recovered.error().to_string();
    EXPECT_EQ(recovered->logical_length(), 0u);
    // The physical length counts stored records, not the marker: it is 0 here although four bytes
    // stay in the file.
    EXPECT_EQ(recovered->physical_length(), 0u);
    const auto bytes = file_bytes(path("rec1.mfrm"));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "MENC");

    // Appending goes on at offset 0, over the marker.
    ASSERT_TRUE(recovered->append(pcm_chunk(2, 480)));
    // The file is 1108 bytes and not 1112: the new record starts at offset 0 and takes the place
    // of the four marker bytes instead of following them.
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 1108u);
    auto again = reopen(1068, OpenMode::Exact);
    ASSERT_TRUE(again) << again.error().to_string();
    // The torn frame was on lane 1 and the new one is on lane 2, so a system cursor of {1, 480}
    // shows that the replacement is what was read back.
    EXPECT_EQ(again->cursor(Lane::System), (LaneCursor{1, 480}));
}

// The expected length is a lower bound for Recover and SealedExact, which accept further whole
// frames beyond it, and an exact figure for Exact. Falling short of it is Truncated in either kind
// of mode, while having more than Exact asked for is Corrupt.
TEST_F(JournalFiles, OpenModesAgainstTheExpectedLength) {
    write_sealed({1, 2});  // 2136 logical bytes; one frame more than 1068
    struct Case {
        OpenMode mode;
        std::uint64_t expected;
        std::optional<Kind> refused;
    };
    // The sealed file is 2 * 1108 = 2216 bytes, so an expected 2137 is still below the file size
    // and fails only against the 2136 logical bytes of its frames. 5000 exceeds even the file
    // size.
    const Case cases[] = {
        {OpenMode::Recover, 1068, std::nullopt},
        {OpenMode::SealedExact, 1068, std::nullopt},
        {OpenMode::Exact, 1068, Kind::Corrupt},
        {OpenMode::Exact, 2136, std::nullopt},
        {OpenMode::Recover, 2137, Kind::Truncated},
        {OpenMode::Exact, 5000, Kind::Truncated},  // longer than the file itself
    };
    for (const auto& c : cases) {
        auto opened = reopen(c.expected, c.mode);
        const auto label = ::testing::Message() << "mode " << static_cast<int>(c.mode) << " at " << c.expected;
        if (c.refused) {
            ASSERT_FALSE(opened) << label;
            EXPECT_EQ(opened.error().kind, *c.refused) << label;
        } else {
            ASSERT_TRUE(opened) << label << ": " << opened.error().to_string();
            EXPECT_EQ(opened->logical_length(), 2136u) << label;
        }
    }
}

// An empty sealed journal is told from an empty plain one by its four marker bytes, as the plain
// file has size 0. SealedExact refuses both with Crypto, so the marker alone does not satisfy it;
// Recover and Exact open both.
TEST_F(JournalFiles, EmptyJournalsInEachMode) {
    ASSERT_TRUE(journal::create(dir_, "rec1.mfrm", "epoch-1", test_key()));
    ASSERT_TRUE(journal::create(dir_, "plain.mfrm", "epoch-1", std::nullopt));
    EXPECT_EQ(fs::file_size(path("plain.mfrm")), 0u);

    auto sealed_exact = reopen(0, OpenMode::SealedExact);
    ASSERT_FALSE(sealed_exact);
    EXPECT_EQ(sealed_exact.error().kind, Kind::Crypto);
    auto plain_sealed_exact = journal::open(dir_, "plain.mfrm", "epoch-1", 0, OpenMode::SealedExact, test_key());
    ASSERT_FALSE(plain_sealed_exact);
    EXPECT_EQ(plain_sealed_exact.error().kind, Kind::Crypto);

    for (const auto mode : {OpenMode::Recover, OpenMode::Exact}) {
        auto sealed = reopen(0, mode);
        ASSERT_TRUE(sealed) << sealed.error().to_string();
        EXPECT_TRUE(sealed->sealed());
        // The known end includes the marker, unlike physical_length(), which is 0 for a journal in
        // this state.
        EXPECT_EQ(sealed->known_physical_end(), 4u);
        EXPECT_TRUE(sealed->lane_index(Lane::Microphone).empty());
        auto plain = journal::open(dir_, "plain.mfrm", "epoch-1", 0, mode, std::nullopt);
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_FALSE(plain->sealed());
    }
}

TEST_F(JournalFiles, PlainJournalRoundTripAndMixedRecordsRefused) {
    {
        auto plain = journal::create(dir_, "plain.mstr", "epoch-1", std::nullopt);
        ASSERT_TRUE(plain);
        ASSERT_TRUE(plain->append(pcm_chunk(1, 480)));
        ASSERT_TRUE(plain->append(network::record_stream::silence_chunk(2, 8192, 5)));
    }
    // 1068 bytes for the PCM frame and 108 for the silence frame, which stores no payload however
    // many samples it covers. Plain records add nothing to the frame, so the file size equals the
    // logical length, 1176.
    EXPECT_EQ(fs::file_size(path("plain.mstr")), 1068u + 108);
    auto reopened = journal::open(dir_, "plain.mstr", "epoch-1", 1176, OpenMode::Exact, std::nullopt);
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ(reopened->cursor(Lane::System), (LaneCursor{1, 8192}));

    // A sealed record in a plain journal, and a plain frame in a sealed one,
    // each well formed and at its right position.
    const auto key = test_key();
    // Sequence 1 and start sample 480 continue the microphone lane after its single 480-sample
    // frame. With lane order satisfied, the refusal below can only come from mixing sealed and
    // plain records.
    const auto next_mic =
        *network::record_audio_streaming_contract::encode_frame_v2("epoch-1", pcm_chunk(1, 10), 1, 480);
    auto mixed = file_bytes(path("plain.mstr"));
    // Sealed for logical position 1176, the current end of the plain journal, so that the position
    // gives no other reason to refuse the record.
    const auto sealed_record = audio_encryption::seal_frame_record(key, "epoch-1", 1176, next_mic);
    ASSERT_TRUE(sealed_record);
    mixed.insert(mixed.end(), sealed_record->begin(), sealed_record->end());
    write_bytes(path("plain.mstr"), mixed);

    write_sealed({1});
    auto sealed_then_plain = file_bytes(path("rec1.mfrm"));
    // The sealed file holds only a lane-1 frame, so lane 2 correctly begins at sequence 0, sample
    // 0.
    const auto plain_frame =
        *network::record_audio_streaming_contract::encode_frame_v2("epoch-1", pcm_chunk(2, 10), 0, 0);
    sealed_then_plain.insert(sealed_then_plain.end(), plain_frame.begin(), plain_frame.end());
    write_bytes(path("rec1.mfrm"), sealed_then_plain);

    // Recover is the mode that cuts a torn tail, yet both files must be refused: a complete record
    // of the wrong form is corruption, not a tail to drop. The key is passed for both, so its
    // absence cannot be the cause.
    for (const char* name : {"plain.mstr", "rec1.mfrm"}) {
        auto refused = journal::open(dir_, name, "epoch-1", 0, OpenMode::Recover, key);
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().kind, Kind::Corrupt) << name;
    }
}

TEST_F(JournalFiles, OutOfOrderFramesAreCorrupt) {
    // A lane-2 frame with sequence 1 before any with sequence 0, and a lane-1
    // frame that does not start where the lane's last one ended.
    const auto frame = [](std::uint8_t lane, std::uint64_t sequence, std::uint64_t start) {
        return *network::record_audio_streaming_contract::encode_frame_v2("epoch-1", pcm_chunk(lane, 10), sequence,
                                                                          start);
    };
    // Each frame here has 10 samples. In the first file lane 2 should begin at sequence 0, sample
    // 0, but its frame says 1 and 10. In the second, lane 1 ended at sample 10 and its next frame
    // claims to start at 11.
    const std::vector<std::vector<std::uint8_t>> files[] = {
        {frame(1, 0, 0), frame(2, 1, 10)},
        {frame(1, 0, 0), frame(1, 1, 11)},
    };
    for (const auto& frames : files) {
        std::vector<std::uint8_t> bytes;
        for (const auto& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
        // The second round needs the name free, since create refuses an existing file.
        fs::remove(path("order.mstr"));
        // Creating the file through the journal gives it the private mode that open insists on.
        // write_bytes then truncates and refills that same file, which keeps its mode; a file
        // first made by the stream would get its mode from the umask.
        ASSERT_TRUE(journal::create(dir_, "order.mstr", "epoch-1", std::nullopt));
        write_bytes(path("order.mstr"), bytes);
        auto opened = journal::open(dir_, "order.mstr", "epoch-1", 0, OpenMode::Recover, std::nullopt);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, Kind::Corrupt);
    }
}

// Makes writes past `limit` bytes fail (EFBIG), as a full disk would, for as
// long as it lives.
class FileSizeLimit {
public:
    // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process, so the
    // signal is ignored before the limit drops and the write reports EFBIG instead. Only the soft
    // limit is lowered: the hard limit stays, which lets an unprivileged process raise the soft
    // one again.
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{limit, saved_.rlim_max};
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    // The limit goes back up before the old signal handling returns, so no write in between can
    // meet the low limit with the fatal default in force. Both settings belong to the whole
    // process, so they must not outlive the scope that needs them.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    // A constructor cannot use ASSERT macros, so the outcome of setrlimit is kept for the test to
    // check before it relies on writes failing.
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    sighandler_t previous_ = SIG_DFL;
    bool ok_ = false;
};

// Follows one journal object through a failed append and its repair. The failure leaves a partial
// record and sets failed(); the next append first cuts the file back to the last good record,
// writes there and clears the flag.
TEST_F(JournalFiles, FailedWriteIsCutBackBeforeTheNextAppend) {
    auto journal = journal::create(dir_, "rec1.mfrm", "epoch-1", test_key());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->append(pcm_chunk(1, 480, 1, 1)));
    {
        // Room for half of the next record: part of it reaches the file.
        FileSizeLimit limit(1108 + 500);
        ASSERT_TRUE(limit.ok());
        // The kernel accepts the bytes that still fit below the limit and fails the write that
        // would go beyond it. The record therefore stops 500 bytes in, at 1608, and the limit must
        // be lifted before the repair can write a whole record.
        auto failed = journal->append(pcm_chunk(2, 480, 1, 2));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, Kind::Io);
        EXPECT_EQ(failed.error().os_error, std::errc::file_too_large);
    }
    EXPECT_TRUE(journal->failed());
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 1608u) << "the partial record is on disk";
    EXPECT_EQ(journal->cursor(Lane::System), (LaneCursor{0, 0})) << "a failed append advances nothing";

    // Seed 3 differs from the failed chunk's seed 2, so the final comparison proves that the
    // second frame comes from this append and not from remains of the first attempt.
    ASSERT_TRUE(journal->append(pcm_chunk(2, 480, 1, 3)));
    EXPECT_FALSE(journal->failed());
    // Without the cut the new record would follow the 500 stray bytes and the file would be 2716
    // bytes long instead of 2216.
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 2 * 1108u);
    auto reopened = journal::open(dir_, "rec1.mfrm", "epoch-1", 2136, OpenMode::Exact, test_key());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    auto frames = reopened->read_frames(0, 2136, 64);
    ASSERT_TRUE(frames) << frames.error().to_string();
    ASSERT_EQ(frames->size(), 2u);
    EXPECT_EQ((*frames)[1].chunk, pcm_chunk(2, 480, 1, 3));
}

TEST_F(JournalFiles, SyncRepairsAFailedJournalFirst) {
    auto journal = journal::create(dir_, "rec1.mfrm", "epoch-1", test_key());
    ASSERT_TRUE(journal);
    ASSERT_TRUE(journal->append(pcm_chunk(1, 480)));
    {
        // Only 30 bytes of the second record reach the file this time. No append follows, so the
        // cut back to 1108 must be made by sync itself, which then returns the logical length,
        // 1068.
        FileSizeLimit limit(1108 + 30);
        ASSERT_TRUE(limit.ok());
        ASSERT_FALSE(journal->append(pcm_chunk(1, 480)));
    }
    auto synced = journal->sync();
    ASSERT_TRUE(synced) << synced.error().to_string();
    EXPECT_EQ(*synced, 1068u);
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 1108u);
    EXPECT_TRUE(journal->verify_exact_length());
}

TEST_F(JournalFiles, LaneLookups) {
    write_sealed({1, 2, 1});  // mic at 0 and 2136, system at 1068
    auto journal = reopen(3204, OpenMode::Exact);
    ASSERT_TRUE(journal) << journal.error().to_string();

    // A position maps to the state of both lanes after all the frames before it, microphone first.
    // At 2136 one frame of each lane has gone by, giving {1, 480} for both. Only frame boundaries
    // and the end of the journal have an answer.
    struct Position {
        std::uint64_t position;
        std::optional<journal::LaneCursors> cursors;  // none: Corrupt
    };
    const Position positions[] = {
        {0, journal::LaneCursors{{0, 0}, {0, 0}}},
        {1068, journal::LaneCursors{{1, 480}, {0, 0}}},
        {2136, journal::LaneCursors{{1, 480}, {1, 480}}},
        {3204, journal::LaneCursors{{2, 960}, {1, 480}}},
        {1000, std::nullopt},  // inside a frame
        {3205, std::nullopt},  // past the end
    };
    for (const auto& p : positions) {
        auto cursors = journal->cursors_at_position(p.position);
        if (!p.cursors) {
            ASSERT_FALSE(cursors) << p.position;
            EXPECT_EQ(cursors.error().kind, Kind::Corrupt) << p.position;
        } else {
            ASSERT_TRUE(cursors) << p.position;
            EXPECT_EQ(*cursors, *p.cursors) << p.position;
        }
    }

    // The cursors say what a reader already has of each lane: the next sequence and the sample at
    // which it starts. The offset is that of the earliest frame still missing from either lane,
    // and lowest_sample is the smallest start among the lanes' pending frames.
    struct Resume {
        LaneCursor microphone, system;
        std::optional<std::uint64_t> offset;  // none: Corrupt
        std::uint64_t lowest_sample = 0;
    };
    // With microphone at {1, 480} and system at {0, 0}, the pending frames lie at 2136 (sample
    // 480) and 1068 (sample 0), so the answers are 1068 and 0. Once system reaches {1, 480} only
    // the frame at 2136 is left, and the lowest sample becomes 480.
    const Resume resumes[] = {
        {{0, 0}, {0, 0}, 0, 0},
        {{1, 480}, {0, 0}, 1068, 0},  // system's first frame is next
        {{1, 480}, {1, 480}, 2136, 480},
        {{2, 960}, {1, 480}, 3204, 0},  // nothing pending: the logical length
        {{2, 960}, {0, 0}, 1068, 0},
        {{1, 479}, {0, 0}, std::nullopt},   // not on a frame boundary
        {{3, 1440}, {0, 0}, std::nullopt},  // beyond the lane's frames
    };
    for (const auto& r : resumes) {
        auto offset = journal->locate_lane_offsets(r.microphone, r.system);
        auto lowest = journal->lowest_pending_sample_cursor(r.microphone, r.system);
        const auto label = ::testing::Message() << r.microphone.next_sequence << "/" << r.system.next_sequence;
        // Both lookups must reject the same cursors, so neither can give an answer where the other
        // finds the position impossible.
        if (!r.offset) {
            EXPECT_FALSE(offset) << label;
            EXPECT_FALSE(lowest) << label;
            continue;
        }
        ASSERT_TRUE(offset && lowest) << label;
        EXPECT_EQ(*offset, *r.offset) << label;
        EXPECT_EQ(*lowest, r.lowest_sample) << label;
    }
}

TEST_F(JournalFiles, RangedReads) {
    write_sealed({1, 2, 1});
    auto journal = reopen(3204, OpenMode::Exact);
    ASSERT_TRUE(journal);

    // The range is half open, in logical bytes. Its start must be a frame boundary or the end of
    // the journal, and a frame that crosses its end is an error, not a shortened result. max stops
    // the read early without an error, and 0 yields an empty list.
    struct Case {
        std::uint64_t start, end;
        std::size_t max;
        std::optional<std::vector<std::uint64_t>> sequences;  // none: Corrupt
    };
    // Sequences count within a lane, so the three frames read in file order give 0, 0, 1:
    // microphone, system, microphone.
    const Case cases[] = {
        {0, 3204, 64, std::vector<std::uint64_t>{0, 0, 1}},
        {1068, 3204, 1, std::vector<std::uint64_t>{0}},
        {1068, 1068, 64, std::vector<std::uint64_t>{}},
        {0, 3204, 0, std::vector<std::uint64_t>{}},
        {3204, 3204, 64, std::vector<std::uint64_t>{}},
        {0, 1500, 64, std::nullopt},    // the second frame ends past the end
        {500, 3204, 64, std::nullopt},  // not a frame's start
        {0, 3205, 64, std::nullopt},
    };
    for (const auto& c : cases) {
        auto frames = journal->read_frames(c.start, c.end, c.max);
        const auto label = ::testing::Message() << c.start << ".." << c.end << " max " << c.max;
        if (!c.sequences) {
            ASSERT_FALSE(frames) << label;
            EXPECT_EQ(frames.error().kind, Kind::Corrupt) << label;
            continue;
        }
        ASSERT_TRUE(frames) << label << ": " << frames.error().to_string();
        std::vector<std::uint64_t> sequences;
        for (const auto& f : *frames) sequences.push_back(f.sequence);
        EXPECT_EQ(sequences, *c.sequences) << label;
    }
    auto frames = journal->read_frames(1068, 3204, 64);
    ASSERT_TRUE(frames);
    EXPECT_EQ((*frames)[0].chunk, pcm_chunk(2, 480, 1, 2));
    EXPECT_EQ((*frames)[1].logical_position, 2136u);
    // stored_length is the sealed size on disk, 40 bytes more than the 1068 the frame occupies in
    // logical positions.
    EXPECT_EQ((*frames)[1].stored_length, 1108u);
}

TEST_F(JournalFiles, RangedReadRestoresTheAppendPositionAfterAnError) {
    write_sealed({1, 2});
    auto journal = reopen(2136, OpenMode::Exact);
    ASSERT_TRUE(journal);
    // Spoil the second record behind the open journal's back.
    auto bytes = file_bytes(path("rec1.mfrm"));
    // The offset lies 600 bytes into the second record, which runs from 1108 to 2216. The length
    // stays the same, so only the check of the sealed contents can notice the change.
    bytes[1108 + 600] ^= 0x20;
    {
        // "r+b" overwrites the one byte in place, without truncating the file that the journal
        // still holds open.
        std::FILE* f = std::fopen(path("rec1.mfrm").c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 1108 + 600, SEEK_SET);
        std::fputc(bytes[1108 + 600], f);
        std::fclose(f);
    }
    auto read = journal->read_frames(1068, 2136, 64);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Kind::Crypto);

    // The failed read had moved to the second record. If the append went on from there, it would
    // overwrite stored data and the file would not grow to three records.
    ASSERT_TRUE(journal->append(pcm_chunk(1, 480, 1, 9)));
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 3 * 1108u) << "the append landed at the end, not mid-file";
    // The reads before and after the spoiled record avoid its range: a damaged frame fails only
    // those reads that cover it, and the journal object stays usable.
    auto frames = journal->read_frames(0, 1068, 64);
    ASSERT_TRUE(frames) << frames.error().to_string();
    auto last = journal->read_frames(2136, 3204, 64);
    ASSERT_TRUE(last) << last.error().to_string();
    EXPECT_EQ((*last)[0].chunk, pcm_chunk(1, 480, 1, 9));
}

// verify_exact_length wants the file to end exactly where the records do, whereas
// verify_no_trailing_bytes objects only to extra bytes. One byte too many, 1109, fails both; one
// too few, 1107, fails only the first.
TEST_F(JournalFiles, VerifyLengthChecks) {
    write_sealed({1});
    auto journal = reopen(1068, OpenMode::Exact);
    ASSERT_TRUE(journal);
    EXPECT_TRUE(journal->verify_exact_length());
    EXPECT_TRUE(journal->verify_no_trailing_bytes());
    fs::resize_file(path("rec1.mfrm"), 1109);
    EXPECT_EQ(journal->verify_exact_length().error().kind, Kind::Corrupt);
    EXPECT_EQ(journal->verify_no_trailing_bytes().error().kind, Kind::Corrupt);
    fs::resize_file(path("rec1.mfrm"), 1107);
    EXPECT_EQ(journal->verify_exact_length().error().kind, Kind::Corrupt);
    EXPECT_TRUE(journal->verify_no_trailing_bytes());
}

TEST_F(JournalFiles, MissingFileIsNotFound) {
    auto missing = reopen(0, OpenMode::Recover);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());
    ASSERT_TRUE(journal::create(dir_, "rec1.mfrm", "epoch-1", std::nullopt));
    auto again = journal::create(dir_, "rec1.mfrm", "epoch-1", std::nullopt);
    ASSERT_FALSE(again) << "an existing journal is never created over";
    // An existing regular file is reported as Io, unlike a symbolic link under the same name,
    // which is Unsafe.
    EXPECT_EQ(again.error().kind, Kind::Io);
}

TEST_F(JournalFiles, NameRules) {
    // Covers a leading dot, a path separator, the empty name, a space, a non-ASCII letter and a
    // length of 161. The accepted name of 160 characters below fixes the limit from the other
    // side.
    const std::string names[] = {".hidden", std::string(161, 'a'), "a/b.mfrm", "", "a b.mfrm", "..", "é.mfrm"};
    for (const auto& name : names) {
        auto created = journal::create(dir_, name, "epoch-1", std::nullopt);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error().kind, Kind::Unsafe) << name;
    }
    EXPECT_TRUE(journal::create(dir_, "abc123.mfrm", "epoch-1", std::nullopt));
    EXPECT_TRUE(journal::create(dir_, std::string(160, 'a'), "epoch-1", std::nullopt));
}

TEST_F(JournalFiles, UnsafeDirectoriesAndFiles) {
    write_sealed({1});
    // Each case spoils one thing and then undoes it.
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> undo;
    };
    // The link sits beside the directory and not in it, so the fixture's removal of dir_ would
    // leave it behind; the test removes it itself.
    const fs::path link = dir_.parent_path() / (dir_.filename().string() + "-link");
    // The two ownership cases need a process that may give files away with chown, normally root.
    // An ASSERT inside a lambda leaves only that lambda, so the loop goes on to the undo step.
    const Case cases[] = {
        {"group-writable directory", [&] { ::chmod(dir_.c_str(), 0770); }, [&] { ::chmod(dir_.c_str(), 0700); }},
        {"directory owned by another user", [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), ::getegid()), 0); }},
        {"file mode 0640", [&] { ::chmod(path("rec1.mfrm").c_str(), 0640); },
         [&] { ::chmod(path("rec1.mfrm").c_str(), 0600); }},
        {"second hard link", [&] { fs::create_hard_link(path("rec1.mfrm"), path("twin.mfrm")); },
         [&] { fs::remove(path("twin.mfrm")); }},
        {"file owned by uid 65534", [&] { ASSERT_EQ(::chown(path("rec1.mfrm").c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(path("rec1.mfrm").c_str(), ::geteuid(), ::getegid()), 0); }},
    };
    for (const auto& c : cases) {
        c.spoil();
        auto opened = reopen(1068, OpenMode::Exact);
        // Undone before the assertions, because a failed ASSERT leaves the test at once and would
        // skip the restoring step.
        c.undo();
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().kind, Kind::Unsafe) << c.what;
        EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 1108u) << c.what;
    }
    ASSERT_TRUE(reopen(1068, OpenMode::Exact)) << "every case undone";

    // A directory reached through a symbolic link.
    fs::create_directory_symlink(dir_, link);
    auto through_link = journal::open(link, "rec1.mfrm", "epoch-1", 1068, OpenMode::Exact, test_key());
    fs::remove(link);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().kind, Kind::Unsafe);

    // A journal name that is a symbolic link to a good journal, opened and created.
    fs::create_symlink(path("rec1.mfrm"), path("alias.mfrm"));
    auto alias = journal::open(dir_, "alias.mfrm", "epoch-1", 1068, OpenMode::Exact, test_key());
    ASSERT_FALSE(alias);
    EXPECT_EQ(alias.error().kind, Kind::Unsafe);
    // create must not follow the link either: the size check below shows that the target still
    // holds its record.
    auto over_alias = journal::create(dir_, "alias.mfrm", "epoch-1", std::nullopt);
    ASSERT_FALSE(over_alias);
    EXPECT_EQ(over_alias.error().kind, Kind::Unsafe);
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 1108u);
}

// A refused append must leave the file and the logical length as they were. Chunks that cannot be
// encoded give Kind::Frame with a code that tells the cause, while those that encode but would be
// unreadable give Corrupt.
TEST_F(JournalFiles, AppendRefusalsChangeNothing) {
    auto journal = journal::create(dir_, "rec1.mfrm", "epoch-1", test_key());
    ASSERT_TRUE(journal);
    struct Case {
        const char* what;
        AudioChunk chunk;
        std::uint8_t code;
    };
    auto odd_pcm = pcm_chunk(1, 10);
    // Ten samples need 20 payload bytes; this leaves 19.
    odd_pcm.payload.pop_back();
    const Case cases[] = {
        {"stamp 0", pcm_chunk(1, 10, 0), 1},
        {"no samples", network::record_stream::silence_chunk(1, 0, 1), 2},
        {"pcm length", odd_pcm, 4},
    };
    for (const auto& c : cases) {
        auto refused = journal->append(c.chunk);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind, Kind::Frame) << c.what;
        EXPECT_EQ(refused.error().frame_code, c.code) << c.what;
    }
    // Frames no reader would accept are not written: the journal would stop
    // opening at them.
    auto lane_three = pcm_chunk(3, 10);
    auto encoding_zero = network::record_stream::silence_chunk(1, 10, 1);
    encoding_zero.encoding = 0;
    for (const auto& chunk : {lane_three, encoding_zero}) {
        auto refused = journal->append(chunk);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::Corrupt);
    }
    // create does not check the identity: ".." passes here and is refused only when the first
    // frame is to be built with it, with frame code 0.
    auto bad_identity = journal::create(dir_, "rec2.mfrm", "..", std::nullopt);
    ASSERT_TRUE(bad_identity);
    auto refused = bad_identity->append(pcm_chunk(1, 10));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().frame_code, 0);
    // Four bytes are the marker written at creation, so none of the refused chunks left even part
    // of a record.
    EXPECT_EQ(fs::file_size(path("rec1.mfrm")), 4u);
    EXPECT_EQ(journal->logical_length(), 0u);
}

}  // namespace
}  // namespace norvalis::recording::journal_test
