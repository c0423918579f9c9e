/*
 * Collects an outbox journal in memory and writes it to a store in one go. The constructor loads
 * what the store holds, run and run_contextual append one executed command each, and write derives
 * sequences, chain hashes, metadata and pins from the collected entries. state_, revision_, sha_
 * and materialized_ describe the state after the last command and move together. A second write
 * builds its receipts from the entries again and not from the result of the first.
 * add_marker_predecessor works on the store directly, and a later write keeps what it added.
 */
#pragma once

// A builder of outbox command journals with genuine content, for stores that
// the migration runner made (any version from 9 on). Each command is executed
// by the outbox on the current materialized state; the builder keeps what the
// journal must remember of it (command and outcome texts, the materialized
// revision and digest before and after) and, on write, lays the receipts out
// in the store with the store's own writers and hashes: the receipt rows and
// their chain, the journal metadata, the snapshot, and every row that pins the
// journal (the attestation, the receipt projection, the rotation authority,
// the legacy intent authority and the calendar binding, as far as the store's
// version has them). Tests tamper with single fields through hooks that run
// before the dependent values are derived, so that exactly one fault remains.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "calendar_authority.hpp"
#include "instance.hpp"
#include "journal_verification.hpp"
#include "ledger_primitives.hpp"
#include "legacy_intent_authority.hpp"
#include "migrations.hpp"
#include "norvalis/outbox/codec.hpp"
#include "norvalis/outbox/execution.hpp"
#include "norvalis/outbox/legacy.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/outbox/transitions.hpp"
#include "outbox_journal.hpp"
#include "receipt_projections.hpp"
#include "rotation_authority.hpp"
#include "schema_fixture.hpp"
#include "snapshots.hpp"
#include "u64_key.hpp"

