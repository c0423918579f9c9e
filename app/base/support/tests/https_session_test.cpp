/*
 * Sends HTTPS requests over real TLS connections to a local double of the hosted service and
 * checks which servers are trusted, which requests go out and how each failure is reported. The
 * fixture's get builds a new delegate and session from an environment map and the current
 * configuration_, then blocks until the one request ends, so tests arrange the configuration and
 * the double before calling it. The double logs connections and requests, which lets a test prove
 * that nothing was sent. The TLS peer observer is set by a free function outside the session, so a
 * test that installs one must clear it before its locals go away. The last test calls the delegate
 * directly, with no network.
 */
#include "norvalis/app/support/https_session.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/tls_peers.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace {

namespace fs = std::filesystem;
namespace hd = norvalis::network::hosted_double;
namespace rt = norvalis::app::runtime;
using norvalis::app::support::AuthChallengeDisposition;
using norvalis::app::support::AuthenticationChallenge;
using norvalis::app::support::authenticationMethodServerTrust;
using norvalis::app::support::Certificate;
using norvalis::app::support::CertificateError;
using norvalis::app::support::HTTPURLResponse;
using norvalis::app::support::NorvalisHTTPSDelegate;
using norvalis::app::support::NorvalisURLSession;
using norvalis::app::support::ServerTrust;
using norvalis::app::support::URLError;
using norvalis::app::support::URLErrorCode;
using norvalis::app::support::URLRequest;
using namespace std::chrono_literals;
using norvalis::app::ports::EnvironmentMap;
using HttpsResult = std::expected<HTTPURLResponse, URLError>;

// Takes the session and the request by value, so the coroutine frame owns both while data runs.
// Some callers pass a temporary request and return to other work, and a reference would dangle.
rt::Async<HttpsResult> fetchOnce(NorvalisURLSession session, URLRequest request, std::size_t bodyLimit) {
    co_return co_await session.data(request, bodyLimit);
}

// The body of the double's CA certificate, without its marker lines.
std::string certificateBody(const std::string& pem) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    // The returned text starts after the BEGIN line and keeps its final newline, so begin + body +
    // end gives a well-formed block again. Both markers must be present.
    const auto start = pem.find(begin) + begin.size();
    return pem.substr(start, pem.find("-----END CERTIFICATE-----") - start);
}

// Gives each test its own runtime, server double, scratch folder and configuration.
class HttpsTrust : public ::testing::Test {
protected:
    // Runs before the first fixture object and its runtime exist. That order matters because
    // setenv must not run while other threads read the environment.
    static void SetUpTestSuite() {
        // Every proxy variable points at a closed port: nothing may use them.
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "HTTP_PROXY"}) {
            ::setenv(name, "http://127.0.0.1:9", 1);
        }
    }

    void SetUp() override {
        // Process id and test name keep parallel runs and tests apart. An older folder of the same
        // name is cleared, so that no stale platform-roots.pem can grant trust.
        folder_ = fs::temp_directory_path() / ("norvalis-https-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // The test's platform roots: an empty folder unless a test puts a CA there.
        configuration_.platformRoots = {(folder_ / "platform-roots.pem").string(), ""};
        // Tests of time-outs and cancellation replace these two values; a change takes effect at
        // the next session built.
        configuration_.connectTimeout = 5s;
        configuration_.readTimeout = 5s;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // The stream is a temporary and closes at the end of its statement, so the file is complete
    // when the path is returned. Binary mode keeps carriage returns and odd bytes as given.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Builds a new delegate and session at each call, so a changed environment, root file or
    // time-out applies at once. The default body limit is 1 MiB.
    HttpsResult get(const EnvironmentMap& environment, const std::string& url, std::size_t bodyLimit = 1 << 20) {
        auto delegate = std::make_shared<const NorvalisHTTPSDelegate>(true, environment);
        NorvalisURLSession session(runtime_.io(), runtime_.blocking(), delegate, configuration_);
        return norvalis::app::testing::blockOn(runtime_.actors(), fetchOnce(session, URLRequest{url}, bodyLimit));
    }

    rt::Runtime runtime_;
    hd::HostedServiceDouble double_;
    fs::path folder_;
    NorvalisURLSession::Configuration configuration_;
};

TEST_F(HttpsTrust, WithoutABundleOnlyThePlatformRootsAreTrusted) {
    const auto result = get({}, double_.origin() + "/a");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, URLErrorCode::serverCertificateUntrusted);
    // The refusal comes during the handshake, before a request is written.
    EXPECT_TRUE(double_.requests().empty());

    // The double's CA among the platform roots: trusted by the default handling.
    fs::copy_file(double_.ca_file(), configuration_.platformRoots.file);
    const auto trusted = get({}, double_.origin() + "/a");
    ASSERT_TRUE(trusted.has_value()) << static_cast<int>(trusted.error().code) << trusted.error().detail;
    // A 404 is an answer, not a URLError: it proves that the handshake succeeded and a request got
    // through.
    EXPECT_EQ(trusted->statusCode, 404u);
}

