/*
 * Turns resource samples into gauges and rebuilds outgoing metrics from the parts it recognises. A
 * sample goes through the emitter, which sends one batch at a time on a utility executor and keeps
 * just the newest sample waiting. On the way out, filterOutgoingMetric tries the recognisers in
 * turn; a match yields a newly written set of attributes, and a metric that none accepts is
 * dropped. The counter recognisers share one set of common checks and add their own. The emitter's
 * state has no lock, so its calls have to come from the main executor.
 */
#include "norvalis/app/observability/telemetry_metrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <boost/asio/post.hpp>

#include "norvalis/app/observability/telemetry_diagnostics.hpp"
#include "norvalis/app/observability/telemetry_events.hpp"
#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::observability {

using support::rawValue;

namespace {

using ports::CrashReportAttribute;
using ports::CrashReportAttributes;
using ports::CrashReportMetricUnit;
using ports::CrashReportMetricValue;

constexpr double maximumRuntimeBytes = 1099511627776.0;  // 2^40
// Limits the gauges for child processes, threads and file descriptors; a higher reading is
// refused, not clamped.
constexpr double maximumRuntimeCount = 1000000.0;
// Used for delivery failures and encryption operations, whose counters may exceed one; interaction
// counters are limited to 1.
constexpr std::uint64_t maximumCounterValue = 1000000;

constexpr std::string_view platformWord = "macos";

// The recognisers tolerate these keys on a counter but do not copy them into the rebuilt one.
bool isClientDefaultAttribute(std::string_view key) {
    return std::ranges::find(ports::crashReportClientDefaultAttributeKeys, key) !=
           ports::crashReportClientDefaultAttributeKeys.end();
}

// Null covers both a missing key and a value of another type. The pointer leads into the map, so
// it must not outlive attributes.
const std::string* textAttribute(const CrashReportAttributes& attributes, std::string_view key) {
    auto found = attributes.find(std::string(key));
    if (found == attributes.end()) return nullptr;
    return std::get_if<std::string>(&found->second);
}

// A flag that is present and false is told apart from one that is missing, since callers refuse
// only the second.
std::optional<bool> booleanAttribute(const CrashReportAttributes& attributes, std::string_view key) {
    auto found = attributes.find(std::string(key));
    if (found == attributes.end()) return std::nullopt;
    if (const bool* flag = std::get_if<bool>(&found->second)) return *flag;
    return std::nullopt;
}

template <class E>
const std::string* enumTextAttribute(const CrashReportAttributes& attributes, std::string_view key) {
    const std::string* text = textAttribute(attributes, key);
    if (text == nullptr || !support::enumFromRawValue<E>(*text)) return nullptr;
    return text;
}

// Has to match the keys that commonCounterChecks returns. recognizeDeliveryFailureCounter skips
// these, and one left out here would be handed on as a diagnostic tag.
constexpr std::array<std::string_view, 4> commonCounterKeys{"surface", "platform", "app_version", "app_build"};

bool isCommonCounterKey(std::string_view key) {
    return std::ranges::find(commonCounterKeys, key) != commonCounterKeys.end();
}

// The checks every counter shares; the four common attributes (texts) or none.
std::optional<CrashReportCounterAttributes> commonCounterChecks(CrashReportVelmoraNorvalisPlatform platform,
                                                                bool nameHandled, const CrashReportMetricValue& value,
                                                                std::optional<CrashReportMetricUnit> unit,
                                                                const CrashReportAttributes& attributes,
                                                                std::uint64_t maximum) {
    // The caller works out nameHandled, so a foreign name ends here, before any attribute is read.
    // A counter has to come without a unit.
    if (platform != CrashReportVelmoraNorvalisPlatform::macOS || !nameHandled || unit) return std::nullopt;
    const auto* counter = std::get_if<ports::CrashReportCounterValue>(&value);
    // Zero is refused, and with a maximum of 1 only the value 1 gets through.
    if (counter == nullptr || counter->value < 1 || counter->value > maximum) return std::nullopt;
    const std::string* surface = textAttribute(attributes, "surface");
    const std::string* platformText = textAttribute(attributes, "platform");
    const std::string* version = textAttribute(attributes, "app_version");
    const std::string* build = textAttribute(attributes, "app_build");
    if (surface == nullptr || *surface != telemetry_names::surface) return std::nullopt;
    if (platformText == nullptr || *platformText != platformWord) return std::nullopt;
    if (version == nullptr || !isValidVersionComponent(*version, 64)) return std::nullopt;
    if (build == nullptr || !isValidVersionComponent(*build, 32)) return std::nullopt;
    return CrashReportCounterAttributes{
        {"surface", *surface}, {"platform", *platformText}, {"app_version", *version}, {"app_build", *build}};
}

// The silence names are read from their enum, so a word added there is accepted here at once, with
// no attributes beyond the common ones.
bool isInteractionName(std::string_view name) {
    return name == telemetry_names::reminderOutcome || name == telemetry_names::exitReminder ||
           support::enumFromRawValue<CrashReportVelmoraNorvalisSilenceMetric>(name).has_value() ||
           name == telemetry_names::notificationPresented || name == telemetry_names::updateDeferred;
}

// The attributes an interaction counter adds to the four common ones; none
// when the metric does not have its counter's shape.
std::optional<CrashReportCounterAttributes> interactionAttributes(std::string_view name,
                                                                  const CrashReportAttributes& attributes) {
    CrashReportCounterAttributes added;
    if (name == telemetry_names::reminderOutcome) {
        const std::string* source = enumTextAttribute<VelmoraNorvalisReminderSource>(attributes, "source");
        if (source == nullptr) return std::nullopt;
        const auto& catalog = VelmoraNorvalisReminderEvent::outcomeAttributeCatalog();
        // The test runs one way: every pair of the entry must be in the metric, but extra
        // attributes go unnoticed here. recognizeInteractionCounter refuses those afterwards.
        auto matches = [&](const ReminderOutcomeAttributes& entry) {
            return std::ranges::all_of(entry, [&](const auto& pair) {
                const std::string* text = textAttribute(attributes, pair.first);
                return text != nullptr && *text == pair.second;
            });
        };
        auto entry = std::ranges::find_if(catalog, matches);
        if (entry == catalog.end()) return std::nullopt;
        added.emplace("source", *source);
        // emplace keeps what is there, so an entry cannot replace the source already added.
        for (const auto& [key, text] : *entry) added.emplace(key, text);
    } else if (name == telemetry_names::exitReminder) {
        const std::string* outcome = enumTextAttribute<VelmoraNorvalisExitReminderOutcome>(attributes, "outcome");
        const std::string* warning = enumTextAttribute<VelmoraNorvalisExitReminderWarning>(attributes, "warning");
        if (outcome == nullptr || warning == nullptr) return std::nullopt;
        added.emplace("outcome", *outcome);
        added.emplace("warning", *warning);
        // All four flags must be present as booleans; one missing flag, or a text such as "true",
        // refuses the metric.
        for (std::string_view key : {"general_quiet", "calendar_quiet", "raw_inactivity", "adaptive_filtering"}) {
            auto flag = booleanAttribute(attributes, key);
            if (!flag) return std::nullopt;
            added.emplace(std::string(key), *flag);
        }
    } else if (name == telemetry_names::notificationPresented) {
        const std::string* presentation =
            enumTextAttribute<CrashReportVelmoraNorvalisPresentation>(attributes, "presentation");
        const std::string* notificationText = textAttribute(attributes, "notification");
        const std::string* operation = textAttribute(attributes, "operation");
        if (presentation == nullptr || notificationText == nullptr || operation == nullptr) return std::nullopt;
        auto notification = support::enumFromRawValue<CrashReportVelmoraNorvalisNotification>(*notificationText);
        // The operation follows from the notification, so a valid notification with another
        // operation's word is refused.
        if (!notification || *operation != rawValue(operationOf(*notification))) return std::nullopt;
        added.emplace("presentation", *presentation);
        added.emplace("operation", *operation);
        added.emplace("notification", *notificationText);
    } else if (name == telemetry_names::updateDeferred) {
        const std::string* operation = textAttribute(attributes, "operation");
        const std::string* outcome = textAttribute(attributes, "outcome");
        // Both texts can have one value only, so accepted metrics of this name differ just in
        // version and build.
        if (operation == nullptr || *operation != "update") return std::nullopt;
        if (outcome == nullptr || *outcome != rawValue(CrashReportVelmoraNorvalisUpdateOutcome::idlePendingWork)) {
            return std::nullopt;
        }
        added.emplace("operation", *operation);
        added.emplace("outcome", *outcome);
    }
    // The two silence counters carry nothing beyond the common attributes.
    return added;
}

CrashReportAttributes clientAttributes(const CrashReportCounterAttributes& attributes) {
    CrashReportAttributes converted;
    for (const auto& [key, value] : attributes) {
        // Visiting unpacks the held value so that it can be put into the other map's value type.
        std::visit([&](const auto& held) { converted.emplace(key, held); }, value);
    }
    return converted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime resource metrics

std::vector<CrashReportRuntimeResourceMetricPlan> runtimeResourceMetricPlans(
    const CrashReportRuntimeResourceSample& sample) {
    // The surface is taken from the sample as it stands; recognizeRuntimeResourceMetric later puts
    // the fixed surface name in its place.
    const CrashReportCounterAttributes attributes{
        {"surface", sample.surfaceName},
        {"platform", std::string(platformWord)},
        {"recording_active", sample.recordingActive},
    };
    // A missing reading stays missing instead of becoming 0, which would look like a measurement.
    auto asDouble = [](const auto& value) -> std::optional<double> {
        if (!value) return std::nullopt;
        return static_cast<double>(*value);
    };
    // Five plans always come back, in this order; those without a value are left for
    // emitRuntimeResourceMetrics to skip.
    return {
        {std::string(telemetry_names::runtimeMemory), asDouble(sample.residentBytes), CrashReportMetricUnit::byte,
         attributes},
        {std::string(telemetry_names::runtimeChildMemory), asDouble(sample.childResidentBytes),
         CrashReportMetricUnit::byte, attributes},
        {std::string(telemetry_names::runtimeChildProcesses), asDouble(sample.childProcessCount), std::nullopt,
         attributes},
        {std::string(telemetry_names::runtimeThreads), asDouble(sample.threadCount), std::nullopt, attributes},
        {std::string(telemetry_names::runtimeFileDescriptors), asDouble(sample.openFileDescriptorCount), std::nullopt,
         attributes},
    };
}

void emitRuntimeResourceMetrics(const CrashReportRuntimeResourceSample& sample, const RuntimeGaugeSink& sink) {
    for (const auto& plan : runtimeResourceMetricPlans(sample)) {
        if (plan.value) sink(plan.name, *plan.value, plan.unit, clientAttributes(plan.attributes));
    }
}

void recordRuntimeGauge(ports::CrashReportClient& client, std::string_view name, double value,
                        std::optional<CrashReportMetricUnit> unit, const CrashReportAttributes& attributes) {
    client.gauge(std::string(name), value, unit, attributes);
}

// self_ holds a pointer to this object, and callbacks keep only weak references to it, so they can
// tell when the emitter is gone. The pointer is set here once, so the emitter has to stay at the
// same address.
CrashReportRuntimeResourceEmitter::CrashReportRuntimeResourceEmitter(boost::asio::any_io_executor main,
                                                                     boost::asio::any_io_executor utility,
                                                                     RuntimeGaugeSink sink)
    : main_(std::move(main)),
      utility_(std::move(utility)),
      sink_(std::move(sink)),
      self_(std::make_shared<CrashReportRuntimeResourceEmitter*>(this)) {}

// While a batch is out, a new sample replaces the waiting one: if B and C arrive during A, then A
// and C are sent and B is lost. Call it where main runs its handlers, since finishEmission changes
// the same fields there without a lock.
void CrashReportRuntimeResourceEmitter::emit(CrashReportRuntimeResourceSample sample) {
    if (isEmitting_) {
        pendingSample_ = std::move(sample);
        return;
    }
    isEmitting_ = true;
    std::weak_ptr<CrashReportRuntimeResourceEmitter*> weak = self_;
    // The task takes copies of the sink, sample and executor and does not touch the emitter, so it
    // may finish after the emitter is destroyed. The reply is posted only when the sink has
    // returned.
    boost::asio::post(utility_, [weak, sink = sink_, sample = std::move(sample), main = main_] {
        emitRuntimeResourceMetrics(sample, sink);
        boost::asio::post(main, [weak] {
            // lock keeps the small pointer holder alive, not the emitter. The emitter must
            // therefore be destroyed on main as well, so that it cannot vanish between this test
            // and the call.
            if (auto self = weak.lock()) (*self)->finishEmission();
        });
    });
}

void CrashReportRuntimeResourceEmitter::finishEmission() {
    // Must come before emit, which would otherwise put the sample back in the waiting slot with
    // nothing left to send it.
    isEmitting_ = false;
    if (pendingSample_) {
        auto next = std::move(*pendingSample_);
        // A moved-from optional still counts as filled, so without the reset the slot would be
        // sent again.
        pendingSample_.reset();
        emit(std::move(next));
    }
}

// ---------------------------------------------------------------------------
// Recognisers

std::optional<CrashReportCounterRecognition> recognizeInteractionCounter(CrashReportVelmoraNorvalisPlatform platform,
                                                                         std::string_view name,
                                                                         const CrashReportMetricValue& value,
                                                                         std::optional<CrashReportMetricUnit> unit,
                                                                         const CrashReportAttributes& attributes) {
    auto result = commonCounterChecks(platform, isInteractionName(name), value, unit, attributes, 1);
    if (!result) return std::nullopt;
    auto added = interactionAttributes(name, attributes);
    if (!added) return std::nullopt;
    result->merge(*added);
    for (const auto& [key, ignored] : attributes) {
        // Default keys are let through but stay out of the result; any other extra key refuses the
        // metric rather than being dropped.
        if (!result->contains(key) && !isClientDefaultAttribute(key)) return std::nullopt;
    }
    // The common checks allowed 1 alone, so the count can be written as a constant.
    return CrashReportCounterRecognition{std::string(name), 1, std::move(*result)};
}

std::optional<CrashReportCounterRecognition> recognizeDeliveryFailureCounter(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const CrashReportMetricValue& value,
    std::optional<CrashReportMetricUnit> unit, const CrashReportAttributes& attributes) {
    auto result = commonCounterChecks(platform, name == telemetry_names::deliveryFailure, value, unit, attributes,
                                      maximumCounterValue);
    if (!result) return std::nullopt;
    TelemetryTags tags;
    for (const auto& [key, attribute] : attributes) {
        if (isCommonCounterKey(key) || isClientDefaultAttribute(key)) continue;
        const auto* text = std::get_if<std::string>(&attribute);
        // After the common and default keys only texts may remain, because all the rest are taken
        // as diagnostic tags.
        if (text == nullptr) return std::nullopt;
        tags.emplace(key, *text);
    }
    auto diagnostic = CrashReportVelmoraNorvalisStreamDiagnostic::create(std::move(tags), {}, {});
    if (!diagnostic) return std::nullopt;
    // The tags come from the created diagnostic, not from the metric, and none can replace a
    // common attribute because emplace keeps existing keys.
    for (const auto& [key, text] : diagnostic->tags()) result->emplace(key, text);
    // get cannot throw here, as commonCounterChecks has already found a counter value.
    return CrashReportCounterRecognition{std::string(name), std::get<ports::CrashReportCounterValue>(value).value,
                                         std::move(*result)};
}

std::optional<CrashReportCounterRecognition> recognizeEncryptionOperationCounter(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const CrashReportMetricValue& value,
    std::optional<CrashReportMetricUnit> unit, const CrashReportAttributes& attributes) {
    auto result = commonCounterChecks(platform, name == telemetry_names::encryptionOperation, value, unit, attributes,
                                      maximumCounterValue);
    if (!result) return std::nullopt;
    const std::string* event = textAttribute(attributes, "event");
    if (event == nullptr || !encryptionEventWords().contains(*event)) return std::nullopt;
    result->emplace("event", *event);
    // False is as good as true here; what counts is that all three flags are present and boolean.
    for (std::string_view key : {"audio_encryption_enabled", "sqlcipher_enabled", "encryption_fail_closed"}) {
        auto flag = booleanAttribute(attributes, key);
        if (!flag) return std::nullopt;
        result->emplace(std::string(key), *flag);
    }
    for (const auto& [key, ignored] : attributes) {
        if (!result->contains(key) && !isClientDefaultAttribute(key)) return std::nullopt;
    }
    return CrashReportCounterRecognition{std::string(name), std::get<ports::CrashReportCounterValue>(value).value,
                                         std::move(*result)};
}

std::optional<CrashReportRuntimeResourceMetricPlan> recognizeRuntimeResourceMetric(
    CrashReportVelmoraNorvalisPlatform platform, std::string_view name, const CrashReportMetricValue& value,
    std::optional<CrashReportMetricUnit> unit, const CrashReportAttributes& attributes) {
    // Stays empty for the count gauges, so those must arrive without a unit, while the two memory
    // gauges must arrive in bytes.
    std::optional<CrashReportMetricUnit> expectedUnit;
    double maximum = 0;
    if (name == telemetry_names::runtimeMemory || name == telemetry_names::runtimeChildMemory) {
        expectedUnit = CrashReportMetricUnit::byte;
        maximum = maximumRuntimeBytes;
    } else if (name == telemetry_names::runtimeChildProcesses || name == telemetry_names::runtimeThreads ||
               name == telemetry_names::runtimeFileDescriptors) {
        maximum = maximumRuntimeCount;
    } else {
        return std::nullopt;
    }
    if (unit != expectedUnit) return std::nullopt;
    const auto* gauge = std::get_if<ports::CrashReportGaugeValue>(&value);
    // Comparisons with NaN are false, so without isfinite a NaN would get past both range tests.
    if (gauge == nullptr || !std::isfinite(gauge->value) || gauge->value < 0 || gauge->value > maximum) {
        return std::nullopt;
    }
    auto recording = booleanAttribute(attributes, "recording_active");
    if (!recording || platform != CrashReportVelmoraNorvalisPlatform::macOS) return std::nullopt;
    // Extra attributes do not refuse a gauge, unlike a counter; they are left behind because the
    // set is written anew.
    return CrashReportRuntimeResourceMetricPlan{
        std::string(name),
        gauge->value,
        expectedUnit,
        {{"surface", std::string(telemetry_names::surface)},
         {"platform", std::string(platformWord)},
         {"recording_active", *recording}},
    };
}

std::optional<ports::CrashReportMetric> filterOutgoingMetric(const ports::CrashReportMetric& metric,
                                                             CrashReportVelmoraNorvalisPlatform platform) {
    // Keeps the timestamp, name and trace ID; value, unit and attributes are what a recogniser
    // returned.
    auto rebuilt = [&](CrashReportMetricValue value, std::optional<CrashReportMetricUnit> unit,
                       const CrashReportCounterAttributes& attributes) {
        return ports::CrashReportMetric{metric.timestamp,
                                        metric.name,
                                        metric.traceId,
                                        std::nullopt,
                                        std::move(value),
                                        unit,
                                        clientAttributes(attributes)};
    };
    for (auto recognizer :
         {recognizeEncryptionOperationCounter, recognizeDeliveryFailureCounter, recognizeInteractionCounter}) {
        // The first recogniser that accepts ends the search. All three need the same signature, or
        // the loop could not hold them in one list.
        if (auto result = recognizer(platform, metric.name, metric.value, metric.unit, metric.attributes)) {
            return rebuilt(ports::CrashReportCounterValue{result->value}, std::nullopt, result->attributes);
        }
    }
    if (auto plan =
            recognizeRuntimeResourceMetric(platform, metric.name, metric.value, metric.unit, metric.attributes)) {
        // recognizeRuntimeResourceMetric fills in the value of every plan it returns, so reading
        // it needs no test.
        return rebuilt(ports::CrashReportGaugeValue{*plan->value}, plan->unit, plan->attributes);
    }
    return std::nullopt;
}

}  // namespace norvalis::app::observability
