/*
 * Sends one HTTPS request over a connection of its own and returns the whole answer or a URLError.
 * The request is checked and built first, then the host is looked up, connected to and put through
 * a TLS handshake that accepts any certificate. Only then does the delegate judge the peer's
 * chain, and the request is written after that judgement succeeds. One deadline covers lookup,
 * connect and handshake, while the write and each read get a fresh read time-out. Cancellation
 * works both through a flag tested between steps and through a handler that aborts the pending
 * socket operation.
 */
#include "norvalis/app/support/https_session.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "norvalis/app/runtime/task.hpp"
#include "norvalis/app/support/tls_peers.hpp"
#include "norvalis/support/host_lookup.hpp"
#include "norvalis/support/tls_refusal.hpp"
#include "norvalis/support/wiped_http.hpp"

namespace norvalis::app::support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Result = std::expected<HTTPURLResponse, URLError>;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds ASCII letters only, so the result does not depend on the process locale.
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// An HTTP token (RFC 9110): the characters of method and header names.
bool isToken(std::string_view text) {
    if (text.empty()) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        // The cast matters: isalnum is undefined for negative values, which a plain char above
        // 0x7F can have.
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

std::unexpected<URLError> failure(URLErrorCode code, std::string detail = {}) {
    return std::unexpected(URLError{code, std::move(detail)});
}

struct Target {
    std::string host;  // as connected to and checked (no brackets)
    std::string port;
    bool hostIsIP = false;
    std::string hostHeader;
    std::string pathAndQuery;
};

std::optional<Target> targetOf(const std::string& text) {
    // The absolute-URI grammar has no fragment, so a URL with a "#" part is refused here.
    const auto url = boost::urls::parse_absolute_uri(text);
    if (!url) return std::nullopt;
    std::string scheme(url->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "https" || !url->has_authority() || url->has_userinfo()) return std::nullopt;
    Target target;
    switch (url->host_type()) {
        case boost::urls::host_type::ipv4:
            target.host = url->host_address();
            target.hostIsIP = true;
            break;
        case boost::urls::host_type::ipv6:
            target.host = url->host_ipv6_address().to_string();
            target.hostIsIP = true;
            break;
        case boost::urls::host_type::name: target.host = url->host(); break;
        // Refuses the remaining forms, such as an IPvFuture literal, which could be checked
        // neither as a name nor as an IP address.
        default: return std::nullopt;
    }
    if (target.host.empty()) return std::nullopt;
    target.port = url->has_port() && !url->port().empty() ? std::string(url->port()) : "443";
    target.hostHeader = std::string(url->encoded_host_and_port());
    target.pathAndQuery = std::string(url->encoded_path());
    if (target.pathAndQuery.empty()) target.pathAndQuery = "/";
    if (url->has_query()) target.pathAndQuery += "?" + std::string(url->encoded_query());
    return target;
}

using Endpoints = std::vector<tcp::endpoint>;

std::vector<Certificate> peerChain(SSL* ssl) {
    std::vector<Certificate> chain;
    STACK_OF(X509)* stack = SSL_get_peer_cert_chain(ssl);
    if (stack == nullptr) return chain;
    for (int i = 0; i < sk_X509_num(stack); ++i) {
        X509* certificate = sk_X509_value(stack, i);
        // SSL_get_peer_cert_chain lends its certificates, so each one needs a reference of its own
        // before a Certificate takes it over; otherwise it would be freed twice. On the client
        // side the server's own certificate comes first, as ServerTrust expects.
        X509_up_ref(certificate);
        chain.emplace_back(certificate, X509Free{});
    }
    return chain;
}

// What one request owns; the cancellation handler reaches it weakly.
struct Connection {
    Connection(asio::any_io_executor executor, asio::ssl::context& tls) : stream(executor, tls) {}
    beast::ssl_stream<beast::tcp_stream> stream;
};

}  // namespace

