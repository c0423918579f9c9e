#pragma once

// Fakes of `norvalis::app::ports::AlertPresenter` and `norvalis::app::ports::AppShell`.
//
// FakeAlertPresenter records every alert it is shown and answers from a
// script of button returns, one per alert in order (1000, the first button,
// once the script is used up). `whilePresented` runs while an alert is on
// screen, before it is answered: a test changes the world there as a user
// would by waiting before pressing.
//
// FakeAppShell answers `hasApplication` as set (true by default) and
// records each activation.

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "norvalis/app/ports/alerts.hpp"

namespace norvalis::app::fakes {

class FakeAlertPresenter final : public ports::AlertPresenter {
public:
    runtime::Async<int> present(const ports::Alert& alert) override {
        std::function<void(const ports::Alert&)> during;
        int answer = ports::alertFirstButtonReturn;
        {
            std::lock_guard lock(mutex_);
            shown_.push_back(alert);
            during = whilePresented_;
            if (!answers_.empty()) {
                answer = answers_.front();
                answers_.pop_front();
            }
        }
        if (during) during(alert);
        co_return answer;
    }

    void scriptAnswers(std::vector<int> answers) {
        std::lock_guard lock(mutex_);
        answers_.assign(answers.begin(), answers.end());
    }
    void setWhilePresented(std::function<void(const ports::Alert&)> during) {
        std::lock_guard lock(mutex_);
        whilePresented_ = std::move(during);
    }
    std::vector<ports::Alert> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<int> answers_;
    std::function<void(const ports::Alert&)> whilePresented_;
    std::vector<ports::Alert> shown_;
};

class FakeAppShell final : public ports::AppShell {
public:
    explicit FakeAppShell(bool hasApplication = true) : hasApplication_(hasApplication) {}

    bool hasApplication() const override {
        std::lock_guard lock(mutex_);
        return hasApplication_;
    }
    void activate() override {
        std::lock_guard lock(mutex_);
        ++activations_;
    }

    void setHasApplication(bool value) {
        std::lock_guard lock(mutex_);
        hasApplication_ = value;
    }
    int activations() const {
        std::lock_guard lock(mutex_);
        return activations_;
    }

private:
    mutable std::mutex mutex_;
    bool hasApplication_;
    int activations_ = 0;
};

}  // namespace norvalis::app::fakes
