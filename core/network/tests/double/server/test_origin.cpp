/*
 * Publishes the double's address origin in this process's environment and registers a token built
 * for that same string, so the account and the origin cannot disagree.
 */
#include "test_origin.hpp"

#include <cstdlib>
#include <stdexcept>

#include "vexil_place.hpp"

namespace norvalis::network::hosted_double {

std::string serve_as_test_origin(HostedServiceDouble& service) {
    std::string origin = service.ip_origin();
    // The 1 replaces a value inherited from the parent process.
    if (::setenv("NORVALIS_TEST_HOSTED_ORIGIN", origin.c_str(), 1) != 0) {
        throw std::runtime_error("cannot set NORVALIS_TEST_HOSTED_ORIGIN");
    }
    service.accept_credential(ffi::testing::vexil_token(kSignedInVexilAccount, origin),
                              std::string(kSignedInVexilAccountId));
    return origin;
}

}  // namespace norvalis::network::hosted_double
