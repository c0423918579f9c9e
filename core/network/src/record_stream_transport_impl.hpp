#pragma once

// The session handle's state over a live session, and the pieces of the
// transport that tests reach directly.

#include <atomic>
#include <mutex>
#include <optional>

#include "live_session.hpp"
#include "norvalis/network/record_stream_transport.hpp"
#include "websocket_client.hpp"

namespace norvalis::network::record_stream {

struct RecordStreamSessionHandle::Impl {
    LiveSession session;
    std::atomic<bool> accepting_calls{true};
    std::atomic<std::uint64_t> active_calls{0};

    std::mutex finish_mutex;  // serialises finishes; the slot's mutex is taken inside it
    std::mutex slot_mutex;
    std::optional<support::OneShotReceiver<FinishOutcome>> finish_slot;
};

// The wire name of a WebSocket transport failure.
inline std::string_view transport_failure_name(network::WebSocketFailure failure) noexcept {
    return network::websocket_failure_name(failure);
}

// The session settings a start record gives, after its checks.
Result<DriveSettings> session_settings(StreamStartRecord record, CredentialSource& credentials,
                                       const EnvironmentLookupFn& environment);

// Runs one end-detection request and sends its answer, with the instant it
// was obtained, into `sender`.
awaitable<void> end_detection_task(std::shared_ptr<const SessionContext> context, CancellationToken token,
                                   support::OneShotSender<EndDetectionSignal> sender);

}  // namespace norvalis::network::record_stream
