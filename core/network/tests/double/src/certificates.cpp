/*
 * Builds X.509 certificates in memory and turns them and their keys into PEM text. A CA signs
 * itself, and a leaf takes its issuer name, key identifier and signature from the CA passed in, so
 * the CA has to exist first. Both go through one helper for the shared fields, then get their
 * extensions, and are signed last because the signature covers everything before it. Each OpenSSL
 * failure ends in one exception carrying the library's reason.
 */
#include "certificates.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace norvalis::network::hosted_double {

namespace {

// ERR_get_error takes the oldest entry of this thread's queue, which is usually nearest the cause.
// The rest is cleared, so a later failure cannot report a leftover reason.
[[noreturn]] void fail(const char* what) {
    std::string text = std::string("certificate: ") + what;
    if (unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    throw std::runtime_error(text);
}

// OpenSSL calls differ in what they return on success: many give 1, while X509_sign gives the
// signature's size. Zero and negative values are the failures, hence the test for a positive
// result.
void check(int result, const char* what) {
    if (result <= 0) fail(what);
}

// Random serials keep certificates from one issuer distinct without a counter. BN_free accepts
// null, so one branch covers both a failed allocation and a failed draw.
void random_serial(X509* cert) {
    BIGNUM* serial = BN_new();
    if (serial == nullptr || BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) {
        BN_free(serial);
        fail("serial");
    }
    // Writes into the serial the certificate already owns, so the returned pointer must not be
    // freed.
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
    BN_free(serial);
    if (integer == nullptr) fail("serial");
}

// The context supplies the certificates that values such as "hash" and "keyid:always" are computed
// from. The subject therefore needs its public key, and the issuer its key identifier, before this
// is called.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) fail("extension");
    int added = X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so ours is freed whether or not it worked, and only then is the
    // result checked.
    X509_EXTENSION_free(extension);
    check(added, "extension");
}

// Fills in what a CA and a leaf have in common. The times are seconds relative to now: -3600 means
// one hour ago. Issuer, extensions and signature are left to the caller.
X509Ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long not_before, long not_after) {
    X509Ptr cert(X509_new());
    if (!cert) fail("new certificate");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert.get(), 2), "version");
    random_serial(cert.get());
    if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before) == nullptr) fail("not before");
    if (X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after) == nullptr) fail("not after");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "subject");
    check(X509_set_pubkey(cert.get(), key), "public key");
    return cert;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    // The pointer refers to the BIO's own memory, so the text is copied before the caller frees
    // the BIO.
    long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) fail("key");
    return key;
}

KeyAndCertificate make_ca(const std::string& common_name) {
    KeyAndCertificate ca;
    ca.key = make_key();
    // Valid from an hour ago until 604,800 seconds, or seven days, from now.
    ca.certificate = new_certificate(ca.key.get(), common_name, -3600, 7 * 86'400);
    X509* cert = ca.certificate.get();
    // Issuer and subject are the same name, which together with the CA's own key below makes it
    // self-signed.
    check(X509_set_issuer_name(cert, X509_get_subject_name(cert)), "issuer");
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Leaves need this identifier: their "keyid:always" extension fails if the issuer has none.
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, ca.key.get(), EVP_sha256()), "sign");
    return ca;
}

KeyAndCertificate make_leaf(const KeyAndCertificate& issuer, const LeafSpec& spec) {
    KeyAndCertificate leaf;
    leaf.key = make_key();
    const std::string common_name = spec.dns_names.empty() ? std::string("hosted double") : spec.dns_names.front();
    leaf.certificate = new_certificate(leaf.key.get(), common_name, spec.not_before_seconds, spec.not_after_seconds);
    X509* cert = leaf.certificate.get();
    check(X509_set_issuer_name(cert, X509_get_subject_name(issuer.certificate.get())), "issuer");
    add_extension(cert, issuer.certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, issuer.certificate.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert, issuer.certificate.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert, issuer.certificate.get(), NID_authority_key_identifier, "keyid:always");
    // Builds one comma-separated list, with the comma only from the second entry on. A DNS name
    // "a" and an address "b" give "DNS:a,IP:b". With both lists empty the extension is left out,
    // since an empty value would be rejected.
    std::string names;
    for (const auto& dns : spec.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const auto& ip : spec.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) add_extension(cert, issuer.certificate.get(), NID_subject_alt_name, names);
    check(X509_sign(cert, issuer.key.get(), EVP_sha256()), "sign");
    return leaf;
}

std::string certificate_pem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) fail("certificate PEM");
    return bio_text(bio.get());
}

std::string private_key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    // No cipher and no passphrase are given, so the key is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("key PEM");
    }
    return bio_text(bio.get());
}

}  // namespace norvalis::network::hosted_double
