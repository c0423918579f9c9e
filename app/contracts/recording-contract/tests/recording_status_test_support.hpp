#pragma once

#include <string_view>

#include "json_coding_test_support.hpp"

namespace norvalis::app::recording_contract::test_support {

using namespace norvalis::app::support::test_support;

// The recording status reader's own wording of its bound failures.
inline constexpr std::string_view kBounds = "Recording integer exceeds schema bounds";
inline constexpr std::string_view kCapabilities = "Recording capabilities violate schema bounds";

}  // namespace norvalis::app::recording_contract::test_support
