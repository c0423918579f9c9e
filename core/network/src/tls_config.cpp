#include "tls_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "norvalis/support/tls_settings.hpp"

namespace norvalis::network {
namespace {

// The network runtime is never torn down, so TLS conversations (and the
// engine threads waiting for them) may still run while the process exits.
// OpenSSL's own exit handler would free its tables underneath them; it is
// told to leave them to the system. Only OpenSSL's first initialisation in
// the process can say so, and any static initialiser of the program may hash
// something first: hence a constructor that runs before the ordinary static
// initialisers. Priority 101 stays free for a program that must choose
// OpenSSL's allocator before any allocation.
[[gnu::constructor(102)]] void keep_openssl_until_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

// Asio's TLS contexts share one process-wide initialisation record held by a
// function-local static; a context made after that static was destroyed at
// exit would copy a freed reference. A reference held for the life of the
// process keeps the record.
void keep_asio_tls_init() {
    static const auto* const kept = new boost::asio::ssl::detail::openssl_init<true>();
    (void)kept;
}

std::unexpected<TlsError> bundle_failure() { return std::unexpected(TlsError{std::string(kBundleError)}); }

// The file's bytes, or none on any problem.
std::optional<std::string> read_bundle(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
        static_cast<std::uint64_t>(info.st_size) > kMaxBundleBytes) {
        return std::nullopt;
    }
    // Read one byte past the limit, so that a file that grew since fstat is caught.
    std::string bytes(kMaxBundleBytes + 1, '\0');
    std::size_t total = 0;
    while (total < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    if (total > kMaxBundleBytes) return std::nullopt;
    bytes.resize(total);
    return bytes;
}

// Adds every CERTIFICATE section to the store; false on a malformed section,
// a refused certificate, or no certificate at all.
bool add_bundle_certificates(X509_STORE* store, const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return false;
    std::size_t certificates = 0;
    ERR_clear_error();
    while (true) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
            const unsigned long code = ERR_peek_last_error();
            ERR_clear_error();
            // Running out of sections is the normal end; anything else is malformed.
            const bool end = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
            return end && certificates > 0;
        }
        bool ok = true;
        if (std::strcmp(name, "CERTIFICATE") == 0) {
            const unsigned char* cursor = data;
            X509* certificate = d2i_X509(nullptr, &cursor, length);
            ok = certificate != nullptr && cursor == data + length && X509_STORE_add_cert(store, certificate) == 1;
            X509_free(certificate);
            ++certificates;
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!ok) {
            ERR_clear_error();
            return false;
        }
    }
}

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> find_trust_bundle(const EnvironmentLookup& lookup) {
    for (const std::string_view name : {"VEXIL_CA_CERTIFICATE", "SSL_CERT_FILE"}) {
        if (auto value = lookup(name); value && !value->empty()) return std::filesystem::path(*value);
    }
    return std::nullopt;
}

std::expected<TlsContext, TlsError> tls_client_config(const std::optional<std::filesystem::path>& bundle) {
    namespace ssl = boost::asio::ssl;
    keep_asio_tls_init();
    auto shared = support::tls_client_context(support::platform_trust_roots());
    if (!shared) return std::unexpected(TlsError{std::move(shared.error())});
    TlsContext context;
    try {
        // The asio context takes the OpenSSL context over.
        context = std::make_shared<ssl::context>(shared->get());
        shared->release();
    } catch (const std::exception& error) {
        return std::unexpected(TlsError{error.what()});
    }
    if (bundle) {
        const auto pem = read_bundle(*bundle);
        if (!pem || !add_bundle_certificates(SSL_CTX_get_cert_store(context->native_handle()), *pem)) {
            return bundle_failure();
        }
    }
    return context;
}

std::expected<TlsContext, TlsError> tls_client_config() {
    return tls_client_config(find_trust_bundle(&process_environment));
}

bool prepare_connection(SSL* ssl, const std::string& hostname, bool host_is_ip) {
    return support::prepare_tls_connection(ssl, hostname, host_is_ip);
}

}  // namespace norvalis::network
