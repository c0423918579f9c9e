/*
 * Checks how JSON replies from a calendar connector are read: starting a thread, spotting errors
 * and authorization failures, unpacking responses and event rows, and classifying single events.
 * The readers take parsed JSON and answer with an empty value or a verdict when its shape is
 * wrong. Size limits are tested on both sides of the boundary, because a payload over its limit is
 * refused whole rather than shortened.
 */
#include "norvalis/app/calendar_contract/connector_calendar_payload_parser.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace norvalis::app::calendar_contract {
namespace {

namespace p = connector_calendar_payload_parser;
using Verdict = p::AuthorizationInspection;

support::JSON connectorJSON(const char* text) { return support::JSON::parse(text); }

TEST(ConnectorPayload, ThreadStartParametersAreFixed) {
    // The comparison is on encoded text, so key order matters as well as the values, and unset
    // parameters must appear as explicit nulls.
    EXPECT_EQ(support::encodeToText(p::threadStartParameters()),
              R"({"model":null,"modelProvider":null,"cwd":null,"approvalPolicy":"never","sandbox":"read-only",)"
              R"("config":{},"personality":null,"ephemeral":true,"experimentalRawEvents":false,"dynamicTools":null,)"
              R"("persistExtendedHistory":false})");
}

TEST(ConnectorPayload, ThreadIDAndErrorFlags) {
    // The identifier is trimmed, so "  t-1 " gives "t-1". A blank or non-string identifier gives
    // none, as does a thread or a reply that is not an object.
    const struct {
        const char* result;
        std::optional<std::string> id;
    } threads[] = {
        {R"({"thread":{"id":"  t-1 "}})", "t-1"},  {R"({"thread":{"id":"\n\t "}})", std::nullopt},
        {R"({"thread":{"id":""}})", std::nullopt}, {R"({"thread":{"id":7}})", std::nullopt},
        {R"({"thread":"t-1"})", std::nullopt},     {R"([{"thread":{"id":"t"}}])", std::nullopt},
    };
    for (const auto& c : threads) EXPECT_EQ(p::threadID(connectorJSON(c.result)), c.id) << c.result;

    // The two flags differ on purpose in these rows: isError needs the boolean true, while
    // isErrorPayload also accepts any error value other than null, even false, 0 or an empty
    // string.
    const struct {
        const char* value;
        bool isError;
        bool isErrorPayload;
    } errors[] = {
        {R"({"isError":true})", true, true},
        {R"({"isError":"true"})", false, false},
        {R"({"isError":false,"error":false})", false, true},
        {R"({"error":""})", false, true},
        {R"({"error":0})", false, true},
        {R"({"error":null})", false, false},
        {R"({})", false, false},
        {R"([true])", false, false},
    };
    for (const auto& c : errors) {
        EXPECT_EQ(p::isError(connectorJSON(c.value)), c.isError) << c.value;
        EXPECT_EQ(p::isErrorPayload(connectorJSON(c.value)), c.isErrorPayload) << c.value;
    }
}

TEST(ConnectorPayload, SearchWindowIsThreeHoursBackAndFortyAhead) {
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(1740830400000));  // 2025-03-01T12:00Z
    const std::pair<std::string, std::string> expected{"2025-03-01T09:00:00.000Z", "2025-03-03T04:00:00.000Z"};
    EXPECT_EQ(p::searchWindow(now), expected);
    // Adding 1500 microseconds gives 1.5 ms, which is written as .001: the fraction is cut off,
    // not rounded up.
    EXPECT_EQ(p::searchWindow(now + std::chrono::microseconds(1500)).first, "2025-03-01T09:00:00.001Z");
}

