#pragma once

// The atomic capture commit ledgers of earlier versions: one row per
// committed Start, Stop and audio binding claim, and one link per bound
// Stop. Nothing adds rows any more; these reads and verifiers re-prove a
// stored commit against its canonical request and against the other
// ledgers while the store opens. The process-local live binding registry
// lives here too.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "capture_requests.hpp"
#include "host_contract.hpp"
#include "host_effects.hpp"
#include "norvalis/store/error.hpp"
#include "norvalis/support/poison_mutex.hpp"
#include "row_readers.hpp"
#include "verified_start.hpp"

struct sqlite3;

namespace norvalis::store {

// A capture target: a meeting's session at one generation.
struct CaptureTarget {
    std::string meeting_id;
    std::string session_id;
    std::uint64_t generation = 0;
    friend bool operator==(const CaptureTarget&, const CaptureTarget&) = default;
    friend auto operator<=>(const CaptureTarget&, const CaptureTarget&) = default;
};

// ---------------------------------------------------------------------------
// Row readers (nothing when there is no row)

std::expected<std::optional<AtomicStartCommitRow>, StoreError> read_atomic_start_commit(sqlite3* db,
                                                                                        std::string_view request_id);
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> read_atomic_audio_binding(sqlite3* db,
                                                                                          std::string_view request_id);
std::expected<std::optional<AtomicStopCommitRow>, StoreError> read_atomic_stop_commit(sqlite3* db,
                                                                                      std::string_view request_id);

// ---------------------------------------------------------------------------
// Index lookups: the row an index names, or nothing; two rows, or an id
// whose row is missing, are CorruptState under the ledger's kind.

std::expected<std::optional<AtomicStartCommitRow>, StoreError> find_start_by_target(sqlite3* db,
                                                                                    const CaptureTarget& target);
std::expected<std::optional<AtomicStartCommitRow>, StoreError> find_start_by_intent(sqlite3* db,
                                                                                    std::string_view intent_id);
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> find_binding_by_start(
    sqlite3* db, std::string_view start_request_id);
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> find_binding_by_target(sqlite3* db,
                                                                                       const CaptureTarget& target);
std::expected<std::optional<AtomicStopCommitRow>, StoreError> find_stop_by_target(sqlite3* db,
                                                                                  const CaptureTarget& target);
std::expected<std::optional<AtomicStopCommitRow>, StoreError> find_stop_by_start(sqlite3* db,
                                                                                 std::string_view start_request_id);
// Links: the mode must be 'bound_v3' or 'legacy_v4'.
std::expected<std::optional<BoundStopLinkRow>, StoreError> find_stop_link_by_binding(
    sqlite3* db, std::string_view binding_request_id);
std::expected<std::optional<BoundStopLinkRow>, StoreError> find_stop_link_by_stop(sqlite3* db,
                                                                                  std::string_view stop_request_id);

// Both lookups must find nothing or the same row, else CorruptState
// { kind, "binding Start and target indexes disagree" } (resp. `reason`).
std::expected<std::optional<AtomicAudioBindingRow>, StoreError> find_binding_for_start_and_target(
    sqlite3* db, std::string_view start_request_id, const CaptureTarget& target, std::string_view kind);
std::expected<std::optional<AtomicStopCommitRow>, StoreError> find_stop_for_start_and_target(
    sqlite3* db, std::string_view start_request_id, const CaptureTarget& target, std::string_view kind,
    std::string_view reason = "Stop Start and target indexes disagree");

// The link must name exactly this binding and this Stop.
std::expected<void, StoreError> check_stop_link(const BoundStopLinkRow& link, std::string_view binding_request_id,
                                                std::string_view stop_request_id);

// The outbox's local scope (the intent id) of a target; the meeting id is trimmed.
std::expected<std::string, StoreError> derive_start_local_scope(std::string_view meeting_id,
                                                                std::string_view session_id);

// ---------------------------------------------------------------------------
// Start

// Proves a stored Start row against its canonical request, including the
// intent it determines. CorruptState kind "atomic start commit".
std::expected<VerifiedStart, StoreError> verify_atomic_start_commit(const AtomicStartCommitRow& row);

// The Start verification, then its session must be the requested one.
std::expected<VerifiedStart, StoreError> verify_start_for_target(const AtomicStartCommitRow& row,
                                                                 const host_contract::SessionTarget& session);

// The Start's durable host effects read against its verified plan.
std::expected<DurableHostEffects, StoreError> load_start_host_effects(sqlite3* db, const AtomicStartCommitRow& row,
                                                                      const host_contract::SessionTarget& session);

// ---------------------------------------------------------------------------
// Audio binding

// The stored text must be portable with a matching hash, and equal the
// expected canonical request (AtomicAudioBindingCollision otherwise).
std::expected<void, StoreError> check_stored_binding_request(std::string_view expected_json,
                                                             std::string_view expected_hash,
                                                             const AtomicAudioBindingRow& row);
// The row's ids and target must be the request's.
std::expected<void, StoreError> verify_atomic_audio_binding_row(const AtomicAudioBindingRow& row,
                                                                const CanonicalBindingRequest& request,
                                                                const CaptureTarget& target,
                                                                std::string_view start_request_id);
// Both checks against the binding request built from the row's own ids (its
// build error returned unchanged).
std::expected<CanonicalBindingRequest, StoreError> verify_binding_claim(const AtomicAudioBindingRow& row,
                                                                        std::string_view start_request_id,
                                                                        const CaptureTarget& target);

struct AcknowledgedEffect {
    host_contract::EngineEffect effect;
    host_contract::HostEffectAck ack;
    friend bool operator==(const AcknowledgedEffect&, const AcknowledgedEffect&) = default;
};

// Every effect of the Start must be acknowledged; the pairs in effect order.
std::expected<std::vector<AcknowledgedEffect>, StoreError> verify_atomic_audio_binding(
    sqlite3* db, const AtomicStartCommitRow& start, const host_contract::SessionTarget& session);

// ---------------------------------------------------------------------------
// Stop

// Proves a stored Stop row's request. CorruptState kind "atomic stop commit".
std::expected<CanonicalStopRequest, StoreError> verify_atomic_stop_commit(const AtomicStopCommitRow& row);

// The stored row against its request, its Start and its stop effect.
std::expected<void, StoreError> verify_stop_row(const AtomicStopCommitRow& row, std::string_view expected_json,
                                                std::string_view expected_hash, const CanonicalStopRequest& request,
                                                const CaptureTarget& target, std::string_view start_request_id,
                                                const host_contract::EngineEffect& stop_effect);

// The Stop's Start, verified for the session, and its durable effects
// exactly as planned (the Stop-side texts); returns the Start.
std::expected<VerifiedStart, StoreError> verify_stop_start_topology(sqlite3* db, std::string_view start_request_id,
                                                                    const host_contract::SessionTarget& session);

// The Start topology of the row's Start, then the stop-capture effect of
// the request fenced by that Start's effects.
std::expected<host_contract::EngineEffect, StoreError> verify_stop_against_start(sqlite3* db,
                                                                                 const CanonicalStopRequest& request,
                                                                                 const AtomicStopCommitRow& row);

// A terminal host event must finish exactly the pending stop effect: its
// id, the Stop's session and a terminal kind (StopFinalizationMismatch).
std::expected<void, StoreError> check_stop_finalization_effect(const CanonicalStopRequest& request,
                                                               std::string_view pending_stop_effect_id,
                                                               const host_contract::HostEvent& event);

// One stored Stop against its canonical Start, its bound link when
// `check_link` asks for it (against `binding`), and its terminal event.
// True when the Stop carries a terminal event that verifies, false while it
// is pending.
std::expected<bool, StoreError> verify_stop_topology(sqlite3* db, const VerifiedStart& start,
                                                     const AtomicStartCommitRow& start_row,
                                                     const std::optional<AtomicAudioBindingRow>& binding,
                                                     const AtomicStopCommitRow& stop, bool check_link);

// ---------------------------------------------------------------------------
// Process-local live binding registry: capture target -> the live owner of
// its audio binding.

struct LiveBindingOwner {
    CaptureTarget target;
    std::uint64_t owner_id = 0;
    friend bool operator==(const LiveBindingOwner&, const LiveBindingOwner&) = default;
};

using LiveBindingRegistry = std::map<CaptureTarget, std::uint64_t>;

// The registry, created on first use.
support::PoisonMutex<LiveBindingRegistry>& live_binding_registry();

// Removes the entry of the owner's target only while it names this owner.
void release_live_binding(LiveBindingRegistry& registry, const LiveBindingOwner& owner);

// The release of a live owner handle: takes the registry lock and releases;
// a poisoned registry is left alone.
void drop_live_binding_owner(const LiveBindingOwner& owner) noexcept;

}  // namespace norvalis::store
