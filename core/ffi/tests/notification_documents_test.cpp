/*
 * Reads JSON request texts and compares the outcome with structs built by hand, then drives a
 * NotificationArbiter through whole conversations and compares the written answers as text. The
 * first part fixes which spellings of a request are read and which are refused. The second joins
 * reader, arbiter and writer: a step's text is read, applied to its scenario's arbiter and the
 * answer written, and later steps depend on the state earlier ones left. Text builders keep the
 * expected answers in one exact form, so a change in member order or in how an absent time is
 * written fails too.
 */
#include "notification_documents.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace n = norvalis::domain::notifications;
using norvalis::ffi::read_notification_request;
using norvalis::ffi::write_notification_response;

// One overload for each kind of request, giving its fields as a tuple of references so that two
// requests of a kind compare with ==. The tuple refers into the request and must not outlive it. A
// field left out of its tie is silently not compared, so a new field has to be added here as well.
auto request_fields(const n::ObserveRequest& r) { return std::tie(r.evidence, r.now_ms); }
auto request_fields(const n::ShownRequest& r) { return std::tie(r.id); }
auto request_fields(const n::DismissRequest& r) { return std::tie(r.id, r.now_ms); }
auto request_fields(const n::BeginActionRequest& r) { return std::tie(r.id); }
auto request_fields(const n::BeginSwitchRequest& r) { return std::tie(r.id, r.session_id); }
// The outcome is compared as the enum value, so {"failed":{}} in the text matches
// SwitchOutcome::Failed whichever spelling was read.
auto request_fields(const n::SwitchStoppedRequest& r) { return std::tie(r.id, r.session_id, r.outcome, r.now_ms); }
auto request_fields(const n::FinishActionRequest& r) { return std::tie(r.id, r.completed, r.now_ms); }
auto request_fields(const n::HiddenRequest& r) { return std::tie(r.id, r.now_ms); }
auto request_fields(const n::FailedRequest& r) { return std::tie(r.id, r.now_ms); }

// Two requests are the same when they are of the same kind and their fields are equal. The
// arguments can come in either order.
bool same_notification_request(const n::NotificationRequest& a, const n::NotificationRequest& b) {
    // This has to come first: std::get<T>(b) below throws when b holds another kind than a.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& left) {
            using T = std::decay_t<decltype(left)>;
            // T is the kind held by a, and b is known to hold it too. A kind added to the variant
            // without a request_fields overload stops this from compiling.
            return request_fields(left) == request_fields(std::get<T>(b));
        },
        a);
}

// The expected request for the texts built in the first test: no scope, one candidate, can_present
// true, action_in_progress false and now_ms 5. These values must stay in step with observe_prefix.
// The default recording stands for idle, which is also what a text without a recording member
// reads as.
n::NotificationRequest observe_one(n::NotificationCandidate candidate, n::NotificationRecording recording = {}) {
    return n::ObserveRequest{{std::nullopt, std::move(recording), {std::move(candidate)}, true, false}, 5};
}

struct ReadCase {
    // Printed when the case fails, together with the text if reading succeeds or fails against
    // expectation.
    std::string_view name;
    std::string text;
    std::optional<n::NotificationRequest> expected;  // none: the read fails
};

