#pragma once

// Fake of `norvalis::app::ports::DisplayConfiguration`: a table the test sets, or a read
// error (`setUnreadable`). `onlineDisplays` answers at most `maxCount` rows of
// the table; `reads` counts the reads.

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "norvalis/app/ports/display_configuration.hpp"

namespace norvalis::app::fakes {

class FakeDisplayConfiguration final : public ports::DisplayConfiguration {
public:
    std::optional<std::vector<ports::OnlineDisplay>> onlineDisplays(std::size_t maxCount) override {
        std::lock_guard lock(mutex_);
        ++reads_;
        if (unreadable_) return std::nullopt;
        std::vector<ports::OnlineDisplay> answer = table_;
        if (answer.size() > maxCount) answer.resize(maxCount);
        return answer;
    }

    void setTable(std::vector<ports::OnlineDisplay> table) {
        std::lock_guard lock(mutex_);
        table_ = std::move(table);
        unreadable_ = false;
    }
    void setUnreadable() {
        std::lock_guard lock(mutex_);
        unreadable_ = true;
    }
    std::size_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ports::OnlineDisplay> table_;
    bool unreadable_ = false;
    std::size_t reads_ = 0;
};

}  // namespace norvalis::app::fakes
