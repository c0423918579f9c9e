/*
 * Reads the identity stored in the database and hands out process-wide numbers for store handles.
 * The two are independent: the first comes from a table row, the second from an atomic counter
 * held in memory.
 */
#include "instance.hpp"

#include <atomic>
#include <limits>

#include "norvalis/support/hex.hpp"
#include "sql.hpp"

namespace norvalis::store {

namespace detail {

std::atomic<std::uint64_t>& owner_nonce_counter() noexcept {
    // Process-wide: every handle of the process draws its nonce from here.
    static std::atomic<std::uint64_t> counter{1};
    return counter;
}

}  // namespace detail

std::expected<std::string, StoreError> read_store_instance_id(sqlite3* db) {
    auto id = sql::query_text(db, "SELECT instance_id FROM core_store_instance WHERE singleton = 1");
    if (!id) return std::unexpected(std::move(id.error()));
    if (!support::is_lower_hex(*id, 32)) {
        return std::unexpected(
            StoreError::corrupt_state("core store instance", "database instance id is not canonical"));
    }
    return std::move(*id);
}

std::expected<std::uint64_t, StoreError> next_store_owner_nonce() {
    auto& counter = detail::owner_nonce_counter();
    std::uint64_t value = counter.load();
    do {
        // A failed exchange reloads value, so the limit is tested again on each attempt.
        if (value == std::numeric_limits<std::uint64_t>::max()) {
            return std::unexpected(StoreError::store_owner_nonce_exhausted());
        }
    } while (!counter.compare_exchange_weak(value, value + 1));
    // This is the value before the increment: a counter at 5 returns 5 and is left at 6.
    return value;
}

}  // namespace norvalis::store
