#pragma once

// The hosted service's "come back later" answers, remembered per account and
// endpoint: when an answer with status 429 or 5xx carries "Retry-After", no
// request for that account scope goes to that endpoint until the time has
// passed.
//
// A BackoffKey is the SHA-256 digest of the account-scope text's length (u64
// little-endian), the scope text and the endpoint URL without its query and
// fragment; two requests share a back-off exactly when both agree. The key
// is used bound to a table (`BoundKey`); production code binds it to the
// process-wide table, which lives until the process ends and runs on the
// system clock. A table runs on the `support::Clock` it was given, for its
// readings and its sleeps.
//
// Delays. "Retry-After" as digits is that many seconds; as an HTTP date it is
// the larger of (date - local wall clock) and (date - the answer's "Date"),
// each 0 when not later. Any other value, a status other than 429 or
// 500-599, a missing header or a number beyond 64 bits sets nothing. A delay
// is a nanosecond duration that saturates at its largest value (about 292
// years) instead of overflowing; deadlines are never computed as instants,
// only as time left, so a huge delay cannot overflow a clock either.
//
// A back-off is only extended: a recorded delay replaces the entry only when
// it is strictly longer than the time still left. An entry whose time has
// passed is removed whenever it is looked at. The table's mutex is held for
// one look-up, purge or insertion and never across a sleep.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "norvalis/network/http_message.hpp"
#include "norvalis/support/clock.hpp"

namespace norvalis::network::server_backoff {

using network::HttpHeader;

using BackoffKey = std::array<std::uint8_t, 32>;

// The longest single sleep of `wait_until_clear`; the deadline is looked at
// again after each.
inline constexpr std::chrono::seconds kMaxSleep{86'400};

class ServerBackoff {
public:
    explicit ServerBackoff(const support::Clock& clock) : clock_(clock) {}
    ServerBackoff(const ServerBackoff&) = delete;
    ServerBackoff& operator=(const ServerBackoff&) = delete;

    const support::Clock& clock() const noexcept { return clock_; }

    std::optional<std::chrono::nanoseconds> remaining(const BackoffKey& key);
    // Stores the delay unless the time left is as long or longer; gives `delay` back.
    std::chrono::nanoseconds record(const BackoffKey& key, std::chrono::nanoseconds delay);

private:
    struct Entry {
        std::chrono::nanoseconds recorded;
        std::chrono::nanoseconds delay;
    };
    static std::optional<std::chrono::nanoseconds> left(const Entry& entry, std::chrono::nanoseconds now);

    const support::Clock& clock_;
    std::mutex mutex_;
    std::map<BackoffKey, Entry> entries_;
};

// The process-wide table (system clock), made on first use.
ServerBackoff& process_table();

struct BoundKey {
    BackoffKey key{};
    ServerBackoff* table = nullptr;  // never null in a key made by endpoint_key
};

BackoffKey backoff_key(std::string_view scope, std::string_view url);
BoundKey endpoint_key(std::string_view scope, std::string_view url, ServerBackoff& table = process_table());

// Time left before the key's deadline, or none when no back-off holds.
std::optional<std::chrono::nanoseconds> remaining(const BoundKey& key);
// Sleeps (on the table's clock) until no back-off holds, at most kMaxSleep at a time.
void wait_until_clear(const BoundKey& key);

// The delay an answer asks for, or none (the derivation above), given the
// local wall clock in milliseconds since the epoch.
std::optional<std::chrono::nanoseconds> derive_delay(std::uint16_t status, std::span<const HttpHeader> headers,
                                                     std::int64_t now_wall_ms);

// Derive, then record; the derived delay (even when a longer back-off was kept).
std::optional<std::chrono::nanoseconds> record_from_response(const BoundKey& key, std::uint16_t status,
                                                             std::span<const HttpHeader> headers);
// The same from a raw header block ("Name: value" lines; lines without ":"
// skipped; only "retry-after" and "date" kept). Text that is not UTF-8 gives none.
std::optional<std::chrono::nanoseconds> record_from_header_block(const BoundKey& key, std::uint16_t status,
                                                                 std::string_view text);

}  // namespace norvalis::network::server_backoff
