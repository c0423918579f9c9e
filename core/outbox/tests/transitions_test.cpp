/*
 * Applies history entries to intents with apply_transition and checks the resulting phase, the
 * changed members or the exact refusal text. Fixture builders supply an intent at a given stage,
 * and after() runs further entries on it where a test needs a later one. Other tests call the
 * quarantine rule and the marker check directly, without an intent. The legacy tests depend on
 * order: a marker ties the old record to its reservation first, and a typed quarantine that agrees
 * with it follows.
 */
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "norvalis/outbox/legacy.hpp"

using namespace fixture;
using ob::IntentFailureKind;
using ob::IntentPhase;
namespace entry = ob::entry;

namespace {

// Takes the id and title from the given intent, because a marker that disagrees with its
// reservation on either is refused. Members not set here keep their defaults, and the tests
// override them to describe other kinds of record.
entry::TokenlessLegacyReconciled awaiting_marker(const ob::IntentWire& intent) {
    entry::TokenlessLegacyReconciled m;
    m.legacy_source_format = ob::TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378;
    m.legacy_expected_intent_id = intent.intent_id;
    m.legacy_raw_title = intent.title;
    m.legacy_phase = IntentPhase::AwaitingArtifact;
    return m;
}

// Phase and error kind belong together, and the typed quarantine that follows has to repeat both:
// NeedsManualRetry with MissingArtifact. The audio stays unset.
entry::TokenlessLegacyReconciled missing_artifact_marker(const ob::IntentWire& intent) {
    auto m = awaiting_marker(intent);
    m.legacy_phase = IntentPhase::NeedsManualRetry;
    m.legacy_error_kind = ob::LegacyErrorKind::MissingArtifact;
    return m;
}

// Leaves the audio unset. Tests whose legacy record has audio add it to the result before applying
// it.
entry::TokenlessLegacyQuarantined typed_quarantine(IntentPhase phase, IntentFailureKind reason) {
    entry::TokenlessLegacyQuarantined q;
    q.phase = phase;
    q.reason = reason;
    return q;
}

// Reserves under the legacy name, so that the legacy audio used in these tests carries the name
// the intent expects.
ob::IntentWire legacy_reserved(std::optional<std::string> scope = std::nullopt) {
    return reserved_intent(std::move(scope), kLegacyWav);
}

// One row of the table. start and entry are functions, so the intent is built when the row runs
// and the entry can be derived from it, as the marker rows need for id and title. A row sets
// either error or phase: the loop reads phase only when error is empty, so an accepting row must
// have one.
struct TransitionCase {
    const char* name;
    std::function<ob::IntentWire()> start;
    std::function<ob::PersistedTransition(const ob::IntentWire&)> entry;
    std::optional<std::string> error;  // display text of the refusal
    std::optional<IntentPhase> phase;  // phase after an accepted entry
};

}  // namespace

