/*
 * Resolves the origin once into a function-local static, so later views stay valid; an empty
 * variable counts as unset.
 */
#include <cstdlib>
#include <string>

#include <norvalis/ffi/hosted_origin.hpp>

namespace norvalis::ffi {

std::string_view hosted_origin() {
    static const std::string origin = [] {
        const char* value = std::getenv("NORVALIS_TEST_HOSTED_ORIGIN");
        return std::string(value != nullptr && *value != '\0' ? value : NORVALIS_HOSTED_ORIGIN);
    }();
    return origin;
}

}  // namespace norvalis::ffi
