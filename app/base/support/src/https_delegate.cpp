/*
 * Decides whether a server's certificate chain is accepted, optionally adding certificates from a
 * PEM bundle named by an environment variable to the platform's roots. The path is fixed when the
 * delegate is built, but the bundle is read and parsed again for each challenge that needs it.
 * Without a path the challenge goes back for default handling; with one, the parsed anchors are
 * put into the challenge's ServerTrust, which OpenSSL then evaluates. Every failure on that second
 * route cancels the challenge, so a broken bundle never falls back to the platform roots alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "norvalis/app/support/https_session.hpp"
#include "norvalis/support/base64.hpp"
#include "text_rules.hpp"

namespace norvalis::app::support {
namespace {

constexpr std::string_view kBeginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndLine = "-----END CERTIFICATE-----";

// The descriptor is closed on every path once it is held here.
struct FileHandle {
    int fd;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<std::string> readBundle(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO with no writer; the
    // regular-file test below then rejects it.
    FileHandle file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) return std::nullopt;
    struct stat info {};
    // Asking the descriptor rather than the path ensures that the file checked is the file read.
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > maximumCertificateBundleBytes) {
        return std::nullopt;
    }
    // One byte past the limit catches a file that grew since fstat.
    std::string bytes(maximumCertificateBundleBytes + 1, '\0');
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(file.fd, bytes.data() + total, bytes.size() - total);
        if (got < 0) {
            // A signal that interrupts the read before any data arrived is no failure; the same
            // range is read again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    // A file of exactly the limit leaves the spare byte unused and passes; filling that byte makes
    // total the limit plus one, which is refused. An empty file is refused too.
    if (total == 0 || total > maximumCertificateBundleBytes) return std::nullopt;
    bytes.resize(total);
    return bytes;
}

// Lines split at every line ending: LF, VT, FF, CR, NEL, LS, PS each end a line.
std::vector<std::string_view> lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. CR and LF count separately,
    // so "a\r\nb" gives "a", "" and "b"; a line ending at the very end adds no empty last line.
    std::vector<std::string_view> result;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        if (byte == 0x0A || byte == 0x0B || byte == 0x0C || byte == 0x0D) {
            length = 1;
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            length = 2;
        } else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            length = 3;
        }
        if (length == 0) {
            ++i;
            continue;
        }
        result.push_back(text.substr(start, i - start));
        i += length;
        start = i;
    }
    // Keeps a last line that has no line ending, such as an end marker at the end of the file.
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

std::optional<Certificate> certificateFromDER(const std::string& der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    const auto* end = cursor + der.size();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (certificate == nullptr) return std::nullopt;
    // d2i_X509 moves the cursor past what it parsed, so a cursor short of the end means extra
    // bytes follow the certificate, and the whole block is refused.
    if (cursor != end) {
        X509_free(certificate);
        return std::nullopt;
    }
    return Certificate(certificate, X509Free{});
}

std::optional<std::string> variable(const ports::EnvironmentMap& environment, const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

ports::EnvironmentMap processCertificateVariables() {
    ports::EnvironmentMap environment;
    for (const char* name : {"VEXIL_CA_CERTIFICATE", "SSL_CERT_FILE"}) {
        // getenv gives null for an unset variable, which is left out of the map; a variable set to
        // nothing is kept here and passed over by the constructor.
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    }
    return environment;
}

}  // namespace

ServerTrust::ServerTrust(std::vector<Certificate> chain, std::string host, bool hostIsIP,
                         norvalis::support::TrustRoots platformRoots)
    : chain_(std::move(chain)), host_(std::move(host)), hostIsIP_(hostIsIP), platformRoots_(std::move(platformRoots)) {}

void ServerTrust::setAnchorCertificates(std::vector<Certificate> anchors) {
    // Replaces earlier anchors instead of adding to them.
    anchors_ = std::move(anchors);
    // As the platform does: setting anchors trusts only them until told otherwise.
    anchorsOnly_ = true;
}

bool ServerTrust::evaluate() const {
    // A chain that cannot even be put to the test counts as refused, unspecified.
    verifyResult_ = X509_V_ERR_UNSPECIFIED;
    if (chain_.empty()) return false;
    // Declared before the context, so the store is destroyed after the context that refers to it.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    struct StackFree {
        // Frees only the stack itself: pushing took no references, and chain_ still owns the
        // certificates.
        void operator()(STACK_OF(X509) * stack) const noexcept { sk_X509_free(stack); }
    };
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!store || !context || !untrusted) return false;
    if (!anchorsOnly_) norvalis::support::load_trust_roots(store.get(), platformRoots_);
    for (const auto& anchor : anchors_) X509_STORE_add_cert(store.get(), anchor.get());
    // Starts at 1 because the front of the chain is the server's own certificate, passed
    // separately below. The rest only help to build a path and are not trusted for having been
    // sent.
    for (std::size_t i = 1; i < chain_.size(); ++i) sk_X509_push(untrusted.get(), chain_[i].get());
    if (X509_STORE_CTX_init(context.get(), store.get(), chain_.front().get(), untrusted.get()) != 1) return false;
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    // An IP address is matched against the certificate's IP entries and a name against its host
    // names, so the flag has to agree with the form of host_.
    const bool hostSet = hostIsIP_ ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host_.c_str()) == 1
                                   : X509_VERIFY_PARAM_set1_host(parameters, host_.c_str(), host_.size()) == 1;
    if (!hostSet) return false;
    const bool trusted = X509_verify_cert(context.get()) == 1;
    verifyResult_ = trusted ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
    // Keeps the result consistent with the return value: a refusal never leaves X509_V_OK, which
    // callers read as "no refusal to report".
    if (!trusted && verifyResult_ == X509_V_OK) verifyResult_ = X509_V_ERR_UNSPECIFIED;
    // OpenSSL's error queue belongs to the thread; entries left by a failed verification could be
    // taken for the error of a later TLS call.
    ERR_clear_error();
    return trusted;
}

NorvalisHTTPSDelegate::NorvalisHTTPSDelegate(bool rejectRedirects)
    : NorvalisHTTPSDelegate(rejectRedirects, processCertificateVariables()) {}

NorvalisHTTPSDelegate::NorvalisHTTPSDelegate(bool rejectRedirects, const ports::EnvironmentMap& environment)
    : rejectRedirects_(rejectRedirects) {
    // The order is the precedence, and an empty value counts as unset: with
    // VEXIL_CA_CERTIFICATE="" and SSL_CERT_FILE="/a.pem", the path is "/a.pem".
    for (const char* name : {"VEXIL_CA_CERTIFICATE", "SSL_CERT_FILE"}) {
        auto value = variable(environment, name);
        if (value && !value->empty()) {
            certificatePath_ = std::move(value);
            break;
        }
    }
}

void NorvalisHTTPSDelegate::didReceiveChallenge(const AuthenticationChallenge& challenge,
                                                const ChallengeCompletion& completion) const {
    // Each path through this method calls the completion exactly once and before returning; the
    // session relies on that, since its callback writes to a local variable.
    if (challenge.authenticationMethod != authenticationMethodServerTrust || !certificatePath_) {
        completion(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    if (!challenge.serverTrust) {
        completion(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
        return;
    }
    const auto certificates = loadCertificates();
    if (!certificates || !certificates->has_value()) {
        completion(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
        return;
    }
    challenge.serverTrust->setAnchorCertificates(**certificates);
    // Must follow setAnchorCertificates, which switches to anchors only; in the other order the
    // platform roots would be left out.
    challenge.serverTrust->setAnchorCertificatesOnly(false);
    if (!challenge.serverTrust->evaluate()) {
        completion(AuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
        return;
    }
    completion(AuthChallengeDisposition::useCredential, URLCredential{challenge.serverTrust});
}

void NorvalisHTTPSDelegate::willPerformHTTPRedirection(const HTTPURLResponse&, URLRequest proposed,
                                                       const RedirectCompletion& completion) const {
    if (rejectRedirects_) {
        completion(std::nullopt);
    } else {
        completion(std::move(proposed));
    }
}

// Three outcomes: an error for an unusable bundle, an empty optional when no path is set, and
// otherwise at least one certificate. One bad block fails the whole bundle.
std::expected<std::optional<std::vector<Certificate>>, CertificateError> NorvalisHTTPSDelegate::loadCertificates()
    const {
    const auto invalid = std::unexpected(CertificateError::invalidBundle);
    if (!certificatePath_) return std::optional<std::vector<Certificate>>{};
    const auto bytes = readBundle(*certificatePath_);
    if (!bytes || !text_rules::isWellFormedUTF8(*bytes)) return invalid;
    std::vector<Certificate> certificates;
    std::optional<std::string> reading;
    for (const std::string_view line : lines(*bytes)) {
        // Markers must match the whole line exactly. Text outside a block is skipped, while every
        // other line inside one is gathered as base64.
        if (line == kBeginLine) {
            // A begin marker inside an open block means the previous certificate was cut off.
            if (reading) return invalid;
            reading.emplace();
        } else if (line == kEndLine) {
            if (!reading) return invalid;
            const auto der = norvalis::support::base64_decode(*reading);
            if (!der) return invalid;
            auto certificate = certificateFromDER(*der);
            if (!certificate) return invalid;
            certificates.push_back(std::move(*certificate));
            reading.reset();
        } else if (reading) {
            reading->append(line);
        }
    }
    // Refuses a block still open at the end of the file, and a file without any certificate.
    if (reading || certificates.empty()) return invalid;
    return std::optional<std::vector<Certificate>>(std::move(certificates));
}

}  // namespace norvalis::app::support
