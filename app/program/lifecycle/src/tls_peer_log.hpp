#pragma once

// What the program's log says about refused TLS servers. A refusal of a
// client's server (support::TlsPeerReport) is written as one line,
//   [WARN] tls:peer-refused {"client": "record-stream" | "hosted-requests" |
//          "application", "refused": "certificate-verification-failed" |
//          "protocol-version", "why": OpenSSL's words for the verification
//          result, or "the server offers no TLS version from 1.2 on"}
// when it differs from the refusal last written for that client; an accepted
// handshake clears the client's, so that the next refusal is written again.
// A server refused on every retry is said once, not once a retry.
//
// Reports that come before the log exists are kept, the last one per client,
// and written once `attach` gives the log. Lines are written on the executor
// `attach` names, in the order the reports came.
//
// Threads: `report` from any thread (the core's network threads, the
// application's io threads); `attach` once.

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "norvalis/app/observability/logger.hpp"
#include "norvalis/app/support/tls_peers.hpp"

namespace norvalis::app::lifecycle {

class TlsPeerLog {
public:
    static constexpr std::string_view event = "tls:peer-refused";

    void report(const support::TlsPeerReport& report);
    void attach(std::shared_ptr<observability::Logger> logger, boost::asio::any_io_executor executor);

    // The line's metadata for one refusal.
    static observability::LogMetadata metadata(support::TlsClient client, const norvalis::support::TlsRefusal& refusal);

private:
    struct Known {
        std::optional<norvalis::support::TlsRefusal> refusal;
        bool written = false;
    };
    void write(support::TlsClient client, const norvalis::support::TlsRefusal& refusal);

    std::mutex mutex_;
    std::array<Known, 3> known_;  // by client
    std::shared_ptr<observability::Logger> logger_;
    boost::asio::any_io_executor executor_;
};

}  // namespace norvalis::app::lifecycle
