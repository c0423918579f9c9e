/*
 * Turns outbox states, intents, receipts, commands and their parts into compact JSON text, and
 * derives a command's fingerprint from such text. Each public function creates a Writer, passes
 * the value to a put overload and takes the result from finish. The put overloads write one
 * complete value and call each other for nested ones, while the members overloads write an
 * object's content without its braces, so that a caller can place other members before it. Member
 * order is the order of the calls, and since fingerprints hash this text, renaming or reordering
 * members of an action changes them.
 */
#include <limits>
#include <vector>

#include "norvalis/outbox/codec.hpp"
#include "norvalis/support/hash.hpp"

namespace norvalis::outbox {
namespace {

// Appends canonical compact JSON; the comma bookkeeping is kept per open
// object or array.
class Writer {
public:
    // The separator belongs to the enclosing container, so it must be written before the new
    // container's own flag is pushed.
    void begin_object() {
        separate();
        out_.push_back('{');
        first_.push_back(true);
    }
    void begin_array() {
        separate();
        out_.push_back('[');
        first_.push_back(true);
    }
    // Each end call must match an open begin call, because popping an empty vector is undefined.
    // The parent's flag needs no update, as begin already cleared it.
    void end_object() {
        out_.push_back('}');
        first_.pop_back();
    }
    void end_array() {
        out_.push_back(']');
        first_.pop_back();
    }
    // Leaves the writer expecting a value: the next call must write one, and it will then skip its
    // comma.
    void key(std::string_view name) {
        separate();
        support::append_json_string(out_, name);
        out_.push_back(':');
        after_key_ = true;
    }
    void string(std::string_view text) {
        separate();
        // Bad text does not stop the writing, so the put overloads need no error paths. The flag
        // is remembered and finish turns it into an error.
        if (!support::is_valid_utf8(text)) bad_utf8_ = true;
        support::append_json_string(out_, text);
    }
    void number(std::uint64_t value) {
        separate();
        out_ += std::to_string(value);
    }
    void boolean(bool value) {
        separate();
        out_ += value ? "true" : "false";
    }
    void null() {
        separate();
        out_ += "null";
    }

    // Callable only on an expiring Writer, since it moves the buffer out and leaves nothing to
    // continue with. If any string value was invalid, the whole text is dropped.
    WriteResult finish() && {
        if (bad_utf8_) return std::unexpected(support::JsonError{"a text is not valid UTF-8", 0, 0});
        return std::move(out_);
    }

private:
    // A value right after its key needs no comma; any other value or key in
    // an open container does unless it is the first.
    void separate() {
        // The key has already written the comma and cleared the container's first flag, so its
        // value only consumes the marker.
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // A value at the top level has no container, and back() on an empty vector would be
        // undefined.
        if (first_.empty()) return;
        // For the array [1,2] the flag is true at 1, so no comma is written and the flag becomes
        // false; at 2 it is false and the comma comes first.
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }

