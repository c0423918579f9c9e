/*
 * Exercises the connection side of the protocol: classifying inbound messages, the initialize
 * handshake, building answers and notifications, state consistency and the replay reservation. A
 * connection begins Fresh, becomes Initializing through initialize(), and turns Negotiated or
 * Failed once note_initialize_answer() is told whether the answer was written. parse_message()
 * reads that state along with the owner's offer and the clock, and yields a request, a refusal or
 * nothing to answer. A parsed request is then the input for success_response() and for the replay
 * key. Tests that are not about the handshake start from the negotiated() fixture.
 */
#include "norvalis/domain/companion_session.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "companion_fixtures.hpp"
#include "json_change.hpp"
#include "norvalis/domain/companion_projection.hpp"

namespace session = norvalis::domain::companion_control_v2_session;
using nlohmann::json;
using namespace fixtures;
using Cap = session::CompanionCapability;

namespace {

// "request", "no answer", or the error kind of the refusal.
std::string outcome_text(const session::ParseOutcome& outcome) {
    // These messages get no reply at all, not even an error. The cases show this for a missing or
    // malformed id, among others, where a reply would have no usable id to carry.
    if (std::holds_alternative<session::NotARequest>(outcome)) return "no answer";
    if (const auto* error = std::get_if<session::ProtocolError>(&outcome)) {
        // Checked here so that every case ending in a refusal also proves that the refusal carries
        // the id of its request, without the tables having to say so.
        EXPECT_EQ(error->request_id, kRequestId);
        return std::string(session::word(error->kind));
    }
    return "request";
}

// The pointer is relative to the calendar context, not to the whole message: "/title" here is
// "/params/calendarContext/title" in the request. Without a pointer the context stays valid; a
// pointer with no value removes the member.
json start_with_context(const char* pointer = nullptr, std::optional<json> value = std::nullopt) {
    json context = {{"accountScopeFingerprint", hex64()},
                    {"source", "google_calendar"},
                    {"eventId", "event-1"},
                    {"occurrenceStart", "2024-06-15T10:30:00Z"},
                    {"title", "Weekly sync"}};
    if (pointer) context = changed_at(context, pointer, value);
    return request("recording.start", {{"calendarContext", context}});
}

// In contrast to start_with_context, the pointer starts at the root of the message, so it can
// reach the envelope, "/meta" and "/params". An empty value removes the member.
json with_member(json message, const char* pointer, std::optional<json> value) {
    return changed_at(std::move(message), pointer, value);
}

// ASSERT macros return without a value and so cannot be used in a function that returns one. A
// failed read is recorded by EXPECT, and a default state is returned so that an empty result is
// never dereferenced.
session::CompanionState idle_state() {
    auto read = session::read_document<session::CompanionState>(parse(kIdleState));
    EXPECT_TRUE(read);
    return read ? *read : session::CompanionState{};
}

}  // namespace

