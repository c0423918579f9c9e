#pragma once

// What the stream step does with a recording that has no live record-stream
// session: nothing now (idle), open a session along an open plan, or fail.
// On the way the recording is reconciled with the account signed in now.
//
// reconcile_receipts, in this order:
//   - a live session: idle, nothing written;
//   - a stored continuation that was not activated yet: the recording is
//     handed over to it (below) and the answer is idle;
//   - no delivery: NotActive; blocked while capturing, or a retryable
//     block: idle;
//   - a recording continued from a parent needs the parent's account and
//     scope signed in, else it waits for sign-in;
//   - a delivery whose last live session belonged to another account or
//     scope (or to nobody signed in now) waits for sign-in;
//   - a kept upload-retry request made under another identity than the
//     signed-in one is a Stream error of the authority kind;
//   - no usable identity waits for sign-in (a stopped recording that is
//     bound to a hosted account keeps its phase). Unusable: nobody signed
//     in; a stopped recording bound to another account or scope, unless its
//     receipt cleanup is deferred and the account itself differs; an
//     awaited upload retry or an authorisation block past its first attempt
//     under another account or scope;
//   - the row follows the signed-in identity: another account (or, for a row
//     without one, another scope) revokes the hosted binding; else another
//     calendar account drops the calendar association; else a row with a
//     meeting bound to an older scope or generation of the same account is
//     rebound. Either way the call goes on under the signed-in identity;
//   - an awaited upload retry, or a journal without bytes: idle; an
//     authorisation block first begins an upload recovery;
//   - the plan is made and the row saved as creating_stream.
//
// The receipt cleanup is deferred while a stopped, finalizing recording has
// no end call and no receipt, no cleanup, recovery, new-meeting upload or
// user upload retry pending, its durable bytes (not 0) are all the entry's
// journal holds, and its failure, if any, is a transient first-attempt
// audio code.
//
// The hand-over to a continuation: the entry must still be the
// continuation's stopped, unreceipted parent (else NotActive). The child
// journal is the continuation's: in memory when the parent's is, else the
// existing child file (its prepared bytes durable), else, before anything
// was prepared, a new one: in memory on the volatile store, else a file,
// sealed with the runtime's key when the parent is sealed. The parent's
// frames from the continuation's sample origin on are copied into it (a
// lane whose audio starts later begins with silence) and synced; the
// continuation records those bytes as prepared and is activated with the
// child row (new epoch, journal, create key, start time and title; no
// hosted, stream or calendar binding; creating_stream). The entry then holds
// the child row and journal with no session, identity, retry request,
// resume position or marks.
//
// The child starts at the parent's start plus origin * 1000 / 24000 ms; its
// title is the first continuation's parent title (else "Recording") cut on
// a character boundary to at most 498 bytes, with " — Continued".
//
// Every write sets `updated_at_ms` to the larger of its old value and
// `now_ms`; a store failure is the result and changes nothing in the entry.
// The caller holds the runtime mutex for the whole call.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_core.hpp"
#include "runtime_error.hpp"
#include "stream_adapters.hpp"

namespace norvalis::recording {

inline constexpr std::string_view kRecordSource = "norvalisapp";
inline constexpr std::string_view kDefaultRecordingTitle = "Recording";
inline constexpr std::string_view kContinuedTitleSuffix = " — Continued";
inline constexpr std::size_t kContinuedTitleBaseBytes = 498;

// A null plan is idle.
std::expected<std::unique_ptr<OpenPlan>, RuntimeError> reconcile_receipts(RuntimeCore& core,
                                                                          std::string_view recording_id,
                                                                          std::uint64_t now_ms);

// The delivery map holds the recording and keeps an upload-retry request.
bool has_retry_request(const RuntimeCore& core, std::string_view recording_id);

// The child's title from its base title (none: "Recording").
std::string continued_title(const std::optional<std::string>& base);

// The child's start: the parent's start text plus `sample_offset` samples at
// 24000 Hz, as "YYYY-MM-DDTHH:MM:SS.mmmZ"; none when the text does not parse
// or the sum overflows.
std::optional<std::string> continued_start_time(std::string_view parent_started_at, std::uint64_t sample_offset);

}  // namespace norvalis::recording
