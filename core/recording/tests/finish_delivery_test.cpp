// A recording's whole life on a file store: PCM on both lanes goes into the
// sealed journal, the stream thread delivers it to the hosted-service double
// over TLS, the receipt is committed, and the local audio goes once the
// service reports its processing complete, at the receipt itself or at the
// start-up pass of an engine reopened over the same storage, or at the
// verification of its processing that the delivery hands on.

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/store/open_store.hpp"
#include "norvalis/store/storage_lifecycle.hpp"
#include "stream_fixture.hpp"
#include "stream_worker.hpp"

namespace norvalis::recording::runtime_test {
namespace finish_delivery_cases {

using namespace stream_testing;
using recording::AudioCleanupReport;

// Waits in real time (at most `limit`) until the stored row is delivered.
bool delivered_by(StepFixture& f, const std::string& id, std::chrono::seconds limit) {
    return norvalis::support::testing::eventually(
        [&] {
            std::lock_guard lock(f.rt().delivery.delivered_mutex);
            return f.rt().delivery.delivered.contains(id);
        },
        limit, 20ms);
}

// Both lanes, a checkpoint, more audio, then the stop.
void record_both_lanes(StepFixture& f, const std::string& id) {
    f.start(id);
    f.audio(id, 1, 30);
    f.audio(id, 2, 30);
    f.checkpoint(id);
    f.audio(id, 1, 20);
    f.audio(id, 2, 20);
    f.stop(id);
}

std::vector<AudioCleanupReport> reports_of(RecordingRuntime& rt) {
    std::lock_guard lock(rt.runtime_mutex);
    return rt.core.audio_cleanup.reports;
}

std::size_t receipt_reports(RecordingRuntime& rt) {
    const auto reports = reports_of(rt);
    return static_cast<std::size_t>(
        std::ranges::count_if(reports, [](const AudioCleanupReport& r) { return r.trigger == "receipt"; }));
}

// Closes the fixture's engine and keeps its storage for the next one.
void close_keeping_storage(StepFixture& f) {
    recording::close(*f.engine.runtime);
    f.engine.runtime.reset();
}

// An engine over the fixture's storage root, as an application start opens
// it: the store file, the key admitted, the signed-in account, the double as
// the service, its own threads on the system clock.
std::shared_ptr<RecordingRuntime> reopen(StepFixture& f) {
    const fs::path root = f.engine.root;
    auto paths = store::storage_generation::open_storage_layout(
        (root / "Core" / "core.sqlite").string(), (root / "Recordings").string(),
        store::storage_generation::SettingsChoice{store::storage_generation::SettingsChoice::Kind::None, {}});
    EXPECT_TRUE(paths) << "storage layout";
    if (!paths) return nullptr;
    auto opened = store::open_store_without_key(paths->database_path, store::kOpenTimeout);
    EXPECT_TRUE(opened) << "store file";
    if (!opened) return nullptr;
    auto credentials = std::make_shared<recording::RuntimeCredentials>(f.accounts.source());
    auto transport = std::make_shared<const rs::RecordStreamTransport>(
        [ca = f.service.ca_file().string()](std::string_view name) -> std::optional<std::string> {
            if (name == "VEXIL_CA_CERTIFICATE") return ca;
            return std::nullopt;
        });
    auto core = recording::assemble_core(recording::NormalOpen{std::move(*opened), *paths}, credentials, transport,
                                         journal_test::test_key());
    EXPECT_TRUE(core) << "core";
    if (!core) return nullptr;
    core->encryption.audio_encryption_enabled = true;
    core->hosted.sessions_endpoint = f.service.sessions_endpoint();
    recording::EngineOpenContext context{std::move(*core), std::nullopt, false};
    auto started = recording::start_engine(std::move(context), recording::system_environment());
    EXPECT_TRUE(started) << (started ? "" : started.error().to_string());
    if (!started) return nullptr;
    return std::move(*started);
}

// The reopened engine's "startup" report, once its pass has run.
std::optional<AudioCleanupReport> startup_report(RecordingRuntime& rt) {
    std::optional<AudioCleanupReport> found;
    eventually([&] {
        for (const auto& report : reports_of(rt)) {
            if (report.trigger == "startup") found = report;
        }
        return found.has_value();
    });
    return found;
}

struct Counts {
    std::uint64_t scanned, unconfirmed, cleaned, failures;
    friend bool operator==(const Counts&, const Counts&) = default;
};

Counts counts_of(const AudioCleanupReport& r) {
    return {r.scanned_recordings, r.unconfirmed_recordings, r.cleaned_recordings, r.cleanup_failures};
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << "scanned " << c.scanned << ", unconfirmed " << c.unconfirmed << ", cleaned " << c.cleaned
               << ", failures " << c.failures;
}

TEST(FinishDelivery, TheJournalStaysWhileProcessingRunsAndGoesAtTheReopenAfterItCompletes) {
    StepFixture f(true, true);
    record_both_lanes(f, "rec-1");
    ASSERT_TRUE(delivered_by(f, "rec-1", 20s));
    const RecordingStreamState delivered = f.stored("rec-1");
    ASSERT_EQ(delivered.delivery_phase, DeliveryPhase::Delivered);
    ASSERT_TRUE(delivered.terminal_receipt_json);
    ASSERT_TRUE(delivered.journal_cleanup_pending);
    expect_stored_equals_journal(f, delivered);
    const fs::path journal = f.recordings() / delivered.journal_name;
    EXPECT_TRUE(fs::exists(journal)) << "processing still runs at the receipt";
    EXPECT_EQ(receipt_reports(f.rt()), 0u) << "a receipt that waits for the processing reports nothing";
    close_keeping_storage(f);

    struct Step {
        std::string_view name;
        std::string_view processing;  // what the double reports from here on
        Counts report;
        bool journal_kept;
    };
    const Step steps[] = {
        {"while the service still processes", "processing", {1, 0, 0, 0}, true},
        {"once the service completed", "complete", {1, 0, 1, 0}, false},
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(f.service.update_session(*delivered.stream_session_id, [&](hd::Session& held) {
            held.processing_status = std::string(s.processing);
            held.replay_policy = hd::ReplayPolicy::Always;  // the stored-file head offers replay
            held.replay_admitted = true;
        }));
        auto rt = reopen(f);
        ASSERT_TRUE(rt) << s.name;
        const auto report = startup_report(*rt);
        ASSERT_TRUE(report) << s.name;
        EXPECT_EQ(counts_of(*report), s.report) << s.name;
        EXPECT_EQ(fs::exists(journal), s.journal_kept) << s.name;
        {
            std::lock_guard lock(rt->runtime_mutex);
            auto row = store::recording_stream::load_recording_stream(*rt->core.store, "rec-1");
            ASSERT_TRUE(row && *row) << s.name;
            EXPECT_EQ((*row)->journal_cleanup_pending, s.journal_kept) << s.name;
            EXPECT_EQ((*row)->delivery_phase, DeliveryPhase::Delivered) << s.name;
            EXPECT_EQ((*row)->terminal_receipt_json, delivered.terminal_receipt_json) << s.name;
        }
        recording::close(*rt);
    }
}

TEST(FinishDelivery, AReceiptWhoseProcessingAlreadyCompletedRemovesTheJournalAtOnce) {
    struct Case {
        std::string_view name;
        std::string_view processing_at_end;
        bool journal_kept;
    };
    const Case cases[] = {
        {"processing runs on", "processing", true},
        {"processing complete by the end", "complete", false},
        {"processing partial", "partial", true},
    };
    for (const Case& c : cases) {
        StepFixture f(true, true);
        f.service.on_new_session([&](hd::Session& s) {
            s.end_processing_status = std::string(c.processing_at_end);
            s.replay_policy = hd::ReplayPolicy::Always;  // the stored-file head offers replay
        });
        record_both_lanes(f, "rec-1");
        ASSERT_TRUE(delivered_by(f, "rec-1", 20s)) << c.name;
        // The cleanup follows the receipt on the same thread.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(f.rt().delivery.delivered_mutex);
            return f.rt().delivery.delivered.at("rec-1").journal_cleanup_pending == c.journal_kept;
        })) << c.name;
        const RecordingStreamState row = f.stored("rec-1");
        EXPECT_EQ(row.delivery_phase, DeliveryPhase::Delivered) << c.name;
        EXPECT_EQ(row.journal_cleanup_pending, c.journal_kept) << c.name;
        EXPECT_EQ(fs::exists(f.recordings() / row.journal_name), c.journal_kept) << c.name;
        EXPECT_EQ(receipt_reports(f.rt()), 0u) << c.name << ": no failure to report";
    }
}

