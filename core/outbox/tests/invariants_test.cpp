/*
 * These tests check the rules that decide whether stored outbox data may be believed. An intent is
 * examined in two stages: its members must be consistent with one another and with its phase, and
 * then replaying its history must produce the same intent. Receipts are proved from the history
 * they carry, and the pending and receipt maps are checked for keys, size and agreement with each
 * other. Most cases start from a valid fixture and damage it in one place, then compare the exact
 * message, so they also pin which check reports first.
 */
#include "invariants.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "norvalis/outbox/legacy.hpp"

using namespace fixture;
using ob::IntentFailureKind;
using ob::IntentPhase;
namespace entry = ob::entry;

namespace {

// Makes a receipt that fits the given intent by copying its identity, scope and history. Only the
// remote ids and the time are fixed. Handing in an intent that never started uploading therefore
// gives a receipt whose history cannot support it.
ob::ReceiptWire receipt_of(const ob::IntentWire& intent) {
    return {1,
            intent.intent_id,
            intent.local_scope_id,
            intent.originating_scope,
            intent.local_meeting_id,
            intent.session_id,
            "remote-1",
            "media-1",
            "workflow-1",
            kAt,
            intent.history};
}

}  // namespace

TEST(IntentInvariants, ValidIntentsOfEveryPhasePass) {
    // `reserved_intent` is wrapped in a lambda because its default arguments are not part of its
    // function type, so `std::function` could not call it without arguments. The other builders
    // take none and are listed directly.
    const std::function<ob::IntentWire()> valid[] = {
        [] { return reserved_intent(); },
        ready_intent,
        ready_with_transport,
        uploading_intent,
        needs_sign_in_intent,
        local_only_intent,
        [] { return after(uploading_intent(), {entry::Quarantined{IntentFailureKind::AmbiguousTransport}}); },
        [] {
            // The quarantine follows the reservation directly, so neither audio nor scope is
            // present. A missing artifact is a reason for which manual retry is allowed without a
            // scope.
            return after(reserved_intent(),
                         {entry::Quarantined{IntentFailureKind::MissingArtifact}});  // no scope, missing artifact
        },
        [] {
            // This single entry brings audio and transport together, so it can follow a bare
            // reservation without the separate binding steps.
            return after(reserved_intent(kScope), {entry::LegacyReadyQuarantined{audio(), transport(), 1, kAt}});
        },
    };
    for (const auto& make : valid) {
        const auto intent = make();
        // Names the failing intent by the kind of its last history entry, as the table has no
        // labels.
        SCOPED_TRACE(ob::kind_of(intent.history.back()));
        EXPECT_EQ(check_text(ob::validate_intent_against_history(intent)), "ok");
    }
}

