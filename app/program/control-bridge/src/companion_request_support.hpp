#pragma once

// What the companion request bodies share: strictly typed parameter reads
// (a value of another JSON type counts as absent, exactly like a missing
// key), the answers of a method's own checks, the decoding of a whole
// parameters object and the signed-in account scope.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "norvalis/app/companion_contract/companion_recording.hpp"
#include "norvalis/app/companion_contract/companion_requests.hpp"
#include "norvalis/app/control_bridge/capture_control_bridge_values.hpp"
#include "norvalis/app/headless/headless_runtime.hpp"

namespace norvalis::app::control_bridge::companion_requests {

using Execution = ControlBridgeCoordinator::Execution;
using Outcome = std::expected<Execution, control_transport::ControlError>;

inline std::optional<std::string> textParameter(const support::JSON& parameters, const char* key) {
    if (!parameters.is_object()) return std::nullopt;
    auto found = parameters.find(key);
    if (found == parameters.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

inline const support::JSON* objectParameter(const support::JSON& parameters, const char* key) {
    if (!parameters.is_object()) return nullptr;
    auto found = parameters.find(key);
    if (found == parameters.end() || !found->is_object()) return nullptr;
    return &*found;
}

inline std::optional<bool> boolParameter(const support::JSON& parameters, const char* key) {
    if (!parameters.is_object()) return std::nullopt;
    auto found = parameters.find(key);
    if (found == parameters.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// A JSON integer of 0 or more; anything else (negative, fractional, text)
// counts as absent.
inline std::optional<std::uint64_t> offsetParameter(const support::JSON& parameters, const char* key) {
    if (!parameters.is_object()) return std::nullopt;
    auto found = parameters.find(key);
    if (found == parameters.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

inline Execution errorAnswer(std::string kind) {
    return Execution{std::nullopt, std::move(kind), std::nullopt, std::nullopt, std::nullopt};
}
inline Outcome ownAnswer(std::string kind) { return Outcome(errorAnswer(std::move(kind))); }
inline Outcome resultAnswer(support::JSON result) {
    return Outcome(Execution{std::move(result), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
}
inline Outcome failedStep(std::string text) {
    return std::unexpected(control_transport::ControlError{std::move(text)});
}

// Decodes the whole parameters object the way the wire carries it.
template <class T>
std::expected<T, control_transport::ControlError> decodedParameters(const support::JSON& parameters) {
    auto text = norvalis::support::dump_compact(parameters);
    if (!text) return std::unexpected(control_transport::ControlError{"companion parameters cannot be encoded"});
    auto decoded = support::decodeFromText<T>(*text);
    if (!decoded) return std::unexpected(control_transport::ControlError{"companion parameters cannot be decoded"});
    return std::move(*decoded);
}

// The signed-in scope's 64 digits; none without a runtime.
inline runtime::Async<std::optional<std::string>> signedInScope(
    std::shared_ptr<headless::VelmoraNorvalisHeadlessRuntime> runtime) {
    if (!runtime) co_return std::nullopt;
    co_return co_await runtime->normalizedAccountScopeFingerprint();
}

}  // namespace norvalis::app::control_bridge::companion_requests
