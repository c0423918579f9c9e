#pragma once

// Tokenless legacy records: recordings from before upload tokens existed,
// carried in the outbox by marker entries. The checks and facts here judge
// an intent against its marker; the digests are stored by the store's
// legacy ledgers and never change.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::outbox {

// At most 512 extended grapheme clusters, no carriage return or line feed,
// and no white space (or U+200B) at either end. The empty title is canonical.
bool is_canonical_tokenless_title(std::string_view title);

// The history holds an identity marker.
bool has_tokenless_marker(std::span<const PersistedTransition> history) noexcept;
inline bool has_tokenless_marker(const IntentWire& intent) noexcept { return has_tokenless_marker(intent.history); }

// Bound audio without a source whose approval is still owed: carried over by
// a legacy import or a typed quarantine rather than bound by a stop.
bool legacy_audio_awaits_approval(const IntentWire& intent) noexcept;

// The attention reason of audio carried over from a tokenless legacy record:
// the failure its error kind stands for, else the provenance approval it owes.
inline IntentFailureKind legacy_audio_reason(const entry::TokenlessLegacyReconciled& marker) noexcept {
    return failure_kind_of(marker.legacy_error_kind).value_or(IntentFailureKind::ArtifactProvenanceNeedsApproval);
}

// A capture that started only partly and was kept for a manual retry, with
// nothing bound and nothing attempted.
bool is_preserved_partial_capture(const IntentWire& intent) noexcept;

// Consistency of a marker's legacy members with the intent's originating
// scope (present or not) and expected audio file name.
std::expected<void, OutboxError> check_tokenless_marker(const entry::TokenlessLegacyReconciled& marker,
                                                        bool has_originating_scope,
                                                        std::string_view expected_audio_file_name);

// Whether an intent that already moved on was materialized from the marker.
bool marker_matches_imported_ready(const IntentWire& intent, const entry::TokenlessLegacyReconciled& marker) noexcept;
bool marker_matches_retry_state(const IntentWire& intent, const entry::TokenlessLegacyReconciled& marker) noexcept;
bool marker_matches_intent(const IntentWire& intent, const entry::TokenlessLegacyReconciled& marker) noexcept;

// SHA-256 hex of the compact JSON array of the history's entries from the
// first up to and including the first identity marker; nothing when the
// history has no marker.
std::expected<std::optional<std::string>, support::JsonError> tokenless_marker_digest(
    std::span<const PersistedTransition> history);

// The reduced command form that journals the progress of tokenless legacy
// intents: only bind_audio, bind_transport, requeue_safe_needs_sign_in and
// approve_retry, with the legacy audio and transport checks.
std::expected<void, OutboxError> validate_tokenless_legacy_progress_command(const OutboxCommandWire& command);
std::expected<std::string, OutboxError> encode_tokenless_legacy_progress_command(const OutboxCommandWire& command);

}  // namespace norvalis::outbox
