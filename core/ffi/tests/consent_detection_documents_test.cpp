/*
 * Checks the readers that turn a request's JSON text into a variant, and the answers that a
 * consent countdown or a meeting detection state gives to such requests. The reading tests look at
 * which alternative comes out, or at none when the text is refused. The document tests pass the
 * text of a step through the reader and then the answer function, keeping one state object for the
 * whole scenario, so an answer depends on the steps before it. Times come in as now_ms and
 * wall_ms, which lets a step be placed on an exact millisecond.
 */
#include "consent_detection_documents.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace ffi = norvalis::ffi;
namespace consent = norvalis::domain::consent_countdown;
namespace detection = norvalis::domain::meeting_detection;

// The index counts the variant's alternatives from 0, and the same number is accepted as a numeric
// `kind` in the text. Reordering the alternatives would therefore change what these rows expect.
struct KindCase {
    std::string_view text;
    std::optional<std::size_t> kind;  // the variant read, or none when the read fails
};

TEST(ConsentDetectionReading, ReadsTagsFieldsAndPositions) {
    // `seconds` is a signed 64-bit number: its minimum is read, while 9223372036854775808, one
    // past the maximum, is not. `now_ms` is unsigned, so -1 is refused and 2^64 - 1 is read.
    // Whether a value makes sense is not asked here, as `seconds` of -1 is accepted. A positional
    // request must have exactly the right length: "confirm" takes two values after its name, and
    // one or three are refused. Unknown and repeated keys are refused, and 5 is the last valid
    // kind.
    const std::vector<KindCase> consent_cases = {
        {R"({"kind":"begin","seconds":-1})", 0},
        {R"({"seconds":30,"kind":0})", 0},
        {R"(["begin",-9223372036854775808])", 0},
        {R"({"kind":"begin","seconds":9223372036854775808})", std::nullopt},
        {R"({"kind":"begin","seconds":1.5})", std::nullopt},
        {R"({"kind":"begin"})", std::nullopt},
        {R"({"kind":"begin","seconds":null})", std::nullopt},
        {R"({"kind":"presented","attempt_id":1,"now_ms":-1})", std::nullopt},
        {R"({"kind":"presented","attempt_id":1,"now_ms":18446744073709551615})", 1},
        {R"({"kind":"presented","attempt_id":1,"now_ms":0,"seconds":5})", std::nullopt},
        {R"({"kind":"snapshot","attempt_id":1,"now_ms":0,"now_ms":0})", std::nullopt},
        {R"(["confirm",1,2])", 2},
        {R"(["confirm",1])", std::nullopt},
        {R"(["confirm",1,2,3])", std::nullopt},
        {R"({"kind":4,"attempt_id":1})", 4},
        {R"({"kind":"cancel","attempt_id":1})", 5},
        {R"({"kind":6,"attempt_id":1})", std::nullopt},
        {R"({"kind":"Cancel","attempt_id":1})", std::nullopt},
        {R"({"kind":"cancel","kind":"cancel","attempt_id":1})", std::nullopt},
        {R"({"attempt_id":1})", std::nullopt},
        {"[]", std::nullopt},
        {"5", std::nullopt},
    };
    for (const auto& c : consent_cases) {
        const auto read = ffi::read_consent_countdown_request(c.text);
        // Stops at a mismatch, so that in the check below `c.kind` holds a value whenever `read`
        // does.
        ASSERT_EQ(read.has_value(), c.kind.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->index(), *c.kind) << c.text;
        }
    }

    // For "observe", scope, provider and the two activity flags may be absent or null, but
    // `available` and `now_ms` may not. A provider must fit in 8 bits: 255 is read, 256 and -1 are
    // not. The positional form needs all seven values after the name, with null in the place of a
    // missing one; leaving one out is refused even if the others would fit. Kinds 4 and 5 have no
    // fields and ignore extra keys, whereas "current" refuses a key it does not know.
    const std::vector<KindCase> detection_cases = {
        {R"({"kind":"observe","identity":7,"available":true,"now_ms":0})", 0},
        {R"({"kind":"observe","scope":null,"provider":null,"identity":7,"available":true,"microphone_active":null,"output_active":null,"now_ms":0})",
         0},
        {R"({"kind":"observe","provider":255,"identity":7,"available":true,"now_ms":0})", 0},
        {R"({"kind":"observe","provider":256,"identity":7,"available":true,"now_ms":0})", std::nullopt},
        {R"({"kind":"observe","provider":-1,"identity":7,"available":true,"now_ms":0})", std::nullopt},
        {R"({"kind":"observe","identity":7,"available":null,"now_ms":0})", std::nullopt},
        {R"({"kind":"observe","identity":7,"available":true})", std::nullopt},
        {R"(["observe",null,1,7,true,true,null,0])", 0},
        {R"(["observe",1,7,true,true,null,0])", std::nullopt},
        {R"(["observe","v1:",1,7,true,true,0])", std::nullopt},
        {R"({"kind":5})", 5},
        {R"({"kind":"next_check","token":1,"x":{"y":[1]}})", 5},
        {R"(["next_check"])", 5},
        {R"(["next_check",1])", std::nullopt},
        {R"({"kind":4,"now_ms":"ignored"})", 4},
        {R"({"kind":"restore_snoozes","document":"{}","now_ms":0,"wall_ms":0})", 3},
        {R"({"kind":"restore_snoozes","document":{},"now_ms":0,"wall_ms":0})", std::nullopt},
        {R"({"kind":"snooze","token":1,"now_ms":0})", std::nullopt},
        {R"({"kind":"current","token":1,"now_ms":0})", std::nullopt},
        {R"({"kind":11,"token":1})", 11},
        {R"({"kind":12,"token":1})", std::nullopt},
        {R"({"kind":"Retry","token":1})", std::nullopt},
    };
    for (const auto& c : detection_cases) {
        const auto read = ffi::read_detection_request(c.text);
        ASSERT_EQ(read.has_value(), c.kind.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(read->index(), *c.kind) << c.text;
        }
    }
}

