// The authority and its connections against owner answers the core never
// gives: the table's companion-control entries are replaced by a scripted
// owner that answers from a queue and keeps what it was sent.

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/core_bridge/companion_control_authority.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {
namespace companion_control_scripted_test {

using Authority = CompanionControlV2Authority;

// The replacement entries are lambdas without captures, so they carry no context of their own and
// the whole script lives in static members. One script therefore exists at a time, and tests that
// use it cannot run side by side in one process.
struct ScriptedOwner {
    // Any non-zero value would do here. Zero would not: an open that answers status 0 with handle
    // 0 is refused, as OwnerStatusesPassThrough shows.
    static constexpr std::uint64_t handle = 77;
    // Each answer: its bytes, and the length reported (may exceed the bytes
    // only when the bridge must refuse before copying).
    struct Answer {
        std::string bytes;
        // A value larger than bytes.size() makes respond() pad the buffer, so the reported range
        // stays readable.
        std::uint64_t reportedLength;
    };
    // Taken from the front, one answer for one call. When the queue is empty, respond() answers
    // "{}", which is what the unscripted close_connection requests in the rows get.
    static inline std::deque<Answer> answers;
    // Backing store for the answer in flight. The next respond() overwrites it, so a response
    // pointer is good only until then, which holds as long as the authority finishes with one
    // answer before it makes the next call.
    static inline std::string buffer;
    static inline std::vector<std::string> sent;  // requests, pushes and encodes
    // Counts what goes through respond(): requests, pushes and encodes. Opening and closing the
    // handle are not included, so the number can be compared directly with frees.
    static inline int calls = 0;
    static inline int frees = 0;
    static inline int closes = 0;

    // The buffer is left alone because respond() replaces its content before handing it out.
    static void reset() {
        answers.clear();
        sent.clear();
        calls = frees = closes = 0;
    }
    static void answer(std::string text) {
        // The length is read before the text is moved into the queue; afterwards text.size() would
        // no longer be reliable.
        const auto length = text.size();
        answers.push_back({std::move(text), length});
    }
    // Shared by the request, push and encode entries: it records the bytes, takes the next answer
    // and lends out the static buffer. It reports status 0 throughout, so a test that needs a
    // failing status has to replace the entry itself.
    static std::uint32_t respond(const std::uint8_t* bytes, std::uint64_t length, CoreResponse* out) noexcept {
        ++calls;
        sent.emplace_back(bytes == nullptr ? "" : std::string(reinterpret_cast<const char*>(bytes), length));
        // Moving from the front leaves an emptied element in the queue, which the next line
        // removes. Both lines test for an empty queue because front() and pop_front() are
        // undefined on one.
        Answer next = answers.empty() ? Answer{"{}", 2} : std::move(answers.front());
        if (!answers.empty()) answers.pop_front();
        buffer = std::move(next.bytes);
        // Grows the buffer with spaces up to the reported length and never shortens it. For 18
        // bytes reported as 18 nothing changes; 18 reported as 20 would add two spaces.
        buffer.resize(std::max<std::uint64_t>(buffer.size(), next.reportedLength), ' ');
        *out = CoreResponse{reinterpret_cast<std::uint8_t*>(buffer.data()), next.reportedLength, buffer.size()};
        return 0;
    }
    // Building the table also wipes the script and the counters. Answers must be queued after this
    // call, and a second call in the middle of a test would lose what was recorded.
    static CoreFunctions functions() {
        reset();
        CoreFunctions f;
        // Opening is neither counted nor added to the sent documents, so a test's record starts
        // with its first request.
        f.companion_control_open = [](const std::uint8_t*, std::uint64_t, std::uint64_t* out) noexcept {
            *out = handle;
            return 0u;
        };
        f.companion_control_request = [](std::uint64_t, const std::uint8_t* bytes, std::uint64_t length,
                                         CoreResponse* out) noexcept { return respond(bytes, length, out); };
        // The second number of a push is dropped here; the rows for push check only the bytes that
        // arrived.
        f.companion_control_push = [](std::uint64_t, std::uint64_t, const std::uint8_t* bytes, std::uint64_t length,
                                      CoreResponse* out) noexcept { return respond(bytes, length, out); };
        f.companion_control_encode = [](std::uint64_t, const std::uint8_t* bytes, std::uint64_t length,
                                        CoreResponse* out) noexcept { return respond(bytes, length, out); };
        // Nothing is deallocated, since the static buffer owns the bytes. Clearing the response
        // leaves the caller without a pointer into it.
        f.companion_control_response_free = [](CoreResponse* response) noexcept {
            ++frees;
            *response = CoreResponse{};
            return 0u;
        };
        f.companion_control_close = [](std::uint64_t) noexcept {
            ++closes;
            return 0u;
        };
        return f;
    }
};

// What a call gave, as one comparable word.
std::string outcome(const CompanionControlError& error) {
    // The error is a variant. Whatever is not a BridgeError is reported as a decoding error,
    // without saying which kind.
    if (const auto* bridge = std::get_if<BridgeError>(&error)) {
        if (bridge->is<BridgeError::invalidResponse>()) return "invalidResponse";
        if (bridge->is<BridgeError::closed>()) return "closed";
        // This alternative carries a number, which is kept in the text so that a test can tell
        // status 0 from status 5.
        if (const auto* status = std::get_if<BridgeError::liveControlStatus>(&bridge->value)) {
            return "liveControlStatus " + std::to_string(status->status);
        }
        return "other bridge error";
    }
    return "decoding error";
}
// Results of different types become plain text, so one table can hold calls with unrelated return
// types. Failures go to the overload above and read the same for each type.
template <class T>
std::string outcome(const CompanionControlResult<T>& result) {
    if (!result) return outcome(result.error());
    // This has to be settled at compile time: a result of void has no value to dereference, so the
    // branches below would not compile for it.
    if constexpr (std::is_same_v<T, void>) {
        return "ok";
    } else if constexpr (std::is_same_v<T, bool>) {
        return *result ? "true" : "false";
    } else if constexpr (std::is_same_v<T, Authority::HealthDecision>) {
        if (const auto* repair = std::get_if<Authority::HealthDecision::repair>(&result->value)) {
            // A repair decision carries its data into the word, for example "repair r-1
            // 1700000005000", so a row checks the id and the deadline in the same comparison as
            // the decision.
            return "repair " + repair->requestID + " " + std::to_string(repair->deadlineUnixMillis);
        }
        return "ignore";
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        std::string out = "[";
        // The text starts as "[" with size 1, so the first message gets no comma. Two messages A
        // and B go from "[" to "[A" to "[A,B".
        for (const auto& message : *result) out += (out.size() > 1 ? "," : "") + message;
        return out + "]";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return *result;
    } else {
        // Remaining result types collapse to "ok". Rows that care about their fields append words
        // of their own, such as " staged" or " previous null".
        return "ok";
    }
}

// ScriptedOwner::functions() resets the script while the authority is opened, so a test queues its
// answers after this call.
std::shared_ptr<Authority> scriptedAuthority() {
    auto authority = Authority::open("epoch-0001", "1.0.0", {"recording.control.v2"}, ScriptedOwner::functions());
    EXPECT_TRUE(authority.has_value());
    return *authority;
}

std::shared_ptr<CompanionControlV2Connection> connectionOf(Authority& authority) {
    // Put at the front because a row's own answers are already queued: with [A] waiting, the owner
    // answers the connection first and A next. The text is 18 bytes long, and its id 7 is what
    // later requests must carry as connection_id.
    ScriptedOwner::answers.push_front({R"({"connectionId":7})", 18});
    auto connection = authority.openConnection();
    EXPECT_TRUE(connection.has_value());
    // Rows that use the returned pointer as a temporary drop the connection at the end of that
    // statement. That sends close_connection, which is why their expected operations end with it.
    return *connection;
}

// A fixed time in milliseconds. The first repair row's deadline lies 5000 ms after it, yet a
// deadline of 5 is accepted as well, so the decision is not refused for lying in the past.
constexpr std::uint64_t kScriptedNow = 1700000000000;

// One case: what the owner answers, which call is made, and what both sides must have seen. With
// no answers listed, the owner falls back to "{}" if it is asked at all.
struct Row {
    const char* name;
    std::vector<std::string> answers;
    std::function<std::string(Authority&)> call;
    std::string expected;
    // The documents the owner must have been sent, in order (only the
    // operations of requests; pushes and encodes as sent).
    std::vector<std::string> sent;
};

// Applied to both the recorded documents and the expected list. A request such as
// {"operation":"begin",...} shrinks to "begin", while the bare word "begin" is not JSON and passes
// through unchanged, so the two sides become equal.
std::string operationsOf(const std::vector<std::string>& sent) {
    std::string out;
    for (const auto& text : sent) {
        // Parsing is told not to throw. Text that is not JSON gives a discarded value, for which
        // is_object() is false, and the text itself is used.
        const auto parsed = support::JSON::parse(text, nullptr, false);
        out += (out.empty() ? "" : " ") +
               (parsed.is_object() && parsed.contains("operation") ? parsed["operation"].get<std::string>() : text);
    }
    return out;
}

TEST(CompanionControlScripted, AnswersTheOwnerNeverGives) {
    // This object is 18 bytes long. The lambda appends spaces, which JSON allows after a value, so
    // ofLength(2097152) adds 2,097,134 of them. A length below 18 would wrap around in the
    // unsigned subtraction.
    const std::string padded = R"({"connectionId":1})";
    const auto ofLength = [&](std::size_t length) { return padded + std::string(length - padded.size(), ' '); };
    const std::vector<Row> rows = {
        {"a health request that is not UTF-8",
         {},
         [](Authority& a) { return outcome(a.healthCheck("{\"x\":\"\xff\"}", kScriptedNow)); },
         "ignore",
         {}},
        {"repair",
         {R"({"decision":"repair","requestId":"r-1","deadlineUnixMillis":1700000005000})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "repair r-1 1700000005000",
         {"health_check"}},
        {"repair with a whole-number deadline",
         {R"({"decision":"repair","requestId":"r-1","deadlineUnixMillis":5.0})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "repair r-1 5",
         {"health_check"}},
        {"repair without requestId",
         {R"({"decision":"repair","deadlineUnixMillis":5})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "invalidResponse",
         {"health_check"}},
        {"repair without deadlineUnixMillis",
         {R"({"decision":"repair","requestId":"r-1"})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "invalidResponse",
         {"health_check"}},
        {"repair with a negative deadline",
         {R"({"decision":"repair","requestId":"r-1","deadlineUnixMillis":-5})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "invalidResponse",
         {"health_check"}},
        {"repair with a fractional deadline",
         {R"({"decision":"repair","requestId":"r-1","deadlineUnixMillis":5.5})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "invalidResponse",
         {"health_check"}},
        {"an unknown decision word",
         {R"({"decision":"wait"})"},
         [](Authority& a) { return outcome(a.healthCheck("{}", kScriptedNow)); },
         "invalidResponse",
         {"health_check"}},
        {"an answer of 2,097,152 bytes",
         {ofLength(2097152)},
         [](Authority& a) {
             // 2,097,152 is 2 MiB, and the limit includes it. The content is valid at this size
             // and at one byte more, so only the length decides between this row and the next.
             return outcome(a.request(support::JSON{{"operation", "open_connection"}}));
         },
         "ok",
         {"open_connection"}},
        {"an answer of 2,097,153 bytes",
         {ofLength(2097153)},
         [](Authority& a) {
             return outcome(a.request(support::JSON{{"operation", "open_connection"}}));
         },
         "invalidResponse",
         {"open_connection"}},
        {"an empty answer",
         {""},
         [](Authority& a) {
             // An answer with no bytes is refused as an invalid response, not as a decoding error,
             // so the length is judged apart from the parsing.
             return outcome(a.request(support::JSON{{"operation", "open_connection"}}));
         },
         "invalidResponse",
         {"open_connection"}},
        {"an answer that is not an object",
         {"[]"},
         [](Authority& a) {
             // The text is valid JSON of the wrong shape, hence an invalid response; the next
             // row's text does not parse at all and gives a decoding error.
             return outcome(a.request(support::JSON{{"operation", "open_connection"}}));
         },
         "invalidResponse",
         {"open_connection"}},
        {"an answer that is not JSON",
         {"{"},
         [](Authority& a) {
             return outcome(a.request(support::JSON{{"operation", "open_connection"}}));
         },
         "decoding error",
         {"open_connection"}},
        {"markUpdate without disposition",
         {"{}"},
         [](Authority& a) { return outcome(a.markUpdate(3, true)); },
         "false",
         {"mark_update"}},
        {"markUpdate with a disposition that is no text",
         {R"({"disposition":1})"},
         [](Authority& a) { return outcome(a.markUpdate(3, true)); },
         "false",
         {"mark_update"}},
        {"markUpdate delivered",
         {R"({"disposition":"delivered"})"},
         [](Authority& a) { return outcome(a.markUpdate(3, true)); },
         "true",
         {"mark_update"}},
        {"finalizeUpdate committed",
         {R"({"disposition":"committed"})"},
         [](Authority& a) { return outcome(a.finalizeUpdate(3, true)); },
         "true",
         {"finalize_update"}},
        {"connectionId 0",
         {R"({"connectionId":0})"},
         [](Authority& a) { return outcome(a.openConnection()); },
         "invalidResponse",
         {"open_connection"}},
        {"connectionId as text",
         {R"({"connectionId":"7"})"},
         [](Authority& a) { return outcome(a.openConnection()); },
         "invalidResponse",
         {"open_connection"}},
        {"complete without a cache",
         {R"({"response":{"id":"1"},"updateStaged":true})"},
         [](Authority& a) {
             auto done = a.complete(3, support::JSON::object(), kScriptedNow, std::nullopt);
             // The last recorded document is the one complete() has just sent, so it can be read
             // only after the call.
             const auto sent = support::JSON::parse(ScriptedOwner::sent.back());
             // A missing cache leaves the key out of the request altogether, where
             // bootstrapRecoveryBudget sends an explicit null for its missing value.
             return outcome(done) + (sent.contains("eligibility_cache") ? " with cache" : " without cache") +
                    (done ? " " + done->response + (done->updateStaged ? " staged" : "") : "");
         },
         R"(ok without cache {"id":"1"} staged)",
         {"complete"}},
        {"complete with updateStaged that is no Boolean",
         {R"({"response":{},"updateStaged":1})"},
         [](Authority& a) { return outcome(a.complete(3, support::JSON::object(), kScriptedNow, std::nullopt)); },
         "invalidResponse",
         {"complete"}},
        {"complete with a cache whose configs are not JSON",
         {},
         [](Authority& a) {
             // The configs are held as text and parsed while the request is being built. "{" fails
             // there, so the owner is never called and the row expects no operations.
             const CompanionEligibilityCache cache{companion_contract::CompanionPlatform::macos, "1.4.0", std::nullopt,
                                                   "{", false};
             return outcome(a.complete(3, support::JSON::object(), kScriptedNow, cache));
         },
         "decoding error",
         {}},
        {"bootstrapRecoveryBudget without a budget",
         {R"({"status":"available"})"},
         [](Authority& a) {
             auto budget = a.bootstrapRecoveryBudget("inspect", std::string(64, 'a'), std::nullopt);
             const auto sent = support::JSON::parse(ScriptedOwner::sent.back());
             // contains() has to come first: the document is const, and indexing a const JSON
             // object with a key it lacks is undefined.
             return outcome(budget) + (sent.contains("previous") && sent["previous"].is_null() ? " previous null" : "");
         },
         "ok previous null",
         {"bootstrap_recovery_budget"}},
        {"commitHealthCheck answered null",
         {R"({"response":null})"},
         [](Authority& a) {
             auto committed = a.commitHealthCheck("r-1", "/run/x", kScriptedNow);
             // A null response is a success without a value, so both levels are tested: the call
             // succeeded, and what it holds is empty.
             return outcome(committed) + (committed && !*committed ? " none" : "");
         },
         "ok none",
         {"health_check_commit"}},
        {"push of bytes that finish nothing", {"[]"}, [](Authority& a) { return outcome(a.push("", 7)); }, "[]", {""}},
        {"push answered with a list holding a scalar",
         {R"([{"b":1,"a":2},3])"},
         [](Authority& a) { return outcome(a.push("x", 7)); },
         "invalidResponse",
         {"x"}},
        {"push writes each message sorted",
         {R"([{"b":1,"a":2}])"},
         [](Authority& a) { return outcome(a.push("x", 7)); },
         R"([{"a":2,"b":1}])",
         {"x"}},
        {"negotiationStatus when not negotiated",
         {R"({"negotiated":false,"capabilities":["workspace.events.v1"]})"},
         [](Authority& a) { return outcome(connectionOf(a)->negotiationStatus("workspace.events.v1")); },
         "false",
         {"open_connection", "connection_status", "close_connection"}},
        {"negotiationStatus without capabilities",
         {R"({"negotiated":false})"},
         [](Authority& a) { return outcome(connectionOf(a)->negotiationStatus("workspace.events.v1")); },
         "invalidResponse",
         {"open_connection", "connection_status", "close_connection"}},
        {"classify with a method that is no text",
         {R"({"kind":"request","requestId":"q","method":5})"},
         [](Authority& a) {
             auto classified = connectionOf(a)->classify("{}", kScriptedNow);
             // A method of the wrong type is treated as absent and does not fail the call. An
             // unlisted word is kept apart from that: the next row expects a method that is
             // present but unrecognized.
             return outcome(classified) + (classified && !classified->method ? " without method" : "");
         },
         "ok without method",
         {"open_connection", "classify", "close_connection"}},
        // A word the owner does not list is no failure: the transport serves
        // the request as an ordinary one.
        {"classify with a kind and a method the owner does not list",
         {R"({"kind":"request","requestId":"q","method":"recording.pause"})"},
         [](Authority& a) {
             auto classified = connectionOf(a)->classify("{}", kScriptedNow);
             const bool unlisted = classified && classified->kind == CompanionRequestKind::unrecognized &&
                                   classified->method == companion_contract::CompanionMethod::unrecognized;
             return outcome(classified) + (unlisted ? " unlisted" : "");
         },
         "ok unlisted",
         {"open_connection", "classify", "close_connection"}},
        {"classify of a bare JSON scalar",
         {},
         [](Authority& a) { return outcome(connectionOf(a)->classify("7", kScriptedNow)); },
         "decoding error",
         {"open_connection", "close_connection"}},
        {"begin of a bare JSON scalar",
         {},
         [](Authority& a) {
             // The input is valid JSON but no object. It is refused before anything is sent, so no
             // "begin" appears between opening and closing the connection.
             return outcome(connectionOf(a)->begin(1, R"("text")", std::nullopt, kScriptedNow, std::nullopt));
         },
         "decoding error",
         {"open_connection", "close_connection"}},
        {"initialize answered negotiated false",
         {R"({"negotiated":false,"response":{"id":"1"}})"},
         [](Authority& a) {
             // For initialize, a negotiated value of false makes the answer invalid, while
             // negotiationStatus above accepts the same value and returns false.
             return outcome(connectionOf(a)->initialize(1, "{}", support::JSON::object(), kScriptedNow));
         },
         "invalidResponse",
         {"open_connection", "initialize", "close_connection"}},
        {"begin without disposition",
         {R"({"claimId":5})"},
         [](Authority& a) {
             // The disposition is the one field begin cannot do without here; the next test shows
             // how the optional ones are read.
             return outcome(connectionOf(a)->begin(1, "{}", std::nullopt, kScriptedNow, std::nullopt));
         },
         "invalidResponse",
         {"open_connection", "begin", "close_connection"}},
    };
    for (const auto& row : rows) {
        // A new authority for each row also resets the script and the counters. It lives only for
        // this pass of the loop, so its closing cannot disturb the next row's counts.
        auto authority = scriptedAuthority();
        for (const auto& answer : row.answers) ScriptedOwner::answer(answer);
        EXPECT_EQ(row.call(*authority), row.expected) << row.name;
        EXPECT_EQ(operationsOf(ScriptedOwner::sent), operationsOf(row.sent)) << row.name;
        // Refused answers count too: an oversized, empty or unparsable answer must still be given
        // back once. Rows that never reach the owner compare 0 with 0.
        EXPECT_EQ(ScriptedOwner::frees, ScriptedOwner::calls) << row.name << ": one release per filled buffer";
    }
}

TEST(CompanionControlScripted, AdmissionReadsItsOptionalFieldsLeniently) {
    using D = CompanionAdmissionDisposition;
    using M = companion_contract::CompanionMethod;
    struct AdmissionRow {
        const char* name;
        std::string answer;
        Authority::Admission expected;
    };
    // Fields of the wrong type read as absent or false: claimId -1, params [] and
    // allowsPartialAudioSources 1 leave no trace. A number such as 9.0 still counts as the whole
    // number 9. A response of null becomes the text "null", which differs from having no response.
    const std::vector<AdmissionRow> rows = {
        {"every field",
         R"({"disposition":"admitted","claimId":9,"requestId":"q","method":"m","params":{"z":1},)"
         R"("allowsPartialAudioSources":true,"response":{"b":1,"a":[]},"clientContextChanged":true})",
         {D::admitted, 9, "q", M::unrecognized, support::JSON{{"z", 1}}, true, R"({"a":[],"b":1})", true}},
        {"a method and a disposition by their words",
         R"({"disposition":"inFlight","method":"recording.stop"})",
         {D::inFlight, std::nullopt, std::nullopt, M::recordingStop, std::nullopt, false, std::nullopt, false}},
        {"a disposition the owner does not list",
         R"({"disposition":"Admitted"})",
         {D::unrecognized, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, false}},
        {"partial sources as 1",
         R"({"disposition":"admitted","allowsPartialAudioSources":1})",
         {D::admitted, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, false}},
        {"partial sources as text and fields of other types",
         R"({"disposition":"error","allowsPartialAudioSources":"true","claimId":-1,"requestId":1,"method":[],)"
         R"("params":[],"clientContextChanged":"yes"})",
         {D::error, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, false}},
        {"a whole-number claim id",
         R"({"disposition":"admitted","claimId":9.0,"response":null})",
         {D::admitted, 9, std::nullopt, std::nullopt, std::nullopt, false, "null", false}},
    };
    for (const auto& row : rows) {
        auto authority = scriptedAuthority();
        // Opening the connection uses up its own answer at once, so the row's answer is queued
        // afterwards. The connection stays in a variable because dropping it would send
        // close_connection, and sent.back() would no longer be the begin request.
        auto connection = connectionOf(*authority);
        ScriptedOwner::answer(row.answer);
        const auto admitted = connection->begin(1, "{}", "account-1", kScriptedNow, support::JSON::object());
        // Ends the test on failure, since the next line dereferences the result.
        ASSERT_TRUE(admitted.has_value()) << row.name;
        EXPECT_EQ(*admitted, row.expected) << row.name;
        const auto sent = support::JSON::parse(ScriptedOwner::sent.back());
        EXPECT_EQ(sent["current_account"], "account-1") << row.name;
        EXPECT_EQ(sent["state"], support::JSON::object()) << row.name;
        EXPECT_EQ(sent["connection_id"], 7) << row.name;
    }
}

TEST(CompanionControlScripted, AfterCloseEveryCallFailsClosed) {
    auto authority = scriptedAuthority();
    auto connection = connectionOf(*authority);
    // Already 1 at this point, from opening the connection. The last check compares against it to
    // show that nothing more was sent.
    const int callsBefore = ScriptedOwner::calls;
    authority->close();
    EXPECT_EQ(ScriptedOwner::closes, 1);

    // Each call is kept as a function so that it runs only after the close above. The entries
    // cover the authority itself and a connection that was opened while it was still alive.
    const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
        {"request",
         [&] {
             return outcome(authority->request(support::JSON{{"operation", "client_context"}}));
         }},
        {"push", [&] { return outcome(authority->push("x", 7)); }},
        {"encode", [&] { return outcome(authority->encode("{}")); }},
        {"openConnection", [&] { return outcome(authority->openConnection()); }},
        {"abort", [&] { return outcome(authority->abort(1)); }},
        {"a connection's status", [&] { return outcome(connection->pendingInputStatus()); }},
        {"a connection's notification",
         [&] { return outcome(connection->stateNotification(support::JSON::object())); }},
    };
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), "closed") << name;

    authority->close();
    connection->close();
    // The connection is released before the authority. Its usual close_connection must not be sent
    // any more, which the unchanged call count confirms.
    connection.reset();
    authority.reset();
    EXPECT_EQ(ScriptedOwner::closes, 1) << "a second close calls nothing";
    EXPECT_EQ(ScriptedOwner::calls, callsBefore) << "nothing reached the owner";
}

TEST(CompanionControlScripted, OwnerStatusesPassThrough) {
    auto functions = ScriptedOwner::functions();
    // Returns a failing status without touching the response, so the authority has to look at the
    // status before it reads any bytes.
    functions.companion_control_request = [](std::uint64_t, const std::uint8_t*, std::uint64_t,
                                             CoreResponse*) noexcept { return 5u; };
    functions.companion_control_open = [](const std::uint8_t*, std::uint64_t, std::uint64_t* out) noexcept {
        *out = 0;
        return 0u;
    };
    // Status 0 alone is not enough for an open to succeed. The refusal reports the owner's status
    // as it was, hence "liveControlStatus 0".
    auto refused = Authority::open("epoch-0001", "1.0.0", {}, functions);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(outcome(refused.error()), "liveControlStatus 0") << "a zero status without a handle";

    // The 5 written here is the handle and only has to differ from zero. The 5 in the expected
    // texts is the status returned by the request entry above.
    functions.companion_control_open = [](const std::uint8_t*, std::uint64_t, std::uint64_t* out) noexcept {
        *out = 5;
        return 0u;
    };
    auto authority = Authority::open("epoch-0001", "1.0.0", {}, functions).value();
    EXPECT_EQ(outcome(authority->clientContext()), "liveControlStatus 5");
    EXPECT_EQ(outcome(authority->clientContext()), "liveControlStatus 5") << "the authority stays usable";
}

// A scripted owner that notes when a call begins before the previous call's
// buffer was released.
struct OneAtATime {
    // True from the moment a call enters until its buffer is released, so it also covers the time
    // in which the authority reads the answer.
    static inline std::atomic<bool> inside{false};
    static inline std::atomic<int> overlaps{0};
    static inline std::string answer = R"({"pendingInput":false})";

    static std::uint32_t enter(CoreResponse* out) noexcept {
        // exchange() stores true and returns the old value in one step. An old value of true means
        // that the previous buffer was still out, and that is one overlap.
        if (inside.exchange(true)) ++overlaps;
        // Gives other threads a chance to run while the call is inside, which makes an overlap
        // more likely to show.
        std::this_thread::yield();
        *out = CoreResponse{reinterpret_cast<std::uint8_t*>(answer.data()), answer.size(), answer.size()};
        return 0;
    }
};

// Calls from several threads reach the owner one at a time: each call's
// buffer is released before the next call begins.
TEST(CompanionControlScripted, OwnerCallsDoNotOverlap) {
    auto functions = ScriptedOwner::functions();
    functions.companion_control_request = [](std::uint64_t, const std::uint8_t*, std::uint64_t,
                                             CoreResponse* out) noexcept { return OneAtATime::enter(out); };
    functions.companion_control_encode = [](std::uint64_t, const std::uint8_t*, std::uint64_t,
                                            CoreResponse* out) noexcept { return OneAtATime::enter(out); };
    functions.companion_control_response_free = [](CoreResponse* response) noexcept {
        *response = CoreResponse{};
        // Cleared on release and not when enter() returns; otherwise a call that started while the
        // last answer was still being read would go unnoticed.
        OneAtATime::inside = false;
        return 0u;
    };
    auto authority = Authority::open("epoch-0001", "1.0.0", {}, functions).value();
    std::vector<std::thread> threads;
    // Six threads with 300 calls each make 1800 calls. Threads 0, 2 and 4 send requests and 1, 3
    // and 5 encode, so the two entries must exclude each other as well as themselves.
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value because the loop goes on changing its variable.
        // The authority is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&authority, t] {
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    EXPECT_TRUE(authority->request(support::JSON{{"operation", "client_context"}}).has_value());
                } else {
                    EXPECT_TRUE(authority->encode("{}").has_value());
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(OneAtATime::overlaps.load(), 0);
}

}  // namespace companion_control_scripted_test
}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
