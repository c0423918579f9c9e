#pragma once

// HTTPS for the application's own clients: the trust delegate every client
// session uses, and the session stand-in that carries one request and its
// answer.
//
// NorvalisHTTPSDelegate. At construction the certificate path is the first
// non-empty (untrimmed) value of "VEXIL_CA_CERTIFICATE", then
// "SSL_CERT_FILE". Without a path every server-trust challenge gets the
// platform's default handling (the platform roots alone). With a path,
// each challenge reads the file afresh (`loadCertificates`) and adds its
// certificates as anchors to the platform roots (never replacing them); a
// file that cannot be read strictly, or an evaluation that fails even so,
// cancels the challenge. Other challenge kinds get the default handling. The
// redirect callback answers no request when redirects are rejected, else the
// proposed one.
//
// `loadCertificates`: a regular file (a link is followed) of at most
// 1048576 bytes, valid UTF-8, split into lines at every line ending (LF, CR,
// VT, FF, NEL, U+2028, U+2029; CR LF gives an extra empty line). A line that
// is exactly "-----BEGIN CERTIFICATE-----" starts a block (a second one before
// its end fails), exactly "-----END CERTIFICATE-----" ends one (an end without
// a begin fails); the lines between are joined as they are and decoded as
// strict padded base64 (a blank fails); each block must be one DER
// certificate. Lines outside blocks are ignored. An open block or no
// certificate at all fails. Every failure is `CertificateError::invalidBundle`.
//
// NorvalisURLSession: HTTP/1.1 over TLS with Boost.Beast and OpenSSL on the
// runtime's io executor; one connection per request, closed after the answer;
// no proxy (no proxy variable is read), no cookies, no cache; a redirect is
// answered to the caller, never followed. TLS settings and platform roots
// come from the shared settings (norvalis/support/tls_settings.hpp); the
// session's configuration names the roots location. The server's trust is
// decided after the handshake and before any request byte is written, so a
// refused server never sees the request. Every handshake is reported to the
// process's TLS peer observer (tls_peers.hpp) as the application's: the
// refused certificate's verification result, a refused protocol version, or
// the server accepted.
//
// Time limits: the connect timeout covers resolution (a resolver that never
// answers is left behind at the deadline), the TCP connect and the TLS
// handshake; the read timeout covers each wait for answer bytes and
// restarts whenever bytes arrive. The body limit is enforced while reading.
// Cancelling the calling task ends the request with `cancelled`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/runtime/executor.hpp"
#include "norvalis/support/secret.hpp"
#include "norvalis/support/tls_settings.hpp"

namespace norvalis::app::support {

struct X509Free {
    void operator()(X509* certificate) const noexcept { X509_free(certificate); }
};
using Certificate = std::shared_ptr<X509>;

enum class CertificateError { invalidBundle };

inline constexpr std::size_t maximumCertificateBundleBytes = 1'048'576;

// The peer's certificate chain and the name it must carry; evaluated against
// the platform roots and any anchors set on it.
class ServerTrust {
public:
    ServerTrust(std::vector<Certificate> chain, std::string host, bool hostIsIP,
                norvalis::support::TrustRoots platformRoots);

    // Setting anchors trusts only them until `setAnchorCertificatesOnly(false)`.
    void setAnchorCertificates(std::vector<Certificate> anchors);
    void setAnchorCertificatesOnly(bool only) { anchorsOnly_ = only; }
    // Chain, validity, purpose and host name; true when trusted.
    bool evaluate() const;
    // Why the last evaluation refused the chain (OpenSSL's X509_V_ERR_*);
    // X509_V_OK before any evaluation and after a trusting one.
    long verifyResult() const noexcept { return verifyResult_; }

private:
    std::vector<Certificate> chain_;
    std::string host_;
    bool hostIsIP_;
    norvalis::support::TrustRoots platformRoots_;
    std::vector<Certificate> anchors_;
    bool anchorsOnly_ = false;
    mutable long verifyResult_ = X509_V_OK;
};

inline constexpr std::string_view authenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

struct AuthenticationChallenge {
    std::string authenticationMethod;
    std::shared_ptr<ServerTrust> serverTrust;  // null when the protection space has none
};

enum class AuthChallengeDisposition { useCredential, performDefaultHandling, cancelAuthenticationChallenge };

// A credential made from a trusted server trust.
struct URLCredential {
    std::shared_ptr<ServerTrust> trust;
};

// A value is wiped when its header goes: an Authorization header carries
// the bearer.
struct HTTPHeader {
    std::string name;
    std::string value;

