/*
 * Handles absolute paths purely as text, without asking the filesystem. components cuts a path
 * into pieces, standardized rebuilds them into one canonical spelling, and split expects that
 * spelling. The pieces are views into the caller's string, which must outlive them.
 */
#include "paths.hpp"

namespace norvalis::app::support::norvalis_private_filesystem::paths {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > start) {
            pieces.push_back(path.substr(start, end - start));
        }
        // Steps past the slash, or past the end after the last piece, which ends the loop; /a//b
        // gives a and b.
        start = end + 1;
    }
    return pieces;
}

std::string urlPath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(path);
}

std::string standardized(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return {};
    }
    std::vector<std::string_view> kept;
    for (std::string_view piece : components(path)) {
        if (piece == ".") {
            continue;
        }
        // At the root there is nothing to pop, so /../a becomes /a; /a/./b/../c becomes /a/c.
        if (piece == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
            continue;
        }
        kept.push_back(piece);
    }
    if (kept.empty()) {
        return "/";
    }
    std::string out;
    for (std::string_view piece : kept) {
        out += '/';
        out += piece;
    }
    return out;
}

Split split(const std::string& standardizedPath) {
    const std::size_t slash = standardizedPath.rfind('/');
    if (slash == std::string::npos) {
        return {"", standardizedPath};
    }
    // The slash of /a is at 0, where substr would give an empty directory instead of the root.
    std::string directory = slash == 0 ? std::string("/") : standardizedPath.substr(0, slash);
    return {std::move(directory), standardizedPath.substr(slash + 1)};
}

}  // namespace norvalis::app::support::norvalis_private_filesystem::paths
