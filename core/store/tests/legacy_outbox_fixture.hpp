#pragma once

// Test helpers for stores written by versions that kept the outbox's command
// journal inside the outbox snapshot: a recorder that executes real outbox
// commands and journals them the way those versions embedded them, the
// commands of a recording's upload from reservation to receipt, and a store
// stopped at an early version that holds such a snapshot.

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "migration_fixture.hpp"
#include "norvalis/outbox/actions.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"
#include "norvalis/outbox/rules.hpp"

namespace norvalis::store::testing {

namespace legacy_outbox {

namespace ob = norvalis::outbox;

inline const std::string kScope = "v1:" + std::string(64, 'b');
inline const std::string kAt = "2024-05-01T10:00:00Z";
inline const std::string kUploadedAt = "2024-05-01T11:00:00Z";

// Executes commands on a working state whose journal stays empty and keeps
// beside it the document an older outbox stored: the same commands' receipts
// in order, with the maps they started from as the base.
class Recorder {
public:
    explicit Recorder(ob::OutboxState start = ob::OutboxState::empty()) : working_(std::move(start)) {
        document_ = working_;
        document_.command_base = ob::CommandBaseStateWire{working_.pending, working_.receipts};
    }

    // Runs one command and journals it with the outcome its action gave.
    // Fixtures journal only commands whose execution kept that outcome.
    ob::CommandExecution run(const std::string& command_id, const ob::OutboxAction& action) {
        ob::OutboxState applied = working_;
        const ob::ActionOutcome outcome = ob::apply_action(applied, action);
        ob::CommandExecution execution = ob::execute_command(working_, {1, command_id, action});
        if (execution.state != applied || execution.result != outcome.result ||
            execution.rejection != outcome.rejection) {
            throw std::logic_error("command " + command_id + " was refused by the state check");
        }
        document_.command_receipts.emplace(
            command_id, ob::CommandReceiptWire{1, action, ob::command_fingerprint(1, action).value(), outcome.result,
                                               outcome.rejection, outcome.rejection.has_value()});
        document_.command_order.push_back(command_id);
        document_.pending = execution.state.pending;
        document_.receipts = execution.state.receipts;
        working_ = execution.state;
        return execution;
    }

    // Runs a command under the next free id "cmd-0001", "cmd-0002", ...
    ob::CommandExecution run(const ob::OutboxAction& action) {
        char id[16];
        std::snprintf(id, sizeof id, "cmd-%04zu", document_.command_order.size() + 1);
        return run(id, action);
    }

    // The state the journal materializes, with no journal.
    const ob::OutboxState& working() const { return working_; }
    // The document with its embedded journal.
    const ob::OutboxState& document() const { return document_; }
    std::size_t commands() const { return document_.command_order.size(); }

private:
    ob::OutboxState working_;
    ob::OutboxState document_;
};

// Recording number `n`: its meeting, session, WAV name and intent id.
struct Recording {
    std::string meeting;
    std::string session;
    std::string wav;
    std::string intent_id;
};

inline Recording recording(unsigned n) {
    char middle[33];
    std::snprintf(middle, sizeof middle, "%032x", n);
    Recording r{"meeting-" + std::to_string(n), "session-" + std::to_string(n),
                "session_" + std::string(middle) + ".wav", ""};
    r.intent_id = ob::derive_intent_id(r.meeting, r.session).value();
    return r;
}

inline ob::BoundAudio audio_of(const Recording& r) {
    return ob::validate_bound_audio({r.wav, 48044, 48000, 1000, std::string(64, 'a')}).value();
}

inline ob::BoundTransport transport_of(const Recording& r) {
    const ob::BoundAudio audio = audio_of(r);
    return ob::validate_bound_transport_wire(
               {audio.file_name(), audio.file_size(), audio.sha256_hex(), "vexil-meeting.wav", "audio/wav", false})
        .value();
}

inline ob::OutboxAction reserve(const Recording& r) {
    return ob::action::Reserve{r.meeting, r.session, "Meeting " + r.meeting, r.wav, kAt, std::nullopt};
}
inline ob::OutboxAction attach_scope(const Recording& r) {
    return ob::action::AttachOriginatingScopeBeforeCapture{r.intent_id, kScope, ob::ArtifactPresence::Absent};
}
inline ob::OutboxAction bind_audio(const Recording& r) { return ob::action::BindAudio{r.intent_id, audio_of(r)}; }
inline ob::OutboxAction bind_transport(const Recording& r) {
    return ob::action::BindTransport{r.intent_id, transport_of(r)};
}
inline ob::OutboxAction mark_uploading(const Recording& r) {
    return ob::action::MarkUploading{r.intent_id, kAt, kScope};
}
inline ob::OutboxAction commit_receipt(const Recording& r) {
    return ob::action::CommitReceipt{r.intent_id, "remote-" + r.meeting, "media-" + r.meeting, "workflow-" + r.meeting,
                                     kUploadedAt};
}
inline ob::OutboxAction cleanup(const Recording& r) { return ob::action::CleanupReceiptedPending{r.intent_id}; }
inline ob::OutboxAction mark_needs_sign_in(const Recording& r) { return ob::action::MarkNeedsSignIn{r.intent_id}; }

// Reservation to receipt: reserve, attach the scope, bind audio and
// transport, start the upload and commit its receipt (six commands).
inline void upload(Recorder& recorder, const Recording& r) {
    for (const ob::OutboxAction& action :
         {reserve(r), attach_scope(r), bind_audio(r), bind_transport(r), mark_uploading(r), commit_receipt(r)}) {
        const ob::CommandExecution done = recorder.run(action);
        if (done.disposition != ob::CommandDisposition::Applied) {
            throw std::logic_error(std::string("upload step refused: ") + std::string(ob::kind_of(action)));
        }
    }
}

// The snapshot text of a document.
inline std::string snapshot_text(const ob::OutboxState& document) { return ob::write_json(document).value(); }

}  // namespace legacy_outbox

// A store brought by the runner to `version` (before 7) whose outbox
// snapshot is `snapshot_json`.
inline Database legacy_store_at(std::int64_t version, const std::string& snapshot_json,
                                const std::string& path = ":memory:") {
    Database db = path == ":memory:" ? open_memory_database() : open_file_database(path);
    EXPECT_TRUE(db);
    if (!db) return nullptr;
    auto made = migrate_to(db.get(), path, version);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    if (!made) return nullptr;
    EXPECT_TRUE(run(db.get(), "INSERT INTO outbox_snapshot(singleton, snapshot_json) VALUES (1, ?1)",
                    {std::string_view(snapshot_json)}));
    return db;
}

}  // namespace norvalis::store::testing
