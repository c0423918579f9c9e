// The companion-control authority and its connections against the core's
// real owner. The table's open, request and close entries forward to the core
// and keep what was sent, so a test can see the documents on the wire.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/companion_contract/companion_control_contract.hpp"
#include "norvalis/app/core_bridge/companion_control_authority.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace companion_control_core_test {

using Authority = CompanionControlV2Authority;

// The text in getStateMessage repeats this number as its issue time, so the two have to be changed
// together. The tests begin requests 10 ms and complete them 20 ms after it.
constexpr std::uint64_t kNow = 1700000000000;
constexpr std::uint32_t kPeer = 4242;

// Static, because the lambdas capture nothing. There is one record for all owners, and building a
// table empties it: opening a second owner drops what the first one sent, so a test copies a
// document it still needs beforehand.
struct Wire {
    static inline std::vector<std::string> offers;
    static inline std::vector<std::string> documents;

    static CoreFunctions functions() {
        offers.clear();
        documents.clear();
        CoreFunctions f;
        f.companion_control_open = [](const std::uint8_t* bytes, std::uint64_t length, std::uint64_t* handle) noexcept {
            // Kept before the core is asked, so an offer that the owner refuses can be inspected
            // too.
            offers.emplace_back(reinterpret_cast<const char*>(bytes), length);
            return ::companion_control_open(bytes, length, handle);
        };
        f.companion_control_request = [](std::uint64_t handle, const std::uint8_t* bytes, std::uint64_t length,
                                         CoreResponse* out) noexcept {
            // Each operation after the opening passes through this entry as one JSON document, so
            // `documents` lists them in the order they were sent and its last element belongs to
            // the latest exchange.
            documents.emplace_back(reinterpret_cast<const char*>(bytes), length);
            return ::companion_control_request(handle, bytes, length, out);
        };
        return f;
    }
    // Counts since the table was built, not since the last call. A test that cares about a single
    // step takes the count before it and compares the difference.
    static std::size_t sentCount(const std::string& operation) {
        std::size_t count = 0;
        for (const auto& document : documents)
            count += support::JSON::parse(document)["operation"] == operation ? 1 : 0;
        return count;
    }
};

// Uses EXPECT and a null return because the fatal ASSERT macros work only in functions that return
// void. Callers therefore assert on the pointer before they use it.
std::shared_ptr<Authority> openOwner() {
    auto authority = Authority::open(
        "epoch-0001", "1.0.0", companion_contract::companion_control_v2_contract::capabilities(), Wire::functions());
    EXPECT_TRUE(authority.has_value());
    return authority ? *authority : nullptr;
}

// A frame is the length of the body in four bytes, lowest byte first, followed by the body. For
// 300 bytes, which is 0x012c, the prefix is 2c 01 00 00.
std::string frameOf(const std::string& body) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
}

// The keys are not in sorted order, which lets a test see that the owner's copy of the message has
// been rewritten. The client identifier has to match the one in getStateMessage.
std::string initializeMessage() {
    return R"({"jsonrpc":"2.0","id":"req-00000001","method":"companion.initialize","params":{"protocolVersion":2,)"
           R"("client":{"id":"client-0001","kind":"norvalis-mcp","version":"1.2.3"},)"
           R"("requestedCapabilities":["recording.control.v2"]}})";
}

// The client identifier repeats the one from the handshake, and the epoch is the one openOwner
// passes. A test that sends several requests over one connection gives each its own identifier and
// the next sequence number, starting at 1.
std::string getStateMessage(const std::string& id = "req-00000002", std::size_t sequence = 1) {
    return R"({"jsonrpc":"2.0","id":")" + id +
           R"(","method":"companion.getState","params":{},)"
           R"("meta":{"clientId":"client-0001","ownerEpoch":"epoch-0001","sequence":)" +
           std::to_string(sequence) + R"(,"issuedAtMillis":1700000000000}})";
}

// The base set of facts. Tests copy it and overwrite single entries, so a difference in the
// projection can be traced to those entries.
support::JSON idleFacts() {
    return support::JSON::parse(R"({"revision":1,"status":"idle","microphone":"granted","systemAudio":"granted",)"
                                R"("ownerReady":true,"updateFenced":false})");
}

// Parsing and writing again sorts the keys and drops the spacing, so text that comes back
// unchanged was already in that form.
bool isSortedCompact(const std::string& text) { return support::JSON::parse(text).dump() == text; }

