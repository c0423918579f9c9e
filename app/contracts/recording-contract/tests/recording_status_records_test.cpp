/*
 * Checks how JSON becomes typed recording status records and how those records are written back.
 * Tests feed a short document to the reader, then compare the record, its re-encoded text, or the
 * kind and path of the failure. Tables pair documents with expected outcomes, and small builders
 * for queue items let a case break one rule while the rest stays valid. Reading enforces ranges
 * and forms while writing checks nothing, so a record filled by hand can produce text that the
 * reader refuses.
 */
#include "norvalis/app/recording_contract/recording_status_records.hpp"

#include <gtest/gtest.h>

#include "recording_status_test_support.hpp"

namespace norvalis::app::recording_contract {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::recording_contract::test_support;
using Kind = support::DecodingErrorKind;

// How one member of a record treats a value: read into an empty field, read
// as a value, or failed with the failure's kind at the member.
enum class Outcome { empty, value, typeMismatch, valueNotFound, bounds };

struct MemberCase {
    std::string object;  // the record's JSON
    std::string key;     // the member that decides
    Outcome outcome;
};

// Reads each document as T and checks it against its outcome. An empty and a filled field both
// count as a successful read, so the predicate is needed to tell them apart.
template <class T>
void expectMemberCases(const std::vector<MemberCase>& cases, bool (*isEmpty)(const T&, const std::string&)) {
    for (const auto& c : cases) {
        auto decoded = read<T>(c.object);
        SCOPED_TRACE(c.object);
        switch (c.outcome) {
            case Outcome::empty:
                // A failed read must stop here, as the next line dereferences the result. ASSERT
                // returns from this helper, so the remaining cases of the table are then not run.
                ASSERT_TRUE(decoded.has_value());
                EXPECT_TRUE(isEmpty(*decoded, c.key));
                break;
            case Outcome::value:
                ASSERT_TRUE(decoded.has_value());
                EXPECT_FALSE(isEmpty(*decoded, c.key));
                break;
            case Outcome::typeMismatch:
                // The extra parentheses keep the comma inside the braces from splitting the
                // macro's arguments.
                EXPECT_EQ(failureOf(decoded), (Failure{Kind::typeMismatch, path(c.key)}));
                break;
            case Outcome::valueNotFound:
                EXPECT_EQ(failureOf(decoded), (Failure{Kind::valueNotFound, path(c.key)}));
                break;
            case Outcome::bounds:
                // error() may be read only when no value is held, hence the ASSERT first. Bounds
                // failures are compared with their full wording, the two kinds above by kind and
                // path.
                ASSERT_FALSE(decoded.has_value());
                EXPECT_EQ(decoded.error(), corrupted(path(c.key), kBounds));
                break;
        }
    }
}

// ---------------------------------------------------------------------------
// Upload receipts

bool receiptFieldEmpty(const RecordingUploadReceipt& r, const std::string& key) {
    // Emptiness is judged through the writer, which leaves out empty fields, so one function
    // serves fields of different types. Zero is still a value: {"audioBytes":0} encodes with its
    // key and counts as filled.
    const auto field = encodeJSON(r);
    return !field.contains(key);
}

// meetingId, startedAt and core take null as empty, while the other members tried with null fail
// with valueNotFound. A missing key is empty even for audioBytes, which refuses null.
// 9007199254740992 is one above the 9007199254740991 accepted elsewhere in these tests and fails
// on bounds, as -1 does; 1.5 is no integer and fails as a type mismatch instead.
TEST(RecordingUploadReceipts, EachFieldClassTreatsNullAsItsClassSays) {
    expectMemberCases<RecordingUploadReceipt>(
        {
            {R"({"audioBytes":0})", "audioBytes", Outcome::value},
            {R"({"audioBytes":null})", "audioBytes", Outcome::valueNotFound},
            {R"({})", "audioBytes", Outcome::empty},
            {R"({"audioDurationMs":9007199254740992})", "audioDurationMs", Outcome::bounds},
            {R"({"audioDurationMs":-1})", "audioDurationMs", Outcome::bounds},
            {R"({"audioDurationMs":1.5})", "audioDurationMs", Outcome::typeMismatch},
            {R"({"meetingId":null})", "meetingId", Outcome::empty},
            {R"({"startedAt":null})", "startedAt", Outcome::empty},
            {R"({"core":null})", "core", Outcome::empty},
            {R"({"stoppedAt":null})", "stoppedAt", Outcome::valueNotFound},
            {R"({"savedLocally":null})", "savedLocally", Outcome::valueNotFound},
            {R"({"streamingCompleted":null})", "streamingCompleted", Outcome::valueNotFound},
            {R"({"savedLocally":"yes"})", "savedLocally", Outcome::typeMismatch},
            // No form is checked: any string is a recording identifier here.
            {R"({"recordingId":"not an id"})", "recordingId", Outcome::value},
        },
        &receiptFieldEmpty);
}

// An empty core differs from a null one: {} yields a core that is present with nothing in it and
// is written back as {}, whereas null leaves the receipt without a core.
TEST(RecordingUploadReceipts, NestedCoreReceipt) {
    auto empty = read<RecordingUploadReceipt>(R"({"core":{}})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->core, RecordingCoreReceipt{});
    EXPECT_EQ(support::encodeToText(encodeJSON(*empty)), R"({"core":{}})");

    auto negative = read<RecordingUploadReceipt>(R"({"meetingId":"m","core":{"startCount":-5}})");
    ASSERT_FALSE(negative.has_value());
    EXPECT_EQ(negative.error(), corrupted(path("core", "startCount"), kBounds));

    // One document gathers what the core tolerates: a null wavSha256, durationMs at
    // 9007199254740991, free text for terminal and an unknown member x, which is skipped.
    auto core = read<RecordingCoreReceipt>(
        R"({"wavSha256":null,"durationMs":9007199254740991,"terminal":"anything at all","x":[1]})");
    ASSERT_TRUE(core.has_value());
    EXPECT_EQ(core->wavSha256, std::nullopt);
    EXPECT_EQ(core->durationMs, 9007199254740991);
    EXPECT_EQ(core->terminal, "anything at all");
    for (const char* refused : {R"({"terminal":null})", R"({"completeness":null})", R"({"cleanReopen":null})"}) {
        EXPECT_EQ(failureOf(read<RecordingCoreReceipt>(refused))->kind, Kind::valueNotFound) << refused;
    }
}

// Fields are set in another order than they are written: audioDurationMs before meetingId,
// cleanReopen before protocolVersion. The exact text therefore pins the record's own order. A
// false cleanReopen is written, since it is a value and not a gap.
TEST(RecordingUploadReceipts, WriteOnlyPresentFieldsInDeclaredOrderUnchecked) {
    RecordingUploadReceipt receipt;
    receipt.audioDurationMs = -7;
    receipt.meetingId = "m";
    receipt.core = RecordingCoreReceipt{};
    receipt.core->cleanReopen = false;
    receipt.core->protocolVersion = 3;
    const auto text = support::encodeToText(encodeJSON(receipt));
    EXPECT_EQ(text, R"({"meetingId":"m","audioDurationMs":-7,"core":{"protocolVersion":3,"cleanReopen":false}})");
    // The unchecked value does not read back.
    EXPECT_EQ(read<RecordingUploadReceipt>(text).error(), corrupted(path("audioDurationMs"), kBounds));
    // Unknown members are dropped while reading, so they do not survive a read followed by a
    // write.
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingUploadReceipt>(R"({"unknown":1})").value())), "{}");
}