namespace norvalis::store::testing {

namespace journal_values {

namespace ob = outbox;

// Two scopes of the same shape that differ only in the repeated character, so a mismatch between
// them comes from the value and not from the form.
inline const std::string kScope = "v1:" + std::string(64, 'b');
inline const std::string kOtherScope = "v1:" + std::string(64, 'c');
inline const std::string kAt = "2024-05-01T10:00:00Z";
inline const std::string kLaterAt = "2024-05-01T11:00:00Z";
inline const std::string kLegacyWav = "session-20240101-1200.wav";

// The meeting, session, WAV name and intent of intent number `n` (0 to 9).
struct Slot {
    std::string meeting;
    std::string session;
    std::string wav;
    std::string intent_id;
};
// Two numbers from 0 to 9 never share a meeting, session or WAV name. slot(3) gives meeting-3,
// session-3 and a WAV name of 31 zeros and a 3; from 10 on the digit repeats, and slot(13) would
// get the WAV name of slot(3).
inline Slot slot(int n) {
    Slot s{"meeting-" + std::to_string(n), "session-" + std::to_string(n),
           "session_" + std::string(31, '0') + std::to_string(n % 10) + ".wav", ""};
    s.intent_id = ob::local_scope_id(s.meeting, s.session).value();
    return s;
}

// The numbers agree with each other: 48000 bytes of 2-byte mono samples at 24000 Hz last 1000 ms,
// and the file is 44 bytes longer than its data.
inline ob::BoundAudio slot_audio(const Slot& s) {
    return ob::validate_bound_audio({s.wav, 48044, 48000, 1000, std::string(64, 'a')}).value();
}
// Built from the wire form of slot_audio, so name, size and hash match the bound audio; a change
// to slot_audio carries over by itself.
inline ob::BoundTransport slot_transport(const Slot& s) {
    const ob::BoundAudioWire audio = slot_audio(s).wire();
    return ob::validate_bound_transport_wire(
               {audio.file_name, audio.file_size, audio.sha256_hex, "vexil-meeting.wav", "audio/wav", false})
        .value();
}

// Pass std::nullopt for a reservation without a scope. MarkUploading in upload_to_receipt uses
// kScope as well, so the default keeps the two in agreement.
inline ob::action::Reserve reserve(const Slot& s, std::optional<std::string> scope = kScope) {
    return {s.meeting, s.session, "Weekly sync", s.wav, kAt, std::move(scope)};
}

// The actions that take a scoped reservation to a durable receipt and clean
// up the pending intent.
inline std::vector<ob::OutboxAction> upload_to_receipt(const Slot& s) {
    namespace oa = ob::action;
    // The remote, media and workflow ids contain the meeting, so receipts of different slots stay
    // distinct in one journal.
    return {
        reserve(s),
        oa::BindAudio{s.intent_id, slot_audio(s)},
        oa::BindTransport{s.intent_id, slot_transport(s)},
        oa::MarkUploading{s.intent_id, kAt, kScope},
        oa::CommitReceipt{s.intent_id, "remote-" + s.meeting, "media-" + s.meeting, "workflow-" + s.meeting, kLaterAt},
        oa::CleanupReceiptedPending{s.intent_id}};
}

// A pending intent of a tokenless legacy record: its reservation (legacy WAV
// name, no scope), the identity marker and its typed quarantine.
inline ob::IntentWire tokenless_intent(const Slot& s) {
    // The plain fields and the Reserved entry in the history describe the same reservation, so
    // meeting, WAV name and time have to be changed in both.
    ob::IntentWire intent;
    intent.local_meeting_id = s.meeting;
    intent.session_id = s.session;
    intent.local_scope_id = s.intent_id;
    intent.intent_id = s.intent_id;
    intent.idempotency_key = std::string(ob::kIdempotencyKeyPrefix) + s.intent_id;
    intent.title = "Weekly sync";
    intent.expected_audio_file_name = kLegacyWav;
    intent.created_at = kAt;
    intent.history.push_back(ob::entry::Reserved{s.meeting, s.session, intent.title, kLegacyWav, kAt, std::nullopt});
    ob::entry::TokenlessLegacyReconciled marker;
    marker.legacy_source_format = ob::TokenlessLegacySourceFormat::CaptureIntentV1TokenlessRoot378;
    marker.legacy_raw_title = intent.title;
    marker.legacy_phase = ob::IntentPhase::NeedsManualRetry;
    marker.legacy_error_kind = ob::LegacyErrorKind::MissingArtifact;
    ob::entry::TokenlessLegacyQuarantined typed;
    typed.phase = ob::IntentPhase::NeedsManualRetry;
    typed.reason = ob::IntentFailureKind::MissingArtifact;
    // The marker goes first and the quarantine second. Each entry is applied while the history
    // still ends before it and is appended only then, so the fields and the history advance in
    // step.
    for (const ob::PersistedTransition& entry : {ob::PersistedTransition(marker), ob::PersistedTransition(typed)}) {
        auto applied = ob::apply_transition(intent, entry);
        EXPECT_TRUE(applied.has_value()) << (applied ? "" : applied.error().message());
        intent.history.push_back(entry);
    }
    return intent;
}

// Raw PCM audio of a tokenless recording (24000 Hz mono, one second).
inline ob::BoundAudio tokenless_audio() {
    // Same sizes as slot_audio under the legacy name; the hash of 'e' instead of 'a' keeps the two
    // recordings apart.
    return ob::validate_bound_audio({kLegacyWav, 48044, 48000, 1000, std::string(64, 'e')}).value();
}

}  // namespace journal_values

// How the builder lays a journal out, and the hooks that put single faults in it.
struct JournalLayout {
    // Receipts 1..compacted are dropped and the rest form epoch 2 (which
    // the journal rules allow only for a retired protocol).
    std::uint64_t compacted = 0;
    // The legacy protocol retired at this head sequence.
    std::optional<std::uint64_t> retired_at;
    // Change a retained row before its receipt hash is computed, and
    // after it (the chain follows the row as changed).
    std::function<void(CommandReceiptRow&)> before_hash;
    // A field changed here is not covered by the row's receipt hash any more, unless the hook
    // computes the hash anew; a changed receipt_sha256 becomes the link of the next row.
    std::function<void(CommandReceiptRow&)> after_hash;
    // Change the metadata before it and its pins are written.
    std::function<void(OutboxJournalMeta&)> meta;
};

// Holds the database handle without owning it, so the store must outlive the builder. Failed
// expectations in the constructor and in append are recorded and don't stop the test; write
// reports through its return value.
class JournalBuilder {
public:
    // What a command left for the journal; the receipt's position, epoch and
    // chain link are given when the journal is written.
    struct Entry {
        std::string command_id;
        std::string command_json;
        std::string command_sha256;
        std::string outcome_json;
        std::string outcome_sha256;
        // For a command run here after_revision is before_revision + 1, whether it was applied or
        // rejected, and the before values equal the after values of the entry in front unless
        // start_from came between.
        std::uint64_t before_revision = 0;
        std::string before_sha256;
        std::uint64_t after_revision = 0;
        std::string after_sha256;
    };

