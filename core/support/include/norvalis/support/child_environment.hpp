#pragma once

// What a program this one starts is given of its environment: never the
// whole of it (it may hold a crash-report address with its key, or another
// tool's credentials), only variables named on an allow list, copied when
// set. Every child gets the base list: where its user's files and runtime
// folder are, its language, its temporary folder; each child's own list adds
// what that child reads.

#include <array>
#include <cstddef>

namespace norvalis::support {

inline constexpr std::array<const char*, 6> kChildBaseVariables{
    "HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "LANG", "LC_ALL", "TMPDIR",
};

// The two lists one after the other.
template <std::size_t N, std::size_t M>
constexpr std::array<const char*, N + M> joined_variables(const std::array<const char*, N>& first,
                                                          const std::array<const char*, M>& second) {
    std::array<const char*, N + M> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = first[i];
    for (std::size_t i = 0; i < M; ++i) out[N + i] = second[i];
    return out;
}

}  // namespace norvalis::support