TEST(CompanionSession, HandshakeNegotiatesInTheOwnersOrderAndAnswersWithTheIdleState) {
    // The client below asks for the same two capabilities in reverse order, plus
    // "home.snapshot.v1", which this owner does not offer. The answer must list the two in the
    // order given here and leave the third out.
    const auto owner = offer({Cap::RecordingControlV2, Cap::ClientContextV1});
    session::CompanionSession connection;
    const json message = request("companion.initialize",
                                 initialize_params({"client.context.v1", "recording.control.v2", "home.snapshot.v1"}));

    // Parsing only classifies the message; the connection is still Fresh afterwards. It is
    // initialize() further down that records the client and moves the state on.
    const auto outcome = session::parse_message(owner, connection, message, kNow);
    const auto* parsed_request = std::get_if<session::ParsedRequest>(&outcome);
    ASSERT_NE(parsed_request, nullptr);
    EXPECT_EQ(parsed_request->replay_kind, session::ReplayKind::Ordinary);
    // Initialize travels without meta: meta has to name the owner epoch, and the client first
    // learns that epoch from the answer to this very request.
    EXPECT_FALSE(parsed_request->meta);

    // The state is projected from native facts instead of being read from kIdleState, so the
    // expected answer below also proves that the idle facts project to exactly that text.
    auto facts = session::read_document<session::CompanionNativeStateFacts>(idle_facts());
    ASSERT_TRUE(facts) << facts.error().message;
    const auto state = session::project_state(*facts);
    ASSERT_TRUE(state);

    const auto& params = std::get<session::CompanionInitializeParams>(parsed_request->request.params);
    // Changes the connection and returns only the result body. success_response() then adds the
    // envelope and checks the body against the request, so both calls are needed to get a message
    // that can be sent.
    const auto result = session::initialize(owner, connection, params, *state);
    ASSERT_TRUE(result);
    const auto answer = session::success_response(owner, *parsed_request, *result);
    ASSERT_TRUE(answer);
    EXPECT_EQ(compact(*answer),
              std::string(R"({"id":"req-00000001","jsonrpc":"2.0","result":{"capabilities":["recording.control.v2",)"
                          R"("client.context.v1"],"companionVersion":"1.0.0","ownerEpoch":"epoch-0001",)"
                          R"("protocolVersion":2,"state":)") +
                  kIdleState + "}}");

    EXPECT_EQ(connection.state, session::SessionState::Initializing);
    EXPECT_EQ(connection.client_id, kClient);
    EXPECT_EQ(connection.client_version, "1.2.3");
    // The connection keeps the agreed set, not the requested one. Later capability checks go by
    // this set.
    EXPECT_EQ(connection.capabilities, (session::CompanionCapabilities{Cap::RecordingControlV2, Cap::ClientContextV1}));

    // Until the owner notes the answer as written, no other method is taken.
    const auto early = session::parse_message(owner, connection, request("companion.getState"), kNow);
    EXPECT_EQ(outcome_text(early), "unsupported-protocol");
    // Only now does the connection become Negotiated, which is why the same getState is refused
    // just above and taken just below.
    ASSERT_TRUE(session::note_initialize_answer(connection, true));
    EXPECT_EQ(connection.state, session::SessionState::Negotiated);
    EXPECT_EQ(outcome_text(session::parse_message(owner, connection, request("companion.getState"), kNow)), "request");
    // A second note is refused because the connection is no longer Initializing; the note is valid
    // once per handshake.
    EXPECT_FALSE(session::note_initialize_answer(connection, true));

    // The other ending of the handshake: if the answer could not be written, the client may not
    // know the epoch or the capabilities. The connection goes to Failed, and methods are refused
    // as they were before the handshake.
    session::CompanionSession unwritten;
    ASSERT_TRUE(session::initialize(owner, unwritten, params, *state));
    ASSERT_TRUE(session::note_initialize_answer(unwritten, false));
    EXPECT_EQ(unwritten.state, session::SessionState::Failed);
    EXPECT_EQ(outcome_text(session::parse_message(owner, unwritten, request("companion.getState"), kNow)),
              "unsupported-protocol");
}

