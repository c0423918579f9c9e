// scripts/check-layering.sh on small trees built for each case.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "peer_test_support.hpp"
#include "norvalis/testing/tree_path.hpp"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// A tree that keeps every rule: a product module with test-only links to
// the core and the fakes, a Linux adapter with libpulse, and the main module
// with Qt linking the adapters.
const Files kCleanTree = {
    {"core/norvalis-support/CMakeLists.txt", "norvalis_module(norvalis-support)\n"},
    {"core/norvalis-store/CMakeLists.txt", "norvalis_module(norvalis-store DEPS norvalis-support)\n"},
    {"app/CMakeLists.txt", "include(NorvalisAppModule)\n"},
    {"app/NorvalisThing/CMakeLists.txt",
     "norvalis_app_module(\n"
     "  DEPS platform-ports platform-runtime norvalis-support  # the core's support only\n"
     "  PRIVATE_DEPS OpenSSL::Crypto\n"
     "  TEST_DEPS norvalis-store platform-fakes platform-testing)\n"},
    {"app/NorvalisThing/src/thing.cpp",
     "#include <boost/asio/post.hpp>\n#include <openssl/evp.h>\n#include \"norvalis/ports/clock.hpp\"\n"},
    {"app/NorvalisThing/tests/thing_test.cpp", "#include \"norvalis/store/store.hpp\"\n"},
    {"app/NorvalisThing/tests/data/sample.cpp", "#include <pulse/simple.h>\n"},
    {"app/platform/runtime/CMakeLists.txt", "norvalis_app_module(TSAN DEPS norvalis-support)\n"},
    {"app/platform/linux/pulse/CMakeLists.txt",
     "norvalis_app_module(DEPS platform-ports platform-linux-proc PRIVATE_DEPS PkgConfig::PULSE)\n"},
    {"app/platform/linux/pulse/src/source.cpp", "#include <pulse/simple.h>\n#include <pulse/context.h>\n"},
    {"app/Velmora_Norvalis/main/CMakeLists.txt",
     "norvalis_app_module(QT\n\tDEPS NorvalisThing platform-linux-pulse platform-qt)\n"
     "target_link_libraries(Velmora_Norvalis-main PRIVATE norvalis-store)\n"},
    {"app/Velmora_Norvalis/main/src/main.cpp", "#include <QtWidgets/QApplication>\n#include <systemd/sd-bus.h>\n"},
};

// One row of the table: the edits that turn the clean tree into the case's tree, the exact exit
// status the script must end with, and a text its output must contain.
struct Case {
    const char* name;
    // Keys are paths relative to the tree's root and values are whole file contents. A path the
    // clean tree already has is replaced entirely, not appended to; a new path adds a file.
    Files changes;
    int status;
    std::string message;
};

// Lends the tests `run` from the peer fixture, so the script runs as a child process and is judged
// by its exit status and output.
class Layering : public peer_test::PeerTest {
protected:
    peer_test::Outcome check(const std::string& root) {
        // Bash is named explicitly, so the script needs no execute permission. The script always
        // comes from the source tree; only the tree it examines changes with `root`.
        return run("/bin/bash", {norvalis::testing::tree_path(NORVALIS_SOURCE_DIR) + "/scripts/check-layering.sh", root});
    }
};