TEST(ApplyTransition, EveryEntryKindAcceptsAndRefuses) {
    // Wraps an entry that doesn't depend on the start intent. The closure holds its own copy, so
    // the entry lives as long as the table.
    const auto fixed = [](ob::PersistedTransition e) { return [e](const ob::IntentWire&) { return e; }; };
    // 48002 is even and therefore still whole 16-bit samples, so rows that use it test a different
    // identity and not a malformed value.
    const auto other_audio = [] { return audio(kWav, 48002); };
    // The scope of the start intent decides where some entries lead: bound audio gives Ready with
    // a scope and LocalOnly without one, and a partial capture gives NeedsManualRetry or
    // LocalOnly. An entry in the wrong phase or without its proof is refused as invalid durable
    // state. Different audio or transport is mostly refused as a changed identity, but a sign-in
    // requeue reports it as lacking exact audio.
    const TransitionCase cases[] = {
        {"scope attached to an awaiting intent", [] { return reserved_intent(); },
         fixed(entry::OriginatingScopeAttached{kScope}), std::nullopt, IntentPhase::AwaitingArtifact},
        {"scope attached after audio", ready_intent, fixed(entry::OriginatingScopeAttached{kScope}),
         "invalid durable state: originating scope attachment is out of order", std::nullopt},
        {"scope confirmed at stop", [] { return reserved_intent(); }, fixed(entry::UploadScopeConfirmedAtStop{kScope}),
         std::nullopt, IntentPhase::AwaitingArtifact},
        {"scope confirmed over a scope", [] { return reserved_intent(kScope); },
         fixed(entry::UploadScopeConfirmedAtStop{kScope}),
         "invalid durable state: Stop upload scope confirmation is out of order", std::nullopt},
        {"audio bound with a scope", [] { return reserved_intent(kScope); }, fixed(entry::ExplicitAudioBound{audio()}),
         std::nullopt, IntentPhase::Ready},
        {"audio bound without a scope", [] { return reserved_intent(); }, fixed(entry::ExplicitAudioBound{audio()}),
         std::nullopt, IntentPhase::LocalOnly},
        {"audio bound under another name", [] { return reserved_intent(kScope); },
         fixed(entry::ExplicitAudioBound{audio(kOtherWav)}), "audio identity changed", std::nullopt},
        {"audio bound twice", ready_intent, fixed(entry::ExplicitAudioBound{audio()}),
         "invalid durable state: audio binding is out of order", std::nullopt},
        {"local recording adopted", local_only_intent, fixed(entry::FinalizedLocalRecordingAdopted{kScope, audio()}),
         std::nullopt, IntentPhase::Ready},
        {"local recording adopted with other audio", local_only_intent,
         [&](const ob::IntentWire&) {
             // Adoption has to bring the audio the local-only intent already has. It attaches a
             // scope and makes the intent Ready, but does not replace the recording.
             return entry::FinalizedLocalRecordingAdopted{kScope, other_audio()};
         },
         "audio identity changed", std::nullopt},
        {"local recording adopted when ready", ready_intent,
         fixed(entry::FinalizedLocalRecordingAdopted{kScope, audio()}),
         "invalid durable state: finalized local adoption is out of order", std::nullopt},
        {"legacy ready import", [] { return reserved_intent(kScope); },
         fixed(entry::LegacyReadyQuarantined{audio(), transport(), 2, kAt}), std::nullopt,
         IntentPhase::NeedsManualRetry},
        {"legacy ready import with attempts but no transport", [] { return reserved_intent(kScope); },
         fixed(entry::LegacyReadyQuarantined{audio(), std::nullopt, 2, kAt}),
         "invalid durable state: legacy retry lacks transport proof", std::nullopt},
        {"legacy ready import without attempts but with a time", [] { return reserved_intent(kScope); },
         fixed(entry::LegacyReadyQuarantined{audio(), std::nullopt, 0, kAt}),
         "invalid durable state: legacy ready attempt is malformed", std::nullopt},
        {"identity marker on an awaiting intent", [] { return legacy_reserved(); },
         [](const ob::IntentWire& i) { return awaiting_marker(i); }, std::nullopt, IntentPhase::AwaitingArtifact},
        {"identity marker naming another intent", [] { return legacy_reserved(); },
         [](const ob::IntentWire& i) {
             auto m = awaiting_marker(i);
             // Still 64 lower-case hex digits, so it is the disagreement with the intent that is
             // refused and not the form of the id.
             m.legacy_expected_intent_id = std::string(64, 'e');
             return m;
         },
         "invalid durable state: tokenless legacy marker expected intent is inconsistent", std::nullopt},
        {"identity marker with another title", [] { return legacy_reserved(); },
         [](const ob::IntentWire& i) {
             auto m = awaiting_marker(i);
             // The intent id is right here, which shows that the title is compared on its own.
             m.legacy_raw_title = "Another";
             return m;
         },
         "invalid durable state: tokenless legacy marker title disagrees with its reservation", std::nullopt},
        {"typed quarantine after its marker",
         [] {
             auto i = legacy_reserved();
             // The marker is made from the fresh reservation, so its id and title agree, and it is
             // already applied when the quarantine under test arrives.
             return after(i, {missing_artifact_marker(i)});
         },
         fixed(typed_quarantine(IntentPhase::NeedsManualRetry, IntentFailureKind::MissingArtifact)), std::nullopt,
         IntentPhase::NeedsManualRetry},
        {"typed quarantine without marker", [] { return legacy_reserved(); },
         fixed(typed_quarantine(IntentPhase::NeedsManualRetry, IntentFailureKind::MissingArtifact)),
         "invalid durable state: tokenless legacy quarantine lacks its identity marker", std::nullopt},
        {"typed quarantine disagreeing with its marker",
         [] {
             auto i = legacy_reserved();
             // Same start as in the accepted row. The quarantine gives the same reason but
             // LocalOnly where the marker says NeedsManualRetry, so the phase alone causes the
             // refusal.
             return after(i, {missing_artifact_marker(i)});
         },
         fixed(typed_quarantine(IntentPhase::LocalOnly, IntentFailureKind::MissingArtifact)),
         "invalid durable state: tokenless legacy quarantine disagrees with its identity marker", std::nullopt},
        {"transport bound", ready_intent, fixed(entry::TransportBound{transport()}), std::nullopt, IntentPhase::Ready},
        {"compressed transport bound", ready_intent, fixed(entry::TransportBound{transport(m4a_transport_wire())}),
         std::nullopt, IntentPhase::Ready},
        {"uncompressed transport with another digest", ready_intent,
         [](const ob::IntentWire&) {
             auto t = wav_transport_wire();
             // This intent has audio but no transport yet, so there is no earlier transport to
             // disagree with; the digest is held against that of the audio.
             t.sha256_hex = std::string(64, 'f');
             return entry::TransportBound{transport(t)};
         },
         "transport identity changed", std::nullopt},
        {"other transport over a bound one", ready_with_transport,
         fixed(entry::TransportBound{transport(m4a_transport_wire())}), "transport identity changed", std::nullopt},
        {"transport bound while awaiting", [] { return reserved_intent(kScope); },
         fixed(entry::TransportBound{transport()}), "invalid durable state: transport binding is out of order",
         std::nullopt},
        {"upload started", ready_with_transport, fixed(entry::UploadStarted{kAt, kScope}), std::nullopt,
         IntentPhase::Uploading},
        {"upload started without transport", ready_intent, fixed(entry::UploadStarted{kAt, kScope}),
         "invalid durable state: upload start lacks causal proof", std::nullopt},
        {"upload started with a bad time", ready_with_transport, fixed(entry::UploadStarted{"2024-05-01", kScope}),
         "invalid durable state: upload start lacks causal proof", std::nullopt},
        {"upload started at the attempt limit",
         [] {
             auto i = ready_with_transport();
             // Set by hand, since no test could reach this count by applying entries. One more
             // attempt would wrap the 32-bit counter to 0, so the start is refused.
             i.attempt_count = std::numeric_limits<std::uint32_t>::max();
             i.manual_retry_approved_at = kAt;
             return i;
         },
         fixed(entry::UploadStarted{kAt, kScope}), "invalid durable state: attempt count overflow", std::nullopt},
        {"needs sign in", ready_intent, fixed(entry::NeedsSignIn{}), std::nullopt, IntentPhase::NeedsSignIn},
        {"needs sign in while awaiting", [] { return reserved_intent(kScope); }, fixed(entry::NeedsSignIn{}),
         "invalid durable state: sign-in transition is out of order", std::nullopt},
        {"credential expired", uploading_intent, fixed(entry::CredentialExpiredBeforeDispatch{}), std::nullopt,
         IntentPhase::NeedsSignIn},
        {"credential expired when ready", ready_intent, fixed(entry::CredentialExpiredBeforeDispatch{}),
         "invalid durable state: credential expiry compensation is out of order", std::nullopt},
        {"ambiguous upload quarantined", uploading_intent,
         fixed(entry::Quarantined{IntentFailureKind::AmbiguousTransport}), std::nullopt, IntentPhase::NeedsManualRetry},
        {"ambiguous quarantine of a ready intent", ready_intent,
         fixed(entry::Quarantined{IntentFailureKind::AmbiguousTransport}),
         "invalid durable state: quarantine reason is out of order", std::nullopt},
        {"partial capture without scope", [] { return reserved_intent(); },
         fixed(entry::Quarantined{IntentFailureKind::CaptureStartPartial}), std::nullopt, IntentPhase::LocalOnly},
        {"partial capture with scope", [] { return reserved_intent(kScope); },
         fixed(entry::Quarantined{IntentFailureKind::CaptureStartPartial}), std::nullopt,
         IntentPhase::NeedsManualRetry},
        {"local-only intents take no quarantine", local_only_intent,
         fixed(entry::Quarantined{IntentFailureKind::AudioChanged}),
         "invalid durable state: quarantine reason is out of order", std::nullopt},
        {"retry approved for a failed start",
         [] { return after(reserved_intent(kScope), {entry::Quarantined{IntentFailureKind::CaptureStartFailed}}); },
         fixed(entry::RetryApproved{kLaterAt, audio(), std::nullopt}), std::nullopt, IntentPhase::Ready},
        {"retry approved while awaiting", [] { return reserved_intent(kScope); },
         fixed(entry::RetryApproved{kLaterAt, audio(), std::nullopt}),
         "invalid durable state: retry approval is out of order", std::nullopt},
        {"retry approved for a missing artifact",
         [] { return after(reserved_intent(kScope), {entry::Quarantined{IntentFailureKind::MissingArtifact}}); },
         fixed(entry::RetryApproved{kLaterAt, audio(), std::nullopt}), "audio identity changed", std::nullopt},
        {"retry approved with another transport after an attempt",
         [] { return after(uploading_intent(), {entry::Quarantined{IntentFailureKind::AmbiguousTransport}}); },
         fixed(entry::RetryApproved{kLaterAt, audio(), std::nullopt}), "transport identity changed", std::nullopt},
        {"sign-in requeue", needs_sign_in_intent, fixed(entry::SignInRequeued{audio()}), std::nullopt,
         IntentPhase::Ready},
        {"sign-in requeue with other audio", needs_sign_in_intent,
         [&](const ob::IntentWire&) { return entry::SignInRequeued{other_audio()}; },
         "invalid durable state: sign-in requeue lacks exact audio", std::nullopt},
        {"second reservation", [] { return reserved_intent(); },
         [](const ob::IntentWire& i) { return i.history.front(); }, "invalid durable state: reservation must be first",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A failed ASSERT returns from the whole test, so the rows after it don't run. The trace
        // names the row that stopped it.
        SCOPED_TRACE(c.name);
        ob::IntentWire intent = c.start();
        // apply_transition works on the intent in place, so a copy is needed to show that a
        // refusal changed nothing.
        const ob::IntentWire before = intent;
        // The entry is returned by value before the call starts. In the second-reservation row it
        // is therefore a copy of the first history element and not a reference into the intent
        // being changed.
        const auto applied = ob::apply_transition(intent, c.entry(intent));
        if (c.error) {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error().message(), *c.error);
            EXPECT_EQ(intent, before) << "a refused entry must leave the intent as it was";
        } else {
            // GoogleTest evaluates the streamed text only when the assertion fails, so error()
            // isn't read on an accepted result.
            ASSERT_TRUE(applied) << applied.error().message();
            EXPECT_EQ(intent.phase, *c.phase);
        }
    }
}

