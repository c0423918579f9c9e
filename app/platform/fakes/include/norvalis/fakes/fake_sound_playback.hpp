#pragma once

// Fake of `ports::SoundPlayback`: plays the names it knows (answering true),
// answers false for any other, and records every call in order with the
// thread it came on, so that tests can tell that playback stayed off the
// main thread. `whilePlaying` runs inside `play`, before it answers: a test
// moves the clock there as a slow decode would.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvalis/ports/sound_playback.hpp"

namespace norvalis::fakes {

class FakeSoundPlayback final : public ports::SoundPlayback {
public:
    explicit FakeSoundPlayback(std::set<std::string> known = {"TolvaneStart", "TolvaneStop", "TolvaneError"})
        : known_(std::move(known)) {}

    bool play(std::string_view name) override {
        std::function<void(std::string_view)> during;
        bool found = false;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::string(name));
            threads_.push_back(std::this_thread::get_id());
            found = known_.contains(std::string(name));
            if (found) playing_ = std::string(name);
            during = whilePlaying_;
        }
        if (during) during(name);
        return found;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // The sound playing or last played; empty before any.
    std::string playing() const {
        std::lock_guard lock(mutex_);
        return playing_;
    }
    void setWhilePlaying(std::function<void(std::string_view)> during) {
        std::lock_guard lock(mutex_);
        whilePlaying_ = std::move(during);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> known_;
    std::vector<std::string> calls_;
    std::vector<std::thread::id> threads_;
    std::string playing_;
    std::function<void(std::string_view)> whilePlaying_;
};

}  // namespace norvalis::fakes
