// The upload queue page, the retry answer and the home snapshot.

#include <gtest/gtest.h>

#include "companion_test_support.hpp"
#include "norvalis/app/companion_contract/companion_home.hpp"
#include "norvalis/app/companion_contract/companion_uploads.hpp"

namespace norvalis::app::companion_contract::companion_uploads_home_tests {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::companion_contract::test_support;
using Kind = support::DecodingErrorKind;

// The page test compares this text character for character with the writer's output, so member
// order and the lack of spaces matter here. Item 0 carries a failure and memoryOnly, while item 1
// leaves both out, so one document covers optional members present and absent. The edit table
// points at items by position, so swapping them would aim its edits at the wrong item.
const char* kUploadsPage =
    R"({"accountScopeFingerprint":"v1:f","queue":{"items":[)"
    R"({"recordingId":"recording-1","phase":"failed","createdAt":"2026-12-14","audioDurationMs":60000,)"
    R"("audioBytes":480000,"canRetry":true,"failure":{"stage":"audio-delivery","category":"http-rejected",)"
    R"("httpStatus":503,"attempt":2,"retryable":true},"memoryOnly":false},)"
    R"({"recordingId":"recording-2","phase":"needs-sign-in","createdAt":"2026-12-13","audioDurationMs":1,)"
    R"("audioBytes":2,"canRetry":false}],"totalCount":30,"nextOffset":2,"revision":"r7",)"
    R"("hasFailedUploads":true,"hasUploadsNeedingSignIn":true}})";

TEST(CompanionUploadsDocuments, APageReadsAndWritesBackUnchanged) {
    const auto page = companionRead<CompanionUploadsResult>(kUploadsPage);
    // Stops the test before items[1] is indexed: after a failed read, companionRead reports the
    // failure but still returns a default-built value.
    ASSERT_EQ(page.queue.items.size(), 2u);
    EXPECT_EQ(page.queue.items[1].phase, CompanionUploadPhase::needsSignIn);
    // An explicit false is kept apart from an absent member; otherwise the exact text comparison
    // below could not give the member back.
    EXPECT_EQ(page.queue.items[0].memoryOnly, std::optional<bool>(false));
    EXPECT_EQ(page.queue.items[1].failure, std::nullopt);
    EXPECT_EQ(page.queue.nextOffset, std::optional<std::uint64_t>(2));
    EXPECT_EQ(support::encodeToText(encodeJSON(page)), kUploadsPage);

    // The holder may mark an item held in memory after it was built.
    auto marked = page;
    // Item 1 came without this member, so setting it must make the copy unequal. The round trip
    // then shows that it is written, since a dropped member would read back as an unequal page.
    marked.queue.items[1].memoryOnly = true;
    EXPECT_NE(marked, page);
    expectCompanionRoundTrip(marked, "memoryOnly set");
}

TEST(CompanionUploadsDocuments, EditsAnywhereInThePage) {
    // Each edit starts from a fresh copy of the page, so edits never add up. The number cases sit
    // on the type limits: httpStatus reads at 65535 and fails at 65536, and attempt fails at
    // 4294967296, one past the largest unsigned 32-bit value. An empty items list still reads
    // beside a totalCount of 30, so reading does not check the two against each other. A
    // historyFailure holding only a stage fails at its missing category, not at the edited member,
    // so that case names its own path.
    expectCompanionEdits<CompanionUploadsResult>(
        kUploadsPage,
        {
            {"/queue/items/1/phase", R"("needsSignIn")", Kind::dataCorrupted},
            {"/queue/items/1/phase", R"("needs_sign_in")", Kind::dataCorrupted},
            {"/queue/items/1/phase", R"("uploading")", std::nullopt},
            {"/queue/items/0/failure", "null", std::nullopt},
            {"/queue/items/0/failure/httpStatus", "65535", std::nullopt},
            {"/queue/items/0/failure/httpStatus", "65536", Kind::typeMismatch},
            {"/queue/items/0/failure/httpStatus", "-1", Kind::typeMismatch},
            {"/queue/items/0/failure/httpStatus", std::nullopt, std::nullopt},
            {"/queue/items/0/failure/attempt", "4294967296", Kind::typeMismatch},
            {"/queue/items/0/failure/category", R"("invalid-acknowledgment")", std::nullopt},
            {"/queue/items/0/failure/category", R"("invalid-acknowledgement")", Kind::dataCorrupted},
            {"/queue/items/0/failure/category", R"("invalid-acknowledgments")", Kind::dataCorrupted},
            {"/queue/items/0/failure/category", R"("unknown")", std::nullopt},
            {"/queue/items/0/failure/category", R"("newer-category")", Kind::dataCorrupted},
            {"/queue/items/0/failure/stage", R"("sessionCreate")", Kind::dataCorrupted},
            {"/queue/items/0/memoryOnly", std::nullopt, std::nullopt},
            {"/queue/items/0/audioBytes", "-480000", Kind::typeMismatch},
            {"/queue/items/0/extra", R"({"x":1})", std::nullopt},
            {"/queue/items", "[]", std::nullopt},
            {"/queue/items", std::nullopt, Kind::keyNotFound},
            {"/queue/nextOffset", std::nullopt, std::nullopt},
            {"/queue/nextOffset", "null", std::nullopt},
            {"/queue/historyFailure",
             R"({"stage":"local-recovery","category":"database-too-new","attempt":1,"retryable":false})", std::nullopt},
            {"/queue/historyFailure", R"({"stage":"local-recovery"})", Kind::keyNotFound,
             "/queue/historyFailure/category"},
            {"/queue/revision", "7", Kind::typeMismatch},
            {"/queue/totalCount", "1.5", Kind::typeMismatch},
        });
    // A null in a required member is a different failure from a wrong type, and the number 0 is
    // not taken as false.
    expectCompanionEdits<CompanionRetryUploadResult>(
        R"({"accepted":false})", {{"/accepted", "null", Kind::valueNotFound}, {"/accepted", "0", Kind::typeMismatch}});
    // False must be written out; only empty optionals are left out.
    EXPECT_EQ(support::encodeToText(encodeJSON(CompanionRetryUploadResult{false})), R"({"accepted":false})");
}

// Also compared character for character. The second note omits endedAt, summaryPageId,
// recordSource and devicePlatform, which the first one has.
const char* kHome =
    R"({"accountScopeFingerprint":"v1:f","calendar":{"fetchedAt":"a","generatedAt":"b","truncated":false,)"
    R"("stale":true,"events":[{"id":"ev-1","title":"Standup","startAtMillis":1700000000000,)"
    R"("endAtMillis":1700000900000,"meetingUrl":"https://meet.invalid/x","responseStatus":"tentative"}]},)"
    R"("notes":{"source":"private-notes","fetchedAt":"c","items":[{"id":"n-1","title":"Notes",)"
    R"("startedAt":"d","endedAt":"e","status":"processing","isEmpty":false,"numShareRecipients":3,)"
    R"("summaryPageId":"p-1","recordSource":"mobile","devicePlatform":"ios"},)"
    R"({"id":"n-2","title":"Other","startedAt":"f","status":"ready","isEmpty":true,"numShareRecipients":0}]}})";

TEST(CompanionHomeSnapshotDocument, SectionsRowsAndTheirWords) {
    const auto home = companionRead<CompanionHomeSnapshot>(kHome);
    // Must stop the test here, because the lines below dereference notes.
    ASSERT_TRUE(home.notes.has_value());
    EXPECT_EQ(home.notes->source, CompanionNotesSource::privateNotes);
    EXPECT_EQ(home.notes->items[0].devicePlatform, CompanionDevicePlatform::ios);
    EXPECT_EQ(support::encodeToText(encodeJSON(home)), kHome);

    // The notes source may be absent, but when present its word must match exactly. The recipient
    // count 1.0 is refused although it is whole, because it is written as a fraction.
    expectCompanionEdits<CompanionHomeSnapshot>(
        kHome, {
                   {"/calendar", std::nullopt, std::nullopt},
                   {"/notes", "null", std::nullopt},
                   {"/calendar/events", "[]", std::nullopt},
                   {"/calendar/truncated", std::nullopt, Kind::keyNotFound},
                   {"/calendar/events/0/meetingUrl", "null", std::nullopt},
                   {"/calendar/events/0/responseStatus", R"("needsAction")", Kind::dataCorrupted},
                   {"/calendar/events/0/startAtMillis", "-1", Kind::typeMismatch},
                   {"/notes/source", R"("privateNotes")", Kind::dataCorrupted},
                   {"/notes/source", std::nullopt, std::nullopt},
                   {"/notes/items/1/status", R"("complete")", Kind::dataCorrupted},
                   {"/notes/items/0/devicePlatform", R"("macos")", Kind::dataCorrupted},
                   {"/notes/items/0/devicePlatform", R"("android")", std::nullopt},
                   {"/notes/items/0/numShareRecipients", "1.0", Kind::typeMismatch},
                   {"/notes/items/1/isEmpty", std::nullopt, Kind::keyNotFound},
               });

    // Neither section is required, and writing adds no null or empty section in their place.
    const auto bare = companionRead<CompanionHomeSnapshot>(R"({"accountScopeFingerprint":"v1:f"})");
    EXPECT_EQ(support::encodeToText(encodeJSON(bare)), R"({"accountScopeFingerprint":"v1:f"})");
    auto reordered = home;
    // Swaps two differing notes in the copy only, which shows that equality depends on the order
    // of the items.
    std::swap(reordered.notes->items[0], reordered.notes->items[1]);
    EXPECT_NE(reordered, home);
}

}  // namespace
}  // namespace norvalis::app::companion_contract::companion_uploads_home_tests