// Each case alters a valid intent and expects one exact message. The edits leave the history
// alone, so many of these intents would fail the replay comparison as well; getting the more
// specific message shows that the member checks run before it. A new case should break a single
// rule, or an earlier check may answer in its place.
TEST(IntentInvariants, BrokenMembersAreRefusedWithTheirReason) {
    const std::string identity = "invalid durable state: intent identity fields are malformed";
    struct Case {
        const char* name;
        std::function<ob::IntentWire()> make;
        std::string error;
    };
    const Case cases[] = {
        {"intent id one digit off",
         [] {
             auto i = reserved_intent();
             // Swaps the last digit for one that surely differs: '0' becomes '1' and anything else
             // becomes '0'. The id keeps its length and alphabet, so only a comparison with the
             // derived id can catch it.
             i.intent_id.back() = i.intent_id.back() == '0' ? '1' : '0';
             return i;
         },
         identity},
        {"idempotency key without prefix",
         [] {
             auto i = reserved_intent();
             i.idempotency_key = i.local_scope_id;
             return i;
         },
         identity},
        {"idempotency key of another scope",
         [] {
             auto i = reserved_intent();
             // Prefix and length are right, so this fails only because the id after the prefix is
             // not the intent's own scope id.
             i.idempotency_key = std::string(ob::kIdempotencyKeyPrefix) + std::string(64, 'a');
             return i;
         },
         identity},
        {"version 2",
         [] {
             auto i = reserved_intent();
             i.version = 2;
             return i;
         },
         identity},
        {"title with a line feed",
         [] {
             auto i = reserved_intent();
             i.title = "a\nb";
             return i;
         },
         identity},
        {"meeting id that cannot derive a scope",
         [] {
             auto i = reserved_intent();
             // The leading space makes the scope id impossible to derive, so the error of that
             // derivation comes through instead of the general identity message. A reservation
             // entry in a history is treated differently: its meeting id is trimmed.
             i.local_meeting_id = " meeting-1";
             return i;
         },
         "invalid local_meeting_id"},
        {"audio without source",
         [] {
             auto i = ready_intent();
             i.bound_audio_source.reset();
             return i;
         },
         "invalid durable state: audio identity and source must bind together"},
        {"audio of another file",
         [] {
             auto i = ready_intent();
             // A well-formed audio record, but its name is not the one the reservation expects.
             i.bound_audio = audio_wire(kOtherWav);
             return i;
         },
         "invalid durable state: bound audio does not match reservation"},
        {"transport without audio",
         [] {
             auto i = reserved_intent(kScope);
             i.bound_transport = m4a_transport_wire();
             return i;
         },
         "invalid durable state: transport precedes bound audio"},
        {"uncompressed transport of other bytes",
         [] {
             auto i = ready_with_transport();
             // The transport was made from the bound audio, whose digest is 64 times 'a'. Changing
             // only the digest leaves name and size equal and proves that the content is compared
             // too.
             i.bound_transport->sha256_hex = std::string(64, 'e');
             return i;
         },
         "invalid durable state: uncompressed transport must equal bound WAV bytes"},
        {"attempt without time",
         [] {
             auto i = uploading_intent();
             // The upload start recorded an attempt together with its time, and the two must stay
             // together.
             i.last_attempt_at.reset();
             return i;
         },
         "invalid durable state: attempt timestamp is inconsistent"},
        {"malformed approval time",
         [] {
             auto i = after(uploading_intent(), {entry::Quarantined{IntentFailureKind::AmbiguousTransport}});
             i.manual_retry_approved_at = "yesterday";
             return i;
         },
         "invalid durable state: manual retry timestamp is malformed"},
        {"ready with attempt 0 and a reason",
         [] {
             auto i = ready_intent();
             // No upload was ever started, so nothing in the intent can account for a failure
             // reason in the Ready phase.
             i.attention_reason = IntentFailureKind::AuthUnavailable;
             return i;
         },
         "invalid durable state: ready intent lacks retry proof"},
        {"ready without scope",
         [] {
             auto i = ready_intent();
             i.originating_scope.reset();
             return i;
         },
         "invalid durable state: phase requires scoped bound audio"},
        {"awaiting with a reason",
         [] {
             auto i = reserved_intent();
             i.attention_reason = IntentFailureKind::AuthUnavailable;
             return i;
         },
         "invalid durable state: awaiting intent has later evidence"},
        {"uploading without attempts",
         [] {
             auto i = ready_with_transport();
             // Only the phase changes. Audio, transport and scope are all in place, so the lack of
             // a recorded attempt is what gets reported.
             i.phase = IntentPhase::Uploading;
             return i;
         },
         "invalid durable state: uploading intent lacks attempt evidence"},
        {"sign-in with another reason",
         [] {
             auto i = needs_sign_in_intent();
             i.attention_reason = IntentFailureKind::ScopeMismatch;
             return i;
         },
         "invalid durable state: sign-in phase lacks auth reason"},
        {"local-only with a scope",
         [] {
             auto i = local_only_intent();
             // Scope and phase are both set by hand so that the rule for LocalOnly is the one
             // reached; that phase may not carry an originating scope.
             i.originating_scope = kScope;
             i.phase = IntentPhase::LocalOnly;
             return i;
         },
         "invalid durable state: local-only intent has upload evidence"},
        {"manual retry without scope",
         [] {
             auto i = after(reserved_intent(), {entry::Quarantined{IntentFailureKind::CaptureStartFailed}});
             // Unlike a missing artifact, a failed capture start does not excuse the absent scope
             // once the phase is NeedsManualRetry.
             i.phase = IntentPhase::NeedsManualRetry;
             return i;
         },
         "invalid durable state: manual retry requires originating scope"},
        {"unbound manual retry for a scope mismatch",
         [] {
             auto i = reserved_intent(kScope);
             i.phase = IntentPhase::NeedsManualRetry;
             // With no audio bound, manual retry needs a reason that explains the absence. A scope
             // mismatch does not, even though the scope itself is present.
             i.attention_reason = IntentFailureKind::ScopeMismatch;
             return i;
         },
         "invalid durable state: unbound retry lacks recovery provenance"},
        {"bound manual retry without source",
         [] {
             auto i = after(ready_intent(), {entry::Quarantined{IntentFailureKind::ScopeMismatch}});
             i.bound_audio_source.reset();
             return i;
         },
         // Without a legacy import the missing source breaks the pairing first.
         "invalid durable state: audio identity and source must bind together"},
        {"manual retry without reason",
         [] {
             auto i = after(ready_intent(), {entry::Quarantined{IntentFailureKind::ScopeMismatch}});
             i.attention_reason.reset();
             return i;
         },
         "invalid durable state: manual retry state lacks evidence"},
        {"phase set by hand with its evidence",
         [] {
             auto i = ready_intent();
             // Phase and reason are a valid pair for a scoped intent with bound audio, so every
             // member check passes. The history still ends with the audio binding, and replaying
             // it gives a Ready intent; only that comparison finds the edit.
             i.phase = IntentPhase::NeedsSignIn;
             i.attention_reason = IntentFailureKind::AuthUnavailable;
             return i;
         },
         "invalid durable state: intent does not match replayed history"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_text(ob::validate_intent_against_history(c.make())), c.error);
    }
}

