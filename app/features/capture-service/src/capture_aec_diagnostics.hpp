#pragma once

// The echo canceller's diagnostics while a recording runs: the core's answer
// to {"operation": "aec_diagnostics", "recording_id": …} flattened into a
// small set of texts, and the poll that asks every 4 s off the actor and
// logs "capture:aec:diagnostics" when something changed.
//
// Metadata: numbers are kept only when finite and not negative, capped
// (delay 48000 samples, counters 1,000,000,000), truncated and written in
// decimal; a number key that is missing or unusable is left out. The delay
// status, the last re-acquire trigger and the echo-return-loss band are
// always present ("unknown" where the answer says nothing usable; the trigger
// says "none" when absent); the two double-talk flags only when Booleans.
//
// Logging: at warn as soon as a reference or engine error counter grew; at
// info for the first result, when the signature (delay status, delay, last
// trigger, double-talk protection) changed, or when 30 s of uptime passed
// since the last log; otherwise nothing. A failed or unreadable answer is
// skipped and leaves the remembered values alone.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvalis/app/core_bridge/bridge_error.hpp"
#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::capture_service {

std::optional<observability::LogMetadata> aecDiagnosticsMetadata(std::string_view answer);
std::string aecDiagnosticsSignature(const observability::LogMetadata& metadata);

// What decides whether one result is logged, and at which level.
class AECDiagnosticsLogDecider {
public:
    static constexpr std::uint64_t pollIntervalNanoseconds = 4'000'000'000;
    static constexpr std::uint64_t quietLogIntervalNanoseconds = 30'000'000'000;

    std::optional<observability::LogLevel> decide(const observability::LogMetadata& metadata,
                                                  std::uint64_t uptimeNanoseconds);

private:
    std::uint64_t underruns_ = 0, overflows_ = 0, engineErrors_ = 0;
    std::optional<std::string> signature_;
    std::optional<std::uint64_t> lastLog_;
};

struct AECDiagnosticsPoll {
    // One diagnostics request to the core (the runtime's request call).
    std::function<std::expected<std::string, core_bridge::velmora_norvalis_core_bridge::BridgeError>()> send;
    std::shared_ptr<observability::Logger> logger;
    std::function<std::uint64_t()> uptimeNanoseconds;
    // Answers false when the sleep was cancelled.
    std::function<runtime::Async<bool>(std::uint64_t nanoseconds)> sleep;
};

// Runs until its task is cancelled.
runtime::Async<void> runAECDiagnosticsPoll(AECDiagnosticsPoll poll);

}  // namespace norvalis::app::capture_service
