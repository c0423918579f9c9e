/*
 * Checks with GoogleTest that a command journal replays from its base state to the durable state
 * stored beside it, and that damaged journals and receipts are refused with an exact error text.
 * Commands go through JournalRecorder, whose working() state carries no journal while document()
 * holds the same maps plus receipts and order, so the two can be compared. A scripted sequence
 * feeds the replay and split tests, short hand-built states feed the queries, and seeded random
 * commands repeat the round trip after each step.
 */
#include "norvalis/outbox/journal.hpp"

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "norvalis/outbox/checks.hpp"
#include "norvalis/support/hash.hpp"

using namespace fixture;
namespace action = ob::action;

namespace {

// Eight intents driven along different paths: receipted and cleaned up,
// parked for sign-in and requeued, quarantined and approved, discarded,
// refused commands among them.
JournalRecorder mixed_journal() {
    // The fixed script issues 62 commands: 9 for each of intents 0, 1, 4 and 5, 8 for each of 2
    // and 6, 7 for intent 3 and 3 for intent 7. Tests index into the resulting order, so removing
    // commands here can break them.
    JournalRecorder r;
    int id = 0;
    // The number rises for each command issued, journaled or not, so ids are unique but may have
    // gaps in the journal. Sorted as text, "cmd-10" comes before "cmd-2", so the execution order
    // can be read only from command_order.
    const auto run = [&](const ob::OutboxAction& a) { r.run("cmd-" + std::to_string(++id), a); };
    for (int n = 0; n < 8; ++n) {
        const Slot s = slot(n);
        // Odd intents start without a scope and get it from the attach command that follows; even
        // ones carry it from the reservation. Both ways of gaining a scope are thus in the
        // journal.
        run(reserve(s, n % 2 ? std::optional<std::string>() : kScope));
        if (n % 2) run(action::AttachOriginatingScopeBeforeCapture{s.intent_id, kScope, ob::ArtifactPresence::Absent});
        if (n == 7) {
            // Intent 7 ends here because a discarded intent has no audio to bind. The continue
            // also keeps it out of case 3 below, which leaves that case to intent 3 alone.
            run(action::DiscardIfNoCapturedArtifact{s.intent_id, ob::CaptureObservation::NoCapturedArtifact});
            continue;
        }
        run(action::BindAudio{s.intent_id, slot_audio(s)});
        run(action::MarkUploading{s.intent_id, kAt, kScope});  // refused: no transport yet
        run(action::BindTransport{s.intent_id, slot_transport(s)});
        switch (n % 4) {
            case 0:
                run(action::MarkUploading{s.intent_id, kAt, kScope});
                // The media id contains n, so intents 0 and 4 commit "media-0" and "media-4" and
                // do not clash with each other. The next command clashes on purpose, with a second
                // media id for the same intent.
                run(action::CommitReceipt{s.intent_id, "remote-1", "media-" + std::to_string(n), "workflow-1", kAt});
                run(action::CommitReceipt{s.intent_id, "remote-1", "media-x", "workflow-1", kAt});  // collision
                run(action::CleanupReceiptedPending{s.intent_id});
                run(action::CleanupReceiptedPending{s.intent_id});
                break;
            case 1:
                run(action::MarkUploading{s.intent_id, kAt, std::nullopt});  // parked for sign-in
                run(action::RequeueSafeNeedsSignIn{s.intent_id, slot_audio(s)});
                run(action::MarkUploading{s.intent_id, kAt, kScope});
                run(action::MarkCredentialExpiredBeforeDispatch{s.intent_id});
                break;
            case 2:
                run(action::MarkUploading{s.intent_id, kAt, kScope});
                run(action::MarkAmbiguous{s.intent_id});
                // Offers audio built with 48002 where 48000, the default of slot_audio, was bound
                // earlier. The command after it repeats the approval with the matching audio.
                run(action::ApproveRetry{s.intent_id, kLaterAt, slot_audio(s, 48002), slot_transport(s)});
                run(action::ApproveRetry{s.intent_id, kLaterAt, slot_audio(s), slot_transport(s)});
                break;
            case 3:
                run(action::QuarantinePreTransport{s.intent_id, ob::PreTransportFailure::ArtifactChanged});
                run(action::RecoverAfterRestart{s.intent_id, ob::RecoveryObservation::Missing});
                break;
        }
    }
    return r;
}

// Recomputes a history hash apart from the query under test: SHA-256 in hex over the JSON of the
// given entries. Entry order and JSON form both affect the result.
std::string support_sha(const std::vector<ob::PersistedTransition>& entries) {
    return norvalis::support::sha256_hex(ob::write_history_json(entries).value());
}

}  // namespace