// Many messages here break one rule, but some break two to pin the order of the checks. The
// frame's shape comes first and yields no answer. Decoding the parameters precedes the session
// state, so bad params on a fresh session give "invalid-arguments" rather than
// "unsupported-protocol". The owner check precedes the sequence range, and the clock precedes the
// capability. Moving a check would change which error a client sees.
TEST(CompanionSession, ClassifiesEveryInboundMessage) {
    struct Case {
        const char* name;
        json message;
        const char* expected;
        // Cases that leave this out run on a negotiated connection with the fixture's default
        // capabilities. The others name a fresh, an initializing or a reduced one.
        session::CompanionSession connection = negotiated();
    };
    const json get_state = request("companion.getState");
    session::CompanionSession initializing = negotiated();
    initializing.state = session::SessionState::Initializing;
    // 2^20 bytes for this member alone; the envelope around it takes the message beyond that
    // length.
    const std::string big(1048576, 'x');

    // Limits are tested on both sides where it matters: ids of 128 and 129 bytes, titles of 512
    // and 513, clock differences of 5000 and 5001 ms in either direction, and sequence 2^53 - 1
    // against 2^53, since a double holds every integer exactly only up to 2^53. Built strings are
    // counted to land just over: "1.2.3+" is 6 bytes and 123 more make 129; the occurrence has 20
    // + 44 + 1 = 65. A malformed client id gives "owner-changed", the same outcome as a
    // well-formed id of another client.
    const Case cases[] = {
        {"a plain getState", get_state, "request"},
        {"an id of 3 bytes", with_member(get_state, "/id", json("abc")), "no answer"},
        {"an id with a dot", with_member(get_state, "/id", json("req.00000001")), "no answer"},
        {"an id with a space", with_member(get_state, "/id", json("req 00000001")), "no answer"},
        {"an id of 129 bytes", with_member(get_state, "/id", json(std::string(129, 'r'))), "no answer"},
        {"an id of 128 bytes", with_member(get_state, "/id", json(std::string(128, 'r'))), "request"},
        {"a number id", with_member(get_state, "/id", json(12345678)), "no answer"},
        {"no id", with_member(get_state, "/id", std::nullopt), "no answer"},
        {"jsonrpc 1.0", with_member(get_state, "/jsonrpc", json("1.0")), "no answer"},
        {"a batch", json::array({get_state}), "no answer"},
        {"too long to frame", with_member(get_state, "/params", json{{"x", big}}), "no answer"},
        {"an unknown method", with_member(get_state, "/method", json("recording.pause")), "unsupported-capability"},
        {"a method in other letter case", with_member(get_state, "/method", json("companion.getstate")),
         "unsupported-capability"},
        {"getState before initialize", get_state, "unsupported-protocol", session::CompanionSession{}},
        {"getState while initializing", get_state, "unsupported-protocol", initializing},
        {"a second initialize", request("companion.initialize", initialize_params({"recording.control.v2"})),
         "unsupported-protocol"},
        {"initialize with meta",
         with_member(request("companion.initialize", initialize_params({"recording.control.v2"})), "/meta", meta()),
         "invalid-arguments", session::CompanionSession{}},
        {"getState without meta", with_member(get_state, "/meta", std::nullopt), "invalid-arguments"},
        // The frame's shape check allows no other member, and it comes first.
        {"an extra member", with_member(get_state, "/extra", json(1)), "no answer"},
        {"no params", with_member(get_state, "/params", std::nullopt), "invalid-arguments"},
        {"params with a member", with_member(get_state, "/params", json{{"x", 1}}), "invalid-arguments"},
        {"params as an empty array", with_member(get_state, "/params", json::array()), "request"},
        {"meta as an array", with_member(get_state, "/meta", json::array({kClient, kEpoch, 1, kNow})), "no answer"},
        {"meta without issuedAtMillis", with_member(get_state, "/meta/issuedAtMillis", std::nullopt),
         "invalid-arguments"},
        {"a decode failure before the state check", with_member(get_state, "/params", json{{"x", 1}}),
         "invalid-arguments", session::CompanionSession{}},
        {"an earlier owner epoch", with_member(get_state, "/meta/ownerEpoch", json("epoch-0000")), "owner-changed"},
        {"another client", with_member(get_state, "/meta/clientId", json("client-0002")), "owner-changed"},
        {"a client id that is no token", with_member(get_state, "/meta/clientId", json("c1")), "owner-changed"},
        {"the owner check before the numbers",
         with_member(with_member(get_state, "/meta/ownerEpoch", json("epoch-0000")), "/meta/sequence", json(0)),
         "owner-changed"},
        {"issued 5000 ms early", request("companion.getState", json::object(), 1, kNow - 5000), "request"},
        {"issued 5000 ms late", request("companion.getState", json::object(), 1, kNow + 5000), "request"},
        {"issued 5001 ms early", request("companion.getState", json::object(), 1, kNow - 5001), "invalid-arguments"},
        {"issued 5001 ms late", request("companion.getState", json::object(), 1, kNow + 5001), "invalid-arguments"},
        {"sequence 0", request("companion.getState", json::object(), 0), "invalid-arguments"},
        {"sequence 2^53", request("companion.getState", json::object(), 9007199254740992), "invalid-arguments"},
        {"sequence 2^53 - 1", request("companion.getState", json::object(), 9007199254740991), "request"},
        {"the capability after the clock",
         request("recording.getUploads", {{"accountScopeFingerprint", hex64()}}, 1, kNow + 6000), "invalid-arguments",
         negotiated(without(all_capabilities(), {Cap::RecordingRecoveryV1}))},
        {"getUploads without its capability", request("recording.getUploads", {{"accountScopeFingerprint", hex64()}}),
         "unsupported-capability", negotiated(without(all_capabilities(), {Cap::RecordingRecoveryV1}))},
        {"start with a calendar context", start_with_context(), "request"},
        {"start with a null calendar context", request("recording.start", {{"calendarContext", nullptr}}), "request",
         negotiated(without(all_capabilities(), {Cap::RecordingCalendarContextV1}))},
        {"start with a context but no capability", start_with_context(), "unsupported-capability",
         negotiated(without(all_capabilities(), {Cap::RecordingCalendarContextV1}))},
        {"a context for an upper-case account", start_with_context("/accountScopeFingerprint", hex64('A')),
         "invalid-arguments"},
        {"an event id of spaces", start_with_context("/eventId", json(" \t\u3000 ")), "invalid-arguments"},
        {"an event id of 513 bytes", start_with_context("/eventId", json(std::string(513, 'e'))), "invalid-arguments"},
        {"an event id with a control", start_with_context("/eventId", json("event\u0085")), "invalid-arguments"},
        {"a title of 513 bytes", start_with_context("/title", json(std::string(513, 't'))), "invalid-arguments"},
        {"a title of 512 bytes", start_with_context("/title", json(std::string(512, 't'))), "request"},
        {"an empty title", start_with_context("/title", json("")), "request"},
        {"an occurrence that is no date-time", start_with_context("/occurrenceStart", json("2024-06-15")),
         "invalid-arguments"},
        {"an occurrence of 65 bytes",
         start_with_context("/occurrenceStart", json("2024-06-15T10:30:00." + std::string(44, '0') + "Z")),
         "invalid-arguments"},
        {"a context version that is no semver", request("client.setContext", {{"vexilAppVersion", "1.2"}}),
         "invalid-arguments"},
        {"a context version of 129 bytes",
         request("client.setContext", {{"vexilAppVersion", "1.2.3+" + std::string(123, 'b')}}), "invalid-arguments"},
        {"a context version", request("client.setContext", {{"vexilAppVersion", "26.915.31945"}}), "request"},
        {"uploads for an upper-case account",
         request("recording.getUploads", {{"accountScopeFingerprint", hex64('A')}}), "invalid-arguments"},
        {"uploads from offset 2^53",
         request("recording.getUploads", {{"accountScopeFingerprint", hex64()}, {"offset", 9007199254740992}}),
         "invalid-arguments"},
        {"a retry of a malformed recording",
         request("recording.retry", {{"accountScopeFingerprint", hex64()}, {"recordingId", "recording-" + hex64('G')}}),
         "invalid-arguments"},
        {"a retry",
         request("recording.retry", {{"accountScopeFingerprint", hex64()}, {"recordingId", "recording-" + hex64()}}),
         "request"},
        {"settings with no change",
         request("settings.update", {{"accountScopeFingerprint", hex64()}, {"changes", json::object()}}),
         "unsupported-capability"},
        {"sound effects without their capability",
         request("settings.update",
                 {{"accountScopeFingerprint", hex64()}, {"changes", {{"soundEffectsEnabled", false}}}}),
         "unsupported-capability", negotiated(without(all_capabilities(), {Cap::SettingsSoundEffectsV1}))},
        {"a reminders change",
         request("settings.update",
                 {{"accountScopeFingerprint", hex64()}, {"changes", {{"calendarRemindersEnabled", true}}}}),
         "request", negotiated(without(all_capabilities(), {Cap::SettingsSoundEffectsV1}))},
        {"a recovery quit without its capability",
         request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", kEpoch}, {"reason", "bootstrap-recovery"}}),
         "unsupported-capability", negotiated(without(all_capabilities(), {Cap::LifecycleBootstrapRecoveryV1}))},
        {"a quit for another owner", request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", "epoch-0000"}}),
         "owner-changed"},
        {"a quit", request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", kEpoch}}), "request"},
    };
    for (const auto& c : cases) {
        // Each case meets the same offer and the same time, so outcomes depend only on the message
        // and the connection in its row.
        const auto outcome = session::parse_message(offer(), c.connection, c.message, kNow);
        EXPECT_EQ(outcome_text(outcome), c.expected) << c.name;
    }
}

TEST(CompanionSession, AParsedRequestKeepsTheMessageAndWritesBackCanonically) {
    const auto stop = parsed(request("recording.stop", {{"expectedSessionId", "session-0001"}}, 7));
    // The replay kind follows from the method: stop and quit have kinds of their own, whereas the
    // handshake test sees Ordinary for initialize.
    EXPECT_EQ(stop.replay_kind, session::ReplayKind::Stop);
    EXPECT_EQ(stop.meta->sequence, 7U);
    // The message is kept as it came in, including its meta with sequence 7, alongside the decoded
    // form.
    EXPECT_EQ(stop.message, request("recording.stop", {{"expectedSessionId", "session-0001"}}, 7));
    EXPECT_EQ(session::method_row(stop.method).request_variant, 4);

    // Positional parameters: the single array element is taken as the account, and the missing
    // offset becomes 0. Writing gives the named form with the default spelled out, so a positional
    // call and a named one end in the same text.
    const auto uploads = parsed(request("recording.getUploads", json::array({hex64()})));
    EXPECT_EQ(compact(session::write_params(uploads.request.params)),
              R"({"accountScopeFingerprint":")" + hex64() + R"(","offset":0})");
    // Writes the whole request from its decoded parts. Keys are sorted at every level, which puts
    // "id" first and "params" last.
    EXPECT_EQ(compact(session::write_json(uploads.request)),
              R"({"id":"req-00000001","jsonrpc":"2.0","meta":{"clientId":"client-0001","issuedAtMillis":1700000000000,)"
              R"("ownerEpoch":"epoch-0001","sequence":1},"method":"recording.getUploads","params":{)"
              R"("accountScopeFingerprint":")" +
                  hex64() + R"(","offset":0}})");

    const auto quit = parsed(request("lifecycle.quitForUpdate", {{"expectedOwnerEpoch", kEpoch}}));
    EXPECT_EQ(quit.replay_kind, session::ReplayKind::Update);
}

