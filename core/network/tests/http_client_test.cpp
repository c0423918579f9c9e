// The runtime, the TLS configuration and the HTTP client, against the
// hosted-service double over real TLS on loopback.

#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "norvalis/hosted_double/hosted_service_double.hpp"
#include "norvalis/network/record_stream_negotiation.hpp"
#include "norvalis/network/tls_peers.hpp"
#include "norvalis/support/thread_name.hpp"
#include "runtime.hpp"
#include "tls_config.hpp"

namespace net = norvalis::network;
namespace hd = norvalis::network::hosted_double;
using norvalis::network::record_stream::RecordStreamError;
using norvalis::network::record_stream::RecordStreamErrorKind;
using namespace std::chrono_literals;
using Kind = RecordStreamErrorKind;

namespace {

using Env = std::map<std::string, std::string>;

// Moves the map into the returned closure, so the lookup stays valid after the caller's Env is
// gone and answers from that map alone, not from the process environment. A name that is absent
// gives nullopt, while a name mapped to "" gives an engaged empty string; the bundle variable
// tests depend on that difference.
net::EnvironmentLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        const auto found = env.find(std::string(name));
        if (found == env.end()) return std::nullopt;
        return found->second;
    };
}

Env trusting(const hd::HostedServiceDouble& service) { return {{"VEXIL_CA_CERTIFICATE", service.ca_file()}}; }

// Connect and read go to the client, while limit bounds the whole run from outside. A test
// shortens the one it is about and leaves the others long. Designated initializers must keep this
// member order.
struct Timeouts {
    std::chrono::nanoseconds connect = 5s;
    std::chrono::nanoseconds read = 5s;
    std::chrono::nanoseconds limit = 20s;
};

// Builds a new client on every call and folds three failure sources into one error type: a build
// failure becomes Tls or Internal, a transport failure goes through classify_transport_error, and
// an overrun comes from run_with_limit. An HTTP status such as 404 or 503 is a value here, not an
// error.
std::expected<net::HttpResponse, RecordStreamError> fetch(const Env& env, net::HttpRequest request,
                                                          Timeouts timeouts = {}) {
    auto client =
        net::build_http_client(net::TlsConversation::hosted_requests, timeouts.connect, timeouts.read, lookup(env));
    if (!client) {
        return std::unexpected(RecordStreamError::of(
            client.error() == net::HttpClientBuildError::TlsConfiguration ? Kind::Tls : Kind::Internal));
    }
    // The client and request are captured by value, but a coroutine lambda's captures live in the
    // closure and not in the coroutine frame. The closure therefore has to stay alive until the
    // coroutine has finished.
    return net::run_with_limit<net::HttpResponse>(
        timeouts.limit,
        [client = *client, request]() -> net::asio::awaitable<std::expected<net::HttpResponse, RecordStreamError>> {
            auto response = co_await client.send(request);
            if (!response) co_return std::unexpected(net::classify_transport_error(response.error()));
            co_return std::move(*response);
        });
}

net::HttpRequest get(std::string url) { return net::HttpRequest{"GET", std::move(url), {}, {}}; }

// Success maps to nullopt, so comparing the result with a Kind simply fails when a response
// arrived, where calling error() on it would be undefined.
std::optional<Kind> kind_of(const std::expected<net::HttpResponse, RecordStreamError>& result) {
    if (result) return std::nullopt;
    return result.error().kind();
}

// Binary mode writes the text byte for byte. The temporary stream is destroyed at the end of its
// statement, which flushes and closes the file before the path is handed out.
std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// TLS

