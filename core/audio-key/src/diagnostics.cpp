/*
 * Counts encryption events in lock-free atomic counters and turns them into snapshots, JSON and
 * occasional log lines. Counting picks a slot from a context and an event and adds one to it,
 * touching neither the mutex nor the log. Logging happens only as part of a snapshot:
 * metrics_entries reads the counters, decides which have grown enough since their last line, and
 * passes those lines through a bounded queue to one thread that calls the sink. The queue, the
 * in-flight count and the closing flag are shared under queue_mutex_, while the counters and their
 * last-logged marks are atomics.
 */
#include "norvalis/audio_key/diagnostics.hpp"

#include <bit>
#include <cstdio>
#include <system_error>

#include "norvalis/support/encryption_event_words.hpp"
#include "norvalis/support/thread_name.hpp"

namespace norvalis::audio_key::diagnostics {

namespace {

// The words are shared with the application, which accepts exactly these as
// an encryption metric's event.
constexpr auto& kEventNames = support::kEncryptionEventWords;
// This checks the number of words, not their order. event_name indexes the table with the
// enumerator's value, so both lists must also keep the same order.
static_assert(kEventNames.size() == kEncryptionEventCount, "one word for every counter");

// Events counted on every frame, write or open step: far too frequent for a line.
constexpr bool is_frequent(EncryptionEvent event) noexcept {
    // Events not listed here can be logged, so a new high-volume event has to be added to this
    // list to stay out of the log.
    switch (event) {
        case EncryptionEvent::AudioAppendAttempt:
        case EncryptionEvent::AudioAppendSucceeded:
        case EncryptionEvent::SqlcipherOpenAttempt:
        case EncryptionEvent::SqlcipherOpenSucceeded:
        case EncryptionEvent::SqlcipherMigrationAttempt:
        case EncryptionEvent::SqlcipherMigrationSucceeded:
        case EncryptionEvent::SqlcipherWriteAttempt:
        case EncryptionEvent::SqlcipherWriteSucceeded:
        case EncryptionEvent::AudioDecryptAttempt:
        case EncryptionEvent::AudioDecryptSucceeded: return true;
        default: return false;
    }
}

const char* boolean(bool value) noexcept { return value ? "true" : "false"; }

// The stream lock is held over both the write and the flush, which the unlocked calls require and
// which keeps other threads' output from splitting the line.
void write_to_stderr(std::string_view line) {
    flockfile(stderr);
    (void)fwrite_unlocked(line.data(), 1, line.size(), stderr);
    (void)fflush_unlocked(stderr);
    funlockfile(stderr);
}

}  // namespace

// A value outside the table gives "unknown" instead of reading past its end.
std::string_view event_name(EncryptionEvent event) noexcept {
    const auto index = static_cast<std::size_t>(event);
    return index < kEventNames.size() ? kEventNames[index] : std::string_view("unknown");
}

// Audio on, SQLCipher off and fail closed on gives 1 | 0 | 4 = 5. metrics_entries takes the same
// bits apart again, so both must change together.
std::uint8_t context_of(bool audio_encryption_enabled, bool sqlcipher_enabled, bool fail_closed) noexcept {
    return static_cast<std::uint8_t>((audio_encryption_enabled ? 1U : 0U) | (sqlcipher_enabled ? 2U : 0U) |
                                     (fail_closed ? 4U : 0U));
}

// Nothing is escaped, since the values are fixed event words, booleans and decimal digits. An
// empty list gives "[]".
std::string metrics_json(const std::vector<EncryptionMetric>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i != 0) out += ',';
        out += "{\"event\":\"";
        out += event_name(e.event);
        out += "\",\"audioEncryptionEnabled\":";
        out += boolean(e.audio_encryption_enabled);
        out += ",\"sqlcipherEnabled\":";
        out += boolean(e.sqlcipher_enabled);
        out += ",\"encryptionFailClosed\":";
        out += boolean(e.encryption_fail_closed);
        out += ",\"count\":";
        out += std::to_string(e.count);
        out += '}';
    }
    out += ']';
    return out;
}

