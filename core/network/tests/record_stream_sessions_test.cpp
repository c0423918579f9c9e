// Session URLs, requests, inspection, ending and batch replay, against the
// hosted-service double over real TLS on loopback.

#include "norvalis/network/record_stream_sessions.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "delivery_buffer.hpp"
#include "norvalis/network/record_stream_frame.hpp"
#include "record_stream_peer.hpp"
#include "record_stream_sessions.hpp"

namespace rs_sessions_test {

using namespace rs_peer;
namespace contract = norvalis::network::record_audio_streaming_contract;
using Kind = rs::RecordStreamErrorKind;
using norvalis::support::WebUrl;
using rs::RecordStreamError;

// An id of the shape the client accepts: the "rsess:" prefix and 32 characters. Tests that expect
// refusal use shorter ones such as "rsess:x" or "rsess:abc". No test creates a session in the
// double under this id, which is why it can also serve as the unknown session.
const std::string kSid = "rsess:" + std::string(32, 'a');
const std::string kBase = "/backend-api/record/stream/v2/sessions/" + kSid;

// E of the end cases.
const hd::Cursors kDoubleE{{2, 960}, {1, 480}};
// The same four numbers as kDoubleE, in the contract's type instead of the double's. The JSON
// literals of the end and replay tests spell them out once more, so a change here has to be
// carried into those too.
const contract::AudioStreamCursors kE{{2, 960}, {1, 480}};

// The parse result is dereferenced without a check, so callers may pass only text that is known to
// parse. Texts meant to be refused go to parse_endpoint or into the reference as plain strings.
WebUrl url(std::string_view text) { return *WebUrl::parse(text); }

// Builds a reference that agrees with what finished_session leaves in the double, so a test can
// spoil one member and know that this member caused the refusal. The reference holds a plain
// pointer to the credentials: they must outlive every call made with it.
rs::SessionReference reference_for(const hd::HostedServiceDouble& service, const std::string& session_id,
                                   ScriptedCredentials& credentials) {
    const auto session = service.session(session_id);
    rs::SessionReference r;
    r.endpoint = service.sessions_endpoint();
    r.session_id = session_id;
    // A session the double does not know still gets a usable meeting id; otherwise an entry check
    // on the id could refuse the reference before the condition under test is reached.
    r.meeting_id = session ? session->meeting_id : "mtg_1";
    r.recording_epoch = "epoch-1";
    r.expected_cursors = kE;
    r.recording_ended_at = "2026-12-14T08:00:00.000Z";
    r.credentials = &credentials;
    r.identity = identity();
    return r;
}

// A session of the double as a finished recording leaves it: cursors E, one segment.
std::string finished_session(hd::HostedServiceDouble& service, std::string ingress = "completed") {
    const auto sid = service.create_session("epoch-1");
    service.update_session(sid, [&](hd::Session& s) {
        s.ingress_status = ingress;
        // Durable and received stand at the same place, so the session has no audio that arrived
        // but is not yet stored.
        s.durable = kDoubleE;
        s.received = kDoubleE;
        // Has to be above 0 as soon as a cursor is: a head with cursors and segment index 0 is
        // refused as a ProtocolViolation, as RefusedHeads shows.
        s.next_segment_index = 1;
        // The inspection modes that read the file head refuse a session without this flag, so it
        // is on by default and the tests of that refusal switch it off.
        s.replay_admitted = true;
    });
    return sid;
}

// Text for failure messages only: the numeric kind, then the name of the offending field.
std::string kind_text(const RecordStreamError& e) { return std::to_string(e.code()) + " " + std::string(e.field()); }

// ---------------------------------------------------------------------------
// Endpoints, URLs and requests

TEST(SessionUrls, EndpointSchemes) {
    const std::string path(rs::kSessionsPath);
    struct Case {
        std::string endpoint;
        bool ok;
    };
    const std::string maker_host = rs::hosted_sessions_endpoint().substr(8);  // after "https://"
    for (const auto& c : std::vector<Case>{
             {rs::hosted_sessions_endpoint(), true},
             {"http://" + maker_host, false},
             {"http://127.0.0.1:8080" + path, true},
             {"http://127.9.9.9" + path, true},
             {"http://localhost:1" + path, true},
             {"http://[::1]:1" + path, true},
             {"http://example.com" + path, false},
             {"http://10.0.0.1" + path, false},
             {"https://example.com" + path, true},
             {"https://example.com" + path + "?a=1", false},
             {"https://example.com" + path + "#f", false},
             {"https://user:pw@example.com" + path, false},
             {"wss://example.com" + path, false},
             {"not a url", false},
         }) {
        SCOPED_TRACE(c.endpoint);
        auto parsed = rs::parse_endpoint(c.endpoint);
        EXPECT_EQ(parsed.has_value(), c.ok);
        // The error may be read only when no value is held, so the accepted endpoints skip this
        // check. Every refusal names the same field, whatever was wrong with the text.
        if (!parsed) {
            EXPECT_EQ(parsed.error(), RecordStreamError::invalid_request("endpoint"));
        }
    }
}

// The server answers with paths, not URLs. This test follows how they are joined to the endpoint's
// origin, how the session id and paths are checked against each other, and how file mode changes
// the set.
TEST(SessionUrls, UrlSetFromStartAnswer) {
    // A consistent answer: every path is the session's base plus a fixed ending, and the websocket
    // and the http upload share "/audio". The refusal cases below start from it and break one
    // thing each.
    const auto answer = [](std::string base) {
        contract::AudioStreamStartResponse a;
        a.session_id = kSid;
        a.websocket_path = base + "/audio";
        a.http_audio_path = base + "/audio";
        a.resume_path = base + "/resume";
        a.results_path = base + "/results";
        a.end_path = base + "/end";
        return a;
    };
    // The port must survive into the joined URLs, and the trailing slash must not produce a
    // doubled one. The loopback endpoint further down has no trailing slash, so both spellings are
    // covered.
    const auto endpoint = url("https://svc.example:8443/backend-api/record/stream/v2/sessions/");
    auto live = rs::validated_session_url(endpoint, answer(kBase), false);
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->upload.href(), "https://svc.example:8443" + kBase + "/audio");
    // The start answer above sets no path for the head, so this URL has to be derived from the
    // session's base.
    EXPECT_EQ(live->head.href(), "https://svc.example:8443" + kBase + "/head");
    EXPECT_EQ(live->results.href(), "https://svc.example:8443" + kBase + "/results");
    EXPECT_EQ(live->end.href(), "https://svc.example:8443" + kBase + "/end");
    // The socket takes its scheme from the endpoint: https gives wss, and the http loopback
    // endpoint below gives ws. Host, port and path stay as they are.
    EXPECT_EQ(live->websocket.href(), "wss://svc.example:8443" + kBase + "/audio");

