/*
 * Checks the parts from which a recording status is built: the word lists, the rules that turn
 * schema and status into abilities, the small permission and recovery records, free-form JSON
 * values, bounded integers, and capability names. Most inputs are JSON texts, either decoded with
 * `read<T>` or parsed with `tree` and handed to a reader together with a coding path. Two integer
 * checks appear side by side: the bounded readers report the path they are given, while the exact
 * pre-check reports an empty path and names the key in its text. Tables drive most tests, and no
 * state passes from one test to another.
 */
#include "norvalis/app/recording_contract/recording_status_contract.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "recording_status_test_support.hpp"

namespace norvalis::app::recording_contract {

using support::encodeJSON;
using support::rawValue;

namespace {

using namespace testing;
using namespace norvalis::app::recording_contract::test_support;
using Kind = support::DecodingErrorKind;
using V = RecordingJSONValue;
namespace rsc = recording_status_contract;

// ---------------------------------------------------------------------------
// Vocabularies

template <class E>
void expectEveryWordReadsBack(std::size_t count) {
    // Shared check for one vocabulary. The count includes `unknown`, which must be the last case;
    // adding a word means raising the count at the call.
    const auto cases = support::allCases<E>();
    EXPECT_EQ(cases.size(), count);
    EXPECT_EQ(cases.back(), E::unknown);
    // Covers the lookup by raw value, the JSON read and the JSON write. `unknown` takes part like
    // any other case, so its own word must survive as well.
    for (E c : cases) {
        EXPECT_EQ(support::enumFromRawValue<E>(rawValue(c)), c) << rawValue(c);
        EXPECT_EQ(read<E>("\"" + std::string(rawValue(c)) + "\"").value(), c);
        EXPECT_EQ(support::encodeToText(encodeJSON(c)), "\"" + std::string(rawValue(c)) + "\"");
    }
}

TEST(RecordingVocabularies, EveryListHasItsCasesInOrderAndEveryWordReadsBack) {
    expectEveryWordReadsBack<RecordingNativeStatus>(23);
    EXPECT_EQ(support::allCases<RecordingNativeStatus>().front(), RecordingNativeStatus::idle);
    expectEveryWordReadsBack<RecordingUploadPhase>(10);
    expectEveryWordReadsBack<RecordingPermissionPresentation>(5);
    expectEveryWordReadsBack<RecordingRecoveryKind>(8);
    expectEveryWordReadsBack<RecordingStartupRecovery>(4);
    expectEveryWordReadsBack<RecordingHeadlessSyncStatus>(9);
    // Every background sync word is a native status word too.
    for (auto c : support::allCases<RecordingHeadlessSyncStatus>()) {
        // The two enums are separate types, so the word is what links them. A sync word without a
        // native counterpart would fail here.
        EXPECT_TRUE(support::enumFromRawValue<RecordingNativeStatus>(rawValue(c)).has_value()) << rawValue(c);
    }
}

TEST(RecordingVocabularies, WordsMatchExactlyOrReadAsUnknown) {
    EXPECT_EQ(support::enumFromLenientRawValue<RecordingNativeStatus>("finalization-failed"),
              RecordingNativeStatus::finalizationFailed);
    // Each near miss changes one thing: underscore for hyphen, letter case, a leading space, or
    // digits in place of a word. Nothing is trimmed or folded before the comparison.
    for (const char* near : {"finalization_failed", "Finalization-Failed", " finalization-failed", "42"}) {
        EXPECT_EQ(support::enumFromLenientRawValue<RecordingNativeStatus>(near), RecordingNativeStatus::unknown)
            << near;
        // The same words through the strict lookup give nothing, which lets a caller tell an
        // unlisted word from a literal "unknown".
        EXPECT_EQ(support::enumFromRawValue<RecordingNativeStatus>(near), std::nullopt) << near;
    }
    EXPECT_EQ(support::enumFromLenientRawValue<RecordingPermissionPresentation>("notDetermined"),
              RecordingPermissionPresentation::notDetermined);
    // The vocabularies do not share one spelling: native statuses use hyphens, this one camel
    // case, and recovery kinds underscores. A common normalising step would accept words that
    // these lines refuse.
    for (const char* near : {"not-determined", "NotDetermined", "notdetermined"}) {
        EXPECT_EQ(support::enumFromLenientRawValue<RecordingPermissionPresentation>(near),
                  RecordingPermissionPresentation::unknown);
    }
    EXPECT_EQ(support::enumFromLenientRawValue<RecordingRecoveryKind>("not_installed"),
              RecordingRecoveryKind::notInstalled);
    EXPECT_EQ(support::enumFromLenientRawValue<RecordingRecoveryKind>("not-installed"), RecordingRecoveryKind::unknown);

    // The word read is not kept: an unknown word is written back as "unknown".
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingUploadPhase>(R"("archived")").value())), R"("unknown")");
    // A number is not a word; its digits as a string are an unknown word.
    EXPECT_EQ(failureOf(read<RecordingNativeStatus>("42")), (Failure{Kind::typeMismatch, {}}));
    EXPECT_EQ(read<RecordingNativeStatus>(R"("42")").value(), RecordingNativeStatus::unknown);
}

