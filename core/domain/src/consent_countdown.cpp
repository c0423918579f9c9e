#include "norvalis/domain/consent_countdown.hpp"

#include <cassert>
#include <limits>

#include "companion_json.hpp"
#include "saturating_time.hpp"

namespace norvalis::domain::consent_countdown {

namespace {
constexpr auto kPhases =
    companion_json::words<Phase>("ConsentCountdownPhase", "awaitingPresentation", "countingDown", "ready");
}  // namespace

std::string_view phase_name(Phase phase) { return kPhases.word(phase); }

std::optional<Snapshot> ConsentCountdown::begin(std::int64_t seconds) {
    if (stored_ != Stored::None) return std::nullopt;
    if (attempt_counter_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    attempt_id_ = ++attempt_counter_;
    duration_seconds_ = seconds >= 1 && seconds <= 30 ? static_cast<std::uint64_t>(seconds) : kDefaultSeconds;
    stored_ = Stored::AwaitingPresentation;
    last_now_ms_.reset();
    return Snapshot{attempt_id_, duration_seconds_, full_length_ms(), Phase::AwaitingPresentation};
}

std::optional<Snapshot> ConsentCountdown::snapshot(std::uint64_t attempt_id, std::uint64_t now_ms) {
    if (!is_current(attempt_id)) return std::nullopt;
    if (last_now_ms_ && now_ms < *last_now_ms_) {
        stored_ = Stored::None;
        return std::nullopt;
    }
    last_now_ms_ = now_ms;
    if (stored_ == Stored::AwaitingPresentation) {
        return Snapshot{attempt_id_, duration_seconds_, full_length_ms(), Phase::AwaitingPresentation};
    }
    const bool counting = now_ms < deadline_ms_;
    return Snapshot{attempt_id_, duration_seconds_, counting ? deadline_ms_ - now_ms : 0,
                    counting ? Phase::CountingDown : Phase::Ready};
}

std::optional<Snapshot> ConsentCountdown::mark_presented(std::uint64_t attempt_id, std::uint64_t now_ms) {
    if (!is_current(attempt_id)) return std::nullopt;
    if (stored_ == Stored::AwaitingPresentation) {
        const auto deadline = timing::checked_add(now_ms, full_length_ms());
        if (!deadline) {
            stored_ = Stored::None;
            return std::nullopt;
        }
        deadline_ms_ = *deadline;
        stored_ = Stored::CountingDown;
    }
    return snapshot(attempt_id, now_ms);
}

std::optional<Snapshot> ConsentCountdown::confirm(std::uint64_t attempt_id, std::uint64_t now_ms) {
    const auto before = snapshot(attempt_id, now_ms);
    if (!before || before->phase == Phase::AwaitingPresentation) return std::nullopt;
    assert(stored_ == Stored::CountingDown);
    deadline_ms_ = now_ms;
    return snapshot(attempt_id, now_ms);
}

std::optional<Snapshot> ConsentCountdown::reset_presentation(std::uint64_t attempt_id) {
    if (!is_current(attempt_id)) return std::nullopt;
    stored_ = Stored::AwaitingPresentation;
    deadline_ms_ = 0;
    return Snapshot{attempt_id_, duration_seconds_, full_length_ms(), Phase::AwaitingPresentation};
}

bool ConsentCountdown::cancel(std::uint64_t attempt_id) {
    if (!is_current(attempt_id)) return false;
    stored_ = Stored::None;
    return true;
}

}  // namespace norvalis::domain::consent_countdown