TEST_F(Layering, FailsOnPlatformHeadersAndForbiddenLinksOfProductModules) {
    // The first row changes nothing and proves the base passes, so a failure in a later row comes
    // from that row's single edit. Its count of 4 is the `norvalis_app_module` calls in the clean
    // tree: NorvalisThing, runtime, pulse and main; the two core modules are not counted. Adding
    // an app module to the clean tree therefore means changing this number. In the libpulse row
    // the include stands on the second line, hence ":2:", and its odd spacing checks that blanks
    // around the # do not hide it.
    const Case cases[] = {
        {"a tree that keeps the rules", {}, 0, "4 module(s), layering respected"},
        {"a product source includes libpulse",
         {{"app/NorvalisThing/src/audio.cpp", "#include <vector>\n  #  include <pulse/simple.h>\n"}},
         1,
         "app/NorvalisThing/src/audio.cpp:2: includes <pulse/simple.h>"},
        {"a product header includes Qt",
         {{"app/NorvalisThing/include/norvalis/thing.hpp", "#include <QObject>\n"}},
         1,
         "app/NorvalisThing/include/norvalis/thing.hpp:1: includes <QObject>"},
        {"the view kit includes Qt",
         {{"app/NorvalisViewKit/src/paint.cpp", "#include <QtGui/QPainter>\n"}},
         1,
         "app/NorvalisViewKit/src/paint.cpp:1: includes <QtGui/QPainter>"},
        {"an overlay view includes Qt",
         {{"app/Velmora_Norvalis/overlay/include/norvalis/app/overlay_controls.hpp", "#include \"QColor\"\n"}},
         1,
         "app/Velmora_Norvalis/overlay/include/norvalis/app/overlay_controls.hpp:1: includes \"QColor\""},
        {"the view kit links the Qt adapter",
         {{"app/NorvalisViewKit/CMakeLists.txt", "norvalis_app_module(DEPS platform-ports platform-qt)\n"}},
         1,
         "app/NorvalisViewKit links platform-qt"},
        {"the runtime includes sd-bus",
         {{"app/platform/runtime/src/bus.cpp", "#include \"systemd/sd-bus.h\"\n"}},
         1,
         "app/platform/runtime/src/bus.cpp:1: includes \"systemd/sd-bus.h\""},
        {"a product module links a core module",
         {{"app/NorvalisOther/CMakeLists.txt", "norvalis_app_module(DEPS norvalis-support \"norvalis-store\")\n"}},
         1,
         "app/NorvalisOther links the core module norvalis-store"},
        {"a product target links a core module by hand",
         {{"app/NorvalisOther/CMakeLists.txt",
           "norvalis_app_module()\ntarget_link_libraries(NorvalisOther\n  PRIVATE norvalis-store)\n"}},
         1,
         "app/NorvalisOther links the core module norvalis-store"},
        {"a product module links a Linux adapter",
         {{"app/NorvalisOther/CMakeLists.txt", "norvalis_app_module(PRIVATE_DEPS platform-linux-pulse)\n"}},
         1,
         "app/NorvalisOther links platform-linux-pulse"},
        {"a product module links the fakes",
         {{"app/NorvalisOther/CMakeLists.txt", "norvalis_app_module(DEPS platform-fakes)\n"}},
         1,
         "app/NorvalisOther links platform-fakes"},
        {"the runtime links the Qt adapter",
         {{"app/platform/runtime/CMakeLists.txt", "norvalis_app_module(DEPS platform-qt)\n"}},
         1,
         "app/platform/runtime links platform-qt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop because `mkdtemp` overwrites the X's in place; a second call on
        // an already filled name would fail with EINVAL.
        char pattern[] = "/tmp/norvalis-layering-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const fs::path root(pattern);
        // A fresh copy for each case, so one case's edits never reach the next.
        Files files = kCleanTree;
        // Assignment through `[]` matters: `insert` would keep the clean text of an existing path,
        // and the row that rewrites app/platform/runtime/CMakeLists.txt would then test nothing.
        for (const auto& [path, text] : c.changes) files[path] = text;
        for (const auto& [path, text] : files) {
            // An `ofstream` does not create missing directories; without this the write would fail
            // silently.
            fs::create_directories((root / path).parent_path());
            // The temporary stream is closed at the end of the statement, so the text is on disk
            // before the script reads it.
            std::ofstream(root / path) << text;
        }
        const auto result = check(root.string());
        // Removed before the checks, since a failing ASSERT returns from the test at once and
        // would leave the tree in /tmp.
        fs::remove_all(root);
        // Must be fatal: the next line dereferences the optional.
        ASSERT_TRUE(result.termination.has_value());
        EXPECT_EQ(result.termination->status, c.status) << result.out << result.err;
        // Both streams are searched, so a row need not say which one carries its message.
        EXPECT_NE((result.out + result.err).find(c.message), std::string::npos) << result.out << result.err;
    }
}

// Runs the script on the real sources, so a forbidden include or link added to the project fails
// here. No module count is expected, which lets modules come and go.
TEST_F(Layering, TheProjectsOwnTreeKeepsTheRules) {
    const auto result = check(norvalis::testing::tree_path(NORVALIS_SOURCE_DIR));
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_NE(result.out.find("layering respected"), std::string::npos);
}

}  // namespace
