// The exposure report: the exact request a fixture bootstrap gives, the
// builder's checks in their order, and one fire-and-forget delivery to the
// hosted-service double standing in for the feature-flag service (real TLS
// on loopback, under the service's own host name).

#include "norvalis/app/feature_flags/statsig_exposure_reporter.hpp"

#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hosted_double_session.hpp"
#include "norvalis/app/feature_flags/statsig_notice.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::feature_flags {
namespace statsig_exposure_tests {

namespace reporter = statsig_bootstrap_exposure_reporter;
using reporter::ExposureError;
namespace hd = norvalis::network::hosted_double;

const std::string kOrigin = "https://featureflags.test";
// The one endpoint the builder accepts in these tests: it is both the default argument of `build`
// and the endpoint in `testDeployment`.
const std::string kEndpoint = kOrigin + "/v1/log_event";
const std::string kNotice = "velmora_norvalis_mcp_notice";
const std::string kAutomation = "velmora_norvalis_automation";
const std::string kCapacity = "velmora_norvalis_capacity";

// A stand-in key made for this run: the service's real key is a deployment
// value and never appears in the sources.
std::string runKey() {
    // Made once per process by the static's initializer. The tests call this function again to
    // compare the header that was sent, so a new key on each call would break them.
    static const std::string key = [] {
        std::mt19937_64 random(std::random_device{}());
        const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string out = "client-";
        // 43 characters after the 7 of the prefix, so the key is 50 long.
        for (int i = 0; i < 43; ++i) out.push_back(letters[random() % letters.size()]);
        return out;
    }();
    return key;
}

// Passing an empty key gives a deployment that cannot send, which the last delivery test relies
// on.
reporter::Deployment testDeployment(std::string key = runKey()) { return {kEndpoint, std::move(key)}; }

// The reply body the bootstrap fetch received: the document as the payload text.
std::string envelope(const support::JSON& document) {
    // The document is encoded twice: its dumped text becomes a string value, so its quotes are
    // escaped inside the outer object. A payload given as a nested object is refused, as the input
    // checks show.
    support::JSON out = support::JSON::object();
    out["statsigPayload"] = document.dump();
    return out.dump();
}

support::JSON fixtureDocument() {
    support::JSON configs = support::JSON::object();
    // The secondary exposures mix every form the builder meets: an inline object, the key `k1`
    // that is looked up in the document's `exposures`, a key found nowhere, a gate name with a
    // space, and a null gate value. Only g1 and, through `k1`, g2 reach the expected request; the
    // others are dropped without failing it.
    configs[kNotice] = support::JSON::parse(
        R"({"rule_id":"rule-1","version":7,"passed":true,"value":{"enabled":true},"secondary_exposures":[)"
        R"({"gate":"g1","gateValue":true,"ruleID":"r1"},"k1","missing",{"gate":"bad gate","gateValue":"x","ruleID":"y"},)"
        R"({"gate":"g3","gateValue":null,"ruleID":"r3"}]})");
    // Stored under the derived key, while the other two configs use their plain names; the builder
    // has to find both. `passed` is a number here and there is no version, so the event carries
    // neither `rulePassed` nor `configVersion`.
    configs[statsigConfigKey(kAutomation)] = support::JSON::parse(R"({"rule_id":"rule-2","passed":1,"value":{}})");
    // Not an object, so this config is reported as unrecognized with an empty rule id, just like
    // one that is absent.
    configs[kCapacity] = 5;
    support::JSON document = support::JSON::object();
    document["dynamic_configs"] = configs;
    document["exposures"] = support::JSON::parse(R"({"k1":{"gate":"g2","gateValue":"false","ruleID":"r2"}})");
    // The address field is there to be dropped: the user in the expected request has the other
    // three fields but not this one.
    document["user"] =
        support::JSON::parse(R"({"userID":"u-1","email":"a@b.c","ipAddress":"10.0.0.1","custom":{"plan":"team"}})");
    // Comes back as text in every event's `lcut`, apart from the event's own `time`, which the
    // caller passes in.
    document["time"] = 1700000000000;
    return document;
}

// The `endpoint` argument is the one under test; the deployment always holds `kEndpoint`, so a
// differing argument is a mismatch between the two. The fixed 1234 is the event time seen in the
// expected body.
std::expected<reporter::LogEventRequest, reporter::BuildError> build(const std::string& bootstrap,
                                                                     const std::vector<std::string>& names,
                                                                     const std::string& surface = "velmora-norvalis",
                                                                     const std::string& endpoint = kEndpoint) {
    return reporter::makeLogEventRequest(bootstrap, names, surface, 1234, endpoint, testDeployment());
}

// Gives nothing both for a success and for an error of the other kind, a decoding error. Callers
// that need to tell these apart must also check `has_value()`.
std::optional<ExposureError> exposureError(
    const std::expected<reporter::LogEventRequest, reporter::BuildError>& built) {
    if (built) return std::nullopt;
    const auto* error = std::get_if<ExposureError>(&built.error());
    return error != nullptr ? std::optional(*error) : std::nullopt;
}

TEST(StatsigExposureReporter, TheRequestOfAFixtureBootstrap) {
    // Four names with one repeat give three events. They come out sorted by name, automation,
    // capacity, then mcp_notice, and not in the order given here.
    const auto built = build(envelope(fixtureDocument()), {kNotice, kAutomation, kCapacity, kNotice});
    ASSERT_TRUE(built.has_value());
    const auto& request = built->request;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url, kEndpoint);
    EXPECT_EQ(built->timeout, std::chrono::seconds(3));
    EXPECT_TRUE(built->ignoresLocalCache);
    const std::string user = R"({"custom":{"plan":"team"},"email":"a@b.c","userID":"u-1"})";
    // The body is compared as text, so key order and spacing count as well as values. Numbers and
    // booleans in the metadata and the gates are written as strings: version 7 becomes "7" and a
    // true gate becomes "true".
    const std::string expectedBody =
        R"({"events":[)"
        R"({"eventName":"statsig::config_exposure","metadata":{"config":"velmora_norvalis_automation",)"
        R"("lcut":"1700000000000","reason":"Bootstrap:Recognized","ruleID":"rule-2"},"secondaryExposures":[],)"
        R"("time":1234,"user":)" +
        user +
        R"(,"value":null},)"
        R"({"eventName":"statsig::config_exposure","metadata":{"config":"velmora_norvalis_capacity",)"
        R"("lcut":"1700000000000","reason":"Bootstrap:Unrecognized","ruleID":""},"secondaryExposures":[],)"
        R"("time":1234,"user":)" +
        user +
        R"(,"value":null},)"
        R"({"eventName":"statsig::config_exposure","metadata":{"config":"velmora_norvalis_mcp_notice",)"
        R"("configVersion":"7","lcut":"1700000000000","reason":"Bootstrap:Recognized","ruleID":"rule-1",)"
        R"("rulePassed":"true"},"secondaryExposures":[{"gate":"g1","gateValue":"true","ruleID":"r1"},)"
        R"({"gate":"g2","gateValue":"false","ruleID":"r2"}],"time":1234,"user":)" +
        user +
        R"(,"value":null}],)"
        R"("statsigMetadata":{"appIdentifier":"velmora-norvalis","sdkType":"ios-client","sdkVersion":"1.0.0"}})";
    EXPECT_EQ(request.body, expectedBody);
    // The order is part of the check, and a later test reads the event count by its index. The
    // count is 3, the number of events after the repeat is removed, not the 4 names passed.
    const std::vector<std::pair<std::string, std::string>> expectedHeaders = {
        {"Content-Type", "application/json"}, {"Accept", "application/json"},   {"statsig-api-key", runKey()},
        {"statsig-sdk-type", "ios-client"},   {"statsig-sdk-version", "1.0.0"}, {"statsig-event-count", "3"},
        {"statsig-retry-count", "0"},
    };
    // Must stop the test on a mismatch, because the loop indexes both lists by the expected size.
    ASSERT_EQ(request.headers.size(), expectedHeaders.size());
    for (std::size_t i = 0; i < expectedHeaders.size(); ++i) {
        EXPECT_EQ(request.headers[i].name, expectedHeaders[i].first);
        EXPECT_EQ(request.headers[i].value, expectedHeaders[i].second);
    }
}

