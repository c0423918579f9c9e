/*
 * Pins down the exact telemetry words and event names that the vocabulary produces and accepts, so
 * that renaming, adding or dropping one makes a test fail. A shared template walks the word table
 * of an enumeration and checks it in both directions, case to word and word to case, along with
 * near misses that must not parse. The other tests build on those words: event names put a prefix
 * before them, reminder events turn into attribute sets looked up in a catalog, and the exit
 * reminder trigger is decoded from JSON. The tests share no mutable state and can run in any
 * order.
 */
#include "norvalis/app/observability/telemetry_vocabulary.hpp"

#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

namespace norvalis::app::observability {

using support::rawValue;

namespace {

// Every word parses back to its case; the word with its first letter
// capitalised, with a trailing blank, or with "_" and "-" swapped does not.
template <class E>
void expectExactWords(std::size_t expectedCount, std::string_view firstWord, std::string_view lastWord) {
    // The table is a sequence of pairs, the case first and its word second; its order decides what
    // the front and back checks below see.
    const auto& words = support::EnumWords<E>::words;
    // The same assertions run for many enumerations, so the type name is attached to failures to
    // tell which one broke.
    SCOPED_TRACE(std::string(support::EnumWords<E>::typeName));
    // This has to be fatal: with an empty table, front() and back() below would be undefined. It
    // returns from this helper only, so the calls for the other enumerations still run.
    ASSERT_EQ(words.size(), expectedCount);
    EXPECT_EQ(words.front().second, firstWord);
    EXPECT_EQ(words.back().second, lastWord);
    std::set<std::string_view> seen;
    for (const auto& [c, word] : words) {
        // insert() reports false in its second member when the word is already there, which would
        // leave two cases sharing one word and the parse ambiguous.
        EXPECT_TRUE(seen.insert(word).second) << "repeated word " << word;
        EXPECT_EQ(rawValue(c), word);
        EXPECT_EQ(support::enumFromRawValue<E>(word), c) << word;
        std::string upper(word);
        // Plain ASCII arithmetic, so a word must begin with a lowercase letter: for "startup", 's'
        // is 115, and 115 - 97 + 65 gives 83, which is 'S'.
        upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
        EXPECT_EQ(support::enumFromRawValue<E>(upper), std::nullopt) << upper;
        EXPECT_EQ(support::enumFromRawValue<E>(std::string(word) + " "), std::nullopt) << word;
        std::string swapped(word);
        // Both separators are exchanged in one pass, so "home-policy" becomes "home_policy" and
        // "artifact_prepare" becomes "artifact-prepare".
        for (char& ch : swapped) ch = ch == '_' ? '-' : ch == '-' ? '_' : ch;
        // A word without a separator, such as "startup", comes out unchanged and rightly parses,
        // so it must be left out of the rejection check.
        if (swapped != word) {
            EXPECT_EQ(support::enumFromRawValue<E>(swapped), std::nullopt) << swapped;
        }
    }
    EXPECT_EQ(support::enumFromRawValue<E>(""), std::nullopt);
}

// Each call gives the number of cases, then the first and last word. A new case needs its count
// raised here, and an end word changed if it is placed first or last.
TEST(TelemetryVocabularyTest, EveryEnumerationRoundTripsItsExactWordsInOrder) {
    expectExactWords<CrashReportVelmoraNorvalisFailure>(27, "startup", "shutdown");
    expectExactWords<CrashReportVelmoraNorvalisAuthStage>(12, "configuration", "home-policy");
    expectExactWords<CrashReportVelmoraNorvalisAuthCategory>(13, "invalid-configuration", "unavailable");
    expectExactWords<CrashReportVelmoraNorvalisStartupFailureStage>(12, "paths", "control-descriptor-publication");
    expectExactWords<CrashReportVelmoraNorvalisStartupFailureCategory>(21, "unsafe-lock", "unknown");
    expectExactWords<CrashReportVelmoraNorvalisWidgetFailureStage>(7, "serialization", "unknown");
    expectExactWords<CrashReportVelmoraNorvalisWidgetFailureCategory>(7, "invalid-data", "unknown");
    expectExactWords<CrashReportVelmoraNorvalisBridgeRequestFailureKind>(4, "rejected", "request-unlink");
    expectExactWords<CrashReportVelmoraNorvalisSQLiteBootstrapStep>(13, "started", "failed");
    expectExactWords<CrashReportVelmoraNorvalisUploadOutboxFailureKind>(13, "outbox", "transport-binding");
    expectExactWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryStage>(2, "artifact_prepare", "transport_binding");
    expectExactWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryCategory>(5, "sqlite_busy", "unknown");
    expectExactWords<CrashReportVelmoraNorvalisUploadOutboxRecoveryOutcome>(4, "retry_scheduled", "permanent");
    expectExactWords<CrashReportVelmoraNorvalisPresentation>(3, "sound", "banner");
    expectExactWords<CrashReportVelmoraNorvalisOperation>(2, "finalization", "update");
    expectExactWords<CrashReportVelmoraNorvalisNotification>(2, "finalization_failed", "update_failed");
    // With a single case the front and back of the table are the same entry, hence the repeated
    // word.
    expectExactWords<CrashReportVelmoraNorvalisUpdateOutcome>(1, "idle_pending_work", "idle_pending_work");
    expectExactWords<CrashReportVelmoraNorvalisRecovery>(1, "sqlite_bootstrap", "sqlite_bootstrap");
    expectExactWords<CrashReportVelmoraNorvalisPlatform>(2, "macos", "windows");
    expectExactWords<CrashReportVelmoraNorvalisSilenceMetric>(2, "velmora_norvalis.recording.silence_auto_stopped",
                                                              "velmora_norvalis.recording.silence_continued");
    expectExactWords<VelmoraNorvalisReminderSource>(2, "calendar", "meeting_detection");
    expectExactWords<VelmoraNorvalisReminderAction>(6, "take_notes", "opt_out");
    expectExactWords<VelmoraNorvalisReminderReason>(26, "disabled", "observer_incomplete");
    expectExactWords<VelmoraNorvalisExitReminderWarning>(2, "no-meaningful-audio", "inactivity-stop-soon");
    expectExactWords<VelmoraNorvalisExitReminderOutcome>(6, "shown", "auto_stopped");

    // The same stage in its two forms.
    EXPECT_EQ(rawValue(CrashReportVelmoraNorvalisUploadOutboxRecoveryStage::transportBinding), "transport_binding");
    // The two enumerations differ in separator here, so a word taken from one does not parse as
    // the other; the swap check in the helper enforces that for both.
    EXPECT_EQ(rawValue(CrashReportVelmoraNorvalisUploadOutboxFailureKind::transportBinding), "transport-binding");
    EXPECT_EQ(rawValue(currentCrashReportPlatform), "macos");
}

TEST(TelemetryVocabularyTest, ErrorAndRecoveryEventNamesParseOnlyExactly) {
    EXPECT_EQ(errorEventName(CrashReportVelmoraNorvalisFailure::memoryHigh), "velmora_norvalis.error.memory_high");
    // Looping over the table rather than a list of names means a newly added failure is covered
    // without touching this test.
    for (const auto& [failure, word] : support::EnumWords<CrashReportVelmoraNorvalisFailure>::words) {
        EXPECT_EQ(failureFromErrorEventName(errorEventName(failure)), failure) << word;
    }
    // The refused names cover a bare prefix, an unknown word, a capital, a trailing blank, a wrong
    // separator, a missing prefix, a misspelt prefix and the recovery prefix before a failure
    // word.
    for (const char* name :
         {"velmora_norvalis.error.", "velmora_norvalis.error.unknown", "velmora_norvalis.error.Memory_high",
          "velmora_norvalis.error.memory_high ", "velmora_norvalis.error.memory-high", "memory_high",
          "velmora_norvalis.errors.memory_high", "velmora_norvalis.recovery.memory_high"}) {
        EXPECT_EQ(failureFromErrorEventName(name), std::nullopt) << name;
    }
    EXPECT_EQ(recoveryEventName(CrashReportVelmoraNorvalisRecovery::sqliteBootstrap),
              "velmora_norvalis.recovery.sqlite_bootstrap");
    EXPECT_EQ(recoveryFromEventName("velmora_norvalis.recovery.sqlite_bootstrap"),
              CrashReportVelmoraNorvalisRecovery::sqliteBootstrap);
    // The last name puts a valid recovery word behind the error prefix, which shows that the
    // prefix is checked and not just the ending.
    for (const char* name :
         {"velmora_norvalis.recovery.", "velmora_norvalis.recovery.other", "velmora_norvalis.error.sqlite_bootstrap"}) {
        EXPECT_EQ(recoveryFromEventName(name), std::nullopt) << name;
    }
}

TEST(TelemetryVocabularyTest, ExitReminderTriggerNeedsFourJSONBooleans) {
    // An empty expected value means that decoding must fail.
    struct Case {
        const char* json;
        std::optional<VelmoraNorvalisExitReminderTrigger> expected;
    };
    // The two accepted objects are opposites, so all four flags are seen both true and false, and
    // the second shows that an unknown key is ignored. The rest are refused: a missing key, then a
    // number, a string and null in place of a boolean, and finally an array.
    const Case cases[] = {
        {R"({"general_quiet":true,"calendar_quiet":false,"raw_inactivity":false,"adaptive_filtering":true})",
         VelmoraNorvalisExitReminderTrigger{true, false, false, true}},
        {R"({"general_quiet":false,"calendar_quiet":true,"raw_inactivity":true,"adaptive_filtering":false,"x":1})",
         VelmoraNorvalisExitReminderTrigger{false, true, true, false}},
        {R"({"general_quiet":true,"calendar_quiet":false,"raw_inactivity":false})", std::nullopt},
        {R"({"general_quiet":1,"calendar_quiet":false,"raw_inactivity":false,"adaptive_filtering":true})",
         std::nullopt},
        {R"({"general_quiet":"true","calendar_quiet":false,"raw_inactivity":false,"adaptive_filtering":true})",
         std::nullopt},
        {R"({"general_quiet":null,"calendar_quiet":false,"raw_inactivity":false,"adaptive_filtering":true})",
         std::nullopt},
        {R"([true,false,false,true])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = support::decodeFromText<VelmoraNorvalisExitReminderTrigger>(c.json);
        if (c.expected) {
            // Fatal, because the next line dereferences the result.
            ASSERT_TRUE(decoded.has_value()) << c.json;
            EXPECT_EQ(*decoded, *c.expected) << c.json;
        } else {
            EXPECT_FALSE(decoded.has_value()) << c.json;
        }
    }
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro arguments at the commas inside them.
    EXPECT_EQ((VelmoraNorvalisExitReminderTrigger{true, false, true, false}.dictionary()),
              (std::map<std::string, bool>{{"general_quiet", true},
                                           {"calendar_quiet", false},
                                           {"raw_inactivity", true},
                                           {"adaptive_filtering", false}}));
}

TEST(TelemetryVocabularyTest, ReminderOutcomesAndTheirCatalog) {
    using namespace reminder_event;
    using Event = VelmoraNorvalisReminderEvent;
    // Events that carry a value give a second attribute, "action" for a click and "reason" for
    // unavailable or recovered, while the plain ones give the outcome alone.
    const std::tuple<Event, ReminderOutcomeAttributes> cases[] = {
        {Event{Clicked{VelmoraNorvalisReminderAction::optOut}}, {{"outcome", "clicked"}, {"action", "opt_out"}}},
        {Event{Unavailable{VelmoraNorvalisReminderReason::processLimit}},
         {{"outcome", "unavailable"}, {"reason", "process_limit"}}},
        {Event{Recovered{VelmoraNorvalisReminderReason::disabled}}, {{"outcome", "recovered"}, {"reason", "disabled"}}},
        {Event{Plain::recordingCancelled}, {{"outcome", "recording_cancelled"}}},
        {Event{Plain::recordingNotReady}, {{"outcome", "recording_not_ready"}}},
        {Event{Plain::joinFailed}, {{"outcome", "join_failed"}}},
    };
    for (const auto& [event, attributes] : cases) {
        EXPECT_EQ(event.outcomeAttributes(), attributes);
        // Ties the two sides together: what an event produces must also be found in the catalog.
        EXPECT_TRUE(Event::isCatalogued(attributes));
    }
    const auto& catalog = Event::outcomeAttributeCatalog();
    EXPECT_EQ(catalog.size(), 68u);
    // Copying into a set drops duplicates, so one repeated entry would give 67 here while the size
    // above stayed at 68.
    EXPECT_EQ(std::set<ReminderOutcomeAttributes>(catalog.begin(), catalog.end()).size(), 68u);
    // Membership goes by the whole combination: a click without its action is refused, as is an
    // action added to "shown". "recovered" is refused with the reason "available", though it was
    // accepted with "disabled" above.
    EXPECT_FALSE(Event::isCatalogued({{"outcome", "clicked"}}));
    EXPECT_FALSE(Event::isCatalogued({{"outcome", "shown"}, {"action", "setup"}}));
    EXPECT_FALSE(Event::isCatalogued({{"outcome", "recovered"}, {"reason", "available"}}));

    EXPECT_EQ(Event{Clicked{VelmoraNorvalisReminderAction::setup}},
              Event{Clicked{VelmoraNorvalisReminderAction::setup}});
    EXPECT_NE(Event{Clicked{VelmoraNorvalisReminderAction::setup}},
              Event{Clicked{VelmoraNorvalisReminderAction::update}});
    // The same reason under two outcomes must compare unequal, so equality takes in the kind of
    // event as well as the value it carries.
    EXPECT_NE(Event{Unavailable{VelmoraNorvalisReminderReason::disabled}},
              Event{Recovered{VelmoraNorvalisReminderReason::disabled}});
}

TEST(TelemetryVocabularyTest, FixedWordLists) {
    const auto& encryption = encryptionEventWords();
    // The count guards the list as a whole, and the three words below are samples from it; adding
    // or removing a word means changing this number.
    EXPECT_EQ(encryption.size(), 44u);
    for (const char* word : {"key-attempt", "sqlcipher-policy-persist-failed", "storage-reset-cleanup-failed"}) {
        EXPECT_TRUE(encryption.contains(word)) << word;
    }
    EXPECT_FALSE(encryption.contains("Key-attempt"));
    EXPECT_EQ(audioCleanupCountKeys().size(), 4u);
    // This list is short enough to compare in full, so any added, removed or altered trigger fails
    // here.
    EXPECT_EQ(audioCleanupTriggers(), (DiagnosticsWordSet{"startup", "daily", "receipt"}));
}

}  // namespace
}  // namespace norvalis::app::observability
