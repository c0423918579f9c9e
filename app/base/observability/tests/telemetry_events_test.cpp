/*
 * Exercises the builders that turn app facts into telemetry events: common tags first, then
 * failure, owner-ready and audio-cleanup content on top of them. Each builder is all or nothing.
 * Input that breaks a rule yields an empty optional or an empty list, so the tables pair inputs
 * with a send or no-send verdict and compare accepted output as a whole. Version text, build text
 * and the installation identifier are checked before anything is built, which is why their format
 * tests sit beside the event tests. The last test ties the events to the filters by checking that
 * breadcrumb words are present in the fixed value table.
 */
#include "norvalis/app/observability/telemetry_events.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/fakes/fake_user_defaults.hpp"
#include "norvalis/app/observability/telemetry_filters.hpp"

namespace norvalis::app::observability {
namespace {

using Platform = CrashReportVelmoraNorvalisPlatform;
using Failure = CrashReportVelmoraNorvalisFailure;
using Diagnostic = CrashReportVelmoraNorvalisFailureDiagnostic;

// The lower-case form of the upper-case identifier used as input below. Tags must carry this
// spelling whichever case was stored.
constexpr const char* eventsTestInstallation = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Runs the whole path from raw inputs to tags: version and build come out of the dictionary, the
// identifier comes out of the defaults, and makeCommonTags joins them with the platform and the
// session.
TEST(TelemetryEventsTest, CommonTagsFromTheInformationDictionaryAndTheStoredInstallation) {
    const auto info = nlohmann::json::parse(
        R"({"CFBundleIdentifier":"com.tavlin.velmora-norvalis","VelmoraNorvalisVersion":"1.4.0","CFBundleVersion":"112"})");
    fakes::FakeUserDefaults defaults;
    defaults.preset(std::string(installationIDDefaultsKey), std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"));
    const std::string installation = resolveInstallationID(std::nullopt, defaults);

    auto tags = makeCommonTags(currentCrashReportPlatform, crash_report_monitoring::applicationVersion(info),
                               crash_report_monitoring::buildString(info), installation);
    // Must stop the test on failure, because the next check dereferences the optional.
    ASSERT_TRUE(tags.has_value());
    // Compares the complete map, so an additional tag fails as surely as a missing one. The
    // session value is random per process and therefore has to be read from processSessionID
    // rather than written out here.
    EXPECT_EQ(*tags, (TelemetryTags{{"surface", "velmora_norvalis"},
                                    {"platform", "macos"},
                                    {"app_version", "1.4.0"},
                                    {"app_build", "112"},
                                    {"installation_id", eventsTestInstallation},
                                    {"sessionId", processSessionID()}}));
    EXPECT_EQ(crash_report_monitoring::releaseName(info), "com.tavlin.velmora-norvalis@1.4.0+112");
    // The stored identifier was already valid, so resolving it must not write, even though its
    // upper-case text differs from the lower-case result.
    EXPECT_TRUE(defaults.writes().empty());
    // commonTagKeys has to name each key that makeCommonTags emits. A tag added to one and not to
    // the other fails here.
    for (const auto& [key, value] : *tags) EXPECT_TRUE(commonTagKeys().contains(key)) << key;
}

// The session identifier must be created once and then shared, including by threads that ask for
// it at the same moment.
TEST(TelemetryEventsTest, ProcessSessionIsOneLowerCaseUUIDForEveryThread) {
    const std::string id = processSessionID();
    // Normalizing changes nothing, which proves the identifier is already a lower-case UUID with
    // its hyphens in place.
    EXPECT_EQ(normalizedInstallationID(id), id);
    // Index 14 is the first character of the third group (8 digits, hyphen, 4 digits, hyphen),
    // where a UUID keeps its version. The value 4 means randomly generated.
    EXPECT_EQ(id[14], '4');
    // Sized before the threads start, because each thread keeps a reference to its own element and
    // a later growth of the vector would leave it dangling. Separate elements also need no lock.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = processSessionID(); });
    // Joining first makes the writes visible to this thread before the results are read.
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, id);
    // The generator behind random identifiers gives a new value per call, in contrast to the
    // session identifier, which stays put.
    EXPECT_NE(randomTelemetryUUID(), randomTelemetryUUID());
}

TEST(TelemetryEventsTest, VersionComponentsAndInstallationIdentifiers) {
    // Accepted text is either the exact word "unknown" or starts with a digit and continues with
    // characters such as dots, plus signs, underscores and hyphens. The maximum is inclusive and
    // counts for the word too: "unknown" has 7 characters and fails a maximum of 6. The last row
    // holds a two-byte UTF-8 letter, which is refused.
    const std::tuple<std::string, std::size_t, bool> versions[] = {
        {"unknown", 64, true},
        {"unknown", 6, false},
        {"1.4.0", 64, true},
        {"1.4.0+20240501", 64, true},
        {"0_rc-1", 64, true},
        {std::string(64, '1'), 64, true},
        {std::string(65, '1'), 64, false},
        {std::string(32, '9'), 32, true},
        {std::string(33, '9'), 32, false},
        {"v1.4", 64, false},
        {"Unknown", 64, false},
        {"1.4 beta", 64, false},
        {"", 64, false},
        {"1.4/0", 64, false},
        {"1.\xc3\xa9", 64, false},
    };
    for (const auto& [text, maximum, valid] : versions) {
        EXPECT_EQ(isValidVersionComponent(text, maximum), valid) << text << " / " << maximum;
    }
    // Both letter cases map to the lower-case form. The refused rows are one digit short, one too
    // long, the right length of 36 with a hyphen moved to the end, a non-hexadecimal digit,
    // braces, and empty text.
    const std::pair<const char*, std::optional<std::string>> ids[] = {
        {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", eventsTestInstallation},
        {eventsTestInstallation, eventsTestInstallation},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c330", std::nullopt},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c33011", std::nullopt},
        {"3f2504e04f89-11d3-9a0c-0305e82c3301-", std::nullopt},
        {"3f2504e0-4f89-11d3-9a0c-0305e82c330g", std::nullopt},
        {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : ids) EXPECT_EQ(normalizedInstallationID(text), expected) << text;
    // One bad argument is enough to get no tags. The 33-digit build is refused although 33 digits
    // would fit a maximum of 64, so the build has a tighter limit than the longest version text.
    EXPECT_FALSE(makeCommonTags(Platform::macOS, "1.4.0", "112", "not-a-uuid").has_value());
    EXPECT_FALSE(makeCommonTags(Platform::macOS, "v1", "112", eventsTestInstallation).has_value());
    EXPECT_FALSE(makeCommonTags(Platform::macOS, "1.4.0", std::string(33, '1'), eventsTestInstallation).has_value());
}

// Checks which combinations of failure, diagnostic and native version form an event, and that an
// accepted one carries the common tags plus those of its own diagnostic.
TEST(TelemetryEventsTest, FailureEventsCarryOnlyTheirOwnDiagnostic) {
    using namespace failure_diagnostic;
    const Diagnostic recovery{
        UploadOutboxRecovery{CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding,
                             CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::sqliteBusy,
                             CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::retryScheduled}};
    // This and the Windows diagnostic differ in platform alone, so the pair isolates the rule that
    // a notification must belong to the platform of the event.
    const Diagnostic macNotification{Notification{CrashReportVelmoraNorvalisPresentation::dialog,
                                                  CrashReportVelmoraNorvalisNotification::updateFailed,
                                                  Platform::macOS}};
    const Diagnostic windowsNotification{Notification{CrashReportVelmoraNorvalisPresentation::dialog,
                                                      CrashReportVelmoraNorvalisNotification::updateFailed,
                                                      Platform::windows}};
    const Diagnostic widget{WidgetSnapshot{CrashReportVelmoraNorvalisWidgetFailureStage::writeTemporary,
                                           CrashReportVelmoraNorvalisWidgetFailureCategory::io}};
    const Diagnostic attention{UploadNeedsAttention{}};
    const Diagnostic outbox{UploadOutbox{CrashReportVelmoraNorvalisUploadOutboxFailureKind::receipt}};
    const Diagnostic handoff{UpdateHandoff{Platform::macOS}};
    // One combination and its verdict. The event type defaults to "error", so a row states it just
    // where it differs, as the shown notification does with "user_visible".
    struct Case {
        const char* name;
        Failure failure;
        std::optional<Diagnostic> diagnostic;
        std::optional<std::string> nativeVersion;
        bool sent;
        const char* eventType = "error";
    };
    // Three rules meet here. Some failures, such as a notification, are refused without a
    // diagnostic. A diagnostic must match its failure: needing attention fits transport and
    // receipt but not auth, and the widget diagnostic fits clear but not publish. A native version
    // needs the recovery diagnostic and must itself be a valid version, so "0.9.1" passes with
    // recovery and is refused with the plain outbox diagnostic.
    const Case cases[] = {
        {"plain failure", Failure::memoryHigh, std::nullopt, std::nullopt, true},
        {"notification without diagnostic", Failure::notification, std::nullopt, std::nullopt, false},
        {"handoff without diagnostic", Failure::updateHandoffRefused, std::nullopt, std::nullopt, false},
        {"auth without diagnostic", Failure::authAcquisition, std::nullopt, std::nullopt, false},
        {"notification of the other platform", Failure::notification, windowsNotification, std::nullopt, false},
        {"notification", Failure::notification, macNotification, std::nullopt, true, "user_visible"},
        {"handoff", Failure::updateHandoffRefused, handoff, std::nullopt, true},
        {"widget publish", Failure::widgetSnapshotPublish, widget, std::nullopt, false},
        {"widget clear", Failure::widgetSnapshotClear, widget, std::nullopt, true},
        {"needs attention on upload auth", Failure::uploadAuth, attention, std::nullopt, false},
        {"needs attention on upload transport", Failure::uploadTransport, attention, std::nullopt, true},
        {"needs attention on upload receipt", Failure::uploadReceipt, attention, std::nullopt, true},
        {"recovery on the outbox", Failure::uploadOutbox, recovery, std::nullopt, true},
        {"recovery on another failure", Failure::uploadTransport, recovery, std::nullopt, false},
        {"native version with recovery", Failure::uploadOutbox, recovery, "0.9.1", true},
        {"invalid native version", Failure::uploadOutbox, recovery, "beta", false},
        {"native version with plain outbox", Failure::uploadOutbox, outbox, "0.9.1", false},
        {"native version without diagnostic", Failure::memoryHigh, std::nullopt, "0.9.1", false},
    };
    for (const auto& c : cases) {
        auto content = makeFailureEventContent(Platform::macOS, "1.4.0", "112", eventsTestInstallation, c.failure,
                                               c.diagnostic, c.nativeVersion);
        // Ends the test on a mismatch, so the dereferences below run with content that is known to
        // exist.
        ASSERT_EQ(content.has_value(), c.sent) << c.name;
        if (!content) continue;
        EXPECT_EQ(content->message, errorEventName(c.failure)) << c.name;
        // Dereferenced without a check because these constant arguments are valid for
        // makeCommonTags.
        TelemetryTags expected = *makeCommonTags(Platform::macOS, "1.4.0", "112", eventsTestInstallation);
        if (c.diagnostic) {
            for (const auto& [key, value] : c.diagnostic->tags()) expected[key] = value;
        }
        // Set after the diagnostic's tags, so the event type wins should a diagnostic ever use the
        // same key.
        expected["event_type"] = c.eventType;
        if (c.nativeVersion) expected["native_version"] = *c.nativeVersion;
        EXPECT_EQ(content->tags, expected) << c.name;
    }
    auto withRecovery = makeFailureEventContent(Platform::macOS, "1.4.0", "112", eventsTestInstallation,
                                                Failure::uploadOutbox, recovery, std::nullopt);
    ASSERT_TRUE(withRecovery.has_value());
    // Six common tags and the event type make seven. The recovery diagnostic adds four more,
    // giving 11.
    EXPECT_EQ(withRecovery->tags.size(), 11u);
    // The stage is spelled with an underscore and the kind with a hyphen. The two look alike but
    // are separate values, and both spellings must stay as they are.
    EXPECT_EQ(withRecovery->tags.at("failure_stage"), "transport_binding");
    EXPECT_EQ(withRecovery->tags.at("failure_kind"), "transport-binding");
}

// A build without known version numbers still reports that it is ready, since "unknown" is a valid
// version and build. The platform is a separate gate: Windows is refused even with good versions.
TEST(TelemetryEventsTest, OwnerReadyOnlyForTheMacDialect) {
    auto ready = makeOwnerReadyEventContent(Platform::macOS, "unknown", "unknown", eventsTestInstallation);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(ready->message, "velmora_norvalis.lifecycle.owner_ready");
    EXPECT_EQ(ready->tags.at("event_type"), "lifecycle");
    // Six common tags plus the event type, with nothing further added.
    EXPECT_EQ(ready->tags.size(), 7u);
    EXPECT_FALSE(makeOwnerReadyEventContent(Platform::windows, "1.4.0", "112", eventsTestInstallation).has_value());
    EXPECT_FALSE(makeOwnerReadyEventContent(Platform::macOS, "1.4.0", "112", "x").has_value());
}

// The trigger and the failure count together decide which events come out, from none to two.
TEST(TelemetryEventsTest, AudioCleanupEventsByTriggerAndFailures) {
    const TelemetryMeasurements clean{
        {"scannedRecordings", 3}, {"unconfirmedRecordings", 1}, {"cleanedRecordings", 2}, {"cleanupFailures", 0}};
    // Changes a copy, so the clean counts keep their zero failures for the other rows.
    TelemetryMeasurements failing = clean;
    failing["cleanupFailures"] = 2;
    using Level = ports::CrashReportLevel;
    // The counts are held by reference, so both maps above must outlive the table. An empty level
    // list means no event is expected.
    struct Case {
        const char* trigger;
        const TelemetryMeasurements& counts;
        std::vector<Level> levels;
    };
    // A clean receipt run is silent and a failing one gives just the error. The daily and startup
    // rows give the info scan event, with the error following it when failures are above zero. The
    // order matters because events are matched to levels by position.
    const Case cases[] = {
        {"receipt", clean, {}},
        {"receipt", failing, {Level::error}},
        {"daily", failing, {Level::info, Level::error}},
        {"startup", clean, {Level::info}},
    };
    for (const auto& c : cases) {
        auto events = makeAudioCleanupEvents(c.trigger, c.counts, "1.4.0", "112");
        // Guards the indexing of the level list in the loop below.
        ASSERT_EQ(events.size(), c.levels.size()) << c.trigger;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& event = events[i];
            const bool isError = c.levels[i] == Level::error;
            const std::string message =
                isError ? "velmora_norvalis.audio_cleanup.error" : "velmora_norvalis.audio_cleanup.scan";
            EXPECT_EQ(event.level, c.levels[i]);
            EXPECT_EQ(event.message->formatted, message);
            // The fingerprint is the message alone, so it does not vary with trigger, version or
            // counts.
            EXPECT_EQ(event.fingerprint, std::vector<std::string>{message});
            // Unlike the common tags, this set has no installation or session identifier. The
            // exact comparison keeps them out.
            EXPECT_EQ(event.tags, (std::map<std::string, std::string>{{"surface", "velmora_norvalis"},
                                                                      {"platform", "macos"},
                                                                      {"app_version", "1.4.0"},
                                                                      {"app_build", "112"},
                                                                      {"event_type", isError ? "error" : "diagnostic"},
                                                                      {"cleanup_trigger", c.trigger}}));
            ASSERT_TRUE(event.contexts.has_value());
            EXPECT_EQ(event.contexts->size(), 1u);
            // The counts travel in this one context and not in the tags.
            EXPECT_EQ(event.contexts->at("audio_cleanup"), numericContext(c.counts));
            // A literal check beside the comparison above, which uses numericContext on the
            // expected side and could not notice an error in that function.
            EXPECT_EQ(event.contexts->at("audio_cleanup").at("scannedRecordings"), 3);
        }
    }
    // An invalid version or build suppresses both events that this trigger and these counts would
    // otherwise give.
    EXPECT_TRUE(makeAudioCleanupEvents("daily", failing, "beta", "112").empty());
    EXPECT_TRUE(makeAudioCleanupEvents("daily", failing, "1.4.0", std::string(33, '1')).empty());
}

TEST(TelemetryEventsTest, NameSetsAndTheExtendedFixedValueTable) {
    // The sizes are pinned so that adding or removing a breadcrumb name needs a deliberate change
    // here.
    EXPECT_EQ(errorBreadcrumbNames().size(), 27u);
    EXPECT_TRUE(errorBreadcrumbNames().contains("velmora-norvalis-error:termination-during-capture"));
    EXPECT_EQ(bootstrapBreadcrumbNames().size(), 13u);
    EXPECT_TRUE(bootstrapBreadcrumbNames().contains("velmora-norvalis-native-bootstrap:stale-stage-cleanup-finished"));
    EXPECT_EQ(transportBindingBreadcrumbNames().size(), 3u);

    const auto& table = fixedMetadataValueTable();
    // Words are matched by exact spelling, and the table mixes hyphens with underscores, as in
    // "home-policy" and "artifact_prepare" under the same key.
    const std::pair<const char*, const char*> added[] = {
        {"stage", "home-policy"},
        {"stage", "control-bind"},
        {"stage", "verify-publication"},
        {"stage", "artifact_prepare"},
        {"category", "process-output-closed-exited-failure"},
        {"category", "filesystem-acl"},
        {"category", "storage-full"},
        {"category", "artifact_invalid"},
        {"kind", "request-unlink"},
        {"kind", "transport-binding"},
        {"outcome", "retry_exhausted"},
        {"os", "windows"},
        {"presentation", "banner"},
        {"operation", "finalization"},
        {"notification", "update_failed"},
        {"update_outcome", "idle_pending_work"},
        // Kept from the diagnostics policy's merged table.
        {"kind", "unrecognized-event"},
        {"stage", "core-bootstrap"},
        {"attempt", "two"},
    };
    for (const auto& [key, word] : added) {
        // Comes before at(), which throws on a missing key.
        ASSERT_TRUE(table.contains(key)) << key;
        EXPECT_TRUE(table.at(key).contains(word)) << key << " " << word;
    }
    // Every word a failure breadcrumb can carry survives the table.
    for (const auto& [stage, word] : support::EnumWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryStage>::words) {
        const Diagnostic d{failure_diagnostic::UploadOutboxRecovery{
            stage, CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory::unknown,
            CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome::recovered}};
        for (const auto& [key, value] : d.breadcrumbMetadata()) EXPECT_TRUE(table.at(key).contains(value)) << value;
    }
}

}  // namespace
}  // namespace norvalis::app::observability