TEST(ConsentDetectionReading, KeepsTheObservedValues) {
    // The positions stand for scope, provider, identity, available, microphone, output and now_ms.
    // The identity is 2^64 - 1, which would lose digits if it passed through a floating-point
    // number.
    const auto read = ffi::read_detection_request(R"(["observe","v1:ab",3,18446744073709551615,false,null,true,42])");
    ASSERT_TRUE(read.has_value());
    const auto& observation = std::get<ffi::detection_request::Observe>(*read);
    // The reader keeps the scope as it is given, short as this one is. A scope of the wrong form
    // shows its effect only later, when the detection state makes no offer.
    EXPECT_EQ(observation.scope, "v1:ab");
    EXPECT_EQ(observation.provider, 3);
    EXPECT_EQ(observation.identity, UINT64_MAX);
    EXPECT_FALSE(observation.available);
    // Null stays apart from false: an unknown microphone is not the same as a silent one.
    EXPECT_EQ(observation.microphone_active, std::nullopt);
    EXPECT_EQ(observation.output_active, true);
    EXPECT_EQ(observation.now_ms, 42u);

    // The negative number is kept as read; it is the countdown that replaces it, as the next test
    // shows.
    const auto begin = ffi::read_consent_countdown_request(R"({"kind":"begin","seconds":-5})");
    ASSERT_TRUE(begin.has_value());
    EXPECT_EQ(std::get<ffi::consent_request::Begin>(*begin).seconds, -5);
}

// One request and the exact text expected back, so key order and spacing count too.
struct DocumentStep {
    std::string request;
    std::string answer;
};

// The steps run in order against one state that starts out fresh; moving or removing one can
// change the answers after it.
struct DocumentScenario {
    std::string_view name;
    std::vector<DocumentStep> steps;
};

