#pragma once

// A recording engine for tests, opened the way the engine open does the
// least of it: a private temporary storage root with "Core" and
// "Recordings", its storage layout, the volatile engine store or a store
// file (seeded with rows before the start when a test asks), the core assembled over a given
// credential adapter (over the credential source of the fake Vexil tool,
// see vexil_accounts.hpp, or without an account manager) and record-stream
// transport, and the runtime started on a given clock (a manual one by
// default) and thread launcher.
//
// A manual clock never moves by itself, so closing drives it: the close runs
// on its own thread while the clock advances in small steps until it
// returns.
//
// A test may put the storage root on a tmpfs of its own of a given size
// (mounting needs root), to fill it as a user's disk fills up.

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "norvalis/store/open_store.hpp"
#include "norvalis/store/recording_stream.hpp"
#include "norvalis/support/clock.hpp"
#include "norvalis/support/testing/eventually.hpp"
#include "runtime.hpp"
#include "session_support.hpp"

namespace norvalis::recording::runtime_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recording::RecordingRuntime;
using recording::RuntimeError;
using recording::RuntimeErrorKind;

struct TestEngineOptions {
    std::shared_ptr<recording::RuntimeCredentials> credentials;  // none: an adapter without an account manager
    std::shared_ptr<const network::record_stream::RecordStreamTransport> transport;  // none: a new one
    std::shared_ptr<support::ManualClock> clock;                                     // none: a new manual clock
    bool system_clock = false;                 // run on the system's clock instead
    recording::ThreadLauncher launch_thread;   // none: real detached threads
    recording::MeetingEndFactory meeting_end;  // none: the live meeting-end policy
    bool requires_storage_reset = false;
    bool with_reset_snapshot = true;
    bool audio_encryption_enabled = false;
    bool file_store = false;                              // a store file in "Core" instead of the volatile store
    std::optional<std::uint64_t> tmpfs_bytes;             // the storage root on a tmpfs of that size (root only)
    std::optional<audio_encryption::AudioKey> audio_key;  // admitted at assembly
    std::function<void(store::CoreStore&)> seed;          // rows stored before the start
};

// Advances `clock` in small steps until `done` answers true (or 10 s of real
// time have passed).
inline void drive_clock_until(support::ManualClock& clock, const std::function<bool()>& done,
                              std::chrono::nanoseconds step = 10ms) {
    (void)norvalis::support::testing::eventually(
        [&] {
            if (done()) return true;
            clock.advance(step);
            return false;
        },
        10s, 2ms);
}

// Waits in real time (at most 10 s) for `condition`.
inline bool eventually(const std::function<bool()>& condition) {
    return norvalis::support::testing::eventually(condition, 10s, 1ms);
}

// Closes a runtime that runs on a manual clock, driving the clock meanwhile.
inline void close_driving(RecordingRuntime& runtime, support::ManualClock& clock) {
    auto closing = std::async(std::launch::async, [&runtime] { recording::close(runtime); });
    drive_clock_until(clock, [&closing] { return closing.wait_for(0s) == std::future_status::ready; });
    closing.get();
}

class TestEngine {
public:
    TestEngine() = default;
    TestEngine(TestEngine&&) = default;
    TestEngine& operator=(TestEngine&&) = default;
    ~TestEngine() {
        if (runtime && clock) close_driving(*runtime, *clock);
        if (runtime && !clock) recording::close(*runtime);
        runtime.reset();
        if (!root.empty()) {
            std::error_code ignored;
            if (mounted) ::umount2(root.c_str(), MNT_DETACH);
            fs::remove_all(root, ignored);
        }
    }

    RecordingRuntime& operator*() const { return *runtime; }
    RecordingRuntime* operator->() const { return runtime.get(); }

    fs::path root;
    bool mounted = false;                         // the root is a tmpfs of the test's own
    std::shared_ptr<support::ManualClock> clock;  // none on the system's clock
    std::shared_ptr<RecordingRuntime> runtime;
};

// A private storage root with its layout; removed by the caller.
struct TestStorage {
    fs::path root;
    store::storage_generation::GenerationPaths paths;
};

