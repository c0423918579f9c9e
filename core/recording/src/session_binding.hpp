#pragma once

// The runtime's answer to the record-stream client once the service created
// a stream session for a recording, before any audio is sent: the meeting
// id, the stream session id and the account the session was created for are
// bound to the recording's stored stream state.
//
// Answers:
//   cancelled  the runtime is gone or closed (nothing written);
//   protocol   the binding contradicts the recording: another epoch, a live
//              session already attached, or a meeting, stream session,
//              account, scope or account generation other than the one
//              already held (nothing changed);
//   internal   no delivery for the recording, or the store refused the
//              save. The service has created the session already, so a
//              binding the store refused stays in memory and the next save
//              carries it.
// A second call with the same ids succeeds and keeps the first
// `stream_created_at`.
//
// The callback holds the runtime weakly and takes the runtime mutex.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "norvalis/network/record_stream_transport.hpp"
#include "runtime.hpp"

namespace norvalis::recording {

class StreamSessionBinding final : public network::record_stream::SessionCreatedCallback {
public:
    StreamSessionBinding(std::weak_ptr<RecordingRuntime> runtime, std::string recording_id, std::string recording_epoch,
                         HostedIdentity identity);

    std::expected<void, network::record_stream::RecordStreamError> session_created(
        std::string_view session_id, std::string_view meeting_id) override;

private:
    std::weak_ptr<RecordingRuntime> runtime_;
    std::string recording_id_;
    std::string recording_epoch_;
    HostedIdentity identity_;
};

}  // namespace norvalis::recording