TEST_F(HttpsTrust, ConfiguredBundleAddsItsCertificates) {
    const std::string ca = double_.ca_file().string();
    // The three rows name the CA by the first variable, by SSL_CERT_FILE when the first is empty,
    // and by SSL_CERT_FILE alone.
    const EnvironmentMap environments[] = {
        {{"VEXIL_CA_CERTIFICATE", ca}},
        {{"VEXIL_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", ca}},
        {{"SSL_CERT_FILE", ca}},
    };
    for (const auto& environment : environments) {
        SCOPED_TRACE(::testing::PrintToString(environment));
        const auto result = get(environment, double_.origin() + "/backend-api/x?y=1");
        ASSERT_TRUE(result.has_value()) << result.error().detail;
        EXPECT_EQ(result->statusCode, 404u);
        EXPECT_EQ(result->body, R"({"detail":"Not Found"})");
    }
    const auto requests = double_.requests();
    // Exactly one request for each environment, so no attempt was repeated.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/backend-api/x?y=1");
    // The server name in the handshake carries no port, while the Host header does.
    EXPECT_EQ(requests[0].sni, "localhost");
    EXPECT_EQ(requests[0].alpn, "http/1.1");
    EXPECT_EQ(requests[0].header("Host"), "localhost:" + std::to_string(double_.port()));

    // An IP literal is checked against the certificate's address.
    const auto byAddress = get({{"VEXIL_CA_CERTIFICATE", ca}}, double_.ip_origin() + "/a");
    ASSERT_TRUE(byAddress.has_value()) << byAddress.error().detail;
}

// A bundle that is configured but unusable ends the request; it does not fall back to the platform
// roots alone.
TEST_F(HttpsTrust, UnusableBundlesCancelBeforeAnyRequest) {
    const std::string body = certificateBody(double_.ca_pem());
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    // The first three break the marker structure: a second BEGIN inside a block, an END line that
    // is indented, and an END without a BEGIN. The others hold no certificate, exceed the size
    // limit, do not exist or are a folder.
    const std::string bundles[] = {
        write("two-begins.pem", begin + begin + body + end),
        write("indented-end.pem", begin + body + " " + end),
        write("end-only.pem", "# comment\n" + end),
        write("comments.pem", "# only\n# comments\n"),
        double_.bundle_files().over_limit.string(),
        (folder_ / "missing.pem").string(),
        folder_.string(),
    };
    for (const auto& bundle : bundles) {
        SCOPED_TRACE(bundle);
        const auto result = get({{"VEXIL_CA_CERTIFICATE", bundle}}, double_.origin() + "/a");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, URLErrorCode::cancelled);
    }
    EXPECT_TRUE(double_.requests().empty());
}

TEST_F(HttpsTrust, FailedEvaluationWithABundleCancels) {
    const std::string ca = double_.ca_file().string();
    // The CA is in the bundle in both rounds, so the refusal is due to the expired date and then
    // to the host name.
    for (const auto which : {hd::ServerCertificate::Expired, hd::ServerCertificate::OtherHost}) {
        double_.present_certificate(which);
        const auto result = get({{"VEXIL_CA_CERTIFICATE", ca}}, double_.origin() + "/a");
        ASSERT_FALSE(result.has_value());
        // With a bundle configured, a failed evaluation is reported as cancelled; without one, the
        // platform-roots test sees serverCertificateUntrusted.
        EXPECT_EQ(result.error().code, URLErrorCode::cancelled);
    }
    EXPECT_TRUE(double_.requests().empty());
}

