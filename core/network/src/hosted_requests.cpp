/*
 * Fetches a calendar with its settings, and a page of notes, from the hosted service, and turns
 * the untrusted JSON into checked results. Both public fetches block: they build a client, run a
 * coroutine under an overall time limit and map failures to HostedRequestError. They share
 * hosted_url for the address and get_json for one authorized GET, which also keeps the back-off
 * state per account and endpoint. The calendar path reads the settings first and then follows
 * cursors page by page, merging events; the notes path makes one request and normalizes its
 * answer. A bad item is usually dropped alone, while a malformed envelope fails the whole answer.
 */
#include "hosted_requests.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "norvalis/network/hosted_home.hpp"
#include "norvalis/network/record_stream_sessions.hpp"
#include "norvalis/network/server_backoff.hpp"
#include "norvalis/support/json.hpp"
#include "norvalis/support/secret.hpp"
#include "norvalis/support/unicode_text.hpp"
#include "record_stream_http.hpp"
#include "runtime.hpp"

namespace norvalis::network::hosted_calendar {

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx, which gives the number
// of code points in valid UTF-8: a two-byte letter such as C3 A9 counts as 1. It does not validate
// the text.
std::size_t scalar_count(std::string_view text) noexcept {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

namespace asio = network::asio;
using Error = HostedRequestError;
using nlohmann::json;
using support::WebUrl;

namespace {

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kWindowAfterMs = 435'600'000;  // 121 hours
constexpr std::size_t kMaxPages = 8;
// Used twice: as the most events one page may hold and as the most events kept over all pages. The
// query's limit of "200" is written out separately, so the two have to change together.
constexpr std::size_t kMaxEvents = 200;
constexpr std::size_t kMaxCursorBytes = 8192;
constexpr std::string_view kUntitled = "Untitled meeting";

// A sum can overflow only when both operands have the same sign, so the sign of b alone tells
// which end of the range to return.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::size_t characters(std::string_view text) noexcept { return scalar_count(text); }

// Null stands for both a missing member and one that is not a string. The pointer leads into
// `object`, so it is valid only while that value lives unchanged.
const std::string* text_member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The "127." prefix counts only when the host is an IP address; otherwise a DNS name that merely
// begins with those characters would pass as loopback and be allowed plain http by hosted_url.
bool is_loopback(const WebUrl& url) {
    const std::string host = url.hostname();
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    return url.host_is_ip() && host.starts_with("127.");
}

// Ends when the limit has passed or when the wait is cancelled because the request finished first.
// The error code is redirected and ignored, so that cancellation does not surface as an exception.
asio::awaitable<void> request_timer(std::chrono::nanoseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(limit));
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

std::optional<json> parse_body(std::string_view body) {
    auto value = support::parse_json(body, {.duplicate_keys = support::DuplicateKeys::LastWins});
    if (!value) return std::nullopt;
    return std::move(*value);
}

// A 503 means "switched off" only with this exact detail text. Any other body, including one that
// is not JSON, leaves it an ordinary server failure.
bool disabled_answer(std::string_view body) {
    const auto value = parse_body(body);
    if (!value || !value->is_object()) return false;
    const auto* detail = text_member(*value, "detail");
    return detail && *detail == "calendar_refresh_disabled";
}

// A text without control characters, of 1 to `max` bytes.
bool is_cursor_text(const json& value, std::size_t max) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text.size() <= max && !support::contains_control_character(text);
}

}  // namespace

// An empty origin in `service` selects the built-in one. Plain http is accepted for a loopback
// host only, since the requests carry a bearer token; any other scheme or an unparsable origin
// gives no URL, which callers report as Unavailable.
std::optional<WebUrl> hosted_url(const HostedService& service, std::string_view path_and_query) {
    const std::string origin = service.origin.empty() ? std::string(record_stream::hosted_origin()) : service.origin;
    auto base = WebUrl::parse(origin);
    if (!base) return std::nullopt;
    if (base->scheme() != "https" && !(base->scheme() == "http" && is_loopback(*base))) return std::nullopt;
    return base->join(path_and_query);
}

// Sends one GET and returns the parsed body of a 2xx answer. The parameters are references used
// after suspension points, so the caller must keep the client, URL and auth alive until the
// coroutine ends.
asio::awaitable<std::expected<json, Error>> get_json(const network::HttpClient& client, const WebUrl& url,
                                                     const HostedRequestAuth& auth) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The back-off is kept per account and endpoint (the URL without its query).
    const WebUrl endpoint = url.with_query({});
    // With the query removed, all pages of one listing share a key, so a back-off earned on one
    // page also holds back the next. While time remains on it, the call fails without sending
    // anything.
    const auto key = server_backoff::endpoint_key(auth.account_id, endpoint.href());
    if (server_backoff::remaining(key)) co_return std::unexpected(Error::Unavailable);

