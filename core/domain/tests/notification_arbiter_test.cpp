/*
 * Drives a NotificationArbiter through observations and handler calls and checks the prompt it
 * holds, that prompt's phase and the list of suppressed keys. observe() brings the candidates, the
 * recording and the scope. A chosen prompt starts in Showing, shown() makes it Presented, and from
 * there it is dismissed or acted on until it reaches Hiding, where hidden() removes it and lets
 * the next one be chosen. Time enters only as a millisecond argument, so the tests probe a
 * deadline by calling just before it and exactly at it. The helpers below build evidence with
 * permissive defaults, so that a test spells out just what it varies.
 */
#include "norvalis/domain/notification_arbiter.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace notifications = norvalis::domain::notifications;
using notifications::CandidateKind;
using notifications::NotificationArbiter;
using notifications::NotificationCandidate;
using notifications::NotificationEvidence;
using notifications::NotificationRecording;
using notifications::PromptPhase;

namespace {

// Used to check that adding an hour to a start time near the top of the range stops at the maximum
// instead of overflowing.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
// The scope evidence() gives to its observations. Suppressions belong to a scope, so a test that
// wants a change has to overwrite the field in the evidence it built.
const std::string kArbiterScope = "v1:" + std::string(64, 'a');
constexpr std::int64_t kFar = 100'000'000;  // an expiry nothing in these tests reaches

// Mind the argument order: the event's end comes before its start, both after the expiry. The two
// have the same type, so swapping them compiles and quietly tests something else.
NotificationCandidate candidate(std::string key, CandidateKind kind, std::int64_t expires_at = kFar,
                                std::optional<std::int64_t> event_end = std::nullopt,
                                std::optional<std::int64_t> starts_at = std::nullopt) {
    return {std::move(key), kind, expires_at, event_end, starts_at};
}

// The defaults describe the case in which a prompt may appear: nothing recording, presenting
// allowed and no action in progress. The two flags have the same type but opposite meaning: false
// for the first or true for the second prevents a choice.
NotificationEvidence evidence(std::vector<NotificationCandidate> candidates, NotificationRecording recording = {},
                              bool can_present = true, bool action_in_progress = false) {
    return {kArbiterScope, std::move(recording), std::move(candidates), can_present, action_in_progress};
}

// started_at is what the start of a calendar event is compared with, and occurrence_key names the
// event already being recorded. Without a key no event is excluded by name.
NotificationRecording recording(std::string session_id, std::int64_t started_at,
                                std::optional<std::string> occurrence_key) {
    return {NotificationRecording::Status::Recording, std::move(session_id), started_at, std::move(occurrence_key)};
}

// Neither idle nor recording: there is no session, and the 0 is just a filler for the start time.
NotificationRecording busy() { return {NotificationRecording::Status::Busy, {}, 0, std::nullopt}; }

// The placeholder turns a missing prompt into a readable mismatch instead of a dereference of
// nothing.
std::string current_key(const NotificationArbiter& arbiter) {
    return arbiter.current() ? arbiter.current()->candidate.key : std::string("<none>");
}

// No prompt maps to nullopt, so one EXPECT_EQ can check for a certain phase or for the prompt
// being gone.
std::optional<PromptPhase> phase(const NotificationArbiter& arbiter) {
    if (!arbiter.current()) return std::nullopt;
    return arbiter.current()->phase;
}

// Lists keys without their deadlines. response() takes no time, so a suppression that has run out
// is seen to be gone after a call that carries a later time, usually observe(). A key held for two
// reasons is listed twice.
std::vector<std::string> suppressed(const NotificationArbiter& arbiter) {
    return arbiter.response(true).suppressed_keys;
}

// An arbiter whose current prompt is `shown` in the phase asked for.
NotificationArbiter arbiter_in(PromptPhase wanted, const NotificationCandidate& shown, std::int64_t now = 1'000) {
    NotificationArbiter arbiter;
    // `shown` is the sole candidate and nothing is being recorded, so it is chosen as long as its
    // key is valid and it expires after `now`. If it were not chosen, the next line would have no
    // prompt to read the id from.
    arbiter.observe(evidence({shown}), now);
    const std::uint64_t id = arbiter.current()->id;
    // Acting and Hiding are both reached through Presented, so shown() comes first for either of
    // them.
    if (wanted != PromptPhase::Showing) {
        EXPECT_TRUE(arbiter.shown(id));
    }
    if (wanted == PromptPhase::Acting) {
        EXPECT_TRUE(arbiter.begin_action(id));
    }
    // Hiding is reached by a dismissal, which also suppresses the key. Tests that start from
    // Hiding therefore begin with one suppression unless the event had already ended.
    if (wanted == PromptPhase::Hiding) {
        EXPECT_TRUE(arbiter.dismiss(id, now));
    }
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void.
    EXPECT_EQ(phase(arbiter), wanted);
    return arbiter;
}

}  // namespace