TEST(JournalReplay, MixedJournalReplaysAndCorruptionsAreCaught) {
    const auto recorder = mixed_journal();
    const ob::OutboxState& doc = recorder.document();
    // Guards the indexes 0, 3, 10 and 11 used below and makes sure most of the 62 issued commands
    // really were journaled.
    ASSERT_GE(doc.command_order.size(), 50u);
    ASSERT_EQ(recorder.journaled(), doc.command_order.size());
    EXPECT_EQ(check_text(ob::replay_command_journal(doc)), "ok");

    // One way to damage a valid document, with the full error text the replay must give. Comparing
    // the whole text shows which check caught the damage, not merely that one did.
    struct Case {
        const char* name;
        std::function<void(ob::OutboxState&)> corrupt;
        std::string error;
    };
    // The eleventh journaled id, copied out of the document. The repeat case writes it over entry
    // 11 too, so the order keeps its length but loses the id that stood there; the repeat is what
    // gets reported.
    const std::string some = doc.command_order[10];
    const Case cases[] = {
        {"fingerprint digit changed",
         [&](ob::OutboxState& s) {
             auto& f = s.command_receipts.at(some).fingerprint_sha256;
             // Always changes the character and always leaves a valid hex digit: '0' becomes '1',
             // anything else becomes '0'. The fingerprint keeps its shape, so only a comparison
             // with the action can expose it.
             f[5] = f[5] == '0' ? '1' : '0';
         },
         "invalid durable state: command receipt is malformed"},
        {"order repeats an id", [&](ob::OutboxState& s) { s.command_order[11] = some; },
         "invalid durable state: command journal order repeats id"},
        {"order misses an id", [&](ob::OutboxState& s) { s.command_order.erase(s.command_order.begin() + 3); },
         "invalid durable state: command journal order is incomplete"},
        {"extra pending intent",
         [&](ob::OutboxState& s) {
             // The added intent is well formed and stored under its own id, but no journaled
             // command creates it. The journal itself stays intact; only its end result differs
             // from the stored maps.
             auto extra = ob::build_reserved_intent({"meeting-x", "session-x", std::nullopt, kWav, kAt, std::nullopt});
             s.pending.emplace(extra->intent_id, *extra);
         },
         "invalid durable state: command journal does not reach durable state"},
        {"recorded outcome changed",
         [&](ob::OutboxState& s) {
             auto& receipt = s.command_receipts.at(doc.command_order.back());
             // Rejection and flag change together because a receipt where they disagree already
             // counts as malformed. This one must get past that check and fail only when the
             // command is run again.
             receipt.rejection = ob::OutboxErrorKind::IntentMissing;
             receipt.was_rejected = true;
         },
         "invalid durable state: command receipt does not replay"},
        {"applied receipt without result",
         [&](ob::OutboxState& s) { s.command_receipts.at(doc.command_order[0]).result.reset(); },
         "invalid durable state: command receipt is malformed"},
        {"base state dropped", [&](ob::OutboxState& s) { s.command_base.reset(); },
         "invalid durable state: command journal lacks base state"},
        {"order without receipts",
         [&](ob::OutboxState& s) {
             // Leaves command_order as the only remaining journal data, so the refusal comes from
             // the order alone.
             s.command_receipts.clear();
             s.command_base.reset();
         },
         "invalid durable state: empty command journal has replay metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the damages from adding up and leaves the source
        // document valid for the rename check below.
        ob::OutboxState broken = doc;
        c.corrupt(broken);
        EXPECT_EQ(check_text(ob::replay_command_journal(broken)), c.error);
    }

    // The fingerprint does not cover the command id: renaming one keeps the
    // journal valid.
    ob::OutboxState renamed = doc;
    // Map keys are const in place, so the node is taken out, given its new key and put back with
    // the receipt unchanged. The order list must be renamed as well, or it would name an id that
    // has no receipt.
    auto receipt = renamed.command_receipts.extract(some);
    receipt.key() = "renamed-command";
    renamed.command_receipts.insert(std::move(receipt));
    // The explicit std::string is needed because std::replace deduces one type from both the old
    // and the new value.
    std::replace(renamed.command_order.begin(), renamed.command_order.end(), some, std::string("renamed-command"));
    EXPECT_EQ(check_text(ob::replay_command_journal(renamed)), "ok");
}

TEST(JournalReplay, VerifiedSplit) {
    const auto recorder = mixed_journal();
    const auto split = ob::verify_command_journal(recorder.document());
    ASSERT_TRUE(split);
    EXPECT_EQ(split->base, ob::OutboxState::empty());
    // The recorder also runs commands it does not journal. Equal maps show that the journaled ones
    // alone account for the whole working state.
    EXPECT_EQ(split->materialized.pending, recorder.working().pending);
    EXPECT_EQ(split->materialized.receipts, recorder.working().receipts);
    EXPECT_TRUE(split->materialized.command_receipts.empty());
    ASSERT_EQ(split->receipts.size(), recorder.document().command_order.size());
    // The split returns receipts as pairs in journal order, with the command id first.
    EXPECT_EQ(split->receipts.front().first, recorder.document().command_order.front());

    // The working state has no journal, which is valid: there is nothing to replay, so base and
    // materialized state are the same.
    const auto plain = ob::verify_command_journal(recorder.working());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->base, plain->materialized);
    EXPECT_TRUE(plain->receipts.empty());
}

