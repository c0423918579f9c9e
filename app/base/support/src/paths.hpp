#pragma once

// Path forms shared by the private filesystem's operations.

#include <string>
#include <string_view>
#include <vector>

namespace norvalis::app::support::norvalis_private_filesystem::paths {

// The non-empty pieces of a path split at "/".
std::vector<std::string_view> components(std::string_view path);

// The path as a file URL reports it: trailing slashes dropped ("/" stays).
std::string urlPath(std::string_view path);

// The standardized form: absolute, "." dropped, ".." resolved lexically,
// single slashes, no trailing slash. A relative path has none (empty).
std::string standardized(std::string_view path);

// A standardized path split into its directory and its last component
// ("/" and "" for "/").
struct Split {
    std::string directory;
    std::string name;
};
Split split(const std::string& standardizedPath);

}  // namespace norvalis::app::support::norvalis_private_filesystem::paths
