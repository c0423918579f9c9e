#pragma once

// Proof of an outbox state by its command journal: from the base state,
// every journaled command must give its recorded outcome and the end must be
// the state's intents and receipts. Also the facts the proof establishes for
// the store's ledgers: the scope provenance of an intent and the tokenless
// legacy markers with their digests. Everything here only reads the state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// Proves a state by its command journal: from the base state every journaled
// command, applied in order, must give its recorded outcome, and the end must
// be exactly the state's pending intents and receipts. A state with an empty
// journal is proved by its bounds alone.
std::expected<void, OutboxError> replay_command_journal(const OutboxState& state);

// One stored command receipt: its action's checks, its fingerprint and a
// consistent rejection.
std::expected<void, OutboxError> validate_command_receipt(const CommandReceiptWire& receipt);

// A proved state split into the state before its first command, the state it
// materializes (both with an empty journal), and its receipts in command order.
struct VerifiedCommandJournal {
    OutboxState base;
    OutboxState materialized;
    std::vector<std::pair<std::string, CommandReceiptWire>> receipts;

    friend bool operator==(const VerifiedCommandJournal&, const VerifiedCommandJournal&) = default;
};
std::expected<VerifiedCommandJournal, OutboxError> verify_command_journal(const OutboxState& state);

// How an intent's originating scope came about since its reservation.
enum class ScopeProvenance : std::uint8_t {
    Unscoped,  // reserved without a scope and never given one
    Attached,  // given its scope by one attachment before capture
    Other,
};

// What a tokenless legacy reservation said.
struct ReservationFacts {
    std::string local_meeting_id;
    std::string session_id;
    std::string expected_audio_file_name;
    std::string created_at;
    std::optional<std::string> originating_scope;

    friend bool operator==(const ReservationFacts&, const ReservationFacts&) = default;
};

// Proves the state, then judges the histories of the pending intent and of
// the receipt filed under the id against the reservation facts and the scope
// the intent is expected to carry. Both present must agree.
std::expected<ScopeProvenance, OutboxError> check_scope_provenance(const OutboxState& state,
                                                                   const std::string& intent_id,
                                                                   const std::optional<std::string>& expected_scope,
                                                                   const ReservationFacts& facts);

// The reservation of a pending intent of a tokenless legacy record, with the
// intent's originating scope and the digest of its history up to the marker.
struct TokenlessReservationMarker {
    ReservationFacts facts;
    std::string marker_sha256;

    friend bool operator==(const TokenlessReservationMarker&, const TokenlessReservationMarker&) = default;
};
std::expected<std::optional<TokenlessReservationMarker>, OutboxError> tokenless_legacy_reservation_markers(
    const OutboxState& state, const std::string& intent_id);

// Marker digests of every pending intent and receipt whose history holds a
// tokenless legacy marker, by intent id; a receipt must agree with the
// pending intent of the same id.
std::expected<std::map<std::string, std::string>, OutboxError> collect_tokenless_legacy_markers(
    const OutboxState& state);

}  // namespace norvalis::outbox
