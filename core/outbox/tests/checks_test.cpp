/*
 * Probes the limits applied when commands and states are encoded: field rules, versions, entry
 * counts and exact byte sizes. Small builders make records that are valid except for the value
 * under test, and the outcome is compared as text, with "ok" for success. Limits are tried at the
 * last accepted value and one step beyond, so a changed constant or comparison shows up at once.
 */
#include "norvalis/outbox/checks.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "invariants.hpp"
#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/codec.hpp"

using namespace fixture;
namespace action = ob::action;

namespace {

// The remaining fields are valid, so a failure can come only from the title.
action::Reserve reserve(std::optional<std::string> title = "Weekly sync") {
    return {"meeting-1", "session-1", std::move(title), kWav, kAt, std::nullopt};
}

// The intent id is a well-formed 64-character one and the time is valid, which leaves the three
// hosted ids to decide the result.
action::CommitReceipt commit(std::string remote, std::string media, std::string workflow) {
    return {std::string(64, 'a'), std::move(remote), std::move(media), std::move(workflow), kAt};
}

// A state of `count` freshly reserved intents with short fields, so that
// 1024 of them fit in the document.
ob::OutboxState state_of_intents(int count, std::optional<std::string> title = std::nullopt) {
    ob::OutboxState state;
    for (int n = 0; n < count; ++n) {
        // The number in the meeting id makes each intent id different, and every intent is stored
        // under its own id, as the map key check demands.
        auto intent =
            ob::build_reserved_intent({"m" + std::to_string(n), "s", title, "session-1.wav", kAt, std::nullopt});
        state.pending.emplace(intent->intent_id, *intent);
    }
    return state;
}

}  // namespace

TEST(CommandChecks, FieldRulesOfActions) {
    const std::string id(64, 'a');
    struct Case {
        const char* name;
        ob::OutboxAction action;
        std::string result;
    };
    // Titles are measured in characters and hosted ids in bytes. A remote meeting id may take 512
    // bytes, media and workflow ids 2048 each, and all three report the same field name when they
    // are too long.
    const Case cases[] = {
        {"reserve", reserve(), "ok"},
        {"reserve without title", reserve(std::nullopt), "ok"},
        {"title of 512 characters", reserve(std::string(512, 'x')), "ok"},
        {"title of 512 characters of two bytes", reserve([] {
             // Each step adds one character of two UTF-8 bytes. The title ends up at 1024 bytes
             // but 512 characters, and passes.
             std::string t;
             for (int n = 0; n < 512; ++n) t += "\xC3\xA9";
             return t;
         }()),
         "ok"},
        {"title of 513 characters", reserve(std::string(513, 'x')), "invalid title"},
        {"title with a line feed", reserve("a\nb"), "invalid title"},
        {"title with a C1 control", reserve("a\xC2\x85"), "invalid title"},
        {"reserve with a bad meeting", action::Reserve{"-m", "session-1", std::nullopt, kWav, kAt, std::nullopt},
         "invalid local_meeting_id"},
        {"reserve with a bad session", action::Reserve{"m", "s s", std::nullopt, kWav, kAt, std::nullopt},
         "invalid session_id"},
        {"reserve with a bad name", action::Reserve{"m", "s", std::nullopt, "a.wav", kAt, std::nullopt},
         "invalid expected_audio_file_name"},
        {"reserve with a bad time", action::Reserve{"m", "s", std::nullopt, kWav, "now", std::nullopt},
         "invalid created_at"},
        {"mark uploading with a bad time", action::MarkUploading{id, "now", kScope}, "invalid attempted_at"},
        {"approve retry with a bad time", action::ApproveRetry{id, "now", audio(), std::nullopt},
         "invalid approved_at"},
        {"remote meeting id of 512 bytes", commit(std::string(512, 'r'), "m", "w"), "ok"},
        {"remote meeting id of 513 bytes", commit(std::string(513, 'r'), "m", "w"), "invalid response_id"},
        {"media id of 2048 bytes", commit("r", std::string(2048, 'm'), "w"), "ok"},
        {"media id of 2049 bytes", commit("r", std::string(2049, 'm'), "w"), "invalid response_id"},
        {"workflow id of 2049 bytes", commit("r", "m", std::string(2049, 'w')), "invalid response_id"},
        {"spaced hosted id", commit(" r ", "m", "w"), "ok"},
        {"uploaded at", action::CommitReceipt{id, "r", "m", "w", "now"}, "invalid uploaded_at"},
        {"legacy audio in a bind",
         action::BindAudio{
             id, ob::BoundAudio::create_tokenless(audio_wire("session-" + std::string(250, '1') + "-1.wav")).value()},
         "invalid audio_file_name"},
    };
    for (const auto& c : cases) {
        // The cases share one assertion line, so a failure needs the case's name to be found.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_text(ob::encode_command({1, "c-1", c.action})), c.result);
    }
}