std::optional<std::string> HTTPURLResponse::value(std::string_view name) const {
    for (const auto& header : headers) {
        // With repeated headers, the first one received wins.
        if (sameNameIgnoringCase(header.name, name)) return header.value;
    }
    return std::nullopt;
}

NorvalisURLSession::NorvalisURLSession(asio::any_io_executor io, asio::any_io_executor /*blocking*/,
                                       std::shared_ptr<const NorvalisHTTPSDelegate> delegate,
                                       Configuration configuration)
    : io_(std::move(io)), delegate_(std::move(delegate)), configuration_(std::move(configuration)) {}

runtime::Async<Result> NorvalisURLSession::data(const URLRequest& request, std::size_t bodyLimit) {
    const auto target = targetOf(request.url);
    if (!target) co_return failure(URLErrorCode::badURL, "not an https URL");
    if (!isToken(request.method)) co_return failure(URLErrorCode::badURL, "method");
    norvalis::support::WipedRequest<http::string_body> message;
    const http::verb verb = http::string_to_verb(request.method);
    // The lookup is case-sensitive, so "get" is unknown and goes out as written instead of
    // becoming GET.
    if (verb == http::verb::unknown) {
        message.method_string(request.method);
    } else {
        message.method(verb);
    }
    message.target(target->pathAndQuery);
    message.version(11);
    message.set(http::field::host, target->hostHeader);
    for (const auto& header : request.headers) {
        // A line break in a header would let a caller's value add headers or
        // a second request; such a request is never sent.
        if (!isToken(header.name) || header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            co_return failure(URLErrorCode::badURL, "header " + header.name);
        }
        // insert adds rather than replaces, so repeated header names from the caller are all sent.
        message.insert(header.name, header.value);
    }

    if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch) {
        message.body() = request.body;
        // Runs after the caller's headers so that the computed Content-Length replaces one they
        // supplied. An empty POST still gets "Content-Length: 0", while a GET without a body skips
        // this step.
        message.prepare_payload();
    }

    auto settings = norvalis::support::tls_client_context(configuration_.platformRoots);
    if (!settings) co_return failure(URLErrorCode::cannotConnectToHost, settings.error());
    // The asio context takes ownership of the released SSL_CTX and frees it.
    asio::ssl::context tls(settings->release());
    // The handshake accepts any chain: trust is decided below, by the delegate,
    // before a byte of the request is written.
    tls.set_verify_callback([](bool, asio::ssl::verify_context&) { return true; });

    if (runtime::isCancelled()) co_return failure(URLErrorCode::cancelled);
    // A fixed point in time rather than a duration: with a 10 second time-out, a lookup that takes
    // 4 leaves 6 for connect and handshake together.
    const auto connectDeadline = std::chrono::steady_clock::now() + configuration_.connectTimeout;
    std::string connectHost = target->host;
    std::string connectPort = target->port;
    for (const auto& override : configuration_.connectOverrides) {
        if (override.host == target->host && override.port == target->port) {
            // Only the place connected to changes; the Host header and the certificate check keep
            // the URL's host. There is no break, so the last matching override wins.
            connectHost = override.address;
            connectPort = override.toPort;
        }
    }
    // A resolver that never answers is left behind at the connect deadline,
    // and a cancelled task stops waiting for it at once.
    const auto found = co_await norvalis::support::async_lookup_host(
        io_, std::move(connectHost), std::move(connectPort), false, connectDeadline, runtime::useAsync);
    // Tested before the other outcomes, so a cancelled task reports cancelled even if the lookup
    // also timed out or failed.
    if (runtime::isCancelled() || found.outcome == norvalis::support::HostLookupOutcome::Cancelled) {
        co_return failure(URLErrorCode::cancelled);
    }
    if (found.outcome == norvalis::support::HostLookupOutcome::TimedOut) co_return failure(URLErrorCode::timedOut);
    if (found.outcome == norvalis::support::HostLookupOutcome::Failed) {
        co_return failure(URLErrorCode::cannotConnectToHost, "name not resolved");
    }
    const Endpoints& endpoints = found.endpoints;

    auto connection = std::make_shared<Connection>(asio::make_strand(io_), tls);
    std::weak_ptr<Connection> weak = connection;
    auto cancelConnection = [weak] {
        if (auto held = weak.lock()) {
            // The cancel is posted to the stream's strand because the socket must not be touched
            // from whichever thread requests the cancellation. The posted handler captures the
            // weak pointer again, so a queued cancel neither prolongs the connection's life nor
            // touches one already gone.
            asio::post(held->stream.get_executor(), [weak] {
                if (auto again = weak.lock()) again->stream.next_layer().cancel();
            });
        }
    };
    // Everything comes in as a parameter because parameters are kept in the coroutine's own frame,
    // while captures would live in the lambda object. The target and message pointers refer to
    // locals of data(), which stays suspended until this work is done.
    auto body = [](std::shared_ptr<Connection> connection, const Target* target,
                   norvalis::support::WipedRequest<http::string_body>* message,
                   std::chrono::steady_clock::time_point connectDeadline, Endpoints endpoints,
                   std::shared_ptr<const NorvalisHTTPSDelegate> delegate,
                   NorvalisURLSession::Configuration configuration, std::size_t bodyLimit) -> runtime::Async<Result> {
        auto& stream = connection->stream;
        // An aborted operation surfaces as an ordinary socket error, so the flag is asked first;
        // without it a cancelled request would be reported as a connection failure.
        const auto cancelledOr = [](URLErrorCode code, const beast::error_code& error) {
            if (runtime::isCancelled()) return failure(URLErrorCode::cancelled);
            if (error == beast::error::timeout) return failure(URLErrorCode::timedOut);
            return failure(code, error.message());
        };
        stream.next_layer().expires_at(connectDeadline);
        auto [connectError, endpoint] = co_await stream.next_layer().async_connect(endpoints, runtime::useAsyncTuple);
        if (connectError) co_return cancelledOr(URLErrorCode::cannotConnectToHost, connectError);
        (void)endpoint;
        if (runtime::isCancelled()) co_return failure(URLErrorCode::cancelled);
        if (!norvalis::support::prepare_tls_connection(stream.native_handle(), target->host, target->hostIsIP)) {
            co_return failure(URLErrorCode::cannotConnectToHost, "host check");
        }
        // Sets the same deadline again rather than a new period, so a slow connect shortens the
        // time left for the handshake.
        stream.next_layer().expires_at(connectDeadline);
        auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, runtime::useAsyncTuple);
        if (handshakeError) {
            // Any certificate passes the handshake itself: only a protocol version is refused here.
            if (auto refusal = norvalis::support::tls_handshake_refusal(stream.native_handle(), handshakeError)) {
                reportTlsPeer({TlsClient::application, refusal});
            }
            co_return cancelledOr(URLErrorCode::cannotConnectToHost, handshakeError);
        }
        if (runtime::isCancelled()) co_return failure(URLErrorCode::cancelled);

        auto trust = std::make_shared<ServerTrust>(peerChain(stream.native_handle()), target->host, target->hostIsIP,
                                                   configuration.platformRoots);
        // Filled by the callback before didReceiveChallenge returns. Empty means that no decision
        // was made, which is treated as a refusal below.
        std::optional<AuthChallengeDisposition> disposition;
        delegate->didReceiveChallenge(
            AuthenticationChallenge{std::string(authenticationMethodServerTrust), trust},
            [&disposition](AuthChallengeDisposition d, std::optional<URLCredential>) { disposition = d; });
        // A refusal after an evaluation names the verification result; one
        // without (a certificate file that cannot be read) is no peer's fault.
        const auto refusedCertificate = [&trust] {
            if (trust->verifyResult() != X509_V_OK) {
                reportTlsPeer({TlsClient::application, norvalis::support::certificate_refusal(trust->verifyResult())});
            }
        };
        if (!disposition || *disposition == AuthChallengeDisposition::cancelAuthenticationChallenge) {
            refusedCertificate();
            co_return failure(URLErrorCode::cancelled, "server trust refused");
        }
        // Default handling means that the delegate left the chain unevaluated, so it is evaluated
        // here. With useCredential the delegate has already done so, and the short circuit avoids
        // a second evaluation.
        if (*disposition == AuthChallengeDisposition::performDefaultHandling && !trust->evaluate()) {
            refusedCertificate();
            co_return failure(URLErrorCode::serverCertificateUntrusted);
        }
        // An empty refusal reports a peer that was accepted.
        reportTlsPeer({TlsClient::application, std::nullopt});

        // Replaces the connect deadline, which would otherwise go on running and could cut off the
        // write.
        stream.next_layer().expires_after(configuration.readTimeout);
        // Written whole from one wiped buffer: the request carries the bearer.
        const norvalis::support::WipedString text = norvalis::support::serialized_request(*message);
        auto [writeError, written] =
            co_await asio::async_write(stream, asio::buffer(text.data(), text.size()), runtime::useAsyncTuple);
        (void)written;
        if (writeError) co_return cancelledOr(URLErrorCode::networkConnectionLost, writeError);

        // Has to outlive the loop's rounds: bytes received beyond what the parser consumed in one
        // round stay here for the next.
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // The answer's status line and headers may take up to 65536 bytes together; going past
        // that is a parser error and ends as badServerResponse.
        parser.header_limit(kHeaderLimit);
        parser.body_limit(bodyLimit);
        while (!parser.is_done()) {
            // A cancel that lands after one step completed but before the next
            // began reaches no operation: only the flag tells, and an unread
            // answer would otherwise be waited for until the read time-out.
            if (runtime::isCancelled()) co_return failure(URLErrorCode::cancelled);
            // Renewed for each read, so the time-out limits a silent gap and not the whole answer:
            // with 30 seconds, a body arriving in pieces every 20 seconds still completes.
            stream.next_layer().expires_after(configuration.readTimeout);
            auto [readError, read] = co_await http::async_read_some(stream, buffer, parser, runtime::useAsyncTuple);
            (void)read;
            if (!readError) continue;
            if (readError == http::error::body_limit) co_return failure(URLErrorCode::dataLengthExceedsMaximum);
            // Compares categories to tell a malformed answer from a transport failure. The two
            // exceptions belong to the parser's category but mean that the peer closed early, so
            // they count as a lost connection.
            if (readError.category() == http::make_error_code(http::error::bad_version).category() &&
                readError != http::error::end_of_stream && readError != http::error::partial_message) {
                co_return failure(URLErrorCode::badServerResponse, readError.message());
            }
            co_return cancelledOr(URLErrorCode::networkConnectionLost, readError);
        }
        beast::error_code ignored;
        // The answer is already complete, so an error while shutting down is ignored instead of
        // failing the request.
        stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.next_layer().close();

        auto& answer = parser.get();
        HTTPURLResponse response;
        // The status does not decide success: a 404 or 500 is returned as a response, and a
        // URLError means that no complete answer was accepted.
        response.statusCode = answer.result_int();
        for (const auto& field : answer) {
            response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        // The body is moved out to avoid copying up to bodyLimit bytes; the parser is not used
        // again.
        response.body = std::move(answer.body());
        co_return response;
    };
    auto work = body(connection, &*target, &message, connectDeadline, endpoints, delegate_, configuration_, bodyLimit);
    Result result = co_await runtime::withCancellationHandler<Result>(std::move(work), std::move(cancelConnection));
    co_return result;
}

}  // namespace norvalis::app::support
