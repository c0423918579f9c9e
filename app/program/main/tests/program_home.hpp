#pragma once

// A temporary home for one program test: the XDG folders (each 0700), the
// fake Vexil tool signed in, the program's command line with the companion's
// launch options, and a headless environment (no display) on those folders.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "norvalis/support/testing/tree_path.hpp"
#include "vexil_place.hpp"

namespace norvalis::app::main::program_test {

struct ProgramHome {
    explicit ProgramHome(const char* name = "norvalis-exe") : directory(name) {
        vexil.play(nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)}));
        for (const char* dir : {"home", "data", "config", "cache", "run"}) {
            std::filesystem::create_directory(root / dir);
            ::chmod((root / dir).c_str(), 0700);
        }
    }
    // `executable` relative to the build tree's root.
    std::vector<std::string> arguments(const std::string& executable) const {
        return {norvalis::support::testing::tree_path(executable),
                "--vexil-cli-path",
                vexil.executable(),
                "--vexil-home",
                vexil.home(),
                "--vexil-launcher-pid",
                std::to_string(::getpid())};
    }
    // No DISPLAY and no WAYLAND_DISPLAY: the program must run headless.
    std::vector<std::string> environment() const {
        return {"HOME=" + (root / "home").string(),
                "XDG_DATA_HOME=" + (root / "data").string(),
                "XDG_CONFIG_HOME=" + (root / "config").string(),
                "XDG_CACHE_HOME=" + (root / "cache").string(),
                "XDG_RUNTIME_DIR=" + (root / "run").string(),
                "PATH=/usr/bin:/bin"};
    }
    std::filesystem::path support() const { return root / "data" / "velmora-norvalis"; }
    std::filesystem::path control() const { return support() / "LocalNorvalisControl"; }
    std::filesystem::path log() const { return support() / "Logs" / "velmora-norvalis.log"; }

    norvalis::app::testing::TemporaryDirectory directory;
    std::filesystem::path root{directory.path()};
    norvalis::ffi::testing::VexilPlace vexil;
};

// Ends the program with SIGTERM: it must end within its bound, with status 0,
// and say in its log that it ended gracefully.
inline void endGracefully(ChildProcess& program, const ProgramHome& place) {
    program.signal(SIGTERM);
    const auto status = program.waitForExit(programEnds);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << program.standardError();
    EXPECT_TRUE(endedGracefully(fileText(place.log()))) << fileText(place.log());
}

}  // namespace norvalis::app::main::program_test
