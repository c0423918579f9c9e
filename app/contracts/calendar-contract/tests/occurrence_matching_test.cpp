#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/calendar_contract/meeting_calendar_contract.hpp"

namespace norvalis::app::calendar_contract {

// Rows read as {hosted, local, start} in failure messages.
void PrintTo(const MeetingCalendarMatch& row, std::ostream* out) {
    *out << "{" << row.hostedReferenceId.value_or("-") << ", " << row.localReferenceId.value_or("-") << ", "
         << row.startTimeMillis << "}";
}

namespace {

using meeting_calendar_contract::match;
using meeting_calendar_contract::matchStrength;
using Strength = MeetingCalendarMatchStrength;

const std::string kMatchingOwner = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::int64_t kMatchingT0 = 1'000'000;

MeetingCalendarOccurrence hostedOccurrence(std::string reference, std::int64_t start = kMatchingT0) {
    MeetingCalendarOccurrence o;
    o.referenceId = std::move(reference);
    o.calendarId = "hosted-cal";
    o.sourceInstanceId = "hosted-src";
    o.provider = "google";
    o.providerEventId = "evt-" + o.referenceId;
    o.startTimeMillis = start;
    o.detailScore = 1;
    return o;
}

MeetingCalendarOccurrence deviceOccurrence(std::string reference, std::int64_t start = kMatchingT0) {
    MeetingCalendarOccurrence o = hostedOccurrence(std::move(reference), start);
    o.calendarId = "dev-cal";
    o.sourceInstanceId = "dev-src";
    o.provider = "apple";
    return o;
}

MeetingCalendarOccurrence withLink(MeetingCalendarOccurrence o, std::string link) {
    o.conferenceUrl = std::move(link);
    return o;
}

std::vector<MeetingCalendarSource> matchingSources() {
    return {{"hosted-cal", "hosted-src", kMatchingOwner, MeetingCalendarSourceKind::hosted, true, true},
            {"dev-cal", "dev-src", kMatchingOwner, MeetingCalendarSourceKind::device, true, true}};
}

MeetingCalendarPolicy matchingPolicy() { return {kMatchingOwner, 0, 864'000'000, true, 250}; }

MeetingCalendarMatch pairRow(std::string hosted, std::optional<std::string> local, std::int64_t start = kMatchingT0) {
    return {std::move(hosted), std::move(local), start};
}

MeetingCalendarMatch deviceRow(std::string local, std::int64_t start = kMatchingT0) {
    return {std::nullopt, std::move(local), start};
}

// Copies of an occurrence with one field changed.
MeetingCalendarOccurrence withProvider(MeetingCalendarOccurrence o, std::string provider) {
    o.provider = std::move(provider);
    return o;
}

MeetingCalendarOccurrence withOccurrenceId(MeetingCalendarOccurrence o, std::string id) {
    o.providerOccurrenceId = std::move(id);
    return o;
}

MeetingCalendarOccurrence withSeries(MeetingCalendarOccurrence o, std::string series) {
    o.recurringEventId = std::move(series);
    return o;
}

MeetingCalendarOccurrence withEvent(MeetingCalendarOccurrence o, std::string event, std::string sourceInstance) {
    o.providerEventId = std::move(event);
    o.sourceInstanceId = std::move(sourceInstance);
    return o;
}

TEST(OccurrenceMatching, StrengthOfOnePair) {
    const std::string link = "https://zoom.us/j/77";
    const auto h = hostedOccurrence("h");  // google, event "evt-h", source "hosted-src"
    const auto d = deviceOccurrence("d");  // apple, event "evt-d", source "dev-src"
    const auto sameEvent = withEvent(withProvider(d, "google"), "evt-h", "hosted-src");
    const struct {
        const char* name;
        MeetingCalendarOccurrence hosted;
        MeetingCalendarOccurrence device;
        Strength expected;
    } cases[] = {
        {"same link 999 ms apart", withLink(h, link),
         withLink(deviceOccurrence("d", kMatchingT0 + 999), "https://ZOOM.US:443/j/77"), Strength::conference},
        {"same link 1000 ms apart", withLink(h, link), withLink(deviceOccurrence("d", kMatchingT0 + 1000), link),
         Strength::none},
        {"same event and source 1000 ms apart", hostedOccurrence("h", kMatchingT0 + 1000), sameEvent,
         Strength::identifier},
        {"same event 1001 ms apart", hostedOccurrence("h", kMatchingT0 + 1001), sameEvent, Strength::none},
        {"different links", withLink(h, link), withLink(d, "https://zoom.us/j/78"), Strength::none},
        {"links of no supported service", withLink(h, "https://example.com/j/77"),
         withLink(d, "https://example.com/j/77"), Strength::none},
        {"device occurrence id is the hosted event id, provider in another case", h,
         withOccurrenceId(withProvider(d, "GOOGLE"), " evt-h "), Strength::identifier},
        {"equal occurrence ids, other providers: the link decides", withLink(withOccurrenceId(h, "occ"), link),
         withLink(withOccurrenceId(d, "occ"), link), Strength::conference},
        {"meaningful occurrence ids differ despite equal links", withLink(withOccurrenceId(h, "occ-1"), link),
         withLink(withOccurrenceId(withProvider(d, "google"), "occ-2"), link), Strength::none},
        {"recurring series differ", withLink(withSeries(h, "s1"), link), withLink(withSeries(d, "s2"), link),
         Strength::none},
        {"blank series are not meaningful", withLink(withSeries(h, " "), link), withLink(withSeries(d, "s2"), link),
         Strength::conference},
        {"invalid provider", withLink(h, link), withLink(withProvider(d, "app le"), link), Strength::none},
        {"same event id from another source: the link decides", withLink(h, link),
         withLink(withEvent(withProvider(d, "google"), "evt-h", "dev-src"), link), Strength::conference},
        {"mobile-display matches by event id across sources", withProvider(h, "mobile-display"),
         withEvent(withProvider(d, "mobile-display"), "evt-h", "dev-src"), Strength::identifier},
        {"start difference that overflows", hostedOccurrence("h", INT64_MAX), deviceOccurrence("d", -1),
         Strength::none},
    };
    for (const auto& c : cases) EXPECT_EQ(matchStrength(c.hosted, c.device), c.expected) << c.name;
}

TEST(OccurrenceMatching, CallsOutsideTheBoundsAnswerNothing) {
    const std::vector hosted{hostedOccurrence("h")};
    const std::vector device{deviceOccurrence("d")};
    ASSERT_FALSE(match(hosted, device, matchingSources(), matchingPolicy()).empty());

    auto upper = kMatchingOwner;
    upper[10] = 'A';
    const struct {
        const char* name;
        MeetingCalendarPolicy policy;
    } cases[] = {
        {"maxEvents 0", {kMatchingOwner, 0, 864'000'000, true, 0}},
        {"maxEvents 251", {kMatchingOwner, 0, 864'000'000, true, 251}},
        {"window of ten days and 1 ms", {kMatchingOwner, 0, 864'000'001, true, 250}},
        {"empty window", {kMatchingOwner, 5, 5, true, 250}},
        {"negative start", {kMatchingOwner, -1, 100, true, 250}},
        {"end beyond 2^53 - 1", {kMatchingOwner, (std::int64_t{1} << 53) - 100, std::int64_t{1} << 53, true, 250}},
        {"upper-case fingerprint", {upper, 0, 864'000'000, true, 250}},
        {"short fingerprint", {kMatchingOwner.substr(1), 0, 864'000'000, true, 250}},
    };
    for (const auto& c : cases) EXPECT_TRUE(match(hosted, device, matchingSources(), c.policy).empty()) << c.name;

    // At the limits, with every pair within the tolerance, the call answers.
    std::vector<MeetingCalendarOccurrence> fullHosted;
    std::vector<MeetingCalendarOccurrence> fullDevice;
    for (int i = 0; i < 4096; ++i)
        fullHosted.push_back(withLink(hostedOccurrence("h" + std::to_string(i)), "https://zoom.us/j/1"));
    for (int i = 0; i < 1024; ++i)
        fullDevice.push_back(withLink(deviceOccurrence("d" + std::to_string(i)), "https://zoom.us/j/2"));
    EXPECT_EQ(match(fullHosted, fullDevice, matchingSources(), matchingPolicy()).size(), 4096u + 250u);
    fullHosted.push_back(hostedOccurrence("h-extra"));
    EXPECT_TRUE(match(fullHosted, device, matchingSources(), matchingPolicy()).empty());
    EXPECT_TRUE(match(hosted, std::vector(1025, deviceOccurrence("d")), matchingSources(), matchingPolicy()).empty());
}

TEST(OccurrenceMatching, DeviceEligibility) {
    auto with = [](auto change) {
        auto d = deviceOccurrence("d", 500);
        change(d);
        return d;
    };
    const struct {
        const char* name;
        MeetingCalendarOccurrence device;
        bool listed;
    } cases[] = {
        {"start at the window start", with([](auto& d) { d.startTimeMillis = 100; }), true},
        {"start at the window end", with([](auto& d) { d.startTimeMillis = 1000; }), false},
        {"cancelled", with([](auto& d) { d.cancelled = true; }), false},
        {"declined", with([](auto& d) { d.declined = true; }), false},
        {"all-day with all-day excluded", with([](auto& d) { d.allDay = true; }), false},
        {"unknown calendar", with([](auto& d) { d.calendarId = "other"; }), false},
        {"other source instance", with([](auto& d) { d.sourceInstanceId = "dev-src-2"; }), false},
        {"reference with a dot", with([](auto& d) { d.referenceId = "d.1"; }), false},
        {"reference of 128 bytes", with([](auto& d) { d.referenceId = std::string(128, 'r'); }), true},
        {"reference of 129 bytes", with([](auto& d) { d.referenceId = std::string(129, 'r'); }), false},
        {"event id of 513 bytes", with([](auto& d) { d.providerEventId = std::string(513, 'e'); }), false},
        {"event id with a tab", with([](auto& d) { d.providerEventId = "e\t1"; }), false},
        {"occurrence id with a control character", with([](auto& d) { d.providerOccurrenceId = "o\x1f"; }), false},
        {"end equal to start", with([](auto& d) { d.endTimeMillis = 500; }), false},
        {"detail score 256", with([](auto& d) { d.detailScore = 256; }), false},
    };
    for (const auto& c : cases) {
        const auto rows = match({}, {c.device}, matchingSources(), {kMatchingOwner, 100, 1000, false, 250});
        EXPECT_EQ(rows.size(), c.listed ? 1u : 0u) << c.name;
    }
}

TEST(OccurrenceMatching, SourceRegistry) {
    auto sources = matchingSources();
    auto device = deviceOccurrence("d");
    // Two sources under one calendar make the calendar unusable.
    auto twice = sources;
    twice.push_back(twice[1]);
    EXPECT_EQ(match({hostedOccurrence("h")}, {device}, twice, matchingPolicy()),
              std::vector{pairRow("h", std::nullopt)});

    // More than 251 sources: only hosted ones count.
    auto many = sources;
    for (int i = 0; i < 250; ++i)
        many.push_back(
            {"extra-" + std::to_string(i), "x", kMatchingOwner, MeetingCalendarSourceKind::device, true, true});
    ASSERT_EQ(many.size(), 252u);
    EXPECT_EQ(match({hostedOccurrence("h")}, {device}, many, matchingPolicy()),
              std::vector{pairRow("h", std::nullopt)});
    many.pop_back();
    EXPECT_EQ(match({hostedOccurrence("h")}, {device}, many, matchingPolicy()).size(), 2u);

    // A source of another owner, unauthorized or unselected is ignored.
    for (auto change : {+[](MeetingCalendarSource& s) { s.authorized = false; },
                        +[](MeetingCalendarSource& s) { s.selected = false; },
                        +[](MeetingCalendarSource& s) { s.ownerFingerprint[0] = '1'; },
                        +[](MeetingCalendarSource& s) { s.kind = MeetingCalendarSourceKind::hosted; }}) {
        auto changed = sources;
        change(changed[1]);
        EXPECT_TRUE(match({}, {device}, changed, matchingPolicy()).empty());
    }
}

TEST(OccurrenceMatching, PairingNeedsAUniqueBestInRowAndColumn) {
    const std::string link = "https://zoom.us/j/77";
    // Two hosted occurrences tie on one device occurrence: nothing is paired.
    EXPECT_EQ(match({withLink(hostedOccurrence("h1"), link), withLink(hostedOccurrence("h2"), link)},
                    {withLink(deviceOccurrence("d"), link)}, matchingSources(), matchingPolicy()),
              (std::vector{deviceRow("d"), pairRow("h1", std::nullopt), pairRow("h2", std::nullopt)}));

    // An identifier match beats a link match on the same device occurrence.
    auto byId = hostedOccurrence("h2");
    auto dev = withLink(deviceOccurrence("d"), link);
    dev.provider = "google";
    dev.providerOccurrenceId = byId.providerEventId;
    EXPECT_EQ(match({withLink(hostedOccurrence("h1"), link), byId}, {dev}, matchingSources(), matchingPolicy()),
              (std::vector{pairRow("h1", std::nullopt), pairRow("h2", "d")}));

    // A hosted occurrence outside the window, cancelled or all-day still has
    // its row; a hosted reference used twice has none.
    auto late = hostedOccurrence("late", 900'000'000);
    late.cancelled = true;
    late.allDay = true;
    EXPECT_EQ(match({late, hostedOccurrence("dup"), hostedOccurrence("dup")}, {}, matchingSources(), matchingPolicy()),
              std::vector{pairRow("late", std::nullopt, 900'000'000)});

    // A device occurrence sharing a kept hosted reference is dropped.
    EXPECT_EQ(match({hostedOccurrence("same")}, {deviceOccurrence("same")}, matchingSources(), matchingPolicy()),
              std::vector{pairRow("same", std::nullopt)});
}

TEST(OccurrenceMatching, DuplicateDeviceOccurrencesCollapse) {
    const std::string link = "https://zoom.us/j/77";
    auto dup = [](std::string reference, int score) {
        auto d = deviceOccurrence(std::move(reference));
        d.providerEventId = "shared";
        d.detailScore = score;
        return d;
    };
    // One link among the duplicates: the member with it wins over any score.
    EXPECT_EQ(
        match({}, {dup("a", 200), withLink(dup("b", 0), link), dup("c", 255)}, matchingSources(), matchingPolicy()),
        std::vector{deviceRow("b")});
    // No link: the highest score, then the smaller reference.
    EXPECT_EQ(match({}, {dup("c", 3), dup("b", 3), dup("a", 2)}, matchingSources(), matchingPolicy()),
              std::vector{deviceRow("b")});
    // Two different links: all stay, none may pair.
    EXPECT_EQ(match({withLink(hostedOccurrence("h"), link)},
                    {withLink(dup("a", 1), link), withLink(dup("b", 1), "https://zoom.us/j/78")}, matchingSources(),
                    matchingPolicy()),
              (std::vector{deviceRow("a"), deviceRow("b"), pairRow("h", std::nullopt)}));
}

TEST(OccurrenceMatching, DeviceOnlyRowsAreTheEarliestMaxEvents) {
    std::vector<MeetingCalendarOccurrence> device;
    for (int i = 0; i < 5; ++i)
        device.push_back(deviceOccurrence("d" + std::to_string(4 - i), kMatchingT0 + (4 - i) / 2));
    auto policy = matchingPolicy();
    policy.maxEvents = 3;
    EXPECT_EQ(match({hostedOccurrence("z", kMatchingT0 + 50'000)}, device, matchingSources(), policy),
              (std::vector{deviceRow("d0", kMatchingT0), deviceRow("d1", kMatchingT0), deviceRow("d2", kMatchingT0 + 1),
                           pairRow("z", std::nullopt, kMatchingT0 + 50'000)}));
}

}  // namespace
}  // namespace norvalis::app::calendar_contract
