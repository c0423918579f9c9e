#pragma once

// Fake of `norvalis::app::ports::UserDefaults`: a map under a mutex; every write (set or
// remove) is recorded in order so that tests can tell a store that was left
// alone from one rewritten with the same value. `setFailsWrites(true)` makes
// every later write fail as a full disk would: nothing changes, nothing is
// recorded as written, and `writeValue` answers false.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/ports/user_defaults.hpp"

namespace norvalis::app::fakes {

class FakeUserDefaults final : public ports::UserDefaults {
public:
    struct Write {
        std::string key;
        std::optional<ports::UserDefaultsValue> value;  // none: removed
        friend bool operator==(const Write&, const Write&) = default;
    };

    std::optional<ports::UserDefaultsValue> value(std::string_view key) const override {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::string(key));
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void setValue(std::string_view key, ports::UserDefaultsValue value) override {
        std::lock_guard lock(mutex_);
        if (failsWrites_) return;
        values_[std::string(key)] = value;
        writes_.push_back({std::string(key), std::move(value)});
    }
    bool writeValue(std::string_view key, ports::UserDefaultsValue value) override {
        {
            std::lock_guard lock(mutex_);
            if (failsWrites_) return false;
        }
        setValue(key, std::move(value));
        return true;
    }
    void removeValue(std::string_view key) override {
        std::lock_guard lock(mutex_);
        if (failsWrites_) return;
        values_.erase(std::string(key));
        writes_.push_back({std::string(key), std::nullopt});
    }

    // Puts a value in place without recording a write (the test's setup).
    void preset(std::string key, ports::UserDefaultsValue value) {
        std::lock_guard lock(mutex_);
        values_[std::move(key)] = std::move(value);
    }
    void setFailsWrites(bool fails) {
        std::lock_guard lock(mutex_);
        failsWrites_ = fails;
    }
    std::vector<Write> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, ports::UserDefaultsValue> values_;
    std::vector<Write> writes_;
    bool failsWrites_ = false;
};

}  // namespace norvalis::app::fakes