    using Layout = JournalLayout;

    // The journal as the store holds it now (it must verify): its metadata,
    // its retained receipts and its materialized state, or the empty state.
    explicit JournalBuilder(sqlite3* db) : db_(db) {
        auto verified = verify_outbox_command_journal(db);
        EXPECT_TRUE(verified.has_value()) << (verified ? "" : verified.error().message());
        // After a failed check the builder stays empty, with no metadata loaded, and the test
        // already counts as failed.
        if (!verified) return;
        meta_ = verified->meta;
        // entries_[i] stands for sequence i + 1, which holds only while no receipt has been
        // dropped from the front.
        EXPECT_EQ(meta_.current_epoch, 1u) << "the builder extends epoch-1 journals only";
        if (verified->materialized) state_ = *verified->materialized;
        revision_ = meta_.materialized_revision;
        // A store without a materialized state still needs a digest for the first command's
        // before_sha256; it is that of the empty state, although write puts zeros into the
        // metadata.
        sha_ = meta_.materialized_present ? meta_.materialized_sha256 : outbox_materialized_hash(state_).value();
        materialized_ = meta_.materialized_present;
        auto rows = read_command_receipts(db);
        EXPECT_TRUE(rows.has_value());
        if (!rows) return;
        // The texts and hashes are taken over as stored; sequence, epoch and chain link are left
        // behind because write assigns them again.
        for (const CommandReceiptRow& row : *rows) {
            entries_.push_back({row.command_id, row.command_json, row.command_sha256, row.outcome_json,
                                row.outcome_sha256, row.before_revision, row.before_sha256, row.after_revision,
                                row.after_sha256});
        }
    }

    // The materialized state the next command starts from, as if an older
    // outbox had been materialized before any retained command.
    void start_from(outbox::OutboxState state) {
        state_ = std::move(state);
        // The revision moves although no entry records it. Called after a command, this would
        // leave a step between two entries that no receipt explains.
        revision_ += 1;
        sha_ = outbox_materialized_hash(state_).value();
        materialized_ = true;
    }

    // Executes the command on the current state and journals it.
    const outbox::CommandExecution& run(const std::string& command_id, outbox::OutboxAction action) {
        // The returned execution stays valid through later runs, for executions_ is a deque that
        // only grows at its end.
        return append(command_id, std::move(action), false);
    }
    // The same, journaled in the reduced progress form of tokenless intents.
    const outbox::CommandExecution& run_contextual(const std::string& command_id, outbox::OutboxAction action) {
        // Only the stored command text differs; execution, revision and digests follow the same
        // path as in run.
        return append(command_id, std::move(action), true);
    }

