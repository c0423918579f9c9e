/*
 * Pins down the JSON text of the outbox: how records are written, which spellings the reader
 * accepts, and the messages it gives for the rest. One large state holding every record kind is
 * written, read and written again to prove that nothing is lost, and tables of hand-made texts
 * cover the odd inputs. Further tests cover command fingerprints, error texts, the separate
 * envelope for legacy progress commands, and the walk over the journal in its recorded order.
 * Expected texts are spelled out because stored documents depend on member names and order.
 */
#include "norvalis/outbox/codec.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/support/hash.hpp"

using namespace fixture;
namespace entry = ob::entry;
namespace action = ob::action;

namespace {

// Throws with the writer's message, so a value that can't be written fails the test at that point
// and not in a later comparison of texts.
std::string text_of(const auto& value) {
    auto text = ob::write_json(value);
    if (!text) throw std::logic_error(text.error().message);
    return *text;
}

// Result and rejection are passed separately because a receipt may hold either or both.
ob::CommandReceiptWire receipt_for(ob::OutboxAction a, std::optional<ob::OutboxCommandResult> result,
                                   std::optional<ob::OutboxErrorKind> rejection = std::nullopt) {
    ob::CommandReceiptWire r;
    r.command_version = 1;
    // Has to be computed before `a` is moved into the receipt below.
    r.fingerprint_sha256 = ob::command_fingerprint(1, a).value();
    r.action = std::move(a);
    r.result = std::move(result);
    r.rejection = rejection;
    r.was_rejected = rejection.has_value();
    return r;
}

// A state that holds every record kind: every history entry kind, every
// action, every result and outcome, a receipt and a base state. The reader
// does not judge whether it is a sensible outbox, only whether it is well formed.
ob::OutboxState every_record_kind() {
    // A name of 264 characters (8 + 250 + 6) in the older recorder's form. It is accepted for
    // legacy audio, while a plain bind refuses it.
    const std::string long_legacy = "session-" + std::string(250, '1') + "-1.wav";
    // The raw title contains quotes, a tab and a two-byte character, so the round trip also covers
    // string escaping. All optional values are filled in here.
    auto marker = entry::TokenlessLegacyReconciled{ob::TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378,
                                                   kDigest,
                                                   "Weekly \"sync\"\twith \xC3\xA9",
                                                   ob::IntentPhase::NeedsManualRetry,
                                                   audio(kLegacyWav),
                                                   ob::StopProvenance::CoreCommittedStopV3,
                                                   transport(wav_transport_wire(audio_wire(kLegacyWav))),
                                                   2,
                                                   kAt,
                                                   ob::LegacyErrorKind::AuthScopeUnverified,
                                                   kLaterAt};
    // The counterpart to the entry above: its optional values are left out, so they are written as
    // null.
    auto typed = entry::TokenlessLegacyQuarantined{audio(long_legacy),
                                                   std::nullopt,
                                                   0,
                                                   std::nullopt,
                                                   ob::IntentPhase::LocalOnly,
                                                   ob::IntentFailureKind::CaptureStartFailed};
    // The optional fields set below all get a value, so each one's written form is covered; the
    // `plain` intent further down shows the same fields as null.
    ob::IntentWire intent = reserved_intent(kScope);
    intent.bound_audio = audio_wire();
    intent.bound_audio_source = ob::BoundAudioSource::UserApprovedRecovery;
    intent.bound_transport = m4a_transport_wire();
    intent.attempt_count = 3;
    intent.last_attempt_at = kAt;
    intent.attention_reason = ob::IntentFailureKind::ReceiptPersistFailed;
    intent.manual_retry_approved_at = kLaterAt;
    intent.phase = ob::IntentPhase::NeedsManualRetry;
    intent.history = {
        entry::Reserved{"meeting-1", "session-1", "Weekly sync", kWav, kAt, std::nullopt},
        entry::OriginatingScopeAttached{kScope},
        entry::UploadScopeConfirmedAtStop{kScope},
        entry::ExplicitAudioBound{audio()},
        entry::FinalizedLocalRecordingAdopted{kScope, audio()},
        entry::LegacyReadyQuarantined{audio(), transport(), 1, kAt},
        typed,
        marker,
        entry::TransportBound{transport(m4a_transport_wire())},
        entry::UploadStarted{kAt, kScope},
        entry::NeedsSignIn{},
        entry::CredentialExpiredBeforeDispatch{},
        entry::Quarantined{ob::IntentFailureKind::AmbiguousTransport},
        entry::RetryApproved{kLaterAt, audio(), std::nullopt},
        entry::SignInRequeued{audio()},
    };
    // Starts as a copy of the same reservation, so the ids must be derived again for the new
    // meeting. With the old id it would overwrite the first intent in the pending map.
    ob::IntentWire plain = reserved_intent();
    plain.local_meeting_id = "meeting-2";
    plain.local_scope_id = ob::local_scope_id("meeting-2", "session-1").value();
    plain.intent_id = plain.local_scope_id;

    ob::ReceiptWire receipt;
    receipt.intent_id = intent.intent_id;
    receipt.local_scope_id = intent.local_scope_id;
    receipt.originating_scope = kScope;
    receipt.local_meeting_id = "meeting-1";
    receipt.session_id = "session-1";
    receipt.remote_meeting_id = "remote-1";
    receipt.media_id = "media-1";
    receipt.workflow_id = "workflow-1";
    receipt.uploaded_at = kLaterAt;
    // Reuses the reservation from the intent's history and adds an upload start.
    receipt.upload_history = {intent.history.front(), entry::UploadStarted{kAt, kScope}};

    const auto legacy = ob::LegacyReadyRecord::create({" meeting-3 ", "session-1", "Old\nrecord", kWav, kAt,
                                                       std::nullopt, audio(), transport(), 1, kAt})
                            .value();
    const std::string id = intent.intent_id;
    // An action paired with no result stands for a rejected command. MarkUploading is the one such
    // case.
    const std::vector<std::pair<ob::OutboxAction, std::optional<ob::OutboxCommandResult>>> actions = {
        {action::Reserve{"meeting-1", "session-1", std::nullopt, kWav, kAt, kScope}, ob::result::Intent{id}},
        {action::AttachOriginatingScopeBeforeCapture{id, kScope, ob::ArtifactPresence::Present}, ob::result::None{}},
        {action::DiscardIfNoCapturedArtifact{id, ob::CaptureObservation::PartialCapturedArtifact},
         ob::result::Discard{ob::DiscardOutcome::PreservedForManualRetry}},
        {action::QuarantineLegacyReadyWithoutProvenance{legacy}, ob::result::Intent{id}},
        {action::BindAudio{id, audio()}, ob::result::None{}},
        {action::AdoptFinalizedLocalRecording{id, kScope, audio()}, ob::result::None{}},
        {action::BindTransport{id, transport()}, ob::result::None{}},
        {action::MarkUploading{id, kAt, std::nullopt}, std::nullopt},
        {action::MarkNeedsSignIn{id}, ob::result::None{}},
        {action::MarkCredentialExpiredBeforeDispatch{id}, ob::result::None{}},
        {action::MarkAmbiguous{id}, ob::result::None{}},
        {action::RecoverAfterRestart{id, ob::RecoveryObservation::Unsafe}, ob::result::None{}},
        {action::QuarantineStartFailure{id}, ob::result::None{}},
        {action::QuarantineFinalizedArtifactFailure{id, ob::FinalizedArtifactFailure::Unsafe}, ob::result::None{}},
        {action::QuarantinePreTransport{id, ob::PreTransportFailure::PrepareFailed}, ob::result::None{}},
        {action::MarkManualRetry{id, ob::ManualRetryErrorKind::ReceiptPersistFailed}, ob::result::None{}},
        {action::RequeueSafeNeedsSignIn{id, audio()},
         ob::result::Requeue{ob::requeue_outcome::Quarantined{ob::IntentFailureKind::AudioChanged}}},
        {action::ApproveRetry{id, kLaterAt, audio(), transport()},
         ob::result::Retry{ob::retry_outcome::Rejected{ob::IntentFailureKind::TransportChanged}}},
        {action::CommitReceipt{id, "remote-1", "media-1", "workflow-1", kLaterAt}, ob::result::Intent{id}},
        {action::CleanupReceiptedPending{id}, ob::result::Cleanup{true}},
    };
    ob::OutboxState state;
    state.pending[intent.intent_id] = intent;
    state.pending[plain.intent_id] = plain;
    state.receipts[receipt.intent_id] = receipt;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        // Starting at 100 keeps every number at three digits, so the text order of the ids matches
        // the order of the list: cmd-100 to cmd-119.
        const std::string command_id = "cmd-" + std::to_string(100 + i);
        const bool rejected = !actions[i].second;
        state.command_receipts[command_id] =
            receipt_for(actions[i].first, actions[i].second,
                        rejected ? std::optional(ob::OutboxErrorKind::ScopeUnavailable) : std::nullopt);
        state.command_order.push_back(command_id);
    }
    // These receipts cover outcomes that the list had no place for. They are not entered in the
    // command order, which the journal walk test relies on.
    state.command_receipts["cmd-200"] = receipt_for(action::ApproveRetry{id, kLaterAt, audio(), std::nullopt},
                                                    ob::result::Retry{ob::retry_outcome::Approved{}});
    state.command_receipts["cmd-201"] =
        receipt_for(action::RequeueSafeNeedsSignIn{id, audio()}, ob::result::Requeue{ob::requeue_outcome::Requeued{}});
    // Holds a result and a rejection at once, which the format has to keep apart.
    state.command_receipts["cmd-202"] =
        receipt_for(action::DiscardIfNoCapturedArtifact{id, {}}, ob::result::Discard{ob::DiscardOutcome::AlreadyAbsent},
                    ob::OutboxErrorKind::PolicyRejected);
    // Replaces the null base with one that has a pending intent, so the nested maps are written as
    // well.
    state.command_base = ob::CommandBaseStateWire{{{plain.intent_id, plain}}, {}};
    return state;
}

