#pragma once

// The storage-recovery alert's hold on the settings: the token of the
// recovery that holds them, while one does. Storage recovery alone writes
// it; the permission requests and the companion's settings requests it
// refuses meanwhile only read it. Main executor only.

#include <cstdint>
#include <optional>

namespace norvalis::app::control_bridge {

struct SettingsHold {
    std::optional<std::uint64_t> storageRecoveryToken;
};

}  // namespace norvalis::app::control_bridge