    std::string out_;
    // One flag for each open container, innermost last; it is true until that container receives
    // its first key or value.
    std::vector<bool> first_;
    // Set by key and cleared by the next value, including one that opens an object or array.
    bool after_key_ = false;
    // Once set it stays set, so one bad string makes the whole result fail.
    bool bad_utf8_ = false;
};

void put(Writer& w, const std::string& text) { w.string(text); }
void put(Writer& w, std::uint64_t value) { w.number(value); }
// Needed beside the 64-bit overload: a 32-bit value converts equally well to std::uint64_t and to
// bool, so without an exact match the call would be ambiguous.
void put(Writer& w, std::uint32_t value) { w.number(value); }
void put(Writer& w, bool value) { w.boolean(value); }

// Enums are written as the text from word(), not as numbers. The constraint keeps this template
// from competing for types that are not enums.
template <class E>
requires std::is_enum_v<E>
void put(Writer& w, E value) { w.string(word(value)); }

// Declared ahead because bodies below use them before their definitions; the BoundAudio overload,
// for one, calls the BoundAudioWire one.
void put(Writer& w, const BoundAudioWire& a);
void put(Writer& w, const BoundTransportWire& t);
void put(Writer& w, const PersistedTransition& e);
void put(Writer& w, const OutboxAction& a);
void put(Writer& w, const OutboxCommandResult& r);
void put(Writer& w, const RetryOutcome& o);
void put(Writer& w, const RequeueOutcome& o);
void put(Writer& w, const IntentWire& i);
void put(Writer& w, const ReceiptWire& r);
void put(Writer& w, const CommandReceiptWire& r);
void put(Writer& w, const CommandBaseStateWire& b);
void put(Writer& w, const LegacyReadyRecord& l);

// The checked types are written through their wire form, so both give the same JSON.
void put(Writer& w, const BoundAudio& a) { put(w, a.wire()); }
void put(Writer& w, const BoundTransport& t) { put(w, t.wire()); }

// An empty optional becomes null and its key stays, so an object keeps the same set of members
// whether or not the value is present.
template <class T>
void put(Writer& w, const std::optional<T>& value) {
    if (value) {
        put(w, *value);
    } else {
        w.null();
    }
}

// Elements keep their order, and an empty vector gives [].
template <class T>
void put(Writer& w, const std::vector<T>& values) {
    w.begin_array();
    for (const auto& v : values) put(w, v);
    w.end_array();
}

// std::map iterates in key order, so the text depends on the contents and not on the order of
// insertion. That keeps the output repeatable.
template <class V>
void put(Writer& w, const std::map<std::string, V>& map) {
    w.begin_object();
    for (const auto& [k, v] : map) {
        w.key(k);
        put(w, v);
    }
    w.end_object();
}

// A member: its key, then its value.
template <class T>
void member(Writer& w, std::string_view name, const T& value) {
    // Relies on put writing exactly one value. Pass text as std::string: a string literal would
    // decay to a pointer, prefer the bool overload and come out as true.
    w.key(name);
    put(w, value);
}

void put(Writer& w, const BoundAudioWire& a) {
    w.begin_object();
    member(w, "file_name", a.file_name);
    member(w, "file_size", a.file_size);
    member(w, "data_bytes", a.data_bytes);
    member(w, "duration_ms", a.duration_ms);
    member(w, "sha256_hex", a.sha256_hex);
    w.end_object();
}

void put(Writer& w, const BoundTransportWire& t) {
    w.begin_object();
    member(w, "file_name", t.file_name);
    member(w, "file_size", t.file_size);
    member(w, "sha256_hex", t.sha256_hex);
    member(w, "upload_file_name", t.upload_file_name);
    member(w, "content_type", t.content_type);
    member(w, "compressed", t.compressed);
    w.end_object();
}

void put(Writer& w, const LegacyReadyRecord& l) {
    w.begin_object();
    member(w, "local_meeting_id", l.local_meeting_id());
    member(w, "session_id", l.session_id());
    member(w, "title", l.title());
    member(w, "expected_audio_file_name", l.expected_audio_file_name());
    member(w, "created_at", l.created_at());
    member(w, "originating_scope", l.originating_scope());
    member(w, "bound_audio", l.bound_audio());
    member(w, "bound_transport", l.bound_transport());
    member(w, "attempt_count", l.attempt_count());
    member(w, "last_attempt_at", l.last_attempt_at());
    w.end_object();
}

// The members overloads for entries omit the braces and the kind, which the put for
// PersistedTransition adds around them.
void members(Writer& w, const entry::Reserved& e) {
    member(w, "local_meeting_id", e.local_meeting_id);
    member(w, "session_id", e.session_id);
    member(w, "title", e.title);
    member(w, "expected_audio_file_name", e.expected_audio_file_name);
    member(w, "created_at", e.created_at);
    member(w, "originating_scope", e.originating_scope);
}
void members(Writer& w, const entry::OriginatingScopeAttached& e) {
    member(w, "originating_scope", e.originating_scope);
}
void members(Writer& w, const entry::UploadScopeConfirmedAtStop& e) { member(w, "confirmed_scope", e.confirmed_scope); }
void members(Writer& w, const entry::ExplicitAudioBound& e) { member(w, "audio", e.audio); }
void members(Writer& w, const entry::FinalizedLocalRecordingAdopted& e) {
    member(w, "current_scope", e.current_scope);
    member(w, "observed_audio", e.observed_audio);
}
// The transport may be null here but the audio may not, which is where this entry differs from the
// tokenless quarantine below.
void members(Writer& w, const entry::LegacyReadyQuarantined& e) {
    member(w, "audio", e.audio);
    member(w, "transport", e.transport);
    member(w, "attempt_count", e.attempt_count);
    member(w, "last_attempt_at", e.last_attempt_at);
}
void members(Writer& w, const entry::TokenlessLegacyQuarantined& e) {
    member(w, "audio", e.audio);
    member(w, "transport", e.transport);
    member(w, "attempt_count", e.attempt_count);
    member(w, "last_attempt_at", e.last_attempt_at);
    // Phase and reason are stored although they can be derived from the marker; when the entry is
    // applied they are compared with the derived values, so both must be written faithfully.
    member(w, "phase", e.phase);
    member(w, "reason", e.reason);
}
// Records the legacy state as it was found, with null for whatever was absent. The quarantine
// entry that follows is checked against these values.
void members(Writer& w, const entry::TokenlessLegacyReconciled& e) {
    member(w, "legacy_source_format", e.legacy_source_format);
    member(w, "legacy_expected_intent_id", e.legacy_expected_intent_id);
    member(w, "legacy_raw_title", e.legacy_raw_title);
    member(w, "legacy_phase", e.legacy_phase);
    member(w, "legacy_audio", e.legacy_audio);
    member(w, "legacy_audio_source", e.legacy_audio_source);
    member(w, "legacy_transport", e.legacy_transport);
    member(w, "legacy_attempt_count", e.legacy_attempt_count);
    member(w, "legacy_last_attempt_at", e.legacy_last_attempt_at);
    member(w, "legacy_error_kind", e.legacy_error_kind);
    member(w, "legacy_manual_retry_approved_at", e.legacy_manual_retry_approved_at);
}
void members(Writer& w, const entry::TransportBound& e) { member(w, "transport", e.transport); }
void members(Writer& w, const entry::UploadStarted& e) {
    member(w, "at", e.at);
    member(w, "current_scope", e.current_scope);
}
// An entry without data still needs an overload for std::visit to compile. Its object holds just
// the kind.
void members(Writer&, const entry::NeedsSignIn&) {}
void members(Writer&, const entry::CredentialExpiredBeforeDispatch&) {}
void members(Writer& w, const entry::Quarantined& e) { member(w, "reason", e.reason); }
void members(Writer& w, const entry::RetryApproved& e) {
    member(w, "at", e.at);
    member(w, "observed_audio", e.observed_audio);
    member(w, "observed_transport", e.observed_transport);
}
void members(Writer& w, const entry::SignInRequeued& e) { member(w, "observed_audio", e.observed_audio); }

void put(Writer& w, const PersistedTransition& e) {
    w.begin_object();
    // The kind comes first and the alternative's members follow in the same object, not in a
    // nested one. The explicit std::string selects the text overload of put.
    member(w, "kind", std::string(kind_of(e)));
    std::visit([&](const auto& v) { members(w, v); }, e);
    w.end_object();
}

// Reserve and the legacy import carry no intent_id; the other actions name the intent they act on.
// Entries have no such member, since they are stored within their intent's history.
void members(Writer& w, const action::Reserve& a) {
    member(w, "local_meeting_id", a.local_meeting_id);
    member(w, "session_id", a.session_id);
    member(w, "title", a.title);
    member(w, "expected_audio_file_name", a.expected_audio_file_name);
    member(w, "created_at", a.created_at);
    member(w, "originating_scope", a.originating_scope);
}
void members(Writer& w, const action::AttachOriginatingScopeBeforeCapture& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "originating_scope", a.originating_scope);
    member(w, "artifact_presence", a.artifact_presence);
}
void members(Writer& w, const action::DiscardIfNoCapturedArtifact& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "observation", a.observation);
}
// The legacy record is nested as an object of its own rather than spread into the action.
void members(Writer& w, const action::QuarantineLegacyReadyWithoutProvenance& a) { member(w, "legacy", a.legacy); }
void members(Writer& w, const action::BindAudio& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "audio", a.audio);
}
void members(Writer& w, const action::AdoptFinalizedLocalRecording& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "current_scope", a.current_scope);
    member(w, "observed_audio", a.observed_audio);
}
void members(Writer& w, const action::BindTransport& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "transport", a.transport);
}
void members(Writer& w, const action::MarkUploading& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "at", a.at);
    member(w, "current_scope", a.current_scope);
}
// This action and the two after it have identical members, so only the kind written by put tells
// them apart.
void members(Writer& w, const action::MarkNeedsSignIn& a) { member(w, "intent_id", a.intent_id); }
void members(Writer& w, const action::MarkCredentialExpiredBeforeDispatch& a) { member(w, "intent_id", a.intent_id); }
void members(Writer& w, const action::MarkAmbiguous& a) { member(w, "intent_id", a.intent_id); }
void members(Writer& w, const action::RecoverAfterRestart& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "observation", a.observation);
}
void members(Writer& w, const action::QuarantineStartFailure& a) { member(w, "intent_id", a.intent_id); }
void members(Writer& w, const action::QuarantineFinalizedArtifactFailure& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "failure", a.failure);
}
void members(Writer& w, const action::QuarantinePreTransport& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "failure", a.failure);
}
void members(Writer& w, const action::MarkManualRetry& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "error_kind", a.error_kind);
}
void members(Writer& w, const action::RequeueSafeNeedsSignIn& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "observed_audio", a.observed_audio);
}
// Carries the same evidence as the RetryApproved entry, plus the intent_id. The observed transport
// is written as null when there is none.
void members(Writer& w, const action::ApproveRetry& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "at", a.at);
    member(w, "observed_audio", a.observed_audio);
    member(w, "observed_transport", a.observed_transport);
}
void members(Writer& w, const action::CommitReceipt& a) {
    member(w, "intent_id", a.intent_id);
    member(w, "remote_meeting_id", a.remote_meeting_id);
    member(w, "media_id", a.media_id);
    member(w, "workflow_id", a.workflow_id);
    member(w, "uploaded_at", a.uploaded_at);
}
void members(Writer& w, const action::CleanupReceiptedPending& a) { member(w, "intent_id", a.intent_id); }

