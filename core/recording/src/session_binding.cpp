#include "session_binding.hpp"

#include <algorithm>

#include "norvalis/support/rfc3339_millis.hpp"

namespace norvalis::recording {

namespace {

using network::record_stream::RecordStreamError;
using network::record_stream::RecordStreamErrorKind;

std::unexpected<RecordStreamError> refuse(RecordStreamErrorKind kind) {
    return std::unexpected(RecordStreamError::of(kind));
}

template <class T, class U>
bool differs(const std::optional<T>& held, const U& given) {
    return held.has_value() && *held != given;
}

}  // namespace

StreamSessionBinding::StreamSessionBinding(std::weak_ptr<RecordingRuntime> runtime, std::string recording_id,
                                           std::string recording_epoch, HostedIdentity identity)
    : runtime_(std::move(runtime)),
      recording_id_(std::move(recording_id)),
      recording_epoch_(std::move(recording_epoch)),
      identity_(std::move(identity)) {}

std::expected<void, RecordStreamError> StreamSessionBinding::session_created(std::string_view session_id,
                                                                             std::string_view meeting_id) {
    const std::shared_ptr<RecordingRuntime> runtime = runtime_.lock();
    if (!runtime || runtime->closed) return refuse(RecordStreamErrorKind::Cancelled);

    std::lock_guard lock(runtime->runtime_mutex);
    const std::int64_t wall_ms = runtime->clock().wall_ms();
    const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(wall_ms, 0));
    auto found = runtime->core.deliveries.find(recording_id_);
    if (found == runtime->core.deliveries.end()) return refuse(RecordStreamErrorKind::Internal);
    DeliveryState& delivery = found->second;
    const RecordingStreamState& held = delivery.state;

    if (held.recording_epoch != recording_epoch_ || delivery.live_session || differs(held.meeting_id, meeting_id) ||
        differs(held.stream_session_id, session_id) || differs(held.hosted_account_id, identity_.account_id) ||
        differs(held.hosted_scope_fingerprint, identity_.scope_fingerprint) ||
        differs(held.hosted_account_generation, identity_.account_generation)) {
        return refuse(RecordStreamErrorKind::ProtocolViolation);
    }

    RecordingStreamState bound = held;
    bound.meeting_id = std::string(meeting_id);
    bound.stream_session_id = std::string(session_id);
    if (!bound.stream_created_at) bound.stream_created_at = support::format_rfc3339_millis(wall_ms);
    bound.hosted_account_id = identity_.account_id;
    bound.hosted_scope_fingerprint = identity_.scope_fingerprint;
    bound.hosted_account_generation = identity_.account_generation;
    bound.updated_at_ms = std::max(bound.updated_at_ms, now_ms);
    delivery.state = bound;
    delivery.session_identity = identity_;

    if (!store::recording_stream::save_recording_stream(*runtime->core.store, bound)) {
        return refuse(RecordStreamErrorKind::Internal);
    }
    return {};
}

}  // namespace norvalis::recording