    // The bearer text is built in a WipedString so that this temporary copy of the token does not
    // linger in memory; the copy in the request headers is wiped separately after the send.
    support::WipedString bearer("Bearer ");
    bearer += auth.bearer_token;
    auto authorization = network::sensitive_header_value("Authorization", bearer);
    auto account = network::sensitive_header_value("velmora-account-id", auth.account_id);
    // A missing header here means the token or account id could not be made into a header value,
    // so it is reported as an authorization problem and nothing is sent.
    if (!authorization || !account) co_return std::unexpected(Error::Unauthorized);
    network::HttpRequest request;
    request.method = "GET";
    request.url = url.href();
    request.headers.push_back({"Accept", "application/json", false});
    request.headers.push_back(std::move(*authorization));
    request.headers.push_back(std::move(*account));

    // Races the request against the timer; whichever ends first cancels the other. Index 0 holds
    // the response or transport error, index 1 means the time ran out.
    auto outcome = co_await (client.send(request, kHostedBodyLimit) || request_timer(kHostedRequestLimit));
    // Must stay before the outcome is examined, so that the headers are wiped on the timeout and
    // error returns as well.
    record_stream::wipe_sensitive(request);
    if (outcome.index() == 1) co_return std::unexpected(Error::Unavailable);
    auto& response = std::get<0>(outcome);
    // A body over the limit is the service's answer being unusable, hence InvalidResponse; other
    // transport errors mean it could not be reached properly.
    if (!response) {
        co_return std::unexpected(response.error().kind == network::TransportErrorKind::BodyLimit
                                      ? Error::InvalidResponse
                                      : Error::Unavailable);
    }
    // Switched off: answered before the back-off hears of the 503.
    if (response->status == 503 && disabled_answer(response->body)) co_return std::unexpected(Error::Disabled);
    // Recorded before the status checks below, so that responses that end in an error are seen by
    // the back-off too.
    server_backoff::record_from_response(key, response->status, response->headers);
    if (response->status == 401) co_return std::unexpected(Error::Unauthorized);
    if (response->status < 200 || response->status > 299) co_return std::unexpected(Error::Unavailable);
    auto value = parse_body(response->body);
    if (!value) co_return std::unexpected(Error::InvalidResponse);
    co_return std::move(*value);
}

// Gives the window from 24 hours before to 121 hours after the start of the current hour, so
// requests within one hour ask for the same range. For now_ms 5,400,000 the hour is 1 and start is
// 3,600,000, giving -82,800,000 to 439,200,000.
std::pair<std::string, std::string> event_window(std::int64_t now_ms) {
    std::int64_t hour = now_ms / kHourMs;
    // Integer division rounds toward zero, so a time before the epoch needs one step down: -1
    // gives quotient 0 and remainder -1, and the hour becomes -1.
    if (now_ms % kHourMs < 0) --hour;  // floor toward minus infinity
    std::int64_t start = 0;
    // Only the lower end can overflow, because flooring moves the product below now_ms but never
    // above it; hence the minimum as the fallback.
    if (__builtin_mul_overflow(hour, kHourMs, &start)) start = std::numeric_limits<std::int64_t>::min();
    return {format_rfc3339_millis(saturating_add(start, -kDayMs)),
            format_rfc3339_millis(saturating_add(start, kWindowAfterMs))};
}

