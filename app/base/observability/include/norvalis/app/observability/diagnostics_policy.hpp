#pragma once

// The allowlist for the metadata of diagnostic events: which keys may reach
// the structured log and telemetry, and in which form. Only named keys with
// values of a known shape pass: "true"/"false", one word of a fixed set, an
// exact small count (the echo-cancellation measurements), or a number reduced
// to its sign ("zero", "positive", "negative"). Everything else is dropped
// silently; an empty result means no metadata.
//
// Two fixed instances: `capture()` for the capture service's events and
// `lifecycle()` for the application lifecycle's. Tables shared by both name
// the keys bound to particular events. Telemetry builds its allowlists from
// the merged `telemetry*` sets.
//
// Sanitizing one entry (key K, value V), first rule that passes wins:
//   1. Gate: with an event of the instance that has exclusive keys, only
//      those keys; otherwise a key of `scopedMetadataKeys` only with an event
//      whose scoped keys hold it. An absent or unknown event has no tables.
//   2. Exact count: a key of the event's exact-count keys with 1 to 10 ASCII
//      digits up to its limit (48,000 for "delaySamples", 10^9 otherwise)
//      passes in canonical decimal ("048000" -> "48000").
//   3. A boolean key with exactly "true" or "false".
//   4. A fixed-word key with one of its words, exactly.
//   5. A coarse key whose value (within the instance's character limit, if
//      any) reads as a finite number: the whole text by strtod in the "C"
//      locale, hexadecimal and exponents included, no leading white space or
//      NUL; nan and inf are dropped.
// The input is never changed.
//
// Every instance, table and merged set is built once, on first use, safely
// under concurrent first use, and is immutable afterwards; sanitizing keeps
// no state and may run on any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "norvalis/app/observability/logger.hpp"

namespace norvalis::app::observability {

struct DiagnosticsWordHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

using DiagnosticsWordSet = std::unordered_set<std::string, DiagnosticsWordHash, std::equal_to<>>;
using DiagnosticsWordTable = std::unordered_map<std::string, DiagnosticsWordSet, DiagnosticsWordHash, std::equal_to<>>;

struct VelmoraNorvalisDiagnosticsPolicy {
    DiagnosticsWordSet events;
    DiagnosticsWordSet booleanMetadataKeys;
    DiagnosticsWordSet coarseNumericMetadataKeys;
    DiagnosticsWordTable fixedMetadataValues;
    // Longest value, in characters, read as a number; none: no limit.
    std::optional<std::size_t> maximumNumericMetadataCharacters;

    static const VelmoraNorvalisDiagnosticsPolicy& capture();
    static const VelmoraNorvalisDiagnosticsPolicy& lifecycle();

    // Shared tables.
    static const DiagnosticsWordTable& eventExclusiveMetadataKeys();
    static const DiagnosticsWordTable& eventExactNumericMetadataKeys();
    static const DiagnosticsWordTable& eventScopedMetadataKeys();
    static const DiagnosticsWordSet& scopedMetadataKeys();
    static const DiagnosticsWordSet& echoCancellationEvents();
    static const DiagnosticsWordSet& additionalReasonValues();

    static constexpr std::uint64_t delaySamplesLimit = 48'000;
    static constexpr std::uint64_t exactCountLimit = 1'000'000'000;

    // Merged sets for crash-report telemetry.
    static const DiagnosticsWordSet& telemetryCaptureEvents();
    static const DiagnosticsWordSet& telemetryLifecycleEvents();
    static const DiagnosticsWordSet& telemetryBooleanMetadataKeys();
    static const DiagnosticsWordSet& telemetryCoarseNumericMetadataKeys();
    static const DiagnosticsWordTable& telemetryFixedMetadataValues();

    LogMetadata sanitizedMetadata(const std::optional<std::string>& event,
                                  const std::optional<LogMetadata>& metadata) const;
};

// The number reading of the policy (and of telemetry): the whole text by
// strtod in the "C" locale; none for empty text, leading white space or NUL,
// or anything left over. Infinities and not-a-number are read, not judged.
std::optional<double> readDiagnosticsNumber(std::string_view text);

}  // namespace norvalis::app::observability
