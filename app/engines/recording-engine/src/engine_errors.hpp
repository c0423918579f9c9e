#pragma once

// The errors the recording engine builds from a message alone.

#include <string>
#include <utility>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_engine {

inline support::NorvalisError invalidState(std::string message) {
    return support::NorvalisError{support::NorvalisError::invalidState{std::move(message)}};
}

inline support::NorvalisError persistenceFailed(std::string message) {
    return support::NorvalisError{support::NorvalisError::persistenceFailed{std::move(message)}};
}

}  // namespace norvalis::app::recording_engine
