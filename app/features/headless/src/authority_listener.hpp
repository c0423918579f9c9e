#pragma once

#include <cstdint>

#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What the authority confirmation tells the sign-in readiness above it when
// the cache cannot confirm the authority: the sign-in is to be probed again
// (a wake-recovery probe), or it cannot be proven under the probe
// generation given and recovery takes over (awaited).
class AuthorityListener {
public:
    virtual void revalidateSignin() = 0;
    virtual runtime::Async<void> authorityUnprovable(std::uint64_t probeGeneration) = 0;

protected:
    ~AuthorityListener() = default;
};

}  // namespace norvalis::app::headless