    // Lays the journal out in the store. Gives the first failure's text.
    std::expected<void, std::string> write(const Layout& layout = {}) {
        const std::uint64_t count = entries_.size();
        const std::uint64_t compacted = layout.compacted;
        // With 5 entries and compacted = 2, receipts 1 and 2 are hashed in epoch 1 and dropped,
        // while 3 to 5 are written in epoch 2 with their sequences unchanged.
        const std::uint64_t epoch = compacted == 0 ? 1 : 2;
        const std::string zero(64, '0');

        // The compacted receipts chain in epoch 1; their last hash is the
        // replay boundary's.
        std::string chain = zero;
        for (std::uint64_t i = 0; i < compacted && i < count; ++i) {
            // The dropped rows are hashed without the row hooks, so those can put a fault only in
            // a row that is kept.
            chain = set_command_receipt_hash(row_of(i, 1, chain)).receipt_sha256;
        }
        const std::string compacted_sha = chain;
        // A new epoch starts its chain from zeros; the link to the dropped receipts is
        // compacted_receipt_sha256 in the metadata.
        if (epoch != 1) chain = zero;
        rows_.clear();
        for (std::uint64_t i = compacted; i < count; ++i) {
            CommandReceiptRow row = row_of(i, epoch, chain);
            if (layout.before_hash) layout.before_hash(row);
            row = set_command_receipt_hash(std::move(row));
            if (layout.after_hash) layout.after_hash(row);
            chain = row.receipt_sha256;
            rows_.push_back(std::move(row));
        }

        // A copy of what the constructor loaded, so the lineage and the fields not set below
        // survive, and a layout leaves no trace in the next write's metadata.
        OutboxJournalMeta meta = meta_;
        meta.current_epoch = epoch;
        meta.compacted_through_sequence = compacted;
        meta.compacted_receipt_sha256 = compacted_sha;
        meta.last_sequence = count;
        // Counts the kept rows, while last_sequence counts the dropped ones too: 5 entries with 2
        // compacted give last_sequence 5 and a retained count of 3.
        meta.retained_count = rows_.size();
        meta.journal_head_sha256 = chain;
        meta.materialized_present = materialized_;
        meta.materialized_revision = revision_;
        meta.materialized_sha256 = materialized_ ? sha_ : zero;
        if (epoch == 2) {
            // Epoch 1 began at sequence 1, so its head and its number of receipts are the same
            // value.
            meta.rotation_source_epoch = 1;
            meta.rotation_source_head_sequence = compacted;
            meta.rotation_source_retained_count = compacted;
        }
        if (layout.retired_at) {
            const std::uint64_t head = *layout.retired_at;
            meta.legacy_protocol_retired = true;
            meta.retirement_source_epoch = epoch;
            meta.retirement_source_head_sequence = head;
            // The receipts of the current epoch up to the retirement: head 4 with 2 compacted
            // gives 2. The comparison keeps the unsigned subtraction from wrapping when the head
            // lies below the compacted part.
            meta.retirement_source_retained_count = head > compacted ? head - compacted : 0;
            // Sequence head is entry head - 1, so retired_at may not exceed the number of entries;
            // head 0 has no entry and takes revision 0.
            meta.retirement_source_materialized_revision = head == 0 ? 0 : entries_[head - 1].after_revision;
        }
        // Last step before anything is stored, so the pins are computed from the metadata as
        // changed here.
        if (layout.meta) layout.meta(meta);
        written_meta_ = meta;

        if (auto ok = exec(db_, "DELETE FROM outbox_command_receipts"); !ok) return ok;
        for (const CommandReceiptRow& row : rows_) {
            if (auto ok = insert_command_receipt(db_, row); !ok) return std::unexpected(ok.error().message());
        }
        if (auto ok = write_meta(meta); !ok) return ok;
        if (materialized_) {
            auto json = encode_materialized_snapshot(state_);
            if (!json) return std::unexpected(json.error().message());
            if (auto ok = write_outbox_snapshot(db_, *json); !ok) return std::unexpected(ok.error().message());
        }
        // The pins go last: init_rotation_request_authority and read_current_binding take nothing
        // but the database, so the rows above must be in it already.
        return write_pins(meta);
    }

    const outbox::OutboxState& state() const { return state_; }
    const std::vector<Entry>& entries() const { return entries_; }
    // The rows and metadata of the last write.
    const std::vector<CommandReceiptRow>& rows() const { return rows_; }
    const OutboxJournalMeta& meta() const { return written_meta_; }

private:
    static std::unexpected<std::string> failed(const StoreError& error) { return std::unexpected(error.message()); }

    const outbox::CommandExecution& append(const std::string& command_id, outbox::OutboxAction action,
                                           bool contextual) {
        outbox::OutboxCommandWire command{1, command_id, std::move(action)};
        std::expected<std::string, std::string> json;
        if (contextual) {
            auto written = outbox::encode_tokenless_legacy_progress_command(command);
            json = written ? std::expected<std::string, std::string>(*written)
                           : std::unexpected(written.error().message());
        } else {
            auto written = outbox::write_json(command);
            json = written ? std::expected<std::string, std::string>(*written)
                           : std::unexpected(written.error().to_string());
        }
        EXPECT_TRUE(json.has_value()) << (json ? "" : json.error());

        // The command itself is executed, not its encoded text, so an encoding failure shows up
        // only through the expectation above and an empty command_json.
        executions_.push_back(outbox::execute_command(state_, command));
        const outbox::CommandExecution& execution = executions_.back();
        StoredOutboxCommandOutcome outcome;
        outcome.disposition = execution.disposition == outbox::CommandDisposition::Applied
                                  ? CommandOutcomeDisposition::Applied
                                  : CommandOutcomeDisposition::Rejected;
        outcome.result = execution.result;
        outcome.rejection = execution.rejection;
        auto outcome_json = canonical_outcome_json(outcome);
        EXPECT_TRUE(outcome_json.has_value());

        Entry entry;
        entry.command_id = command_id;
        entry.command_json = json.value_or("");
        // Taken over the exact text that is stored, as is the outcome hash below, so a change in
        // the encoding changes the hash with it.
        entry.command_sha256 = command_hash(entry.command_json);
        entry.outcome_json = outcome_json.value_or("");
        entry.outcome_sha256 = outcome_hash(entry.outcome_json);
        // The before values must be taken before state_, revision_ and sha_ move on below.
        entry.before_revision = revision_;
        entry.before_sha256 = sha_;
        state_ = execution.state;
        revision_ += 1;
        sha_ = outbox_materialized_hash(state_).value();
        materialized_ = true;
        entry.after_revision = revision_;
        entry.after_sha256 = sha_;
        entries_.push_back(std::move(entry));
        return execution;
    }

