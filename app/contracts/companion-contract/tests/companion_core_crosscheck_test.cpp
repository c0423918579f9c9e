// Each side reads the other's bytes. The core's companion control owner is
// driven the way the application's transport drives it; every request it
// reads is written by this side's documents, and every document it writes
// (states, the initialize answer, health documents, error answers, results,
// notifications) is read here. The core writes absent members as null and
// reads strictly; this side writes no null and reads leniently. The two
// declarations of the protocol's tables (capabilities, methods,
// notifications, error kinds) are compared whole.

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "companion_test_support.hpp"
#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/companion_contract/companion_envelopes.hpp"
#include "norvalis/app/companion_contract/companion_health.hpp"
#include "norvalis/app/companion_contract/companion_requests.hpp"
#include "norvalis/app/companion_contract/companion_results.hpp"
#include "norvalis/app/companion_contract/companion_uploads.hpp"
#include "norvalis/domain/companion_control_owner.hpp"
#include "norvalis/domain/companion_protocol.hpp"
#include "norvalis/domain/companion_uploads.hpp"

namespace norvalis::app::companion_contract::companion_core_crosscheck_tests {

using support::encodeJSON;

namespace {

using namespace testing;
using namespace norvalis::app::companion_contract::test_support;
namespace core = norvalis::domain::companion_control_v2_session;
namespace owner = norvalis::domain::companion_control_v2_owner;
namespace op = owner::operation;

// The clock is a fixed value, so runs do not depend on the machine's time. Replay metadata and the
// Begin that admits the request carry this same value, so a request is never older or newer than
// the owner's clock here.
constexpr std::uint64_t kCrossNow = 1700000000000;
// The owner is opened with this epoch, and replay metadata, quit parameters and the health request
// repeat it. The answers are expected to carry it back, so all of these must use the one constant.
constexpr const char* kCrossEpoch = "epoch-0001";
// The client named at initialize must be the client named in the replay metadata of later
// requests, hence one constant for both.
constexpr const char* kCrossClient = "client-0001";
// Passed with Initialize, each Begin and the health support check, whose document is expected to
// return this same number.
constexpr std::uint32_t kCrossPeer = 4242;

// Gives 64 copies of one character, so hexDigits('a') is a string of 64 times "a". Tests use a
// different digit for each role in a document, so a value read into the wrong member shows up in a
// comparison.
std::string hexDigits(char digit) { return std::string(64, digit); }

// The core's JSON with its null members left out, as this side writes it.
support::JSON withoutNullMembers(const support::JSON& value) {
    // Works down through nested values. An object whose members were all null stays as an empty
    // object: {"a":null,"b":{"c":null}} becomes {"b":{}}.
    if (value.is_object()) {
        support::JSON out = support::JSON::object();
        for (const auto& [key, member] : value.items()) {
            if (!member.is_null()) out[key] = withoutNullMembers(member);
        }
        return out;
    }
    // Null elements of an array are kept, since dropping them would shift the positions of the
    // others: [null,{"a":null}] becomes [null,{}].
    if (value.is_array()) {
        support::JSON out = support::JSON::array();
        for (const auto& element : value) out.push_back(withoutNullMembers(element));
        return out;
    }
    // Strings, numbers and booleans come back unchanged, and so does a null that is not an object
    // member.
    return value;
}

// Reads a document the core wrote and checks that every member came through:
// written again here, it equals the core's document without its nulls.
template <support::Decodable T>
T readCoreDocument(const support::JSON& written, const std::string& what) {
    // The reader is lenient, so a successful decode alone proves little: a member it does not know
    // could pass unnoticed. The comparison further down is what catches that.
    const auto decoded = support::decodeValue<T>(written);
    EXPECT_TRUE(decoded.has_value()) << what << ": " << (decoded ? "" : decoded.error().description) << " at "
                                     << (decoded ? "" : describe(decoded.error().codingPath)) << "\n"
                                     << written.dump();
    // A failed read is already recorded, and a default value lets the calling test go on. T must
    // therefore be default constructible, and callers assert that a result is present before they
    // look inside it.
    if (!decoded) return T{};
    // A member dropped or changed while reading is missing or different when the value is written
    // again. The core's nulls are removed first, because an absent optional is written here
    // without its key.
    EXPECT_EQ(companionWritten(*decoded), withoutNullMembers(written)) << what;
    return *decoded;
}

// Goes through this side's real encoder, so what the core receives is what the application would
// write. The result is an ordinary JSON value that a test can still edit, as the upload page test
// does with "nextOffset".
template <class T>
support::JSON writtenHere(const T& value) {
    return support::JSON(encodeJSON(value));
}

// Input for the core's projection, not a state document. expectedIdleState() is what these facts
// must turn into, so the two have to be changed together.
support::JSON idleFacts() {
    return {{"revision", 1},      {"status", "idle"},     {"microphone", "granted"}, {"systemAudio", "granted"},
            {"ownerReady", true}, {"updateFenced", false}};
}

// Reads the facts with the core's own reader, so a misspelled or missing member in the test's JSON
// shows as a failure with the document printed. Default facts are then returned so that the test
// can continue.
core::CompanionNativeStateFacts coreFacts(const support::JSON& document) {
    auto read = core::read_document<core::CompanionNativeStateFacts>(document);
    EXPECT_TRUE(read.has_value()) << document.dump();
    return read.value_or(core::CompanionNativeStateFacts{});
}

// An owner offering this side's capability list, with one negotiated client.
class CoreOwnerPeer {
public:
    // Runs the handshake in the order the owner needs: open the owner, open a connection,
    // initialize on it, finish the initialize. Requests are admitted only on a connection that has
    // been through this, so a test can call request() and answer() at once.
    CoreOwnerPeer() : owner_(openOwner()) {
        connection_ = ok(op::OpenConnection{})["connectionId"].get<std::uint64_t>();
        CompanionInitializeParameters params{companion_control_v2_contract::protocolVersion,
                                             {kCrossClient, "norvalis-mcp", "1.2.3"},
                                             companion_control_v2_contract::capabilities()};
        // Initialize goes without replay metadata, because that metadata names the owner's epoch
        // and a client first reads the epoch from this very answer. The request still takes
        // sequence 1, so its id is "req-00000001".
        initializeAnswer_ = ok(op::Initialize{connection_, kCrossPeer, request("companion.initialize", params, false),
                                              coreFacts(idleFacts()), kCrossNow});
        // Checked apart from ok(): the owner can carry out the operation and still report in the
        // answer whether the client was negotiated.
        EXPECT_EQ(initializeAnswer_["negotiated"], true) << initializeAnswer_.dump();
        // The handshake takes this second operation after the answer has been taken, and it has to
        // come before the first Begin.
        ok(op::FinishInitialize{connection_, true});
    }

