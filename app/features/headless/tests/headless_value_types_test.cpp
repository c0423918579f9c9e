// The runtime's value types: every word enum's table both ways with the
// words that must be refused, and the comparison rules (absent is not empty).

#include "norvalis/app/headless/headless_value_types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace norvalis::app::headless::headless_value_types_test {

using support::rawValue;

// One expected pairing of a case and its word. The callers name E themselves and pass nested
// braces, from which the compiler works out only the row count N.
template <class E>
struct WordRow {
    E value;
    std::string_view word;
};

// Every case maps to its word and back, and the table covers every case.
template <class E, std::size_t N>
void expectWordTable(const WordRow<E> (&rows)[N]) {
    // This has to be an ASSERT: the loop below reads words[i] up to N, so a table with fewer
    // entries than rows would be read past its end. A case added to the table without a row here
    // stops at this line too. The ASSERT leaves this helper only, so the test still goes on to its
    // next enum.
    ASSERT_EQ(N, support::EnumWords<E>::words.size()) << support::EnumWords<E>::typeName;
    for (std::size_t i = 0; i < N; ++i) {
        EXPECT_EQ(rawValue(rows[i].value), rows[i].word) << support::EnumWords<E>::typeName;
        // The reverse lookup answers an optional, so a word that is not found compares unequal to
        // the case and fails here without being dereferenced.
        EXPECT_EQ(support::enumFromRawValue<E>(rows[i].word), rows[i].value) << rows[i].word;
        // Declared order is the table's order.
        EXPECT_EQ(support::EnumWords<E>::words[i].first, rows[i].value) << rows[i].word;
    }
}

TEST(HeadlessValueTypes, EveryWordEnumMapsEachCaseToItsWordAndBack) {
    using R = settings::VelmoraNorvalisAuthReadiness;
    // Rows stand in the table's own order, since the helper also compares position by position:
    // swapping the rows for ready and signedOut would fail although both words are right.
    expectWordTable<R>({{R::checking, "checking"},
                        {R::ready, "ready"},
                        {R::signedOut, "signed-out"},
                        {R::unavailable, "unavailable"}});
    using D = settings::VelmoraNorvalisSyncEnqueueDisposition;
    expectWordTable<D>({{D::queued, "queued"}, {D::alreadyRunning, "already-running"}, {D::suppressed, "suppressed"}});
    using H = headless::VelmoraNorvalisHostedNoteDetailPhase;
    expectWordTable<H>({{H::ready, "ready"},
                        {H::processing, "processing"},
                        {H::unavailable, "unavailable"},
                        {H::needsSignIn, "needs-sign-in"}});
    using M = settings::VelmoraNorvalisLegacyMarkdownSyncPhase;
    expectWordTable<M>({{M::idle, "idle"},
                        {M::disabled, "disabled"},
                        {M::syncing, "syncing"},
                        {M::synced, "synced"},
                        {M::waitingForProjection, "waiting-for-projection"},
                        {M::needsSignIn, "needs-sign-in"},
                        {M::needsAttention, "needs-attention"}});
}

TEST(HeadlessValueTypes, OnlyTheExactWordReadsBack) {
    // Case names, other letter cases, underscores, padding and the empty text.
    for (std::string_view word : {"signedOut", "Signed-Out", "SIGNED-OUT", "signed_out", " signed-out", "signed-out ",
                                  "", "Checking", "ready\n"}) {
        // A near miss must give no case at all, not a fallback such as checking. Both "signed_out"
        // and " signed-out" have to fail, so the lookup may neither fold characters nor trim.
        EXPECT_FALSE(support::enumFromRawValue<settings::VelmoraNorvalisAuthReadiness>(word).has_value()) << word;
    }
    for (std::string_view word : {"alreadyRunning", "already_running", "Already-Running", "Queued", ""}) {
        EXPECT_FALSE(support::enumFromRawValue<settings::VelmoraNorvalisSyncEnqueueDisposition>(word).has_value())
            << word;
    }
    for (std::string_view word : {"needsSignIn", "needs_sign_in", "Needs-Sign-In", "Ready", ""}) {
        EXPECT_FALSE(support::enumFromRawValue<headless::VelmoraNorvalisHostedNoteDetailPhase>(word).has_value())
            << word;
    }
    for (std::string_view word : {"waitingForProjection", "waiting_for_projection", "Waiting-For-Projection",
                                  "needsAttention", "written", ""}) {
        // "written" is no respelling of a markdown phase but a word outside the table, and it too
        // must give nothing.
        EXPECT_FALSE(support::enumFromRawValue<settings::VelmoraNorvalisLegacyMarkdownSyncPhase>(word).has_value())
            << word;
    }
}