// ---------------------------------------------------------------------------
// Recording details and start-up

bool detailsFieldEmpty(const RecordingDetails& r, const std::string& key) { return !encodeJSON(r).contains(key); }

// Accepting null lifts no range check: lastSignalMs takes null but refuses -1. mixedBytes and the
// two flags tried with null refuse it, and 1 does not pass as true for systemHealthy.
TEST(RecordingDetailsRecord, NullableAndLenientMembersTakeNullStrictOnesRefuseIt) {
    expectMemberCases<RecordingDetails>(
        {
            {R"({"lastSignalMs":null})", "lastSignalMs", Outcome::empty},
            {R"({"lastSpeechMs":null})", "lastSpeechMs", Outcome::empty},
            {R"({"lastSignalMs":-1})", "lastSignalMs", Outcome::bounds},
            {R"({"mixedBytes":null})", "mixedBytes", Outcome::valueNotFound},
            {R"({"startedAt":null})", "startedAt", Outcome::empty},
            {R"({"lastRecording":null})", "lastRecording", Outcome::empty},
            {R"({"pauseReason":null})", "pauseReason", Outcome::empty},
            {R"({"activityWarning":null})", "activityWarning", Outcome::empty},
            {R"({"micHealthy":null})", "micHealthy", Outcome::valueNotFound},
            {R"({"lastAudioSavedLocally":null})", "lastAudioSavedLocally", Outcome::valueNotFound},
            {R"({"systemHealthy":1})", "systemHealthy", Outcome::typeMismatch},
        },
        &detailsFieldEmpty);

    auto nested = read<RecordingDetails>(R"({"lastRecording":{"audioBytes":-1}})");
    EXPECT_EQ(nested.error(), corrupted(path("lastRecording", "audioBytes"), kBounds));
}

