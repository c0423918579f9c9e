/*
 * Pins down which metadata the capture and lifecycle policies let through, and in what form.
 * Tables of cases feed an event name and raw key-value pairs to sanitizedMetadata and compare the
 * whole result, so a key that slips through fails a case just as a lost one does. Further tests
 * fix the table sizes, check membership in the merged telemetry sets, and compare the policy seen
 * by several threads. The policies are shared objects reached by reference, and the tests only
 * read them.
 */
#include "norvalis/app/observability/diagnostics_policy.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/observability/reminder_reason.hpp"

namespace norvalis::app::observability {

using support::rawValue;

namespace {

using Policy = VelmoraNorvalisDiagnosticsPolicy;

// One row of the table. The policy is held by reference, so it must outlive the row; the shared
// instances do. An absent event and absent metadata are both valid inputs, which is why these two
// are optional, while the result is always a map, possibly empty.
struct SanitizingCase {
    std::string name;
    const Policy& policy;
    std::optional<std::string> event;
    std::optional<LogMetadata> metadata;
    LogMetadata expected;
};

void expectSanitized(const std::vector<SanitizingCase>& cases) {
    for (const auto& c : cases) {
        // Keeps a copy so that the second check can show that sanitizing returned a new map and
        // left the caller's metadata as it was.
        const std::optional<LogMetadata> before = c.metadata;
        EXPECT_EQ(c.policy.sanitizedMetadata(c.event, c.metadata), c.expected) << c.name;
        EXPECT_EQ(c.metadata, before) << c.name << ": the input changed";
    }
}

// Covers what depends on the key, the event and the instance together. inputGateEnabled shows all
// three: it survives in capture with microphone-capture:start, but is dropped there with
// system-audio:start or with no event, and dropped by lifecycle even with the matching event name.
TEST(DiagnosticsPolicyTest, PassesOnlyKnownKeysInKnownShapes) {
    const Policy& capture = Policy::capture();
    const Policy& lifecycle = Policy::lifecycle();
    // For capture:aec:diagnostics exact counts are kept as numbers: "048000" comes out as "48000",
    // "48001" is dropped, so 48000 is the last accepted delay. Likewise "1000000000" passes as a
    // referenceOverflows count and "1000000001" is dropped for referenceUnderruns. Signs and
    // exponents are refused, and so is "00000000001" although its value is 1, while "0007" becomes
    // "7". That event also shuts out ordinary keys: attempt "3" vanishes, yet attempt "0" passes
    // with recording-engine:stop. A bad value removes its own pair and leaves the others.
    expectSanitized({
        {"exclusive keys of the echo-cancellation event",
         capture,
         "capture:aec:diagnostics",
         LogMetadata{{"delaySamples", "048000"},
                     {"attempt", "3"},
                     {"delayStatus", "locked"},
                     {"doubleTalk", "TRUE"},
                     {"referenceUnderruns", "1000000001"}},
         {{"delaySamples", "48000"}, {"delayStatus", "locked"}}},
        {"coarse numbers, fixed words, a scoped key with another event",
         capture,
         "system-audio:start",
         LogMetadata{{"bytes", "0x1p4"},
                     {"elapsedMs", "-2"},
                     {"chunks", "nan"},
                     {"audioBytes", " 5"},
                     {"attempts", "-0.0"},
                     {"exitCode", "1e3"},
                     {"inputGateEnabled", "true"},
                     {"httpStatus", "404"},
                     {"source", "mic"}},
         {{"bytes", "positive"},
          {"elapsedMs", "negative"},
          {"attempts", "zero"},
          {"exitCode", "positive"},
          {"httpStatus", "404"},
          {"source", "mic"}}},
        {"lifecycle without an event",
         lifecycle,
         std::nullopt,
         LogMetadata{{"calendarAvailability", "policy_expired"},
                     {"reason", "sqlite-busy"},
                     {"peerPid", "1234"},
                     {"hasAccessToken", "yes"}},
         {{"calendarAvailability", "policy_expired"}, {"reason", "sqlite-busy"}, {"peerPid", "positive"}}},
        {"absent metadata", capture, "capture:aec:diagnostics", std::nullopt, {}},
        {"exact counts out of shape or over their limits",
         capture,
         "capture:aec:diagnostics",
         LogMetadata{{"delaySamples", "48001"},
                     {"reacquisitions", "-5"},
                     {"trackingMoves", "1e3"},
                     {"engineErrors", "00000000001"},
                     {"referenceOverflows", "1000000000"},
                     {"referenceStarvedSamples", "0007"}},
         {{"referenceOverflows", "1000000000"}, {"referenceStarvedSamples", "7"}}},
        {"an exact-count key outside its event is no count",
         capture,
         "recording-engine:metrics",
         LogMetadata{{"delaySamples", "5"}, {"engineErrors", "5"}},
         {}},
        {"scoped key with its event",
         capture,
         "microphone-capture:start",
         LogMetadata{{"inputGateEnabled", "true"}},
         {{"inputGateEnabled", "true"}}},
        {"scoped key without an event", capture, std::nullopt, LogMetadata{{"inputGateEnabled", "true"}}, {}},
        {"scoped key with an event the instance does not know",
         lifecycle,
         "microphone-capture:start",
         LogMetadata{{"inputGateEnabled", "true"}},
         {}},
        {"booleans only in lower case",
         capture,
         "recording-engine:stop",
         LogMetadata{{"granted", "TRUE"}, {"flush", "1"}, {"reaped", "yes"}, {"exited", "false"}},
         {{"exited", "false"}}},
        {"fixed words are exact",
         capture,
         "recording-engine:stop",
         LogMetadata{{"source", "Mic"}, {"attempt", "0"}, {"httpStatus", "099"}, {"state", "healthy"}},
         {{"attempt", "0"}, {"state", "healthy"}}},
        {"unknown keys", lifecycle, "capture:stop", LogMetadata{{"path", "/home/user"}, {"token", "true"}}, {}},
        {"a refused TLS server in OpenSSL's words",
         lifecycle,
         "tls:peer-refused",
         LogMetadata{{"client", "record-stream"},
                     {"refused", "certificate-verification-failed"},
                     {"why", "certificate has expired"},
                     {"host", "hosted.example"}},
         {{"client", "record-stream"},
          {"refused", "certificate-verification-failed"},
          {"why", "certificate has expired"}}},
        {"a refused Vexil tool's check and rule",
         lifecycle,
         "auth:vexil-tool:refused",
         LogMetadata{{"check", "launch"}, {"rule", "owned-by-another-user"}, {"path", "/home/user/bin/vexil"}},
         {{"check", "launch"}, {"rule", "owned-by-another-user"}}},
        {"TLS words of no verification result",
         lifecycle,
         "tls:peer-refused",
         LogMetadata{
             {"client", "application"}, {"refused", "protocol-version"}, {"why", "https://hosted.example/?a=b"}},
         {{"client", "application"}, {"refused", "protocol-version"}}},
    });
}

// Coarse keys reveal a number's sign and nothing of its size, so each input ends as zero,
// positive, negative or no entry. Negative zero counts as zero.
TEST(DiagnosticsPolicyTest, CoarseNumbersKeepOnlyTheirSign) {
    struct Case {
        std::string value;
        std::optional<std::string> capture;  // none: dropped
    };
    // One digit and 63 zeros make exactly 64 characters, the longest number capture accepts.
    // Appending another zero below gives 65 and tips it over the limit, although the value is
    // still an ordinary finite double.
    const std::string sixtyFour = "1" + std::string(63, '0');
    // Hexadecimal floats are accepted in either case, but not a lone "0x". Values that are not
    // finite are dropped, including "1e999", which overflows a double. Space, comma or any other
    // leftover character spoils the whole value. The two strings with a NUL pass their length
    // explicitly, since construction from a literal alone stops at the NUL and would turn the last
    // one into a valid "1". Splitting the first literal keeps "\0" and "1" from being read as a
    // single octal escape.
    const Case cases[] = {
        {"0", "zero"},
        {"-0.0", "zero"},
        {"0x0", "zero"},
        {"3.5", "positive"},
        {"1e3", "positive"},
        {"0x1p4", "positive"},
        {"0X1P4", "positive"},
        {"-2", "negative"},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"1e999", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"", std::nullopt},
        {"1,5", std::nullopt},
        {std::string("\0"
                     "1",
                     2),
         std::nullopt},
        {std::string("1\0", 2), std::nullopt},
        {"0x", std::nullopt},
        {sixtyFour, "positive"},
        {sixtyFour + "0", std::nullopt},
    };
    for (const auto& c : cases) {
        LogMetadata expected;
        // A dropped value means no entry at all, so expected stays an empty map; an entry with an
        // empty string would fail the comparison.
        if (c.capture) expected.emplace("bytes", *c.capture);
        EXPECT_EQ(Policy::capture().sanitizedMetadata("system-audio:stop", LogMetadata{{"bytes", c.value}}), expected)
            << '"' << c.value << '"';
    }
    // The lifecycle instance reads numbers of any length.
    EXPECT_EQ(Policy::lifecycle().sanitizedMetadata(std::nullopt, LogMetadata{{"bytes", sixtyFour + "0"}}),
              (LogMetadata{{"bytes", "positive"}}));
}

// Sizes guard against a word being added, lost or duplicated unnoticed. Whoever changes a table on
// purpose must change its number here too. A replaced word leaves the size as it was, so the tests
// that look up single words are needed beside this one.
TEST(DiagnosticsPolicyTest, InstancesAndTablesHoldTheirListedSets) {
    struct Case {
        std::string name;
        std::size_t size;
        std::size_t expected;
    };
    const Policy& capture = Policy::capture();
    const Policy& lifecycle = Policy::lifecycle();
    // Sizes are read while this array is built. at() throws for a missing key, so a table that
    // lost a whole key ends the test here, before any row is compared.
    const Case cases[] = {
        {"capture events", capture.events.size(), 82},
        {"capture booleans", capture.booleanMetadataKeys.size(), 23},
        {"capture coarse numbers", capture.coarseNumericMetadataKeys.size(), 47},
        {"capture fixed keys", capture.fixedMetadataValues.size(), 24},
        {"capture category", capture.fixedMetadataValues.at("category").size(), 22},
        {"capture helperLine", capture.fixedMetadataValues.at("helperLine").size(), 13},
        {"capture attempt", capture.fixedMetadataValues.at("attempt").size(), 10000},
        {"capture httpStatus", capture.fixedMetadataValues.at("httpStatus").size(), 500},
        {"capture stage", capture.fixedMetadataValues.at("stage").size(), 17},
        {"lifecycle events", lifecycle.events.size(), 119},
        {"lifecycle booleans", lifecycle.booleanMetadataKeys.size(), 36},
        {"lifecycle coarse numbers", lifecycle.coarseNumericMetadataKeys.size(), 20},
        {"lifecycle fixed keys", lifecycle.fixedMetadataValues.size(), 30},
        {"lifecycle calendarAvailability", lifecycle.fixedMetadataValues.at("calendarAvailability").size(), 27},
        {"lifecycle phase", lifecycle.fixedMetadataValues.at("phase").size(), 31},
        // 37 listed and 13 added, "auth-unavailable" in both.
        {"lifecycle reason", lifecycle.fixedMetadataValues.at("reason").size(), 49},
        // 15, and the system-audio helper's line kind and repeat count.
        {"scoped keys", Policy::scopedMetadataKeys().size(), 17},
        {"echo-cancellation events", Policy::echoCancellationEvents().size(), 3},
        {"telemetry capture events", Policy::telemetryCaptureEvents().size(), 82},
        {"telemetry lifecycle events", Policy::telemetryLifecycleEvents().size(), 127},
        {"telemetry mark", Policy::telemetryFixedMetadataValues().at("mark").size(), 5},
    };
    for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
    EXPECT_EQ(capture.maximumNumericMetadataCharacters, 64u);
    // No value means no length limit, which is why lifecycle accepts the 65-character number that
    // capture drops.
    EXPECT_EQ(lifecycle.maximumNumericMetadataCharacters, std::nullopt);
    EXPECT_EQ(rawValue(VelmoraNorvalisReminderReason::observerIncomplete), "observer_incomplete");
}

// Each event must be known in two places, the capture policy and the telemetry capture set, and
// must also keep its metadata. The row with "speaker" and "ended" holds the same keys with
// unlisted words and expects an empty map, which shows that values are checked as well as keys.
TEST(DiagnosticsPolicyTest, SourceRestartAndRejectedFrameEventsKeepTheirSourceAndPhase) {
    struct Case {
        std::string event;
        LogMetadata metadata;
        LogMetadata expected;
    };
    const Case cases[] = {
        {"capture:source-restart-discontinuity",
         {{"source", "mic"}, {"phase", "starting"}},
         {{"source", "mic"}, {"phase", "starting"}}},
        {"capture:source-restart-discontinuity",
         {{"source", "system"}, {"phase", "finished"}},
         {{"source", "system"}, {"phase", "finished"}}},
        {"capture:source-restart-discontinuity-failed",
         {{"source", "system"}, {"phase", "finished"}},
         {{"source", "system"}, {"phase", "finished"}}},
        {"capture:source-restart-discontinuity", {{"source", "speaker"}, {"phase", "ended"}}, {}},
        {"capture:source-frame-rejected", {{"source", "system"}}, {{"source", "system"}}},
    };
    const Policy& capture = Policy::capture();
    for (const auto& c : cases) {
        EXPECT_TRUE(capture.events.contains(c.event)) << c.event;
        EXPECT_TRUE(Policy::telemetryCaptureEvents().contains(c.event)) << c.event;
        // The whole map is compared, so the rejected-frame row also proves that no phase is added
        // when the input has none.
        EXPECT_EQ(capture.sanitizedMetadata(c.event, c.metadata), c.expected) << c.event;
    }
}

// The merged sets are not plain unions. Some capture event names and the scoped keys are left out,
// and some words exist only after merging, so both presence and absence are checked.
TEST(DiagnosticsPolicyTest, TelemetrySetsMergeBothInstancesAsDefined) {
    const auto& events = Policy::telemetryCaptureEvents();
    EXPECT_FALSE(events.contains("capture:aec:diagnostics"));
    EXPECT_FALSE(events.contains("capture:aec:route-changed"));
    EXPECT_TRUE(events.contains("recording-engine:diagnostic-redacted"));
    EXPECT_TRUE(events.contains("system-audio:terminated"));
    EXPECT_TRUE(Policy::telemetryLifecycleEvents().contains("velmora-norvalis-shared:diagnostic-redacted"));

    const auto& booleans = Policy::telemetryBooleanMetadataKeys();
    EXPECT_TRUE(booleans.contains("granted"));
    EXPECT_TRUE(booleans.contains("hasAccessToken"));
    // Membership in a merged set says nothing about the event, whereas inputGateEnabled is valid
    // only together with certain events. Such keys must therefore be absent here, or they would
    // look acceptable everywhere.
    for (const char* scoped : {"doubleTalk", "inputGateEnabled", "sampleRateLocked"}) {
        EXPECT_FALSE(booleans.contains(scoped)) << scoped;
    }
    const auto& coarse = Policy::telemetryCoarseNumericMetadataKeys();
    EXPECT_TRUE(coarse.contains("peerPid"));
    EXPECT_TRUE(coarse.contains("kbps"));
    EXPECT_FALSE(coarse.contains("fallbackEvents"));

    const auto& fixed = Policy::telemetryFixedMetadataValues();
    // The same exclusion for keys with fixed words: the key itself must be missing from the map,
    // not merely have an empty word list.
    for (const char* scoped : {"delayStatus", "erleBand", "lastReacquireTrigger", "sampleRateSource"}) {
        EXPECT_FALSE(fixed.contains(scoped)) << scoped;
    }
    struct Word {
        const char* key;
        const char* word;
    };
    // Both "two" and "9999" are expected under attempt, so its merged list holds spelled-out words
    // beside digits. Both "retry_exhausted" and hyphenated words occur, so spelling must match
    // character for character.
    for (const Word w :
         {Word{"kind", "unrecognized-event"}, Word{"kind", "history-cursor-cycle"}, Word{"kind", "no-speech"},
          Word{"attempt", "two"}, Word{"attempt", "9999"}, Word{"outcome", "threw"}, Word{"outcome", "retry_exhausted"},
          Word{"stage", "native-scratch"}, Word{"stage", "tick"}, Word{"category", "sqlite_busy"},
          Word{"category", "tls"}, Word{"mark", "logger-ready"}, Word{"statsigCache", "last_known_good"}}) {
        EXPECT_TRUE(fixed.at(w.key).contains(w.word)) << w.key << " " << w.word;
    }
    // Only the merged set knows the word.
    for (const Policy* policy : {&Policy::capture(), &Policy::lifecycle()}) {
        // at() also requires both instances to have a kind table. If one lost it, this would throw
        // and fail the test instead of passing because the word is absent.
        EXPECT_FALSE(policy->fixedMetadataValues.at("kind").contains("unrecognized-event"));
    }
}

// Eight threads ask for the lifecycle policy and use it at once. They must all get the same object
// and the same sanitized result, which would break if construction could run twice or expose a
// half-built table.
TEST(DiagnosticsPolicyTest, ConcurrentFirstUseSeesOneBuiltPolicy) {
    constexpr int threads = 8;
    // Both vectors get their full size before a thread starts. Each worker then writes only the
    // element at its own index, so no lock is needed and no reallocation can move the elements.
    std::vector<const Policy*> seen(threads);
    std::vector<LogMetadata> results(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value because the loop goes on changing i while workers run.
        // The vectors are captured by reference and outlive the workers, which are joined below.
        workers.emplace_back([i, &seen, &results] {
            const Policy& policy = Policy::lifecycle();
            // Stores the address, not a copy, since the later check is about identity: two equal
            // policies at different addresses must fail.
            seen[i] = &policy;
            results[i] = policy.sanitizedMetadata(std::nullopt, LogMetadata{{"reason", "auth-timeout"}});
            (void)Policy::telemetryFixedMetadataValues();
        });
    }
    // Joining comes before reading: it makes the workers' writes visible to this thread. It is
    // also required because destroying a std::thread that is still joinable terminates the
    // program.
    for (auto& worker : workers) worker.join();
    for (int i = 0; i < threads; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(results[i], (LogMetadata{{"reason", "auth-timeout"}}));
    }
}

}  // namespace
}  // namespace norvalis::app::observability