    CommandReceiptRow row_of(std::uint64_t index, std::uint64_t epoch, const std::string& previous) const {
        const Entry& e = entries_[index];
        CommandReceiptRow row;
        row.command_id = e.command_id;
        row.command_sha256 = e.command_sha256;
        row.command_json = e.command_json;
        row.outcome_sha256 = e.outcome_sha256;
        row.outcome_json = e.outcome_json;
        row.before_sha256 = e.before_sha256;
        row.after_sha256 = e.after_sha256;
        row.previous_receipt_sha256 = previous;
        // Sequences count from 1 over the whole journal and don't restart with an epoch.
        // receipt_sha256 stays unset here; set_command_receipt_hash fills it in.
        row.sequence = index + 1;
        row.epoch = epoch;
        row.before_revision = e.before_revision;
        row.after_revision = e.after_revision;
        return row;
    }

    std::expected<void, std::string> write_meta(const OutboxJournalMeta& m) {
        const auto key = [](std::uint64_t v) { return format_u64_key(v); };
        // Sequences, epochs and revisions go in as text keys, the retained counts and flags as
        // integers. Values are pasted in without escaping, so a meta hook must not use a quote.
        // store_lineage_id is not among the columns, so a hook's change to it reaches the pins but
        // not this table.
        const std::string sql =
            "UPDATE outbox_command_journal_meta SET current_epoch = '" + key(m.current_epoch) +
            "', compacted_through_sequence = '" + key(m.compacted_through_sequence) + "', last_sequence = '" +
            key(m.last_sequence) + "', retained_count = " + std::to_string(m.retained_count) +
            ", legacy_protocol_retired = " + (m.legacy_protocol_retired ? "1" : "0") + ", retirement_source_epoch = '" +
            key(m.retirement_source_epoch) + "', retirement_source_head_sequence = '" +
            key(m.retirement_source_head_sequence) +
            "', retirement_source_retained_count = " + std::to_string(m.retirement_source_retained_count) +
            ", retirement_source_materialized_revision = '" + key(m.retirement_source_materialized_revision) +
            "', rotation_source_epoch = '" + key(m.rotation_source_epoch) + "', rotation_source_head_sequence = '" +
            key(m.rotation_source_head_sequence) +
            "', rotation_source_retained_count = " + std::to_string(m.rotation_source_retained_count) +
            ", compacted_receipt_sha256 = '" + m.compacted_receipt_sha256 + "', journal_head_sha256 = '" +
            m.journal_head_sha256 + "', materialized_present = " + (m.materialized_present ? "1" : "0") +
            ", materialized_revision = '" + key(m.materialized_revision) + "', materialized_sha256 = '" +
            m.materialized_sha256 + "' WHERE singleton = 1";
        // An UPDATE that matches no row succeeds too, so the singleton row must already be there.
        return exec(db_, sql);
    }

    std::expected<bool, std::string> recorded(std::int64_t version) {
        // false means that the store has not had this migration and the matching pin is skipped;
        // an error means that the lookup itself failed.
        auto applied = migration_applied(db_, version);
        if (!applied) return failed(applied.error());
        return *applied;
    }

