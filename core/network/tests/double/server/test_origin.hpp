#pragma once

// The hosted-service double as the hosted origin of another process: the
// application or a C program started with NORVALIS_TEST_HOSTED_ORIGIN and
// VEXIL_CA_CERTIFICATE pointing at it, signed in through the fake Vexil tool.
//
// `serve_as_test_origin` answers the double's origin by address,
// "https://127.0.0.1:<port>" (the certificate names 127.0.0.1, and a client
// given an address never tries ::1 first), and makes the double accept what
// the fake tool's signed-in account 1 presents: the token
// ffi::testing::vexil_token(1, origin), whose claims sit under origin +
// "/auth", for account "acct-1". It also sets this process's
// NORVALIS_TEST_HOSTED_ORIGIN to that origin, so that a fake Vexil place set
// up here hands out the same token; that variable is read once, so call it
// before anything in this process asks for the hosted origin.

#include <string>

#include "norvalis/hosted_double/hosted_service_double.hpp"

namespace norvalis::network::hosted_double {

inline constexpr int kSignedInVexilAccount = 1;
inline constexpr std::string_view kSignedInVexilAccountId = "acct-1";

std::string serve_as_test_origin(HostedServiceDouble& service);

}  // namespace norvalis::network::hosted_double
