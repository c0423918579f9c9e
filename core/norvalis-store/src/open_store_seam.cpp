/*
 * Connects the store open to the migration runner, with default options, and to the calendar
 * ledger check, passing errors through unchanged.
 */
#include "norvalis/store/calendar_authority.hpp"
#include "norvalis/store/migrations.hpp"
#include "open_store_internal.hpp"

namespace norvalis::store::open_internal {

std::expected<void, StoreError> run_migrations(sqlite3* db, std::string_view database_path,
                                               std::optional<std::string_view> source_instance) {
    // Begins its own transaction, so none may be open here.
    return migrate_and_verify(db, database_path, source_instance);
}

std::expected<void, StoreError> verify_calendar(sqlite3* db) {
    return calendar_authority::verify_calendar_authority(db);
}

}  // namespace norvalis::store::open_internal
