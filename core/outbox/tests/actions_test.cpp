/*
 * Applies outbox actions one after another to an in-memory state and compares results, refusals
 * and the intents left behind. The tests share one small wrapper that owns the state, and slots
 * with different numbers give separate intents in it, so several scenarios can live side by side.
 * Later checks lean on phases, history lengths and receipts produced by earlier steps, so
 * statements inside a test can't be reordered freely. Where a refusal must leave no trace, the
 * state or intent is compared with a copy. Some refusals do change the state, and those are
 * checked field by field.
 */
#include <gtest/gtest.h>

#include "invariants.hpp"
#include "journal_fixture.hpp"

using namespace fixture;
using ob::IntentFailureKind;
using ob::IntentPhase;
namespace action = ob::action;
namespace result = ob::result;

namespace {

// Applies actions to a state directly, as the journal replay does.
class Outbox {
public:
    // Hands back the outcome untouched, because result and rejection are not exclusive: a retry
    // refused under policy carries both.
    ob::ActionOutcome apply(const ob::OutboxAction& a) { return ob::apply_action(state, a); }
    // Applies and expects success.
    ob::OutboxCommandResult ok(const ob::OutboxAction& a) {
        // An unexpected rejection is reported with the action's kind but doesn't stop the test. A
        // missing result becomes None, so the caller still gets a value to compare.
        auto outcome = apply(a);
        EXPECT_FALSE(outcome.rejection) << ob::kind_of(a);
        return outcome.result.value_or(result::None{});
    }
    // `at` throws when the intent is no longer pending, for example after a discard or cleanup.
    // The reference points into the live state, so don't keep it across an action that may remove
    // the intent.
    const ob::IntentWire& intent(const Slot& s) const { return state.pending.at(s.intent_id); }

    // Public so that tests can copy it before an action and compare the whole of it afterwards.
    ob::OutboxState state;
};

// Reserve, bind audio and transport, start the upload.
void to_uploading(Outbox& o, const Slot& s) {
    // The order matters: an upload start is refused as an invalid transition while no transport is
    // bound.
    o.ok(reserve(s));
    o.ok(action::BindAudio{s.intent_id, slot_audio(s)});
    o.ok(action::BindTransport{s.intent_id, slot_transport(s)});
    o.ok(action::MarkUploading{s.intent_id, kAt, kScope});
}

// Two calls with the same slot give equal receipts, which a repeated commit accepts; another
// `media` gives a receipt that collides with the first.
action::CommitReceipt commit(const Slot& s, std::string media = "media-1") {
    return {s.intent_id, "remote-1", std::move(media), "workflow-1", kAt};
}

// Wraps the id in the result variant, so it compares directly with what `ok` returns.
ob::OutboxCommandResult intent_result(const Slot& s) { return result::Intent{s.intent_id}; }

// Supplies the optional that ActionOutcome holds as its rejection, for building expected outcomes
// in place.
std::optional<ob::OutboxErrorKind> kind(ob::OutboxErrorKind k) { return k; }

}  // namespace

TEST(Actions, ReserveIsIdempotentAndTheFirstIntentWins) {
    const Slot s = slot(1);
    Outbox o;
    EXPECT_EQ(o.ok(reserve(s)), intent_result(s));
    EXPECT_EQ(o.ok(reserve(s)), intent_result(s));
    // The second reserve answered with the existing id and added no entry.
    EXPECT_EQ(o.state.pending.size(), 1u);
    // The title is not part of an intent's identity, so this lands on the existing intent and is
    // refused. The stored title stays as first written.
    const auto other_title = o.apply(reserve(s, kScope, "Another title"));
    EXPECT_EQ(other_title, (ob::ActionOutcome{std::nullopt, kind(ob::OutboxErrorKind::IntentCollision)}));
    EXPECT_EQ(o.intent(s).title, "Weekly sync");
    // Spaces around the meeting id address the same intent.
    auto spaced = reserve(s);
    spaced.local_meeting_id = "  " + s.meeting + " ";
    EXPECT_EQ(o.ok(spaced), intent_result(s));

    // A receipted intent can never be reserved again, even after cleanup.
    const Slot r = slot(2);
    to_uploading(o, r);
    o.ok(commit(r));
    // The commit leaves the intent pending beside its new receipt, and cleanup then removes the
    // pending entry. The receipt outlives it and keeps blocking the slot.
    EXPECT_EQ(o.apply(reserve(r)).rejection, ob::OutboxErrorKind::AlreadyReceipted);
    EXPECT_EQ(o.ok(action::CleanupReceiptedPending{r.intent_id}), ob::OutboxCommandResult(result::Cleanup{true}));
    EXPECT_EQ(o.apply(reserve(r)).rejection, ob::OutboxErrorKind::AlreadyReceipted);
}