// Calls `validate_intent`, which looks at the members alone. The phase is set by hand and the
// history holds just the reservation, so the check against history would not suit this intent.
TEST(IntentInvariants, ManualRetryWithoutScopeForAMissingArtifactPasses) {
    auto i = reserved_intent();
    i.phase = IntentPhase::NeedsManualRetry;
    i.attention_reason = IntentFailureKind::MissingArtifact;
    EXPECT_EQ(check_text(ob::validate_intent(i)), "ok");
}

TEST(HistoryReplay, LengthStartAndMalformedReservations) {
    // 127 further entries: attach, then bind audio and quarantine/approve in turns.
    auto intent = after(ready_intent(), {entry::Quarantined{IntentFailureKind::ScopeMismatch}});
    // Starts with 3 entries: reservation, audio, quarantine. Each full turn adds 2, so 62 turns
    // reach 127, and the last turn adds only its approval to make 128. The inner test is what
    // stops a 129th entry.
    while (intent.history.size() < ob::kMaxHistoryEntries) {
        intent = after(intent, {entry::RetryApproved{kAt, audio(), std::nullopt}});
        if (intent.history.size() < ob::kMaxHistoryEntries)
            intent = after(intent, {entry::Quarantined{IntentFailureKind::ArtifactChanged}});
    }
    ASSERT_EQ(intent.history.size(), 128u);
    EXPECT_EQ(check_text(ob::validate_intent_against_history(intent)), "ok");
    // Picks whichever entry is valid for the phase reached, because `after` throws on a refused
    // one. `after` itself does not limit the length, so it can build the 129 entries that the
    // validator must turn down.
    const auto longer =
        after(intent, {intent.phase == IntentPhase::Ready
                           ? ob::PersistedTransition(entry::Quarantined{IntentFailureKind::ArtifactChanged})
                           : ob::PersistedTransition(entry::RetryApproved{kAt, audio(), std::nullopt})});
    EXPECT_EQ(check_text(ob::validate_intent_against_history(longer)),
              "invalid durable state: intent identity fields are malformed");

    const auto replay_text = [](std::vector<ob::PersistedTransition> history) {
        auto replayed = ob::validate_reservation_history(history);
        return replayed ? std::string("ok") : replayed.error().message();
    };
    EXPECT_EQ(replay_text({}), "invalid durable state: history must begin with reservation");
    EXPECT_EQ(replay_text({entry::OriginatingScopeAttached{kScope}}),
              "invalid durable state: history must begin with reservation");
    // A bad time is reported as a malformed reservation, while a bad meeting or session id keeps
    // the message of its own check.
    EXPECT_EQ(replay_text({entry::Reserved{"meeting-1", "session-1", "t", kWav, "not a time", std::nullopt}}),
              "invalid durable state: reservation history is malformed");
    EXPECT_EQ(replay_text({entry::Reserved{"-meeting", "session-1", "t", kWav, kAt, std::nullopt}}),
              "invalid local_meeting_id");
    // The session id is not trimmed: a leading space is refused here, although the same space
    // around the meeting id is accepted below.
    EXPECT_EQ(replay_text({entry::Reserved{"meeting-1", " session-1", "t", kWav, kAt, std::nullopt}}),
              "invalid session_id");
    // The meeting id of a reservation entry is trimmed, like the reservation.
    auto trimmed = ob::validate_reservation_history(std::vector<ob::PersistedTransition>{
        entry::Reserved{" meeting-1 ", "session-1", "t", kWav, kAt, std::nullopt}});
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->local_meeting_id, "meeting-1");
    // The id equals that of the plain fixture, so it was derived from the trimmed meeting id and
    // not from the raw text.
    EXPECT_EQ(trimmed->intent_id, reserved_intent().intent_id);
    // A refused entry in the middle of a history passes its own error on.
    auto broken = ready_intent();
    // Pushed straight onto the history, since `after` would throw. No transport was bound before
    // it, so replay refuses the upload start.
    broken.history.push_back(entry::UploadStarted{kAt, kScope});
    EXPECT_EQ(replay_text(broken.history), "invalid durable state: upload start lacks causal proof");
}