    // Single way into the owner for all operations, so a refusal is reported in one place with its
    // kind as a number. A refused operation yields a default JSON value, and the checks on its
    // members in the caller then fail as well.
    support::JSON ok(const owner::CompanionOwnerOperation& operation) {
        auto out = owner_.apply_operation(operation);
        EXPECT_TRUE(out.has_value()) << "owner refused the operation, kind "
                                     << (out ? 0 : static_cast<int>(out.error().kind));
        return out.value_or(support::JSON());
    }

    // A request written by this side's envelope, with replay metadata.
    template <class P>
    support::JSON request(std::string method, const P& params, bool withMeta = true) {
        // "req-", eight digits and the terminator take 13 bytes, so 16 leave room to spare, and
        // snprintf cuts off rather than writing past the end. Sequence 2 gives "req-00000002".
        char id[16];
        std::snprintf(id, sizeof id, "req-%08llu", static_cast<unsigned long long>(sequence_));
        CompanionRequestEnvelope<P> envelope{"2.0", id, std::move(method), params, std::nullopt};
        // The id and the replay metadata are taken from the same counter value, so request
        // "req-00000002" carries sequence 2.
        if (withMeta) envelope.meta = CompanionReplayMetadata{kCrossClient, kCrossEpoch, sequence_, kCrossNow};
        // Advanced after both uses, and also for requests without metadata, so no two requests of
        // a peer share an id and the sequences in the metadata keep rising. Initialize uses 1, so
        // the first request with metadata carries 2.
        ++sequence_;
        return writtenHere(envelope);
    }

    // Admits `message` and answers it with `result`; the owner's response.
    support::JSON answer(const support::JSON& message, const support::JSON& result) {
        // Begin hands the message to the owner and returns a claim; the owner writes no answer
        // until that claim is completed with a result.
        const support::JSON admitted =
            ok(op::Begin{std::nullopt, connection_, kCrossPeer, message, hexDigits('a'), kCrossNow, std::nullopt});
        // With a disposition other than "admitted" there is no claim to complete, so this check
        // points at the refusal itself rather than at the failure that would follow.
        EXPECT_EQ(admitted["disposition"], "admitted") << admitted.dump();
        // The claim id ties the result to the admitted request, which is how the answer gets that
        // request's id. If the id is missing, 0 is passed. What comes back is the "response"
        // member, the envelope a client would receive.
        return ok(
            op::Complete{std::nullopt, admitted.value("claimId", std::uint64_t{0}), result, kCrossNow})["response"];
    }

