#pragma once

// The helper's two JSON answers, each one line on standard output: the
// permission probe's result and the hand-off self-test's result.
//
// Format: one object, keys in sorted (byte) order, no whitespace, then "\n".
// Strings escape `"`, `\` and control characters; numbers are decimal, an
// integral double without a fractional part (`[100,102]`), any other double as
// the shortest text that reads back to the same value. Absent optional members
// are left out, never written as null. Should a value not be encodable (text
// that is not UTF-8), the fallback line `{"granted":false,"requested":true}`
// is written instead.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

struct PermissionResult {
    bool granted = false;
    bool requested = false;
    std::optional<std::string> message;
    std::optional<std::string> failureKind;
};

struct HandoffSelfTestResult {
    bool passed = false;
    std::string pcmHex;
    std::vector<std::int64_t> sequences;
    std::vector<double> sampleTimes;
    std::int64_t workerWrites = 0;
    std::int64_t idleWakeupsPerSecond = 0;
    std::uint64_t maxIdleBackoffMicros = 0;
    std::int64_t normalCadenceCallbacksDuringMaxIdle = 0;
    bool idleBurstDrained = false;
    std::int32_t overflowFailure = 0;
    std::int64_t terminalFlushFrames = 0;
};

inline constexpr const char* kFallbackJSONLine = "{\"granted\":false,\"requested\":true}\n";

// The line (with its newline), or the fallback line.
std::string jsonLine(const PermissionResult& result);
std::string jsonLine(const HandoffSelfTestResult& result);

// Writes the line to buffered standard output; never fails.
void emitJSON(const PermissionResult& result);
void emitJSON(const HandoffSelfTestResult& result);

// A double as the shortest round-trip decimal; with `pointZero`, an integral
// value gains ".0" (48000 -> "48000.0"), otherwise it is written bare.
std::string shortestDecimal(double value, bool pointZero);

}  // namespace ostrel