// Same layout as for entries, with the kind first. command_fingerprint hashes this text, so a
// changed name, order or null here gives the same action another fingerprint.
void put(Writer& w, const OutboxAction& a) {
    w.begin_object();
    member(w, "kind", std::string(kind_of(a)));
    std::visit([&](const auto& v) { members(w, v); }, a);
    w.end_object();
}

// The reason appears only on a rejection. When approved, the key is left out altogether instead of
// being null, unlike the optional members elsewhere.
void put(Writer& w, const RetryOutcome& o) {
    w.begin_object();
    if (const auto* rejected = std::get_if<retry_outcome::Rejected>(&o)) {
        member(w, "kind", std::string("rejected"));
        member(w, "reason", rejected->reason);
    } else {
        member(w, "kind", std::string("approved"));
    }
    w.end_object();
}

void put(Writer& w, const RequeueOutcome& o) {
    w.begin_object();
    // As with the retry outcome, the reason is present only in the quarantined form; every other
    // alternative is written as requeued.
    if (const auto* quarantined = std::get_if<requeue_outcome::Quarantined>(&o)) {
        member(w, "kind", std::string("quarantined"));
        member(w, "reason", quarantined->reason);
    } else {
        member(w, "kind", std::string("requeued"));
    }
    w.end_object();
}

