#pragma once

// Handle lookups as the C functions answer them: 0 or unknown 2, a marked
// registry 4 (only the recording and companion registries refuse).

#include <cstdint>
#include <expected>
#include <memory>

#include "registry.hpp"
#include "test_seam.hpp"

namespace norvalis::ffi {

template <class T>
std::expected<std::shared_ptr<T>, std::uint32_t> look_up(HandleRegistry<T>& registry, std::uint64_t handle) {
    auto found = registry.find(handle, [] { seam::fail_if_armed(seam::Site::UnderRegistryLock); });
    if (found) return std::move(*found);
    return std::unexpected(found.error() == RegistryFailure::Marked ? 4u : 2u);
}

template <class T>
std::uint32_t lookup_status(HandleRegistry<T>& registry, std::uint64_t handle) {
    const auto found = look_up(registry, handle);
    return found ? 0 : found.error();
}

template <class T>
std::uint32_t remove_status(HandleRegistry<T>& registry, std::uint64_t handle) {
    const auto removed = registry.remove(handle, [] { seam::fail_if_armed(seam::Site::UnderRegistryLock); });
    if (removed) return 0;
    return removed.error() == RegistryFailure::Marked ? 4 : 2;
}

}  // namespace norvalis::ffi