TEST(ApplyTransition, EffectsOnTheIntentMembers) {
    // Binding audio records its source; the upload clears attention and counts.
    auto intent = ready_with_transport();
    EXPECT_EQ(intent.bound_audio_source, ob::BoundAudioSource::ExplicitStop);
    EXPECT_EQ(intent.bound_transport, wav_transport_wire());
    // The start raises the count from 0 to 1 and takes the attempt time from the entry, not from a
    // clock, so the expected value is exact.
    intent = after(intent, {entry::UploadStarted{kAt, kScope}});
    EXPECT_EQ(intent.attempt_count, 1u);
    EXPECT_EQ(intent.last_attempt_at, kAt);
    EXPECT_FALSE(intent.attention_reason);

    // The same transport twice changes nothing.
    auto bound = ready_with_transport();
    // The whole intent is compared, not just the transport. A different transport over a bound one
    // is refused, as the table above shows; the equal one is accepted without effect.
    const auto copy = bound;
    ASSERT_TRUE(ob::apply_transition(bound, entry::TransportBound{transport()}));
    EXPECT_EQ(bound, copy);

    // A credential that expired before dispatch survives the sign-in steps.
    auto expired = after(uploading_intent(), {entry::CredentialExpiredBeforeDispatch{}});
    EXPECT_EQ(expired.attention_reason, IntentFailureKind::CredentialExpiredBeforeDispatch);
    expired = after(expired, {entry::SignInRequeued{audio()}});
    EXPECT_EQ(expired.attention_reason, IntentFailureKind::CredentialExpiredBeforeDispatch);
    // A plain need to sign in sets AuthUnavailable, as the last check of this group shows. Here
    // the earlier reason must not be overwritten by it, even though the requeue in between made
    // the intent Ready again.
    expired = after(expired, {entry::NeedsSignIn{}});
    EXPECT_EQ(expired.attention_reason, IntentFailureKind::CredentialExpiredBeforeDispatch);
    EXPECT_EQ(needs_sign_in_intent().attention_reason, IntentFailureKind::AuthUnavailable);

    // An approved recovery binds the observed audio as user-approved.
    auto recovered = after(reserved_intent(kScope), {entry::Quarantined{IntentFailureKind::CaptureStartFailed},
                                                     entry::RetryApproved{kLaterAt, audio(), std::nullopt}});
    // The failed start left no audio bound, so the approval supplies it. The same approval after
    // MissingArtifact is refused as a changed audio identity, so the quarantine reason matters
    // here.
    EXPECT_EQ(recovered.bound_audio, audio_wire());
    EXPECT_EQ(recovered.bound_audio_source, ob::BoundAudioSource::UserApprovedRecovery);
    EXPECT_EQ(recovered.manual_retry_approved_at, kLaterAt);
    EXPECT_FALSE(recovered.attention_reason);

    // A legacy import carries its attempts and waits for approval; approving
    // it gives the audio a source.
    auto imported = after(reserved_intent(kScope), {entry::LegacyReadyQuarantined{audio(), transport(), 2, kAt}});
    EXPECT_EQ(imported.attention_reason, IntentFailureKind::ArtifactProvenanceNeedsApproval);
    EXPECT_EQ(imported.attempt_count, 2u);
    // The import binds audio without saying how it was captured. While the source is missing,
    // legacy_audio_awaits_approval answers true, and the approval below ends that state by setting
    // one.
    EXPECT_FALSE(imported.bound_audio_source);
    EXPECT_TRUE(ob::legacy_audio_awaits_approval(imported));
    // The transport is handed in again because attempts were already counted. In the table above,
    // an approval without a transport after an attempt is refused as a changed transport identity.
    imported = after(imported, {entry::RetryApproved{kLaterAt, audio(), transport()}});
    EXPECT_EQ(imported.bound_audio_source, ob::BoundAudioSource::UserApprovedRecovery);
    EXPECT_FALSE(ob::legacy_audio_awaits_approval(imported));
}

