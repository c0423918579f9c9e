#pragma once

// Echo canceller of the microphone lane: removes the system audio (the reference) that
// leaks back into the microphone (the capture). Both arrive as floating-point samples at
// the rate given to create. Every capture sample comes out exactly once and in order:
// processed when the engine delivered a clean block, unprocessed otherwise; while the
// reference is active the output lags the input by up to 255 samples, which finish
// returns. Once created, a canceller allocates nothing but the vectors it returns. One
// thread drives it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace norvalis::audio::aec {

class EchoEngine;

enum class EngineConfigErrorKind { SampleRate, FilterLength, MaxDelay, History, SuppressionWeight };

// A sample rate or engine setting outside what the canceller supports.
struct EngineConfigError {
    EngineConfigErrorKind kind{};
    std::uint64_t value = 0;   // the rate, filter_ms, max_delay_ms or history_ms
    std::uint64_t second = 0;  // max_delay_ms for History
    double weight = 0.0;       // SuppressionWeight
    std::string to_string() const;
};

struct AecDiagnostics {
    std::optional<std::uint64_t> delay_samples;
    std::string delay_status = "searching";
    std::string last_reacquire_trigger = "none";
    std::uint64_t reacquisitions = 0;
    std::uint64_t tracking_moves = 0;
    std::uint64_t reference_starved_samples = 0;
    std::uint64_t reference_underruns = 0;
    std::uint64_t reference_overflows = 0;
    std::uint64_t engine_errors = 0;
    float erle_db = 0.0f;
    bool double_talk = false;
    bool double_talk_protection_active = false;

    // Carries diagnostics across the cancellers of one session: the current figures come
    // from `from`, the counters add up.
    static void merge(AecDiagnostics& into, const AecDiagnostics& from);
    friend bool operator==(const AecDiagnostics&, const AecDiagnostics&) = default;
};

// Removes the system audio (reference) from the microphone (capture). Every capture
// sample comes out exactly once: processed when the engine delivered a clean block,
// unprocessed otherwise.
class EchoCanceller {
public:
    static constexpr std::size_t kBlock = 256;

    static std::expected<EchoCanceller, EngineConfigError> create(std::uint32_t sample_rate);

    void push_reference(std::span<const float> samples);
    std::vector<float> process_capture(std::span<const float> samples);
    void capture_discontinuity(std::uint64_t position);
    std::vector<float> finish();
    AecDiagnostics diagnostics() const;

    std::size_t reference_backlog() const { return reference_.size(); }
    std::size_t pending_capture() const { return capture_size_; }
    // The engine behind the canceller, for the module's own tests.
    const EchoEngine& engine() const { return *engine_; }

    EchoCanceller(EchoCanceller&&) noexcept;
    EchoCanceller& operator=(EchoCanceller&&) noexcept;
    ~EchoCanceller();

private:
    // Far-end samples not yet consumed, in a ring allocated once: a push never leaves more
    // than the backlog limit queued.
    class SampleFifo {
    public:
        explicit SampleFifo(std::size_t capacity) : values_(capacity) {}
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        void clear() { head_ = size_ = 0; }
        void drop_front(std::size_t n);
        void append(std::span<const float> samples);
        // Calls f with the one or two contiguous pieces holding the samples at from .. to.
        template <class F>
        void for_range(std::size_t from, std::size_t to, F&& f) const {
            const std::size_t at = (head_ + from) % values_.size();
            const std::size_t first = std::min(to - from, values_.size() - at);
            if (first > 0) f(std::span<const float>(values_.data() + at, first));
            if (to - from > first) f(std::span<const float>(values_.data(), to - from - first));
        }

    private:
        std::vector<float> values_;
        std::size_t head_ = 0;
        std::size_t size_ = 0;
    };

    explicit EchoCanceller(std::unique_ptr<EchoEngine> engine, std::uint32_t sample_rate);
    void restart();
    void feed_engine(std::size_t limit);
    void append_pending(std::vector<float>& out) const;

    std::unique_ptr<EchoEngine> engine_;
    SampleFifo reference_;
    std::uint64_t reference_fed_ = 0;
    std::array<float, kBlock> capture_{};
    std::size_t capture_size_ = 0;
    std::uint64_t capture_emitted_ = 0;
    std::uint64_t max_backlog_;
    bool primed_ = false;
    bool reference_active_ = false;
    bool bypass_ = false;
    bool started_ = false;
    bool finished_ = false;
    std::uint64_t reacquisitions_carried_ = 0;
    std::uint64_t tracking_moves_carried_ = 0;
    std::uint64_t reference_starved_carried_ = 0;
    std::uint64_t reference_underruns_ = 0;
    std::uint64_t reference_overflows_ = 0;
    std::uint64_t engine_errors_ = 0;
    std::vector<float> engine_out_;
};

}  // namespace norvalis::audio::aec
