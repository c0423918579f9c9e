#pragma once

#include <QFont>

#include "norvalis/app/ports/text_measurer.hpp"

namespace norvalis::app::qt {

// The system font at the style's size in pixels and its weight.
QFont systemFont(const ports::TextStyle& style);

}  // namespace norvalis::app::qt