void put(Writer& w, const OutboxCommandResult& r) {
    // Indexed by the variant's position, so the words must stay in the order of the alternatives,
    // and a new alternative needs its word at the same position. With index 3 the kind is retry.
    static constexpr std::string_view kKinds[] = {"none", "intent", "discard", "retry", "requeue", "cleanup"};
    w.begin_object();
    member(w, "kind", std::string(kKinds[r.index()]));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // The member after the kind depends on the alternative: an intent_id, an outcome or a
            // removed value. An alternative not named here, such as the one for none, writes the
            // kind alone.
            if constexpr (std::is_same_v<T, result::Intent>) {
                member(w, "intent_id", v.intent_id);
            } else if constexpr (std::is_same_v<T, result::Discard> || std::is_same_v<T, result::Retry> ||
                                 std::is_same_v<T, result::Requeue>) {
                member(w, "outcome", v.outcome);
            } else if constexpr (std::is_same_v<T, result::Cleanup>) {
                member(w, "removed", v.removed);
            }
        },
        r);
    w.end_object();
}

// Writes the current phase, bindings and attempt data next to the history, so a reader gets the
// resulting state without replaying the entries.
void put(Writer& w, const IntentWire& i) {
    w.begin_object();
    member(w, "version", i.version);
    member(w, "intent_id", i.intent_id);
    member(w, "local_scope_id", i.local_scope_id);
    member(w, "originating_scope", i.originating_scope);
    member(w, "local_meeting_id", i.local_meeting_id);
    member(w, "session_id", i.session_id);
    member(w, "title", i.title);
    member(w, "idempotency_key", i.idempotency_key);
    member(w, "expected_audio_file_name", i.expected_audio_file_name);
    member(w, "created_at", i.created_at);
    member(w, "phase", i.phase);
    member(w, "bound_audio", i.bound_audio);
    member(w, "bound_audio_source", i.bound_audio_source);
    member(w, "bound_transport", i.bound_transport);
    member(w, "attempt_count", i.attempt_count);
    member(w, "last_attempt_at", i.last_attempt_at);
    member(w, "attention_reason", i.attention_reason);
    member(w, "manual_retry_approved_at", i.manual_retry_approved_at);
    member(w, "history", i.history);
    w.end_object();
}