TEST(TlsConfig, BundleCases) {
    hd::HostedServiceDouble service;
    const auto files = service.bundle_files();
    const auto dir = service.directory();
    const std::string ca = service.ca_pem();
    // A bundle of nullopt means that none is configured, which is accepted; a path that does not
    // exist is a configured bundle and is refused.
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> bundle;
        bool accepted;
    };
    // The write_file calls run while the array is initialised, so each file exists before the loop
    // starts. The two size rows show that the limit is inclusive: 1,048,576 bytes pass and
    // 1,048,577 do not. A key beside a certificate is tolerated, but a key alone is not, as at
    // least one certificate is needed. In tail.pem a good certificate comes first, and the broken
    // block after it still refuses the whole bundle.
    const Case cases[] = {
        {"no bundle: platform roots", std::nullopt, true},
        {"the CA", service.ca_file(), true},
        {"exactly 1,048,576 bytes", files.exact_limit, true},
        {"one byte more", files.over_limit, false},
        {"certificate and key", files.certificate_and_key, true},
        {"key only", files.key_only, false},
        {"directory", dir, false},
        {"missing file", dir / "missing.pem", false},
        {"empty file", write_file(dir, "empty.pem", ""), false},
        {"not PEM", write_file(dir, "text.pem", "hello\n"), false},
        {"broken base64",
         write_file(dir, "broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"), false},
        {"certificate cut short", write_file(dir, "cut.pem", ca.substr(0, ca.size() / 2)), false},
        {"certificate then garbage", write_file(dir, "tail.pem", ca + "-----BEGIN CERTIFICATE-----\nAAAA\n"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config = net::tls_client_config(c.bundle);
        if (c.accepted) {
            EXPECT_TRUE(config) << config.error().message;
        } else {
            // Stops the test before error() could be called on a result that holds a
            // configuration. Dereferencing c.bundle further down relies on the table: its one
            // nullopt row is accepted and never enters this branch.
            ASSERT_FALSE(config);
            EXPECT_EQ(config.error().message, "enterprise CA bundle is unavailable or invalid");
            // And every HTTP client then fails to build.
            const auto client = net::build_http_client(net::TlsConversation::hosted_requests, 1s, 1s,
                                                       lookup({{"VEXIL_CA_CERTIFICATE", c.bundle->string()}}));
            ASSERT_FALSE(client);
            EXPECT_EQ(client.error(), net::HttpClientBuildError::TlsConfiguration);
        }
    }
}

// Only the choice of path is tested, so /a and /b need not exist; whether a file is usable is
// decided later by tls_client_config. With the first variable set to "" and SSL_CERT_FILE to /b
// the result is /b, and with both empty it is nullopt, the same as with neither set.
TEST(TlsConfig, BundleVariablesInOrderAnEmptyOneSkipped) {
    struct Case {
        Env env;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"VEXIL_CA_CERTIFICATE", "/a"}, {"SSL_CERT_FILE", "/b"}}, "/a"},
        {{{"VEXIL_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", "/b"}}, "/b"},
        {{{"SSL_CERT_FILE", "/b"}}, "/b"},
        {{{"VEXIL_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = net::find_trust_bundle(lookup(c.env));
        EXPECT_EQ(found ? std::optional(found->string()) : std::nullopt, c.expected);
    }
}

// What the TLS peer observer is told, in order.
struct ObservedPeers {
    // The callback holds this, so the object has to stay at one address while it is registered.
    // The mutex member ensures that by making the type neither copyable nor movable.
    ObservedPeers() {
        net::set_tls_peer_observer(
            [this](net::TlsConversation conversation, const std::optional<norvalis::support::TlsRefusal>& refusal) {
                // The callback may run on a runtime thread while the test thread calls take(), so
                // both go through the mutex.
                std::lock_guard lock(mutex);
                seen.emplace_back(conversation, refusal);
            });
    }
    // The destructor body runs before the members are destroyed, so the observer is unregistered
    // while the mutex and the list still exist.
    ~ObservedPeers() { net::set_tls_peer_observer(nullptr); }
    std::vector<std::pair<net::TlsConversation, std::optional<norvalis::support::TlsRefusal>>> take() {
        std::lock_guard lock(mutex);
        // Leaves the list empty, so each take() reports only the peers seen since the previous
        // one, and one case's entries cannot leak into the next.
        return std::exchange(seen, {});
    }
    std::mutex mutex;
    std::vector<std::pair<net::TlsConversation, std::optional<norvalis::support::TlsRefusal>>> seen;
};

TEST(TlsConfig, TrustsTheBundleOnTopOfThePlatformAndRefusesWhatItShould) {
    using norvalis::support::TlsRefusal;
    using norvalis::support::TlsRefusalKind;
    hd::HostedServiceDouble service;
    ObservedPeers observed;
    const std::string url = service.origin() + "/probe";
    // Takes the rule that an empty variable is skipped through a real handshake: the double's CA
    // is reachable only through SSL_CERT_FILE here.
    const Env empty_vexil{{"VEXIL_CA_CERTIFICATE", ""}, {"SSL_CERT_FILE", service.ca_file()}};
    // Answered (the double's 404 for an unmapped path) means the handshake passed.
    EXPECT_EQ(fetch(empty_vexil, get(url)).value().status, 404);
    // The order of these two fetches matters: the checks at the end of the test read
    // connections[0] as the one by host name and connections[1] as the one by IP address.
    EXPECT_EQ(fetch(trusting(service), get(service.ip_origin() + "/probe")).value().status, 404);
    using Seen = std::pair<net::TlsConversation, std::optional<TlsRefusal>>;
    // An empty refusal is how the observer reports a peer that was accepted.
    const Seen accepted{net::TlsConversation::hosted_requests, std::nullopt};
    EXPECT_EQ(observed.take(), (std::vector<Seen>{accepted, accepted}));

    // Each refusal is Offline to the caller, and the observer hears why.
    struct Case {
        const char* name;
        hd::ServerCertificate certificate;
        hd::TlsVersions versions;
        Env env;
        TlsRefusal refusal;
    };
    const TlsRefusal old_version{TlsRefusalKind::protocol_version, 0};
    // The first two rows expect the same code because in both the issuer of the presented
    // certificate is not among the trusted roots, whether no bundle was given or the bundle holds
    // a different CA.
    const Case cases[] = {
        {"no bundle",
         hd::ServerCertificate::Trusted,
         hd::TlsVersions::Current,
         {},
         norvalis::support::certificate_refusal(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
        {"another CA", hd::ServerCertificate::OtherCa, hd::TlsVersions::Current, trusting(service),
         norvalis::support::certificate_refusal(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)},
        {"expired", hd::ServerCertificate::Expired, hd::TlsVersions::Current, trusting(service),
         norvalis::support::certificate_refusal(X509_V_ERR_CERT_HAS_EXPIRED)},
        {"another host", hd::ServerCertificate::OtherHost, hd::TlsVersions::Current, trusting(service),
         norvalis::support::certificate_refusal(X509_V_ERR_HOSTNAME_MISMATCH)},
        {"TLS 1.1 only", hd::ServerCertificate::Trusted, hd::TlsVersions::OnlyTls1_1, trusting(service), old_version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are made for every case, so no row depends on what the one before it left
        // behind.
        service.present_certificate(c.certificate);
        service.offer_tls_versions(c.versions);
        EXPECT_EQ(kind_of(fetch(c.env, get(url))), Kind::Offline);
        // The caller's Offline is the same for every row, so only the recorded refusal tells an
        // expired certificate from a wrong host or an old protocol version.
        EXPECT_EQ(observed.take(), (std::vector<Seen>{{net::TlsConversation::hosted_requests, c.refusal}}));
    }
    // The last row left the double on TLS 1.1 only. Restoring it means the next failure can come
    // only from the refused connection.
    service.offer_tls_versions(hd::TlsVersions::Current);
    // A connection that never reaches a handshake tells nothing.
    service.refuse_connections();
    EXPECT_EQ(kind_of(fetch(trusting(service), get(url))), Kind::Offline);
    EXPECT_EQ(observed.take(), std::vector<Seen>{});
    service.accept_connections();

    const auto connections = service.connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_EQ(connections[0].sni, "localhost");
    // Only http/1.1 is offered, so the server has no other protocol to select.
    EXPECT_EQ(connections[0].alpn_offered, std::vector<std::string>{"http/1.1"});
    EXPECT_EQ(connections[0].alpn, "http/1.1");
    // An IP literal is checked against the certificate's address and sends no SNI.
    ASSERT_GE(connections.size(), 2u);
    EXPECT_EQ(connections[1].sni, "");
}

// ---------------------------------------------------------------------------
// HTTP

TEST(HttpClient, ReturnsAnswersAsTheyAreOnAConnectionEach) {
    hd::HostedServiceDouble service;
    const std::string url = service.origin() + "/probe?x=1";
    // The number is the position of the request on its route: the first fetch gets the 302, the
    // second the 503, and the third has no script and falls back to the double's 404.
    service.script(hd::Route::Other, 1,
                   hd::HttpScript{.answer = hd::answers::redirect(302, "https://elsewhere.invalid/")});
    service.script(hd::Route::Other, 2, hd::HttpScript{.answer = hd::answers::retry_after_seconds(503, "5")});

    const auto redirected = fetch(trusting(service), get(url));
    ASSERT_TRUE(redirected);
    // Names under .invalid never resolve, so a client that followed the redirect would end in a
    // connection failure and not in this 302.
    EXPECT_EQ(redirected->status, 302);
    EXPECT_EQ(net::find_header(redirected->headers, "location"), "https://elsewhere.invalid/");

    const auto unavailable = fetch(trusting(service), get(url));
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->status, 503);
    EXPECT_EQ(net::find_header(unavailable->headers, "retry-after"), "5");

    // The body {"a":1} is seven bytes long, which is the Content-Length expected below although
    // this request does not set that header.
    net::HttpRequest post{"POST", url, {{"Content-Type", "application/json"}}, R"({"a":1})"};
    EXPECT_EQ(fetch(trusting(service), post).value().status, 404);

    // One request each: nothing followed or retried; a connection each; no
    // proxy although the proxy variables point at a closed port.
    const auto requests = service.requests();
    // Three fetches must leave exactly three requests; a retry of the 503 would add a fourth.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].request_line, "GET /probe?x=1 HTTP/1.1");
    EXPECT_NE(requests[0].connection_id, requests[1].connection_id);
    EXPECT_NE(requests[1].connection_id, requests[2].connection_id);
    EXPECT_EQ(requests[0].header("User-Agent"),
              "VelmoraNorvalis/" + std::string(norvalis::network::record_stream_negotiation::core_version()));
    EXPECT_EQ(requests[0].header("Host"), "localhost:" + std::to_string(service.port()));
    EXPECT_EQ(requests[0].header_count("Connection"), 0u);
    EXPECT_EQ(requests[2].body, R"({"a":1})");
    EXPECT_EQ(requests[2].header("Content-Length"), "7");
}

TEST(HttpClient, RefusesRequestsItCannotBuild) {
    // No bundle and no server are needed, as each request is to be refused before a connection is
    // attempted.
    const Env none;
    struct Case {
        const char* name;
        net::HttpRequest request;
    };
    // Each row breaks a different part of the request. The CR LF value would put "Injected: 1" on
    // the wire as a header line of its own, and the space in "GE T" would shift the fields of the
    // request line. The wss address is a well-formed URL whose scheme is not accepted.
    const Case cases[] = {
        {"not a URL", get("https://h/a b")},
        {"not http", get("wss://h/")},
        {"header value with CR LF", {"GET", "https://h/", {{"X", "a\r\nInjected: 1"}}, {}}},
        {"header name", {"GET", "https://h/", {{"Bad Name", "a"}}, {}}},
        {"method", {"GE T", "https://h/", {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = fetch(none, c.request);
        ASSERT_FALSE(result);
        // Compares the whole error, including the "transport" reason, so an Offline from trying to
        // reach host h would not pass.
        EXPECT_EQ(result.error(), RecordStreamError::invalid_request("transport"));
    }
}

TEST(HttpClient, ConnectAndReadTimeouts) {
    hd::HostedServiceDouble service;
    const std::string url = service.origin() + "/probe";

    // A peer that accepts and never completes the handshake.
    service.silence_connections(1);
    const auto started = std::chrono::steady_clock::now();
    // Well short of the read timeout, with room for a loaded machine.
    EXPECT_EQ(kind_of(fetch(trusting(service), get(url), {.connect = 300ms, .read = 60s})), Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // A silent peer after the request.
    service.script(hd::Route::Other, 1, hd::HttpScript{.withhold = true});
    // The roles are swapped here: connect is generous and read is short, because the handshake
    // completes and only the answer is missing. The silenced connection delivered no request, so
    // this one is the first on the route.
    EXPECT_EQ(kind_of(fetch(trusting(service), get(url), {.connect = 10s, .read = 300ms})), Kind::Timeout);

    // A peer that trickles: the whole answer takes far longer than the read
    // timeout, but every wait for bytes is short.
    auto trickled = hd::answers::json(200, R"({"pad":")" + std::string(200, 'p') + "\"}");
    // The body is 210 bytes: 8 before the padding, 200 of padding and 2 after it. In pieces of 16
    // bytes that makes 14, and at 60 ms apart the body alone takes roughly 800 ms, twice the 400
    // ms read timeout, while each single wait stays far below it.
    service.script(hd::Route::Other, 2, hd::HttpScript{.answer = trickled, .trickle = hd::Pace{16, 60ms}});
    const auto slow = fetch(trusting(service), get(url), {.connect = 10s, .read = 400ms});
    ASSERT_TRUE(slow) << static_cast<int>(slow.error().kind());
    EXPECT_EQ(slow->body, trickled.body);
}

TEST(HttpClient, ClassifiesTransportFailures) {
    struct Case {
        net::TransportErrorKind kind;
        RecordStreamError expected;
    };
    const Case cases[] = {
        {net::TransportErrorKind::Timeout, RecordStreamError::of(Kind::Timeout)},
        {net::TransportErrorKind::Connect, RecordStreamError::of(Kind::Offline)},
        {net::TransportErrorKind::Request, RecordStreamError::invalid_request("transport")},
        {net::TransportErrorKind::BodyLimit, RecordStreamError::of(Kind::Internal)},
        {net::TransportErrorKind::Cancelled, RecordStreamError::of(Kind::Internal)},
        {net::TransportErrorKind::Other, RecordStreamError::of(Kind::Internal)},
    };
    // The detail "x" appears in none of the expected errors: classification depends on the kind
    // alone, and the text is dropped.
    for (const auto& c : cases) EXPECT_EQ(net::classify_transport_error({c.kind, "x"}), c.expected);

    // Nothing listening: a failure to connect.
    EXPECT_EQ(kind_of(fetch({}, get("http://127.0.0.1:9/"))), Kind::Offline);

    // A name that never resolves: a failure to connect, saying so.
    auto client = net::build_http_client(net::TlsConversation::hosted_requests, 5s, 5s, lookup({}));
    ASSERT_TRUE(client);
    // fetch() would classify the error and lose its detail, so the task stores the raw one here.
    // Shared ownership keeps the slot valid for the task even if run_with_limit returned at its
    // limit first.
    auto seen = std::make_shared<std::optional<net::TransportError>>();
    (void)net::run_with_limit<net::HttpResponse>(
        20s, [client = *client, seen]() -> net::asio::awaitable<std::expected<net::HttpResponse, RecordStreamError>> {
            auto response = co_await client.send(get("https://hosted.invalid/"));
            if (!response) *seen = response.error();
            // A placeholder to satisfy the return type; the outcome travels through seen, and the
            // result of the run is discarded.
            co_return std::unexpected(RecordStreamError::of(Kind::Internal));
        });
    // Fails if a response came back or the run ended before the error was stored, and guards the
    // dereferences below.
    ASSERT_TRUE(seen->has_value());
    EXPECT_EQ((*seen)->kind, net::TransportErrorKind::Connect);
    EXPECT_EQ((*seen)->detail, "could not resolve to any address");
}

TEST(HttpClient, AccountScopeAndSensitiveValues) {
    const std::string digits(64, 'a');
    struct Case {
        std::string text;
        bool accepted;
    };
    // An accepted scope is "v1:" followed by exactly 64 lowercase hex digits, 67 characters in
    // all. The rejected rows each miss by one property: an uppercase digit at the right length, 63
    // digits, 65 digits, another version, or a capital V.
    const Case cases[] = {
        {"v1:" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"), true},
        {"v1:" + digits.substr(0, 63) + "A", false},
        {"v1:" + digits.substr(0, 63), false},
        {"v1:" + digits + "a", false},
        {"v2:" + digits, false},
        {"V1:" + digits, false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = net::parse_account_scope(c.text);
        if (c.accepted) {
            // Accepted text comes back unchanged, without the prefix being stripped.
            EXPECT_EQ(parsed, c.text);
        } else {
            EXPECT_EQ(parsed, std::unexpected(RecordStreamError::invalid_request("scope")));
        }
    }
    const auto bearer = net::sensitive_header_value("Authorization", "Bearer abc");
    ASSERT_TRUE(bearer);
    EXPECT_TRUE(bearer->sensitive);
    // A newline inside the value would end the header line early, and a leading space is refused
    // as well, not trimmed.
    EXPECT_FALSE(net::sensitive_header_value("Authorization", "Bearer a\nb"));
    EXPECT_FALSE(net::sensitive_header_value("Authorization", " padded"));
}

// ---------------------------------------------------------------------------
// Runtime

TEST(Runtime, TasksRunOnNamedThreadsOnThePoolToo) {
    struct Names {
        std::string worker, worker_os, pool, pool_os;
    };
    auto os_name = [] {
        // Linux limits a thread name to 16 bytes including the terminator.
        // "velmora-norvalis-upload" has 23 characters and cannot fit, which is why the
        // system-level name is the short "upload" and the two names are checked separately.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return std::string(name);
    };
    const auto names =
        net::run_with_limit<Names>(10s, [os_name]() -> net::asio::awaitable<std::expected<Names, RecordStreamError>> {
            Names n;
            n.worker = norvalis::support::current_thread_name();
            n.worker_os = os_name();
            auto runtime = net::global_runtime();
            auto names_here = [os_name] { return std::pair(norvalis::support::current_thread_name(), os_name()); };
            // The callable reports the thread it runs on, so it has to execute on the pool and
            // hand its pair back through the await; calling it directly here would only describe
            // the worker again.
            auto pool = co_await (*runtime)->blocking(names_here);
            n.pool = pool.first;
            n.pool_os = pool.second;
            co_return n;
        });
    ASSERT_TRUE(names);
    EXPECT_EQ(names->worker, "velmora-norvalis-upload");
    EXPECT_EQ(names->worker_os, "upload");
    EXPECT_EQ(names->pool, "velmora-norvalis-upload");
    EXPECT_EQ(names->pool_os, "upload");
}

TEST(Runtime, ConcurrentFirstUsersBuildOneRuntimeAndAFailedBuildLeavesTheSlotEmpty) {
    // A slot of its own keeps the test independent of the process-wide runtime, which other tests
    // may already have started.
    net::RuntimeSlot slot;
    // The failure must not be stored: the later users of this same slot still have to reach their
    // own builder.
    EXPECT_FALSE(slot.get([] { return std::unexpected(std::string("no threads")); }));

    std::atomic<int> builds{0};
    const net::RuntimeSlot::Builder counting = [&builds] {
        ++builds;
        // Keeps the build running long enough for the other users to arrive during it; an instant
        // build could finish before they ask and would not exercise the wait.
        std::this_thread::sleep_for(20ms);
        return net::Runtime::start();
    };
    constexpr int kUsers = 6;
    std::barrier start(kUsers);
    // Sized up front, so each thread writes only its own element and nothing reallocates. The
    // joins make those writes visible to the checks without a lock.
    std::vector<net::Runtime*> seen(kUsers);
    std::vector<std::thread> users;
    for (int i = 0; i < kUsers; ++i) {
        // The index is captured by value because the loop changes i while the threads are
        // starting.
        users.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = slot.get(counting).value_or(nullptr);
        });
    }
    for (auto& user : users) user.join();
    EXPECT_EQ(builds.load(), 1);
    // A failed get() is recorded as nullptr, so without this check six failures would count as six
    // equal runtimes.
    ASSERT_NE(seen[0], nullptr);
    for (auto* runtime : seen) EXPECT_EQ(runtime, seen[0]);

    EXPECT_EQ(net::global_runtime().value(), net::global_runtime().value());
}

TEST(Runtime, ATaskWithoutAResultIsInternal) {
    const auto result =
        net::run_with_limit<int>(5s, []() -> net::asio::awaitable<std::expected<int, RecordStreamError>> {
            // The co_return after the throw is never reached but makes this lambda a coroutine.
            // Without it the exception would leave the plain call itself and not the awaited task.
            throw std::runtime_error("lost");
            co_return 1;
        });
    EXPECT_EQ(result, std::unexpected(RecordStreamError::of(Kind::Internal)));
}

// A plain TCP peer that reads one request head, then records whatever else
// arrives until the client closes the connection.
class RecordingPeer {
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back. The thread starts last, when the listener is ready, and a client may connect as
    // soon as the constructor returns, since the backlog holds it until accept.
    RecordingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still blocked in accept, which the join would otherwise wait for
    // without end. The descriptor is closed only after the join, so its number cannot be reused
    // while the thread still holds it.
    ~RecordingPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    // Waits for the client's close; the bytes after the request head, or none when it never closed.
    std::optional<std::string> after_head(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // Waiting on the flag and not on the signal alone covers a close that happened before this
        // call as well as spurious wakeups.
        if (!done_.wait_for(lock, limit, [this] { return closed_; })) return std::nullopt;
        return extra_;
    }

private:
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Taken when the listener is shut down before a client came; closed_ stays false, so no
        // recording is reported.
        if (fd < 0) return;
        std::string bytes;
        char buffer[4096];
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            // Zero is the client's orderly close and a negative result a read error such as a
            // reset; both end the recording and count as closed.
            if (got <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        const auto head_end = bytes.find("\r\n\r\n");
        std::lock_guard lock(mutex_);
        // Skips the four bytes of the blank line, so a lone "GET /slow HTTP/1.1" head with its
        // headers leaves "". If the head never ended, everything received is kept, so a partial
        // request is not mistaken for silence.
        extra_ = head_end == std::string::npos ? bytes : bytes.substr(head_end + 4);
        closed_ = true;
        done_.notify_all();
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // Guards closed_ and extra_, which the serving thread writes. The listener and port are set
    // before that thread starts and need no lock.
    std::mutex mutex_;
    std::condition_variable done_;
    bool closed_ = false;
    std::string extra_;
};

TEST(Runtime, ATimedRunPastItsLimitIsTimeoutAndItsConnectionCloses) {
    RecordingPeer peer;
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/slow";
    const auto started = std::chrono::steady_clock::now();
    // The limit is far shorter than both client timeouts, so the 300 ms bound on the whole run is
    // what ends this request.
    const auto result = fetch({}, get(url), {.connect = 10s, .read = 60s, .limit = 300ms});
    EXPECT_EQ(kind_of(result), Kind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The task stopped: its socket closed at once, and nothing was sent after the request.
    EXPECT_EQ(peer.after_head(5s), "");
}
