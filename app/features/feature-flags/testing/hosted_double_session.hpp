#pragma once

// The HTTPS session of the tests that talk to the hosted-service double over
// real TLS on loopback: a connection to one of the double's host names on
// port 443 goes to the double's port on 127.0.0.1 (the name check, SNI and
// "Host" keep the URL's own host), and the double's authority, named to the
// delegate through VEXIL_CA_CERTIFICATE, is the only trust root.

#include <initializer_list>
#include <memory>
#include <string>

#include "norvalis/app/ports/environment.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/https_session.hpp"
#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace norvalis::app::feature_flags::hosted_session {

// The environment a delegate reads the double's authority from.
inline ports::EnvironmentMap environmentFor(const network::hosted_double::HostedServiceDouble& hosted) {
    return ports::EnvironmentMap{{"VEXIL_CA_CERTIFICATE", hosted.ca_file().string()}};
}

// Each of `hosts` on port 443 leads to the double.
inline support::NorvalisURLSession::Configuration configurationFor(
    const network::hosted_double::HostedServiceDouble& hosted,
    std::initializer_list<std::string> hosts = {"hosted.test"}) {
    support::NorvalisURLSession::Configuration configuration;
    const std::string port = std::to_string(hosted.port());
    for (const std::string& host : hosts) configuration.connectOverrides.push_back({host, "443", "127.0.0.1", port});
    // The double's authority, added by the delegate, is all these connections
    // need: reading the machine's whole bundle for every connection would cost
    // more than the exchange itself.
    configuration.platformRoots = {};
    return configuration;
}

// A session on `runtime` whose delegate refuses redirects and trusts the
// double, with `configurationFor(hosted, hosts)`.
inline std::shared_ptr<support::NorvalisURLSession> sessionFor(
    runtime::Runtime& runtime, const network::hosted_double::HostedServiceDouble& hosted,
    std::initializer_list<std::string> hosts = {"hosted.test"}) {
    auto delegate = std::make_shared<const support::NorvalisHTTPSDelegate>(true, environmentFor(hosted));
    return std::make_shared<support::NorvalisURLSession>(runtime.io(), runtime.blocking(), std::move(delegate),
                                                         configurationFor(hosted, hosts));
}

}  // namespace norvalis::app::feature_flags::hosted_session