TEST(ConsentCountdownDocuments, AnswerEachStepOfAnAttempt) {
    // Writes the answer's keys in the order the countdown gives them. `seconds` is the length of
    // the attempt and `remaining` is in milliseconds.
    const auto snapshot = [](int id, int seconds, std::string_view phase, std::uint64_t remaining) {
        return R"({"attemptId":)" + std::to_string(id) + R"(,"durationSeconds":)" + std::to_string(seconds) +
               R"(,"phase":")" + std::string(phase) + R"(","remainingMilliseconds":)" + std::to_string(remaining) + "}";
    };
    // Lengths of 0, 31 and -5 seconds become 5, while 30 is kept. Time runs only from "presented":
    // shown at 1000 with 5 seconds, the attempt ends at 6000, so 4000 are left at 2000 and it is
    // ready at 6000. A second begin answers null while an attempt is held, even a ready one.
    // Reading 999 after 1000 drops the attempt, and so does a start at 2^64 - 1, where adding 5000
    // would overflow; cancel then finds nothing and answers false.
    const std::vector<DocumentScenario> scenarios = {
        {"zero seconds",
         {{R"({"kind":"begin","seconds":0})",
           R"({"attemptId":1,"durationSeconds":5,"phase":"awaitingPresentation","remainingMilliseconds":5000})"}}},
        {"31 seconds", {{R"({"kind":"begin","seconds":31})", snapshot(1, 5, "awaitingPresentation", 5000)}}},
        {"negative seconds", {{R"({"kind":"begin","seconds":-5})", snapshot(1, 5, "awaitingPresentation", 5000)}}},
        {"30 seconds", {{R"({"kind":"begin","seconds":30})", snapshot(1, 30, "awaitingPresentation", 30000)}}},
        {"one attempt at a time",
         {{R"({"kind":"begin","seconds":5})", snapshot(1, 5, "awaitingPresentation", 5000)},
          {R"({"kind":"begin","seconds":5})", "null"},
          {R"({"kind":"cancel","attempt_id":2})", "false"},
          {R"({"kind":"cancel","attempt_id":1})", "true"},
          {R"({"kind":"begin","seconds":5})", snapshot(2, 5, "awaitingPresentation", 5000)}}},
        {"counting down to ready",
         {{R"({"kind":"begin","seconds":5})", snapshot(1, 5, "awaitingPresentation", 5000)},
          {R"({"kind":"snapshot","attempt_id":1,"now_ms":500})", snapshot(1, 5, "awaitingPresentation", 5000)},
          {R"({"kind":"presented","attempt_id":1,"now_ms":1000})", snapshot(1, 5, "countingDown", 5000)},
          {R"({"kind":"snapshot","attempt_id":1,"now_ms":2000})", snapshot(1, 5, "countingDown", 4000)},
          {R"({"kind":"snapshot","attempt_id":2,"now_ms":2000})", "null"},
          {R"({"kind":"snapshot","attempt_id":1,"now_ms":6000})", snapshot(1, 5, "ready", 0)},
          {R"({"kind":"snapshot","attempt_id":1,"now_ms":7000})", snapshot(1, 5, "ready", 0)},
          {R"({"kind":"begin","seconds":5})", "null"}}},
        {"confirming early",
         {{R"({"kind":"begin","seconds":5})", snapshot(1, 5, "awaitingPresentation", 5000)},
          {R"({"kind":"confirm","attempt_id":1,"now_ms":500})", "null"},
          {R"({"kind":"presented","attempt_id":1,"now_ms":1000})", snapshot(1, 5, "countingDown", 5000)},
          {R"(["confirm",1,1500])", snapshot(1, 5, "ready", 0)}}},
        {"a clock that went backwards drops the attempt",
         {{R"({"kind":"begin","seconds":5})", snapshot(1, 5, "awaitingPresentation", 5000)},
          {R"({"kind":"presented","attempt_id":1,"now_ms":1000})", snapshot(1, 5, "countingDown", 5000)},
          {R"({"kind":"snapshot","attempt_id":1,"now_ms":999})", "null"},
          {R"({"kind":"cancel","attempt_id":1})", "false"}}},
        {"presented again from the start",
         {{R"({"kind":"begin","seconds":10})", snapshot(1, 10, "awaitingPresentation", 10000)},
          {R"({"kind":"presented","attempt_id":1,"now_ms":1000})", snapshot(1, 10, "countingDown", 10000)},
          {R"({"kind":"reset_presentation","attempt_id":1})", snapshot(1, 10, "awaitingPresentation", 10000)},
          {R"({"kind":"reset_presentation","attempt_id":7})", "null"},
          {R"({"kind":3,"attempt_id":1,"now_ms":5000})", snapshot(1, 10, "awaitingPresentation", 10000)}}},
        {"a deadline past the clock's end",
         {{R"({"kind":"begin","seconds":5})", snapshot(1, 5, "awaitingPresentation", 5000)},
          {R"({"kind":"presented","attempt_id":1,"now_ms":18446744073709551615})", "null"},
          {R"({"kind":"cancel","attempt_id":1})", "false"}}},
    };
    for (const auto& scenario : scenarios) {
        // A new countdown for each scenario makes the attempt ids start at 1 again, which the
        // expected texts rely on.
        consent::ConsentCountdown countdown;
        for (const auto& step : scenario.steps) {
            const auto request = ffi::read_consent_countdown_request(step.request);
            // A step that cannot be read ends the test, since the request is dereferenced right
            // after.
            ASSERT_TRUE(request.has_value()) << scenario.name << ": " << step.request;
            EXPECT_EQ(ffi::answer_consent_countdown(countdown, *request), step.answer)
                << scenario.name << ": " << step.request;
        }
    }
}

// The form that leads to an offer: "v1:" and 64 lowercase letters. The same length in capitals is
// read but never offered in the scenarios below.
const std::string kScope = "v1:" + std::string(64, 'a');

