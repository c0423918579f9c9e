#pragma once

// The rules of an intent's history entries: each checks its precondition
// before it changes the intent, so a refused entry leaves the intent as it
// was. Appending the entry to the history is the caller's step.

#include <expected>
#include <optional>

#include "norvalis/outbox/error.hpp"
#include "norvalis/outbox/model.hpp"

namespace norvalis::outbox {

// Applies the rule of one history entry to the intent's members. Every rule
// checks its precondition before it changes anything, so a refusal leaves the
// intent as it was. The entry is not appended to the history here.
std::expected<void, OutboxError> apply_transition(IntentWire& intent, const PersistedTransition& entry);

// Whether a retry may bind the observed audio to an intent that has none: the
// intent awaits its recording's recovery after a capture, and the audio
// carries the expected name.
bool may_bind_recovered_audio(const IntentWire& intent, const BoundAudioWire& observed) noexcept;

// The phase a quarantine with this reason moves an intent in this phase to,
// or nothing when the pair is not allowed.
std::optional<IntentPhase> quarantine_target(IntentPhase phase, IntentFailureKind reason,
                                             bool has_originating_scope) noexcept;

}  // namespace norvalis::outbox
