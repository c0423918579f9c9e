#pragma once

// The upload queue as a companion client reads it ("recording.getUploads")
// and the answer to a retry ("recording.retry"; also the result of
// "client.setContext"). The queue comes from the core's recording runtime;
// the control bridge wraps it with the account-scope fingerprint it was read
// under and hands it to the core's owner, which checks and sends it.
//
// Reading: an object; unknown keys ignored, anywhere in the document; a
// required key missing, null or of another JSON type fails the whole result
// (one bad item fails it all, the path names the item); an optional key
// missing or null is absent, a present one must read; a word must be exactly
// one of its list (kebab case; "unknown" is an ordinary failure category, not
// a catch-all); integers are integer tokens in their unsigned width
// ("httpStatus" 16 bits, "attempt" 32, the rest 64).
//
// Writing: every required key, an optional one only with a value, never null
// (a present false is written). This side therefore writes no "nextOffset"
// on the last page, while the core accepts a page only when the key is there
// (null on the last page): whoever hands a page to the core adds it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"
#include "norvalis/support/upload_failure_words.hpp"

namespace norvalis::app::companion_contract {

using norvalis::app::support::decodeJSON;
using norvalis::app::support::encodeJSON;

enum class CompanionUploadPhase { idle, uploading, uploaded, failed, needsSignIn };

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionUploadPhase> {
    using E = companion_contract::CompanionUploadPhase;
    static constexpr std::string_view typeName = "CompanionUploadPhase";
    static constexpr std::array<std::pair<E, std::string_view>, 5> words{{
        {E::idle, "idle"},
        {E::uploading, "uploading"},
        {E::uploaded, "uploaded"},
        {E::failed, "failed"},
        {E::needsSignIn, "needs-sign-in"},
    }};
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

namespace companion_upload_words {

// The cases of E paired with the shared list's words: the case declared at
// position i has the word at position i.
template <class E, std::size_t N>
constexpr std::array<std::pair<E, std::string_view>, N> byPosition(const std::array<std::string_view, N>& list) {
    std::array<std::pair<E, std::string_view>, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = {static_cast<E>(i), list[i]};
    return out;
}

}  // namespace companion_upload_words

enum class CompanionUploadFailureStage {
    sessionCreate,
    streamResume,
    audioDelivery,
    finalization,
    fullAudioUpload,
    receiptValidation,
    localRecovery,
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionUploadFailureStage> {
    using E = companion_contract::CompanionUploadFailureStage;
    static constexpr std::string_view typeName = "CompanionUploadFailureStage";
    static constexpr auto words =
        companion_contract::companion_upload_words::byPosition<E>(norvalis::support::kUploadFailureStageWords);
    static_assert(words.back().first == E::localRecovery);
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

enum class CompanionUploadFailureCategory {
    invalidRequest,
    invalidCredential,
    authorizationChanged,
    bufferFull,
    sessionClosed,
    offline,
    timeout,
    tls,
    httpRejected,
    invalidResponse,
    protocolViolation,
    cancelled,
    internal,
    encryptionKeyMissing,
    decryptionFailed,
    databaseTooNew,
    missingAudio,
    corruptAudio,
    unsafeAudio,
    invalidReceipt,
    invalidAcknowledgment,
    unknown,
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionUploadFailureCategory> {
    using E = companion_contract::CompanionUploadFailureCategory;
    static constexpr std::string_view typeName = "CompanionUploadFailureCategory";
    static constexpr auto words =
        companion_contract::companion_upload_words::byPosition<E>(norvalis::support::kUploadFailureCategoryWords);
    static_assert(words.back().first == E::unknown);
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract {

// The last failure of one delivery, or of reading the delivery history.
struct CompanionUploadFailure {
    CompanionUploadFailureStage stage = CompanionUploadFailureStage::audioDelivery;
    CompanionUploadFailureCategory category = CompanionUploadFailureCategory::unknown;
    std::optional<std::uint16_t> httpStatus;
    std::uint32_t attempt = 0;
    bool retryable = false;
    friend bool operator==(const CompanionUploadFailure&, const CompanionUploadFailure&) = default;
};

// One recording in the queue. `memoryOnly` is the one member a holder may
// set after the item is built.
struct CompanionUploadItem {
    std::string recordingId;
    CompanionUploadPhase phase = CompanionUploadPhase::idle;
    std::string createdAt;  // as the producer formats it
    std::uint64_t audioDurationMs = 0;
    std::uint64_t audioBytes = 0;
    bool canRetry = false;
    std::optional<CompanionUploadFailure> failure;
    std::optional<bool> memoryOnly;
    friend bool operator==(const CompanionUploadItem&, const CompanionUploadItem&) = default;
};

// One page of the queue.
struct CompanionUploadQueue {
    std::vector<CompanionUploadItem> items;   // may be empty
    std::uint64_t totalCount = 0;             // the whole queue, not this page
    std::optional<std::uint64_t> nextOffset;  // where the following page begins; none on the last page
    std::string revision;                     // opaque
    bool hasFailedUploads = false;
    bool hasUploadsNeedingSignIn = false;
    std::optional<CompanionUploadFailure> historyFailure;
    friend bool operator==(const CompanionUploadQueue&, const CompanionUploadQueue&) = default;
};

struct CompanionUploadsResult {
    std::string accountScopeFingerprint;  // the scope the queue was read under
    CompanionUploadQueue queue;
    friend bool operator==(const CompanionUploadsResult&, const CompanionUploadsResult&) = default;
};

struct CompanionRetryUploadResult {
    bool accepted = false;
    friend bool operator==(const CompanionRetryUploadResult&, const CompanionRetryUploadResult&) = default;
};

support::Decoded<CompanionUploadFailure> decodeJSON(std::type_identity<CompanionUploadFailure>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionUploadFailure& value);
support::Decoded<CompanionUploadItem> decodeJSON(std::type_identity<CompanionUploadItem>, const support::JSON& value,
                                                 const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionUploadItem& value);
support::Decoded<CompanionUploadQueue> decodeJSON(std::type_identity<CompanionUploadQueue>, const support::JSON& value,
                                                  const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionUploadQueue& value);
support::Decoded<CompanionUploadsResult> decodeJSON(std::type_identity<CompanionUploadsResult>,
                                                    const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionUploadsResult& value);
support::Decoded<CompanionRetryUploadResult> decodeJSON(std::type_identity<CompanionRetryUploadResult>,
                                                        const support::JSON& value, const support::CodingPath& path);
support::OrderedJSON encodeJSON(const CompanionRetryUploadResult& value);

}  // namespace norvalis::app::companion_contract