// A connection of `authority` whose client has initialized; none when a
// step failed.
std::shared_ptr<CompanionControlV2Connection> initializedConnection(Authority& authority) {
    // The order is fixed: the connection supplies the identifier that the pushed bytes are filed
    // under, the push yields the message that initialize answers, and finishInitialize completes
    // the handshake.
    auto connection = authority.openConnection();
    if (!connection) return nullptr;
    const auto pushed = authority.push(frameOf(initializeMessage()), (*connection)->identifier());
    // One complete frame has to yield exactly one message. With none there would be nothing to
    // initialize with, and the index below would be out of range.
    if (!pushed || pushed->size() != 1) return nullptr;
    if (!(*connection)->initialize(kPeer, (*pushed)[0], idleFacts(), kNow)) return nullptr;
    if (!(*connection)->finishInitialize(true)) return nullptr;
    // The caller has to hold on to the result: when the last pointer to a connection goes, the
    // connection is closed with the owner.
    return *connection;
}

TEST(CompanionControlCore, OpensWithTheOfferInSortedOrder) {
    struct Row {
        const char* name;
        std::string epoch;
        std::vector<std::string> capabilities;
        std::optional<std::uint32_t> refusal;
    };
    // Both refusals come from the owner with status 3. The offer is still sent in these rows, so
    // the wrapper does not judge epochs or capabilities itself.
    const std::vector<Row> rows = {
        {"the application's capabilities", "epoch-0001",
         companion_contract::companion_control_v2_contract::capabilities(), std::nullopt},
        {"an epoch the owner refuses", "e", companion_contract::companion_control_v2_contract::capabilities(), 3},
        {"without the control capability", "epoch-0001", {"client.context.v1"}, 3},
    };
    for (const auto& row : rows) {
        // Building a new table for each row empties the kept offers, which is why exactly one is
        // expected next.
        auto authority = Authority::open(row.epoch, "1.0.0", row.capabilities, Wire::functions());
        ASSERT_EQ(Wire::offers.size(), 1u) << row.name;
        support::JSON expected = support::JSON::object();
        expected["capabilities"] = row.capabilities;
        // The expected text is put together by hand with its keys in sorted order, so this
        // compares bytes and not just values. Only the capability list is written by the JSON
        // library.
        EXPECT_EQ(Wire::offers[0], R"({"capabilities":)" + expected["capabilities"].dump() +
                                       R"(,"companionVersion":"1.0.0","ownerEpoch":")" + row.epoch + R"("})")
            << row.name;
        if (row.refusal) {
            ASSERT_FALSE(authority.has_value()) << row.name;
            EXPECT_EQ(authority.error(),
                      CompanionControlError{BridgeError{BridgeError::liveControlStatus{*row.refusal}}})
                << row.name;
        } else {
            EXPECT_TRUE(authority.has_value()) << row.name;
        }
    }
}

