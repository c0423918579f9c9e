/*
 * Decides the lineage from the capture lease alone: no lease gives an empty result, a failed read
 * passes its error on, and an existing lease is refused as corrupt state.
 */
#include "norvalis/store/pre_v6_lineage.hpp"

#include "norvalis/store/capture_lease.hpp"

namespace norvalis::store {

std::expected<std::optional<std::string>, StoreError> derive_live_capture_lineage(sqlite3* db,
                                                                                  std::int64_t /*last_applied*/) {
    auto lease = read_capture_lease(db);
    if (!lease) return std::unexpected(std::move(lease.error()));
    if (!*lease) return std::nullopt;
    return std::unexpected(StoreError::corrupt_state("pre-v6 store lineage", "legacy migration step is not available"));
}

}  // namespace norvalis::store
