// Memory journals under the process's volatile audio budget, continuation
// journals that share their source's payload bytes, and the copy of a
// journal's unacknowledged audio into a continuation.

#include <sys/mman.h>

#include <atomic>
#include <functional>
#include <thread>

#include "journal_fixture.hpp"
#include "norvalis/network/record_stream_frame.hpp"

namespace norvalis::recording::journal_test {
namespace memory_journal_cases {

using journal::Lane;
using journal::LaneCursor;
using journal::RecordingJournal;
namespace backing = journal_backing;

constexpr std::uint64_t kMiB = 1024 * 1024;

RecordingJournal memory_journal(std::string_view name, std::string_view identity) {
    auto journal = journal::create_memory("/nowhere/recordings", name, identity);
    EXPECT_TRUE(journal) << journal.error().to_string();
    return std::move(*journal);
}

RecordingJournal continuation_journal(std::string_view name, std::string_view identity) {
    RecordingJournal journal = memory_journal(name, identity);
    journal.storage() = backing::ContinuationStorage{};
    return journal;
}

// A readable region of `size` bytes that is never touched, so never backed
// by memory.
class UntouchedRegion {
public:
    explicit UntouchedRegion(std::size_t size)
        : size_(size), data_(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
        EXPECT_NE(data_, MAP_FAILED);
    }
    ~UntouchedRegion() { ::munmap(data_, size_); }
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(data_), size_}; }

private:
    std::size_t size_;
    void* data_;
};

std::uint64_t memory_capacity(const RecordingJournal& journal) {
    return std::get<backing::MemoryStorage>(journal.storage()).buffer->capacity();
}

// Everything a storage holds, read from its start.
std::vector<std::uint8_t> stored_bytes(backing::JournalStorage& storage) {
    EXPECT_TRUE(backing::storage_seek(storage, backing::SeekFrom::Start, 0));
    std::vector<std::uint8_t> all;
    std::uint8_t piece[1000];
    for (;;) {
        auto n = backing::storage_read(storage, piece);
        EXPECT_TRUE(n) << n.error().to_string();
        if (!n || *n == 0) return all;
        all.insert(all.end(), piece, piece + *n);
    }
}

AudioChunk opus_chunk(std::uint8_t lane, std::size_t bytes, std::uint8_t seed) {
    AudioChunk chunk;
    chunk.lane = lane;
    chunk.encoding = 2;
    chunk.generation = 1;
    chunk.sample_count = 7680;
    chunk.payload.assign(bytes, seed);
    return chunk;
}

// The appends every continuation test starts from: both lanes, PCM and
// silence, interleaved.
std::vector<AudioChunk> mixed_chunks() {
    return {pcm_chunk(1, 480, 1, 1), pcm_chunk(2, 480, 1, 2), network::record_stream::silence_chunk(1, 300, 3),
            pcm_chunk(2, 240, 4, 4), pcm_chunk(1, 960, 5, 5)};
}

TEST(MemoryJournal, StartsEmptyWithoutFileOrKey) {
    auto journal = journal::create_memory("/nowhere/recordings", "rec.mfrm", "ep-1");
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->path(), fs::path("/nowhere/recordings/rec.mfrm"));
    EXPECT_TRUE(journal->in_memory());
    EXPECT_FALSE(journal->sealed());
    EXPECT_EQ(journal->logical_length(), 0u);
    EXPECT_EQ(journal->cursor(Lane::Microphone), LaneCursor{});
    EXPECT_EQ(memory_capacity(*journal), 0u);
    EXPECT_FALSE(fs::exists("/nowhere/recordings"));

    auto bad = journal::create_memory("/nowhere", "../rec.mfrm", "ep-1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::Unsafe);
}

