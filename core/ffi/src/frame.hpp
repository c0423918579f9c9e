#pragma once

// What every C function shares: byte arguments as views, the response
// writer, the release of response buffers and the boundary that turns an
// internal failure into the family's status.

#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include <norvalis/ffi/norvalis_core.h>

namespace norvalis::ffi {

inline std::string_view bytes(const std::uint8_t* data, std::uint64_t len) noexcept {
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(len)};
}

// Byte argument check: null 1 (or `null_status`), length outside
// [min, max] 3 (or `range_status`), not UTF-8 when asked 3. 0 when fine.
std::uint32_t check_bytes(const std::uint8_t* data, std::uint64_t len, std::uint64_t min, std::uint64_t max, bool utf8,
                          std::uint32_t null_status = 1, std::uint32_t range_status = 3) noexcept;

// Stores `text` in `out` in one step: 0, or `write_failure` when the length is
// 0 or over `max` (out stays empty).
std::uint32_t write_response(CoreResponse* out, std::string_view text, std::uint64_t max, std::uint32_t write_failure);

bool response_empty(const CoreResponse& buffer) noexcept;
bool response_well_formed(const CoreResponse& buffer) noexcept;
void release_response(CoreResponse& buffer) noexcept;

// Runs a body and answers `internal_failure` when anything escapes it.
template <class Body>
std::uint32_t guarded(std::uint32_t internal_failure, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return internal_failure;
    }
}

}  // namespace norvalis::ffi