// The cases cover the two layouts a request may have, an object with named members and an array
// with values in a fixed order, and mix them, since an array may stand for a candidate or a
// recording inside an object.
TEST(NotificationRequestReading, ReadsEveryFormAndRefusesEveryFault) {
    constexpr auto kMaxU64 = UINT64_MAX;
    // The fields are key, kind, expiry, event end and start, the same order the positional form
    // uses: ["c","calendar",10,40,-3] ends at 40 and starts at -3.
    const n::NotificationCandidate calendar{"c", n::CandidateKind::Calendar, 10, std::nullopt, std::nullopt};
    // Leaves both the request object and its evidence object open, so the helpers below must close
    // them. The flags stand before the candidates here, unlike in the positional form, because
    // named members may come in any order.
    const std::string observe_prefix =
        R"({"kind":"observe","now_ms":5,"evidence":{"can_present":true,"action_in_progress":false,)";
    // Takes one candidate as JSON text, in either layout, and leaves out the recording. The
    // closing characters end the candidate array, the evidence and the request, in that order.
    const auto with_candidate = [&](std::string candidate) {
        return observe_prefix + R"("candidates":[)" + candidate + "]}}";
    };
    // Takes the recording as JSON text and adds a fixed valid candidate, equal to calendar above,
    // so that a refusal can only come from the recording.
    const auto with_recording = [&](std::string recording) {
        return observe_prefix + R"("recording":)" + recording +
               R"(,"candidates":[{"key":"c","kind":"calendar","expires_at_ms":10}]}})";
    };
    // Differs from calendar in its kind alone, for the cases that spell the kind as an object with
    // one member.
    n::NotificationCandidate next = calendar;
    next.kind = n::CandidateKind::NextMeeting;
    // Has both optional times. The values differ, so swapping them while reading would show, and
    // the negative start checks that times are signed.
    n::NotificationCandidate timed = calendar;
    timed.event_end_ms = 40;
    timed.starts_at_ms = -3;
    // The fields are status, session, start time and occurrence key. Without the last, this is
    // what the object form gives when occurrence_key is absent.
    const n::NotificationRecording recording{n::NotificationRecording::Status::Recording, "s1", 7, std::nullopt};
    n::NotificationRecording recording_of_occurrence = recording;
    recording_of_occurrence.occurrence_key = "occ";

    // Absent values follow different rules in the two layouts. An object may leave out any
    // optional member, but in an array only a candidate's start may be missing:
    // ["c","calendar",10,null] is read, while ["c","calendar",10] is refused for lacking its event
    // end, and ["recording","s1",7] for lacking its occurrence key. Integers must be written as
    // plain integers, so 1.0 and 1e3 are refused although their values are whole. A position may
    // replace the word for the request kind and the recording status, but not for a candidate's
    // kind or a switch outcome. Unknown members are refused, except beside an idle status.
    const std::vector<ReadCase> cases = {
        // The tag, by name or by position, anywhere in the object.
        {"shown", R"({"kind":"shown","id":7})", n::ShownRequest{7}},
        {"tag by position", R"({"kind":1,"id":7})", n::ShownRequest{7}},
        {"tag last", R"({"id":7,"kind":"shown"})", n::ShownRequest{7}},
        {"tag in other case", R"({"kind":"Shown","id":7})", std::nullopt},
        {"tag past the last kind", R"({"kind":9,"id":7})", std::nullopt},
        {"negative tag", R"({"kind":-1,"id":7})", std::nullopt},
        {"fractional tag", R"({"kind":1.0,"id":7})", std::nullopt},
        {"tag as a boolean", R"({"kind":true,"id":7})", std::nullopt},
        {"two tags", R"({"kind":"shown","id":7,"kind":"shown"})", std::nullopt},
        {"no tag", R"({"id":7})", std::nullopt},
        {"field of another kind", R"({"kind":"shown","id":7,"now_ms":1})", std::nullopt},
        {"field twice", R"({"kind":"shown","id":7,"id":7})", std::nullopt},
        {"not an object", R"("shown")", std::nullopt},
        {"null", "null", std::nullopt},
        {"trailing text", R"({"kind":"shown","id":7} x)", std::nullopt},
        // Integer ranges and forms.
        {"dismiss", R"({"kind":"dismiss","id":3,"now_ms":-1})", n::DismissRequest{3, -1}},
        {"dismiss without its time", R"({"kind":"dismiss","id":3})", std::nullopt},
        {"largest id", R"({"kind":"shown","id":18446744073709551615})", n::ShownRequest{kMaxU64}},
        {"id past 64 bits", R"({"kind":"shown","id":18446744073709551616})", std::nullopt},
        {"negative id", R"({"kind":"shown","id":-1})", std::nullopt},
        {"fractional id", R"({"kind":"shown","id":1.0})", std::nullopt},
        {"id with exponent", R"({"kind":"shown","id":1e3})", std::nullopt},
        {"id null", R"({"kind":"shown","id":null})", std::nullopt},
        {"smallest time", R"({"kind":"hidden","id":1,"now_ms":-9223372036854775808})", n::HiddenRequest{1, INT64_MIN}},
        {"time past 64 bits", R"({"kind":"hidden","id":1,"now_ms":9223372036854775808})", std::nullopt},
        // The positional form.
        {"positional dismiss", R"(["dismiss",3,-5])", n::DismissRequest{3, -5}},
        {"positional by position", R"([2,3,-5])", n::DismissRequest{3, -5}},
        {"positional element short", R"(["dismiss",3])", std::nullopt},
        {"positional element extra", R"(["dismiss",3,-5,1])", std::nullopt},
        {"empty array", "[]", std::nullopt},
        {"positional observe", R"(["observe",[null,["idle"],[["c","calendar",10,null]],true,false],5])",
         observe_one(calendar)},
        {"positional candidate leaves off its start", with_candidate(R"(["c","calendar",10,null])"),
         observe_one(calendar)},
        {"recording as a bare word", R"(["observe",[null,"idle",[],true,false],5])", std::nullopt},
        {"positional candidate without its end", with_candidate(R"(["c","calendar",10])"), std::nullopt},
        {"positional candidate with every time", with_candidate(R"(["c","calendar",10,40,-3])"), observe_one(timed)},
        {"positional evidence without scope", R"(["observe",[{"status":"idle"},[],true,false],5])", std::nullopt},
        // Words: the string, or an object of one member holding null or {}.
        {"candidate without times", with_candidate(R"({"key":"c","kind":"calendar","expires_at_ms":10})"),
         observe_one(calendar)},
        {"candidate times null",
         with_candidate(R"({"key":"c","kind":"calendar","expires_at_ms":10,"event_end_ms":null,"starts_at_ms":null})"),
         observe_one(calendar)},
        {"kind in other case", with_candidate(R"({"key":"c","kind":"Calendar","expires_at_ms":10})"), std::nullopt},
        {"kind as an object with null",
         with_candidate(R"({"key":"c","kind":{"next_meeting":null},"expires_at_ms":10})"), observe_one(next)},
        {"kind as an object with {}", with_candidate(R"({"key":"c","kind":{"next_meeting":{}},"expires_at_ms":10})"),
         observe_one(next)},
        {"kind as an object with 1", with_candidate(R"({"key":"c","kind":{"next_meeting":1},"expires_at_ms":10})"),
         std::nullopt},
        {"kind as an object with a member",
         with_candidate(R"({"key":"c","kind":{"next_meeting":{"a":1}},"expires_at_ms":10})"), std::nullopt},
        {"kind as an object of two words",
         with_candidate(R"({"key":"c","kind":{"calendar":null,"next_meeting":null},"expires_at_ms":10})"),
         std::nullopt},
        {"kind as an empty object", with_candidate(R"({"key":"c","kind":{},"expires_at_ms":10})"), std::nullopt},
        {"kind as a number", with_candidate(R"({"key":"c","kind":0,"expires_at_ms":10})"), std::nullopt},
        {"candidate key null", with_candidate(R"({"key":null,"kind":"calendar","expires_at_ms":10})"), std::nullopt},
        {"candidate with an unknown member",
         with_candidate(R"({"key":"c","kind":"calendar","expires_at_ms":10,"x":1})"), std::nullopt},
        {"outcome as an object",
         R"({"kind":"switch_stopped","id":1,"session_id":"s","outcome":{"failed":{}},"now_ms":2})",
         n::SwitchStoppedRequest{1, "s", n::SwitchOutcome::Failed, 2}},
        {"outcome unknown", R"({"kind":"switch_stopped","id":1,"session_id":"s","outcome":"done","now_ms":2})",
         std::nullopt},
        {"outcome by position", R"({"kind":"switch_stopped","id":1,"session_id":"s","outcome":1,"now_ms":2})",
         std::nullopt},
        // The recording state.
        {"evidence without recording", with_candidate(R"({"key":"c","kind":"calendar","expires_at_ms":10})"),
         observe_one(calendar)},
        {"recording null", with_recording("null"), std::nullopt},
        {"idle ignores other members", with_recording(R"({"status":"idle","session_id":"s","x":[1,{}]})"),
         observe_one(calendar)},
        {"busy by position", with_recording(R"({"status":2})"),
         observe_one(calendar, {n::NotificationRecording::Status::Busy, "", 0, std::nullopt})},
        {"recording without occurrence",
         with_recording(R"({"status":"recording","session_id":"s1","started_at_ms":7})"),
         observe_one(calendar, recording)},
        {"recording with occurrence",
         with_recording(R"({"started_at_ms":7,"occurrence_key":"occ","session_id":"s1","status":"recording"})"),
         observe_one(calendar, recording_of_occurrence)},
        {"recording positional", with_recording(R"(["recording","s1",7,"occ"])"),
         observe_one(calendar, recording_of_occurrence)},
        {"recording positional without occurrence", with_recording(R"(["recording","s1",7])"), std::nullopt},
        {"recording with another member",
         with_recording(R"({"status":"recording","session_id":"s1","started_at_ms":7,"scope":"x"})"), std::nullopt},
        {"idle positional with an element", with_recording(R"(["idle","s1"])"), std::nullopt},
        {"status unknown", with_recording(R"({"status":"paused"})"), std::nullopt},
        {"evidence with scope",
         R"({"kind":0,"now_ms":5,"evidence":{"scope":"v1:x","candidates":[],"can_present":false,"action_in_progress":true}})",
         n::ObserveRequest{{"v1:x", {}, {}, false, true}, 5}},
        {"evidence missing a flag", R"({"kind":0,"now_ms":5,"evidence":{"candidates":[],"can_present":false}})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto read = read_notification_request(c.text);
        // Stops the whole test on a mismatch, because the comparison below dereferences both
        // optionals. Cases after the failing one are then not run.
        ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name << ": " << c.text;
        // The assertion made both optionals agree, so a value in read means there is one in
        // expected too. A case that expects a refusal is finished at this point.
        if (read) {
            EXPECT_TRUE(same_notification_request(*read, *c.expected)) << c.name;
        }
    }
}

// Reading does not filter candidates by their key. That is left to the arbiter: the scenario with
// unusable keys in the last test sends the same three kinds of key and gets no prompt.
TEST(NotificationRequestReading, KeepsCandidatesItWillNeverPresent) {
    // Built at run time and spliced into the request, as it is 513 characters long. The same
    // length is used for the arbiter's unusable key below.
    const std::string long_key(513, 'k');
    const auto read = read_notification_request(
        R"({"kind":"observe","now_ms":0,"evidence":{"candidates":[{"key":"","kind":"activity","expires_at_ms":1},{"key":")" +
        long_key +
        R"(","kind":"activity","expires_at_ms":1},{"key":"a\nb","kind":"activity","expires_at_ms":1}],"can_present":true,"action_in_progress":false}})");
    // Needed before std::get, which works on the value inside the optional.
    ASSERT_TRUE(read.has_value());
    const auto& candidates = std::get<n::ObserveRequest>(*read).evidence.candidates;
    // An assertion, since the indexing below would run past the end of a shorter list. It also
    // shows that the first candidate, with the empty key, was kept.
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[1].key, long_key);
    // The request is a raw string, so it holds a backslash and an n, which JSON reads as one
    // newline. The literal here is an ordinary one and holds that newline itself.
    EXPECT_EQ(candidates[2].key, "a\nb");
}

