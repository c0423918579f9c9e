#pragma once

// The encryption decision counters: one count per event in each of the eight
// contexts made of the audio-encryption, SQLCipher and fail-closed flags.
// A snapshot reports them as JSON and hands a log line to a thread of its
// own for each counter that has passed the next power of two since it was
// last logged. Counting never blocks on the log and never fails; reported
// counts stop at 2^53 - 1. The process has one set (the free functions); the
// event names and the log line format are fixed.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvalis::audio_key::diagnostics {

// What happened, in the fixed order of the counters.
enum class EncryptionEvent : std::uint8_t {
    KeyAttempt,                    // "key-attempt"
    KeyLoaded,                     // "key-loaded"
    KeyUnavailable,                // "key-unavailable"
    AudioKeyRejected,              // "audio-key-rejected"
    AudioStartAttempt,             // "audio-start-attempt"
    AudioStartSucceeded,           // "audio-start-succeeded"
    AudioPlaintextFallback,        // "audio-plaintext-fallback"
    AudioMemoryFallback,           // "audio-memory-fallback"
    AudioAppendAttempt,            // "audio-append-attempt"
    AudioAppendSucceeded,          // "audio-append-succeeded"
    SqlcipherOpenAttempt,          // "sqlcipher-open-attempt"
    SqlcipherOpenSucceeded,        // "sqlcipher-open-succeeded"
    SqlcipherPlaintextFallback,    // "sqlcipher-plaintext-fallback"
    SqlcipherMemoryFallback,       // "sqlcipher-memory-fallback"
    SqlcipherMigrationAttempt,     // "sqlcipher-migration-attempt"
    SqlcipherMigrationSucceeded,   // "sqlcipher-migration-succeeded"
    SqlcipherFailed,               // "sqlcipher-failed"
    SqlcipherCleanupFailed,        // "sqlcipher-cleanup-failed"
    SqlcipherPolicyPersistFailed,  // "sqlcipher-policy-persist-failed"
    SqlcipherOpenEncrypted,        // "sqlcipher-open-encrypted"
    SqlcipherKeyUnavailable,       // "sqlcipher-key-unavailable"
    SqlcipherDecryptionFailed,     // "sqlcipher-decryption-failed"
    SqlcipherWriteAttempt,         // "sqlcipher-write-attempt"
    SqlcipherWriteSucceeded,       // "sqlcipher-write-succeeded"
    SqlcipherWriteFailed,          // "sqlcipher-write-failed"
    MemoryLimitReached,            // "memory-limit-reached"
    AudioDecryptAttempt,           // "audio-decrypt-attempt"
    AudioDecryptSucceeded,         // "audio-decrypt-succeeded"
    AudioDecryptFailed,            // "audio-decrypt-failed"
    AudioReadKeyMissing,           // "audio-read-key-missing"
    UploadRetryAttempt,            // "upload-retry-attempt"
    UploadRetrySucceeded,          // "upload-retry-succeeded"
    StorageResetAttempt,           // "storage-reset-attempt"
    StorageResetDismissed,         // "storage-reset-dismissed"
    StorageResetBusy,              // "storage-reset-busy"
    StorageResetStale,             // "storage-reset-stale"
    StorageResetKeyUnavailable,    // "storage-reset-key-unavailable"
    StorageResetStorageFailed,     // "storage-reset-storage-failed"
    StorageResetRestartRequired,   // "storage-reset-restart-required"
    StorageResetCacheAttempt,      // "storage-reset-cache-attempt"
    StorageResetAudioAttempt,      // "storage-reset-audio-attempt"
    StorageResetCleanupAttempt,    // "storage-reset-cleanup-attempt"
    StorageResetCleanupSucceeded,  // "storage-reset-cleanup-succeeded"
    StorageResetCleanupFailed,     // "storage-reset-cleanup-failed"
};

inline constexpr std::size_t kEncryptionEventCount = 44;
// Contexts: audio encryption (bit 0) + 2 x SQLCipher (bit 1) + 4 x fail closed (bit 2).
inline constexpr std::size_t kEncryptionContextCount = 8;
// Counts are reported no higher than 2^53 - 1, which every JSON reader keeps exact.
inline constexpr std::uint64_t kMaxReportedCount = 9007199254740991ULL;