TEST(RecordingStartupRecord, AttentionIsAnyObjectRecoveryIsStrict) {
    const char* text = R"({"recovery":"recovering","attention":{"list":[1,"a",{"b":null}],"n":2.5}})";
    auto startup = read<RecordingStartup>(text);
    ASSERT_TRUE(startup.has_value());
    EXPECT_EQ(startup->recovery, RecordingStartupRecovery::recovering);
    EXPECT_EQ(support::encodeToText(encodeJSON(*startup)), text);
    // An unrecognised name reads as unknown and does not fail the record. Null is not a name, so
    // it still fails below.
    EXPECT_EQ(read<RecordingStartup>(R"({"recovery":"later"})")->recovery, RecordingStartupRecovery::unknown);
    EXPECT_EQ(read<RecordingStartup>(R"({"attention":null})").value(), RecordingStartup{});
    EXPECT_EQ(failureOf(read<RecordingStartup>(R"({"recovery":null})")),
              (Failure{Kind::valueNotFound, path("recovery")}));
    EXPECT_EQ(failureOf(read<RecordingStartup>(R"({"attention":[]})")),
              (Failure{Kind::typeMismatch, path("attention")}));
}

// ---------------------------------------------------------------------------
// Upload section and its queue

std::string queueItemWith(const std::string& changes = "") {
    // A valid item of five members, with the changes pasted in before the closing brace. They must
    // therefore start with a comma, as in ,"x":1, and are meant for adding members.
    std::string item = R"({"recordingId":"recording-)" + std::string(64, 'a') +
                       R"(","phase":"queued","createdAt":"x","audioDurationMs":0,"audioBytes":0)";
    return item + changes + "}";
}

// Editing the parsed item can replace a member, which pasting text could not do without repeating
// its key. The new value is itself JSON text, so a string has to bring its own quotes.
std::string itemWith(const std::string& key, const std::string& json) {
    auto item = tree(queueItemWith());
    item[key] = tree(json);
    return item.dump();
}

// items is a comma-separated list without brackets, and an empty string gives an empty array.
// queueExtra lands inside the queue after that array, so it too must start with a comma.
std::string upload(const std::string& items, const std::string& queueExtra = "") {
    return R"({"phase":"uploading","queue":{"items":[)" + items + "]" + queueExtra + "}}";
}

// The comma goes before each element but the first; a count of zero gives an empty string.
std::string repeat(const std::string& element, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? "," : "") + element;
    return out;
}

