#pragma once

// Records of the state document that the native facts read too. The state
// document takes them in object form only; the facts, read at the C
// boundary, also in their positional form.

#include "norvalis/domain/companion_state.hpp"
#include "norvalis/support/json_decode.hpp"

namespace norvalis::domain::companion_control_v2_session {

// The nine counts, all required, in their order.
support::RecordDecoder<CompanionRecordingSummary> recording_summary_record();

}  // namespace norvalis::domain::companion_control_v2_session
