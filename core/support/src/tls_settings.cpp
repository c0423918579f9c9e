/*
 * Builds the client's TLS context and ties each connection to the host it is meant for. The two
 * steps belong together: the context demands a certificate that chains to a trusted root, and
 * prepare_tls_connection, called before the handshake, adds the name or address the certificate
 * must carry. Without the second step, a valid certificate for some other host would pass.
 */
#include "norvalis/support/tls_settings.hpp"

#include <string_view>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace norvalis::support {
namespace {

std::string openssl_failure(std::string_view what) {
    // Reports the oldest queued error, then empties the thread's queue so that the rest is not
    // blamed on a later call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

}  // namespace

TrustRoots platform_trust_roots() { return TrustRoots{X509_get_default_cert_file(), X509_get_default_cert_dir()}; }

void load_trust_roots(X509_STORE* store, const TrustRoots& roots) {
    // A machine without them trusts only what the caller adds.
    if (!roots.file.empty()) X509_STORE_load_file(store, roots.file.c_str());
    if (!roots.directory.empty()) X509_STORE_load_path(store, roots.directory.c_str());
    // A root that cannot be loaded is no failure here, so its error must not linger in the queue,
    // where a later SSL_get_error would find it.
    ERR_clear_error();
}

std::expected<SslContextPtr, std::string> tls_client_context(const TrustRoots& roots) {
    SslContextPtr context(SSL_CTX_new(TLS_client_method()));
    if (!context) return std::unexpected(openssl_failure("TLS context"));
    SSL_CTX* ctx = context.get();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        return std::unexpected(openssl_failure("minimum TLS version"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // ALPN's wire format puts a length byte before each name: 08, then the eight characters of
    // http/1.1. Leaving out the literal's null gives 9 bytes. The setter below returns 0 on
    // success, unlike its neighbours.
    static constexpr unsigned char kAlpn[] = "\x08http/1.1";
    if (SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {
        return std::unexpected(openssl_failure("ALPN"));
    }
    load_trust_roots(SSL_CTX_get_cert_store(ctx), roots);
    return context;
}

bool prepare_tls_connection(SSL* ssl, const std::string& hostname, bool host_is_ip) {
    if (host_is_ip) {
        // An address is checked against the certificate's IP entries and sent without SNI, which
        // carries DNS names only. An IPv6 address must come without brackets.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostname.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(ssl, hostname.c_str()) == 1 && SSL_set1_host(ssl, hostname.c_str()) == 1;
}

}  // namespace norvalis::support