// A queue of 24 items reads, and the next test shows 25 refused. The items here are identical, so
// repeated recording identifiers are accepted.
TEST(RecordingUploadQueue, IsCheckedThenHeldExactlyAsRead) {
    const auto full = upload(repeat(queueItemWith(), 24));
    auto decoded = read<RecordingUpload>(full);
    ASSERT_TRUE(decoded.has_value());
    ASSERT_TRUE(decoded->queue.has_value());
    // The queue is kept as generic JSON and not as typed items, so what was read can be handed
    // back whole.
    EXPECT_EQ(tree(support::encodeToText(encodeJSON(*decoded->queue))), tree(full)["queue"]);
    EXPECT_EQ(read<RecordingUpload>(R"({"queue":{"items":[]}})")->queue,
              (RecordingJSONObject{{"items", RecordingJSONValue{RecordingJSONValue::array{}}}}));
    EXPECT_EQ(read<RecordingUpload>("{}")->queue, std::nullopt);
    EXPECT_EQ(failureOf(read<RecordingUpload>(R"({"queue":null})")), (Failure{Kind::valueNotFound, path("queue")}));
    EXPECT_EQ(failureOf(read<RecordingUpload>(R"({"queue":[]})")), (Failure{Kind::typeMismatch, path("queue")}));
}

// The path stops at queue even when a member of an item is broken, so the wording alone tells a
// bad queue from a bad item. One bad item refuses the whole section, also when the item before it
// is valid.
TEST(RecordingUploadQueue, BrokenQueueOrItemFailsAtTheQueueKey) {
    const std::string queueFault = "Invalid recording upload queue";
    const std::string itemFault = "Invalid recording upload queue item";
    // Sits exactly at the createdAt limit of 64. It reads although it takes 128 bytes, and an
    // added e makes 65 and is refused, so scalars are counted and not bytes.
    const std::string scalars64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xc3\xa9";  // 64 scalars, 128 bytes
        return s;
    }();
    // A refused document has one defect, so its fault has one cause. The identifier without a
    // prefix is 74 characters long, the same as the 10 of "recording-" plus 64 digits, and so
    // fails on form and not on length. Of the phases tried, queued and needs-manual-retry pass,
    // while uploaded, failed and local-only are refused.
    struct Case {
        std::string name;
        std::string document;
        std::optional<std::string> fault;  // nothing: it reads
    } cases[] = {
        {"empty queue object", R"({"queue":{}})", queueFault},
        {"a key besides items", upload("", R"(,"more":1)"), queueFault},
        {"items an object", R"({"queue":{"items":{}}})", queueFault},
        {"25 items", upload(repeat(queueItemWith(), 25)), queueFault},
        {"item not an object", upload("1"), itemFault},
        {"extra key", upload(queueItemWith(R"(,"x":1)")), itemFault},
        {"missing key",
         upload(R"({"recordingId":"recording-)" + std::string(64, 'a') +
                R"(","phase":"queued","createdAt":"x","audioDurationMs":0})"),
         itemFault},
        {"upper-case hex", upload(itemWith("recordingId", "\"recording-" + std::string(64, 'A') + "\"")), itemFault},
        {"63 digits", upload(itemWith("recordingId", "\"recording-" + std::string(63, 'a') + "\"")), itemFault},
        {"65 digits", upload(itemWith("recordingId", "\"recording-" + std::string(65, 'a') + "\"")), itemFault},
        {"no prefix", upload(itemWith("recordingId", "\"" + std::string(74, 'a') + "\"")), itemFault},
        {"phase uploaded", upload(itemWith("phase", R"("uploaded")")), itemFault},
        {"phase failed", upload(itemWith("phase", R"("failed")")), itemFault},
        {"phase local-only", upload(itemWith("phase", R"("local-only")")), itemFault},
        {"phase needs-manual-retry", upload(itemWith("phase", R"("needs-manual-retry")")), std::nullopt},
        {"empty createdAt", upload(itemWith("createdAt", R"("")")), itemFault},
        {"createdAt of 64 scalars", upload(itemWith("createdAt", "\"" + scalars64 + "\"")), std::nullopt},
        {"createdAt of 65 scalars", upload(itemWith("createdAt", "\"" + scalars64 + "e\"")), itemFault},
        {"audioBytes largest", upload(itemWith("audioBytes", "9007199254740991")), std::nullopt},
        {"audioBytes 2^53", upload(itemWith("audioBytes", "9007199254740992")), itemFault},
        {"audioBytes -1", upload(itemWith("audioBytes", "-1")), itemFault},
        {"audioBytes 1.5", upload(itemWith("audioBytes", "1.5")), itemFault},
        {"audioDurationMs string", upload(itemWith("audioDurationMs", R"("10")")), itemFault},
        {"second item bad", upload(queueItemWith() + "," + itemWith("phase", "null")), itemFault},
    };
    for (const auto& c : cases) {
        auto decoded = read<RecordingUpload>(c.document);
        if (!c.fault) {
            EXPECT_TRUE(decoded.has_value()) << c.name;
            continue;
        }
        // The name goes into the message because a document can hold as many as 25 items and would
        // be hard to recognise.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), corrupted(path("queue"), *c.fault)) << c.name;
    }
}

