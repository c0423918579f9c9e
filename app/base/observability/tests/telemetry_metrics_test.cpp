/*
 * Checks which metrics may leave the application and in what shape, then how runtime resource
 * samples turn into gauge calls. Small builders make attribute sets and whole metrics; the tests
 * combine them, alter a part and hand the result to the filter or a recogniser, where an empty
 * optional means refusal. The plan test feeds what the emitter function reports back through the
 * filter, so both sides are held to the same names, units and attributes. The last test steps the
 * queued emitter by hand through two manual executors, so the order of its runUntilIdle calls is
 * the scenario itself.
 */
#include "norvalis/app/observability/telemetry_metrics.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::observability {
namespace {

using ports::CrashReportAttributes;
using ports::CrashReportCounterValue;
using ports::CrashReportGaugeValue;
using ports::CrashReportMetric;
using ports::CrashReportMetricUnit;

// These four are expected back unchanged from an accepted counter, so the same set serves as input
// and as part of the expected output. The refusal rows show that their form counts too: a version
// of "v1" or a build given as the integer 112 gets the metric refused.
CrashReportAttributes metricCommonAttributes() {
    return {{"surface", std::string("velmora_norvalis")},
            {"platform", std::string("macos")},
            {"app_version", std::string("1.4.0")},
            {"app_build", std::string("112")}};
}

// The keys come from the production list, so a key added there is covered here without an edit.
// The value "x" is arbitrary: stripping has to go by key, and an "x" that got through would show
// up in the comparison.
CrashReportAttributes metricClientDefaults() {
    CrashReportAttributes defaults;
    for (auto key : ports::crashReportClientDefaultAttributeKeys) defaults.emplace(std::string(key), std::string("x"));
    return defaults;
}

// Fifteen tags, all of them text, even those that read like Booleans or numbers. The delivery
// failure test relies on that: "false" as text is accepted for recording_stopped, while a Boolean
// false is refused. Adding or removing a tag here changes the size of 19 expected there.
CrashReportAttributes metricStreamTags() {
    return {{"failure_stage", std::string("audio-delivery")},
            {"failure_category", std::string("offline")},
            {"http_status", std::string("503")},
            {"recovery_outcome", std::string("retry-scheduled")},
            {"failure_origin", std::string("observed")},
            {"failure_detail", std::string("unknown")},
            {"socket_failure_stage", std::string("send")},
            {"socket_failure_category", std::string("unknown")},
            {"socket_error_kind", std::string("unknown")},
            {"socket_close_initiator", std::string("unknown")},
            {"stream_http_fallback_used", std::string("unknown")},
            {"websocket_durable_ack_observed", std::string("unknown")},
            {"recording_stopped", std::string("false")},
            {"full_audio_fallback_selected", std::string("true")},
            {"fallback_selection_reason", std::string("stream-recovery")}};
}

// On a duplicate key the later part wins, because insert_or_assign overwrites where emplace would
// keep the first value. The parts are copied since the elements of an initializer_list are const
// and cannot be moved from.
CrashReportAttributes mergedAttributes(std::initializer_list<CrashReportAttributes> parts) {
    CrashReportAttributes merged;
    for (const auto& part : parts) {
        for (const auto& [key, value] : part) merged.insert_or_assign(key, value);
    }
    return merged;
}

// Time, trace and span are fixed so that a test can compare them after the filter. The span has to
// be set here: the check that the filter clears it would prove nothing if it were empty from the
// start.
CrashReportMetric counterMetric(std::string name, std::uint64_t value, CrashReportAttributes attributes,
                                std::optional<CrashReportMetricUnit> unit = std::nullopt) {
    return CrashReportMetric{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
                             std::move(name),
                             "trace-1",
                             "span-1",
                             CrashReportCounterValue{value},
                             unit,
                             std::move(attributes)};
}

// Builds a counter of 0 first and then replaces its value with a gauge, so both kinds share the
// same time, trace and span. A row that sends a counter name as a gauge therefore differs from the
// accepted row in the kind of value and in nothing else.
CrashReportMetric gaugeMetric(std::string name, double value, CrashReportAttributes attributes,
                              std::optional<CrashReportMetricUnit> unit = std::nullopt) {
    auto metric = counterMetric(std::move(name), 0, std::move(attributes), unit);
    metric.value = CrashReportGaugeValue{value};
    return metric;
}

// Every metric the application may send, and the ways each may go wrong: what
// the hook lets through is exactly the expected attributes (client defaults
// stripped), with the span cleared and time, name and trace kept.
TEST(TelemetryMetricHookTest, RebuildsOrDropsEveryMetric) {
    const auto common = metricCommonAttributes();
    const auto defaults = metricClientDefaults();
    // The explicit std::string matters here and in the sets below, because the type of an
    // attribute is part of what is tested. Text and Boolean forms of the same word are different
    // values to the filter.
    const CrashReportAttributes reminder{
        {"source", std::string("calendar")}, {"outcome", std::string("clicked")}, {"action", std::string("opt_out")}};
    // Mixes text and Boolean attributes. The refusal rows take one key away, or turn one Boolean
    // into the text "true", to show that the set must be complete and correctly typed.
    const CrashReportAttributes exitReminder{
        {"outcome", std::string("shown")}, {"warning", std::string("no-meaningful-audio")},
        {"general_quiet", true},           {"calendar_quiet", false},
        {"raw_inactivity", true},          {"adaptive_filtering", false}};
    const CrashReportAttributes encryption{{"event", std::string("key-loaded")},
                                           {"audio_encryption_enabled", true},
                                           {"sqlcipher_enabled", false},
                                           {"encryption_fail_closed", true}};
    // Gauges carry three attributes and no version or build, unlike the counters, which is why
    // this set does not start from the common ones.
    const CrashReportAttributes gaugeBase{
        {"surface", std::string("velmora_norvalis")}, {"platform", std::string("macos")}, {"recording_active", true}};
    // Takes the set by value, so the caller's set stays as it was and can serve the next row. An
    // existing key is replaced and a new one is added, which lets the same helper make both a
    // wrong value and an unknown key.
    auto with = [](CrashReportAttributes attributes, std::string key, ports::CrashReportAttribute value) {
        attributes.insert_or_assign(std::move(key), std::move(value));
        return attributes;
    };
    // Works on a copy as well. Erasing a key that is not there does nothing, so a misspelt key
    // would leave the set complete and the row would no longer test a missing attribute.
    auto without = [](CrashReportAttributes attributes, const std::string& key) {
        attributes.erase(key);
        return attributes;
    };
    struct Case {
        const char* name;
        CrashReportMetric metric;
        // Empty means that the filter must drop the metric; otherwise these are the exact
        // attributes it must let through.
        std::optional<CrashReportAttributes> expected;
        // The default lets most rows leave the platform out. Rows for Windows name it last, after
        // the expected result.
        CrashReportVelmoraNorvalisPlatform platform = CrashReportVelmoraNorvalisPlatform::macOS;
    };
    // The input holds the client defaults and the expected output does not, so the pair proves the
    // stripping. Since the defaults are merged last, one that shared a key with the other parts
    // would overwrite it with "x" and make the row fail.
    const auto reminderIn = mergedAttributes({common, reminder, defaults});
    const auto reminderOut = mergedAttributes({common, reminder});
    // Used as input and as expected output: without client defaults an accepted metric keeps its
    // attributes as they are.
    const auto exitIn = mergedAttributes({common, exitReminder});
    const auto notification = mergedAttributes({common,
                                                {{"presentation", std::string("dialog")},
                                                 {"operation", std::string("update")},
                                                 {"notification", std::string("update_failed")}}});
    const auto deferred = mergedAttributes(
        {common, {{"operation", std::string("update")}, {"outcome", std::string("idle_pending_work")}}});
    const auto encryptionIn = mergedAttributes({common, encryption, defaults});
    const auto encryptionOut = mergedAttributes({common, encryption});
    // Refusal rows mostly differ from an accepted one in a single point, so that a failure points
    // to one rule. Counters and gauges treat surplus keys differently: "foo" gets a reminder
    // refused, but is merely removed from a thread gauge. A gauge also has its surface and
    // platform written afresh, so "linux" comes out as "macos". Value limits depend on the name: a
    // reminder must count 1 while encryption accepts 7 but not 0, and 1000000.5 threads are
    // refused although 1099511627776 bytes (2^40) pass.
    const Case cases[] = {
        {"reminder outcome with client defaults", counterMetric("velmora_norvalis.reminder.outcome", 1, reminderIn),
         reminderOut},
        {"reminder outcome of 2", counterMetric("velmora_norvalis.reminder.outcome", 2, reminderIn), std::nullopt},
        {"reminder source capitalised",
         counterMetric("velmora_norvalis.reminder.outcome", 1, with(reminderIn, "source", std::string("Calendar"))),
         std::nullopt},
        {"reminder outcome not catalogued",
         counterMetric("velmora_norvalis.reminder.outcome", 1, with(reminderIn, "action", std::string("snooze"))),
         std::nullopt},
        {"reminder with an unknown extra key",
         counterMetric("velmora_norvalis.reminder.outcome", 1, with(reminderIn, "foo", std::string("bar"))),
         std::nullopt},
        {"reminder with a unit",
         counterMetric("velmora_norvalis.reminder.outcome", 1, reminderIn, CrashReportMetricUnit::byte), std::nullopt},
        {"reminder on windows", counterMetric("velmora_norvalis.reminder.outcome", 1, reminderIn), std::nullopt,
         CrashReportVelmoraNorvalisPlatform::windows},
        {"reminder with a bad version",
         counterMetric("velmora_norvalis.reminder.outcome", 1, with(reminderIn, "app_version", std::string("v1"))),
         std::nullopt},
        {"reminder with a numeric build",
         counterMetric("velmora_norvalis.reminder.outcome", 1, with(reminderIn, "app_build", std::int64_t{112})),
         std::nullopt},
        {"reminder with another surface",
         counterMetric("velmora_norvalis.reminder.outcome", 1, with(reminderIn, "surface", std::string("other"))),
         std::nullopt},
        {"exit reminder", counterMetric("velmora_norvalis.recording.exit_reminder", 1, exitIn), exitIn},
        {"exit reminder without adaptive filtering",
         counterMetric("velmora_norvalis.recording.exit_reminder", 1, without(exitIn, "adaptive_filtering")),
         std::nullopt},
        {"exit reminder with a Boolean as text",
         counterMetric("velmora_norvalis.recording.exit_reminder", 1,
                       with(exitIn, "raw_inactivity", std::string("true"))),
         std::nullopt},
        {"silence auto-stopped", counterMetric("velmora_norvalis.recording.silence_auto_stopped", 1, common), common},
        {"silence continued with an extra key",
         counterMetric("velmora_norvalis.recording.silence_continued", 1, with(common, "reason", std::string("quiet"))),
         std::nullopt},
        {"notification presented", counterMetric("velmora_norvalis.notification.presented", 1, notification),
         notification},
        {"notification with the other operation",
         counterMetric("velmora_norvalis.notification.presented", 1,
                       with(notification, "operation", std::string("finalization"))),
         std::nullopt},
        {"update deferred", counterMetric("velmora_norvalis.update.deferred", 1, deferred), deferred},
        {"update deferred, other outcome",
         counterMetric("velmora_norvalis.update.deferred", 1, with(deferred, "outcome", std::string("busy"))),
         std::nullopt},
        {"encryption with client defaults", counterMetric("velmora_norvalis.encryption.operation", 7, encryptionIn),
         encryptionOut},
        {"encryption with a count",
         counterMetric("velmora_norvalis.encryption.operation", 7, with(encryptionIn, "count", std::int64_t{7})),
         std::nullopt},
        {"encryption with an unknown event",
         counterMetric("velmora_norvalis.encryption.operation", 7, with(encryptionIn, "event", std::string("Created"))),
         std::nullopt},
        {"encryption of 0", counterMetric("velmora_norvalis.encryption.operation", 0, encryptionIn), std::nullopt},
        {"encryption as a gauge", gaugeMetric("velmora_norvalis.encryption.operation", 7, encryptionIn), std::nullopt},
        {"thread gauge, extra keys removed",
         gaugeMetric("runtime.thread.count", 12.0, mergedAttributes({gaugeBase, {{"foo", std::string("bar")}}})),
         gaugeBase},
        {"thread gauge, surface and platform written anew",
         gaugeMetric("runtime.thread.count", 12.0, {{"recording_active", false}, {"platform", std::string("linux")}}),
         CrashReportAttributes{{"surface", std::string("velmora_norvalis")},
                               {"platform", std::string("macos")},
                               {"recording_active", false}}},
        {"thread gauge of 1000000.5", gaugeMetric("runtime.thread.count", 1000000.5, gaugeBase), std::nullopt},
        {"thread gauge in bytes", gaugeMetric("runtime.thread.count", 12, gaugeBase, CrashReportMetricUnit::byte),
         std::nullopt},
        {"memory gauge of 2^40",
         gaugeMetric("runtime.memory.phys_footprint_bytes", 1099511627776.0, gaugeBase, CrashReportMetricUnit::byte),
         gaugeBase},
        {"memory gauge without its unit", gaugeMetric("runtime.memory.phys_footprint_bytes", 10, gaugeBase),
         std::nullopt},
        {"memory gauge of -1",
         gaugeMetric("runtime.child.memory.resident_bytes", -1, gaugeBase, CrashReportMetricUnit::byte), std::nullopt},
        {"memory gauge not a number",
         gaugeMetric("runtime.memory.phys_footprint_bytes", std::nan(""), gaugeBase, CrashReportMetricUnit::byte),
         std::nullopt},
        {"gauge without recording_active",
         gaugeMetric("runtime.file_descriptor.count", 3, without(gaugeBase, "recording_active")), std::nullopt},
        {"gauge with recording_active as text",
         gaugeMetric("runtime.child.process_count", 3, with(gaugeBase, "recording_active", std::string("true"))),
         std::nullopt},
        {"gauge as a counter", counterMetric("runtime.thread.count", 12, gaugeBase), std::nullopt},
        {"gauge on windows", gaugeMetric("runtime.thread.count", 12, gaugeBase), std::nullopt,
         CrashReportVelmoraNorvalisPlatform::windows},
        {"unknown name", counterMetric("velmora_norvalis.other", 1, common), std::nullopt},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message, which would otherwise show the same source
        // line for each row.
        SCOPED_TRACE(c.name);
        auto sent = filterOutgoingMetric(c.metric, c.platform);
        // Has to be an ASSERT, because the lines below dereference both optionals. A mismatch ends
        // the whole test, so the rows after it are not run.
        ASSERT_EQ(sent.has_value(), c.expected.has_value());
        // Here both are empty, so the row is done and there is nothing to compare.
        if (!sent) continue;
        // Compares whole sets: a surplus attribute fails as surely as a missing or altered one.
        EXPECT_EQ(sent->attributes, *c.expected);
        EXPECT_EQ(sent->timestamp, c.metric.timestamp);
        EXPECT_EQ(sent->name, c.metric.name);
        EXPECT_EQ(sent->traceId, c.metric.traceId);
        // The input had "span-1", so an empty span shows that the filter cleared it while keeping
        // the trace.
        EXPECT_EQ(sent->spanId, std::nullopt);
        EXPECT_EQ(sent->value, c.metric.value);
        EXPECT_EQ(sent->unit, c.metric.unit);
    }
}

TEST(TelemetryMetricHookTest, DeliveryFailureCounterCarriesTheStreamTags) {
    // 4 common attributes and 15 stream tags should remain; the client defaults are there to be
    // stripped.
    const auto attributes = mergedAttributes({metricCommonAttributes(), metricStreamTags(), metricClientDefaults()});
    const auto macOS = CrashReportVelmoraNorvalisPlatform::macOS;
    // The recogniser takes the parts of a metric one by one instead of a whole metric. 1000000 is
    // the highest count it accepts, as the first refused row, one higher, shows.
    auto recognized = recognizeDeliveryFailureCounter(macOS, "velmora_norvalis.delivery.failure",
                                                      CrashReportCounterValue{1000000}, std::nullopt, attributes);
    ASSERT_TRUE(recognized);
    EXPECT_EQ(recognized->value, 1000000u);
    // 4 + 15 = 19. One client default left in, or one tag lost, would change the number.
    EXPECT_EQ(recognized->attributes.size(), 19u);
    // "unknown" is a value like the others and is kept; it does not stand for an absent tag.
    EXPECT_EQ(recognized->attributes.at("failure_detail"),
              CrashReportCounterRequest::Attribute(std::string("unknown")));
    EXPECT_FALSE(recognized->attributes.contains("os.name"));

    struct Case {
        const char* name;
        std::uint64_t value;
        CrashReportAttributes attributes;
    };
    // An empty optional removes the key, a value replaces or adds it. The full set is captured by
    // reference but copied before the change, so the rows do not affect one another.
    auto changed = [&](const std::string& key, std::optional<ports::CrashReportAttribute> value) {
        auto copy = attributes;
        if (value) copy.insert_or_assign(key, *value);
        else copy.erase(key);
        return copy;
    };
    // The first two rows break the count with good attributes; the others break the attributes
    // with a count of 1, which lies between the refused 0 and the accepted 1000000. The status
    // "600" is refused where "503" passed above.
    const Case refused[] = {
        {"1000001", 1000001, attributes},
        {"0", 0, attributes},
        {"without failure_detail", 1, changed("failure_detail", std::nullopt)},
        {"a tag as Boolean", 1, changed("recording_stopped", false)},
        {"an unknown tag", 1, changed("foo", std::string("bar"))},
        {"a disallowed value", 1, changed("http_status", std::string("600"))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(recognizeDeliveryFailureCounter(macOS, "velmora_norvalis.delivery.failure",
                                                     CrashReportCounterValue{c.value}, std::nullopt, c.attributes));
    }
    // The other recognisers do not take a delivery failure for theirs.
    EXPECT_FALSE(recognizeInteractionCounter(macOS, "velmora_norvalis.delivery.failure", CrashReportCounterValue{1},
                                             std::nullopt, attributes));
}

// ---------------------------------------------------------------------------
// Runtime resource emitter

struct GaugeCall {
    // An owned copy, because the callback receives a string_view and the record is read after the
    // call has returned.
    std::string name;
    double value;
    std::optional<CrashReportMetricUnit> unit;
    CrashReportAttributes attributes;
};

TEST(TelemetryRuntimeEmitterTest, PlansCarryUnitsAndTheBooleanAttribute) {
    // The five numbers all differ, so a value reported under the wrong name shows up. They are, in
    // order, own memory, child memory, child processes, threads and file descriptors, as the
    // expected rows below bear out.
    CrashReportRuntimeResourceSample sample{"velmora_norvalis", 100, 200, 3, 12, 40, true};
    std::vector<GaugeCall> calls;
    emitRuntimeResourceMetrics(sample, [&](std::string_view name, double value, auto unit, const auto& attributes) {
        calls.push_back({std::string(name), value, unit, attributes});
    });
    const CrashReportAttributes attributes{
        {"surface", std::string("velmora_norvalis")}, {"platform", std::string("macos")}, {"recording_active", true}};
    // Must stop the test on a mismatch: the loop runs over the calls but indexes the five expected
    // rows, so a sixth call would read past their end.
    ASSERT_EQ(calls.size(), 5u);
    // The order is part of the check, since calls and rows are matched by index. Memory values
    // carry the byte unit and plain counts carry none, which is also what the filter demands of
    // them.
    const std::tuple<const char*, double, std::optional<CrashReportMetricUnit>> expected[] = {
        {"runtime.memory.phys_footprint_bytes", 100, CrashReportMetricUnit::byte},
        {"runtime.child.memory.resident_bytes", 200, CrashReportMetricUnit::byte},
        {"runtime.child.process_count", 3, std::nullopt},
        {"runtime.thread.count", 12, std::nullopt},
        {"runtime.file_descriptor.count", 40, std::nullopt},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].name, std::get<0>(expected[i]));
        EXPECT_EQ(calls[i].value, std::get<1>(expected[i]));
        EXPECT_EQ(calls[i].unit, std::get<2>(expected[i]));
        EXPECT_EQ(calls[i].attributes, attributes);
        // What the sampler reports passes the client's metric hook unchanged.
        auto sent = filterOutgoingMetric(gaugeMetric(calls[i].name, calls[i].value, calls[i].attributes, calls[i].unit),
                                         CrashReportVelmoraNorvalisPlatform::macOS);
        // An ASSERT because the next line dereferences the result.
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->attributes, attributes);
    }

    // Without this the five earlier calls would still be counted below.
    calls.clear();
    // Fields without a value produce no call at all, not a call with 0. With 7 as the sole
    // reading, a single thread gauge is expected.
    emitRuntimeResourceMetrics({"velmora_norvalis", {}, {}, {}, 7, {}, false},
                               [&](std::string_view name, double value, auto unit, const auto& attributes) {
                                   calls.push_back({std::string(name), value, unit, attributes});
                               });
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "runtime.thread.count");
    EXPECT_EQ(calls[0].unit, std::nullopt);
    // False is reported like true and not left out; the filter refuses a gauge that lacks this
    // attribute.
    EXPECT_EQ(calls[0].attributes.at("recording_active"), ports::CrashReportAttribute(false));
}

