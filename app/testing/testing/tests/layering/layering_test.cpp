// scripts/check-layering.sh on small trees built for each case.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/support/testing/tree_path.hpp"
#include "peer_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The declared order of the small trees: a band of the values (with the
// executors), the bands beside the layers, a feature on the values, and the
// program. A layer appended to it is in the band program.
const std::string kBaseBand = "band base -- what the features stand on\n";
// Kept apart from the band line above it so that tests can put another layer between them. A layer
// line holds a name, an optional "uses" with the layers below it, the modules after the colon and
// a reason after the two dashes. Here the layer base holds the modules thing and runtime and uses
// no other layer.
const std::string kBaseLayer = "layer base: thing runtime -- plain values every feature uses\n";
// The bands adapters and testing hold no layer: their modules stand beside the layers, and the
// "uses" on the band itself says what they may reach. The layer program names just feature, yet
// the clean tree's main module includes the header of thing in the layer base and passes, so what
// a used layer uses is allowed as well.
const std::string kUpperBands =
    "band adapters uses base -- an adapter reads the values\n"
    "band testing uses base -- the shared test support runs on the executors\n"
    "band features -- what the program does\n"
    "layer feature uses base: feature -- one feature on the values\n"
    "band program -- the process\n"
    "layer program uses feature: main -- the executable\n";
const std::string kLayers = kBaseBand + kBaseLayer + kUpperBands;

// A tree that keeps every rule: a product module with test-only links to
// the core and the fakes, a feature over it whose own tests share a fixture,
// a Linux adapter with libpulse over the lowest layer, and the main module
// with Qt linking the adapters; beside them a core module on another it
// links, and a helper on its own files and libpulse whose tests use the
// shared test support.
const Files kCleanTree = {
    {"core/support/CMakeLists.txt", "norvalis_module(core-support)\n"},
    {"core/support/include/norvalis/support/text.hpp", "#pragma once\n#include <string>\n"},
    {"core/support/src/internal.hpp", "#pragma once\n"},
    {"core/support/src/text.cpp", "#include \"norvalis/support/text.hpp\"\n#include \"internal.hpp\"\n"},
    {"core/support/testing/include/norvalis/support/testing/tree_path.hpp", "#pragma once\n"},
    {"core/store/CMakeLists.txt", "norvalis_module(core-store DEPS core-support)\n"},
    {"core/store/include/norvalis/store/store.hpp", "#pragma once\n#include \"norvalis/support/text.hpp\"\n"},
    {"core/store/src/store.cpp",
     "#include \"norvalis/store/store.hpp\"\n#include \"../include/norvalis/store/store.hpp\"\n"},
    {"core/store/tests/store_test.cpp",
     "#include \"norvalis/support/testing/tree_path.hpp\"\n#include \"../src/store.cpp\"\n"},
    {"helper/CMakeLists.txt", "add_subdirectory(ostrel)\n"},
    {"helper/ostrel/CMakeLists.txt",
     "add_library(ostrel-capture STATIC src/capture.cpp)\nadd_executable(ostrel main.cpp)\n"},
    {"helper/ostrel/src/capture.hpp", "#pragma once\n#include <vector>\n"},
    {"helper/ostrel/src/capture.cpp", "#include <pulse/simple.h>\n#include <unistd.h>\n#include \"capture.hpp\"\n"},
    {"helper/ostrel/tests/capture_test.cpp",
     "#include \"norvalis/support/testing/tree_path.hpp\"\n#include \"../src/capture.hpp\"\n"},
    {"scripts/layering.txt", "# The order.\n" + kLayers},
    {"app/CMakeLists.txt", "include(NorvalisAppModule)\n"},
    {"app/base/thing/CMakeLists.txt",
     "norvalis_app_module(\n"
     "  DEPS app-ports app-runtime core-support  # the core's support only\n"
     "  PRIVATE_DEPS OpenSSL::Crypto\n"
     "  TEST_DEPS core-store app-fakes)\n"},
    {"app/base/thing/include/norvalis/app/thing/thing.hpp", "#pragma once\n#include <string>\n"},
    {"app/base/thing/src/thing.cpp",
     "#include <boost/asio/post.hpp>\n#include <openssl/evp.h>\n#include \"norvalis/app/ports/clock.hpp\"\n"
     "#include \"norvalis/app/thing/thing.hpp\"\n#include \"norvalis/app/runtime/executor.hpp\"\n"},
    {"app/base/thing/tests/thing_test.cpp", "#include \"norvalis/store/store.hpp\"\n"},
    {"app/base/thing/tests/data/sample.cpp", "#include <pulse/simple.h>\n"},
    {"app/features/feature/CMakeLists.txt",
     "norvalis_app_module(\n  DEPS app-thing app-runtime\n  TEST_DEPS app-testing)\n"},
    {"app/features/feature/include/norvalis/app/feature/feature.hpp",
     "#pragma once\n#include \"norvalis/app/thing/thing.hpp\"\n"},
    {"app/features/feature/src/feature.cpp",
     "#include \"norvalis/app/feature/feature.hpp\"\n#include <norvalis/app/runtime/executor.hpp>\n"},
    {"app/features/feature/tests/feature_fixture.hpp", "#include \"norvalis/app/testing/manual_executor.hpp\"\n"},
    {"app/features/feature/tests/feature_test.cpp",
     "#include \"feature_fixture.hpp\"\n#include \"norvalis/app/testing/manual_executor.hpp\"\n"},
    {"app/features/feature/tests/env-pulse/feature_pulse_test.cpp", "#include \"../feature_fixture.hpp\"\n"},
    {"app/base/runtime/CMakeLists.txt", "norvalis_app_module(TSAN DEPS core-support)\n"},
    {"app/base/runtime/include/norvalis/app/runtime/executor.hpp", "#pragma once\n"},
    {"app/testing/testing/CMakeLists.txt", "norvalis_app_module(DEPS app-runtime)\n"},
    {"app/testing/testing/include/norvalis/app/testing/manual_executor.hpp",
     "#include \"norvalis/app/runtime/executor.hpp\"\n"},
    {"app/adapters/linux-pulse/CMakeLists.txt",
     "norvalis_app_module(DEPS app-ports app-linux-proc app-thing PRIVATE_DEPS PkgConfig::PULSE)\n"},
    {"app/adapters/linux-pulse/src/source.cpp",
     "#include <pulse/simple.h>\n#include <pulse/context.h>\n#include \"norvalis/app/thing/thing.hpp\"\n"},
    {"app/adapters/linux-pulse/include/norvalis/app/linux_pulse/pulse_source.hpp", "#pragma once\n"},
    {"app/program/main/CMakeLists.txt",
     "norvalis_app_module(QT\n\tDEPS app-thing app-feature app-linux-pulse app-qt)\n"
     "target_link_libraries(app-main PRIVATE core-store)\n"},
    {"app/program/main/src/main.cpp",
     "#include <QtWidgets/QApplication>\n#include <systemd/sd-bus.h>\n#include \"norvalis/app/feature/feature.hpp\"\n"
     "#include \"norvalis/app/thing/thing.hpp\"\n#include \"norvalis/app/linux_pulse/pulse_source.hpp\"\n"},
};

// Modules planted beside the clean tree: the Qt adapter and the fakes.
const Files kQtAdapter = {{"app/adapters/qt/CMakeLists.txt", "norvalis_app_module(QT)\n"}};
// The clean tree names app-fakes, app-qt, app-ports and app-linux-proc without giving them a
// folder, and the check lets that pass. A case that must show a forbidden link to the fakes or the
// Qt adapter therefore plants the module too.
const Files kFakes = {{"app/testing/fakes/CMakeLists.txt", "norvalis_app_module(DEPS app-runtime)\n"}};
// Inserting keeps an entry that is already there, so on a shared path the case's own file wins
// over the planted one. The first map is taken by value, which leaves the caller's files
// unchanged.
Files withPlanted(Files files, const Files& more) {
    files.insert(more.begin(), more.end());
    return files;
}

