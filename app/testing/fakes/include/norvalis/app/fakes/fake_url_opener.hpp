#pragma once

// Fake of `norvalis::app::ports::URLOpener`: records every link it is asked to open, in
// order, and answers `answer` (true unless a test changes it).

#include <mutex>
#include <string>
#include <vector>

#include "norvalis/app/ports/url_opener.hpp"

namespace norvalis::app::fakes {

class FakeURLOpener final : public ports::URLOpener {
public:
    runtime::Async<bool> open(std::string url) override {
        bool result = false;
        {
            std::lock_guard lock(mutex_);
            opened_.push_back(std::move(url));
            result = answer_;
        }
        co_return result;
    }

    void setAnswer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    mutable std::mutex mutex_;
    bool answer_ = true;
    std::vector<std::string> opened_;
};

}  // namespace norvalis::app::fakes
