// What the log says when the hosted service's TLS server is refused: the
// program's three kinds of HTTPS connection (the core's record stream, the
// core's hosted calendar and settings requests, the application's own
// sessions: the feature flags, the onboarding check) each write one line
// that says that the certificate failed verification and why, in OpenSSL's
// words, or that the server offers no TLS version the program accepts, and
// nothing of the token or the request. The double serves the signed-in
// account at port 443 of an address of the test's own (the feature-flag
// bootstrap refuses an origin with a port: root is needed, else skipped)
// with the certificate or the TLS versions of the case; the program trusts
// the double's CA, and a companion starts a recording.

#include <ostream>
#include <string>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct RefusalCase {
    const char* name;
    const char* certificate;  // the double's --certificate, or empty
    const char* tlsVersions;  // its --tls-versions, or empty
    const char* refused;
    const char* why;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class TlsRefusalLine : public ProgramFixture, public ::testing::WithParamInterface<RefusalCase> {
protected:
    void SetUp() override {
        if (!canServeAnAccount()) GTEST_SKIP() << "the double's port 443 needs root";
        ProgramFixture::SetUp();
    }
};

TEST_P(TlsRefusalLine, EachKindOfConnectionSaysWhyTheServerWasRefused) {
    const auto& c = GetParam();
    auto options = hostedAccount(JSON::object());
    options.certificate = c.certificate;
    options.tlsVersions = c.tlsVersions;
    startPeers(options);
    ASSERT_FALSE(HasFatalFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());
    std::string session;
    startRecording(session);
    ASSERT_FALSE(HasFatalFailure());

    for (const char* client : {"record-stream", "hosted-requests", "application"}) {
        SCOPED_TRACE(client);
        const JSON told{{"client", client}, {"refused", c.refused}, {"why", c.why}};
        EXPECT_TRUE(eventually([&] { return logHas("tls:peer-refused", {{"client", client}}); }, 90s)) << diagnostics();
        // The line holds these words and nothing else: no token, no URL.
        for (const auto& line : logEntries("tls:peer-refused")) {
            if (line.value("client", "") == client) EXPECT_EQ(line, told);
        }
    }
    // Refused on every retry alike, each client's server is said once.
    std::map<std::string, int> lines;
    for (const auto& line : logEntries("tls:peer-refused")) ++lines[line.value("client", "")];
    for (const auto& [client, count] : lines) EXPECT_EQ(count, 1) << client;
    // No request reached the double.
    EXPECT_TRUE(doubleRequests().empty()) << diagnostics();
    terminateProgram();
    expectNothingLeftButTheDouble();
}

INSTANTIATE_TEST_SUITE_P(Server, TlsRefusalLine,
                         ::testing::Values(RefusalCase{"AnotherCA", "other-ca", "", "certificate-verification-failed",
                                                       "unable to get local issuer certificate"},
                                           RefusalCase{"Expired", "expired", "", "certificate-verification-failed",
                                                       "certificate has expired"},
                                           // The origin names the double by its address.
                                           RefusalCase{"AnotherHost", "other-host", "",
                                                       "certificate-verification-failed", "IP address mismatch"},
                                           RefusalCase{"OnlyTls11", "", "only-1.1", "protocol-version",
                                                       "the server offers no TLS version from 1.2 on"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvalis::app::main