void put(Writer& w, const ReceiptWire& r) {
    w.begin_object();
    member(w, "version", r.version);
    member(w, "intent_id", r.intent_id);
    member(w, "local_scope_id", r.local_scope_id);
    member(w, "originating_scope", r.originating_scope);
    member(w, "local_meeting_id", r.local_meeting_id);
    member(w, "session_id", r.session_id);
    member(w, "remote_meeting_id", r.remote_meeting_id);
    member(w, "media_id", r.media_id);
    member(w, "workflow_id", r.workflow_id);
    member(w, "uploaded_at", r.uploaded_at);
    member(w, "upload_history", r.upload_history);
    w.end_object();
}

void put(Writer& w, const CommandReceiptWire& r) {
    w.begin_object();
    member(w, "command_version", r.command_version);
    member(w, "action", r.action);
    member(w, "fingerprint_sha256", r.fingerprint_sha256);
    member(w, "result", r.result);
    member(w, "rejection", r.rejection);
    member(w, "was_rejected", r.was_rejected);
    w.end_object();
}

// Holds pending and receipts only, without the version and command members that the full state
// has.
void put(Writer& w, const CommandBaseStateWire& b) {
    w.begin_object();
    member(w, "pending", b.pending);
    member(w, "receipts", b.receipts);
    w.end_object();
}

void put(Writer& w, const OutboxState& s) {
    w.begin_object();
    member(w, "version", s.version);
    member(w, "pending", s.pending);
    member(w, "receipts", s.receipts);
    member(w, "command_receipts", s.command_receipts);
    member(w, "command_order", s.command_order);
    member(w, "command_base", s.command_base);
    w.end_object();
}

