#pragma once

// Small operations on a capture session's state, used by the activity and
// echo-canceller requests and by the session's threads, and the opening of
// an engine's volatile store.
//
//   mark_capture_discontinuity  the activity detector is held back until the
//       later of the held position and the given one (session milliseconds;
//       a smaller position never moves it back), and every lane the session
//       captures from a real source is marked absent;
//   activity_report_without_decision  the report answered when the policy is
//       not run: the stored countdown and evidence of the inactivity policy,
//       the given decision and source byte count, and whether the recording
//       may resume (the policy serves the session's generation, the lid stop
//       is not armed, the bytes are below 1,072,693,226);
//   the meeting-end switches: disabling drops the pending detection request;
//       a reset also forgets the last detection; binding to another live
//       stream session resets the state, binding to the same one keeps it;
//   open_volatile_engine_store  finishes nothing itself: a pending deletion
//       of a retired generation is planned again (it is carried out by a
//       later engine open), and only when that succeeds is the in-memory
//       store opened. Either failure is returned unchanged.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "capture_session.hpp"
#include "norvalis/audio/inactivity.hpp"
#include "norvalis/recording/records.hpp"
#include "norvalis/store/core_store.hpp"
#include "norvalis/store/storage_generation.hpp"
#include "norvalis/store/storage_lifecycle.hpp"

namespace norvalis::recording {

// Both on a session's activity state, whose mutex the caller holds: the
// requests admit the generation under the same lock.
void mark_capture_discontinuity(ActivityState& activity, std::uint64_t position_ms);
ActivityReport activity_report_without_decision(const ActivityState& activity, audio::activity::Decision decision,
                                                std::uint64_t source_pcm_bytes);

void set_meeting_end_enabled(MeetingEndState& state, bool enabled);
void reset_meeting_end(MeetingEndState& state);
void bind_meeting_end_stream(MeetingEndState& state,
                             const network::record_stream::RecordStreamSessionHandle* live_session);

struct EngineStoreConfiguration {
    store::storage_generation::GenerationPaths paths;
    bool sqlcipher_enabled = false;
    bool encryption_fail_closed = false;
};

struct EngineStoreState {
    store::CoreStore store;
    std::shared_ptr<const store::storage_generation::StorageLayout> layout;
    // The deletions still pending for retired generations, when there are.
    std::optional<store::storage_generation::DeletionPlan> pending_deletions;
};

std::expected<EngineStoreState, store::storage_generation::StorageGenerationError> open_volatile_engine_store(
    const EngineStoreConfiguration& configuration);

}  // namespace norvalis::recording
