/*
 * Checks how observations from several calendar sources are merged into occurrences, and how the
 * aliases and ids of those occurrences are derived. Small builders make sources and observations,
 * the tests hand them to merge_observations together with a fixed clock, and grouping reduces the
 * outcome to short strings that are easy to compare. Whether a member counts as fresh or stale
 * comes from its source, not from the observation itself. Separate tests pin the decimal text used
 * for start times in alias digests, and the checks an alias list must pass before it yields a
 * decision id.
 */
#include "merge.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canonical_decimal.hpp"
#include "identity.hpp"

namespace {

using namespace norvalis::calendar;

// Every time in these tests is an offset from this instant, so freshness does not depend on the
// machine's clock.
constexpr std::int64_t kNow = 1700000000000;

// Ids are 64 characters long; 63 characters or upper case would be refused as an alias. One
// repeated letter is enough to tell observations apart, and grouping reads back just the first.
std::string ref(char c) { return std::string(64, c); }

// A source needs both an open freshness window around kNow and the authoritative flag for its
// members to count as active. The window here runs from 10 seconds before kNow to 100 seconds
// after it.
CalendarSourceSnapshot fresh_source(std::string id, std::string provider = "google") {
    CalendarSourceSnapshot source;
    source.source_instance_id = std::move(id);
    source.source_kind = SourceKind::LocalCalendar;
    source.provider = std::move(provider);
    source.generation = 1;
    source.observed_at_ms = kNow - 10000;
    source.fresh_until_ms = kNow + 100000;
    source.authoritative = true;
    return source;
}

CalendarSourceSnapshot stale_source(std::string id, std::string provider = "google") {
    auto source = fresh_source(std::move(id), std::move(provider));
    // One millisecond in the past is enough to be stale. The value still lies after
    // observed_at_ms, so the window itself stays well formed.
    source.fresh_until_ms = kNow - 1;
    return source;
}

// Carries neither an occurrence id nor links, so a test adds just the evidence it wants to
// examine. Observations built with the default start share it exactly, which matters because
// matching takes the start into account.
CalendarObservation meeting(char reference, std::string event_id, std::int64_t start = kNow + 600000) {
    CalendarObservation o;
    o.reference_id = ref(reference);
    o.provider_event_id = std::move(event_id);
    o.title = "Standup";
    o.start_time_ms = start;
    o.end_time_ms = start + 1800000;
    o.has_other_attendee = true;
    o.response_status = ResponseStatus::Accepted;
    return o;
}

// Takes and returns the observation by value, so these helpers can be nested around meeting() in a
// single expression.
CalendarObservation with_occurrence(CalendarObservation o, std::string occurrence) {
    o.provider_occurrence_id = std::move(occurrence);
    return o;
}

CalendarObservation with_links(CalendarObservation o, std::vector<std::string> links) {
    o.join_urls = std::move(links);
    return o;
}

// The occurrences as lists of their members' reference ids (first letter),
// in the merge's order; a stale member is written in upper case.
std::vector<std::string> grouping(const std::vector<CalendarSourceSnapshot>& sources) {
    const auto occurrences = merge::merge_observations(sources, kNow);
    EXPECT_TRUE(occurrences.has_value());
    std::vector<std::string> groups;
    for (const auto& occurrence : *occurrences) {
        std::string members;
        for (const auto& member : occurrence.members) {
            const char c = member.observation->reference_id.front();
            // Maps 'b' to 'B' by its distance from 'a', so "aB" reads as fresh a and stale b in
            // one occurrence. This holds only for reference ids that begin with a lower-case
            // letter.
            members += member.active ? c : static_cast<char>(c - 'a' + 'A');
        }
        groups.push_back(members);
    }
    // Sorting the groups frees the expected lists from the order of occurrences. Upper case sorts
    // before lower case, hence {"CD", "a", "b"}; the letters inside a group keep their order.
    std::ranges::sort(groups);
    return groups;
}

TEST(CanonicalDecimal, SignedAndUnsigned) {
    EXPECT_EQ(parse_canonical_i64("0"), 0);
    EXPECT_EQ(parse_canonical_i64("-1"), -1);
    EXPECT_EQ(parse_canonical_i64("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse_canonical_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    // Each number has exactly one accepted spelling, so leading zeros, a plus sign, minus zero and
    // blanks are refused. 9223372036854775808 is one above the signed maximum and is refused
    // instead of wrapping round.
    for (const char* refused : {"00", "+1", "-0", "1.0", "9223372036854775808", "", "-", " 1", "-01"}) {
        EXPECT_FALSE(parse_canonical_i64(refused).has_value()) << refused;
    }
    EXPECT_EQ(parse_canonical_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_FALSE(parse_canonical_u64("-1").has_value());
    EXPECT_EQ(canonical_decimal(std::int64_t{-42}), "-42");
}

TEST(Merge, TheIssueExampleAliases) {
    auto source = fresh_source("local-1");
    source.observations.push_back(with_links(meeting('a', "evt-1"), {"https://zoom.us/j/123456789?pwd=abc"}));
    const auto occurrences = merge::merge_observations({source}, kNow).value();
    ASSERT_EQ(occurrences.size(), 1u);
    // Fixed literals, smaller first: any change to the digested text, its labels or its order
    // shows up here. The plan tests hold the same values, so both must change together.
    const std::vector<std::string> expected{"61b5f3b85afe0db052b89b4930e3d240e4c718ac297be4d692dccdded6262860",
                                            "906649b28918408725f61bf6f32d149c712e92d14f53c7b7fc8bb7408c12a48a"};
    EXPECT_EQ(occurrences[0].claim_aliases, expected);
    EXPECT_EQ(identity::record_decision_id(occurrences[0].claim_aliases),
              "f3b5c629fd388cfe89e3892fe2c93ebb5062d6ed0f4c31ec8e26049b63f3342c");
    // The digest covers the link with its password, not the canonical form without a query.
    EXPECT_EQ(plan::join_url_digest("https://zoom.us/j/123456789?pwd=abc"),
              "11fa3570f75ffffa6964785ae7f90431e588c154758b8fd45d6922a0937e6314");
    EXPECT_EQ(occurrences[0].members.at(0).normalized_join_urls,
              std::vector<std::string>{"https://zoom.us/j/123456789?pwd=abc"});
}

TEST(Merge, Groups) {
    const std::string zoom = "https://zoom.us/j/555";
    struct Case {
        const char* name;
        std::vector<CalendarSourceSnapshot> sources;
        std::vector<std::string> expected;
    };
    // Puts each observation into a fresh source of its own, so every merge in these rows crosses
    // sources. Only the provider of the second source can be varied.
    auto two = [](CalendarObservation a, CalendarObservation b, std::string provider_b = "google") {
        auto first = fresh_source("s1");
        first.observations.push_back(std::move(a));
        auto second = fresh_source("s2", std::move(provider_b));
        second.observations.push_back(std::move(b));
        return std::vector{first, second};
    };
    std::vector<Case> cases;
    // The event ids differ, so the shared occurrence id alone brings the two together.
    cases.push_back({"one provider occurrence id merges",
                     two(with_occurrence(meeting('a', "e1"), "occ-1"), with_occurrence(meeting('b', "e2"), "occ-1")),
                     {"ab"}});
    // The starts lie 100 seconds apart, and an occurrence id counts only together with its start.
    cases.push_back(
        {"not with another start",
         two(with_occurrence(meeting('a', "e1"), "occ-1"), with_occurrence(meeting('b', "e2", kNow + 700000), "occ-1")),
         {"a", "b"}});
    cases.push_back({"icaluid ids merge across providers",
                     two(with_occurrence(meeting('a', "e1"), "icaluid:UID-1"),
                         with_occurrence(meeting('b', "e2"), "icaluid:UID-1"), "microsoft"),
                     {"ab"}});
    // With nothing after the prefix, the text is an ordinary id that holds within one provider.
    // The two providers differ, so the observations stay apart, unlike in the row above.
    cases.push_back({"bare icaluid: is a provider occurrence id",
                     two(with_occurrence(meeting('a', "e1"), "icaluid:"),
                         with_occurrence(meeting('b', "e2"), "icaluid:"), "microsoft"),
                     {"a", "b"}});
    cases.push_back({"one link with and without its password merges",
                     two(with_links(meeting('a', "e1"), {zoom + "?pwd=x"}), with_links(meeting('b', "e2"), {zoom})),
                     {"ab"}});
    cases.push_back({"one link at another start does not",
                     two(with_links(meeting('a', "e1"), {zoom}), with_links(meeting('b', "e2", kNow + 1), {zoom})),
                     {"a", "b"}});
    {
        auto search_only = with_links(meeting('b', "e2"), {zoom});
        // One search-only side is enough to prevent the match, even though the other side has
        // complete evidence.
        search_only.detail_status = DetailStatus::SearchOnly;
        cases.push_back({"a search-only observation never links by its link",
                         two(with_links(meeting('a', "e1"), {zoom}), search_only),
                         {"a", "b"}});
    }
    // An observation with two links does not say which one is its meeting, so the shared zoom link
    // is not used for matching.
    cases.push_back({"two links link by identity alone",
                     two(with_links(meeting('a', "e1"), {zoom, "https://meet.google.com/abc"}),
                         with_links(meeting('b', "e2"), {zoom})),
                     {"a", "b"}});
    {
        // Two occurrences of one provider share a link and a start: a conflict,
        // and a third observation with that link joins neither.
        auto first = fresh_source("s1");
        first.observations.push_back(with_links(with_occurrence(meeting('a', "e1"), "occ-1"), {zoom}));
        first.observations.push_back(with_links(with_occurrence(meeting('b', "e2"), "occ-2"), {zoom}));
        auto second = fresh_source("s2", "microsoft");
        // This one carries no occurrence id and would fit either of the two, so joining it to one
        // of them would be arbitrary.
        second.observations.push_back(with_links(meeting('c', "e3"), {zoom}));
        cases.push_back({"a conflict keeps occurrences of one provider apart", {first, second}, {"a", "b", "c"}});
    }
    {
        auto first = fresh_source("s1");
        first.observations.push_back(with_links(meeting('a', "e1"), {zoom}));
        auto stale = stale_source("s2");
        // Link and start match exactly one fresh group, so the stale copy attaches to it instead
        // of forming a second occurrence.
        stale.observations.push_back(with_links(meeting('b', "e2"), {zoom}));
        cases.push_back({"a stale observation joins its single fresh match", {first, stale}, {"aB"}});
    }
    {
        auto first = fresh_source("s1");
        first.observations.push_back(with_links(with_occurrence(meeting('a', "e1"), "occ-1"), {zoom}));
        first.observations.push_back(with_links(with_occurrence(meeting('b', "e2"), "occ-2"), {zoom}));
        auto stale = stale_source("s2");
        stale.observations.push_back(with_links(meeting('c', "e3"), {zoom}));
        // c and d each match both a and b, so neither has a single target. They still share link
        // and start with each other and become "CD".
        stale.observations.push_back(with_links(meeting('d', "e4"), {zoom}));
        cases.push_back(
            {"matching two fresh groups, stale observations form their own", {first, stale}, {"CD", "a", "b"}});
    }
    {
        auto not_authoritative = fresh_source("s1");
        // The freshness window is still open at kNow, so the flag alone makes the member stale.
        not_authoritative.authoritative = false;
        not_authoritative.observations.push_back(meeting('a', "e1"));
        cases.push_back({"a source that is not authoritative is stale", {not_authoritative}, {"A"}});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(grouping(c.sources), c.expected) << c.name;
    }
}

TEST(Merge, ClaimAliasesBelongToOneOccurrence) {
    const std::string zoom = "https://zoom.us/j/555";
    auto first = fresh_source("s1");
    first.observations.push_back(with_links(with_occurrence(meeting('a', "e1"), "occ-1"), {zoom}));
    first.observations.push_back(with_links(with_occurrence(meeting('b', "e2"), "occ-2"), {zoom}));
    auto stale = stale_source("s2");
    stale.observations.push_back(with_links(meeting('c', "e3"), {zoom}));
    const auto occurrences = merge::merge_observations({first, stale}, kNow).value();
    const std::string start = canonical_decimal(kNow + 600000);
    // Rebuilds the alias both fresh groups would share, from the canonical link and the start as
    // decimal text, here 1700000600000.
    const std::string conference = identity::alias_digest(identity::kConferenceLabel, {zoom, start});
    std::vector<std::string> seen;
    for (const auto& occurrence : occurrences) {
        ASSERT_FALSE(occurrence.claim_aliases.empty());
        EXPECT_TRUE(std::ranges::is_sorted(occurrence.claim_aliases));
        for (const auto& alias : occurrence.claim_aliases) seen.push_back(alias);
        // Only fresh groups are checked for this alias; the stale one is left out of the
        // condition.
        if (occurrence.members.front().active) {
            // The shared conference alias is owned by both fresh groups: neither claims it.
            EXPECT_EQ(std::ranges::count(occurrence.claim_aliases, conference), 0);
        }
    }
    std::ranges::sort(seen);
    // After sorting, equal aliases would be neighbours, so finding no equal pair proves that no
    // alias appears twice across all occurrences.
    EXPECT_EQ(std::ranges::adjacent_find(seen), seen.end());
    ASSERT_EQ(occurrences.size(), 3u);
    // Occurrences come back ordered by their alias lists, compared element by element through the
    // projection on claim_aliases.
    EXPECT_TRUE(std::ranges::is_sorted(occurrences, std::ranges::lexicographical_compare,
                                       &merge::MergedOccurrence::claim_aliases));
}

TEST(Merge, StaleMemberAddsNoClaimAlias) {
    auto first = fresh_source("s1");
    first.observations.push_back(with_links(meeting('a', "e1"), {"https://zoom.us/j/9"}));
    const auto alone = merge::merge_observations({first}, kNow).value();
    auto stale = stale_source("s2");
    stale.observations.push_back(with_links(meeting('b', "e2"), {"https://zoom.us/j/9"}));
    const auto joined = merge::merge_observations({first, stale}, kNow).value();
    ASSERT_EQ(joined.size(), 1u);
    // The stale copy has an event id of its own, yet the aliases equal those of the fresh source
    // alone. The decision id is computed from them, so it stays the same when a stale copy turns
    // up.
    EXPECT_EQ(joined[0].claim_aliases, alone[0].claim_aliases);
    // The fresh member comes first and the stale one after it.
    EXPECT_FALSE(joined[0].members[1].active);
}

TEST(Identity, DecisionIdForClaimAliases) {
    const std::string a = ref('a'), b = ref('b');
    // For a valid list the checked function gives the same id as the unchecked one; the two differ
    // only in the refusals below.
    EXPECT_EQ(identity::decision_id_for_claim_aliases(std::vector{a, b}).value(),
              identity::record_decision_id(std::vector{a, b}));
    struct Case {
        std::vector<std::string> aliases;
        PlanError error;
    };
    // A list must be strictly ascending, so both a wrong order and a repeat are refused. An empty
    // list reports the same error as one that is too long. The 1025 equal entries are also
    // repeats, yet the count error is the one returned, so size is judged before content.
    const Case cases[] = {
        {{}, PlanError::TooManyClaimAliases},
        {std::vector<std::string>(1025, a), PlanError::TooManyClaimAliases},
        {{b, a}, PlanError::InvalidClaimAlias},
        {{a, a}, PlanError::InvalidClaimAlias},
        {{std::string(64, 'A')}, PlanError::InvalidClaimAlias},
        {{std::string(63, 'a')}, PlanError::InvalidClaimAlias},
    };
    for (const auto& c : cases) {
        const auto result = identity::decision_id_for_claim_aliases(c.aliases);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(code(result.error()), code(c.error));
    }
}

}  // namespace