TEST(HistoryReplay, TokenlessMarkerPlacement) {
    // Uses the older file name and no scope, the form in which the marker and its quarantine can
    // follow the reservation.
    auto legacy = reserved_intent(std::nullopt, kLegacyWav);
    entry::TokenlessLegacyReconciled marker;
    marker.legacy_source_format = ob::TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378;
    // The marker repeats the title, phase and error of the intent, and the typed quarantine states
    // the same phase and reason in the current types.
    marker.legacy_raw_title = legacy.title;
    marker.legacy_phase = IntentPhase::NeedsManualRetry;
    marker.legacy_error_kind = ob::LegacyErrorKind::MissingArtifact;
    entry::TokenlessLegacyQuarantined typed;
    typed.phase = IntentPhase::NeedsManualRetry;
    typed.reason = IntentFailureKind::MissingArtifact;

    using H = std::vector<ob::PersistedTransition>;
    const H reserved = legacy.history;
    // Puts the reservation first, so each list below shows only what follows it. The last of these
    // checks builds its vector without this helper because it needs a history with no reservation
    // in front.
    const auto with = [&](std::initializer_list<ob::PersistedTransition> more) {
        H h = reserved;
        h.insert(h.end(), more);
        return h;
    };
    EXPECT_EQ(check_text(ob::check_tokenless_markers(with({marker, typed}))), "ok");
    EXPECT_EQ(check_text(ob::check_tokenless_markers(with({marker}))),
              "invalid durable state: tokenless legacy identity marker lacks its typed quarantine");
    EXPECT_EQ(check_text(ob::check_tokenless_markers(with({marker, typed, marker}))),
              "invalid durable state: intent history has multiple tokenless legacy reconciliation markers");
    EXPECT_EQ(check_text(ob::check_tokenless_markers(H{marker, typed})),
              "invalid durable state: tokenless legacy marker precedes its reservation");

    // The marked intent replays and is proved as a whole.
    const auto quarantined = after(legacy, {marker, typed});
    EXPECT_EQ(check_text(ob::validate_intent_against_history(quarantined)), "ok");
    // Here the marker is added by hand, without its typed quarantine, and no audio is bound. That
    // would fail the placement check, but this function is asked only whether the intent is an
    // unbound legacy recovery.
    EXPECT_TRUE(ob::has_unbound_legacy_recovery([&] {
        auto m = marker;
        m.legacy_error_kind = ob::LegacyErrorKind::ArtifactNeedsRecovery;
        auto i = legacy;
        i.phase = IntentPhase::NeedsManualRetry;
        i.history.push_back(m);
        return i;
    }()));
}