// One client from its first bytes to a completed request, the way the
// socket server and the coordinator drive the owner.
TEST(CompanionControlCore, AClientFromFramesToACompletedRequest) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    auto connection = authority->openConnection();
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ((*connection)->identifier(), 1u);

    const std::string frame = frameOf(initializeMessage());
    // Three bytes do not even complete the four-byte length prefix. That is no error: the push
    // answers an empty list, and the connection reports that input is pending until the rest
    // arrives.
    EXPECT_EQ(authority->push(frame.substr(0, 3), 1), std::vector<std::string>{});
    EXPECT_EQ((*connection)->pendingInputStatus(), true);
    const auto pushed = authority->push(frame.substr(3), 1);
    ASSERT_TRUE(pushed.has_value());
    ASSERT_EQ(pushed->size(), 1u);
    EXPECT_EQ((*pushed)[0], support::JSON::parse(initializeMessage()).dump()) << "sorted and compact";
    EXPECT_EQ((*connection)->pendingInputStatus(), false);

    // Classification only describes the message and leaves the handshake to the next step. A
    // well-formed message carries no ready-made error response.
    const auto classified = (*connection)->classify((*pushed)[0], kNow);
    ASSERT_TRUE(classified.has_value());
    EXPECT_EQ(classified->kind, CompanionRequestKind::initialize);
    EXPECT_EQ(classified->requestID, "req-00000001");
    EXPECT_EQ(classified->method, companion_contract::CompanionMethod::companionInitialize);
    EXPECT_EQ(classified->errorResponse, std::nullopt);

    // The answer is available before the handshake counts as finished. finishInitialize comes
    // afterwards as a step of its own, and only that step moves the change counter.
    const auto initialized = (*connection)->initialize(kPeer, (*pushed)[0], idleFacts(), kNow);
    ASSERT_TRUE(initialized.has_value());
    EXPECT_TRUE(isSortedCompact(*initialized)) << *initialized;
    EXPECT_EQ(support::JSON::parse(*initialized)["id"], "req-00000001");
    EXPECT_TRUE(support::JSON::parse(*initialized).contains("result")) << *initialized;
    // Only the calls that can change the retained contexts are counted.
    EXPECT_EQ(authority->clientContextChanges(), 0u) << "bytes, classification and the handshake's answer";
    EXPECT_TRUE((*connection)->finishInitialize(true).has_value());
    EXPECT_EQ(authority->clientContextChanges(), 1u);
    EXPECT_EQ((*connection)->negotiationStatus("recording.control.v2"), true);
    EXPECT_EQ((*connection)->negotiationStatus("workspace.events.v1"), false) << "not requested by the client";

    const auto context = authority->clientContext();
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->observedPeers, (std::vector<ClientContextPeer>{{kPeer, 1}}));

    EXPECT_EQ(authority->clientContextChanges(), 1u) << "reading them changes nothing";
    // Neither an account nor a state is given here. Both go out as null, as the check on the sent
    // document below shows.
    const auto admitted = (*connection)->begin(kPeer, getStateMessage(), std::nullopt, kNow + 10, std::nullopt);
    ASSERT_TRUE(admitted.has_value());
    EXPECT_EQ(authority->clientContextChanges(), 2u) << "any request may be a client.setContext";
    EXPECT_EQ(admitted->disposition, CompanionAdmissionDisposition::admitted);
    EXPECT_EQ(admitted->method, companion_contract::CompanionMethod::companionGetState);
    // The claim is what ties the later completion to this request, and it is read without a
    // further check below.
    ASSERT_TRUE(admitted->claimID.has_value());
    const auto beginSent = support::JSON::parse(Wire::documents.back());
    EXPECT_TRUE(beginSent["current_account"].is_null());
    EXPECT_TRUE(beginSent["state"].is_null());

    const auto state = authority->projectState(idleFacts());
    ASSERT_TRUE(state.has_value());
    const CompanionEligibilityCache cache{companion_contract::CompanionPlatform::macos, "1.4.0", std::nullopt, "{}",
                                          false};
    // Ends the claim. Neither the projection before it nor the completion itself moves the change
    // counter, which still stands at 2 after the failed abort.
    const auto completed = authority->complete(*admitted->claimID, *state, kNow + 20, cache);
    ASSERT_TRUE(completed.has_value());
    EXPECT_FALSE(completed->updateStaged);
    EXPECT_TRUE(isSortedCompact(completed->response)) << completed->response;
    EXPECT_EQ(support::JSON::parse(completed->response)["id"], "req-00000002");
    EXPECT_EQ(support::JSON::parse(Wire::documents.back())["eligibility_cache"], cache.jsonObject().value());

    EXPECT_EQ(authority->abort(*admitted->claimID),
              (CompanionControlResult<void>(std::unexpected(BridgeError{BridgeError::liveControlStatus{4}}))))
        << "the claim has ended; the owner's status comes back unchanged";
    EXPECT_EQ(authority->clientContextChanges(), 2u);
    // Names the same pair that the context listed as an observed peer. Retiring it can change the
    // retained contexts, so the counter goes from 2 to 3.
    EXPECT_TRUE(authority->retireClientContexts({{kPeer, 1}}).has_value());
    EXPECT_EQ(authority->clientContextChanges(), 3u);
}

// A handshaken client whose "companion.getState" the owner has admitted:
// the connection (kept open) and the claim.
std::pair<std::shared_ptr<CompanionControlV2Connection>, std::uint64_t> admittedGetState(Authority& authority) {
    // Checks with EXPECT and then returns an empty pair, since a function with a result cannot use
    // ASSERT. Callers test the pointer first. They also have to keep it as long as they use the
    // claim, because dropping it would close the connection.
    auto connection = authority.openConnection();
    EXPECT_TRUE(connection.has_value());
    if (!connection) return {nullptr, 0};
    const auto pushed = authority.push(frameOf(initializeMessage()), (*connection)->identifier());
    EXPECT_TRUE(pushed && pushed->size() == 1);
    if (!pushed || pushed->size() != 1) return {nullptr, 0};
    EXPECT_TRUE((*connection)->initialize(kPeer, (*pushed)[0], idleFacts(), kNow).has_value());
    EXPECT_TRUE((*connection)->finishInitialize(true).has_value());
    const auto admitted = (*connection)->begin(kPeer, getStateMessage(), std::nullopt, kNow + 10, std::nullopt);
    EXPECT_TRUE(admitted && admitted->claimID);
    if (!admitted || !admitted->claimID) return {nullptr, 0};
    return {*connection, *admitted->claimID};
}

