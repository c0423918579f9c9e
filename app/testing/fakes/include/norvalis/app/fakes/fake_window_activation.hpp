#pragma once

// Fake of `norvalis::app::ports::WindowActivation`, scripted by the test: `setRunning`
// gives the list `runningApplications` answers for one identity (empty for
// any other), `setAnswer` what `activate` answers (true at first). It records
// every identity asked for and every process asked to activate, in order.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/ports/window_activation.hpp"

namespace norvalis::app::fakes {

class FakeWindowActivation final : public ports::WindowActivation {
public:
    std::vector<ports::ActivatableApplication> runningApplications(std::string_view identity) override {
        std::lock_guard lock(mutex_);
        listed_.emplace_back(identity);
        const auto found = running_.find(std::string(identity));
        if (found == running_.end()) return {};
        return found->second;
    }
    bool activate(std::int32_t processIdentifier) override {
        std::lock_guard lock(mutex_);
        activated_.push_back(processIdentifier);
        return answer_;
    }

    void setRunning(std::string identity, std::vector<ports::ActivatableApplication> applications) {
        std::lock_guard lock(mutex_);
        running_[std::move(identity)] = std::move(applications);
    }
    void setAnswer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    std::vector<std::string> listedIdentities() const {
        std::lock_guard lock(mutex_);
        return listed_;
    }
    std::vector<std::int32_t> activatedProcesses() const {
        std::lock_guard lock(mutex_);
        return activated_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<ports::ActivatableApplication>, std::less<>> running_;
    bool answer_ = true;
    std::vector<std::string> listed_;
    std::vector<std::int32_t> activated_;
};

}  // namespace norvalis::app::fakes