TEST(CompanionSession, InitializeRefusesWhatCannotBeNegotiated) {
    struct Case {
        const char* name;
        json params;
        session::SessionError expected;
    };
    // One mandatory name and 32 made-up ones give 33. All of them differ and the mandatory one is
    // present, so the count is the only thing left to refuse; unknown names by themselves are
    // merely dropped.
    json too_many = json::array({"recording.control.v2"});
    for (int i = 0; i < 32; ++i) too_many.push_back("extra." + std::to_string(i));
    const json base = initialize_params({"recording.control.v2"});
    // Every row still decodes, as the ASSERT in the loop demands. These are refusals by
    // initialize() of well-formed parameters, not failures of the reader.
    const Case cases[] = {
        {"protocol version 1", changed_at(base, "/protocolVersion", json(1)), session::SessionError::Unacceptable},
        {"another client kind", changed_at(base, "/client/kind", json("norvalis-cli")),
         session::SessionError::Unacceptable},
        {"a client id that is no token", changed_at(base, "/client/id", json("c1")),
         session::SessionError::Unacceptable},
        {"an empty client version", changed_at(base, "/client/version", json("")), session::SessionError::Unacceptable},
        {"a client version of 65 bytes", changed_at(base, "/client/version", json(std::string(65, '1'))),
         session::SessionError::Unacceptable},
        {"33 capabilities", changed_at(base, "/requestedCapabilities", too_many), session::SessionError::Unacceptable},
        {"a capability twice",
         changed_at(base, "/requestedCapabilities", json::array({"recording.control.v2", "recording.control.v2"})),
         session::SessionError::Unacceptable},
        {"without the mandatory capability", changed_at(base, "/requestedCapabilities", json::array({"settings.v2"})),
         session::SessionError::Unacceptable},
    };
    for (const auto& c : cases) {
        auto params = session::read_document<session::CompanionInitializeParams>(c.params);
        ASSERT_TRUE(params) << c.name;
        // A new connection for each case, because one that is past Fresh would be refused with
        // NotFresh before showing anything about the parameters.
        session::CompanionSession connection;
        EXPECT_EQ(session::initialize(offer(), connection, *params, idle_state()).error(), c.expected) << c.name;
        // A refusal must leave the connection as it was. If it moved on anyway, a corrected
        // initialize on the same connection could no longer succeed.
        EXPECT_EQ(connection.state, session::SessionState::Fresh) << c.name;
    }

    auto params = *session::read_document<session::CompanionInitializeParams>(base);
    session::CompanionState inconsistent = idle_state();
    // Idle with stop enabled contradicts itself: there is no recording to stop. The same change
    // serves as the inconsistent state in the answer and notification tests.
    inconsistent.recording.controls.stop.enabled = true;
    session::CompanionSession fresh;
    EXPECT_EQ(session::initialize(offer(), fresh, params, inconsistent).error(),
              session::SessionError::InconsistentState);
    session::CompanionSession used = negotiated();
    EXPECT_EQ(session::initialize(offer(), used, params, idle_state()).error(), session::SessionError::NotFresh);

    // Unknown names are dropped; a client version that is not semver is not kept.
    params.requested_capabilities = {"settings.v2", "no.such.capability", "recording.control.v2"};
    params.client.version = "1.2";
    session::CompanionSession connection;
    const auto result = session::initialize(offer(), connection, params, idle_state());
    ASSERT_TRUE(result);
    // The order is the owner's again: the client named "settings.v2" first, yet it comes second
    // here.
    EXPECT_EQ((*result)["capabilities"], json::array({"recording.control.v2", "settings.v2"}));
    EXPECT_EQ(connection.client_version, std::nullopt);
}