TEST(FinishDelivery, ACompletedProcessingIsCleanedUpThroughTheVerificationStep) {
    // The test steps the stream; the processing thread runs on the manual clock.
    StepFixture f;
    f.service.on_new_session([](hd::Session& s) {
        s.end_processing_status = "processing";
        s.replay_policy = hd::ReplayPolicy::Always;  // the stored-file head offers replay
    });
    f.start("rec-1");
    f.audio("rec-1", 1, 10);
    f.audio("rec-1", 2, 10);
    f.stop("rec-1");
    const auto done = f.step_until("rec-1", StepFixture::delivered);
    ASSERT_TRUE(done) << done.error().to_string();
    const RecordingStreamState delivered = f.stored("rec-1");
    ASSERT_TRUE(delivered.journal_cleanup_pending);
    const fs::path journal = f.recordings() / delivered.journal_name;
    ASSERT_TRUE(fs::exists(journal)) << "processing still ran at the receipt";
    ASSERT_TRUE(f.service.update_session(*delivered.stream_session_id, [](hd::Session& held) {
        held.processing_status = "complete";
        held.replay_admitted = true;
    }));

    // Handed to the processing thread as the stream worker hands it, then
    // the clock moves on (the verification and each file step of the
    // cleanup take their turn on the pass slot).
    recording::hand_on_delivered(f.rt(), *done);
    const auto finished = [&] {
        std::lock_guard lock(f.rt().background.processing_mutex);
        return f.rt().background.processing.finished.contains("rec-1");
    };
    auto& clock = *f.engine.clock;
    ASSERT_TRUE(norvalis::support::testing::eventually(
        [&] {
            if (finished()) return true;
            clock.advance(60s);
            return false;
        },
        20s, 20ms))
        << "the verification never finished the recording";

    const RecordingStreamState after = f.stored("rec-1");
    EXPECT_FALSE(after.journal_cleanup_pending);
    EXPECT_FALSE(after.recovery_failure);
    EXPECT_EQ(after.delivery_phase, DeliveryPhase::Delivered);
    EXPECT_EQ(after.terminal_receipt_json, delivered.terminal_receipt_json);
    EXPECT_FALSE(fs::exists(journal));
    {
        std::lock_guard lock(f.rt().background.processing_mutex);
        EXPECT_EQ(f.rt().background.processing.finished.at("rec-1"), recording::receipt_digest(after));
        EXPECT_FALSE(f.rt().background.processing.retries.contains("rec-1")) << "nothing left to verify";
    }
    {
        std::lock_guard lock(f.rt().delivery.delivered_mutex);
        EXPECT_FALSE(f.rt().delivery.delivered.at("rec-1").journal_cleanup_pending);
    }
    EXPECT_EQ(receipt_reports(f.rt()), 0u) << "no failure to report";
}

}  // namespace finish_delivery_cases
}  // namespace norvalis::recording::runtime_test
