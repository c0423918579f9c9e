#pragma once

// How the program's TLS handshakes end, for its log: why a server was
// refused (its certificate's verification result, or no TLS version from 1.2
// on: norvalis/support/tls_refusal.hpp), or that one was accepted.
//
// HTTPS sessions are made all through the program, by modules that have no
// log of their own, and the core's connections are told through its C
// interface; so every handshake reports to one process-wide observer, which
// the program installs once its log exists (the application's sessions
// report as `application`; the core bridge forwards the core's under the
// core's conversations). Without an observer a report goes nowhere.
//
// Threads: any. The observer runs on the reporting thread, outside the
// slot's lock, and must return quickly; installing another (or none)
// replaces it for later reports.

#include <functional>
#include <optional>
#include <string_view>

#include "norvalis/support/tls_refusal.hpp"

namespace norvalis::app::support {

enum class TlsClient {
    recordStream,    // the core's record stream
    hostedRequests,  // the core's hosted calendar, settings and notes
    application,     // the application's own HTTPS sessions
};
// "record-stream", "hosted-requests", "application".
std::string_view tlsClientWord(TlsClient client) noexcept;

struct TlsPeerReport {
    TlsClient client = TlsClient::application;
    std::optional<norvalis::support::TlsRefusal> refusal;  // none: the server was accepted
    friend bool operator==(const TlsPeerReport&, const TlsPeerReport&) = default;
};

using TlsPeerObserver = std::function<void(const TlsPeerReport&)>;

void setTlsPeerObserver(TlsPeerObserver observer);
void reportTlsPeer(const TlsPeerReport& report);

}  // namespace norvalis::app::support
