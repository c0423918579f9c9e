#pragma once

// The error results the outbox's own operations return: a refusal of a state
// change that the stored record does not allow, and a failure with its code.

#include <expected>
#include <string_view>

#include "norvalis/outbox/error.hpp"

namespace norvalis::outbox {

inline std::unexpected<OutboxError> refuse(std::string_view reason) {
    return std::unexpected(OutboxError::invalid_state(reason));
}

inline std::unexpected<OutboxError> fail(OutboxError::Code code) { return std::unexpected(OutboxError::of(code)); }

}  // namespace norvalis::outbox
