#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "support.hpp"
#include "test_client.hpp"

namespace norvalis::network::hosted_double::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPreferences = "/backend-api/meetings/settings/preferences";

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t thread_count() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

TEST(HostedDoubleTls, ServerCertificatesAreCheckedAsAClientChecksThem) {
    struct Case {
        const char* what;
        ServerCertificate certificate;
        std::string host;
        long verify_result;
    };
    const Case cases[] = {
        {"trusted, by name", ServerCertificate::Trusted, "localhost", X509_V_OK},
        {"trusted, by address", ServerCertificate::Trusted, "127.0.0.1", X509_V_OK},
        {"another CA", ServerCertificate::OtherCa, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired", ServerCertificate::Expired, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
        {"another host", ServerCertificate::OtherHost, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
        {"another host, by address", ServerCertificate::OtherHost, "127.0.0.1", X509_V_ERR_IP_ADDRESS_MISMATCH},
    };
    HostedServiceDouble service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.clear_log();
        service.present_certificate(c.certificate);
        ClientOptions options = trusting(service);
        options.host = c.host;
        Connection connection(service.port(), options);
        EXPECT_EQ(connection.verify_result(), c.verify_result);
        EXPECT_EQ(connection.error().empty(), c.verify_result == X509_V_OK) << connection.error();
        ASSERT_TRUE(service.wait_for_connections(1, 5s));
        const auto connections = service.connections();
        ASSERT_EQ(connections.size(), 1u);
        EXPECT_EQ(connections[0].sni, c.host == "localhost" ? "localhost" : "");
        EXPECT_EQ(connections[0].alpn_offered, std::vector<std::string>{"http/1.1"});
        EXPECT_EQ(connections[0].handshake_error.empty(), c.verify_result == X509_V_OK);
    }
    // The other CA's certificate is there to be trusted instead.
    ClientOptions other;
    other.ca_file = service.other_ca_file();
    service.present_certificate(ServerCertificate::OtherCa);
    EXPECT_EQ(Connection(service.port(), other).verify_result(), X509_V_OK);
}

// An old service: a client that asks for TLS 1.2 or later is refused, one
// that still takes TLS 1.1 gets it.
TEST(HostedDoubleTls, AServiceOfOnlyTls11RefusesCurrentClients) {
    HostedServiceDouble service;
    service.offer_tls_versions(TlsVersions::OnlyTls1_1);
    const Connection current(service.port(), trusting(service));
    EXPECT_NE(current.error().find("protocol version"), std::string::npos) << current.error();
    ClientOptions old = trusting(service);
    old.allow_tls_1_1 = true;
    const Connection older(service.port(), old);
    EXPECT_EQ(older.error(), "");
    EXPECT_EQ(older.protocol_version(), TLS1_1_VERSION);

    service.offer_tls_versions(TlsVersions::Current);
    const Connection again(service.port(), trusting(service));
    EXPECT_EQ(again.error(), "");
    EXPECT_GE(again.protocol_version(), TLS1_2_VERSION);
}

TEST(HostedDoubleTls, BundleFilesHaveTheSizesAndSectionsOfTheClientsCases) {
    HostedServiceDouble service;
    const BundleFiles files = service.bundle_files();
    EXPECT_EQ(std::filesystem::file_size(files.exact_limit), 1'048'576u);
    EXPECT_EQ(std::filesystem::file_size(files.over_limit), 1'048'577u);
    const std::string key_only = contents(files.key_only);
    EXPECT_NE(key_only.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(key_only.find("CERTIFICATE"), std::string::npos);
    const std::string both = contents(files.certificate_and_key);
    EXPECT_TRUE(both.starts_with(service.ca_pem()));
    EXPECT_NE(both.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    // The filler does not hide the certificate from a PEM reader.
    for (const auto& bundle : {files.exact_limit, files.certificate_and_key}) {
        ClientOptions options;
        options.ca_file = bundle;
        EXPECT_EQ(Connection(service.port(), options).verify_result(), X509_V_OK) << bundle;
    }
}

TEST(HostedDoubleLifecycle, DoublesRunSideBySideWithFreshCertificatesAndLeaveNothing) {
    const std::size_t threads_before = thread_count();
    std::filesystem::path first_directory;
    {
        HostedServiceDouble first;
        HostedServiceDouble second;
        first_directory = first.directory();
        EXPECT_NE(first.port(), second.port());
        EXPECT_NE(first.ca_pem(), second.ca_pem());
        EXPECT_NE(first.directory(), second.directory());
        EXPECT_EQ(contents(first.ca_file()), first.ca_pem());
        for (HostedServiceDouble* service : {&first, &second}) {
            Connection http(service->port(), trusting(*service));
            EXPECT_EQ(http.request("GET", kPreferences, bearer_headers()).status, 200u);
        }
        // Each trusts its own CA only.
        ClientOptions crossed;
        crossed.ca_file = second.ca_file();
        EXPECT_NE(Connection(first.port(), crossed).verify_result(), X509_V_OK);
        EXPECT_EQ(first.requests().size(), 1u);
        EXPECT_EQ(second.requests().size(), 1u);

        // The plain port serves the same routes.
        ClientOptions plain;
        plain.tls = false;
        plain.host = "127.0.0.1";
        Connection http(first.plain_port(), plain);
        EXPECT_EQ(http.request("GET", kPreferences, bearer_headers()).status, 200u);
        EXPECT_FALSE(first.requests().back().tls);
        EXPECT_EQ(first.plain_origin(), "http://127.0.0.1:" + std::to_string(first.plain_port()));
        EXPECT_EQ(first.sessions_endpoint(),
                  "https://localhost:" + std::to_string(first.port()) + "/backend-api/record/stream/v2/sessions");
    }
    EXPECT_FALSE(std::filesystem::exists(first_directory));

    // Start and stop again and again, with connections left open at the stop.
    for (int round = 0; round < 3; ++round) {
        HostedServiceDouble service;
        service.silence_connections(1);
        ClientOptions quick = trusting(service);
        quick.limit = 100ms;
        Connection held_open(service.port(), quick);
        Connection idle(service.port(), trusting(service));
        EXPECT_EQ(idle.request("GET", kPreferences, bearer_headers()).status, 200u);
        service.stop();
        EXPECT_NE(idle.read_some().end, End::None);
        service.stop();
    }
    EXPECT_EQ(thread_count(), threads_before);
}

}  // namespace
}  // namespace norvalis::network::hosted_double::testing