TEST(CompanionSession, AnswersAreBuiltOnlyWhenTheyAnswerAndFit) {
    const auto unknown = session::parse_message(offer(), negotiated(), request("recording.pause"), kNow);
    const auto* refusal = std::get_if<session::ProtocolError>(&unknown);
    ASSERT_NE(refusal, nullptr);
    // A refusal carries everything an error answer needs. Its id and kind go in, and the code and
    // message text come from the kind.
    const auto error = session::error_response(refusal->request_id, refusal->kind);
    ASSERT_TRUE(error);
    EXPECT_EQ(compact(*error),
              R"({"error":{"code":-32001,"data":{"kind":"unsupported-capability"},)"
              R"("message":"Companion capability is unavailable"},"id":"req-00000001","jsonrpc":"2.0"})");
    // The id is checked even for errors, so an answer cannot be built for an id that a request
    // would not have been allowed to use.
    EXPECT_EQ(session::error_response("r1", session::CompanionErrorKind::InvalidArguments).error(),
              session::SessionError::InvalidRequestId);

    const auto get_state = parsed(request("companion.getState"));
    // The body is held against the request's method before the envelope is made, so an owner
    // cannot send a state that its own client would reject.
    const auto answer = session::success_response(offer(), get_state, parse(kIdleState));
    ASSERT_TRUE(answer);
    EXPECT_EQ(compact(*answer), std::string(R"({"id":"req-00000001","jsonrpc":"2.0","result":)") + kIdleState + "}");

    json inconsistent = parse(kIdleState);
    inconsistent["recording"]["controls"]["stop"]["enabled"] = true;
    EXPECT_EQ(session::success_response(offer(), get_state, inconsistent).error(),
              session::SessionError::AnswerUnacceptable);

    // Consistent, but too large for one frame.
    json huge = parse(kIdleState);
    // The phase, controls, replacement and session are all switched together so that the state
    // passes the consistency check. If one were forgotten, the refusal would be AnswerUnacceptable
    // and the size limit would never be reached. The start time of 2^20 letters does pass, which
    // shows that it is not held to a date format here.
    huge["recording"]["phase"] = "recording";
    huge["recording"]["controls"]["start"]["disabledReason"] = "recording-active";
    huge["recording"]["controls"]["start"]["enabled"] = false;
    huge["recording"]["controls"]["stop"]["enabled"] = true;
    huge["lifecycle"]["replacement"] = {{"allowed", false}, {"blockedReason", "recording-active"}};
    huge["recording"]["session"] = {{"id", "session-0001"}, {"startedAt", std::string(1048576, 'T')}};
    EXPECT_EQ(session::success_response(offer(), get_state, huge).error(), session::SessionError::DoesNotFitFrame);
}