// featureEnabled must be present and boolean, or the answer is invalid. The other two flags read
// as false when missing or of another type, so a permission is never assumed.
std::expected<HostedCalendarPolicy, Error> parse_settings(const json& value) {
    if (!value.is_object()) return std::unexpected(Error::InvalidResponse);
    const auto feature = value.find("featureEnabled");
    if (feature == value.end() || !feature->is_boolean()) return std::unexpected(Error::InvalidResponse);
    const auto flag = [&](std::string_view key) {
        const auto it = value.find(key);
        return it != value.end() && it->is_boolean() && it->get<bool>();
    };
    return HostedCalendarPolicy{feature->get<bool>(), flag("recordingNotificationsEnabled"),
                                flag("meetingDetectionEnabled")};
}

// Returns nothing for an event that should be left out; the caller skips it and goes on. Identity
// and times are strict, while a bad link, attendee count or response status only loses that one
// detail.
std::optional<HostedCalendarEvent> parse_event(const json& value, std::int64_t now_ms) {
    if (!value.is_object()) return std::nullopt;
    HostedCalendarEvent event;
    const auto* id = text_member(value, "eventId");
    if (!id) return std::nullopt;
    event.source = "google_calendar";
    // A missing source counts as google_calendar, but one that is present must be a string naming
    // one of the two known calendars. The source matters later, as it is half of the key that
    // finds duplicates.
    if (const auto source = value.find("source"); source != value.end()) {
        if (!source->is_string()) return std::nullopt;
        const auto& text = source->get_ref<const std::string&>();
        if (text != "google_calendar" && text != "outlook_calendar") return std::nullopt;
        event.source = text;
    }
    if (id->empty() || characters(*id) > 512 || support::contains_control_character(*id)) return std::nullopt;
    event.event_id = *id;

    const auto* start = text_member(value, "start");
    if (!start) return std::nullopt;
    const auto start_ms = parse_rfc3339_millis(*start);
    if (!start_ms) return std::nullopt;
    event.start_at = *start;
    event.start_at_millis = *start_ms;
    // The end starts out equal to the start, so an event without a textual end has zero length. An
    // end that is given but does not parse drops the event instead.
    event.end_at = *start;
    event.end_at_millis = *start_ms;
    if (const auto* end = text_member(value, "end")) {
        const auto end_ms = parse_rfc3339_millis(*end);
        if (!end_ms) return std::nullopt;
        event.end_at = *end;
        event.end_at_millis = *end_ms;
    }
    if (event.start_at_millis > event.end_at_millis) return std::nullopt;
    // Drops events that ended more than a day ago. With now_ms at 100,000,000 the bound is
    // 13,600,000: an end exactly there is kept, one millisecond earlier is dropped.
    if (event.end_at_millis < saturating_add(now_ms, -kDayMs)) return std::nullopt;

    event.title = std::string(kUntitled);
    if (const auto* title = text_member(value, "title")) {
        // The byte check comes first and spares counting a huge text; 4096 bytes leave room for
        // 512 characters of four bytes each. A title over either limit drops the event, while a
        // missing one keeps the default.
        if (title->size() > 4096 || characters(*title) > 512) return std::nullopt;
        event.title = *title;
    }
    if (const auto* link = text_member(value, "meetingUrl"); link && link->size() <= 2048) {
        // WebUrl refuses user information, so a URL carrying a name or a password is dropped.
        const auto url = WebUrl::parse(*link);
        if (url && url->scheme() == "https" && !url->hostname().empty()) event.meeting_url = *link;
    }
    // The sign is checked before the value is read as unsigned, since -1 would otherwise turn into
    // a huge number. The bound of 10,000 also makes the narrowing to 32 bits lossless.
    if (const auto count = value.find("numAttendees");
        count != value.end() && count->is_number_integer() &&
        (count->is_number_unsigned() || count->get<std::int64_t>() >= 0) && count->get<std::uint64_t>() <= 10'000) {
        event.num_attendees = static_cast<std::uint32_t>(count->get<std::uint64_t>());
    }
    event.response_status = "unknown";
    // Any other status, or none, stays "unknown", so consumers see one of four values.
    if (const auto* status = text_member(value, "responseStatus");
        status && (*status == "accepted" || *status == "tentative" || *status == "declined")) {
        event.response_status = *status;
    }
    const auto all_day = value.find("isAllDay");
    event.is_all_day = all_day != value.end() && all_day->is_boolean() && all_day->get<bool>();
    return event;
}