TEST(JournalReplay, StoredCommandReceipts) {
    const action::MarkNeedsSignIn a{slot(1).intent_id};
    // Validation takes the receipt alone, without any state, so the intent named in the action
    // need not exist. Each variant below starts from this valid receipt.
    const ob::CommandReceiptWire good{
        1, a, ob::command_fingerprint(1, a).value(), ob::OutboxCommandResult(ob::result::None{}), std::nullopt, false};
    EXPECT_EQ(check_text(ob::validate_command_receipt(good)), "ok");
    auto version = good;
    version.command_version = 2;
    auto upper = good;
    upper.fingerprint_sha256[0] = 'A';
    auto flag = good;
    flag.was_rejected = true;
    for (const auto& broken : {version, upper, flag})
        EXPECT_EQ(check_text(ob::validate_command_receipt(broken)),
                  "invalid durable state: command receipt is malformed");
    auto bad_action = good;
    // The fingerprint still belongs to the old action, yet the expected error names the timestamp.
    // An invalid action is therefore reported ahead of a fingerprint that no longer fits.
    bad_action.action = action::MarkUploading{slot(1).intent_id, "now", kScope};
    EXPECT_EQ(check_text(ob::validate_command_receipt(bad_action)), "invalid attempted_at");
}

TEST(JournalQueries, ScopeProvenance) {
    const Slot attached = slot(1);
    const Slot unscoped = slot(2);
    const Slot reserved_scoped = slot(3);
    JournalRecorder r;
    // Three histories to tell apart: scope attached after the reservation, no scope at all, and
    // scope given in the reservation itself. The audio bound in "c" shows that later commands do
    // not hide the attachment.
    r.run("a", reserve(attached, std::nullopt));
    r.run("b", action::AttachOriginatingScopeBeforeCapture{attached.intent_id, kScope, ob::ArtifactPresence::Absent});
    r.run("c", action::BindAudio{attached.intent_id, slot_audio(attached)});
    r.run("d", reserve(unscoped, std::nullopt));
    r.run("e", reserve(reserved_scoped, kScope));
    const auto facts = [](const Slot& s) {
        return ob::ReservationFacts{s.meeting, s.session, s.wav, kAt, std::nullopt};
    };
    const auto provenance = [&](const Slot& s, std::optional<std::string> expected) {
        return ob::check_scope_provenance(r.document(), s.intent_id, expected, facts(s)).value();
    };
    EXPECT_EQ(provenance(attached, kScope), ob::ScopeProvenance::Attached);
    EXPECT_EQ(provenance(attached, kOtherScope), ob::ScopeProvenance::Other);
    EXPECT_EQ(provenance(unscoped, std::nullopt), ob::ScopeProvenance::Unscoped);
    // The scope matches, but it came with the reservation and not from an attach command, so it
    // does not count as Attached.
    EXPECT_EQ(provenance(reserved_scoped, kScope), ob::ScopeProvenance::Other);
    // Slot 9 was never reserved. An unknown intent gives Other as a normal value, not an error,
    // which is why the helper can call value() throughout.
    EXPECT_EQ(provenance(slot(9), std::nullopt), ob::ScopeProvenance::Other);
    // Changes a single fact: the journal reserved this intent at kAt, so a later creation time
    // turns Unscoped into Other.
    auto other_time = facts(unscoped);
    other_time.created_at = kLaterAt;
    EXPECT_EQ(ob::check_scope_provenance(r.document(), unscoped.intent_id, std::nullopt, other_time).value(),
              ob::ScopeProvenance::Other);
}

