/*
 * Opens a link by running xdg-open as a child process and tells whether it exited with status 0.
 * The link must first pass the check supplied by the caller, then the executable is searched for,
 * and only then is a process launched. A refusal, a missing executable, a failed launch and an end
 * by signal all come back as false.
 */
#include "norvalis/app/linux_proc/xdg_url_opener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace norvalis::app::linux_proc {

XdgURLOpener::XdgURLOpener(ports::ProcessLauncher& launcher, std::function<bool(const std::string&)> isAcceptable,
                           std::optional<std::string> searchPath)
    : launcher_(launcher), isAcceptable_(std::move(isAcceptable)), searchPath_(std::move(searchPath)) {}

std::optional<std::string> XdgURLOpener::opener() const {
    std::string path;
    // A given search path replaces PATH altogether, even if it is empty.
    if (searchPath_) {
        path = *searchPath_;
    } else if (const char* value = std::getenv("PATH")) {
        path = value;
    }
    std::size_t start = 0;
    // The bound includes size() so that the last entry is handled like the others; start then
    // becomes size() + 1 and the loop ends. Without a further colon, min turns npos into the end
    // of the text.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string directory = path.substr(start, end - start);
        start = end + 1;
        // An empty entry would mean the working directory: never searched.
        if (directory.empty() || directory.front() != '/') continue;
        const std::string candidate = directory + "/xdg-open";
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

runtime::Async<bool> XdgURLOpener::open(std::string url) {
    // An unset check refuses every link.
    if (!isAcceptable_ || !isAcceptable_(url)) co_return false;
    const auto executable = opener();
    if (!executable) co_return false;
    ports::LaunchRequest request;
    request.executablePath = *executable;
    request.arguments = {std::move(url)};
    auto launched = launcher_.launch(std::move(request));
    if (!launched) co_return false;
    const std::shared_ptr<ports::Process> process = *launched;
    const auto termination = co_await process->wait();
    // The opener's own output is not read; a browser it started may keep
    // the pipes open, so they are closed here rather than read to the end.
    if (auto out = process->standardOutput()) out->cancel();
    if (auto err = process->standardError()) err->cancel();
    co_return termination && termination->reason == ports::Termination::Reason::exit && termination->status == 0;
}

}  // namespace norvalis::app::linux_proc
