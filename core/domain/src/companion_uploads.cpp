#include "norvalis/domain/companion_uploads.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "companion_json.hpp"
#include "norvalis/support/hex.hpp"
#include "norvalis/support/upload_failure_words.hpp"

namespace norvalis::domain::companion_control_v2_session {

namespace {

using companion_json::object_only;
using companion_json::put_if;
using companion_json::same;
using companion_json::table_decoder;
using companion_json::word_json;
using companion_json::words;
using companion_json::WordTable;
using companion_json::write_record;
using support::RecordDecoder;

constexpr auto kUploadPhases =
    words<CompanionUploadPhase>("CompanionUploadPhase", "idle", "uploading", "uploaded", "needs-sign-in", "failed");
// The stage and category words are the ones the application reads and logs.
constexpr WordTable<CompanionUploadFailureStage, support::kUploadFailureStageWords.size()> kStages{
    "CompanionUploadFailureStage", support::kUploadFailureStageWords};
constexpr WordTable<CompanionUploadFailureCategory, support::kUploadFailureCategoryWords.size()> kCategories{
    "CompanionUploadFailureCategory", support::kUploadFailureCategoryWords};
static_assert(static_cast<std::size_t>(CompanionUploadFailureStage::LocalRecovery) + 1 == kStages.words.size() &&
                  static_cast<std::size_t>(CompanionUploadFailureCategory::Unknown) + 1 == kCategories.words.size(),
              "one word for every stage and category");

constexpr std::size_t kMaxCreatedAtBytes = 64;

bool item_acceptable(const CompanionUploadItem& item) {
    if (!is_recording_id(item.recording_id)) return false;
    if (item.created_at.empty() || item.created_at.size() > kMaxCreatedAtBytes) return false;
    if (item.audio_duration_ms > kMaxSafeInteger || item.audio_bytes > kMaxSafeInteger) return false;
    if (item.can_retry && item.phase != CompanionUploadPhase::Failed) return false;
    if (item.failure) {
        if (item.failure->attempt > kMaxUploadAttempt) return false;
        if (item.failure->http_status && (*item.failure->http_status < 100 || *item.failure->http_status > 599)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string_view word(CompanionUploadPhase value) noexcept { return kUploadPhases.word(value); }
std::string_view word(CompanionUploadFailureStage value) noexcept { return kStages.word(value); }
std::string_view word(CompanionUploadFailureCategory value) noexcept { return kCategories.word(value); }

const support::Decoder<CompanionUploadPhase>& json_decoder(std::type_identity<CompanionUploadPhase>) {
    return table_decoder<kUploadPhases>();
}
const support::Decoder<CompanionUploadFailureStage>& json_decoder(std::type_identity<CompanionUploadFailureStage>) {
    return table_decoder<kStages>();
}
const support::Decoder<CompanionUploadFailureCategory>& json_decoder(
    std::type_identity<CompanionUploadFailureCategory>) {
    return table_decoder<kCategories>();
}

const support::Decoder<CompanionUploadFailure>& json_decoder(std::type_identity<CompanionUploadFailure>) {
    using T = CompanionUploadFailure;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionUploadFailure")
                                                .field("stage", &T::stage)
                                                .field("category", &T::category)
                                                .optional("httpStatus", &T::http_status)
                                                .field("attempt", &T::attempt)
                                                .field("retryable", &T::retryable));
    return decoder;
}

const support::Decoder<CompanionUploadItem>& json_decoder(std::type_identity<CompanionUploadItem>) {
    using T = CompanionUploadItem;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionUploadItem")
                                                .field("recordingId", &T::recording_id)
                                                .field("phase", &T::phase)
                                                .field("createdAt", &T::created_at)
                                                .field("audioDurationMs", &T::audio_duration_ms)
                                                .field("audioBytes", &T::audio_bytes)
                                                .field("canRetry", &T::can_retry)
                                                .optional("failure", &T::failure)
                                                .optional("memoryOnly", &T::memory_only));
    return decoder;
}

const support::Decoder<CompanionUploadQueue>& json_decoder(std::type_identity<CompanionUploadQueue>) {
    using T = CompanionUploadQueue;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionUploadQueue")
                                                .field("items", &T::items)
                                                .field("totalCount", &T::total_count)
                                                .optional("nextOffset", &T::next_offset)
                                                .field("revision", &T::revision)
                                                .field("hasFailedUploads", &T::has_failed_uploads)
                                                .field("hasUploadsNeedingSignIn", &T::has_uploads_needing_sign_in)
                                                .optional("historyFailure", &T::history_failure));
    return decoder;
}

const support::Decoder<CompanionUploadsResult>& json_decoder(std::type_identity<CompanionUploadsResult>) {
    using T = CompanionUploadsResult;
    static const auto decoder = object_only(RecordDecoder<T>("CompanionUploadsResult")
                                                .field("accountScopeFingerprint", &T::account_scope_fingerprint)
                                                .field("queue", &T::queue));
    return decoder;
}

nlohmann::json write_json(const CompanionUploadFailure& value) {
    nlohmann::json out = {{"stage", word_json(value.stage)},
                          {"category", word_json(value.category)},
                          {"attempt", value.attempt},
                          {"retryable", value.retryable}};
    put_if(out, "httpStatus", value.http_status, same);
    return out;
}

nlohmann::json write_json(const CompanionUploadItem& value) {
    nlohmann::json out = {{"recordingId", value.recording_id}, {"phase", word_json(value.phase)},
                          {"createdAt", value.created_at},     {"audioDurationMs", value.audio_duration_ms},
                          {"audioBytes", value.audio_bytes},   {"canRetry", value.can_retry}};
    put_if(out, "failure", value.failure, write_record);
    put_if(out, "memoryOnly", value.memory_only, same);
    return out;
}

nlohmann::json write_json(const CompanionUploadQueue& value) {
    auto items = nlohmann::json::array();
    for (const auto& item : value.items) items.push_back(write_json(item));
    nlohmann::json out = {{"items", std::move(items)},
                          {"totalCount", value.total_count},
                          {"nextOffset", value.next_offset ? nlohmann::json(*value.next_offset) : nullptr},
                          {"revision", value.revision},
                          {"hasFailedUploads", value.has_failed_uploads},
                          {"hasUploadsNeedingSignIn", value.has_uploads_needing_sign_in}};
    put_if(out, "historyFailure", value.history_failure, write_record);
    return out;
}

nlohmann::json write_json(const CompanionUploadsResult& value) {
    return {{"accountScopeFingerprint", value.account_scope_fingerprint}, {"queue", write_json(value.queue)}};
}

bool uploads_answer_acceptable(const nlohmann::json& result, std::string_view account_scope_fingerprint,
                               std::uint64_t offset) {
    // The key must be there even on the last page, where its value is null;
    // the canonical writer adds it, so only the raw answer can show it missing.
    if (!result.is_object()) return false;
    const auto queue_value = result.find("queue");
    if (queue_value == result.end() || !queue_value->is_object() || !queue_value->contains("nextOffset")) return false;

    const auto page = read_document<CompanionUploadsResult>(result);
    if (!page) return false;
    if (page->account_scope_fingerprint != account_scope_fingerprint) return false;
    const CompanionUploadQueue& queue = page->queue;
    if (!support::is_lower_hex(queue.revision, 64)) return false;
    if (queue.total_count > kMaxSafeInteger) return false;
    if (queue.items.size() > kMaxUploadPageItems) return false;

    const std::uint64_t count = queue.items.size();
    const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - count
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + count;
    const std::uint64_t remaining = offset > queue.total_count ? 0 : queue.total_count - offset;
    if (count > remaining) return false;
    if (!queue.next_offset) {
        if (end < queue.total_count) return false;
    } else if (end >= queue.total_count || *queue.next_offset != end || count < 1) {
        return false;
    }

    std::set<std::string_view> seen;
    for (const auto& item : queue.items) {
        if (!item_acceptable(item)) return false;
        if (!seen.insert(item.recording_id).second) return false;
    }
    return true;
}

}  // namespace norvalis::domain::companion_control_v2_session