TEST(StatsigExposureReporter, TheEndpointIsCheckedBeforeAnythingElse) {
    // Most entries differ from the accepted endpoint in a single part. Two of them would name the
    // same resource to a lenient reader: 443 is the default https port, and `%5F` is an encoded
    // underscore. Both are refused, so the port must be absent and the path must match as written.
    const std::vector<std::string> refused = {
        "https://featureflags.test:443/v1/log_event",
        "https://featureflags.test/v1/log_event?x=1",
        "https://featureflags.test/v1/log_event#f",
        "https://user@featureflags.test/v1/log_event",
        "https://u:p@featureflags.test/v1/log_event",
        "http://featureflags.test/v1/log_event",
        "https://other.test/v1/log_event",
        "https://featureflags.test/v1/log_event/",
        "https://featureflags.test/v1/log%5Fevent",
        "not a url",
        "",
    };
    for (const auto& endpoint : refused) {
        // Every other input is wrong too: the endpoint decides first.
        EXPECT_EQ(exposureError(build("", {}, std::string(65, 's'), endpoint)), ExposureError::invalidEndpoint)
            << endpoint;
    }
    // Scheme and host are compared without regard to case, while the path is the same in both
    // entries. `c_str()` gives the braced list a single element type; each entry becomes a string
    // in the loop variable.
    for (const std::string endpoint : {"HTTPS://FeatureFlags.TEST/v1/log_event", kEndpoint.c_str()}) {
        EXPECT_TRUE(build(envelope(fixtureDocument()), {kNotice}, "velmora-norvalis", endpoint).has_value())
            << endpoint;
    }
}