    auto plain = rs::validated_session_url(url("http://127.0.0.1:9000/backend-api/record/stream/v2/sessions"),
                                           answer(kBase), false);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->websocket.href(), "ws://127.0.0.1:9000" + kBase + "/audio");

    auto replayed = answer(kBase);
    // File mode is granted by the server through this flag. Without it the same call fails with
    // ReplayNotAdmitted, which is the last of the cases below.
    replayed.http_replay = true;
    auto file = rs::validated_session_url(endpoint, replayed, true);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->upload.href(), "https://svc.example:8443" + kBase + "/file");
    // In file mode the upload and the head share the "/file" path. They are told apart by the
    // method, and this head also carries a query that asks for no verification of the processing.
    EXPECT_EQ(file->head.href(), "https://svc.example:8443" + kBase + "/file?verify_processing=false");

    struct Bad {
        const char* name;
        std::function<void(contract::AudioStreamStartResponse&)> change;
        bool file_mode;
        Kind want;
    };
    for (const auto& c : std::vector<Bad>{
             {"results path with a trailing /", [](auto& a) { a.results_path += "/"; }, false, Kind::InvalidResponse},
             {"websocket path elsewhere", [](auto& a) { a.websocket_path = kBase + "/ws"; }, false,
              Kind::InvalidResponse},
             {"session id not valid", [](auto& a) { a.session_id = "rsess:x"; }, false, Kind::InvalidResponse},
             {"file mode without replay", [](auto&) {}, true, Kind::ReplayNotAdmitted},
         }) {
        SCOPED_TRACE(c.name);
        // A fresh answer for each case, because change edits it in place and a spoiled path would
        // otherwise leak into the next case.
        auto a = answer(kBase);
        c.change(a);
        auto set = rs::validated_session_url(endpoint, a, c.file_mode);
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(set.error().kind(), c.want);
    }

    // Each text would leave the plain "path on this origin" form. "//other.example/x" matters
    // most: by the URL rules it names another host, so joining it would send the request, with its
    // bearer token, elsewhere. The last one is 1 + 2,048 = 2,049 bytes long.
    for (const std::string& path :
         std::vector<std::string>{"//other.example/x", "relative", "/a?b=1", "/a#f", "/" + std::string(2048, 'p')}) {
        SCOPED_TRACE(path.substr(0, 20));
        auto joined = rs::join_server_path(endpoint, path);
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().kind(), Kind::InvalidResponse);
    }
    // The accepted side of the length limit: 1 + 2,047 = 2,048 bytes still pass, one byte more is
    // refused above.
    EXPECT_TRUE(rs::join_server_path(endpoint, "/" + std::string(2047, 'p')).has_value());
}

TEST(SessionRequests, PathMappingAndHeaders) {
    const std::string origin = "https://svc.example";
    const std::string sessions(rs::kSessionsPath);
    const std::string meetings = "/backend-api/meetings/stream/v2/sessions";
    struct Case {
        std::string method;
        std::string path;
        std::string want;
    };
    // Four combinations move to the meetings path: POST on the collection, POST on a session's
    // "/end", and GET or PATCH on its "/file". The method counts as much as the path, since GET on
    // "/end" stays put. "/end-detection" shows that the ending is matched as a whole, and
    // "/prefix" that the match is anchored at the start of the path.
    for (const auto& c : std::vector<Case>{
             {"POST", sessions, meetings},
             {"GET", sessions, sessions},
             {"POST", sessions + "/" + kSid + "/end", meetings + "/" + kSid + "/end"},
             {"GET", sessions + "/" + kSid + "/end", sessions + "/" + kSid + "/end"},
             {"GET", sessions + "/" + kSid + "/file", meetings + "/" + kSid + "/file"},
             {"PATCH", sessions + "/" + kSid + "/file", meetings + "/" + kSid + "/file"},
             {"POST", sessions + "/" + kSid + "/file", sessions + "/" + kSid + "/file"},
             {"GET", sessions + "/" + kSid + "/head", sessions + "/" + kSid + "/head"},
             {"PATCH", sessions + "/" + kSid + "/audio", sessions + "/" + kSid + "/audio"},
             {"POST", sessions + "/" + kSid + "/end-detection", sessions + "/" + kSid + "/end-detection"},
             {"POST", "/prefix" + sessions + "/" + kSid + "/end", "/prefix" + sessions + "/" + kSid + "/end"},
         }) {
        SCOPED_TRACE(c.method + " " + c.path);
        // Each URL carries a query so that the comparison below also proves that rewriting the
        // path leaves origin and query untouched.
        rs::PathRequest request{c.method, url(origin + c.path + "?verify_processing=false"), {}, {}, {}, false};
        auto built = rs::server_path_request(request, snapshot());
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->url, origin + c.want + "?verify_processing=false");
    }

    // Sets every optional part at once, so the list below shows the full set of headers. The final
    // true marks a file request and brings in x-record-stream-mode.
    rs::PathRequest file{
        "PATCH", url(origin + sessions + "/" + kSid + "/file"), "bytes", "application/octet-stream", "key-1", true};
    auto built = rs::server_path_request(file, snapshot());
    ASSERT_TRUE(built.has_value());
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : built->headers) headers.emplace_back(h.name, h.value);
    // Pairs in a vector compare in order, so this fixes the sequence of the headers as well as
    // their names and values.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Authorization", "Bearer " + std::string(hd::kBearerToken)},
                           {"Cache-Control", "no-store, max-age=0"},
                           {"x-record-stream-mode", "file"},
                           {"Velmora-Account-Id", std::string(hd::kAccountId)},
                           {"Content-Type", "application/octet-stream"},
                           {"Idempotency-Key", "key-1"}}));
    EXPECT_EQ(built->body, "bytes");

    auto no_account = snapshot();
    no_account.account_id.reset();
    auto plain = rs::server_path_request({"GET", url(origin + "/x"), {}, {}, {}, false}, no_account);
    ASSERT_TRUE(plain.has_value());
    // Without an account, a body type, an idempotency key or file mode, the four headers that
    // depend on them are absent and two of the six above remain.
    ASSERT_EQ(plain->headers.size(), 2u);

    // A carriage return and line feed inside a value would end the header line and let the rest be
    // read as another header. The key comes from the caller, so the refusal is an invalid request
    // that names the field; the account id below comes from the credential, so the same defect
    // there is an InvalidCredential.
    auto bad_key = rs::server_path_request({"GET", url(origin + "/x"), {}, {}, "a\r\nb", false}, snapshot());
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error(), RecordStreamError::invalid_request("idempotency_key"));
    auto bad_account = snapshot();
    bad_account.account_id = "acct\n";
    auto refused = rs::server_path_request({"GET", url(origin + "/x"), {}, {}, {}, false}, bad_account);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::InvalidCredential);
}