TEST(ApplyTransition, QuarantineTable) {
    using F = IntentFailureKind;
    using P = IntentPhase;
    struct Case {
        P phase;
        F reason;
        bool scoped;
        // Empty when the reason isn't allowed in that phase.
        std::optional<P> target;
    };
    // Without a scope a failed start stays LocalOnly, but a missing artifact goes to
    // NeedsManualRetry even then. ReceiptPersistFailed is accepted while Uploading and refused
    // when Ready. An intent in NeedsManualRetry can take a new reason such as TransportChanged and
    // stays in its phase, while ArtifactChanged is refused there.
    const Case cases[] = {
        {P::AwaitingArtifact, F::RecoveredArtifactNeedsApproval, true, P::NeedsManualRetry},
        {P::AwaitingArtifact, F::CaptureStartFailed, false, P::LocalOnly},
        {P::AwaitingArtifact, F::MissingArtifact, false, P::NeedsManualRetry},
        {P::AwaitingArtifact, F::AudioChanged, true, std::nullopt},
        {P::Ready, F::TransportChanged, true, P::NeedsManualRetry},
        {P::Ready, F::ReceiptPersistFailed, true, std::nullopt},
        {P::Uploading, F::ReceiptPersistFailed, true, P::NeedsManualRetry},
        {P::Uploading, F::ScopeMismatch, true, std::nullopt},
        {P::NeedsSignIn, F::AudioChanged, true, P::NeedsManualRetry},
        {P::NeedsSignIn, F::PrepareFailed, true, std::nullopt},
        {P::LocalOnly, F::ScopeMismatch, false, std::nullopt},
        {P::NeedsManualRetry, F::TransportChanged, true, P::NeedsManualRetry},
        {P::NeedsManualRetry, F::ArtifactChanged, true, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ob::quarantine_target(c.phase, c.reason, c.scoped), c.target)
            << ob::word(c.phase) << " / " << ob::word(c.reason);
    }
}

