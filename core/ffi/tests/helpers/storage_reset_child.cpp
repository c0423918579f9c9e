// Opens a recording engine over the storage at argv[3] (database) and
// argv[4] (recordings) with the credential tool argv[1] and its home argv[2],
// waits for its storage-recovery offer, resets the storage and prints the
// reset's status. A child of its own, because a reset published by a process
// is never finished by that same process: the test's reopen must be another.
// The new generation's key lives only in this child's memory, so the
// reopened store finds no key.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include <memory_secret_store.hpp>

#include "recording_engine.hpp"
#include <norvalis/ffi/norvalis_core.h>
#include <norvalis/support/clock.hpp>
#include <norvalis/support/testing/eventually.hpp>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const auto u8 = [](const char* text) { return reinterpret_cast<const uint8_t*>(text); };
    uint64_t auth = 0;
    if (auth_open(u8(argv[1]), std::strlen(argv[1]), u8(argv[2]), std::strlen(argv[2]), &auth) != 0) return 3;

    norvalis::audio_key::MemorySecretStore secrets;
    norvalis::ffi::EngineOpenArguments arguments;
    arguments.auth_handle = auth;
    arguments.database_path = argv[3];
    arguments.recordings_path = argv[4];
    arguments.keys = norvalis::audio_key::AudioKeySource{&secrets,
                                                         [](std::span<std::uint8_t> out) {
                                                             for (auto& b : out) b = 0x3c;
                                                             return true;
                                                         },
                                                         "norvalis-ffi-engine-test"};
    arguments.clock = std::make_shared<norvalis::support::ManualClock>(0);
    uint64_t handle = 0;
    if (norvalis::ffi::open_recording_engine(arguments, handle) != 0) return 4;

    StorageRecoverySnapshot offer{};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const bool offered = norvalis::support::testing::eventually(
        [&] {
            return recording_storage_recovery_snapshot(handle, 0, &offer) == 0 && offer.kind != 0 && offer.detail == 2;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(2));
    if (!offered) return 5;
    // "Busy" (1) while one of the engine's own threads holds the storage for
    // a moment, as its start-up pass may on a loaded machine: asked again, as
    // the user's next click would.
    uint32_t status = 0;
    (void)norvalis::support::testing::eventually(
        [&] { return (status = recording_storage_recovery_reset(handle, offer.token, 1)) != 1; },
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now()),
        std::chrono::milliseconds(10));
    std::printf("%u\n", status);
    recording_close(handle);
    auth_close(auth);
    // The engine's threads are never joined, and some may still be ending
    // with what they hold: the exit must not wait for them or count that as
    // leaked.
    std::fflush(stdout);
    std::_Exit(0);
}