// Works with any of the read functions and gives "ok" or the message, so one table can mix
// accepted and refused texts.
std::string read_error(std::string_view text, auto reader) {
    const auto value = reader(text);
    return value ? std::string("ok") : value.error().message;
}

}  // namespace

TEST(OutboxDocument, EmptyStateText) {
    // Empty maps and the null base are written out and not dropped, even though the reader accepts
    // a document without the journal members.
    EXPECT_EQ(
        text_of(ob::OutboxState::empty()),
        R"({"version":1,"pending":{},"receipts":{},"command_receipts":{},"command_order":[],"command_base":null})");
}

TEST(OutboxDocument, WriteReadWriteIsByteIdentical) {
    const auto state = every_record_kind();
    const std::string first = text_of(state);
    const auto read = ob::read_state(first);
    // Stops on a failed read, because the following lines use the value.
    ASSERT_TRUE(read) << read.error().message;
    // Equal values alone would not notice a change of layout, and equal texts alone would not
    // notice a field missing from the writer, so both are compared.
    EXPECT_EQ(*read, state);
    EXPECT_EQ(text_of(*read), first);
    // Building a JSON value first and dumping it must give the same bytes as writing directly.
    EXPECT_EQ(*norvalis::support::dump_compact(ob::to_json_value(state).value()), first);
    // Maps in ascending key order, command order as applied.
    EXPECT_LT(first.find("\"cmd-100\""), first.find("\"cmd-119\""));
    // Quotes and the tab are escaped, while the two-byte character is kept as raw UTF-8. The
    // literal is split because a raw string would keep its hex escapes as backslashes and letters.
    EXPECT_NE(first.find(R"("legacy_raw_title":"Weekly \"sync\"\twith )"
                         "\xC3\xA9"),
              std::string::npos);
}