TEST(MemoryJournal, CapacityDoublesFrom64KiBAndIsGivenBackWhenFreed) {
    const std::uint64_t before = backing::volatile_audio_total();
    std::vector<std::uint64_t> capacities;
    {
        RecordingJournal journal = memory_journal("grow.mfrm", "ep-grow");
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(journal.append(pcm_chunk(1, 16000, 1, static_cast<std::uint8_t>(i))));  // 32108 bytes each
            if (capacities.empty() || capacities.back() != memory_capacity(journal)) {
                capacities.push_back(memory_capacity(journal));
            }
            EXPECT_EQ(backing::volatile_audio_total() - before, memory_capacity(journal));
        }
        EXPECT_EQ(journal.logical_length(), 10u * 32108u);
        EXPECT_EQ(journal.sync(), journal.logical_length()) << "a memory journal's durable length is its length";
    }
    EXPECT_EQ(capacities, (std::vector<std::uint64_t>{65536, 131072, 262144, 524288}));
    EXPECT_EQ(backing::volatile_audio_total(), before);
}

TEST(MemoryJournal, OneWriteAboveTheBudgetIsRefusedEvenWithNothingElseHeld) {
    ASSERT_EQ(backing::volatile_audio_total(), 0u);
    const UntouchedRegion region(backing::kVolatileAudioBudget + 1);
    const auto counted_before = counted(audio_key::diagnostics::EncryptionEvent::MemoryLimitReached);

    backing::JournalStorage storage = backing::MemoryStorage{};
    auto written = backing::storage_write(storage, region.bytes());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is_out_of_memory());
    EXPECT_EQ(written.error().message, backing::kLimitReached);
    EXPECT_EQ(counted(audio_key::diagnostics::EncryptionEvent::MemoryLimitReached), counted_before + 1);
    EXPECT_EQ(backing::volatile_audio_total(), 0u);
    EXPECT_EQ(backing::storage_size(storage), 0u);
}

TEST(MemoryJournal, TwoJournalsOf64MiBSpendTheBudgetAndTheFullOneStaysReadable) {
    ASSERT_EQ(backing::volatile_audio_total(), 0u);
    // Frames of exactly 256 KiB: the capacity doubles to 64 MiB with 256 of them.
    constexpr std::size_t kPayload = 262144 - 108;
    RecordingJournal first = memory_journal("first.mfrm", "ep-first");
    for (int i = 0; i < 256; ++i) {
        ASSERT_TRUE(first.append(opus_chunk(1, kPayload, static_cast<std::uint8_t>(i))));
    }
    EXPECT_EQ(memory_capacity(first), 64 * kMiB);
    backing::JournalStorage second = backing::MemoryStorage{};
    ASSERT_TRUE(backing::storage_write(second, UntouchedRegion(64 * kMiB).bytes()));
    EXPECT_EQ(backing::volatile_audio_total(), 128 * kMiB);

    const auto counted_before = counted(audio_key::diagnostics::EncryptionEvent::MemoryLimitReached);
    const std::uint64_t length = first.logical_length();
    auto refused = first.append(pcm_chunk(1, 480));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::MemoryLimit);
    EXPECT_EQ(counted(audio_key::diagnostics::EncryptionEvent::MemoryLimitReached), counted_before + 1);
    EXPECT_FALSE(first.failed());
    EXPECT_EQ(first.logical_length(), length);
    EXPECT_EQ(first.cursor(Lane::Microphone), (LaneCursor{256, 256 * 7680}));
    EXPECT_EQ(backing::volatile_audio_total(), 128 * kMiB);

    auto frames = first.read_frames(0, first.logical_length(), 1000);
    ASSERT_TRUE(frames) << frames.error().to_string();
    ASSERT_EQ(frames->size(), 256u);
    for (std::size_t i = 0; i < frames->size(); ++i) {
        ASSERT_EQ((*frames)[i].chunk.payload, opus_chunk(1, kPayload, static_cast<std::uint8_t>(i)).payload);
    }
    // Once the other buffer is freed, the same append is taken.
    second = backing::MemoryStorage{};
    ASSERT_TRUE(first.append(pcm_chunk(1, 480)));
    EXPECT_EQ(memory_capacity(first), 128 * kMiB);
}