// `provider` and `microphone` are pasted in unquoted, so "null" becomes a JSON null. Identity 7 is
// fixed, which makes the observations of a scenario concern the same meeting.
std::string observe_at(std::uint64_t now_ms, std::string_view scope = kScope, std::string_view provider = "1",
                       std::string_view microphone = "true") {
    // An empty scope leaves the key out altogether and does not send an empty string.
    const std::string scope_member = scope.empty() ? "" : R"("scope":")" + std::string(scope) + R"(",)";
    return R"({"kind":"observe",)" + scope_member + R"("provider":)" + std::string(provider) +
           R"(,"identity":7,"available":true,"microphone_active":)" + std::string(microphone) +
           R"(,"output_active":false,"now_ms":)" + std::to_string(now_ms) + "}";
}

// The default wall_ms is the moment at which the stored snooze was dismissed, so by default its
// whole span still lies ahead.
std::string restore(std::string_view document, std::uint64_t wall_ms = 1700000000000) {
    std::string quoted;
    // The document travels as a string inside the request, so its quotes and backslashes need
    // escaping. Control characters are not handled, and a document passed in must not contain
    // them.
    for (char c : document) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return R"({"kind":"restore_snoozes","document":")" + quoted + R"(","now_ms":6000,"wall_ms":)" +
           std::to_string(wall_ms) + "}";
}

// The end is always 1800000 ms, half an hour, after the dismissal: 1700000000000 gives
// 1700001800000.
std::string snooze_entry(int provider, std::uint64_t dismissed_at) {
    return R"({"dismissed_at_ms":)" + std::to_string(dismissed_at) + R"(,"provider":)" + std::to_string(provider) +
           R"(,"until_ms":)" + std::to_string(dismissed_at + 1800000) + "}";
}