TEST(ReceiptInvariants, ReceiptsMustReplayToTheirUpload) {
    const auto uploading = uploading_intent();
    EXPECT_EQ(check_text(ob::validate_receipt_against_intent(receipt_of(uploading))), "ok");
    // The history ends with the bound transport, so nothing in it shows the upload that the
    // receipt claims to complete.
    EXPECT_EQ(check_text(ob::validate_receipt_against_intent(receipt_of(ready_with_transport()))),
              "invalid durable state: receipt lacks causal upload history");
    auto spaced = receipt_of(uploading);
    // Outer spaces in a remote id are refused, not trimmed away.
    spaced.media_id = " media-1 ";
    EXPECT_EQ(check_text(ob::validate_receipt_against_intent(spaced)),
              "invalid durable state: receipt fields are malformed");
    auto other_scope = receipt_of(uploading);
    // The scope is well formed but differs from the one in the receipt's own history, so the
    // upload recorded there does not support it.
    other_scope.originating_scope = kOtherScope;
    EXPECT_EQ(check_text(ob::validate_receipt_against_intent(other_scope)),
              "invalid durable state: receipt lacks causal upload history");
}

TEST(MapInvariants, KeysAndReceiptsBesidePendingIntents) {
    const auto uploading = uploading_intent();
    const auto id = uploading.intent_id;
    // An intent may still be pending while its receipt exists, provided both describe the same
    // upload attempt.
    EXPECT_EQ(check_text(ob::validate_map_keys({{id, uploading}}, {{id, receipt_of(uploading)}})), "ok");
    // Both keys are right, but the pending intent has not started the upload that the receipt's
    // history records.
    EXPECT_EQ(check_text(ob::validate_map_keys({{id, ready_with_transport()}}, {{id, receipt_of(uploading)}})),
              "invalid durable state: receipt mismatches pending attempt");
    EXPECT_EQ(check_text(ob::validate_map_keys({{std::string(64, 'a'), uploading}}, {})),
              "invalid durable state: pending map key mismatches intent");
    EXPECT_EQ(check_text(ob::validate_map_keys({}, {{std::string(64, 'a'), receipt_of(uploading)}})),
              "invalid durable state: receipt map key mismatches receipt");
    ob::ReceiptMap many;
    // These 1025 receipts are identical, so they could not all match their distinct keys. The size
    // message shows that the count is checked before the keys.
    for (int n = 0; n < 1025; ++n) many.emplace(std::to_string(n), ob::ReceiptWire{});
    EXPECT_EQ(check_text(ob::validate_map_keys({}, many)), "durable outbox state is too large");
}