TEST(SessionRequests, EncodingsNegotiation) {
    struct Case {
        const char* name;
        std::optional<std::vector<std::string>> body;
        std::optional<std::string> header;
        // Left empty, with error empty too, it means that the negotiation succeeds and yields no
        // list. That is a different result from a refusal.
        std::optional<std::vector<std::string>> want;
        std::optional<Kind> error;
    };
    using List = std::vector<std::string>;
    // A list in the body wins even when a header is present. Blanks and tabs around the commas are
    // dropped and the server's order is kept. An absent header is fine, but an empty one is a
    // ProtocolViolation, as is a list without silence. The long header is 13 + 1,012 = 1,025
    // bytes; its length and the control character both lead to InvalidResponse.
    for (const auto& c : std::vector<Case>{
             {"neither", {}, {}, {}, {}},
             {"body wins", List{"opus", "silence"}, "pcm_s16le", List{"opus", "silence"}, {}},
             {"header with spaces", {}, "silence , opus", List{"silence", "opus"}, {}},
             {"header with a tab", {}, "opus,\tsilence", List{"opus", "silence"}, {}},
             {"empty header", {}, "", {}, Kind::ProtocolViolation},
             {"header of 1,025 bytes", {}, "opus,silence," + std::string(1012, 'x'), {}, Kind::InvalidResponse},
             {"header not visible ASCII", {}, "opus,silence\x01", {}, Kind::InvalidResponse},
             {"body without silence", List{"opus"}, {}, {}, Kind::ProtocolViolation},
         }) {
        SCOPED_TRACE(c.name);
        contract::AudioStreamHeadResponse head;
        head.supported_encodings = c.body;
        // Stays empty for a missing header and holds an empty view for an empty one; the two cases
        // above depend on that difference. The view points into the case's own string, which lives
        // until the loop moves on.
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        auto negotiated = rs::negotiate_encodings(head, header);
        if (c.error) {
            ASSERT_FALSE(negotiated.has_value());
            EXPECT_EQ(negotiated.error().kind(), *c.error);
        } else {
            ASSERT_TRUE(negotiated.has_value());
            EXPECT_EQ(*negotiated, c.want);
        }
    }
}

TEST(SessionRequests, ReplayFlagOfADocument) {
    // Only the JSON boolean true in a top-level object asks for a replay. The string "true", an
    // array holding true and text that does not parse all count as no, without raising an error.
    EXPECT_TRUE(rs::document_asks_http_replay(R"({"http_replay":true})"));
    EXPECT_FALSE(rs::document_asks_http_replay(R"({"http_replay":"true"})"));
    EXPECT_FALSE(rs::document_asks_http_replay(R"({"http_replay":false})"));
    EXPECT_FALSE(rs::document_asks_http_replay(R"({})"));
    EXPECT_FALSE(rs::document_asks_http_replay(R"([true])"));
    EXPECT_FALSE(rs::document_asks_http_replay("{"));
}

// ---------------------------------------------------------------------------
// Inspection

TEST(SessionInspection, EntryChecksComeFirst) {
    // One double serves every case, so the single check after the loop covers them all: none of
    // the refusals may cost a request.
    hd::HostedServiceDouble service;
    ScriptedCredentials credentials;
    struct Case {
        const char* name;
        std::function<void(rs::SessionReference&)> change;
        std::chrono::nanoseconds limit;
        std::string field;
    };
    // The fields show the order of the checks. With the bad epoch ".." and 5 seconds the error
    // names recording_epoch, but with a zero limit the same epoch gives recovery_identity, so the
    // limit is judged before the epoch. A zero limit, a bad meeting id and a bad session id share
    // one field name.
    for (const auto& c : std::vector<Case>{
             {"zero limit with good identifiers", [](auto&) {}, 0s, "recovery_identity"},
             {"zero limit with a bad epoch", [](auto& r) { r.recording_epoch = ".."; }, 0s, "recovery_identity"},
             {"meeting id beginning with -", [](auto& r) { r.meeting_id = "-mtg"; }, 5s, "recovery_identity"},
             {"session id too short", [](auto& r) { r.session_id = "rsess:abc"; }, 5s, "recovery_identity"},
             {"epoch ..", [](auto& r) { r.recording_epoch = ".."; }, 5s, "recording_epoch"},
             {"endpoint on another host over http", [](auto& r) { r.endpoint = "http://example.com/x"; }, 5s,
              "endpoint"},
             {"maker's endpoint over http",
              [](auto& r) { r.endpoint = "http://" + rs::hosted_sessions_endpoint().substr(8); }, 5s, "endpoint"},
         }) {
        SCOPED_TRACE(c.name);
        auto r = reference_for(service, kSid, credentials);
        c.change(r);
        auto inspected = rs::inspect_session(r, rs::InspectMode::Live, c.limit, trust_double(service));
        ASSERT_FALSE(inspected.has_value());
        EXPECT_EQ(inspected.error(), RecordStreamError::invalid_request(c.field)) << kind_text(inspected.error());
        // Ending must refuse the same references with the same fields as inspecting, so both calls
        // are held to one table.
        auto ended = rs::end_session(r, c.limit, trust_double(service));
        ASSERT_FALSE(ended.has_value());
        EXPECT_EQ(ended.error(), RecordStreamError::invalid_request(c.field));
    }
    EXPECT_TRUE(service.requests().empty());
}

TEST(SessionInspection, ModesReadTheirHead) {
    struct Case {
        rs::InspectMode mode;
        std::string path;  // after the session's base
        std::vector<std::pair<std::string, std::string>> query;
    };
    hd::HostedServiceDouble service;
    const auto sid = finished_session(service);
    service.update_session(sid, [](hd::Session& s) {
        s.processing_status = "complete";
        // VerifiedComplete is the strictest mode: a complete session must name an end target that
        // agrees with the head. Epoch, cursors and segment index 1 match what finished_session
        // set, so one session can satisfy all four modes.
        s.end_target = hd::EndTarget{"epoch-1", kDoubleE, 1};
    });
    ScriptedCredentials credentials;
    const auto r = reference_for(service, sid, credentials);
    // VerifiedComplete and Verified send the same request and differ only in how they judge the
    // answer. Unverified adds the query, and Live is the one that reads "/head", which is not
    // mapped to the meetings path.
    for (const auto& c : std::vector<Case>{
             {rs::InspectMode::VerifiedComplete, "/backend-api/meetings/stream/v2/sessions/" + sid + "/file", {}},
             {rs::InspectMode::Verified, "/backend-api/meetings/stream/v2/sessions/" + sid + "/file", {}},
             {rs::InspectMode::Live, "/backend-api/record/stream/v2/sessions/" + sid + "/head", {}},
             {rs::InspectMode::Unverified,
              "/backend-api/meetings/stream/v2/sessions/" + sid + "/file",
              {{"verify_processing", "false"}}},
         }) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        // The double is shared by the four modes, so its log is emptied first; otherwise the count
        // of exactly one request would fail from the second mode on.
        service.clear_log();
        auto inspected = rs::inspect_session(r, c.mode, 10s, trust_double(service));
        ASSERT_TRUE(inspected.has_value()) << kind_text(inspected.error());
        EXPECT_EQ(inspected->cursors, kE);
        EXPECT_EQ(inspected->ingress_status, "completed");
        const auto requests = service.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, c.path);
        EXPECT_EQ(requests[0].query, c.query);
        // The live head must come without the mode header. Comparing optionals tells a missing
        // header from one with another value.
        EXPECT_EQ(requests[0].header("x-record-stream-mode"),
                  c.mode == rs::InspectMode::Live ? std::nullopt : std::optional<std::string>("file"));
    }
}