// pendingCount, phase and message may be missing but not null, while the two identifiers at the
// end accept null. An unrecognised phase reads as unknown here, unlike the phase of a queue item,
// which fails the read.
TEST(RecordingUploadRecord, MembersReadByTheirClasses) {
    EXPECT_EQ(read<RecordingUpload>(R"({"pendingCount":-1})").error(), corrupted(path("pendingCount"), kBounds));
    EXPECT_EQ(failureOf(read<RecordingUpload>(R"({"pendingCount":null})")),
              (Failure{Kind::valueNotFound, path("pendingCount")}));
    EXPECT_EQ(read<RecordingUpload>("{}")->pendingCount, std::nullopt);
    EXPECT_EQ(read<RecordingUpload>(R"({"phase":"archived"})")->phase, RecordingUploadPhase::unknown);
    EXPECT_EQ(failureOf(read<RecordingUpload>(R"({"phase":null})")), (Failure{Kind::valueNotFound, path("phase")}));
    EXPECT_EQ(failureOf(read<RecordingUpload>(R"({"message":null})")), (Failure{Kind::valueNotFound, path("message")}));
    auto lenient = read<RecordingUpload>(R"({"retryRecordingId":null,"completedMeetingId":null})");
    EXPECT_EQ(lenient.value(), RecordingUpload{});

    // Writers check nothing: a queue breaking every rule is written as held.
    RecordingUpload written;
    written.pendingCount = -1;
    written.queue = RecordingJSONObject{{"rubbish", RecordingJSONValue{RecordingJSONValue::null{}}}};
    EXPECT_EQ(support::encodeToText(encodeJSON(written)), R"({"pendingCount":-1,"queue":{"rubbish":null}})");
}

// ---------------------------------------------------------------------------
// Headless object

TEST(RecordingHeadlessRecords, EmptyObjectsReadAndWriteEmpty) {
    // No member of these records is required, and absent ones are left out of the text, not
    // written as null. value() throws on a failed read, so a refused {} also fails the test.
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadless>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessAuth>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessSync>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessCalendar>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessMarkdown>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessNoteDetail>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessSettings>("{}").value())), "{}");
    EXPECT_EQ(support::encodeToText(encodeJSON(read<RecordingHeadlessWidgetProjection>("{}").value())), "{}");
}

// Four of the five are in sync and the fifth is _projectionRevision. The first document sets them
// all to null at once, so a single one turning strict would fail the whole read.
TEST(RecordingHeadlessRecords, OnlyTheFiveLenientMembersTakeNull) {
    auto sync = read<RecordingHeadless>(R"({"sync":{"status":"paused","calendar":null,"attemptId":null,
        "markdown":null,"lastRequestedAt":null},"_projectionRevision":null,"projectionRevision":"r7"})");
    ASSERT_TRUE(sync.has_value());
    EXPECT_EQ(sync->sync->status, RecordingHeadlessSyncStatus::unknown);
    EXPECT_EQ(sync->sync->calendar, std::nullopt);
    EXPECT_EQ(sync->sync->attemptId, std::nullopt);
    EXPECT_EQ(sync->_projectionRevision, std::nullopt);  // the key without underscore is not it
    EXPECT_EQ(read<RecordingHeadless>(R"({"_projectionRevision":"r7"})")->_projectionRevision, "r7");

    // Paths are given in full, up to three keys deep, to pin that the failure is reported at the
    // null itself and not at an enclosing object.
    struct Case {
        const char* document;
        support::CodingPath at;
    } refused[] = {
        {R"({"sync":{"message":null}})", path("sync", "message")},
        {R"({"sync":{"calendarImplementation":null}})", path("sync", "calendarImplementation")},
        {R"({"status":null})", path("status")},
        {R"({"auth":{"canUpload":null}})", path("auth", "canUpload")},
        {R"({"sync":{"calendar":{"connected":null}}})", path("sync", "calendar", "connected")},
        {R"({"settings":{"revision":null}})", path("settings", "revision")},
        {R"({"noteDetail":null})", path("noteDetail")},
        {R"({"capabilities":null})", path("capabilities")},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(failureOf(read<RecordingHeadless>(c.document)), (Failure{Kind::valueNotFound, c.at})) << c.document;
    }
    // The fallback to unknown covers unrecognised strings; a number is still a type mismatch.
    EXPECT_EQ(failureOf(read<RecordingHeadless>(R"({"sync":{"status":3}})")),
              (Failure{Kind::typeMismatch, path("sync", "status")}));
}

