#pragma once

// The origin of the maker's hosted service ("https://host[:port]"), as every
// part of the core behind the C interface uses it: the record-stream
// transport, the hosted fetches and the token claims key (origin + "/auth").
//
// core-ffi only declares it. The final link chooses the definition:
// - core-ffi-origin: the build's NORVALIS_HOSTED_ORIGIN. The application
//   links this one; nothing at run time changes it.
// - core-ffi-test-origin: the environment variable
//   NORVALIS_TEST_HOSTED_ORIGIN, read once at the first call (the build's
//   value when it is unset), so that a test executable can point the core at
//   the hosted-service double on its ephemeral port. Only test executables
//   link it.
//
// The value never changes within a process; safe to call from any thread.

#include <string_view>

namespace norvalis::ffi {

std::string_view hosted_origin();

}  // namespace norvalis::ffi