namespace {

// Runs the requests one after another: settings, then up to kMaxPages pages of events. A failure
// on any page discards the events gathered so far; there is no partial result.
asio::awaitable<HostedCalendarFetch> fetch_task(const network::HttpClient& client, const HostedService& service,
                                                const HostedRequestAuth& auth, std::int64_t now_ms, bool forced) {
    const auto settings_url = hosted_url(service, kSettingsPath);
    const auto events_url = hosted_url(service, kEventsPath);
    // Both URLs are checked before the first request, so an unusable origin causes no traffic.
    if (!settings_url || !events_url) co_return HostedCalendarFailed{Error::Unavailable};

    auto settings = co_await get_json(client, *settings_url, auth);
    if (!settings) {
        // No settings were read at this point, so a default policy goes with the answer. When an
        // events page reports the same state later, the policy already read is returned.
        if (settings.error() == Error::Disabled) co_return HostedCalendarDisabled{HostedCalendarPolicy{}};
        co_return HostedCalendarFailed{settings.error()};
    }
    const auto policy = parse_settings(*settings);
    if (!policy) co_return HostedCalendarFailed{Error::InvalidResponse};

    // Computed once, so that each page asks for the same window even if the hour changes
    // meanwhile.
    const auto [time_min, time_max] = event_window(now_ms);
    HostedCalendarFetched fetched;
    fetched.policy = *policy;
    // Event keys span all pages: the first event with a given source and id wins. The cursor set
    // beside it serves to detect a listing that leads back to a page already requested.
    std::set<std::pair<std::string, std::string>> seen;
    std::set<std::string> cursors;
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < kMaxPages; ++page) {
        support::FormPairs query{{"time_min", time_min}, {"time_max", time_max}, {"limit", "200"}};
        if (cursor) {
            query.emplace_back("cursor", *cursor);
        } else if (forced) {
            // Reached on the first page only, because a later round always has a cursor. One
            // forced fetch therefore asks for one refresh.
            query.emplace_back("refresh", "true");
        }
        const WebUrl url = events_url->with_query(query);
        auto answer = co_await get_json(client, url, auth);
        if (!answer) {
            if (answer.error() == Error::Disabled) co_return HostedCalendarDisabled{*policy};
            co_return HostedCalendarFailed{answer.error()};
        }
        const json& body = *answer;
        if (!body.is_object()) co_return HostedCalendarFailed{Error::InvalidResponse};
        const auto events = body.find("events");
        const auto generated = body.find("generatedAt");
        const auto stale = body.find("stale");
        const auto truncated = body.find("truncated");
        // The order of the tests matters: each iterator is compared with end() before it is
        // dereferenced, and the type is checked before the value is read.
        if (events == body.end() || !events->is_array() || events->size() > kMaxEvents || generated == body.end() ||
            !generated->is_string() || !parse_rfc3339_millis(generated->get_ref<const std::string&>()) ||
            stale == body.end() || !stale->is_boolean() || truncated == body.end() || !truncated->is_boolean()) {
            co_return HostedCalendarFailed{Error::InvalidResponse};
        }
        const auto& generated_at = generated->get_ref<const std::string&>();
        if (page == 0) {
            fetched.generated_at = generated_at;
        } else if (generated_at != fetched.generated_at) {
            // Pages with different generation times come from different snapshots, and joining
            // them could repeat or miss events, so the fetch fails.
            co_return HostedCalendarFailed{Error::InvalidResponse};
        }
        // One stale page marks the whole result stale. The truncated flag works differently: each
        // page overwrites it, so the last page read decides unless a cap sets it.
        fetched.stale = fetched.stale || stale->get<bool>();
        // Taken before the events, so that the event cap below can still set it.
        fetched.truncated = truncated->get<bool>();
        for (const auto& element : *events) {
            auto event = parse_event(element, now_ms);
            if (!event) continue;
            // Tested before the cap, so a repeat of an event already held does not mark a full
            // list as truncated.
            if (seen.contains({event->source, event->event_id})) continue;
            if (fetched.events.size() >= kMaxEvents) {
                fetched.truncated = true;
                break;
            }
            seen.insert({event->source, event->event_id});
            fetched.events.push_back(std::move(*event));
        }
        const auto next = body.find("nextCursor");
        // A missing or null cursor is the normal end of the listing.
        if (next == body.end() || next->is_null()) break;
        if (!is_cursor_text(*next, kMaxCursorBytes)) co_return HostedCalendarFailed{Error::InvalidResponse};
        const auto& text = next->get_ref<const std::string&>();
        // Another page is requested only if both the page count and the event list have room. On
        // the eighth page, or with 200 events held, a further cursor means unread data, so the
        // result is marked truncated.
        if (page + 1 < kMaxPages && fetched.events.size() < kMaxEvents) {
            // insert reports false for a cursor seen before. Following it would go round in a
            // circle until the page limit.
            if (!cursors.insert(text).second) co_return HostedCalendarFailed{Error::InvalidResponse};
            cursor = text;
        } else {
            fetched.truncated = true;
            break;
        }
    }
    // Orders by start time, then by id. Events equal in both, which can only differ in source,
    // keep the order in which they arrived.
    std::stable_sort(fetched.events.begin(), fetched.events.end(), [](const auto& a, const auto& b) {
        if (a.start_at_millis != b.start_at_millis) return a.start_at_millis < b.start_at_millis;
        return a.event_id < b.event_id;
    });
    co_return fetched;
}

