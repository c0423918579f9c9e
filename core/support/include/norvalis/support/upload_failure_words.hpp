#pragma once

// The words that describe a failed upload to the outside: the step it failed
// at and the kind of failure, each list in its fixed order (a word's
// position is the number of its stage or category on both sides). This is
// the one copy of both lists: the core writes them into the upload documents
// of the C interface and its companion owner reads and writes them in the
// companion protocol, and the application reads them from those documents
// and keeps them, as the only values allowed, in its logs. The words are
// exact, lowercase and hyphenated; the lists never change at run time.
//
// The short words of a stored delivery-failure code ("request", "http", ...)
// are the store's own format, kept beside the store; they are numbered in
// the same order as the categories here.

#include <array>
#include <string_view>

namespace norvalis::support {

inline constexpr std::array<std::string_view, 7> kUploadFailureStageWords{
    "session-create",    "stream-resume",      "audio-delivery", "finalization",
    "full-audio-upload", "receipt-validation", "local-recovery",
};

inline constexpr std::array<std::string_view, 22> kUploadFailureCategoryWords{
    "invalid-request",
    "invalid-credential",
    "authorization-changed",
    "buffer-full",
    "session-closed",
    "offline",
    "timeout",
    "tls",
    "http-rejected",
    "invalid-response",
    "protocol-violation",
    "cancelled",
    "internal",
    "encryption-key-missing",
    "decryption-failed",
    "database-too-new",
    "missing-audio",
    "corrupt-audio",
    "unsafe-audio",
    "invalid-receipt",
    "invalid-acknowledgment",
    "unknown",
};

}  // namespace norvalis::support
