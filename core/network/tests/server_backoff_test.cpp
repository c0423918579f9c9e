/*
 * Checks HTTP date parsing and the server back-off functions against a clock moved by hand. A
 * response's status and headers, or its raw header block, go in; a delay comes out and is kept in
 * a table under a key built from scope and URL. The tests then ask for the time left or wait it
 * out. Each table test makes its own clock, table and key, so no back-off carries over from one
 * test to the next.
 */
#include "norvalis/network/server_backoff.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_date.hpp"

namespace sb = norvalis::network::server_backoff;
namespace net = norvalis::network;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

// 2024-05-01 12:00:00 UTC.
constexpr std::int64_t kNowSeconds = 1'714'564'800;

// A manual clock that also remembers every sleep.
class SleepLog final : public norvalis::support::Clock {
public:
    std::int64_t wall_ms() const override { return clock.wall_ms(); }
    nanoseconds monotonic() const override { return clock.monotonic(); }
    // Notes the request before passing it on, so the log holds the durations asked for, in call
    // order. Passing it on matters too: a wait loop that reads this clock needs the time to move,
    // or it would find the same delay left after each sleep.
    void sleep_for(nanoseconds duration) const override {
        sleeps.push_back(duration);
        clock.sleep_for(duration);
    }
    norvalis::support::ManualClock clock{kNowSeconds * 1000};
    mutable std::vector<nanoseconds> sleeps;
};

const std::string kScope = "v1:" + std::string(64, 'a');
const std::string kUrl = "https://h/backend-api/record/stream/v2/sessions";

}  // namespace

TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
    constexpr std::int64_t k1994 = 784'111'777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    // The first three forms share one instant, so a difference points at the form and not at the
    // arithmetic. The refused ones each break one detail: a 29 February in a common year, hour 24,
    // a zone or weekday in the wrong case, a one-digit day without its padding, a trailing space,
    // a four-digit year in the dashed form.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", k1994},
        {"Sunday, 06-Nov-94 08:49:37 GMT", k1994},
        {"Sun Nov  6 08:49:37 1994", k1994},
        {"Sun Nov 06 08:49:37 1994", k1994},
        {"Thu, 29 Feb 2024 00:00:00 GMT", 1'709'164'800},
        {"Wednesday, 01-May-24 12:00:00 GMT", kNowSeconds},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 gmt", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"120", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The current time settles two-digit years. Seen from 2024, "94" must give 1994, since
        // 2094 would lie 70 years ahead, while "24" gives 2024.
        EXPECT_EQ(net::parse_http_date(c.text, kNowSeconds), c.expected);
    }
}

