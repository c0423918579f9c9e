/*
 * Drives the companion control functions through their C interface and checks the status and bytes
 * they answer. OwnerFixture holds one open owner and wraps request, push and encode, whose output
 * buffers go through take_answer to be copied and released. companion_request and frame_of build
 * the input, first a JSON-RPC message and then its length-prefixed frame. The longer tests follow
 * the order an exchange takes: open a connection, push frames, initialize, finish_initialize, then
 * begin a request and complete its claim. Time is handed in as now_millis, so a step happens at
 * whatever moment its document names.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <norvalis/ffi/norvalis_core.h>

namespace {

using nlohmann::json;

// The epoch is the one companion_request writes into `meta`, and recording.control.v2 is the
// capability its initialize message asks for. Change either here and the messages built below no
// longer agree with the owner.
constexpr const char* kOwnerOffer =
    R"({"ownerEpoch":"epoch-0001","companionVersion":"1.0.0","capabilities":["recording.control.v2","client.context.v1"]})";
// Base of the times in the two round-trip tests. Requests carry it unchanged as issuedAtMillis,
// while now_millis adds between 0 and 50, so no request is handled at a moment before it was
// issued.
constexpr std::uint64_t kClock = 1700000000000;
// Goes into both initialize and begin, so a connection keeps the same peer process throughout a
// test.
constexpr std::uint32_t kPeerPid = 4242;

// Borrows the string's memory without copying it, so the pointer is good only while `text` lives
// and stays unchanged. The callers pass strings that last until the C call has returned.
const uint8_t* as_bytes(const std::string& text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The status and the answer's bytes (the buffer released).
using Answer = std::pair<uint32_t, std::string>;

// Runs after refused calls as well as successful ones. A null pointer becomes an empty string,
// which lets a refusal without output be compared as {3, ""}; otherwise the length decides how
// much is copied, so the zero bytes in a frame survive.
Answer take_answer(uint32_t status, CoreResponse& out) {
    std::string text = out.ptr != nullptr ? std::string(reinterpret_cast<const char*>(out.ptr), out.len) : "";
    // Has to come after the copy above, since the bytes belong to the core until they are released
    // here.
    EXPECT_EQ(companion_control_response_free(&out), 0u);
    return {status, text};
}

// One open owner, driven the way the application drives it.
struct OwnerFixture {
    // Keeps the status for the test to check, because ASSERT macros return from the function they
    // stand in and cannot be used in a constructor. A test therefore begins by asserting that
    // `status` is 0.
    OwnerFixture() {
        const std::string offer = kOwnerOffer;
        status = companion_control_open(as_bytes(offer), offer.size(), &handle);
    }
    // The result is ignored on purpose of use: a test may already have closed the handle itself,
    // and the second close then answers 2 without failing anything.
    ~OwnerFixture() { companion_control_close(handle); }

    // `out` starts zeroed, so if the call writes nothing take_answer finds a null pointer and
    // gives an empty text.
    Answer request(const std::string& document) const {
        CoreResponse out{};
        const uint32_t result = companion_control_request(handle, as_bytes(document), document.size(), &out);
        return take_answer(result, out);
    }
    // For steps that must succeed. A non-zero status is recorded as a failure but does not stop
    // the test; the caller then gets a null JSON value, and the checks it makes on the fields fail
    // in turn.
    json ok(const json& document) const {
        const auto [result, text] = request(document.dump());
        EXPECT_EQ(result, 0u) << document.dump();
        return result == 0 ? json::parse(text) : json();
    }
    // A successful push answers a JSON array of the messages completed by these bytes, in order of
    // arrival. The array is empty while a frame is still incomplete.
    Answer push(std::uint64_t connection, const std::string& bytes) const {
        CoreResponse out{};
        const uint32_t result = companion_control_push(handle, connection, as_bytes(bytes), bytes.size(), &out);
        return take_answer(result, out);
    }
    // Unlike the other two calls, success here answers raw frame bytes, four of length and then
    // the body, so the text must not be parsed as it stands.
    Answer encode(const std::string& message) const {
        CoreResponse out{};
        const uint32_t result = companion_control_encode(handle, as_bytes(message), message.size(), &out);
        return take_answer(result, out);
    }
    // If the open was refused, converting the missing id to a number throws, which ends the test
    // at that point instead of letting it go on with a made-up id.
    std::uint64_t open_connection() const { return ok({{"operation", "open_connection"}})["connectionId"]; }

    uint32_t status = 0;
    uint64_t handle = 0;
};

// The frame of one message: its text (compact, or indented by `indent`) after
// a 4-byte little-endian length.
std::string frame_of(const json& message, int indent = -1) {
    // The length is taken from the text after dumping, so an indented message gets a larger prefix
    // than the same message written compactly. dump() writes object keys in sorted order, which is
    // the order the core's own output is compared against.
    const std::string body = message.dump(indent);
    std::string out(4, '\0');
    // Lowest byte first: a body of 38 bytes gives 26 00 00 00, and one of 300 bytes (0x12c) gives
    // 2c 01 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    return out + body;
}

// Builds two shapes. The initialize message has its own params and no `meta`, so `sequence` has no
// effect on it; any other method gets empty params, which a test may replace, and a `meta` naming
// the client and the epoch.
json companion_request(const std::string& method, const std::string& id, std::uint64_t sequence) {
    json out = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", json::object()}};
    if (method == "companion.initialize") {
        out["params"] = {{"protocolVersion", 2},
                         {"client", {{"id", "client-0001"}, {"kind", "norvalis-mcp"}, {"version", "1.2.3"}}},
                         {"requestedCapabilities", {"recording.control.v2"}}};
    } else {
        // clientId repeats the id given in the initialize message and ownerEpoch the one in
        // kOwnerOffer. They tie the request to what was agreed when the connection was
        // initialized.
        out["meta"] = {{"clientId", "client-0001"},
                       {"ownerEpoch", "epoch-0001"},
                       {"sequence", sequence},
                       {"issuedAtMillis", kClock}};
    }
    return out;
}

// Carries `revision`, without which the facts are refused, and leaves out `databaseTooNew`, which
// may be absent but not null. The tests reuse these facts for initialize and for project_state.
json idle_state_facts() {
    return {{"revision", 1},      {"status", "idle"},     {"microphone", "granted"}, {"systemAudio", "granted"},
            {"ownerReady", true}, {"updateFenced", false}};
}

// Opens one owner for each row. The refusals share status 3, so the row's name is what tells a
// failing case from its neighbours.
TEST(CompanionControl, OpenChecksTheConfiguration) {
    const std::string too_long(16385, ' ');
    struct Row {
        const char* name;
        std::string offer;
        uint32_t status;
    };
    const std::vector<Row> rows = {
        {"the offer", kOwnerOffer, 0},
        {"not JSON", "{", 3},
        {"epoch too short", R"({"ownerEpoch":"e","companionVersion":"1","capabilities":["recording.control.v2"]})", 3},
        {"unknown capability",
         R"({"ownerEpoch":"epoch-0001","companionVersion":"1","capabilities":["recording.control.v2","x"]})", 3},
        {"without the control capability",
         R"({"ownerEpoch":"epoch-0001","companionVersion":"1","capabilities":["client.context.v1"]})", 3},
        {"16385 bytes", too_long, 3},
    };
    for (const auto& row : rows) {
        // Starts at a value other than 0 so that a refused open has to clear it: were the 99 left
        // in place, the check on `handle` below would fail.
        uint64_t handle = 99;
        EXPECT_EQ(companion_control_open(as_bytes(row.offer), row.offer.size(), &handle), row.status) << row.name;
        EXPECT_EQ(handle != 0, row.status == 0) << row.name;
        // Ends the owner before the next row. In a refused row the handle is 0 and the result of
        // closing it does not matter here.
        companion_control_close(handle);
    }
}

// "open_connection" ignores other keys; the owner keeps at most 16
// connections, and a closed handle answers 2.
TEST(CompanionControl, ConnectionsUpToTheOwnersLimit) {
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    // Compares the whole text, which fixes the first id at 1 and the answer's compact spelling.
    EXPECT_EQ(f.request(R"({"operation":"open_connection","x":1})"), (Answer{0, R"({"connectionId":1})"}));
    // With the connection opened above, these fifteen bring the owner to 16, and the ids follow
    // one another without gaps.
    for (int i = 2; i <= 16; ++i) EXPECT_EQ(f.open_connection(), static_cast<std::uint64_t>(i));
    // Status 4 is the owner's refusal, given to a document that was read correctly. The failed
    // attempt uses up no id, as the 17 further down shows.
    EXPECT_EQ(f.request(R"({"operation":"open_connection"})").first, 4u);
    // This operation does not take unknown keys. The document is refused while being read, with 3,
    // so connection 1 is still there for the next line to close.
    EXPECT_EQ(f.request(R"({"operation":"close_connection","connection_id":1,"x":1})").first, 3u);
    // `clean` is true because nothing was pushed on this connection. The fields may also come
    // before the operation's name.
    EXPECT_EQ(f.request(R"({"connection_id":1,"operation":"close_connection"})"), (Answer{0, R"({"clean":true})"}));
    EXPECT_EQ(f.request(R"({"operation":"close_connection","connection_id":1})").first, 4u);
    // Closing made room for one more connection, but its id is not given out again: the next is
    // 17, not 1. An old id therefore cannot come to mean a newer connection.
    EXPECT_EQ(f.request(R"({"operation":"open_connection"})"), (Answer{0, R"({"connectionId":17})"}));

    // The handle is closed early to see what later calls answer; the fixture's destructor will
    // close it once more.
    EXPECT_EQ(companion_control_close(f.handle), 0u);
    EXPECT_EQ(f.request(R"({"operation":"open_connection"})").first, 2u);
    EXPECT_EQ(companion_control_close(f.handle), 2u);
}

TEST(CompanionControl, EncodeWritesOneFrameOfSortedCompactJson) {
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    const std::string payload = R"({"id":"1","jsonrpc":"2.0","result":{}})";
    // The input has spaces and its keys out of order, so the answer has to be written anew. The
    // length prefix is built with an explicit size of 4, because a string made from the literal
    // alone would end at its first zero byte.
    EXPECT_EQ(f.encode(R"({ "result" : {}, "id":"1", "jsonrpc":"2.0" })"),
              (Answer{0, std::string("\x26\x00\x00\x00", 4) + payload}));
    // Ties the prefix written by hand above to the payload: 0x26 is 38, its size in bytes. Edit
    // the payload and this assertion says that the prefix must follow.
    ASSERT_EQ(payload.size(), 0x26u);
    struct Row {
        const char* name;
        std::string message;
    };
    // A message with both a result and an error stands here twice, once with its keys out of order
    // and once sorted and compact, since the two spellings are read in different ways. The error
    // code 9223372036854775808 is 2^63, one more than a signed 64-bit number can hold. A brace
    // inside a string must not be taken for the end of an object.
    const std::vector<Row> refused = {
        {"an array", R"([{"id":"1","jsonrpc":"2.0","result":{}}])"},
        {"without jsonrpc", R"({"id":"1","result":{}})"},
        {"not JSON", R"({"id":"1",)"},
        {"result and error", R"({"id":"1","jsonrpc":"2.0","result":{},"error":{"code":1,"message":"m"}})"},
        // Written compactly with sorted keys already, so framed as they stand
        // once the shape check has read their top level.
        {"compact: result and error", R"({"error":{"code":1,"message":"m"},"id":"1","jsonrpc":"2.0","result":{}})"},
        {"compact: error code beyond 64-bit signed",
         R"({"error":{"code":9223372036854775808,"message":"m"},"id":"1","jsonrpc":"2.0"})"},
        {"compact: params neither object nor array", R"({"jsonrpc":"2.0","method":"m","params":5})"},
        {"compact: meta not an object", R"({"id":"1","jsonrpc":"2.0","meta":[],"method":"m"})"},
        {"compact: meta without an id", R"({"jsonrpc":"2.0","meta":{},"method":"m"})"},
        {"compact: an unknown key", R"({"id":"1","jsonrpc":"2.0","result":{},"x":1})"},
        {"compact: an unknown key last, after a string with a brace",
         R"({"id":"1}","jsonrpc":"2.0","result":{},"x":"}"})"},
    };
    // The empty text matters as much as the status: a refused message must leave no partial frame
    // behind.
    for (const auto& row : refused) EXPECT_EQ(f.encode(row.message), (Answer{3, ""})) << row.name;

    // Each message framed alike whether it comes compact with sorted keys or not.
    const std::vector<Row> framed = {
        {"a request",
         R"({"id":"r","jsonrpc":"2.0","meta":{"sequence":1},"method":"m","params":[1,{"b":[],"a":null}]})"},
        {"a notification", R"({"jsonrpc":"2.0","method":"companion.stateChanged","params":{"revision":-3}})"},
        {"an error answer", R"({"error":{"code":-32600,"message":"bad"},"id":"r","jsonrpc":"2.0"})"},
        {"a null result", R"({"id":"r","jsonrpc":"2.0","result":null})"},
        {"a fraction in the result", R"({"id":"r","jsonrpc":"2.0","result":{"x":1.5}})"},
        {"brackets and commas inside strings", R"({"id":"r}],","jsonrpc":"2.0","result":["]",{"a":"{[,"},"}"]})"},
        {"a number last at the top", R"({"id":"r","jsonrpc":"2.0","result":-5})"},
        {"an error with a bracket in its message", R"({"error":{"code":7,"message":"]"},"id":"r","jsonrpc":"2.0"})"},
    };
    for (const auto& row : framed) {
        // The expected frame comes from parsing the row and dumping it again, so a row may be
        // written in any key order and still lead to the sorted compact body.
        const auto tree = json::parse(row.message);
        const std::string compact = tree.dump();
        const Answer expected{0, frame_of(tree)};
        EXPECT_EQ(f.encode(compact), expected) << row.name;
        // dump(2) adds line breaks and indentation, yet the expected frame is the compact one, so
        // the length prefix must count the rewritten body and not the input.
        EXPECT_EQ(f.encode(tree.dump(2)), expected) << row.name;
    }
}

// A frame may arrive in pieces; a push that breaks the framing poisons that
// connection's decoder for good.
TEST(CompanionControl, PushDecodesFramesAcrossCalls) {
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    const auto connection = f.open_connection();
    const json message = companion_request("companion.initialize", "req-00000001", 0);
    const std::string frame = frame_of(message);

    // Two bytes are only half of the length prefix, so no message can be complete yet; the call
    // still succeeds with an empty array.
    EXPECT_EQ(f.push(connection, frame.substr(0, 2)), (Answer{0, "[]"}));
    // Shows that the decoder has kept those two bytes. Were they dropped, the rest of the frame
    // pushed next would be read from the wrong place.
    EXPECT_EQ(f.ok({{"operation", "connection_status"}, {"connection_id", connection}})["pendingInput"], true);
    const auto [status, text] = f.push(connection, frame.substr(2));
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(json::parse(text), json::array({message}));
    // Must stay ahead of the next open_connection, which takes exactly this id because ids count
    // up by one.
    EXPECT_EQ(f.push(connection + 1, frame).first, 4u) << "unknown connection";

    const auto broken = f.open_connection();
    // A frame announcing a body of zero bytes breaks the framing.
    EXPECT_EQ(f.push(broken, std::string("\x00\x00\x00\x00", 4)).first, 3u);
    // The very frame that was accepted on the other connection is refused here, so the failure
    // belongs to the connection and not to the bytes.
    EXPECT_EQ(f.push(broken, frame).first, 3u);
    // A poisoned connection can still be closed, but it reports `clean` as false.
    EXPECT_EQ(f.ok({{"operation", "close_connection"}, {"connection_id", broken}}), json({{"clean", false}}));

    // Each on a fresh connection: what one push answers, written compact
    // with sorted keys whatever the frames' own spelling.
    const json other = companion_request("companion.getState", "req-00000002", 1);
    // Joined from the two dumped texts, not built as a JSON array, so the order of the messages
    // and every byte of the answer are compared.
    const std::string both = "[" + message.dump() + "," + other.dump() + "]";
    struct Row {
        const char* name;
        std::vector<std::string> pushes;  // the last one's answer is checked
        Answer answer;
    };
    // In the last row the first push delivers only a length, so the decoder waits for a body. The
    // second push then begins with a length prefix of its own, which is taken as the start of that
    // body; its zero bytes are not valid JSON and the push is refused.
    const std::vector<Row> rows = {
        {"two frames at once", {frame + frame_of(other)}, {0, both}},
        {"two frames, one indented", {frame + frame_of(other, 2)}, {0, both}},
        {"a frame failing the shape check",
         {frame_of(json{{"id", "r"}, {"jsonrpc", "1.0"}, {"method", "m"}})},
         {3, ""}},
        {"a whole frame while a body is awaited", {frame.substr(0, 4), frame}, {3, ""}},
    };
    for (const auto& row : rows) {
        // A refused push spoils its connection, so sharing one between rows would make later rows
        // fail for an earlier row's reason.
        const auto fresh = f.open_connection();
        Answer last;
        for (const auto& bytes : row.pushes) last = f.push(fresh, bytes);
        EXPECT_EQ(last, row.answer) << row.name;
        // Gives the place back, so that added rows do not use up the owner's 16 connections.
        f.request(json({{"operation", "close_connection"}, {"connection_id", fresh}}).dump());
    }
}

// How operation documents are read: the answer shows whether a document
// was read (0, or the owner's 4 for an unknown connection or claim) or
// refused by the reader (3).
TEST(CompanionControl, OperationDocumentsAreReadStrictly) {
    // The one row that opens a connection gets id 1, and no row begins a request. Connection 7 and
    // claim 9 therefore stay unknown throughout, and a 4 proves that the document got past the
    // reader.
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    const std::string facts = idle_state_facts().dump();
    // Inside the operation's object: 127 and 128 levels in all.
    const std::string deep_127 = std::string(126, '[') + std::string(126, ']');
    // One level beyond the limit. The same classify and complete documents answer 4 with the
    // string above and 3 with this one.
    const std::string deep_128 = std::string(127, '[') + std::string(127, ']');
    struct Row {
        const char* name;
        std::string document;
        uint32_t status;
    };
    // The numeric rows sit on the edges of their types: 18446744073709551615 is 2^64 - 1 and is
    // read as an id, one more is refused, and a process id of 4294967296 is 2^32, just past 32
    // bits. In the positional form the operation's name comes first and the fields follow as array
    // elements. A repeated key is refused even when both values are equal. Words such as a kind, a
    // status or a resource are matched with their exact case; a kind or status may also be given
    // by its position in the list.
    const std::vector<Row> rows = {
        {"connection id -1", R"({"operation":"connection_status","connection_id":-1})", 3},
        {"connection id 1.5", R"({"operation":"connection_status","connection_id":1.5})", 3},
        {"connection id as text", R"({"operation":"connection_status","connection_id":"1"})", 3},
        {"largest connection id", R"({"operation":"connection_status","connection_id":18446744073709551615})", 4},
        {"connection id past 64 bits", R"({"operation":"connection_status","connection_id":18446744073709551616})", 3},
        {"positional form", R"(["connection_status",7])", 4},
        {"repeated key", R"({"operation":"connection_status","connection_id":7,"connection_id":7})", 3},
        {"missing field", R"({"operation":"connection_status"})", 3},
        {"repeated operation", R"({"operation":"connection_status","connection_id":7,"operation":"connection_status"})",
         3},
        {"operation after the fields", R"({"connection_id":7,"operation":"connection_status"})", 4},
        {"repeated operation, then null", R"({"operation":"connection_status","connection_id":7,"operation":null})", 3},
        {"repeated operation naming another",
         R"({"claim_id":9,"now_millis":1,"operation":"complete","operation":"abort","result":{}})", 3},
        {"a stray comma after the operation", R"({"operation":"connection_status","connection_id":7,})", 3},
        {"text after a request's operation", R"({"connection_id":7,"operation":"connection_status"} x)", 3},
        {"completion in positional form", R"(["complete",null,9,{"a":[1]},1])", 4},
        {"open_connection repeated", R"({"operation":"open_connection","operation":"open_connection"})", 3},
        {"open_connection positional", R"(["open_connection"])", 0},
        {"unknown operation", R"({"operation":"connection_state","connection_id":7})", 3},
        {"operation in the wrong case", R"({"operation":"Connection_status","connection_id":7})", 3},
        {"operation as a number", R"({"operation":7,"connection_id":7})", 3},
        {"no operation", R"({"connection_id":7})", 3},
        {"a bare number", "7", 3},
        {"text after the document", R"({"operation":"open_connection"} x)", 3},
        {"kind by word", R"({"operation":"complete_error","claim_id":9,"kind":"invalid-arguments","now_millis":1})", 4},
        {"kind by position", R"({"operation":"complete_error","claim_id":9,"kind":2,"now_millis":1})", 4},
        {"kind in the wrong case",
         R"({"operation":"complete_error","claim_id":9,"kind":"Invalid-Arguments","now_millis":1})", 3},
        {"kind past the list", R"({"operation":"complete_error","claim_id":9,"kind":14,"now_millis":1})", 3},
        {"client context without fields", R"({"operation":"client_context"})", 0},
        {"client context with both null",
         R"({"operation":"client_context","connection_id":null,"peer_process_id":null})", 0},
        {"begin without state and account",
         R"({"operation":"begin","connection_id":7,"peer_process_id":1,"request":{},"now_millis":1})", 4},
        {"begin without request", R"({"operation":"begin","connection_id":7,"peer_process_id":1,"now_millis":1})", 3},
        {"facts", R"({"operation":"project_state","state":)" + facts + "}", 0},
        {"facts with a status by position",
         R"({"operation":"project_state","state":{"revision":1,"status":0,"microphone":0,"systemAudio":0,"ownerReady":true,"updateFenced":false}})",
         0},
        {"facts with a null default",
         R"({"operation":"project_state","state":{"revision":1,"status":"idle","microphone":"granted","systemAudio":"granted","ownerReady":true,"updateFenced":false,"databaseTooNew":null}})",
         3},
        {"facts without revision",
         R"({"operation":"project_state","state":{"status":"idle","microphone":"granted","systemAudio":"granted","ownerReady":true,"updateFenced":false}})",
         3},
        {"dead peer pid past 32 bits",
         R"({"operation":"retire_client_contexts","dead_peers":[{"peerProcessId":4294967296,"observationRevision":1}]})",
         3},
        {"dead peer", R"({"operation":"retire_client_contexts","dead_peers":[[5,1]]})", 0},
        {"resource by word",
         R"({"operation":"workspace_changed_notification","connection_id":7,"resource":"notes","account_scope_fingerprint":"x"})",
         4},
        {"resource in the wrong case",
         R"({"operation":"workspace_changed_notification","connection_id":7,"resource":"Notes","account_scope_fingerprint":"x"})",
         3},
        {"a request nested 127 deep",
         R"({"operation":"classify","connection_id":7,"request":)" + deep_127 + R"(,"now_millis":1})", 4},
        {"a request nested 128 deep",
         R"({"operation":"classify","connection_id":7,"request":)" + deep_128 + R"(,"now_millis":1})", 3},
        // Compact results are kept as text: the levels around them still count.
        {"a result nested 127 deep",
         R"({"claim_id":9,"now_millis":1,"operation":"complete","result":)" + deep_127 + "}", 4},
        {"a result nested 128 deep",
         R"({"claim_id":9,"now_millis":1,"operation":"complete","result":)" + deep_128 + "}", 3},
        {"a compact result with a repeated key",
         R"({"claim_id":9,"now_millis":1,"operation":"complete","result":{"a":1,"a":1}})", 3},
    };
    // Only the status is compared; what an accepted operation answers is checked in the other
    // tests.
    for (const auto& row : rows) EXPECT_EQ(f.request(row.document).first, row.status) << row.name;
}

TEST(CompanionControl, BootstrapRecoveryBudget) {
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    const std::string hash(64, 'a');
    // Both arguments are pasted in as raw JSON. A word therefore brings its own quotes, while a
    // bare 1 or null goes in as a number or a null.
    const auto budget = [&](const std::string& action, const std::string& previous) {
        return f.request(R"({"operation":"bootstrap_recovery_budget","action":)" + action +
                         R"(,"executable_sha256":")" + hash + R"(","previous":)" + previous + "}");
    };
    // The same record as below with its keys in another order. Passing in this one and expecting
    // the other shows that the record is written anew with sorted keys.
    const std::string spent = R"({"schemaVersion":1,"executableSHA256":")" + hash + R"(","attempted":true})";
    const std::string record = R"({"attempted":true,"executableSHA256":")" + hash + R"(","schemaVersion":1})";
    // Inspecting a record whose attempt has been made is a valid question with status 0; that the
    // budget is used up is told in the answer.
    EXPECT_EQ(budget(R"("inspect")", spent), (Answer{0, R"({"record":)" + record + R"(,"status":"exhausted"})"}));
    // Reserving against the same record is refused outright, so a second attempt cannot be booked
    // for this hash.
    EXPECT_EQ(budget(R"("reserve")", spent).first, 3u);
    // A null `previous` stands for no earlier record, and there is then nothing to stop the
    // action.
    EXPECT_EQ(budget("1", "null").first, 0u) << "an action by position";
    // The record says that no attempt was made, so it is the schema version 2 that gets it
    // refused.
    EXPECT_EQ(
        budget(R"("inspect")", R"({"schemaVersion":2,"executableSHA256":")" + hash + R"(","attempted":false})").first,
        3u);
}

// One companion round trip through the C functions: push, classify,
// initialize, finish, then a getState request admitted, completed and framed.
TEST(CompanionControl, GetStateRoundTrip) {
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    const auto connection = f.open_connection();

    const auto pushed = f.push(connection, frame_of(companion_request("companion.initialize", "req-00000001", 0)));
    ASSERT_EQ(pushed.first, 0u);
    // From here on the test uses the message as the decoder returned it, so push and the later
    // operations are tested as one path.
    const json initialize = json::parse(pushed.second)[0];
    EXPECT_EQ(f.ok({{"operation", "classify"},
                    {"connection_id", connection},
                    {"request", initialize},
                    {"now_millis", kClock}}),
              json({{"kind", "initialize"}, {"method", "companion.initialize"}, {"requestId", "req-00000001"}}));
    // Gives back the response to send, but the exchange is not over: the caller frames and writes
    // it, then reports the outcome through finish_initialize.
    const json initialized = f.ok({{"operation", "initialize"},
                                   {"connection_id", connection},
                                   {"peer_process_id", kPeerPid},
                                   {"request", initialize},
                                   {"state", idle_state_facts()},
                                   {"now_millis", kClock}});
    EXPECT_EQ(initialized["negotiated"], true);
    const auto framed = f.encode(initialized["response"].dump());
    ASSERT_EQ(framed.first, 0u);
    // Skips the four length bytes; the body must equal the response exactly.
    EXPECT_EQ(framed.second.substr(4), initialized["response"].dump());
    // `written` reports whether the response went out to the peer, which only the caller can know.
    EXPECT_EQ(
        f.ok({{"operation", "finish_initialize"}, {"connection_id", connection}, {"written", true}})["negotiated"],
        true);

    const json get_state = companion_request("companion.getState", "req-00000002", 1);
    const auto pushed_again = f.push(connection, frame_of(get_state));
    ASSERT_EQ(pushed_again.first, 0u);
    const json admitted = f.ok({{"operation", "begin"},
                                {"connection_id", connection},
                                {"peer_process_id", kPeerPid},
                                {"request", json::parse(pushed_again.second)[0]},
                                {"now_millis", kClock + 10}});
    // Stops the test here if the request was not admitted, since the steps below need the claimId
    // that comes with admission.
    ASSERT_EQ(admitted["disposition"], "admitted") << admitted.dump();
    EXPECT_EQ(admitted["method"], "companion.getState");

    const json state = f.ok({{"operation", "project_state"}, {"state", idle_state_facts()}});
    // Uses request and not ok because the raw text is needed further down to check the spelling of
    // the answer.
    const auto [status, text] = f.request(json({{"operation", "complete"},
                                                {"claim_id", admitted["claimId"]},
                                                {"result", state},
                                                {"now_millis", kClock + 20}})
                                              .dump());
    ASSERT_EQ(status, 0u);
    const json completed = json::parse(text);
    EXPECT_EQ(completed["updateStaged"], false);
    // The complete operation was given only the claim, so the request's id must have been kept
    // with it since begin.
    EXPECT_EQ(completed["response"]["id"], "req-00000002");
    EXPECT_EQ(completed["response"]["result"], state);
    EXPECT_EQ(text, completed.dump()) << "keys in ascending byte order, compact";
    // Completing ends a claim for good: aborting it afterwards is answered like a claim that never
    // existed.
    EXPECT_EQ(f.request(json({{"operation", "abort"}, {"claim_id", admitted["claimId"]}}).dump()).first, 4u)
        << "the claim has ended";

    // Sent again, the request is answered from the replay cache, word for word.
    const json replayed = f.ok({{"operation", "begin"},
                                {"connection_id", connection},
                                {"peer_process_id", kPeerPid},
                                {"request", get_state},
                                {"now_millis", kClock + 30}});
    EXPECT_EQ(replayed["disposition"], "cached") << replayed.dump();
    // The cached answer brings the finished response with it, so a caller must not run the request
    // a second time or complete it again.
    EXPECT_EQ(replayed["response"].dump(), completed["response"].dump());

    // A result given with white space is answered compact all the same.
    const json next = companion_request("companion.getState", "req-00000003", 2);
    const json next_admitted = f.ok({{"operation", "begin"},
                                     {"connection_id", connection},
                                     {"peer_process_id", kPeerPid},
                                     {"request", next},
                                     {"now_millis", kClock + 40}});
    ASSERT_EQ(next_admitted["disposition"], "admitted") << next_admitted.dump();
    // Assembled by hand to put white space around the keys, line breaks inside the result and the
    // operation's name last; dumping a JSON value could not give this layout.
    const std::string spaced =
        "{ \"claim_id\" : " + next_admitted["claimId"].dump() + ",\n  \"result\" : " + state.dump(2) +
        ",\n  \"now_millis\" : " + std::to_string(kClock + 50) + ", \"operation\" : \"complete\" }";
    const auto [next_status, next_text] = f.request(spaced);
    ASSERT_EQ(next_status, 0u);
    const json next_completed = json::parse(next_text);
    EXPECT_EQ(next_completed["response"]["result"], state);
    EXPECT_EQ(next_text, next_completed.dump());
}

// A request reaches the owner as the application wrote it: compact with
// sorted keys, or any other way. Classification, admission, the replay
// fingerprint and the frame-size rule are the same either way.
TEST(CompanionControl, ARequestReadsAlikeWrittenCompactOrNot) {
    OwnerFixture f;
    ASSERT_EQ(f.status, 0u);
    const auto connection = f.open_connection();
    const json initialize = companion_request("companion.initialize", "req-00000001", 0);
    ASSERT_EQ(f.push(connection, frame_of(initialize)).first, 0u);
    // The response is left unused, as only the connection's state matters to this test.
    // finish_initialize must still follow before requests are begun.
    ASSERT_EQ(f.ok({{"operation", "initialize"},
                    {"connection_id", connection},
                    {"peer_process_id", kPeerPid},
                    {"request", initialize},
                    {"state", idle_state_facts()},
                    {"now_millis", kClock}})["negotiated"],
              true);
    ASSERT_EQ(
        f.ok({{"operation", "finish_initialize"}, {"connection_id", connection}, {"written", true}})["negotiated"],
        true);

    // The same message written compactly, and with white space and its keys
    // in another order (as the general reader takes it).
    const auto written = [](const json& message, bool compact) { return compact ? message.dump() : message.dump(1); };
    // Pastes the request in as text, byte for byte. Building the document as a JSON value and
    // dumping it would spell both variants alike, and nothing would be compared.
    const auto operation = [&](const std::string& name, const std::string& request, std::uint64_t now) {
        std::string text = R"({"operation":")" + name + R"(","connection_id":)" + std::to_string(connection) +
                           R"(,"now_millis":)" + std::to_string(now) + R"(,"request":)" + request;
        // begin needs the peer's process id and classify is sent without it. The object's closing
        // brace is added only after this optional field.
        if (name == "begin") text += R"(,"peer_process_id":)" + std::to_string(kPeerPid);
        return f.request(text + "}");
    };
    struct Case {
        const char* name;
        json message;
        std::uint32_t status;
        const char* kind;
    };
    // Names the session to stop, which makes it a proper stop. The third case leaves its params
    // empty and is classified as a protocolError, though the call itself still answers 0.
    json stop = companion_request("recording.stop", "req-00000004", 4);
    stop["params"] = {{"expectedSessionId", "session-0001"}};
    json oversized = companion_request("companion.getState", "req-00000003", 3);
    // The padding alone is 1048576 bytes, or 2^20, and the rest of the message comes on top of
    // that.
    oversized["params"] = {{"padding", std::string(1048576, 'p')}};
    const Case cases[] = {
        {"an ordinary request", companion_request("companion.getState", "req-00000002", 2), 0, "ordinary"},
        {"a stop", stop, 0, "stop"},
        {"a request refused for its arguments", companion_request("recording.stop", "req-00000006", 6), 0,
         "protocolError"},
        {"a message beyond the frame size", oversized, 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compact = operation("classify", written(c.message, true), kClock + 1);
        const auto spaced = operation("classify", written(c.message, false), kClock + 1);
        // Compares status and text together, so a refused message must also be refused alike in
        // both spellings.
        EXPECT_EQ(compact, spaced);
        ASSERT_EQ(compact.first, c.status) << compact.second;
        // A null kind marks a case that is refused, whose answer holds no classification to parse.
        if (c.kind) {
            EXPECT_EQ(json::parse(compact.second)["kind"], c.kind);
        }
    }

    // Admitted as written one way, the request sent again written the other
    // way is the same request: answered "inFlight", then from the replay
    // cache once completed.
    const json get_state = companion_request("companion.getState", "req-00000005", 5);
    const auto admitted = operation("begin", written(get_state, true), kClock + 2);
    ASSERT_EQ(admitted.first, 0u);
    const json admission = json::parse(admitted.second);
    ASSERT_EQ(admission["disposition"], "admitted") << admission.dump();
    // Differs from the first begin in white space and in now_millis; neither makes it a new
    // request, and no second claim is handed out.
    const auto again = operation("begin", written(get_state, false), kClock + 3);
    ASSERT_EQ(again.first, 0u);
    EXPECT_EQ(json::parse(again.second)["disposition"], "inFlight");
    const json state = f.ok({{"operation", "project_state"}, {"state", idle_state_facts()}});
    // Ending the claim is what turns the next answer from "inFlight" into "cached".
    ASSERT_EQ(f.request(json({{"operation", "complete"},
                              {"claim_id", admission["claimId"]},
                              {"result", state},
                              {"now_millis", kClock + 4}})
                            .dump())
                  .first,
              0u);
    const auto replayed = operation("begin", written(get_state, false), kClock + 5);
    ASSERT_EQ(replayed.first, 0u);
    EXPECT_EQ(json::parse(replayed.second)["disposition"], "cached");
}

}  // namespace
