// The feature-flag bootstrap fetch against the hosted-service double over
// real TLS on loopback, as "hosted.test" (the feature-flag service as
// "featureflags.test"): the exact request, the answers and what each becomes,
// the endpoint and credential checks that send nothing, and the pure parts
// (request fields, the field check, the version check).

#include "norvalis/app/feature_flags/statsig_notice_service.hpp"

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_double_session.hpp"
#include "norvalis/app/core_bridge/client_policy.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::feature_flags {
namespace statsig_notice_service_tests {

using Service = VelmoraNorvalisStatsigNoticeService;
using Failure = VelmoraNorvalisStatsigFailure;
using Notice = VelmoraNorvalisStatsigNotice;
using CredentialFailure = VelmoraNorvalisStatsigCredentialFailure;
namespace hd = norvalis::network::hosted_double;
using namespace std::chrono_literals;

// The fetch and the exposure report go to different hosts. The fixture's double serves both names,
// and the tests tell the traffic apart by path and SNI.
const std::string kEndpoint = "https://hosted.test/backend-api/quib/statsig/bootstrap";
const std::string kEventEndpoint = "https://featureflags.test/v1/log_event";

// The core's own policy check, handed to the service and also used by `parsed`, so expected and
// fetched notices pass through the same validator.
bool coreAccepts(std::string_view bytes) {
    return core_bridge::velmora_norvalis_core_bridge::validateClientPolicyJSON(bytes);
}

// A key made for this run: the real one is a deployment value.
std::string runKey() {
    // Kept in a static so that every call in one run returns the same key.
    static const std::string key = [] {
        std::mt19937_64 random(std::random_device{}());
        std::string out = "client-";
        for (int i = 0; i < 40; ++i) out.push_back(static_cast<char>('a' + random() % 26));
        return out;
    }();
    return key;
}

// The user is needed as well as the notice: the exposure report is built from this same payload,
// and the report's builder refuses a document without a user.
const std::string kPayload =
    R"({"dynamic_configs":{"velmora_norvalis_mcp_notice":{"rule_id":"r1","value":{"schema_version":1,"enabled":true,)"
    R"("title":"Heads up","message":"A short notice."}}},"user":{"userID":"u-1"}})";

hd::HttpAnswer answerOf(unsigned status, std::string body, hd::Framing framing = hd::Framing::ContentLength) {
    hd::HttpAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.framing = framing;
    return answer;
}

// The payload goes in as a string value, so its quotes are escaped; it is not nested as an object.
std::string envelope(const std::string& payload) { return support::JSON{{"statsigPayload", payload}}.dump(); }

// These values reappear in the exact request below; the version is used twice, in the body and in
// the User-Agent.
VelmoraNorvalisStatsigBootstrapContext context() { return {"1.4.0", "prod", "en_US", "macOS", "Linux 6.1.0"}; }

// By default this is the token and account the double knows. Passing no account id leaves the
// account header out of the request.
accounts::AuthCredential credential(std::string token = std::string(hd::kBearerToken),
                                    std::optional<std::string> accountID = std::string(hd::kAccountId)) {
    accounts::AuthCredential out;
    out.token = std::move(token);
    out.accountID = std::move(accountID);
    return out;
}

TEST(StatsigNoticeServiceFields, TheFieldCheckTrimsAndRefuses) {
    struct Case {
        std::optional<std::string> value;
        std::size_t limit;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, 10, std::nullopt},
        {"  a b  ", 10, "a b"},
        {"\n\tabc\r\n", 10, "abc"},
        {"\u00a0abc\u2028", 10, "abc"},  // Unicode spaces and line separators are trimmed too
        {"   ", 10, std::nullopt},
        {"", 10, std::nullopt},
        {"abcd", 3, std::nullopt},
        {"abc", 3, "abc"},
        {"\u00e9\u00e9", 3, std::nullopt},  // four bytes
        {"a\rb", 10, std::nullopt},
        {"a\u200bb", 10, std::nullopt},  // a format character
        {"a\u007fb", 10, std::nullopt},
        {std::string("a\xffz"), 10, std::nullopt},  // not UTF-8
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Service::sanitizedField(c.value, c.limit), c.expected) << c.value.value_or("<none>");
    }
}