// Kept apart from the put below so that write_progress_command_json can place its own member ahead
// of these in the same object.
void members(Writer& w, const OutboxCommandWire& c) {
    member(w, "version", c.version);
    member(w, "command_id", c.command_id);
    member(w, "action", c.action);
}

void put(Writer& w, const OutboxCommandWire& c) {
    w.begin_object();
    members(w, c);
    w.end_object();
}

// Uses a fresh Writer for each value, so no comma state or UTF-8 error carries over from one call
// to the next.
template <class T>
WriteResult write_one(const T& value) {
    Writer w;
    put(w, value);
    return std::move(w).finish();
}

}  // namespace

// These overloads fix the set of types that can be written from outside, while the Writer and the
// put functions stay private to this unit.
WriteResult write_json(const OutboxState& v) { return write_one(v); }
WriteResult write_json(const IntentWire& v) { return write_one(v); }
WriteResult write_json(const ReceiptWire& v) { return write_one(v); }
WriteResult write_json(const BoundAudioWire& v) { return write_one(v); }
WriteResult write_json(const BoundTransportWire& v) { return write_one(v); }
WriteResult write_json(const LegacyReadyRecord& v) { return write_one(v); }
WriteResult write_json(const PersistedTransition& v) { return write_one(v); }
WriteResult write_json(const OutboxAction& v) { return write_one(v); }
WriteResult write_json(const OutboxCommandResult& v) { return write_one(v); }
WriteResult write_json(const RetryOutcome& v) { return write_one(v); }
WriteResult write_json(const RequeueOutcome& v) { return write_one(v); }
WriteResult write_json(const CommandReceiptWire& v) { return write_one(v); }
WriteResult write_json(const CommandBaseStateWire& v) { return write_one(v); }
WriteResult write_json(const OutboxCommandWire& v) { return write_one(v); }

// Writes the entries as a bare array with no object around it. The loop is spelled out because the
// vector template does not accept a span; an empty span gives [].
WriteResult write_history_json(std::span<const PersistedTransition> entries) {
    Writer w;
    w.begin_array();
    for (const auto& e : entries) put(w, e);
    w.end_array();
    return std::move(w).finish();
}

WriteResult write_progress_command_json(const OutboxCommandWire& command) {
    Writer w;
    w.begin_object();
    // The context version becomes the first member, followed by version, command_id and action at
    // the same level. The value is spelled as std::uint32_t because a plain 1 is an int and would
    // be ambiguous among the number and bool overloads.
    member(w, "legacy_progress_context_version", std::uint32_t{1});
    members(w, command);
    w.end_object();
    return std::move(w).finish();
}

// Builds the value by parsing the written text, so its members and their order agree with
// write_json by construction. Either step can fail, and both report a JsonError.
std::expected<nlohmann::ordered_json, support::JsonError> to_json_value(const OutboxState& state) {
    auto text = write_json(state);
    if (!text) return std::unexpected(text.error());
    // Duplicate keys are refused rather than merged, and the depth limit is lifted so that nesting
    // alone cannot make the parse of a written state fail.
    return support::parse_ordered_json(*text, {.duplicate_keys = support::DuplicateKeys::Refuse,
                                               .max_depth = std::numeric_limits<std::size_t>::max()});
}

// Hashes the version and the action but not the command_id, so two commands with different ids and
// the same action share a fingerprint. Comparing fingerprints therefore shows whether a repeated
// id brings the same action.
std::expected<std::string, OutboxError> command_fingerprint(std::uint32_t version, const OutboxAction& action) {
    Writer w;
    w.begin_object();
    member(w, "version", version);
    member(w, "action", action);
    w.end_object();
    auto text = std::move(w).finish();
    // The only write error is invalid UTF-8 in a string value; it is reported as an invalid
    // command field, without the JsonError's details.
    if (!text) return std::unexpected(OutboxError::invalid_field("command"));
    return support::sha256_hex(*text);
}

}  // namespace norvalis::outbox