// The state a request only passes on goes from the projection to the
// completion as the core wrote it: the owner is sent the same document and
// answers the same response as when the state is read into a value and
// written again.
TEST(CompanionControlCore, AProjectedStatePassedOnAsWrittenCompletesAsItsValue) {
    struct Row {
        const char* name;
        support::JSON facts;
        std::optional<CompanionEligibilityCache> cache;
    };
    // Differs from the idle facts in four entries, so the two rows project different states. One
    // row has a cache and the other has none, which covers the completion document with and
    // without that key.
    support::JSON waiting = idleFacts();
    waiting["microphone"] = "denied";
    waiting["systemAudio"] = "notDetermined";
    waiting["ownerReady"] = false;
    waiting["revision"] = 7;
    const std::vector<Row> rows = {
        {"idle, with a cache", idleFacts(),
         CompanionEligibilityCache{companion_contract::CompanionPlatform::macos, "1.4.0", std::nullopt, "{}", false}},
        {"not ready, permissions missing, no cache", waiting, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A claim can be completed only once, so the two ways cannot share an owner. Each gets a
        // new one and runs through the same steps, which also makes the claim numbers equal. The
        // comparison of the two sent documents relies on that.
        auto byValue = openOwner();
        ASSERT_TRUE(byValue);
        const auto [valueConnection, valueClaim] = admittedGetState(*byValue);
        ASSERT_TRUE(valueConnection);
        const auto state = byValue->projectState(row.facts);
        ASSERT_TRUE(state.has_value());
        const auto completedByValue = byValue->complete(valueClaim, *state, kNow + 20, row.cache);
        ASSERT_TRUE(completedByValue.has_value());
        // Copied now, because opening the second owner empties the kept documents.
        const std::string sentByValue = Wire::documents.back();

        auto asWritten = openOwner();
        ASSERT_TRUE(asWritten);
        const auto [writtenConnection, writtenClaim] = admittedGetState(*asWritten);
        ASSERT_TRUE(writtenConnection);
        const auto text = asWritten->projectStateText(row.facts);
        ASSERT_TRUE(text.has_value());
        // The last document is the projection request, so this new owner was really asked and the
        // text is its answer.
        EXPECT_EQ(Wire::documents.back(), (support::JSON{{"operation", "project_state"}, {"state", row.facts}}.dump()));
        EXPECT_EQ(*text, state->dump()) << "the projection's own text, compact with sorted keys";
        const auto completedAsWritten = asWritten->completeWritten(writtenClaim, *text, kNow + 20, row.cache);
        ASSERT_TRUE(completedAsWritten.has_value());
        // The document a sorted dump of its value writes.
        support::JSON document{
            {"operation", "complete"}, {"claim_id", writtenClaim}, {"result", *state}, {"now_millis", kNow + 20}};
        // Without a cache the key is left out altogether and is not sent as null.
        if (row.cache) document["eligibility_cache"] = row.cache->jsonObject().value();
        // The state text is passed on without being read, so the document around it must still
        // match, byte for byte, what a sorted dump of the whole value would give.
        EXPECT_EQ(Wire::documents.back(), document.dump());
        EXPECT_EQ(Wire::documents.back(), sentByValue);
        EXPECT_EQ(completedAsWritten->response, completedByValue->response);
        EXPECT_EQ(completedAsWritten->updateStaged, completedByValue->updateStaged);
    }
}

// Each completion carries the eligibility cache it was given, whether the
// one before carried the same cache or another; a cache whose configs are
// not JSON still fails before anything is sent, also after a good one.
TEST(CompanionControlCore, EveryCompletionCarriesTheCacheItWasGiven) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    const auto connection = initializedConnection(*authority);
    ASSERT_TRUE(connection);
    // Projected once and used for all rows, so the cache is the only part of the completion that
    // varies in content.
    const auto text = authority->projectStateText(idleFacts());
    ASSERT_TRUE(text.has_value());

    const CompanionEligibilityCache signedOut{companion_contract::CompanionPlatform::macos, "1.4.0", std::nullopt, "{}",
                                              false};
    // Each variant is built from the one before and changes a single field, so two neighbouring
    // rows differ in just that field. A completion that reused an earlier cache by mistake would
    // be noticed.
    CompanionEligibilityCache signedIn = signedOut;
    signedIn.accountScopeFingerprint = "v1:" + std::string(64, 'a');
    CompanionEligibilityCache refreshFailed = signedIn;
    refreshFailed.refreshFailed = true;
    CompanionEligibilityCache unreadable = signedIn;
    unreadable.dynamicConfigs = "{";
    struct Row {
        const char* name;
        CompanionEligibilityCache cache;
        bool sent;
    };
    // The order matters: the same cache twice in a row, then changed ones, then one that cannot be
    // written, and finally the first again after that failure.
    const std::vector<Row> rows = {
        {"signed out", signedOut, true},
        {"the same again", signedOut, true},
        {"signed in", signedIn, true},
        {"its refresh failed", refreshFailed, true},
        {"configs that are not JSON", unreadable, false},
        {"signed out once more", signedOut, true},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        // The identifier and the sequence number both follow the index: the first row sends
        // req-10000001 with sequence 1, the last req-10000006 with sequence 6. The single digit
        // keeps the identifiers at one length for fewer than ten rows.
        const auto admitted = connection->begin(kPeer, getStateMessage("req-1000000" + std::to_string(i + 1), i + 1),
                                                std::nullopt, kNow + 10, std::nullopt);
        ASSERT_TRUE(admitted && admitted->claimID);
        const std::size_t sentBefore = Wire::sentCount("complete");
        const auto completed = authority->completeWritten(*admitted->claimID, *text, kNow + 20, row.cache);
        EXPECT_EQ(completed.has_value(), row.sent);
        // A failed row must leave the count as it was, which shows that the error came before
        // anything was sent. Its claim stays open, and the next row's request must be admitted all
        // the same.
        EXPECT_EQ(Wire::sentCount("complete"), sentBefore + (row.sent ? 1 : 0));
        // Only for rows that were sent: otherwise the last kept document is still the one from
        // begin, which is no completion.
        if (row.sent) {
            EXPECT_EQ(support::JSON::parse(Wire::documents.back())["eligibility_cache"],
                      row.cache.jsonObject().value());
        }
    }
}

