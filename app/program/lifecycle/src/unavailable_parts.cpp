#include "norvalis/app/lifecycle/unavailable_parts.hpp"

#include <cassert>
#include <cstddef>
#include <utility>

namespace norvalis::app::lifecycle {

std::string_view UnavailableParts::word(Part part) noexcept {
    switch (part) {
        case Part::soundServer: return "sound-server";
        case Part::systemBus: return "system-bus";
        case Part::secretService: return "secret-service";
        case Part::recordingStore: return "recording-store";
    }
    return "sound-server";
}

UnavailableParts::Reasons UnavailableParts::setObserver(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
    return reasons_;
}

void UnavailableParts::set(Part part, std::optional<std::string> reason) {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        auto& known = reasons_[static_cast<std::size_t>(part)];
        if (known == reason) return;
        known = reason;
        facts_ = factsOf(reasons_);
        observer = observer_;
    }
    if (observer) observer(part, reason);
}

std::optional<std::string> UnavailableParts::reason(Part part) const {
    std::lock_guard lock(mutex_);
    return reasons_[static_cast<std::size_t>(part)];
}

nlohmann::json UnavailableParts::factsOf(const Reasons& reasons) {
    nlohmann::json out = nlohmann::json::array();
    for (const Part part : allParts) {
        const auto& reason = reasons[static_cast<std::size_t>(part)];
        if (reason) out.push_back(nlohmann::json{{"part", word(part)}, {"reason", *reason}});
    }
    return out;
}

nlohmann::json UnavailableParts::facts() const {
    std::lock_guard lock(mutex_);
    assert(facts_ == factsOf(reasons_));
    return facts_;
}

}  // namespace norvalis::app::lifecycle
