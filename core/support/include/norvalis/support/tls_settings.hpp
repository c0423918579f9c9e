#pragma once

// The TLS client settings both halves of the system use for HTTPS and
// WebSocket connections, and the loading of the platform's trusted roots.
//
// `tls_client_context` makes a fresh OpenSSL client context: TLS 1.2 or
// later, peer verification, the ALPN list exactly "http/1.1", no client
// certificate, and the platform roots of `roots` loaded into its store.
// Platform trust is OpenSSL's compiled-in default CA file and directory (the
// system's certificate store), loaded explicitly: never through
// SSL_CTX_set_default_verify_paths, which follows SSL_CERT_FILE and would let
// an extra bundle named there replace the system roots instead of adding to
// them. A location that does not exist adds nothing. Each caller adds its own
// extra anchors to the store and keeps its own bundle reading and errors.
//
// `platform_trust_roots` is the production location; tests pass a folder of
// their own (the seam through which a test CA becomes a "platform" root).
//
// `prepare_tls_connection` sets a new connection's host checks: SNI and the
// certificate's DNS name for a host name, the certificate's IP address for
// an IP literal.

#include <expected>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace norvalis::support {

struct TrustRoots {
    std::string file;       // a PEM file of certificates; empty: none
    std::string directory;  // a hashed certificate directory; empty: none
};

TrustRoots platform_trust_roots();

struct SslContextFree {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextFree>;

// A fresh client context with the shared settings; the text of the
// OpenSSL failure when one cannot be made.
std::expected<SslContextPtr, std::string> tls_client_context(const TrustRoots& roots);

// Adds the certificates at `roots` to the store.
void load_trust_roots(X509_STORE* store, const TrustRoots& roots);

// Host checks for one connection; false when OpenSSL refuses them.
bool prepare_tls_connection(SSL* ssl, const std::string& hostname, bool host_is_ip);

}  // namespace norvalis::support
