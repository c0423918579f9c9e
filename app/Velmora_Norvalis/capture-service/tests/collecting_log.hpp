/*
 * Writers append through the logger interface and tests read back a copy, both under one mutex.
 */
#pragma once

// An application log for the capture tests that keeps every entry in order.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/logger.hpp"

namespace norvalis::capturetest {

struct LoggedEntry {
    app::LogLevel level;
    std::string event;
    std::optional<app::LogMetadata> metadata;
    // Absent metadata and present but empty metadata compare unequal.
    friend bool operator==(const LoggedEntry&, const LoggedEntry&) = default;
};

class CollectingLog final : public app::Logger {
public:
    rt::Async<void> log(app::LogLevel level, std::string message, std::optional<app::LogMetadata> metadata) override {
        // Nothing is awaited below, so the lock is never held across a suspension.
        std::lock_guard guard(mutex_);
        entries_.push_back({level, std::move(message), std::move(metadata)});
        co_return;
    }
    std::vector<LoggedEntry> entries() const {
        std::lock_guard guard(mutex_);
        // Copied while locked; a reference would escape the guard.
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedEntry> entries_;
};

}  // namespace norvalis::capturetest
