/*
 * Turns an error code into the text shown for it. The detail is added only for codes that need a
 * field, an operation or a cause.
 */
#include "norvalis/outbox/error.hpp"

namespace norvalis::outbox {

// The detail is joined on as it stands, so it must read as the end of the sentence: "created_at"
// under InvalidField gives "invalid created_at", and "bind audio" under InvalidTransition gives
// "invalid transition for bind audio". Codes with a fixed text ignore the detail.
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
        case Code::PolicyRejected: break;
    }
    return "invalid durable state: " + detail;
}

}  // namespace norvalis::outbox