TEST(CompanionSession, NotificationsGoOnlyWhereTheyMayAndCarryTheirRules) {
    struct Case {
        const char* name;
        session::CompanionSession connection;
        session::CompanionNotification value;
        // Empty means the notification has to be built; otherwise this is the error expected in
        // its place.
        std::optional<session::SessionError> expected;
    };
    session::CompanionSession initializing = negotiated();
    initializing.state = session::SessionState::Initializing;
    session::CompanionState inconsistent = idle_state();
    inconsistent.recording.controls.stop.enabled = true;
    const session::CompanionWorkspaceChanged notes{session::CompanionWorkspaceResource::Notes, hex64()};
    // A prefix before the 64 hex digits makes the account malformed for a notification, even
    // though the digits themselves are the right ones.
    const session::CompanionWorkspaceChanged prefixed{session::CompanionWorkspaceResource::Notes, "v1:" + hex64()};
    // The value is checked before the connection: an inconsistent state on an initializing
    // connection gives InvalidNotification, not NotNegotiated. A missing capability, by contrast,
    // is reported as NotNegotiated, the same error as an unfinished handshake. For completions
    // only "saved" may be announced.
    const Case cases[] = {
        {"a state", negotiated(), idle_state(), std::nullopt},
        {"a state while initializing", initializing, idle_state(), session::SessionError::NotNegotiated},
        {"an inconsistent state", negotiated(), inconsistent, session::SessionError::InvalidNotification},
        {"an inconsistent state, not negotiated", initializing, inconsistent,
         session::SessionError::InvalidNotification},
        {"a saved recording", negotiated(), session::CompanionRecordingCompletion{"session-0001", "saved"},
         std::nullopt},
        {"a discarded recording", negotiated(), session::CompanionRecordingCompletion{"session-0001", "discarded"},
         session::SessionError::InvalidNotification},
        {"a completion of a malformed session", negotiated(), session::CompanionRecordingCompletion{"s1", "saved"},
         session::SessionError::InvalidNotification},
        {"a workspace change", negotiated(), notes, std::nullopt},
        {"a workspace change without its capability", negotiated(without(all_capabilities(), {Cap::WorkspaceEventsV1})),
         notes, session::SessionError::NotNegotiated},
        {"a workspace change for a prefixed account", negotiated(), prefixed,
         session::SessionError::InvalidNotification},
    };
    for (const auto& c : cases) {
        const auto message = session::notification(c.connection, c.value);
        // error() is read only in rows that expect a refusal; the others just need a message to
        // exist.
        if (c.expected) {
            EXPECT_EQ(message.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(message) << c.name;
        }
    }

    // The caller passes only the session id, and the outcome "saved" is filled in, so this route
    // cannot announce a discarded recording.
    const auto completed = session::recording_completed_notification(negotiated(), "session-0001");
    ASSERT_TRUE(completed);
    EXPECT_EQ(
        compact(*completed),
        R"({"jsonrpc":"2.0","method":"recording.completed","params":{"outcome":"saved","sessionId":"session-0001"}})");
    const auto workspace = session::notification(negotiated(), notes);
    EXPECT_EQ(compact(*workspace),
              R"({"jsonrpc":"2.0","method":"workspace.changed","params":{"accountScopeFingerprint":")" + hex64() +
                  R"(","resource":"notes"}})");

    // The state is cut down to what the client negotiated.
    session::CompanionState state = idle_state();
    // Recovery data is not allowed while idle, so the phase becomes unavailable, and start and
    // replacement are switched off with it. Left at their idle values, they would make the state
    // inconsistent and no notification would be built.
    state.lifecycle.bootstrap_recovery = session::CompanionBootstrapRecovery{};
    state.recording.phase = session::CompanionRecordingPhase::Unavailable;
    state.recording.controls.start = {false, session::CompanionStartDisabledReason::CompanionUnavailable};
    state.lifecycle.replacement = {false, session::CompanionReplacementBlockedReason::OwnerUnavailable};
    const auto changed = session::state_changed_notification(
        negotiated(without(all_capabilities(), {Cap::LifecycleBootstrapRecoveryV1})), state);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["method"], "companion.stateChanged");
    // The capability was left out of this connection, so the member is gone from the message
    // although the state still holds it. The notification as a whole is sent, not refused.
    EXPECT_FALSE((*changed)["params"]["lifecycle"].contains("bootstrapRecovery"));
}