// One small tree and what the script must say of it. The changes are laid over the clean tree, so
// a case lists just the files that bend or break a rule, and an empty map checks the clean tree
// itself.
struct Case {
    const char* name;
    Files changes;
    int status;
    // A part of the printed text and not the whole: a tree can break a second rule at once, and
    // the case still passes if this text is found. Where a case must show a single violation, its
    // text runs on to the script's final count line.
    std::string message;
};

// Builds a tree on disk for a case, runs the real script on it and compares the outcome. Tests
// that need more than a status and a piece of text call checkChanged() and judge the result
// themselves.
class Layering : public peer_test::PeerTest {
protected:
    // The script comes from the project's source tree and the tree to judge is its argument, so
    // one script serves the small trees and, in the last test, the project itself. Running it
    // through bash makes the file's executable bit irrelevant.
    peer_test::Outcome check(const std::string& root) {
        return run("/bin/bash",
                   {norvalis::support::testing::tree_path(NORVALIS_SOURCE_DIR) + "/scripts/check-layering.sh", root});
    }

    // Checks the clean tree with the changed files written over it.
    peer_test::Outcome checkChanged(const Files& changes) {
        // A writable array, because mkdtemp replaces the X's in place with the unique part of the
        // name.
        char pattern[] = "/tmp/norvalis-layering-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "no temporary directory";
            return {};
        }
        const fs::path root(pattern);
        Files files = kCleanTree;
        // A change replaces a whole file or adds one; it cannot take a file away. So a case that
        // alters one dependency writes the complete CMakeLists.txt again, and the case with no
        // declared order gives the order file an empty text.
        for (const auto& [path, text] : changes) files[path] = text;
        for (const auto& [path, text] : files) {
            fs::create_directories((root / path).parent_path());
            // The stream is a temporary and closes at the end of the statement, so the text is
            // written out before the script reads it.
            std::ofstream(root / path) << text;
        }
        auto result = check(root.string());
        fs::remove_all(root);
        return result;
    }

    void expectOutcome(const Case& c) {
        const auto result = checkChanged(c.changes);
        // Leaves just this function when it fails, so the loop in the calling test goes on to its
        // next case. It must come before the line that reads through the optional.
        ASSERT_TRUE(result.termination.has_value());
        EXPECT_EQ(result.termination->status, c.status) << result.out << result.err;
        // Both streams are joined, so a case need not say where its text is printed; violations
        // and the passing line are matched the same way.
        EXPECT_NE((result.out + result.err).find(c.message), std::string::npos) << result.out << result.err;
    }
};

