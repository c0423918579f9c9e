#pragma once

// The consent countdown shown before a recording starts: the clock rules that
// make every surface agree on how much time is left.
//
// One attempt at a time. begin() hands out the next attempt id (the first is
// 1) and the attempt awaits presentation: nothing counts until the countdown
// is reported visible. Presenting it starts the deadline; presenting it again
// keeps that deadline. "ready" is a reading, not a phase: a counting attempt
// reads "ready" once its deadline has passed or it was confirmed, and stays
// the current attempt (begin stays refused) until it is cancelled or dropped.
//
// Times are milliseconds of one monotonic clock chosen by the caller; the
// countdown never reads a clock. A time earlier than the latest one the
// attempt was read at drops the attempt: a countdown never survives a clock
// that went backwards. A request naming any other attempt is refused.

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvalis::domain::consent_countdown {

enum class Phase : std::uint8_t { AwaitingPresentation, CountingDown, Ready };

// "awaitingPresentation", "countingDown", "ready".
std::string_view phase_name(Phase phase);

struct Snapshot {
    std::uint64_t attempt_id = 0;
    std::uint64_t duration_seconds = 0;        // 1..30
    std::uint64_t remaining_milliseconds = 0;  // the full length while awaiting presentation
    Phase phase = Phase::AwaitingPresentation;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Countdown lengths outside 1..30 seconds become this one.
inline constexpr std::uint64_t kDefaultSeconds = 5;

class ConsentCountdown {
public:
    // A new attempt of `seconds` (outside 1..30: 5 seconds), awaiting
    // presentation. Refused while an attempt is current, or when the attempt
    // ids are exhausted.
    std::optional<Snapshot> begin(std::int64_t seconds);

    // The countdown became visible at now: an attempt awaiting presentation
    // starts counting toward now + its length (refused, and dropped, when
    // that does not fit); a counting one keeps its deadline. Answers the
    // snapshot at now.
    std::optional<Snapshot> mark_presented(std::uint64_t attempt_id, std::uint64_t now_ms);

    // The user confirmed: a presented attempt reads "ready" from now on.
    // Refused for an attempt never presented.
    std::optional<Snapshot> confirm(std::uint64_t attempt_id, std::uint64_t now_ms);

    // The attempt at now.
    std::optional<Snapshot> snapshot(std::uint64_t attempt_id, std::uint64_t now_ms);

    // Back to awaiting presentation with the full length (the deadline is
    // forgotten; the latest time read is kept).
    std::optional<Snapshot> reset_presentation(std::uint64_t attempt_id);

    // Ends the current attempt; false when it is not the current one.
    bool cancel(std::uint64_t attempt_id);

private:
    enum class Stored : std::uint8_t { None, AwaitingPresentation, CountingDown };

    bool is_current(std::uint64_t attempt_id) const { return stored_ != Stored::None && attempt_id == attempt_id_; }
    std::uint64_t full_length_ms() const { return duration_seconds_ * 1000; }

    Stored stored_ = Stored::None;
    std::uint64_t deadline_ms_ = 0;  // CountingDown only
    std::optional<std::uint64_t> last_now_ms_;
    std::uint64_t attempt_id_ = 0;
    std::uint64_t duration_seconds_ = 0;
    std::uint64_t attempt_counter_ = 0;
};

}  // namespace norvalis::domain::consent_countdown