std::string log_line(const EncryptionMetric& entry) {
    std::string out = "norvalis-encryption:";
    out += event_name(entry.event);
    out += " count=" + std::to_string(entry.count);
    out += " audio=";
    out += boolean(entry.audio_encryption_enabled);
    out += " sqlcipher=";
    out += boolean(entry.sqlcipher_enabled);
    out += " fail_closed=";
    out += boolean(entry.encryption_fail_closed);
    out += '\n';
    return out;
}

EncryptionDiagnostics::EncryptionDiagnostics(LineSink sink) : sink_(std::move(sink)) {
    if (!sink_) sink_ = write_to_stderr;
}

EncryptionDiagnostics::~EncryptionDiagnostics() {
    {
        // Set under the mutex so that the logger cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(queue_mutex_);
        closing_ = true;
    }
    queue_cv_.notify_all();
    // The logger empties the queue before it returns, so the join also waits for lines still
    // queued. There is no thread to join when no snapshot was taken or the thread failed to start.
    if (logger_.joinable()) logger_.join();
}

void EncryptionDiagnostics::set_context_flags(bool audio_encryption_enabled, bool sqlcipher_enabled,
                                              bool fail_closed) noexcept {
    // One store replaces all three flags, so a concurrent count never sees a mix of old and new
    // ones.
    context_flags_.store(context_of(audio_encryption_enabled, sqlcipher_enabled, fail_closed));
}

// Only the low three bits of the context count, so 9 lands in context 1. The event is used as an
// index unchecked and must be a declared enumerator.
void EncryptionDiagnostics::count(std::uint8_t context, EncryptionEvent event) noexcept {
    counters_[slot(context, event)].fetch_add(1);
}

// The flags are read once, so the context returned is the one counted even if the flags change
// meanwhile. Passing it to count() later books an outcome under the same context as its attempt.
std::uint8_t EncryptionDiagnostics::count_current(EncryptionEvent event) noexcept {
    const std::uint8_t context = context_flags_.load();
    count(context, event);
    return context;
}

std::uint8_t EncryptionDiagnostics::count_with_flags(EncryptionEvent event, bool sqlcipher_enabled,
                                                     bool fail_closed) noexcept {
    // Only the audio bit comes from the stored flags; the caller's two values replace the others
    // for this one count and are not stored.
    const bool audio = (context_flags_.load() & 1U) != 0;
    const std::uint8_t context = context_of(audio, sqlcipher_enabled, fail_closed);
    count(context, event);
    return context;
}

std::vector<EncryptionMetric> EncryptionDiagnostics::metrics_entries() {
    std::vector<EncryptionMetric> entries;
    for (std::uint8_t context = 0; context < kEncryptionContextCount; ++context) {
        for (std::size_t e = 0; e < kEncryptionEventCount; ++e) {
            const auto event = static_cast<EncryptionEvent>(e);
            // Counters are read one by one while others may still be counting, so a snapshot is
            // not a single instant across all of them.
            const std::uint64_t raw = counters_[slot(context, event)].load();
            if (raw == 0) continue;
            entries.push_back(EncryptionMetric{event, (context & 1U) != 0, (context & 2U) != 0, (context & 4U) != 0,
                                               std::min(raw, kMaxReportedCount)});
        }
    }

    // The thread starts with the first snapshot, so a set that is only counted into never has one.
    // call_once also makes the plain logger_running_ flag readable here without a lock.
    std::call_once(logger_once_, [this] { start_logger(); });
    if (!logger_running_) return entries;

    for (const auto& entry : entries) {
        const std::uint8_t context =
            context_of(entry.audio_encryption_enabled, entry.sqlcipher_enabled, entry.encryption_fail_closed);
        auto& logged = logged_[slot(context, entry.event)];
        // The mark holds the count last logged, 0 for none. A first snapshot at 5 logs 5; 7 has
        // the same bit width of 3 and stays silent, while 8 has width 4 and is logged.
        std::uint64_t last = logged.load();
        const std::uint64_t c = entry.count;
        if (c <= last) continue;
        // Logged again only once the count reaches the next power of two above the last logged one.
        if (last > 0 && std::bit_width(c) <= std::bit_width(last)) continue;
        if (is_frequent(entry.event)) continue;
        // With both kinds of encryption off, a failed write is still returned in the entries but
        // gets no line.
        if (entry.event == EncryptionEvent::SqlcipherWriteFailed && !entry.audio_encryption_enabled &&
            !entry.sqlcipher_enabled) {
            continue;
        }
        // The strong form matters, as a weak exchange may fail without a competing snapshot and
        // the line would be skipped.
        if (!logged.compare_exchange_strong(last, c)) continue;  // another snapshot logged it
        offer(log_line(entry));
    }
    return entries;
}