// Checks sizes in bytes before a client is built. Empty or oversized credentials are reported as
// Unauthorized without any request.
bool auth_in_range(const HostedRequestAuth& auth) {
    return !auth.bearer_token.empty() && auth.bearer_token.size() <= 65'536 && !auth.account_id.empty() &&
           auth.account_id.size() <= 256;
}

std::optional<network::HttpClient> hosted_client(const HostedService& service) {
    constexpr auto kConversation = network::TlsConversation::hosted_requests;
    auto client =
        service.environment
            ? network::build_http_client(kConversation, kHostedRequestLimit, kHostedRequestLimit, service.environment)
            : network::build_http_client(kConversation, kHostedRequestLimit, kHostedRequestLimit);
    if (!client) return std::nullopt;
    return std::move(*client);
}

}  // namespace

// Blocks the calling thread until the fetch ends or the overall limit passes. A failure of the run
// itself is reported as Unavailable, while failures of single requests arrive inside the result.
HostedCalendarFetch fetch_calendar_and_settings(const HostedRequestAuth& auth, std::int64_t now_ms, bool forced,
                                                const HostedService& service) {
    if (!auth_in_range(auth)) return HostedCalendarFailed{Error::Unauthorized};
    auto client = hosted_client(service);
    if (!client) return HostedCalendarFailed{Error::Unavailable};
    // fetch_task and get_json hold references across suspension points, so the client, service and
    // credentials are copied into a tuple that the task's lambda shares, instead of pointing at
    // this function's arguments.
    auto shared = std::make_shared<std::tuple<network::HttpClient, HostedService, HostedRequestAuth>>(
        std::move(*client), service, auth);
    // Every request has its own 15-second limit; this only bounds the whole.
    const auto whole = kHostedRequestLimit * (kMaxPages + 1) + std::chrono::seconds(5);
    // The limit covers eight event pages plus the settings request: 9 x 15 + 5 = 140 seconds.
    auto result = network::run_with_limit<HostedCalendarFetch>(
        whole,
        [shared, now_ms,
         forced]() -> asio::awaitable<std::expected<HostedCalendarFetch, record_stream::RecordStreamError>> {
            auto& [client, service, auth] = *shared;
            co_return co_await fetch_task(client, service, auth, now_ms, forced);
        });
    if (!result) return HostedCalendarFailed{Error::Unavailable};
    return std::move(*result);
}

}  // namespace norvalis::network::hosted_calendar