TEST(StatsigNoticeServiceFields, TheVersionIsTheFirstSemanticVersionCandidate) {
    struct Case {
        std::optional<std::string> primary;
        std::optional<std::string> fallback;
        std::string expected;
    };
    // The primary is tried first, then the fallback, and "unknown" is given when neither passes.
    // Leading zeros are refused in the three numbers and in an all-digit pre-release part, as in
    // "1.2.3-01", but allowed in "0a" and in build metadata such as "+001". The 30-digit major
    // number passes, so the parts cannot be converted to a machine integer on the way. An inner
    // line break fails the candidate.
    const std::vector<Case> cases{
        {"1.2.3", std::nullopt, "1.2.3"},
        {"1.0.0-alpha.1+build.5", std::nullopt, "1.0.0-alpha.1+build.5"},
        {" 2.0.0 ", std::nullopt, "2.0.0"},
        {"01.2.3", "1.2.4", "1.2.4"},
        {"1.2", "1.2.4", "1.2.4"},
        {"1.2.3-01", "1.2.4", "1.2.4"},
        {"v1.2.3", "1.2.4", "1.2.4"},
        {"1.2.3-0a.x-y", std::nullopt, "1.2.3-0a.x-y"},
        {"1.2.3+001", std::nullopt, "1.2.3+001"},
        {"123456789012345678901234567890.0.0", std::nullopt, "123456789012345678901234567890.0.0"},
        {"1.2.3\n4", std::nullopt, "unknown"},
        {"v1.2.3", "1.2", "unknown"},
        {std::nullopt, std::nullopt, "unknown"},
        {"1." + std::string(126, '1') + ".0", std::nullopt, "unknown"},  // 129 bytes
    };
    for (const Case& c : cases) {
        // The views point into the case's own strings, which live in `cases` for the whole loop.
        const auto primary = c.primary ? std::optional<std::string_view>(*c.primary) : std::nullopt;
        const auto fallback = c.fallback ? std::optional<std::string_view>(*c.fallback) : std::nullopt;
        EXPECT_EQ(Service::validatedSemanticVersion(primary, fallback), c.expected)
            << c.primary.value_or("<none>") << " / " << c.fallback.value_or("<none>");
    }
}

TEST(StatsigNoticeServiceFields, RequestFieldsThatFailTheirCheckAreLeftOut) {
    // One locale of 65 bytes and one version with a control character: both are optional fields,
    // so they drop out of the body and the request is still built.
    auto longLocale = context();
    longLocale.locale = std::string(65, 'a');
    longLocale.appVersion = "not a version text\x01";
    const auto built =
        Service::makeBootstrapRequest(longLocale, credential("\n  token-1 \n", std::nullopt), kEndpoint, kEndpoint);
    ASSERT_TRUE(built);
    // Neither `app_version` nor `locale` is present, and no empty or null value stands in for
    // them. The User-Agent below always needs a version, so it says "unknown" instead.
    EXPECT_EQ(built->request.body, R"({"brand_name":"velmora-norvalis","build_flavor":"prod","system_name":"macOS",)"
                                   R"("system_version":"Linux 6.1.0","window_type":"mcp"})");
    // The token was given with white space around it and is sent trimmed. With no account id there
    // is no account header, so five headers remain.
    const std::vector<std::pair<std::string, std::string>> expected{{"Content-Type", "application/json"},
                                                                    {"Accept", "application/json"},
                                                                    {"Authorization", "Bearer token-1"},
                                                                    {"originator", "vexil_desktop"},
                                                                    {"User-Agent", "velmora-norvalis/unknown"}};
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : built->request.headers) headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers, expected);
    // Without a timeout argument the builder uses the same 5 s as the built deployment; the
    // fixture sets a longer one of its own.
    EXPECT_EQ(built->timeoutSeconds, 5.0);
    EXPECT_EQ(Service::builtDeployment().timeoutSeconds, 5.0);
    EXPECT_EQ(Service::builtDeployment().referenceEndpoint, Service::defaultEndpoint());
    EXPECT_TRUE(Service::defaultEndpoint().ends_with("/backend-api/quib/statsig/bootstrap"));

    // An account id over 256 bytes is left out as well.
    const auto longAccount =
        Service::makeBootstrapRequest(context(), credential("t", std::string(257, 'a')), kEndpoint, kEndpoint);
    ASSERT_TRUE(longAccount);
    // At 257 bytes the id is one over the limit. Only its header is lost; the request is still
    // made.
    for (const auto& header : longAccount->request.headers) EXPECT_NE(header.name, "Velmora-Account-Id");
}

class StatsigNoticeServiceTest : public ::testing::Test {
protected:
    // The service's own limit on a fetch; the test waits longer, so that a
    // slow machine (a 16 MiB answer over TLS under the sanitizers takes
    // seconds) shows the service's outcome, not the test's timer.
    static constexpr std::chrono::seconds serviceTimeout{120};