    // Same admission as answer(), but the claim is closed with a kind alone. The error's content
    // is therefore written by the core, and not by the test that compares it.
    support::JSON answerWithError(const support::JSON& message, core::CompanionErrorKind kind) {
        const support::JSON admitted =
            ok(op::Begin{std::nullopt, connection_, kCrossPeer, message, hexDigits('a'), kCrossNow, std::nullopt});
        EXPECT_EQ(admitted["disposition"], "admitted") << admitted.dump();
        return ok(op::CompleteError{admitted.value("claimId", std::uint64_t{0}), kind, kCrossNow})["response"];
    }

    std::uint64_t connection() const { return connection_; }
    const support::JSON& initializeAnswer() const { return initializeAnswer_; }

private:
    // Static because it runs in the initializer of owner_, before the other members exist. The
    // owner takes its offer as JSON text, and it checks the capability list at this point, so a
    // word the core does not know fails here before a client connects.
    static owner::CompanionControlOwner openOwner() {
        const support::JSON offer = {{"ownerEpoch", kCrossEpoch},
                                     {"companionVersion", "1.0.0"},
                                     {"capabilities", companion_control_v2_contract::capabilities()}};
        auto opened = owner::CompanionControlOwner::open(offer.dump());
        EXPECT_TRUE(opened.has_value()) << "the core refused this side's capability list";
        return std::move(opened).value();
    }

