/*
 * Pins down the JSON contract of the control actions: the action and platform words, which actions
 * a platform supports, two text checks, and the argument records. A JSON text goes through
 * `read<T>`, which gives a value or a decoding error; the tests then compare the value, the error
 * with its coding path, or the text that `encodeJSON` writes back. Tables of records keep a
 * function pointer in each row, so that one loop can drive different record types. The tests share
 * constants and helpers but no mutable state, so their order does not matter.
 */
#include "norvalis/app/recording_contract/recording_control_action_contract.hpp"

#include <string>

#include <gtest/gtest.h>

#include "json_coding_test_support.hpp"

namespace norvalis::app::recording_contract {

using support::encodeJSON;
using support::rawValue;

namespace control_action_contract_tests {

using namespace testing;
using namespace norvalis::app::support::test_support;
using Kind = support::DecodingErrorKind;
namespace rcac = recording_control_action_contract;

// Text expected in the error for a key that the record does not declare. It has to match the
// decoder's wording.
constexpr std::string_view kUnexpected = "Unexpected recording control action argument";

// Reads the text, writes the value, reads that output again and expects the two values to be
// equal. The written text is returned so that the caller can compare it with a literal: a reader
// and writer that agreed on a wrong key name would pass the value comparison but not that one.
template <class T>
std::string roundTrip(std::string_view text) {
    auto decoded = read<T>(text);
    EXPECT_TRUE(decoded.has_value()) << text;
    // EXPECT_TRUE does not leave the function, and the fatal ASSERT form cannot be used where a
    // value is returned, so a failed read must leave here before the dereference. The empty string
    // is not valid JSON, so the caller's comparison fails as well.
    if (!decoded) return {};
    const std::string written = support::encodeToText(encodeJSON(*decoded));
    EXPECT_EQ(read<T>(written), decoded) << written;
    return written;
}

TEST(ControlActionVocabulary, ActionsAndPlatformsReadByExactWireName) {
    const auto actions = support::allCases<ControlAction>();
    // Fatal on purpose: front() and back() below need a list that is not empty. The 21 include
    // `unknown`, which must stay last.
    ASSERT_EQ(actions.size(), 21u);
    EXPECT_EQ(actions.front(), ControlAction::status);
    EXPECT_EQ(actions.back(), ControlAction::unknown);
    for (ControlAction a : actions) {
        EXPECT_EQ(read<ControlAction>("\"" + std::string(rawValue(a)) + "\"").value(), a) << rawValue(a);
    }
    // Reading from JSON and looking up a raw value treat a wrong word differently. "Status" with a
    // capital reads as `unknown`, while the lookup returns nothing. "unknown" is itself a listed
    // word, so the lookup finds it.
    EXPECT_EQ(read<ControlAction>(R"("Status")").value(), ControlAction::unknown);
    EXPECT_EQ(support::enumFromRawValue<ControlAction>("Status"), std::nullopt);
    EXPECT_EQ(support::enumFromRawValue<ControlAction>("unknown"), ControlAction::unknown);
    // The fallback to `unknown` covers strings only. A number is a type mismatch, here with an
    // empty path because the value is the root.
    EXPECT_EQ(failureOf(read<ControlAction>("7")), (Failure{Kind::typeMismatch, {}}));

    EXPECT_EQ(support::allCases<ControlPlatform>().size(), 6u);
    EXPECT_EQ(read<ControlPlatform>(R"("darwin-arm64")").value(), ControlPlatform::darwinArm64);
    EXPECT_EQ(read<ControlPlatform>(R"("linux-x64")").value(), ControlPlatform::unknown);
    EXPECT_EQ(support::enumFromRawValue<ControlPlatform>("linux-x64"), std::nullopt);
    // Ties the host platform constant to one word; giving the constant another platform makes this
    // line fail.
    EXPECT_EQ(support::encodeToText(encodeJSON(rcac::hostPlatform)), R"("darwin-x64")");
}

TEST(ControlActionVocabulary, EachFamilyOffersItsOwnEighteenActions) {
    using A = ControlAction;
    using P = ControlPlatform;
    // The universal platform belongs to the darwin family and must give the same answers as the
    // two darwin platforms with a named architecture.
    const P darwin[] = {P::darwinUniversal, P::darwinArm64, P::darwinX64};
    const P windows[] = {P::windowsX64, P::windowsArm64};
    for (A a : {A::listAudioDevices, A::syncAutomation}) {
        for (P p : darwin) EXPECT_FALSE(rcac::isSupported(a, p)) << rawValue(a) << " " << rawValue(p);
        for (P p : windows) EXPECT_TRUE(rcac::isSupported(a, p)) << rawValue(a) << " " << rawValue(p);
    }
    for (A a : {A::retryUploadTarget, A::refreshHomeCache}) {
        for (P p : darwin) EXPECT_TRUE(rcac::isSupported(a, p)) << rawValue(a) << " " << rawValue(p);
        for (P p : windows) EXPECT_FALSE(rcac::isSupported(a, p)) << rawValue(a) << " " << rawValue(p);
    }
    // One platform stands for its family in these totals. Agreement inside a family is checked
    // above, for the four actions that differ between the families.
    int darwinCount = 0;
    int windowsCount = 0;
    for (A a : support::allCases<A>()) {
        EXPECT_FALSE(rcac::isSupported(a, P::unknown)) << rawValue(a);
        // The bool result adds 0 or 1.
        darwinCount += rcac::isSupported(a, P::darwinX64);
        windowsCount += rcac::isSupported(a, P::windowsArm64);
    }
    // Of the 21 cases, `unknown` is supported nowhere, which leaves 20. Each family lacks the two
    // actions that belong to the other, so 18 remain; 16 of them are common to both. A new action
    // changes these totals and the list size checked in the first test.
    EXPECT_EQ(darwinCount, 18);
    EXPECT_EQ(windowsCount, 18);
    EXPECT_FALSE(rcac::isSupported(A::unknown, P::darwinX64));
}

TEST(ControlActionTextChecks, OpaqueTokensAndCapabilityNames) {
    struct Case {
        std::string text;
        bool token;
    };
    // The accepted length runs from 8 to 128: seven letters fail and eight pass, 128 pass and 129
    // fail. Hyphen, underscore, digits and both letter cases are accepted, while a dot, a space
    // and a non-ASCII letter are refused even when the length fits.
    const Case tokens[] = {
        {"abcdefg", false},
        {"abcdefgh", true},
        {"abc.defgh", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"abc defgh", false},
        {"ab_cd-EF09", true},
        {"abcdefg\xc3\xa9", false},  // eight characters, nine bytes, one of them not ASCII
    };
    for (const auto& c : tokens) EXPECT_EQ(rcac::isValidOpaqueToken(c.text), c.token) << c.text;

    // What follows the last ".v" must be digits, so "v2" passes and "v2a" does not.
    EXPECT_TRUE(rcac::isValidCapabilityName("recording.control.v2"));
    EXPECT_FALSE(rcac::isValidCapabilityName("recording.control.v2a"));
    // 125 letters plus the four characters of ".v12" make 129, one more than the longest accepted
    // name.
    EXPECT_FALSE(rcac::isValidCapabilityName(std::string(125, 'a') + ".v12"));
}

TEST(ControlActionRecords, AStrayKeyFailsAtThePathOfItsObjectBeforeAnyField) {
    struct Case {
        const char* name;
        // A plain function pointer gives rows for different record types one common column type.
        // The decoded value is reduced to `true`, because these rows are about the error.
        support::Decoded<bool> (*decode)(std::string_view);
        const char* json;
        support::CodingPath at;
    };
    // The record type arrives through an empty std::type_identity argument, which lets the
    // compiler deduce T. The unary plus turns the inner lambda, which captures nothing, into the
    // function pointer that the table stores.
    auto as = []<class T>(std::type_identity<T>) {
        return +[](std::string_view text) -> support::Decoded<bool> {
            auto decoded = read<T>(text);
            if (!decoded) return std::unexpected(decoded.error());
            return true;
        };
    };
    // The stray key "extra" sits in the innermost object, beside a complete label and url, so the
    // expected path must lead down to "cta".
    const auto policy = R"({"status":"s","title":"t","message":"m","severity":"info",)"
                        R"("cta":{"label":"l","url":"u","extra":1},"automation":{"autoRecordPopupsAllowed":true}})";
    // The calendar here is an empty object and lacks its members too. The row still expects the
    // error from "cta", so the policy has to be read before the calendar.
    const std::string sync = std::string(R"({"scopeFingerprint":"f","policy":)") + policy + R"(,"calendar":{}})";
    // The first event is complete and the second has a stray key as well as missing members. The
    // expected path therefore ends in index 1, and the stray key wins over the missing ones.
    const std::string calendar =
        R"({"scopeFingerprint":"f","policy":{"status":"s","title":"t","message":"m","severity":"i","cta":null,)"
        R"("automation":{"autoRecordPopupsAllowed":false}},"calendar":{"authorityIssuedAtMicros":1,)"
        R"("validatedAtMillis":2,"generatedAtMillis":3,"freshUntilMillis":4,"authoritative":true,)"
        R"("hostedAutomationAllowed":true,"localSetupComplete":true,"events":[{"meetingId":"m","title":"t",)"
        R"("startAtMillis":1,"endAtMillis":2,"responseStatus":"r","meetingDecision":"d","meetingUrl":"u"},)"
        R"({"meetingId":"m","stray":true}]}})";
    // The rows keep raw pointers into `sync` and `calendar`, so both strings must outlive the
    // table and stay unchanged. In "flags" the stray key holds null and still counts, since its
    // presence decides and not its value. In "local event" the stray key is "calendarId": the
    // declared name ends in "ID", and names are matched by exact case.
    const Case cases[] = {
        // The well-formed session comes first and is still not read.
        {"session",
         as(std::type_identity<SessionFencedActionArguments>{}),
         R"({"expectedSessionId":"session_x","other":1})",
         {}},
        {"empty", as(std::type_identity<EmptyActionArguments>{}), R"({"x":1})", {}},
        // A stray key beside a missing required one: the key check comes first.
        {"sync now", as(std::type_identity<SyncNowActionArguments>{}), R"({"automatc":true})", {}},
        {"cta", as(std::type_identity<AutomationSyncActionArguments>{}), sync.c_str(), path("policy", "cta")},
        {"event", as(std::type_identity<AutomationSyncActionArguments>{}), calendar.c_str(),
         path("calendar", "events", 1)},
        {"flags",
         as(std::type_identity<ControlAutomationFlags>{}),
         R"({"autoRecordPopupsAllowed":true,"meetingDetectionAllowed":false,"x":null})",
         {}},
        {"local event", as(std::type_identity<ControlLocalCalendarQueryResult>{}),
         R"({"events":[{"id":"i","title":"t","startAtMillis":1,"endAtMillis":2,"meetingUrl":null,)"
         R"("calendarId":"c"}]})",
         path("events", 0)},
    };
    for (const auto& c : cases) {
        // A successful read also fails this comparison, because an expected that holds a value
        // never equals an unexpected.
        EXPECT_EQ(c.decode(c.json), std::unexpected(corrupted(c.at, kUnexpected))) << c.name;
    }
}

TEST(ControlActionRecords, PresenceRules) {
    struct Case {
        const char* name;
        // Nothing returned means that the document reads; otherwise the result is the failure's
        // kind and path.
        std::optional<Failure> (*decode)(std::string_view);
        const char* json;
        std::optional<Failure> expected;
    };
    // Unlike the helper in the stray-key test, this one goes through failureOf, so these rows do
    // not fix the wording of an error.
    auto as = []<class T>(std::type_identity<T>) {
        return +[](std::string_view text) { return failureOf(read<T>(text)); };
    };
    // Complete except for "cta", so the missing key is the one thing that can fail.
    const auto policyWithout = R"({"status":"s","title":"t","message":"m","severity":"i",)"
                               R"("automation":{"autoRecordPopupsAllowed":true}})";
    // Three presence rules meet here. "cta" and "meetingUrl" must be present but may be null.
    // "backgroundEnabled" may be left out but may not be null. "noteId" takes neither null nor,
    // being required, absence. A wrong element in a list is reported with its index: in ["a",2]
    // the path ends in 1.
    const Case cases[] = {
        {"cta absent", as(std::type_identity<ControlAutomationPolicy>{}), policyWithout,
         Failure{Kind::keyNotFound, path("cta")}},
        {"meetingUrl absent", as(std::type_identity<ControlLocalCalendarEvent>{}),
         R"({"id":"i","title":"t","startAtMillis":1,"endAtMillis":2,"calendarID":"c"})",
         Failure{Kind::keyNotFound, path("meetingUrl")}},
        {"meetingUrl null", as(std::type_identity<ControlLocalCalendarEvent>{}),
         R"({"id":"i","title":"t","startAtMillis":1,"endAtMillis":2,"meetingUrl":null,"calendarID":"c"})",
         std::nullopt},
        {"optional null", as(std::type_identity<SessionFencedActionArguments>{}), R"({"expectedSessionId":null})",
         Failure{Kind::valueNotFound, path("expectedSessionId")}},
        {"optional boolean null", as(std::type_identity<UpdateSettingsActionArguments>{}),
         R"({"backgroundEnabled":null})", Failure{Kind::valueNotFound, path("backgroundEnabled")}},
        {"integer as string", as(std::type_identity<UpdateSettingsActionArguments>{}), R"({"syncIntervalMinutes":"5"})",
         Failure{Kind::typeMismatch, path("syncIntervalMinutes")}},
        {"limit absent", as(std::type_identity<GetLocalCalendarActionArguments>{}),
         R"({"startAtMillis":1,"endAtMillis":2})", Failure{Kind::keyNotFound, path("limit")}},
        // Bounds are not the decoder's business.
        {"negative values", as(std::type_identity<GetLocalCalendarActionArguments>{}),
         R"({"startAtMillis":-5,"endAtMillis":0,"limit":-1})", std::nullopt},
        {"not an object", as(std::type_identity<EmptyActionArguments>{}), "[]", Failure{Kind::typeMismatch, {}}},
        {"required null", as(std::type_identity<NoteDetailActionArguments>{}), R"({"noteId":null})",
         Failure{Kind::valueNotFound, path("noteId")}},
        {"list element of another type", as(std::type_identity<UpdateSettingsActionArguments>{}),
         R"({"selectedLocalCalendarIDs":["a",2]})", Failure{Kind::typeMismatch, path("selectedLocalCalendarIDs", 1)}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decode(c.json), c.expected) << c.name;
}

TEST(ControlActionRecords, NullsAndThreeStatesSurviveARoundTrip) {
    struct Case {
        const char* name;
        std::string (*roundTrip)(std::string_view);
        const char* json;
    };
    // The result is compared as text, so each literal must be compact and list its keys in the
    // order the writer uses. The settings rows separate the three states of a device id: left out,
    // null and a string must come back exactly as they went in. "cta" differs, since its null is
    // written out and not dropped.
    const Case cases[] = {
        {"empty settings", &roundTrip<UpdateSettingsActionArguments>, "{}"},
        {"explicit nulls", &roundTrip<UpdateSettingsActionArguments>,
         R"({"localCalendarThreadID":null,"microphoneDeviceId":null,"systemAudioDeviceId":"dev"})"},
        {"every setting", &roundTrip<UpdateSettingsActionArguments>,
         R"({"backgroundEnabled":true,"calendarSyncEnabled":false,"calendarReminderEnabled":true,)"
         R"("meetingDetectionEnabled":false,"expectedMeetingDetectionOwnerScopeFingerprint":"a",)"
         R"("soundEffectsEnabled":true,"localCalendarSyncEnabled":true,"selectedLocalCalendarIDs":["x","y"],)"
         R"("localCalendarThreadID":"t","expectedLocalCalendarOwnerScopeFingerprint":"b",)"
         R"("syncIntervalMinutes":15,"microphoneDeviceId":"m","systemAudioDeviceId":null})"},
        {"policy without call to action", &roundTrip<ControlAutomationPolicy>,
         R"({"status":"s","title":"t","message":"m","severity":"i","cta":null,)"
         R"("automation":{"autoRecordPopupsAllowed":true}})"},
        {"policy with call to action", &roundTrip<ControlAutomationPolicy>,
         R"({"status":"s","title":"t","message":"m","severity":"i","cta":{"label":"l","url":"https://x/y"},)"
         R"("automation":{"autoRecordPopupsAllowed":false,"meetingDetectionAllowed":true}})"},
        {"local calendar", &roundTrip<ControlLocalCalendarQueryResult>,
         R"({"events":[{"id":"i","title":"t","startAtMillis":1,"endAtMillis":2,"meetingUrl":null,)"
         R"("calendarID":"c"}]})"},
        {"start", &roundTrip<StartActionArguments>, R"({"meetingId":"m","meetingUrl":"u"})"},
        {"empty", &roundTrip<EmptyActionArguments>, "{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.json), c.json) << c.name;

    // Field order on the wire follows the declaration, whatever order was read.
    EXPECT_EQ(roundTrip<GetLocalCalendarActionArguments>(R"({"limit":3,"endAtMillis":2,"startAtMillis":1})"),
              R"({"startAtMillis":1,"endAtMillis":2,"limit":3})");
    // Looks at the stored state directly: a null that was sent is `null`, and a key that was not
    // sent is `absent`. Code that applies settings can then tell clearing a value from leaving it
    // alone.
    const auto threeStates = read<UpdateSettingsActionArguments>(R"({"microphoneDeviceId":null})").value();
    EXPECT_EQ(threeStates.microphoneDeviceId.presence, support::ThreeState<std::string>::Presence::null);
    EXPECT_EQ(threeStates.systemAudioDeviceId.presence, support::ThreeState<std::string>::Presence::absent);
}

}  // namespace control_action_contract_tests
}  // namespace norvalis::app::recording_contract
