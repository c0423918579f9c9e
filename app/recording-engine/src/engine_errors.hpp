#pragma once

// The errors the recording engine and its native audio pump build from a
// message alone.

#include <string>
#include <utility>

#include "norvalis/app/shared_contracts/account_scope.hpp"

namespace norvalis::app::recording_engine {

inline NorvalisError invalidState(std::string message) {
    return NorvalisError{NorvalisError::invalidState{std::move(message)}};
}

inline NorvalisError persistenceFailed(std::string message) {
    return NorvalisError{NorvalisError::persistenceFailed{std::move(message)}};
}

}  // namespace norvalis::app::recording_engine
