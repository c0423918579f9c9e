// The upload status projection over the core's answer documents: the
// snapshot reading and its defaults, the last recording's delivery with the
// durable-receipt notice, the queue items and the diagnostics that ride on
// the same answer. Documents go in directly, as tables.

#include "norvalis/app/capture_service/capture_upload_projection.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/support/localized_texts.hpp"

namespace norvalis::app::capture_service {
namespace {

// The fill of 64 characters makes the whole ID 74 characters long, and the live state is expected
// to give it back unchanged.
const std::string kDeliveredRecordingID = "recording-" + std::string(64, 'b');
// Default authority of every answer set. The failure memory test changes only its second number,
// from 1 to 2, and that is already enough to count as another scope.
const core_bridge::VelmoraNorvalisCompositeAuthorityEpoch kAuthority{7, 1, 2, 3};
// The projector receives its time as an argument, so a fixed instant keeps results independent of
// when the tests run. Repeated runs also see the same time, so a difference between them comes
// from the answers or from what the projector remembers.
const auto kNow = std::chrono::system_clock::time_point{std::chrono::seconds{1'765'000'000}};

// A receipt as it stands before delivery is confirmed. Both flags hold the opposite of what a
// confirmed delivery leaves behind, so a test can tell that the projection rewrote them.
capture_state::CaptureRecordingReceipt streamedReceipt() {
    capture_state::CaptureRecordingReceipt receipt;
    receipt.uploadIntentID = "intent-1";
    receipt.recordingID = kDeliveredRecordingID;
    receipt.stoppedAt = "2025-03-04T09:20:00.000Z";
    receipt.savedLocally = true;
    receipt.streamingCompleted = false;
    return receipt;
}

// The core answers of one projection.
struct Answers {
    // Not explicit, so a test can write the answers as a braced list. An empty recording means the
    // lookup yields nothing. The authority defaults to kAuthority, so a case without one has to
    // pass both trailing arguments, as in {upload, std::nullopt, std::nullopt}.
    Answers(std::string upload, std::optional<std::string> recording = std::nullopt,
            std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> authority = kAuthority)
        : upload(std::move(upload)), recording(std::move(recording)), authority(authority) {}
    std::string upload;
    std::optional<std::string> recording;
    std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> authority;
};

// Runs one projection: the upload answer goes in directly, while the recording and the authority
// are supplied through callbacks. The projector comes by reference because it remembers what it
// has reported, and several tests depend on that memory between calls. The callbacks refer to the
// caller's often temporary answers, so they are valid only during this call.
std::optional<CaptureUploadProjectionResult> run(CaptureUploadProjector& projector, const Answers& answers,
                                                 const std::optional<capture_state::CaptureRecordingReceipt>& last,
                                                 std::vector<std::string>* askedIntents = nullptr) {
    return projector.project(
        answers.upload, last,
        [&](const std::string& intent) {
            // Recording the lookups lets a test check which intent was asked for, and that an
            // unusable upload answer leads to no lookup at all.
            if (askedIntents) askedIntents->push_back(intent);
            return answers.recording;
        },
        [&] { return answers.authority; }, kNow);
}

// The single queue item has an audio duration but no byte count, so its projection is expected to
// end in 0.
const std::string kExampleUpload =
    R"({"phase":"uploaded","message":"All uploaded","pendingCount":0,"hasDurableReceipt":true,)"
    R"("hasVolatilePendingRecordings":false,"queue":{"items":[)"
    R"({"recordingId":"r-1","phase":"uploaded","createdAt":"2025-03-04T09:20:00.000Z","audioDurationMs":1200}]}})";
// The durable byte count is 0 here, yet the projected upload is expected to be durable: for a
// delivered recording the phase decides, not the journal.
const std::string kDeliveredRecording =
    R"({"delivery_phase":"delivered","completed_meeting_id":"hm-1","hosted_account_generation":4,)"
    R"("journal_durable_bytes":0})";

TEST(CaptureUploadProjection, DeliveredLastRecordingIsConfirmedAndNotifiedOnce) {
    CaptureUploadProjector projector;
    std::vector<std::string> asked;
    auto result = run(projector, {kExampleUpload, kDeliveredRecording}, streamedReceipt(), &asked);
    ASSERT_TRUE(result);
    // The lookup uses the receipt's upload intent ID, not its recording ID, and happens exactly
    // once per projection.
    EXPECT_EQ(asked, std::vector<std::string>{"intent-1"});
    EXPECT_EQ(result->status.phase, capture_state::CaptureUploadPhase::uploaded);
    EXPECT_EQ(result->status.message, "All uploaded");
    EXPECT_TRUE(result->status.hasDurableReceipt);
    EXPECT_FALSE(result->hasVolatilePendingRecordings);
    ASSERT_EQ(result->status.queueItems.size(), 1u);
    EXPECT_EQ(result->status.queueItems[0],
              (capture_state::CaptureUploadQueueItem{"r-1", capture_state::CaptureUploadPhase::uploaded,
                                                     "2025-03-04T09:20:00.000Z", 1200, 0}));
    EXPECT_EQ(result->status.lastRecordingUpload,
              (capture_state::CaptureLastRecordingUpload{"intent-1", capture_state::CaptureUploadPhase::uploaded, true,
                                                         "hm-1", false}));
    // The authority is attached to a confirmed delivery only; the phase table below expects none
    // in any of its rows.
    EXPECT_EQ(result->status.lastRecordingUploadAuthority, kAuthority);
    ASSERT_TRUE(result->lastRecording);
    // The receipt went in as saved locally and not streamed; a confirmed delivery turns both flags
    // round.
    EXPECT_FALSE(result->lastRecording->savedLocally);
    EXPECT_TRUE(result->lastRecording->streamingCompleted);
    EXPECT_TRUE(result->notifyDurableReceipt);

    // The live state then names the completed recording.
    capture_state::CaptureSnapshot snapshot;
    snapshot.uploadObservationAvailable = true;
    snapshot.upload = result->status;
    snapshot.lastRecording = result->lastRecording;
    EXPECT_EQ(snapshot.liveStatePayload()["upload"]["completedRecordingId"], kDeliveredRecordingID);

    // The rewritten receipt goes back in, as it would on the next poll. The status must come out
    // identical, and only the notice is held back, because the projector remembers this delivery.
    auto again = run(projector, {kExampleUpload, kDeliveredRecording}, result->lastRecording);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->notifyDurableReceipt);
    EXPECT_EQ(again->status, result->status);

    // Another hosted account generation is another receipt.
    auto newGeneration =
        run(projector, {kExampleUpload, R"({"delivery_phase":"delivered","hosted_account_generation":5})"},
            result->lastRecording);
    ASSERT_TRUE(newGeneration);
    // The intent and the recording are unchanged and only the generation moved from 4 to 5, so the
    // generation must be part of what identifies a receipt already notified.
    EXPECT_TRUE(newGeneration->notifyDurableReceipt);
}

// Each row pairs one recording answer and authority with the upload it must yield. No row is a
// confirmed delivery, so none may notify or carry an authority.
TEST(CaptureUploadProjection, LastRecordingPhaseAndBindingFollowTheRecordingSnapshot) {
    struct Case {
        const char* name;
        // Empty stands for a lookup that gave no answer.
        std::optional<std::string> recording;
        std::optional<core_bridge::VelmoraNorvalisCompositeAuthorityEpoch> authority;
        // Empty means the answer was unusable, so the status must show no upload for the last
        // recording.
        std::optional<capture_state::CaptureLastRecordingUpload> expected;
        // This flag and the next are compared only in rows without an expected upload; the other
        // rows compare the whole receipt instead.
        bool streamedAfter;
        bool savedLocallyAfter;
    };
    // Durability while streaming needs a real number above zero: 1 gives true, while 0, a missing
    // count and the Boolean true all give false. Delivery without an authority still counts as
    // uploaded and durable, but the meeting ID is withheld and the last flag is set. In the final
    // row the key is "phase", which is not accepted in place of "delivery_phase".
    const Case cases[] = {
        {"creating stream", R"({"delivery_phase":"creating_stream","journal_durable_bytes":1})", kAuthority,
         capture_state::CaptureLastRecordingUpload{
             "intent-1", capture_state::CaptureUploadPhase::uploading, true, {}, false},
         true, true},
        {"streaming, nothing durable", R"({"delivery_phase":"streaming","journal_durable_bytes":0})", kAuthority,
         capture_state::CaptureLastRecordingUpload{
             "intent-1", capture_state::CaptureUploadPhase::uploading, false, {}, false},
         true, true},
        {"durable bytes as a Boolean", R"({"delivery_phase":"streaming","journal_durable_bytes":true})", kAuthority,
         capture_state::CaptureLastRecordingUpload{
             "intent-1", capture_state::CaptureUploadPhase::uploading, false, {}, false},
         true, true},
        {"waiting for auth", R"({"delivery_phase":"waiting_for_auth"})", kAuthority,
         capture_state::CaptureLastRecordingUpload{
             "intent-1", capture_state::CaptureUploadPhase::needsSignIn, false, {}, false},
         true, true},
        {"blocked", R"({"delivery_phase":"blocked"})", kAuthority,
         capture_state::CaptureLastRecordingUpload{
             "intent-1", capture_state::CaptureUploadPhase::failed, false, {}, false},
         true, true},
        {"delivered without authority", kDeliveredRecording, std::nullopt,
         capture_state::CaptureLastRecordingUpload{
             "intent-1", capture_state::CaptureUploadPhase::uploaded, true, {}, true},
         true, true},
        {"failing snapshot", std::nullopt, kAuthority, std::nullopt, false, true},
        {"not JSON", "snapshot", kAuthority, std::nullopt, false, true},
        {"no delivery phase", R"({"phase":"delivered"})", kAuthority, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new projector for each row keeps a remembered delivery from influencing the next one.
        CaptureUploadProjector projector;
        capture_state::CaptureRecordingReceipt last = streamedReceipt();
        // The receipt starts as streamed and not saved locally, the reverse of what an unusable
        // answer must produce, so the fallback shows up in both flags.
        last.streamingCompleted = true;
        last.savedLocally = false;
        auto result = run(projector, {kExampleUpload, c.recording, c.authority}, last);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status.lastRecordingUpload, c.expected);
        EXPECT_FALSE(result->status.lastRecordingUploadAuthority);
        EXPECT_FALSE(result->notifyDurableReceipt);
        if (c.expected) {
            // Only a confirmed delivery rewrites the receipt.
            EXPECT_EQ(result->lastRecording, last);
        } else {
            EXPECT_EQ(result->lastRecording->streamingCompleted, c.streamedAfter);
            EXPECT_EQ(result->lastRecording->savedLocally, c.savedLocallyAfter);
        }
    }
}

// The upload answer is checked before anything else. A missing, unknown or non-string phase, a
// document that is no object, and text that is no JSON each give an empty result.
TEST(CaptureUploadProjection, UnusableUploadSnapshotChangesNothing) {
    const std::string answers[] = {
        R"({"message":"no phase"})", R"({"phase":"paused"})", R"({"phase":3})", R"(["phase","uploaded"])", "not json",
    };
    for (const std::string& answer : answers) {
        SCOPED_TRACE(answer);
        CaptureUploadProjector projector;
        std::vector<std::string> asked;
        EXPECT_FALSE(run(projector, {answer, kDeliveredRecording}, streamedReceipt(), &asked));
        EXPECT_TRUE(asked.empty());
        // Nothing was remembered: the first real delivery still notifies.
        auto result = run(projector, {kExampleUpload, kDeliveredRecording}, streamedReceipt());
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->notifyDurableReceipt);
    }
}

// Wrongly typed values do not fail the projection; each one falls back separately. The defaults
// differ: hasDurableReceipt given as 1 becomes false, while hasVolatilePendingRecordings given as
// "no" becomes true.
TEST(CaptureUploadProjection, LenientReadsFallBackToTheirDefaults) {
    CaptureUploadProjector projector;
    auto result = run(projector,
                      {R"({"phase":"queued","message":5,"pendingCount":true,"hasDurableReceipt":1,)"
                       R"("hasVolatilePendingRecordings":"no","queue":{"items":[)"
                       R"({"recordingId":"a","phase":"uploaded"},)"
                       R"({"recordingId":"b","phase":"paused","createdAt":"t"},)"
                       R"({"recordingId":"c","phase":"queued","createdAt":"t","audioBytes":"9"},)"
                       R"({"recordingId":"d","phase":"queued","createdAt":"t","audioBytes":18446744073709551615},)"
                       R"(7]}})",
                       std::nullopt},
                      std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status.message, support::norvalis_l10n::string("capture.upload_status.ready"));
    EXPECT_EQ(result->status.pendingCount, 0);
    EXPECT_FALSE(result->status.hasDurableReceipt);
    EXPECT_TRUE(result->hasVolatilePendingRecordings);
    // Item a is dropped for its missing createdAt, b for its unknown phase, and 7 because it is no
    // object. Items c and d stay, since a bad byte count costs only the count: the string "9" and
    // the largest unsigned 64-bit number both read as 0.
    EXPECT_EQ(result->status.queueItems, (std::vector<capture_state::CaptureUploadQueueItem>{
                                             {"c", capture_state::CaptureUploadPhase::queued, "t", 0, 0},
                                             {"d", capture_state::CaptureUploadPhase::queued, "t", 0, 0}}));
    EXPECT_FALSE(result->lastRecording);
    EXPECT_FALSE(result->status.lastRecordingUpload);
}

// Builds one failure entry. The occurrences text is inserted as raw JSON, so a caller can pass a
// number, a Boolean or a quoted string; an empty text leaves the key out altogether.
std::string failureEntry(const std::string& occurrences) {
    return R"({"recordingId":"rec-1","failure":{"stage":"audio-delivery","category":"offline","attempt":2,)"
           R"("retryable":true},"origin":"observed","detail":"unknown","recordingStopped":false,)"
           R"("fullAudioFallbackSelected":false)" +
           (occurrences.empty() ? std::string() : R"(,"occurrences":)" + occurrences) + "}";
}

// Wraps comma-separated failure entries in an upload answer. An empty text gives an empty
// recentFailures list, which is not the same as a missing one.
std::string uploadWithFailures(const std::string& failures, bool hasFailedUploads = false) {
    return std::string(R"({"phase":"failed","hasFailedUploads":)") + (hasFailedUploads ? "true" : "false") +
           R"(,"recentFailures":[)" + failures + "]}";
}

// The delta is the rise since the last count seen, or the whole count at first sight or after a
// drop. A milestone is a power of two passed or reached by that rise: 2 to 3 passes none, 3 to 4
// reaches 4, and a first 7 passes 1, 2 and 4.
TEST(CaptureUploadProjection, OccurrenceCountsReportDeltasAndPowerOfTwoMilestones) {
    struct Step {
        std::string occurrences;
        bool reported;
        std::uint64_t delta;
        bool milestone;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"2 to 3", {{"2", true, 2, true}, {"3", true, 1, false}}},
        {"3 to 4", {{"3", true, 3, true}, {"4", true, 1, true}}},
        {"5 to 2, restarted counter", {{"5", true, 5, true}, {"2", true, 2, true}}},
        {"first 7", {{"7", true, 7, true}}},
        {"3 after 3", {{"3", true, 3, true}, {"3", false, 0, false}}},
        {"whole number with a fraction part of zero", {{"4.0", true, 4, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared by the steps of one case, because each delta is measured against the count
        // remembered from the step before.
        CaptureUploadProjector projector;
        for (const Step& step : c.steps) {
            auto result = run(projector, {uploadWithFailures(failureEntry(step.occurrences))}, std::nullopt);
            ASSERT_TRUE(result);
            // A failure with a valid count is reported as a stream and must not appear among the
            // single failures as well.
            EXPECT_TRUE(result->failureReports.failures.empty());
            ASSERT_EQ(result->failureReports.streams.size(), step.reported ? 1u : 0u);
            if (!step.reported) continue;
            EXPECT_EQ(result->failureReports.streams[0].delta, step.delta);
            EXPECT_EQ(result->failureReports.streams[0].milestone, step.milestone);
            EXPECT_EQ(result->failureReports.streams[0].diagnostic.tags().at("failure_category"), "offline");
        }
    }
}

TEST(CaptureUploadProjection, FailuresWithoutAValidCountAreReportedOncePerKey) {
    // In turn: no count, zero, a count that is too large, a fraction, a Boolean and a quoted
    // number. Each sends the entry down the uncounted path, where a repeat is silent because there
    // is no delta to report.
    for (const std::string occurrences : {"", "0", "1000001", "2.5", "true", "\"3\""}) {
        SCOPED_TRACE(occurrences);
        CaptureUploadProjector projector;
        auto first = run(projector, {uploadWithFailures(failureEntry(occurrences))}, std::nullopt);
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->failureReports.streams.empty());
        ASSERT_EQ(first->failureReports.failures.size(), 1u);
        // The outcome is derived from retryable being true, and the attempt number becomes text.
        // Origin and detail are in the entry but stay out of this metadata.
        EXPECT_EQ(first->failureReports.failures[0].metadata,
                  (observability::LogMetadata{{"stage", "audio-delivery"},
                                              {"category", "offline"},
                                              {"attempt", "2"},
                                              {"outcome", "retry-scheduled"}}));
        auto second = run(projector, {uploadWithFailures(failureEntry(occurrences))}, std::nullopt);
        ASSERT_TRUE(second);
        EXPECT_TRUE(second->failureReports.failures.empty());
    }
}

// One projector runs through nearly the whole test, so the order of the steps matters: each
// expectation rests on what the earlier answers left in memory.
TEST(CaptureUploadProjection, FailureMemoryFollowsAuthorityAndIsPrunedToTheAnswer) {
    // This entry has no occurrences, so it is reported once and then stays silent for as long as
    // it is remembered.
    const std::string permanent =
        R"({"recordingId":"rec-2","failure":{"stage":"finalization","category":"http-rejected","attempt":1,)"
        R"("retryable":false,"httpStatus":409}})";
    CaptureUploadProjector projector;
    auto first = run(projector, {uploadWithFailures(permanent, true)}, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->failureReports.needsAttention);
    ASSERT_EQ(first->failureReports.failures.size(), 1u);
    EXPECT_EQ(first->failureReports.failures[0].metadata.at("httpStatus"), "409");
    EXPECT_EQ(first->failureReports.failures[0].metadata.at("outcome"), "permanent");

    auto same = run(projector, {uploadWithFailures(permanent, true)}, std::nullopt);
    // The flag is still true in the answer, but attention is asked for only when it was not set
    // before.
    EXPECT_FALSE(same->failureReports.needsAttention);
    EXPECT_TRUE(same->failureReports.failures.empty());

    // Without an authority nothing is reported nor forgotten.
    auto signedOut = run(projector, {uploadWithFailures(""), std::nullopt, std::nullopt}, std::nullopt);
    // The list was empty here too, yet the failure stays known in the next step. With an
    // authority, the same empty list would have pruned it.
    EXPECT_FALSE(signedOut->reportAuthority);
    auto stillKnown = run(projector, {uploadWithFailures(permanent, true)}, std::nullopt);
    EXPECT_TRUE(stillKnown->failureReports.failures.empty());

    // A number is not the flag; an answer without the failure prunes it.
    auto pruned = run(projector, {R"({"phase":"idle","hasFailedUploads":1,"recentFailures":[]})"}, std::nullopt);
    // Reading the 1 as false also resets the remembered flag, which is why the next answer asks
    // for attention again.
    EXPECT_FALSE(pruned->failureReports.needsAttention);
    auto back = run(projector, {uploadWithFailures(permanent, true)}, std::nullopt);
    EXPECT_TRUE(back->failureReports.needsAttention);
    EXPECT_EQ(back->failureReports.failures.size(), 1u);

    // Another account scope reports everything afresh.
    auto otherScope = run(projector,
                          {uploadWithFailures(permanent, true), std::nullopt,
                           core_bridge::VelmoraNorvalisCompositeAuthorityEpoch{7, 2, 2, 3}},
                          std::nullopt);
    EXPECT_TRUE(otherScope->failureReports.needsAttention);
    EXPECT_EQ(otherScope->failureReports.failures.size(), 1u);

    // Queue items stand in for missing recent failures.
    CaptureUploadProjector fromQueue;
    // The answer has no recentFailures key at all. The entry lacks the createdAt that a status
    // queue item needs, but its failure is still read.
    auto queued = run(fromQueue, {R"({"phase":"failed","queue":{"items":[)" + permanent + "]}}"}, std::nullopt);
    EXPECT_EQ(queued->failureReports.failures.size(), 1u);
}

// Builds one cleanup entry in which only the sequence varies, since the sequence alone decides
// whether a pass is reported.
std::string cleanup(int sequence) {
    return R"({"sequence":)" + std::to_string(sequence) +
           R"(,"trigger":"daily","scannedRecordings":4,"unconfirmedRecordings":1,"cleanedRecordings":2,)"
           R"("cleanupFailures":0})";
}

// The projector keeps the highest sequence reported so far and passes on only entries above it, so
// the calls below build on one another.
TEST(CaptureUploadProjection, AudioCleanupPassesAreReportedOnceInRisingOrder) {
    CaptureUploadProjector projector;
    auto upload = [](const std::vector<int>& sequences) {
        std::string entries;
        // The comma goes before every entry but the first, which keeps the list valid JSON for any
        // number of sequences.
        for (int s : sequences) entries += (entries.empty() ? "" : ",") + cleanup(s);
        return R"({"phase":"idle","audioCleanup":[)" + entries + "]}";
    };
    auto sequencesOf = [](const CaptureUploadProjectionResult& r) {
        std::vector<std::uint64_t> out;
        for (const auto& d : r.audioCleanups) out.push_back(d.sequence());
        return out;
    };
    // From 3, 2, 5 the 3 is reported, the 2 is skipped for being below it, and the 5 follows. The
    // mark is then 5, so the next answer yields only 6.
    EXPECT_EQ(sequencesOf(*run(projector, {upload({3, 2, 5})}, std::nullopt)), (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(sequencesOf(*run(projector, {upload({5, 6})}, std::nullopt)), (std::vector<std::uint64_t>{6}));
    // A list of nine is refused as a whole, not cut short: not even 7 is reported and the mark
    // stays at 6. That is why the 9 can still be reported afterwards.
    EXPECT_TRUE(sequencesOf(*run(projector, {upload({7, 8, 9, 10, 11, 12, 13, 14, 15})}, std::nullopt)).empty());
    EXPECT_EQ(projector.reportedAudioCleanupSequence(), 6u);
    // Audio cleanups are no account matter: reported without an authority.
    EXPECT_EQ(sequencesOf(*run(projector, {upload({9}), std::nullopt, std::nullopt}, std::nullopt)),
              (std::vector<std::uint64_t>{9}));
}

}  // namespace
}  // namespace norvalis::app::capture_service
