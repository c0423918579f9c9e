#pragma once

// Throwaway certificates made with OpenSSL's API: a CA, the server
// certificates the double presents, and the PEM files tests hand to clients.
// Keys are P-256; every run makes new ones.

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace norvalis::network::hosted_double {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct KeyAndCertificate {
    PkeyPtr key;
    X509Ptr certificate;
};

struct LeafSpec {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_addresses;
    long not_before_seconds = -3600;  // relative to now
    long not_after_seconds = 86'400;
};

// Throws std::runtime_error with OpenSSL's reason when a step fails.
KeyAndCertificate make_ca(const std::string& common_name);
KeyAndCertificate make_leaf(const KeyAndCertificate& issuer, const LeafSpec& spec);
PkeyPtr make_key();

std::string certificate_pem(X509* certificate);
std::string private_key_pem(EVP_PKEY* key);

}  // namespace norvalis::network::hosted_double