TEST(RecordingVocabularies, SchemaCompatibilityWordIsStrict) {
    EXPECT_EQ(read<RecordingSchemaCompatibility>(R"("v1")").value(), RecordingSchemaCompatibility::v1);
    // This vocabulary has no fallback case. Even "unknown", which the other lists accept, is
    // corrupted data here.
    for (const char* word : {R"("V1")", R"("v2")", R"("unknown")", R"("Legacy")"}) {
        auto decoded = read<RecordingSchemaCompatibility>(word);
        EXPECT_EQ(failureOf(decoded), (Failure{Kind::dataCorrupted, {}})) << word;
    }
    EXPECT_EQ(support::enumFromRawValue<RecordingSchemaCompatibility>("V1"), std::nullopt);
    // A wrong type stays distinct from a wrong word: the number 1 is a type mismatch, the string
    // "v2" is corrupted data.
    EXPECT_EQ(failureOf(read<RecordingSchemaCompatibility>("1")), (Failure{Kind::typeMismatch, {}}));
}

TEST(RecordingStatusContractRules, SchemaCompatibilityFromVersionAndPresence) {
    using C = RecordingSchemaCompatibility;
    // Version 1 together with a true flag is the one combination that gives `v1`. No version with
    // a false flag gives `legacy`. The mixed pairs are unsupported: version 1 with false, and no
    // version with true. So are versions 0 and 2.
    struct Case {
        std::optional<std::int64_t> version;
        bool present;
        C expected;
    } cases[] = {
        {1, true, C::v1},           {2, true, C::unsupported},        {std::nullopt, true, C::unsupported},
        {1, false, C::unsupported}, {std::nullopt, false, C::legacy}, {0, true, C::unsupported},
    };
    for (const auto& c : cases) {
        // The -99 only fills the failure message when a row has no version.
        EXPECT_EQ(rsc::schemaCompatibility(c.version, c.present), c.expected)
            << c.version.value_or(-99) << " " << c.present;
    }
    // `legacy` counts as supported although no version was given, so testing for `v1` alone would
    // shut it out.
    EXPECT_TRUE(isSupported(C::legacy));
    EXPECT_TRUE(isSupported(C::v1));
    EXPECT_FALSE(isSupported(C::unsupported));
}

TEST(RecordingStatusContractRules, AbilitiesFollowTheStatusUnderASupportedSchema) {
    using S = RecordingNativeStatus;
    using C = RecordingSchemaCompatibility;
    // Starting needs idle, pausing needs recording and resuming needs paused. Stopping is wider:
    // it also holds during pausing and resuming, and after a failed finalization. While stopping
    // or preparing, none of the four is allowed.
    struct Case {
        S status;
        bool start, stop, pause, resume;
    } cases[] = {
        {S::idle, true, false, false, false},       {S::recording, false, true, true, false},
        {S::pausing, false, true, false, false},    {S::paused, false, true, false, true},
        {S::resuming, false, true, false, false},   {S::finalizationFailed, false, true, false, false},
        {S::stopping, false, false, false, false},  {S::ready, false, false, false, false},
        {S::preparing, false, false, false, false}, {S::syncing, false, false, false, false},
        {S::unknown, false, false, false, false},
    };
    for (const auto& c : cases) {
        // `legacy` must give the same answers as `v1`, so each row runs under both.
        for (C compatibility : {C::v1, C::legacy}) {
            EXPECT_EQ(rsc::canStart(compatibility, c.status), c.start) << rawValue(c.status);
            EXPECT_EQ(rsc::canStop(compatibility, c.status), c.stop) << rawValue(c.status);
            EXPECT_EQ(rsc::canPause(compatibility, c.status), c.pause) << rawValue(c.status);
            EXPECT_EQ(rsc::canResume(compatibility, c.status), c.resume) << rawValue(c.status);
        }
        // The schema is a gate in front of the status: idle allows a start under `v1`, but not
        // under an unsupported schema.
        EXPECT_FALSE(rsc::canStart(C::unsupported, c.status));
        EXPECT_FALSE(rsc::canStop(C::unsupported, c.status));
        EXPECT_FALSE(rsc::canPause(C::unsupported, c.status));
        EXPECT_FALSE(rsc::canResume(C::unsupported, c.status));
    }
    // "finalization_failed" is not the word: it reads as unknown, which cannot be stopped.
    auto status = read<RecordingNativeStatus>(R"("finalization_failed")").value();
    EXPECT_EQ(status, S::unknown);
    EXPECT_FALSE(rsc::canStop(C::v1, status));
}