TEST(Actions, ScopeAttachmentBeforeCapture) {
    const Slot s = slot(1);
    Outbox o;
    o.ok(reserve(s, std::nullopt));
    // `Absent` is the caller's report that no artifact exists yet; the scope can be attached only
    // under that report.
    const action::AttachOriginatingScopeBeforeCapture attach{s.intent_id, kScope, ob::ArtifactPresence::Absent};
    EXPECT_EQ(o.ok(attach), intent_result(s));
    EXPECT_EQ(o.ok(attach), intent_result(s));
    // One entry for the reservation and one for the scope: the repeated attach appended nothing.
    EXPECT_EQ(o.intent(s).history.size(), 2u);
    EXPECT_EQ(
        o.apply(action::AttachOriginatingScopeBeforeCapture{s.intent_id, kOtherScope, ob::ArtifactPresence::Absent})
            .rejection,
        ob::OutboxErrorKind::ScopeMismatch);

    const Slot late = slot(2);
    o.ok(reserve(late, std::nullopt));
    // A full copy, so the comparison below would also catch a history entry or attention reason
    // written before the refusal.
    const auto state_before = o.state;
    EXPECT_EQ(
        o.apply(action::AttachOriginatingScopeBeforeCapture{late.intent_id, kScope, ob::ArtifactPresence::Present})
            .rejection,
        ob::OutboxErrorKind::InvalidTransition);
    EXPECT_EQ(o.state, state_before);
    // From here on the bound audio counts against attaching, so even a report of `Absent` is
    // refused for this slot.
    o.ok(action::BindAudio{late.intent_id, slot_audio(late)});
    EXPECT_EQ(o.apply(attach).rejection, std::nullopt);  // slot 1 again: unchanged
    EXPECT_EQ(o.apply(action::AttachOriginatingScopeBeforeCapture{late.intent_id, kScope, ob::ArtifactPresence::Absent})
                  .rejection,
              ob::OutboxErrorKind::InvalidTransition);
}

TEST(Actions, DiscardBeforeCapture) {
    const Slot s = slot(1);
    Outbox o;
    const auto discard = [&](ob::CaptureObservation observation) {
        return o.apply(action::DiscardIfNoCapturedArtifact{s.intent_id, observation});
    };
    // Builds an accepted outcome, with a result and no rejection. Comparing whole outcomes
    // therefore also proves that the discard wasn't refused.
    const auto outcome = [](ob::DiscardOutcome d) {
        return ob::ActionOutcome{ob::OutboxCommandResult(result::Discard{d}), std::nullopt};
    };
    // Nothing is reserved yet. A discard treats that as success with AlreadyAbsent, not as a
    // missing intent.
    EXPECT_EQ(discard(ob::CaptureObservation::NoCapturedArtifact), outcome(ob::DiscardOutcome::AlreadyAbsent));
    o.ok(reserve(s, std::nullopt));
    EXPECT_EQ(discard(ob::CaptureObservation::PartialCapturedArtifact),
              outcome(ob::DiscardOutcome::PreservedForManualRetry));
    EXPECT_EQ(o.intent(s).phase, IntentPhase::LocalOnly);
    EXPECT_EQ(o.intent(s).attention_reason, IntentFailureKind::CaptureStartPartial);
    // Once preserved, the intent stays preserved: neither a repeated report nor a later report of
    // no artifact removes it or lengthens its history.
    const auto entries = o.intent(s).history.size();
    EXPECT_EQ(discard(ob::CaptureObservation::PartialCapturedArtifact),
              outcome(ob::DiscardOutcome::PreservedForManualRetry));
    EXPECT_EQ(discard(ob::CaptureObservation::NoCapturedArtifact),
              outcome(ob::DiscardOutcome::PreservedForManualRetry));
    EXPECT_EQ(o.intent(s).history.size(), entries);

    const Slot t = slot(2);
    o.ok(reserve(t));
    EXPECT_EQ(o.apply(action::DiscardIfNoCapturedArtifact{t.intent_id, ob::CaptureObservation::NoCapturedArtifact}),
              outcome(ob::DiscardOutcome::Discarded));
    EXPECT_FALSE(o.state.pending.contains(t.intent_id));
    // A discard leaves no receipt, so the same slot can be reserved again, unlike one that was
    // uploaded.
    o.ok(reserve(t));
    o.ok(action::BindAudio{t.intent_id, slot_audio(t)});
    // Bound audio outweighs the observation in the action: the intent is kept although the caller
    // reports no artifact.
    EXPECT_EQ(
        o.apply(action::DiscardIfNoCapturedArtifact{t.intent_id, ob::CaptureObservation::NoCapturedArtifact}).rejection,
        ob::OutboxErrorKind::InvalidTransition);
}

