#pragma once

// The parts of the machine the program could not reach, each with why: the
// sound server, the system bus, the secret service that keeps the audio key,
// and the core's recording store. The program keeps working without them; a
// user reads them in the companion state ("unavailable", `facts`) and in the
// log (the delegate logs every change).
//
// `set` records a part as unreachable with a reason, or as reachable again
// with none, and tells the observer when that changed what is known; an
// unchanged report tells nothing. `facts` is the list for the companion
// state: [{"part": word, "reason": text}] in the order of `Part`, only the
// unreachable ones.
//
// Threads: any; the observer runs on the thread that made the change,
// outside the object's lock.

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvalis::app::lifecycle {

class UnavailableParts {
public:
    enum class Part { soundServer, systemBus, secretService, recordingStore };
    static constexpr std::array<Part, 4> allParts{Part::soundServer, Part::systemBus, Part::secretService,
                                                  Part::recordingStore};
    // "sound-server", "system-bus", "secret-service", "recording-store".
    static std::string_view word(Part part) noexcept;

    using Observer = std::function<void(Part part, const std::optional<std::string>& reason)>;
    using Reasons = std::array<std::optional<std::string>, allParts.size()>;
    // Installs the observer and answers the reasons known at that moment,
    // both under the lock: each change is either in the answer or told to
    // the observer, so one made by another thread while the observer's owner
    // starts is neither lost nor told twice.
    Reasons setObserver(Observer observer);

    void set(Part part, std::optional<std::string> reason);
    std::optional<std::string> reason(Part part) const;
    nlohmann::json facts() const;

private:
    // `facts` as the reasons stand, written when one changes: the companion
    // state reads the list on every request, and it seldom changes.
    static nlohmann::json factsOf(const Reasons& reasons);

    mutable std::mutex mutex_;
    Reasons reasons_;
    nlohmann::json facts_ = nlohmann::json::array();
    Observer observer_;
};

}  // namespace norvalis::app::lifecycle
