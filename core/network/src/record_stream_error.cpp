/*
 * Builds error values for the record stream and answers what to log or report about them. A named
 * factory sets the kind and any detail that goes with it, and the accessors hand a detail back
 * only when the kind owns it. The metrics class and the implied HTTP status are not stored in the
 * error; they are looked up in a constant table through code(), so the table rows must stay in
 * step with the enum. A separate check at the end decides whether a text is acceptable as an
 * identifier.
 */
#include "norvalis/network/record_stream_error.hpp"

#include <array>
#include <cassert>

#include "norvalis/support/ascii.hpp"
#include "norvalis/support/upload_failure_words.hpp"

namespace norvalis::network::record_stream {

namespace {

using support::is_ascii_alnum;

using Kind = RecordStreamErrorKind;

struct KindFacts {
    std::string_view metrics_class;
    std::uint16_t fixed_status;  // 0: none, or the carried status for HttpStatus and Retryable
};

// Indexed by kind, in kind order.
constexpr std::array<KindFacts, kRecordStreamErrorKinds> kFacts{{
    {"invalid-request", 0},
    {"invalid-credential", 0},
    {"authorization-changed", 0},
    {"buffer-full", 0},
    {"session-closed", 0},
    {"offline", 0},
    {"timeout", 0},
    {"tls", 0},
    {"http-rejected", 0},         // HttpStatus: its own status
    {"http-rejected", 403},       // Forbidden
    {"http-rejected", 0},         // Retryable: its own status
    {"http-rejected", 404},       // SessionNotFound
    {"http-rejected", 404},       // ReplayNotAdmitted
    {"http-rejected", 0},         // UploadRefused
    {"http-rejected", 410},       // ReplayExpired
    {"protocol-violation", 409},  // NotInProgress
    {"protocol-violation", 409},  // Conflict
    {"invalid-response", 0},
    {"protocol-violation", 0},
    {"cancelled", 0},
    {"internal", 0},
}};

// Each class is one of the upload failure categories the application reads
// (it logs the connection's class among them).
constexpr bool classes_are_categories() {
    for (const auto& facts : kFacts) {
        bool known = false;
        for (const auto word : support::kUploadFailureCategoryWords) known = known || word == facts.metrics_class;
        if (!known) return false;
    }
    return true;
}
static_assert(classes_are_categories(), "every class is an upload failure category");

// Called only from an assert, so it has no caller when NDEBUG is defined; the attribute keeps that
// build free of an unused-function warning.
[[maybe_unused]] bool carries_detail(Kind kind) noexcept {
    return kind == Kind::InvalidRequest || kind == Kind::HttpStatus || kind == Kind::Forbidden ||
           kind == Kind::Retryable;
}

}  // namespace

RecordStreamError RecordStreamError::invalid_request(std::string_view field) noexcept {
    RecordStreamError error(Kind::InvalidRequest);
    error.field_ = field;
    return error;
}

RecordStreamError RecordStreamError::http_status(std::uint16_t status) noexcept {
    RecordStreamError error(Kind::HttpStatus);
    error.status_ = status;
    return error;
}

RecordStreamError RecordStreamError::forbidden(std::uint8_t reason) noexcept {
    // The reason must be 0 to 4, which is checked only when asserts are enabled.
    assert(reason <= 4);
    RecordStreamError error(Kind::Forbidden);
    error.reason_ = reason;
    return error;
}

RecordStreamError RecordStreamError::retryable(std::uint16_t status, std::uint64_t retry_after_seconds) noexcept {
    RecordStreamError error(Kind::Retryable);
    error.status_ = status;
    error.retry_after_ = retry_after_seconds;
    return error;
}

RecordStreamError RecordStreamError::of(RecordStreamErrorKind kind) noexcept {
    // The range test keeps the kind usable as a table index. Kinds with a detail must come from
    // their own factory, or their accessor would report a value nobody set.
    assert(static_cast<std::uint8_t>(kind) < kRecordStreamErrorKinds && !carries_detail(kind));
    return RecordStreamError(kind);
}

std::optional<std::uint16_t> RecordStreamError::carried_status() const noexcept {
    if (kind_ == Kind::HttpStatus || kind_ == Kind::Retryable) return status_;
    return std::nullopt;
}

std::optional<std::uint8_t> RecordStreamError::forbidden_reason() const noexcept {
    if (kind_ == Kind::Forbidden) return reason_;
    return std::nullopt;
}

std::optional<std::uint64_t> RecordStreamError::retry_after_seconds() const noexcept {
    if (kind_ == Kind::Retryable) return retry_after_;
    return std::nullopt;
}

std::string_view RecordStreamError::metrics_class() const noexcept { return kFacts[code()].metrics_class; }

// A carried status wins over the table: http_status(503) gives 503, Forbidden gives 403 from its
// row, and a timeout gives nothing. The first test is for presence, not for zero, so a carried 0
// is returned as 0.
std::optional<std::uint16_t> RecordStreamError::recorded_status() const noexcept {
    if (auto carried = carried_status()) return carried;
    if (const std::uint16_t fixed = kFacts[code()].fixed_status; fixed != 0) return fixed;
    return std::nullopt;
}

// Accepts 1 to 256 characters, the first a letter or digit: "a:b" passes, "-a" does not. The empty
// test must come first because front() needs a character.
bool is_safe_identifier(std::string_view text) noexcept {
    if (text.empty() || text.size() > 256 || !is_ascii_alnum(text.front())) return false;
    for (char c : text.substr(1)) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '@' && c != '_') return false;
    }
    return true;
}

}  // namespace norvalis::network::record_stream