    // Every row that pins the journal, rewritten for `meta` by the store's
    // own data steps and hashes.
    std::expected<void, std::string> write_pins(const OutboxJournalMeta& meta) {
        auto instance = read_store_instance_id(db_);
        if (!instance) return failed(instance.error());
        auto v9 = recorded(9);
        if (!v9) return std::unexpected(v9.error());
        // This attestation is rewritten before the others because the legacy authority and the
        // calendar binding carry its hash.
        if (*v9) {
            const std::string sql =
                "UPDATE outbox_materialized_attestation SET store_lineage_id = '" + meta.store_lineage_id +
                "', materialized_present = " + (meta.materialized_present ? "1" : "0") + ", materialized_revision = '" +
                format_u64_key(meta.materialized_revision) + "', materialized_sha256 = '" + meta.materialized_sha256 +
                "', journal_head_sha256 = '" + meta.journal_head_sha256 + "', attestation_sha256 = '" +
                materialized_attestation_hash(meta, *instance) + "' WHERE singleton = 1";
            if (auto ok = exec(db_, sql); !ok) return ok;
        }
        auto v12 = recorded(12);
        if (!v12) return std::unexpected(v12.error());
        if (*v12) {
            if (auto ok =
                    exec(db_, "DELETE FROM outbox_receipt_projections; DELETE FROM outbox_receipt_projection_meta;");
                !ok)
                return ok;
            std::optional<outbox::OutboxState> materialized;
            if (materialized_) materialized = state_;
            if (auto ok = project_receipts(db_, meta, materialized, std::nullopt); !ok) return failed(ok.error());
        }
        auto v14 = recorded(14);
        if (!v14) return std::unexpected(v14.error());
        if (*v14) {
            if (auto ok = write_legacy_authority(meta, *instance); !ok) return ok;
        }
        auto v16 = recorded(16);
        if (!v16) return std::unexpected(v16.error());
        if (*v16) {
            if (auto ok = exec(db_, "DELETE FROM outbox_rotation_request_authority"); !ok) return ok;
            if (auto ok = init_rotation_request_authority(db_); !ok) return failed(ok.error());
        }
        auto v18 = recorded(18);
        if (!v18) return std::unexpected(v18.error());
        if (*v18) {
            auto binding = calendar_authority::read_current_binding(db_);
            if (!binding) return failed(binding.error());
            auto calendar = calendar_authority::load_authority_meta(db_);
            if (!calendar) return failed(calendar.error());
            // The counts and the state root stay as stored; just the binding to the journal
            // changes, and the attestation takes in both and has to be computed again.
            const std::string attestation = calendar_authority::meta_attestation(
                *binding, calendar->authority_count, calendar->alias_count, calendar->state_root_sha256);
            const std::string sql =
                "UPDATE calendar_action_authority_meta SET store_lineage_id = '" + binding->store_lineage_id +
                "', materialized_revision = '" + format_u64_key(binding->materialized_revision) +
                "', materialized_sha256 = '" + binding->materialized_sha256 + "', v9_attestation_sha256 = '" +
                binding->v9_attestation_sha256 + "', attestation_sha256 = '" + attestation + "' WHERE singleton = 1";
            if (auto ok = exec(db_, sql); !ok) return ok;
        }
        return {};
    }

    // The legacy intent authority for the journal as written. Marker
    // predecessors (which only an earlier client wrote) are kept, with their
    // count and chain head in the metadata. Without contextual receipts the
    // store's own version 14 seeding writes the events; with them, the
    // events are projected as that earlier client did, each contextual
    // receipt with its intent's predecessor reservation.
    std::expected<void, std::string> write_legacy_authority(const OutboxJournalMeta& meta,
                                                            const std::string& instance) {
        // Read before the DELETE, because the marker predecessor count, high water and chain head
        // live in the metadata row that goes away. The predecessor rows themselves are not
        // touched.
        auto before = verify_legacy_authority_meta(db_);
        if (!before) return failed(before.error());
        if (auto ok = exec(db_,
                           "DELETE FROM outbox_legacy_intent_authority_events;"
                           " DELETE FROM outbox_legacy_intent_authority_meta;");
            !ok)
            return ok;
        auto attestation = read_materialized_attestation_hash(db_);
        if (!attestation) return failed(attestation.error());
        V14Inputs inputs;
        inputs.store_instance_id = instance;
        inputs.store_lineage_id = meta.store_lineage_id;
        inputs.v9_attestation_sha256 = *attestation;
        inputs.legacy_protocol_retired = meta.legacy_protocol_retired;
        // With a retired protocol the events end at the retirement head, otherwise at the last
        // receipt.
        inputs.projection_end =
            meta.legacy_protocol_retired ? meta.retirement_source_head_sequence : meta.last_sequence;
        // Complete when the receipts up to the projection end are exactly 1 to that end.
        std::uint64_t next = 1;
        bool contextual = false;
        for (const CommandReceiptRow& row : rows_) {
            inputs.retained_sequences.push_back(row.sequence);
            // next moves on only while the rows run 1, 2, 3 without a gap. Rows 1 to 5 with an end
            // of 4 leave it at 5, which is complete; rows 3 to 5 leave it at 1, which is not.
            if (row.sequence <= inputs.projection_end && row.sequence == next) ++next;
            auto command = verify_command_receipt(row.command_json);
            // A text that can't be verified counts as not contextual, so a tampered row doesn't
            // end the write here.
            contextual = contextual || (command && command->contextual);
        }
        inputs.history_complete = next == inputs.projection_end + 1;
        if (!contextual) {
            if (auto ok = seed_legacy_intent_authority(db_, inputs); !ok) return failed(ok.error());
        } else if (auto ok = project_with_predecessors(inputs); !ok) {
            return ok;
        }

        auto seeded = verify_legacy_authority_meta(db_);
        if (!seeded) return failed(seeded.error());
        if (before->marker_predecessor_count == 0) return {};
        seeded->marker_predecessor_high_water = before->marker_predecessor_high_water;
        seeded->marker_predecessor_count = before->marker_predecessor_count;
        seeded->marker_predecessor_chain_head_sha256 = before->marker_predecessor_chain_head_sha256;
        // Recomputed after the three fields are restored; hashed earlier, it would attest to the
        // values from the seeding.
        seeded->attestation_sha256 = legacy_authority_attestation_hash(*seeded);
        if (auto ok = exec(db_, "DELETE FROM outbox_legacy_intent_authority_meta"); !ok) return ok;
        if (auto ok = insert_legacy_authority_meta(db_, *seeded); !ok) return failed(ok.error());
        return {};
    }