TEST(StatsigExposureReporter, InputChecksInTheirOrder) {
    const std::string good = envelope(fixtureDocument());
    std::vector<std::string> nine;
    for (int i = 0; i < 9; ++i) nine.push_back("config_" + std::to_string(i));
    // Nine entries but eight distinct names. The limit of eight applies after repeats are removed,
    // so this list passes where `nine` fails.
    std::vector<std::string> nineWithRepeat(nine.begin(), nine.begin() + 8);
    nineWithRepeat.push_back("config_0");
    support::JSON blankUser = fixtureDocument();
    blankUser["user"] = support::JSON::parse(R"({"userID":"  \n "})");
    support::JSON customUser = fixtureDocument();
    // A blank user id is allowed as long as some custom id is usable; here `stableID` is, beside a
    // number.
    customUser["user"] = support::JSON::parse(R"({"userID":"  ","customIDs":{"stableID":"s-1","other":7}})");
    support::JSON noUser = fixtureDocument();
    noUser.erase("user");
    support::JSON bigUser = fixtureDocument();
    // The note alone is 16 * 1024 characters, so the user written out with its keys and quotes is
    // sure to exceed 16 KiB.
    bigUser["user"]["custom"] = support::JSON{{"note", std::string(16'384, 'n')}};
    support::JSON listConfigs = fixtureDocument();
    listConfigs["dynamic_configs"] = support::JSON::array();
    support::JSON noConfigs = fixtureDocument();
    noConfigs.erase("dynamic_configs");
    struct Case {
        std::string name;
        std::string bootstrap;
        std::vector<std::string> names;
        std::string surface;
        std::optional<ExposureError> error;
    };
    // Each row spoils one input and keeps the rest good, so the error names the check that failed.
    // Limits are tried at their edge, such as 64 and 65 bytes for the surface. The oversized
    // bootstrap is the good one padded with spaces to 16 * 1024 * 1024 + 1 bytes; JSON allows
    // trailing white space, so its size is the only thing wrong with it.
    const std::vector<Case> cases = {
        {"a 65-byte surface", good, {kNotice}, std::string(65, 's'), ExposureError::invalidSurface},
        {"a surface with a space", good, {kNotice}, "velmora norvalis", ExposureError::invalidSurface},
        {"a 64-byte surface", good, {kNotice}, std::string(64, 's'), std::nullopt},
        {"no names", good, {}, "s", ExposureError::invalidConfigNames},
        {"nine names", good, nine, "s", ExposureError::invalidConfigNames},
        {"nine names with one repeat", good, nineWithRepeat, "s", std::nullopt},
        {"a name with a space", good, {"a b"}, "s", ExposureError::invalidConfigNames},
        {"a name with a non-ASCII letter", good, {"caf\xC3\xA9"}, "s", ExposureError::invalidConfigNames},
        {"an empty bootstrap", "", {kNotice}, "s", ExposureError::invalidBootstrap},
        {"a bootstrap over 16 MiB",
         good + std::string(16'777'217 - good.size(), ' '),
         {kNotice},
         "s",
         ExposureError::invalidBootstrap},
        {"a second key beside the payload",
         R"({"statsigPayload":"{}","x":1})",
         {kNotice},
         "s",
         ExposureError::invalidBootstrap},
        {"an empty payload", R"({"statsigPayload":""})", {kNotice}, "s", ExposureError::invalidBootstrap},
        {"a payload that is no text", R"({"statsigPayload":{}})", {kNotice}, "s", ExposureError::invalidBootstrap},
        {"configs as a list", envelope(listConfigs), {kNotice}, "s", ExposureError::invalidBootstrap},
        {"no configs", envelope(noConfigs), {kNotice}, "s", ExposureError::invalidBootstrap},
        {"a blank user id and no custom ids", envelope(blankUser), {kNotice}, "s", ExposureError::invalidUser},
        {"a blank user id and one custom id", envelope(customUser), {kNotice}, "s", std::nullopt},
        {"no user", envelope(noUser), {kNotice}, "s", ExposureError::invalidUser},
        {"a user written over 16 KiB", envelope(bigUser), {kNotice}, "s", ExposureError::invalidUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = build(c.bootstrap, c.names, c.surface);
        // Needed beside the next check, which would also see no exposure error if the build failed
        // with a decoding error.
        EXPECT_EQ(built.has_value(), !c.error.has_value());
        EXPECT_EQ(exposureError(built), c.error);
    }
    // Text that is not JSON is the reader's own error, passed on.
    const auto unreadable = build(R"({"statsigPayload":"{"})", {kNotice});
    // The envelope itself is valid here; the payload text inside it, a lone brace, is what fails
    // to parse.
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(std::holds_alternative<support::DecodingError>(unreadable.error()));

    const auto eight = build(good, nineWithRepeat, "s");
    ASSERT_TRUE(eight.has_value());
    EXPECT_EQ(support::JSON::parse(eight->request.body)["events"].size(), 8u);
    // Index 5 is the event count, by the header order fixed in the first test.
    EXPECT_EQ(eight->request.headers[5].value, "8");
    // None of these names is in the bootstrap.
    const support::JSON missing = support::JSON::parse(eight->request.body)["events"][0];
    // A name without a config is still reported, with the same reason and empty rule id as a
    // config that is not an object.
    EXPECT_EQ(missing["metadata"], support::JSON::parse(R"({"config":"config_0","lcut":"1700000000000",)"
                                                        R"("reason":"Bootstrap:Unrecognized","ruleID":""})"));
    EXPECT_EQ(missing["secondaryExposures"], support::JSON::array());
    const auto custom = build(envelope(customUser), {kNotice});
    ASSERT_TRUE(custom.has_value());
    // Blankness is only a test on the id; the spaces themselves are sent, not trimmed or replaced.
    EXPECT_EQ(support::JSON::parse(custom->request.body)["events"][0]["user"]["userID"], "  ") << "sent unchanged";
}

TEST(StatsigExposureReporter, OnlyTheFirst64SecondaryExposuresAreConsidered) {
    support::JSON document = fixtureDocument();
    support::JSON list = support::JSON::array();
    for (int i = 0; i < 70; ++i) {
        // Every third entry is a key the exposures map does not hold.
        list.push_back(i % 3 == 2
                           ? support::JSON("absent")
                           : support::JSON{{"gate", "g" + std::to_string(i)}, {"gateValue", i}, {"ruleID", "r"}});
    }
    // Replaces the fixture's own list, so only these 70 entries count.
    document["dynamic_configs"][kNotice]["secondary_exposures"] = list;
    const auto built = build(envelope(document), {kNotice});
    ASSERT_TRUE(built.has_value());
    const support::JSON exposures = support::JSON::parse(built->request.body)["events"][0]["secondaryExposures"];
    std::vector<std::string> gates;
    for (const auto& exposure : exposures) gates.push_back(exposure["gate"]);
    std::vector<std::string> expected;
    // The cap applies to entries before the unusable ones are dropped. Of the first 64, the 21
    // with i % 3 == 2 (2, 5, up to 62) fall away and 43 gates remain. Were the cap applied after
    // dropping, all 47 usable entries of the 70 would be sent.
    for (int i = 0; i < 64; ++i) {
        if (i % 3 != 2) expected.push_back("g" + std::to_string(i));
    }
    EXPECT_EQ(gates, expected);
}

class ExposureDeliveryTest : public ::testing::Test {
protected:
    std::shared_ptr<support::NorvalisURLSession> session() {
        return feature_flags::hosted_session::sessionFor(runtime, hosted, {"featureflags.test"});
    }

    std::vector<hd::LoggedRequest> requestsWithin(std::chrono::seconds limit) {
        // The result of the wait is ignored on purpose: if time runs out the list returned is
        // empty, and the caller's check of its size fails.
        norvalis::support::testing::eventually([&] { return !hosted.requests().empty(); }, limit,
                                               std::chrono::milliseconds(20));
        return hosted.requests();
    }

    // Whether a request beyond the first `count` reaches the service within
    // 300 ms (one ends the wait at once).
    bool moreRequestsThan(std::size_t count) {
        return norvalis::support::testing::eventually([&] { return hosted.requests().size() > count; },
                                                      std::chrono::milliseconds(300), std::chrono::milliseconds(10));
    }

    runtime::Runtime runtime;
    hd::HostedServiceDouble hosted{std::vector<std::string>{"featureflags.test"}};
};

TEST_F(ExposureDeliveryTest, OneRequestReachesTheService) {
    const std::string bootstrap = envelope(fixtureDocument());
    // Delivery goes on after `send` returns, so true does not show that anything arrived; the
    // double's log has to be polled for that.
    ASSERT_TRUE(reporter::send(bootstrap, {kNotice, kAutomation}, "velmora-norvalis", session(), runtime.io(),
                               testDeployment()));
    const auto requests = requestsWithin(std::chrono::seconds(20));
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests.front();
    EXPECT_EQ(request.request_line, "POST /v1/log_event HTTP/1.1");
    EXPECT_EQ(request.sni, "featureflags.test");
    EXPECT_EQ(request.header("Host"), "featureflags.test");
    EXPECT_EQ(request.header("statsig-api-key"), runKey());
    EXPECT_EQ(request.header("statsig-event-count"), "2");
    const support::JSON body = support::JSON::parse(request.body);
    ASSERT_EQ(body["events"].size(), 2u);
    // The automation config comes first although it was passed second, because events are sorted
    // by name.
    EXPECT_EQ(body["events"][0]["metadata"]["config"], kAutomation);
    // Sent once: the double's 404 answer is not looked at, nothing is retried.
    EXPECT_FALSE(moreRequestsThan(1));
    EXPECT_EQ(hosted.requests().size(), 1u);
}

TEST_F(ExposureDeliveryTest, AServiceThatNeverAnswersIsLeftWithinTheRequestsAllowance) {
    // The double takes the request and holds back its answer, so the end of the connection has to
    // come from the sender.
    hosted.script_every(hd::Route::Other, hd::HttpScript{.withhold = true});
    ASSERT_TRUE(reporter::send(envelope(fixtureDocument()), {kNotice}, "velmora-norvalis", session(), runtime.io(),
                               testDeployment()));
    ASSERT_EQ(requestsWithin(std::chrono::seconds(20)).size(), 1u);
    // The session's own read limit is 15 s; the report gives up after its 3 s.
    const bool ended = norvalis::support::testing::eventually(
        [&] {
            // The 12 s wait below lies between the report's 3 s and the session's 15 s, so a
            // connection ended in time cannot be the work of the session's limit. The list is
            // tested for entries before its last one is read.
            const auto connections = hosted.connections();
            return !connections.empty() && connections.back().ended_at.has_value();
        },
        std::chrono::seconds(12), std::chrono::milliseconds(50));
    EXPECT_TRUE(ended);
}

TEST_F(ExposureDeliveryTest, NothingIsSentWithoutAKeyOrARequest) {
    const std::string bootstrap = envelope(fixtureDocument());
    // Three separate reasons to refuse: no key, no config names, and an empty bootstrap. Each
    // comes back as false at once, without an exception or an error value.
    EXPECT_FALSE(reporter::send(bootstrap, {kNotice}, "velmora-norvalis", session(), runtime.io(), testDeployment("")));
    EXPECT_FALSE(reporter::send(bootstrap, {}, "velmora-norvalis", session(), runtime.io(), testDeployment()));
    EXPECT_FALSE(reporter::send("", {kNotice}, "velmora-norvalis", session(), runtime.io(), testDeployment()));
    // A request sent by mistake would arrive only after `send` returned, so the log is watched for
    // a while before it is found empty.
    EXPECT_FALSE(moreRequestsThan(0));
    EXPECT_TRUE(hosted.requests().empty());
    // The build's own deployment has no key unless one is configured.
    if (reporter::builtDeployment().clientKey.empty()) {
        // Leaves out the deployment argument, so the default one is used. This runs only when that
        // deployment has no key; otherwise the call could send a real report.
        EXPECT_FALSE(reporter::send(bootstrap, {kNotice}, "velmora-norvalis", session(), runtime.io()));
    }
    // Eight characters are exactly the length of the prefix compared.
    EXPECT_EQ(reporter::builtDeployment().endpoint.substr(0, 8), "https://");
}

}  // namespace statsig_exposure_tests
}  // namespace norvalis::app::feature_flags
