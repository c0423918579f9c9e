// Paths of the build and source trees, for tests and the programs they run.
//
// The build hands a test the programs and data folders it needs as paths
// relative to the build tree's root (norvalis::support::testing::tree_path(NORVALIS_FAKE_VEXIL),
// norvalis::support::testing::tree_path(NORVALIS_TEST_DATA_DIR), ...), never as absolute ones: an object compiled in
// one checkout is then the same as in any other, so the compiler cache serves
// it to a build of the same commit in another folder. `tree_path` turns such
// a path into one that can be opened: the root is the folder above the
// running program that holds CMakeCache.txt.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvalis::support::testing {

inline const std::filesystem::path& build_tree_root() {
    static const std::filesystem::path root = [] {
        namespace fs = std::filesystem;
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        for (fs::path dir = self.parent_path(); !error && !dir.empty(); dir = dir.parent_path()) {
            if (fs::exists(dir / "CMakeCache.txt", error)) return dir;
            if (dir == dir.parent_path()) break;
        }
        throw std::runtime_error("no build tree (CMakeCache.txt) above " + self.string());
    }();
    return root;
}

// `relative` is relative to the build tree's root.
inline std::string tree_path(std::string_view relative) {
    return (build_tree_root() / relative).lexically_normal().string();
}

}  // namespace norvalis::support::testing
