#pragma once

// Whether an outbox state can still journal the commands that a started
// capture needs to complete: attaching or confirming its scope, binding its
// audio and recording a partial capture.

#include <expected>
#include <string>

#include "norvalis/outbox/model.hpp"
#include "norvalis/store/error.hpp"
#include "verified_start.hpp"

namespace norvalis::store {

// Reserves the Start's intent in `state` when it is not there yet (as the
// outbox reserves a fresh intent; a refusal is Outbox), then requires it to
// await its artifact with no audio bound. A state whose JSON is at most
// 655360 bytes (and no tokenless legacy history) passes at once; otherwise
// the completion commands run with their largest values on a copy, and any
// refusal is OutboxCompletionHeadroomExhausted. Returns the intent id.
std::expected<std::string, StoreError> check_completion_headroom(outbox::OutboxState& state,
                                                                 const VerifiedStart& start);

inline constexpr std::size_t kCompletionHeadroomShortcutBytes = 655360;

}  // namespace norvalis::store