// Covers what product code may include from the platform and which modules it may link. Platform
// headers are recognised in angle brackets and in quotes, and links are read from
// norvalis_app_module as well as from a hand-written target_link_libraries. Some modules are
// freer: the shared test support and the Linux adapter may include libpulse, and the program's
// main module links core-store in the clean tree, which app/base/other may not do.
TEST_F(Layering, FailsOnPlatformHeadersAndForbiddenLinksOfProductModules) {
    const Case cases[] = {
        {"a tree that keeps the rules", {}, 0, "6 module(s), layering respected"},
        {"a product source includes libpulse",
         {{"app/base/thing/src/audio.cpp", "#include <vector>\n  #  include <pulse/simple.h>\n"}},
         1,
         "app/base/thing/src/audio.cpp:2: includes <pulse/simple.h>"},
        {"a product header includes Qt",
         {{"app/base/thing/include/norvalis/thing.hpp", "#include <QObject>\n"}},
         1,
         "app/base/thing/include/norvalis/thing.hpp:1: includes <QObject>"},
        {"the view kit includes Qt",
         {{"app/base/view-kit/src/paint.cpp", "#include <QtGui/QPainter>\n"}},
         1,
         "app/base/view-kit/src/paint.cpp:1: includes <QtGui/QPainter>"},
        {"an overlay view includes Qt",
         {{"app/views/overlay/include/norvalis/app/overlay/overlay_controls.hpp", "#include \"QColor\"\n"}},
         1,
         "app/views/overlay/include/norvalis/app/overlay/overlay_controls.hpp:1: includes \"QColor\""},
        {"the view kit links the Qt adapter",
         withPlanted({{"app/base/view-kit/CMakeLists.txt", "norvalis_app_module(DEPS app-ports app-qt)\n"}},
                     kQtAdapter),
         1, "app/base/view-kit links app-qt"},
        {"the test support that speaks to a test peer includes libpulse",
         {{"app/testing/testing/src/recorder.cpp", "#include <pulse/simple.h>\n"}},
         0,
         "layering respected"},
        {"the runtime includes sd-bus",
         {{"app/base/runtime/src/bus.cpp", "#include \"systemd/sd-bus.h\"\n"}},
         1,
         "app/base/runtime/src/bus.cpp:1: includes \"systemd/sd-bus.h\""},
        {"a product module links a core module",
         {{"app/base/other/CMakeLists.txt", "norvalis_app_module(DEPS core-support \"core-store\")\n"}},
         1,
         "app/base/other links the core module core-store"},
        {"a product target links a core module by hand",
         {{"app/base/other/CMakeLists.txt",
           "norvalis_app_module()\ntarget_link_libraries(app-other\n  PRIVATE core-store)\n"}},
         1,
         "app/base/other links the core module core-store"},
        {"a product module links a Linux adapter",
         {{"app/base/other/CMakeLists.txt", "norvalis_app_module(PRIVATE_DEPS app-linux-pulse)\n"}},
         1,
         "app/base/other links app-linux-pulse"},
        {"a product module links the fakes",
         withPlanted({{"app/base/other/CMakeLists.txt", "norvalis_app_module(DEPS app-fakes)\n"}}, kFakes), 1,
         "app/base/other links app-fakes"},
        {"the test support links the Qt adapter",
         withPlanted({{"app/testing/testing/CMakeLists.txt", "norvalis_app_module(DEPS app-runtime app-qt)\n"}},
                     kQtAdapter),
         1, "app/testing/testing links app-qt"},
    };
    // The assertions sit in expectOutcome(), at the same lines for each case, so the trace is what
    // tells which case failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// A module must name in its CMakeLists.txt the module whose header it includes. Product files
// count against DEPS and PRIVATE_DEPS; files under tests/ and testing/ may also rely on TEST_DEPS
// or on a link given to the test target by hand. A dependency that arrives through another module
// does not count: in the first case feature links thing, which links runtime, and the direct
// include of runtime's header is still reported.
TEST_F(Layering, FailsOnIncludesOfModulesNotDeclared) {
    const Case cases[] = {
        {"product code includes a module it does not link",
         {{"app/features/feature/CMakeLists.txt", "norvalis_app_module(DEPS app-thing TEST_DEPS app-testing)\n"}},
         1,
         "app/features/feature/src/feature.cpp:2: includes norvalis/app/runtime/executor.hpp of app-runtime, which "
         "app/features/feature does not declare (DEPS or PRIVATE_DEPS)"},
        {"a public header includes a module it does not link",
         {{"app/base/thing/include/norvalis/app/thing/thing.hpp",
           "#include \"norvalis/app/testing/manual_executor.hpp\"\n"}},
         1,
         "app/base/thing/include/norvalis/app/thing/thing.hpp:1: includes norvalis/app/testing/manual_executor.hpp of "
         "app-testing, which app/base/thing does not declare (DEPS or PRIVATE_DEPS)"},
        {"tests include test support they do not link",
         {{"app/features/feature/CMakeLists.txt", "norvalis_app_module(DEPS app-thing app-runtime)\n"}},
         1,
         "app/features/feature/tests/feature_fixture.hpp:1: includes norvalis/app/testing/manual_executor.hpp of "
         "app-testing, which app/features/feature does not declare (DEPS, PRIVATE_DEPS or TEST_DEPS)"},
        {"tests linking it by hand are covered",
         {{"app/features/feature/CMakeLists.txt",
           "norvalis_app_module(DEPS app-thing app-runtime)\n"
           "target_link_libraries(app-feature-tests PRIVATE app-testing)\n"}},
         0,
         "layering respected"},
        {"a module's test support (testing/) is covered by its test links",
         {{"app/features/feature/testing/feature_rig.hpp", "#include \"norvalis/app/testing/manual_executor.hpp\"\n"}},
         0,
         "layering respected"},
        {"and needs them",
         {{"app/features/feature/testing/feature_rig.hpp", "#include \"norvalis/app/testing/manual_executor.hpp\"\n"},
          {"app/features/feature/tests/feature_fixture.hpp", "#pragma once\n"},
          {"app/features/feature/tests/feature_test.cpp", "#include \"feature_fixture.hpp\"\n"},
          {"app/features/feature/CMakeLists.txt", "norvalis_app_module(DEPS app-thing app-runtime)\n"}},
         1,
         "app/features/feature/testing/feature_rig.hpp:1: includes norvalis/app/testing/manual_executor.hpp of "
         "app-testing, which app/features/feature does not declare (DEPS, PRIVATE_DEPS or TEST_DEPS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// The opposite of the test before: a declared module must be used by at least one include. Product
// and test declarations are judged apart, so an include in tests/ does not justify a product
// dependency; such a module belongs under TEST_DEPS. The clean tree shows two limits: runtime
// declares core-support and linux-pulse declares app-linux-proc without including them, so neither
// a core module nor a module without a folder in the tree is reported here.
TEST_F(Layering, FailsOnDeclaredModulesNeverIncluded) {
    // The clean feature.cpp without its include of the runtime header. Written over the clean one
    // it leaves app-runtime declared and unused, while app-thing stays in use through feature.hpp,
    // which includes thing.hpp.
    const std::string featureSource = "#include \"norvalis/app/feature/feature.hpp\"\n";
    // Trace of the first case: feature declares thing and runtime; its header uses thing and its
    // source now uses neither, so runtime alone is left over and the final count is 1. The text
    // runs from the report to that count, which shows that nothing was reported between them. A
    // link on another target of the module, such as app-main-hooks, is charged to the module, so
    // the report names app-main. The last case checks that an include in a public header is enough
    // by itself.
    const Case cases[] = {
        {"a product module declares a module it never includes",
         {{"app/features/feature/src/feature.cpp", featureSource}},
         1,
         "check-layering: app/features/feature: app-feature declares app-runtime but includes none of its "
         "headers\ncheck-layering: 1 violation(s)"},
        {"its tests' includes do not count for its product",
         {{"app/features/feature/src/feature.cpp", featureSource},
          {"app/features/feature/tests/feature_test.cpp", "#include \"norvalis/app/runtime/executor.hpp\"\n"}},
         1,
         "app-feature declares app-runtime but includes none of its headers"},
        {"a dependency only its tests include belongs to the tests",
         {{"app/features/feature/src/feature.cpp", featureSource},
          {"app/features/feature/tests/feature_test.cpp", "#include \"norvalis/app/runtime/executor.hpp\"\n"},
          {"app/features/feature/CMakeLists.txt",
           "norvalis_app_module(\n  DEPS app-thing\n  TEST_DEPS app-runtime app-testing)\n"}},
         0,
         "layering respected"},
        // The program reaches the values only through the feature's header,
        // which includes them: the feature links them for it.
        {"a module used only through another module's header, linked by hand",
         {{"app/program/main/CMakeLists.txt",
           "norvalis_app_module(QT DEPS app-feature app-linux-pulse app-qt)\n"
           "target_link_libraries(app-main-hooks PRIVATE app-thing)\n"},
          {"app/program/main/src/main.cpp",
           "#include \"norvalis/app/feature/feature.hpp\"\n#include \"norvalis/app/linux_pulse/pulse_source.hpp\"\n"}},
         1,
         "app/program/main: app-main declares app-thing but includes none of its headers"},
        {"its tests declare a module they never include",
         {{"app/base/thing/CMakeLists.txt", "norvalis_app_module(DEPS app-runtime TEST_DEPS app-feature)\n"}},
         1,
         "check-layering: app/base/thing: the tests of app-thing declare app-feature but include none of "
         "its headers\ncheck-layering: 1 violation(s)"},
        {"and so does a test target's own link",
         {{"app/base/thing/CMakeLists.txt",
           "norvalis_app_module(DEPS app-runtime)\n"
           "target_link_libraries(app-thing-tests PRIVATE app-feature)\n"}},
         1,
         "the tests of app-thing declare app-feature but include none of its headers"},
        {"a module its tests include passes",
         {{"app/base/thing/CMakeLists.txt", "norvalis_app_module(DEPS app-runtime TEST_DEPS app-feature)\n"},
          {"app/base/thing/tests/thing_test.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         0,
         "layering respected"},
        {"a used dependency, included by the module's public header alone, passes",
         {{"app/features/feature/src/feature.cpp", featureSource},
          {"app/features/feature/CMakeLists.txt", "norvalis_app_module(DEPS app-thing TEST_DEPS app-testing)\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// Checks the modules against the declared order, and the order file itself. A module may use its
// own layer, the layers its layer names and what those use, and a link or an include that goes
// elsewhere is reported. An "allow" line excuses one arrow between two modules, has to carry a
// reason and is reported once the arrow is gone, so an excuse cannot outlive its need. A layer
// needs a reason, a band above it, modules that exist and "uses" names declared earlier.
TEST_F(Layering, FailsOnArrowsAgainstTheDeclaredOrder) {
    const std::string lowLayers = kBaseBand + "layer low: low -- below the values\n" + kBaseLayer + kUpperBands;
    // The first two cases reach the same module in two ways, and the report ends with the way
    // found: the link, or the header with file and line. In the sibling case side is declared
    // after feature but uses base alone, so standing lower in the file gives no right to feature.
    // The test support is in no layer and is reported by its band. With an empty order file even
    // the band base is unknown, so the report is about the place of app/base/thing and not about
    // an arrow.
    const Case cases[] = {
        {"a lower layer links a higher one",
         {{"scripts/layering.txt", lowLayers},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module(DEPS app-feature)\n"}},
         1,
         "app/base/low (layer low) uses app-feature of the layer feature, which low may not use (links it)"},
        {"a lower layer includes a higher one's header",
         {{"scripts/layering.txt", lowLayers},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/base/low/src/low.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         1,
         "app/base/low (layer low) uses app-feature of the layer feature, which low may not use (includes "
         "norvalis/app/feature/feature.hpp at app/base/low/src/low.cpp:1)"},
        {"a sibling layer is not below",
         {{"scripts/layering.txt", kLayers + "layer side uses base: side -- beside the feature\n"},
          {"app/program/side/CMakeLists.txt", "norvalis_app_module(DEPS app-feature)\n"}},
         1,
         "app/program/side (layer side) uses app-feature of the layer feature, which side may not use"},
        {"an allowed arrow passes",
         {{"scripts/layering.txt", lowLayers + "allow low -> feature -- until it moves\n"},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module(DEPS app-feature)\n"},
          {"app/base/low/src/low.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         0,
         "layering respected"},
        {"an allowed arrow the tree no longer has",
         {{"scripts/layering.txt", kLayers + "allow thing -> feature -- until it moves\n"}},
         1,
         "scripts/layering.txt:9: allow thing -> feature is no longer needed: remove it"},
        {"an allowed arrow without a reason",
         {{"scripts/layering.txt", lowLayers + "allow low -> feature\n"},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module(DEPS app-feature)\n"}},
         1,
         "scripts/layering.txt:10: allow low -> feature gives no reason"},
        {"a layer without a reason",
         {{"scripts/layering.txt", kBaseBand + "layer low: low\n" + kBaseLayer + kUpperBands},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module()\n"}},
         1,
         "scripts/layering.txt:2: the layer low gives no reason"},
        {"a layer using one declared after it",
         {{"scripts/layering.txt",
           kBaseBand + "layer low uses feature: low -- wrong way round\n" + kBaseLayer + kUpperBands},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module()\n"}},
         1,
         "scripts/layering.txt:2: the layer low uses feature, which is not declared above it"},
        {"a layer above every band",
         {{"scripts/layering.txt", "layer low: low -- below the values\n" + kLayers},
          {"app/base/low/CMakeLists.txt", "norvalis_app_module()\n"}},
         1,
         "scripts/layering.txt:1: the layer low is in no band"},
        {"a product module in no layer",
         {{"app/base/other/CMakeLists.txt", "norvalis_app_module(DEPS app-thing)\n"}},
         1,
         "app/base/other is in no layer of scripts/layering.txt"},
        {"a layer naming a module that is gone",
         {{"scripts/layering.txt", kLayers + "layer top uses program: gone -- removed since\n"}},
         1,
         "scripts/layering.txt:9: the layer top names gone, which is no module"},
        {"the test support includes a feature",
         {{"app/testing/testing/src/testing.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         1,
         "app/testing/testing, beside the layers in the band testing, uses app-feature of the layer feature, which "
         "the band testing may not use"},
        {"no order declared",
         {{"scripts/layering.txt", ""}},
         1,
         "app/base/thing: base is no band of scripts/layering.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// Links and includes both count as arrows between modules, and a closed path of them is a
// violation even inside one layer, where an arrow alone is allowed: thing uses runtime in the
// clean tree though both are in the layer base. Test dependencies are not arrows, so the tests of
// thing may link feature, which itself links thing.
TEST_F(Layering, FailsOnCyclesOfLinksOrIncludes) {
    // Two modules of one layer, as settings and the control bridge once were.
    const std::string peerLayers = kBaseBand + kBaseLayer +
                                   "band adapters uses base -- an adapter reads the values\n"
                                   "band testing uses base -- the shared test support runs on the executors\n"
                                   "band features -- what the program does\n"
                                   "layer feature uses base: feature peer -- features\n"
                                   "band program -- the process\n"
                                   "layer program uses feature: main -- the executable\n";
    // feature and peer share a layer here, so the order has nothing against the first two cases
    // and the cycle is what must be found. The message starts and ends with the same module and
    // gives behind each name how the step before reached it. In the second case neither module
    // declares the other, and the steps carry header, file and line instead of a link. The third
    // closes over three modules, from feature to peer to more and back.
    const Case cases[] = {
        {"two modules link each other",
         {{"scripts/layering.txt", peerLayers},
          {"app/features/peer/CMakeLists.txt", "norvalis_app_module(DEPS app-feature)\n"},
          {"app/features/feature/CMakeLists.txt",
           "norvalis_app_module(DEPS app-thing app-runtime PRIVATE_DEPS app-peer TEST_DEPS "
           "app-testing)\n"}},
         1,
         "cycle: app-feature -> app-peer (links it) -> app-feature (links it)"},
        {"two modules include each other's headers",
         {{"scripts/layering.txt", peerLayers},
          {"app/features/peer/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/features/peer/include/norvalis/app/peer/peer.hpp", "#include \"norvalis/app/feature/feature.hpp\"\n"},
          {"app/features/feature/src/uses_peer.cpp", "#include \"norvalis/app/peer/peer.hpp\"\n"}},
         1,
         "cycle: app-feature -> app-peer (includes norvalis/app/peer/peer.hpp at "
         "app/features/feature/src/uses_peer.cpp:1) -> app-feature (includes norvalis/app/feature/feature.hpp at "
         "app/features/peer/include/norvalis/app/peer/peer.hpp:1)"},
        {"a cycle through three modules",
         {{"scripts/layering.txt", peerLayers + "layer more uses feature: more -- more\n"},
          {"app/features/peer/CMakeLists.txt", "norvalis_app_module(DEPS app-more)\n"},
          {"app/program/more/CMakeLists.txt", "norvalis_app_module(DEPS app-feature)\n"},
          {"app/features/feature/CMakeLists.txt",
           "norvalis_app_module(DEPS app-thing app-runtime app-peer TEST_DEPS app-testing)\n"}},
         1,
         "cycle: app-feature -> app-peer (links it) -> app-more (links it) -> app-feature (links "
         "it)"},
        {"tests that link back are no cycle",
         {{"app/base/thing/CMakeLists.txt", "norvalis_app_module(DEPS app-runtime TEST_DEPS app-feature)\n"},
          {"app/base/thing/tests/thing_test.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// Another module's tests/ folder is closed to a module. The cases try two ways in, an include
// directory in CMake and a relative include in a source, and both are turned into a path in the
// tree before they are judged, so writing the path another way makes no difference. The exception
// is an "allow-tests" line, which names the two modules and gives a reason.
TEST_F(Layering, FailsWhenAModuleReachesIntoAnotherModulesTests) {
    // Traced from app/base/thing, two steps up lead to app/, and from there the path goes down to
    // features/feature/tests. From thing_test.cpp, one folder deeper, it takes three steps up to
    // arrive at the same place. In the last case the order file gains an "allow-tests thing ->
    // feature" line, and the very include that failed in the case before it passes.
    const Case cases[] = {
        {"an include directory of another module's tests",
         {{"app/program/main/CMakeLists.txt",
           "norvalis_app_module(DEPS app-thing app-feature app-linux-pulse)\n"
           "target_include_directories(app-main-tests PRIVATE\n"
           "  \"${CMAKE_SOURCE_DIR}/app/features/feature/tests\")\n"}},
         1,
         "app/program/main/CMakeLists.txt adds the include directory app/features/feature/tests: "
         "app/program/main reaches into the tests/ folder of app-feature"},
        {"the same written relative to the module",
         {{"app/base/thing/CMakeLists.txt",
           "norvalis_app_module(DEPS app-runtime)\n"
           "target_include_directories(app-thing-tests PRIVATE "
           "\"${CMAKE_CURRENT_SOURCE_DIR}/../../features/feature/tests\")\n"}},
         1,
         "app/base/thing reaches into the tests/ folder of app-feature"},
        {"a relative include of another module's test header",
         {{"app/base/thing/tests/thing_test.cpp",
           "#include \"../../../features/feature/tests/feature_fixture.hpp\"\n"}},
         1,
         "app/base/thing/tests/thing_test.cpp:1 includes \"../../../features/feature/tests/feature_fixture.hpp\": "
         "app/base/thing reaches into the tests/ folder of app-feature"},
        {"an allowed reach passes, and only for that pair",
         {{"scripts/layering.txt", kLayers + "allow-tests thing -> feature -- its fixture moves later\n"},
          {"app/base/thing/tests/thing_test.cpp",
           "#include \"../../../features/feature/tests/feature_fixture.hpp\"\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// Core, application and helper are kept apart by their includes. Core code, its tests among it,
// includes nothing of the application; neither core nor application includes anything of a helper;
// and a helper's product code keeps to its own files, the C++ library and libpulse. The clean tree
// marks the edges: capture.cpp may include unistd.h, and the helper's test may include the core's
// tree_path.hpp.
TEST_F(Layering, FailsWhenTheCoreOrAHelperIncludesWhatIsNotItsOwn) {
    const std::string helperRule = " (a helper includes only its own files, the C++ library and libpulse)";
    const Case cases[] = {
        {"a core file includes an application header by a relative path",
         {{"core/store/src/reach.cpp", "#include \"../../../app/base/thing/include/norvalis/app/thing/thing.hpp\"\n"}},
         1,
         "core/store/src/reach.cpp:1: includes "
         "\"../../../app/base/thing/include/norvalis/app/thing/thing.hpp\" (core code includes nothing of the "
         "application)"},
        {"or an application source through its src/",
         {{"app/base/thing/src/thing_internal.hpp", "#pragma once\n"},
          {"core/store/include/norvalis/store/reach.hpp",
           "#pragma once\n#include \"../../../../../app/base/thing/src/thing_internal.hpp\"\n"}},
         1,
         "core/store/include/norvalis/store/reach.hpp:2: includes "
         "\"../../../../../app/base/thing/src/thing_internal.hpp\" (core code includes nothing of the application)"},
        {"a core test includes application test support by its include path",
         {{"core/store/tests/store_test.cpp", "#include <norvalis/app/testing/manual_executor.hpp>\n"}},
         1,
         "core/store/tests/store_test.cpp:1: includes <norvalis/app/testing/manual_executor.hpp> (core code "
         "includes nothing of the application)"},
        {"a core file includes the helper",
         {{"core/support/src/text.cpp", "#include \"../../../helper/ostrel/src/capture.hpp\"\n"}},
         1,
         "core/support/src/text.cpp:1: includes \"../../../helper/ostrel/src/capture.hpp\" (core code "
         "includes nothing of a helper)"},
        {"ostrel includes a core header",
         {{"helper/ostrel/src/capture.cpp", "#include <vector>\n#include \"norvalis/support/text.hpp\"\n"}},
         1,
         "helper/ostrel/src/capture.cpp:2: includes \"norvalis/support/text.hpp\"" + helperRule},
        {"ostrel includes an application source by a relative path",
         {{"helper/ostrel/src/capture.hpp", "#pragma once\n#include \"../../../app/base/thing/src/thing.cpp\"\n"}},
         1,
         "helper/ostrel/src/capture.hpp:2: includes \"../../../app/base/thing/src/thing.cpp\"" + helperRule},
        {"an application module includes the helper's header",
         {{"app/base/thing/src/system_audio.cpp", "#include \"../../../../helper/ostrel/src/capture.hpp\"\n"}},
         1,
         "app/base/thing/src/system_audio.cpp:1: includes \"../../../../helper/ostrel/src/capture.hpp\" (the "
         "application includes nothing of a helper)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// A module's src/ folder is closed to the others, whether the one reaching in belongs to the core,
// the application or a helper. As with tests/, relative includes and include directories are
// resolved before they are judged. The module itself is free to reach its own src/ from its tests,
// from its public headers and through an include directory on one of its targets.
TEST_F(Layering, FailsWhenAModuleReachesIntoAnotherModulesSources) {
    // A private header for others to reach for. The clean tree has none in thing, so the cases
    // that include it have to add it.
    const Files thingInternal = {{"app/base/thing/src/thing_internal.hpp", "#pragma once\n"}};
    auto with = [&](Files files) {
        files.insert(thingInternal.begin(), thingInternal.end());
        return files;
    };
    const Case cases[] = {
        {"an application module by a relative path",
         with({{"app/features/feature/src/reach.cpp", "#include \"../../../base/thing/src/thing_internal.hpp\"\n"}}), 1,
         "check-layering: app/features/feature/src/reach.cpp:1: includes "
         "\"../../../base/thing/src/thing_internal.hpp\" (reaches into the src/ folder of app-thing)\n"
         "check-layering: 1 violation(s)"},
        {"a core module by a relative path",
         {{"core/store/src/reach.cpp", "#include \"../../support/src/internal.hpp\"\n"}},
         1,
         "core/store/src/reach.cpp:1: includes \"../../support/src/internal.hpp\" (reaches into "
         "the src/ folder of core-support)"},
        {"its own src/ from its tests and headers",
         with({{"app/base/thing/tests/internal_test.cpp", "#include \"../src/thing_internal.hpp\"\n"},
               {"app/base/thing/include/norvalis/app/thing/inline.hpp",
                "#pragma once\n#include \"../../../../src/thing_internal.hpp\"\n"}}),
         0, "layering respected"},
        {"an application module by an include directory",
         {{"app/features/feature/CMakeLists.txt",
           "norvalis_app_module(\n  DEPS app-thing app-runtime\n  TEST_DEPS app-testing)\n"
           "target_include_directories(app-feature PRIVATE \"${CMAKE_SOURCE_DIR}/app/base/thing/src\")\n"}},
         1,
         "check-layering: app/features/feature/CMakeLists.txt:4: adds the include directory app/base/thing/src "
         "(reaches into the src/ folder of app-thing)\ncheck-layering: 1 violation(s)"},
        {"a core module by an application module's tests, written relative to the module",
         {{"app/base/thing/CMakeLists.txt",
           "norvalis_app_module(DEPS app-runtime)\n"
           "target_include_directories(app-thing-tests PRIVATE "
           "\"${CMAKE_CURRENT_SOURCE_DIR}/../../../core/store/src/\")\n"}},
         1,
         "app/base/thing/CMakeLists.txt:2: adds the include directory core/store/src (reaches into the "
         "src/ folder of core-store)"},
        // The line is the directory's own, on a call over several lines.
        {"a core module by an include directory of its tests",
         {{"core/store/CMakeLists.txt",
           "norvalis_module(core-store DEPS core-support)\nif(TARGET core-store-tests)\n"
           "  target_include_directories(core-store-tests PRIVATE \"${CMAKE_CURRENT_SOURCE_DIR}/src\"\n"
           "    \"${CMAKE_SOURCE_DIR}/core/support/src\")\nendif()\n"}},
         1,
         "check-layering: core/store/CMakeLists.txt:4: adds the include directory core/support/src "
         "(reaches into the src/ folder of core-support)\ncheck-layering: 1 violation(s)"},
        {"a core module by the helper's include directory",
         {{"helper/ostrel/CMakeLists.txt",
           "add_library(ostrel-capture STATIC src/capture.cpp)\nadd_executable(ostrel main.cpp)\n"
           "target_include_directories(ostrel-capture PRIVATE \"${CMAKE_SOURCE_DIR}/core/support/src\")\n"}},
         1,
         "helper/ostrel/CMakeLists.txt:3: adds the include directory core/support/src (reaches into the src/ "
         "folder of core-support)"},
        {"its own src/ as an include directory",
         {{"app/base/thing/CMakeLists.txt",
           "norvalis_app_module(DEPS app-ports app-runtime core-support\n"
           "  PRIVATE_DEPS OpenSSL::Crypto TEST_DEPS core-store app-fakes)\n"
           "target_include_directories(app-thing-tests PRIVATE \"${CMAKE_CURRENT_SOURCE_DIR}/src\")\n"},
          {"core/store/CMakeLists.txt",
           "norvalis_module(core-store DEPS core-support)\n"
           "target_include_directories(core-store-bench PRIVATE \"${CMAKE_SOURCE_DIR}/core/store/src\")\n"},
          {"helper/ostrel/CMakeLists.txt",
           "add_library(ostrel-capture STATIC src/capture.cpp)\nadd_executable(ostrel main.cpp)\n"
           "target_include_directories(ostrel-capture PUBLIC \"${CMAKE_CURRENT_SOURCE_DIR}/src\")\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// The rule of declared includes, applied to core modules. A core module links by itself what it
// includes: a link that another module passes on is not enough, whether that module has it under
// DEPS or PRIVATE_DEPS. Core tests are exempt, so text_test.cpp may include the store's header
// although core-support does not link core-store.
TEST_F(Layering, FailsWhenACoreModuleIncludesOneItDoesNotLink) {
    const std::string cipher = "core/cipher/CMakeLists.txt";
    const std::string ffi = "core/ffi/CMakeLists.txt";
    const std::string ffiSource = "core/ffi/src/ffi.cpp";
    const Case cases[] = {
        {"a core module includes one it does not link",
         {{"core/support/src/text.cpp",
           "#include \"norvalis/support/text.hpp\"\n#include \"norvalis/store/store.hpp\"\n"}},
         1,
         "core/support/src/text.cpp:2: includes norvalis/store/store.hpp of core-store, which "
         "core/support does not link"},
        // What a module includes it links itself: a module that it links
        // passing the other on, publicly or not, is not enough.
        {"one that what it links links privately",
         {{cipher, "norvalis_module(core-cipher PRIVATE_DEPS core-support)\n"},
          {ffi, "norvalis_module(core-ffi DEPS core-cipher)\n"},
          {ffiSource, "#include \"norvalis/support/text.hpp\"\n"}},
         1,
         "core/ffi/src/ffi.cpp:1: includes norvalis/support/text.hpp of core-support, which "
         "core/ffi does not link"},
        {"one that what it links links publicly",
         {{cipher, "norvalis_module(core-cipher UNITY_LIBRARY\n  DEPS core-support)\n"},
          {ffi, "norvalis_module(core-ffi\n  PRIVATE_DEPS core-cipher)\n"},
          {ffiSource, "#include \"norvalis/support/text.hpp\"\n"}},
         1,
         "core/ffi/src/ffi.cpp:1: includes norvalis/support/text.hpp of core-support, which "
         "core/ffi does not link"},
        {"its tests are held to nothing of that",
         {{"core/support/tests/text_test.cpp", "#include \"norvalis/store/store.hpp\"\n"}},
         0,
         "layering respected"},
        {"two core modules that link each other",
         {{"core/support/CMakeLists.txt", "norvalis_module(core-support PRIVATE_DEPS core-store)\n"}},
         1,
         "check-layering: cycle: core-store -> core-support (links it; includes norvalis/support/text.hpp at "
         "core/store/include/norvalis/store/store.hpp:2) -> core-store (links it)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// The report of one bad include is one line, first; the cycles it closes
// follow in one line, whatever their number, and nothing else is printed.
TEST_F(Layering, ReportsOneBadIncludeOnOneLineBeforeTheCyclesItCloses) {
    const struct {
        const char* name;
        Files changes;
        std::string report;
    } cases[] = {
        // The program reaches the values through the feature, the adapter
        // and directly: three cycles closed by one include.
        {"the values include the program's header",
         {{"app/program/main/include/norvalis/app/main/hooks.hpp", "#pragma once\n"},
          {"app/base/thing/src/back.cpp", "#include \"norvalis/app/main/hooks.hpp\"\n"}},
         "check-layering: app/base/thing (layer base) uses app-main of the layer program, which base "
         "may not use (includes norvalis/app/main/hooks.hpp at app/base/thing/src/back.cpp:1)"},
        {"a core module includes one that links it",
         {{"core/support/src/back.cpp", "#include \"norvalis/store/store.hpp\"\n"}},
         "check-layering: core/support/src/back.cpp:1: includes norvalis/store/store.hpp of core-store, "
         "which core/support does not link (DEPS or PRIVATE_DEPS, or the DEPS of those)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = checkChanged(c.changes);
        std::vector<std::string> lines;
        std::istringstream err(result.err);
        for (std::string line; std::getline(err, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 3U) << result.err;
        EXPECT_EQ(lines[0], c.report);
        EXPECT_TRUE(lines[1].starts_with("check-layering: cycle: ")) << lines[1];
        EXPECT_NE(lines[1].find("reported above"), std::string::npos) << lines[1];
        // Two violations whatever the number of cycles: the include, and the one line for the
        // cycles.
        EXPECT_TRUE(lines[2].starts_with("check-layering: 2 violation(s)")) << lines[2];
    }
}

// A public header lives under include/ in the folder that follows from its module's name:
// norvalis/app/ plus the name for an application module, norvalis/ plus the name for a core
// module, with dashes turned into underscores. Folders nested inside that one are allowed. The
// rule holds for modules beside the layers too, as the test support shows and, in the clean tree,
// linux-pulse with its folder linux_pulse/.
TEST_F(Layering, FailsOnPublicHeadersOutsideTheirModulesFolder) {
    // The case on the whole name plants two modules. tally-count has its header in tally_count/
    // and passes; home-cache-runtime has its header in home_cache/ and must be told
    // home_cache_runtime/. The expected text runs on to the count of 1, so tally-count was not
    // reported. The line that puts both in a layer is needed, as a module in no layer is a
    // violation of its own.
    const Case cases[] = {
        {"a header in the shared root",
         {{"app/base/thing/include/norvalis/app/loose.hpp", "#pragma once\n"}},
         1,
         "app/base/thing/include/norvalis/app/loose.hpp: a public header of app-thing belongs in its folder "
         "include/norvalis/app/thing/"},
        {"a header in another module's folder",
         {{"app/base/thing/include/norvalis/app/feature/planted.hpp", "#pragma once\n"}},
         1,
         "app/base/thing/include/norvalis/app/feature/planted.hpp: a public header of app-thing belongs in "
         "its folder include/norvalis/app/thing/"},
        {"a header outside norvalis/app",
         {{"app/features/feature/include/norvalis/feature/feature.hpp", "#pragma once\n"}},
         1,
         "app/features/feature/include/norvalis/feature/feature.hpp: a public header of app-feature belongs in "
         "its folder include/norvalis/app/feature/"},
        // The folder is the module's name in snake case, whatever the name
        // says: no prefix or suffix of it is dropped.
        {"the folder is the whole name",
         {{"scripts/layering.txt", kLayers + "layer more uses feature: tally-count home-cache-runtime -- more\n"},
          {"app/program/tally-count/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/program/tally-count/include/norvalis/app/tally_count/tally.hpp", "#pragma once\n"},
          {"app/program/home-cache-runtime/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/program/home-cache-runtime/include/norvalis/app/home_cache/cache.hpp", "#pragma once\n"}},
         1,
         "check-layering: app/program/home-cache-runtime/include/norvalis/app/home_cache/cache.hpp: a public header "
         "of app-home-cache-runtime belongs in its folder include/norvalis/app/home_cache_runtime/\n"
         "check-layering: 1 violation(s)"},
        {"a folder nested in its own",
         {{"app/base/runtime/include/norvalis/app/runtime/detail/queue.hpp", "#pragma once\n"}},
         0,
         "layering respected"},
        {"the test support beside the layers keeps the rule too",
         {{"app/testing/testing/include/norvalis/testing/virtual_clock.hpp", "#pragma once\n"}},
         1,
         "app/testing/testing/include/norvalis/testing/virtual_clock.hpp: a public header of app-testing belongs in "
         "its folder include/norvalis/app/testing/"},
        {"and so does the core",
         {{"core/store/include/norvalis/storage/generation.hpp", "#pragma once\n"}},
         1,
         "core/store/include/norvalis/storage/generation.hpp: a public header of core-store belongs in its folder "
         "include/norvalis/store/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// A module may not put code into the namespace of another, in tests as in product code. What it
// may do there is declare a class, a struct or a class template without a body, or specialise
// EnumWords. A plain function declaration is enough to break the rule.
TEST_F(Layering, FailsWhenAModuleOpensAnotherModulesNamespace) {
    const Case cases[] = {
        {"opened by its qualified name",
         {{"app/base/thing/src/planted.cpp", "namespace norvalis::app::feature {\nint planted;\n}\n"}},
         1,
         "app/base/thing/src/planted.cpp:1: app-thing opens the namespace norvalis::app::feature of "
         "app-feature"},
        {"opened inside norvalis::app",
         {{"app/features/feature/include/norvalis/app/feature/nested.hpp",
           "#pragma once\nnamespace norvalis::app {\nnamespace thing {\nint planted();\n}\n}\n"}},
         1,
         "app/features/feature/include/norvalis/app/feature/nested.hpp:3: app-feature opens the namespace "
         "norvalis::app::thing of app-thing"},
        {"its own namespace and one nested in it",
         {{"app/base/thing/src/own.cpp",
           "namespace norvalis::app::thing {\n}\nnamespace norvalis::app::thing::detail {\n}\n"}},
         0,
         "layering respected"},
        // The rule holds for tests as for product code.
        {"a test's printer for another module's type",
         {{"app/features/feature/tests/printer_test.cpp", "namespace norvalis::app::thing {\nvoid PrintTo();\n}\n"}},
         1,
         "app/features/feature/tests/printer_test.cpp:1: app-feature opens the namespace norvalis::app::thing of "
         "app-thing"},
        {"a forward declaration of another module's classes",
         {{"app/features/feature/include/norvalis/app/feature/declared.hpp",
           "#pragma once\nnamespace norvalis::app {\nnamespace thing {\nclass Planted;\n// used by pointer only\n"
           "struct Other;\n}  // namespace thing\n}\n"}},
         0,
         "layering respected"},
        // A specialization stands where its primary template does.
        {"a forward declaration of another module's class template, and enum words in its namespace",
         {{"app/features/feature/include/norvalis/app/feature/coding.hpp",
           "#pragma once\nnamespace norvalis::app::thing {\ntemplate <class T>\nclass Decoder;\n"
           "template <>\nstruct EnumWords<feature::Kind> {\n    static constexpr auto words = {\"a\"};\n};\n}\n"}},
         0,
         "layering respected"},
        {"a forward declaration beside a definition",
         {{"app/features/feature/include/norvalis/app/feature/mixed.hpp",
           "#pragma once\nnamespace norvalis::app {\nnamespace thing {\nclass Planted;\nint planted();\n}\n}\n"}},
         1,
         "app/features/feature/include/norvalis/app/feature/mixed.hpp:3: app-feature opens the namespace "
         "norvalis::app::thing of app-thing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// The stricter half of the namespace rule: a module's code stays in the namespace that follows
// from its name or in one nested in it. The bare norvalis::app is open just to forward
// declarations and EnumWords specialisations, for the program's main module as well. Application
// tests follow the same rule. Core tests and helper tests may use namespaces of their own, while
// the product code there may not.
TEST_F(Layering, FailsWhenAModulesCodeLeavesItsOwnNamespace) {
    // A specialisation that may stand in the bare norvalis::app. The text ends with a line break,
    // so a case can write it twice in a row or put a definition after it.
    const std::string enumWords =
        "template <>\nstruct EnumWords<thing::Kind> {\n    static constexpr auto words = {\"a\", \"b\"};\n};\n";
    const Case cases[] = {
        {"the bare norvalis::app",
         {{"app/base/thing/src/planted.cpp", "namespace norvalis::app {\nint planted;\n}\n"}},
         1,
         "app/base/thing/src/planted.cpp:1: app-thing opens the namespace norvalis::app, not its own "
         "norvalis::app::thing"},
        {"a namespace of no module beside its own",
         {{"app/features/feature/include/norvalis/app/feature/helpers.hpp",
           "#pragma once\nnamespace norvalis::app::feature {\n}\nnamespace norvalis::app::feature_helpers {\n"
           "int planted();\n}\n"}},
         1,
         "app/features/feature/include/norvalis/app/feature/helpers.hpp:4: app-feature opens the namespace "
         "norvalis::app::feature_helpers, not its own norvalis::app::feature"},
        {"enum words beside a definition",
         {{"app/base/thing/src/words.cpp", "namespace norvalis::app {\n\n" + enumWords + "int planted;\n}\n"}},
         1,
         "app/base/thing/src/words.cpp:1: app-thing opens the namespace norvalis::app"},
        {"enum words, forward declarations, and a test's namespace nested in its own",
         {{"app/base/thing/src/words.cpp", "namespace norvalis::app {\n\n// The words on the wire.\n" + enumWords +
                                               enumWords + "}  // namespace norvalis::app\n"},
          {"app/features/feature/src/declared.cpp",
           "namespace norvalis::app {\nclass Planted;\n}\nnamespace norvalis::app::feature {\nint own;\n}\n"},
          {"app/base/thing/tests/thing_test.cpp", "namespace norvalis::app::thing::thing_test {\nint fixture;\n}\n"}},
         0,
         "layering respected"},
        {"the program's main module in the bare norvalis::app",
         {{"app/program/main/src/root.cpp", "namespace norvalis::app {\nint run();\n}\n"}},
         1,
         "app/program/main/src/root.cpp:1: app-main opens the namespace norvalis::app, not its own "
         "norvalis::app::main"},
        {"a test in the bare norvalis::app",
         {{"app/base/thing/tests/thing_test.cpp", "namespace norvalis::app {\nint fixture;\n}\n"}},
         1,
         "app/base/thing/tests/thing_test.cpp:1: app-thing opens the namespace norvalis::app, not its own "
         "norvalis::app::thing"},
        {"a test's namespace beside its own",
         {{"app/base/thing/tests/thing_test.cpp", "namespace norvalis::app::thing_test {\nint fixture;\n}\n"}},
         1,
         "app/base/thing/tests/thing_test.cpp:1: app-thing opens the namespace norvalis::app::thing_test, not its "
         "own norvalis::app::thing"},
        {"an adapter in the namespace the adapters once shared",
         {{"app/adapters/linux-pulse/src/source.cpp",
           "#include <pulse/simple.h>\n#include \"norvalis/app/thing/thing.hpp\"\n"
           "namespace norvalis::platform {\nint sources;\n}\n"}},
         1,
         "app/adapters/linux-pulse/src/source.cpp:3: app-linux-pulse opens the namespace norvalis::platform, not its "
         "own norvalis::app::linux_pulse"},
        {"a core module's product code in a namespace of its own making",
         {{"core/store/src/cipher_pages.cpp", "namespace norvalis::sqlcipher {\nint pages;\n}\n"}},
         1,
         "core/store/src/cipher_pages.cpp:1: core-store opens the namespace norvalis::sqlcipher, not its own "
         "norvalis::store"},
        {"a core module's nested namespace, and its tests, pass",
         {{"core/store/src/journal.cpp", "namespace norvalis::store::journal {\nint pages;\n}\n"},
          {"core/store/tests/journal_test.cpp", "namespace norvalis::journal_test {\nint fixture;\n}\n"}},
         0,
         "layering respected"},
        {"ostrel's product code in another namespace",
         {{"helper/ostrel/src/capture.cpp", "#include \"capture.hpp\"\nnamespace capture {\nint frames;\n}\n"}},
         1,
         "helper/ostrel/src/capture.cpp:2: helper/ostrel opens the namespace capture, not its own ostrel"},
        {"ostrel's own namespace, one nested in it, and its tests' namespace",
         {{"helper/ostrel/src/capture.cpp",
           "#include \"capture.hpp\"\nnamespace ostrel {\nnamespace detail {\n}\n}\nnamespace ostrel::wire {\n}\n"},
          {"helper/ostrel/tests/capture_test.cpp", "namespace ostrel_test {\n}\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

// A module that the naming rule does not name is reported on one line, and
// nothing else is: every other rule reads the modules by their names.
TEST_F(Layering, FailsOnModulesTheNamingRuleDoesNotName) {
    // The shortest declaration of a module. It names no dependency, so a case built on it fails on
    // its name or place and not on a link.
    const std::string gaugeModule = "norvalis_app_module()\n";
    const std::string gaugeLayer = "layer more uses feature: gauge -- more\n";
    // A module's place follows from the order file: the band of the layer that names it, then its
    // name. In the first case the layer of gauge is in the band program but the folder is in
    // app/features/, so the report gives app/program/gauge. In the second the layer base names it,
    // which sends it from app/adapters/ to app/base/. Library names follow from the folder in
    // turn: app/base/thing makes app-thing and core/store makes core-store.
    const Case cases[] = {
        {"a module in a band its layer is not in",
         {{"scripts/layering.txt", kLayers + gaugeLayer}, {"app/features/gauge/CMakeLists.txt", gaugeModule}},
         1,
         "app/features/gauge: its layer more is in the band program, so it sits at app/program/gauge"},
        {"a module beside the layers that a layer names",
         {{"scripts/layering.txt", kBaseBand + "layer base: thing runtime gauge -- values\n" + kUpperBands},
          {"app/adapters/gauge/CMakeLists.txt", gaugeModule}},
         1,
         "app/adapters/gauge: its layer base is in the band base, so it sits at app/base/gauge"},
        {"a band the order does not declare",
         {{"app/widgets/gauge/CMakeLists.txt", gaugeModule}},
         1,
         "app/widgets/gauge: widgets is no band of scripts/layering.txt"},
        // Its header and namespace, which follow from the name, are not
        // judged until the name is right.
        {"a name in CamelCase",
         {{"scripts/layering.txt", kLayers + "layer more uses feature: NorvalisGauge -- more\n"},
          {"app/program/NorvalisGauge/CMakeLists.txt", gaugeModule},
          {"app/program/NorvalisGauge/include/norvalis/app/gauge/gauge.hpp",
           "#pragma once\nnamespace norvalis::app::gauge {\n}\n"}},
         1,
         "app/program/NorvalisGauge: the name NorvalisGauge is not kebab-case without the product's name"},
        {"a name with the product's name",
         {{"scripts/layering.txt", kLayers + "layer more uses feature: velmora-gauge -- more\n"},
          {"app/program/velmora-gauge/CMakeLists.txt", gaugeModule}},
         1,
         "app/program/velmora-gauge: the name velmora-gauge is not kebab-case without the product's name"},
        {"a module below app/ without its band",
         {{"app/gauge/CMakeLists.txt", gaugeModule}},
         1,
         "app/gauge is not at app/<band>/<name>"},
        {"a module inside another",
         {{"app/adapters/linux-pulse/recorder/CMakeLists.txt", gaugeModule}},
         1,
         "app/adapters/linux-pulse/recorder is not at app/<band>/<name>"},
        {"two modules of one name",
         {{"scripts/layering.txt", kLayers + "layer more uses feature: gauge -- more\n"},
          {"app/program/gauge/CMakeLists.txt", gaugeModule},
          {"app/testing/gauge/CMakeLists.txt", gaugeModule}},
         1,
         "app/testing/gauge and app/program/gauge share the name gauge (the target app-gauge)"},
        {"a module's call names its library",
         {{"app/base/thing/CMakeLists.txt", "norvalis_app_module(NAME thing-values\n  DEPS app-runtime)\n"}},
         1,
         "app/base/thing/CMakeLists.txt: norvalis_app_module is given NAME: the library of app/base/thing is "
         "app-thing, from its path"},
        {"a module makes its library of its src/ under another name",
         {{"app/base/thing/CMakeLists.txt",
           "norvalis_app_module(DEPS app-runtime)\nadd_library(thing-values STATIC src/thing.cpp)\n"}},
         1,
         "app/base/thing/CMakeLists.txt:2: adds the library thing-values of its src/: the library of app/base/thing "
         "is app-thing, made by norvalis_app_module"},
        {"a core module's folder with the product's name",
         {{"core/norvalis-gauge/CMakeLists.txt", "norvalis_module(norvalis-gauge)\n"}},
         1,
         "core/norvalis-gauge: a core module sits at core/<x>, <x> kebab-case without the product's name"},
        {"a core module's library named otherwise",
         {{"core/store/CMakeLists.txt", "norvalis_module(norvalis-store DEPS core-support)\n"}},
         1,
         "core/store/CMakeLists.txt: norvalis_module makes norvalis-store: the library of core/store is core-store"},
        {"a helper whose program is named otherwise",
         {{"helper/ostrel/CMakeLists.txt",
           "add_library(ostrel-capture STATIC src/capture.cpp)\n"
           "add_executable(ostrel-helper main.cpp)\n"}},
         1,
         "helper/ostrel/CMakeLists.txt makes no program ostrel: a helper's program is named by its folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = checkChanged(c.changes);
        ASSERT_TRUE(result.termination.has_value());
        EXPECT_EQ(result.termination->status, c.status) << result.err;
        // Stricter than expectOutcome(): the message must be the complete first line, followed
        // directly by a count of 1. NorvalisGauge, whose name is wrong and whose header lies under
        // gauge/, shows why: a further report on the header or the namespace would fail here.
        EXPECT_TRUE(result.err.starts_with("check-layering: " + c.message + "\ncheck-layering: 1 violation(s)"))
            << result.err;
        EXPECT_EQ(result.out, "");
    }
    // What the rule names passes: a test-support library and a tool beside
    // the module's own library.
    const auto named = checkChanged({{"app/base/thing/CMakeLists.txt",
                                      "norvalis_app_module(DEPS app-ports app-runtime core-support\n"
                                      "  PRIVATE_DEPS OpenSSL::Crypto TEST_DEPS core-store app-fakes)\n"
                                      "add_library(app-thing-testing INTERFACE)\n"
                                      "add_library(thing-testing STATIC testing/scripted_thing.cpp)\n"
                                      "add_executable(thing-tool tools/thing_tool.cpp)\n"}});
    // Targets beside the module's library may have other names when they are not made of src/:
    // app-thing-testing is an interface library, thing-testing is built from testing/ and
    // thing-tool from tools/. The library thing-values above is refused because it is made of
    // src/thing.cpp.
    EXPECT_TRUE(named.succeeded()) << named.err;
}

// Runs the script on the project's real source tree, so unlike the tests above its result depends
// on files all over the project: a wrong include or link in an unrelated module fails here, and
// the error text printed with the failure names the place.
TEST_F(Layering, TheProjectsOwnTreeKeepsTheRules) {
    const auto result = check(norvalis::support::testing::tree_path(NORVALIS_SOURCE_DIR));
    ASSERT_TRUE(result.succeeded()) << result.err;
    // A status of 0 alone could also come from a script that stopped early without judging the
    // tree.
    EXPECT_NE(result.out.find("layering respected"), std::string::npos);
}

}  // namespace