TEST(MemoryJournal, RacingGrowthNeverPassesTheBudget) {
    ASSERT_EQ(backing::volatile_audio_total(), 0u);
    const UntouchedRegion piece(3 * kMiB + 1);
    std::vector<backing::JournalStorage> storages(6);
    for (auto& storage : storages) storage = backing::MemoryStorage{};
    std::atomic<int> refusals{0};
    {
        std::vector<std::jthread> writers;
        for (auto& storage : storages) {
            writers.emplace_back([&storage, &piece, &refusals] {
                for (;;) {
                    auto written = backing::storage_write(storage, piece.bytes());
                    if (!written) {
                        EXPECT_TRUE(written.error().is_out_of_memory());
                        ++refusals;
                        return;
                    }
                }
            });
        }
    }
    std::uint64_t capacities = 0;
    for (const auto& storage : storages) {
        capacities += std::get<backing::MemoryStorage>(storage).buffer->capacity();
    }
    EXPECT_EQ(refusals.load(), 6);
    EXPECT_EQ(backing::volatile_audio_total(), capacities);
    EXPECT_LE(capacities, backing::kVolatileAudioBudget);
    storages.clear();
    EXPECT_EQ(backing::volatile_audio_total(), 0u);
}

// A refusal of a storage operation, and the message it must carry.
struct RefusalCase {
    const char* name;
    std::function<std::expected<void, JournalError>()> attempt;
    std::string_view message;
};

