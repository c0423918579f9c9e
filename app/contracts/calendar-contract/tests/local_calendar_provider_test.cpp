#include "norvalis/app/calendar_contract/local_calendar_provider.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/account_contract/credential_token_digest.hpp"
#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"

namespace norvalis::app::calendar_contract {

using support::encodeJSON;
using support::rawValue;

namespace {

const std::string kMergeFingerprint = "v1:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

CalendarEvent mergeEvent(std::string id, std::int64_t start, std::string joinURL = {}) {
    CalendarEvent e;
    e.id = std::move(id);
    e.startTimeMs = start;
    e.joinURL = std::move(joinURL);
    return e;
}

NorvalisLocalCalendarDisplayEvent displayEvent(std::string reference, std::string calendar, std::int64_t start,
                                               std::string joinURL = {}) {
    return {reference, std::move(calendar), mergeEvent("ev-" + reference, start, std::move(joinURL))};
}

std::set<std::string> merged(const std::vector<CalendarEvent>& hosted,
                             const std::vector<NorvalisLocalCalendarDisplayEvent>& devices,
                             const std::vector<std::string>& selected = {"cal-A"},
                             const std::string& fingerprint = kMergeFingerprint) {
    return NorvalisLocalCalendarProvider::mergedDisplayEvents(hosted, devices, selected, fingerprint);
}

TEST(LocalCalendarMerge, DeviceEventsWithAHostedCounterpartAreLeftOut) {
    const std::vector hosted{mergeEvent("h1", 1'000'000, "https://zoom.us/j/77")};
    const std::vector devices{displayEvent("dev-1", "cal-A", 1'000'999, "https://ZOOM.US/j/77"),
                              displayEvent("dev-2", "cal-A", 1'001'000, "https://zoom.us/j/77"),
                              displayEvent("dev-3", "cal-B", 1'002'000)};
    EXPECT_EQ(merged(hosted, devices), std::set<std::string>{"dev-2"});

    auto upper = kMergeFingerprint;
    upper[5] = 'A';
    EXPECT_TRUE(merged(hosted, devices, {"cal-A"}, upper).empty());
    EXPECT_TRUE(merged(hosted, {}).empty());
    // A calendar selected twice is one source, not an ambiguous one.
    EXPECT_EQ(merged(hosted, devices, {"cal-A", "cal-A", "cal-B"}), (std::set<std::string>{"dev-2", "dev-3"}));
}

TEST(LocalCalendarMerge, EventRules) {
    auto with = [](auto change) {
        auto d = displayEvent("d", "cal-A", 5'000'000);
        change(d.event);
        return d;
    };
    // A hosted event identified by provider and id: "google" by default on the
    // hosted side, "apple" on the device side.
    auto hostedById = mergeEvent("shared-id", 5'000'000);
    const struct {
        const char* name;
        NorvalisLocalCalendarDisplayEvent device;
        bool shown;
    } cases[] = {
        {"plain", with([](auto&) {}), true},
        {"negative start", with([](auto& e) { e.startTimeMs = -1; }), false},
        {"start at 2^53 - 1", with([](auto& e) { e.startTimeMs = (std::int64_t{1} << 53) - 1; }), false},
        {"start just below 2^53 - 1", with([](auto& e) { e.startTimeMs = (std::int64_t{1} << 53) - 2; }), true},
        {"declined by response status", with([](auto& e) { e.responseStatus = "DeClined"; }), false},
        {"declined flag", with([](auto& e) { e.isDeclined = true; }), false},
        {"cancelled", with([](auto& e) { e.isCancelled = true; }), false},
        {"all-day", with([](auto& e) { e.isAllDay = true; }), true},
        {"occurrence key of 512 bytes", with([](auto& e) { e.occurrenceKey = std::string(512, 'k'); }), true},
        // Over 512 bytes the key is dropped rather than making the event invalid.
        {"occurrence key of 513 bytes", with([](auto& e) { e.occurrenceKey = std::string(513, 'k'); }), true},
        {"same id, device provider google", with([](auto& e) {
             e.id = "shared-id";
             e.occurrenceKey = "shared-id";
             e.provider = "google";
         }),
         false},
        {"same id, default device provider", with([](auto& e) {
             e.id = "shared-id";
             e.occurrenceKey = "shared-id";
         }),
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merged({hostedById}, {c.device}), c.shown ? std::set<std::string>{"d"} : std::set<std::string>{})
            << c.name;
    }
}

TEST(LocalCalendarMerge, BatchesOfTenDaysAndAtMost1024Events) {
    // 1025 unmatched events in one week: the first batch lists its 250
    // earliest, the 1025th opens a batch of its own.
    std::vector<NorvalisLocalCalendarDisplayEvent> devices;
    for (int i = 0; i < 1025; ++i) {
        char reference[16];
        std::snprintf(reference, sizeof reference, "d%04d", i);
        devices.push_back(displayEvent(reference, "cal-A", 1'000'000 + std::int64_t{i} * 500'000));
    }
    std::set<std::string> expected;
    for (int i = 0; i < 250; ++i) expected.insert(devices[static_cast<std::size_t>(i)].referenceID);
    expected.insert("d1024");
    // Far-away hosted events do not take part, however many there are.
    std::vector<CalendarEvent> hosted(5000, mergeEvent("far", 800'000'000'000));
    EXPECT_EQ(merged(hosted, devices), expected);

    // Ten days after a batch's first start, a new batch begins.
    EXPECT_EQ(merged({}, {displayEvent("a", "cal-A", 0), displayEvent("b", "cal-A", 1),
                          displayEvent("c", "cal-A", 864'000'000)}),
              (std::set<std::string>{"a", "b", "c"}));
}

TEST(LocalCalendarMerge, HostedEventsNearTheBatchStillPair) {
    // 5000 hosted events far from the batch, and the one that pairs at the
    // batch's edge: the pairing is what it is with the pairing event alone.
    std::vector<CalendarEvent> hosted(5000, mergeEvent("far", 900'000'000));
    hosted.push_back(mergeEvent("h", 2'000'999, "https://zoom.us/j/9"));
    const std::vector devices{displayEvent("first", "cal-A", 1'000'000),
                              displayEvent("paired", "cal-A", 2'000'000, "https://zoom.us/j/9")};
    EXPECT_EQ(merged(hosted, devices), std::set<std::string>{"first"});
    EXPECT_EQ(merged({hosted.back()}, devices), std::set<std::string>{"first"});
}

TEST(LocalCalendarMerge, HostedReferenceIdentifier) {
    // The hosted reference is the digest of body, id and start joined by
    // U+001F: a device event carrying that very reference is dropped.
    const std::string body = kMergeFingerprint.substr(3);
    const std::string reference =
        "hosted-" + account_contract::credential_token_digest::hexDigest(body + "\x1f" + "h1" + "\x1f" + "1000000");
    EXPECT_TRUE(merged({mergeEvent("h1", 1'000'000)}, {displayEvent(reference, "cal-A", 1'000'000)}).empty());
    EXPECT_EQ(merged({mergeEvent("h1", 1'000'001)}, {displayEvent(reference, "cal-A", 1'000'000)}),
              std::set<std::string>{reference});
}

TEST(LocalCalendarValues, StatusWordsAndDescriptorJSON) {
    using S = NorvalisLocalCalendarAuthorizationStatus;
    const struct {
        S status;
        const char* word;
    } words[] = {{S::notDetermined, "notDetermined"}, {S::authorized, "authorized"}, {S::denied, "denied"},
                 {S::restricted, "restricted"},       {S::writeOnly, "writeOnly"},   {S::unavailable, "unavailable"}};
    for (const auto& w : words) {
        EXPECT_EQ(rawValue(w.status), w.word);
        EXPECT_EQ(support::enumFromRawValue<S>(w.word), w.status);
    }
    EXPECT_EQ(support::enumFromRawValue<S>("Authorized"), std::nullopt);

    const NorvalisLocalCalendarDescriptor descriptor{"cal/1", "Work", true};
    EXPECT_EQ(support::encodeToText(encodeJSON(descriptor)), R"({"id":"cal/1","title":"Work","isDefault":true})");
    EXPECT_EQ(support::decodeValue<NorvalisLocalCalendarDescriptor>(
                  support::JSON::parse(R"({"isDefault":true,"title":"Work","id":"cal/1"})")),
              descriptor);
    for (const char* text : {R"({"id":"a","title":"b"})", R"({"id":"a","title":null,"isDefault":false})",
                             R"({"id":"a","title":"b","isDefault":"true"})"}) {
        EXPECT_FALSE(support::decodeValue<NorvalisLocalCalendarDescriptor>(support::JSON::parse(text))) << text;
    }
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