void EncryptionDiagnostics::start_logger() {
    try {
        // Catching the failure lets call_once complete, so later snapshots do not try to start the
        // thread again.
        logger_ = support::spawn_named_thread("norvalis-encryption-log", [this] { run_logger(); });
        logger_running_ = true;
    } catch (const std::system_error&) {
        logger_running_ = false;  // no logger for the rest of the process: nothing is ever logged
    }
}

void EncryptionDiagnostics::offer(std::string line) {
    {
        std::lock_guard lock(queue_mutex_);
        if (closing_ || queue_.size() >= kQueueCapacity) return;  // dropped
        queue_.push_back(std::move(line));
        // Raised under the same lock as the push, so the logger cannot finish a line before it has
        // been counted.
        ++in_flight_;
    }
    queue_cv_.notify_one();
}

void EncryptionDiagnostics::run_logger() {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
        queue_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing and drained
        std::string line = std::move(queue_.front());
        queue_.pop_front();
        // The sink runs without the mutex, so a slow write does not hold up a snapshot that is
        // offering lines.
        lock.unlock();
        try {
            sink_(line);
        } catch (...) {
            // A failed write is ignored.
        }
        lock.lock();
        // Lowered only after the sink returns or throws, so wait_until_logged also covers the line
        // being written.
        --in_flight_;
        if (in_flight_ == 0) idle_cv_.notify_all();
    }
}

// Lines offered by other threads during the wait prolong it. It must not be called from the sink,
// whose own line is still in flight and would keep it waiting forever.
void EncryptionDiagnostics::wait_until_logged() {
    std::unique_lock lock(queue_mutex_);
    idle_cv_.wait(lock, [this] { return in_flight_ == 0; });
}

EncryptionDiagnostics& process_diagnostics() {
    // Never destroyed: counting may happen from any thread until the process ends.
    static EncryptionDiagnostics* const instance = new EncryptionDiagnostics();
    return *instance;
}

// The free functions all work on the one process set, so flags set here choose the context for the
// free count_current and record.
void set_context_flags(bool audio_encryption_enabled, bool sqlcipher_enabled, bool fail_closed) noexcept {
    process_diagnostics().set_context_flags(audio_encryption_enabled, sqlcipher_enabled, fail_closed);
}
void count(std::uint8_t context, EncryptionEvent event) noexcept { process_diagnostics().count(context, event); }
std::uint8_t count_current(EncryptionEvent event) noexcept { return process_diagnostics().count_current(event); }
std::uint8_t count_with_flags(EncryptionEvent event, bool sqlcipher_enabled, bool fail_closed) noexcept {
    return process_diagnostics().count_with_flags(event, sqlcipher_enabled, fail_closed);
}
void record(EncryptionEvent event) noexcept { process_diagnostics().record(event); }
std::vector<EncryptionMetric> metrics_entries() { return process_diagnostics().metrics_entries(); }

}  // namespace norvalis::audio_key::diagnostics
