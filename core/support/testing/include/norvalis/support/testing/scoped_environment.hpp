// Sets or removes one variable of the process's environment for as long as
// the object lives, and puts back what was there before: the cases of a test
// executable share one process, so a case that points PULSE_SERVER at a
// daemon of its own must not leave the next case talking to it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace norvalis::support::testing {

class ScopedEnvironment {
public:
    // `value` empty (std::nullopt) removes the variable.
    ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnvironment() {
        if (previous_) {
            ::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace norvalis::support::testing