TEST(OutboxDocument, WrittenFormsOfEntriesAndResults) {
    // The kind comes first, followed by the entry's own members; an entry without members is the
    // kind alone.
    EXPECT_EQ(text_of(ob::PersistedTransition(entry::UploadStarted{kAt, kScope})),
              R"({"kind":"upload_started","at":"2024-05-01T10:00:00Z","current_scope":")" + kScope + R"("})");
    EXPECT_EQ(text_of(ob::PersistedTransition(entry::NeedsSignIn{})), R"({"kind":"needs_sign_in"})");
    // The outcome is a tagged object inside the tagged result, so "kind" appears at both levels.
    const ob::OutboxCommandResult approved = ob::result::Retry{ob::retry_outcome::Approved{}};
    EXPECT_EQ(text_of(approved), R"({"kind":"retry","outcome":{"kind":"approved"}})");
    EXPECT_EQ(ob::read_command_result(text_of(approved)).value(), approved);
    // Absent values are written as null in their usual place.
    auto intent = reserved_intent();
    EXPECT_NE(text_of(intent).find(R"("bound_audio":null,"bound_audio_source":null,"bound_transport":null)"),
              std::string::npos);
    // The byte 0xC3 opens a two-byte character, but the string ends there.
    intent.title = "bad \xC3";
    EXPECT_FALSE(ob::write_json(intent)) << "invalid UTF-8 cannot be written";
}

