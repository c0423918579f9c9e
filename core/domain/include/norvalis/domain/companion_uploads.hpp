#pragma once

// The answer to "recording.getUploads": one page of the account's upload
// history, produced by the application, read and checked here, and written
// out again in canonical form.
//
// Reading (every record): a JSON object (an array is refused) with only its
// listed keys and every required key; an optional key may be absent or null;
// integers are JSON integers without fraction or exponent, not negative,
// within their width; enumeration words are exact. The reader itself lets
// "nextOffset" be absent: that the key is present in the application's answer
// is a rule of the page check, which therefore runs on the raw answer.
//
// Writing (canonical form): optional members without a value are left out,
// except "nextOffset", which is always written (null on the last page).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/domain/companion_document.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

// The most entries one page may hold.
inline constexpr std::size_t kMaxUploadPageItems = 24;
// The most attempts a failure may count.
inline constexpr std::uint32_t kMaxUploadAttempt = 9999;

enum class CompanionUploadPhase : std::uint8_t { Idle, Uploading, Uploaded, NeedsSignIn, Failed };  // "needs-sign-in"
enum class CompanionUploadFailureStage : std::uint8_t {
    SessionCreate,      // "session-create"
    StreamResume,       // "stream-resume"
    AudioDelivery,      // "audio-delivery"
    Finalization,       // "finalization"
    FullAudioUpload,    // "full-audio-upload"
    ReceiptValidation,  // "receipt-validation"
    LocalRecovery,      // "local-recovery"
};
enum class CompanionUploadFailureCategory : std::uint8_t {
    InvalidRequest,         // "invalid-request"
    InvalidCredential,      // "invalid-credential"
    AuthorizationChanged,   // "authorization-changed"
    BufferFull,             // "buffer-full"
    SessionClosed,          // "session-closed"
    Offline,                // "offline"
    Timeout,                // "timeout"
    Tls,                    // "tls"
    HttpRejected,           // "http-rejected"
    InvalidResponse,        // "invalid-response"
    ProtocolViolation,      // "protocol-violation"
    Cancelled,              // "cancelled"
    Internal,               // "internal"
    EncryptionKeyMissing,   // "encryption-key-missing"
    DecryptionFailed,       // "decryption-failed"
    DatabaseTooNew,         // "database-too-new"
    MissingAudio,           // "missing-audio"
    CorruptAudio,           // "corrupt-audio"
    UnsafeAudio,            // "unsafe-audio"
    InvalidReceipt,         // "invalid-receipt"
    InvalidAcknowledgment,  // "invalid-acknowledgment"
    Unknown,                // "unknown"
};

std::string_view word(CompanionUploadPhase value) noexcept;
std::string_view word(CompanionUploadFailureStage value) noexcept;
std::string_view word(CompanionUploadFailureCategory value) noexcept;

struct CompanionUploadFailure {
    CompanionUploadFailureStage stage = CompanionUploadFailureStage::AudioDelivery;
    CompanionUploadFailureCategory category = CompanionUploadFailureCategory::Unknown;
    std::optional<std::uint16_t> http_status;  // 100 to 599 in an acceptable page
    std::uint32_t attempt = 0;                 // at most 9999 in an acceptable page
    bool retryable = false;
    friend bool operator==(const CompanionUploadFailure&, const CompanionUploadFailure&) = default;
};

struct CompanionUploadItem {
    std::string recording_id;  // "recording-" + 64 lowercase hex digits, unique in the page
    CompanionUploadPhase phase = CompanionUploadPhase::Idle;
    std::string created_at;  // 1 to 64 bytes, not interpreted
    std::uint64_t audio_duration_ms = 0;
    std::uint64_t audio_bytes = 0;
    bool can_retry = false;  // only with phase "failed"
    std::optional<CompanionUploadFailure> failure;
    std::optional<bool> memory_only;
    friend bool operator==(const CompanionUploadItem&, const CompanionUploadItem&) = default;
};

struct CompanionUploadQueue {
    std::vector<CompanionUploadItem> items;
    std::uint64_t total_count = 0;
    std::optional<std::uint64_t> next_offset;  // none on the last page
    std::string revision;                      // 64 lowercase hex digits
    bool has_failed_uploads = false;
    bool has_uploads_needing_sign_in = false;
    std::optional<CompanionUploadFailure> history_failure;
    friend bool operator==(const CompanionUploadQueue&, const CompanionUploadQueue&) = default;
};

struct CompanionUploadsResult {
    std::string account_scope_fingerprint;
    CompanionUploadQueue queue;
    friend bool operator==(const CompanionUploadsResult&, const CompanionUploadsResult&) = default;
};

const support::Decoder<CompanionUploadPhase>& json_decoder(std::type_identity<CompanionUploadPhase>);
const support::Decoder<CompanionUploadFailureStage>& json_decoder(std::type_identity<CompanionUploadFailureStage>);
const support::Decoder<CompanionUploadFailureCategory>& json_decoder(
    std::type_identity<CompanionUploadFailureCategory>);
const support::Decoder<CompanionUploadFailure>& json_decoder(std::type_identity<CompanionUploadFailure>);
const support::Decoder<CompanionUploadItem>& json_decoder(std::type_identity<CompanionUploadItem>);
const support::Decoder<CompanionUploadQueue>& json_decoder(std::type_identity<CompanionUploadQueue>);
const support::Decoder<CompanionUploadsResult>& json_decoder(std::type_identity<CompanionUploadsResult>);

nlohmann::json write_json(const CompanionUploadFailure& value);
nlohmann::json write_json(const CompanionUploadItem& value);
nlohmann::json write_json(const CompanionUploadQueue& value);
nlohmann::json write_json(const CompanionUploadsResult& value);

// Whether the application's raw "result" answers a "recording.getUploads"
// request for `account_scope_fingerprint` at `offset`. In order: the queue
// holds the key "nextOffset" (null allowed); the result reads; its
// fingerprint equals the request's byte for byte; "revision" is 64 lowercase
// hex digits; "totalCount" ≤ 2^53 − 1; at most 24 items; with n items and
// end = offset + n (saturating), n ≤ totalCount − offset (0 when the offset
// is past the total); a null "nextOffset" needs end ≥ totalCount, a number
// needs end < totalCount, "nextOffset" = end and n ≥ 1; then each item: a
// recording id not seen earlier in the page, "createdAt" of 1 to 64 bytes,
// "audioDurationMs" and "audioBytes" ≤ 2^53 − 1, "canRetry" only with phase
// "failed", and a failure's "attempt" ≤ 9999 and "httpStatus" in 100..599.
bool uploads_answer_acceptable(const nlohmann::json& result, std::string_view account_scope_fingerprint,
                               std::uint64_t offset);

}  // namespace norvalis::domain::companion_control_v2_session
