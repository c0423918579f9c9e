#pragma once

// The recording engine behind a handle of the recording registry, its open
// (the C functions and tests share one entry, which takes the secret store
// and the clock the local-key worker waits on), and the worker that obtains
// the local audio key of an engine opened without one.
//
// Local-key worker ("norvalis-local-key"): tries at once, then waits for the
// engine's change signal, or after a failed attempt until 10 s of its clock
// have passed. An attempt asks the
// engine whether it still waits for its key, scans the recordings directory
// for sealed journals, counts "key-attempt", reads the key of the active
// generation from the secret store - made there only when no sealed journal
// exists and the engine expects no existing key - counts "key-loaded" (or
// "key-unavailable" for bytes the cipher refuses) and admits it. It holds
// the engine weakly and ends when it is stopped; it is never joined.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <norvalis/audio_key/encryption.hpp>
#include <norvalis/domain/consent_countdown.hpp>
#include <norvalis/domain/meeting_detection.hpp>
#include <norvalis/domain/notification_arbiter.hpp>
#include <norvalis/recording/engine.hpp>
#include <norvalis/support/clock.hpp>

namespace norvalis::ffi {

inline constexpr std::chrono::seconds kLocalKeyRetry{10};

class LocalKeyWorker {
public:
    LocalKeyWorker(std::weak_ptr<recording::engine::Engine> engine,
                   std::shared_ptr<recording::engine::EngineSignalRef> signal,
                   std::shared_ptr<const support::Clock> clock, audio_key::AudioKeySource keys);

    void stop();
    // The thread's body.
    void run();
    // One attempt: true when it succeeded or had nothing to do.
    bool attempt();
    // When the next attempt is due after a failed one (on the worker's clock).
    std::optional<std::chrono::nanoseconds> retry_at();

private:
    bool stopped();

    std::weak_ptr<recording::engine::Engine> engine_;
    std::shared_ptr<recording::engine::EngineSignalRef> signal_;
    std::shared_ptr<const support::Clock> clock_;
    audio_key::AudioKeySource keys_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::optional<std::chrono::nanoseconds> deadline_;
};

class RecordingEngineObject {
public:
    RecordingEngineObject(std::shared_ptr<recording::engine::Engine> engine, bool keyless,
                          std::shared_ptr<LocalKeyWorker> worker,
                          std::shared_ptr<recording::engine::CalendarRefresher> calendar)
        : engine(std::move(engine)), keyless(keyless), worker(std::move(worker)), calendar(std::move(calendar)) {}
    RecordingEngineObject(const RecordingEngineObject&) = delete;
    RecordingEngineObject& operator=(const RecordingEngineObject&) = delete;
    // Released in this order: the home cache (it watches the calendar and
    // the runtime), the calendar refresher (stopped, not waited
    // for), then the engine; its key worker is stopped first, so that it
    // never starts another attempt on an engine that is shutting down.
    ~RecordingEngineObject() {
        home_cache.reset();
        calendar.reset();
        if (worker) worker->stop();
        worker.reset();
        engine.reset();
    }

    std::shared_ptr<recording::engine::Engine> engine;
    const bool keyless;  // opened without a key argument
    std::shared_ptr<LocalKeyWorker> worker;
    std::shared_ptr<recording::engine::CalendarRefresher> calendar;
    // The handle's rule states; read and changed only under the registry lock.
    domain::meeting_detection::DetectionState detection;
    domain::notifications::NotificationArbiter notifications;
    domain::consent_countdown::ConsentCountdown countdown;
    // Present between a home cache start and its stop; entered, replaced and
    // taken out only under the registry lock.
    std::shared_ptr<recording::engine::HomeCache> home_cache;
};

struct EngineOpenArguments {
    std::uint64_t auth_handle = 0;
    std::string_view database_path;
    std::string_view recordings_path;
    std::string_view fingerprint;  // empty: no account scope
    std::uint32_t recovery_flag = 0;
    std::uint32_t reserved_flag = 0;
    bool key_argument = false;
    std::span<const std::uint8_t> key;  // empty: no key
    audio_key::AudioKeySource keys;
    std::shared_ptr<const support::Clock> clock;
    // Starts the runtime's named threads; empty: the system's.
    std::function<bool(std::string name, std::function<void()> body)> launch_thread;
};

// Steps after the argument checks: the open's status; the handle in `out`.
std::uint32_t open_recording_engine(const EngineOpenArguments& arguments, std::uint64_t& out);

// The argument checks of both open functions (1 or 3, else 0).
std::uint32_t check_open_arguments(const std::uint8_t* root, std::uint64_t root_len, const std::uint8_t* database_dir,
                                   std::uint64_t database_dir_len, const std::uint8_t* fingerprint,
                                   std::uint64_t fingerprint_len, std::uint32_t recovery_flag,
                                   std::uint32_t reserved_flag);

}  // namespace norvalis::ffi
