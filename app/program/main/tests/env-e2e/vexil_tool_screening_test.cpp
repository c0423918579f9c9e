// What the log says when the Vexil tool the companion names is refused: one
// line naming the check that refused it (the discovery's search for the
// executable, or the launch's check of the tool's files before each
// exchange) and the rule it broke, beside the sign-in line that only says
// the account cannot be determined. The fake Vexil tool is placed, for each
// case, so that one rule refuses it: its modes, its owner, its folder, its
// home's auth.json, its kind of file, or where it lies.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "program_fixture.hpp"

namespace norvalis::app::main {
namespace {

using namespace e2e;
using namespace std::chrono_literals;

struct ScreeningCase {
    const char* name;
    // Puts the tool in place; answers the path the companion names, or
    // empty for the tool's own.
    std::function<fs::path(const ffi::testing::VexilPlace&, const fs::path& root)> place;
    const char* check;
    const char* rule;
};
void PrintTo(const ScreeningCase& c, std::ostream* out) { *out << c.name; }

fs::path chmodded(const std::string& path, mode_t mode) {
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return {};
}

class VexilToolScreening : public ProgramFixture, public ::testing::WithParamInterface<ScreeningCase> {};

TEST_P(VexilToolScreening, TheLogNamesTheRuleThatRefusedTheTool) {
    const auto& c = GetParam();
    startPeers();
    ASSERT_FALSE(HasFatalFailure());
    vexilCliPath = c.place(vexil, root);
    ASSERT_FALSE(HasFailure());
    startProgramAndConnect("program");
    ASSERT_FALSE(HasFatalFailure());

    const JSON told{{"check", c.check}, {"rule", c.rule}};
    EXPECT_TRUE(eventually([&] { return logHas("auth:vexil-tool:refused", told); }, 60s)) << diagnostics();
    EXPECT_TRUE(eventually(
        [&] {
            return logHas("velmora-norvalis:sign-in", {{"readiness", "unavailable"}});
        },
        60s))
        << diagnostics();
    // Only that rule is said, once: every later exchange is refused alike.
    EXPECT_EQ(logEntries("auth:vexil-tool:refused"), std::vector<JSON>{told}) << diagnostics();
    terminateProgram();
    expectNothingLeftButTheDouble();
}

const fs::path kOwnTool;  // the companion names the tool's own place

INSTANTIATE_TEST_SUITE_P(
    Placed, VexilToolScreening,
    ::testing::Values(
        ScreeningCase{"WritableByOthers", [](const auto& v, const auto&) { return chmodded(v.executable(), 0757); },
                      "launch", "writable-by-group-or-others"},
        ScreeningCase{"OwnedByAnotherUser",
                      [](const auto& v, const auto&) {
                          EXPECT_EQ(::lchown(v.executable().c_str(), 65534, 65534), 0);
                          return kOwnTool;
                      },
                      "launch", "owned-by-another-user"},
        ScreeningCase{
            "FolderWritableByOthers",
            [](const auto& v, const auto&) { return chmodded(fs::path(v.executable()).parent_path().string(), 0777); },
            "launch", "folder-writable-by-group-or-others"},
        ScreeningCase{"CredentialFileWritableByOthers",
                      [](const auto& v, const auto&) {
                          const auto file = fs::path(v.home()) / "auth.json";
                          std::ofstream(file) << "{}";
                          return chmodded(file.string(), 0666);
                      },
                      "launch", "credential-file-writable-by-group-or-others"},
        ScreeningCase{"NotExecutable", [](const auto& v, const auto&) { return chmodded(v.executable(), 0644); },
                      "discovery", "not-executable"},
        ScreeningCase{"Empty",
                      [](const auto& v, const auto&) {
                          EXPECT_EQ(::truncate(v.executable().c_str(), 0), 0);
                          return kOwnTool;
                      },
                      "discovery", "empty-or-unreadable"},
        ScreeningCase{"NotARegularFile",
                      [](const auto& v, const auto&) {
                          fs::remove(v.executable());
                          EXPECT_EQ(::mkfifo(v.executable().c_str(), 0755), 0);
                          return kOwnTool;
                      },
                      "discovery", "not-a-regular-file"},
        ScreeningCase{"ACacheCopy",
                      [](const auto& v, const fs::path& root) {
                          const fs::path copy = root / "home" / ".cache" / "vexil" / "vexil";
                          fs::create_directories(copy.parent_path());
                          fs::copy_file(v.executable(), copy);
                          return copy;
                      },
                      "discovery", "transient-copy"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvalis::app::main