// Completions follow the projection they pass on: facts projected in turn,
// each completed with its own text, answer each its own recording and
// lifecycle, also when the same text is completed twice in a row.
TEST(CompanionControlCore, EachCompletionAnswersTheProjectionItPassesOn) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    const auto connection = initializedConnection(*authority);
    ASSERT_TRUE(connection);

    support::JSON waiting = idleFacts();
    waiting["microphone"] = "denied";
    waiting["ownerReady"] = false;
    support::JSON fenced = idleFacts();
    fenced["systemAudio"] = "denied";
    fenced["updateFenced"] = true;
    // Equal facts stand next to each other in two places and come back once at the end, so an
    // answer remembered from an earlier step would show up in the steps where the facts change.
    const std::vector<std::pair<const char*, support::JSON>> steps = {
        {"idle", idleFacts()}, {"idle again", idleFacts()}, {"waiting", waiting},
        {"fenced", fenced},    {"fenced again", fenced},    {"idle once more", idleFacts()},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& [name, facts] = steps[i];
        SCOPED_TRACE(name);
        // Projected before the request begins, so the text that is completed below belongs to this
        // step's facts.
        const auto text = authority->projectStateText(facts);
        ASSERT_TRUE(text.has_value());
        const auto admitted = connection->begin(kPeer, getStateMessage("req-2000000" + std::to_string(i + 1), i + 1),
                                                std::nullopt, kNow + 10, std::nullopt);
        ASSERT_TRUE(admitted && admitted->claimID);
        const auto completed = authority->completeWritten(*admitted->claimID, *text, kNow + 20, std::nullopt);
        ASSERT_TRUE(completed.has_value());
        const support::JSON projected = support::JSON::parse(*text);
        const support::JSON result = support::JSON::parse(completed->response)["result"];
        // The expected values are taken from the projected text, so the test needs no fixed copy
        // of the owner's wording. Only these two parts are compared, not the whole result.
        EXPECT_EQ(result["recording"], projected["recording"]);
        EXPECT_EQ(result["lifecycle"], projected["lifecycle"]);
    }
}