    owner::CompanionControlOwner owner_;
    std::uint64_t connection_ = 0;
    // Shared by request ids and replay sequences; starts at 1 and is never reset while the peer
    // lives.
    std::uint64_t sequence_ = 1;
    support::JSON initializeAnswer_;
};

// The idle presentation with both permissions granted, as the core projects it.
CompanionState expectedIdleState() {
    // Mirrors idleFacts(): revision 1, idle, both permissions granted. Members not set here keep
    // their defaults, and the whole-state comparison requires the core to leave those at their
    // defaults too.
    CompanionState state;
    state.revision = 1;
    state.recording.phase = CompanionRecordingPhase::idle;
    // Start is allowed and so has no disabled reason; stop is not allowed, because nothing is
    // being recorded.
    state.recording.controls = {{true, std::nullopt}, {false}};
    state.recording.permissions = {{CompanionPermissionStatus::granted, false},
                                   {CompanionPermissionStatus::granted, false}};
    state.lifecycle.replacement = {true, std::nullopt};
    return state;
}

// Every optional member given, every record present, written by the core.
core::CompanionState coreFullState() {
    // Filled by hand and passed straight to the core's writer, without the owner's projection. It
    // serves to cover the shape of the document, including members that the idle facts leave
    // empty.
    core::CompanionState state;
    state.revision = 42;
    state.account_scope_fingerprint = hexDigits('f');
    core::CompanionNorvalisEligibilityDecision decision;
    decision.can_use_norvalis = false;
    decision.reason = core::CompanionEligibilityReason::AppUpdate;
    decision.service_capacity = core::CompanionEligibilityCapacity::Warning;
    decision.plugin_availability = core::CompanionEligibilityAvailability::ComingSoon;
    // The three updates share their version numbers and differ in status, so the status is what
    // shows if two of them are exchanged.
    decision.required_updates = {{core::CompanionEligibilityUpdateStatus::Required, "1.2.0", "1.0.0", "1.1.0"},
                                 {core::CompanionEligibilityUpdateStatus::None, "1.2.0", "1.0.0", "1.1.0"},
                                 {core::CompanionEligibilityUpdateStatus::Warning, "1.2.0", "1.0.0", "1.1.0"}};
    decision.platform = core::CompanionEligibilityPlatform::Windows;
    decision.client = {"2.0.0", std::string("3.1.0")};
    state.norvalis_eligibility =
        core::CompanionNorvalisEligibility{core::CompanionEligibilityStatus::Resolved, decision};
    state.recording.phase = core::CompanionRecordingPhase::Recording;
    state.recording.session = core::CompanionRecordingSession{"session-0001", "2024-06-15T10:30:00Z", "meeting-1"};
    // Start disabled with a reason and stop enabled belong together while a recording runs; the
    // blocked replacement below gives the same cause.
    state.recording.controls.start = {false, core::CompanionStartDisabledReason::RecordingActive};
    state.recording.controls.stop.enabled = true;
    state.recording.permissions.microphone = {core::CompanionPermissionStatus::Granted, false};
    state.recording.permissions.system_audio = {core::CompanionPermissionStatus::Promptable, true};
    state.recording.notice = core::CompanionRecordingNotice{
        core::CompanionRecordingNoticeKind::PermissionRequired, "Allow system audio",
        core::CompanionRequestPermissionAction{core::CompanionPermissionKind::SystemAudio}};
    state.recording.audio_sources = core::CompanionAudioSources{
        core::CompanionAudioSourceStatus::Ready, core::CompanionAudioSourceStatus::DeviceAbsent, "No output device"};
    // Nine numbers given by position. The leading 9 and the 2 in eighth place stand out from the
    // ones, so a shift by one place shows when this side's summary is compared.
    state.recording_summary = core::CompanionRecordingSummary{9, 1, 1, 1, 1, 1, 1, 2, 1};
    state.lifecycle.replacement = {false, core::CompanionReplacementBlockedReason::RecordingActive};
    state.lifecycle.bootstrap_recovery =
        core::CompanionBootstrapRecovery{core::CompanionBootstrapRecoveryStatus::Exhausted};
    return state;
}

// The idle state with a recording in progress, as a stop answer carries it.
support::JSON recordingStateDocument() {
    // Phase, session, controls and replacement are changed together so that the state stays
    // consistent. The session has no third member, so this side writes it without that key and the
    // core has to accept the document in that form.
    CompanionState state = expectedIdleState();
    state.recording.phase = CompanionRecordingPhase::recording;
    state.recording.session = CompanionRecordingSession{"session-0001", "2024-06-15T10:30:00Z", std::nullopt};
    state.recording.controls = {{false, CompanionStartDisabledReason::recordingActive}, {true}};
    state.lifecycle.replacement = {false, CompanionReplacementBlockedReason::recordingActive};
    return writtenHere(state);
}

// The names of a table's rows, in its order.
template <class Map>
std::vector<std::string> rowNames(const Map& table) {
    // Comparing name lists first makes a missing or extra row show as a readable difference, and
    // lets the caller look up each name afterwards.
    std::vector<std::string> names;
    for (const auto& [name, row] : table) names.push_back(name);
    return names;
}

// Turns the core's optional single capability into the list this side's tables hold: none becomes
// an empty list, one becomes a list of one word. The rows can then be compared as equal types.
std::vector<std::string> capabilityWords(std::optional<core::CompanionCapability> capability) {
    if (!capability) return {};
    return {std::string(core::word(*capability))};
}

// This side keeps its own declaration of the protocol on purpose: it offers
// the capabilities it serves, and the core checks the offer against the
// capabilities it knows. The two are the same tables: every capability in
// the core's order, and each method and notification with the same schemas
// and capabilities. A word added, dropped or renamed on either side shows here.
TEST(CompanionCoreCrosscheck, CapabilityMethodAndNotificationTablesAreTheCores) {
    std::vector<std::string> coreCapabilities;
    // Casting the index works because the core's enum values run from 0 up to the count without
    // gaps. The loops over methods and notifications rely on the same property of their enums.
    for (std::size_t i = 0; i < core::kCapabilityCount; ++i) {
        coreCapabilities.emplace_back(core::word(static_cast<core::CompanionCapability>(i)));
    }
    // Vector comparison covers the order as well as the words.
    EXPECT_EQ(companion_control_v2_contract::capabilities(), coreCapabilities);

    std::map<std::string, companion_control_v2_contract::MethodContract, std::less<>> coreMethods;
    for (std::size_t i = 0; i < core::kMethodCount; ++i) {
        const auto& row = core::method_row(static_cast<core::CompanionMethod>(i));
        // The core's row is rebuilt in this side's own row type, so one comparison covers both
        // schemas, the required capability and the capabilities tied to single fields. The last
        // member starts empty and is filled by the loop below.
        companion_control_v2_contract::MethodContract contract{std::string(row.request_schema),
                                                               std::string(row.result_schema),
                                                               capabilityWords(row.required_capability),
                                                               {}};
        for (const auto& field : row.field_capabilities) {
            contract.fieldCapabilities.emplace(field.field, core::word(field.capability));
        }
        coreMethods.emplace(row.name, std::move(contract));
    }
    const auto& methods = companion_control_v2_contract::methods();
    // Must stop the test on a difference, since at() in the next loop throws for a name this side
    // does not have.
    ASSERT_EQ(rowNames(methods), rowNames(coreMethods));
    // Does not stop at the first mismatch, so one run names every row that differs.
    for (const auto& [name, row] : coreMethods) EXPECT_TRUE(methods.at(name) == row) << name;

    std::map<std::string, companion_control_v2_contract::NotificationContract, std::less<>> coreNotifications;
    for (std::size_t i = 0; i < core::kNotificationCount; ++i) {
        const auto& row = core::notification_row(static_cast<core::CompanionNotificationMethod>(i));
        // A notification has one schema and no field capabilities, so its row is complete without
        // a second pass.
        coreNotifications.emplace(row.name, companion_control_v2_contract::NotificationContract{
                                                std::string(row.schema), capabilityWords(row.required_capability)});
    }
    const auto& notifications = companion_control_v2_contract::notifications();
    ASSERT_EQ(rowNames(notifications), rowNames(coreNotifications));
    for (const auto& [name, row] : coreNotifications) EXPECT_TRUE(notifications.at(name) == row) << name;
}

TEST(CompanionCoreCrosscheck, StatesTheCoreWritesReadHere) {
    CoreOwnerPeer peer;
    // ProjectState returns the state document itself, not an envelope, so it can be read directly.
    // The comparison after it covers the whole state, which lets other tests check just the
    // recording part.
    const auto idle = readCoreDocument<CompanionState>(peer.ok(op::ProjectState{coreFacts(idleFacts())}), "idle state");
    EXPECT_EQ(idle, expectedIdleState());

    const auto full = readCoreDocument<CompanionState>(core::write_json(coreFullState()), "full state");
    // The round trip shows that each word survives, but not which enumerator it was read as. The
    // checks below name the enumerators, and this assertion makes it possible to reach into the
    // decision.
    ASSERT_TRUE(full.norvalisEligibility && full.norvalisEligibility->decision);
    EXPECT_EQ(full.norvalisEligibility->decision->pluginAvailability, CompanionEligibilityAvailability::comingSoon);
    EXPECT_EQ(full.norvalisEligibility->decision->platform, CompanionEligibilityPlatform::windows);
    // The core holds the action as a type of its own carrying the permission, while here it is a
    // kind with the permission beside it. This checks that the one is read as the other.
    EXPECT_EQ(full.recording.notice->action,
              (CompanionRecordingNoticeAction{CompanionRecordingNoticeActionKind::requestPermission,
                                              CompanionPermissionKind::systemAudio}));
    EXPECT_EQ(full.recording.audioSources->systemAudio, CompanionAudioSourceStatus::deviceAbsent);
    EXPECT_EQ(full.recordingSummary, (CompanionRecordingSummary{9, 1, 1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(full.lifecycle.bootstrapRecovery,
              CompanionBootstrapRecovery{CompanionBootstrapRecoveryStatus::exhausted});
    EXPECT_EQ(full.accountScopeFingerprint, hexDigits('f'));
}

TEST(CompanionCoreCrosscheck, InitializeAnswerAndHealthDocumentsTheCoreWritesReadHere) {
    CoreOwnerPeer peer;
    const auto answer = readCoreDocument<CompanionResponseEnvelope<CompanionInitializeResult>>(
        peer.initializeAnswer()["response"], "initialize answer");
    ASSERT_TRUE(answer.result.has_value());
    EXPECT_EQ(answer.id, "req-00000001");
    // Written as a literal, so a change of the protocol version constant does not pass here
    // unnoticed.
    EXPECT_EQ(answer.result->protocolVersion, 2);
    EXPECT_EQ(answer.result->ownerEpoch, kCrossEpoch);
    EXPECT_EQ(answer.result->companionVersion, "1.0.0");
    // The full list comes back because the client asked for the same capabilities the owner was
    // opened with.
    EXPECT_EQ(answer.result->capabilities, companion_control_v2_contract::capabilities());
    EXPECT_EQ(answer.result->state.recording, expectedIdleState().recording);

    EXPECT_EQ(readCoreDocument<CompanionHealthSupport>(peer.ok(op::HealthCheckSupport{kCrossPeer}), "health support"),
              (CompanionHealthSupport{1, kCrossEpoch, kCrossPeer}));

    // A health request written here is taken up by the core, and its answer read back.
    const std::string requestId = "0f8e2d4c-6b1a-4c3e-9d7f-5a2b1c0e9d8f";
    // The last member lies 1000 past the clock given to the check, and the commit below runs at 10
    // past it, so both steps come before that time.
    const CompanionHealthRequest request{1, kCrossEpoch, requestId, kCrossNow + 1000};
    // This operation takes the request as text rather than as a JSON value, so the document is
    // encoded all the way to text first.
    const support::JSON decision = peer.ok(op::HealthCheck{support::encodeToText(encodeJSON(request)), kCrossNow});
    EXPECT_EQ(decision["decision"], "repair") << decision.dump();
    // The response document comes from the commit, not from the decision. The commit must name the
    // request id that was checked, and the path passed here is the one expected back in the
    // response.
    const support::JSON committed =
        peer.ok(op::HealthCheckCommit{requestId, "/tmp/vn/epoch-0001/control.sock", kCrossNow + 10});
    EXPECT_EQ(readCoreDocument<CompanionHealthResponse>(committed["response"], "health response"),
              (CompanionHealthResponse{1, kCrossEpoch, requestId, "/tmp/vn/epoch-0001/control.sock"}));
}

TEST(CompanionCoreCrosscheck, ErrorAnswersOfEveryKindReadHere) {
    CoreOwnerPeer peer;
    // Both enums are walked with one index below, so the counts must agree before an index from
    // this side is cast to a core kind.
    ASSERT_EQ(support::EnumWords<CompanionErrorKind>::words.size(), core::kErrorKindCount);
    for (std::size_t i = 0; i < support::EnumWords<CompanionErrorKind>::words.size(); ++i) {
        const auto [kind, word] = support::EnumWords<CompanionErrorKind>::words[i];
        const auto coreKind = static_cast<core::CompanionErrorKind>(i);
        // Proves that index i means the same kind on both sides. Without it, a reordered enum
        // would answer with one kind and compare against another.
        ASSERT_EQ(core::word(coreKind), word);
        // A new request for each kind, because completing a claim uses it up; each one gets its
        // own id and sequence from the peer.
        const support::JSON message = peer.request("companion.getState", CompanionEmptyParameters{});
        const auto response = readCoreDocument<CompanionResponseEnvelope<CompanionState>>(
            peer.answerWithError(message, coreKind), std::string(word));
        EXPECT_EQ(response.id, message["id"].get<std::string>());
        EXPECT_EQ(response.result, std::nullopt);
        // The left side was written by the core from the kind alone, and the right side comes from
        // this side's own mapping, so the two mappings are compared for each kind.
        EXPECT_EQ(response.error, companionJsonRpcError(kind)) << word;
    }
}

TEST(CompanionCoreCrosscheck, ResultsTheOwnerAnswersWithReadHere) {
    CoreOwnerPeer peer;
    const support::JSON item = {{"recordingId", "recording-" + hexDigits('1')},
                                {"phase", "failed"},
                                {"createdAt", "2026-12-14T07:00:00Z"},
                                {"audioDurationMs", 60000},
                                {"audioBytes", 480000},
                                {"canRetry", true},
                                {"failure",
                                 {{"stage", "audio-delivery"},
                                  {"category", "http-rejected"},
                                  {"httpStatus", 503},
                                  {"attempt", 2},
                                  {"retryable", true}}}};
    // The scope repeats the one named in the request below. This is a last page, one item of one,
    // and "nextOffset" is given as an explicit null because the core's page check wants the key.
    const support::JSON lastPage = {{"accountScopeFingerprint", hexDigits('a')},
                                    {"queue",
                                     {{"items", {item}},
                                      {"totalCount", 1},
                                      {"nextOffset", nullptr},
                                      {"revision", hexDigits('b')},
                                      {"hasFailedUploads", true},
                                      {"hasUploadsNeedingSignIn", false}}}};
    // The request leaves the offset out, which the core takes as offset 0. The null "nextOffset"
    // must arrive here as an absent value.
    const auto uploads = readCoreDocument<CompanionResponseEnvelope<CompanionUploadsResult>>(
        peer.answer(peer.request("recording.getUploads", CompanionGetUploadsParameters{hexDigits('a'), std::nullopt}),
                    lastPage),
        "uploads page");
    ASSERT_TRUE(uploads.result.has_value());
    EXPECT_EQ(uploads.result->queue.nextOffset, std::nullopt);
    // Guards the access to the first item on the next line.
    ASSERT_EQ(uploads.result->queue.items.size(), 1u);
    EXPECT_EQ(uploads.result->queue.items[0].failure->httpStatus, std::optional<std::uint16_t>(503));

    // The same session id stands in the request, the recording state and the completion, so the
    // three parts describe one recording.
    const support::JSON stopResult = {{"state", recordingStateDocument()},
                                      {"completion", {{"sessionId", "session-0001"}, {"outcome", "saved"}}}};
    const auto stop = readCoreDocument<CompanionResponseEnvelope<CompanionStopRecordingResult>>(
        peer.answer(peer.request("recording.stop", CompanionStopParameters{"session-0001"}), stopResult), "stop");
    ASSERT_TRUE(stop.result.has_value());
    EXPECT_EQ(stop.result->completion, (CompanionRecordingCompletion{"session-0001", "saved"}));
    EXPECT_EQ(stop.result->state.recording.session->id, "session-0001");

    const support::JSON blocked = {{"disposition", "blocked"}, {"reason", "recording-active"}};
    const auto refused = readCoreDocument<CompanionResponseEnvelope<CompanionQuitForUpdateResult>>(
        peer.answer(
            peer.request("lifecycle.quitForUpdate", CompanionQuitForUpdateParameters{kCrossEpoch, std::nullopt}),
            blocked),
        "blocked quit");
    // A blocked answer has just a disposition and a reason. The three absent values are the
    // hand-off id, the owner epoch and the capture fence, which an accepted answer fills instead.
    EXPECT_EQ(refused.result,
              (CompanionQuitForUpdateResult{CompanionUpdateDisposition::blocked, std::nullopt, std::nullopt,
                                            std::nullopt, CompanionReplacementBlockedReason::recordingActive}));

    // An accepted hand-off holds further requests, so it comes last.
    const support::JSON accepted = {{"disposition", "accepted"},
                                    {"handoffId", "handoff-0001"},
                                    {"ownerEpoch", kCrossEpoch},
                                    {"captureAdmissionFenced", true}};
    const auto handedOff = readCoreDocument<CompanionResponseEnvelope<CompanionQuitForUpdateResult>>(
        peer.answer(
            peer.request("lifecycle.quitForUpdate", CompanionQuitForUpdateParameters{kCrossEpoch, std::nullopt}),
            accepted),
        "accepted quit");
    EXPECT_EQ(handedOff.result, (CompanionQuitForUpdateResult{CompanionUpdateDisposition::accepted, "handoff-0001",
                                                              kCrossEpoch, true, std::nullopt}));
}

TEST(CompanionCoreCrosscheck, NotificationsTheOwnerWritesReadHere) {
    CoreOwnerPeer peer;
    // Built by the owner from native facts, with no request before it. Its params are a full state
    // document, the same shape ProjectState returns.
    const auto changed = readCoreDocument<CompanionNotificationEnvelope<CompanionState>>(
        peer.ok(op::StateNotification{peer.connection(), coreFacts(idleFacts())}), "state changed");
    EXPECT_EQ(changed.method, "companion.stateChanged");
    EXPECT_EQ(changed.params.recording, expectedIdleState().recording);

    // The operation is given just the session id; the outcome "saved" in the params is added by
    // the core.
    const auto completed = readCoreDocument<CompanionNotificationEnvelope<CompanionRecordingCompletion>>(
        peer.ok(op::RecordingCompletedNotification{peer.connection(), "session-0001"}), "recording completed");
    EXPECT_EQ(completed.method, "recording.completed");
    EXPECT_EQ(completed.params, (CompanionRecordingCompletion{"session-0001", "saved"}));

    const auto workspace = readCoreDocument<CompanionNotificationEnvelope<CompanionWorkspaceChanged>>(
        peer.ok(op::WorkspaceChangedNotification{peer.connection(), core::CompanionWorkspaceResource::Notes,
                                                 hexDigits('c')}),
        "workspace changed");
    EXPECT_EQ(workspace.method, "workspace.changed");
    EXPECT_EQ(workspace.params, (CompanionWorkspaceChanged{CompanionWorkspaceResource::notes, hexDigits('c')}));
}

// One parameters document written here, read by the core's own reader.
template <class Core, class Ours>
void expectCoreReads(const Ours& ours, const Core& expected, const std::string& what) {
    // The type of the expected value selects which core reader is used, so each call pairs one of
    // this side's types with its core counterpart.
    const support::JSON written = writtenHere(ours);
    const auto read = core::read_document<Core>(written);
    // A failed assertion leaves this helper but not the calling test, so the remaining documents
    // are still checked. It also protects the dereference below.
    ASSERT_TRUE(read.has_value()) << what << ": " << written.dump();
    EXPECT_TRUE(*read == expected) << what << ": " << written.dump();
}

TEST(CompanionCoreCrosscheck, ParametersWrittenHereAreReadByTheCore) {
    expectCoreReads(
        CompanionInitializeParameters{2, {kCrossClient, "norvalis-mcp", "1.2.3"}, {"recording.control.v2"}},
        core::CompanionInitializeParams{2, {kCrossClient, "norvalis-mcp", "1.2.3"}, {"recording.control.v2"}},
        "initialize");
    expectCoreReads(CompanionReplayMetadata{kCrossClient, kCrossEpoch, 7, kCrossNow},
                    core::CompanionReplayMetadata{kCrossClient, kCrossEpoch, 7, kCrossNow}, "meta");
    expectCoreReads(CompanionClientContextParameters{"27.1.0"}, core::CompanionClientContextParams{"27.1.0"},
                    "context");
    expectCoreReads(CompanionEmptyParameters{}, core::CompanionEmptyParams{}, "empty");
    // With no calendar context the member is left out of the document, and the core must read that
    // as no context.
    expectCoreReads(CompanionStartParams{}, core::CompanionStartParams{}, "start without a calendar context");
    // The calendar source is a plain string on this side and an enum in the core, so the text must
    // be spelled exactly as the core's word for it.
    expectCoreReads(CompanionStartParams{CompanionCalendarRecordingContext{hexDigits('a'), "google_calendar", "ev-1",
                                                                           "2026-12-14T09:00:00Z", "Standup"}},
                    core::CompanionStartParams{core::CompanionCalendarRecordingContext{
                        hexDigits('a'), core::CompanionCalendarRecordingSource::GoogleCalendar, "ev-1",
                        "2026-12-14T09:00:00Z", "Standup"}},
                    "start with a calendar context");
    expectCoreReads(CompanionStopParameters{"session-0001"}, core::CompanionStopParams{"session-0001"}, "stop");
    expectCoreReads(CompanionPermissionParameters{CompanionPermissionKind::systemAudio},
                    core::CompanionPermissionParams{core::CompanionPermissionKind::SystemAudio}, "permission");
    expectCoreReads(CompanionAccountScopeParameters{hexDigits('a')}, core::CompanionAccountScopeParams{hexDigits('a')},
                    "account scope");
    expectCoreReads(CompanionGetUploadsParameters{hexDigits('a'), 24},
                    core::CompanionGetUploadsParams{hexDigits('a'), 24}, "uploads from 24");
    // An absent offset is the first page for the core.
    expectCoreReads(CompanionGetUploadsParameters{hexDigits('a'), std::nullopt},
                    core::CompanionGetUploadsParams{hexDigits('a'), 0}, "uploads without offset");
    expectCoreReads(CompanionRetryUploadParameters{hexDigits('a'), "recording-" + hexDigits('1')},
                    core::CompanionRetryUploadParams{hexDigits('a'), "recording-" + hexDigits('1')}, "retry");
    expectCoreReads(CompanionUpdateSettingsParameters{hexDigits('a'), {true, false, true}},
                    core::CompanionUpdateSettingsParams{hexDigits('a'), {true, false, true}}, "every setting");
    // A setting left out is not the same as one set to false: all three must reach the core as
    // absent, so that it can tell "leave alone" from "turn off".
    expectCoreReads(CompanionUpdateSettingsParameters{hexDigits('a'), {}},
                    core::CompanionUpdateSettingsParams{hexDigits('a'), {}}, "no setting");
    expectCoreReads(
        CompanionQuitForUpdateParameters{kCrossEpoch, CompanionQuitForUpdateReason::bootstrapRecovery},
        core::CompanionQuitForUpdateParams{kCrossEpoch, core::CompanionQuitForUpdateReason::BootstrapRecovery},
        "quit for recovery");
    expectCoreReads(CompanionQuitForUpdateParameters{kCrossEpoch, std::nullopt},
                    core::CompanionQuitForUpdateParams{kCrossEpoch, std::nullopt}, "quit");
}

// This side leaves an absent "nextOffset" out; the core accepts a page only
// with the key, so whoever hands a last page to the core adds it as null.
TEST(CompanionCoreCrosscheck, UploadPagesWrittenHereMeetTheCorePageCheckOnlyWithNextOffset) {
    // The item is a failed upload with its failure record, so the pages below also put the nested
    // failure through the core's check.
    CompanionUploadItem item{"recording-" + hexDigits('1'),
                             CompanionUploadPhase::failed,
                             "2026-12-14T07:00:00Z",
                             60000,
                             480000,
                             true,
                             CompanionUploadFailure{CompanionUploadFailureStage::audioDelivery,
                                                    CompanionUploadFailureCategory::httpRejected, 503, 2, true},
                             false};
    // One item of two, starting at offset 0, so the next page begins at offset 1. Here the offset
    // is present and the page passes as written.
    CompanionUploadsResult firstPage{hexDigits('a'), {{item}, 2, 1, hexDigits('b'), true, false, std::nullopt}};
    EXPECT_TRUE(core::uploads_answer_acceptable(writtenHere(firstPage), hexDigits('a'), 0));

    // One item of one, so there is no next page and this side's writer leaves the key out.
    CompanionUploadsResult lastPage{hexDigits('a'),
                                    {{item}, 1, std::nullopt, hexDigits('b'), true, false, std::nullopt}};
    support::JSON written = writtenHere(lastPage);
    EXPECT_FALSE(core::uploads_answer_acceptable(written, hexDigits('a'), 0));
    // This is the single change between the refused and the accepted document, which shows that
    // the missing key alone caused the refusal.
    written["queue"]["nextOffset"] = nullptr;
    EXPECT_TRUE(core::uploads_answer_acceptable(written, hexDigits('a'), 0));
}

}  // namespace
}  // namespace norvalis::app::companion_contract::companion_core_crosscheck_tests
