#pragma once

// A logger that keeps every entry in memory, for the tests of the modules
// that log: they read back what was logged, in order.
//
// `log` keeps the entry and completes at once; absent metadata is kept as an
// empty map (the two mean the same to every sink). `entries` answers a copy
// of all entries so far, `messages` their messages and `named` those with
// one message, each in the order they were logged. Any thread may log and
// read.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::observability {

class CollectingLogger final : public Logger {
public:
    struct Entry {
        LogLevel level;
        std::string message;
        LogMetadata metadata;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    runtime::Async<void> log(LogLevel level, std::string message, std::optional<LogMetadata> metadata) override {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, std::move(message), metadata.value_or(LogMetadata{})});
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

    std::vector<Entry> named(std::string_view message) const {
        std::vector<Entry> found;
        for (auto& entry : entries()) {
            if (entry.message == message) found.push_back(std::move(entry));
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

}  // namespace norvalis::app::observability