template <class T>
std::expected<void, JournalError> drop_value(std::expected<T, JournalError> result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

TEST(JournalStorages, EveryRefusalCarriesItsMessage) {
    const std::vector<std::uint8_t> ten(10, 0x5a);
    const auto frame = network::record_audio_streaming_contract::encode_frame_v2("ep-1", pcm_chunk(1, 5), 0, 0).value();

    const std::vector<RefusalCase> cases = {
        {"a write to a buffer someone else holds",
         [&] {
             backing::MemoryStorage storage;
             const auto other_holder = storage.buffer;
             backing::JournalStorage held = std::move(storage);
             return drop_value(backing::storage_write(held, ten));
         },
         backing::kShared},
        {"a cut of a buffer that a continuation still shares",
         [&] {
             RecordingJournal source = memory_journal("src.mfrm", "ep-src");
             EXPECT_TRUE(source.append(pcm_chunk(1, 480)));
             RecordingJournal copy = continuation_journal("dst.mfrm", "ep-dst");
             EXPECT_EQ(journal::copy_into_continuation(source, {}, {}, copy, 10), true);
             return backing::storage_set_size(source.storage(), 0);
         },
         backing::kShared},
        {"a write before the end",
         [&] {
             backing::JournalStorage storage = backing::MemoryStorage{};
             EXPECT_TRUE(backing::storage_write(storage, ten));
             EXPECT_TRUE(backing::storage_seek(storage, backing::SeekFrom::Start, 3));
             return drop_value(backing::storage_write(storage, ten));
         },
         backing::kAppendOnly},
        {"a segment whose end would pass 2^64",
         [&] {
             backing::ContinuationStorage storage;
             storage.list->total = storage.cursor = std::numeric_limits<std::uint64_t>::max() - 100;
             backing::JournalStorage held = std::move(storage);
             return backing::append_continuation_frame(held, frame, 0, std::nullopt);
         },
         backing::kOverflow},
        {"a write above the budget",
         [&] {
             const UntouchedRegion too_much(backing::kVolatileAudioBudget + 1);
             backing::JournalStorage storage = backing::MemoryStorage{};
             return drop_value(backing::storage_write(storage, too_much.bytes()));
         },
         backing::kLimitReached},
        {"a memory storage set above its length",
         [&] {
             backing::JournalStorage storage = backing::MemoryStorage{};
             EXPECT_TRUE(backing::storage_write(storage, ten));
             return backing::storage_set_size(storage, 11);
         },
         backing::kCannotExtend},
        {"a continuation cut inside a frame",
         [&] {
             backing::JournalStorage storage = backing::ContinuationStorage{};
             EXPECT_TRUE(backing::append_continuation_frame(storage, frame, 0, std::nullopt));
             EXPECT_TRUE(backing::append_continuation_frame(storage, frame, 0, std::nullopt));
             EXPECT_TRUE(backing::storage_set_size(storage, frame.size())) << "a segment start is a frontier";
             return backing::storage_set_size(storage, 50);
         },
         backing::kInvalidFrontier},
        {"a payload taken from a segment that has none",
         [&] {
             backing::JournalStorage source = backing::ContinuationStorage{};
             EXPECT_TRUE(backing::append_continuation_frame(source, frame, 0, std::nullopt));
             backing::JournalStorage storage = backing::ContinuationStorage{};
             return backing::append_continuation_frame(storage, frame, 10, backing::PayloadSource{&source, 110});
         },
         backing::kMissingPayload},
        {"a seek before the start",
         [&] {
             backing::JournalStorage storage = backing::MemoryStorage{};
             EXPECT_TRUE(backing::storage_write(storage, ten));
             return drop_value(backing::storage_seek(storage, backing::SeekFrom::End, -11));
         },
         backing::kInvalidOffset},
        {"a plain write to a continuation",
         [&] {
             backing::JournalStorage storage = backing::ContinuationStorage{};
             return drop_value(backing::storage_write(storage, frame));
         },
         backing::kWholeFrames},
        {"a payload outside the source's bytes",
         [&] {
             backing::JournalStorage source = backing::MemoryStorage{};
             EXPECT_TRUE(backing::storage_write(source, ten));
             backing::JournalStorage storage = backing::ContinuationStorage{};
             return backing::append_continuation_frame(storage, frame, 10, backing::PayloadSource{&source, 1});
         },
         backing::kInvalidSlice},
        {"a payload whose bytes are not the frame's",
         [&] {
             backing::JournalStorage source = backing::MemoryStorage{};
             EXPECT_TRUE(backing::storage_write(source, ten));
             backing::JournalStorage storage = backing::ContinuationStorage{};
             return backing::append_continuation_frame(storage, frame, 10, backing::PayloadSource{&source, 0});
         },
         backing::kInvalidSlice},
        {"a payload in a file",
         [&] {
             backing::JournalStorage source = backing::FileStorage{};
             backing::JournalStorage storage = backing::ContinuationStorage{};
             return backing::append_continuation_frame(storage, frame, 10, backing::PayloadSource{&source, 0});
         },
         backing::kInvalidSlice},
        {"a continuation append with a payload but no source",
         [&] {
             RecordingJournal journal = continuation_journal("dst.mfrm", "ep-dst");
             return drop_value(journal.append(pcm_chunk(1, 5)));
         },
         backing::kMustBeShared},
        {"a shared payload offered to a memory journal",
         [&] {
             backing::JournalStorage source = backing::MemoryStorage{};
             RecordingJournal journal = memory_journal("dst.mfrm", "ep-dst");
             return drop_value(journal.append(pcm_chunk(1, 5), backing::PayloadSource{&source, 0}));
         },
         backing::kExpectedContinuation},
        {"a payload longer than its frame",
         [&] {
             backing::JournalStorage storage = backing::ContinuationStorage{};
             return backing::append_continuation_frame(storage, frame, frame.size() + 1, std::nullopt);
         },
         backing::kInvalidFrameLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.attempt();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Kind::Io);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().is_out_of_memory(), c.message == backing::kLimitReached);
    }
    EXPECT_EQ(backing::volatile_audio_total(), 0u) << "every buffer gave its capacity back";
}

class Continuations : public JournalDirTest {
protected:
    // A plain file journal of `chunks` under `identity`, as bytes.
    std::vector<std::uint8_t> file_journal_bytes(std::string_view name, std::string_view identity,
                                                 const std::vector<AudioChunk>& chunks) {
        auto journal = journal::create(dir_, name, identity, std::nullopt);
        EXPECT_TRUE(journal) << journal.error().to_string();
        for (const auto& chunk : chunks) EXPECT_TRUE(journal->append(chunk));
        return file_bytes(path(name));
    }
};