TEST(CompanionSession, StateConsistencyFollowsThePhaseTable) {
    const json idle = parse(kIdleState);
    const json session_value = {{"id", "session-0001"}, {"startedAt", "2024-06-15T10:30:00Z"}};
    // A consistent recording state that the rows below spoil one field at a time. Its start
    // control has no disabledReason, so a reason is evidently not needed for consistency.
    json recording = idle;
    recording["recording"]["phase"] = "recording";
    recording["recording"]["session"] = session_value;
    recording["recording"]["controls"] = {{"start", {{"enabled", false}}}, {"stop", {{"enabled", true}}}};
    recording["lifecycle"]["replacement"]["allowed"] = false;
    // Differs from the recording state in its phase alone. While stopping, the stop control may be
    // on or off, but a session is still required.
    const json stopping = changed_at(recording, "/recording/phase", json("stopping"));
    struct Case {
        const char* name;
        // Refers to one of the three states above, which have to outlive the table; changed_at
        // gives an altered version for each row.
        const json& base;
        const char* pointer;
        json value;
        bool consistent;
    };
    // Rows that set "/revision" to 1 change nothing of importance: they show that the base itself
    // is consistent, so the rows after them fail through their own change. With audio sources
    // given, an enabled start needs a usable one: system audio alone is enough with the microphone
    // absent, but not when both are absent.
    const Case cases[] = {
        {"idle", idle, "/revision", json(1), true},
        {"revision 2^53", idle, "/revision", json(9007199254740992), false},
        {"an upper-case account", idle, "/accountScopeFingerprint", json(hex64('A')), false},
        {"idle with a session", idle, "/recording/session", session_value, false},
        {"idle with stop", idle, "/recording/controls/stop/enabled", json(true), false},
        {"idle start with sources that allow a plan", idle, "/recording/audioSources",
         json{{"microphone", "device-absent"}, {"systemAudio", "ready"}}, true},
        {"idle start with sources that allow none", idle, "/recording/audioSources",
         json{{"microphone", "device-absent"}, {"systemAudio", "device-absent"}}, false},
        {"recovery while idle", idle, "/lifecycle/bootstrapRecovery", json{{"status", "restartable"}}, false},
        {"starting with start", idle, "/recording/phase", json("starting"), false},
        {"unavailable with start", idle, "/recording/phase", json("unavailable"), false},
        {"recording", recording, "/revision", json(1), true},
        {"recording with replacement", recording, "/lifecycle/replacement/allowed", json(true), false},
        {"recording without stop", recording, "/recording/controls/stop/enabled", json(false), false},
        {"recording without a session", recording, "/recording/session", json(nullptr), false},
        {"a session id that is no token", recording, "/recording/session/id", json("s1"), false},
        {"an empty start time", recording, "/recording/session/startedAt", json(""), false},
        {"stopping with stop", stopping, "/revision", json(1), true},
        {"stopping without stop", stopping, "/recording/controls/stop/enabled", json(false), true},
        {"stopping without a session", stopping, "/recording/session", json(nullptr), false},
    };
    for (const auto& c : cases) {
        const auto state = session::read_document<session::CompanionState>(changed_at(c.base, c.pointer, c.value));
        // Each state must be readable even if inconsistent. Decoding checks the shape, and the
        // rules between fields are left to state_consistent().
        ASSERT_TRUE(state) << c.name;
        EXPECT_EQ(session::state_consistent(*state), c.consistent) << c.name;
    }
}

