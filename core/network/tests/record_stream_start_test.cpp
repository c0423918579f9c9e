// Starting a record-stream session: the start values, the credential and
// answer checks, and the start exchange against the hosted-service double.

#include "record_stream_start.hpp"

#include <gtest/gtest.h>

#include "norvalis/network/record_stream_documents.hpp"
#include "record_stream_peer.hpp"

namespace rs_start_test {

using namespace rs_peer;
namespace contract = norvalis::network::record_audio_streaming_contract;
using Kind = rs::RecordStreamErrorKind;
using rs::RecordStreamError;

// Builds the JSON body that the tests hand to the start exchange. The client description is always
// put in, because the reduced retry is defined by its removal: a document without it would leave
// nothing to reduce.
std::string start_document(bool with_replay = false) {
    contract::AudioStreamStartRequest start;
    start.recording_epoch = "epoch-1";
    start.audio_format = {"opus", 24000, 1, {"mop1", 16000, 20}};
    start.client_info = net::client_info_document();
    if (with_replay) start.http_replay = true;
    return *contract::document_text(start);
}

// What one start leaves behind: its outcome, and the posts the double has logged. The log belongs
// to the service and not to the start, so a second start against the same double also lists the
// posts of the first.
struct Started {
    rs::Result<rs::ServiceAnswer> result;
    std::vector<hd::LoggedRequest> posts;
};

// Runs one whole start against the double and waits for its outcome. The replay choice reaches the
// call only through the document text, as the settings keep http_replay false in both cases.
// Service and credentials are borrowed and must outlive the call; tests read the credentials again
// afterwards to see which refresh flags were used.
Started start_against(hd::HostedServiceDouble& service, ScriptedCredentials& credentials, bool with_replay = false,
                      std::string key = "idem-1") {
    // The settings hold plain pointers to the client and the credentials, so they own neither. The
    // client pointer starts out null and is filled in below, before the run begins.
    auto settings = std::make_shared<rs::StartSettings>(rs::StartSettings{
        .endpoint = *norvalis::support::WebUrl::parse(service.sessions_endpoint()),
        .client = nullptr,
        .credentials = &credentials,
        .identity = identity(),
        .http_replay = false,
        .token = rs::CancellationToken(),
        .body_limit = 65'536,
    });
    auto client = std::make_shared<net::HttpClient>(client_for(service));
    settings->client = client.get();
    auto document = std::make_shared<std::string>(start_document(with_replay));
    auto idempotency = std::make_shared<std::string>(std::move(key));
    // Capturing the shared pointers keeps settings, client, document and key alive for as long as
    // the callable exists. The client has to be among them, since the settings only point at it.
    auto result = run<rs::ServiceAnswer>([settings, client, document, idempotency] {
        return rs::classify_start_response(*settings, *document, *idempotency);
    });
    // The posts are read after the run has returned, so the list includes every request this start
    // caused, retries among them.
    return {std::move(result), posts(service)};
}

// Text for failure messages only. Success is always shown as "201" without looking at the answer's
// status; an error is shown as its metrics class, a slash and its code.
std::string kind_name(const rs::Result<rs::ServiceAnswer>& result) {
    if (result) return "201";
    return std::string(result.error().metrics_class()) + "/" + std::to_string(result.error().code());
}

// ---------------------------------------------------------------------------
// Start values and limits

TEST(StartValues, ChecksRunInTableOrder) {
    // A set of values that passes every check. Each case starts from a new copy and changes only
    // what it is about, so the field reported can be traced to that change.
    const auto good = [] {
        rs::StartValues v;
        v.delivery_route = 1;
        v.idempotency_key = "key-1";
        v.recording_epoch = "epoch-1";
        v.account_scope = kPeerScope;
        return v;
    };
    // The accepted session id shape: the prefix "rsess:" and 32 more characters. The continuation
    // case with "rsess:short" fails on this shape.
    const std::string sid = "rsess:" + std::string(32, 'a');
    struct Case {
        const char* name;
        std::function<void(rs::StartValues&, rs::TransportLimits&)> change;
        std::string field;  // empty: accepted
    };
    // Cases with two faults pin the order of the checks: an empty key together with route 0
    // reports delivery_route, and a long title together with a zero limit reports title, not
    // config. Lengths count after trimming, so 512 bytes between two spaces (514 in all) pass
    // while 513 bytes of text fail. A session id and a meeting id are only accepted as a pair.
    const std::vector<Case> cases = {
        {"no route", [](auto& v, auto&) { v.delivery_route = 0; }, "delivery_route"},
        {"route reported before a bad key", [](auto& v, auto&) { v.delivery_route = 0, v.idempotency_key = ""; },
         "delivery_route"},
        {"key with a space", [](auto& v, auto&) { v.idempotency_key = "a b"; }, "idempotency_key"},
        {"key of 161 bytes", [](auto& v, auto&) { v.idempotency_key = std::string(161, 'k'); }, "idempotency_key"},
        {"epoch ..", [](auto& v, auto&) { v.recording_epoch = ".."; }, "recording_epoch"},
        {"continuation not a session id", [](auto& v, auto&) { v.continuation_of_session_id = "rsess:short"; },
         "continuation_of_session_id"},
        {"session id without meeting id", [&](auto& v, auto&) { v.existing_session_id = sid; }, "existing_session"},
        {"meeting id starting with -",
         [&](auto& v, auto&) { v.existing_session_id = sid, v.existing_meeting_id = "-m"; }, "existing_session"},
        {"both given", [&](auto& v, auto&) { v.existing_session_id = sid, v.existing_meeting_id = "mtg_1"; }, ""},
        {"authorization text of 4097 bytes", [](auto& v, auto&) { v.authorization_text = std::string(4097, 'x'); },
         "authorization_scope"},
        {"authorization text of white space", [](auto& v, auto&) { v.authorization_text = " \t "; }, ""},
        {"scope with upper-case hex", [](auto& v, auto&) { v.account_scope = "v1:" + std::string(64, 'A'); },
         "authorization_scope"},
        {"title of white space is dropped", [](auto& v, auto&) { v.title = "  \n"; }, ""},
        {"title of 513 bytes", [](auto& v, auto&) { v.title = std::string(513, 't'); }, "title"},
        {"title of 512 bytes inside spaces", [](auto& v, auto&) { v.title = " " + std::string(512, 't') + " "; }, ""},
        {"empty event id",
         [](auto& v, auto&) {
             v.calendar_occurrence = contract::AudioStreamCalendarOccurrenceReference{"", "s"};
         },
         "calendar_occurrence"},
        {"occurrence start of 65 bytes",
         [](auto& v, auto&) {
             // The first member is the event id and the second the occurrence start. The id is
             // valid here, so the rejection comes from the 65-byte start alone; the case above has
             // it the other way round.
             v.calendar_occurrence = contract::AudioStreamCalendarOccurrenceReference{"e", std::string(65, '1')};
         },
         "calendar_occurrence"},
        {"zero buffered frames", [](auto&, auto& l) { l.max_buffered_frames = 0; }, "config"},
        {"zero request timeout", [](auto&, auto& l) { l.request_timeout = 0s; }, "config"},
        {"title reported before config",
         [](auto& v, auto& l) { v.title = std::string(600, 't'), l.max_acknowledgement_bytes = 0; }, "title"},
    };
    // The assertion inside the loop ends the whole test at its first failure, so later rows do not
    // run. It has to be an assertion, because reading error() from a result that holds a value is
    // undefined.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto values = good();
        rs::TransportLimits limits;
        c.change(values, limits);
        auto checked = rs::validate_start_values(values, limits);
        if (c.field.empty()) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error(), RecordStreamError::invalid_request(c.field));
        }
    }

    // Acceptance alone does not show what is kept, so the normalised copy is looked at here. The
    // title loses its outer white space but keeps the inner space, and an authorization text of
    // nothing but spaces becomes absent instead of an empty string.
    auto trimmed = good();
    trimmed.title = "  Weekly sync \t";
    trimmed.authorization_text = "   ";
    auto checked = rs::validate_start_values(trimmed, {});
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->values.title, "Weekly sync");
    EXPECT_FALSE(checked->values.authorization_text.has_value());
}