std::string_view event_name(EncryptionEvent event) noexcept;

std::uint8_t context_of(bool audio_encryption_enabled, bool sqlcipher_enabled, bool fail_closed) noexcept;

struct EncryptionMetric {
    EncryptionEvent event{};
    bool audio_encryption_enabled = false;
    bool sqlcipher_enabled = false;
    bool encryption_fail_closed = false;
    std::uint64_t count = 0;  // capped at kMaxReportedCount
    friend bool operator==(const EncryptionMetric&, const EncryptionMetric&) = default;
};

// The snapshot as one compact JSON array.
std::string metrics_json(const std::vector<EncryptionMetric>& entries);

// "norvalis-encryption:<event> count=N audio=B sqlcipher=B fail_closed=B\n"
std::string log_line(const EncryptionMetric& entry);

// One set of counters with its logger. The process has one (behind the free
// functions below); tests make their own with a line sink of their choosing.
class EncryptionDiagnostics {
public:
    using LineSink = std::function<void(std::string_view line)>;

    // Lines go to `sink` on the logging thread; without a sink, to standard error.
    explicit EncryptionDiagnostics(LineSink sink = {});
    ~EncryptionDiagnostics();
    EncryptionDiagnostics(const EncryptionDiagnostics&) = delete;
    EncryptionDiagnostics& operator=(const EncryptionDiagnostics&) = delete;

    void set_context_flags(bool audio_encryption_enabled, bool sqlcipher_enabled, bool fail_closed) noexcept;
    void count(std::uint8_t context, EncryptionEvent event) noexcept;
    std::uint8_t count_current(EncryptionEvent event) noexcept;
    std::uint8_t count_with_flags(EncryptionEvent event, bool sqlcipher_enabled, bool fail_closed) noexcept;
    void record(EncryptionEvent event) noexcept { (void)count_current(event); }

    // The non-zero counters in context then event order. Hands a line to the
    // logger for each counter that has reached the next power of two above
    // the count it was last logged at.
    std::vector<EncryptionMetric> metrics_entries();

    // Blocks until every line handed to the logger so far has been written.
    void wait_until_logged();

private:
    // Reaches the raw counters, which no amount of counting brings near the
    // reporting cap.
    friend struct EncryptionDiagnosticsAccess;

    static constexpr std::size_t slot(std::uint8_t context, EncryptionEvent event) noexcept {
        return static_cast<std::size_t>(context & 7U) * kEncryptionEventCount + static_cast<std::size_t>(event);
    }

    void start_logger();
    void offer(std::string line);
    void run_logger();

    static constexpr std::size_t kSlots = kEncryptionContextCount * kEncryptionEventCount;
    static constexpr std::size_t kQueueCapacity = 64;

    std::atomic<std::uint8_t> context_flags_{0};
    std::array<std::atomic<std::uint64_t>, kSlots> counters_{};
    std::array<std::atomic<std::uint64_t>, kSlots> logged_{};

    LineSink sink_;
    std::once_flag logger_once_;
    bool logger_running_ = false;  // written once under logger_once_
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::condition_variable idle_cv_;
    std::deque<std::string> queue_;
    std::size_t in_flight_ = 0;  // queued or being written
    bool closing_ = false;
    std::thread logger_;
};

// The process-wide counters (never destroyed; their logger thread runs for
// the life of the process).
EncryptionDiagnostics& process_diagnostics();

void set_context_flags(bool audio_encryption_enabled, bool sqlcipher_enabled, bool fail_closed) noexcept;
void count(std::uint8_t context, EncryptionEvent event) noexcept;
std::uint8_t count_current(EncryptionEvent event) noexcept;
std::uint8_t count_with_flags(EncryptionEvent event, bool sqlcipher_enabled, bool fail_closed) noexcept;
void record(EncryptionEvent event) noexcept;
std::vector<EncryptionMetric> metrics_entries();

}  // namespace norvalis::audio_key::diagnostics
