#include "norvalis/network/record_stream_transport.hpp"

#include <limits>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "live_session.hpp"
#include "record_stream_sessions.hpp"
#include "record_stream_start.hpp"
#include "record_stream_transport_impl.hpp"
#include "runtime.hpp"

namespace norvalis::network::record_stream {

namespace asio = network::asio;
using Kind = RecordStreamErrorKind;

namespace {

constexpr std::chrono::seconds kFreshSignal{5};

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Gives the 1 an enqueue added back on every way out.
class ActiveCall {
public:
    explicit ActiveCall(std::atomic<std::uint64_t>& count) : count_(count) {
        count_.fetch_add(1, std::memory_order_acq_rel);
    }
    ~ActiveCall() { count_.fetch_sub(1, std::memory_order_acq_rel); }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;

private:
    std::atomic<std::uint64_t>& count_;
};

// The enqueue guard: Refused once finish began or after cancel, BufferFull
// when another thread holds the buffer; otherwise `work` runs under the
// buffer's lock.
template <class Work, class Answer>
Answer guarded(RecordStreamSessionHandle::Impl& impl, Work&& work, Answer busy, Answer refused) {
    ActiveCall call(impl.active_calls);
    if (!impl.accepting_calls.load(std::memory_order_acquire)) return refused;
    LiveSessionState& state = *impl.session.state;
    if (state.cancelled.load(std::memory_order_acquire)) return refused;
    std::unique_lock lock(state.buffer_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return busy;
    return work(*state.buffer);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small operations

MillisAndNanos duration_millis(const TimeBudget& duration) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t from_nanos = duration.nanoseconds / 1'000'000;
    const auto nanos = static_cast<std::uint32_t>(duration.nanoseconds % 1'000'000);
    if (duration.seconds > (kMax - from_nanos) / 1000) return {kMax, nanos};
    return {duration.seconds * 1000 + from_nanos, nanos};
}

StreamStartRecord with_title(StreamStartRecord record, std::optional<std::string> title) {
    record.title = std::move(title);
    return record;
}

StreamStartRecord with_calendar_occurrence(StreamStartRecord record,
                                           std::optional<AudioStreamCalendarOccurrenceReference> occurrence) {
    record.calendar_occurrence = std::move(occurrence);
    return record;
}

std::string close_initiator(std::string_view recorded, const std::optional<RecordStreamError>& terminal, bool cancelled,
                            bool cause_recorded) {
    if (!recorded.empty() && recorded != "unknown") return std::string(recorded);
    if (terminal && terminal->kind() == Kind::BufferFull) return "client-buffer-full";
    if (cancelled && !cause_recorded) return "client-cancelled";
    return "unknown";
}

std::optional<std::expected<UserStreamEndDetectionResponseV2, RecordStreamError>> take_fresh_signal(
    EndDetectionReceiver& receiver, const support::Clock& clock) {
    auto received = receiver.try_receive();
    if (!received) {
        if (received.error() == support::ReceiveError::Timeout) return std::nullopt;
        return std::unexpected(RecordStreamError::of(Kind::Cancelled));
    }
    const auto age = clock.monotonic() - received->obtained_at;
    if (age > kFreshSignal) return std::unexpected(RecordStreamError::of(Kind::Timeout));
    return std::move(received->answer);
}

std::expected<void, RecordStreamError> check_abort_hook(const std::shared_ptr<const RequestAbortHook>& hook) {
    if (!hook || !*hook) return {};
    switch ((*hook)()) {
        case 0: return {};
        case 1: return std::unexpected(RecordStreamError::of(Kind::InvalidCredential));
        case 2: return std::unexpected(RecordStreamError::of(Kind::AuthorizationChanged));
        default: return std::unexpected(RecordStreamError::invalid_request("aborted"));
    }
}

std::optional<std::uint64_t> retry_after(const RecordStreamError& error) noexcept {
    if (error.kind() != Kind::Retryable) return std::nullopt;
    return error.retry_after_seconds();
}

// ---------------------------------------------------------------------------
// End detection

awaitable<void> end_detection_task(std::shared_ptr<const SessionContext> context, CancellationToken token,
                                   support::OneShotSender<EndDetectionSignal> sender) {
    auto answer = co_await run_end_detection_request(*context, token, kEndDetectionLimit);
    EndDetectionSignal signal{std::move(answer), support::system_clock().monotonic()};
    std::move(sender).send(std::move(signal));
}

// ---------------------------------------------------------------------------
// The handle

RecordStreamSessionHandle::RecordStreamSessionHandle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RecordStreamSessionHandle::RecordStreamSessionHandle(RecordStreamSessionHandle&&) noexcept = default;
RecordStreamSessionHandle& RecordStreamSessionHandle::operator=(RecordStreamSessionHandle&& other) noexcept {
    if (this != &other) {
        if (impl_) cancel_session();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

RecordStreamSessionHandle::~RecordStreamSessionHandle() {
    if (impl_) cancel_session();
}

const std::string& RecordStreamSessionHandle::meeting_id() const { return impl_->session.context->meeting_id; }
const std::string& RecordStreamSessionHandle::session_id() const { return impl_->session.context->session_id; }
std::uint8_t RecordStreamSessionHandle::encoding() const { return impl_->session.context->audio_encoding; }

AudioStreamCursors RecordStreamSessionHandle::session_cursors() const {
    auto& state = *impl_->session.state;
    std::lock_guard lock(state.buffer_mutex);
    return state.buffer->window().acknowledged();
}

std::optional<RecordStreamError> RecordStreamSessionHandle::session_status() const {
    auto& state = *impl_->session.state;
    std::lock_guard lock(state.buffer_mutex);
    return state.buffer->terminal_failure();
}

ConnectionMetricsReport RecordStreamSessionHandle::connection_metrics() const {
    auto& state = *impl_->session.state;
    const auto& limits = impl_->session.context->limits;
    ConnectionMetricsReport report;
    ConnectionRecord record;
    {
        std::lock_guard lock(state.record_mutex);
        record = state.record;
    }
    ConnectionMetrics metrics;
    {
        std::lock_guard lock(state.metrics_mutex);
        metrics = state.metrics;
    }
    std::optional<RecordStreamError> terminal;
    {
        std::lock_guard lock(state.buffer_mutex);
        const DeliveryBuffer& buffer = *state.buffer;
        terminal = buffer.terminal_failure();
        report.pending_frames = buffer.queue().size();
        report.pending_bytes = buffer.queue().bytes();
        report.accepted_frames = buffer.window().frames_in_flight();
        report.accepted_batches = buffer.window().batches_in_flight();
        report.backpressure_events = buffer.metrics().refused_full();
        report.backpressure_duration_ms = buffer.metrics().full_ms_so_far();
        report.peak_pending_frames = buffer.metrics().high_water_mark();
        const auto& next = buffer.queue().next_cursors();
        const auto& acked = buffer.window().acknowledged();
        report.microphone_ack_lag_samples =
            saturating_sub(next.microphone.sample_cursor, acked.microphone.sample_cursor);
        report.system_ack_lag_samples = saturating_sub(next.system.sample_cursor, acked.system.sample_cursor);
        const std::uint64_t now = buffer.metrics().now_ms();
        report.durable_ack_idle_ms = saturating_sub(now, buffer.metrics().last_progress_ms());
        if (const auto accepted = buffer.metrics().last_accepted_ms()) {
            report.accepted_ack_idle_ms = saturating_sub(now, *accepted);
        }
    }
    report.maximum_pending_frames = limits.max_buffered_frames;
    report.maximum_pending_bytes = limits.max_buffered_bytes;

    report.connection_attempts = record.attempts;
    report.connections_opened = record.opened;
    if (record.opened_at) {
        const auto lasted =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *record.opened_at);
        report.connection_duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, lasted.count()));
    } else {
        report.connection_duration_ms = record.duration_ms;
    }
    report.close_initiator = close_initiator(
        record.close_initiator, terminal, state.cancelled.load(std::memory_order_acquire), !record.close_cause.empty());
    report.close_code = record.close_code;
    if (metrics.failure_present) {
        report.websocket_failure_stage = metrics.failure_stage;
        report.websocket_failure_category = metrics.failure_class;
    }
    if (!record.close_cause.empty()) report.websocket_error_kind = record.close_cause;
    report.websocket_durable_ack_observed = metrics.durable_over_websocket;
    report.http_fallback_used = metrics.fell_back_to_replay;
    return report;
}

EnqueueAnswer RecordStreamSessionHandle::enqueue_chunk(const AudioChunk& chunk) {
    auto& state = *impl_->session.state;
    const auto answer = guarded(
        *impl_, [&](DeliveryBuffer& buffer) { return buffer.enqueue_frame(chunk); }, EnqueueAnswer::BufferFull,
        EnqueueAnswer::Refused);
    if (answer == EnqueueAnswer::Accepted) state.inbox.wake();
    return answer;
}

RecordStreamSessionHandle::EnqueueRun RecordStreamSessionHandle::enqueue_chunks(std::span<const AudioChunk> chunks,
                                                                                bool flush) {
    auto& state = *impl_->session.state;
    bool wake = false;
    const auto run = guarded(
        *impl_,
        [&](DeliveryBuffer& buffer) {
            buffer.batching().set_hold_for_batch(true);
            EnqueueRun out;
            for (const auto& chunk : chunks) {
                const auto answer = buffer.enqueue_frame(chunk);
                if (answer != EnqueueAnswer::Accepted) {
                    out.answer = answer;
                    break;
                }
                ++out.taken;
            }
            if (flush && out.taken == chunks.size()) buffer.batching().set_flush_requested(true);
            if (out.answer == EnqueueAnswer::BufferFull) buffer.batching().set_was_full(true);
            wake = buffer.batch_due();
            return out;
        },
        EnqueueRun{0, EnqueueAnswer::BufferFull}, EnqueueRun{0, EnqueueAnswer::Refused});
    if (wake) state.inbox.wake();
    return run;
}

EndDetectionRequest RecordStreamSessionHandle::request_end_detection() {
    auto context = impl_->session.context;
    if (!context->end_detection_url) return EndDetectionUnavailable{};
    auto runtime = network::global_runtime();
    if (!runtime) return RecordStreamError::of(Kind::Internal);
    auto [sender, receiver] = support::make_oneshot<EndDetectionSignal>();
    asio::co_spawn(asio::make_strand((*runtime)->executor()),
                   end_detection_task(std::move(context), impl_->session.state->token, std::move(sender)),
                   asio::detached);
    return std::move(receiver);
}

std::expected<void, RecordStreamError> RecordStreamSessionHandle::set_recording_end(
    std::string_view recording_ended_at) {
    auto& state = *impl_->session.state;
    std::lock_guard lock(state.end_time_mutex);
    if (state.recording_ended_at && *state.recording_ended_at != recording_ended_at) {
        return std::unexpected(RecordStreamError::invalid_request("recording_ended_at"));
    }
    state.recording_ended_at = std::string(recording_ended_at);
    return {};
}

std::expected<AudioStreamEndResponse, RecordStreamError> RecordStreamSessionHandle::wait_finished() {
    Impl& impl = *impl_;
    auto& state = *impl.session.state;
    impl.accepting_calls.store(false, std::memory_order_release);
    while (impl.active_calls.load(std::memory_order_acquire) != 0) std::this_thread::yield();

    std::lock_guard finishing(impl.finish_mutex);
    if (state.cancelled.load(std::memory_order_acquire)) {
        return std::unexpected(RecordStreamError::of(Kind::SessionClosed));
    }
    std::optional<support::OneShotReceiver<FinishOutcome>> receiver;
    {
        std::lock_guard slot(impl.slot_mutex);
        if (!impl.finish_slot) {
            auto [sender, fresh] = support::make_oneshot<FinishOutcome>();
            SessionRequest request{SessionRequest::Kind::Finish,
                                   std::make_shared<support::OneShotSender<FinishOutcome>>(std::move(sender))};
            if (!state.inbox.send(std::move(request))) {
                return std::unexpected(RecordStreamError::of(Kind::SessionClosed));
            }
            impl.finish_slot.emplace(std::move(fresh));
            state.inbox.wake();
        }
        receiver.emplace(std::move(*impl.finish_slot));
        impl.finish_slot.reset();
    }
    for (;;) {
        auto answer = receiver->receive_for(std::chrono::hours(1));
        if (answer) return std::move(*answer);
        if (answer.error() == support::ReceiveError::Disconnected) {
            return std::unexpected(RecordStreamError::of(Kind::Internal));
        }
    }
}

std::expected<AudioStreamEndResponse, RecordStreamError> RecordStreamSessionHandle::finish(
    std::string_view recording_ended_at) {
    if (auto recorded = set_recording_end(recording_ended_at); !recorded) return std::unexpected(recorded.error());
    return wait_finished();
}

void RecordStreamSessionHandle::cancel_session() {
    auto& state = *impl_->session.state;
    if (state.cancelled.exchange(true, std::memory_order_acq_rel)) return;
    {
        std::lock_guard lock(state.buffer_mutex);
        state.buffer->cancel();
    }
    state.token.cancel();
    state.inbox.send(SessionRequest{SessionRequest::Kind::Cancel, nullptr});
    state.inbox.wake();
}

// ---------------------------------------------------------------------------
// The transport

Result<DriveSettings> session_settings(StreamStartRecord record, CredentialSource& credentials,
                                       const EnvironmentLookupFn& environment) {
    StartValues values;
    values.delivery_route = record.delivery_route;
    values.idempotency_key = record.idempotency_key;
    values.recording_epoch = record.recording_epoch;
    values.continuation_of_session_id = record.continuation_of_session_id;
    values.existing_session_id = record.existing_session_id;
    values.existing_meeting_id = record.existing_meeting_id;
    values.authorization_text = record.authorization_text;
    values.account_scope = record.identity.account_scope;
    values.title = record.title;
    values.calendar_occurrence = record.calendar_occurrence;
    // A fresh set of limits for every session.
    const TransportLimits limits{};
    auto checked = validate_start_values(std::move(values), limits);
    if (!checked) return std::unexpected(checked.error());

    DriveSettings settings;
    settings.endpoint = std::move(record.endpoint);
    if (environment) settings.environment = environment;
    settings.credentials = &credentials;
    settings.identity = std::move(record.identity);
    settings.recording_epoch = std::move(checked->values.recording_epoch);
    settings.idempotency_key = std::move(checked->values.idempotency_key);
    settings.recording_started_at = std::move(record.recording_started_at);
    if (checked->values.title || record.record_source || record.device_platform ||
        checked->values.calendar_occurrence) {
        settings.context =
            AudioStreamStartContext{std::move(checked->values.title), std::move(record.record_source),
                                    std::move(record.device_platform), std::move(checked->values.calendar_occurrence)};
    }
    settings.supports_inactivity_continuation = record.supports_inactivity_continuation;
    settings.continuation_of_session_id = std::move(checked->values.continuation_of_session_id);
    settings.existing_session_id = std::move(checked->values.existing_session_id);
    settings.existing_meeting_id = std::move(checked->values.existing_meeting_id);
    settings.file_mode = record.file_mode;
    settings.limits = checked->limits;
    return settings;
}

namespace {

std::expected<RecordStreamSessionHandle, RecordStreamError> start(StreamStartRecord record,
                                                                  CredentialSource& credentials, TimeBudget budget,
                                                                  std::unique_ptr<SessionCreatedCallback> callback,
                                                                  const EnvironmentLookupFn& environment) {
    if (budget.zero()) return std::unexpected(RecordStreamError::invalid_request("overall_timeout"));
    const auto limit = RecordStreamTransport::establishment_limit(record.file_mode);
    auto settings = session_settings(std::move(record), credentials, environment);
    if (!settings) return std::unexpected(settings.error());
    if (callback) {
        std::shared_ptr<SessionCreatedCallback> target = std::move(callback);
        settings->on_started = [target](std::string_view session_id, std::string_view meeting_id) {
            return target->session_created(session_id, meeting_id);
        };
    }
    auto shared = std::make_shared<DriveSettings>(std::move(*settings));
    auto session = network::run_with_limit<LiveSession>(limit, [shared] { return drive_session(*shared); });
    if (!session) return std::unexpected(session.error());
    auto impl = std::make_unique<RecordStreamSessionHandle::Impl>();
    impl->session = std::move(*session);
    return RecordStreamSessionHandle(std::move(impl));
}

}  // namespace

RecordStreamTransport::RecordStreamTransport() : environment_(&network::process_environment) {}
RecordStreamTransport::RecordStreamTransport(EnvironmentLookupFn environment) : environment_(std::move(environment)) {}

std::chrono::nanoseconds RecordStreamTransport::establishment_limit(bool file_mode) noexcept {
    return file_mode ? std::chrono::seconds(60) : std::chrono::seconds(10);
}

std::expected<RecordStreamSessionHandle, RecordStreamError> RecordStreamTransport::stream_session(
    StreamStartRecord record, CredentialSource& credentials, TimeBudget budget) const {
    return start(std::move(record), credentials, budget, nullptr, environment_);
}

std::expected<RecordStreamSessionHandle, RecordStreamError> RecordStreamTransport::stream_session_with_target(
    StreamStartRecord record, CredentialSource& credentials, TimeBudget budget,
    std::unique_ptr<SessionCreatedCallback> callback) const {
    return start(std::move(record), credentials, budget, std::move(callback), environment_);
}

std::expected<EndOutcome, RecordStreamError> RecordStreamTransport::end_session(
    const SessionReference& reference) const {
    return record_stream::end_session(reference, kOperationLimit, environment_);
}

std::expected<AudioStreamHeadResponse, RecordStreamError> RecordStreamTransport::inspect_session(
    const SessionReference& reference, InspectMode mode) const {
    return record_stream::inspect_session(reference, mode, kOperationLimit, environment_);
}

}  // namespace norvalis::network::record_stream