TEST(OutboxDocument, StrictReading) {
    const std::string intent = text_of(reserved_intent());
    const std::string entry_text =
        text_of(ob::PersistedTransition(entry::Quarantined{ob::IntentFailureKind::AudioChanged}));
    // The key must be the id of the intent stored under it, so it is taken from the same fixture.
    const std::string key = reserved_intent().intent_id;
    // Contains just the members that a document can't do without.
    const auto doc = [&](std::string pending) { return R"({"version":1,"pending":)" + pending + R"(,"receipts":{}})"; };
    // Inserts the member before the closing brace, so {"a":1} becomes {"a":1,"extra":1}. The
    // object must not be empty, or the leading comma would make the text invalid.
    const auto with_member = [](std::string object, std::string member) {
        object.insert(object.size() - 1, "," + member);
        return object;
    };
    // The expected error is a fragment to be found in the message, not the whole of it.
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: reads
    };
    // Members are strict and map keys are not: a repeated member is an error, a repeated key
    // overwrites. The object form may leave out the journal, but the array form needs exactly six
    // values. The version 4294967296 is 2 to the power of 32, one more than 32 bits can hold.
    const Case cases[] = {
        {"journal members left out", doc("{}"), nullptr},
        {"journal order null", R"({"version":1,"pending":{},"receipts":{},"command_order":null})", "command_order"},
        {"receipts missing", R"({"version":1,"pending":{}})", "missing field `receipts`"},
        {"unknown member", with_member(doc("{}"), R"("extra":1)"), "unknown field `extra`"},
        {"repeated member", R"({"version":1,"version":1,"pending":{},"receipts":{}})", "duplicate field `version`"},
        {"repeated map key: the later wins", doc("{\"" + key + "\":" + intent + ",\"" + key + "\":" + intent + "}"),
         nullptr},
        {"upper-case pending key", doc("{\"" + std::string(64, 'A') + "\":" + intent + "}"), "invalid intent_id"},
        {"intent with its audio in array form",
         doc("{\"" + key + "\":" +
             [&] {
                 std::string t = intent;
                 // The searched text, with its quotes, colon and null, is 18 characters long. The
                 // colon keeps it from matching "bound_audio_source". The array gives the values
                 // in member order: name, file size, data bytes, duration and hash.
                 t.replace(t.find("\"bound_audio\":null"), 18,
                           "\"bound_audio\":[\"" + kWav + "\",45,1,0,\"" + kDigest + "\"]");
                 return t;
             }() +
             "}"),
         nullptr},
        {"unknown member in an intent", doc("{\"" + key + "\":" + with_member(intent, R"("note":"x")") + "}"),
         "unknown field `note`"},
        {"version beyond 32 bits", R"({"version":4294967296,"pending":{},"receipts":{}})", "out of range"},
        {"version with a fraction", R"({"version":1.0,"pending":{},"receipts":{}})", "version"},
        {"negative version", R"({"version":-1,"pending":{},"receipts":{}})", "version"},
        {"array form with all six values", R"([1,{},{},{},[],null])", nullptr},
        {"array form without the journal", R"([1,{},{}])", "invalid length 3"},
        {"array form with a seventh value", R"([1,{},{},{},[],null,null])", "invalid length 7"},
        {"command order with a bad id", R"({"version":1,"pending":{},"receipts":{},"command_order":["a b"]})",
         "invalid command_id"},
        {"trailing text", doc("{}") + " x", "trailing"},
    };
    for (const auto& c : cases) {
        const std::string message = read_error(c.text, ob::read_state);
        if (!c.error) {
            EXPECT_EQ(message, "ok") << c.name;
        } else {
            // Prints the full message on a mismatch, since the fragment alone wouldn't show what
            // the reader said instead.
            EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
        }
    }
    // The journal members that were left out take their empty defaults, so the result equals a
    // fresh state.
    const auto left_out = ob::read_state(doc("{}")).value();
    EXPECT_EQ(left_out, ob::OutboxState::empty());

    // Entries: the tag anywhere, the array form, members ignored only by
    // variants without members, scopes checked, audio checked on reading.
    const Case entries[] = {
        {"kind last", R"({"reason":"audio-changed","kind":"quarantined"})", nullptr},
        {"array form", R"(["quarantined","audio-changed"])", nullptr},
        {"unit with extra member", R"({"kind":"needs_sign_in","extra":{"a":[1]}})", nullptr},
        {"unit array with a value", R"(["needs_sign_in",1])", "invalid length"},
        {"extra member", R"({"kind":"quarantined","reason":"audio-changed","extra":1})", "unknown field `extra`"},
        {"no kind", R"({"reason":"audio-changed"})", "missing field `kind`"},
        {"unknown kind", R"({"kind":"paused"})", "unknown variant `paused`"},
        {"scope without prefix", R"({"kind":"originating_scope_attached","originating_scope":")" + kDigest + "\"}",
         "invalid auth_scope_fingerprint"},
        {"audio with a bad size",
         R"({"kind":"explicit_audio_bound","audio":{"file_name":")" + kWav +
             R"(","file_size":1,"data_bytes":1,"duration_ms":0,"sha256_hex":")" + kDigest + "\"}}",
         "invalid audio_file_size"},
    };
    for (const auto& c : entries) {
        // The same rules of judging apply as above, but each text is a single history entry. An
        // entry kind without members ignores extra members in object form, yet refuses extra
        // values in array form.
        const std::string message = read_error(c.text, ob::read_transition);
        if (!c.error) {
            EXPECT_EQ(message, "ok") << c.name;
        } else {
            EXPECT_NE(message.find(c.error), std::string::npos) << c.name << ": " << message;
        }
    }
    // The position of the tag changes nothing: the text with the kind last gives the same entry as
    // the writer's own form.
    EXPECT_EQ(ob::read_transition(R"({"reason":"audio-changed","kind":"quarantined"})").value(),
              ob::read_transition(entry_text).value());
}