TEST(ConnectorPayload, StructuredContentAndResponses) {
    // Repeats one element to build a reply with exactly the wanted number of responses.
    auto resultWith = [](std::size_t count, const char* element) {
        std::string text = R"({"structuredContent":{"responses":[)";
        for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + std::string(element);
        return support::JSON::parse(text + "]}}");
    };
    EXPECT_EQ(p::responses(resultWith(10, "{}"))->size(), 10u);
    EXPECT_EQ(p::responses(resultWith(11, "{}")), std::nullopt);
    // Two responses are within the limit, so this reply is refused because its elements are
    // numbers and not objects.
    EXPECT_EQ(p::responses(resultWith(2, "1")), std::nullopt);
    EXPECT_EQ(p::responses(connectorJSON(R"({"structuredContent":{"responses":{}}})")), std::nullopt);
    EXPECT_EQ(p::structuredContent(connectorJSON(R"({"structuredContent":{"a":1}})")), connectorJSON(R"({"a":1})"));
    // Structured content must be an object; an array in its place counts as absent.
    EXPECT_EQ(p::structuredContent(connectorJSON(R"({"structuredContent":[1]})")), std::nullopt);
}

TEST(ConnectorPayload, SearchRowsTakeOnePageOfAtMost100) {
    auto events = [](std::size_t count) {
        std::string text = R"({"events":[)";
        for (std::size_t i = 0; i < count; ++i) text += i ? ",{}" : "{}";
        return support::JSON::parse(text + "]}");
    };
    EXPECT_EQ(p::searchRows(events(100))->events.size(), 100u);
    EXPECT_EQ(p::searchRows(events(101)), std::nullopt);

    // A next_page_token that is null, empty or blank means there is no further page. Anything
    // else, even 0 or false, refuses the rows, so a partial result is not mistaken for a complete
    // one. A row that is not an object is skipped and counted: {"id":"a"}, {"id":"b"} and "x" give
    // two events and one skipped.
    const struct {
        const char* payload;
        std::optional<std::size_t> rows;
        std::size_t skipped;
    } cases[] = {
        {R"({"events":[{"id":"a"},{"id":"b"},"x"],"next_page_token":"  "})", 2, 1},
        {R"({"events":[{"id":"a"}],"next_page_token":null})", 1, 0},
        {R"({"events":[{"id":"a"}],"next_page_token":""})", 1, 0},
        {R"({"events":[{"id":"a"}],"next_page_token":"abc"})", std::nullopt, 0},
        {R"({"events":[{"id":"a"}],"next_page_token":0})", std::nullopt, 0},
        {R"({"events":[{"id":"a"}],"next_page_token":false})", std::nullopt, 0},
        {R"({"events":{}})", std::nullopt, 0},
        {R"({})", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto rows = p::searchRows(connectorJSON(c.payload));
        // Presence has to agree before the next lines read through either optional; rows that are
        // rightly absent end the case there.
        ASSERT_EQ(rows.has_value(), c.rows.has_value()) << c.payload;
        if (!rows) continue;
        EXPECT_EQ(rows->events.size(), *c.rows) << c.payload;
        EXPECT_EQ(rows->skippedRowCount, c.skipped) << c.payload;
    }
}

// Returns the given number of arrays inside each other, the innermost one empty. One level is a
// plain empty array, which is why the loop starts at 1.
support::JSON nestedArrays(int levels) {
    support::JSON value = support::JSON::array();
    for (int i = 1; i < levels; ++i) value = support::JSON::array({value});
    return value;
}

TEST(ConnectorPayload, InspectAuthorization) {
    // Two arrays around 32 levels make 34 in all. Counting the outermost as depth 0, the innermost
    // sits at depth 33, one past the deepest that is accepted.
    support::JSON tooDeep = support::JSON::array({support::JSON::array({nestedArrays(32)})});
    // Contains an authorization phrase as well as excessive nesting. The expected verdict is
    // invalidComplexity, so a phrase does not excuse a value that breaks the limits.
    support::JSON phraseThenDeep = support::JSON::array({tooDeep, "OAuth token expired"});
    support::JSON many = support::JSON::array();
    for (int i = 0; i < 4096; ++i) many.push_back(i);  // 4097 values with the array
    support::JSON manyMinusOne = many;
    // Removing one number leaves 4095 plus the array itself, exactly the 4096 values still
    // allowed.
    manyMinusOne.erase(manyMinusOne.begin());
    // Phrases are found in string values at any accepted depth and regardless of case, but not in
    // object keys. Strings may have up to 8192 bytes, and a binary value is refused whatever its
    // size.
    const struct {
        const char* name;
        support::JSON value;
        Verdict verdict;
    } cases[] = {
        {"phrase in a nested string", connectorJSON(R"({"a":[{"msg":"Please REAUTHORIZE"}]})"),
         Verdict::authorizationFailure},
        {"each phrase", support::JSON::array({"Access Denied", "x"}), Verdict::authorizationFailure},
        {"invalid_grant", support::JSON("error: invalid_grant"), Verdict::authorizationFailure},
        {"phrase only in a key", connectorJSON(R"({"unauthorized":1})"), Verdict::noAuthorizationFailure},
        {"nothing", connectorJSON(R"({"a":[1,2.5,null,true,"fine"]})"), Verdict::noAuthorizationFailure},
        {"33 nested empty arrays", nestedArrays(33), Verdict::noAuthorizationFailure},
        {"a value at depth 33", nestedArrays(34), Verdict::invalidComplexity},
        {"too deep after a phrase", phraseThenDeep, Verdict::invalidComplexity},
        {"string of 8192 bytes", support::JSON(std::string(8192, 'a')), Verdict::noAuthorizationFailure},
        {"string of 8193 bytes", support::JSON::array({"oauth", std::string(8193, 'a')}), Verdict::invalidComplexity},
        {"4096 values", manyMinusOne, Verdict::noAuthorizationFailure},
        {"4097 values", many, Verdict::invalidComplexity},
        {"binary value", support::JSON::binary({1, 2}), Verdict::invalidComplexity},
    };
    for (const auto& c : cases) EXPECT_EQ(p::inspectAuthorization(c.value), c.verdict) << c.name;
}

TEST(ConnectorPayload, EventIDAndAllDay) {
    // The id key takes precedence whenever it is present. If its value is a number or blank there
    // is no fall back to eventId, which is read only when id is missing.
    const struct {
        const char* row;
        std::optional<std::string> id;
    } ids[] = {
        {R"({"id":" e1 "})", "e1"},
        {R"({"eventId":"e2"})", "e2"},
        {R"({"id":42,"eventId":"e3"})", std::nullopt},
        {R"({"id":" ","eventId":"e3"})", std::nullopt},
        {R"({"eventId":null})", std::nullopt},
    };
    for (const auto& c : ids) EXPECT_EQ(p::eventID(connectorJSON(c.row)), c.id) << c.row;

    // A flag that is true, or the text "TRUE", settles the matter, but the number 1 does not, and
    // false still leaves the times to decide. Without a flag, a missing or date-only start means
    // all day. Otherwise both times must be full timestamps running from 00:00:00 to 00:00:00 or
    // 23:59:59. The clock is read as written, so midnight at +01:00 counts although it is 23:00 in
    // UTC.
    const struct {
        const char* row;
        bool allDay;
    } days[] = {
        {R"({"allDay":"TRUE","start":"2025-03-01T09:00:00Z","end":"2025-03-01T10:00:00Z"})", true},
        {R"({"is_all_day":true,"start":"2025-03-01T09:00:00Z"})", true},
        {R"({"isAllDay":1,"start":"2025-03-01T09:00:00Z","end":"2025-03-01T10:00:00Z"})", false},
        {R"({"start":"2025-03-01","end":"2025-03-02"})", true},
        {R"({})", true},
        {R"({"start":"2025-03-01T00:00:00.000+01:00","end":"2025-03-02T00:00:00.000+01:00"})", true},
        {R"({"start":"2025-03-01T00:00:00","end":"2025-03-01T23:59:59Z"})", true},
        {R"({"start":"2025-03-01T09:00:00Z","end":"2025-03-02T00:00:00Z"})", false},
        {R"({"start":"2025-03-01T00:00:00Z"})", false},
        {R"({"start":"2025-03-01T00:00:00Z","end":"2025-03-01T23:59:58Z"})", false},
        {R"({"start":"2025-03-01T00:00Z","end":"2025-03-02T00:00:00Z"})", false},
        {R"({"start":"2025-03-01T00:00:00Z","end":"2025-03-02"})", false},
        {R"({"start":" 2025-03-01T00:00:00Z ","end":"2025-03-02T00:00:00Z","allDay":false})", true},
    };
    for (const auto& c : days) EXPECT_EQ(p::isAllDay(connectorJSON(c.row)), c.allDay) << c.row;
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