    // One session serves both hosts, since the service sends the fetch and the report that follows
    // it through the session it was given.
    std::shared_ptr<support::NorvalisURLSession> session() {
        return feature_flags::hosted_session::sessionFor(runtime, hosted, {"hosted.test", "featureflags.test"});
    }

    // A null resolver stands for one that yields the double's own credential, so a case that
    // changes only the endpoint cannot fail on its credential.
    Service service(std::string endpoint = kEndpoint, Service::CredentialResolver resolver = nullptr) {
        if (!resolver) {
            resolver = []() -> runtime::Async<std::expected<accounts::AuthCredential, CredentialFailure>> {
                co_return credential();
            };
        }
        Service::Deployment deployment;
        // Stays at `kEndpoint` whatever `endpoint` is passed; the service compares the two, which
        // is how the refused endpoints below are recognized.
        deployment.referenceEndpoint = kEndpoint;
        // The report needs a key of its own. One is set here because the built deployment may have
        // none, and then no report would go out.
        deployment.exposure = {kEventEndpoint, runKey()};
        deployment.timeoutSeconds = static_cast<double>(serviceTimeout.count());
        return Service(context(), std::move(resolver), coreAccepts, session(), std::move(endpoint), runtime.io(),
                       runtime.blocking(), deployment);
    }

    // Blocks until the coroutine is done, so a temporary `service()` passed by the caller lives
    // long enough. The wait is 120 + 60 = 180 s.
    Notice fetch(const Service& service) {
        return testing::blockOn(runtime.io(), service.fetchNotice(), serviceTimeout + 60s);
    }

    void answer(unsigned status, std::string body) {
        hosted.script_every(hd::Route::Bootstrap, hd::HttpScript{.answer = answerOf(status, std::move(body))});
    }

    // The double logs fetches and exposure reports in one list, so a plain count of its requests
    // would mix the two.
    std::vector<hd::LoggedRequest> requestsTo(std::string_view path) const {
        std::vector<hd::LoggedRequest> out;
        for (const auto& request : hosted.requests()) {
            if (request.path == path) out.push_back(request);
        }
        return out;
    }

    // Dereferences the parse result unchecked, so it is meant only for payloads that the parser
    // and the core accept.
    static Notice parsed(const std::string& payload) { return *parseBootstrap(payload, coreAccepts); }

    runtime::Runtime runtime;
    hd::HostedServiceDouble hosted{std::vector<std::string>{"hosted.test", "featureflags.test"}};
};

TEST_F(StatsigNoticeServiceTest, TheServiceReceivesExactlyTheRequestAndTheExposureReportFollows) {
    answer(200, envelope(kPayload));
    const Notice notice = fetch(service());
    EXPECT_EQ(notice, parsed(kPayload));
    EXPECT_EQ(notice.title, "Heads up");

    const auto requests = requestsTo("/backend-api/quib/statsig/bootstrap");
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.request_line, "POST /backend-api/quib/statsig/bootstrap HTTP/1.1");
    EXPECT_EQ(request.sni, "hosted.test");
    EXPECT_EQ(request.header("Host"), "hosted.test");
    std::vector<std::string> lines;
    for (const auto& line : request.header_lines) {
        // These two do not come from the request's own header list. They are left out so that the
        // others can be compared whole and in order; Host is checked above.
        if (!line.starts_with("Host:") && !line.starts_with("Content-Length:")) lines.push_back(line);
    }
    const std::vector<std::string> expected{
        "Content-Type: application/json",
        "Accept: application/json",
        "Authorization: Bearer " + std::string(hd::kBearerToken),
        "originator: vexil_desktop",
        "User-Agent: velmora-norvalis/1.4.0",
        "Velmora-Account-Id: " + std::string(hd::kAccountId),
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(request.body,
              R"({"app_version":"1.4.0","brand_name":"velmora-norvalis","build_flavor":"prod","locale":"en_US",)"
              R"("system_name":"macOS","system_version":"Linux 6.1.0","window_type":"mcp"})");

    // The exposure report goes out on its own, once: a second one within
    // 200 ms ends the wait and fails.
    ASSERT_TRUE(norvalis::support::testing::eventually([&] { return !requestsTo("/v1/log_event").empty(); }));
    EXPECT_FALSE(
        norvalis::support::testing::eventually([&] { return requestsTo("/v1/log_event").size() > 1; }, 200ms, 20ms));
    const auto reports = requestsTo("/v1/log_event");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.front().method, "POST");
    EXPECT_EQ(reports.front().sni, "featureflags.test");
    // The payload holds a single config, yet eight events are counted. Names without a config are
    // reported too, as the reporter's own tests show, so the number follows the names the service
    // asks about and not the configs it received.
    EXPECT_EQ(reports.front().header("statsig-event-count"), "8");
}

