/*
 * Flattens the echo canceller's JSON answer into log texts and runs the loop that asks for it.
 * Each round sends a request, parses the answer into a text map, lets the decider compare that map
 * with the previous one, and logs it only when the decider names a level. The decider reads its
 * counters and signature back out of the same map, so the names written by the parser must match
 * the names read there. The decider lives inside the poll's coroutine, so a new poll starts with
 * nothing remembered.
 */
#include "capture_aec_diagnostics.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "json_text.hpp"

namespace norvalis::app::capture_service {
namespace {

constexpr double counterCap = 1'000'000'000;

void putNumber(observability::LogMetadata& out, const nlohmann::json& answer, const char* key, const char* name,
               double cap) {
    const auto found = answer.find(key);
    if (found == answer.end() || !found->is_number()) return;
    const double value = found->get<double>();
    if (!std::isfinite(value) || value < 0) return;
    // The cap comes before the cast because converting a double beyond the 64-bit range is
    // undefined. With the delay cap, 1e30 becomes "48000" and 12.9 becomes "12".
    out[name] = std::to_string(static_cast<std::uint64_t>(std::min(value, cap)));
}

void putFlag(observability::LogMetadata& out, const nlohmann::json& answer, const char* key, const char* name) {
    const auto found = answer.find(key);
    if (found != answer.end() && found->is_boolean()) out[name] = found->get<bool>() ? "true" : "false";
}

// An absent counter reads as 0, which can never count as growth. The catch covers text that is no
// number or too large for 64 bits.
std::uint64_t counter(const observability::LogMetadata& metadata, const char* name) {
    const auto found = metadata.find(name);
    if (found == metadata.end()) return 0;
    try {
        return std::stoull(found->second);
    } catch (...) {
        return 0;
    }
}

}  // namespace

std::optional<observability::LogMetadata> aecDiagnosticsMetadata(std::string_view answer) {
    // The last argument turns parse exceptions off, so malformed text gives a discarded value to
    // test for. Arrays and bare numbers are refused too, since the lookups below need an object.
    const auto document = nlohmann::json::parse(answer, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    observability::LogMetadata out;
    putNumber(out, document, "delay_samples", "delaySamples", 48000);
    putNumber(out, document, "reacquisitions", "reacquisitions", counterCap);
    putNumber(out, document, "tracking_moves", "trackingMoves", counterCap);
    putNumber(out, document, "reference_starved_samples", "referenceStarvedSamples", counterCap);
    putNumber(out, document, "reference_underruns", "referenceUnderruns", counterCap);
    putNumber(out, document, "reference_overflows", "referenceOverflows", counterCap);
    putNumber(out, document, "engine_errors", "engineErrors", counterCap);

    const auto status = textOf(document, "delay_status");
    const bool knownStatus = status && (*status == "searching" || *status == "relocated" || *status == "locked" ||
                                        *status == "reacquiring" || *status == "unknown");
    // Only the listed texts pass, so an unlisted status reaches neither the log nor the signature
    // as it came.
    out["delayStatus"] = knownStatus ? *status : "unknown";

    const auto trigger = textOf(document, "last_reacquire_trigger");
    std::string triggerText = "unknown";
    if (!trigger || *trigger == "none") {
        triggerText = "none";
    } else if (*trigger == "discontinuity") {
        triggerText = "discontinuity";
    } else if (*trigger == "tracking_edge") {
        triggerText = "tracking-edge";
    } else if (*trigger == "confidence_lost") {
        triggerText = "confidence-lost";
    } else if (*trigger == "estimator_jumping") {
        triggerText = "estimator-jumping";
    }
    out["lastReacquireTrigger"] = triggerText;

    putFlag(out, document, "double_talk", "doubleTalk");
    putFlag(out, document, "double_talk_protection_active", "doubleTalkProtectionActive");

    std::string band = "unknown";
    const auto erle = document.find("erle_db");
    if (erle != document.end() && erle->is_number() && std::isfinite(erle->get<double>())) {
        const double db = erle->get<double>();
        // A boundary value belongs to the higher band: 5.9 is "low", 6 is "medium" and 15 is
        // "high".
        band = db < 0 ? "negative" : db < 6 ? "low" : db < 15 ? "medium" : "high";
    }
    out["erleBand"] = band;
    return out;
}

// Joins the values in a fixed order, for example "locked|480|none|false". The band, `doubleTalk`
// and the counters are not part of it, so a change in those alone causes no info line.
std::string aecDiagnosticsSignature(const observability::LogMetadata& metadata) {
    std::string signature;
    for (const char* key : {"delayStatus", "delaySamples", "lastReacquireTrigger", "doubleTalkProtectionActive"}) {
        if (!signature.empty()) signature += "|";
        const auto found = metadata.find(key);
        signature += found == metadata.end() ? std::string("unknown") : found->second;
    }
    return signature;
}

std::optional<observability::LogLevel> AECDiagnosticsLogDecider::decide(const observability::LogMetadata& metadata,
                                                                        std::uint64_t now) {
    const std::uint64_t underruns = counter(metadata, "referenceUnderruns");
    const std::uint64_t overflows = counter(metadata, "referenceOverflows");
    const std::uint64_t engineErrors = counter(metadata, "engineErrors");
    std::string signature = aecDiagnosticsSignature(metadata);
    std::optional<observability::LogLevel> level;
    // Growth is measured against the previous result, not the last logged one: underruns of 0, 3,
    // 3 warn once, at the first 3.
    if (underruns > underruns_ || overflows > overflows_ || engineErrors > engineErrors_) {
        level = observability::LogLevel::warn;
    } else if (!signature_ || signature != *signature_ || !lastLog_ ||
               (now >= *lastLog_ && now - *lastLog_ >= quietLogIntervalNanoseconds)) {
        level = observability::LogLevel::info;
    }
    // The values are remembered even when nothing is logged, while the log time moves only with a
    // log. A warning therefore restarts the quiet interval as well.
    underruns_ = underruns;
    overflows_ = overflows;
    engineErrors_ = engineErrors;
    signature_ = std::move(signature);
    if (level) lastLog_ = now;
    return level;
}

runtime::Async<void> runAECDiagnosticsPoll(AECDiagnosticsPoll poll) {
    AECDiagnosticsLogDecider decider;
    while (!runtime::isCancelled()) {
        const auto answer = poll.send();
        if (answer) {
            if (auto metadata = aecDiagnosticsMetadata(*answer)) {
                // The request is a blocking call during which the task may have been cancelled, so
                // this is checked again before logging.
                if (runtime::isCancelled()) co_return;
                if (const auto level = decider.decide(*metadata, poll.uptimeNanoseconds()); level && poll.logger) {
                    co_await poll.logger->log(*level, "capture:aec:diagnostics", std::move(*metadata));
                }
            }
        }
        // The sleep also follows a failed answer, so a core that keeps refusing is not asked in a
        // tight loop.
        const bool slept = co_await poll.sleep(AECDiagnosticsLogDecider::pollIntervalNanoseconds);
        if (!slept) co_return;
    }
}

}  // namespace norvalis::app::capture_service
