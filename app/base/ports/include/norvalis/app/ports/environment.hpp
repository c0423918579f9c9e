#pragma once

// The process environment as product code sees it: a snapshot to read rules
// from, and the one setter start-up uses to hand values on to every child.
//
// A snapshot is a copy: later changes of the environment do not show in it,
// and reading it needs no lock. `set` has the shape of the platform's
// set-environment call with the overwrite flag: 0 on success, -1 on failure
// (a name that is empty or holds "=", or no memory). Setting a variable is
// only safe before the process starts threads that read the environment;
// start-up calls it before anything else.
//
// The production environment is `norvalis::app::linux_xdg::PosixProcessEnvironment`
// (app/adapters/linux-xdg); tests use `norvalis::app::fakes::FakeProcessEnvironment`.

#include <cstdint>
#include <map>
#include <string>

namespace norvalis::app::ports {

// Variable name to value.
using EnvironmentMap = std::map<std::string, std::string>;

class ProcessEnvironment {
public:
    virtual ~ProcessEnvironment() = default;

    virtual EnvironmentMap snapshot() const = 0;
    virtual std::int32_t set(const std::string& name, const std::string& value) = 0;
};

}  // namespace norvalis::app::ports