// An empty boundsAt marks a document that must read. For eventCount, 9007199254740991 passes and
// the next integer fails. The status in settings and in widgetProjection is free text kept as it
// is, unlike the one in sync, which falls back to unknown.
TEST(RecordingHeadlessRecords, IntegersAndCapabilitiesKeepTheirBounds) {
    struct Case {
        std::string document;
        std::optional<support::CodingPath> boundsAt;
    } cases[] = {
        {R"({"sync":{"calendar":{"eventCount":9007199254740991}}})", std::nullopt},
        {R"({"sync":{"calendar":{"eventCount":9007199254740992}}})", path("sync", "calendar", "eventCount")},
        {R"({"sync":{"calendar":{"lastAttemptAtMs":-1}}})", path("sync", "calendar", "lastAttemptAtMs")},
        {R"({"sync":{"markdown":{"waitingCount":-1}}})", path("sync", "markdown", "waitingCount")},
        {R"({"settings":{"settingsRevisionEpoch":9007199254740992}})", path("settings", "settingsRevisionEpoch")},
        {R"({"settings":{"revision":0,"status":"whatever text"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto decoded = read<RecordingHeadless>(c.document);
        if (!c.boundsAt) {
            EXPECT_TRUE(decoded.has_value()) << c.document;
        } else {
            EXPECT_EQ(decoded.error(), corrupted(*c.boundsAt, kBounds)) << c.document;
        }
    }
    // The repeated entry breaks the rule, and the failure is placed at capabilities and not at the
    // second element.
    EXPECT_EQ(read<RecordingHeadless>(R"({"capabilities":["a.v1","a.v1"]})").error(),
              corrupted(path("capabilities"), kCapabilities));
    EXPECT_EQ(read<RecordingHeadless>(R"({"capabilities":[]})")->capabilities, std::vector<std::string>{});
    EXPECT_EQ(read<RecordingHeadless>(R"({"widgetProjection":{"status":"Any Text"}})")->widgetProjection->status,
              "Any Text");
}

TEST(RecordingHeadlessRecords, WritesOnlyPresentMembersUnchecked) {
    RecordingHeadless headless;
    headless.auth = RecordingHeadlessAuth{RecordingNativeStatus::needsSignIn, std::nullopt};
    headless.sync = RecordingHeadlessSync{};
    headless.sync->calendar = RecordingHeadlessCalendar{};
    // -1 passes the writer at this depth, and reading the same text back then fails at exactly
    // this member.
    headless.sync->calendar->eventCount = -1;
    headless._projectionRevision = "r1";
    const auto text = support::encodeToText(encodeJSON(headless));
    EXPECT_EQ(text, R"({"auth":{"status":"needs-sign-in"},"sync":{"calendar":{"eventCount":-1}},)"
                    R"("_projectionRevision":"r1"})");
    EXPECT_EQ(read<RecordingHeadless>(text).error(), corrupted(path("sync", "calendar", "eventCount"), kBounds));
}

}  // namespace
}  // namespace norvalis::app::recording_contract