TEST_F(Continuations, ReadLikeAFileJournalAndKeepTheirPayloadsAlive) {
    const auto chunks = mixed_chunks();
    auto source = std::make_unique<RecordingJournal>(memory_journal("src.mfrm", "ep-src"));
    for (const auto& chunk : chunks) ASSERT_TRUE(source->append(chunk));

    RecordingJournal copy = continuation_journal("dst.mfrm", "ep-dst");
    auto done = journal::copy_into_continuation(*source, {}, {}, copy, 100);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
    const auto expected = file_journal_bytes("dst.mfrm", "ep-dst", chunks);
    EXPECT_EQ(stored_bytes(copy.storage()), expected);
    EXPECT_EQ(copy.logical_length(), expected.size());

    // The segments hold the frames' headers; the payloads are the source's.
    const auto& list = *std::get<backing::ContinuationStorage>(copy.storage()).list;
    ASSERT_EQ(list.segments.size(), chunks.size());
    const auto& source_buffer = std::get<backing::MemoryStorage>(source->storage()).buffer;
    EXPECT_TRUE(list.segments[0].payload->buffer.same_as(source_buffer));
    EXPECT_EQ(list.segments[0].bytes.size(), 108u);
    EXPECT_FALSE(list.segments[2].payload) << "silence has no payload";

    // A continuation of the continuation, then the middle one cut to nothing
    // and the source dropped: the bytes stay where the references hold them.
    RecordingJournal second = continuation_journal("dst2.mfrm", "ep-dst2");
    ASSERT_EQ(journal::copy_into_continuation(copy, {}, {}, second, 100), true);
    const auto second_bytes = stored_bytes(second.storage());
    ASSERT_TRUE(backing::storage_set_size(copy.storage(), 0));
    EXPECT_TRUE(stored_bytes(copy.storage()).empty());
    source.reset();
    EXPECT_EQ(stored_bytes(second.storage()), second_bytes);
    EXPECT_EQ(second_bytes, file_journal_bytes("dst2.mfrm", "ep-dst2", chunks));
}

TEST_F(Continuations, LaneStartingLaterGetsSilenceFirst) {
    RecordingJournal source = memory_journal("src.mfrm", "ep-src");
    ASSERT_TRUE(source.append(pcm_chunk(2, 8292, 1, 1)));  // acknowledged below
    ASSERT_TRUE(source.append(pcm_chunk(1, 480, 1, 2)));
    ASSERT_TRUE(source.append(pcm_chunk(2, 480, 1, 3)));
    ASSERT_TRUE(source.append(pcm_chunk(1, 480, 1, 4)));

    RecordingJournal copy = continuation_journal("dst.mfrm", "ep-dst");
    ASSERT_EQ(journal::copy_into_continuation(source, {0, 0}, {1, 8292}, copy, 100), true);

    auto frames = copy.read_frames(0, copy.logical_length(), 100);
    ASSERT_TRUE(frames) << frames.error().to_string();
    struct Seen {
        std::uint8_t lane, encoding;
        std::uint64_t sequence, sample_start, samples, stamp;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& f : *frames) {
        seen.push_back(
            {f.chunk.lane, f.chunk.encoding, f.sequence, f.sample_start, f.chunk.sample_count, f.chunk.generation});
    }
    EXPECT_EQ(seen, (std::vector<Seen>{{2, 3, 0, 0, 8192, 1},
                                       {2, 3, 1, 8192, 100, 1},
                                       {1, 1, 0, 0, 480, 1},
                                       {2, 1, 2, 8292, 480, 1},
                                       {1, 1, 1, 480, 480, 1}}));
}

