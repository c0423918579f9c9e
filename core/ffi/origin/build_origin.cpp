/*
 * Returns a view of the origin compiled in as a macro.
 */
#include <norvalis/ffi/hosted_origin.hpp>

namespace norvalis::ffi {

std::string_view hosted_origin() { return NORVALIS_HOSTED_ORIGIN; }

}  // namespace norvalis::ffi
