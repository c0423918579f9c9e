#include "helper_log_throttle.hpp"

#include <algorithm>

namespace norvalis::app::audio {

const std::vector<std::string_view>& HelperLogThrottle::knownKinds() {
    static const std::vector<std::string_view> kinds{
        "outputDevice",
        "asbd",
        "decoder",
        "format",
        "selectedBufferSource",
        "callbackStats",
        "sustainedSilence",
        "alternateOutputSignal",
        "alternateOutputSignalEnded",
        "signalRestored",
        "callbackWork",
        "streamFailed",
        "other",
    };
    return kinds;
}

std::string_view HelperLogThrottle::kindOf(std::string_view line) {
    constexpr std::string_view prefix = "[ostrel] ";
    if (!line.starts_with(prefix)) return "other";
    const std::string_view rest = line.substr(prefix.size());
    if (rest.starts_with("stream failed:")) return "streamFailed";
    const std::string_view word = rest.substr(0, rest.find_first_of(" =\t"));
    const auto& kinds = knownKinds();
    const auto found = std::find(kinds.begin(), kinds.end(), word);
    return found != kinds.end() && *found != "streamFailed" ? *found : std::string_view("other");
}

std::optional<HelperLogThrottle::Logged> HelperLogThrottle::admit(std::string_view line, std::chrono::nanoseconds now) {
    const std::string_view kind = kindOf(line);
    if (kind == "streamFailed" || kind == "callbackWork") return Logged{kind, 0};
    auto [state, first] = kinds_.try_emplace(kind);
    if (!first && now - state->second.loggedAt < repeatWindow) {
        ++state->second.heldBack;
        state->second.lastHeldBack.assign(line);
        return std::nullopt;
    }
    Logged logged{kind, state->second.heldBack};
    state->second = KindState{now, 0, {}};
    return logged;
}

std::vector<HelperLogThrottle::HeldBack> HelperLogThrottle::takeHeldBack() {
    std::vector<HeldBack> out;
    for (auto& [kind, state] : kinds_) {
        if (state.heldBack == 0) continue;
        out.push_back(HeldBack{kind, std::move(state.lastHeldBack), state.heldBack});
        state.heldBack = 0;
        state.lastHeldBack.clear();
    }
    return out;
}

}  // namespace norvalis::app::audio
