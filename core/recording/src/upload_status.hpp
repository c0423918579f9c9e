#pragma once

// How the uploads stand, answered from the runtime's own state without a
// network call: the whole upload picture (upload_snapshot) and one page of
// one account scope's upload queue (upload_queue_snapshot). Both are one
// computation made with the runtime mutex held from the first read to the
// end, so that the recordings, their deliveries and the store state belong
// to one moment; it writes nothing.
//
// Upload class of one recording, first rule that applies:
//   1. signed out (lifecycle byte nonzero), unbound, awaiting delivery and
//      waiting for auth or creating its stream: needs sign-in (3);
//   2. lifecycle byte zero, waiting for auth, awaiting delivery: waiting (0);
//   3. creating its stream, awaiting delivery, its stored failure a
//      create-stage credential failure: waiting (0);
//   4. an accepted upload retry is kept for it: uploading (1);
//   5. an auth block or a retryable block, bound to the current account:
//      uploading (1);
//   6. by delivery phase: waiting for auth 3; creating, streaming and
//      finalizing 1; delivered and blocked 4.
//
// The pending list is the recordings list (newest first) less those still
// capturing and the delivered ones without a final stored failure; with a
// requested scope only recordings visible to the current account are kept,
// so one account never pages through another's recordings. The queue is the
// pending recordings that are visible, memory only, failed, uploading on a
// user's retry, or waiting with a stored failure. Pages hold 24 items.
//
// A requested scope must be 64 lower-case hex digits, and the account must
// be the same at the end as at the start; either failure is the record
// stream's authority error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/recording/records.hpp"
#include "runtime.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

inline constexpr std::size_t kUploadPageSize = 24;
// The largest duration in milliseconds a sample cursor can give.
inline constexpr std::uint64_t kMaxAudioDurationMs = 768614336404564ULL;

std::string_view upload_phase_name(UploadPhase phase) noexcept;

// What the upload class of a recording is judged against.
struct UploadContext {
    const RuntimeCore* core = nullptr;
    std::optional<HostedIdentity> account;
    std::optional<std::string> requested_scope;  // 64 hex digits, without "v1:"
    std::uint8_t lifecycle_status = 0;
};

// 0 waiting, 1 uploading, 3 needs sign-in, 4 failed.
UploadPhase upload_class(const UploadContext& context, const RecordingStreamState& state);

// The duration of the longer lane at 24000 samples a second, saturating.
std::uint64_t audio_duration_ms(std::uint64_t microphone_samples, std::uint64_t system_samples) noexcept;

// The runtime mutex is taken here.
std::expected<UploadSnapshot, RuntimeError> upload_status_text(RecordingRuntime& runtime,
                                                               std::optional<std::string_view> account_scope,
                                                               std::uint64_t offset);
std::expected<UploadSnapshot, RuntimeError> handle_upload_snapshot(RecordingRuntime& runtime);
std::expected<UploadQueueSnapshot, RuntimeError> handle_upload_queue_snapshot(
    RecordingRuntime& runtime, std::optional<std::string_view> account_scope, std::uint64_t offset);

}  // namespace norvalis::recording
