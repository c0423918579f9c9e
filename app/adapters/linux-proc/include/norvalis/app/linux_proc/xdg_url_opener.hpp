#pragma once

// `norvalis::app::ports::URLOpener` over the desktop's `xdg-open`.
//
// `open(url)` first asks `isAcceptable` (the application passes its join-link
// rule); a refused text answers false and starts nothing. Otherwise it finds
// "xdg-open" along `searchPath` (a PATH-style list of directories; the first
// executable file wins), starts it through the process launcher with exactly
// one argument, the link, and no shell, and answers whether it exited with
// status 0. No opener found, a failed launch, another status or a signal
// answer false. Nothing is logged: links can carry meeting passcodes.
//
// The launcher and the predicate outlive the opener and its open calls.

#include <functional>
#include <optional>
#include <string>

#include "norvalis/app/ports/process_launcher.hpp"
#include "norvalis/app/ports/url_opener.hpp"

namespace norvalis::app::linux_proc {

class XdgURLOpener final : public ports::URLOpener {
public:
    // `searchPath`: none reads PATH at each open.
    XdgURLOpener(ports::ProcessLauncher& launcher, std::function<bool(const std::string&)> isAcceptable,
                 std::optional<std::string> searchPath = std::nullopt);

    runtime::Async<bool> open(std::string url) override;

    // The "xdg-open" that `open` would start, if any.
    std::optional<std::string> opener() const;

private:
    ports::ProcessLauncher& launcher_;
    std::function<bool(const std::string&)> isAcceptable_;
    std::optional<std::string> searchPath_;
};

}  // namespace norvalis::app::linux_proc