// Three ranks are exercised: detected meetings and urgent activities, then calendar events and
// next meetings, then plain activities. Keys decide within a rank, and the position in the list
// decides between equal keys.
TEST(NotificationArbiter, ChoosesByRankThenKeyThenListOrder) {
    struct Case {
        const char* name;
        std::vector<NotificationCandidate> candidates;
        std::string chosen;
        // Tells apart two candidates that share a key: in the tie case both are "t", and only the
        // expiry of 5'000 shows that the first one won.
        std::int64_t chosen_expiry = kFar;
    };
    // Keys k100 to k131 fill the first 32 places with the lowest rank, and a0 to a7 follow with
    // the highest. Any of the last eight would win on rank, so "k100" proves that the list is cut
    // before it is ranked.
    std::vector<NotificationCandidate> forty;
    for (int i = 0; i < 32; ++i) forty.push_back(candidate("k" + std::to_string(100 + i), CandidateKind::Activity));
    for (int i = 0; i < 8; ++i) forty.push_back(candidate("a" + std::to_string(i), CandidateKind::DetectedMeeting));
    // Keys compare as unsigned bytes: 'Z' (0x5A) precedes 'a' (0x61), and 0xC3 follows 'z', where
    // a signed comparison would put it first. An expiry equal to the observation time of 1'000 is
    // already over, while 1'001 still counts. In the case of unusable keys each bad one belongs to
    // a detected meeting, so the plain activity "z" can win only if every one of them is rejected,
    // including the two-byte control character C2 85 and the malformed byte FF.
    const Case cases[] = {
        {"a detected meeting before a calendar event",
         {candidate("c", CandidateKind::Calendar), candidate("d", CandidateKind::DetectedMeeting)},
         "d"},
        {"urgent and detected share the first rank",
         {candidate("u", CandidateKind::UrgentActivity), candidate("d", CandidateKind::DetectedMeeting)},
         "d"},
        {"a calendar event before an activity",
         {candidate("a", CandidateKind::Activity), candidate("z", CandidateKind::Calendar)},
         "z"},
        {"next meeting shares the calendar rank",
         {candidate("n", CandidateKind::NextMeeting), candidate("m", CandidateKind::Calendar)},
         "m"},
        {"keys in ascending byte order",
         {candidate("b", CandidateKind::Activity), candidate("Z", CandidateKind::Activity),
          candidate("a", CandidateKind::Activity)},
         "Z"},
        {"bytes above 0x7f sort last",
         {candidate("\xc3\xa9", CandidateKind::Activity), candidate("z", CandidateKind::Activity)},
         "z"},
        {"a complete tie keeps the earlier candidate",
         {candidate("t", CandidateKind::Activity, 5'000), candidate("t", CandidateKind::Activity, 6'000)},
         "t",
         5'000},
        {"only the first 32 of 40 count", forty, "k100"},
        {"expired candidates are dropped",
         {candidate("d", CandidateKind::DetectedMeeting, 1'000), candidate("c", CandidateKind::Calendar, 1'001)},
         "c",
         1'001},
        {"a key of 513 bytes, an empty key and control characters never win",
         {candidate(std::string(513, 'a'), CandidateKind::DetectedMeeting),
          candidate("", CandidateKind::DetectedMeeting), candidate("a\tb", CandidateKind::DetectedMeeting),
          candidate("a\x7f", CandidateKind::DetectedMeeting), candidate("a\xc2\x85", CandidateKind::DetectedMeeting),
          candidate("a\xff", CandidateKind::DetectedMeeting), candidate("z", CandidateKind::Activity)},
         "z"},
        {"a key of 512 bytes is valid",
         {candidate(std::string(512, 'a'), CandidateKind::DetectedMeeting), candidate("z", CandidateKind::Activity)},
         std::string(512, 'a')},
    };
    for (const auto& c : cases) {
        NotificationArbiter arbiter;
        // Goes through apply_request, so the answer it returns is checked along with the choice.
        const auto answer =
            notifications::apply_request(arbiter, notifications::ObserveRequest{evidence(c.candidates), 1'000});
        EXPECT_TRUE(answer.accepted) << c.name;
        // Fatal, since the lines after it dereference the prompt.
        ASSERT_TRUE(answer.current) << c.name;
        EXPECT_EQ(answer.current->candidate.key, c.chosen) << c.name;
        EXPECT_EQ(answer.current->candidate.expires_at_ms, c.chosen_expiry) << c.name;
        EXPECT_EQ(answer.current->phase, PromptPhase::Showing) << c.name;
        // Ids start at 1 in each new arbiter, and an observation that merely drops candidates uses
        // none up.
        EXPECT_EQ(answer.current->id, 1u) << c.name;
    }
}

// Either flag alone is enough to prevent a choice. The last observation picks the same candidate
// at the same time, which shows that being held back leaves no suppression behind.
TEST(NotificationArbiter, NothingIsChosenWhileThePromptCannotBeShown) {
    NotificationArbiter arbiter;
    arbiter.observe(evidence({candidate("a", CandidateKind::Activity)}, {}, false), 1'000);
    EXPECT_FALSE(arbiter.current());
    arbiter.observe(evidence({candidate("a", CandidateKind::Activity)}, {}, true, true), 1'000);
    EXPECT_FALSE(arbiter.current());
    arbiter.observe(evidence({candidate("a", CandidateKind::Activity)}), 1'000);
    EXPECT_EQ(current_key(arbiter), "a");
}

// The recording is applied to the candidates before one is chosen. It can drop a candidate or
// change its kind: a calendar event that starts after the recording did is offered as a next
// meeting.
TEST(NotificationArbiter, TheRecordingFiltersCandidates) {
    const NotificationRecording s1 = recording("s1", 5'000, "k1");
    struct Case {
        const char* name;
        NotificationRecording recording;
        NotificationCandidate candidate;
        // The kind after filtering, which may differ from the candidate's own; none means that the
        // candidate was dropped.
        std::optional<CandidateKind> shown_as;
    };
    // For s1, which started at 5'000, an event starting at 5'001 is kept, while 5'000 and 4'999
    // are dropped. An event end of 90'000 does not save an event that started too early or has no
    // start. Busy is stricter than recording: it drops next meetings as well and leaves only the
    // two activity kinds.
    const Case cases[] = {
        {"idle keeps a calendar event", {}, candidate("k1", CandidateKind::Calendar), CandidateKind::Calendar},
        {"idle keeps a detected meeting",
         {},
         candidate("d", CandidateKind::DetectedMeeting),
         CandidateKind::DetectedMeeting},
        {"idle keeps a next meeting", {}, candidate("n", CandidateKind::NextMeeting), CandidateKind::NextMeeting},
        {"the recorded occurrence is dropped", s1, candidate("k1", CandidateKind::Calendar, kFar, std::nullopt, 9'000),
         std::nullopt},
        {"a later meeting is offered as the next one", s1,
         candidate("k2", CandidateKind::Calendar, kFar, std::nullopt, 5'001), CandidateKind::NextMeeting},
        {"a meeting that started earlier is dropped", s1, candidate("k2", CandidateKind::Calendar, kFar, 90'000, 4'999),
         std::nullopt},
        {"a meeting starting with the recording is dropped", s1,
         candidate("k2", CandidateKind::Calendar, kFar, 90'000, 5'000), std::nullopt},
        {"a meeting without a start is dropped", s1, candidate("k2", CandidateKind::Calendar, kFar, 90'000),
         std::nullopt},
        {"a recording without an occurrence key", recording("s1", 5'000, std::nullopt),
         candidate("k1", CandidateKind::Calendar, kFar, std::nullopt, 6'000), CandidateKind::NextMeeting},
        {"no detected meeting while recording", s1, candidate("d", CandidateKind::DetectedMeeting), std::nullopt},
        {"a next meeting stays while recording", s1, candidate("n", CandidateKind::NextMeeting),
         CandidateKind::NextMeeting},
        {"activity stays while recording", s1, candidate("a", CandidateKind::Activity), CandidateKind::Activity},
        {"busy drops a calendar event", busy(), candidate("c", CandidateKind::Calendar, kFar, std::nullopt, 9'000),
         std::nullopt},
        {"busy drops a next meeting", busy(), candidate("n", CandidateKind::NextMeeting), std::nullopt},
        {"busy drops a detected meeting", busy(), candidate("d", CandidateKind::DetectedMeeting), std::nullopt},
        {"busy keeps an activity", busy(), candidate("a", CandidateKind::Activity), CandidateKind::Activity},
        {"busy keeps an urgent activity", busy(), candidate("u", CandidateKind::UrgentActivity),
         CandidateKind::UrgentActivity},
    };
    for (const auto& c : cases) {
        NotificationArbiter arbiter;
        // The time is 1'000, before every start in the table. An event starting at 4'999 is thus
        // still ahead and yet dropped, so the comparison is with the start of the recording and
        // not with the current time.
        arbiter.observe(evidence({c.candidate}, c.recording), 1'000);
        if (!c.shown_as) {
            EXPECT_FALSE(arbiter.current()) << c.name;
            continue;
        }
        ASSERT_TRUE(arbiter.current()) << c.name;
        EXPECT_EQ(arbiter.current()->candidate.kind, *c.shown_as) << c.name;
    }
}

// When both are new, the detected meeting wins on rank, but once it is on screen a calendar event
// pushes it out. The two rules point in opposite directions, so the displaced key has to be
// suppressed, or the detected meeting would be chosen again right after hiding.
TEST(NotificationArbiter, ACalendarEventDisplacesADetectedMeeting) {
    struct Case {
        std::int64_t detected_expiry;
        std::int64_t suppressed_until;
    };
    // max(now + 300000, the detected candidate's expiry), now being 10000.
    const Case cases[] = {{20'000, 310'000}, {500'000, 500'000}};
    // With an expiry of 20'000 the five minutes from 10'000 win and give 310'000. With 500'000 the
    // expiry is the later of the two and stands.
    for (const auto& c : cases) {
        const auto detected = candidate("d", CandidateKind::DetectedMeeting, c.detected_expiry);
        const auto calendar = candidate("c", CandidateKind::Calendar);
        NotificationArbiter arbiter;
        arbiter.observe(evidence({detected, calendar}), 1'000);
        EXPECT_EQ(current_key(arbiter), "d");
        const std::uint64_t id = arbiter.current()->id;
        EXPECT_TRUE(arbiter.shown(id));

        // The evidence is the same as before; what differs is that the detected prompt is now
        // Presented. The suppression exists as soon as Hiding begins, before hidden() is called.
        arbiter.observe(evidence({detected, calendar}), 10'000);
        EXPECT_EQ(phase(arbiter), PromptPhase::Hiding);
        EXPECT_EQ(suppressed(arbiter), std::vector<std::string>{"d"});

        // hidden() takes no candidates, so the next prompt comes from those of the last
        // observation.
        EXPECT_TRUE(arbiter.hidden(id, 11'000));
        EXPECT_EQ(current_key(arbiter), "c") << "the next prompt is chosen at once";
        EXPECT_EQ(arbiter.current()->id, id + 1);

        // In the first case the detected meeting expired at 20'000, yet its key stays listed up to
        // 309'999: the suppression runs on its own deadline.
        arbiter.observe(evidence({detected, calendar}), c.suppressed_until - 1);
        EXPECT_EQ(suppressed(arbiter), std::vector<std::string>{"d"}) << c.detected_expiry;
        arbiter.observe(evidence({detected, calendar}), c.suppressed_until);
        EXPECT_TRUE(suppressed(arbiter).empty()) << c.detected_expiry;
    }
}

// Dismissing a calendar prompt suppresses its own key and, for as long as that entry lasts, keeps
// every detected meeting in these observations from being chosen. The entry's deadline is not
// fixed: a later observation of the same key that brings an event end replaces it.
TEST(NotificationArbiter, ADismissedCalendarMeetingHoldsBackDetectedMeetingsUntilItEnds) {
    const auto detected = candidate("d", CandidateKind::DetectedMeeting);
    struct Case {
        const char* name;
        std::optional<std::int64_t> later_end;  // brought by a later observation
        std::int64_t suppressed_until;
    };
    // Without an end the deadline is the dismissal at 1'000'000 plus 1'800'000, the half hour of
    // the default policy, which gives 2'800'000. The other two rows move it to the end that is
    // observed later, one earlier and one later than that.
    const Case cases[] = {
        {"no end: the missing-end time", std::nullopt, 2'800'000},
        {"a later known end shortens it", 2'000'000, 2'000'000},
        {"and may lengthen it", 3'000'000, 3'000'000},
    };
    for (const auto& c : cases) {
        NotificationArbiter arbiter;
        arbiter.observe(evidence({candidate("c", CandidateKind::Calendar)}), 999'000);
        const std::uint64_t id = arbiter.current()->id;
        ASSERT_TRUE(arbiter.shown(id));
        ASSERT_TRUE(arbiter.dismiss(id, 1'000'000));
        // Only the calendar key is listed, although detected meetings are held back too, so the
        // list alone does not explain why a detected meeting fails to appear.
        EXPECT_EQ(suppressed(arbiter), std::vector<std::string>{"c"}) << c.name;
        ASSERT_TRUE(arbiter.hidden(id, 1'000'000));

        const auto calendar = candidate("c", CandidateKind::Calendar, kFar, c.later_end);
        // Brings the late end while the suppression still runs. In the row without an end the
        // event is observed again with nothing new, and the deadline stays as it was.
        arbiter.observe(evidence({detected, calendar}), 1'500'000);
        EXPECT_FALSE(arbiter.current()) << c.name << ": no detected prompt meanwhile";
        arbiter.observe(evidence({detected, calendar}), c.suppressed_until - 1);
        EXPECT_FALSE(arbiter.current()) << c.name;
        // Both candidates are eligible again at this moment, and the detected meeting wins on
        // rank.
        arbiter.observe(evidence({detected, calendar}), c.suppressed_until);
        EXPECT_EQ(current_key(arbiter), "d") << c.name;
        EXPECT_TRUE(suppressed(arbiter).empty()) << c.name;
    }

    // A dismissal whose end has already passed suppresses nothing.
    NotificationArbiter ended;
    // The event ends at 500'000 while the prompt itself is good until kFar. The dismissal at
    // 600'000 therefore shows that the event's end counts here and not the prompt's expiry.
    ended.observe(evidence({candidate("c", CandidateKind::Calendar, kFar, 500'000)}), 400'000);
    const std::uint64_t id = ended.current()->id;
    ASSERT_TRUE(ended.shown(id));
    ASSERT_TRUE(ended.dismiss(id, 600'000));
    EXPECT_TRUE(suppressed(ended).empty());
}

// The deadline is the expiry the prompt had when it was dismissed, 50'000. Seeing the same key
// again with an expiry of 90'000 does not extend it, unlike the event end of a dismissed calendar
// meeting, which is followed.
TEST(NotificationArbiter, DismissingOtherPromptsSuppressesThemUntilTheyExpire) {
    NotificationArbiter arbiter =
        arbiter_in(PromptPhase::Presented, candidate("d", CandidateKind::DetectedMeeting, 50'000));
    const std::uint64_t id = arbiter.current()->id;
    ASSERT_TRUE(arbiter.dismiss(id, 2'000));
    ASSERT_TRUE(arbiter.hidden(id, 2'000));
    arbiter.observe(evidence({candidate("d", CandidateKind::DetectedMeeting, 90'000)}), 49'999);
    EXPECT_FALSE(arbiter.current());
    arbiter.observe(evidence({candidate("d", CandidateKind::DetectedMeeting, 90'000)}), 50'000);
    EXPECT_EQ(current_key(arbiter), "d");
}

// A handler that is refused returns false and must leave the phase as it was, be it for the wrong
// phase or for an id that is not the current one. This lets a late reply about an earlier prompt
// arrive without disturbing its successor.
TEST(NotificationArbiter, HandlersActOnlyOnTheirPhaseAndId) {
    // FinishDone and FinishUndone are the same call with a different flag: done leads to Hiding,
    // undone returns the prompt to Presented.
    enum class Handler { Shown, Dismiss, BeginAction, FinishDone, FinishUndone, Hidden, Failed };
    struct Case {
        PromptPhase from;
        Handler handler;
        bool accepted;
        std::optional<PromptPhase> to;  // none: the prompt is gone
    };
    // shown() and failed() are both answers to Showing, so once the prompt is Presented a failure
    // is refused. Likewise hidden() is refused in Showing and Presented, since nobody has asked
    // for the prompt to be hidden.
    const Case cases[] = {
        {PromptPhase::Showing, Handler::Shown, true, PromptPhase::Presented},
        {PromptPhase::Showing, Handler::Dismiss, false, PromptPhase::Showing},
        {PromptPhase::Showing, Handler::BeginAction, false, PromptPhase::Showing},
        {PromptPhase::Showing, Handler::FinishDone, false, PromptPhase::Showing},
        {PromptPhase::Showing, Handler::Hidden, false, PromptPhase::Showing},
        {PromptPhase::Showing, Handler::Failed, true, std::nullopt},
        {PromptPhase::Presented, Handler::Shown, false, PromptPhase::Presented},
        {PromptPhase::Presented, Handler::Dismiss, true, PromptPhase::Hiding},
        {PromptPhase::Presented, Handler::BeginAction, true, PromptPhase::Acting},
        {PromptPhase::Presented, Handler::FinishDone, false, PromptPhase::Presented},
        {PromptPhase::Presented, Handler::Hidden, false, PromptPhase::Presented},
        {PromptPhase::Presented, Handler::Failed, false, PromptPhase::Presented},
        {PromptPhase::Acting, Handler::Shown, false, PromptPhase::Acting},
        {PromptPhase::Acting, Handler::Dismiss, false, PromptPhase::Acting},
        {PromptPhase::Acting, Handler::BeginAction, false, PromptPhase::Acting},
        {PromptPhase::Acting, Handler::FinishDone, true, PromptPhase::Hiding},
        {PromptPhase::Acting, Handler::FinishUndone, true, PromptPhase::Presented},
        {PromptPhase::Acting, Handler::Failed, false, PromptPhase::Acting},
        {PromptPhase::Hiding, Handler::Shown, false, PromptPhase::Hiding},
        {PromptPhase::Hiding, Handler::Dismiss, false, PromptPhase::Hiding},
        {PromptPhase::Hiding, Handler::FinishDone, false, PromptPhase::Hiding},
        {PromptPhase::Hiding, Handler::Failed, false, PromptPhase::Hiding},
        {PromptPhase::Hiding, Handler::Hidden, true, std::nullopt},
    };
    // The time 2'000 is later than the 1'000 at which arbiter_in builds its state and far from any
    // expiry, so no deadline influences the result.
    auto apply = [](NotificationArbiter& arbiter, Handler handler, std::uint64_t id) {
        switch (handler) {
            case Handler::Shown: return arbiter.shown(id);
            case Handler::Dismiss: return arbiter.dismiss(id, 2'000);
            case Handler::BeginAction: return arbiter.begin_action(id);
            case Handler::FinishDone: return arbiter.finish_action(id, true, 2'000);
            case Handler::FinishUndone: return arbiter.finish_action(id, false, 2'000);
            case Handler::Hidden: return arbiter.hidden(id, 2'000);
            case Handler::Failed: return arbiter.failed(id, 2'000);
        }
        // Every enumerator returns from the switch, so this is reached only with a value outside
        // the enum.
        return false;
    };
    for (const auto& c : cases) {
        // The handler appears as its position in the enum, counted from 0: "handler 3" is
        // FinishDone.
        const std::string where = "from " + std::string(notifications::prompt_phase_name(c.from)) + ", handler " +
                                  std::to_string(static_cast<int>(c.handler));
        // The wrong id gets an arbiter of its own, so that the check with the right id starts from
        // an untouched state.
        NotificationArbiter wrong_id = arbiter_in(c.from, candidate("a", CandidateKind::Activity));
        EXPECT_FALSE(apply(wrong_id, c.handler, wrong_id.current()->id + 1)) << where;
        EXPECT_EQ(phase(wrong_id), c.from) << where;

        NotificationArbiter arbiter = arbiter_in(c.from, candidate("a", CandidateKind::Activity));
        EXPECT_EQ(apply(arbiter, c.handler, arbiter.current()->id), c.accepted) << where;
        // Where no phase is expected, the candidate "a" is still in the last observation. It does
        // not come back because the failure or the earlier dismissal suppressed it.
        EXPECT_EQ(phase(arbiter), c.to) << where;
    }
}

// "a" wins by key order whenever it is eligible, so seeing "b" afterwards means that "a" has been
// suppressed.
TEST(NotificationArbiter, ACompletedOrFailedPromptIsSuppressedUntilItsExpiryAndTheNextIsChosen) {
    const auto first = candidate("a", CandidateKind::Activity, 60'000);
    const auto second = candidate("b", CandidateKind::Activity);

    NotificationArbiter failed;
    failed.observe(evidence({first, second}), 1'000);
    ASSERT_EQ(current_key(failed), "a");
    // A failure skips Hiding, as the prompt never got on screen: one call drops it, suppresses its
    // key and picks the next.
    ASSERT_TRUE(failed.failed(failed.current()->id, 2'000));
    EXPECT_EQ(current_key(failed), "b") << "chosen within the same request";
    EXPECT_EQ(failed.current()->id, 2u);
    EXPECT_EQ(suppressed(failed), std::vector<std::string>{"a"});

    NotificationArbiter completed;
    completed.observe(evidence({first, second}), 1'000);
    const std::uint64_t id = completed.current()->id;
    ASSERT_TRUE(completed.shown(id));
    ASSERT_TRUE(completed.begin_action(id));
    // The key is suppressed here, when the action is done, but "b" has to wait for hidden(), since
    // the old prompt still holds the screen.
    ASSERT_TRUE(completed.finish_action(id, true, 2'000));
    EXPECT_EQ(phase(completed), PromptPhase::Hiding);
    ASSERT_TRUE(completed.hidden(id, 3'000));
    EXPECT_EQ(current_key(completed), "b");
    // Only the list of suppressed keys matters from here on; leaving "b" out of the evidence has
    // no bearing on when the entry for "a" ends.
    completed.observe(evidence({first}), 59'999);
    EXPECT_EQ(suppressed(completed), std::vector<std::string>{"a"});
    completed.observe(evidence({first}), 60'000);
    EXPECT_TRUE(suppressed(completed).empty()) << "the suppression ended with the candidate's expiry";
}

TEST(NotificationArbiter, ThePromptStaysWhileItsCandidateDoesAndFollowsItsData) {
    NotificationArbiter activity = arbiter_in(PromptPhase::Presented, candidate("a", CandidateKind::Activity, 5'000));
    // The prompt takes over the longer expiry, so it outlives the 5'000 it was first shown with.
    activity.observe(evidence({candidate("a", CandidateKind::Activity, 9'000)}), 2'000);
    EXPECT_EQ(phase(activity), PromptPhase::Presented);
    EXPECT_EQ(activity.current()->candidate.expires_at_ms, 9'000);

    // A calendar prompt keeps the expiry it was chosen with, but takes the new end.
    NotificationArbiter calendar = arbiter_in(PromptPhase::Presented, candidate("c", CandidateKind::Calendar, 5'000));
    // The old expiry has a consequence: a calendar prompt left on screen past it is hidden even if
    // newer observations name a later one. The start is taken over together with the end.
    calendar.observe(evidence({candidate("c", CandidateKind::Calendar, 9'000, 8'000, 500)}), 2'000);
    EXPECT_EQ(phase(calendar), PromptPhase::Presented);
    EXPECT_EQ(calendar.current()->candidate.expires_at_ms, 5'000);
    EXPECT_EQ(calendar.current()->candidate.event_end_ms, 8'000);
    EXPECT_EQ(calendar.current()->candidate.starts_at_ms, 500);

    // Each row shows one prompt, then makes one further observation; `hides` tells whether that
    // sends the prompt to Hiding or leaves it Presented.
    struct Case {
        const char* name;
        NotificationCandidate shown;
        NotificationEvidence next;
        bool hides;
    };
    // A prompt goes when its candidate, matched by key and kind, is gone after filtering, when it
    // may no longer be presented, or when an urgent activity appears over a prompt that is not
    // urgent itself. Rank alone does not displace. An action in progress freezes everything: that
    // row has an empty candidate list, which hides the prompt in the first row. In the last row
    // the recording turns the calendar candidate into a next meeting, so the kind no longer
    // matches.
    const Case cases[] = {
        {"the candidate is gone", candidate("a", CandidateKind::Activity), evidence({}), true},
        {"the candidate changed kind", candidate("a", CandidateKind::Activity),
         evidence({candidate("a", CandidateKind::UrgentActivity)}), true},
        {"the prompt may not be shown", candidate("a", CandidateKind::Activity),
         evidence({candidate("a", CandidateKind::Activity)}, {}, false), true},
        {"an urgent activity displaces an activity", candidate("a", CandidateKind::Activity),
         evidence({candidate("a", CandidateKind::Activity), candidate("u", CandidateKind::UrgentActivity)}), true},
        {"an urgent activity displaces a calendar prompt", candidate("c", CandidateKind::Calendar),
         evidence({candidate("c", CandidateKind::Calendar), candidate("u", CandidateKind::UrgentActivity)}), true},
        {"an urgent activity does not displace another", candidate("u", CandidateKind::UrgentActivity),
         evidence({candidate("u", CandidateKind::UrgentActivity), candidate("v", CandidateKind::UrgentActivity)}),
         false},
        {"a better-ranked detected meeting does not displace a calendar prompt",
         candidate("c", CandidateKind::Calendar),
         evidence({candidate("c", CandidateKind::Calendar), candidate("d", CandidateKind::DetectedMeeting)}), false},
        {"nothing changes while an action is in progress", candidate("a", CandidateKind::Activity),
         evidence({}, {}, true, true), false},
        {"a calendar prompt becomes the next meeting when recording starts", candidate("c", CandidateKind::Calendar),
         evidence({candidate("c", CandidateKind::Calendar, kFar, std::nullopt, 9'000)}, recording("s1", 5'000, "k1")),
         true},
    };
    for (const auto& c : cases) {
        NotificationArbiter arbiter = arbiter_in(PromptPhase::Presented, c.shown);
        arbiter.observe(c.next, 2'000);
        EXPECT_EQ(phase(arbiter), c.hides ? PromptPhase::Hiding : PromptPhase::Presented) << c.name;
        // Hiding for these reasons suppresses nothing, so the same candidate may be chosen again
        // as soon as conditions allow.
        EXPECT_TRUE(suppressed(arbiter).empty()) << c.name;
    }
}

// The suppression lasts until the event ends, but at most one hour from its start, or from the
// current time if the start is unknown. An end that lies before the start is ignored and the full
// hour applies.
TEST(NotificationArbiter, ACalendarPromptOnScreenPastItsExpiryIsHiddenAndSuppressed) {
    struct Case {
        const char* name;
        // Start first, then end: the reverse of the order candidate() takes them in.
        std::optional<std::int64_t> starts_at, event_end;
        std::int64_t until;
    };
    // Observed at 10000 with the prompt expired at 9000.
    const Case cases[] = {
        {"the event's end within the hour", 5'000, 20'000, 20'000},
        {"an end beyond the hour", 5'000, 4'000'000, 3'605'000},
        {"an end before the start", 5'000, 4'000, 3'605'000},
        {"no start: the hour from now", std::nullopt, 20'000, 20'000},
        {"no start and no end", std::nullopt, std::nullopt, 3'610'000},
    };
    // For a start of 5'000 the limit is 5'000 + 3'600'000 = 3'605'000. An end of 20'000 lies
    // within it and is used, while 4'000'000 is beyond it and is cut back. With neither time
    // known, the limit counts from 10'000 and gives 3'610'000.
    for (const auto& c : cases) {
        const auto prompt = candidate("c", CandidateKind::Calendar, 9'000, c.event_end, c.starts_at);
        EXPECT_EQ(notifications::calendar_suppression_end(prompt, 10'000), c.until) << c.name;

        NotificationArbiter arbiter = arbiter_in(PromptPhase::Presented, prompt);
        // The candidate comes back with a distant expiry, and the prompt is hidden all the same,
        // because it is judged by the 9'000 it was chosen with.
        arbiter.observe(evidence({candidate("c", CandidateKind::Calendar, kFar, c.event_end, c.starts_at)}), 10'000);
        EXPECT_EQ(phase(arbiter), PromptPhase::Hiding) << c.name;
        // The observation is empty: the entry lives by its deadline, whether or not the event is
        // still reported.
        arbiter.observe(evidence({}), c.until - 1);
        EXPECT_EQ(suppressed(arbiter), std::vector<std::string>{"c"}) << c.name;
        arbiter.observe(evidence({}), c.until);
        EXPECT_TRUE(suppressed(arbiter).empty()) << c.name;
    }
    // The start is 5 below the maximum, so adding the hour would overflow; the result stops at the
    // maximum instead. The expiry and current time of 0 play no part in it.
    EXPECT_EQ(notifications::calendar_suppression_end(
                  candidate("c", CandidateKind::Calendar, 0, std::nullopt, kI64Max - 5), 0),
              kI64Max);
}

TEST(NotificationArbiter, HidingAnExpiredCalendarPromptSuppressesItUnderTheSameScope) {
    const auto prompt = candidate("c", CandidateKind::Calendar, 9'000, 20'000, 5'000);
    // The dismissal at 1'000 makes the first entry, which runs to the event's end at 20'000.
    NotificationArbiter arbiter = arbiter_in(PromptPhase::Hiding, prompt);
    arbiter.observe(evidence({}), 1'500);  // the dismissal entry stays
    // By 10'000 the prompt is past its expiry of 9'000, so hiding it adds a second entry for the
    // same key beside the dismissal.
    ASSERT_TRUE(arbiter.hidden(arbiter.current()->id, 10'000));
    EXPECT_EQ(suppressed(arbiter), (std::vector<std::string>{"c", "c"})) << "both maps hold the key";

    NotificationArbiter early = arbiter_in(PromptPhase::Hiding, candidate("c", CandidateKind::Calendar, 9'000));
    // One millisecond before the expiry, so the second entry is not made.
    EXPECT_TRUE(early.hidden(early.current()->id, 8'999));
    EXPECT_EQ(suppressed(early), std::vector<std::string>{"c"}) << "only the dismissal, the prompt had not expired";

    // Hidden after the account scope changed: nothing of the old scope is suppressed.
    NotificationArbiter moved = arbiter_in(PromptPhase::Presented, prompt);
    NotificationEvidence other = evidence({});
    other.scope = "v1:" + std::string(64, 'b');
    // The prompt is already past its expiry at 9'500, but the changed scope means that it is
    // hidden without an entry. hidden() then has to notice as well that the prompt was chosen
    // under another scope.
    moved.observe(other, 9'500);
    ASSERT_EQ(phase(moved), PromptPhase::Hiding);
    ASSERT_TRUE(moved.hidden(moved.current()->id, 10'000));
    EXPECT_TRUE(suppressed(moved).empty());
}

// The calendar event is dismissed first, which leaves one suppression and the activity on screen.
// The new scope then brings the very same candidates, so whatever changes is due to the scope
// alone.
TEST(NotificationArbiter, AScopeChangeHidesThePromptAndForgetsEverySuppression) {
    NotificationArbiter arbiter;
    arbiter.observe(evidence({candidate("a", CandidateKind::Activity), candidate("c", CandidateKind::Calendar)}),
                    1'000);
    std::uint64_t id = arbiter.current()->id;
    ASSERT_TRUE(arbiter.shown(id));
    ASSERT_TRUE(arbiter.dismiss(id, 1'000));
    ASSERT_TRUE(arbiter.hidden(id, 1'000));
    // The successor has an id of its own; calls with the old one would be refused.
    id = arbiter.current()->id;
    ASSERT_EQ(current_key(arbiter), "a");
    ASSERT_TRUE(arbiter.shown(id));
    ASSERT_EQ(suppressed(arbiter), std::vector<std::string>{"c"});

    NotificationEvidence other =
        evidence({candidate("a", CandidateKind::Activity), candidate("c", CandidateKind::Calendar)});
    other.scope = "v1:" + std::string(64, 'b');
    arbiter.observe(other, 2'000);
    EXPECT_EQ(phase(arbiter), PromptPhase::Hiding);
    EXPECT_TRUE(suppressed(arbiter).empty());
    // The calendar event is chosen again: its dismissal was forgotten with the old scope, and it
    // outranks the activity.
    ASSERT_TRUE(arbiter.hidden(id, 2'000));
    EXPECT_EQ(current_key(arbiter), "c");

    NotificationEvidence no_scope = evidence({});
    no_scope.scope.reset();
    arbiter.observe(no_scope, 3'000);
    // This prompt was never reported as shown, so an observation can move a prompt from Showing
    // straight to Hiding.
    EXPECT_EQ(phase(arbiter), PromptPhase::Hiding) << "losing the scope is a change too";
}

// Dismissed calendar events and other suppressed prompts are kept apart and listed one group after
// the other. Sorted as one list the keys would read A, a, b, z; the two groups give a, b, A, z.
TEST(NotificationArbiter, SuppressedKeysListDismissalsFirstEachInByteOrder) {
    NotificationArbiter arbiter;
    std::vector<NotificationCandidate> candidates = {
        candidate("b", CandidateKind::Calendar), candidate("a", CandidateKind::Calendar),
        candidate("z", CandidateKind::Activity, 90'000), candidate("A", CandidateKind::Activity, 90'000)};
    arbiter.observe(evidence(candidates), 1'000);
    // One observation serves all four rounds: each hidden() picks the next candidate that is not
    // suppressed. The calendar events come first by rank, then the activities, until none is left.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(arbiter.current()) << i;
        const std::uint64_t id = arbiter.current()->id;
        ASSERT_TRUE(arbiter.shown(id));
        ASSERT_TRUE(arbiter.dismiss(id, 1'000));
        ASSERT_TRUE(arbiter.hidden(id, 1'000));
    }
    EXPECT_FALSE(arbiter.current());
    EXPECT_EQ(suppressed(arbiter), (std::vector<std::string>{"a", "b", "A", "z"}));
}

// The policy is taken along when the prompt is chosen, so replacing it while the prompt is up has
// no effect on that prompt's dismissal.
TEST(NotificationArbiter, DismissUsesThePolicyInForceWhenThePromptWasChosen) {
    notifications::AutomationPolicy short_missing_end;
    // The policy counts in seconds while the arbiter's times are milliseconds: 60 becomes 60'000,
    // so a dismissal at 10'000 lasts until 70'000. Under the default policy it would last until
    // 1'810'000.
    short_missing_end.calendar_missing_end = 60;
    NotificationArbiter arbiter;
    arbiter.set_policy(short_missing_end);
    arbiter.observe(evidence({candidate("c", CandidateKind::Calendar)}), 1'000);
    const std::uint64_t id = arbiter.current()->id;
    // Must come after the choice and before the dismissal, as this is the gap in which the wrong
    // policy could be picked up.
    arbiter.set_policy(notifications::AutomationPolicy{});
    ASSERT_TRUE(arbiter.shown(id));
    ASSERT_TRUE(arbiter.dismiss(id, 10'000));
    ASSERT_TRUE(arbiter.hidden(id, 10'000));
    arbiter.observe(evidence({candidate("c", CandidateKind::Calendar)}), 69'999);
    EXPECT_FALSE(arbiter.current());
    arbiter.observe(evidence({candidate("c", CandidateKind::Calendar)}), 70'000);
    EXPECT_EQ(current_key(arbiter), "c");
}

// Switching from the running recording to the next meeting takes place inside the Acting phase.
// begin_switch() names the session to be stopped, switch_stopped() reports how that went, and
// finish_action() still has to close the action afterwards.
TEST(NotificationArbiter, ANextMeetingPromptCarriesARecordingSwitch) {
    const NotificationRecording s1 = recording("s1", 5'000, "k1");
    const auto next = candidate("k2", CandidateKind::Calendar, kFar, std::nullopt, 9'000);
    // The event starts at 9'000, after the recording did at 5'000, so the calendar candidate
    // becomes the next-meeting prompt a switch requires. Each call returns a fresh arbiter in
    // Acting.
    auto acting = [&] {
        NotificationArbiter arbiter;
        arbiter.observe(evidence({next}, s1), 6'000);
        const std::uint64_t id = arbiter.current()->id;
        EXPECT_TRUE(arbiter.shown(id));
        EXPECT_TRUE(arbiter.begin_action(id));
        return arbiter;
    };
    using notifications::SwitchOutcome;

    // The id has to be that of the session being recorded. An empty one, another session's, one
    // with a control character and one of 513 bytes are all refused.
    for (const std::string& bad : {std::string(), std::string("s2"), std::string("s\n1"), std::string(513, 's')}) {
        NotificationArbiter arbiter = acting();
        EXPECT_FALSE(arbiter.begin_switch(arbiter.current()->id, bad)) << bad.size();
    }

    NotificationArbiter finalized = acting();
    const std::uint64_t id = finalized.current()->id;
    EXPECT_FALSE(finalized.switch_stopped(id, "s1", SwitchOutcome::Finalized, 7'000)) << "no switch pending";
    EXPECT_TRUE(finalized.begin_switch(id, "s1"));
    EXPECT_FALSE(finalized.begin_switch(id, "s1")) << "one switch at a time";
    EXPECT_FALSE(finalized.switch_stopped(id, "s2", SwitchOutcome::Finalized, 7'000));
    // Accepted once, for the session the switch was begun with. The refused call for "s2" just
    // before it left the pending switch in place, and this one uses it up while the prompt stays
    // in Acting.
    EXPECT_TRUE(finalized.switch_stopped(id, "s1", SwitchOutcome::Finalized, 7'000));
    EXPECT_FALSE(finalized.switch_stopped(id, "s1", SwitchOutcome::Finalized, 7'000)) << "already stopped";
    EXPECT_EQ(phase(finalized), PromptPhase::Acting);
    EXPECT_TRUE(finalized.finish_action(id, true, 8'000));
    EXPECT_EQ(phase(finalized), PromptPhase::Hiding);

    NotificationArbiter failed = acting();
    ASSERT_TRUE(failed.begin_switch(failed.current()->id, "s1"));
    // False does not mean that nothing happened here: the failed stop ends the action and puts the
    // prompt back to Presented, from where the user can try again.
    EXPECT_FALSE(failed.switch_stopped(failed.current()->id, "s1", SwitchOutcome::Failed, 7'000));
    EXPECT_EQ(phase(failed), PromptPhase::Presented) << "the action was abandoned";
    ASSERT_TRUE(failed.begin_action(failed.current()->id));
    EXPECT_TRUE(failed.begin_switch(failed.current()->id, "s1")) << "the failed switch was dropped";

    // Only a next-meeting prompt of the recording being made can switch.
    NotificationArbiter calendar = arbiter_in(PromptPhase::Acting, candidate("c", CandidateKind::Calendar));
    EXPECT_FALSE(calendar.begin_switch(calendar.current()->id, "s1"));
    // The kind is right this time, but with no recording there is no session to match.
    NotificationArbiter idle = arbiter_in(PromptPhase::Acting, candidate("n", CandidateKind::NextMeeting));
    EXPECT_FALSE(idle.begin_switch(idle.current()->id, "s1")) << "nothing is being recorded";
}

// Walks one prompt through its life by requests alone. Each answer holds whether the request was
// accepted together with the state it left, so a caller need not ask separately.
TEST(NotificationArbiter, ApplyRequestAnswersTheStateAfterTheRequest) {
    NotificationArbiter arbiter;
    auto answer = notifications::apply_request(
        arbiter, notifications::ObserveRequest{evidence({candidate("a", CandidateKind::Activity, 50'000)}), 1'000});
    ASSERT_TRUE(answer.current);
    const std::uint64_t id = answer.current->id;
    EXPECT_TRUE(notifications::apply_request(arbiter, notifications::ShownRequest{id}).accepted);
    // Refused because the prompt has already been shown. The refusals here change nothing, which
    // is why the requests that follow them are still accepted.
    EXPECT_FALSE(notifications::apply_request(arbiter, notifications::FailedRequest{id, 2'000}).accepted);
    EXPECT_TRUE(notifications::apply_request(arbiter, notifications::BeginActionRequest{id}).accepted);
    // An activity cannot carry a recording switch, so none is pending when the stop is reported
    // next.
    EXPECT_FALSE(notifications::apply_request(arbiter, notifications::BeginSwitchRequest{id, "s1"}).accepted);
    EXPECT_FALSE(
        notifications::apply_request(
            arbiter, notifications::SwitchStoppedRequest{id, "s1", notifications::SwitchOutcome::Finalized, 2'000})
            .accepted);
    answer = notifications::apply_request(arbiter, notifications::FinishActionRequest{id, true, 2'000});
    EXPECT_TRUE(answer.accepted);
    ASSERT_TRUE(answer.current);
    EXPECT_EQ(answer.current->phase, PromptPhase::Hiding);
    // The key is listed from the moment the action is done, while the prompt is still Hiding.
    EXPECT_EQ(answer.suppressed_keys, std::vector<std::string>{"a"});
    answer = notifications::apply_request(arbiter, notifications::HiddenRequest{id, 3'000});
    EXPECT_TRUE(answer.accepted);
    // "a" is still in the last observation but suppressed until 50'000, so nothing takes its
    // place.
    EXPECT_FALSE(answer.current);
    // With no prompt left, even the id that was valid a moment ago is refused.
    EXPECT_FALSE(notifications::apply_request(arbiter, notifications::DismissRequest{id, 3'000}).accepted);
}

// Fixes the exact spelling of each word. The functions have to return a string type for this to
// hold: EXPECT_EQ on two char pointers would compare addresses and not text.
TEST(NotificationArbiter, WordsOfKindsAndPhases) {
    EXPECT_EQ(notifications::candidate_kind_name(CandidateKind::Calendar), "calendar");
    EXPECT_EQ(notifications::candidate_kind_name(CandidateKind::DetectedMeeting), "detected_meeting");
    EXPECT_EQ(notifications::candidate_kind_name(CandidateKind::Activity), "activity");
    EXPECT_EQ(notifications::candidate_kind_name(CandidateKind::UrgentActivity), "urgent_activity");
    EXPECT_EQ(notifications::candidate_kind_name(CandidateKind::NextMeeting), "next_meeting");
    EXPECT_EQ(notifications::prompt_phase_name(PromptPhase::Showing), "showing");
    EXPECT_EQ(notifications::prompt_phase_name(PromptPhase::Presented), "presented");
    EXPECT_EQ(notifications::prompt_phase_name(PromptPhase::Acting), "acting");
    EXPECT_EQ(notifications::prompt_phase_name(PromptPhase::Hiding), "hiding");
}