TEST(TokenlessLegacy, MarkerMemberConsistency) {
    // Sets no intent id or title, unlike awaiting_marker. check_tokenless_marker gets the marker,
    // a scope flag and an audio name, so it has no intent to compare those two with.
    const auto base = [] {
        entry::TokenlessLegacyReconciled m;
        m.legacy_source_format = ob::TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378;
        m.legacy_phase = IntentPhase::AwaitingArtifact;
        return m;
    };
    const auto legacy_audio = [] { return audio(kLegacyWav); };
    // The marker is a function so that a row can build on base() and change what it needs. scoped
    // says whether the reservation has a scope, and an empty error means the marker is accepted.
    struct Case {
        const char* name;
        std::function<entry::TokenlessLegacyReconciled()> marker;
        bool scoped;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"awaiting record", base, false, std::nullopt},
        {"one attempt without its time",
         [&] {
             auto m = base();
             // Count and time must agree: one attempt needs the time of that attempt, so this
             // fails before the phase comes into question.
             m.legacy_attempt_count = 1;
             return m;
         },
         false, "invalid legacy_tokenless_attempt"},
        {"one attempt with its time while awaiting",
         [&] {
             auto m = base();
             // Count and time now agree, so the next rule applies: a record still waiting for its
             // artifact can't have made an attempt.
             m.legacy_attempt_count = 1;
             m.legacy_last_attempt_at = kAt;
             return m;
         },
         false, "invalid legacy_tokenless_phase"},
        {"ready without a scope",
         [&] {
             auto m = base();
             // The next row builds the same marker and passes. The scope flag alone makes the
             // difference, since Ready requires a scope.
             m.legacy_phase = IntentPhase::Ready;
             m.legacy_audio = legacy_audio();
             return m;
         },
         false, "invalid legacy_tokenless_phase"},
        {"ready with a scope",
         [&] {
             auto m = base();
             m.legacy_phase = IntentPhase::Ready;
             m.legacy_audio = legacy_audio();
             return m;
         },
         true, std::nullopt},
        {"audio source without audio",
         [&] {
             auto m = base();
             // A source says how audio came to be bound, so it is refused when there is no audio
             // for it to describe.
             m.legacy_audio_source = ob::StopProvenance::ExplicitStop;
             return m;
         },
         false, "invalid legacy_tokenless_audio_source"},
        {"bad timestamp",
         [&] {
             auto m = base();
             // The message speaks of a timestamp in general and doesn't name the approval time as
             // the member at fault.
             m.legacy_manual_retry_approved_at = "yesterday";
             return m;
         },
         false, "invalid legacy_tokenless_timestamp"},
        {"digest mismatch in the first format",
         [&] {
             auto m = base();
             // The scope is present and the phase suits an error, so what is refused is this
             // source format together with a digest mismatch.
             m.legacy_source_format = ob::TokenlessLegacySourceFormat::Pr109Tokenless;
             m.legacy_phase = IntentPhase::NeedsManualRetry;
             m.legacy_error_kind = ob::LegacyErrorKind::CoreDigestMismatch;
             return m;
         },
         true, "invalid legacy_tokenless_source_format"},
        {"user-approved local audio",
         [&] {
             auto m = base();
             // An approved recovery ends in Ready in the transitions above, so a LocalOnly record
             // that claims one contradicts itself. The complaint names the phase and not the audio
             // source.
             m.legacy_phase = IntentPhase::LocalOnly;
             m.legacy_audio = legacy_audio();
             m.legacy_audio_source = ob::StopProvenance::UserApprovedRecovery;
             return m;
         },
         false, "invalid legacy_tokenless_phase"},
        {"user-approved ready audio without approval time",
         [&] {
             auto m = base();
             m.legacy_phase = IntentPhase::Ready;
             m.legacy_audio = legacy_audio();
             // This source says that a person approved the audio, so the record also needs the
             // approval time. The message differs from the one for a source without audio: here
             // the source is possible but its cause is missing.
             m.legacy_audio_source = ob::StopProvenance::UserApprovedRecovery;
             return m;
         },
         true, "invalid legacy_tokenless_audio_source_causality"},
        {"audio under another name",
         [&] {
             auto m = base();
             m.legacy_phase = IntentPhase::Ready;
             // A well-formed legacy name, but not the one handed to the check as expected. The
             // failure is therefore a changed identity and not an invalid name.
             m.legacy_audio = audio("session-20240101-1201.wav");
             return m;
         },
         true, "audio identity changed"},
        {"odd PCM byte count",
         [&] {
             auto m = base();
             m.legacy_phase = IntentPhase::Ready;
             // An odd count can't be whole 16-bit samples. The value can still be built, because
             // the general audio rules for session-scoped names don't look at this; it is the
             // marker check that refuses it.
             m.legacy_audio = audio(kLegacyWav, 48001);
             return m;
         },
         true, "invalid legacy_tokenless_pcm16_bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument is the reserved audio name, which any audio in the marker has to
        // carry.
        const auto checked = ob::check_tokenless_marker(c.marker(), c.scoped, kLegacyWav);
        if (c.error) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error().message(), *c.error);
        } else {
            EXPECT_TRUE(checked) << checked.error().message();
        }
    }
}

