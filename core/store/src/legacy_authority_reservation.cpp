/*
 * Builds, serialises, hashes and checks the reservation record that legacy authority events carry.
 * Version 1 is made from plain reservation facts and checked by replaying them as a Reserve;
 * version 2 is made from a tokenless marker, carries its hash, and is checked by deriving the
 * intent id. The digest covers the canonical JSON text, so the writer, the decoder and the hash
 * label together form a stored format. verify_legacy_reservation_authority tests the idempotency
 * key first and then chooses the check by version.
 */
#include <utility>

#include "ledger_common.hpp"
#include "ledger_primitives.hpp"
#include "legacy_authority.hpp"
#include "norvalis/outbox/execution.hpp"
#include "norvalis/outbox/rules.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::store {

namespace {

using ledger_common::outbox_error;

namespace ns = support;

// The label is an input to every reservation hash, so changing it would make stored digests stop
// matching.
constexpr std::string_view kReservationHashLabel = "legacy-outbox-reservation-authority-v1";
// Serves only as the command id of the replay in verify_reserved_facts, whose resulting state is
// not kept.
constexpr std::string_view kValidationCommandId = "legacy-authority-reservation-validation";

// Holds the scope to the outbox's own fingerprint rule during decoding, and reports a failure in
// the outbox's own wording.
ns::Decoder<std::string> fingerprint_decoder() {
    return ns::checked_text(&outbox::is_auth_scope_fingerprint,
                            outbox::OutboxError::invalid_field("auth_scope_fingerprint").message());
}

std::string intent_key(std::string_view intent_id) {
    std::string key(outbox::kIdempotencyKeyPrefix);
    key += intent_id;
    return key;
}

// Version 1: the facts, replayed as a Reserve on an empty outbox, must yield
// exactly this intent.
std::expected<void, StoreError> verify_reserved_facts(const LegacyOutboxReservationAuthority& authority,
                                                      std::string_view intent_id) {
    // A marker hash belongs to version 2 alone, so its presence here means the version and the
    // contents disagree.
    if (authority.marker_prefix_sha256)
        return std::unexpected(legacy_corrupt("reservation authority version is malformed"));
    auto command_id = outbox::CommandId::parse(kValidationCommandId);
    if (!command_id) return std::unexpected(outbox_error(command_id.error()));
    outbox::action::Reserve reserve{
        authority.local_meeting_id,         authority.session_id, std::nullopt,
        authority.expected_audio_file_name, authority.created_at, authority.effective_originating_scope};
    auto command = outbox::OutboxCommandWire::create(command_id->str(), outbox::OutboxAction(std::move(reserve)));
    if (!command) return std::unexpected(outbox_error(command.error()));
    // Starting from an empty state means no earlier reservation can influence the result, so a
    // valid record has to come out as Applied. The intent id in the result is then compared with
    // the one the record is filed under, which ties the facts to that id.
    const outbox::CommandExecution execution = outbox::execute_command(outbox::OutboxState::empty(), *command);
    const auto* intent = execution.result ? std::get_if<outbox::result::Intent>(&*execution.result) : nullptr;
    if (execution.disposition != outbox::CommandDisposition::Applied || intent == nullptr ||
        intent->intent_id != intent_id) {
        return std::unexpected(legacy_corrupt("reservation facts do not derive the indexed intent"));
    }
    return {};
}

// Version 2: a tokenless legacy intent whose id the outbox derives from its
// meeting and session.
std::expected<void, StoreError> verify_tokenless_facts(const LegacyOutboxReservationAuthority& authority,
                                                       std::string_view intent_id) {
    // Only the presence and form of the hash are tested here. Whether it equals the hash of an
    // actual marker is settled by the callers that hold one, such as verify_materialized_marker.
    if (!authority.marker_prefix_sha256 || !is_lowercase_sha256_hex(*authority.marker_prefix_sha256)) {
        return std::unexpected(legacy_corrupt("tokenless marker predecessor hash is malformed"));
    }
    auto derives =
        outbox::legacy_reservation_derives_intent(intent_id, authority.local_meeting_id, authority.session_id,
                                                  authority.expected_audio_file_name, authority.created_at);
    if (!derives) return std::unexpected(outbox_error(derives.error()));
    if (!*derives) return std::unexpected(legacy_corrupt("tokenless marker predecessor hash is malformed"));
    return {};
}

}  // namespace

// The tag argument selects this overload by type and carries no data. The decoder is built on the
// first call and shared afterwards, so the returned reference stays valid for later callers.
const ns::RecordDecoder<LegacyOutboxReservationAuthority>& json_decoder(
    std::type_identity<LegacyOutboxReservationAuthority>) {
    using A = LegacyOutboxReservationAuthority;
    static const ns::RecordDecoder<A> decoder =
        ns::RecordDecoder<A>("LegacyOutboxReservationAuthority")
            .field("version", &A::version)
            .field("local_meeting_id", &A::local_meeting_id)
            .field("session_id", &A::session_id)
            .field("expected_audio_file_name", &A::expected_audio_file_name)
            .field("created_at", &A::created_at)
            .optional("effective_originating_scope", &A::effective_originating_scope, fingerprint_decoder())
            .field("idempotency_key", &A::idempotency_key)
            .optional_defaulted("marker_prefix_sha256", &A::marker_prefix_sha256);
    return decoder;
}

