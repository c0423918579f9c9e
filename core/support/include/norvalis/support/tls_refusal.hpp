#pragma once

// Why a TLS peer was refused, in words a log line can carry. Both halves of
// the system tell the user the same: that the server's certificate failed
// verification and why (OpenSSL's words for the verification result,
// X509_verify_cert_error_string: "certificate has expired", "unable to get
// local issuer certificate", "IP address mismatch", ...), or that the server
// speaks no TLS version this program accepts (1.2 or later). The words name
// nothing of the connection: no host, no URL, nothing of the request.
//
// `tls_handshake_refusal` reads a client handshake that failed: a
// certificate the handshake's own verification refused, or a protocol
// version that the server refused (its "protocol version" alert) or that the
// client refused (an older version offered). Any other failure (the peer
// went away, a timeout, a malformed record) is no refusal: none.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>

namespace norvalis::support {

enum class TlsRefusalKind : std::uint8_t {
    certificate = 1,       // the certificate failed verification; `verify_result` says why
    protocol_version = 2,  // no TLS version both sides accept
};

struct TlsRefusal {
    TlsRefusalKind kind = TlsRefusalKind::certificate;
    long verify_result = 0;  // X509_V_ERR_*, for a certificate refusal; 0 otherwise

    friend bool operator==(const TlsRefusal&, const TlsRefusal&) = default;
};

inline TlsRefusal certificate_refusal(long verify_result) { return {TlsRefusalKind::certificate, verify_result}; }

std::optional<TlsRefusal> tls_handshake_refusal(const SSL* ssl, const boost::system::error_code& error);

// "certificate-verification-failed" or "protocol-version".
std::string_view tls_refusal_kind_word(TlsRefusalKind kind) noexcept;
// Why: OpenSSL's words for the verification result, or kProtocolVersionWords.
std::string_view tls_refusal_reason(const TlsRefusal& refusal) noexcept;
inline constexpr std::string_view kProtocolVersionWords = "the server offers no TLS version from 1.2 on";

// Every text `tls_refusal_reason` can answer, once each.
std::span<const std::string_view> tls_refusal_reasons();

}  // namespace norvalis::support
