#pragma once

// The one failure value of the record-stream client, and the identifier rule
// that the client and the store share for meeting ids.
//
// A RecordStreamError is one of 21 kinds, numbered 0 to 20 in a fixed order
// that stored failure codes and the C interface rely on (21 stands for "no
// error" there). It is a small value: a kind plus, for four kinds, the detail
// that kind carries:
//   InvalidRequest  the lowercase name of the offending input (a literal);
//   HttpStatus      the answer's HTTP status;
//   Forbidden       the 403 reason, 0 to 4;
//   Retryable       the answer's HTTP status and its retry-after hint in seconds.
// Every other kind carries nothing. Each kind also names the class that the
// session's connection metrics record, and the HTTP status recorded with a
// failed step (fixed for the not-found, gone, conflict and 403 kinds).

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvalis::network::record_stream {

enum class RecordStreamErrorKind : std::uint8_t {
    InvalidRequest = 0,
    InvalidCredential = 1,
    AuthorizationChanged = 2,
    BufferFull = 3,
    SessionClosed = 4,
    Offline = 5,
    Timeout = 6,
    Tls = 7,
    HttpStatus = 8,
    Forbidden = 9,
    Retryable = 10,
    SessionNotFound = 11,
    ReplayNotAdmitted = 12,
    UploadRefused = 13,
    ReplayExpired = 14,
    NotInProgress = 15,
    Conflict = 16,
    InvalidResponse = 17,
    ProtocolViolation = 18,
    Cancelled = 19,
    Internal = 20,
};

inline constexpr std::uint8_t kRecordStreamErrorKinds = 21;
// The code that stands for "no error" where a kind is stored or passed as a number.
inline constexpr std::uint8_t kNoRecordStreamError = 21;

class RecordStreamError {
public:
    // `field` must be a literal (static storage): the error only keeps a view of it.
    static RecordStreamError invalid_request(std::string_view field) noexcept;
    static RecordStreamError http_status(std::uint16_t status) noexcept;
    // `reason` is 0 to 4.
    static RecordStreamError forbidden(std::uint8_t reason) noexcept;
    static RecordStreamError retryable(std::uint16_t status, std::uint64_t retry_after_seconds) noexcept;
    // A kind that carries nothing (not one of the four above).
    static RecordStreamError of(RecordStreamErrorKind kind) noexcept;

    RecordStreamErrorKind kind() const noexcept { return kind_; }
    std::uint8_t code() const noexcept { return static_cast<std::uint8_t>(kind_); }

    // The field text of InvalidRequest; empty for every other kind.
    std::string_view field() const noexcept { return field_; }
    // The status carried by HttpStatus and Retryable; none for every other kind.
    std::optional<std::uint16_t> carried_status() const noexcept;
    // The 403 reason of Forbidden; none for every other kind.
    std::optional<std::uint8_t> forbidden_reason() const noexcept;
    // The retry-after hint in seconds of Retryable; none for every other kind.
    std::optional<std::uint64_t> retry_after_seconds() const noexcept;

    // The class word the connection metrics record ("invalid-request", "http-rejected", ...).
    std::string_view metrics_class() const noexcept;
    // The HTTP status recorded with a failed step: the carried one for
    // HttpStatus and Retryable, 403, 404, 410 or 409 for the kinds that stand
    // for them, none otherwise.
    std::optional<std::uint16_t> recorded_status() const noexcept;

    friend bool operator==(const RecordStreamError&, const RecordStreamError&) = default;

private:
    explicit RecordStreamError(RecordStreamErrorKind kind) noexcept : kind_(kind) {}

    RecordStreamErrorKind kind_;
    std::uint8_t reason_ = 0;
    std::uint16_t status_ = 0;
    std::uint64_t retry_after_ = 0;
    std::string_view field_;
};

// 1 to 256 bytes; the first an ASCII letter or digit, every further byte an
// ASCII letter, digit, "-", ".", ":", "@" or "_". Meeting ids and upload
// receipt identifiers are checked with it.
bool is_safe_identifier(std::string_view text) noexcept;

}  // namespace norvalis::network::record_stream