TEST(CompanionSession, AbortingAnAdmittedRequestGivesItsReservationBack) {
    namespace replay = norvalis::domain::recording_control_stream_replay;
    replay::ControlReplayCache cache;
    const auto get_state = parsed(request("companion.getState"));
    // The key is built from this number and the parsed request, so releasing later needs the same
    // pair to find the entry again.
    const auto key = session::replay_key(4242, get_state);
    ASSERT_TRUE(key);
    ASSERT_EQ(cache.admit(*key, kNow).result, replay::AdmitResult::Admitted);
    // Takes back the reservation made by admit(). Without this step an aborted request would go on
    // occupying an entry in the cache.
    EXPECT_TRUE(session::release_replay_entry(cache, 4242, get_state));
    EXPECT_EQ(cache.total_entries(), 0U);
    // The entry is already gone, so a second release reports false and does no harm to the count.
    EXPECT_FALSE(session::release_replay_entry(cache, 4242, get_state));

    // Built by hand with only the method set, and so without meta. Initialize has no replay key,
    // which means there is nothing to reserve and nothing to release; callers must expect an empty
    // key for it.
    session::ParsedRequest initialize;
    initialize.method = session::CompanionMethod::Initialize;
    EXPECT_FALSE(session::replay_key(4242, initialize));
    EXPECT_FALSE(session::release_replay_entry(cache, 4242, initialize));
}
