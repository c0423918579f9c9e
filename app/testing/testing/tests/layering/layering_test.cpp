// scripts/check-layering.sh on small trees built for each case.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peer_test_support.hpp"
#include "norvalis/testing/tree_path.hpp"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The declared order of the small trees: a module of values, a feature on
// them, and the program.
const std::string kLayers =
    "layer base: NorvalisThing -- plain values every feature uses\n"
    "layer feature uses base: NorvalisFeature -- one feature on the values\n"
    "layer program uses feature: Velmora_Norvalis-main -- the executable\n"
    "platform uses base -- an adapter reads the values\n";

// A tree that keeps every rule: a product module with test-only links to
// the core and the fakes, a feature over it whose own tests share a fixture,
// a Linux adapter with libpulse over the lowest layer, and the main module
// with Qt linking the adapters; beside them a core module on another it
// links, and a helper on its own files and libpulse whose tests use the
// shared test support.
const Files kCleanTree = {
    {"core/norvalis-support/CMakeLists.txt", "norvalis_module(norvalis-support)\n"},
    {"core/norvalis-support/include/norvalis/support/text.hpp", "#pragma once\n#include <string>\n"},
    {"core/norvalis-support/src/internal.hpp", "#pragma once\n"},
    {"core/norvalis-support/src/text.cpp", "#include \"norvalis/support/text.hpp\"\n#include \"internal.hpp\"\n"},
    {"core/norvalis-support/testing/include/norvalis/testing/tree_path.hpp", "#pragma once\n"},
    {"core/norvalis-store/CMakeLists.txt", "norvalis_module(norvalis-store DEPS norvalis-support)\n"},
    {"core/norvalis-store/include/norvalis/store/store.hpp", "#pragma once\n#include \"norvalis/support/text.hpp\"\n"},
    {"core/norvalis-store/src/store.cpp",
     "#include \"norvalis/store/store.hpp\"\n#include \"../include/norvalis/store/store.hpp\"\n"},
    {"core/norvalis-store/tests/store_test.cpp",
     "#include \"norvalis/testing/tree_path.hpp\"\n#include \"../src/store.cpp\"\n"},
    {"helper/CMakeLists.txt", "add_subdirectory(ostrel)\n"},
    {"helper/ostrel/CMakeLists.txt", "add_library(ostrel-capture STATIC src/capture.cpp)\n"},
    {"helper/ostrel/src/capture.hpp", "#pragma once\n#include <vector>\n"},
    {"helper/ostrel/src/capture.cpp", "#include <pulse/simple.h>\n#include <unistd.h>\n#include \"capture.hpp\"\n"},
    {"helper/ostrel/tests/capture_test.cpp",
     "#include \"norvalis/testing/tree_path.hpp\"\n#include \"../src/capture.hpp\"\n"},
    {"scripts/layering.txt", "# The order.\n" + kLayers},
    {"app/CMakeLists.txt", "include(NorvalisAppModule)\n"},
    {"app/NorvalisThing/CMakeLists.txt",
     "norvalis_app_module(\n"
     "  DEPS platform-ports platform-runtime norvalis-support  # the core's support only\n"
     "  PRIVATE_DEPS OpenSSL::Crypto\n"
     "  TEST_DEPS norvalis-store platform-fakes)\n"},
    {"app/NorvalisThing/include/norvalis/app/thing/thing.hpp", "#pragma once\n#include <string>\n"},
    {"app/NorvalisThing/src/thing.cpp",
     "#include <boost/asio/post.hpp>\n#include <openssl/evp.h>\n#include \"norvalis/ports/clock.hpp\"\n"
     "#include \"norvalis/app/thing/thing.hpp\"\n#include \"norvalis/rt/executor.hpp\"\n"},
    {"app/NorvalisThing/tests/thing_test.cpp", "#include \"norvalis/store/store.hpp\"\n"},
    {"app/NorvalisThing/tests/data/sample.cpp", "#include <pulse/simple.h>\n"},
    {"app/NorvalisFeature/CMakeLists.txt",
     "norvalis_app_module(\n  DEPS NorvalisThing platform-runtime\n  TEST_DEPS platform-testing)\n"},
    {"app/NorvalisFeature/include/norvalis/app/feature/feature.hpp",
     "#pragma once\n#include \"norvalis/app/thing/thing.hpp\"\n"},
    {"app/NorvalisFeature/src/feature.cpp",
     "#include \"norvalis/app/feature/feature.hpp\"\n#include <norvalis/rt/executor.hpp>\n"},
    {"app/NorvalisFeature/tests/feature_fixture.hpp", "#include \"norvalis/testing/manual_executor.hpp\"\n"},
    {"app/NorvalisFeature/tests/feature_test.cpp",
     "#include \"feature_fixture.hpp\"\n#include \"norvalis/testing/manual_executor.hpp\"\n"},
    {"app/NorvalisFeature/tests/env-pulse/feature_pulse_test.cpp", "#include \"../feature_fixture.hpp\"\n"},
    {"app/platform/runtime/CMakeLists.txt", "norvalis_app_module(TSAN DEPS norvalis-support)\n"},
    {"app/platform/runtime/include/norvalis/rt/executor.hpp", "#pragma once\n"},
    {"app/platform/testing/CMakeLists.txt", "norvalis_app_module(DEPS platform-runtime)\n"},
    {"app/platform/testing/include/norvalis/testing/manual_executor.hpp", "#include \"norvalis/rt/executor.hpp\"\n"},
    {"app/platform/linux/pulse/CMakeLists.txt",
     "norvalis_app_module(DEPS platform-ports platform-linux-proc NorvalisThing PRIVATE_DEPS PkgConfig::PULSE)\n"},
    {"app/platform/linux/pulse/src/source.cpp",
     "#include <pulse/simple.h>\n#include <pulse/context.h>\n#include \"norvalis/app/thing/thing.hpp\"\n"},
    {"app/platform/linux/pulse/include/norvalis/platform/pulse_source.hpp", "#pragma once\n"},
    {"app/Velmora_Norvalis/main/CMakeLists.txt",
     "norvalis_app_module(QT\n\tDEPS NorvalisThing NorvalisFeature platform-linux-pulse platform-qt)\n"
     "target_link_libraries(Velmora_Norvalis-main PRIVATE norvalis-store)\n"},
    {"app/Velmora_Norvalis/main/src/main.cpp",
     "#include <QtWidgets/QApplication>\n#include <systemd/sd-bus.h>\n#include \"norvalis/app/feature/feature.hpp\"\n"
     "#include \"norvalis/app/thing/thing.hpp\"\n#include \"norvalis/platform/pulse_source.hpp\"\n"},
};