TEST_F(Continuations, ShortBudgetsResumeWithoutDuplicatesAndZeroOnlyChecks) {
    RecordingJournal source = memory_journal("src.mfrm", "ep-src");
    ASSERT_TRUE(source.append(pcm_chunk(2, 8292, 1, 1)));
    for (const auto& chunk : mixed_chunks()) ASSERT_TRUE(source.append(chunk));
    const LaneCursor microphone{0, 0};
    const LaneCursor system{1, 8292};

    RecordingJournal whole = continuation_journal("whole.mfrm", "ep-dst");
    ASSERT_EQ(journal::copy_into_continuation(source, microphone, system, whole, 100), true);

    RecordingJournal stepwise = continuation_journal("step.mfrm", "ep-dst");
    ASSERT_EQ(journal::copy_into_continuation(source, microphone, system, stepwise, 0), false);
    EXPECT_EQ(stepwise.logical_length(), 0u) << "budget 0 appends nothing";
    int calls = 0;
    for (;;) {
        auto done = journal::copy_into_continuation(source, microphone, system, stepwise, 1);
        ASSERT_TRUE(done) << done.error().to_string();
        ++calls;
        if (*done) break;
        ASSERT_LT(calls, 20);
    }
    EXPECT_EQ(calls, 7) << "two silence chunks and five frames, one per call";
    EXPECT_EQ(stored_bytes(stepwise.storage()), stored_bytes(whole.storage()));

    const std::uint64_t length = stepwise.logical_length();
    EXPECT_EQ(journal::copy_into_continuation(source, microphone, system, stepwise, 5), true);
    EXPECT_EQ(journal::copy_into_continuation(source, microphone, system, stepwise, 0), true);
    EXPECT_EQ(stepwise.logical_length(), length);

    // A copy that fails part-way (its segment list is held elsewhere for a
    // moment) marks the destination failed; the next call repairs it and goes
    // on without duplicating a frame.
    RecordingJournal interrupted = continuation_journal("cut.mfrm", "ep-dst");
    ASSERT_EQ(journal::copy_into_continuation(source, microphone, system, interrupted, 3), false);
    {
        const backing::ContinuationStorage other_holder = std::get<backing::ContinuationStorage>(interrupted.storage());
        auto refused = journal::copy_into_continuation(source, microphone, system, interrupted, 2);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, backing::kShared);
        EXPECT_TRUE(interrupted.failed());
    }
    ASSERT_EQ(journal::copy_into_continuation(source, microphone, system, interrupted, 100), true);
    EXPECT_FALSE(interrupted.failed());
    EXPECT_EQ(stored_bytes(interrupted.storage()), stored_bytes(whole.storage()));

    // Source and destination must be two journals.
    RecordingJournal same_identity = continuation_journal("other.mfrm", "ep-src");
    auto refused = journal::copy_into_continuation(source, microphone, system, same_identity, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Corrupt);
}

TEST(ContinuationLanePlan, FromWhatTheDestinationHolds) {
    // A source lane of frames of 1000 samples: boundaries (n, 1000 n), n <= 20.
    journal::LaneIndex index;
    for (std::uint64_t i = 0; i < 20; ++i) index.push_back({i * 1100, i * 1100, (i + 1) * 1000});
    using Plan = journal::ContinuationLanePlan;
    struct Case {
        const char* name;
        LaneCursor source, destination;
        std::uint64_t lowest;
        std::optional<Plan> plan;  // none: Corrupt
    };
    const std::vector<Case> cases = {
        {"nothing pending, nothing copied", {20, 20000}, {}, 0, Plan{{20, 20000}, 0}},
        {"nothing pending but something copied", {20, 20000}, {1, 100}, 0, std::nullopt},
        {"not a boundary of the lane", {3, 2999}, {}, 0, std::nullopt},
        {"pending from before the lowest", {2, 2000}, {}, 3000, std::nullopt},
        {"fresh, the whole gap ahead", {10, 10000}, {}, 1000, Plan{{10, 10000}, 9000}},
        {"one silence chunk copied", {10, 10000}, {1, 8192}, 1000, Plan{{10, 10000}, 808}},
        {"silence that is not whole chunks", {10, 10000}, {1, 8000}, 1000, std::nullopt},
        {"silence done, two frames copied", {10, 10000}, {4, 11000}, 1000, Plan{{12, 12000}, 0}},
        {"copied up to a sample that is no boundary", {10, 10000}, {4, 11500}, 1000, std::nullopt},
        {"fewer chunks than the silence needs", {10, 10000}, {1, 9000}, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = journal::continuation_lane_plan(index, c.source, c.destination, c.lowest);
        if (c.plan) {
            ASSERT_TRUE(plan) << plan.error().to_string();
            EXPECT_EQ(*plan, *c.plan);
        } else {
            ASSERT_FALSE(plan);
            EXPECT_EQ(plan.error().kind, Kind::Corrupt);
        }
    }
}

}  // namespace memory_journal_cases
}  // namespace norvalis::recording::journal_test
