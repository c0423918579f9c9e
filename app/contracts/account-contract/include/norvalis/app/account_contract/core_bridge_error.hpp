#pragma once

// The one error of every core-bridge call, and of the calendar planning
// interfaces the core bridge implements. It lives here, under a name of its
// own, because modules below the bridge (the planning contract, the settings'
// calendar handle, the home cache) carry it too; the bridge names it
// core_bridge::velmora_norvalis_core_bridge::BridgeError.
//
// Sixteen cases in declaration order. runtimeStatus carries a text;
// engineStatus, liveControlStatus and recordingStatus carry the core's
// unsigned 32-bit status; the other twelve carry nothing. Two errors are equal
// when they are the same case with equal payloads: callers test for `closed`
// and the storage cases by equality.

#include <cstdint>
#include <string>
#include <variant>

namespace norvalis::app::account_contract {

struct CoreBridgeError {
    struct runtimeStatus {
        std::string text;
        friend bool operator==(const runtimeStatus&, const runtimeStatus&) = default;
    };
    struct engineStatus {
        std::uint32_t status = 0;
        friend bool operator==(const engineStatus&, const engineStatus&) = default;
    };
    struct liveControlStatus {
        std::uint32_t status = 0;
        friend bool operator==(const liveControlStatus&, const liveControlStatus&) = default;
    };
    struct recordingStatus {
        std::uint32_t status = 0;
        friend bool operator==(const recordingStatus&, const recordingStatus&) = default;
    };
#define NORVALIS_BRIDGE_ERROR_CASE(name)                            \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }
    NORVALIS_BRIDGE_ERROR_CASE(inputTooLarge);
    NORVALIS_BRIDGE_ERROR_CASE(ffiRejected);
    NORVALIS_BRIDGE_ERROR_CASE(invalidIdentifier);
    NORVALIS_BRIDGE_ERROR_CASE(invalidPCM);
    NORVALIS_BRIDGE_ERROR_CASE(invalidResponse);
    NORVALIS_BRIDGE_ERROR_CASE(invalidDisposition);
    NORVALIS_BRIDGE_ERROR_CASE(sqliteBusy);
    NORVALIS_BRIDGE_ERROR_CASE(storageResetIncomplete);
    NORVALIS_BRIDGE_ERROR_CASE(storageResetPreparedCloseRequired);
    NORVALIS_BRIDGE_ERROR_CASE(closed);
    NORVALIS_BRIDGE_ERROR_CASE(liveControlBusy);
    NORVALIS_BRIDGE_ERROR_CASE(databaseTooNew);
#undef NORVALIS_BRIDGE_ERROR_CASE

    std::variant<runtimeStatus, engineStatus, liveControlStatus, recordingStatus, inputTooLarge, ffiRejected,
                 invalidIdentifier, invalidPCM, invalidResponse, invalidDisposition, sqliteBusy, storageResetIncomplete,
                 storageResetPreparedCloseRequired, closed, liveControlBusy, databaseTooNew>
        value;

    template <class Case>
    bool is() const noexcept {
        return std::holds_alternative<Case>(value);
    }

    friend bool operator==(const CoreBridgeError&, const CoreBridgeError&) = default;
};

}  // namespace norvalis::app::account_contract
