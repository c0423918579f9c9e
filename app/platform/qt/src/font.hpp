#pragma once

#include <QFont>

#include "norvalis/ports/text_measurer.hpp"

namespace norvalis::platform::qt {

// The system font at the style's size in pixels and its weight.
QFont systemFont(const ports::TextStyle& style);

}  // namespace norvalis::platform::qt