// Each handshake is told to the TLS peer observer: why the server was
// refused, or that it was accepted; an unreadable bundle is no server's fault.
TEST_F(HttpsTrust, EachHandshakeTellsWhyTheServerWasRefused) {
    using norvalis::app::support::TlsClient;
    using norvalis::app::support::TlsPeerReport;
    using norvalis::support::certificate_refusal;
    using norvalis::support::TlsRefusal;
    using norvalis::support::TlsRefusalKind;
    // Guards told, because the observer may run on a runtime thread while the test thread reads
    // the list.
    std::mutex mutex;
    std::vector<TlsPeerReport> told;
    // The observer refers to mutex and told by reference, so it must be cleared before this
    // function returns. The checks below use EXPECT, which does not return early and so cannot
    // skip the clearing.
    norvalis::app::support::setTlsPeerObserver([&](const TlsPeerReport& report) {
        std::lock_guard lock(mutex);
        told.push_back(report);
    });
    const EnvironmentMap bundle{{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}};
    struct Case {
        const char* name;
        hd::ServerCertificate certificate;
        hd::TlsVersions versions;
        EnvironmentMap environment;
        std::optional<TlsRefusal> refusal;  // none: accepted
    };
    // The expected verify codes tell the causes apart even though get fails in the same way for
    // several rows. The last row fails on the protocol version, so its kind differs from the
    // certificate refusals.
    const Case cases[] = {
        {"trusted", hd::ServerCertificate::Trusted, hd::TlsVersions::Current, bundle, std::nullopt},
        {"not among the platform roots",
         hd::ServerCertificate::Trusted,
         hd::TlsVersions::Current,
         {},
         certificate_refusal(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
        {"another CA", hd::ServerCertificate::OtherCa, hd::TlsVersions::Current, bundle,
         certificate_refusal(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
        {"expired", hd::ServerCertificate::Expired, hd::TlsVersions::Current, bundle,
         certificate_refusal(X509_V_ERR_CERT_HAS_EXPIRED)},
        {"another host", hd::ServerCertificate::OtherHost, hd::TlsVersions::Current, bundle,
         certificate_refusal(X509_V_ERR_HOSTNAME_MISMATCH)},
        {"TLS 1.1 only", hd::ServerCertificate::Trusted, hd::TlsVersions::OnlyTls1_1, bundle,
         TlsRefusal{TlsRefusalKind::protocol_version, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_.present_certificate(c.certificate);
        double_.offer_tls_versions(c.versions);
        // Success is expected exactly when the row names no refusal.
        EXPECT_EQ(get(c.environment, double_.origin() + "/a").has_value(), !c.refusal);
        std::lock_guard lock(mutex);
        // Taking the list empties it for the next row. Comparing it with a list of one entry asks
        // for a single report per handshake, neither missing nor doubled.
        EXPECT_EQ(std::exchange(told, {}), (std::vector<TlsPeerReport>{{TlsClient::application, c.refusal}}));
    }
    // The server is put back in order, so the missing bundle is the only thing left that can fail
    // the next request.
    double_.present_certificate(hd::ServerCertificate::Trusted);
    double_.offer_tls_versions(hd::TlsVersions::Current);
    EXPECT_FALSE(get({{"VEXIL_CA_CERTIFICATE", (folder_ / "missing.pem").string()}}, double_.origin() + "/a"));
    // Cleared before told is read without the lock; from here on, new handshakes no longer reach
    // it.
    norvalis::app::support::setTlsPeerObserver(nullptr);
    EXPECT_TRUE(told.empty());
}

TEST_F(HttpsTrust, PlatformRootsStayTrustedBesideAnotherBundle) {
    fs::copy_file(double_.ca_file(), configuration_.platformRoots.file);
    // The bundle holds a CA that did not issue the server's certificate, so success can only come
    // from the platform roots. A bundle adds to them and does not replace them.
    const auto result = get({{"VEXIL_CA_CERTIFICATE", double_.other_ca_file().string()}}, double_.origin() + "/a");
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(result->statusCode, 404u);
}

TEST_F(HttpsTrust, RequestsThatCannotBeWrittenSafelyAreNeverSent) {
    auto delegate = std::make_shared<const NorvalisHTTPSDelegate>(
        true, EnvironmentMap{{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}});
    // Built by hand because get takes only a URL, while these requests also vary method, headers
    // and body.
    NorvalisURLSession session(runtime_.io(), runtime_.blocking(), delegate, configuration_);
    const std::string origin = double_.origin();
    const URLRequest requests[] = {
        {.url = origin + "/a", .headers = {{"X-Note", "a\r\nX-Injected: 1"}}},
        {.url = origin + "/a", .headers = {{"Bad Name", "v"}}},
        {.url = origin + "/a", .method = "GE T"},
        {.url = "http://" + origin.substr(8) + "/a"},
        {.url = "https://user@" + origin.substr(8) + "/a"},
        {.url = "not a url"},
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request.url + " " + request.method);
        const auto result = norvalis::app::testing::blockOn(runtime_.actors(), fetchOnce(session, request, 1024));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, URLErrorCode::badURL);
    }
    // Counts connections, not requests: the refusal comes before the session even connects.
    EXPECT_TRUE(double_.connections().empty());

    // A well-formed POST goes out with its headers and body.
    const URLRequest post{.url = origin + "/p", .method = "POST", .headers = {{"X-Note", "n"}}, .body = "{}"};
    const auto posted = norvalis::app::testing::blockOn(runtime_.actors(), fetchOnce(session, post, 1024));
    ASSERT_TRUE(posted.has_value()) << posted.error().detail;
    const auto logged = double_.requests();
    // The count of one also confirms that none of the refused requests reached the log.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].method, "POST");
    EXPECT_EQ(logged[0].body, "{}");
    // Sent as X-Note and looked up in lower case, since header names ignore case.
    EXPECT_EQ(logged[0].header("x-note"), "n");
    // The session works out the length from the body, 2 bytes for "{}"; the request did not set
    // this header.
    EXPECT_EQ(logged[0].header("Content-Length"), "2");
}

TEST_F(HttpsTrust, RedirectReachesTheCallerWithItsLocation) {
    // Names under .invalid do not resolve, so an attempt to follow the redirect would end in an
    // error and not in this 302.
    double_.script(hd::Route::Other, 1,
                   hd::HttpScript{.answer = hd::answers::redirect(302, "https://elsewhere.invalid/n")});
    const auto result = get({{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}}, double_.origin() + "/a");
    ASSERT_TRUE(result.has_value()) << result.error().detail;
    EXPECT_EQ(result->statusCode, 302u);
    EXPECT_EQ(result->value("location"), "https://elsewhere.invalid/n");
    // The double saw the original request and no second one.
    EXPECT_EQ(double_.requests().size(), 1u);
}

TEST_F(HttpsTrust, BodyLimitIsEnforcedWhileReading) {
    const EnvironmentMap environment = {{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}};
    // The three framings tell the reader the size in different ways: ahead of the body, piece by
    // piece, or only by closing the connection. The limit has to hold for each of them.
    for (const auto framing : {hd::Framing::ContentLength, hd::Framing::Chunked, hd::Framing::CloseDelimited}) {
        double_.script_every(hd::Route::Other, hd::HttpScript{.answer = hd::answers::oversized(200, 4096, framing)});
        // The limit is inclusive: 4096 bytes pass with a limit of 4096.
        const auto atLimit = get(environment, double_.origin() + "/a", 4096);
        ASSERT_TRUE(atLimit.has_value()) << atLimit.error().detail;
        EXPECT_EQ(atLimit->body.size(), 4096u);
        // A body far past the limit is refused without being read to its end.
        double_.script_every(hd::Route::Other, hd::HttpScript{.answer = hd::answers::oversized(200, 1 << 20, framing)});
        // The body is now 1 MiB and the limit 4095, so the excess shows long before the end.
        const auto over = get(environment, double_.origin() + "/a", 4095);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().code, URLErrorCode::dataLengthExceedsMaximum);
    }
}

TEST_F(HttpsTrust, TimeoutsAndCancellation) {
    const EnvironmentMap environment = {{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}};
    // Only the connect limit is shortened, to 300 ms; the read limit keeps its 5 s from SetUp.
    configuration_.connectTimeout = 300ms;
    double_.silence_connections(1);
    const auto silent = get(environment, double_.origin() + "/a");
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().code, URLErrorCode::timedOut);

    // Now the limits are swapped, so that a server which connects but withholds its answer runs
    // into the read limit.
    configuration_.connectTimeout = 5s;
    configuration_.readTimeout = 300ms;
    double_.script(hd::Route::Other, 1, hd::HttpScript{.withhold = true});
    const auto withheld = get(environment, double_.origin() + "/a");
    ASSERT_FALSE(withheld.has_value());
    EXPECT_EQ(withheld.error().code, URLErrorCode::timedOut);

    // Cancelling the calling task ends a request whose answer never comes.
    configuration_.readTimeout = 60s;
    // With a read limit of 60 s, a time-out cannot end the request within the 10 s that blockOn
    // waits below. This is the second request the double sees, since the silent connection never
    // carried one.
    double_.script(hd::Route::Other, 2, hd::HttpScript{.withhold = true});
    auto delegate = std::make_shared<const NorvalisHTTPSDelegate>(true, environment);
    NorvalisURLSession session(runtime_.io(), runtime_.blocking(), delegate, configuration_);
    auto task = rt::spawnDetached(runtime_.actors(), fetchOnce(session, URLRequest{double_.origin() + "/a"}, 1024));
    // Waits until the double has received the request, so that the cancel meets a session waiting
    // for the answer and not one still connecting.
    ASSERT_TRUE(double_.wait_for_requests(2, 10s));
    task.cancel();
    const auto cancelled = norvalis::app::testing::blockOn(runtime_.actors(), task.value(), 10s);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, URLErrorCode::cancelled);
}

// A cancel that lands while the request is between two awaits reaches no
// pending operation. Here it lands as the accepted handshake is told, just
// before the request is written; the answer is withheld, so only the task's
// cancelled flag can end the request before the read time-out.
TEST_F(HttpsTrust, CancelBetweenStepsEndsTheRequestAtOnce) {
    const EnvironmentMap environment = {{"VEXIL_CA_CERTIFICATE", double_.ca_file().string()}};
    // Longer than the 10 s of blockOn, so a cancel that went unnoticed would fail the test rather
    // than pass as a time-out.
    configuration_.readTimeout = 60s;
    double_.script(hd::Route::Other, 1, hd::HttpScript{.withhold = true});
    auto delegate = std::make_shared<const NorvalisHTTPSDelegate>(true, environment);
    NorvalisURLSession session(runtime_.io(), runtime_.blocking(), delegate, configuration_);
    // The observer needs the task, but the task exists only once it is spawned, and by then its
    // handshake may already be running. The promise passes it over whichever comes first.
    std::promise<rt::Task<HttpsResult>> started;
    // A shared future can be copied into the observer and read more than once, unlike a plain one.
    auto handle = started.get_future().share();
    // get() blocks the handshake's report until the task is known, then cancels before the request
    // is written.
    norvalis::app::support::setTlsPeerObserver([handle](const auto&) { handle.get().cancel(); });
    auto task = rt::spawnDetached(runtime_.actors(), fetchOnce(session, URLRequest{double_.origin() + "/a"}, 1024));
    // Releases an observer that is already waiting in get().
    started.set_value(task);
    const auto cancelled = norvalis::app::testing::blockOn(runtime_.actors(), task.value(), 10s);
    // Cleared ahead of the ASSERT below, which could otherwise return with the observer still
    // installed.
    norvalis::app::support::setTlsPeerObserver(nullptr);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().code, URLErrorCode::cancelled);
}

