/*
 * These tests drive the outbox through two entrances, commands and direct changes, and compare the
 * disposition, rejection kind, result and whole state that come back. Commands go either straight
 * to `execute_command`, which returns a new state and leaves the journal empty, or through
 * `JournalRecorder`, whose document then holds a command receipt. That difference matters
 * throughout: once a state is journaled, a bare `execute_command` and the direct functions refuse
 * to change it. Most refusals are checked against a copy of the earlier state, so a half-applied
 * change would show up.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "norvalis/outbox/checks.hpp"

using namespace fixture;
namespace action = ob::action;
using ob::CommandDisposition;
using ob::OutboxErrorKind;

namespace {

// Lets one `reserve(...)` fixture feed both the command path and the direct path. The values are
// matched by position, so a reordered member in `ReservationFields` would silently swap strings
// here.
ob::ReservationFields fields_of(const action::Reserve& r) {
    return {r.local_meeting_id, r.session_id, r.title, r.expected_audio_file_name, r.created_at, r.originating_scope};
}

// A state with one journaled command.
ob::OutboxState journaled_state() {
    JournalRecorder recorder;
    recorder.run("c-1", reserve(slot(1)));
    return recorder.document();
}

}  // namespace

TEST(Execution, OutcomesOfCommands) {
    const auto empty = ob::OutboxState::empty();
    // The braces hold the command version, the command id and the action. Applying it adds the
    // intent to `pending` but writes no receipt, which is why later bare commands on this state
    // are still accepted.
    const auto reserved = ob::execute_command(empty, {1, "c-1", reserve(slot(1))});
    EXPECT_EQ(reserved.disposition, CommandDisposition::Applied);
    EXPECT_EQ(reserved.rejection, std::nullopt);
    EXPECT_EQ(reserved.state.pending.size(), 1u);
    EXPECT_TRUE(reserved.state.command_receipts.empty());

    const auto wrong_version = ob::execute_command(reserved.state, {2, "c-2", reserve(slot(2))});
    // Comparing the whole `CommandExecution` pins four things at once: the input state comes back
    // unchanged, there is no result, the disposition is Rejected and the kind is InvalidState.
    EXPECT_EQ(wrong_version, (ob::CommandExecution{reserved.state, std::nullopt, CommandDisposition::Rejected,
                                                   OutboxErrorKind::InvalidState}));
    // A command whose field check fails is refused as a bad command too.
    auto bad_title = reserve(slot(2));
    bad_title.title = "a\nb";
    EXPECT_EQ(ob::execute_command(reserved.state, {1, "c-2", bad_title}).rejection, OutboxErrorKind::InvalidState);

    const auto journaled = journaled_state();
    // Version, id and fields are all acceptable here, so the refusal comes from the journal
    // already present in the state.
    const auto on_journal = ob::execute_command(journaled, {1, "c-2", reserve(slot(2))});
    EXPECT_EQ(on_journal, (ob::CommandExecution{journaled, std::nullopt, CommandDisposition::Rejected,
                                                OutboxErrorKind::InvalidState}));

    // A refused action reports its own kind.
    const auto missing = ob::execute_command(empty, {1, "c-3", action::MarkNeedsSignIn{slot(1).intent_id}});
    EXPECT_EQ(missing.rejection, OutboxErrorKind::IntentMissing);
    EXPECT_EQ(missing.disposition, CommandDisposition::Rejected);
}

TEST(Execution, RejectedActionsKeepTheirRecordedChange) {
    const Slot s = slot(1);
    JournalRecorder r;
    r.run("c-1", reserve(s));
    r.run("c-2", action::BindAudio{s.intent_id, slot_audio(s)});
    // No current scope is passed, so the upload cannot start. The command is reported as Rejected,
    // yet the returned state has moved the intent to NeedsSignIn. A caller that dropped the state
    // of a rejected command would lose this step.
    const auto parked = r.run("c-3", action::MarkUploading{s.intent_id, kAt, std::nullopt});
    EXPECT_EQ(parked.disposition, CommandDisposition::Rejected);
    EXPECT_EQ(parked.rejection, OutboxErrorKind::ScopeUnavailable);
    EXPECT_EQ(parked.state.pending.at(s.intent_id).phase, ob::IntentPhase::NeedsSignIn);

    // The audio offered for the retry differs from the audio bound by c-2. The refusal is reported
    // twice: PolicyRejected as the general kind, and AudioChanged inside the result, which a
    // policy refusal still carries.
    const auto policy = r.run("c-4", action::ApproveRetry{s.intent_id, kLaterAt, slot_audio(s, 48002), std::nullopt});
    EXPECT_EQ(policy.disposition, CommandDisposition::Rejected);
    EXPECT_EQ(policy.rejection, OutboxErrorKind::PolicyRejected);
    EXPECT_EQ(policy.result, ob::OutboxCommandResult(
                                 ob::result::Retry{ob::retry_outcome::Rejected{ob::IntentFailureKind::AudioChanged}}));
}

TEST(Execution, GrowthPastTheDocumentLimitIsRejected) {
    // Reserve intents with long titles until the next one no longer fits.
    ob::OutboxState state;
    // Long titles make each intent large, so fewer of them are needed to reach the limit.
    const std::string title(512, 't');
    // The written size of one more intent (the same for every slot below 10).
    const std::size_t one = [&] {
        ob::OutboxState single;
        ob::reserve_direct(single, fields_of(reserve(slot(0), kScope, title))).value();
        // Subtracting the empty document leaves the bytes that one intent adds, without the fixed
        // frame around the map.
        return ob::write_json(single)->size() - ob::write_json(ob::OutboxState::empty())->size();
    }();
    int n = 0;
    // Stops three intents short of the estimate, since separators and longer slot numbers are not
    // in `one`. If the limit divided by `one` gave 100, slots 0 to 96 would be filled here and the
    // first command would reserve slot 97.
    for (const int count = static_cast<int>(ob::kMaxStateBytes / one) - 3; n < count; ++n) {
        auto intent = ob::build_reserved_intent(fields_of(reserve(slot(n), kScope, title))).value();
        state.pending.emplace(intent.intent_id, intent);
    }
    ASSERT_TRUE(ob::encode_state(state));
    // Fill up with direct steps until a command would no longer fit.
    std::optional<ob::CommandExecution> refused;
    // `n` keeps counting from the fill so that each command reserves a new slot. The id "grow" can
    // repeat because `execute_command` records no receipt. Ten tries bound the loop, and the
    // assertion after it fails if none was refused.
    for (int k = 0; k < 10 && !refused; ++k, ++n) {
        auto execution = ob::execute_command(state, {1, "grow", reserve(slot(n), kScope, title)});
        if (execution.disposition == CommandDisposition::Rejected) refused = execution;
        else state = execution.state;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->rejection, OutboxErrorKind::StateTooLarge);
    // The document that still fitted must survive the refused growth unchanged.
    EXPECT_EQ(refused->state, state);
    EXPECT_EQ(refused->result, std::nullopt);
}

TEST(DirectChanges, ScopeConfirmedAtStop) {
    const Slot s = slot(1);
    auto state = ob::OutboxState::empty();
    ob::reserve_direct(state, fields_of(reserve(s, std::nullopt))).value();
    EXPECT_TRUE(ob::confirm_upload_scope_at_stop(state, s.intent_id, kScope));
    const auto confirmed = state;
    // Confirming the same scope again succeeds without adding a second history entry, so the
    // history stays at two: the reservation and one confirmation.
    EXPECT_TRUE(ob::confirm_upload_scope_at_stop(state, s.intent_id, kScope));
    EXPECT_EQ(state, confirmed);
    EXPECT_EQ(state.pending.at(s.intent_id).history.size(), 2u);
    EXPECT_EQ(ob::kind_of(state.pending.at(s.intent_id).history.back()), "upload_scope_confirmed_at_stop");

    // Captures `state` by reference, so each call works on the current state, including the intent
    // added further down.
    const auto message = [&](const std::string& id, const std::string& scope) {
        auto done = ob::confirm_upload_scope_at_stop(state, id, scope);
        return done ? std::string("ok") : done.error().message();
    };
    EXPECT_EQ(message(s.intent_id, kOtherScope), "current auth scope mismatches the originating scope");
    EXPECT_EQ(message(slot(2).intent_id, kScope), "intent does not exist");
    ob::reserve_direct(state, fields_of(reserve(slot(3), std::nullopt))).value();
    // Binding audio moves the intent past the point where its scope can be confirmed at stop.
    auto bound = ob::execute_command(state, {1, "b", action::BindAudio{slot(3).intent_id, slot_audio(slot(3))}});
    state = bound.state;
    EXPECT_EQ(message(slot(3).intent_id, kScope), "invalid transition for confirm upload scope at stop");
    EXPECT_EQ(state, bound.state);

    auto journaled = journaled_state();
    const auto before = journaled;
    EXPECT_EQ(ob::confirm_upload_scope_at_stop(journaled, slot(1).intent_id, kScope).error().message(),
              "invalid transition for confirm upload scope at stop");
    EXPECT_EQ(journaled, before);
}

TEST(DirectChanges, DirectReservation) {
    const Slot s = slot(1);
    auto state = ob::OutboxState::empty();
    const auto first = ob::reserve_direct(state, fields_of(reserve(s)));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, ob::OutboxCommandResult(ob::result::Intent{s.intent_id}));
    EXPECT_TRUE(state.command_receipts.empty());
    const auto reserved = state;
    // Repeating identical fields returns the first result and changes nothing. With another title
    // the meeting and session still name the same intent, so the call is refused instead of
    // overwriting it.
    EXPECT_EQ(ob::reserve_direct(state, fields_of(reserve(s))), first);
    EXPECT_EQ(state, reserved);
    EXPECT_EQ(ob::reserve_direct(state, fields_of(reserve(s, kScope, "Another"))).error().message(),
              "first intent wins");
    EXPECT_EQ(state, reserved);
    EXPECT_EQ(ob::reserve_direct(state, fields_of(action::Reserve{"m", "s", std::nullopt, "x.wav", kAt, std::nullopt}))
                  .error()
                  .message(),
              "invalid expected_audio_file_name");
    EXPECT_EQ(state, reserved);

    auto journaled = journaled_state();
    const auto before = journaled;
    EXPECT_EQ(ob::reserve_direct(journaled, fields_of(reserve(slot(2)))).error().message(),
              "invalid transition for reserve");
    EXPECT_EQ(journaled, before);
}