// One arbiter driven through the documents: each request text is read,
// applied and its answer written.
struct ArbiterStep {
    // Must be readable even where the arbiter is to refuse it: a refusal is an answer with
    // accepted false, not a failed read.
    std::string request;
    // The complete text, compared character by character, including member order and the nulls.
    std::string answer;
};

struct ArbiterScenario {
    std::string_view name;
    // Run in order against one arbiter, so prompt ids, the current phase and the suppressed keys
    // carry over from step to step.
    std::vector<ArbiterStep> steps;
};

// Candidates are JSON objects joined by commas, without the brackets; an empty string gives an
// empty list. The recording is inserted as it stands and must be valid JSON. No scope is sent, and
// action_in_progress is false throughout.
std::string observe_text(std::string_view candidates, std::int64_t now_ms,
                         std::string_view recording = R"({"status":"idle"})", bool can_present = true) {
    return R"({"kind":"observe","now_ms":)" + std::to_string(now_ms) + R"(,"evidence":{"recording":)" +
           std::string(recording) + R"(,"candidates":[)" + std::string(candidates) + R"(],"can_present":)" +
           (can_present ? "true" : "false") + R"(,"action_in_progress":false}})";
}

// The key goes between quotes without escaping, so the caller passes it already escaped: the C++
// literal "a\\nb" puts a\nb in the text, which reads as a key with a newline. Times are whole
// members, such as "event_end_ms":50000.
std::string candidate_text(std::string_view key, std::string_view kind, std::int64_t expires,
                           std::string_view times = "") {
    std::string out = R"({"key":")" + std::string(key) + R"(","kind":")" + std::string(kind) + R"(","expires_at_ms":)" +
                      std::to_string(expires);
    // With no times given, both members are left out of the request, and the answer then shows
    // them as null.
    if (!times.empty()) out += "," + std::string(times);
    return out + "}";
}

