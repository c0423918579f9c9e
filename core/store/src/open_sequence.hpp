#pragma once

// The settings of the open sequence that the encrypted move shares.

#include <chrono>
#include <expected>

#include <sqlite3.h>

#include "norvalis/store/error.hpp"

namespace norvalis::store {

// Statements on an open handle wait this long for a busy database.
inline constexpr std::chrono::seconds kHandleBusyTimeout{5};
// During an open, statements wait at most this long before the open's own
// retry takes over.
inline constexpr std::chrono::milliseconds kOpenBusyTimeoutCap{50};
inline constexpr std::chrono::milliseconds kOpenRetrySleep{2};

// sqlite3_open_v2 flags of every file handle: read-write, URI names, no
// mutex, never following a symbolic link and never creating the file.
inline constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 16810050);

// WAL journal mode, synchronous FULL and foreign keys on, with the given busy
// timeout.
std::expected<void, StoreError> open_configured_connection(sqlite3* db, std::chrono::milliseconds busy_timeout);

}  // namespace norvalis::store
