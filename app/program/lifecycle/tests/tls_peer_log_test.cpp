// The log's lines about refused TLS servers: one per refusal that differs
// from the last one written for its client, those before the log kept for it.

#include "tls_peer_log.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/testing/manual_executor.hpp"

namespace norvalis::app::lifecycle {
namespace {

using norvalis::support::certificate_refusal;
using norvalis::support::TlsRefusal;
using norvalis::support::TlsRefusalKind;
using support::TlsClient;
using support::TlsPeerReport;
using Entry = observability::CollectingLogger::Entry;

// Builds the expected entry; level and event name are the same for every refusal, so the tests
// vary only the client, the kind of refusal and its reason.
Entry line(std::string client, std::string refused, std::string why) {
    return {observability::LogLevel::warn,
            "tls:peer-refused",
            {{"client", std::move(client)}, {"refused", std::move(refused)}, {"why", std::move(why)}}};
}

// Reports made before attach are held per client and written once a logger and executor are given;
// later ones are compared with the last refusal written for the same client.
TEST(TlsPeerLog, SaysEachNewRefusalOfAClientOnceAndKeepsThoseBeforeTheLog) {
    testing::ManualExecutor main;
    auto logger = std::make_shared<observability::CollectingLogger>();
    TlsPeerLog log;
    const auto expired = certificate_refusal(X509_V_ERR_CERT_HAS_EXPIRED);
    const auto otherCa = certificate_refusal(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    const TlsRefusal oldVersion{TlsRefusalKind::protocol_version, 0};

    // Before the log: the last refusal of each client waits for it.
    log.report({TlsClient::recordStream, expired});
    // Replaces the expired certificate reported just before, which is therefore never written.
    log.report({TlsClient::recordStream, otherCa});
    log.report({TlsClient::hostedRequests, expired});
    // No refusal means the server was accepted, which drops the one waiting for this client. Of
    // three clients, only two have a line after attach.
    log.report({TlsClient::hostedRequests, std::nullopt});
    log.report({TlsClient::application, oldVersion});
    log.attach(logger, main.executor());
    // The lines are written through the executor, so it must run before the entries are read.
    main.runUntilIdle();
    EXPECT_EQ(logger->entries(),
              (std::vector<Entry>{
                  line("record-stream", "certificate-verification-failed", "unable to get local issuer certificate"),
                  line("application", "protocol-version", "the server offers no TLS version from 1.2 on")}));

    struct Step {
        TlsPeerReport report;
        std::vector<Entry> written;
    };
    // The steps share one log and build on each other and on the lines written at attach, so their
    // order matters. The last step writes nothing because that refusal was already written then,
    // while the hosted requests' first line appears even though the record stream had the same
    // reason: clients are remembered separately.
    const std::vector<Step> steps = {
        {{TlsClient::recordStream, otherCa}, {}},  // every retry refused alike: said once
        {{TlsClient::recordStream, expired},
         {line("record-stream", "certificate-verification-failed", "certificate has expired")}},
        {{TlsClient::recordStream, std::nullopt}, {}},
        {{TlsClient::recordStream, expired},  // accepted in between: said again
         {line("record-stream", "certificate-verification-failed", "certificate has expired")}},
        {{TlsClient::hostedRequests, expired},
         {line("hosted-requests", "certificate-verification-failed", "certificate has expired")}},
        {{TlsClient::application, oldVersion}, {}},
    };
    for (const auto& step : steps) {
        // Only entries past this count belong to the step, so an unexpected extra line shows up as
        // well as a missing one.
        const auto before = logger->entries().size();
        log.report(step.report);
        main.runUntilIdle();
        const auto entries = logger->entries();
        EXPECT_EQ(std::vector<Entry>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
                  step.written)
            << support::tlsClientWord(step.report.client);
    }
}

}  // namespace
}  // namespace norvalis::app::lifecycle