TEST(TokenlessLegacy, TypedQuarantineLandsWhereTheRecordImplies) {
    // Without audio and without a scope: a missing artifact still needs a
    // person, a failed start stays local.
    auto missing = legacy_reserved();
    // The marker goes first in the list. Reversed, the quarantine would be refused for lacking its
    // identity marker.
    missing = after(missing, {missing_artifact_marker(missing),
                              typed_quarantine(IntentPhase::NeedsManualRetry, IntentFailureKind::MissingArtifact)});
    EXPECT_EQ(missing.phase, IntentPhase::NeedsManualRetry);
    EXPECT_EQ(missing.attention_reason, IntentFailureKind::MissingArtifact);

    auto failed = legacy_reserved();
    auto marker = awaiting_marker(failed);
    // With no audio and no scope the failed start belongs in LocalOnly, so both the marker and the
    // accepted quarantine name that phase.
    marker.legacy_phase = IntentPhase::LocalOnly;
    marker.legacy_error_kind = ob::LegacyErrorKind::CaptureStartFailed;
    failed = after(failed, {marker});
    // A copy takes the refused attempt, so the intent itself goes on to the accepted quarantine
    // below.
    auto wrong = failed;
    // The reason matches the marker and the phase does not. Here NeedsManualRetry is wrong,
    // although the missing artifact above required it under the same conditions.
    EXPECT_EQ(ob::apply_transition(
                  wrong, typed_quarantine(IntentPhase::NeedsManualRetry, IntentFailureKind::CaptureStartFailed))
                  .error()
                  .message(),
              "invalid durable state: tokenless legacy quarantine disagrees with its identity marker");
    failed = after(failed, {typed_quarantine(IntentPhase::LocalOnly, IntentFailureKind::CaptureStartFailed)});
    EXPECT_EQ(failed.phase, IntentPhase::LocalOnly);

    // With audio the intent takes the audio, which then awaits approval.
    auto with_audio = legacy_reserved(kScope);
    auto audio_marker = awaiting_marker(with_audio);
    // The marker keeps the phase of the old record, Ready, while the quarantine below moves the
    // intent to NeedsManualRetry. The two need not be equal when there is audio, since the audio's
    // origin is still to be approved.
    audio_marker.legacy_phase = IntentPhase::Ready;
    audio_marker.legacy_audio = audio(kLegacyWav);
    auto q = typed_quarantine(IntentPhase::NeedsManualRetry, IntentFailureKind::ArtifactProvenanceNeedsApproval);
    // The quarantine repeats the audio of the marker. The marker names no source, and the intent
    // is expected to end up without one too.
    q.audio = audio(kLegacyWav);
    with_audio = after(with_audio, {audio_marker, q});
    EXPECT_EQ(with_audio.bound_audio, audio_wire(kLegacyWav));
    EXPECT_FALSE(with_audio.bound_audio_source);
    EXPECT_TRUE(ob::legacy_audio_awaits_approval(with_audio));
}