TEST(HeadlessValueTypes, NoteDetailsTellAbsentFromEmpty) {
    using P = headless::VelmoraNorvalisHostedNoteDetailPhase;
    struct Case {
        std::string_view name;
        headless::VelmoraNorvalisHostedNoteDetail a;
        headless::VelmoraNorvalisHostedNoteDetail b;
        bool equal;
    };
    // Each unequal row changes one field of its pair: phase, summary or transcript. In the absent
    // rows std::nullopt must differ from "", because a missing text and a present but empty one
    // are different states, while two missing texts are equal.
    const Case cases[] = {
        {"both absent", {P::ready, std::nullopt, std::nullopt}, {P::ready, std::nullopt, std::nullopt}, true},
        {"same texts", {P::ready, "s", "t"}, {P::ready, "s", "t"}, true},
        {"absent and empty summary", {P::ready, std::nullopt, "t"}, {P::ready, "", "t"}, false},
        {"absent and empty transcript", {P::ready, "s", std::nullopt}, {P::ready, "s", ""}, false},
        {"other phase", {P::ready, "s", "t"}, {P::processing, "s", "t"}, false},
        {"other summary", {P::ready, "s", "t"}, {P::ready, "S", "t"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;
}

TEST(HeadlessValueTypes, SyncResultsAndMarkdownStatusesCompareEveryField) {
    using S = recording_contract::RecordingHeadlessSyncStatus;
    using M = settings::VelmoraNorvalisLegacyMarkdownSyncPhase;
    // Only the phase is set, so the row that compares this with a default-constructed status
    // differs in that field alone. It relies on the default phase being something other than
    // "ready".
    settings::VelmoraNorvalisCalendarSyncSafeStatus calendar;
    calendar.phase = "ready";
    // Base value for the list at the end, where each entry replaces exactly one field, a number by
    // 9. An equality that skipped that field would call the two equal and fail.
    const settings::VelmoraNorvalisLegacyMarkdownSyncStatus markdown{M::waitingForProjection, 1, 2, 3, 4, "waiting"};
    struct Case {
        std::string_view name;
        settings::VelmoraNorvalisHeadlessSyncResult a;
        settings::VelmoraNorvalisHeadlessSyncResult b;
        bool equal;
    };
    // The result's members stand in the order state, message, calendar, markdown. Each unequal row
    // differs in one of them; the calendar is tried twice, once absent and once with another
    // phase.
    const Case cases[] = {
        {"no markdown on either side",
         {S::completed, "m", calendar, std::nullopt},
         {S::completed, "m", calendar, std::nullopt},
         true},
        {"calendar absent on one side",
         {S::completed, "m", calendar, std::nullopt},
         {S::completed, "m", std::nullopt, std::nullopt},
         false},
        {"calendar phase differs",
         {S::completed, "m", calendar, std::nullopt},
         {S::completed, "m", settings::VelmoraNorvalisCalendarSyncSafeStatus{}, std::nullopt},
         false},
        {"message differs",
         {S::completed, "m", std::nullopt, std::nullopt},
         {S::completed, "n", std::nullopt, std::nullopt},
         false},
        {"state differs",
         {S::completed, "m", std::nullopt, std::nullopt},
         {S::queued, "m", std::nullopt, std::nullopt},
         false},
        {"markdown absent on one side",
         {S::idle, "m", std::nullopt, markdown},
         {S::idle, "m", std::nullopt, std::nullopt},
         false},
        {"equal markdown", {S::idle, "m", std::nullopt, markdown}, {S::idle, "m", std::nullopt, markdown}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.name;

    // Each markdown field counts.
    const std::vector<settings::VelmoraNorvalisLegacyMarkdownSyncStatus> others = {
        {M::synced, 1, 2, 3, 4, "waiting"},
        {M::waitingForProjection, 9, 2, 3, 4, "waiting"},
        {M::waitingForProjection, 1, 9, 3, 4, "waiting"},
        {M::waitingForProjection, 1, 2, 9, 4, "waiting"},
        {M::waitingForProjection, 1, 2, 3, 9, "waiting"},
        {M::waitingForProjection, 1, 2, 3, 4, "other"},
    };
    for (const auto& other : others) EXPECT_NE(other, markdown) << rawValue(other.phase) << other.message;
}

TEST(HeadlessValueTypes, ANewSnapshotAndEnqueueResultStartEmpty) {
    const headless::VelmoraNorvalisSyncEnqueueResult result;
    // The default is suppressed and not queued, the first word of the table, so a result that
    // nobody filled in does not claim that a sync was queued.
    EXPECT_EQ(result.disposition, settings::VelmoraNorvalisSyncEnqueueDisposition::suppressed);
    EXPECT_FALSE(result.attemptID.has_value());
    const auto& snapshot = result.snapshot;
    EXPECT_FALSE(snapshot.settingsAvailable);
    EXPECT_EQ(snapshot.authReadiness, settings::VelmoraNorvalisAuthReadiness::checking);
    // The message is pinned separately on the next line, because this comparison alone would still
    // hold if the default and initial() both changed.
    EXPECT_EQ(snapshot.syncResult, settings::VelmoraNorvalisHeadlessSyncResult::initial());
    EXPECT_EQ(snapshot.syncResult.message, "No sync requested.");
    EXPECT_FALSE(snapshot.notificationScope.has_value());
    EXPECT_FALSE(snapshot.meetingDetectionScope.has_value());
    EXPECT_FALSE(snapshot.meetingDetectionSuppressed);
    EXPECT_FALSE(snapshot.meetingDetectionAvailable);
    EXPECT_FALSE(snapshot.projectionMarker.has_value());
    EXPECT_EQ(snapshot.localCalendarPermissionStatus, "unavailable");
    EXPECT_TRUE(snapshot.availableLocalCalendars.empty());
    EXPECT_EQ(snapshot.localCalendarEventCount, 0);
    EXPECT_TRUE(snapshot.localCalendarEvents.empty());
}

}  // namespace norvalis::app::headless::headless_value_types_test
