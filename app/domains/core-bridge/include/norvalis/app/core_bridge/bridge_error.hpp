#pragma once

// The bridge's error under the bridge's own name. The value itself sits in
// the shared contracts because modules below the bridge carry it too.

#include "norvalis/app/account_contract/core_bridge_error.hpp"

namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge {

using BridgeError = norvalis::app::account_contract::CoreBridgeError;

}  // namespace norvalis::app::core_bridge::velmora_norvalis_core_bridge