TEST(TokenlessLegacy, MarkerDigestCoversTheHistoryUpToTheMarker) {
    auto intent = legacy_reserved();
    // There are two layers here: value() unwraps the success, and the empty optional inside says
    // that the history holds no marker. An absent marker is an ordinary answer and not an error.
    EXPECT_EQ(ob::tokenless_marker_digest(intent.history).value(), std::nullopt);
    intent = after(intent, {awaiting_marker(intent)});
    const auto digest = ob::tokenless_marker_digest(intent.history).value();
    ASSERT_TRUE(digest);
    // Puts one more entry behind the marker. If the digest covered the whole history, it would
    // change with each later entry and could no longer identify the marker.
    intent = after(intent, {entry::OriginatingScopeAttached{kScope}});
    EXPECT_EQ(ob::tokenless_marker_digest(intent.history).value(), digest) << "later entries are not covered";
}

TEST(TokenlessLegacy, MaterializedIntentsMustMatchTheirMarker) {
    // A legacy record that the older recorder had already bound and made ready.
    const auto ready = after(legacy_reserved(kScope), {entry::ExplicitAudioBound{audio(kLegacyWav)}});
    // The id and title come from the intent. Phase, audio and source are then set to what
    // ExplicitAudioBound left on it, because a marker for an intent that already has audio is
    // compared with those members too.
    auto marker = awaiting_marker(ready);
    marker.legacy_phase = IntentPhase::Ready;
    marker.legacy_audio = audio(kLegacyWav);
    marker.legacy_audio_source = ob::StopProvenance::ExplicitStop;

    auto other = marker;
    // Same name, byte count and duration as the bound audio, with only the digest changed. The
    // value is valid in itself, so the refusal comes from comparing it with the intent.
    other.legacy_audio = ob::validate_bound_audio(audio_wire(kLegacyWav, 48000, 1000, std::string(64, 'e'))).value();
    auto refused = ready;
    EXPECT_EQ(ob::apply_transition(refused, other).error().message(),
              "invalid durable state: tokenless legacy marker mismatches materialized intent");
    // The refused marker must leave the bound audio, phase and source as they were.
    EXPECT_EQ(refused, ready);

    auto q = typed_quarantine(IntentPhase::NeedsManualRetry, IntentFailureKind::ArtifactProvenanceNeedsApproval);
    q.audio = audio(kLegacyWav);
    // Starts again from the untouched intent, this time with the agreeing marker followed by its
    // quarantine.
    const auto quarantined = after(ready, {marker, q});
    EXPECT_EQ(quarantined.phase, IntentPhase::NeedsManualRetry);
    // Binding had set ExplicitStop as the source, and the marker claims the same. The quarantine
    // clears it all the same, so the audio needs a new approval before the intent can be Ready
    // again.
    EXPECT_FALSE(quarantined.bound_audio_source);
    EXPECT_TRUE(ob::legacy_audio_awaits_approval(quarantined));
}
