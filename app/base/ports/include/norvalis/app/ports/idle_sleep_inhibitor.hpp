#pragma once

// Keeps the machine from idle sleep while a recording runs.
//
// `begin(reason)` asks the platform to hold off idle sleep and answers a
// token; `end(token)` lets it go. The calls never block on the platform and
// never fail: when the platform cannot be asked (no bus, a refusal) the
// inhibition simply does not take effect; a refusal known at once answers
// the empty token 0. `end` of the empty token, of an unknown token or of a
// token already ended does nothing. Safe from any thread.
//
// The Linux adapter is `norvalis::app::linux_logind::LogindIdleSleepInhibitor`
// (app/adapters/linux-logind); tests use `norvalis::app::fakes::FakeIdleSleepInhibitor`.

#include <cstdint>
#include <string_view>

namespace norvalis::app::ports {

class IdleSleepInhibitor {
public:
    using Token = std::uint64_t;
    static constexpr Token emptyToken = 0;

    virtual ~IdleSleepInhibitor() = default;

    virtual Token begin(std::string_view reason) = 0;
    virtual void end(Token token) = 0;
};

}  // namespace norvalis::app::ports