TEST(OutboxDocument, AudioOfIntentsIsReadAsItStandsButActionsCheckIt) {
    auto intent = reserved_intent();
    intent.bound_audio = audio_wire(kWav, 10);
    // A file of 1 byte can't hold 10 bytes of audio data, so the record contradicts itself.
    intent.bound_audio->file_size = 1;
    const auto read = ob::read_intent(text_of(intent));
    ASSERT_TRUE(read) << read.error().message;
    // The contradictory sizes come back as written. This reader reports what is stored and leaves
    // the judgement to later checks.
    EXPECT_EQ(*read, intent);

    // Uses the same audio text as the intent above, so the different answer comes from the record
    // around it: audio inside an action is checked while it is read.
    const std::string action =
        R"({"kind":"bind_audio","intent_id":")" + kDigest + R"(","audio":)" + text_of(*intent.bound_audio) + "}";
    EXPECT_EQ(read_error(action, ob::read_action), "invalid audio_file_size");

    // This audio has consistent sizes, but the record expects the file kOtherWav. The error
    // therefore names the legacy record's audio and not a single field.
    const std::string legacy = R"({"kind":"quarantine_legacy_ready_without_provenance","legacy":{)"
                               R"("local_meeting_id":"m","session_id":"s","title":"","expected_audio_file_name":")" +
                               kOtherWav + R"(","created_at":")" + kAt +
                               R"(","originating_scope":null,"bound_audio":)" + text_of(audio_wire()) +
                               R"(,"bound_transport":null,"attempt_count":0,"last_attempt_at":null}})";
    EXPECT_EQ(read_error(legacy, ob::read_action), "invalid legacy_ready_audio");
}