TEST(SessionInspection, RefusedHeads) {
    struct Case {
        const char* name;
        std::function<void(hd::Session&)> change;
        rs::InspectMode mode;
        // Empty when the head is to be accepted. Such cases sit next to a refused one with the
        // same change, to show that the mode decides.
        std::optional<Kind> want;
    };
    const auto no_replay = [](hd::Session& s) { s.replay_admitted = false; };
    // The rules by mode: a missing replay flag refuses the three modes that read the file head but
    // not Live. A complete session without an end target fails VerifiedComplete and passes
    // Verified. While the session is still processing, no end target is demanded in either test of
    // that state. A head that is still ready, or whose cursors differ by a single sample (481
    // against 480), is refused in Live.
    const std::vector<Case> cases = {
        {"ready head", [](hd::Session& s) { s.ingress_status = "ready"; }, rs::InspectMode::Live,
         Kind::ProtocolViolation},
        {"segment 0 with a cursor", [](hd::Session& s) { s.next_segment_index = 0; }, rs::InspectMode::Live,
         Kind::ProtocolViolation},
        {"other cursors", [](hd::Session& s) { s.durable.system.sample_cursor = 481; }, rs::InspectMode::Live,
         Kind::ProtocolViolation},
        {"file head without replay, mode 0", no_replay, rs::InspectMode::VerifiedComplete, Kind::InvalidResponse},
        {"file head without replay, mode 1", no_replay, rs::InspectMode::Verified, Kind::InvalidResponse},
        {"file head without replay, mode 3", no_replay, rs::InspectMode::Unverified, Kind::InvalidResponse},
        {"live head without replay, mode 2", no_replay, rs::InspectMode::Live, std::nullopt},
        {"complete without end target, mode 0", [](hd::Session& s) { s.processing_status = "complete"; },
         rs::InspectMode::VerifiedComplete, Kind::ProtocolViolation},
        {"complete without end target, mode 1", [](hd::Session& s) { s.processing_status = "complete"; },
         rs::InspectMode::Verified, std::nullopt},
        {"complete with end target of another segment, mode 0",
         [](hd::Session& s) {
             s.processing_status = "complete";
             // Everything agrees except the segment index: 2 here against the session's next
             // segment 1. The presence of an end target is therefore not enough.
             s.end_target = hd::EndTarget{"epoch-1", kDoubleE, 2};
         },
         rs::InspectMode::VerifiedComplete, Kind::ProtocolViolation},
        {"processing without end target, mode 0", [](hd::Session& s) { s.processing_status = "processing"; },
         rs::InspectMode::VerifiedComplete, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        const auto sid = finished_session(service);
        service.update_session(sid, c.change);
        ScriptedCredentials credentials;
        auto inspected =
            rs::inspect_session(reference_for(service, sid, credentials), c.mode, 10s, trust_double(service));
        if (c.want) {
            ASSERT_FALSE(inspected.has_value());
            EXPECT_EQ(inspected.error().kind(), *c.want);
        } else {
            EXPECT_TRUE(inspected.has_value()) << kind_text(inspected.error());
        }
    }
}

TEST(SessionInspection, RequestLoopAnswers) {
    struct Case {
        const char* name;
        std::vector<hd::HttpAnswer> answers;
        bool unknown_session = false;
        std::optional<RecordStreamError> want;
        // One entry for each time a credential was asked for, true when a fresh one was demanded.
        // {false, true} thus means one retry after a 401.
        std::vector<bool> forced;
    };
    // A single 401 is retried with a fresh credential, and a second one is final. A 429 is not
    // waited out inside the call: it comes back at once as retryable with the 1 second from
    // Retry-After. The other refusals also end after one credential, so none of them is retried.
    const std::vector<Case> cases = {
        {"401 then 200", {hd::answers::unauthorized()}, false, std::nullopt, {false, true}},
        {"two 401s",
         {hd::answers::unauthorized(), hd::answers::unauthorized()},
         false,
         RecordStreamError::http_status(401),
         {false, true}},
        {"unknown session", {}, true, RecordStreamError::of(Kind::SessionNotFound), {false}},
        {"410 replay expired",
         {hd::answers::detail(410, "stream_replay_expired")},
         false,
         RecordStreamError::of(Kind::ReplayExpired),
         {false}},
        {"429 with Retry-After",
         {hd::answers::retry_after_seconds(429, "1")},
         false,
         RecordStreamError::retryable(429, 1),
         {false}},
        {"head not JSON",
         {hd::answers::malformed_json()},
         false,
         RecordStreamError::of(Kind::InvalidResponse),
         {false}},
        {"head over the answer limit",
         {hd::answers::oversized(200, 70'000)},
         false,
         RecordStreamError::of(Kind::InvalidResponse),
         {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        const auto sid = finished_session(service);
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            // Scripts are numbered from 1 by call of the route. A call beyond the scripted ones
            // gets the double's normal answer, which is how "401 then 200" reaches its 200 with
            // one script.
            service.script(hd::Route::Head, i + 1, {.answer = c.answers[i]});
        }
        ScriptedCredentials credentials;
        auto r = reference_for(service, sid, credentials);
        // Swapped in after the reference was built, so the meeting id still belongs to a real
        // session and only the session lookup can fail.
        if (c.unknown_session) r.session_id = kSid;
        auto inspected = rs::inspect_session(r, rs::InspectMode::Live, 10s, trust_double(service));
        if (c.want) {
            ASSERT_FALSE(inspected.has_value());
            EXPECT_EQ(inspected.error(), *c.want) << kind_text(inspected.error());
        } else {
            EXPECT_TRUE(inspected.has_value()) << kind_text(inspected.error());
        }
        EXPECT_EQ(credentials.forced(), c.forced);
    }
}

TEST(SessionInspection, TimeLimitAbortsTheRead) {
    // A limit that passes while the answer is withheld, and one that passes
    // before the task has even begun. Either way the caller frees the
    // credential source it lent as soon as the call answers: the abandoned
    // task must be over by then (under the sanitizer a later use is a crash).
    for (const std::chrono::nanoseconds limit : {std::chrono::nanoseconds(500ms), std::chrono::nanoseconds(1us)}) {
        SCOPED_TRACE(limit.count());
        hd::HostedServiceDouble service;
        const auto sid = finished_session(service);
        // Serves the 500 ms limit. With the limit of 1 microsecond the request may never be sent,
        // and the script is then left unused.
        service.script(hd::Route::Head, 1, {.withhold = true});
        auto credentials = std::make_unique<ScriptedCredentials>();
        const auto started = std::chrono::steady_clock::now();
        auto inspected = rs::inspect_session(reference_for(service, sid, *credentials), rs::InspectMode::Live, limit,
                                             trust_double(service));
        credentials.reset();
        ASSERT_FALSE(inspected.has_value());
        EXPECT_EQ(inspected.error().kind(), Kind::Timeout);
        // A loose bound: it proves that the limit ended the call, not the 10 seconds or more of a
        // hanging read, and leaves room for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // Room for a task left running to reach the freed source.
        std::this_thread::sleep_for(100ms);
    }
}

// ---------------------------------------------------------------------------
// The session's send loop

TEST(SessionSendLoop, AttemptRules) {
    struct Case {
        const char* name;
        std::vector<hd::HttpScript> scripts;  // the head route's first calls
        std::function<void(rs::SendArguments&, ScriptedCredentials&)> change;
        std::optional<std::chrono::milliseconds> cancel_after;
        // Statuses are written bare and error kinds with a leading "e" by the lambda below, so
        // that an HTTP status can never be mistaken for a kind of the same number.
        std::string want;  // a status, or an error kind number
        std::size_t requests;
        std::vector<bool> forced;
    };
    const auto kind = [](Kind k) { return "e" + std::to_string(static_cast<int>(k)); };
    // Request and credential counts together show where an attempt stops. A passed deadline asks
    // for no credential at all; a refused credential and a changed authorization each cost one
    // credential and no request. The loop returns a 401 as an ordinary answer, and retries it once
    // only when the flag is set; interpreting the status is left to its callers.
    const std::vector<Case> cases = {
        {"answer", {}, {}, {}, "200", 1, {false}},
        {"401 retried once when asked",
         {{.answer = hd::answers::unauthorized()}},
         [](auto& a, auto&) { a.retry_once_on_401 = true; },
         {},
         "200",
         2,
         {false, true}},
        {"401 twice",
         {{.answer = hd::answers::unauthorized()}, {.answer = hd::answers::unauthorized()}},
         [](auto& a, auto&) { a.retry_once_on_401 = true; },
         {},
         "401",
         2,
         {false, true}},
        {"401 given back without the flag", {{.answer = hd::answers::unauthorized()}}, {}, {}, "401", 1, {false}},
        {"fresh credential first", {}, [](auto& a, auto&) { a.force_fresh_first = true; }, {}, "200", 1, {true}},
        {"withheld answer runs out of time", {{.withhold = true}}, {}, {}, kind(Kind::Timeout), 1, {false}},
        {"cancelled while waiting", {{.withhold = true}}, {}, 200ms, kind(Kind::Cancelled), 1, {false}},
        {"deadline passed", {}, [](auto& a, auto&) { a.overall_deadline_ms = 1; }, {}, kind(Kind::Timeout), 0, {}},
        {"credential refused",
         {},
         [](auto&, auto& c) { c.credentials = {std::unexpected(RecordStreamError::of(Kind::InvalidCredential))}; },
         {},
         kind(Kind::InvalidCredential),
         0,
         {false}},
        {"authorization changed",
         {},
         [](auto&, auto& c) {
             auto s = snapshot();
             // The credential itself is good, but its state reports a change. This has to be
             // noticed after the credential was obtained and before anything is sent, hence one
             // credential and zero requests.
             s.authorization = std::make_shared<FixedState>(rs::AuthorizationStateValue::Changed);
             c.credentials = {s};
         },
         {},
         kind(Kind::AuthorizationChanged),
         0,
         {false}},
        {"body over the limit",
         {{.answer = hd::answers::oversized(200, 2'000)}},
         [](auto& a, auto&) { a.body_limit = 1'000; },
         {},
         kind(Kind::InvalidResponse),
         1,
         {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        const auto sid = finished_session(service);
        for (std::size_t i = 0; i < c.scripts.size(); ++i) service.script(hd::Route::Head, i + 1, c.scripts[i]);
        ScriptedCredentials credentials;
        const auto head = url(service.origin() + "/backend-api/record/stream/v2/sessions/" + sid + "/head");
        // Held by shared pointer because the work passed to run below uses the arguments by
        // reference. The defaults describe a plain head request; a case's change then adjusts what
        // it needs.
        auto arguments = std::make_shared<rs::SendArguments>(rs::SendArguments{.overall_deadline_ms = std::nullopt,
                                                                               .method = "GET",
                                                                               .url = head,
                                                                               .body = std::nullopt,
                                                                               .content_type = std::nullopt,
                                                                               .body_limit = 65'536,
                                                                               .force_fresh_first = false,
                                                                               .retry_once_on_401 = false});
        // Many cases have no change, and calling an empty std::function throws.
        if (c.change) c.change(*arguments, credentials);
        auto client = std::make_shared<net::HttpClient>(client_for(service));
        auto context = std::make_shared<rs::SessionRequestContext>();
        context->credentials = &credentials;
        // A plain pointer: the context does not keep the client alive, so whoever runs with this
        // context must hold the client as well.
        context->client = client.get();
        context->key = norvalis::network::server_backoff::endpoint_key(kPeerScope, head.href());
        // Shorter than the client's read timeout, so that a withheld answer is ended by this value
        // and the bound of 4 seconds below can tell the two apart.
        context->request_timeout = 1500ms;
        std::thread canceller;
        if (c.cancel_after) {
            // Once the request has reached the double, so that a loaded machine
            // cannot cancel it before it is sent.
            canceller = std::thread([token = context->token, after = *c.cancel_after, &service]() mutable {
                service.wait_for_requests(1, 10s);
                std::this_thread::sleep_for(after);
                token.cancel();
            });
        }
        const auto started = std::chrono::steady_clock::now();
        // The lambda captures context, client and arguments by value to keep all three alive for
        // as long as the work runs. Dropping the client from the list would leave only the
        // context's plain pointer to it.
        auto answer =
            run<rs::ServiceAnswer>([context, client, arguments] { return rs::send_loop(*context, *arguments); });
        // The request timeout and the token end an attempt, not the client's
        // own 5-second read timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        // The thread uses the double by reference, and destroying a std::thread that has not been
        // joined ends the program. The checks before this line are therefore non-fatal ones, which
        // cannot return early.
        if (canceller.joinable()) canceller.join();
        const std::string got = answer ? std::to_string(answer->status) : kind(answer.error().kind());
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(service.requests().size(), c.requests);
        EXPECT_EQ(credentials.forced(), c.forced);
    }
}

// ---------------------------------------------------------------------------
// Ending

std::vector<hd::LoggedRequest> of_route(const hd::HostedServiceDouble& service, hd::Route route) {
    return service.requests(route);
}

TEST(SessionEnd, ReadyHeadDependsOnGateAndDeadline) {
    hd::HostedServiceDouble service;
    const auto sid = finished_session(service, "ready");
    ScriptedCredentials credentials;
    auto r = reference_for(service, sid, credentials);
    // Ample time left for all three ends, even on a loaded machine.
    r.overall_deadline_ms = norvalis::support::system_clock().wall_ms() + 60'000;

    // The gate open: the audio can still be delivered, nothing is ended.
    auto open = rs::end_session(r, 10s, trust_double(service));
    ASSERT_TRUE(open.has_value()) << kind_text(open.error());
    EXPECT_TRUE(std::holds_alternative<rs::NothingToEnd>(*open));
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Ending looks at the unverified file head first; the decision whether to post an end is made
    // from that answer.
    EXPECT_EQ(requests[0].target, "/backend-api/meetings/stream/v2/sessions/" + sid + "/file?verify_processing=false");

    // The gate closed, the deadline already passed: still nothing.
    credentials.gate = false;
    // A copy, so that r keeps its ample deadline for the third end.
    auto late = r;
    late.overall_deadline_ms = norvalis::support::system_clock().wall_ms() - 1;
    service.clear_log();
    auto passed = rs::end_session(late, 10s, trust_double(service));
    // A deadline that has passed is not an error here, unlike in send_loop, where it gives a
    // Timeout: a ready session is simply left alone.
    ASSERT_TRUE(passed.has_value());
    EXPECT_TRUE(std::holds_alternative<rs::NothingToEnd>(*passed));
    EXPECT_TRUE(of_route(service, hd::Route::End).empty());

    // The gate closed and time left: the end document derived from the head.
    service.update_session(sid, [](hd::Session& s) { s.end_ingress_status = "ending"; });
    service.clear_log();
    auto ended = rs::end_session(r, 10s, trust_double(service));
    ASSERT_TRUE(ended.has_value()) << kind_text(ended.error());
    ASSERT_TRUE(std::holds_alternative<rs::EndedSession>(*ended));
    EXPECT_EQ(std::get<rs::EndedSession>(*ended).answer.cursors, kE);
    const auto ends = of_route(service, hd::Route::End);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, 202u);
    EXPECT_EQ(ends[0].path, "/backend-api/meetings/stream/v2/sessions/" + sid + "/end");
    EXPECT_EQ(ends[0].header("Content-Type"), "application/json");
    // Compared as text, so the order of the members and the absence of blanks are fixed too. The
    // end time comes from the reference, and the target index 1 is the next segment index of the
    // session's head.
    EXPECT_EQ(
        ends[0].body,
        R"({"schema_version":2,"recording_epoch":"epoch-1","recording_ended_at":"2026-12-14T08:00:00.000Z",)"
        R"("cursors":{"microphone":{"next_sequence":2,"sample_cursor":960},"system":{"next_sequence":1,"sample_cursor":480}},)"
        R"("target_next_segment_index":1})");
}

TEST(SessionEnd, Outcomes) {
    struct Case {
        const char* name;
        std::string ingress;
        std::function<void(hd::Session&)> change;
        std::vector<hd::HttpAnswer> end_answers;  // scripted answers of the end route
        std::string want;                         // "ended", "completed", "nothing" or an error kind number
        std::size_t end_posts;
    };
    // Leaves the session as finished_session made it: cursors at E and one segment, so there is
    // audio to end.
    const auto head_e = [](hd::Session&) {};
    // A ready head with audio leads to a post, and a refused post is mapped to an error kind. Zero
    // cursors mean nothing to end, whether ready or completed. An ending head short of E gives
    // SessionClosed. A completed head ahead of E (3 frames against 2) is a violation, and so is
    // one behind it, unless its own end target confirms the shorter end. The missing replay flag
    // refuses an ending head but not a ready one.
    const std::vector<Case> cases = {
        {"ready, 409 on the end",
         "ready",
         head_e,
         {hd::answers::detail(409, "stream_cursor_mismatch")},
         std::to_string(static_cast<int>(Kind::Conflict)),
         1},
        {"ready, 410 replay expired",
         "ready",
         head_e,
         {hd::answers::detail(410, "stream_replay_expired")},
         std::to_string(static_cast<int>(Kind::ReplayExpired)),
         1},
        {"ready, 401 twice on the end",
         "ready",
         head_e,
         {hd::answers::unauthorized(), hd::answers::unauthorized()},
         std::to_string(static_cast<int>(Kind::HttpStatus)),
         2},
        {"ready, 401 then ended", "ready", head_e, {hd::answers::unauthorized()}, "ended", 2},
        {"ready, end answer naming another epoch",
         "ready",
         head_e,
         {hd::answers::json(
             202,
             R"({"schema_version":2,"session_id":"SID","meeting_id":"MID","recording_epoch":"epoch-2",)"
             R"("ingress_status":"ending","processing_status":"processing",)"
             R"("cursors":{"microphone":{"next_sequence":2,"sample_cursor":960},"system":{"next_sequence":1,"sample_cursor":480}}})")},
         std::to_string(static_cast<int>(Kind::ProtocolViolation)),
         1},
        {"ready with zero cursors",
         "ready",
         [](hd::Session& s) {
             s.durable = {};
             s.received = {};
             s.next_segment_index = 0;
         },
         {},
         "nothing",
         0},
        {"completed with nothing",
         "completed",
         [](hd::Session& s) {
             s.durable = {};
             s.received = {};
             s.next_segment_index = 0;
         },
         {},
         "nothing",
         0},
        {"ending with other cursors",
         "ending",
         [](hd::Session& s) { s.durable.microphone.next_sequence = 1; },
         {},
         std::to_string(static_cast<int>(Kind::SessionClosed)),
         0},
        {"completed one frame ahead",
         "completed",
         [](hd::Session& s) { s.durable.microphone.next_sequence = 3; },
         {},
         std::to_string(static_cast<int>(Kind::ProtocolViolation)),
         0},
        {"completed one frame behind with its end target",
         "completed",
         [](hd::Session& s) {
             // Must come before the next line, which copies the durable cursors into the end
             // target. In the other order the target would still name 2 frames and no longer agree
             // with the head.
             s.durable.microphone.next_sequence = 1;
             s.end_target = hd::EndTarget{"epoch-1", s.durable, 1};
         },
         {},
         "completed",
         0},
        {"completed behind without end target",
         "completed",
         [](hd::Session& s) { s.durable.microphone.next_sequence = 1; },
         {},
         std::to_string(static_cast<int>(Kind::ProtocolViolation)),
         0},
        {"ending head without replay flag",
         "ending",
         [](hd::Session& s) { s.replay_admitted = false; },
         {},
         std::to_string(static_cast<int>(Kind::InvalidResponse)),
         0},
        {"ready head without replay flag is read",
         "ready",
         [](hd::Session& s) { s.replay_admitted = false; },
         {},
         "ended",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        const auto sid = finished_session(service, c.ingress);
        service.update_session(sid, c.change);
        for (std::size_t i = 0; i < c.end_answers.size(); ++i) {
            service.script(hd::Route::End, i + 1, {.answer = c.end_answers[i]});
        }
        ScriptedCredentials credentials;
        // With the gate open a ready session is left for further delivery and nothing is posted,
        // so the ready cases need it closed to reach the end route.
        credentials.gate = false;
        auto r = reference_for(service, sid, credentials);
        r.overall_deadline_ms = norvalis::support::system_clock().wall_ms() + 5'000;
        auto ended = rs::end_session(r, 10s, trust_double(service));
        std::string got;
        if (!ended) {
            // The code of an error equals the number of its kind, which is what the table's texts
            // are made from.
            got = std::to_string(ended.error().code());
        } else if (std::holds_alternative<rs::EndedSession>(*ended)) {
            got = "ended";
        } else if (std::holds_alternative<rs::AlreadyCompleted>(*ended)) {
            got = "completed";
            // The result must carry the end target that the server confirmed, with 1 frame, and
            // not the 2 frames the caller expected.
            EXPECT_EQ(std::get<rs::AlreadyCompleted>(*ended).end_target.cursors.microphone.next_sequence, 1u);
        } else {
            got = "nothing";
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(of_route(service, hd::Route::End).size(), c.end_posts);
    }
}

// A session that is already ending is posted even though the gate is open and no overall deadline
// is set. Both matter only for a ready head.
TEST(SessionEnd, EndingHeadPostsItsEndTarget) {
    hd::HostedServiceDouble service;
    const auto sid = finished_session(service, "ending");
    service.update_session(sid, [](hd::Session& s) {
        s.end_target = hd::EndTarget{"epoch-1", kDoubleE, std::nullopt};
    });
    // Taken before the call because the scripted answer below must name this session and its
    // meeting: an end answer is checked against the reference.
    const auto session = *service.session(sid);
    service.script(
        hd::Route::End, 1,
        {.answer = hd::answers::json(
             202,
             R"({"schema_version":2,"session_id":")" + sid + R"(","meeting_id":")" + session.meeting_id +
                 R"(","recording_epoch":"epoch-1","ingress_status":"ending","processing_status":"processing",)"
                 R"("cursors":{"microphone":{"next_sequence":2,"sample_cursor":960},"system":{"next_sequence":1,"sample_cursor":480}}})")});
    ScriptedCredentials credentials;
    auto r = reference_for(service, sid, credentials);
    // Without an end time in the reference the member is left out of the document, not sent as
    // null or empty. Together with the missing segment index this gives the shortest end document.
    r.recording_ended_at.reset();
    auto ended = rs::end_session(r, 10s, trust_double(service));
    ASSERT_TRUE(ended.has_value()) << kind_text(ended.error());
    EXPECT_TRUE(std::holds_alternative<rs::EndedSession>(*ended));
    const auto ends = of_route(service, hd::Route::End);
    ASSERT_EQ(ends.size(), 1u);
    // The end target has no segment index: none is sent.
    EXPECT_EQ(
        ends[0].body,
        R"({"schema_version":2,"recording_epoch":"epoch-1",)"
        R"("cursors":{"microphone":{"next_sequence":2,"sample_cursor":960},"system":{"next_sequence":1,"sample_cursor":480}}})");
}

// ---------------------------------------------------------------------------
// Replay

contract::AudioChunk pcm_chunk(std::uint8_t lane, std::uint64_t samples) {
    // PCM of 16 bits takes two bytes a sample, so 480 samples make a body of 960 bytes. The lane
    // decides which cursor moves: 1 is the microphone and 2 the system sound.
    return contract::AudioChunk{std::vector<std::uint8_t>(samples * 2, 0x21), samples, 1, lane,
                                static_cast<std::uint8_t>(contract::AudioEncoding::PcmS16le)};
}

// Everything a test needs after the exchange. The shared pointers keep the buffer and the batch
// alive once replay_once has returned, so acknowledged cursors can be compared with those of the
// batch.
struct ReplayRun {
    std::shared_ptr<rs::DeliveryBuffer> buffer;
    std::shared_ptr<const rs::DeliveryBatch> batch;
    rs::ReplayJudgement judgement;
};

// Takes one batch through the whole path: frames into the buffer, the batch out of it, send_replay
// to the double, and judge_replay on the answer. A send that fails is judged as well, since the
// answer is passed on with its error.
ReplayRun replay_once(hd::HostedServiceDouble& service, const std::string& sid, ScriptedCredentials& credentials,
                      std::optional<std::string> upload_text = {}) {
    // Static, so that the clock given to the buffer still exists after the buffer has been handed
    // back to the test.
    static const norvalis::support::SystemClock clock;
    const rs::DeliveryLimits limits{.max_buffered_bytes = 1 << 20,
                                    .max_buffered_frames = 64,
                                    .max_batch_bytes = 1 << 16,
                                    .max_batch_frames = 4,
                                    .max_decoded_batch_bytes = 1 << 20};
    auto buffer = std::make_shared<rs::DeliveryBuffer>("epoch-1", contract::AudioStreamCursors{}, limits, clock);
    // Two microphone frames and one system frame of 480 samples each end the batch at 2/960 and
    // 1/480, the same numbers as E.
    for (std::uint8_t lane : {1, 2, 1})
        EXPECT_EQ(buffer->enqueue_frame(pcm_chunk(lane, 480)), rs::EnqueueAnswer::Accepted);
    // Three frames stay below the limit of 4 a batch. The flush request lets take_batch hand them
    // out without waiting for more.
    buffer->batching().set_flush_requested(true);
    auto batch = buffer->take_batch();
    // Not an ASSERT: the fatal checks of gtest can be used only in functions that return void.
    EXPECT_TRUE(batch != nullptr);
    const auto upload =
        url(upload_text.value_or(service.origin() + "/backend-api/record/stream/v2/sessions/" + sid + "/file"));
    auto client = std::make_shared<net::HttpClient>(client_for(service));
    auto context = std::make_shared<rs::SessionRequestContext>();
    context->credentials = &credentials;
    context->client = client.get();
    context->key = norvalis::network::server_backoff::endpoint_key(kPeerScope, upload.href());
    context->file_mode = true;
    // The batch is captured along with the client because send_replay takes it by reference and
    // must find it until the answer is in.
    auto answer = run<rs::ServiceAnswer>(
        [context, client, upload, batch] { return rs::send_replay(*context, upload, *batch, 65'536, std::nullopt); });
    const auto session = service.session(sid);
    const rs::ExpectedSession expected{sid, session ? session->meeting_id : "", "epoch-1"};
    auto judgement = rs::judge_replay(answer, *buffer, *batch, expected, upload, true);
    return {buffer, batch, judgement};
}

TEST(SessionReplay, DurableAnswerIsApplied) {
    hd::HostedServiceDouble service;
    const auto sid = service.create_session("epoch-1");
    service.update_session(sid, [](hd::Session& s) { s.replay_admitted = true; });
    ScriptedCredentials credentials;
    auto run = replay_once(service, sid, credentials);
    EXPECT_EQ(run.judgement.outcome, rs::ReplayOutcome::Applied);
    // The acknowledgement reaches the end of the batch, so the window moves there and the frames
    // may leave the queue; nothing has to be sent again.
    EXPECT_EQ(run.buffer->window().acknowledged(), run.batch->cursors);
    EXPECT_EQ(run.buffer->queue().size(), 0u);

    const auto patches = service.requests(hd::Route::FileReplay);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].method, "PATCH");
    // The upload URL was built on the record path, and the PATCH arrives on the meetings path: the
    // mapping for file requests applies to a replay too.
    EXPECT_EQ(patches[0].path, "/backend-api/meetings/stream/v2/sessions/" + sid + "/file");
    EXPECT_EQ(patches[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(patches[0].header("x-record-stream-mode"), "file");
    EXPECT_EQ(patches[0].header_count("Idempotency-Key"), 0u);
    EXPECT_EQ(patches[0].body, std::string(run.batch->body.begin(), run.batch->body.end()));
    // Read from the double, not from its answer, which shows that the body was decoded there as
    // two frames of 480 samples on one lane and one on the other.
    EXPECT_EQ(service.session(sid)->durable, (hd::Cursors{{2, 960}, {1, 480}}));
}

TEST(SessionReplay, Outcomes) {
    // Builds an acknowledgement that is correct unless an argument says otherwise, so each case is
    // wrong in one respect only: the state, the session or the cursors.
    const auto ack = [](const std::string& sid, std::string state, bool duplicate, std::string cursors) {
        return hd::answers::json(200, R"({"schema_version":2,"session_id":")" + sid +
                                          R"(","recording_epoch":"epoch-1","ack_state":")" + state +
                                          R"(","segment_index":0,"duplicate":)" + (duplicate ? "true" : "false") +
                                          R"(,"cursors":)" + cursors + "}");
    };
    const std::string batch_end =
        R"({"microphone":{"next_sequence":2,"sample_cursor":960},"system":{"next_sequence":1,"sample_cursor":480}})";
    // The position after the first microphone frame. The batch was sent as a whole, so an
    // acknowledgement that stops inside it cannot be right.
    const std::string earlier =
        R"({"microphone":{"next_sequence":1,"sample_cursor":480},"system":{"next_sequence":0,"sample_cursor":0}})";
    struct Case {
        const char* name;
        std::function<std::optional<hd::HttpAnswer>(const std::string& sid)> answer;
        rs::ReplayOutcome outcome;
        std::optional<RecordStreamError> error;
        // The defaults of most cases: the gate is open and one PATCH arrives. A closed gate stops
        // the send itself, hence 0 patches in the last case.
        bool gate = true;
        std::size_t patches = 1;
    };
    // Recover stands for trouble that leaves the position unknown or may pass: 401, 429, 503 and
    // an unreadable answer. Fail stands for a refusal or a contradiction: 409, 404 and an
    // acknowledgement that does not fit. A 401 is not retried here, as the single PATCH shows; it
    // goes to recovery instead.
    const std::vector<Case> cases = {
        {"401", [](auto&) { return hd::answers::unauthorized(); }, rs::ReplayOutcome::Recover,
         RecordStreamError::http_status(401)},
        {"429", [](auto&) { return hd::answers::retry_after_seconds(429, "1"); }, rs::ReplayOutcome::Recover,
         RecordStreamError::retryable(429, 1)},
        {"503", [](auto&) { return hd::answers::detail(503, "busy"); }, rs::ReplayOutcome::Recover,
         RecordStreamError::http_status(503)},
        {"409 replay not admitted", [](auto&) { return hd::answers::detail(409, "stream_replay_not_admitted"); },
         rs::ReplayOutcome::Fail, RecordStreamError::of(Kind::ReplayNotAdmitted)},
        {"409 other", [](auto&) { return hd::answers::detail(409, "stream_frame_gap"); }, rs::ReplayOutcome::Fail,
         RecordStreamError::http_status(409)},
        {"404", [](auto&) { return hd::answers::detail(404, "stream_session_not_found"); }, rs::ReplayOutcome::Fail,
         RecordStreamError::http_status(404)},
        {"not JSON", [](auto&) { return hd::answers::malformed_json(); }, rs::ReplayOutcome::Recover,
         RecordStreamError::of(Kind::InvalidResponse)},
        {"accepted, not durable", [&](auto& sid) { return ack(sid, "accepted", false, batch_end); },
         rs::ReplayOutcome::Fail, RecordStreamError::of(Kind::ProtocolViolation)},
        {"another session", [&](auto&) { return ack("rsess:" + std::string(32, 'z'), "durable", false, batch_end); },
         rs::ReplayOutcome::Fail, RecordStreamError::of(Kind::ProtocolViolation)},
        {"cursors inside the batch", [&](auto& sid) { return ack(sid, "durable", false, earlier); },
         rs::ReplayOutcome::Fail, RecordStreamError::of(Kind::ProtocolViolation)},
        {"upload gate closed", [](auto&) { return std::nullopt; }, rs::ReplayOutcome::Fail,
         RecordStreamError::of(Kind::UploadRefused), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        const auto sid = service.create_session("epoch-1");
        service.update_session(sid, [](hd::Session& s) { s.replay_admitted = true; });
        // An empty answer leaves the route unscripted. Only the case with the closed gate does
        // that, and it sends nothing.
        if (auto answer = c.answer(sid)) service.script(hd::Route::FileReplay, 1, {.answer = *answer});
        ScriptedCredentials credentials;
        credentials.gate = c.gate;
        auto run = replay_once(service, sid, credentials);
        EXPECT_EQ(run.judgement.outcome, c.outcome);
        EXPECT_EQ(run.judgement.error, c.error);
        // Whatever the outcome, an answer that is not applied must leave the window at zero;
        // otherwise audio could be dropped that the server never confirmed.
        EXPECT_EQ(run.buffer->window().acknowledged(), contract::AudioStreamCursors{});
        EXPECT_EQ(service.requests(hd::Route::FileReplay).size(), c.patches);
    }
}

TEST(SessionReplay, KnownDuplicateGoesToRecovery) {
    // A durable duplicate naming the end of an earlier batch that is still queued.
    static const norvalis::support::SystemClock clock;
    hd::HostedServiceDouble service;
    const auto sid = service.create_session("epoch-1");
    // One frame a batch makes every frame its own batch and needs no flush request, so two frames
    // give two batches with different ends: 1/480 and 2/960.
    rs::DeliveryBuffer buffer("epoch-1", {},
                              {.max_buffered_bytes = 1 << 20,
                               .max_buffered_frames = 64,
                               .max_batch_bytes = 1 << 16,
                               .max_batch_frames = 1,
                               .max_decoded_batch_bytes = 1 << 20},
                              clock);
    ASSERT_EQ(buffer.enqueue_frame(pcm_chunk(1, 480)), rs::EnqueueAnswer::Accepted);
    ASSERT_EQ(buffer.enqueue_frame(pcm_chunk(1, 480)), rs::EnqueueAnswer::Accepted);
    auto first = buffer.take_batch();
    ASSERT_TRUE(first);
    contract::AudioStreamBatchAcknowledgement accepted{
        2, contract::AudioStreamAcknowledgementState::Accepted, sid, "epoch-1", 0, false, first->cursors};
    // Accepted is weaker than durable: the buffer goes on to the second batch but keeps the first
    // frame queued. Its end thereby stays a position the buffer knows, which the judgement below
    // relies on.
    ASSERT_TRUE(buffer.apply_first_accepted(*first, accepted).has_value());
    auto second = buffer.take_batch();
    ASSERT_TRUE(second);
    // Makes sure that the answer below names the end of the first batch and not, by accident, that
    // of the one being judged.
    ASSERT_NE(second->cursors, first->cursors);

    rs::ServiceAnswer answer;
    answer.status = 200;
    // Written by hand and never sent through the double. It is durable and marked duplicate, and
    // its cursors 1/480 are the end of the first batch while the second is being judged.
    answer.body =
        R"({"schema_version":2,"session_id":")" + sid +
        R"(","recording_epoch":"epoch-1","ack_state":"durable","segment_index":0,"duplicate":true,)"
        R"("cursors":{"microphone":{"next_sequence":1,"sample_cursor":480},"system":{"next_sequence":0,"sample_cursor":0}}})";
    const auto upload = url(service.origin() + kBase + "/file");
    auto judgement = rs::judge_replay(answer, buffer, *second, {sid, "mtg", "epoch-1"}, upload, true);
    // Cursors short of the batch normally fail with a ProtocolViolation, as in the table above.
    // Here they mark a known earlier batch in a duplicate answer, so recovery finds out the true
    // position instead of giving up.
    EXPECT_EQ(judgement.outcome, rs::ReplayOutcome::Recover);
    EXPECT_EQ(judgement.error, RecordStreamError::of(Kind::InvalidResponse));
    // Both frames are still there, the first although the answer called its end durable: the
    // judgement itself removes nothing, so recovery can send them again.
    EXPECT_EQ(buffer.queue().size(), 2u);
}

}  // namespace rs_sessions_test
