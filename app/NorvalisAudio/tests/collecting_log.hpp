#pragma once

// A logger for the capture engines' tests: it keeps every entry, in order,
// and answers at once.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/logger.hpp"
#include "norvalis/rt/task.hpp"

namespace norvalis::testing {

class CollectingLog final : public app::Logger {
public:
    struct Entry {
        app::LogLevel level;
        std::string message;
        app::LogMetadata metadata;
    };

    rt::Async<void> log(app::LogLevel level, std::string message, std::optional<app::LogMetadata> metadata) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::move(message), metadata.value_or(app::LogMetadata{})});
        co_return;
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& entry : entries()) out.push_back(entry.message);
        return out;
    }

    // The entries with the message `name`, in order.
    std::vector<Entry> named(std::string_view name) const {
        std::vector<Entry> found;
        for (auto& entry : entries()) {
            if (entry.message == name) found.push_back(std::move(entry));
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace norvalis::testing