TEST_F(StatsigNoticeServiceTest, EachAnswerBecomesItsNoticeOrFailure) {
    // Exactly the largest reply: the payload padded with white space after
    // the object, which JSON allows. Each copy of a body is 16 MiB, so the
    // bodies are moved into their cases, and copied only where two cases
    // serve the same one.
    std::string largest = envelope(kPayload);
    // Fills the envelope up to the limit exactly; the size is read before the append changes it.
    largest.append(Service::maximumResponseBytes - largest.size(), ' ');
    // Must be copied from `largest` before the case list moves that string away.
    std::string oneOver = largest + " ";
    struct Case {
        const char* name;
        hd::HttpAnswer answer;
        std::optional<Failure> failure;
    };
    // A plain array that is not const, so each answer is built in place and can be moved out
    // later; a vector filled from a braced list would copy every element. The elements are
    // initialized in order, which the two oversized rows rely on: the first copies `oneOver`, and
    // only the next one moves it. Among the statuses, 200 to 299 is the accepted range, shown by
    // its two ends. The redirect points back at the double's own host and is still rejected, not
    // followed.
    Case cases[] = {
        {"200", answerOf(200, envelope(kPayload)), std::nullopt},
        {"299", answerOf(299, envelope(kPayload)), std::nullopt},
        {"304", answerOf(304, envelope(kPayload)), Failure::responseRejected},
        {"500", answerOf(500, envelope(kPayload)), Failure::responseRejected},
        {"302 to elsewhere", hd::answers::redirect(302, "https://hosted.test/elsewhere"), Failure::responseRejected},
        {"exactly 16 MiB", answerOf(200, std::move(largest)), std::nullopt},
        {"16 MiB and one byte", answerOf(200, oneOver), Failure::responseTooLarge},
        {"16 MiB and one byte, undeclared", answerOf(200, std::move(oneOver), hd::Framing::CloseDelimited),
         Failure::responseTooLarge},
        {"a second envelope key", answerOf(200, support::JSON{{"statsigPayload", kPayload}, {"extra", 1}}.dump()),
         Failure::malformed},
        {"an empty payload", answerOf(200, R"({"statsigPayload":""})"), Failure::malformed},
        {"a numeric payload", answerOf(200, R"({"statsigPayload":5})"), Failure::malformed},
        {"an empty body", answerOf(200, ""), Failure::malformed},
        {"a top-level array", answerOf(200, "[]"), Failure::malformed},
        {"a payload the core refuses", answerOf(200, envelope(R"({"dynamic_configs":[]})")), Failure::malformed},
        // HTTP/1.1 ends a 204 answer at its head: whatever bytes follow are
        // no body, so nothing is there to decode.
        {"204", answerOf(204, envelope(kPayload)), Failure::malformed},
    };
    // One service runs through all the cases, so the rows also show that a failed fetch does not
    // spoil the next one.
    const Service fetcher = service();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the body out of the case, so each case can be served only once.
        hosted.script_every(hd::Route::Bootstrap, hd::HttpScript{.answer = std::move(c.answer)});
        const Notice notice = fetch(fetcher);
        if (c.failure) {
            EXPECT_EQ(notice, Notice::unavailable(*c.failure));
        } else {
            EXPECT_EQ(notice, parsed(kPayload));
        }
    }
}

