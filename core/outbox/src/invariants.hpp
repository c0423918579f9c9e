#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// An intent's history holds at most this many entries.
inline constexpr std::size_t kMaxHistoryEntries = 128;
// The pending and receipt maps hold at most this many entries each.
inline constexpr std::size_t kMaxMapEntries = 1024;

// The reservation title rule of a stored intent: at most 512 characters and no
// carriage return or line feed; for an intent of a tokenless legacy record, a
// canonical legacy title.
bool is_reservation_title(std::string_view title, bool marked);

// A needs-manual-retry intent without audio whose legacy marker says that the
// recording still needs recovery.
bool has_unbound_legacy_recovery(const IntentWire& intent) noexcept;

// The placement of a history's tokenless legacy entries: at most one marker,
// never first, and followed by its typed quarantine when the record had moved
// on before anything but a scope attachment happened.
std::expected<void, OutboxError> check_tokenless_markers(std::span<const PersistedTransition> history);

// The invariants of one intent, without replaying its history: identity,
// audio and transport evidence, attempts and the evidence its phase needs.
std::expected<void, OutboxError> validate_intent(const IntentWire& intent);

// Rebuilds an intent from its history: the reservation entry, then every
// further entry by its rule, checking the invariants along the way.
std::expected<IntentWire, OutboxError> validate_reservation_history(std::span<const PersistedTransition> history);

// validate_intent, then the intent must equal the replay of its own history.
std::expected<void, OutboxError> validate_intent_against_history(const IntentWire& intent);

// A receipt's own fields, and an upload history that replays to an uploading
// intent of the same identity.
std::expected<void, OutboxError> validate_receipt_against_intent(const ReceiptWire& receipt);

// Both maps: sizes, every entry valid and filed under its own id, and a
// receipt beside a pending intent matching that intent's attempt.
std::expected<void, OutboxError> validate_map_keys(const PendingMap& pending, const ReceiptMap& receipts);

}  // namespace norvalis::outbox