TEST(MeetingDetectionDocuments, OffersSnoozesAndRestores) {
    const std::string offer = R"({"duration_ms":300000,"provider":1,"token":1})";
    const std::string stored =
        R"({"snoozes":[{"dismissed_at_ms":1700000000000,"provider":1,"until_ms":1700001800000}],"version":1})";
    const std::string empty_document = R"({"snoozes":[],"version":1})";
    // The usual way to an offer: activity seen at 0 is not enough, and at 5000 the threshold of
    // five seconds is reached.
    const std::vector<DocumentStep> offered = {{observe_at(0), "null"}, {observe_at(5000), offer}};

    std::string twelve_entries;
    // Eleven entries for providers 1 to 11, and the next line adds a twelfth. It goes back to
    // provider 1, because 12 is not a meeting provider.
    for (int provider = 1; provider <= 11; ++provider) twelve_entries += snooze_entry(provider, 1700000000000) + ",";
    twelve_entries += snooze_entry(1, 1700000000000);
    std::string padded = stored;
    // The spaces go in before the closing brace, where JSON allows them, so the document stays
    // valid and only its size of 4097 bytes is wrong.
    padded.insert(padded.size() - 1, std::string(4097 - stored.size(), ' '));
    std::string just_fits = stored;
    // At 4096 bytes the same document is accepted, which puts the limit exactly here.
    just_fits.insert(just_fits.size() - 1, std::string(4096 - stored.size(), ' '));

    struct RestoreCase {
        std::string document;
        std::string answer;
    };
    // A refused document answers "false"; the request around it is still read, since to the reader
    // the document is just a string. Refusals include another version, an extra key, the same
    // provider twice, provider 0, and an end that is 1800001 ms after the dismissal instead of
    // 1800000.
    const std::vector<RestoreCase> restores = {
        {stored, "true"},
        {just_fits, "true"},
        {R"([1,[[1,1700000000000,1700001800000]]])", "true"},
        {padded, "false"},
        {R"({"snoozes":[{"dismissed_at_ms":1700000000000,"provider":1,"until_ms":1700001800000}],"version":2})",
         "false"},
        {R"({"snoozes":[],"version":1,"extra":0})", "false"},
        {R"({"snoozes":[)" + twelve_entries + R"(],"version":1})", "false"},
        {R"({"snoozes":[)" + snooze_entry(2, 1700000000000) + "," + snooze_entry(2, 1700000000000) +
             R"(],"version":1})",
         "false"},
        {R"({"snoozes":[)" + snooze_entry(0, 1700000000000) + R"(],"version":1})", "false"},
        {R"({"snoozes":[{"dismissed_at_ms":1700000000000,"provider":1,"until_ms":1700001800001}],"version":1})",
         "false"},
        {"not json", "false"},
    };
    for (const auto& c : restores) {
        detection::DetectionState state;
        const auto request = ffi::read_detection_request(restore(c.document));
        ASSERT_TRUE(request.has_value()) << c.document;
        EXPECT_EQ(ffi::answer_meeting_detection(state, *request), c.answer) << c.document;
        const auto document = ffi::read_detection_request(R"({"kind":"snooze_document","now_ms":6000})");
        // An accepted document comes back in one normal spelling, whether it was padded or
        // positional. A refused one must leave the state without any snoozes, not with those read
        // before the fault.
        EXPECT_EQ(ffi::answer_meeting_detection(state, *document), c.answer == "true" ? stored : empty_document)
            << c.document;
    }

    // Snoozing at wall time 1700000000000 stores that moment and an end 1800000 ms later. Restored
    // at exactly that end, the snooze counts as over: the answer is "true" but the document comes
    // back empty. After a retry the offer returns under token 2, so token 1 no longer names it. A
    // dismissed offer instead leaves its identity needing quiet, and a retry is refused. The next
    // check after activity at 1000 is due at 6000, the start plus the 5000 threshold.
    std::vector<DocumentScenario> scenarios = {
        {"an offer after the activity threshold, then a snooze",
         {{observe_at(0), "null"},
          {observe_at(5000), offer},
          {observe_at(5500), offer},
          {R"({"kind":"presented","token":1,"now_ms":5000})", "true"},
          {R"({"kind":"current","token":1})", "true"},
          {R"({"kind":"can_disable","token":1})", "true"},
          {R"({"kind":"snooze","token":1,"now_ms":6000,"wall_ms":1700000000000})", "true"},
          {R"({"kind":"snooze_document","now_ms":6000})", stored},
          {R"({"kind":"current","token":1})", "false"},
          {observe_at(7000), "null"}}},
        {"no offer without a valid scope",
         {{observe_at(0, ""), "null"},
          {observe_at(5000, ""), "null"},
          {observe_at(0, "v1:" + std::string(64, 'A')), "null"},
          {observe_at(5000, "v1:" + std::string(64, 'A')), "null"}}},
        {"no offer without a meeting provider",
         {{observe_at(0, kScope, "0"), "null"},
          {observe_at(5000, kScope, "0"), "null"},
          {observe_at(6000, kScope, "12"), "null"},
          {observe_at(7000, kScope, "null"), "null"}}},
        {"no offer while the microphone is unknown",
         {{observe_at(0, kScope, "1", "null"), "null"}, {observe_at(5000, kScope, "1", "null"), "null"}}},
        {"an unsnoozed document",
         {{R"({"kind":"snooze_document","now_ms":0})", empty_document},
          {R"({"kind":"interrupt_quiet"})", "true"},
          {R"({"kind":"next_check","ignored":[1]})", "null"},
          {R"({"kind":"needs_quiet","identity":7})", "false"}}},
        {"a document whose snoozes have all ended",
         {{restore(stored, 1700001800000), "true"}, {R"({"kind":"snooze_document","now_ms":6000})", empty_document}}},
        {"a restored snooze holds back the offer",
         {{restore(stored), "true"}, {observe_at(0), "null"}, {observe_at(5000), "null"}}},
        {"a dismissed offer needs a quiet period",
         {offered[0],
          offered[1],
          {R"({"kind":"presented","token":1,"now_ms":5000})", "true"},
          {R"({"kind":"dismiss","token":1})", "true"},
          {R"({"kind":"dismiss","token":1})", "false"},
          {R"({"kind":"needs_quiet","identity":7})", "true"},
          {R"({"kind":"can_disable","token":1})", "true"},
          {R"({"kind":"retry","token":1})", "false"}}},
        {"a retried offer is offered again",
         {offered[0],
          offered[1],
          {R"({"kind":"presented","token":2,"now_ms":5000})", "false"},
          {R"({"kind":"presented","token":1,"now_ms":5000})", "true"},
          {R"({"kind":"retry","token":1})", "true"},
          {observe_at(6000), R"({"duration_ms":300000,"provider":1,"token":2})"}}},
        {"the next check is when the threshold runs out", {{observe_at(1000), "null"}, {R"({"kind":5})", "6000"}}},
    };
    for (const auto& scenario : scenarios) {
        // Tokens and snoozes live in this object, so a scenario begins with token 1 and nothing
        // snoozed.
        detection::DetectionState state;
        for (const auto& step : scenario.steps) {
            const auto request = ffi::read_detection_request(step.request);
            ASSERT_TRUE(request.has_value()) << scenario.name << ": " << step.request;
            EXPECT_EQ(ffi::answer_meeting_detection(state, *request), step.answer)
                << scenario.name << ": " << step.request;
        }
    }
}

}  // namespace
