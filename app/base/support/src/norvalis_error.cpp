/*
 * Gives the held error alternative's message by reference, valid while that alternative stays
 * held.
 */
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::support {

const std::string& NorvalisError::message() const {
    return std::visit([](const auto& c) -> const std::string& { return c.message; }, value);
}

}  // namespace norvalis::app::support
