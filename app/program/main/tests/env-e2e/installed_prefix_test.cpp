// The installation as a user's machine has it: the build tree installed with
// `cmake --install` into a prefix, and that prefix moved to another folder,
// as a copied or relocated installation is. The program there must find its
// helper and its resources relative to itself, with nothing pointing it back
// into the build tree, and record. The program the test starts in the moved
// prefix is the test-origin build of the same objects (the installed one
// reaches only the build's own hosted origin), copied beside the installed
// one; it records from the PulseAudio peer and delivers to the double.

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

class InstalledPrefix : public ProgramFixture {};

// The executables a process's children run.
std::set<fs::path> childProgramsOf(pid_t parent) {
    std::set<fs::path> programs;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
        std::istringstream children(fileText(task.path() / "children"));
        for (pid_t child = 0; children >> child;) {
            const auto executable = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
            if (!error) programs.insert(executable);
        }
    }
    return programs;
}

TEST_F(InstalledPrefix, AMovedInstallationFindsItsHelperAndResourcesAndDeliversARecording) {
    const fs::path installed = root / "installed";
    const fs::path moved = root / "elsewhere" / "prefix";
    {
        Child install({NORVALIS_CMAKE_COMMAND, "--install", norvalis::support::testing::build_tree_root().string(),
                       "--prefix", installed.string()},
                      {"PATH=/usr/bin:/bin"}, root / "install");
        const auto status = install.waitForExit(120s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << install.standardError();
    }
    fs::create_directories(moved.parent_path());
    fs::rename(installed, moved);
    programExecutable = moved / "bin" / "velmora-norvalis-test-origin";
    fs::copy_file(norvalis::support::testing::tree_path(VELMORA_NORVALIS_TEST_ORIGIN_EXECUTABLE), programExecutable);

    std::string session;
    startARecording(session);
    ASSERT_FALSE(HasFatalFailure());
    // The system-audio lane comes from the moved prefix's own helper.
    const fs::path helper = moved / "lib" / "velmora-norvalis" / "native" / "ostrel";
    EXPECT_TRUE(eventually([&] { return childProgramsOf(program->pid()).contains(helper); }, 30s)) << diagnostics();
    std::this_thread::sleep_for(3s);
    const JSON stop = request(++sequence, "recording.stop", {{"expectedSessionId", session}});
    ASSERT_TRUE(companion->send(stop));
    const auto stopped = companion->answerTo(stop["id"].get<std::string>(), 60s);
    ASSERT_TRUE(stopped && stopped->contains("result")) << companion->transcript() << diagnostics();
    expectDelivered();

    terminateProgram();
    expectNothingLeftButTheDouble();
    expectBothLanesAcknowledged();
}

}  // namespace
}  // namespace norvalis::app::main
