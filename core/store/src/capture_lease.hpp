#pragma once

// The capture lease of earlier versions (the one target that was capturing)
// and its provenance: standalone, or owned by one atomic Start.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "atomic_ledgers.hpp"
#include "host_contract.hpp"
#include "norvalis/store/error.hpp"

struct sqlite3;

namespace norvalis::store {

struct CaptureLease {
    std::string meeting_id;
    host_contract::SessionTarget target;
    std::int64_t acquired_at_ms = 0;
    friend bool operator==(const CaptureLease&, const CaptureLease&) = default;
};

// Standalone when `start_request_id` is empty; otherwise owned by that Start.
struct LeaseProvenance {
    std::optional<std::string> start_request_id;
    bool standalone() const noexcept { return !start_request_id.has_value(); }
    friend bool operator==(const LeaseProvenance&, const LeaseProvenance&) = default;
};

// The lease row, checked; nothing without a row. CorruptState kind "capture lease".
std::expected<std::optional<CaptureLease>, StoreError> read_capture_lease(sqlite3* db);

// The atomic Start that the lease's target names both by target and by its
// deterministic intent; none when neither index knows it. CorruptState
// (`kind`, "Start target and deterministic-intent indexes disagree") when only
// one does or they name different Starts.
std::expected<std::optional<AtomicStartCommitRow>, StoreError> find_lease_start(sqlite3* db, const CaptureLease& lease,
                                                                                std::string_view kind);

// Classifies the lease against the atomic capture ledgers. Reads only.
// CorruptState kind "capture lease provenance".
std::expected<LeaseProvenance, StoreError> verify_capture_topology(sqlite3* db, const CaptureLease& lease);

// Writes the provenance row (standalone when no Start request id is given).
std::expected<void, StoreError> insert_lease_provenance(sqlite3* db,
                                                        const std::optional<std::string>& start_request_id);

// The version 11 data step: classify an existing lease and record it.
std::expected<void, StoreError> record_capture_lease_provenance(sqlite3* db);

}  // namespace norvalis::store
