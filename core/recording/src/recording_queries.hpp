#pragma once

// Read-only recording requests, answered from the runtime's own state (and
// the store) without a network call:
//
//   recordings                      the recording states the runtime holds:
//                                   the delivery map, then the parked map,
//                                   then the recently delivered map for ids
//                                   not yet listed. A delivered recording is
//                                   listed only when it belongs to the
//                                   signed-in account (its hosted account id
//                                   is the account's, or, without one, its
//                                   scope fingerprint is the account's);
//                                   without an account none is. Newest
//                                   update first, equal times by id.
//   recording_summary               the stored rows counted by phase; a row
//                                   the store could not take yet (the disk
//                                   is full) counts as the runtime holds it.
//   calendar_reminder_plan          the application's planner run inside the
//                                   store's calendar authority transaction;
//                                   the plan document unchanged.
//   recording_durability            whether a recording the runtime holds (or
//                                   recently delivered) has its audio saved
//                                   beyond memory; NotActive for any other.
//   can_release_volatile_recordings false while some recording the runtime
//                                   holds has no terminal receipt and lives
//                                   only in memory. It never waits: a busy
//                                   runtime mutex answers false.
//
// A recording lives only in memory when the runtime fell back to the
// volatile store, its journal is a memory journal, or it was delivered from
// memory (is_memory_only, capture_requests.hpp).
//
// Each request takes the runtime mutex itself (the delivered mutex inside
// it); list_recordings and has_volatile_pending_recordings expect it held.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "norvalis/store/recording_stream.hpp"
#include "runtime.hpp"
#include "runtime_error.hpp"

namespace norvalis::recording {

// The runtime mutex is held by the caller.
std::vector<RecordingStreamState> list_recordings(RecordingRuntime& runtime, const RuntimeCore& core);
bool has_volatile_pending_recordings(const RuntimeCore& core);

std::expected<std::vector<RecordingStreamState>, RuntimeError> handle_recordings(RecordingRuntime& runtime);
std::expected<store::recording_stream::RecordingStreamCounts, RuntimeError> handle_recording_summary(
    RecordingRuntime& runtime);
std::expected<std::string, RuntimeError> handle_calendar_reminder_plan(RecordingRuntime& runtime,
                                                                       std::string_view request_json);
// savedLocally.
std::expected<bool, RuntimeError> handle_recording_durability(RecordingRuntime& runtime, std::string_view recording_id);
// canRelease.
bool handle_can_release_volatile_recordings(RecordingRuntime& runtime);

}  // namespace norvalis::recording
