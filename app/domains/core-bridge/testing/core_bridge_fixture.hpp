#pragma once

// Shared fixtures of the bridge's tests against the real core: private
// storage for a recording runtime, and a credential provider over the fake
// Vexil tool run as a real child by the core.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvalis/app/core_bridge/core_auth_provider.hpp"
#include "norvalis/app/core_bridge/core_recording.hpp"
#include "norvalis/app/fakes/fake_environment.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/testing/block_on.hpp"
#include "norvalis/app/testing/temporary_directory.hpp"
#include "vexil_place.hpp"

namespace norvalis::app::core_bridge::bridge_testing {

// Only a home folder, inside the test's private root: the credential
// service's Vexil lookups stay there.
inline std::shared_ptr<fakes::FakeUserFolders> homeOnlyFolders(std::string home) {
    auto folders = std::make_shared<fakes::FakeUserFolders>();
    folders->home = std::move(home);
    return folders;
}

// A private application root with the database path D = <root>/Core/core.db
// and the recordings directory R = <root>/Recordings (both absolute), removed
// afterwards.
class CoreBridgeStorage {
public:
    CoreBridgeStorage() {
        for (const char* dir : {"Core", "Recordings"}) {
            if (::mkdir((root_ / dir).c_str(), 0700) != 0) throw std::runtime_error("mkdir failed");
        }
    }

    const std::filesystem::path& root() const { return root_; }
    std::string databasePath() const { return (root_ / "Core" / "core.db").string(); }
    std::string recordingsPath() const { return (root_ / "Recordings").string(); }

private:
    norvalis::app::testing::TemporaryDirectory directory_{"norvalis-core-bridge"};
    std::filesystem::path root_{directory_.path()};
};

// What a provider's diagnostic handler was called with, in order.
class RecordedAuthDiagnostics {
public:
    using Entry = std::pair<observability::CrashReportVelmoraNorvalisAuthStage,
                            observability::CrashReportVelmoraNorvalisAuthCategory>;

    VelmoraNorvalisCoreAuthProvider::DiagnosticHandler handler() {
        return [this](observability::CrashReportVelmoraNorvalisAuthStage stage,
                      observability::CrashReportVelmoraNorvalisAuthCategory category) {
            std::lock_guard lock(mutex_);
            entries_.emplace_back(stage, category);
        };
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A runtime, the fake Vexil tool playing `runs` (by default: signed in as
// user-1 / acct-1), private storage and a provider over the real core (or
// over `functions`, a copy of the default table with single entries
// replaced). The provider is shut down at the end.
class CoreBridgeFixture {
public:
    explicit CoreBridgeFixture(
        velmora_norvalis_core_bridge::CoreFunctions functions = {},
        const nlohmann::json& runs = nlohmann::json::array({norvalis::ffi::testing::vexil_signed_in(1)})) {
        vexil.play(runs);
        provider = VelmoraNorvalisCoreAuthProvider::make(runtime.blocking(), diagnostics.handler(), functions);
    }
    ~CoreBridgeFixture() {
        if (provider) shutdown();
    }
    CoreBridgeFixture(const CoreBridgeFixture&) = delete;
    CoreBridgeFixture& operator=(const CoreBridgeFixture&) = delete;

    // Opens the account manager for the fake tool; the handle a recording
    // runtime is opened with.
    accounts::NativeVexilAuthentication::Result<std::uint64_t> selectExecutable() {
        return provider->selectExecutable(vexil.executable(), vexil.home());
    }

    // One credential request for the fake tool's paths, awaited from a task
    // on the runtime.
    accounts::NativeVexilAuthentication::Result<accounts::NativeVexilAuthObservation> credential(
        bool forceRefresh = false, bool bypassCache = false, std::int64_t timeoutSeconds = 10) {
        return norvalis::app::testing::blockOn(
            runtime.actors(),
            provider->credential(vexil.executable(), vexil.home(), forceRefresh, bypassCache, timeoutSeconds));
    }

    void shutdown() { norvalis::app::testing::blockOn(runtime.actors(), provider->shutdown()); }

    // What a recording runtime over this fixture's storage and fake tool is
    // opened with, under a fixed audio key.
    velmora_norvalis_core_bridge::RecordingOpenOptions recordingOptions() const {
        velmora_norvalis_core_bridge::RecordingOpenOptions options;
        options.databasePath = storage.databasePath();
        options.recordingsRoot = storage.recordingsPath();
        options.vexilExecutablePath = vexil.executable();
        options.vexilHome = vexil.home();
        options.audioKey = std::vector<std::uint8_t>(32, 0x42);
        return options;
    }

    runtime::Runtime runtime;
    norvalis::ffi::testing::VexilPlace vexil;
    CoreBridgeStorage storage;
    RecordedAuthDiagnostics diagnostics;
    std::shared_ptr<VelmoraNorvalisCoreAuthProvider> provider;
};

}  // namespace norvalis::app::core_bridge::bridge_testing
