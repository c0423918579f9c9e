#pragma once

// The bridge's own failure texts that several of its files answer with.
// They stay inside the application: companions only ever see error kinds.

namespace norvalis::app::control_bridge::bridge_messages {

inline constexpr const char* kBridgeStopped = "control bridge stopped";
inline constexpr const char* kStateSuperseded = "control state was superseded";
inline constexpr const char* kStateWriteSuperseded = "control state write was superseded";
inline constexpr const char* kStateInvalid = "control stream state is invalid";
inline constexpr const char* kStreamUnavailable = "control stream is unavailable";

}  // namespace norvalis::app::control_bridge::bridge_messages
