#pragma once

// The TLS client configuration of every HTTP client and WebSocket connection
// of the core. It is built afresh each time (the trust bundle is read again
// every time) and holds:
//   - TLS 1.2 or later, peer verification, no client certificate;
//   - the ALPN list exactly "http/1.1";
//   - trust: the platform's roots (OpenSSL's default CA file and directory,
//     that is the system's certificate store) plus, when the environment names
//     one, the certificates of an extra PEM bundle. The bundle adds anchors;
//     it never replaces the platform's.
// The bundle is named by "VEXIL_CA_CERTIFICATE", else "SSL_CERT_FILE" (an
// empty variable counts as unset). It must be a regular file of at most
// 1,048,576 bytes holding at least one CERTIFICATE section, each accepted as
// an anchor; other PEM sections are skipped. Any problem with it fails the
// configuration with kBundleError and nothing else: there is no fallback to
// the platform roots alone.
//
// `prepare_connection` sets a new connection's host checks: SNI and the
// certificate's DNS name for a host name, the certificate's IP address for an
// IP literal.
//
// The settings and the loading of the platform roots are shared with the
// application (norvalis/support/tls_settings.hpp); the bundle reading and its
// error stay the core's own.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

namespace norvalis::network {

inline constexpr std::string_view kBundleError = "enterprise CA bundle is unavailable or invalid";
inline constexpr std::size_t kMaxBundleBytes = 1'048'576;

struct TlsError {
    std::string message;
};

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Reads one environment variable; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment (getenv).
std::optional<std::string> process_environment(std::string_view name);

// The bundle path the environment names, if any.
std::optional<std::filesystem::path> find_trust_bundle(const EnvironmentLookup& lookup);

// The configuration with the given bundle (none: platform roots only).
std::expected<TlsContext, TlsError> tls_client_config(const std::optional<std::filesystem::path>& bundle);
// The configuration with the bundle the process environment names.
std::expected<TlsContext, TlsError> tls_client_config();

// Host checks for one connection; false when OpenSSL refuses them.
bool prepare_connection(SSL* ssl, const std::string& hostname, bool host_is_ip);

}  // namespace norvalis::network