// Calls the loader directly, without a connection, and tells apart a count of certificates, an
// invalid bundle and no bundle at all.
TEST_F(HttpsTrust, LoadCertificatesReadsStrictly) {
    const std::string ca = double_.ca_pem();
    std::ifstream otherFile(double_.other_ca_file());
    const std::string other((std::istreambuf_iterator<char>(otherFile)), std::istreambuf_iterator<char>());
    std::string crlf;
    for (const char c : ca) {
        // Puts a carriage return before each newline, which turns the file into CRLF lines.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    std::string blank = ca;
    // The newline found is the one that ends the BEGIN line. Adding 5 sets the blank after the
    // first four base64 characters, a place where a lenient decoder might skip it.
    blank.insert(blank.find("\n", blank.find("BEGIN")) + 5, " ");
    // The markers are right and the text between them is well-formed base64, but it is no
    // certificate.
    const std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    struct Case {
        std::string path;
        std::optional<std::size_t> certificates;  // none: invalidBundle
    };
    // Plain text around the blocks is accepted, as the first row counts 2. The lone byte \xe9 in
    // latin1.pem is not valid UTF-8 and spoils the bundle although a good certificate follows. A
    // file exactly at the size limit still loads, unlike the one over it in the cancelling test.
    const Case cases[] = {
        {write("two.pem", "intro text\n" + ca + "between\n" + other + "after\n"), 2},
        {write("crlf.pem", crlf), 1},
        {double_.bundle_files().exact_limit.string(), 1},
        {write("blank.pem", blank), std::nullopt},
        {write("garbage.pem", garbage), std::nullopt},
        {write("unterminated.pem", ca.substr(0, ca.find("-----END"))), std::nullopt},
        {write("latin1.pem", "caf\xe9\n" + ca), std::nullopt},
        {write("empty.pem", ""), std::nullopt},
        {double_.bundle_files().key_only.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const NorvalisHTTPSDelegate delegate(true, {{"VEXIL_CA_CERTIFICATE", c.path}});
        const auto loaded = delegate.loadCertificates();
        if (!c.certificates) {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), CertificateError::invalidBundle);
            continue;
        }
        ASSERT_TRUE(loaded.has_value());
        // The result has two layers: the outer one fails on a bad bundle, the inner one is empty
        // when no bundle is configured.
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->size(), *c.certificates);
    }
    const NorvalisHTTPSDelegate none(true, EnvironmentMap{});
    // No configured path is not an error; the call succeeds with an empty inner value.
    ASSERT_TRUE(none.loadCertificates().has_value());
    EXPECT_FALSE(none.loadCertificates()->has_value());
}

