// Binding the stream session the service created to its recording: what is
// bound, what is refused as contradicting the recording, and the answers of
// a closed runtime and a refused save.

#include "session_binding.hpp"

#include "norvalis/support/rfc3339_millis.hpp"
#include "runtime_harness.hpp"

namespace norvalis::recording::runtime_test {
namespace binding_cases {

using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;
using recording::HostedIdentity;
using recording::StreamSessionBinding;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;
using store::recording_stream::RecordingStreamState;

const std::string kScopeA = "v1:" + std::string(64, 'a');
const std::string kScopeB = "v1:" + std::string(64, 'b');
const std::string kSession = "rsess:" + std::string(32, 's');
const std::string kOtherSession = "rsess:" + std::string(32, 't');

RecordingStreamState capturing_row() {
    RecordingStreamState s;
    s.recording_id = "rec-1";
    s.recording_epoch = "epoch-1";
    s.journal_name = "rec-1.mstr";
    s.recording_started_at = "2025-01-31T09:00:00.000Z";
    s.create_idempotency_key = "rec-1";
    s.device_platform = "macos";
    s.capture_phase = CapturePhase::Capturing;
    s.delivery_phase = DeliveryPhase::CreatingStream;
    s.updated_at_ms = 1'000;
    return s;
}

void register_delivery(RecordingRuntime& rt, const RecordingStreamState& stored, const RecordingStreamState& held) {
    std::lock_guard lock(rt.runtime_mutex);
    ASSERT_TRUE(store::recording_stream::save_recording_stream(*rt.core.store, stored));
    recording::DeliveryState delivery;
    delivery.state = held;
    rt.core.deliveries.insert_or_assign(held.recording_id, std::move(delivery));
}

RecordingStreamState stored_row(RecordingRuntime& rt) {
    std::lock_guard lock(rt.runtime_mutex);
    auto row = store::recording_stream::load_recording_stream(*rt.core.store, "rec-1");
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : RecordingStreamState{};
}

std::string answer_of(const std::expected<void, RecordStreamError>& answer) {
    if (answer) return "ok";
    switch (answer.error().kind()) {
        case RecordStreamErrorKind::Cancelled: return "cancelled";
        case RecordStreamErrorKind::ProtocolViolation: return "protocol";
        case RecordStreamErrorKind::Internal: return "internal";
        default: return "other " + std::to_string(answer.error().code());
    }
}

TEST(StreamSessionBinding, BindsOnceAndRefusesWhatContradictsTheRecording) {
    auto engine = open_test_engine();
    ASSERT_TRUE(engine);
    RecordingRuntime& rt = **engine;
    register_delivery(rt, capturing_row(), capturing_row());
    const HostedIdentity account{"acct-1", kScopeA, 3};
    const std::string created_at = support::format_rfc3339_millis(engine->clock->wall_ms());

    struct Case {
        std::string_view name;
        std::string recording_id;
        std::string epoch;
        HostedIdentity identity;
        std::string session;
        std::string meeting;
        std::string_view answer;
    };
    const Case cases[] = {
        {"first binding", "rec-1", "epoch-1", account, kSession, "m-1", "ok"},
        {"the same ids again", "rec-1", "epoch-1", account, kSession, "m-1", "ok"},
        {"another meeting", "rec-1", "epoch-1", account, kSession, "m-2", "protocol"},
        {"another session", "rec-1", "epoch-1", account, kOtherSession, "m-1", "protocol"},
        {"another account", "rec-1", "epoch-1", {"acct-2", kScopeA, 3}, kSession, "m-1", "protocol"},
        {"another scope", "rec-1", "epoch-1", {"acct-1", kScopeB, 3}, kSession, "m-1", "protocol"},
        {"another account generation", "rec-1", "epoch-1", {"acct-1", kScopeA, 4}, kSession, "m-1", "protocol"},
        {"another epoch", "rec-1", "epoch-0", account, kSession, "m-1", "protocol"},
        {"an unknown recording", "rec-9", "epoch-1", account, kSession, "m-1", "internal"},
    };
    for (const Case& c : cases) {
        StreamSessionBinding binding(engine->runtime, c.recording_id, c.epoch, c.identity);
        EXPECT_EQ(answer_of(binding.session_created(c.session, c.meeting)), c.answer) << c.name;
        engine->clock->advance(std::chrono::seconds(1));
        // Whatever came later, the row keeps the first binding.
        const RecordingStreamState row = stored_row(rt);
        EXPECT_EQ(row.meeting_id, "m-1") << c.name;
        EXPECT_EQ(row.stream_session_id, kSession) << c.name;
        EXPECT_EQ(row.stream_created_at, created_at) << c.name;
        EXPECT_EQ(row.hosted_account_id, "acct-1") << c.name;
        EXPECT_EQ(row.hosted_scope_fingerprint, kScopeA) << c.name;
        EXPECT_EQ(row.hosted_account_generation, 3u) << c.name;
    }
    // The second binding moved the update time on, and the session's account is kept.
    EXPECT_EQ(stored_row(rt).updated_at_ms, static_cast<std::uint64_t>(engine->clock->wall_ms()) - 8'000);
    std::lock_guard lock(rt.runtime_mutex);
    EXPECT_EQ(rt.core.deliveries.find("rec-1")->second.session_identity, account);
}

TEST(StreamSessionBinding, ClosedOrGoneRuntimesAnswerCancelledAndARefusedSaveKeepsTheBindingInMemory) {
    const HostedIdentity account{"acct-1", kScopeA, 3};
    {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine);
        RecordingRuntime& rt = **engine;

        // The stored row was delivered meanwhile: the save is refused.
        RecordingStreamState delivered = capturing_row();
        delivered.capture_phase = CapturePhase::Stopped;
        delivered.recording_ended_at = "2025-01-31T09:05:07.123Z";
        delivered.delivery_phase = DeliveryPhase::Delivered;
        delivered.meeting_id = "m-1";
        delivered.stream_session_id = kSession;
        delivered.stream_created_at = "2025-01-31T09:00:01.000Z";
        delivered.stream_end_called_at = "2025-01-31T09:05:08.000Z";
        delivered.hosted_account_id = "acct-1";
        delivered.hosted_scope_fingerprint = kScopeA;
        delivered.hosted_account_generation = 3;
        delivered.terminal_receipt_json = R"({"schema_version":2,"session_id":")" + kSession + R"("})";
        register_delivery(rt, delivered, capturing_row());

        StreamSessionBinding binding(engine->runtime, "rec-1", "epoch-1", account);
        EXPECT_EQ(answer_of(binding.session_created(kSession, "m-1")), "internal");
        {
            std::lock_guard lock(rt.runtime_mutex);
            const auto& delivery = rt.core.deliveries.find("rec-1")->second;
            EXPECT_EQ(delivery.state.stream_session_id, kSession);
            EXPECT_EQ(delivery.state.meeting_id, "m-1");
            EXPECT_EQ(delivery.session_identity, account);
        }

        close_driving(rt, *engine->clock);
        StreamSessionBinding after_close(engine->runtime, "rec-1", "epoch-1", account);
        EXPECT_EQ(answer_of(after_close.session_created(kOtherSession, "m-2")), "cancelled");
        std::lock_guard lock(rt.runtime_mutex);
        EXPECT_EQ(rt.core.deliveries.find("rec-1")->second.state.stream_session_id, kSession);
    }

    std::weak_ptr<RecordingRuntime> gone;
    {
        auto engine = open_test_engine();
        ASSERT_TRUE(engine);
        gone = engine->runtime;
    }
    StreamSessionBinding orphan(gone, "rec-1", "epoch-1", account);
    EXPECT_EQ(answer_of(orphan.session_created(kSession, "m-1")), "cancelled");
}

}  // namespace binding_cases
}  // namespace norvalis::recording::runtime_test
