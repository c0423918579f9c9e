#pragma once

// Continuing a recording whose hosted stream ended while capture went on:
// the audio after a sample position of the parent is delivered as a new
// hosted recording under a fresh epoch, journal and idempotency key, all
// three drawn from one token (SHA-256 over 32 bytes of the system's entropy,
// 64 lowercase hex digits):
//   child epoch          "continuation-" + token
//   child create key     "record-continuation-" + token
//   child journal name   "continuation-" + token + ".mstr"
//
// prepare stores the continuation (the store's continuation table keeps one
// row per parent session; preparing the same parent session again restates
// that row with the child it already has) when the parent is ready for the
// hand-over:
// capture stopped, the durable bytes exactly the request's, no terminal
// receipt, no upload as a new meeting, bound to exactly the request's
// account, scope, generation, meeting, session and epoch, and the request's
// lane counters not behind the stored ones. Anything else prepares nothing
// and is no error. A signed-in account other than the request's is a Stream
// error of the authority kind and leaves the request for a later attempt.
//
// advance_cursor walks a recording's continuation list one step per call:
// first it verifies, page by page, that the stored chain is exactly the
// list; then it sets the selected flag on each continuation in turn; then it
// is done. Every step is fenced by the store's change marker: a write by
// anyone else between two steps, or during one, is NotActive.
//
// Both run under the runtime mutex.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/recording_continuation.hpp"
#include "runtime_core.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording::continuation {

using store::recording_stream::RecordingContinuation;
using store::recording_stream::StoreChangeMarker;

// 64 lowercase hex digits; none when the entropy source fails.
std::optional<std::string> draw_token();

std::expected<void, RuntimeError> prepare(RuntimeCore& core, std::string_view recording_id,
                                          const ContinuationRequest& request);

inline constexpr std::uint8_t kCursorVerifying = 1;
inline constexpr std::uint8_t kCursorMarking = 2;
inline constexpr std::uint8_t kCursorDone = 3;

struct ContinuationCursor {
    std::optional<StoreChangeMarker> marker;  // seen at the end of the previous step
    std::uint8_t phase = kCursorVerifying;
    // Verifying: the chain index of the last stored continuation verified;
    // marking: the position in the list.
    std::int64_t position = 0;
    std::uint64_t verified = 0;
};

inline constexpr std::uint8_t kFlagCleanupAuthorized = 0;
inline constexpr std::uint8_t kFlagOriginalCleanupComplete = 1;

// True once the walk is done. `continuations` is one recording's list in
// chain order.
std::expected<bool, RuntimeError> advance_cursor(ContinuationCursor& cursor, store::CoreStore& store,
                                                 const std::vector<RecordingContinuation>& continuations,
                                                 std::uint8_t flag);

}  // namespace norvalis::recording::continuation
