/*
 * Writes outbox records to JSON and reads them back through the decoder bindings used for stored
 * records, which apply further rules once the text has been parsed. Each case builds a value that
 * is well formed but may contradict itself, its history or its journal, and compares the resulting
 * message. Two cases also pass the text to the plain document reader, which accepts it, so the
 * refusal must come from the binding.
 */
#include <gtest/gtest.h>

#include "journal_fixture.hpp"
#include "norvalis/support/json_decode.hpp"

using namespace fixture;
namespace action = ob::action;

namespace {

// The message of reading `text` with the store's binding of T.
template <class T>
std::string stored_read(const std::string& text) {
    const auto value = norvalis::support::decode_json(text, norvalis::support::decoder_for<T>());
    // Success is turned into the word "ok", so accepted and refused reads can be compared in the
    // same way.
    return value ? std::string("ok") : value.error().message;
}

template <class T>
std::string written_text(const T& value) {
    // The writer doesn't apply the stored-record rules, which is what lets the tests produce text
    // for inconsistent records.
    return ob::write_json(value).value();
}

}  // namespace

TEST(StoredOutboxRecords, CheckedAfterReading) {
    auto odd_audio = ready_intent();
    // One byte more than the audio's other fields allow.
    odd_audio.bound_audio->file_size += 1;
    // The document reader takes it as it stands; the stored-record binding
    // checks it.
    EXPECT_TRUE(ob::read_intent(written_text(odd_audio)));
    EXPECT_EQ(stored_read<ob::IntentWire>(written_text(odd_audio)), "invalid audio_file_size");
    auto by_hand = ready_intent();
    // Phase and reason fit each other, but no history entry leads there, so replaying the history
    // ends in a different phase.
    by_hand.phase = ob::IntentPhase::NeedsSignIn;
    by_hand.attention_reason = ob::IntentFailureKind::AuthUnavailable;
    EXPECT_EQ(stored_read<ob::IntentWire>(written_text(by_hand)),
              "invalid durable state: intent does not match replayed history");
    EXPECT_EQ(stored_read<ob::IntentWire>(written_text(uploading_intent())), "ok");

    const auto ready = ready_with_transport();
    // The copied history stops at the bound transport. Without an upload start in it, nothing
    // explains how a receipt came about.
    const ob::ReceiptWire early{1,
                                ready.intent_id,
                                ready.local_scope_id,
                                ready.originating_scope,
                                ready.local_meeting_id,
                                ready.session_id,
                                "r",
                                "m",
                                "w",
                                kAt,
                                ready.history};
    EXPECT_EQ(stored_read<ob::ReceiptWire>(written_text(early)),
              "invalid durable state: receipt lacks causal upload history");

    // Reading a command also applies the field rules of its action, here the one against line
    // feeds in titles.
    EXPECT_EQ(stored_read<ob::OutboxCommandWire>(written_text(
                  ob::OutboxCommandWire{1, "c-1", action::Reserve{"m", "s", "a\nb", kWav, kAt, std::nullopt}})),
              "invalid title");
    EXPECT_EQ(stored_read<ob::OutboxCommandWire>(
                  written_text(ob::OutboxCommandWire{1, "c-1", action::MarkNeedsSignIn{ready.intent_id}})),
              "ok");

    const action::MarkNeedsSignIn mark{ready.intent_id};
    // The fingerprint has the right length but is not the hash of this action.
    ob::CommandReceiptWire receipt{
        1, mark, std::string(64, 'a'), ob::OutboxCommandResult(ob::result::None{}), std::nullopt, false};
    EXPECT_EQ(stored_read<ob::CommandReceiptWire>(written_text(receipt)),
              "invalid durable state: command receipt is malformed");

    ob::CommandBaseStateWire base;
    // The intent is valid by itself; the key it is stored under is not its id.
    base.pending.emplace(std::string(64, 'a'), ready);
    EXPECT_EQ(stored_read<ob::CommandBaseStateWire>(written_text(base)),
              "invalid durable state: pending map key mismatches intent");
}

TEST(StoredOutboxRecords, StatesAreProvedByTheirJournal) {
    const Slot s = slot(1);
    JournalRecorder r;
    // Running commands through the recorder leaves a receipt for each, so replaying the journal
    // arrives at the same pending intent.
    r.run("c-1", action::Reserve{s.meeting, s.session, "Weekly sync", s.wav, kAt, kScope});
    r.run("c-2", action::BindAudio{s.intent_id, slot_audio(s)});
    r.run("c-3", action::MarkNeedsSignIn{s.intent_id});
    const std::string text = written_text(r.document());
    EXPECT_EQ(stored_read<ob::OutboxState>(text), "ok");

    auto extra = r.document();
    const Slot t = slot(2);
    ob::reserve_direct(extra, {t.meeting, t.session, std::nullopt, t.wav, kAt, std::nullopt});  // refused: journal
    auto intent = ob::build_reserved_intent({t.meeting, t.session, std::nullopt, t.wav, kAt, std::nullopt}).value();
    // The added intent is valid and sits under its own id. It is wrong only in that no journaled
    // command created it, so the replay ends without it.
    extra.pending.emplace(intent.intent_id, intent);
    EXPECT_EQ(stored_read<ob::OutboxState>(written_text(extra)),
              "invalid durable state: command journal does not reach durable state");
    // The document reader alone does not prove the journal.
    EXPECT_TRUE(ob::read_state(written_text(extra)));
}