namespace norvalis::network::hosted_home {

namespace {

using hosted_calendar::HostedResult;
using nlohmann::json;
using Error = HostedRequestError;

constexpr std::size_t kMaxNotes = 40;
constexpr std::size_t kMaxValues = 4096;
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxString = 262'144;
constexpr std::size_t kMaxName = 1024;
constexpr std::uint64_t kMaxDurationSeconds = 9'223'372'036'854'775;
constexpr std::uint64_t kMaxShareRecipients = 9'223'372'036'854'775'807;

// Members that normalize_note does not copy through: two debug members are left out, the others
// are written again from checked values. Listing durationSeconds and recordSource matters most,
// because they are written only when valid and a rejected raw value would otherwise remain in the
// note.
constexpr std::array<std::string_view, 12> kConsumed = {"debugMetadata",
                                                        "debug_metadata",
                                                        "id",
                                                        "title",
                                                        "date",
                                                        "recordingStartTime",
                                                        "recordingEndTime",
                                                        "durationSeconds",
                                                        "status",
                                                        "isEmpty",
                                                        "numShareRecipients",
                                                        "recordSource"};

// Requires that trimming would remove nothing; the text is refused, not repaired. Empty text
// passes, so callers that need content must check the length themselves.
bool clean(std::string_view text) {
    return support::trim_unicode_white_space(text).size() == text.size() && !support::contains_control_character(text);
}

// The value of a clean text member of 1 (or 0) to `max` bytes.
const std::string* clean_text(const json& object, std::string_view key, std::size_t min, std::size_t max) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    if (text.size() < min || text.size() > max || !clean(text)) return nullptr;
    return &text;
}

// The order of `keys` is the order of preference. A value that is missing, empty, too long or not
// clean is passed over for the next key. The text is not parsed as a time.
std::optional<std::string> first_time(const json& element, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        if (const auto* text = clean_text(element, key, 1, 128)) return *text;
    }
    return std::nullopt;
}

bool is_note_id(std::string_view id) {
    return !id.empty() && id.size() <= 512 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// Folds only A to Z, so the result does not depend on the locale and letters outside ASCII must
// match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Counts the values of one passed-through member against the note's budget.
bool within_budget(const json& value, std::size_t depth, std::size_t& values) {
    // `values` is shared by all members of a note and counts containers as well as their contents:
    // {"a":[1,2]} costs 4 and reaches depth 3 when started at 1. The depth test also bounds this
    // function's recursion.
    if (depth > kMaxDepth || ++values > kMaxValues) return false;
    // JSON has no form for infinity or NaN, so such a number could not be written out again as
    // itself.
    if (value.is_number_float() && !std::isfinite(value.get<double>())) return false;
    if (value.is_string()) return value.get_ref<const std::string&>().size() <= kMaxString;
    if (value.is_array()) {
        for (const auto& item : value) {
            if (!within_budget(item, depth + 1, values)) return false;
        }
    }
    if (value.is_object()) {
        for (const auto& [name, item] : value.items()) {
            if (name.size() > kMaxName || !within_budget(item, depth + 1, values)) return false;
        }
    }
    return true;
}

// Joins the words of the title with single spaces, so "  Weekly   sync " becomes "Weekly sync". A
// title that is missing, too long or only white space gets the default; unlike a calendar event,
// the note is not dropped for it.
std::string normalized_title(const json& element) {
    const auto it = element.find("title");
    if (it != element.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() <= 4096 && hosted_calendar::scalar_count(text) <= 512) {
            std::string joined;
            for (const auto piece : support::split_at_unicode_white_space(text)) {
                if (piece.empty()) continue;
                if (!joined.empty()) joined += ' ';
                joined += piece;
            }
            if (!joined.empty()) return joined;
        }
    }
    return "Untitled meeting";
}

