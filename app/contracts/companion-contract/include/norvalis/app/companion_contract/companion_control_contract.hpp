#pragma once

// The vocabulary of version 2 of the companion control protocol, declared
// once on the application's side: the framing constants, the capabilities
// the application offers, and what each method and notification exchanges.
//
// Companion clients speak JSON-RPC 2.0 over an owner-only Unix-domain socket;
// every frame is a 4-byte little-endian length followed by that many bytes of
// JSON (at most `maximumFrameBytes`). The core's companion control owner
// decides on the same methods, schemas and capabilities; these tables are the
// application's declaration of that contract, and its companion documents
// (companion_*.hpp) use the same keys and words.
//
// The tables are built on first use (once, even when several threads reach
// them together) and never change afterwards; they may be read from any
// thread.
//
// Invariants: `capabilities()` holds 19 distinct names, "recording.control.v2"
// first and "lifecycle.bootstrap-recovery.v1" last; every method requires at
// most one capability, and every capability a method or notification names
// is in `capabilities()`.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvalis/app/support/json_coding.hpp"

namespace norvalis::app::companion_contract {

// The 14 methods, each read once from its JSON-RPC name (the words of
// `EnumWords` below, the keys of `methods()`); a name the table does not
// hold reads as `unrecognized`, which has no word of its own.
enum class CompanionMethod {
    companionInitialize,
    companionGetState,
    clientSetContext,
    recordingStart,
    recordingStop,
    recordingGetUploads,
    recordingRetry,
    permissionsRecheck,
    permissionsRequest,
    permissionsOpenSystemSettings,
    settingsGet,
    settingsUpdate,
    homeGetSnapshot,
    lifecycleQuitForUpdate,
    unrecognized,
};

}  // namespace norvalis::app::companion_contract

namespace norvalis::app::support {

template <>
struct EnumWords<companion_contract::CompanionMethod> {
    using M = companion_contract::CompanionMethod;
    static constexpr std::string_view typeName = "CompanionMethod";
    static constexpr std::array<std::pair<M, std::string_view>, 14> words{{
        {M::companionInitialize, "companion.initialize"},
        {M::companionGetState, "companion.getState"},
        {M::clientSetContext, "client.setContext"},
        {M::recordingStart, "recording.start"},
        {M::recordingStop, "recording.stop"},
        {M::recordingGetUploads, "recording.getUploads"},
        {M::recordingRetry, "recording.retry"},
        {M::permissionsRecheck, "permissions.recheck"},
        {M::permissionsRequest, "permissions.request"},
        {M::permissionsOpenSystemSettings, "permissions.openSystemSettings"},
        {M::settingsGet, "settings.get"},
        {M::settingsUpdate, "settings.update"},
        {M::homeGetSnapshot, "home.getSnapshot"},
        {M::lifecycleQuitForUpdate, "lifecycle.quitForUpdate"},
    }};
    static constexpr M unknownCase = M::unrecognized;
};

}  // namespace norvalis::app::support

namespace norvalis::app::companion_contract::companion_control_v2_contract {

inline constexpr std::int64_t protocolVersion = 2;
inline constexpr std::int64_t framePrefixByteCount = 4;
inline constexpr std::string_view frameLengthByteOrder = "little-endian";
// The largest JSON payload of one frame, the prefix not counted.
inline constexpr std::int64_t maximumFrameBytes = 1048576;
// Advertised in the stream descriptor.
inline constexpr std::int64_t requestTTLMillis = 5000;
// The most client contexts the core retains; the transport retires contexts
// once the core reports this many.
inline constexpr std::int64_t maximumRetainedClientContexts = 64;
// The longest identifier (request id, client id, owner epoch) a companion
// message may carry, in bytes.
inline constexpr std::int64_t maximumIdentifierBytes = 128;
// A fixed text naming this revision of the contract; nothing compares it.
inline constexpr std::string_view contractFingerprint =
    "d6309d1d21648be83e96580befd92a276d925d355f0fc962c421b0156f58d0e1";

// What one method exchanges.
struct MethodContract {
    std::string requestSchema;
    std::string resultSchema;
    std::vector<std::string> requiredCapabilities;
    // A parameter or result field mapped to the capability that defines it.
    std::map<std::string, std::string, std::less<>> fieldCapabilities;
    // Compares in member order and stops at the first difference.
    friend bool operator==(const MethodContract&, const MethodContract&) = default;
};

// What one notification carries.
struct NotificationContract {
    std::string notificationSchema;
    std::vector<std::string> requiredCapabilities;
    friend bool operator==(const NotificationContract&, const NotificationContract&) = default;
};

// The 19 capabilities the application offers, in their fixed order.
const std::vector<std::string>& capabilities();

// The 14 methods by JSON-RPC method name, the words of `CompanionMethod`.
const std::map<std::string, MethodContract, std::less<>>& methods();

// The 3 notifications by JSON-RPC method name.
const std::map<std::string, NotificationContract, std::less<>>& notifications();

}  // namespace norvalis::app::companion_contract::companion_control_v2_contract
