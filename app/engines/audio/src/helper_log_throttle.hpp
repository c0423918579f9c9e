#pragma once

// Which of the system-audio helper's diagnostic lines are logged. The helper
// writes a line on every change between silence and sound, so speech with
// pauses gives dozens a second; one in a while says as much.
//
// - A line's kind is the word after "[ostrel] " (up to a blank or "="), one
//   of `knownKinds`; a stream failure line is "streamFailed"; anything else
//   is "other".
// - Failure and callback-work lines are always logged. Of every other kind
//   the first line is logged, then at most one per `repeatWindow`; the lines
//   in between are counted, and the count goes with the next logged line of
//   that kind (`repeats`) or, at the end of the run, with the last line held
//   back (`takeHeldBack`).
// - `reset` forgets everything (a new run). Used from one actor.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvalis::app::audio {

class HelperLogThrottle {
public:
    static constexpr std::chrono::seconds repeatWindow{10};
    static const std::vector<std::string_view>& knownKinds();

    static std::string_view kindOf(std::string_view trimmedLine);

    struct Logged {
        std::string_view kind;
        std::uint64_t repeats = 0;  // lines of this kind held back since the last one logged
    };
    // `now` is the uptime; none when the line is to be held back.
    std::optional<Logged> admit(std::string_view trimmedLine, std::chrono::nanoseconds now);

    struct HeldBack {
        std::string_view kind;
        std::string lastLine;
        std::uint64_t repeats = 0;
    };
    // The kinds with lines held back since their last logged one; clears them.
    std::vector<HeldBack> takeHeldBack();

    void reset() { kinds_.clear(); }

private:
    struct KindState {
        std::chrono::nanoseconds loggedAt{};
        std::uint64_t heldBack = 0;
        std::string lastHeldBack;
    };
    std::map<std::string_view, KindState> kinds_;
};

}  // namespace norvalis::app::audio