    ~HTTPHeader() { norvalis::support::wipe(value); }
};

struct URLRequest {
    std::string url;
    std::string method = "GET";
    std::vector<HTTPHeader> headers = {};
    std::string body = {};
};

struct HTTPURLResponse {
    unsigned statusCode = 0;
    std::vector<HTTPHeader> headers = {};
    std::string body = {};
    // The first header of that name (ASCII case ignored).
    std::optional<std::string> value(std::string_view name) const;
};

enum class URLErrorCode {
    badURL,
    cancelled,
    serverCertificateUntrusted,
    cannotConnectToHost,
    timedOut,
    networkConnectionLost,
    badServerResponse,
    dataLengthExceedsMaximum,
};

struct URLError {
    URLErrorCode code;
    std::string detail;
};

class NorvalisHTTPSDelegate {
public:
    using ChallengeCompletion = std::function<void(AuthChallengeDisposition, std::optional<URLCredential>)>;
    using RedirectCompletion = std::function<void(std::optional<URLRequest>)>;

    // Reads the two variables from the process environment.
    explicit NorvalisHTTPSDelegate(bool rejectRedirects);
    NorvalisHTTPSDelegate(bool rejectRedirects, const ports::EnvironmentMap& environment);

    const std::optional<std::string>& certificatePath() const noexcept { return certificatePath_; }
    bool rejectRedirects() const noexcept { return rejectRedirects_; }

    // Session-level and task-level challenges are handled alike.
    void didReceiveChallenge(const AuthenticationChallenge& challenge, const ChallengeCompletion& completion) const;
    void willPerformHTTPRedirection(const HTTPURLResponse& response, URLRequest proposed,
                                    const RedirectCompletion& completion) const;

    std::expected<std::optional<std::vector<Certificate>>, CertificateError> loadCertificates() const;

private:
    std::optional<std::string> certificatePath_;
    bool rejectRedirects_;
};

class NorvalisURLSession {
public:
    struct Configuration {
        std::chrono::milliseconds connectTimeout{15'000};
        std::chrono::milliseconds readTimeout{15'000};
        norvalis::support::TrustRoots platformRoots = norvalis::support::platform_trust_roots();
        // Set only by tests, for endpoints that must name a fixed host and
        // carry no port: a connection to `host`:`port` goes to
        // `address`:`toPort` instead, while the name check, SNI and "Host"
        // keep the URL's own host.
        struct ConnectOverride {
            std::string host;
            std::string port;
            std::string address;
            std::string toPort;
        };
        std::vector<ConnectOverride> connectOverrides = {};
    };

    // `blocking` is no longer used: name resolution waits on `io` (see the
    // time limits above). It stays so that callers need not change.
    NorvalisURLSession(boost::asio::any_io_executor io, boost::asio::any_io_executor blocking,
                       std::shared_ptr<const NorvalisHTTPSDelegate> delegate, Configuration configuration);

    // One request and its answer. Keep `request` alive across the await.
    runtime::Async<std::expected<HTTPURLResponse, URLError>> data(const URLRequest& request, std::size_t bodyLimit);

private:
    boost::asio::any_io_executor io_;
    std::shared_ptr<const NorvalisHTTPSDelegate> delegate_;
    Configuration configuration_;
};

}  // namespace norvalis::app::support