// A status that is an object is searched first, then the note itself, each in the order of `keys`.
// The first string found is final: if it is too long or not clean, the status is empty and no
// further key is tried.
std::string found_status(const json& element) {
    constexpr std::array<std::string_view, 3> keys = {"processingStatus", "processing_status", "status"};
    const auto search = [&](const json& object) -> const std::string* {
        for (const auto key : keys) {
            const auto it = object.find(key);
            if (it != object.end() && it->is_string()) return it->get_ptr<const std::string*>();
        }
        return nullptr;
    };
    const std::string* text = nullptr;
    if (const auto status = element.find("status"); status != element.end() && status->is_object()) {
        text = search(*status);
    }
    if (!text) text = search(element);
    if (!text || text->size() > 128 || !clean(*text)) return {};
    return *text;
}

// The alias `other` is consulted only when `key` is absent. A `key` of the wrong type, or a
// negative one, gives no value even if the alias holds a good number.
std::optional<std::uint64_t> unsigned_member(const json& element, std::string_view key, std::string_view other) {
    auto it = element.find(key);
    if (it == element.end()) it = element.find(other);
    if (it == element.end() || !it->is_number_unsigned()) {
        // A non-negative value of the signed kind is the same number.
        if (it != element.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            return static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
        return std::nullopt;
    }
    return it->get<std::uint64_t>();
}

// One note, none when it is dropped; InvalidResponse when a passed-through
// member breaks its budget.
HostedResult<std::optional<json>> normalize_note(const json& element) {
    // An empty optional drops this note alone, as for an unusable id, no start time or a draft; an
    // error fails the whole answer.
    if (!element.is_object()) return std::optional<json>{};
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string() || !is_note_id(id->get_ref<const std::string&>())) {
        return std::optional<json>{};
    }
    const auto start =
        first_time(element, {"meetingStartTime", "meeting_start_time", "calendarStartTime", "calendar_start_time",
                             "recordingStartTime", "recording_start_time", "startTime", "started_at", "date"});
    if (!start) return std::optional<json>{};
    const auto end = first_time(element, {"meetingEndTime", "meeting_end_time", "calendarEndTime", "calendar_end_time",
                                          "recordingEndTime", "recording_end_time", "endTime", "ended_at"});
    std::string status = found_status(element);
    if (ascii_equal_ignoring_case(status, "draft")) return std::optional<json>{};
    // Done after the draft test and before the note is built, so "empty" in any letter case
    // reaches the consumer as "ready". Other statuses keep their spelling.
    if (ascii_equal_ignoring_case(status, "empty")) status = "ready";

    json note = json::object();
    // One budget for the whole note, so many small members are bounded just like one large one.
    std::size_t values = 0;
    for (const auto& [name, value] : element.items()) {
        // Aliases such as duration_seconds are not in the list, so they pass through and count
        // against the budget, next to the member derived from them.
        if (std::find(kConsumed.begin(), kConsumed.end(), name) != kConsumed.end()) continue;
        if (name.size() > kMaxName || !within_budget(value, 1, values)) {
            return std::unexpected(Error::InvalidResponse);
        }
        note[name] = value;
    }
    const auto* date = clean_text(element, "date", 0, 128);
    note["date"] = date ? *date : std::string();
    if (const auto duration = unsigned_member(element, "durationSeconds", "duration_seconds");
        duration && *duration <= kMaxDurationSeconds) {
        note["durationSeconds"] = *duration;
    }
    note["id"] = *id;
    const auto empty = element.find("isEmpty");
    note["isEmpty"] = empty != element.end() && empty->is_boolean() && empty->get<bool>();
    const auto recipients = unsigned_member(element, "numShareRecipients", "num_share_recipients");
    // A missing, malformed or too large count becomes 1, not 0.
    note["numShareRecipients"] = recipients && *recipients <= kMaxShareRecipients ? *recipients : std::uint64_t{1};
    if (const auto* source = clean_text(element, "recordSource", 1, 256)) note["recordSource"] = *source;
    note["recordingEndTime"] = end.value_or(std::string());
    note["recordingStartTime"] = *start;
    note["status"] = status;
    note["title"] = normalized_title(element);
    return std::optional<json>{std::move(note)};
}

}  // namespace

