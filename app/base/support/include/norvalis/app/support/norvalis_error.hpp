#pragma once

// The one application error with a readable message: six cases, each
// carrying its message; the description of every case is its message,
// unchanged.

#include <optional>
#include <string>
#include <variant>

namespace norvalis::app::support {

struct NorvalisError {
    struct preconditionFailed {
        std::string message;
        friend bool operator==(const preconditionFailed&, const preconditionFailed&) = default;
    };
    struct persistenceFailed {
        std::string message;
        friend bool operator==(const persistenceFailed&, const persistenceFailed&) = default;
    };
    struct notFound {
        std::string message;
        friend bool operator==(const notFound&, const notFound&) = default;
    };
    struct invalidState {
        std::string message;
        friend bool operator==(const invalidState&, const invalidState&) = default;
    };
    struct network {
        std::string message;
        friend bool operator==(const network&, const network&) = default;
    };
    struct unsupported {
        std::string message;
        friend bool operator==(const unsupported&, const unsupported&) = default;
    };

    std::variant<preconditionFailed, persistenceFailed, notFound, invalidState, network, unsupported> value;

    const std::string& message() const;
    // The message, unchanged; the other texts of a readable error are not provided.
    std::string errorDescription() const { return message(); }
    std::optional<std::string> failureReason() const { return std::nullopt; }
    std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
    std::optional<std::string> helpAnchor() const { return std::nullopt; }

    friend bool operator==(const NorvalisError&, const NorvalisError&) = default;
};

}  // namespace norvalis::app::support