TEST(TelemetryRuntimeEmitterTest, OneReportInFlightAndOnlyTheNewestWaits) {
    // Neither executor runs anything until told to, so the test can look at the emitter between
    // two hops. Executors and result vector are declared before the emitter and thus outlive it.
    testing::ManualExecutor main;
    testing::ManualExecutor utility;
    std::vector<double> reported;
    CrashReportRuntimeResourceEmitter emitter(
        main.executor(), utility.executor(),
        [&](std::string_view, double value, auto, const auto&) { reported.push_back(value); });
    // With the thread count as the one reading, a sample yields one reported value, and that value
    // tells which sample it came from.
    auto sample = [](std::int64_t threads) {
        return CrashReportRuntimeResourceSample{"velmora_norvalis", {}, {}, {}, threads, {}, false};
    };
    // Sample 1 starts a report, 2 has to wait, and 3 takes the place of 2. There is a single
    // waiting slot, not a queue.
    emitter.emit(sample(1));
    emitter.emit(sample(2));
    emitter.emit(sample(3));
    EXPECT_TRUE(emitter.isEmitting());
    EXPECT_EQ(emitter.pendingSample(), sample(3));
    EXPECT_TRUE(reported.empty());  // nothing reported on the main executor

    // Runs the report of sample 1. Its completion is now queued on the main executor, which has
    // not run yet.
    utility.runUntilIdle();
    EXPECT_EQ(reported, std::vector<double>{1});
    // The report ends only when the main executor hears of it.
    utility.runUntilIdle();
    EXPECT_EQ(reported, std::vector<double>{1});
    // Two things happen in this step: the first report ends and the waiting sample 3 moves into
    // flight. Hence the emitter is still busy while its slot is empty.
    main.runUntilIdle();
    EXPECT_TRUE(emitter.isEmitting());
    EXPECT_FALSE(emitter.pendingSample());
    utility.runUntilIdle();
    main.runUntilIdle();
    // Sample 2 was replaced before its turn and is never reported. The extra parentheses keep the
    // macro from splitting the braces at the comma.
    EXPECT_EQ(reported, (std::vector<double>{1, 3}));
    EXPECT_FALSE(emitter.isEmitting());

    // A sample with nothing to report still holds the emitter until the hop back.
    emitter.emit(CrashReportRuntimeResourceSample{"velmora_norvalis", {}, {}, {}, {}, {}, false});
    utility.runUntilIdle();
    EXPECT_TRUE(emitter.isEmitting());
    main.runUntilIdle();
    EXPECT_FALSE(emitter.isEmitting());
    // Still the two values from before, so the empty sample went through both hops without a call
    // to the callback.
    EXPECT_EQ(reported.size(), 2u);
}

}  // namespace
}  // namespace norvalis::app::observability