// Turns the service's answer into an object with "meetings" and, if there is more, "nextCursor".
// Dropped notes leave no gap, so "meetings" can be shorter than the incoming list; more than 40
// incoming notes fail the answer before any is read.
HostedResult<json> normalize_notes(const json& answer) {
    if (!answer.is_object()) return std::unexpected(Error::InvalidResponse);
    const auto notes = answer.find("notes");
    if (notes == answer.end() || !notes->is_array() || notes->size() > kMaxNotes) {
        return std::unexpected(Error::InvalidResponse);
    }
    json meetings = json::array();
    for (const auto& element : *notes) {
        auto note = normalize_note(element);
        if (!note) return std::unexpected(note.error());
        if (*note) meetings.push_back(std::move(**note));
    }
    json out = json::object();
    out["meetings"] = std::move(meetings);
    auto cursor = answer.find("nextCursor");
    // The second spelling is used only if the first is absent; a null nextCursor already means
    // there is no further page.
    if (cursor == answer.end()) cursor = answer.find("next_cursor");
    if (cursor != answer.end() && !cursor->is_null()) {
        if (!cursor->is_string()) return std::unexpected(Error::InvalidResponse);
        const auto& text = cursor->get_ref<const std::string&>();
        if (text.size() > 8192 || !clean(text)) return std::unexpected(Error::InvalidResponse);
        // An empty cursor is accepted but left out, so its presence in the result means there is
        // something to ask for.
        if (!text.empty()) out["nextCursor"] = text;
    }
    return out;
}

// Fetches one page of notes and blocks until it is done. The request limit of 15 seconds plus 5
// bounds the whole run; the copies in `shared` keep the coroutine's references valid.
HostedResult<json> fetch_notes(const HostedRequestAuth& auth, const HostedService& service) {
    using hosted_calendar::kHostedRequestLimit;
    constexpr auto kConversation = network::TlsConversation::hosted_requests;
    auto client =
        service.environment
            ? network::build_http_client(kConversation, kHostedRequestLimit, kHostedRequestLimit, service.environment)
            : network::build_http_client(kConversation, kHostedRequestLimit, kHostedRequestLimit);
    if (!client) return std::unexpected(Error::Unavailable);
    const auto url = hosted_calendar::hosted_url(service, kNotesTarget);
    if (!url) return std::unexpected(Error::Unavailable);
    auto shared = std::make_shared<std::tuple<network::HttpClient, support::WebUrl, HostedRequestAuth>>(
        std::move(*client), *url, auth);
    auto answer = network::run_with_limit<HostedResult<json>>(
        kHostedRequestLimit + std::chrono::seconds(5),
        [shared]() -> network::asio::awaitable<std::expected<HostedResult<json>, record_stream::RecordStreamError>> {
            auto& [client, url, auth] = *shared;
            co_return co_await hosted_calendar::get_json(client, url, auth);
        });
    // Two layers of result: the outer one fails when the run itself did not finish, the inner one
    // carries get_json's own error, which is passed on unchanged.
    if (!answer) return std::unexpected(Error::Unavailable);
    if (!*answer) return std::unexpected(answer->error());
    return normalize_notes(**answer);
}

}  // namespace norvalis::network::hosted_home
