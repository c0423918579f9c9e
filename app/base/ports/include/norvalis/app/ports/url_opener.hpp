#pragma once

// Opening a link outside the application (a meeting's join link in the
// user's browser or meeting client).
//
// `open` answers true when the system's opener took the link and reported
// success, false otherwise (refused, not found, failed). It never throws.
// Links may carry meeting passcodes: an implementation never writes the
// link to a log.

#include <string>

#include "norvalis/app/runtime/executor.hpp"

namespace norvalis::app::ports {

class URLOpener {
public:
    virtual ~URLOpener() = default;
    virtual runtime::Async<bool> open(std::string url) = 0;
};

}  // namespace norvalis::app::ports