TEST(Actions, UploadPathAndReceipts) {
    const Slot s = slot(1);
    Outbox o;
    o.ok(reserve(s));
    o.ok(action::BindAudio{s.intent_id, slot_audio(s)});
    // Audio alone makes the intent ready; the transport is still needed before the upload can
    // start.
    EXPECT_EQ(o.intent(s).phase, IntentPhase::Ready);
    // Not idempotent: a second binding of the same transport appends again.
    o.ok(action::BindTransport{s.intent_id, slot_transport(s)});
    o.ok(action::BindTransport{s.intent_id, slot_transport(s)});
    // Reservation, audio and two transport bindings make four.
    EXPECT_EQ(o.intent(s).history.size(), 4u);
    EXPECT_EQ(o.apply(action::MarkAmbiguous{s.intent_id}).rejection, ob::OutboxErrorKind::InvalidTransition);
    // Recovery of a ready intent is accepted but does nothing, so the history stays at four
    // entries.
    EXPECT_EQ(o.apply(action::RecoverAfterRestart{s.intent_id, ob::RecoveryObservation::Missing}).rejection,
              std::nullopt);
    EXPECT_EQ(o.intent(s).history.size(), 4u);
    // Cleanup needs a receipt and a commit needs a started upload; at this point there is neither.
    EXPECT_EQ(o.apply(action::CleanupReceiptedPending{s.intent_id}).rejection, ob::OutboxErrorKind::ReceiptRequired);
    EXPECT_EQ(o.apply(commit(s)).rejection, ob::OutboxErrorKind::InvalidTransition);
    o.ok(action::MarkUploading{s.intent_id, kAt, kScope});
    EXPECT_EQ(o.intent(s).attempt_count, 1u);
    EXPECT_EQ(o.intent(s).phase, IntentPhase::Uploading);

    EXPECT_EQ(o.ok(commit(s)), intent_result(s));
    // Taken after the first commit to show that an identical second one changes nothing, while a
    // receipt with another media id is refused.
    const auto receipted = o.state;
    EXPECT_EQ(o.ok(commit(s)), intent_result(s));
    EXPECT_EQ(o.state, receipted);
    EXPECT_EQ(o.apply(commit(s, "media-2")).rejection, ob::OutboxErrorKind::ReceiptCollision);
    // The flag tells whether a pending entry was removed, so a repeated cleanup succeeds with
    // false.
    EXPECT_EQ(o.ok(action::CleanupReceiptedPending{s.intent_id}), ob::OutboxCommandResult(result::Cleanup{true}));
    EXPECT_EQ(o.ok(action::CleanupReceiptedPending{s.intent_id}), ob::OutboxCommandResult(result::Cleanup{false}));
    // The pending entry is gone, but the receipt still answers for the id, hence AlreadyReceipted
    // and not IntentMissing.
    EXPECT_EQ(o.apply(action::BindAudio{s.intent_id, slot_audio(s)}).rejection, ob::OutboxErrorKind::AlreadyReceipted);

    // Hosted ids are stored trimmed.
    const Slot t = slot(2);
    to_uploading(o, t);
    o.ok(action::CommitReceipt{t.intent_id, " remote-2 ", "media-2", "workflow-2", kAt});
    EXPECT_EQ(o.state.receipts.at(t.intent_id).remote_meeting_id, "remote-2");
    // Slot 3 was never reserved, so its id has neither a pending entry nor a receipt.
    EXPECT_EQ(o.apply(action::CommitReceipt{slot(3).intent_id, "r", "m", "w", kAt}).rejection,
              ob::OutboxErrorKind::IntentMissing);
}

