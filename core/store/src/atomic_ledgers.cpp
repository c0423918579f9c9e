/*
 * Loads stored Start, audio binding and Stop rows from SQLite and proves them against the requests
 * they record. Start and Stop JSON is checked against its hash, decoded, rebuilt through the
 * request builders and serialized again, and the result must equal the stored text; binding JSON
 * is short enough to be rebuilt from its two ids and compared. Indexed columns are then compared
 * with the proven request, because the finders select rows by those columns. Stop checks lead back
 * to the Start that the Stop names, and from there to its host effects. The one piece of shared
 * mutable state is the live binding registry at the end, which sits behind a mutex.
 */
#include "atomic_ledgers.hpp"

#include <set>

#include "headroom.hpp"
#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/support/json.hpp"
#include "sql.hpp"
#include "u64_key.hpp"

namespace norvalis::store {

namespace hc = host_contract;
using ledger_common::corrupt;

namespace {

// These names say which ledger a corruption error belongs to. A check passes the ledger it is
// proving, so a missing Start found while checking a Stop is reported under the Stop kind.
constexpr std::string_view kStartKind = "atomic start commit";
constexpr std::string_view kStopKind = "atomic stop commit";
constexpr std::string_view kBindingKind = "atomic audio binding";
constexpr std::string_view kLinkKind = "atomic bound Stop link";

// Request-level errors become damage of the ledger under check.
StoreError as_corrupt(StoreError error, std::string_view kind) {
    // Corruption found deeper down keeps the ledger kind it was raised with. Any other error loses
    // its own kind and keeps just its message under the kind given here.
    if (error.is(StoreErrorKind::CorruptState)) return error;
    return corrupt(kind, error.message());
}

// Wraps a whole chain of steps whose errors were designed for a live request. The same failure on
// a stored row means the row is damaged, since no caller supplied that input. Success passes
// through unchanged.
template <class T>
std::expected<T, StoreError> corrupt_on_error(std::expected<T, StoreError> result, std::string_view kind) {
    if (!result) return std::unexpected(as_corrupt(std::move(result.error()), kind));
    return result;
}

// ---------------------------------------------------------------------------
// Index lookups

struct Lookup {
    // Ledger kind used for both errors below.
    std::string_view kind;
    // Message for an index query that yields a second id.
    std::string_view two_rows;
    // Message for an id that the index query returned but whose row cannot be read back.
    std::string_view missing_row;
};

// Reads column 0 of each result row, so the query must select the id first. The finders below add
// LIMIT 2, which is enough to tell one owner from several without reading further.
std::expected<std::vector<std::string>, StoreError> ids_of(sqlite3* db, std::string_view text, sql::Params params) {
    return sql::query_all(db, text, params, [](const sql::Row& row) { return row.text(0); });
}

// Resolves an index query in two steps: first the ids, then the full row through read_row. No id
// gives an empty optional, one id gives its row, and two ids are corruption because each index is
// expected to have a single owner. The two steps are separate statements, so they see one snapshot
// of the database only inside a transaction held by the caller.
template <class RowT, class Reader>
std::expected<std::optional<RowT>, StoreError> lookup(sqlite3* db, std::string_view text, sql::Params params,
                                                      const Lookup& names, Reader read_row) {
    auto ids = ids_of(db, text, params);
    if (!ids) return std::unexpected(std::move(ids.error()));
    if (ids->empty()) return std::nullopt;
    if (ids->size() > 1) return std::unexpected(corrupt(names.kind, names.two_rows));
    auto row = read_row(db, ids->front());
    if (!row) return std::unexpected(std::move(row.error()));
    // The id came from the ledger a moment ago, so an absent row is a contradiction and not the
    // normal "not found", which was already answered above.
    if (!*row) return std::unexpected(corrupt(names.kind, names.missing_row));
    return std::move(*row);
}

// Reduces a list of links to at most one. Modes are checked before the count, so with two links of
// which one has an unknown mode the mode error is the one reported.
std::expected<std::optional<BoundStopLinkRow>, StoreError> decode_links(
    std::expected<std::vector<BoundStopLinkRow>, StoreError> links, std::string_view two_rows) {
    if (!links) return std::unexpected(std::move(links.error()));
    if (links->empty()) return std::nullopt;
    for (const BoundStopLinkRow& link : *links) {
        if (link.mode != "bound_v3" && link.mode != "legacy_v4") {
            return std::unexpected(corrupt(kLinkKind, "link mode is not canonical"));
        }
    }
    if (links->size() > 1) return std::unexpected(corrupt(kLinkKind, two_rows));
    return std::move(links->front());
}

// ---------------------------------------------------------------------------
// Start

std::expected<void, StoreError> check_start_effects(const std::vector<hc::EngineEffect>& effects,
                                                    const hc::SessionTarget& session) {
    // Targets are compared before the number and order of effects, so an effect of another session
    // is reported as stale even when the plan has the wrong shape as well.
    for (const hc::EngineEffect& effect : effects) {
        if (effect.target != session) {
            return std::unexpected(corrupt(kStartKind, "canonical Start plan contains a stale effect target"));
        }
    }
    // A lone effect must be the microphone; system audio can only come second, after it.
    // typed_start depends on this when it reads effects[0] and effects[1] with std::get, which
    // would throw on the wrong alternative.
    if (effects.size() == 1) {
        return corrupt_unless(std::holds_alternative<hc::StartMicrophone>(effects[0].kind), kStartKind,
                              "canonical Start plan must begin with microphone capture");
    }
    if (effects.size() == 2) {
        return corrupt_unless(std::holds_alternative<hc::StartMicrophone>(effects[0].kind) &&
                                  std::holds_alternative<hc::StartSystemAudio>(effects[1].kind),
                              kStartKind, "canonical Start plan has an invalid effect ordering");
    }
    // Reached with no effects as well as with three or more. Rejecting the empty plan here is what
    // lets typed_start read effects[0] without a test of its own.
    return std::unexpected(corrupt(kStartKind, "canonical Start plan must contain one or two effects"));
}

// Turns the text numbers of a decoded observation into integers. An absent observation is a
// success with an empty optional, so callers must tell "none" from "failed". The Start and Stop
// verifiers share it and pass their own names for the error messages.
std::expected<std::optional<LiveAuthObservation>, StoreError> check_observation(
    const std::optional<LiveAuthObservationWire>& wire, std::string_view generation_kind,
    std::string_view revision_kind, std::string_view kind) {
    if (!wire) return std::optional<LiveAuthObservation>();
    auto generation = parse_u64_key(generation_kind, wire->auth_probe_generation);
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto revision = parse_u64_key(revision_kind, wire->expected_cache_revision);
    if (!revision) return std::unexpected(std::move(revision.error()));
    // Just the generation has to be nonzero; an expected cache revision of 0 passes.
    if (*generation == 0) return std::unexpected(corrupt(kind, "auth probe generation must be nonzero"));
    return std::optional<LiveAuthObservation>(LiveAuthObservation{wire->scope_fingerprint, *generation, *revision});
}

// Equal size plus the presence of each listed key rules out extra keys, provided the list itself
// has no repeats. With nine keys expected, an object that has an unknown key in place of "title"
// passes the size test and fails in the loop. Callers make sure that the value is an object first.
bool has_exact_keys(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
    if (value.size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!value.contains(std::string(key))) return false;
    }
    return true;
}

// Steps 7 to 11 of the Start proof: the typed request and its plan.
std::expected<VerifiedStart, StoreError> typed_start(const nlohmann::json& value, std::uint64_t version,
                                                     std::string_view stored_json) {
    // verify_atomic_start_commit has already checked the set of keys; from here on the values
    // count. The stored effects are reduced to a capture plan, the plan is expanded again, and a
    // fresh request is built from the parts and serialized for the final comparison.
    auto wire = read_start_request_wire(value);
    if (!wire) return std::unexpected(corrupt(kStartKind, wire.error().message));
    const hc::SessionTarget& session = wire->command.session;
    // Has to come before the plan is indexed: it proves one or two effects, in the expected order
    // and for this session.
    if (auto ok = check_start_effects(wire->plan.effects, session); !ok) return std::unexpected(std::move(ok.error()));

    const hc::EngineEffect& mic = wire->plan.effects[0];
    std::optional<SystemAudioPlan> system_audio;
    if (wire->plan.effects.size() == 2) {
        const hc::EngineEffect& sys = wire->plan.effects[1];
        system_audio = SystemAudioPlan{sys.effect_id, std::get<hc::StartSystemAudio>(sys.kind).format};
    }
    auto plan = check_capture_plan(mic.effect_id, std::get<hc::StartMicrophone>(mic.kind).format, system_audio);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // The capture plan carries effect ids and formats only. Expanding it again with the command
    // and comparing whole effects also covers whatever else an effect holds, which would otherwise
    // go unchecked.
    auto normalized = normalized_capture_plan(*plan, wire->command);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    if (*normalized != wire->plan.effects) {
        return std::unexpected(corrupt(kStartKind, "canonical Start plan does not match its normalized capture plan"));
    }

    // The version decides which optional fields may have a value. Version 1 allows neither a scope
    // authority version nor an observation. Version 2 needs scope authority version 1 and no
    // originating scope, while its observation may be present or absent. A version 2 request with
    // an originating scope therefore matches neither and is refused.
    const bool v1 = version == 1 && !wire->scope_authority_version && !wire->live_auth_observation;
    const bool v2 =
        version == 2 && wire->scope_authority_version == std::optional<std::uint16_t>(1) && !wire->originating_scope;
    if (!v1 && !v2) return std::unexpected(StoreError::invalid_atomic_start("unsupported request version"));
    // For version 1 the observation is known to be absent, so this returns an empty optional that
    // the version 1 builder never receives.
    auto observation = check_observation(wire->live_auth_observation, "Start auth probe generation",
                                         "Start expected cache revision", kStartKind);
    if (!observation) return std::unexpected(std::move(observation.error()));

    // Exactly one of v1 and v2 holds at this point, so the second branch means v2, and
    // scope_authority_version is known to have a value when it is dereferenced.
    auto request =
        v1 ? build_start_request_v1(wire->request_id, wire->command, wire->title, wire->expected_audio_file_name,
                                    wire->created_at, wire->originating_scope, wire->capabilities, *plan)
           : build_start_request_v2(wire->request_id, wire->command, wire->title, wire->expected_audio_file_name,
                                    wire->created_at, wire->originating_scope, *wire->scope_authority_version,
                                    std::move(*observation), wire->capabilities, *plan);
    if (!request) return std::unexpected(std::move(request.error()));
    // The effects returned by this check, not those decoded from the stored text, become the plan
    // in the result that later steps use to read host effects.
    auto effects = check_start_capabilities(*request);
    if (!effects) return std::unexpected(std::move(effects.error()));
    auto canonical = canonical_start_json(*request);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // Compares the rebuilt text with the stored text byte for byte. This catches differences that
    // decoding hides: a repeated key is folded into one value by the parser and passes the key
    // count, but the rebuilt text writes that key once and so differs.
    if (*canonical != stored_json) return std::unexpected(corrupt(kStartKind, "stored request JSON is not canonical"));
    return VerifiedStart{std::move(*request), std::move(*effects)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Row readers

std::expected<std::optional<AtomicStartCommitRow>, StoreError> read_atomic_start_commit(sqlite3* db,
                                                                                        std::string_view request_id) {
    // Adds no check of its own: the columns still have to go through verify_atomic_start_commit.
    // An absent row is an empty optional, which lookup turns into an error when an index had
    // promised the row.
    return read_atomic_start_commit_row(db, request_id);
}

std::expected<std::optional<AtomicAudioBindingRow>, StoreError> read_atomic_audio_binding(sqlite3* db,
                                                                                          std::string_view request_id) {
    return read_atomic_audio_binding_row(db, request_id);
}

std::expected<std::optional<AtomicStopCommitRow>, StoreError> read_atomic_stop_commit(sqlite3* db,
                                                                                      std::string_view request_id) {
    return read_atomic_stop_commit_row(db, request_id);
}

// ---------------------------------------------------------------------------
// Index lookups

std::expected<std::optional<AtomicStartCommitRow>, StoreError> find_start_by_target(sqlite3* db,
                                                                                    const CaptureTarget& target) {
    // The generation is matched as text, in the form that the verifiers read back with
    // parse_u64_key. A number formatted in another way would not raise an error here; it would
    // just find nothing.
    const std::string generation = format_u64_key(target.generation);
    const sql::Value params[] = {target.meeting_id, target.session_id, generation};
    return lookup<AtomicStartCommitRow>(
        db,
        "SELECT request_id FROM atomic_start_commits WHERE meeting_id = ?1 AND session_id = ?2 AND generation = ?3 "
        "ORDER BY request_id LIMIT 2",
        params, {kStartKind, "multiple Starts own one meeting target", "target index points at a missing Start"},
        read_atomic_start_commit);
}

std::expected<std::optional<AtomicStartCommitRow>, StoreError> find_start_by_intent(sqlite3* db,
                                                                                    std::string_view intent_id) {
    // Finds the row by its stored intent id alone. That the id really belongs to the row's request
    // is proved later, when verify_atomic_start_commit compares it with the id reserved for that
    // request.
    const sql::Value params[] = {intent_id};
    return lookup<AtomicStartCommitRow>(
        db, "SELECT request_id FROM atomic_start_commits WHERE intent_id = ?1 ORDER BY request_id LIMIT 2", params,
        {kStartKind, "multiple Starts own one deterministic intent", "intent index points at a missing Start"},
        read_atomic_start_commit);
}

std::expected<std::optional<AtomicAudioBindingRow>, StoreError> find_binding_by_start(
    sqlite3* db, std::string_view start_request_id) {
    // A Start without a claim is an ordinary result and gives an empty optional. Two claims for
    // one Start are corruption, even if both rows are valid when taken alone.
    const sql::Value params[] = {start_request_id};
    return lookup<AtomicAudioBindingRow>(
        db,
        "SELECT request_id FROM atomic_audio_binding_claims WHERE start_request_id = ?1 ORDER BY request_id LIMIT 2",
        params,
        {kBindingKind, "multiple binding claims own one Start", "Start index points at a missing binding claim"},
        read_atomic_audio_binding);
}

std::expected<std::optional<AtomicAudioBindingRow>, StoreError> find_binding_by_target(sqlite3* db,
                                                                                       const CaptureTarget& target) {
    const std::string generation = format_u64_key(target.generation);
    const sql::Value params[] = {target.meeting_id, target.session_id, generation};
    return lookup<AtomicAudioBindingRow>(db,
                                         "SELECT request_id FROM atomic_audio_binding_claims WHERE meeting_id = ?1 "
                                         "AND session_id = ?2 AND generation = ?3 ORDER BY request_id LIMIT 2",
                                         params,
                                         {kBindingKind, "multiple binding claims own one capture target",
                                          "target index points at a missing binding claim"},
                                         read_atomic_audio_binding);
}

std::expected<std::optional<AtomicStopCommitRow>, StoreError> find_stop_by_target(sqlite3* db,
                                                                                  const CaptureTarget& target) {
    const std::string generation = format_u64_key(target.generation);
    const sql::Value params[] = {target.meeting_id, target.session_id, generation};
    return lookup<AtomicStopCommitRow>(
        db,
        "SELECT request_id FROM atomic_stop_commits WHERE meeting_id = ?1 AND session_id = ?2 AND generation = ?3 "
        "ORDER BY request_id LIMIT 2",
        params, {kStopKind, "multiple Stops own one meeting target", "target index points at a missing stop commit"},
        read_atomic_stop_commit);
}

std::expected<std::optional<AtomicStopCommitRow>, StoreError> find_stop_by_start(sqlite3* db,
                                                                                 std::string_view start_request_id) {
    // Searches from the Start's side through a column of the Stop row. An empty result means that
    // no Stop has been recorded for this Start.
    const sql::Value params[] = {start_request_id};
    return lookup<AtomicStopCommitRow>(
        db, "SELECT request_id FROM atomic_stop_commits WHERE start_request_id = ?1 ORDER BY request_id LIMIT 2",
        params, {kStopKind, "multiple Stops own one atomic Start", "Start index points at a missing stop commit"},
        read_atomic_stop_commit);
}

std::expected<std::optional<BoundStopLinkRow>, StoreError> find_stop_link_by_binding(
    sqlite3* db, std::string_view binding_request_id) {
    // The reader hands back complete link rows, so there is no second read by id as in lookup;
    // decode_links checks the modes and that there is a single owner.
    return decode_links(read_bound_stop_links_by_binding(db, binding_request_id),
                        "multiple bound Stop links own one binding");
}

std::expected<std::optional<BoundStopLinkRow>, StoreError> find_stop_link_by_stop(sqlite3* db,
                                                                                  std::string_view stop_request_id) {
    return decode_links(read_bound_stop_links_by_stop(db, stop_request_id), "multiple binding links own one Stop");
}

// Asks both indexes and requires the same answer from them. Two empty results agree and mean that
// there is no claim. A claim found by Start but not by target, or two different claims, is
// corruption, reported under the kind of the ledger the caller is checking.
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> find_binding_for_start_and_target(
    sqlite3* db, std::string_view start_request_id, const CaptureTarget& target, std::string_view kind) {
    auto by_start = find_binding_by_start(db, start_request_id);
    if (!by_start) return std::unexpected(std::move(by_start.error()));
    auto by_target = find_binding_by_target(db, target);
    if (!by_target) return std::unexpected(std::move(by_target.error()));
    if (*by_start != *by_target) return std::unexpected(corrupt(kind, "binding Start and target indexes disagree"));
    return std::move(*by_start);
}

// Same double lookup for Stops, with the caller's wording for the mismatch. It catches a Stop that
// names this Start but another target, and a Stop on this target that names another Start; a
// single index would miss one of the two.
std::expected<std::optional<AtomicStopCommitRow>, StoreError> find_stop_for_start_and_target(
    sqlite3* db, std::string_view start_request_id, const CaptureTarget& target, std::string_view kind,
    std::string_view reason) {
    auto by_start = find_stop_by_start(db, start_request_id);
    if (!by_start) return std::unexpected(std::move(by_start.error()));
    auto by_target = find_stop_by_target(db, target);
    if (!by_target) return std::unexpected(std::move(by_target.error()));
    if (*by_start != *by_target) return std::unexpected(corrupt(kind, reason));
    return std::move(*by_start);
}

// A link found through one of its ends proves only that end, so both ids are compared here.
std::expected<void, StoreError> check_stop_link(const BoundStopLinkRow& link, std::string_view binding_request_id,
                                                std::string_view stop_request_id) {
    return corrupt_unless(link.binding_request_id == binding_request_id && link.stop_request_id == stop_request_id,
                          kLinkKind, "link indexes do not match exact binding and Stop");
}

// The scope is the outbox intent id derived from meeting and session. The generation is not an
// input, so it cannot be used to tell two generations of a session apart.
std::expected<std::string, StoreError> derive_start_local_scope(std::string_view meeting_id,
                                                                std::string_view session_id) {
    auto id = outbox::derive_intent_id(meeting_id, session_id);
    if (!id) return std::unexpected(ledger_common::outbox_error(id.error()));
    return std::move(*id);
}

// ---------------------------------------------------------------------------
// Start

std::expected<VerifiedStart, StoreError> verify_atomic_start_commit(const AtomicStartCommitRow& row) {
    // The stages build on each other: text and hash before parsing, the exact keys before typed
    // decoding, and the proven request before the indexed columns. Moving a stage forward would
    // make it read values that nothing has checked yet.
    if (auto ok = check_durable_json(kStartKind, row.request_json); !ok) return std::unexpected(std::move(ok.error()));
    // The hash shows that the text is the one the row was written with, not that the text is
    // canonical; typed_start settles that by rebuilding it.
    if (looks_like_secret_or_path(row.request_json) ||
        row.request_hash != atomic_start_request_hash(row.request_json)) {
        return std::unexpected(corrupt(kStartKind, "stored request JSON is not a valid portable Start boundary"));
    }
    // LastWins lets a repeated key through the parser. The comparison with the rebuilt text in
    // typed_start is what turns it down.
    auto value = support::parse_json(row.request_json, {support::DuplicateKeys::LastWins});
    if (!value) return std::unexpected(as_corrupt(StoreError::json(std::move(value.error())), kStartKind));
    if (!value->is_object()) return std::unexpected(corrupt(kStartKind, "canonical request is not an object"));
    const auto version_it = value->find("version");
    // Zero stands for every unusable version: missing, negative, fractional or not a number. None
    // of them needs a message of its own, as the next test rejects anything but 1 and 2.
    std::uint64_t version = 0;
    if (version_it != value->end() && version_it->is_number_unsigned()) version = version_it->get<std::uint64_t>();
    if (version != 1 && version != 2) {
        return std::unexpected(corrupt(kStartKind, "canonical request version is unsupported"));
    }
    // Version 1 has nine keys; version 2 has the same nine plus scope_authority_version and
    // live_auth_observation, eleven in all. A field without a value must still be present as a
    // key, since a missing key fails the count.
    const bool exact =
        version == 1 ? has_exact_keys(*value, {"version", "request_id", "command", "title", "expected_audio_file_name",
                                               "created_at", "originating_scope", "capabilities", "plan"})
                     : has_exact_keys(*value, {"version", "request_id", "command", "title", "expected_audio_file_name",
                                               "created_at", "originating_scope", "scope_authority_version",
                                               "live_auth_observation", "capabilities", "plan"});
    if (!exact) return std::unexpected(corrupt(kStartKind, "canonical request does not have the exact Start envelope"));
    // The key is known to exist from the envelope check. Without that, operator[] on this mutable
    // object would insert a null "plan".
    const nlohmann::json& plan = (*value)["plan"];
    if (!plan.is_object()) return std::unexpected(corrupt(kStartKind, "canonical Start plan is not an object"));
    if (!has_exact_keys(plan, {"effects"})) {
        return std::unexpected(corrupt(kStartKind, "canonical Start plan does not have the exact effects envelope"));
    }

    auto verified = corrupt_on_error(typed_start(*value, version, row.request_json), kStartKind);
    if (!verified) return std::unexpected(std::move(verified.error()));

    const CanonicalStartRequest& request = verified->request;
    auto generation = parse_u64_key("atomic start generation", row.generation);
    if (!generation) return std::unexpected(std::move(generation.error()));
    // These columns repeat facts from the request so that the finders can search by them. If one
    // differed, a search for one meeting or generation would return the Start of another, so the
    // proven request decides and the column has to match.
    const bool indexed = row.request_id == request.request_id && row.meeting_id == request.command.meeting_id &&
                         row.session_id == request.command.session.session_id &&
                         *generation == request.command.session.generation &&
                         row.command_id == request.command.command_id && row.created_at == request.created_at;
    if (!indexed) return std::unexpected(corrupt(kStartKind, "indexed Start facts do not match the canonical request"));

    auto intent = parse_commit_intent_id(row.intent_id);
    if (!intent) return std::unexpected(std::move(intent.error()));
    // The reservation is run on a throwaway empty outbox, so the current outbox contents have no
    // influence on the intent id it returns. That id must equal the one stored in the indexed
    // column.
    outbox::OutboxState empty = outbox::OutboxState::empty();
    auto reserved = check_completion_headroom(empty, *verified);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    if (*reserved != intent->str()) {
        return std::unexpected(corrupt(kStartKind, "indexed intent does not match the canonical Start request"));
    }
    return verified;
}

std::expected<VerifiedStart, StoreError> verify_start_for_target(const AtomicStartCommitRow& row,
                                                                 const hc::SessionTarget& session) {
    // The row is proved before its target is compared, because target() is read from the verified
    // request and not from the indexed columns.
    auto verified = verify_atomic_start_commit(row);
    if (!verified) return std::unexpected(std::move(verified.error()));
    if (verified->target() != session) {
        return std::unexpected(corrupt(kStartKind, "canonical Start plan target mismatches requested session"));
    }
    return verified;
}

std::expected<DurableHostEffects, StoreError> load_start_host_effects(sqlite3* db, const AtomicStartCommitRow& row,
                                                                      const hc::SessionTarget& session) {
    auto verified = verify_start_for_target(row, session);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The effects are read against the plan of the verified request, so the stored effects are
    // held to what the Start asked for.
    return read_planned_host_effects(db, row.request_id, verified->plan);
}

// ---------------------------------------------------------------------------
// Audio binding

std::expected<void, StoreError> check_stored_binding_request(std::string_view expected_json,
                                                             std::string_view expected_hash,
                                                             const AtomicAudioBindingRow& row) {
    if (auto ok = check_durable_json(kBindingKind, row.request_json); !ok)
        return std::unexpected(std::move(ok.error()));
    // First the row is tested against itself: text that does not match its own hash is corruption.
    if (looks_like_secret_or_path(row.request_json) ||
        row.request_hash != atomic_audio_binding_request_hash(row.request_json)) {
        return std::unexpected(corrupt(kBindingKind, "stored request hash does not match portable JSON"));
    }
    // Here the row is intact but records a different request, which is a collision and not damage.
    // For example, a claim stored under one request id for Start A and now checked for Start B has
    // a correct hash, yet its text names A.
    if (row.request_hash != expected_hash || row.request_json != expected_json) {
        return std::unexpected(StoreError::atomic_audio_binding_collision());
    }
    return {};
}

std::expected<void, StoreError> verify_atomic_audio_binding_row(const AtomicAudioBindingRow& row,
                                                                const CanonicalBindingRequest& request,
                                                                const CaptureTarget& target,
                                                                std::string_view start_request_id) {
    auto generation = parse_u64_key("atomic audio binding generation", row.generation);
    if (!generation) return std::unexpected(std::move(generation.error()));
    // The Start id is compared with the request and with the caller's id, so all three must agree,
    // as must the meeting, session and generation of the target.
    const bool indexed = row.request_id == request.request_id && row.start_request_id == request.start_request_id &&
                         row.start_request_id == start_request_id && row.meeting_id == target.meeting_id &&
                         row.session_id == target.session_id && *generation == target.generation;
    return corrupt_unless(indexed, kBindingKind, "indexed Start or target does not match canonical request");
}

std::expected<CanonicalBindingRequest, StoreError> verify_binding_claim(const AtomicAudioBindingRow& row,
                                                                        std::string_view start_request_id,
                                                                        const CaptureTarget& target) {
    // The stored JSON is not parsed. A binding request is built from just its own id and the Start
    // id, so the expected text can be produced here and compared. As a result, a claim that
    // belongs to another Start ends as a collision in the text check, before its columns are
    // looked at.
    auto request = build_binding_request(row.request_id, std::string(start_request_id));
    if (!request) return std::unexpected(std::move(request.error()));
    auto canonical = canonical_binding_json(*request);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (auto ok = check_stored_binding_request(*canonical, atomic_audio_binding_request_hash(*canonical), row); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = verify_atomic_audio_binding_row(row, *request, target, start_request_id); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return request;
}

// Returns the effects of the Start in plan order, each paired with its acknowledgement. It
// succeeds only when the whole Start has been acknowledged, so callers never receive a partial
// list.
std::expected<std::vector<AcknowledgedEffect>, StoreError> verify_atomic_audio_binding(
    sqlite3* db, const AtomicStartCommitRow& start, const hc::SessionTarget& session) {
    auto effects = load_start_host_effects(db, start, session);
    if (!effects) return std::unexpected(std::move(effects.error()));
    // An outstanding acknowledgement is a normal state of a Start in progress, so it has an error
    // of its own and is not reported as corruption.
    if (!effects->unacknowledged.empty()) {
        return std::unexpected(StoreError::atomic_audio_binding_start_effects_unacknowledged());
    }
    std::vector<AcknowledgedEffect> pairs;
    for (std::size_t i = 0; i < effects->effects.size(); ++i) {
        // acks runs parallel to effects. Nothing was listed as unacknowledged, so a short list or
        // an empty slot contradicts the test above. The length is tested first to keep the index
        // in range.
        if (i >= effects->acks.size() || !effects->acks[i]) {
            return std::unexpected(corrupt(kBindingKind, "fully acknowledged Start lost a durable acknowledgement"));
        }
        pairs.push_back({effects->effects[i], *effects->acks[i]});
    }
    return pairs;
}

// ---------------------------------------------------------------------------
// Stop

std::expected<CanonicalStopRequest, StoreError> verify_atomic_stop_commit(const AtomicStopCommitRow& row) {
    // Proves the text of the row and its primary key only. The target, command, Start, intent and
    // effect columns are still unchecked when this returns; verify_stop_row and
    // verify_stop_topology cover them.
    if (auto ok = check_durable_json(kStopKind, row.request_json); !ok) return std::unexpected(std::move(ok.error()));
    if (looks_like_secret_or_path(row.request_json) || row.request_hash != atomic_stop_request_hash(row.request_json)) {
        return std::unexpected(corrupt(kStopKind, "stored request hash does not match portable JSON"));
    }
    auto value = support::parse_json(row.request_json, {support::DuplicateKeys::LastWins});
    if (!value) return std::unexpected(as_corrupt(StoreError::json(std::move(value.error())), kStopKind));
    if (!value->is_object()) return std::unexpected(corrupt(kStopKind, "canonical request is not an object"));

    const auto version_it = value->find("version");
    // The limit keeps the cast below from losing bits. Without it 65537 would be cut down to 1 and
    // pass as a version 1 request.
    if (version_it == value->end() || !version_it->is_number_unsigned() || version_it->get<std::uint64_t>() >= 65536) {
        return std::unexpected(corrupt(kStopKind, "canonical request version is invalid"));
    }
    const auto version = static_cast<std::uint16_t>(version_it->get<std::uint64_t>());
    const auto id_it = value->find("request_id");
    if (id_it == value->end() || !id_it->is_string()) {
        return std::unexpected(corrupt(kStopKind, "canonical request id is missing"));
    }
    const auto command_it = value->find("command");
    if (command_it == value->end()) return std::unexpected(corrupt(kStopKind, "canonical command is missing"));
    auto command = hc::read_lifecycle_command(*command_it);
    // An undecodable command gives the same message as a missing one.
    if (!command) return std::unexpected(corrupt(kStopKind, "canonical command is missing"));
    const auto effect_it = value->find("stop_effect_id");
    if (effect_it == value->end() || !effect_it->is_string()) {
        return std::unexpected(corrupt(kStopKind, "canonical stop effect id is missing"));
    }

    // The single fields were looked at first, so a missing one is named in the error. What remains
    // for the exact key test is mainly extra keys: version 1 has four keys and version 2 has six.
    if (version == 1) {
        if (!has_exact_keys(*value, {"version", "request_id", "command", "stop_effect_id"})) {
            return std::unexpected(corrupt(kStopKind, "canonical request does not have the exact Stop envelope"));
        }
    } else if (version == 2) {
        if (!has_exact_keys(*value, {"version", "request_id", "command", "stop_effect_id", "scope_authority_version",
                                     "live_auth_observation"})) {
            return std::unexpected(corrupt(kStopKind, "canonical request does not have the exact Stop envelope"));
        }
    } else {
        return std::unexpected(corrupt(kStopKind, "canonical request version is unsupported"));
    }

    // The initial error is only there to give the variable a value. Both branches below either
    // assign a built request or return early, so it never reaches the caller.
    std::expected<CanonicalStopRequest, StoreError> request = std::unexpected(StoreError::invalid_atomic_stop(""));
    if (version == 1) {
        request = build_stop_request(id_it->get<std::string>(), *command, effect_it->get<std::string>());
    } else {
        const auto& scope = (*value)["scope_authority_version"];
        // The key exists, as the envelope test showed, so a null is a value that was left out and
        // gets a message separate from a wrong version.
        if (scope.is_null()) return std::unexpected(corrupt(kStopKind, "scope authority version is missing"));
        if (!scope.is_number_unsigned() || scope.get<std::uint64_t>() != 1) {
            return std::unexpected(corrupt(kStopKind, "scope authority version is unsupported"));
        }
        const auto& observation_value = (*value)["live_auth_observation"];
        std::optional<LiveAuthObservationWire> observation_wire;
        // A null observation is allowed and stays an empty optional, which check_observation
        // passes on as a success. Anything else has to decode completely.
        if (!observation_value.is_null()) {
            auto decoded = read_live_auth_observation_wire(observation_value);
            if (!decoded) return std::unexpected(corrupt(kStopKind, decoded.error().message));
            observation_wire = std::move(*decoded);
        }
        auto observation = check_observation(observation_wire, "Stop auth probe generation",
                                             "Stop expected cache revision", kStopKind);
        if (!observation) return std::unexpected(std::move(observation.error()));
        // The literal 1 is the scope authority version that was just proved to be stored.
        request = build_stop_request_v2(id_it->get<std::string>(), *command, effect_it->get<std::string>(), 1,
                                        std::move(*observation));
    }
    if (!request) return std::unexpected(as_corrupt(std::move(request.error()), kStopKind));
    if (auto ok = validate_stop_request(*request); !ok)
        return std::unexpected(as_corrupt(std::move(ok.error()), kStopKind));
    auto canonical = canonical_stop_json(*request);
    if (!canonical) return std::unexpected(as_corrupt(std::move(canonical.error()), kStopKind));
    // The rebuilt text must match byte for byte, which also rejects the repeated keys that the
    // parser accepted.
    if (*canonical != row.request_json)
        return std::unexpected(corrupt(kStopKind, "stored request JSON is not canonical"));
    if (request->request_id != row.request_id) {
        return std::unexpected(corrupt(kStopKind, "canonical request id mismatches primary key"));
    }
    return request;
}

// Checks the columns that verify_atomic_stop_commit leaves alone, against a request, target and
// effect that the caller has worked out. The text and hash are tested again because nothing in the
// parameters shows that the row went through that function.
std::expected<void, StoreError> verify_stop_row(const AtomicStopCommitRow& row, std::string_view expected_json,
                                                std::string_view expected_hash, const CanonicalStopRequest& request,
                                                const CaptureTarget& target, std::string_view start_request_id,
                                                const hc::EngineEffect& stop_effect) {
    if (auto ok = check_durable_json(kStopKind, row.request_json); !ok) return std::unexpected(std::move(ok.error()));
    if (looks_like_secret_or_path(row.request_json) || row.request_hash != atomic_stop_request_hash(row.request_json)) {
        return std::unexpected(corrupt(kStopKind, "stored request hash does not match portable JSON"));
    }
    // Unlike the binding check, a different text counts as corruption here and not as a collision.
    if (row.request_hash != expected_hash || row.request_json != expected_json) {
        return std::unexpected(corrupt(kStopKind, "stored request JSON is not canonical"));
    }
    auto generation = parse_u64_key("atomic stop generation", row.generation);
    if (!generation) return std::unexpected(std::move(generation.error()));
    // Meeting, session and generation are compared both with the target and with the request, so
    // the row cannot match if those two disagree with each other.
    const bool indexed = row.request_id == request.request_id && row.meeting_id == target.meeting_id &&
                         row.meeting_id == request.command.meeting_id && row.session_id == target.session_id &&
                         row.session_id == request.command.session.session_id && *generation == target.generation &&
                         *generation == request.command.session.generation &&
                         row.command_id == request.command.command_id && row.start_request_id == start_request_id;
    if (!indexed) return std::unexpected(corrupt(kStopKind, "indexed target does not match canonical request"));
    if (auto ok = check_stop_safe_opaque_id("request_id", row.request_id); !ok) {
        return std::unexpected(as_corrupt(std::move(ok.error()), kStopKind));
    }
    if (auto ok = check_safe_opaque_id("request_id", row.start_request_id); !ok) {
        return std::unexpected(as_corrupt(std::move(ok.error()), kStopKind));
    }
    // Only the form of the intent id is checked at this point. That it equals the intent of the
    // Start is tested in verify_stop_topology, which has both rows.
    auto intent = parse_commit_intent_id(row.intent_id);
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto effect = parse_host_effect(row.effect_json);
    if (!effect) return std::unexpected(std::move(effect.error()));
    // The decoded effect is compared as a whole, and the effect_id column separately, because the
    // column is a second copy that could differ from the JSON.
    return corrupt_unless(*effect == stop_effect && row.effect_id == stop_effect.effect_id, kStopKind,
                          "durable StopCapture effect mismatches request");
}

std::expected<VerifiedStart, StoreError> verify_stop_start_topology(sqlite3* db, std::string_view start_request_id,
                                                                    const hc::SessionTarget& session) {
    auto start = read_atomic_start_commit(db, start_request_id);
    if (!start) return std::unexpected(std::move(start.error()));
    // An absent Start is damage in this place, since a stored Stop refers to it by id; hence the
    // Stop kind in the error.
    if (!*start) return std::unexpected(corrupt(kStopKind, "Stop names a missing atomic Start commit"));
    auto verified = verify_start_for_target(**start, session);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The effects are read for the checks made along the way and then dropped; only a failure
    // matters. The caller gets the verified Start, whose plan is needed next.
    auto effects = read_durable_host_effects(db, start_request_id, verified->plan, kStopHostEffectMessages);
    if (!effects) return std::unexpected(std::move(effects.error()));
    return verified;
}

// Works out the effect that the Stop row should contain, so that verify_stop_row can compare it
// with the stored one. The Start is taken from the id in the row and must have the session named
// in the Stop's command.
std::expected<hc::EngineEffect, StoreError> verify_stop_against_start(sqlite3* db, const CanonicalStopRequest& request,
                                                                      const AtomicStopCommitRow& row) {
    auto start = verify_stop_start_topology(db, row.start_request_id, request.command.session);
    if (!start) return std::unexpected(std::move(start.error()));
    std::vector<std::string> admitted;
    // Gathers the effect ids of the Start, which stop_capture_effect needs alongside the Stop
    // request.
    for (const hc::EngineEffect& effect : start->plan) admitted.push_back(effect.effect_id);
    return stop_capture_effect(request, request.command.session, std::move(admitted));
}

std::expected<void, StoreError> check_stop_finalization_effect(const CanonicalStopRequest& request,
                                                               std::string_view pending_stop_effect_id,
                                                               const hc::HostEvent& event) {
    // Two kinds of event end a capture: one with a finalized artifact and one without. Any other
    // event is a mismatch, even if its ids and target are right.
    const bool terminal = std::holds_alternative<hc::CaptureFinalized>(event.kind) ||
                          std::holds_alternative<hc::CaptureTerminatedWithoutFinalizedArtifact>(event.kind);
    // The effect id must equal both the pending id from the row and the id in the request, so an
    // event cannot finish a Stop whose two records differ.
    if (!terminal || event.effect_id != pending_stop_effect_id || event.effect_id != request.stop_effect_id ||
        event.target != request.command.session) {
        return std::unexpected(StoreError::stop_finalization_mismatch());
    }
    return {};
}

// Proves a Stop row together with its Start, and with its binding link when asked. The bool is not
// a verdict: true means that a terminal event is stored and matches, false that the Stop is valid
// but has no terminal event yet. Failed checks come back as errors.
std::expected<bool, StoreError> verify_stop_topology(sqlite3* db, const VerifiedStart& start,
                                                     const AtomicStartCommitRow& start_row,
                                                     const std::optional<AtomicAudioBindingRow>& binding,
                                                     const AtomicStopCommitRow& stop, bool check_link) {
    auto request = verify_atomic_stop_commit(stop);
    if (!request) return std::unexpected(std::move(request.error()));
    // A Stop in the same millisecond as the Start passes; only an earlier one is refused. With a
    // Start at 1000, a Stop at 1000 is accepted and one at 999 is corruption.
    if (request->command.occurred_at_ms < start.started_at_ms()) {
        return std::unexpected(corrupt(kStopKind, "Stop timestamp precedes its canonical Start"));
    }
    auto effect = verify_stop_against_start(db, *request, stop);
    if (!effect) return std::unexpected(std::move(effect.error()));
    auto canonical = canonical_stop_json(*request);
    if (!canonical) return std::unexpected(as_corrupt(std::move(canonical.error()), kStopKind));
    const CaptureTarget target{request->command.meeting_id, request->command.session.session_id,
                               request->command.session.generation};
    // The Start id handed over is the row's own, so this call does not tie the Stop to the Start
    // given by the caller. The comparison further down does that.
    if (auto ok = verify_stop_row(stop, *canonical, atomic_stop_request_hash(*canonical), *request, target,
                                  stop.start_request_id, *effect);
        !ok) {
        return std::unexpected(std::move(ok.error()));
    }

    auto stop_intent = parse_commit_intent_id(stop.intent_id);
    if (!stop_intent) return std::unexpected(std::move(stop_intent.error()));
    auto start_intent = parse_commit_intent_id(start_row.intent_id);
    if (!start_intent) return std::unexpected(std::move(start_intent.error()));
    // Joins the three sources: the Stop row, the Start row and the verified Start must agree on
    // the Start id, and the Stop must share the Start's meeting, session, generation and intent.
    const bool same = stop.meeting_id == start.meeting_id() && stop.session_id == start.target().session_id &&
                      target.generation == start.target().generation && stop.start_request_id == start.request_id() &&
                      start_row.request_id == start.request_id() && *stop_intent == *start_intent;
    if (!same) return std::unexpected(corrupt(kStopKind, "Stop does not match its canonical Start topology"));

    if (check_link) {
        auto link = find_stop_link_by_stop(db, stop.request_id);
        if (!link) return std::unexpected(std::move(link.error()));
        // A link must exist exactly when a binding does. A binding without a link is inconsistent,
        // and so is a link without a binding; having neither is fine.
        bool consistent = link->has_value() == binding.has_value();
        // The link can be dereferenced because presence was just found equal and the binding is
        // present. The detailed error of check_stop_link is reduced to a bool, so a wrong id and a
        // missing link end in the same message.
        if (consistent && binding)
            consistent = static_cast<bool>(check_stop_link(**link, binding->request_id, stop.request_id));
        if (!consistent) return std::unexpected(corrupt(kLinkKind, "Stop binding and normalized link disagree"));
    }

    // The Stop is recorded but its capture has not ended; the row has passed the other checks by
    // now.
    if (!stop.terminal_event_json) return false;
    auto event = parse_terminal_stop_event(*stop.terminal_event_json);
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto ok = check_stop_finalization_effect(*request, stop.effect_id, *event); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return true;
}

// ---------------------------------------------------------------------------
// Live binding registry

support::PoisonMutex<LiveBindingRegistry>& live_binding_registry() {
    // Created on first use and shared by the whole process. C++ guarantees that concurrent first
    // calls construct it just once.
    static support::PoisonMutex<LiveBindingRegistry> registry;
    return registry;
}

// Works on a registry the caller has already locked. The entry is removed only if it still names
// this owner: when a target now belongs to owner 8, a late release by owner 7 leaves it alone. A
// target without an entry is ignored, so releasing twice does no harm.
void release_live_binding(LiveBindingRegistry& registry, const LiveBindingOwner& owner) {
    const auto entry = registry.find(owner.target);
    if (entry != registry.end() && entry->second == owner.owner_id) registry.erase(entry);
}

// Takes the lock itself, for callers that do not hold it. If locking or the release throws, the
// exception ends here and the entry may stay in the registry.
void drop_live_binding_owner(const LiveBindingOwner& owner) noexcept {
    try {
        auto guard = live_binding_registry().lock();
        if (guard.poisoned()) return;  // LiveAudioBindingRegistryPoisoned: nothing to release, nothing reported
        release_live_binding(*guard, owner);
    } catch (...) {
        // The release runs from a handle's destructor: it never throws.
    }
}

}  // namespace norvalis::store
