#pragma once

// Fake of `norvalis::app::ports::IdleSleepInhibitor`: records every begin (its reason) and
// every end in order, and hands out tokens 1, 2, … — or the empty token
// while `refuse` is set.

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/ports/idle_sleep_inhibitor.hpp"

namespace norvalis::app::fakes {

class FakeIdleSleepInhibitor final : public ports::IdleSleepInhibitor {
public:
    Token begin(std::string_view reason) override {
        std::lock_guard lock(mutex_);
        reasons_.emplace_back(reason);
        if (refuse_) return emptyToken;
        const Token token = ++lastToken_;
        held_.insert(token);
        return token;
    }
    void end(Token token) override {
        std::lock_guard lock(mutex_);
        ended_.push_back(token);
        held_.erase(token);
    }

    void setRefuse(bool refuse) {
        std::lock_guard lock(mutex_);
        refuse_ = refuse;
    }
    std::vector<std::string> beginReasons() const {
        std::lock_guard lock(mutex_);
        return reasons_;
    }
    std::vector<Token> endedTokens() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // Tokens begun and not yet ended.
    std::set<Token> heldTokens() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    mutable std::mutex mutex_;
    bool refuse_ = false;
    Token lastToken_ = 0;
    std::vector<std::string> reasons_;
    std::vector<Token> ended_;
    std::set<Token> held_;
};

}  // namespace norvalis::app::fakes