TEST(OutboxCommands, FingerprintAndVersion) {
    const ob::OutboxAction a = action::MarkAmbiguous{kDigest};
    const std::string fingerprint = ob::command_fingerprint(1, a).value();
    // The fingerprint is the SHA-256 of the compact JSON of version and action. Any change to
    // member names, order or spacing would change it for commands already journaled.
    EXPECT_EQ(fingerprint, norvalis::support::sha256_hex(std::string_view(
                               R"({"version":1,"action":{"kind":"mark_ambiguous","intent_id":")" + kDigest + "\"}}")));
    // Two ids for one action share a fingerprint because the id isn't hashed. The fingerprint
    // identifies what a command does, not which command it is.
    const ob::OutboxCommandWire one{1, "first", a};
    const ob::OutboxCommandWire two{1, "second", a};
    EXPECT_EQ(ob::command_fingerprint(one.version, one.action), ob::command_fingerprint(two.version, two.action));

    EXPECT_EQ(ob::read_command(text_of(one)).value(), one);
    // Reading checks the version and the id; the space makes the second id invalid.
    EXPECT_EQ(read_error(text_of(ob::OutboxCommandWire{2, "first", a}), ob::read_command), "invalid command_version");
    EXPECT_EQ(read_error(text_of(ob::OutboxCommandWire{1, "a b", a}), ob::read_command), "invalid command_id");
}

TEST(OutboxCommands, ErrorTextsAndKinds) {
    using Code = ob::OutboxError::Code;
    struct Case {
        ob::OutboxError error;
        const char* text;
        const char* kind;
    };
    // The message is for people and the kind is the word used in stored records, so each error is
    // pinned in both forms.
    const Case cases[] = {
        {ob::OutboxError::invalid_field("session_id"), "invalid session_id", "invalid_field"},
        {ob::OutboxError::of(Code::IntentMissing), "intent does not exist", "intent_missing"},
        {ob::OutboxError::of(Code::IntentCollision), "first intent wins", "intent_collision"},
        {ob::OutboxError::of(Code::AlreadyReceipted), "intent already has a durable receipt", "already_receipted"},
        {ob::OutboxError::invalid_transition("bind audio"), "invalid transition for bind audio", "invalid_transition"},
        {ob::OutboxError::of(Code::ScopeUnavailable), "current auth scope is unavailable", "scope_unavailable"},
        {ob::OutboxError::of(Code::ScopeMismatch), "current auth scope mismatches the originating scope",
         "scope_mismatch"},
        {ob::OutboxError::of(Code::AudioChanged), "audio identity changed", "audio_changed"},
        {ob::OutboxError::of(Code::TransportChanged), "transport identity changed", "transport_changed"},
        {ob::OutboxError::of(Code::ReceiptRequired), "receipt required before cleanup", "receipt_required"},
        {ob::OutboxError::of(Code::ReceiptCollision), "receipt collision", "receipt_collision"},
        {ob::OutboxError::invalid_state("state is not json"), "invalid durable state: state is not json",
         "invalid_state"},
        {ob::OutboxError::of(Code::StateTooLarge), "durable outbox state is too large", "state_too_large"},
        {ob::OutboxError::of(Code::TooManyCommands), "too many durable outbox commands", "too_many_commands"},
        {ob::OutboxError::of(Code::CommandCollision), "command id collision", "command_collision"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(ob::word(ob::error_kind_of(c.error)), c.kind);
    }
    // The table covers fifteen kinds. The sixteenth, policy_rejected, is checked below by parsing
    // its word.
    EXPECT_EQ(ob::Words<ob::OutboxErrorKind>::list.size(), 16u);
    EXPECT_EQ(ob::parse_word<ob::OutboxErrorKind>("policy_rejected"), ob::OutboxErrorKind::PolicyRejected);
}

TEST(ProgressCommands, OnlyFourActionsWithLegacyChecks) {
    const std::string id = kDigest;
    // The audio has to be in the older recorder's form, since these commands refuse session audio.
    const ob::OutboxCommandWire approve{1, "progress-1",
                                        action::ApproveRetry{id, kLaterAt, audio(kLegacyWav), std::nullopt}};
    const std::string text = ob::encode_tokenless_legacy_progress_command(approve).value();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind(R"({"legacy_progress_context_version":1,"version":1,"command_id":"progress-1",)", 0), 0u);
    // The context version belongs to the envelope and not to the command, so decoding gives back
    // the plain command.
    EXPECT_EQ(ob::decode_tokenless_legacy_progress_command(text).value(), approve);

    // Starting an upload is not among the actions allowed here. Validation names the action, while
    // decoding the same command from text reports the command as a whole.
    const ob::OutboxCommandWire uploading{1, "progress-2", action::MarkUploading{id, kAt, kScope}};
    EXPECT_EQ(ob::validate_tokenless_legacy_progress_command(uploading).error().message(),
              "invalid tokenless_legacy_progress_action");
    EXPECT_EQ(
        ob::decode_tokenless_legacy_progress_command(*ob::write_progress_command_json(uploading)).error().message(),
        "invalid tokenless_legacy_progress_command");

    std::string other_context = text;
    // The first ":1," belongs to the context version, which the writer puts ahead of the command's
    // own version. That one stays 1, so the error must come from the envelope.
    other_context.replace(other_context.find(":1,"), 3, ":2,");
    EXPECT_EQ(ob::decode_tokenless_legacy_progress_command(other_context).error().message(),
              "invalid tokenless_legacy_progress_version");

    // Session audio is not audio of the older recorder.
    const ob::OutboxCommandWire session_audio{1, "progress-3", action::BindAudio{id, audio()}};
    EXPECT_EQ(ob::validate_tokenless_legacy_progress_command(session_audio).error().message(),
              "invalid audio_file_name");
    // The audio is right and only the time is wrong, which shows that the ordinary field rules
    // still apply to an allowed action.
    const ob::OutboxCommandWire bad_time{1, "progress-4", action::ApproveRetry{id, "now", audio(kLegacyWav), {}}};
    EXPECT_EQ(ob::validate_tokenless_legacy_progress_command(bad_time).error().message(), "invalid approved_at");

    // The id alone takes 40000 bytes. An oversized command is reported here as a state that is too
    // large, where the ordinary encoder says "invalid command_size".
    const ob::OutboxCommandWire huge{1, std::string(40000, 'c'), action::BindAudio{id, audio(kLegacyWav)}};
    EXPECT_EQ(ob::validate_tokenless_legacy_progress_command(huge).error().message(),
              "durable outbox state is too large");
}

