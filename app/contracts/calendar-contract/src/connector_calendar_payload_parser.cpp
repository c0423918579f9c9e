/*
 * Builds the parameters for starting a thread and the time window of a calendar search, and reads
 * the JSON that tools give back. The structuredContent and responses functions open a tool result,
 * searchRows takes the event rows out of a payload, and eventID and isAllDay each read a single
 * row. No mutable state is shared, and error and authorization checks are separate calls that
 * searchRows doesn't make itself. Lists are measured against their limits before their elements
 * are copied.
 */
#include "norvalis/app/calendar_contract/connector_calendar_payload_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include "meeting_calendar_text.hpp"
#include "norvalis/support/rfc3339_millis.hpp"

namespace norvalis::app::calendar_contract::connector_calendar_payload_parser {

using support::member;

namespace {

namespace text = meeting_calendar_text;

// Three hours back and forty hours ahead, in milliseconds.
constexpr std::int64_t kWindowBeforeMillis = 10'800'000;
constexpr std::int64_t kWindowAfterMillis = 144'000'000;
constexpr std::size_t kMaximumResponses = 10;
constexpr std::size_t kMaximumSearchRows = 100;
// Going over one of these three limits ends inspectAuthorization with invalidComplexity rather
// than with a verdict on the part already read.
constexpr std::size_t kMaximumInspectedValues = 4096;
constexpr std::size_t kMaximumInspectedDepth = 32;
constexpr std::size_t kMaximumInspectedStringBytes = 8192;

// Matched in lower-cased strings. They are ASCII, so lower-casing ASCII
// letters finds exactly what a full Unicode lower-casing would.
constexpr std::array<std::string_view, 10> kAuthorizationPhrases{
    "access denied", "authentication required", "authorization required",
    "forbidden",     "invalid_grant",           "not connected",
    "oauth",         "permission denied",       "reauthorize",
    "unauthorized",
};

std::optional<std::string> trimmedNonEmptyString(const support::JSON* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view t = text::trimmed(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// Accepts ASCII digits only, so a sign, a space or an empty piece fails before std::stol in
// timeOfDay could throw on it.
bool isDecimalInteger(std::string_view piece) {
    return !piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; });
}

// The first `count` user-perceived characters of a UTF-8 text.
std::string firstCharacters(std::string_view utf8, int count) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Without an iterator the result is empty, which timeOfDay then turns down because it splits
    // into one piece instead of three.
    if (U_FAILURE(status)) return {};
    characters->setText(text);
    int32_t end = characters->first();
    for (int i = 0; i < count; ++i) {
        const int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

struct TimeOfDay {
    long hour, minute, second;
};

// Reads the clock time as written and ignores any offset or fraction after the seconds:
// "2030-05-01T23:59:59.999Z" is cut to "23:59:59", giving 23, 59 and 59. A time without seconds,
// such as "09:30Z", splits into two pieces and gives none.
std::optional<TimeOfDay> timeOfDay(std::string_view dateTime) {
    const std::size_t t = dateTime.find('T');
    if (t == std::string_view::npos) return std::nullopt;
    const std::string head = firstCharacters(dateTime.substr(t + 1), 8);
    const auto pieces = text::splitKeepingEmpty(head, ':');
    if (pieces.size() != 3 || !std::ranges::all_of(pieces, isDecimalInteger)) return std::nullopt;
    auto value = [](std::string_view piece) { return std::stol(std::string(piece)); };
    return TimeOfDay{value(pieces[0]), value(pieces[1]), value(pieces[2])};
}

// A JSON boolean or the string "true" in any ASCII letter case counts; the number 1 and the padded
// string " true" don't.
bool isTrue(const support::JSON* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    return value->is_string() && text::asciiLowercased(value->get_ref<const std::string&>()) == "true";
}

}  // namespace

support::OrderedJSON threadStartParameters() {
    support::OrderedJSON params = support::OrderedJSON::object();
    params["model"] = nullptr;
    params["modelProvider"] = nullptr;
    params["cwd"] = nullptr;
    params["approvalPolicy"] = "never";
    params["sandbox"] = "read-only";
    params["config"] = support::OrderedJSON::object();
    params["personality"] = nullptr;
    params["ephemeral"] = true;
    params["experimentalRawEvents"] = false;
    params["dynamicTools"] = nullptr;
    params["persistExtendedHistory"] = false;
    return params;
}

std::optional<std::string> threadID(const support::JSON& result) {
    const support::JSON* thread = member(result, "thread");
    if (!thread || !thread->is_object()) return std::nullopt;
    return trimmedNonEmptyString(member(*thread, "id"));
}

std::pair<std::string, std::string> searchWindow(std::chrono::system_clock::time_point now) {
    // floor rounds toward the past even for times before 1970. For a now of 12:00 the window runs
    // from 09:00 the same day to 04:00 two days later.
    const std::int64_t millis = std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return {norvalis::support::format_rfc3339_millis(millis - kWindowBeforeMillis),
            norvalis::support::format_rfc3339_millis(millis + kWindowAfterMillis)};
}

std::optional<support::JSON> structuredContent(const support::JSON& toolResult) {
    const support::JSON* content = member(toolResult, "structuredContent");
    if (!content || !content->is_object()) return std::nullopt;
    return *content;
}

// All or nothing: eleven entries, or one entry that isn't an object, refuse the whole list. An
// empty array gives an empty vector, which callers must tell apart from no value.
std::optional<std::vector<support::JSON>> responses(const support::JSON& toolResult) {
    const support::JSON* content = member(toolResult, "structuredContent");
    if (!content || !content->is_object()) return std::nullopt;
    const support::JSON* list = member(*content, "responses");
    if (!list || !list->is_array() || list->size() > kMaximumResponses) return std::nullopt;
    if (!std::ranges::all_of(*list, [](const support::JSON& e) { return e.is_object(); })) return std::nullopt;
    return std::vector<support::JSON>(list->begin(), list->end());
}

bool isError(const support::JSON& toolResult) {
    const support::JSON* flag = member(toolResult, "isError");
    return flag && flag->is_boolean() && flag->get<bool>();
}

// Wider than isError: besides a true isError flag, an error member that isn't null marks the
// payload as failed, even if it is an empty string or false.
bool isErrorPayload(const support::JSON& payload) {
    const support::JSON* flag = member(payload, "isError");
    if (flag && flag->is_boolean() && flag->get<bool>()) return true;
    const support::JSON* error = member(payload, "error");
    return error && !error->is_null();
}

std::optional<SearchRows> searchRows(const support::JSON& payload) {
    const support::JSON* events = member(payload, "events");
    if (!events || !events->is_array() || events->size() > kMaximumSearchRows) return std::nullopt;
    if (const support::JSON* token = member(payload, "next_page_token"); token && !token->is_null()) {
        // Only a single page is accepted: a result cut into pages is refused
        // rather than read in part.
        if (!token->is_string() || !text::trimmed(token->get_ref<const std::string&>()).empty()) return std::nullopt;
    }
    SearchRows rows;
    for (const support::JSON& element : *events) {
        if (element.is_object()) {
            rows.events.push_back(element);
        } else {
            // Unlike in responses, a stray element costs only itself; the count lets the caller
            // notice that rows were left out.
            ++rows.skippedRowCount;
        }
    }
    return rows;
}

// Walks the JSON tree with its own stack instead of recursion, so deep nesting can't exhaust the
// call stack. Phrases are searched for in string values, not in object keys. A phrase found early
// doesn't end the walk, so invalidComplexity wins if a limit is passed later.
AuthorizationInspection inspectAuthorization(const support::JSON& value) {
    struct Entry {
        const support::JSON* value;
        std::size_t depth;
    };
    std::vector<Entry> stack{{&value, 0}};
    std::size_t visited = 0;
    bool failureNoted = false;
    while (!stack.empty()) {
        const Entry entry = stack.back();
        stack.pop_back();
        ++visited;
        // The root has depth 0, so values at depth 32 are still read and one at depth 33 ends the
        // walk.
        if (visited > kMaximumInspectedValues || entry.depth > kMaximumInspectedDepth)
            return AuthorizationInspection::invalidComplexity;
        const support::JSON& v = *entry.value;
        switch (v.type()) {
            case support::JSON::value_t::string: {
                const std::string& s = v.get_ref<const std::string&>();
                if (s.size() > kMaximumInspectedStringBytes) return AuthorizationInspection::invalidComplexity;
                const std::string lowered = text::asciiLowercased(s);
                for (std::string_view phrase : kAuthorizationPhrases) {
                    if (lowered.find(phrase) != std::string::npos) failureNoted = true;
                }
                break;
            }
            case support::JSON::value_t::array:
            case support::JSON::value_t::object:
                // Checked before the children are pushed, so the stack stays bounded: a root array
                // of 4095 elements gives 1 + 0 + 4095 = 4096 and passes, while one more element is
                // refused.
                if (visited + stack.size() + v.size() > kMaximumInspectedValues)
                    return AuthorizationInspection::invalidComplexity;
                for (const support::JSON& child : v) stack.push_back({&child, entry.depth + 1});
                break;
            case support::JSON::value_t::null:
            case support::JSON::value_t::boolean:
            case support::JSON::value_t::number_integer:
            case support::JSON::value_t::number_unsigned:
            case support::JSON::value_t::number_float: break;
            default: return AuthorizationInspection::invalidComplexity;
        }
    }
    return failureNoted ? AuthorizationInspection::authorizationFailure
                        : AuthorizationInspection::noAuthorizationFailure;
}

std::optional<std::string> eventID(const support::JSON& row) {
    if (!row.is_object()) return std::nullopt;
    const support::JSON* id = member(row, "id");
    // eventId is consulted only when member finds no id; an id that is blank or not a string gives
    // none without that fallback.
    return trimmedNonEmptyString(id ? id : member(row, "eventId"));
}

// A true flag settles it at once, but a false one doesn't: the start and end texts are looked at
// next.
bool isAllDay(const support::JSON& row) {
    for (std::string_view key : {"isAllDay", "is_all_day", "allDay", "all_day"}) {
        if (isTrue(member(row, key))) return true;
    }
    std::vector<std::string> texts;
    for (std::string_view key : {"start", "end"}) {
        if (auto t = trimmedNonEmptyString(member(row, key))) texts.push_back(std::move(*t));
    }
    // A date alone, such as "2030-05-01", has no T. With neither text usable, none_of is true as
    // well, so such a row also counts as all-day.
    if (std::ranges::none_of(texts, [](const std::string& t) { return t.find('T') != std::string::npos; })) return true;
    if (texts.size() != 2) return false;
    const auto start = timeOfDay(texts[0]);
    const auto end = timeOfDay(texts[1]);
    if (!start || !end) return false;
    // From 00:00:00 to 00:00:00 or to 23:59:59 is all-day; from 00:00:00 to 12:00:00 isn't.
    const bool startsAtMidnight = start->hour == 0 && start->minute == 0 && start->second == 0;
    const bool endsAtMidnight = end->hour == 0 && end->minute == 0 && end->second == 0;
    const bool endsAtLastSecond = end->hour == 23 && end->minute == 59 && end->second == 59;
    return startsAtMidnight && (endsAtMidnight || endsAtLastSecond);
}

}  // namespace norvalis::app::calendar_contract::connector_calendar_payload_parser