TEST_F(StatsigNoticeServiceTest, ARefusedEndpointOrCredentialSendsNothing) {
    using Resolver = Service::CredentialResolver;
    // The token is captured by value, but a coroutine lambda keeps its captures in the closure and
    // not in the coroutine frame. The resolver must therefore stay alive until the credential has
    // been returned; here the service holds it during the fetch.
    const auto withToken = [](std::string token) -> Resolver {
        return [token]() -> runtime::Async<std::expected<accounts::AuthCredential, CredentialFailure>> {
            co_return credential(token);
        };
    };
    const Resolver failing = []() -> runtime::Async<std::expected<accounts::AuthCredential, CredentialFailure>> {
        co_return std::unexpected(accounts::AuthServiceError(
            support::NorvalisError{support::NorvalisError::preconditionFailed{"signed out"}}));
    };
    // The other alternative of the credential failure. This one and the service error above both
    // end as the same authentication notice.
    const Resolver unbound = []() -> runtime::Async<std::expected<accounts::AuthCredential, CredentialFailure>> {
        co_return std::unexpected(NorvalisURLError{});
    };
    struct Case {
        const char* name;
        std::string endpoint;
        Resolver resolver;
    };
    // The rows with a null resolver get a good credential, so only the endpoint is at fault; the
    // later rows keep the good endpoint and spoil the credential. The other host is one the double
    // serves too, so a request sent there by mistake would be seen. An inner line break in the
    // token is refused because it would split the Authorization header. 65537 is one byte over the
    // token limit.
    const std::vector<Case> cases{
        {"a port", "https://hosted.test:443/backend-api/quib/statsig/bootstrap", nullptr},
        {"a query", kEndpoint + "?x=1", nullptr},
        {"a fragment", kEndpoint + "#top", nullptr},
        {"user information", "https://me@hosted.test/backend-api/quib/statsig/bootstrap", nullptr},
        {"an extra path segment", kEndpoint + "/more", nullptr},
        {"a trailing slash", kEndpoint + "/", nullptr},
        {"another host", "https://featureflags.test/backend-api/quib/statsig/bootstrap", nullptr},
        {"plain http", "http://hosted.test/backend-api/quib/statsig/bootstrap", nullptr},
        {"not a URL", "hosted.test bootstrap", nullptr},
        {"a blank token", kEndpoint, withToken(" \n ")},
        {"a token with an inner line break", kEndpoint, withToken("double-bearer\r\ntoken")},
        {"a token over 65536 bytes", kEndpoint, withToken(std::string(65537, 't'))},
        {"a failing resolver", kEndpoint, failing},
        {"a resolver that cannot bind the account", kEndpoint, unbound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused endpoint is reported as an authentication failure as well; there is no
        // separate kind for it.
        EXPECT_EQ(fetch(service(c.endpoint, c.resolver)), Notice::unavailable(Failure::authentication));
    }
    // No connection within 100 ms (one ends the wait and fails).
    EXPECT_FALSE(norvalis::support::testing::eventually([&] { return !hosted.connections().empty(); }, 100ms, 10ms));
    // Connections are counted rather than requests, so even a handshake with nothing sent after it
    // would fail the test. The double keeps them for all the cases above, so one check after the
    // loop covers them all.
    EXPECT_TRUE(hosted.connections().empty());
}

TEST_F(StatsigNoticeServiceTest, MixedCaseSchemeAndHostAreAccepted) {
    answer(200, envelope(kPayload));
    EXPECT_EQ(fetch(service("HTTPS://Hosted.TEST/backend-api/quib/statsig/bootstrap")), parsed(kPayload));
    const auto requests = requestsTo("/backend-api/quib/statsig/bootstrap");
    ASSERT_EQ(requests.size(), 1u);
    // The host goes out in lower case in the TLS handshake, although the endpoint was written in
    // mixed case.
    EXPECT_EQ(requests.front().sni, "hosted.test");
}

TEST_F(StatsigNoticeServiceTest, AFailedTransferIsFetchAndConcurrentFetchesEachAnswer) {
    hosted.script_every(hd::Route::Bootstrap,
                        hd::HttpScript{.answer = answerOf(200, envelope(kPayload)), .delay = 300ms});
    // Both spawned fetches use this object, so it must outlive them; each is awaited before the
    // test ends.
    const Service fetcher = service();
    // The 300 ms delay on the answer gives the second fetch time to start while the first is still
    // waiting.
    auto first = runtime::spawn(runtime.io(), fetcher.fetchNotice());
    auto second = runtime::spawn(runtime.io(), fetcher.fetchNotice());
    EXPECT_EQ(testing::blockOn(runtime.io(), first.value(), 60s), parsed(kPayload));
    EXPECT_EQ(testing::blockOn(runtime.io(), second.value(), 60s), parsed(kPayload));
    // Two fetches mean two requests: the second neither joins the first nor reuses its answer.
    EXPECT_EQ(requestsTo("/backend-api/quib/statsig/bootstrap").size(), 2u);

    hosted.refuse_connections();
    // With no answer at all the failure is `fetch`, as opposed to `responseRejected`, which needs
    // a status to refuse.
    EXPECT_EQ(fetch(fetcher), Notice::unavailable(Failure::fetch));
    hosted.accept_connections();
}

}  // namespace statsig_notice_service_tests
}  // namespace norvalis::app::feature_flags
