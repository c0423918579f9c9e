// Responses, errors and notifications, with the stop and quit-for-update
// results they carry.

#include "norvalis/app/companion_contract/companion_envelopes.hpp"

#include <gtest/gtest.h>

#include "companion_test_support.hpp"
#include "norvalis/app/companion_contract/companion_results.hpp"

namespace norvalis::app::companion_contract::companion_envelopes_tests {

using support::encodeJSON;
using support::rawValue;

namespace {

using namespace testing;
using namespace norvalis::app::companion_contract::test_support;
using Kind = support::DecodingErrorKind;
using StopResponse = CompanionResponseEnvelope<CompanionStopRecordingResult>;

// Base document for the edits below. It fills both the state and the completion and carries one
// key that reading drops, "extra" inside the state. The id is the text "7", so that an edit can
// swap it for the bare number 7 and show that a number is not taken for a text.
const char* kStopAnswer =
    R"({"jsonrpc":"2.0","id":"7","result":{"state":{"revision":5,"recording":{"phase":"idle","controls":)"
    R"({"start":{"enabled":true},"stop":{"enabled":false}},"permissions":{"microphone":{"status":"granted",)"
    R"("canRequest":false},"systemAudio":{"status":"promptable","canRequest":true}}},"lifecycle":)"
    R"({"replacement":{"allowed":true}},"extra":1},"completion":{"sessionId":"s-1","outcome":"saved"}}})";

// Reads the answer, writes it back, then runs a table of edits against it. A row gives a JSON
// pointer, the text to put there (std::nullopt takes the member away), the error kind to expect
// (std::nullopt when the document must still read) and, where the failure lies deeper than the
// edited place, the path it is reported at.
TEST(CompanionResponseEnvelope, StopAnswerReadsItsCompletionAndWritesOnlyWhatItHolds) {
    const auto answer = companionRead<StopResponse>(kStopAnswer);
    // Both checks are ASSERTs because the comparison below dereferences the optionals, and
    // dereferencing an empty one is undefined. With EXPECT the test would run on into that.
    ASSERT_TRUE(answer.result.has_value());
    ASSERT_TRUE(answer.result->completion.has_value());
    EXPECT_EQ(*answer.result->completion, (CompanionRecordingCompletion{"s-1", "saved"}));
    EXPECT_EQ(answer.error, std::nullopt);

    // The written document should equal the one read, less the key the state has no member for. A
    // type that began to keep unknown keys would fail here, and one that refused them would
    // already fail at the read above.
    auto expected = tree(kStopAnswer);
    expected["result"]["state"].erase("extra");
    EXPECT_EQ(companionWritten(answer), expected);
    // An absent member has to be left out, not written as null. This answer holds no error, for
    // instance, so a writer that put "error":null would be caught here.
    EXPECT_FALSE(companionHoldsNull(encodeJSON(answer)));

    // Each row starts again from the unedited answer: the first one breaks /id, yet the second
    // must read. The two rows with "update-in-progress" show that reasons have separate
    // vocabularies, since the word is accepted as the reason a control is disabled and refused as
    // the reason a replacement is blocked. The completion may be null or gone, but once present it
    // needs its sessionId.
    expectCompanionEdits<StopResponse>(
        kStopAnswer,
        {
            {"/id", "7", Kind::typeMismatch},
            {"/jsonrpc", R"("1.0")", std::nullopt},
            {"/result/state/recording/phase", R"("paused")", Kind::dataCorrupted},
            {"/result/state/recording/controls/start/disabledReason", R"("update-in-progress")", std::nullopt},
            {"/result/state/lifecycle/replacement/blockedReason", R"("update-in-progress")", Kind::dataCorrupted},
            {"/result/state/recordingSummary",
             R"({"total":-1,"capturing":0,"stopped":0,"waitingForAuth":0,"creatingStream":0,)"
             R"("streaming":0,"finalizing":0,"delivered":0,"blocked":0})",
             Kind::typeMismatch, "/result/state/recordingSummary/total"},
            {"/result/completion", "null", std::nullopt},
            {"/result/completion", std::nullopt, std::nullopt},
            {"/result/completion/outcome", R"("discarded")", std::nullopt},
            {"/result/completion/sessionId", std::nullopt, Kind::keyNotFound},
            {"/result", "null", std::nullopt},
            {"/method", R"("recording.stop")", std::nullopt},
            // The envelope takes a result and an error side by side.
            {"/error", R"({"code":-32001,"message":"m","data":{"kind":"recording-active"}})", std::nullopt},
        });
    // A result that does not read fails the envelope even beside an error.
    auto both = tree(kStopAnswer);
    // The error added here is the same one the table above accepts, so the missing lifecycle is
    // the sole cause of failure. The path checked below confirms that it came from the result and
    // not from the error.
    both["error"] = tree(R"({"code":-32001,"message":"m","data":{"kind":"recording-active"}})");
    both["result"]["state"].erase("lifecycle");
    const auto failed = support::decodeValue<StopResponse>(both);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().codingPath, companionPathOf("/result/state/lifecycle"));
}

TEST(CompanionResponseEnvelope, ErrorResponsesOfEveryKind) {
    // The members stand in the order jsonrpc, id, result, error. companionJsonRpcError fills code,
    // message and data from the kind alone, so a caller chooses only the kind.
    const StopResponse ambiguous{"2.0", "9", std::nullopt,
                                 companionJsonRpcError(CompanionErrorKind::operationAmbiguous)};
    // Comparing text and not trees also pins the order of the keys, and shows that an absent
    // result leaves no key behind.
    EXPECT_EQ(
        support::encodeToText(encodeJSON(ambiguous)),
        R"({"jsonrpc":"2.0","id":"9","error":{"code":-32001,"message":"Companion operation outcome is ambiguous",)"
        R"("data":{"kind":"operation-ambiguous"}}})");

    // The messages are spelled out here instead of being taken from the library, so that a changed
    // wording fails the test.
    const std::pair<CompanionErrorKind, std::string_view> messages[] = {
        {CompanionErrorKind::unsupportedProtocol, "Companion protocol is unsupported"},
        {CompanionErrorKind::unsupportedCapability, "Companion capability is unavailable"},
        {CompanionErrorKind::invalidArguments, "Companion request arguments are invalid"},
        {CompanionErrorKind::ownerChanged, "Companion owner changed"},
        {CompanionErrorKind::accountChanged, "Companion account changed"},
        {CompanionErrorKind::sessionMismatch, "Recording session changed"},
        {CompanionErrorKind::recordingActive, "Recording is already active"},
        {CompanionErrorKind::recordingUnavailable, "Recording is unavailable"},
        {CompanionErrorKind::permissionRequired, "Recording permission is required"},
        {CompanionErrorKind::permissionDenied, "Recording permission was denied"},
        {CompanionErrorKind::settingsUnavailable, "Companion settings are unavailable"},
        {CompanionErrorKind::updateBlocked, "Companion update is blocked"},
        {CompanionErrorKind::operationCancelled, "Companion operation was cancelled"},
        {CompanionErrorKind::operationAmbiguous, "Companion operation outcome is ambiguous"},
    };
    // Stops the test when a kind is added without a row: there are 14 rows, and the enum must have
    // 14 words. Only the counts are compared, so a kind must not be listed twice.
    ASSERT_EQ(std::size(messages), support::EnumWords<CompanionErrorKind>::words.size());
    // Takes each kind through text and back. The round trip alone would also pass if the kind were
    // written under a wrong key and read from that same key, so the last check looks it up in the
    // plain tree at error.data.kind. The text is added to the first checks to show which kind
    // failed.
    for (const auto& [kind, message] : messages) {
        const StopResponse response{"2.0", "req-1", std::nullopt, companionJsonRpcError(kind)};
        const std::string text = support::encodeToText(encodeJSON(response));
        const auto back = support::decodeFromText<StopResponse>(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, response) << text;
        EXPECT_EQ(back->error->message, message);
        EXPECT_EQ(back->error->code, -32001);
        EXPECT_EQ(tree(text)["error"]["data"]["kind"], std::string(rawValue(kind)));
    }

    const std::string errorAnswer = support::encodeToText(encodeJSON(ambiguous));
    // The kind must match its word exactly, in case and in hyphens. The code is not tied to the
    // kind: -32600 reads beside "operation-ambiguous", while -32001.0 is refused because it is
    // written as a fraction, though its value is whole. A null error counts as absent.
    expectCompanionEdits<StopResponse>(errorAnswer,
                                       {
                                           {"/error/data/kind", R"("OPERATION-AMBIGUOUS")", Kind::dataCorrupted},
                                           {"/error/data/kind", R"("operation_ambiguous")", Kind::dataCorrupted},
                                           {"/error/data/kind", R"("rate-limited")", Kind::dataCorrupted},
                                           {"/error/data", std::nullopt, Kind::keyNotFound},
                                           {"/error/code", "-32001.0", Kind::typeMismatch},
                                           {"/error/code", "-32600", std::nullopt},
                                           {"/error", "null", std::nullopt},
                                       });
    // Equality must take in the message too, with kind and code left alike. Otherwise the
    // comparison of whole responses in the loop above would prove less than it seems to.
    auto otherMessage = ambiguous;
    otherMessage.error->message = "other";
    EXPECT_NE(otherMessage, ambiguous);
    // Neither result nor error: the envelope reads, and writes only its two keys.
    const auto bare = companionRead<StopResponse>(R"({"id":"9","jsonrpc":"2.0"})");
    // The input has id first and the output has jsonrpc first: the order written belongs to the
    // type, not to the document that was read.
    EXPECT_EQ(support::encodeToText(encodeJSON(bare)), R"({"jsonrpc":"2.0","id":"9"})");
}

// The template argument alone decides how params are read. The method is kept as text and not
// compared with that type, which is why a made-up method name reads in the edits below.
TEST(CompanionNotificationEnvelope, ParametersAreRequiredAndReadByTheirType) {
    using Workspace = CompanionNotificationEnvelope<CompanionWorkspaceChanged>;
    const char* changed =
        R"({"jsonrpc":"2.0","method":"workspace.changed","params":{"resource":"notes","accountScopeFingerprint":"anything"}})";
    const auto read = companionRead<Workspace>(changed);
    EXPECT_EQ(read.params.resource, CompanionWorkspaceResource::notes);
    EXPECT_EQ(support::encodeToText(encodeJSON(read)), changed);
    // "calendar" is another word of the resource vocabulary and "files" is not. The envelope has
    // no member for an id, so a document that carries one is still read as a notification and the
    // id is dropped.
    expectCompanionEdits<Workspace>(changed, {
                                                 {"/params", std::nullopt, Kind::keyNotFound},
                                                 {"/params/resource", R"("files")", Kind::dataCorrupted},
                                                 {"/params/resource", R"("calendar")", std::nullopt},
                                                 {"/method", R"("not.a.notification")", std::nullopt},
                                                 {"/id", R"("x")", std::nullopt},
                                             });
    // Here outcome comes before sessionId, the reverse of the member order in the expected value,
    // so members must be found by name.
    const auto completed = companionRead<CompanionNotificationEnvelope<CompanionRecordingCompletion>>(
        R"({"jsonrpc":"2.0","method":"recording.completed","params":{"outcome":"saved","sessionId":"s-1"}})");
    EXPECT_EQ(completed.params, (CompanionRecordingCompletion{"s-1", "saved"}));
}

// The disposition does not govern which other members may appear. A reader must not infer from
// "accepted" that a reason is absent, or from "blocked" that one is given.
TEST(CompanionQuitForUpdateResultDocument, MembersAreReadWhateverTheDisposition) {
    const char* blocked = R"({"disposition":"blocked","reason":"recording-active"})";
    const auto readBlocked = companionRead<CompanionQuitForUpdateResult>(blocked);
    EXPECT_EQ(readBlocked.handoffId, std::nullopt);
    EXPECT_EQ(readBlocked.captureAdmissionFenced, std::nullopt);
    EXPECT_EQ(support::encodeToText(encodeJSON(readBlocked)), blocked);

    const char* accepted =
        R"({"disposition":"accepted","handoffId":"h-1","ownerEpoch":"E1","captureAdmissionFenced":false})";
    const auto readAccepted = companionRead<CompanionQuitForUpdateResult>(accepted);
    EXPECT_EQ(support::encodeToText(encodeJSON(readAccepted)), accepted);
    // An empty flag and a flag that holds false are different values. Here the document says
    // false, and clearing the member must make the two results unequal.
    auto unfenced = readAccepted;
    unfenced.captureAdmissionFenced.reset();
    EXPECT_NE(unfenced, readAccepted);

    // A reason is added to an accepted result and judged by its word alone: "owner-unavailable"
    // reads and "update-in-progress" does not. The flag must be a JSON boolean, so the text
    // "false" is refused.
    expectCompanionEdits<CompanionQuitForUpdateResult>(
        accepted, {
                      {"/disposition", R"("ACCEPTED")", Kind::dataCorrupted},
                      {"/disposition", R"("deferred")", Kind::dataCorrupted},
                      {"/captureAdmissionFenced", R"("false")", Kind::typeMismatch},
                      {"/reason", R"("update-in-progress")", Kind::dataCorrupted},
                      {"/reason", R"("owner-unavailable")", std::nullopt},
                      {"/handoffId", "null", std::nullopt},
                  });
}

}  // namespace
}  // namespace norvalis::app::companion_contract::companion_envelopes_tests