inline std::optional<TestStorage> make_test_storage(std::optional<std::uint64_t> tmpfs_bytes = std::nullopt) {
    std::string pattern = (fs::temp_directory_path() / "norvalis-runtime-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
    const fs::path root = pattern;
    if (tmpfs_bytes) {
        const std::string options = "size=" + std::to_string(*tmpfs_bytes) + ",mode=0700";
        if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return std::nullopt;
    }
    const auto fail = [&]() -> std::optional<TestStorage> {
        if (tmpfs_bytes) ::umount2(root.c_str(), MNT_DETACH);
        return std::nullopt;
    };
    for (const char* dir : {"Core", "Recordings"}) {
        if (::mkdir((root / dir).c_str(), 0700) != 0) return fail();
    }
    auto paths = store::storage_generation::open_storage_layout(
        (root / "Core" / "core.sqlite").string(), (root / "Recordings").string(),
        store::storage_generation::SettingsChoice{store::storage_generation::SettingsChoice::Kind::None, {}});
    if (!paths) return fail();
    return TestStorage{root, std::move(*paths)};
}

inline std::expected<TestEngine, RuntimeError> open_test_engine(
    const std::function<void(TestEngineOptions&)>& configure = {}) {
    TestEngineOptions options;
    if (configure) configure(options);
    TestEngine engine;
    if (!options.system_clock) {
        engine.clock = options.clock ? options.clock : std::make_shared<support::ManualClock>(1'800'000'000'000);
    }
    auto storage = make_test_storage(options.tmpfs_bytes);
    EXPECT_TRUE(storage.has_value()) << "temporary storage";
    if (!storage) return std::unexpected(RuntimeError::unavailable());
    engine.root = storage->root;
    engine.mounted = options.tmpfs_bytes.has_value();

    std::optional<store::CoreStore> opened_store;
    if (options.file_store) {
        auto opened = store::open_store_without_key(storage->paths.database_path, store::kOpenTimeout);
        EXPECT_TRUE(opened.has_value()) << "file store";
        if (!opened) return std::unexpected(RuntimeError::unavailable());
        opened_store.emplace(std::move(*opened));
    } else {
        auto opened = recording::open_volatile_engine_store({storage->paths, false, false});
        EXPECT_TRUE(opened.has_value()) << "volatile engine store";
        if (!opened) return std::unexpected(RuntimeError::unavailable());
        opened_store.emplace(std::move(opened->store));
    }
    if (options.seed) options.seed(*opened_store);

    recording::EngineOpenResult result =
        options.requires_storage_reset
            ? recording::EngineOpenResult(
                  recording::StorageResetOpen{std::move(*opened_store), storage->paths, std::nullopt})
            : recording::EngineOpenResult(recording::NormalOpen{std::move(*opened_store), storage->paths});
    auto transport =
        options.transport ? options.transport : std::make_shared<const network::record_stream::RecordStreamTransport>();
    auto credentials =
        options.credentials ? options.credentials : std::make_shared<recording::RuntimeCredentials>(nullptr);
    auto core = recording::assemble_core(std::move(result), credentials, transport, options.audio_key);
    EXPECT_TRUE(core.has_value());
    if (!core) return std::unexpected(RuntimeError::unavailable());
    core->encryption.audio_encryption_enabled = options.audio_encryption_enabled;

    recording::EngineOpenContext context{std::move(*core), std::nullopt, options.requires_storage_reset};
    if (options.requires_storage_reset && options.with_reset_snapshot) context.reset_snapshot = storage->paths;

    recording::RuntimeEnvironment environment = recording::system_environment();
    if (engine.clock) environment.clock = engine.clock;
    if (options.launch_thread) environment.launch_thread = options.launch_thread;
    if (options.meeting_end) environment.meeting_end = options.meeting_end;
    auto started = recording::start_engine(std::move(context), std::move(environment));
    if (!started) return std::unexpected(started.error());
    engine.runtime = std::move(*started);
    return engine;
}

// A row read from the engine's store under the runtime's lock, as the
// engine's own threads use the connection: its start-up pass may be using it
// at that moment on a busy machine, and one connection is not to be used by
// two threads at once.
inline std::expected<std::optional<store::recording_stream::RecordingStreamState>, store::StoreError> stored_row(
    RecordingRuntime& runtime, const std::string& recording_id) {
    std::lock_guard lock(runtime.runtime_mutex);
    return store::recording_stream::load_recording_stream(*runtime.core.store, recording_id);
}

// A recording captured from 09:00:00 to 09:05:07.123 on 2025-01-31 and
// stopped, not yet bound to a stream session or an account: the base the
// tests' rows add their delivery state to.
inline store::recording_stream::RecordingStreamState stopped_recording_row(const std::string& id) {
    store::recording_stream::RecordingStreamState s;
    s.recording_id = id;
    s.recording_epoch = id + "-ep";
    s.journal_name = id + ".mstr";
    s.recording_started_at = "2025-01-31T09:00:00.000Z";
    s.recording_ended_at = "2025-01-31T09:05:07.123Z";
    s.create_idempotency_key = id;
    s.device_platform = "macos";
    s.capture_phase = store::recording_stream::CapturePhase::Stopped;
    return s;
}

}  // namespace norvalis::recording::runtime_test
