#pragma once

// A running application as the metadata port describes it, scripted by the
// test; it counts every read so a test can tell that nothing was read.

#include <atomic>
#include <utility>
#include <variant>

#include "norvalis/app/ports/meeting_application.hpp"

namespace norvalis::app::meeting_detection::scripted_application {

class ScriptedApplication final : public ports::MeetingApplicationMetadataReading {
public:
    ScriptedApplication(int key, ports::MeetingApplicationMetadataSnapshot snapshot)
        : key_(key), snapshot_(std::move(snapshot)) {}

    ports::MeetingApplicationMetadataSnapshot snapshot() override {
        ++reads;
        return snapshot_;
    }
    bool isTerminated() override {
        ++reads;
        return std::holds_alternative<ports::MeetingApplicationTerminated>(snapshot_);
    }
    bool isSameApplication(const ports::MeetingApplicationMetadataReading* other) const override {
        const auto* same = dynamic_cast<const ScriptedApplication*>(other);
        return same != nullptr && same->key_ == key_;
    }

    // The application ends (tests drive one thread at a time).
    void terminate() { snapshot_ = ports::MeetingApplicationTerminated{}; }

    std::atomic<int> reads{0};

private:
    int key_;
    ports::MeetingApplicationMetadataSnapshot snapshot_;
};

}  // namespace norvalis::app::meeting_detection::scripted_application
