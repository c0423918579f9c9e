#include "norvalis/network/server_backoff.hpp"

#include <cassert>
#include <limits>
#include <vector>

#include "http_date.hpp"
#include "norvalis/support/hash.hpp"
#include "norvalis/support/json.hpp"

namespace norvalis::network::server_backoff {

using network::HttpHeader;

namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

nanoseconds saturating_seconds(std::uint64_t seconds) {
    constexpr auto kMax = static_cast<std::uint64_t>(nanoseconds::max().count());
    if (seconds > kMax / kNanosPerSecond) return nanoseconds::max();
    return nanoseconds(static_cast<std::int64_t>(seconds * kNanosPerSecond));
}

nanoseconds saturating_millis(std::int64_t millis) {
    if (millis <= 0) return nanoseconds::zero();
    if (millis > nanoseconds::max().count() / 1'000'000) return nanoseconds::max();
    return nanoseconds(millis * 1'000'000);
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kWhite = " \t\r\n";
    const auto first = text.find_first_not_of(kWhite);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

std::optional<std::uint64_t> all_digits(std::string_view text) {
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_all_digits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return !text.empty();
}

// A back-off from a date: how far `target` (seconds) lies after `from` (milliseconds).
nanoseconds millis_until(std::int64_t target_seconds, std::int64_t from_ms) {
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
    if (target_seconds > kLimit) return nanoseconds::max();
    const std::int64_t target_ms = target_seconds * 1000;
    if (from_ms >= target_ms) return nanoseconds::zero();
    // target_ms > from_ms; the difference fits unless from_ms is very negative.
    if (from_ms < 0 && target_ms > std::numeric_limits<std::int64_t>::max() + from_ms) return nanoseconds::max();
    return saturating_millis(target_ms - from_ms);
}

}  // namespace

std::optional<nanoseconds> ServerBackoff::left(const Entry& entry, nanoseconds now) {
    // Time elapsed since recording; a clock that went backwards counts as none.
    const nanoseconds elapsed = now > entry.recorded ? now - entry.recorded : nanoseconds::zero();
    if (elapsed >= entry.delay) return std::nullopt;
    return entry.delay - elapsed;
}

std::optional<nanoseconds> ServerBackoff::remaining(const BackoffKey& key) {
    const nanoseconds now = clock_.monotonic();
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    const auto time_left = left(found->second, now);
    if (!time_left) entries_.erase(found);
    return time_left;
}

nanoseconds ServerBackoff::record(const BackoffKey& key, nanoseconds delay) {
    std::lock_guard lock(mutex_);
    const nanoseconds now = clock_.monotonic();
    std::erase_if(entries_, [now](const auto& item) { return !left(item.second, now); });
    nanoseconds existing = nanoseconds::zero();
    if (const auto found = entries_.find(key); found != entries_.end()) existing = *left(found->second, now);
    if (delay > existing) entries_[key] = Entry{now, delay};
    return delay;
}

ServerBackoff& process_table() {
    // Never destroyed: threads may still consult it while the process exits.
    static ServerBackoff* const table = new ServerBackoff(support::system_clock());
    return *table;
}

BackoffKey backoff_key(std::string_view scope, std::string_view url) {
    const auto cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) url = url.substr(0, cut);
    std::array<std::uint8_t, 8> length{};
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{scope.size()} >> (8 * i));
    support::Sha256 hash;
    hash.update(length);
    hash.update(scope);
    hash.update(url);
    return hash.finish();
}

BoundKey endpoint_key(std::string_view scope, std::string_view url, ServerBackoff& table) {
    return BoundKey{backoff_key(scope, url), &table};
}

std::optional<nanoseconds> remaining(const BoundKey& key) {
    assert(key.table);
    return key.table->remaining(key.key);
}

void wait_until_clear(const BoundKey& key) {
    assert(key.table);
    while (const auto time_left = key.table->remaining(key.key)) {
        key.table->clock().sleep_for(std::min<nanoseconds>(*time_left, kMaxSleep));
    }
}

std::optional<nanoseconds> derive_delay(std::uint16_t status, std::span<const HttpHeader> headers,
                                        std::int64_t now_wall_ms) {
    if (status != 429 && (status < 500 || status > 599)) return std::nullopt;
    const auto header = network::find_header(headers, "retry-after");
    if (!header || !support::is_valid_utf8(*header)) return std::nullopt;
    const std::string_view value = trim(*header);
    if (value.empty()) return std::nullopt;
    if (is_all_digits(value)) {
        const auto seconds = all_digits(value);
        if (!seconds) return std::nullopt;
        return saturating_seconds(*seconds);
    }
    const std::int64_t now_seconds = now_wall_ms / 1000;
    const auto retry_at = network::parse_http_date(value, now_seconds);
    if (!retry_at) return std::nullopt;
    nanoseconds delay = millis_until(*retry_at, now_wall_ms);
    if (const auto date = network::find_header(headers, "date"); date && support::is_valid_utf8(*date)) {
        if (const auto server_now = network::parse_http_date(trim(*date), now_seconds)) {
            const std::int64_t server_ms = *server_now > std::numeric_limits<std::int64_t>::max() / 1000
                                               ? std::numeric_limits<std::int64_t>::max()
                                               : *server_now * 1000;
            delay = std::max(delay, millis_until(*retry_at, server_ms));
        }
    }
    return delay;
}

std::optional<nanoseconds> record_from_response(const BoundKey& key, std::uint16_t status,
                                                std::span<const HttpHeader> headers) {
    assert(key.table);
    const auto delay = derive_delay(status, headers, key.table->clock().wall_ms());
    if (!delay) return std::nullopt;
    return key.table->record(key.key, *delay);
}

std::optional<nanoseconds> record_from_header_block(const BoundKey& key, std::uint16_t status, std::string_view text) {
    if (!support::is_valid_utf8(text)) return std::nullopt;
    std::vector<HttpHeader> kept;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim(line.substr(colon + 1));
        const bool wanted = network::same_header_name(name, "retry-after") || network::same_header_name(name, "date");
        if (wanted && network::is_valid_header_value(value)) kept.push_back({std::string(name), std::string(value)});
    }
    return record_from_response(key, status, kept);
}

}  // namespace norvalis::network::server_backoff