TEST(JournalQueries, TokenlessMarkers) {
    // A tokenless legacy intent: reservation, marker and typed quarantine.
    auto intent = reserved_intent(std::nullopt, kLegacyWav);
    ob::entry::TokenlessLegacyReconciled marker;
    marker.legacy_source_format = ob::TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378;
    marker.legacy_raw_title = intent.title;
    marker.legacy_phase = ob::IntentPhase::NeedsManualRetry;
    marker.legacy_error_kind = ob::LegacyErrorKind::MissingArtifact;
    ob::entry::TokenlessLegacyQuarantined typed;
    // States the same phase and cause as the marker, this time in the current failure kind instead
    // of the legacy one.
    typed.phase = ob::IntentPhase::NeedsManualRetry;
    typed.reason = ob::IntentFailureKind::MissingArtifact;
    intent = after(intent, {marker, typed});
    ob::OutboxState state;
    state.pending.emplace(intent.intent_id, intent);
    const Slot plain = slot(5);
    // A second intent without a marker, so the queries below have something to pass over.
    ob::reserve_direct(state, {plain.meeting, plain.session, std::nullopt, plain.wav, kAt, std::nullopt}).value();

    const auto found = ob::tokenless_legacy_reservation_markers(state, intent.intent_id);
    // Two layers to test: the outer one says the query succeeded, the inner one that a marker was
    // found. For the plain intent the query succeeds with an empty inner value.
    ASSERT_TRUE(found && *found);
    // The marker hash covers the history up to and including the marker, so the first two entries,
    // reservation and marker. The quarantine entry after them is left out.
    const std::vector<ob::PersistedTransition> prefix(intent.history.begin(), intent.history.begin() + 2);
    EXPECT_EQ((*found)->marker_sha256, support_sha(prefix));
    EXPECT_EQ((*found)->facts, (ob::ReservationFacts{"meeting-1", "session-1", kLegacyWav, kAt, std::nullopt}));
    EXPECT_EQ(ob::tokenless_legacy_reservation_markers(state, plain.intent_id).value(), std::nullopt);

    const auto all = ob::collect_tokenless_legacy_markers(state);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::map<std::string, std::string>{{intent.intent_id, (*found)->marker_sha256}}));
}

