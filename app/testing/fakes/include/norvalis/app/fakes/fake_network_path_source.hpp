#pragma once

// Fake of `norvalis::app::ports::NetworkPathSource`, scripted by the test: `setInitial` is
// the reading posted when a watch starts, `setRefuse(true)` makes `start`
// answer none, and `report(usable)` posts `usable` to the live watch's queue
// as the adapter would (every report, also one equal to the last: the fake
// does not fold repeats). `liveWatches` counts the watches not yet
// destroyed; `starts` counts the calls to `start`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "norvalis/app/ports/network_path.hpp"

namespace norvalis::app::fakes {

class FakeNetworkPathSource final : public ports::NetworkPathSource {
public:
    std::unique_ptr<ports::NetworkPathWatch> start(runtime::asio::any_io_executor queue,
                                                   ChangeHandler onChange) override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->starts;
        if (shared_->refuse) return nullptr;
        auto live = std::make_shared<Live>(Live{queue, std::move(onChange)});
        shared_->live = live;
        ++shared_->liveCount;
        boost::asio::post(queue, [weak = std::weak_ptr(live), usable = shared_->initial] {
            if (auto held = weak.lock()) held->handler(usable);
        });
        return std::make_unique<Watch>(shared_, live);
    }

    void setInitial(bool usable) {
        std::lock_guard lock(shared_->mutex);
        shared_->initial = usable;
    }
    void setRefuse(bool refuse) {
        std::lock_guard lock(shared_->mutex);
        shared_->refuse = refuse;
    }
    void report(bool usable) {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->live) return;
        boost::asio::post(shared_->live->queue, [weak = std::weak_ptr(shared_->live), usable] {
            if (auto held = weak.lock()) held->handler(usable);
        });
    }
    std::size_t liveWatches() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->liveCount;
    }
    std::size_t starts() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->starts;
    }

private:
    struct Live {
        runtime::asio::any_io_executor queue;
        ChangeHandler handler;
    };
    struct Shared {
        std::mutex mutex;
        bool initial = true;
        bool refuse = false;
        std::shared_ptr<Live> live;
        std::size_t liveCount = 0;
        std::size_t starts = 0;
    };

    class Watch final : public ports::NetworkPathWatch {
    public:
        Watch(std::shared_ptr<Shared> shared, std::shared_ptr<Live> live)
            : shared_(std::move(shared)), live_(std::move(live)) {}
        ~Watch() override {
            std::lock_guard lock(shared_->mutex);
            if (shared_->live == live_) shared_->live.reset();
            --shared_->liveCount;
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<Live> live_;
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace norvalis::app::fakes
