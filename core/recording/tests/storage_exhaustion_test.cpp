// A recording whose writes the machine's storage refuses: the refusals that
// say the disk is exhausted are told apart from every other failure; such a
// refusal ends the intake with what the journal holds durably and blocks
// nothing (another write failure blocks the recording as corrupt audio,
// journal_thread_test.cpp); the stop succeeds whether or not the store can
// take the stopped row yet, and a row it cannot take is held and written
// once there is room.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <sqlite3.h>

#include "capture_requests.hpp"
#include "journal_backing.hpp"
#include "recording_queries.hpp"
#include "runtime_harness.hpp"

namespace norvalis::recording::runtime_test {
namespace storage_exhaustion_cases {

using network::record_audio_streaming_contract::AudioChunk;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;

constexpr std::uint64_t kNowMs = 1738314000000;
constexpr const char* kEnded = "2025-01-31T09:05:07.123Z";

// 20 ms of a 250 Hz tone on `lane`.
AudioChunk tone(std::uint8_t lane) {
    AudioChunk chunk;
    chunk.sample_count = 480;
    chunk.generation = 1;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.payload.resize(960);
    for (std::size_t i = 0; i < 480; ++i) {
        const auto v =
            static_cast<std::uint16_t>(std::lround(3000 * std::sin(2 * 3.14159265358979 * 250 * i / 24000.0)));
        chunk.payload[2 * i] = static_cast<std::uint8_t>(v & 0xff);
        chunk.payload[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return chunk;
}

recording::StartRequest request_for(const std::string& id) {
    recording::StartRequest request;
    request.recording_id = id;
    request.recording_epoch = "epoch-" + id;
    request.journal_name = id + ".mstr";
    request.recording_started_at = "2025-01-31T09:00:00.000Z";
    request.device_platform = "windows";
    request.now_ms = kNowMs;
    return request;
}

template <class F>
auto with_delivery(RecordingRuntime& rt, const std::string& id, F&& step) {
    std::lock_guard lock(rt.runtime_mutex);
    return step(rt.core.deliveries.at(id));
}

bool journal_thread_ended(recording::CaptureSession& session) {
    std::lock_guard lock(session.threads.mutex);
    return session.threads.journal_finished;
}

std::uint8_t ingress_state(recording::CaptureSession& session) {
    std::lock_guard lock(session.ingress_mutex);
    return session.ingress.state;
}

TEST(StorageExhaustion, TheDisksRefusalsAreToldApartFromOtherFailures) {
    using journal::JournalError;
    const auto sql_failure = [](int code, int system_errno) {
        store::SqlError sql = store::SqlError::failure(code, "disk I/O error");
        sql.system_errno = system_errno;
        return RuntimeError::store(store::StoreError::sql(sql));
    };
    struct Case {
        const char* name;
        RuntimeError error;
        std::optional<std::string_view> word;
    };
    const std::vector<Case> cases = {
        {"a journal write with no space left", RuntimeError::journal(JournalError::io(ENOSPC)), "disk-full"},
        {"a journal write over the user's quota", RuntimeError::journal(JournalError::io(EDQUOT)), "disk-quota"},
        {"a journal write the disk failed", RuntimeError::journal(JournalError::io(EIO)), "disk-error"},
        {"a store write with no space left", sql_failure(SQLITE_FULL, ENOSPC), "disk-full"},
        {"a store write the disk failed", sql_failure(SQLITE_IOERR_WRITE, EIO), "disk-error"},
        {"a journal write to a closed descriptor", RuntimeError::journal(JournalError::io(EBADF)), std::nullopt},
        {"a memory journal out of its budget", RuntimeError::journal(JournalError::memory_limit_io("budget")),
         std::nullopt},
        {"a memory journal's own refusal", RuntimeError::journal(JournalError::storage("refused")), std::nullopt},
        {"a corrupt journal", RuntimeError::journal(JournalError::corrupt()), std::nullopt},
        {"a database at its page limit", sql_failure(SQLITE_FULL, 0), std::nullopt},
        {"a busy store", sql_failure(SQLITE_BUSY, 0), std::nullopt},
        {"an encoder refusal", RuntimeError::audio_encode(3), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto exhaustion = recording::storage_exhaustion_of(c.error);
        EXPECT_EQ(exhaustion.has_value(), c.word.has_value()) << c.name;
        if (exhaustion && c.word) {
            EXPECT_EQ(recording::storage_exhaustion_word(*exhaustion), *c.word) << c.name;
        }
    }
}

// The journal's file refuses the next write for want of space (its
// descriptor now names /dev/full): the intake ends, nothing is blocked, and
// the stop keeps what was durable before.
TEST(StorageExhaustion, AJournalWriteWithNoSpaceLeftEndsTheIntakeWithWhatWasKept) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-f")));
    auto session = recording::lookup_session(rt, "rec-f");
    ASSERT_TRUE(session);
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-f", tone(2)));
    ASSERT_TRUE(eventually([&] {
        return with_delivery(rt, "rec-f",
                             [](recording::DeliveryState& d) { return d.state.journal_durable_bytes > 0; });
    }));
    const auto durable =
        with_delivery(rt, "rec-f", [](recording::DeliveryState& d) { return d.state.journal_durable_bytes; });
    with_delivery(rt, "rec-f", [](recording::DeliveryState& d) {
        const int fd = std::get<journal_backing::FileStorage>(d.journal->storage()).fd.get();
        const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        ASSERT_GE(::dup2(full, fd), 0);
        ::close(full);
    });

    ::testing::internal::CaptureStderr();
    const bool queued = recording::ingest_pcm(rt, "rec-f", tone(2)).has_value();
    const bool ended = eventually([&] { return journal_thread_ended(**session); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(ended);
    EXPECT_NE(err.find("velmora-norvalis-recording:durable-ingress-failed:journal\n"), std::string::npos) << err;
    EXPECT_NE(err.find(": No space left on device\n"), std::string::npos) << err;
    EXPECT_EQ(ingress_state(**session), recording::kIngressStorageExhausted);
    EXPECT_FALSE(recording::ingest_pcm(rt, "rec-f", tone(2))) << "the intake stays ended";
    with_delivery(rt, "rec-f", [](recording::DeliveryState& d) {
        EXPECT_NE(d.state.delivery_phase, DeliveryPhase::Blocked);
        EXPECT_FALSE(d.state.recovery_failure);
        EXPECT_EQ(d.intake_end, (recording::IntakeEnd{recording::StorageExhaustion::NoSpace, 20}));
    });

    auto stopped = recording::handle_stop(rt, "rec-f", kEnded, kNowMs + 5000);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->state.capture_phase, CapturePhase::Stopped);
    EXPECT_NE(stopped->state.delivery_phase, DeliveryPhase::Blocked);
    EXPECT_FALSE(stopped->state.recovery_failure);
    EXPECT_EQ(stopped->state.journal_durable_bytes, durable);
    EXPECT_EQ(stopped->intake_end, (recording::IntakeEnd{recording::StorageExhaustion::NoSpace, 20}));
    auto stored = stored_row(rt, "rec-f");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, stopped->state);
    auto snapshot = recording::handle_snapshot(rt, "rec-f");
    ASSERT_TRUE(snapshot && *snapshot);
    EXPECT_EQ((*snapshot)->intake_end, stopped->intake_end);
}

// Writes zeros into `file` until its file system refuses more.
void fill(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> zeros(64 * 1024, 0);
    int error = 0;
    while (error == 0) {
        if (::write(fd, zeros.data(), zeros.size()) <= 0) error = errno;
    }
    ::close(fd);
    ASSERT_EQ(error, ENOSPC) << std::strerror(error);
}

// A disk that fills up under a recording: the journal and the store share a
// small tmpfs. The row the store cannot take is held, the stop succeeds in
// either order, the counts say what the runtime holds, and the held row
// reaches the store once there is room, with what was kept before the fill.
TEST(StorageExhaustion, TheRowAFullDiskRefusesIsHeldAndWrittenOnceThereIsRoom) {
    if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs of the test's own needs root";
    struct Order {
        const char* name;
        bool stop_before_room;
    };
    for (const Order order :
         {Order{"stopped while the disk is full", true}, Order{"stopped once there is room", false}}) {
        SCOPED_TRACE(order.name);
        auto engine = open_test_engine([](TestEngineOptions& o) {
            o.file_store = true;
            o.tmpfs_bytes = 4 * 1024 * 1024;
        });
        ASSERT_TRUE(engine);
        auto& rt = **engine;
        const std::string id = "rec-d";
        ASSERT_TRUE(recording::handle_start(rt, request_for(id)));
        auto session = recording::lookup_session(rt, id);
        ASSERT_TRUE(session);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(recording::ingest_pcm(rt, id, tone(1)));
        drive_clock_until(*engine->clock, [&] {
            return with_delivery(rt, id, [](recording::DeliveryState& d) {
                return d.journal->cursor(journal::Lane::Microphone).sample_cursor == 4800;
            });
        });
        {
            // The write-ahead log starts empty, so that the store's next
            // write needs room of its own.
            std::lock_guard lock(rt.runtime_mutex);
            ASSERT_EQ(::sqlite3_exec(rt.core.store->db(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        const fs::path filler = engine->root / "fill";
        fill(filler);
        ASSERT_FALSE(HasFatalFailure());

        ::testing::internal::CaptureStderr();
        std::size_t sent = 10;
        const bool ended = norvalis::support::testing::eventually(
            [&] {
                if (recording::ingest_pcm(rt, id, tone(1))) ++sent;
                engine->clock->advance(100ms);
                return journal_thread_ended(**session);
            },
            10s, 2ms);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended) << err;
        EXPECT_NE(err.find(": No space left on device\n"), std::string::npos) << err;
        EXPECT_EQ(ingress_state(**session), recording::kIngressStorageExhausted);
        const auto kept = with_delivery(rt, id, [](recording::DeliveryState& d) {
            EXPECT_NE(d.state.delivery_phase, DeliveryPhase::Blocked);
            EXPECT_FALSE(d.state.recovery_failure);
            return std::pair{d.state.journal_durable_bytes, d.intake_end};
        });
        ASSERT_TRUE(kept.second);
        EXPECT_EQ(kept.second->cause, recording::StorageExhaustion::NoSpace);
        EXPECT_GE(kept.second->kept_ms, 200u) << "the audio before the fill";
        EXPECT_LE(kept.second->kept_ms, sent * 20);

        if (!order.stop_before_room) fs::remove(filler);
        auto stopped = recording::handle_stop(rt, id, kEnded, kNowMs + 5000);
        ASSERT_TRUE(stopped) << stopped.error().to_string();
        EXPECT_EQ(stopped->state.capture_phase, CapturePhase::Stopped);
        EXPECT_EQ(stopped->state.journal_durable_bytes, kept.first);
        EXPECT_EQ(stopped->intake_end, kept.second);
        auto summary = recording::handle_recording_summary(rt);
        ASSERT_TRUE(summary) << summary.error().to_string();
        EXPECT_EQ(summary->capturing, 0u) << "counted as the runtime holds it";
        EXPECT_EQ(summary->stopped, 1u);
        if (order.stop_before_room) {
            auto before = stored_row(rt, id);
            ASSERT_TRUE(before && *before);
            EXPECT_EQ((*before)->capture_phase, CapturePhase::Capturing) << "the store took no row meanwhile";
            fs::remove(filler);
        }

        drive_clock_until(*engine->clock, [&] {
            auto stored = stored_row(rt, id);
            return stored && *stored && (*stored)->capture_phase == CapturePhase::Stopped;
        });
        auto stored = stored_row(rt, id);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, stopped->state);
        with_delivery(rt, id, [](recording::DeliveryState& d) { EXPECT_FALSE(d.held_unsaved); });
    }
}

}  // namespace storage_exhaustion_cases
}  // namespace norvalis::recording::runtime_test
