#pragma once

// The outbox's one error: a kind from the fixed list (whose word a command
// receipt stores) and, for three kinds, the offending field, the refused
// operation or the reason. message() is the system's text.

#include <cstdint>
#include <string>
#include <string_view>

#include "norvalis/outbox/vocabulary.hpp"

namespace norvalis::outbox {

// The error of every outbox operation. InvalidField carries the offending
// member's name, InvalidTransition the refused operation, InvalidState the
// reason; the other variants carry nothing.
struct OutboxError {
    // The codes are the rejection words a command receipt stores; no error
    // carries PolicyRejected.
    using Code = OutboxErrorKind;

    Code code = Code::InvalidState;
    std::string detail;

    static OutboxError invalid_field(std::string_view field) { return {Code::InvalidField, std::string(field)}; }
    static OutboxError invalid_transition(std::string_view operation) {
        return {Code::InvalidTransition, std::string(operation)};
    }
    static OutboxError invalid_state(std::string_view reason) { return {Code::InvalidState, std::string(reason)}; }
    static OutboxError of(Code code) { return {code, {}}; }

    // The display text, for example "invalid session_id" or
    // "invalid durable state: state is not json".
    std::string message() const;

    // The rejection word a command receipt stores for this error.
    OutboxErrorKind kind() const noexcept { return code; }

    friend bool operator==(const OutboxError&, const OutboxError&) = default;
};

inline OutboxErrorKind error_kind_of(const OutboxError& error) noexcept { return error.kind(); }

}  // namespace norvalis::outbox
