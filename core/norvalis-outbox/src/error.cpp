/*
 * Gives each outbox error code two readings: a text for people and a kind for code that branches
 * on the error. Both are computed from the stored code on each call, and the detail text reaches
 * only the message, never the kind. A new code needs a case in both switches, or it is reported as
 * an invalid state.
 */
#include "norvalis/outbox/error.hpp"

namespace norvalis::outbox {

// Three codes, InvalidField, InvalidTransition and InvalidState, add the detail to their text; the
// others ignore it. An InvalidField with detail "command" reads "invalid command".
std::string OutboxError::message() const {
    switch (code) {
        case Code::InvalidField: return "invalid " + detail;
        case Code::IntentMissing: return "intent does not exist";
        case Code::IntentCollision: return "first intent wins";
        case Code::AlreadyReceipted: return "intent already has a durable receipt";
        case Code::InvalidTransition: return "invalid transition for " + detail;
        case Code::ScopeUnavailable: return "current auth scope is unavailable";
        case Code::ScopeMismatch: return "current auth scope mismatches the originating scope";
        case Code::AudioChanged: return "audio identity changed";
        case Code::TransportChanged: return "transport identity changed";
        case Code::ReceiptRequired: return "receipt required before cleanup";
        case Code::ReceiptCollision: return "receipt collision";
        case Code::InvalidState: return "invalid durable state: " + detail;
        case Code::StateTooLarge: return "durable outbox state is too large";
        case Code::TooManyCommands: return "too many durable outbox commands";
        case Code::CommandCollision: return "command id collision";
    }
    // Reached only when the code holds a value without a case above. The switch has no default, so
    // compilers that warn about unhandled enumerators can point out a forgotten one.
    return "invalid durable state: " + detail;
}

// Maps by name, not by casting the number, so the two enumerations need not share an order.
OutboxErrorKind OutboxError::kind() const noexcept {
    switch (code) {
        case Code::InvalidField: return OutboxErrorKind::InvalidField;
        case Code::IntentMissing: return OutboxErrorKind::IntentMissing;
        case Code::IntentCollision: return OutboxErrorKind::IntentCollision;
        case Code::AlreadyReceipted: return OutboxErrorKind::AlreadyReceipted;
        case Code::InvalidTransition: return OutboxErrorKind::InvalidTransition;
        case Code::ScopeUnavailable: return OutboxErrorKind::ScopeUnavailable;
        case Code::ScopeMismatch: return OutboxErrorKind::ScopeMismatch;
        case Code::AudioChanged: return OutboxErrorKind::AudioChanged;
        case Code::TransportChanged: return OutboxErrorKind::TransportChanged;
        case Code::ReceiptRequired: return OutboxErrorKind::ReceiptRequired;
        case Code::ReceiptCollision: return OutboxErrorKind::ReceiptCollision;
        case Code::InvalidState: return OutboxErrorKind::InvalidState;
        case Code::StateTooLarge: return OutboxErrorKind::StateTooLarge;
        case Code::TooManyCommands: return OutboxErrorKind::TooManyCommands;
        case Code::CommandCollision: return OutboxErrorKind::CommandCollision;
    }
    // The same fallback as in the message, so text and kind agree for a value without a case.
    return OutboxErrorKind::InvalidState;
}

}  // namespace norvalis::outbox
