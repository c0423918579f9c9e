#pragma once

// How GoogleTest shows an online display in a failure: its id and each flag
// in words, instead of the raw bytes it would print for a struct. It sits
// beside the type's namespace so that GoogleTest finds it.

#include <ostream>

#include "norvalis/app/ports/display_configuration.hpp"

namespace norvalis::app::ports {

inline void PrintTo(const OnlineDisplay& d, std::ostream* out) {
    *out << "{" << d.id << (d.builtIn ? " built-in" : " external") << (d.active ? " active" : " inactive")
         << (d.asleep ? " asleep" : " awake") << " mirrors " << d.mirrorsDisplay << "}";
}

}  // namespace norvalis::app::ports