    std::expected<void, std::string> project_with_predecessors(const V14Inputs& inputs) {
        std::string head(64, '0');
        std::uint64_t last = 0;
        std::uint64_t count = 0;
        // The last event of each intent, which the next event of the same intent is projected
        // from.
        std::map<std::string, LegacyAuthorityEvent> latest;
        for (const CommandReceiptRow& row : rows_) {
            // rows_ is laid out in ascending sequence, so nothing after this row belongs to the
            // projection.
            if (row.sequence > inputs.projection_end) break;
            auto command = verify_command_receipt(row.command_json);
            if (!command) return failed(command.error());
            auto outcome = verify_command_outcome(row);
            if (!outcome) return failed(outcome.error());
            auto intent = typed_command_intent(command->command);
            if (!intent) return failed(intent.error());
            std::optional<LegacyAuthorityEvent> previous;
            if (auto found = latest.find(*intent); found != latest.end()) previous = found->second;
            std::optional<LegacyOutboxReservationAuthority> first_scope;
            std::optional<LegacyOutboxReservationAuthority> contextual;
            if (command->contextual) {
                auto predecessor = read_marker_predecessor_by_intent(db_, *intent);
                if (!predecessor) return failed(predecessor.error());
                if (*predecessor) contextual = (*predecessor)->reservation;
            } else {
                // Looks at the intent's previous event, so latest must not be updated before this
                // call.
                auto found = first_scope_attachment_authority(db_, command->command, *outcome, previous);
                if (!found) return failed(found.error());
                first_scope = std::move(*found);
            }
            auto projected = project_legacy_authority_event(row, command->command, *outcome, previous, first_scope,
                                                            contextual, head, inputs.history_complete);
            if (!projected) return failed(projected.error());
            LegacyAuthorityEvent event =
                seal_legacy_authority_event(std::move(*projected), inputs.store_instance_id, inputs.store_lineage_id);
            if (auto ok = insert_legacy_authority_event(db_, event); !ok) return failed(ok.error());
            // Events are chained across all intents in journal order, so the next one links to
            // this hash whichever intent it belongs to.
            head = event.event_sha256;
            last = event.sequence;
            ++count;
            latest.insert_or_assign(event.intent_id, std::move(event));
        }
        LegacyAuthorityMeta meta;
        meta.store_instance_id = inputs.store_instance_id;
        meta.store_lineage_id = inputs.store_lineage_id;
        meta.projected_through_sequence = last;
        if (inputs.legacy_protocol_retired) meta.cutoff_sequence = inputs.projection_end;
        meta.event_count = count;
        meta.history_complete = inputs.history_complete;
        meta.retirement_frozen = inputs.legacy_protocol_retired;
        meta.event_chain_head_sha256 = head;
        // Zeros stand for no predecessors; write_legacy_authority puts the kept chain head back
        // afterwards.
        meta.marker_predecessor_chain_head_sha256 = std::string(64, '0');
        meta.legacy_receipt_projection_cutoff_root_sha256 = std::string(64, '0');
        meta.v9_attestation_sha256 = inputs.v9_attestation_sha256;
        meta.attestation_sha256 = legacy_authority_attestation_hash(meta);
        if (auto ok = insert_legacy_authority_meta(db_, meta); !ok) return failed(ok.error());
        return {};
    }

