#include "runtime_error.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace norvalis::recording {

namespace {

// The C interface's statuses for runtime failures.
constexpr std::int32_t kStatusState = 3;
constexpr std::int32_t kStatusFailed = 4;
constexpr std::int32_t kStatusStream = 5;
constexpr std::int32_t kStatusBusy = 7;

std::optional<StorageExhaustion> exhaustion_of_errno(int number) noexcept {
    switch (number) {
        case ENOSPC: return StorageExhaustion::NoSpace;
        case EDQUOT: return StorageExhaustion::Quota;
        case EIO: return StorageExhaustion::DiskError;
        default: return std::nullopt;
    }
}

}  // namespace

RuntimeError RuntimeError::store(StoreError error) {
    RuntimeError result(RuntimeErrorKind::Store);
    result.cause_ = std::move(error);
    return result;
}

RuntimeError RuntimeError::journal(journal::JournalError error) {
    RuntimeError result(RuntimeErrorKind::Journal);
    result.cause_ = error;
    return result;
}

RuntimeError RuntimeError::audio_encode(std::uint8_t encoder_code) {
    RuntimeError result(RuntimeErrorKind::AudioEncode);
    result.cause_ = encoder_code;
    return result;
}

RuntimeError RuntimeError::stream(network::record_stream::RecordStreamError error) {
    RuntimeError result(RuntimeErrorKind::Stream);
    result.cause_ = error;
    return result;
}

RuntimeError RuntimeError::authorization_changed() {
    return stream(network::record_stream::RecordStreamError::of(
        network::record_stream::RecordStreamErrorKind::AuthorizationChanged));
}

std::uint8_t RuntimeError::encoder_code() const noexcept {
    const auto* code = std::get_if<std::uint8_t>(&cause_);
    return code != nullptr ? *code : 0;
}

std::string_view RuntimeError::class_name() const noexcept {
    switch (kind_) {
        case RuntimeErrorKind::Store: return "store";
        case RuntimeErrorKind::Journal: return "journal";
        case RuntimeErrorKind::AudioEncode: return "audio";
        case RuntimeErrorKind::Stream: return "stream";
        case RuntimeErrorKind::AudioDecode: return "audio_decode";
        case RuntimeErrorKind::NotActive: return "state";
        case RuntimeErrorKind::Duplicate: return "duplicate";
        case RuntimeErrorKind::Unavailable: return "worker";
    }
    return "worker";
}

std::int32_t RuntimeError::c_status() const noexcept {
    switch (kind_) {
        case RuntimeErrorKind::Store: {
            const SqlError* sql = store_error()->sql_error();
            return sql != nullptr && sql->is_busy_or_locked() ? kStatusBusy : kStatusFailed;
        }
        case RuntimeErrorKind::Stream: return kStatusStream;
        case RuntimeErrorKind::NotActive:
        case RuntimeErrorKind::Duplicate: return kStatusState;
        case RuntimeErrorKind::Journal:
        case RuntimeErrorKind::AudioEncode:
        case RuntimeErrorKind::AudioDecode:
        case RuntimeErrorKind::Unavailable: return kStatusFailed;
    }
    return kStatusFailed;
}

std::string RuntimeError::to_string() const {
    std::string text(class_name());
    switch (kind_) {
        case RuntimeErrorKind::Store: return text + ": " + store_error()->message();
        case RuntimeErrorKind::Journal: return text + ": " + journal_error()->to_string();
        case RuntimeErrorKind::AudioEncode: return text + ": code " + std::to_string(encoder_code());
        case RuntimeErrorKind::Stream: return text + ": " + std::string(stream_error()->metrics_class());
        default: return text;
    }
}

std::optional<StorageExhaustion> storage_exhaustion_of(const RuntimeError& error) noexcept {
    if (const auto* journal = error.journal_error()) {
        // A memory journal's refusals carry no system error (or ENOMEM).
        if (journal->kind != journal::JournalError::Kind::Io || !journal->os_error) return std::nullopt;
        const auto& category = journal->os_error.category();
        if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
        return exhaustion_of_errno(journal->os_error.value());
    }
    if (const auto* store = error.store_error()) {
        const SqlError* sql = store->sql_error();
        if (sql == nullptr || sql->system_errno == 0) return std::nullopt;
        return exhaustion_of_errno(sql->system_errno);
    }
    return std::nullopt;
}

std::string_view storage_exhaustion_word(StorageExhaustion exhaustion) noexcept {
    switch (exhaustion) {
        case StorageExhaustion::NoSpace: return "disk-full";
        case StorageExhaustion::Quota: return "disk-quota";
        case StorageExhaustion::DiskError: return "disk-error";
    }
    return "disk-error";
}

}  // namespace norvalis::recording