// Batch limits outside their range are moved to the nearest bound and not refused, unlike a zero
// in max_buffered_frames, which is a config error. 1 byte and 0 frames become 262,252 and 1; 4 MiB
// and 512 stay as they are; 64 MiB and 5000 become 8 MiB and 1024.
TEST(StartValues, BatchLimitsAreClamped) {
    struct Case {
        std::uint64_t bytes, frames, want_bytes, want_frames;
    };
    for (const auto& c :
         std::vector<Case>{{1, 0, 262'252, 1}, {4 << 20, 512, 4 << 20, 512}, {64 << 20, 5000, 8 << 20, 1024}}) {
        rs::TransportLimits limits;
        limits.max_batch_bytes = c.bytes;
        limits.max_batch_frames = c.frames;
        auto normalised = rs::normalise_limits(limits);
        ASSERT_TRUE(normalised.has_value());
        EXPECT_EQ(normalised->max_batch_bytes, c.want_bytes);
        EXPECT_EQ(normalised->max_batch_frames, c.want_frames);
        // The decoded limit comes out as 8 MiB in all three rows, so it does not follow the
        // encoded batch size: the first row has 262,252 bytes there and still 8 MiB here.
        EXPECT_EQ(normalised->max_decoded_batch_bytes, 8u << 20);
    }
}

// ---------------------------------------------------------------------------
// Credentials

TEST(StartCredentials, TokenAndIdentityChecks) {
    struct Case {
        const char* name;
        std::function<void(rs::CredentialSnapshot&, rs::ExpectedIdentity&)> change;
        // Empty means the credential is accepted; otherwise this is the kind of the expected
        // error.
        std::optional<Kind> want;
    };
    // Returns a change function for the table. The token is captured by value because the
    // parameter is gone by the time the case runs, and the snapshot gets a new secret object
    // instead of having a shared one altered.
    const auto with_token = [](std::string token) {
        return [token](rs::CredentialSnapshot& s, rs::ExpectedIdentity&) {
            s.bearer_token =
                std::make_shared<norvalis::support::SecretBytes>(norvalis::support::SecretBytes::copy_of(token));
        };
    };
    // InvalidCredential stands for a credential that is unusable in itself, AuthorizationChanged
    // for one that no longer matches the expected identity. The account generation is compared in
    // one direction only: an expected 3 must be met by 3, but a given 2 passes when nothing is
    // expected. Account ids must agree even in absence, so one missing side is a mismatch and two
    // missing sides are equal.
    const std::vector<Case> cases = {
        {"good", [](auto&, auto&) {}, std::nullopt},
        {"token with a space", with_token("abc def"), Kind::InvalidCredential},
        {"token with a trailing newline", with_token("abc\n"), Kind::InvalidCredential},
        {"empty token", with_token(""), Kind::InvalidCredential},
        {"token of 65,536 bytes", with_token(std::string(65'536, 't')), std::nullopt},
        {"token of 65,537 bytes", with_token(std::string(65'537, 't')), Kind::InvalidCredential},
        {"token not ASCII", with_token("t\xc3\xa9"), Kind::InvalidCredential},
        {"state invalid",
         [](auto& s, auto&) { s.authorization = std::make_shared<FixedState>(rs::AuthorizationStateValue::Invalid); },
         Kind::InvalidCredential},
        {"state changed",
         [](auto& s, auto&) { s.authorization = std::make_shared<FixedState>(rs::AuthorizationStateValue::Changed); },
         Kind::AuthorizationChanged},
        {"changed state wins over a bad token",
         [&](auto& s, auto& e) {
             // A single space would give InvalidCredential by itself. With the changed state added
             // the answer is AuthorizationChanged, which shows that the state is judged ahead of
             // the token.
             with_token(" ")(s, e);
             s.authorization = std::make_shared<FixedState>(rs::AuthorizationStateValue::Changed);
         },
         Kind::AuthorizationChanged},
        {"generation 0", [](auto& s, auto&) { s.credential_generation = 0; }, Kind::InvalidCredential},
        {"other account", [](auto& s, auto&) { s.account_id = "acct_other"; }, Kind::AuthorizationChanged},
        {"account id missing", [](auto& s, auto&) { s.account_id.reset(); }, Kind::AuthorizationChanged},
        {"both without account id", [](auto& s, auto& e) { s.account_id.reset(), e.account_id.reset(); }, std::nullopt},
        {"other scope", [](auto& s, auto&) { s.account_scope = "v1:" + std::string(64, 'b'); },
         Kind::AuthorizationChanged},
        {"account generation expected, none given", [](auto&, auto& e) { e.account_generation = 3; },
         Kind::AuthorizationChanged},
        {"account generation differs", [](auto& s, auto& e) { s.account_generation = 2, e.account_generation = 3; },
         Kind::AuthorizationChanged},
        {"account generation given, none expected", [](auto& s, auto&) { s.account_generation = 2; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = snapshot();
        auto e = identity();
        c.change(s, e);
        auto checked = rs::check_credential(s, e);
        if (!c.want) {
            EXPECT_TRUE(checked.has_value());
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().kind(), *c.want);
        }
    }
}

// A token is fresh when at least 30,000 ms remain, the bound included: 29,999 fails and 30,000
// passes. A token without an expiry time counts as fresh.
TEST(StartCredentials, FreshnessNeedsThirtySeconds) {
    const std::int64_t now = 1'700'000'000'000;
    EXPECT_TRUE(rs::token_is_fresh(std::nullopt, now));
    EXPECT_FALSE(rs::token_is_fresh(now + 29'000, now));
    EXPECT_FALSE(rs::token_is_fresh(now + 29'999, now));
    EXPECT_TRUE(rs::token_is_fresh(now + 30'000, now));
    EXPECT_TRUE(rs::token_is_fresh(now + 31'000, now));
    // Nothing remains here, so the token is not fresh. The values also guard the arithmetic:
    // adding 30,000 to the largest 64-bit number would overflow, which is undefined for signed
    // integers.
    EXPECT_FALSE(
        rs::token_is_fresh(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()));
}

// ---------------------------------------------------------------------------
// Answers

TEST(StartAnswers, EncodingChoice) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::uint8_t> want;  // 1 pcm_s16le, 2 opus
    };
    std::vector<std::string> seventeen(16, "x");
    seventeen.push_back("silence");
    // Sixteen names with opus first and silence last, and fourteen unknown ones between them. The
    // choice must look through the full list and pass over names it does not know.
    std::vector<std::string> sixteen(15, "x");
    sixteen.push_back("silence");
    sixteen[0] = "opus";
    // An encoding is chosen only if silence is offered beside opus or pcm_s16le; either part alone
    // is a protocol violation. Unknown names such as flac are skipped, but a malformed one, empty
    // or 65 bytes long, spoils the whole list even when opus and silence are both there.
    for (const auto& c : std::vector<Case>{{{"opus", "silence"}, 2},
                                           {{"silence", "pcm_s16le", "opus"}, 1},
                                           {{"flac", "silence", "opus"}, 2},
                                           {{"opus"}, std::nullopt},
                                           {{"silence"}, std::nullopt},
                                           {{}, std::nullopt},
                                           {{"opus", "silence", ""}, std::nullopt},
                                           {{"opus", "silence", std::string(65, 'n')}, std::nullopt},
                                           {seventeen, std::nullopt},
                                           {sixteen, 2}}) {
        auto chosen = rs::choose_encoding(c.names);
        SCOPED_TRACE(c.names.size());
        if (c.want) {
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(*chosen, *c.want);
        } else {
            ASSERT_FALSE(chosen.has_value());
            EXPECT_EQ(chosen.error().kind(), Kind::ProtocolViolation);
        }
    }
}

TEST(StartAnswers, Classifiers) {
    // Reason 0 is a real result and differs from no reason at all. The comparison is with an
    // optional, and an empty optional never equals 0, so a missed match would fail here.
    EXPECT_EQ(rs::forbidden_reason(403, R"({"detail":"record_feature_disabled"})"), 0);
    EXPECT_EQ(rs::forbidden_reason(403, R"({"detail":"Paid plan required."})"), 1);
    EXPECT_EQ(rs::forbidden_reason(403, R"({"detail":{"code":"quorum_verification_required"}})"), 2);
    // The detail text is not a known one, so the reason comes from the code in the error object.
    // Reasons are thus found in a plain detail, in a code or message inside detail, or in error.
    EXPECT_EQ(rs::forbidden_reason(403, R"({"detail":"other","error":{"code":"view_as_access_denied"}})"), 3);
    EXPECT_EQ(rs::forbidden_reason(
                  403, R"({"detail":{"message":"Endpoint not available to federal compliance workspaces"}})"),
              4);
    // When code and message point to different reasons the code wins: the result is 2, the reason
    // of the code, and not one drawn from the message.
    EXPECT_EQ(
        rs::forbidden_reason(
            403,
            R"({"detail":{"code":"quorum_verification_required","message":"Endpoint requires a federal compliance workspace"}})"),
        2);
    EXPECT_EQ(rs::forbidden_reason(403, "not json"), std::nullopt);
    // The same body gives reason 1 with status 403. With 401 there is none, so the status is part
    // of the match.
    EXPECT_EQ(rs::forbidden_reason(401, R"({"detail":"Paid plan required."})"), std::nullopt);

    const auto retry = std::optional<std::uint64_t>(30);
    // A retryable error needs both a fitting status and a Retry-After value. 503 without the value
    // and 404 with it each fall back to the plain status error.
    EXPECT_EQ(rs::is_retryable_status(503, retry), RecordStreamError::retryable(503, 30));
    EXPECT_EQ(rs::is_retryable_status(429, retry), RecordStreamError::retryable(429, 30));
    EXPECT_EQ(rs::is_retryable_status(503, std::nullopt), RecordStreamError::http_status(503));
    EXPECT_EQ(rs::is_retryable_status(404, retry), RecordStreamError::http_status(404));
    EXPECT_EQ(rs::is_conflict_status(409, std::nullopt).kind(), Kind::Conflict);
    EXPECT_EQ(rs::classify_not_in_progress(409, std::nullopt, R"({"detail":"stream_not_in_progress"})").kind(),
              Kind::NotInProgress);
    EXPECT_EQ(rs::classify_not_in_progress(409, std::nullopt, R"({"detail":"other"})"),
              RecordStreamError::http_status(409));
    // Status and detail must fit as a pair. The session-not-found text counts with 404, but the
    // same text with 410 stays a plain status error, as the last of these checks shows.
    EXPECT_EQ(rs::classify_head_failure(404, std::nullopt, R"({"detail":"stream_session_not_found"})").kind(),
              Kind::SessionNotFound);
    EXPECT_EQ(rs::classify_head_failure(410, std::nullopt, R"({"detail":"stream_replay_expired"})").kind(),
              Kind::ReplayExpired);
    EXPECT_EQ(rs::classify_head_failure(410, std::nullopt, R"({"detail":"stream_session_not_found"})"),
              RecordStreamError::http_status(410));

    // The deadline comes first and the current time second. No deadline always passes, 6 at time 5
    // passes, and 5 at time 5 has already timed out, so the deadline instant itself is too late.
    EXPECT_TRUE(rs::check_overall_deadline(std::nullopt, 5).has_value());
    EXPECT_TRUE(rs::check_overall_deadline(6, 5).has_value());
    EXPECT_EQ(rs::check_overall_deadline(5, 5).error().kind(), Kind::Timeout);
}

TEST(StartAnswers, StartAnswerCheck) {
    // An answer that passes, used as the base for each row. The epoch must be the one handed to
    // the check, which is why the call below uses the same "epoch-1".
    const auto good = [] {
        contract::AudioStreamStartResponse a;
        a.schema_version = 2;
        a.session_id = "rsess:" + std::string(32, 'Z');
        a.meeting_id = "mtg_1";
        a.recording_epoch = "epoch-1";
        a.ingress_status = "ready";
        a.supported_frame_versions = {1, 2};
        a.supported_encodings = {"opus", "silence"};
        return a;
    };
    struct Case {
        const char* name;
        std::function<void(contract::AudioStreamStartResponse&)> change;
        bool ok;
    };
    // Each row breaks one condition. Offering frame version 1 alone is refused, so version 2 has
    // to be in the list, and opus without silence is refused just as in the encoding choice.
    for (const auto& c : std::vector<Case>{
             {"good", [](auto&) {}, true},
             {"schema 1", [](auto& a) { a.schema_version = 1; }, false},
             {"other epoch", [](auto& a) { a.recording_epoch = "epoch-2"; }, false},
             {"short session id", [](auto& a) { a.session_id = "rsess:abc"; }, false},
             {"meeting id with a space", [](auto& a) { a.meeting_id = "m 1"; }, false},
             {"ending", [](auto& a) { a.ingress_status = "ending"; }, false},
             {"frame version 1 only", [](auto& a) { a.supported_frame_versions = {1}; }, false},
             {"no silence", [](auto& a) { a.supported_encodings = {"opus"}; }, false},
         }) {
        SCOPED_TRACE(c.name);
        auto a = good();
        c.change(a);
        auto checked = rs::check_start_answer(a, "epoch-1");
        EXPECT_EQ(checked.has_value(), c.ok);
        // The second condition keeps error() from being read when a bad answer was wrongly
        // accepted; the expectation above has already recorded that failure and the loop goes on
        // to the next row.
        if (!c.ok && !checked) {
            EXPECT_EQ(checked.error().kind(), Kind::ProtocolViolation);
        }
    }
}

// ---------------------------------------------------------------------------
// Documents

TEST(StartDocuments, ReducedDocumentAndEndDetectionRequest) {
    const std::string full = start_document(true);
    auto reduced = rs::reduced_start_document(full);
    // There are two layers: the outer result tells whether the step failed, the inner optional
    // whether there is a reduced document to send. Both must be filled before the double
    // dereference below.
    ASSERT_TRUE(reduced.has_value() && reduced->has_value());
    EXPECT_EQ(
        **reduced,
        R"({"schema_version":2,"recording_epoch":"epoch-1","audio_format":{"encoding":"opus","sample_rate_hz":24000,)"
        R"("channels":1,"opus":{"framing":"mop1","target_bitrate_bps":16000,"frame_duration_ms":20}},"http_replay":true})");

    // Reducing a document that has no client description yields an empty optional and no error, so
    // the same reduction cannot be applied twice. Text that is not readable JSON ends the same
    // way.
    auto without = rs::reduced_start_document(**reduced);
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->has_value());
    auto unreadable = rs::reduced_start_document("{");
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_FALSE(unreadable->has_value());

    EXPECT_EQ(*contract::document_text(contract::AudioStreamEndDetectionRequest{"epoch-1"}),
              R"({"recording_epoch":"epoch-1"})");
}

// ---------------------------------------------------------------------------
// The start exchange against the double

TEST(StartExchange, FirstPostAndReducedRetry) {
    hd::HostedServiceDouble service;
    // Only the first call is scripted. The second gets the double's normal answer, which is the
    // 201 checked below.
    service.script(hd::Route::StartSession, 1, {.answer = hd::answers::detail(422, "stream_request_invalid")});
    ScriptedCredentials credentials;
    auto started = start_against(service, credentials);
    ASSERT_TRUE(started.result.has_value()) << kind_name(started.result);
    EXPECT_EQ(started.result->status, 201);
    // An assertion, because both entries are indexed further down.
    ASSERT_EQ(started.posts.size(), 2u);

    const auto& first = started.posts[0];
    EXPECT_EQ(first.target, "/backend-api/meetings/stream/v2/sessions");
    std::vector<std::string> names;
    for (const auto& line : first.header_lines) names.push_back(header_name(line));
    // The whole list is compared in order, so a header that is added, missing or moved fails the
    // test, even if every value checked below is still right.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Host", "User-Agent", "Authorization", "Cache-Control", "Velmora-Account-Id",
                                        "Content-Type", "Idempotency-Key", "Content-Length"}));
    EXPECT_EQ(first.header("Authorization"), "Bearer " + std::string(hd::kBearerToken));
    EXPECT_EQ(first.header("Cache-Control"), "no-store, max-age=0");
    EXPECT_EQ(first.header("Velmora-Account-Id"), std::string(hd::kAccountId));
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_EQ(first.header("Idempotency-Key"), "idem-1");
    EXPECT_EQ(first.header("User-Agent"), net::user_agent_header());
    EXPECT_TRUE(first.body.starts_with(R"({"schema_version":2,"recording_epoch":"epoch-1",)"));
    EXPECT_NE(first.body.find(R"("audio_format":{"encoding":"opus","sample_rate_hz":24000,"channels":1,)"
                              R"("opus":{"framing":"mop1","target_bitrate_bps":16000,"frame_duration_ms":20}})"),
              std::string::npos);

    // The retry is the first body without its client description, byte for byte.
    const auto at = first.body.find(R"(,"client_info":{)");
    ASSERT_NE(at, std::string::npos);
    // Takes the first closing brace after the match, which holds only while the client description
    // has no nested object and no brace inside a string. The cut runs from the leading comma
    // through that brace: {"a":1,"client_info":{"x":"y"},"b":2} would become {"a":1,"b":2}.
    const auto end = first.body.find('}', at);
    std::string expected = first.body;
    expected.erase(at, end + 1 - at);
    EXPECT_EQ(started.posts[1].body, expected);
    // The retry repeats the same start, so it must carry the same idempotency key.
    EXPECT_EQ(started.posts[1].header("Idempotency-Key"), "idem-1");
    // No fresh credential for the reduced retry.
    EXPECT_EQ(credentials.forced(), (std::vector<bool>{false, false}));
}

TEST(StartExchange, Classification) {
    // Gives a credential that expires the stated time from now. The clock is read when a case's
    // prepare function runs, just before its start, so earlier rows do not use up the margin.
    const auto in = [](std::int64_t ms) {
        auto s = snapshot();
        s.expires_at_ms = norvalis::support::system_clock().wall_ms() + ms;
        return s;
    };
    // Labelled as JSON but with a body that is not, so no forbidden reason can be read and the
    // plain 403 must come out.
    const auto not_json =
        hd::HttpAnswer{403, {{"Content-Type", "application/json"}}, "<html>", hd::Framing::ContentLength, {}, 16'384};
    // The post count is the total for the start, so 0 shows that the failure came before anything
    // was sent. Refresh flags are compared only in rows that list them.
    struct Case {
        const char* name;
        std::vector<hd::HttpAnswer> answers;  // the start route's first calls
        bool replay = false;
        std::function<void(ScriptedCredentials&)> prepare = {};
        std::optional<RecordStreamError> want;  // none: 201
        std::size_t posts = 0;
        std::vector<bool> forced = {};  // when not empty: the credential calls' refresh flags
    };
    // Replay changes the meaning of several answers: a second 422 becomes ReplayNotAdmitted, a 409
    // not in progress stays a plain status, and a closed upload gate stops the start before any
    // post. The fresh credential is granted once per start, so 401, 422 and another 401 end after
    // three posts. The argument of the double's forbidden answer is not the reason number: 5
    // yields reason 4.
    const std::vector<Case> cases = {
        {"two 401s: one fresh retry, then HttpStatus",
         {hd::answers::unauthorized(), hd::answers::unauthorized()},
         false,
         {},
         RecordStreamError::http_status(401),
         2,
         {false, true}},
        {"401 then 201", {hd::answers::unauthorized()}, false, {}, std::nullopt, 2, {false, true}},
        {"failed authorisation, then a 401 is not retried",
         {hd::answers::unauthorized()},
         false,
         [](auto& c) {
             // The failed first authorisation already uses up the one fresh credential. The 401
             // that follows is therefore final after a single post.
             c.authorisations = {false, true};
         },
         RecordStreamError::http_status(401),
         1,
         {false, true}},
        {"401, then failed authorisation",
         {hd::answers::unauthorized()},
         false,
         [](auto& c) {
             // The first post goes out and gets its 401, then authorising the fresh credential
             // fails. The caller sees that failure and not the 401.
             c.authorisations = {true, false};
         },
         RecordStreamError::of(Kind::AuthorizationChanged),
         1},
        {"authorisation fails twice",
         {},
         false,
         [](auto& c) {
             c.authorisations = {false, false};
         },
         RecordStreamError::of(Kind::AuthorizationChanged),
         0},
        {"fresh credential expiring in 29 s",
         {hd::answers::unauthorized()},
         false,
         [&](auto& c) {
             // The refreshed credential must meet the thirty-second rule, and 29 seconds fall
             // short, so no second post is made. The first credential is not held to it, as the
             // row with 1 second shows.
             c.credentials = {snapshot(), in(29'000)};
         },
         RecordStreamError::of(Kind::InvalidCredential),
         1},
        {"fresh credential expiring in 40 s",
         {hd::answers::unauthorized()},
         false,
         [&](auto& c) {
             // Ten seconds above the limit, so a slow test run does not push the credential below
             // it.
             c.credentials = {snapshot(), in(40'000)};
         },
         std::nullopt,
         2},
        {"first credential expiring in 1 s is used",
         {},
         false,
         [&](auto& c) { c.credentials = {in(1'000)}; },
         std::nullopt,
         1},
        {"token with a space",
         {},
         false,
         [](auto& c) { c.credentials = {snapshot("bad token")}; },
         RecordStreamError::of(Kind::InvalidCredential),
         0},
        {"source failure passed on",
         {},
         false,
         [](auto& c) { c.credentials = {std::unexpected(RecordStreamError::of(Kind::AuthorizationChanged))}; },
         RecordStreamError::of(Kind::AuthorizationChanged),
         0},
        {"422 twice",
         {hd::answers::detail(422, "stream_request_invalid"), hd::answers::detail(422, "stream_request_invalid")},
         false,
         {},
         RecordStreamError::http_status(422),
         2},
        {"422 twice with replay",
         {hd::answers::detail(422, "stream_request_invalid"), hd::answers::detail(422, "stream_request_invalid")},
         true,
         {},
         RecordStreamError::of(Kind::ReplayNotAdmitted),
         2},
        {"422 of another detail",
         {hd::answers::detail(422, "other")},
         false,
         {},
         RecordStreamError::http_status(422),
         1},
        {"401, then 422, then reduced 401",
         {hd::answers::unauthorized(), hd::answers::detail(422, "stream_request_invalid"), hd::answers::unauthorized()},
         false,
         {},
         RecordStreamError::http_status(401),
         3},
        {"403 paid plan", {hd::answers::forbidden(1)}, false, {}, RecordStreamError::forbidden(1), 1},
        {"403 federal message", {hd::answers::forbidden(5)}, false, {}, RecordStreamError::forbidden(4), 1},
        {"403 not JSON", {not_json}, false, {}, RecordStreamError::http_status(403), 1},
        {"409 not in progress",
         {hd::answers::detail(409, "stream_not_in_progress")},
         false,
         {},
         RecordStreamError::of(Kind::NotInProgress),
         1},
        {"409 not in progress with replay",
         {hd::answers::detail(409, "stream_not_in_progress")},
         true,
         {},
         RecordStreamError::http_status(409),
         1},
        {"400 prefix unavailable with replay",
         {hd::answers::detail(400, "stream_replay_prefix_unavailable")},
         true,
         {},
         RecordStreamError::of(Kind::ReplayNotAdmitted),
         1},
        {"400 prefix unavailable without replay",
         {hd::answers::detail(400, "stream_replay_prefix_unavailable")},
         false,
         {},
         RecordStreamError::http_status(400),
         1},
        {"503 with Retry-After 30",
         {hd::answers::retry_after_seconds(503, "30")},
         false,
         {},
         RecordStreamError::retryable(503, 30),
         1},
        {"503 without Retry-After",
         {hd::answers::detail(503, "busy")},
         false,
         {},
         RecordStreamError::http_status(503),
         1},
        {"upload gate closed with replay",
         {},
         true,
         [](auto& c) { c.gate = false; },
         RecordStreamError::of(Kind::UploadRefused),
         0},
        {"upload gate closed without replay", {}, false, [](auto& c) { c.gate = false; }, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hd::HostedServiceDouble service;
        // The double counts calls from 1, hence i + 1. Calls past the scripted answers succeed,
        // which is how a row with one 401 ends in a 201. A new double for each row keeps call
        // counts and posts apart.
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            service.script(hd::Route::StartSession, i + 1, {.answer = c.answers[i]});
        }
        ScriptedCredentials credentials;
        // Most rows leave this empty, and calling an empty std::function throws.
        if (c.prepare) c.prepare(credentials);
        auto started = start_against(service, credentials, c.replay);
        if (c.want) {
            ASSERT_FALSE(started.result.has_value());
            EXPECT_EQ(started.result.error(), *c.want);
        } else {
            EXPECT_TRUE(started.result.has_value()) << kind_name(started.result);
        }
        EXPECT_EQ(started.posts.size(), c.posts);
        if (!c.forced.empty()) {
            EXPECT_EQ(credentials.forced(), c.forced);
        }
    }
}

TEST(StartExchange, RetryAfterHoldsTheNextStart) {
    hd::HostedServiceDouble service;
    service.script(hd::Route::StartSession, 1, {.answer = hd::answers::retry_after_seconds(503, "2")});
    ScriptedCredentials credentials;
    auto first = start_against(service, credentials, false, "idem-a");
    ASSERT_FALSE(first.result.has_value());
    EXPECT_EQ(first.result.error(), RecordStreamError::retryable(503, 2));

    // This start has its own client object and another idempotency key, yet it must still wait out
    // the two seconds announced to the first one.
    auto second = start_against(service, credentials, false, "idem-b");
    ASSERT_TRUE(second.result.has_value()) << kind_name(second.result);
    // The log covers both starts, so two entries mean one post each: the 503 was not retried
    // within the first start.
    ASSERT_EQ(second.posts.size(), 2u);
    // Measured by arrival at the double, so it is the post itself that has to be held back. Only
    // the lower bound is checked, as an upper one would depend on the speed of the machine.
    EXPECT_GE(second.posts[1].received_at - second.posts[0].received_at, 2s);
}

}  // namespace rs_start_test