    sqlite3* db_;
    // As loaded by the constructor and left alone afterwards; the written form is in
    // written_meta_.
    OutboxJournalMeta meta_;
    OutboxJournalMeta written_meta_;
    outbox::OutboxState state_;
    std::uint64_t revision_ = 0;
    std::string sha_;
    // Set by the first command or by start_from if the store had no state yet; while it is false,
    // write stores no snapshot and a digest of zeros.
    bool materialized_ = false;
    std::vector<Entry> entries_;
    std::vector<CommandReceiptRow> rows_;
    std::deque<outbox::CommandExecution> executions_;  // handed out by reference
};

// Adds a marker predecessor for `intent_id` at the next ordinal of the legacy
// intent authority, introduced at the given materialization, and rewrites the
// authority's metadata (count, high water, chain head, attestation) for it.
inline std::expected<MarkerPredecessor, std::string> add_marker_predecessor(
    sqlite3* db, const std::string& intent_id, const LegacyOutboxReservationAuthority& reservation,
    std::uint64_t introduced_revision, const std::string& introduced_sha256) {
    // The new row is chained onto the head and ordinal found here, so metadata that fails
    // verification ends the call before anything is written.
    auto meta = verify_legacy_authority_meta(db);
    if (!meta) return std::unexpected(meta.error().message());
    MarkerPredecessor p;
    p.intent_id = intent_id;
    p.reservation = reservation;
    auto json = canonical_reservation_authority_json(reservation);
    auto hash = reservation_authority_hash(reservation);
    if (!json || !hash) return std::unexpected(std::string("reservation has no canonical text"));
    p.reservation_json = *json;
    p.reservation_sha256 = *hash;
    // A reservation without a marker prefix is stored with 64 zeros, since the column is bound as
    // text and never as null.
    p.marker_prefix_sha256 = reservation.marker_prefix_sha256.value_or(std::string(64, '0'));
    p.introduced_materialized_revision = introduced_revision;
    p.introduced_materialized_sha256 = introduced_sha256;
    p.previous_predecessor_sha256 = meta->marker_predecessor_chain_head_sha256;
    // Continues from the high water and not from the count: a high water of 2 gives ordinal 3.
    p.predecessor_ordinal = meta->marker_predecessor_high_water + 1;
    // Computed last, from the filled-in predecessor together with the store's instance and
    // lineage.
    p.predecessor_sha256 = marker_predecessor_hash(p, meta->store_instance_id, meta->store_lineage_id);

    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO outbox_legacy_marker_predecessors VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                           -1, &stmt, nullptr) != SQLITE_OK) {
        return std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    const std::string ordinal = format_u64_key(p.predecessor_ordinal);
    const std::string revision = format_u64_key(p.introduced_materialized_revision);
    // The order follows the table's columns, because the INSERT names none.
    const std::string* values[] = {&ordinal,
                                   &p.intent_id,
                                   &p.reservation_json,
                                   &p.reservation_sha256,
                                   &p.marker_prefix_sha256,
                                   &revision,
                                   &p.introduced_materialized_sha256,
                                   &p.previous_predecessor_sha256,
                                   &p.predecessor_sha256};
    for (int i = 0; i < 9; ++i) sqlite3_bind_text(stmt, i + 1, values[i]->c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));

    meta->marker_predecessor_high_water = p.predecessor_ordinal;
    meta->marker_predecessor_count += 1;
    meta->marker_predecessor_chain_head_sha256 = p.predecessor_sha256;
    // The attestation is computed once the three predecessor fields are new, and the metadata row
    // is replaced only after the predecessor is in its table.
    meta->attestation_sha256 = legacy_authority_attestation_hash(*meta);
    if (auto ok = exec(db, "DELETE FROM outbox_legacy_intent_authority_meta"); !ok) return std::unexpected(ok.error());
    if (auto ok = insert_legacy_authority_meta(db, *meta); !ok) return std::unexpected(ok.error().message());
    return p;
}

}  // namespace norvalis::store::testing