TEST(OutboxDocument, JournalWalkAndEmbeddedTypes) {
    auto state = every_record_kind();
    // The walk follows the command order and looks up each receipt. The state has three more
    // receipts than ordered commands, and those are left out.
    const auto walk = ob::journal_in_order(state).value();
    ASSERT_EQ(walk.size(), state.command_order.size());
    EXPECT_EQ(walk.front().first, "cmd-100");
    EXPECT_EQ(walk.front().second, state.command_receipts.at("cmd-100"));
    // An ordered id without a receipt makes the whole walk fail; it is not skipped.
    state.command_order.push_back("cmd-999");
    EXPECT_EQ(ob::journal_in_order(state).error().message(),
              "invalid durable state: command journal order lacks receipt");

    // Records of other modules find the outbox types by their bindings.
    namespace ns = norvalis::support;
    // A kind without data may also be written as an object with a null value, not only as a bare
    // word.
    EXPECT_EQ(ns::decode_json<ob::OutboxErrorKind>(R"({"policy_rejected":null})").value(),
              ob::OutboxErrorKind::PolicyRejected);
    // A null is read as an absent result and never reaches the reader of the result itself.
    EXPECT_EQ(ns::decode_json<std::optional<ob::OutboxCommandResult>>("null").value(), std::nullopt);
    // The tag comes last here, so results, like history entries, are read whatever the position of
    // their kind.
    EXPECT_EQ(ns::decode_json<ob::OutboxCommandResult>(R"({"removed":false,"kind":"cleanup"})").value(),
              ob::OutboxCommandResult(ob::result::Cleanup{false}));
}
