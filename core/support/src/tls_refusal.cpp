/*
 * Sorts a failed TLS handshake into one of two refusals, a certificate that did not verify or a
 * protocol version the two sides do not share, and puts it into words. tls_handshake_refusal reads
 * the error code and, for a certificate, the verification result kept in the SSL object, so it
 * must run before that object is freed or reused. Other errors give nullopt and stay with the
 * caller.
 */
#include "norvalis/support/tls_refusal.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace norvalis::support {
namespace {

// Beyond the last verification result OpenSSL 3 defines; the codes between
// that have no words of their own share "unknown certificate verification error".
constexpr long kLastVerifyResult = 127;

bool is_version_refusal(int reason) noexcept {
    switch (reason) {
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:  // the server refused the versions offered
        case SSL_R_UNSUPPORTED_PROTOCOL:          // the server chose one this side refuses
        case SSL_R_WRONG_SSL_VERSION:
        case SSL_R_VERSION_TOO_LOW:
        case SSL_R_NO_PROTOCOLS_AVAILABLE: return true;
        default: return false;
    }
}

}  // namespace

std::optional<TlsRefusal> tls_handshake_refusal(const SSL* ssl, const boost::system::error_code& error) {
    if (!error || error.category() != boost::asio::error::get_ssl_category()) return std::nullopt;
    // Goes through unsigned int first, so that a negative value is not sign-extended into the
    // upper bits of a wider long.
    const auto code = static_cast<unsigned long>(static_cast<unsigned int>(error.value()));
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return std::nullopt;
    const int reason = ERR_GET_REASON(code);
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
        const long result = SSL_get_verify_result(ssl);
        // The error code says only that verification failed; the stored result says why. X509_V_OK
        // would name no cause, so that case falls through and ends in nullopt.
        if (result != X509_V_OK) return certificate_refusal(result);
    }
    if (is_version_refusal(reason)) return TlsRefusal{TlsRefusalKind::protocol_version, 0};
    return std::nullopt;
}

std::string_view tls_refusal_kind_word(TlsRefusalKind kind) noexcept {
    return kind == TlsRefusalKind::protocol_version ? "protocol-version" : "certificate-verification-failed";
}

std::string_view tls_refusal_reason(const TlsRefusal& refusal) noexcept {
    if (refusal.kind == TlsRefusalKind::protocol_version) return kProtocolVersionWords;
    return X509_verify_cert_error_string(refusal.verify_result);
}

std::span<const std::string_view> tls_refusal_reasons() {
    // Built once, on first use, and not changed afterwards, so the returned span stays valid for
    // later callers.
    static const std::vector<std::string_view> reasons = [] {
        std::vector<std::string_view> all{kProtocolVersionWords};
        for (long result = 0; result <= kLastVerifyResult; ++result) {
            const std::string_view words = X509_verify_cert_error_string(result);
            if (std::find(all.begin(), all.end(), words) == all.end()) all.push_back(words);
        }
        return all;
    }();
    return reasons;
}

}  // namespace norvalis::support
