#pragma once

// A request function that records every payload and answers from a script:
// the next queued answer, else the standing one. An answer is the response
// bytes or a failure of the request.

#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "norvalis/app/meeting_detection/notification_coordinator.hpp"

namespace norvalis::app::meeting_detection::scripted_core {

using Answer = std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>;

inline Answer failure() {
    return std::unexpected(core_bridge::velmora_norvalis_core_bridge::BridgeError{
        core_bridge::velmora_norvalis_core_bridge::BridgeError::closed{}});
}

struct ScriptedCore {
    std::vector<support::JSON> sent;
    std::deque<Answer> queued;
    Answer standing = failure();
    // Standing answers by "kind", ahead of the queue and the standing one.
    std::map<std::string, Answer> byKind;
    // Called with each payload before it is answered (may queue answers).
    std::function<void(const support::JSON&)> onRequest;

    NorvalisCoreRequestFunction function() {
        return [this](const support::JSON& payload) -> Answer {
            sent.push_back(payload);
            if (onRequest) onRequest(payload);
            if (auto it = byKind.find(payload.value("kind", std::string())); it != byKind.end()) return it->second;
            if (queued.empty()) return standing;
            Answer next = std::move(queued.front());
            queued.pop_front();
            return next;
        };
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& payload : sent) out.push_back(payload.value("kind", std::string("?")));
        return out;
    }
};

}  // namespace norvalis::app::meeting_detection::scripted_core
