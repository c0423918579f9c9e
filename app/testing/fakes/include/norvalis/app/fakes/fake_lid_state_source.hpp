#pragma once

// Fake of `norvalis::app::ports::LidStateSource`, scripted by the test: `setInitial` is the
// reading `start` answers, `setRefuse(true)` makes `start` answer none, and
// `report(closed)` calls the handler of the live watch at once on the calling
// thread (nothing when no watch is live). `liveWatches` counts the watches
// not yet destroyed; `starts` counts the calls to `start`.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "norvalis/app/ports/lid_state_source.hpp"

namespace norvalis::app::fakes {

class FakeLidStateSource final : public ports::LidStateSource {
public:
    std::optional<Started> start(ChangeHandler onChange) override {
        std::lock_guard lock(shared_->mutex);
        ++shared_->starts;
        if (shared_->refuse) return std::nullopt;
        shared_->handler = std::make_shared<ChangeHandler>(std::move(onChange));
        ++shared_->live;
        return Started{shared_->initial, std::make_unique<Watch>(shared_, shared_->handler)};
    }

    void setInitial(ports::LidReading reading) {
        std::lock_guard lock(shared_->mutex);
        shared_->initial = reading;
    }
    void setRefuse(bool refuse) {
        std::lock_guard lock(shared_->mutex);
        shared_->refuse = refuse;
    }
    void report(bool closed) {
        std::shared_ptr<ChangeHandler> handler;
        {
            std::lock_guard lock(shared_->mutex);
            handler = shared_->handler;
        }
        if (handler) (*handler)(closed);
    }
    std::size_t liveWatches() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->live;
    }
    std::size_t starts() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->starts;
    }

private:
    struct Shared {
        std::mutex mutex;
        ports::LidReading initial = ports::LidReading::unknown;
        bool refuse = false;
        std::shared_ptr<ChangeHandler> handler;
        std::size_t live = 0;
        std::size_t starts = 0;
    };

    class Watch final : public ports::LidStateWatch {
    public:
        Watch(std::shared_ptr<Shared> shared, std::shared_ptr<ChangeHandler> handler)
            : shared_(std::move(shared)), handler_(std::move(handler)) {}
        ~Watch() override {
            std::lock_guard lock(shared_->mutex);
            if (shared_->handler == handler_) shared_->handler.reset();
            --shared_->live;
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::shared_ptr<ChangeHandler> handler_;
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace norvalis::app::fakes