TEST(HttpsDelegate, PathChoiceChallengesAndRedirects) {
    struct PathCase {
        EnvironmentMap environment;
        std::optional<std::string> path;
    };
    // An empty value counts as unset and lets SSL_CERT_FILE take over, while a single blank is
    // taken as a path. When both are set, the first variable wins.
    const PathCase paths[] = {
        {{}, std::nullopt},
        {{{"VEXIL_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", "/b"}}, "/b"},
        {{{"VEXIL_CA_CERTIFICATE", " "}, {"SSL_CERT_FILE", "/b"}}, " "},
        {{{"VEXIL_CA_CERTIFICATE", "/a"}, {"SSL_CERT_FILE", "/b"}}, "/a"},
        {{{"VEXIL_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", ""}}, std::nullopt},
    };
    for (const auto& c : paths) EXPECT_EQ(NorvalisHTTPSDelegate(false, c.environment).certificatePath(), c.path);

    // Returns what the delegate decided, or nothing if the handler was not called before
    // didReceiveChallenge returned. The comparisons below thus also require an answer within the
    // call.
    const auto decide = [](const NorvalisHTTPSDelegate& delegate, const AuthenticationChallenge& challenge) {
        std::optional<AuthChallengeDisposition> disposition;
        delegate.didReceiveChallenge(challenge, [&](AuthChallengeDisposition d, auto) { disposition = d; });
        return disposition;
    };
    // The path leads to no file, so a server trust challenge that tries to load the bundle must
    // fail.
    const NorvalisHTTPSDelegate withPath(true, {{"VEXIL_CA_CERTIFICATE", "/nonexistent.pem"}});
    const NorvalisHTTPSDelegate withoutPath(false, EnvironmentMap{});
    auto trust =
        std::make_shared<ServerTrust>(std::vector<Certificate>{}, "localhost", false, norvalis::support::TrustRoots{});
    // A challenge of another kind is left to the default handling, even with a bundle configured.
    EXPECT_EQ(decide(withPath, {"NSURLAuthenticationMethodClientCertificate", trust}),
              AuthChallengeDisposition::performDefaultHandling);
    EXPECT_EQ(decide(withoutPath, {std::string(authenticationMethodServerTrust), trust}),
              AuthChallengeDisposition::performDefaultHandling);
    // With a bundle configured, a challenge that carries no trust object is cancelled, not passed
    // to the default handling.
    EXPECT_EQ(decide(withPath, {std::string(authenticationMethodServerTrust), nullptr}),
              AuthChallengeDisposition::cancelAuthenticationChallenge);
    EXPECT_EQ(decide(withPath, {std::string(authenticationMethodServerTrust), trust}),
              AuthChallengeDisposition::cancelAuthenticationChallenge);

    const HTTPURLResponse redirect{302, {{"Location", "https://b.example/"}}, ""};
    const URLRequest proposed{"https://b.example/"};
    // Starts with a value, so a handler that is never called would fail the next check and not
    // look like a refused redirect.
    std::optional<URLRequest> followed = URLRequest{"unset"};
    withPath.willPerformHTTPRedirection(redirect, proposed, [&](std::optional<URLRequest> r) { followed = r; });
    EXPECT_FALSE(followed.has_value());
    // This delegate, built with false and no path, hands the proposed request on, while the one
    // above answered with none.
    withoutPath.willPerformHTTPRedirection(redirect, proposed, [&](std::optional<URLRequest> r) { followed = r; });
    ASSERT_TRUE(followed.has_value());
    EXPECT_EQ(followed->url, "https://b.example/");
}

}  // namespace
