#pragma once

// Fake of `CaptureAudioRouteMonitoring`: follows the generation rules, keeps
// the handler and lets a test announce a change through it.

#include <mutex>
#include <optional>
#include <vector>

#include "norvalis/app/capture_service/capture_audio_route_monitoring.hpp"

namespace norvalis::app::capture_service::capture_test {

class FakeCaptureAudioRouteMonitoring final : public app::capture_service::CaptureAudioRouteMonitoring {
public:
    app::runtime::Async<bool> start(std::uint64_t generation, Handler handler) override {
        std::lock_guard lock(mutex_);
        starts_.push_back(generation);
        if (generation < generation_) co_return false;
        if (generation > generation_) {
            generation_ = generation;
            handler_ = std::move(handler);
            running_ = startsSucceed;
        }
        co_return running_;
    }
    app::runtime::Async<void> stop(std::uint64_t generation) override {
        std::lock_guard lock(mutex_);
        stops_.push_back(generation);
        if (generation < generation_) co_return;
        generation_ = generation;
        handler_ = nullptr;
        running_ = false;
        co_return;
    }
    // The handler of the running generation, if any.
    Handler handler() const {
        std::lock_guard lock(mutex_);
        return running_ ? handler_ : Handler{};
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::vector<std::uint64_t> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<std::uint64_t> stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

    bool startsSucceed = true;

private:
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    Handler handler_;
    bool running_ = false;
    std::vector<std::uint64_t> starts_;
    std::vector<std::uint64_t> stops_;
};

}  // namespace norvalis::app::capture_service::capture_test
