// A user's retry of an upload that really failed: a recording delivered by
// its own stream thread over TLS to the hosted-service double meets an
// end-intent conflict after the stop, the upload status shows it as a
// failure the user can retry, and the retry takes it through the real step
// and worker to a delivered receipt, counted where the retry was counted.

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/audio_key/diagnostics.hpp"
#include "runtime_rules.hpp"
#include "stream_fixture.hpp"
#include "upload_retry.hpp"
#include "upload_status.hpp"

namespace norvalis::recording::runtime_test {
namespace retry_delivery_cases {

using namespace stream_testing;
using audio_key::diagnostics::EncryptionEvent;
using network::record_stream::RecordStreamErrorKind;
using recording::FailureKind;
using recording::FailureStage;
using recording::UploadPhase;

constexpr std::string_view kFinalizeConflict = "v1:p:finalize:protocol:409:0";

std::string scope_of(int account) { return testing::vexil_scope(account).substr(3); }

// The process counters of `event`, by context.
std::map<std::uint8_t, std::uint64_t> counts_by_context(EncryptionEvent event) {
    std::map<std::uint8_t, std::uint64_t> out;
    for (const auto& entry : audio_key::diagnostics::metrics_entries()) {
        if (entry.event != event) continue;
        out[audio_key::diagnostics::context_of(entry.audio_encryption_enabled, entry.sqlcipher_enabled,
                                               entry.encryption_fail_closed)] = entry.count;
    }
    return out;
}

// The contexts whose count rose since `before`, with the rise.
std::map<std::uint8_t, std::uint64_t> risen(const std::map<std::uint8_t, std::uint64_t>& before,
                                            EncryptionEvent event) {
    std::map<std::uint8_t, std::uint64_t> out;
    for (const auto& [context, count] : counts_by_context(event)) {
        const auto was = before.find(context);
        const std::uint64_t old = was == before.end() ? 0 : was->second;
        if (count > old) out[context] = count - old;
    }
    return out;
}

std::string answer_of(const std::expected<void, RuntimeError>& answer) {
    if (answer) return "accepted";
    const auto* stream = answer.error().stream_error();
    if (answer.error().is(RuntimeErrorKind::Stream) && stream != nullptr &&
        stream->kind() == RecordStreamErrorKind::AuthorizationChanged) {
        return "authority";
    }
    return std::string(answer.error().class_name());
}

// Waits in real time (at most `limit`) until the stored row satisfies `done`.
bool stored_within(StepFixture& f, const std::string& id, std::chrono::seconds limit,
                   const std::function<bool(const RecordingStreamState&)>& done) {
    return norvalis::support::testing::eventually(
        [&] {
            std::lock_guard lock(f.rt().runtime_mutex);
            auto row = store::recording_stream::load_recording_stream(*f.rt().core.store, id);
            return row && *row && done(**row);
        },
        limit, 20ms);
}

bool delivered_row(const RecordingStreamState& row) { return row.delivery_phase == DeliveryPhase::Delivered; }

bool blocked_by_conflict(const RecordingStreamState& row) {
    return row.delivery_phase == DeliveryPhase::Blocked && row.recovery_failure == kFinalizeConflict;
}

// A recording of both lanes, checkpointed and stopped, whose first end
// call the service refuses with a conflict; waits until the row is blocked.
void record_into_conflict(StepFixture& f, const std::string& id) {
    f.service.script(hd::Route::End, 1, hd::HttpScript{hd::answers::detail(409, "stream_end_intent_conflict")});
    f.start(id);
    f.audio(id, 1, 30);
    f.audio(id, 2, 30);
    f.checkpoint(id);
    f.audio(id, 1, 10);
    f.audio(id, 2, 10);
    f.stop(id);
    ASSERT_TRUE(stored_within(f, id, 20s, blocked_by_conflict))
        << "phase " << static_cast<int>(f.stored(id).delivery_phase) << " failure "
        << f.stored(id).recovery_failure.value_or("none");
}

std::expected<void, RuntimeError> retry(StepFixture& f, const std::string& id, int account = 1) {
    return recording::handle_retry_upload(f.rt(), recording::public_recording_id(id), scope_of(account));
}

const recording::UploadQueueItem* item_of(const recording::UploadSnapshot& snapshot, const std::string& id) {
    const std::string public_id = recording::public_recording_id(id);
    for (const auto& item : snapshot.queue.items) {
        if (item.recording_id == public_id) return &item;
    }
    return nullptr;
}

TEST(UploadRetryDelivery, AnEndIntentConflictIsShownRetriedDeliveredAndItsSuccessCountedWithTheAttempt) {
    StepFixture f(true, true);
    // The retried end is answered late, so that a second request meets the
    // retry still under way.
    f.service.script(hd::Route::End, 2, hd::HttpScript{.delay = 1500ms});
    record_into_conflict(f, "rec-1");

    // The failure is kept in the process's log just after its row is
    // stored; until then a snapshot knows it from the store only.
    std::expected<recording::UploadSnapshot, RuntimeError> failed = std::unexpected(RuntimeError::not_active());
    EXPECT_TRUE(eventually([&] {
        failed = recording::handle_upload_snapshot(f.rt());
        return failed && !failed->recent_failures.empty() &&
               failed->recent_failures[0].origin == recording::FailureOrigin::Observed;
    }));
    ASSERT_TRUE(failed) << failed.error().to_string();
    EXPECT_EQ(failed->phase, UploadPhase::Failed);
    const auto* item = item_of(*failed, "rec-1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->phase, UploadPhase::Failed);
    EXPECT_TRUE(item->can_retry);
    EXPECT_EQ(item->failure,
              (recording::FailureClassification{FailureStage::Finalize, FailureKind::Protocol, 409, 0, false}));
    ASSERT_EQ(failed->recent_failures.size(), 1u);
    const auto& observed = failed->recent_failures[0];
    EXPECT_EQ(observed.recording_id, recording::public_recording_id("rec-1"));
    EXPECT_EQ(observed.origin, recording::FailureOrigin::Observed);
    EXPECT_EQ(observed.detail, recording::StreamFailureDetail::EndIntentConflict);
    EXPECT_EQ(observed.occurrences, 1u);
    EXPECT_TRUE(observed.recording_stopped);

    const auto attempts_before = counts_by_context(EncryptionEvent::UploadRetryAttempt);
    const auto successes_before = counts_by_context(EncryptionEvent::UploadRetrySucceeded);
    const auto accepted = retry(f, "rec-1");
    ASSERT_EQ(answer_of(accepted), "accepted");
    const auto attempted = risen(attempts_before, EncryptionEvent::UploadRetryAttempt);
    ASSERT_EQ(attempted.size(), 1u) << "one attempt, in one context";
    EXPECT_EQ(attempted.begin()->second, 1u);

    // Asked again while the retry is under way: accepted, nothing changed.
    const RecordingStreamState during = f.stored("rec-1");
    EXPECT_NE(during.delivery_phase, DeliveryPhase::Blocked);
    EXPECT_FALSE(during.recovery_failure);
    EXPECT_EQ(answer_of(retry(f, "rec-1")), "accepted");
    EXPECT_EQ(risen(attempts_before, EncryptionEvent::UploadRetryAttempt), attempted) << "no second attempt counted";

    ASSERT_TRUE(stored_within(f, "rec-1", 20s, delivered_row))
        << "phase " << static_cast<int>(f.stored("rec-1").delivery_phase) << " failure "
        << f.stored("rec-1").recovery_failure.value_or("none");
    const RecordingStreamState row = f.stored("rec-1");
    EXPECT_FALSE(row.recovery_failure);
    ASSERT_TRUE(row.terminal_receipt_json);
    EXPECT_EQ(f.service.calls(hd::Route::End), 2u);
    expect_stored_equals_journal(f, row);
    ASSERT_TRUE(eventually([&] { return !risen(successes_before, EncryptionEvent::UploadRetrySucceeded).empty(); }));
    EXPECT_EQ(risen(successes_before, EncryptionEvent::UploadRetrySucceeded), attempted)
        << "the success is counted once, in the attempt's context";

    const auto uploaded = recording::handle_upload_snapshot(f.rt());
    ASSERT_TRUE(uploaded) << uploaded.error().to_string();
    EXPECT_EQ(uploaded->phase, UploadPhase::Uploaded);
    EXPECT_FALSE(uploaded->has_failed_uploads);
    EXPECT_EQ(uploaded->pending_count, 0u);
    EXPECT_EQ(item_of(*uploaded, "rec-1"), nullptr);
}

TEST(UploadRetryDelivery, AnotherAccountsRetryOfARealFailureLeavesItAsItWas) {
    StepFixture f(true, true);
    record_into_conflict(f, "rec-1");
    const RecordingStreamState blocked = f.stored("rec-1");
    const auto attempts_before = counts_by_context(EncryptionEvent::UploadRetryAttempt);

    EXPECT_EQ(answer_of(retry(f, "rec-1", 2)), "authority");
    EXPECT_TRUE(risen(attempts_before, EncryptionEvent::UploadRetryAttempt).empty()) << "no attempt counted";
    EXPECT_EQ(f.stored("rec-1"), blocked);
    EXPECT_TRUE(norvalis::support::testing::holds_for([&] { return f.service.calls(hd::Route::End) == 1u; }, 200ms))
        << "nothing went out again";

    const auto snapshot = recording::handle_upload_snapshot(f.rt());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->phase, UploadPhase::Failed);
    const auto* item = item_of(*snapshot, "rec-1");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->can_retry);
}

// The failed recording's row brought into a new engine whose recordings
// directory lacks its journal, as when the journal was deleted while the
// application was closed.
TEST(UploadRetryDelivery, ARetryWhoseJournalIsGoneBlocksTheRecordingForGood) {
    RecordingStreamState blocked;
    {
        StepFixture first(true, true);
        record_into_conflict(first, "rec-1");
        blocked = first.stored("rec-1");
    }
    StepFixture f(true, true, [&](store::CoreStore& s) {
        ASSERT_TRUE(store::recording_stream::save_recording_stream(s, blocked));
    });
    ASSERT_FALSE(std::filesystem::exists(f.recordings() / blocked.journal_name));
    // The new engine knows the conflict from the store only.
    const auto restored = recording::handle_upload_snapshot(f.rt());
    ASSERT_TRUE(restored) << restored.error().to_string();
    ASSERT_EQ(restored->recent_failures.size(), 1u);
    const auto& again = restored->recent_failures[0];
    EXPECT_EQ(again.recording_id, recording::public_recording_id("rec-1"));
    EXPECT_EQ(again.origin, recording::FailureOrigin::Restored);
    EXPECT_EQ(again.failure.stage, FailureStage::Finalize);
    EXPECT_EQ(again.failure.kind, FailureKind::Protocol);
    EXPECT_EQ(again.failure.status, 409u);
    EXPECT_EQ(again.occurrences, 1u);
    const auto* listed = item_of(*restored, "rec-1");
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(listed->can_retry);

    const auto attempts_before = counts_by_context(EncryptionEvent::UploadRetryAttempt);

    EXPECT_EQ(answer_of(retry(f, "rec-1")), "state");
    EXPECT_TRUE(risen(attempts_before, EncryptionEvent::UploadRetryAttempt).empty()) << "no attempt counted";
    const RecordingStreamState after = f.stored("rec-1");
    EXPECT_EQ(after.delivery_phase, DeliveryPhase::Blocked);
    EXPECT_EQ(after.recovery_failure, "missing_durable_audio");

    const auto snapshot = recording::handle_upload_snapshot(f.rt());
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->phase, UploadPhase::Failed);
    const auto* item = item_of(*snapshot, "rec-1");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->phase, UploadPhase::Failed);
    EXPECT_FALSE(item->can_retry);
    EXPECT_EQ(answer_of(retry(f, "rec-1")), "state") << "and it stays so";
}

TEST(UploadRetryDelivery, ARecordingStillCapturingIsNotRetried) {
    StepFixture f(true, true);
    f.start("rec-live");
    f.audio("rec-live", 1, 10);
    f.audio("rec-live", 2, 10);
    f.checkpoint("rec-live");
    const auto attempts_before = counts_by_context(EncryptionEvent::UploadRetryAttempt);

    EXPECT_EQ(answer_of(retry(f, "rec-live")), "state");
    EXPECT_TRUE(risen(attempts_before, EncryptionEvent::UploadRetryAttempt).empty());
    const RecordingStreamState row = f.stored("rec-live");
    EXPECT_EQ(row.capture_phase, CapturePhase::Capturing);
    EXPECT_FALSE(row.recovery_failure);

    // Its own delivery goes on untouched (and ends before the engine does).
    f.stop("rec-live");
    EXPECT_TRUE(stored_within(f, "rec-live", 20s, delivered_row));
    EXPECT_TRUE(risen(attempts_before, EncryptionEvent::UploadRetryAttempt).empty());
}

}  // namespace retry_delivery_cases
}  // namespace norvalis::recording::runtime_test