TEST(RecordingSmallRecords, PermissionsAndRecoveryFollowTheirPresenceRules) {
    auto empty = read<RecordingPermissions>("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, RecordingPermissions{});
    // Absent members are left out when writing, not written as null.
    EXPECT_EQ(support::encodeToText(encodeJSON(*empty)), "{}");

    // The key "camera" is not a member and is passed over without an error, unlike the control
    // action arguments, where a stray key fails the read.
    auto granted = read<RecordingPermissions>(R"({"microphone":"granted","camera":"denied"})");
    ASSERT_TRUE(granted.has_value());
    EXPECT_EQ(granted->microphone, RecordingPermissionPresentation::granted);
    EXPECT_EQ(granted->systemAudio, std::nullopt);
    // An unlisted word still makes the member present, with the value `unknown`; that is not the
    // same as a member that was left out.
    EXPECT_EQ(read<RecordingPermissions>(R"({"systemAudio":"Granted"})")->systemAudio,
              RecordingPermissionPresentation::unknown);

    // Leaving the member out is fine, but null is refused at the member's own path.
    EXPECT_EQ(failureOf(read<RecordingPermissions>(R"({"microphone":null})")),
              (Failure{Kind::valueNotFound, path("microphone")}));
    EXPECT_EQ(failureOf(read<RecordingPermissions>(R"({"systemAudio":1})")),
              (Failure{Kind::typeMismatch, path("systemAudio")}));

    // Recovery treats null differently from permissions: "installed":null reads as if the key were
    // missing. The write below then drops it, so this input does not come back as the same text.
    auto launching = read<RecordingRecovery>(R"({"kind":"launching","installed":null,"canLaunch":true})");
    ASSERT_TRUE(launching.has_value());
    EXPECT_EQ(*launching, (RecordingRecovery{RecordingRecoveryKind::launching, std::nullopt, std::nullopt, true}));
    EXPECT_EQ(support::encodeToText(encodeJSON(*launching)), R"({"kind":"launching","canLaunch":true})");
    // "kind" is the required member, and null does not stand in for it. The two cases give
    // different errors: key not found and value not found.
    EXPECT_EQ(failureOf(read<RecordingRecovery>(R"({"installed":true})")), (Failure{Kind::keyNotFound, path("kind")}));
    EXPECT_EQ(failureOf(read<RecordingRecovery>(R"({"kind":null})")), (Failure{Kind::valueNotFound, path("kind")}));
    // Accepting null does not mean accepting other types; the string "yes" is not turned into a
    // boolean.
    EXPECT_EQ(failureOf(read<RecordingRecovery>(R"({"kind":"checking","canInstall":"yes"})")),
              (Failure{Kind::typeMismatch, path("canInstall")}));
}

// ---------------------------------------------------------------------------
// Free-form values

TEST(RecordingJSONValues, ReadBooleansBeforeIntegersBeforeNumbers) {
    // The way a number is written picks the alternative: 42 is an integer, but 5.0 is a number
    // although it is whole. 18446744073709551615 does not fit a signed 64-bit integer, so it
    // becomes a number; the double rounds to 2^64, as does the literal in the row, which is why
    // the two compare equal.
    struct Case {
        const char* text;
        V expected;
    } cases[] = {
        {"null", V{V::null{}}},
        {"true", V{V::bool_{true}}},
        {"42", V{V::integer{42}}},
        {"-1", V{V::integer{-1}}},
        {"9007199254740992", V{V::integer{9007199254740992}}},  // the value type has no bound
        {"42.5", V{V::number{42.5}}},
        {"5.0", V{V::number{5.0}}},
        {"18446744073709551615", V{V::number{18446744073709551615.0}}},
        {R"("x")", V{V::string{"x"}}},
        {R"([1,[true]])", V{V::array{{V{V::integer{1}}, V{V::array{{V{V::bool_{true}}}}}}}}},
        {R"({"b":null,"a":1})", V{V::object{{{"a", V{V::integer{1}}}, {"b", V{V::null{}}}}}}},
    };
    for (const auto& c : cases) {
        auto decoded = read<V>(c.text);
        // Fatal, because the lines below dereference the result.
        ASSERT_TRUE(decoded.has_value()) << c.text;
        EXPECT_EQ(*decoded, c.expected) << c.text;
        // Fixes which alternative was chosen, apart from what the equality operator says about the
        // contents.
        EXPECT_EQ(decoded->value.index(), c.expected.value.index()) << c.text;
    }
}

TEST(RecordingJSONValues, EqualityIsStructural) {
    // Key order does not count in an object, while element order counts in an array, as the [1,2]
    // line below shows.
    EXPECT_EQ(read<V>(R"({"a":1,"b":[2,"x"]})").value(), read<V>(R"({"b":[2,"x"],"a":1})").value());
    // Integer 1 and number 1.0 are different values, because the alternative is part of the
    // comparison.
    EXPECT_NE(read<V>("1").value(), read<V>("1.0").value());
    EXPECT_NE(read<V>("[1,2]").value(), read<V>("[2,1]").value());
    EXPECT_NE(read<V>("true").value(), read<V>("1").value());
    // Doubles compare by the usual floating-point rules: the two zeros are equal, and NaN is not
    // equal to itself. A value that holds NaN therefore never equals its own copy.
    EXPECT_EQ(read<V>("0.0").value(), read<V>("-0.0").value());
    // JSON has no notation for NaN, so the value is built directly.
    const V nan{V::number{std::numeric_limits<double>::quiet_NaN()}};
    EXPECT_NE(nan, nan);
}

TEST(RecordingJSONValues, WriteEveryCaseUnbounded) {
    // "big" is the largest signed 64-bit integer, far above the limit of the bounded readers, and
    // must be written digit for digit. The keys already stand in alphabetical order, so this text
    // does not show whether the writer sorts them or keeps the order read.
    const char* text = R"({"a":[1,2.5,"s",null,false],"big":9223372036854775807,"o":{}})";
    EXPECT_EQ(support::encodeToText(encodeJSON(read<V>(text).value())), text);
}

TEST(RecordingIntegers, BoundedAndPositiveBoundedReaders) {
    // Both readers stop at 9007199254740991, which is 2^53 - 1; one more fails. They differ at the
    // lower end: zero passes the bounded reader and fails the positive one.
    struct Case {
        const char* text;
        bool bounded;
        bool positive;
    } cases[] = {
        {"0", true, false},
        {"1", true, true},
        {"9007199254740991", true, true},
        {"9007199254740992", false, false},
        {"-1", false, false},
        {"-9223372036854775808", false, false},
    };
    // An invented location: the readers must report the path they are handed and not one of their
    // own.
    const auto at = path("state", "n");
    for (const auto& c : cases) {
        const auto bounded = boundedInteger(tree(c.text), at);
        const auto positive = positiveBoundedInteger(tree(c.text), at);
        EXPECT_EQ(bounded.has_value(), c.bounded) << c.text;
        EXPECT_EQ(positive.has_value(), c.positive) << c.text;
        // error() may be called only on a failed result, so the error is compared only in rows
        // that expect a failure.
        if (!c.bounded) {
            EXPECT_EQ(bounded.error(), corrupted(at, kBounds)) << c.text;
        }
        if (!c.positive) {
            EXPECT_EQ(positive.error(), corrupted(at, kBounds)) << c.text;
        }
    }
    // Not an integer token: the reader's own type error, not the bound.
    for (const char* text : {"5.0", "true", R"("5")", "18446744073709551615"}) {
        // 18446744073709551615 fails by type because it does not fit the integer type at all,
        // while 9007199254740992 in the table above fits and fails by bound.
        EXPECT_EQ(boundedInteger(tree(text), at).error().kind, Kind::typeMismatch) << text;
    }
}

TEST(RecordingIntegers, ExactIntegerPreCheck) {
    // A missing key passes, so this check never makes a member required. A key that is present
    // must hold an integer token from `minimum` up to 2^53 - 1: zero passes with minimum 0 and
    // fails with 1. 5.0 and 5e0 fail although their value is whole, and null is not treated as
    // absence.
    struct Case {
        const char* object;
        std::int64_t minimum;
        bool passes;
    } cases[] = {
        {R"({})", 1, true},
        {R"({"companionPid":42})", 1, true},
        {R"({"companionPid":9007199254740991})", 1, true},
        {R"({"companionPid":0})", 0, true},
        {R"({"companionPid":0})", 1, false},
        {R"({"companionPid":-1})", 0, false},
        {R"({"companionPid":9007199254740992})", 1, false},
        {R"({"companionPid":18446744073709551615})", 1, false},
        {R"({"companionPid":5.0})", 1, false},
        {R"({"companionPid":5e0})", 1, false},
        {R"({"companionPid":true})", 1, false},
        {R"({"companionPid":"42"})", 1, false},
        {R"({"companionPid":null})", 1, false},
        {R"({"companionPid":[1]})", 1, false},
        {R"({"companionPid":{}})", 1, false},
    };
    for (const auto& c : cases) {
        auto checked = rsc::requireExactInteger(tree(c.object), "companionPid", c.minimum);
        EXPECT_EQ(checked.has_value(), c.passes) << c.object;
        if (!c.passes) {
            // Wrong type, fraction and range all end in this one text with an empty path. The key
            // name is the only hint to the place, and the cause cannot be told from the error.
            EXPECT_EQ(checked.error(), corrupted({}, "Invalid exact recording integer: companionPid")) << c.object;
        }
    }
}

// Builds the text of a JSON array: a count of 2 gives ["cap0.v1","cap1.v1"], and 0 gives []. The
// running number keeps the names distinct, so a long list can fail only by its length and not as a
// duplicate.
std::string capabilityNames(int count, const std::string& stem = "cap") {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + stem + std::to_string(i) + ".v1\"";
    return out + "]";
}

TEST(RecordingCapabilities, NameCheck) {
    // A name needs a letter or digit first, and digits after its last ".v". Underscore and hyphen
    // are fine inside, as in "A_b-9.v0", but not in front. An earlier version part does not help:
    // "a.v1.vx" fails on its ending.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"recording.recovery.v1", true},
        {"settings.meeting-detection.v1", true},
        {"a.v2.b.v10", true},  // the version is the digits after the last ".v"
        {"A_b-9.v0", true},
        {"a.v1.vx", false},  // the last ".v" is followed by letters
        {"recording.v", false},
        {".v1", false},
        {"-a.v1", false},
        {"_a.v1", false},
        {"a b.v1", false},
        {"caf\xc3\xa9.v1", false},
        {"recording", false},
        {"", false},
        {std::string(124, 'a') + ".v12", true},   // 128 bytes
        {std::string(125, 'a') + ".v12", false},  // 129 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(rsc::isValidCapabilityName(c.name), c.valid) << c.name;
}

TEST(RecordingCapabilities, ListBounds) {
    const auto at = path("capabilities");
    // An empty list is valid and gives an empty vector, not an error.
    EXPECT_EQ(capabilityList(tree("[]"), at).value(), std::vector<std::string>{});
    EXPECT_EQ(capabilityList(tree(capabilityNames(256)), at).value().size(), 256u);
    // One name too many, a repeated name and a malformed name are three different faults with one
    // error text, placed at the list and not at the element.
    for (const std::string& bad :
         {capabilityNames(257), std::string(R"(["a.v1","a.v1"])"), std::string(R"(["a.v1","a.vx"])")}) {
        // The message is cut to 40 characters because the first list holds 257 names.
        EXPECT_EQ(capabilityList(tree(bad), at).error(), corrupted(at, kCapabilities)) << bad.substr(0, 40);
    }
    // An element that is not a string, or an object in place of the list, fails by type and not
    // with the capability text.
    EXPECT_EQ(capabilityList(tree(R"(["a.v1",1])"), at).error().kind, Kind::typeMismatch);
    EXPECT_EQ(capabilityList(tree(R"({"a.v1":1})"), at).error().kind, Kind::typeMismatch);
}

}  // namespace
}  // namespace norvalis::app::recording_contract