struct Case {
    const char* name;
    Files changes;
    int status;
    std::string message;
};

class Layering : public peer_test::PeerTest {
protected:
    peer_test::Outcome check(const std::string& root) {
        return run("/bin/bash", {norvalis::testing::tree_path(NORVALIS_SOURCE_DIR) + "/scripts/check-layering.sh", root});
    }

    // Checks the clean tree with the changed files written over it.
    peer_test::Outcome checkChanged(const Files& changes) {
        char pattern[] = "/tmp/norvalis-layering-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            ADD_FAILURE() << "no temporary directory";
            return {};
        }
        const fs::path root(pattern);
        Files files = kCleanTree;
        for (const auto& [path, text] : changes) files[path] = text;
        for (const auto& [path, text] : files) {
            fs::create_directories((root / path).parent_path());
            std::ofstream(root / path) << text;
        }
        auto result = check(root.string());
        fs::remove_all(root);
        return result;
    }

    void expectOutcome(const Case& c) {
        const auto result = checkChanged(c.changes);
        ASSERT_TRUE(result.termination.has_value());
        EXPECT_EQ(result.termination->status, c.status) << result.out << result.err;
        EXPECT_NE((result.out + result.err).find(c.message), std::string::npos) << result.out << result.err;
    }
};

TEST_F(Layering, FailsOnPlatformHeadersAndForbiddenLinksOfProductModules) {
    const Case cases[] = {
        {"a tree that keeps the rules", {}, 0, "6 module(s), layering respected"},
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
         {{"app/Velmora_Norvalis/overlay/include/norvalis/app/overlay/overlay_controls.hpp", "#include \"QColor\"\n"}},
         1,
         "app/Velmora_Norvalis/overlay/include/norvalis/app/overlay/overlay_controls.hpp:1: includes \"QColor\""},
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
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsOnIncludesOfModulesNotDeclared) {
    const Case cases[] = {
        {"product code includes a module it does not link",
         {{"app/NorvalisFeature/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisThing TEST_DEPS platform-testing)\n"}},
         1,
         "app/NorvalisFeature/src/feature.cpp:2: includes norvalis/rt/executor.hpp of platform-runtime, which "
         "app/NorvalisFeature does not declare (DEPS or PRIVATE_DEPS)"},
        {"a public header includes a module it does not link",
         {{"app/NorvalisThing/include/norvalis/app/thing/thing.hpp",
           "#include \"norvalis/testing/manual_executor.hpp\"\n"}},
         1,
         "app/NorvalisThing/include/norvalis/app/thing/thing.hpp:1: includes norvalis/testing/manual_executor.hpp of "
         "platform-testing, which app/NorvalisThing does not declare (DEPS or PRIVATE_DEPS)"},
        {"tests include test support they do not link",
         {{"app/NorvalisFeature/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisThing platform-runtime)\n"}},
         1,
         "app/NorvalisFeature/tests/feature_fixture.hpp:1: includes norvalis/testing/manual_executor.hpp of "
         "platform-testing, which app/NorvalisFeature does not declare (DEPS, PRIVATE_DEPS or TEST_DEPS)"},
        {"tests linking it by hand are covered",
         {{"app/NorvalisFeature/CMakeLists.txt",
           "norvalis_app_module(DEPS NorvalisThing platform-runtime)\n"
           "target_link_libraries(NorvalisFeature-tests PRIVATE platform-testing)\n"}},
         0,
         "layering respected"},
        {"a module's test support (testing/) is covered by its test links",
         {{"app/NorvalisFeature/testing/feature_rig.hpp", "#include \"norvalis/testing/manual_executor.hpp\"\n"}},
         0,
         "layering respected"},
        {"and needs them",
         {{"app/NorvalisFeature/testing/feature_rig.hpp", "#include \"norvalis/testing/manual_executor.hpp\"\n"},
          {"app/NorvalisFeature/tests/feature_fixture.hpp", "#pragma once\n"},
          {"app/NorvalisFeature/tests/feature_test.cpp", "#include \"feature_fixture.hpp\"\n"},
          {"app/NorvalisFeature/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisThing platform-runtime)\n"}},
         1,
         "app/NorvalisFeature/testing/feature_rig.hpp:1: includes norvalis/testing/manual_executor.hpp of "
         "platform-testing, which app/NorvalisFeature does not declare (DEPS, PRIVATE_DEPS or TEST_DEPS)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsOnDeclaredModulesNeverIncluded) {
    const std::string featureSource = "#include \"norvalis/app/feature/feature.hpp\"\n";
    const Case cases[] = {
        {"a product module declares a module it never includes",
         {{"app/NorvalisFeature/src/feature.cpp", featureSource}},
         1,
         "check-layering: app/NorvalisFeature: NorvalisFeature declares platform-runtime but includes none of its "
         "headers\ncheck-layering: 1 violation(s)"},
        {"its tests' includes do not count for its product",
         {{"app/NorvalisFeature/src/feature.cpp", featureSource},
          {"app/NorvalisFeature/tests/feature_test.cpp", "#include \"norvalis/rt/executor.hpp\"\n"}},
         1,
         "NorvalisFeature declares platform-runtime but includes none of its headers"},
        {"a dependency only its tests include belongs to the tests",
         {{"app/NorvalisFeature/src/feature.cpp", featureSource},
          {"app/NorvalisFeature/tests/feature_test.cpp", "#include \"norvalis/rt/executor.hpp\"\n"},
          {"app/NorvalisFeature/CMakeLists.txt",
           "norvalis_app_module(\n  DEPS NorvalisThing\n  TEST_DEPS platform-runtime platform-testing)\n"}},
         0,
         "layering respected"},
        // The program reaches the values only through the feature's header,
        // which includes them: the feature links them for it.
        {"a module used only through another module's header, linked by hand",
         {{"app/Velmora_Norvalis/main/CMakeLists.txt",
           "norvalis_app_module(QT DEPS NorvalisFeature platform-linux-pulse platform-qt)\n"
           "target_link_libraries(Velmora_Norvalis-main-hooks PRIVATE NorvalisThing)\n"},
          {"app/Velmora_Norvalis/main/src/main.cpp",
           "#include \"norvalis/app/feature/feature.hpp\"\n#include \"norvalis/platform/pulse_source.hpp\"\n"}},
         1,
         "app/Velmora_Norvalis/main: Velmora_Norvalis-main declares NorvalisThing but includes none of its headers"},
        {"its tests declare a module they never include",
         {{"app/NorvalisThing/CMakeLists.txt", "norvalis_app_module(DEPS platform-runtime TEST_DEPS NorvalisFeature)\n"}},
         1,
         "check-layering: app/NorvalisThing: the tests of NorvalisThing declare NorvalisFeature but include none of "
         "its headers\ncheck-layering: 1 violation(s)"},
        {"and so does a test target's own link",
         {{"app/NorvalisThing/CMakeLists.txt",
           "norvalis_app_module(DEPS platform-runtime)\n"
           "target_link_libraries(NorvalisThing-tests PRIVATE NorvalisFeature)\n"}},
         1,
         "the tests of NorvalisThing declare NorvalisFeature but include none of its headers"},
        {"a module its tests include passes",
         {{"app/NorvalisThing/CMakeLists.txt", "norvalis_app_module(DEPS platform-runtime TEST_DEPS NorvalisFeature)\n"},
          {"app/NorvalisThing/tests/thing_test.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         0,
         "layering respected"},
        {"a used dependency, included by the module's public header alone, passes",
         {{"app/NorvalisFeature/src/feature.cpp", featureSource},
          {"app/NorvalisFeature/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisThing TEST_DEPS platform-testing)\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsOnArrowsAgainstTheDeclaredOrder) {
    const std::string lowLayers = "layer low: NorvalisLow -- below the values\n" + kLayers;
    const Case cases[] = {
        {"a lower layer links a higher one",
         {{"scripts/layering.txt", lowLayers},
          {"app/NorvalisLow/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisFeature)\n"}},
         1,
         "app/NorvalisLow (layer low) uses NorvalisFeature of the layer feature, which low may not use (links it)"},
        {"a lower layer includes a higher one's header",
         {{"scripts/layering.txt", lowLayers},
          {"app/NorvalisLow/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/NorvalisLow/src/low.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         1,
         "app/NorvalisLow (layer low) uses NorvalisFeature of the layer feature, which low may not use (includes "
         "norvalis/app/feature/feature.hpp at app/NorvalisLow/src/low.cpp:1)"},
        {"a sibling layer is not below",
         {{"scripts/layering.txt", kLayers + "layer side uses base: NorvalisSide -- beside the feature\n"},
          {"app/NorvalisSide/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisFeature)\n"}},
         1,
         "app/NorvalisSide (layer side) uses NorvalisFeature of the layer feature, which side may not use"},
        {"an allowed arrow passes",
         {{"scripts/layering.txt", lowLayers + "allow NorvalisLow -> NorvalisFeature -- until it moves\n"},
          {"app/NorvalisLow/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisFeature)\n"},
          {"app/NorvalisLow/src/low.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         0,
         "layering respected"},
        {"an allowed arrow the tree no longer has",
         {{"scripts/layering.txt", kLayers + "allow NorvalisThing -> NorvalisFeature -- until it moves\n"}},
         1,
         "scripts/layering.txt:5: allow NorvalisThing -> NorvalisFeature is no longer needed: remove it"},
        {"an allowed arrow without a reason",
         {{"scripts/layering.txt", lowLayers + "allow NorvalisLow -> NorvalisFeature\n"},
          {"app/NorvalisLow/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisFeature)\n"}},
         1,
         "scripts/layering.txt:6: allow NorvalisLow -> NorvalisFeature gives no reason"},
        {"a layer without a reason",
         {{"scripts/layering.txt", "layer low: NorvalisLow\n" + kLayers},
          {"app/NorvalisLow/CMakeLists.txt", "norvalis_app_module()\n"}},
         1,
         "scripts/layering.txt:1: the layer low gives no reason"},
        {"a layer using one declared after it",
         {{"scripts/layering.txt", "layer low uses feature: NorvalisLow -- wrong way round\n" + kLayers},
          {"app/NorvalisLow/CMakeLists.txt", "norvalis_app_module()\n"}},
         1,
         "scripts/layering.txt:1: the layer low uses feature, which is not declared above it"},
        {"a product module in no layer",
         {{"app/NorvalisOther/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisThing)\n"}},
         1,
         "app/NorvalisOther is in no layer of scripts/layering.txt"},
        {"a layer naming a module that is gone",
         {{"scripts/layering.txt", kLayers + "layer top uses program: NorvalisGone -- removed since\n"}},
         1,
         "scripts/layering.txt:5: the layer top names NorvalisGone, which is no module"},
        {"the platform includes a feature",
         {{"app/platform/runtime/src/runtime.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         1,
         "app/platform/runtime is a platform module and uses the product module NorvalisFeature, of a layer the "
         "platform may not use"},
        {"no order declared",
         {{"scripts/layering.txt", ""}},
         1,
         "app/NorvalisThing is in no layer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsOnCyclesOfLinksOrIncludes) {
    // Two modules of one layer, as settings and the control bridge once were.
    const std::string peerLayers = "layer base: NorvalisThing -- plain values\n"
                                   "layer feature uses base: NorvalisFeature NorvalisPeer -- features\n"
                                   "layer program uses feature: Velmora_Norvalis-main -- the executable\n"
                                   "platform uses base -- an adapter reads the values\n";
    const Case cases[] = {
        {"two modules link each other",
         {{"scripts/layering.txt", peerLayers},
          {"app/NorvalisPeer/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisFeature)\n"},
          {"app/NorvalisFeature/CMakeLists.txt",
           "norvalis_app_module(DEPS NorvalisThing platform-runtime PRIVATE_DEPS NorvalisPeer TEST_DEPS "
           "platform-testing)\n"}},
         1,
         "cycle: NorvalisFeature -> NorvalisPeer (links it) -> NorvalisFeature (links it)"},
        {"two modules include each other's headers",
         {{"scripts/layering.txt", peerLayers},
          {"app/NorvalisPeer/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/NorvalisPeer/include/norvalis/app/peer/peer.hpp", "#include \"norvalis/app/feature/feature.hpp\"\n"},
          {"app/NorvalisFeature/src/uses_peer.cpp", "#include \"norvalis/app/peer/peer.hpp\"\n"}},
         1,
         "cycle: NorvalisFeature -> NorvalisPeer (includes norvalis/app/peer/peer.hpp at "
         "app/NorvalisFeature/src/uses_peer.cpp:1) -> NorvalisFeature (includes norvalis/app/feature/feature.hpp at "
         "app/NorvalisPeer/include/norvalis/app/peer/peer.hpp:1)"},
        {"a cycle through three modules",
         {{"scripts/layering.txt", peerLayers + "layer more uses feature: NorvalisMore -- more\n"},
          {"app/NorvalisPeer/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisMore)\n"},
          {"app/NorvalisMore/CMakeLists.txt", "norvalis_app_module(DEPS NorvalisFeature)\n"},
          {"app/NorvalisFeature/CMakeLists.txt",
           "norvalis_app_module(DEPS NorvalisThing platform-runtime NorvalisPeer TEST_DEPS platform-testing)\n"}},
         1,
         "cycle: NorvalisFeature -> NorvalisPeer (links it) -> NorvalisMore (links it) -> NorvalisFeature (links "
         "it)"},
        {"tests that link back are no cycle",
         {{"app/NorvalisThing/CMakeLists.txt",
           "norvalis_app_module(DEPS platform-runtime TEST_DEPS NorvalisFeature)\n"},
          {"app/NorvalisThing/tests/thing_test.cpp", "#include \"norvalis/app/feature/feature.hpp\"\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsWhenAModuleReachesIntoAnotherModulesTests) {
    const Case cases[] = {
        {"an include directory of another module's tests",
         {{"app/Velmora_Norvalis/main/CMakeLists.txt",
           "norvalis_app_module(DEPS NorvalisThing NorvalisFeature platform-linux-pulse)\n"
           "target_include_directories(Velmora_Norvalis-main-tests PRIVATE\n"
           "  \"${CMAKE_SOURCE_DIR}/app/NorvalisFeature/tests\")\n"}},
         1,
         "app/Velmora_Norvalis/main/CMakeLists.txt adds the include directory app/NorvalisFeature/tests: "
         "app/Velmora_Norvalis/main reaches into the tests/ folder of NorvalisFeature"},
        {"the same written relative to the module",
         {{"app/NorvalisThing/CMakeLists.txt",
           "norvalis_app_module(DEPS platform-runtime)\n"
           "target_include_directories(NorvalisThing-tests PRIVATE \"${CMAKE_CURRENT_SOURCE_DIR}/../NorvalisFeature/tests\")\n"}},
         1,
         "app/NorvalisThing reaches into the tests/ folder of NorvalisFeature"},
        {"a relative include of another module's test header",
         {{"app/NorvalisThing/tests/thing_test.cpp", "#include \"../../NorvalisFeature/tests/feature_fixture.hpp\"\n"}},
         1,
         "app/NorvalisThing/tests/thing_test.cpp:1 includes \"../../NorvalisFeature/tests/feature_fixture.hpp\": "
         "app/NorvalisThing reaches into the tests/ folder of NorvalisFeature"},
        {"an allowed reach passes, and only for that pair",
         {{"scripts/layering.txt", kLayers + "allow-tests NorvalisThing -> NorvalisFeature -- its fixture moves later\n"},
          {"app/NorvalisThing/tests/thing_test.cpp", "#include \"../../NorvalisFeature/tests/feature_fixture.hpp\"\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsWhenTheCoreOrAHelperIncludesWhatIsNotItsOwn) {
    const std::string helperRule = " (a helper includes only its own files, the C++ library and libpulse)";
    const Case cases[] = {
        {"a core file includes an application header by a relative path",
         {{"core/norvalis-store/src/reach.cpp",
           "#include \"../../../app/NorvalisThing/include/norvalis/app/thing/thing.hpp\"\n"}},
         1,
         "core/norvalis-store/src/reach.cpp:1: includes "
         "\"../../../app/NorvalisThing/include/norvalis/app/thing/thing.hpp\" (core code includes nothing of the "
         "application)"},
        {"or an application source through its src/",
         {{"app/NorvalisThing/src/thing_internal.hpp", "#pragma once\n"},
          {"core/norvalis-store/include/norvalis/store/reach.hpp",
           "#pragma once\n#include \"../../../../../app/NorvalisThing/src/thing_internal.hpp\"\n"}},
         1,
         "core/norvalis-store/include/norvalis/store/reach.hpp:2: includes "
         "\"../../../../../app/NorvalisThing/src/thing_internal.hpp\" (core code includes nothing of the application)"},
        {"a core test includes application test support by its include path",
         {{"core/norvalis-store/tests/store_test.cpp", "#include <norvalis/testing/manual_executor.hpp>\n"}},
         1,
         "core/norvalis-store/tests/store_test.cpp:1: includes <norvalis/testing/manual_executor.hpp> (core code "
         "includes nothing of the application)"},
        {"a core file includes the helper",
         {{"core/norvalis-support/src/text.cpp", "#include \"../../../helper/ostrel/src/capture.hpp\"\n"}},
         1,
         "core/norvalis-support/src/text.cpp:1: includes \"../../../helper/ostrel/src/capture.hpp\" (core code "
         "includes nothing of a helper)"},
        {"ostrel includes a core header",
         {{"helper/ostrel/src/capture.cpp", "#include <vector>\n#include \"norvalis/support/text.hpp\"\n"}},
         1,
         "helper/ostrel/src/capture.cpp:2: includes \"norvalis/support/text.hpp\"" + helperRule},
        {"ostrel includes an application source by a relative path",
         {{"helper/ostrel/src/capture.hpp", "#pragma once\n#include \"../../../app/NorvalisThing/src/thing.cpp\"\n"}},
         1,
         "helper/ostrel/src/capture.hpp:2: includes \"../../../app/NorvalisThing/src/thing.cpp\"" + helperRule},
        {"an application module includes the helper's header",
         {{"app/NorvalisThing/src/system_audio.cpp", "#include \"../../../helper/ostrel/src/capture.hpp\"\n"}},
         1,
         "app/NorvalisThing/src/system_audio.cpp:1: includes \"../../../helper/ostrel/src/capture.hpp\" (the "
         "application includes nothing of a helper)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsWhenAModuleReachesIntoAnotherModulesSources) {
    const Files thingInternal = {{"app/NorvalisThing/src/thing_internal.hpp", "#pragma once\n"}};
    auto with = [&](Files files) {
        files.insert(thingInternal.begin(), thingInternal.end());
        return files;
    };
    const Case cases[] = {
        {"an application module by a relative path",
         with({{"app/NorvalisFeature/src/reach.cpp", "#include \"../../NorvalisThing/src/thing_internal.hpp\"\n"}}),
         1,
         "check-layering: app/NorvalisFeature/src/reach.cpp:1: includes "
         "\"../../NorvalisThing/src/thing_internal.hpp\" (reaches into the src/ folder of NorvalisThing)\n"
         "check-layering: 1 violation(s)"},
        {"a core module by a relative path",
         {{"core/norvalis-store/src/reach.cpp", "#include \"../../norvalis-support/src/internal.hpp\"\n"}},
         1,
         "core/norvalis-store/src/reach.cpp:1: includes \"../../norvalis-support/src/internal.hpp\" (reaches into "
         "the src/ folder of norvalis-support)"},
        {"its own src/ from its tests and headers",
         with({{"app/NorvalisThing/tests/internal_test.cpp", "#include \"../src/thing_internal.hpp\"\n"},
               {"app/NorvalisThing/include/norvalis/app/thing/inline.hpp",
                "#pragma once\n#include \"../../../../src/thing_internal.hpp\"\n"}}),
         0,
         "layering respected"},
        {"an application module by an include directory",
         {{"app/NorvalisFeature/CMakeLists.txt",
           "norvalis_app_module(\n  DEPS NorvalisThing platform-runtime\n  TEST_DEPS platform-testing)\n"
           "target_include_directories(NorvalisFeature PRIVATE \"${CMAKE_SOURCE_DIR}/app/NorvalisThing/src\")\n"}},
         1,
         "check-layering: app/NorvalisFeature/CMakeLists.txt:4: adds the include directory app/NorvalisThing/src "
         "(reaches into the src/ folder of NorvalisThing)\ncheck-layering: 1 violation(s)"},
        {"a core module by an application module's tests, written relative to the module",
         {{"app/NorvalisThing/CMakeLists.txt",
           "norvalis_app_module(DEPS platform-runtime)\n"
           "target_include_directories(NorvalisThing-tests PRIVATE \"${CMAKE_CURRENT_SOURCE_DIR}/../../core/norvalis-store/src/\")\n"}},
         1,
         "app/NorvalisThing/CMakeLists.txt:2: adds the include directory core/norvalis-store/src (reaches into the "
         "src/ folder of norvalis-store)"},
        // The line is the directory's own, on a call over several lines.
        {"a core module by an include directory of its tests",
         {{"core/norvalis-store/CMakeLists.txt",
           "norvalis_module(norvalis-store DEPS norvalis-support)\nif(TARGET norvalis-store-tests)\n"
           "  target_include_directories(norvalis-store-tests PRIVATE \"${CMAKE_CURRENT_SOURCE_DIR}/src\"\n"
           "    \"${CMAKE_SOURCE_DIR}/core/norvalis-support/src\")\nendif()\n"}},
         1,
         "check-layering: core/norvalis-store/CMakeLists.txt:4: adds the include directory core/norvalis-support/src "
         "(reaches into the src/ folder of norvalis-support)\ncheck-layering: 1 violation(s)"},
        {"a core module by the helper's include directory",
         {{"helper/ostrel/CMakeLists.txt",
           "add_library(ostrel-capture STATIC src/capture.cpp)\n"
           "target_include_directories(ostrel-capture PRIVATE \"${CMAKE_SOURCE_DIR}/core/norvalis-support/src\")\n"}},
         1,
         "helper/ostrel/CMakeLists.txt:2: adds the include directory core/norvalis-support/src (reaches into the src/ "
         "folder of norvalis-support)"},
        {"its own src/ as an include directory",
         {{"app/NorvalisThing/CMakeLists.txt",
           "norvalis_app_module(DEPS platform-ports platform-runtime norvalis-support\n"
           "  PRIVATE_DEPS OpenSSL::Crypto TEST_DEPS norvalis-store platform-fakes)\n"
           "target_include_directories(NorvalisThing-tests PRIVATE \"${CMAKE_CURRENT_SOURCE_DIR}/src\")\n"},
          {"core/norvalis-store/CMakeLists.txt",
           "norvalis_module(norvalis-store DEPS norvalis-support)\n"
           "target_include_directories(norvalis-store-bench PRIVATE \"${CMAKE_SOURCE_DIR}/core/norvalis-store/src\")\n"},
          {"helper/ostrel/CMakeLists.txt",
           "add_library(ostrel-capture STATIC src/capture.cpp)\n"
           "target_include_directories(ostrel-capture PUBLIC \"${CMAKE_CURRENT_SOURCE_DIR}/src\")\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsWhenACoreModuleIncludesOneItDoesNotLink) {
    const std::string cipher = "core/norvalis-cipher/CMakeLists.txt";
    const std::string ffi = "core/norvalis-ffi/CMakeLists.txt";
    const std::string ffiSource = "core/norvalis-ffi/src/ffi.cpp";
    const Case cases[] = {
        {"a core module includes one it does not link",
         {{"core/norvalis-support/src/text.cpp",
           "#include \"norvalis/support/text.hpp\"\n#include \"norvalis/store/store.hpp\"\n"}},
         1,
         "core/norvalis-support/src/text.cpp:2: includes norvalis/store/store.hpp of norvalis-store, which "
         "core/norvalis-support does not link"},
        // What a module includes it links itself: a module that it links
        // passing the other on, publicly or not, is not enough.
        {"one that what it links links privately",
         {{cipher, "norvalis_module(norvalis-cipher PRIVATE_DEPS norvalis-support)\n"},
          {ffi, "norvalis_module(norvalis-ffi DEPS norvalis-cipher)\n"},
          {ffiSource, "#include \"norvalis/support/text.hpp\"\n"}},
         1,
         "core/norvalis-ffi/src/ffi.cpp:1: includes norvalis/support/text.hpp of norvalis-support, which "
         "core/norvalis-ffi does not link"},
        {"one that what it links links publicly",
         {{cipher, "norvalis_module(norvalis-cipher UNITY_LIBRARY\n  DEPS norvalis-support)\n"},
          {ffi, "norvalis_module(norvalis-ffi\n  PRIVATE_DEPS norvalis-cipher)\n"},
          {ffiSource, "#include \"norvalis/support/text.hpp\"\n"}},
         1,
         "core/norvalis-ffi/src/ffi.cpp:1: includes norvalis/support/text.hpp of norvalis-support, which "
         "core/norvalis-ffi does not link"},
        {"its tests are held to nothing of that",
         {{"core/norvalis-support/tests/text_test.cpp", "#include \"norvalis/store/store.hpp\"\n"}},
         0,
         "layering respected"},
        {"two core modules that link each other",
         {{"core/norvalis-support/CMakeLists.txt",
           "norvalis_module(norvalis-support PRIVATE_DEPS norvalis-store)\n"}},
         1,
         "check-layering: cycle: norvalis-store -> norvalis-support (links it; includes norvalis/support/text.hpp at "
         "core/norvalis-store/include/norvalis/store/store.hpp:2) -> norvalis-store (links it)\n"},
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
         {{"app/Velmora_Norvalis/main/include/norvalis/app/main/hooks.hpp", "#pragma once\n"},
          {"app/NorvalisThing/src/back.cpp", "#include \"norvalis/app/main/hooks.hpp\"\n"}},
         "check-layering: app/NorvalisThing (layer base) uses Velmora_Norvalis-main of the layer program, which base "
         "may not use (includes norvalis/app/main/hooks.hpp at app/NorvalisThing/src/back.cpp:1)"},
        {"a core module includes one that links it",
         {{"core/norvalis-support/src/back.cpp", "#include \"norvalis/store/store.hpp\"\n"}},
         "check-layering: core/norvalis-support/src/back.cpp:1: includes norvalis/store/store.hpp of norvalis-store, "
         "which core/norvalis-support does not link (DEPS or PRIVATE_DEPS, or the DEPS of those)"},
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
        EXPECT_TRUE(lines[2].starts_with("check-layering: 2 violation(s)")) << lines[2];
    }
}

TEST_F(Layering, FailsOnPublicHeadersOutsideTheirModulesFolder) {
    const Case cases[] = {
        {"a header in the shared root",
         {{"app/NorvalisThing/include/norvalis/app/loose.hpp", "#pragma once\n"}},
         1,
         "app/NorvalisThing/include/norvalis/app/loose.hpp: a public header of NorvalisThing belongs in its folder "
         "include/norvalis/app/thing/"},
        {"a header in another module's folder",
         {{"app/NorvalisThing/include/norvalis/app/feature/planted.hpp", "#pragma once\n"}},
         1,
         "app/NorvalisThing/include/norvalis/app/feature/planted.hpp: a public header of NorvalisThing belongs in "
         "its folder include/norvalis/app/thing/"},
        {"a header outside norvalis/app",
         {{"app/NorvalisFeature/include/norvalis/feature/feature.hpp", "#pragma once\n"}},
         1,
         "app/NorvalisFeature/include/norvalis/feature/feature.hpp: a public header of NorvalisFeature belongs in "
         "its folder include/norvalis/app/feature/"},
        {"the folder drops the name's prefix and a runtime suffix",
         {{"scripts/layering.txt", kLayers + "layer more uses feature: Velmora_Norvalis-VelmoraNorvalisTallyRuntime "
                                             "Velmora_Norvalis-count-runtime -- more\n"},
          {"app/Velmora_Norvalis/VelmoraNorvalisTallyRuntime/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/Velmora_Norvalis/VelmoraNorvalisTallyRuntime/include/norvalis/app/tally/tally.hpp", "#pragma once\n"},
          {"app/Velmora_Norvalis/count-runtime/CMakeLists.txt", "norvalis_app_module()\n"},
          {"app/Velmora_Norvalis/count-runtime/include/norvalis/app/count/count.hpp", "#pragma once\n"}},
         0,
         "layering respected"},
        {"two modules whose folders would be one",
         {{"scripts/layering.txt", kLayers + "layer more uses feature: thing -- more\n"},
          {"app/thing/CMakeLists.txt", "norvalis_app_module()\n"}},
         1,
         "would share the include folder norvalis/app/thing/"},
        {"the platform keeps its own folders",
         {{"app/platform/runtime/include/norvalis/rt/detail/queue.hpp", "#pragma once\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsWhenAModuleOpensAnotherModulesNamespace) {
    const Case cases[] = {
        {"opened by its qualified name",
         {{"app/NorvalisThing/src/planted.cpp", "namespace norvalis::app::feature {\nint planted;\n}\n"}},
         1,
         "app/NorvalisThing/src/planted.cpp:1: NorvalisThing opens the namespace norvalis::app::feature of "
         "NorvalisFeature"},
        {"opened inside norvalis::app",
         {{"app/NorvalisFeature/include/norvalis/app/feature/nested.hpp",
           "#pragma once\nnamespace norvalis::app {\nnamespace thing {\nint planted();\n}\n}\n"}},
         1,
         "app/NorvalisFeature/include/norvalis/app/feature/nested.hpp:3: NorvalisFeature opens the namespace "
         "norvalis::app::thing of NorvalisThing"},
        {"its own namespace, one nested in it, and a test's printer for another module's type",
         {{"app/NorvalisThing/src/own.cpp",
           "namespace norvalis::app::thing {\n}\nnamespace norvalis::app::thing::detail {\n}\n"},
          {"app/NorvalisFeature/tests/printer_test.cpp", "namespace norvalis::app::thing {\nvoid PrintTo();\n}\n"}},
         0,
         "layering respected"},
        {"a forward declaration of another module's classes",
         {{"app/NorvalisFeature/include/norvalis/app/feature/declared.hpp",
           "#pragma once\nnamespace norvalis::app {\nnamespace thing {\nclass Planted;\n// used by pointer only\n"
           "struct Other;\n}  // namespace thing\n}\n"}},
         0,
         "layering respected"},
        {"a forward declaration beside a definition",
         {{"app/NorvalisFeature/include/norvalis/app/feature/mixed.hpp",
           "#pragma once\nnamespace norvalis::app {\nnamespace thing {\nclass Planted;\nint planted();\n}\n}\n"}},
         1,
         "app/NorvalisFeature/include/norvalis/app/feature/mixed.hpp:3: NorvalisFeature opens the namespace "
         "norvalis::app::thing of NorvalisThing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, FailsWhenProductCodeLeavesItsOwnNamespace) {
    const std::string enumWords =
        "template <>\nstruct EnumWords<thing::Kind> {\n    static constexpr auto words = {\"a\", \"b\"};\n};\n";
    const Case cases[] = {
        {"the bare norvalis::app",
         {{"app/NorvalisThing/src/planted.cpp", "namespace norvalis::app {\nint planted;\n}\n"}},
         1,
         "app/NorvalisThing/src/planted.cpp:1: NorvalisThing opens the namespace norvalis::app, not its own "
         "norvalis::app::thing"},
        {"a namespace of no module beside its own",
         {{"app/NorvalisFeature/include/norvalis/app/feature/helpers.hpp",
           "#pragma once\nnamespace norvalis::app::feature {\n}\nnamespace norvalis::app::feature_helpers {\n"
           "int planted();\n}\n"}},
         1,
         "app/NorvalisFeature/include/norvalis/app/feature/helpers.hpp:4: NorvalisFeature opens the namespace "
         "norvalis::app::feature_helpers, not its own norvalis::app::feature"},
        {"enum words beside a definition",
         {{"app/NorvalisThing/src/words.cpp", "namespace norvalis::app {\n\n" + enumWords + "int planted;\n}\n"}},
         1,
         "app/NorvalisThing/src/words.cpp:1: NorvalisThing opens the namespace norvalis::app"},
        {"enum words, forward declarations, the program and tests",
         {{"app/NorvalisThing/src/words.cpp",
           "namespace norvalis::app {\n\n// The words on the wire.\n" + enumWords + enumWords + "}  // namespace norvalis::app\n"},
          {"app/NorvalisFeature/src/declared.cpp",
           "namespace norvalis::app {\nclass Planted;\n}\nnamespace norvalis::app::feature {\nint own;\n}\n"},
          {"app/Velmora_Norvalis/main/src/root.cpp", "namespace norvalis::app {\nint run();\n}\n"},
          {"app/NorvalisThing/tests/thing_test.cpp", "namespace norvalis::app {\nint fixture;\n}\n"}},
         0,
         "layering respected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOutcome(c);
    }
}

TEST_F(Layering, TheProjectsOwnTreeKeepsTheRules) {
    const auto result = check(norvalis::testing::tree_path(NORVALIS_SOURCE_DIR));
    ASSERT_TRUE(result.succeeded()) << result.err;
    EXPECT_NE(result.out.find("layering respected"), std::string::npos);
}

}  // namespace
