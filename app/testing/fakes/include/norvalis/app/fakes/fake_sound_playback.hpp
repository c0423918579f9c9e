#pragma once

// Fake of `norvalis::app::ports::SoundPlayback`: plays the names it knows, answers false for
// any other, and records every call in order with the thread it came on, so
// that tests can tell that playback stayed off the main thread.
//
// Its steps follow the port, each after asking `shouldContinue`: load (an
// unknown name answers false here), decode (`whilePlaying` runs here: a test
// moves the clock there as a slow decode would), stop the previous sound,
// start the new one. `started()` lists the sounds really started.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "norvalis/app/ports/sound_playback.hpp"

namespace norvalis::app::fakes {

class FakeSoundPlayback final : public ports::SoundPlayback {
public:
    explicit FakeSoundPlayback(std::set<std::string> known = {"TolvaneStart", "TolvaneStop", "TolvaneError"})
        : known_(std::move(known)) {}

    bool play(std::string_view name, const std::function<bool()>& shouldContinue) override {
        std::function<void(std::string_view)> during;
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(std::string(name));
            threads_.push_back(std::this_thread::get_id());
            during = whilePlaying_;
        }
        if (!shouldContinue()) return false;
        {
            std::lock_guard lock(mutex_);
            if (!known_.contains(std::string(name))) return false;
        }
        if (!shouldContinue()) return false;
        if (during) during(name);
        if (!shouldContinue()) return false;
        {
            std::lock_guard lock(mutex_);
            if (!started_.empty()) ++stops_;
        }
        if (!shouldContinue()) return false;
        std::lock_guard lock(mutex_);
        started_.push_back(std::string(name));
        return true;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    // Sounds stopped to make way for a newer one.
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    void setWhilePlaying(std::function<void(std::string_view)> during) {
        std::lock_guard lock(mutex_);
        whilePlaying_ = std::move(during);
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> known_;
    std::vector<std::string> calls_;
    std::vector<std::string> started_;
    int stops_ = 0;
    std::vector<std::thread::id> threads_;
    std::function<void(std::string_view)> whilePlaying_;
};

}  // namespace norvalis::app::fakes