TEST(ServerBackoff, DerivesDelaysFromAnswers) {
    // The server's clock is 30 s behind the local one.
    const std::string server_date = "Wed, 01 May 2024 11:59:30 GMT";
    struct Case {
        const char* name;
        std::uint16_t status;
        std::vector<net::HttpHeader> headers;
        std::optional<nanoseconds> expected;
    };
    // The date cases show which clock counts: 12:00:30 less the server's own 11:59:30 is 60 s, but
    // without a usable Date header it is measured from the local 12:00:00 and gives 30 s. Range,
    // not length, decides for numbers: both long ones have twenty digits, and the one that fits 64
    // bits is clamped to the largest nanosecond count. A date already past gives 0 s, which
    // differs from no delay at all.
    const Case cases[] = {
        {"503 with seconds", 503, {{"Retry-After", "120"}}, 120s},
        {"429 with padded seconds", 429, {{"retry-after", " 7\t"}}, 7s},
        {"500 and 599 set it", 599, {{"Retry-After", "1"}}, 1s},
        {"404 sets nothing", 404, {{"Retry-After", "120"}}, std::nullopt},
        {"600 sets nothing", 600, {{"Retry-After", "120"}}, std::nullopt},
        {"429 without the header", 429, {}, std::nullopt},
        {"empty after trimming", 503, {{"Retry-After", "  "}}, std::nullopt},
        {"first header counts", 503, {{"Retry-After", "x"}, {"Retry-After", "5"}}, std::nullopt},
        {"twenty digits", 503, {{"Retry-After", "99999999999999999999"}}, std::nullopt},
        {"largest u64 saturates", 503, {{"Retry-After", "18446744073709551615"}}, nanoseconds::max()},
        {"plus sign", 503, {{"Retry-After", "+5"}}, std::nullopt},
        {"minus sign", 503, {{"Retry-After", "-5"}}, std::nullopt},
        {"not UTF-8", 503, {{"Retry-After", "\xff"}}, std::nullopt},
        {"date 60 s after the server's Date, local clock 30 s ahead",
         503,
         {{"Date", server_date}, {"Retry-After", "Wed, 01 May 2024 12:00:30 GMT"}},
         60s},
        {"date without Date header: local clock only", 503, {{"Retry-After", "Wed, 01 May 2024 12:00:30 GMT"}}, 30s},
        {"unparsable Date header counts as absent",
         503,
         {{"Date", "yesterday"}, {"Retry-After", "Wed, 01 May 2024 12:00:30 GMT"}},
         30s},
        {"date in the past", 503, {{"Retry-After", "Wed, 01 May 2024 11:00:00 GMT"}}, 0s},
        {"asctime date", 503, {{"Retry-After", "Wed May  1 12:01:00 2024"}}, 60s},
        {"not a date", 503, {{"Retry-After", "soon"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the local time in milliseconds, while parse_http_date above takes seconds.
        EXPECT_EQ(sb::derive_delay(c.status, c.headers, kNowSeconds * 1000), c.expected);
    }
}

TEST(ServerBackoff, RecordsOnlyLongerBackoffsAndForgetsPassedOnes) {
    SleepLog clock;
    sb::ServerBackoff table(clock);
    const auto key = sb::endpoint_key(kScope, kUrl, table);
    const std::vector<net::HttpHeader> h100{{"Retry-After", "100"}};
    const std::vector<net::HttpHeader> h10{{"Retry-After", "10"}};
    const std::vector<net::HttpHeader> h300{{"Retry-After", "300"}};

    EXPECT_EQ(sb::remaining(key), std::nullopt);
    // The whole trace: 100 s recorded, 99 s left after a second, 10 s loses to those 99 s, 300 s
    // replaces them. After exactly 300 s more the entry counts as passed and gives none, not 0 s.
    EXPECT_EQ(sb::record_from_response(key, 503, h100), 100s);
    clock.clock.advance(1s);
    EXPECT_EQ(sb::remaining(key), 99s);
    // A shorter request is given back but keeps the longer back-off.
    EXPECT_EQ(sb::record_from_response(key, 503, h10), 10s);
    EXPECT_EQ(sb::remaining(key), 99s);
    EXPECT_EQ(sb::record_from_response(key, 503, h300), 300s);
    EXPECT_EQ(sb::remaining(key), 300s);
    clock.clock.advance(300s);
    EXPECT_EQ(sb::remaining(key), std::nullopt);
    // A zero delay records nothing.
    EXPECT_EQ(sb::record_from_response(key, 503, std::vector<net::HttpHeader>{{"Retry-After", "0"}}), 0s);
    EXPECT_EQ(sb::remaining(key), std::nullopt);
}

TEST(ServerBackoff, KeysShareAcrossQueriesButNotAcrossScopes) {
    SleepLog clock;
    sb::ServerBackoff table(clock);
    const std::vector<net::HttpHeader> headers{{"Retry-After", "60"}};
    // Recorded under a URL with query and fragment, then looked up without them and with another
    // query: both are cut before the key is made, while the path and the scope still count.
    sb::record_from_response(sb::endpoint_key(kScope, kUrl + "?a=1#x", table), 429, headers);
    EXPECT_EQ(sb::remaining(sb::endpoint_key(kScope, kUrl, table)), 60s);
    EXPECT_EQ(sb::remaining(sb::endpoint_key(kScope, kUrl + "?b=2", table)), 60s);
    EXPECT_EQ(sb::remaining(sb::endpoint_key("v1:" + std::string(64, 'b'), kUrl, table)), std::nullopt);
    EXPECT_EQ(sb::remaining(sb::endpoint_key(kScope, kUrl + "/other", table)), std::nullopt);
    // The scope's length is hashed in: moving bytes between scope and URL gives another key.
    EXPECT_NE(sb::backoff_key("ab", "c"), sb::backoff_key("a", "bc"));
}

TEST(ServerBackoff, WaitsInChunksOfADayAtMost) {
    SleepLog clock;
    sb::ServerBackoff table(clock);
    const auto key = sb::endpoint_key(kScope, kUrl, table);
    sb::record_from_response(key, 503, std::vector<net::HttpHeader>{{"Retry-After", "200000"}});
    sb::wait_until_clear(key);
    // 200,000 s is two full days of 86,400 s and a rest of 27,200 s.
    EXPECT_EQ(clock.sleeps, (std::vector<nanoseconds>{86'400s, 86'400s, 27'200s}));
    EXPECT_EQ(sb::remaining(key), std::nullopt);

    // The largest delay neither overflows the deadline nor the sleep.
    clock.sleeps.clear();
    sb::record_from_response(key, 503, std::vector<net::HttpHeader>{{"Retry-After", "18446744073709551615"}});
    clock.clock.advance(1s);
    // The largest value less just the one second that passed, although the wait above has already
    // moved the clock by 200,000 s.
    EXPECT_EQ(sb::remaining(key), nanoseconds::max() - nanoseconds(1s));
}

TEST(ServerBackoff, ReadsRawHeaderBlocks) {
    SleepLog clock;
    sb::ServerBackoff table(clock);
    struct Case {
        const char* name;
        std::uint16_t status;
        std::string text;
        std::optional<nanoseconds> expected;
    };
    // A status line has no colon and is skipped like garbage, and the last line needs no line end.
    // Bytes that are not UTF-8 in one header make the whole block give nothing, even with a good
    // Retry-After beside them.
    const Case cases[] = {
        {"capital name", 429, "HTTP/1.1 429 Too Many Requests\r\nRETRY-AFTER: 5\r\n\r\n", 5s},
        {"line without colon skipped", 503, "garbage\r\nContent-Type: text/plain\r\nretry-after:9", 9s},
        {"date lines kept", 503,
         "Date: Wed, 01 May 2024 11:59:30 GMT\r\nRetry-After: Wed, 01 May 2024 12:00:30 GMT\r\n", 60s},
        {"not UTF-8", 429, "Retry-After: 5\r\nX: \xc3\x28\r\n", std::nullopt},
        {"status without back-off", 400, "Retry-After: 5\r\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name becomes the last path segment, so each case starts with an endpoint that
        // has no back-off yet.
        const auto key = sb::endpoint_key(kScope, std::string(kUrl) + "/" + c.name, table);
        EXPECT_EQ(sb::record_from_header_block(key, c.status, c.text), c.expected);
    }
}
