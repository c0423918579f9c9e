#pragma once

#include <string>

#include "fixtures.hpp"
#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"

namespace fixture {

// Executes commands on a working state with an empty journal and keeps a
// separate journaled document of the same commands: their receipts, their
// order and the starting maps as base.
class JournalRecorder {
public:
    explicit JournalRecorder(ob::OutboxState start = ob::OutboxState::empty()) : working_(std::move(start)) {
        document_ = working_;
        document_.command_base = ob::CommandBaseStateWire{working_.pending, working_.receipts};
    }

    // Executes the command; journals it when its outcome came from its action
    // (not from a refusal of the state check after it).
    ob::CommandExecution run(const std::string& id, const ob::OutboxAction& action) {
        ob::OutboxState applied = working_;
        const ob::ActionOutcome outcome = ob::apply_action(applied, action);
        auto execution = ob::execute_command(working_, {1, id, action});
        if (execution.state == applied && execution.result == outcome.result &&
            execution.rejection == outcome.rejection) {
            ob::CommandReceiptWire receipt{1,
                                           action,
                                           ob::command_fingerprint(1, action).value(),
                                           outcome.result,
                                           outcome.rejection,
                                           outcome.rejection.has_value()};
            document_.command_receipts.emplace(id, std::move(receipt));
            document_.command_order.push_back(id);
            document_.pending = execution.state.pending;
            document_.receipts = execution.state.receipts;
            ++journaled_;
        }
        working_ = execution.state;
        return execution;
    }

    const ob::OutboxState& working() const { return working_; }
    const ob::OutboxState& document() const { return document_; }
    std::size_t journaled() const { return journaled_; }

private:
    ob::OutboxState working_;
    ob::OutboxState document_;
    std::size_t journaled_ = 0;
};

// The meeting and session of intent number `n`, with its own WAV name.
struct Slot {
    std::string meeting;
    std::string session;
    std::string wav;
    std::string intent_id;
};
inline Slot slot(int n) {
    Slot s{"meeting-" + std::to_string(n), "session-" + std::to_string(n),
           "session_" + std::string(31, '0') + std::to_string(n % 10) + ".wav", ""};
    s.intent_id = ob::local_scope_id(s.meeting, s.session).value();
    return s;
}
// A reservation of slot `s`'s intent.
inline ob::action::Reserve reserve(const Slot& s, std::optional<std::string> scope = kScope,
                                   std::optional<std::string> title = "Weekly sync") {
    return {s.meeting, s.session, std::move(title), s.wav, kAt, std::move(scope)};
}
inline ob::BoundAudio slot_audio(const Slot& s, std::uint64_t data = 48000) { return audio(s.wav, data); }
inline ob::BoundTransport slot_transport(const Slot& s) { return transport(wav_transport_wire(slot_audio(s).wire())); }

}  // namespace fixture