ns::DecodeResult<LegacyOutboxReservationAuthority> decode_reservation_authority(std::string_view text) {
    return ns::decode_json(text, json_decoder(std::type_identity<LegacyOutboxReservationAuthority>{}));
}

// Leaves the marker hash unset, which the version 1 check requires.
LegacyOutboxReservationAuthority reservation_authority_from_facts(
    std::string_view intent_id, std::string_view local_meeting_id, std::string_view session_id,
    std::string_view expected_audio_file_name, std::string_view created_at,
    const std::optional<std::string>& effective_originating_scope) {
    LegacyOutboxReservationAuthority out;
    out.version = 1;
    out.local_meeting_id = std::string(local_meeting_id);
    out.session_id = std::string(session_id);
    out.expected_audio_file_name = std::string(expected_audio_file_name);
    out.created_at = std::string(created_at);
    out.effective_originating_scope = effective_originating_scope;
    out.idempotency_key = intent_key(intent_id);
    return out;
}

// The scope is the one the marker facts hold; verify_materialized_marker may overwrite it with the
// scope of the pending intent or receipt.
LegacyOutboxReservationAuthority reservation_authority_from_tokenless_marker(
    std::string_view intent_id, const outbox::TokenlessReservationMarker& marker) {
    LegacyOutboxReservationAuthority out;
    out.version = 2;
    out.local_meeting_id = marker.facts.local_meeting_id;
    out.session_id = marker.facts.session_id;
    out.expected_audio_file_name = marker.facts.expected_audio_file_name;
    out.created_at = marker.facts.created_at;
    out.effective_originating_scope = marker.facts.originating_scope;
    out.idempotency_key = intent_key(intent_id);
    out.marker_prefix_sha256 = marker.marker_sha256;
    return out;
}

// Field order, the absence of spaces and the treatment of missing values all feed the hash and
// must stay as they are. An absent scope is written as `"effective_originating_scope":null`,
// whereas an absent marker hash leaves its field out altogether, so a version 1 record ends after
// the idempotency key.
std::expected<std::string, StoreError> canonical_reservation_authority_json(
    const LegacyOutboxReservationAuthority& authority) {
    std::string out = "{\"version\":" + std::to_string(authority.version);
    out += ",\"local_meeting_id\":" + ns::json_quote(authority.local_meeting_id);
    out += ",\"session_id\":" + ns::json_quote(authority.session_id);
    out += ",\"expected_audio_file_name\":" + ns::json_quote(authority.expected_audio_file_name);
    out += ",\"created_at\":" + ns::json_quote(authority.created_at);
    out += ",\"effective_originating_scope\":";
    out += authority.effective_originating_scope ? ns::json_quote(*authority.effective_originating_scope)
                                                 : std::string("null");
    out += ",\"idempotency_key\":" + ns::json_quote(authority.idempotency_key);
    if (authority.marker_prefix_sha256)
        out += ",\"marker_prefix_sha256\":" + ns::json_quote(*authority.marker_prefix_sha256);
    out += '}';
    // The finished text can still be refused here, so callers must handle an error even for a
    // fully populated record.
    return check_portable_json_text(std::move(out));
}

// Suits callers that hold only the record. The projection already has the text and calls
// reservation_authority_text_hash directly, which gives the same digest.
std::expected<std::string, StoreError> reservation_authority_hash(const LegacyOutboxReservationAuthority& authority) {
    auto text = canonical_reservation_authority_json(authority);
    if (!text) return std::unexpected(std::move(text.error()));
    return reservation_authority_text_hash(*text);
}

std::string reservation_authority_text_hash(std::string_view canonical_json) {
    return domain_sha256_hex(kReservationHashLabel, {canonical_json});
}

std::expected<void, StoreError> verify_legacy_reservation_authority(const LegacyOutboxReservationAuthority& authority,
                                                                    std::string_view intent_id) {
    const std::string_view key = authority.idempotency_key;
    // The prefix test has to come first: it guarantees that the key is long enough for substr,
    // which throws when the start lies past the end. The rest must equal the intent id exactly, so
    // for intent `abc` a key ending in `abcd` is refused.
    if (!key.starts_with(outbox::kIdempotencyKeyPrefix) ||
        key.substr(outbox::kIdempotencyKeyPrefix.size()) != intent_id) {
        return std::unexpected(legacy_corrupt("reservation authority is malformed"));
    }
    switch (authority.version) {
        case 1: return verify_reserved_facts(authority, intent_id);
        case 2: return verify_tokenless_facts(authority, intent_id);
        default: return std::unexpected(legacy_corrupt("reservation authority version is malformed"));
    }
}

// Version, scope and marker hash are left out on purpose of this comparison, because a scope can
// be attached later while the facts stay fixed. Callers that depend on those fields compare them
// separately.
bool same_reservation_facts(const LegacyOutboxReservationAuthority& a, const LegacyOutboxReservationAuthority& b) {
    return a.local_meeting_id == b.local_meeting_id && a.session_id == b.session_id &&
           a.expected_audio_file_name == b.expected_audio_file_name && a.created_at == b.created_at &&
           a.idempotency_key == b.idempotency_key;
}

}  // namespace norvalis::store