TEST(JournalReplay, RandomCommandsExecuteJournalAndReplay) {
    // With only three intents for 60 steps, about 20 commands hit each one, enough to reach states
    // beyond the reservation.
    constexpr int kSlots = 3;
    for (const unsigned seed : {7u, 2024u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // The standard fixes the output of mt19937 but not that of its distributions, so a plain
        // remainder gives the same commands for a seed on every platform. Adding or moving a pick
        // call changes all later commands.
        const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        JournalRecorder r;
        for (int step = 0; step < 60 && r.journaled() < 1024; ++step) {
            const Slot s = slot(pick(kSlots));
            const std::string& id = s.intent_id;
            // Yields no scope in 1 of 3 draws, kOtherScope in 1 of 6 and kScope in the remaining
            // half.
            const auto scope = [&]() -> std::optional<std::string> {
                return pick(3) == 0 ? std::nullopt : std::optional<std::string>(pick(4) == 0 ? kOtherScope : kScope);
            };
            const ob::BoundAudio audio_choice = slot_audio(s, pick(5) == 0 ? 48002 : 48000);
            ob::OutboxAction a;
            // Draws 0 to 19, so the default branch stands for 19 alone. Reserve has two cases, one
            // of them without a title, so repeated reservations can disagree on it.
            switch (pick(20)) {
                case 0:
                    a = action::Reserve{s.meeting, s.session, pick(4) ? "Weekly sync" : "Other", s.wav, kAt, scope()};
                    break;
                case 1:
                    a = action::AttachOriginatingScopeBeforeCapture{
                        id, scope().value_or(kScope),
                        pick(3) ? ob::ArtifactPresence::Absent : ob::ArtifactPresence::Present};
                    break;
                case 2:
                    a = action::DiscardIfNoCapturedArtifact{id, pick(2)
                                                                    ? ob::CaptureObservation::NoCapturedArtifact
                                                                    : ob::CaptureObservation::PartialCapturedArtifact};
                    break;
                case 3: a = action::Reserve{s.meeting, s.session, std::nullopt, s.wav, kAt, kScope}; break;
                case 4: a = action::BindAudio{id, audio_choice}; break;
                case 5: a = action::AdoptFinalizedLocalRecording{id, kScope, audio_choice}; break;
                case 6:
                    // The second form swaps the ".wav" ending, 4 characters, for ".upload.m4a":
                    // "session_...1.wav" becomes "session_...1.upload.m4a".
                    a = action::BindTransport{
                        id, pick(2) ? slot_transport(s)
                                    : transport(m4a_transport_wire(s.wav.substr(0, s.wav.size() - 4) + ".upload.m4a"))};
                    break;
                case 7: a = action::MarkUploading{id, kAt, scope()}; break;
                case 8: a = action::MarkNeedsSignIn{id}; break;
                case 9: a = action::MarkCredentialExpiredBeforeDispatch{id}; break;
                case 10: a = action::MarkAmbiguous{id}; break;
                // Casts 0, 1 or 2 straight to the enum, as the cases below do with their own
                // ranges. An enumerator added beyond the range would never be drawn until the pick
                // argument grows.
                case 11: a = action::RecoverAfterRestart{id, static_cast<ob::RecoveryObservation>(pick(3))}; break;
                case 12: a = action::QuarantineStartFailure{id}; break;
                case 13:
                    a = action::QuarantineFinalizedArtifactFailure{id,
                                                                   static_cast<ob::FinalizedArtifactFailure>(pick(2))};
                    break;
                case 14: a = action::QuarantinePreTransport{id, static_cast<ob::PreTransportFailure>(pick(3))}; break;
                case 15: a = action::MarkManualRetry{id, static_cast<ob::ManualRetryErrorKind>(pick(6))}; break;
                case 16: a = action::RequeueSafeNeedsSignIn{id, audio_choice}; break;
                case 17:
                    // The transport is built from the default audio of 48000, so it does not match
                    // when audio_choice is the 48002 variant.
                    a = action::ApproveRetry{
                        id, kLaterAt, audio_choice,
                        pick(2) ? std::optional<ob::BoundTransport>(slot_transport(s)) : std::nullopt};
                    break;
                case 18:
                    // The media ids are shared by all slots, unlike in mixed_journal, so different
                    // intents can claim the same one.
                    a = action::CommitReceipt{id, "remote-1", pick(3) ? "media-1" : "media-2", "workflow-1", kAt};
                    break;
                default: a = action::CleanupReceiptedPending{id}; break;
            }
            r.run("c-" + std::to_string(step), a);
            // Checked after every step, so a failure names the action that caused it. The
            // assertions stop the test at once because later steps build on this state.
            ASSERT_EQ(check_text(ob::encode_state(r.working())), "ok") << ob::kind_of(a);
            const auto text = ob::write_json(r.working()).value();
            const auto reread = ob::read_state(text);
            ASSERT_TRUE(reread);
            // Compares text, not states: reading and writing again must reproduce the JSON byte
            // for byte.
            EXPECT_EQ(ob::write_json(*reread).value(), text);
            ASSERT_EQ(check_text(ob::replay_command_journal(r.document())), "ok") << ob::kind_of(a);
        }
        // Keeps the test from passing with a nearly empty journal: at least 41 of the 60 commands
        // must have been recorded. Commands their action rejected count too, since they are
        // journaled with the rejection.
        EXPECT_GT(r.journaled(), 40u);
    }
}