TEST(Actions, RefusalsAndQuarantines) {
    const Slot s = slot(1);
    Outbox o;
    o.ok(reserve(s));
    o.ok(action::BindAudio{s.intent_id, slot_audio(s)});
    EXPECT_EQ(o.apply(action::MarkUploading{s.intent_id, kAt, kScope}).rejection,
              ob::OutboxErrorKind::InvalidTransition);
    // The transport is still missing here too, so InvalidField shows that the time is checked
    // before the transition rule.
    EXPECT_EQ(o.apply(action::MarkUploading{s.intent_id, "now", kScope}).rejection, ob::OutboxErrorKind::InvalidField);
    // Without a current scope the intent is parked and the command refused.
    const auto parked = o.apply(action::MarkUploading{s.intent_id, kAt, std::nullopt});
    // A rejection doesn't mean an untouched state: this one moves the intent to NeedsSignIn, and a
    // caller that dropped the state on refusal would lose that.
    EXPECT_EQ(parked.rejection, ob::OutboxErrorKind::ScopeUnavailable);
    EXPECT_EQ(o.intent(s).phase, IntentPhase::NeedsSignIn);
    EXPECT_EQ(o.intent(s).attention_reason, IntentFailureKind::AuthUnavailable);

    // A requeue with other audio quarantines; with the same audio it requeues.
    const auto requeue = o.apply(action::RequeueSafeNeedsSignIn{s.intent_id, slot_audio(s, 48002)});
    // The changed audio is reported through the result, and the intent leaves the sign-in phase
    // for manual retry.
    EXPECT_EQ(requeue.result, ob::OutboxCommandResult(
                                  result::Requeue{ob::requeue_outcome::Quarantined{IntentFailureKind::AudioChanged}}));
    EXPECT_EQ(o.intent(s).phase, IntentPhase::NeedsManualRetry);
    // Requeueing works from the sign-in phase, which the quarantine has just ended, so even the
    // bound audio is refused now.
    EXPECT_EQ(o.apply(action::RequeueSafeNeedsSignIn{s.intent_id, slot_audio(s)}).rejection,
              ob::OutboxErrorKind::InvalidTransition);

    // The retry decision: other audio is refused under policy and quarantined
    // again; the bound audio is approved.
    const auto refused = o.apply(action::ApproveRetry{s.intent_id, kLaterAt, slot_audio(s, 48002), std::nullopt});
    EXPECT_EQ(refused,
              (ob::ActionOutcome{
                  ob::OutboxCommandResult(result::Retry{ob::retry_outcome::Rejected{IntentFailureKind::AudioChanged}}),
                  kind(ob::OutboxErrorKind::PolicyRejected)}));
    EXPECT_EQ(ob::kind_of(o.intent(s).history.back()), "quarantined");
    const auto approved = o.apply(action::ApproveRetry{s.intent_id, kLaterAt, slot_audio(s), std::nullopt});
    EXPECT_EQ(approved.result, ob::OutboxCommandResult(result::Retry{ob::retry_outcome::Approved{}}));
    EXPECT_EQ(o.intent(s).phase, IntentPhase::Ready);
    // The time is the one carried by the action, so applying the same action again later gives the
    // same state.
    EXPECT_EQ(o.intent(s).manual_retry_approved_at, kLaterAt);

    // An unbound missing artifact cannot be approved, and nothing changes.
    const Slot m = slot(2);
    o.ok(reserve(m));
    o.ok(action::QuarantineFinalizedArtifactFailure{m.intent_id, ob::FinalizedArtifactFailure::Missing});
    const auto before = o.state;
    // No audio was ever bound to this intent, so there is no identity to compare the offered audio
    // with. Unlike the refusal above, this one adds no history entry.
    EXPECT_EQ(o.apply(action::ApproveRetry{m.intent_id, kLaterAt, slot_audio(m), std::nullopt}).result,
              ob::OutboxCommandResult(result::Retry{ob::retry_outcome::Rejected{IntentFailureKind::AudioChanged}}));
    EXPECT_EQ(o.state, before);

    // Quarantines that the phase does not allow report the rule's text.
    const Slot q = slot(3);
    o.ok(reserve(q));
    // The intent is reserved but has no audio yet, which is too early for both quarantines below.
    EXPECT_EQ(o.apply(action::QuarantinePreTransport{q.intent_id, ob::PreTransportFailure::ScopeMismatch}).rejection,
              ob::OutboxErrorKind::InvalidState);
    EXPECT_EQ(o.apply(action::MarkManualRetry{q.intent_id, ob::ManualRetryErrorKind::AuthScopeChanged}).rejection,
              ob::OutboxErrorKind::InvalidState);
    // A candidate found after a restart isn't bound at once. It waits for approval, and the
    // approval binds the offered audio and records where it came from.
    o.ok(action::RecoverAfterRestart{q.intent_id, ob::RecoveryObservation::SafeCandidate});
    EXPECT_EQ(o.intent(q).attention_reason, IntentFailureKind::RecoveredArtifactNeedsApproval);
    o.ok(action::ApproveRetry{q.intent_id, kLaterAt, slot_audio(q), std::nullopt});
    EXPECT_EQ(o.intent(q).bound_audio_source, ob::BoundAudioSource::UserApprovedRecovery);
    // The same command that was refused before the approval is accepted now that audio is bound.
    o.ok(action::MarkManualRetry{q.intent_id, ob::ManualRetryErrorKind::AuthScopeChanged});
    EXPECT_EQ(o.intent(q).attention_reason, IntentFailureKind::ScopeMismatch);

    // Named operations report a rule's refusal as a refused transition.
    const Slot n = slot(4);
    o.ok(reserve(n, std::nullopt));
    // Work on a copy, because the append changes the intent passed to it. No audio is bound, so
    // the transport entry is refused and the copy must still equal the stored intent.
    auto intent = o.intent(n);
    const auto refused_bind =
        ob::append_transition_as(intent, ob::entry::TransportBound{slot_transport(n)}, "bind transport");
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(refused_bind);
    EXPECT_EQ(refused_bind.error().message(), "invalid transition for bind transport");
    EXPECT_EQ(intent, o.intent(n));
}

TEST(Actions, LegacyReadyImport) {
    const Slot s = slot(1);
    ob::LegacyReadyRecordFields fields{s.meeting, s.session,     "Old\nrecording",  s.wav, kAt,
                                       kScope,    slot_audio(s), slot_transport(s), 2,     kAt};
    const auto record = ob::LegacyReadyRecord::create(fields).value();
    Outbox o;
    // The import needs no earlier reserve: it creates the intent itself, under the same id that a
    // reserve of this meeting and session would give.
    EXPECT_EQ(o.ok(action::QuarantineLegacyReadyWithoutProvenance{record}), intent_result(s));
    EXPECT_EQ(o.intent(s).phase, IntentPhase::NeedsManualRetry);
    EXPECT_EQ(o.intent(s).title, "Old recording");
    // The imported intent already waits for manual retry, so it can't be sent there again.
    EXPECT_EQ(o.apply(action::MarkManualRetry{s.intent_id, ob::ManualRetryErrorKind::ArtifactChanged}).rejection,
              ob::OutboxErrorKind::InvalidTransition);
    // Replays the history and compares, which proves that the joined title and the imported
    // bindings follow from the recorded entries.
    EXPECT_TRUE(ob::validate_intent_against_history(o.intent(s)));
}