// Current is JSON text, either a prompt_text or the word null. The suppressed keys carry their own
// quotes and commas, in the order they are expected.
std::string answer_text(bool accepted, std::string_view current, std::string_view suppressed = "") {
    return std::string(R"({"accepted":)") + (accepted ? "true" : "false") + R"(,"current":)" + std::string(current) +
           R"(,"suppressed_keys":[)" + std::string(suppressed) + "]}";
}

// Spells out a prompt as the writer does. The end and start are text rather than numbers so that
// null can be given, because the writer keeps both members even when a time is absent. As in
// candidate_text, the key must already be escaped.
std::string prompt_text(std::uint64_t id, std::string_view key, std::string_view kind, std::int64_t expires,
                        std::string_view phase, std::string_view end = "null", std::string_view start = "null") {
    return R"({"id":)" + std::to_string(id) + R"(,"candidate":{"key":")" + std::string(key) + R"(","kind":")" +
           std::string(kind) + R"(","expires_at_ms":)" + std::to_string(expires) + R"(,"event_end_ms":)" +
           std::string(end) + R"(,"starts_at_ms":)" + std::string(start) + R"(},"phase":")" + std::string(phase) +
           R"("})";
}

TEST(NotificationDocuments, AnswersTheArbiterStateAfterEachRequest) {
    // The calendar candidate is listed first, so the urgent one must win by its kind and not by
    // its place in the list.
    const std::string urgent_and_calendar =
        candidate_text("cal:a", "calendar", 100000) + "," + candidate_text("urg", "urgent_activity", 100000);
    // The larger key comes first, so picking cal:a shows that keys are compared rather than list
    // order kept.
    const std::string two_calendars =
        candidate_text("cal:b", "calendar", 100000) + "," + candidate_text("cal:a", "calendar", 100000);
    // The first 32 candidates have empty keys and can never be presented themselves. A null answer
    // therefore shows that the urgent 33rd was cut off by its position, not outranked, and that
    // unusable candidates count towards the 32.
    std::string thirty_three;
    for (int i = 0; i < 32; ++i) thirty_three += candidate_text("", "activity", 100000) + ",";
    thirty_three += candidate_text("late", "urgent_activity", 100000);
    const std::string long_key(513, 'k');
    // An empty key, one of 513 characters and one with a newline, together in one observation: a
    // null answer means that none of the three was presentable.
    const std::string unusable_keys = candidate_text("", "activity", 100000) + "," +
                                      candidate_text(long_key, "activity", 100000) + "," +
                                      candidate_text("a\\nb", "activity", 100000);
    // The session id is the one begin_switch has to name; the scenario with a failed switch first
    // tries another and is refused. The occurrence key marks the meeting already being recorded,
    // which is not offered again.
    const std::string recording =
        R"({"status":"recording","session_id":"s1","started_at_ms":1000,"occurrence_key":"cal:now"})";
    // The event ends at 50000 but the candidate expires at 100000, so the two times can be told
    // apart in the answer.
    const std::string calendar_with_end = candidate_text("cal:a", "calendar", 100000, R"("event_end_ms":50000)");
    // Observed at 30, after cal:a was dismissed and well before its end at 50000. The detected
    // meeting is then held back although its own key is not among the suppressed ones.
    const std::string meeting_and_calendar =
        calendar_with_end + "," + candidate_text("detected-meeting:1", "detected_meeting", 100000);

    // A prompt goes from showing to presented on shown, to acting on begin_action, and to hiding
    // on dismiss or a completed finish_action. Its key is suppressed as soon as hiding begins, but
    // the next prompt waits for hidden: in the first scenario urg is dismissed at 10, and hidden
    // at 20 brings up cal:a as id 2 without a new observation. A failed prompt clears at once,
    // with no hidden step. Accepted false does not always mean that nothing changed: a failed
    // switch answers false and still moves the prompt from acting back to presented.
    const std::vector<ArbiterScenario> scenarios = {
        {"an urgent prompt outranks a calendar one",
         {{observe_text(urgent_and_calendar, 0),
           R"({"accepted":true,"current":{"id":1,"candidate":{"key":"urg","kind":"urgent_activity","expires_at_ms":100000,"event_end_ms":null,"starts_at_ms":null},"phase":"showing"},"suppressed_keys":[]})"},
          {R"({"kind":"shown","id":2})",
           answer_text(false, prompt_text(1, "urg", "urgent_activity", 100000, "showing"))},
          {R"({"kind":"shown","id":1})",
           answer_text(true, prompt_text(1, "urg", "urgent_activity", 100000, "presented"))},
          {R"(["dismiss",1,10])",
           answer_text(true, prompt_text(1, "urg", "urgent_activity", 100000, "hiding"), R"("urg")")},
          {R"({"kind":"hidden","id":1,"now_ms":20})",
           answer_text(true, prompt_text(2, "cal:a", "calendar", 100000, "showing"), R"("urg")")}}},
        {"an observation without candidates",
         {{observe_text("", 0), R"({"accepted":true,"current":null,"suppressed_keys":[]})"}}},
        {"of two calendar prompts the smaller key",
         {{observe_text(two_calendars, 0), answer_text(true, prompt_text(1, "cal:a", "calendar", 100000, "showing"))}}},
        {"a prompt cannot be presented",
         {{observe_text(urgent_and_calendar, 0, R"({"status":"idle"})", false), answer_text(true, "null")}}},
        {"the 33rd candidate is never presented", {{observe_text(thirty_three, 0), answer_text(true, "null")}}},
        {"unusable keys are never presented", {{observe_text(unusable_keys, 0), answer_text(true, "null")}}},
        {"a failed switch returns the prompt to presented",
         {{observe_text(candidate_text("next", "next_meeting", 100000), 1000, recording),
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "showing"))},
          {R"({"kind":"shown","id":1})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "presented"))},
          {R"({"kind":"begin_action","id":1})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "acting"))},
          {R"({"kind":"begin_switch","id":1,"session_id":"other"})",
           answer_text(false, prompt_text(1, "next", "next_meeting", 100000, "acting"))},
          {R"({"kind":"begin_switch","id":1,"session_id":"s1"})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "acting"))},
          {R"({"kind":"switch_stopped","id":1,"session_id":"s1","outcome":"failed","now_ms":2000})",
           answer_text(false, prompt_text(1, "next", "next_meeting", 100000, "presented"))}}},
        {"a completed switch suppresses its prompt",
         {{observe_text(candidate_text("next", "next_meeting", 100000), 1000, recording),
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "showing"))},
          {R"({"kind":"shown","id":1})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "presented"))},
          {R"({"kind":"begin_action","id":1})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "acting"))},
          {R"({"kind":"begin_switch","id":1,"session_id":"s1"})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "acting"))},
          {R"({"kind":"switch_stopped","id":1,"session_id":"s1","outcome":{"finalized":null},"now_ms":2000})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "acting"))},
          {R"({"kind":"finish_action","id":1,"completed":true,"now_ms":2000})",
           answer_text(true, prompt_text(1, "next", "next_meeting", 100000, "hiding"), R"("next")")}}},
        {"a dismissed calendar prompt holds back detected meetings",
         {{observe_text(calendar_with_end, 0),
           answer_text(true, prompt_text(1, "cal:a", "calendar", 100000, "showing", "50000"))},
          {R"({"kind":"shown","id":1})",
           answer_text(true, prompt_text(1, "cal:a", "calendar", 100000, "presented", "50000"))},
          {R"({"kind":"dismiss","id":1,"now_ms":10})",
           answer_text(true, prompt_text(1, "cal:a", "calendar", 100000, "hiding", "50000"), R"("cal:a")")},
          {R"({"kind":"hidden","id":1,"now_ms":20})", answer_text(true, "null", R"("cal:a")")},
          {observe_text(meeting_and_calendar, 30), answer_text(true, "null", R"("cal:a")")}}},
        {"while recording, the recorded occurrence is never presented",
         {{observe_text(candidate_text("cal:now", "calendar", 100000, R"("event_end_ms":90000,"starts_at_ms":2000)"),
                        1500, recording),
           answer_text(true, "null")}}},
        {"while recording, a later calendar meeting is offered as the next one",
         {{observe_text(candidate_text("cal:later", "calendar", 100000, R"("event_end_ms":90000,"starts_at_ms":2000)"),
                        1500, recording),
           answer_text(true, prompt_text(1, "cal:later", "next_meeting", 100000, "showing", "90000", "2000"))}}},
        {"a failed prompt is suppressed until it expires",
         {{observe_text(candidate_text("act", "activity", 100000), 0),
           answer_text(true, prompt_text(1, "act", "activity", 100000, "showing"))},
          {R"({"kind":"failed","id":1,"now_ms":5})", answer_text(true, "null", R"("act")")}}},
        {"calendar-time suppressions are listed before the others",
         {{observe_text(candidate_text("cal:z", "calendar", 100000) + "," + candidate_text("act", "activity", 100000),
                        0),
           answer_text(true, prompt_text(1, "cal:z", "calendar", 100000, "showing"))},
          {R"({"kind":"shown","id":1})", answer_text(true, prompt_text(1, "cal:z", "calendar", 100000, "presented"))},
          {R"({"kind":"dismiss","id":1,"now_ms":10})",
           answer_text(true, prompt_text(1, "cal:z", "calendar", 100000, "hiding"), R"("cal:z")")},
          {R"({"kind":"hidden","id":1,"now_ms":20})",
           answer_text(true, prompt_text(2, "act", "activity", 100000, "showing"), R"("cal:z")")},
          {R"({"kind":"failed","id":2,"now_ms":30})", answer_text(true, "null", R"("cal:z","act")")}}},
        {"keys are written as JSON strings",
         {{observe_text(candidate_text(R"(q\"k\\)", "activity", 100000), 0),
           answer_text(true, prompt_text(1, R"(q\"k\\)", "activity", 100000, "showing"))}}},
    };
    for (const auto& scenario : scenarios) {
        // A new arbiter for each scenario, which is why the first prompt has id 1 in all of them
        // and no suppression leaks from one to the next.
        n::NotificationArbiter arbiter;
        for (const auto& step : scenario.steps) {
            // Not const, because the request is moved into apply_request below.
            auto request = read_notification_request(step.request);
            // Ends the test if a step's text cannot be read, since there would be nothing to apply
            // and the later steps would start from the wrong state.
            ASSERT_TRUE(request.has_value()) << scenario.name << ": " << step.request;
            // A wrong answer is reported but the scenario goes on, so one early difference can
            // make later steps fail as well. The first failure reported for a scenario is the one
            // to look at.
            EXPECT_EQ(write_notification_response(n::apply_request(arbiter, std::move(*request))), step.answer)
                << scenario.name << ": " << step.request;
        }
    }
}

}  // namespace