TEST(CommandChecks, VersionAndSize) {
    // Filling the struct directly allows any version; `create` sets version 1 itself.
    EXPECT_EQ(check_text(ob::encode_command({2, "c-1", reserve()})), "invalid command_version");
    auto made = ob::OutboxCommandWire::create("c-1", reserve());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->version, 1u);

    // A receipt commit padded through its command id to an exact size.
    const auto sized = [](std::size_t bytes) {
        ob::OutboxCommandWire command{1, "", commit("r", std::string(2048, 'm'), "w")};
        // Measures the command with an empty id, then fills the gap. Each `c` adds exactly one
        // byte since it needs no escaping, so `bytes` must not be below `base`. The encoder
        // accepts an id this long as long as the total fits.
        const std::size_t base = ob::write_json(command)->size();
        command.command_id = std::string(bytes - base, 'c');
        return command;
    };
    // Confirms that the helper really lands on 32768 bytes before the limit is judged by it.
    EXPECT_EQ(ob::write_json(sized(32768))->size(), 32768u);
    EXPECT_EQ(check_text(ob::encode_command(sized(32768))), "ok");
    EXPECT_EQ(check_text(ob::encode_command(sized(32769))), "invalid command_size");
}

TEST(StateChecks, BoundsOfAState) {
    EXPECT_EQ(check_text(ob::encode_state(ob::OutboxState::empty())), "ok");
    auto other_version = ob::OutboxState::empty();
    other_version.version = 2;
    EXPECT_EQ(check_text(ob::encode_state(other_version)), "invalid durable state: unsupported outbox version");

    const auto full = state_of_intents(1024);
    EXPECT_EQ(check_text(ob::validate_map_keys(full.pending, {})), "ok");
    EXPECT_EQ(check_text(ob::encode_state(full)), "ok");
    // One intent too many gives the same message as a document with too many bytes, and the key
    // check reports it as well as the encoder.
    const auto over = state_of_intents(1025);
    EXPECT_EQ(check_text(ob::validate_map_keys(over.pending, {})), "durable outbox state is too large");
    EXPECT_EQ(check_text(ob::encode_state(over)), "durable outbox state is too large");

    auto journaled = ob::OutboxState::empty();
    // Empty receipts are enough: the number of commands is checked before what they contain.
    for (int n = 0; n < 1025; ++n)
        journaled.command_receipts.emplace("c-" + std::to_string(n), ob::CommandReceiptWire{});
    EXPECT_EQ(check_text(ob::encode_state(journaled)), "too many durable outbox commands");

    auto bad_text = state_of_intents(1);
    // The byte 0xFF never occurs in UTF-8, so the state can't be written as JSON at all.
    bad_text.command_order.push_back("\xFF");
    EXPECT_EQ(check_text(ob::encode_state(bad_text)), "invalid durable state: state is not json");
}

TEST(StateChecks, DocumentSizeLimit) {
    // Intents with long titles up to just under the limit, then pad the
    // journal order (not checked by the bounds) to exactly the limit.
    const std::size_t one = ob::write_json(state_of_intents(1, std::string(500, 't')))->size();
    // `one` measures a whole document with a single intent, wrapper included, so it overstates
    // what a further intent of that length costs. The 4000 bytes held back leave room for the
    // padding string.
    auto state = state_of_intents(static_cast<int>((ob::kMaxStateBytes - 4000) / one), std::string(500, 't'));
    const std::size_t size = ob::write_json(state)->size();
    // The first string in an empty array adds its own length and two quotes but no comma, hence
    // the 2.
    state.command_order.push_back(std::string(ob::kMaxStateBytes - size - 2, 'x'));
    // The two checks below mean nothing unless the document is exactly at the limit, so stop here
    // if it isn't.
    ASSERT_EQ(ob::write_json(state)->size(), ob::kMaxStateBytes);
    EXPECT_EQ(check_text(ob::encode_state(state)), "ok");
    state.command_order.back() += "x";
    EXPECT_EQ(check_text(ob::encode_state(state)), "durable outbox state is too large");
}