// The projection depends on the facts alone: the facts projected last
// answer the owner's text again without a second exchange, and other facts
// are projected anew, also when the earlier ones come back.
TEST(CompanionControlCore, FactsProjectedLastAnswerTheLastTextWithoutAskingTheOwnerAgain) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    support::JSON other = idleFacts();
    other["revision"] = 8;
    other["microphone"] = "denied";
    // The idle facts are projected first and the others last. The first step below asks for the
    // idle facts again, which by then are not the ones projected last, so the owner has to be
    // asked.
    const std::string idle = authority->projectState(idleFacts()).value().dump();
    const std::string changed = authority->projectState(other).value().dump();
    // If both texts were equal, the steps could not show which projection was answered.
    ASSERT_NE(idle, changed);
    struct Step {
        const char* name;
        support::JSON facts;
        const std::string& text;
        bool asks;
    };
    // Only the latest facts are remembered. The last step asks the owner again although the idle
    // facts were projected two steps earlier, because other facts came in between.
    const std::vector<Step> steps = {
        {"first", idleFacts(), idle, true},
        {"the same again", idleFacts(), idle, false},
        {"other facts", other, changed, true},
        {"the first again", idleFacts(), idle, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // Read before the call, since the two projections above and the earlier steps are already
        // in the count.
        const std::size_t sent = Wire::sentCount("project_state");
        const auto text = authority->projectStateText(step.facts);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, step.text);
        EXPECT_EQ(Wire::sentCount("project_state") - sent, step.asks ? 1u : 0u);
    }
}

TEST(CompanionControlCore, EncodeFramesTheSortedMessage) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    const std::string payload = R"({"id":"1","jsonrpc":"2.0","result":{}})";
    // The message is rewritten before it is measured: the sorted, compact payload has 38 bytes,
    // which is 0x26, so the prefix is 26 00 00 00. The explicit length of 4 is needed because the
    // zero bytes would otherwise end the string early.
    EXPECT_EQ(authority->encode(R"({ "result" : {}, "id":"1", "jsonrpc":"2.0" })"),
              std::string("\x26\x00\x00\x00", 4) + payload);
    // Without "jsonrpc" the owner refuses the message, and its status 3 is handed on as it is.
    EXPECT_EQ(authority->encode(R"({"id":"1","result":{}})"),
              (CompanionControlResult<std::string>(std::unexpected(BridgeError{BridgeError::liveControlStatus{3}}))));
}

TEST(CompanionControlCore, HealthSupportNamesTheOwner) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    // The process number in the answer is the one passed in, while the epoch is the one the owner
    // was opened with.
    const auto support = authority->healthCheckSupport(kPeer);
    ASSERT_TRUE(support.has_value());
    EXPECT_EQ(support->ownerEpoch, "epoch-0001");
    EXPECT_EQ(support->pid, kPeer);
}

// The owner keeps at most 16 connections; one that is closed, or whose
// object is dropped, makes room. "close_connection" goes out once per object.
TEST(CompanionControlCore, ClosingAConnectionTellsTheOwnerOnce) {
    auto authority = openOwner();
    ASSERT_TRUE(authority);
    std::vector<std::shared_ptr<CompanionControlV2Connection>> connections;
    // Fills the owner up to its limit. The next attempt is refused with status 4, and no
    // connection object results from it.
    for (int i = 0; i < 16; ++i) connections.push_back(authority->openConnection().value());
    EXPECT_EQ(authority->openConnection().error(),
              CompanionControlError{BridgeError{BridgeError::liveControlStatus{4}}});

    // Closed twice and then dropped. The second close and the destructor must both see that the
    // owner has already been told, or the count below would exceed 1.
    connections[3]->close();
    connections[3]->close();
    connections[3].reset();
    EXPECT_EQ(Wire::sentCount("close_connection"), 1u);
    auto seventeenth = authority->openConnection();
    ASSERT_TRUE(seventeenth.has_value());
    // Identifiers are not reused: the closed connection was number 4, yet the new one gets 17. The
    // refused attempt before it did not use up a number either.
    EXPECT_EQ((*seventeenth)->identifier(), 17u);

    // Here nobody calls close first. With the seventeenth still held the owner is full again, so
    // the opening that follows can succeed only if dropping the object really closed it.
    connections[5].reset();
    EXPECT_EQ(Wire::sentCount("close_connection"), 2u) << "dropping the object closes it";
    EXPECT_TRUE(authority->openConnection().has_value());
}

}  // namespace companion_control_core_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
