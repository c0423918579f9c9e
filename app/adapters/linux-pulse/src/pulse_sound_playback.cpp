/*
 * Plays short 16-bit PCM WAV files from one folder through a PulseAudio stream. `play` reads and
 * decodes the file, starts the threaded main loop if there is none, makes sure of a ready context
 * and then replaces the previous sound. Loop, context and stream stay in `Impl` from one call to
 * the next, and the context and stream are handled with the loop locked. Only the wait for the
 * connection runs unlocked, through the watch, and a connection that never settled makes later
 * calls and the destructor keep away from the lock.
 */
#include "norvalis/app/linux_pulse/pulse_sound_playback.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <pulse/pulseaudio.h>

#include "pulse_connection_watch.hpp"

namespace norvalis::app::linux_pulse {

namespace {

// The largest sound file read: the overlay's sounds are well under a second.
constexpr std::uintmax_t maximumSoundFileBytes = 8u << 20;

// Builds the value from the last byte down to the first: 80 BB 00 00 gives 0xBB80, which is 48000.
// The caller makes sure that `offset + count` lies within the bytes.
std::uint32_t readLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
    return value;
}

// The name is joined to the sound folder, so a slash, which could lead elsewhere, is refused:
// "click" passes, "other/click" does not. A NUL would cut the path short when it reaches the
// system.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<std::vector<std::uint8_t>> readSoundFile(const std::filesystem::path& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    // The error is looked at first, because a failed size query returns no usable size. Exactly 8
    // MiB (8,388,608 bytes) still passes, and a link to a regular file counts as one.
    if (error || size > maximumSoundFileBytes || !std::filesystem::is_regular_file(path, error)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

// Walks the chunks from byte 12 and returns at the first data chunk, which has to follow a format
// chunk; other chunks are skipped. Accepts only uncompressed 16-bit mono or stereo at 8000 to
// 192000 Hz. The overall size stored in the RIFF header is not consulted.
std::optional<PCM16Sound> decodePCM16WAV(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    std::optional<PCM16Sound> format;
    std::size_t offset = 12;
    // The 8-byte chunk header has to fit, so `body` never passes the end and `available` cannot
    // wrap below zero.
    while (offset + 8 <= bytes.size()) {
        const auto* id = bytes.data() + offset;
        const std::size_t size = readLittleEndian(bytes, offset + 4, 4);
        const std::size_t body = offset + 8;
        const std::size_t available = bytes.size() - body;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            // The fields read below end at byte 16 of the chunk. A longer format chunk is fine:
            // its tail is skipped with the step to the next chunk.
            if (size < 16 || size > available) return std::nullopt;
            const auto tag = readLittleEndian(bytes, body, 2);
            const auto channels = readLittleEndian(bytes, body + 2, 2);
            const auto rate = readLittleEndian(bytes, body + 4, 4);
            const auto bits = readLittleEndian(bytes, body + 14, 2);
            if (tag != 1 || bits != 16 || channels < 1 || channels > 2 || rate < 8000 || rate > 192000) {
                return std::nullopt;
            }
            format = PCM16Sound{rate, static_cast<std::uint8_t>(channels), {}};
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (!format) return std::nullopt;
            // A data size larger than the file is cut to what is there, so a truncated file still
            // plays. Then a partial frame goes: of 1003 stereo bytes, at 4 bytes a frame, 1000 are
            // kept.
            std::size_t length = std::min(size, available);
            const std::size_t frame = 2u * format->channels;
            length -= length % frame;
            if (length == 0) return std::nullopt;
            format->data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(body),
                                bytes.begin() + static_cast<std::ptrdiff_t>(body + length));
            return format;
        }
        if (size > available) return std::nullopt;
        // A 5-byte chunk whose body starts at 44 is followed by one pad byte, so the next header
        // is at 50.
        offset = body + size + (size & 1);  // chunks are padded to even sizes
    }
    return std::nullopt;
}

// The callbacks get a raw pointer to this object, so it has to stay at one address, and alive, as
// long as the loop may call them. A null `loop` means that none is running.
struct PulseSoundPlayback::Impl {
    std::filesystem::path folder;
    std::chrono::milliseconds serverLimit;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* active = nullptr;

    // The context's connection, awaited without the loop (see the watch).
    PulseConnectionWatch watch;

    static void signalLoop(void* user) { pa_threaded_mainloop_signal(static_cast<Impl*>(user)->loop, 0); }
    static void onContextState(pa_context* context, void* user) {
        static_cast<Impl*>(user)->watch.observe(pa_context_get_state(context));
        signalLoop(user);
    }
    static void onStreamState(pa_stream*, void* user) { signalLoop(user); }
    static void onTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* flag = static_cast<std::pair<Impl*, bool>*>(user);
        flag->second = true;
        signalLoop(flag->first);
    }

    // Waits (the loop locked) until `done` answers true or the limit passes.
    template <class Done>
    bool waitUntil(Done done) {
        std::pair<Impl*, bool> expired{this, false};
        pa_time_event* timer = nullptr;
        auto* api = pa_threaded_mainloop_get_api(loop);
        struct timeval when;
        pa_gettimeofday(&when);
        pa_timeval_add(&when, static_cast<pa_usec_t>(serverLimit.count()) * PA_USEC_PER_MSEC);
        timer = api->time_new(api, &when, onTimeout, &expired);
        // `done` is asked before each wait and after each wakeup, because any callback may have
        // signalled. It is also asked before the timer's flag, so a state reached just as the time
        // runs out still counts. Waiting gives up the loop's lock, which lets the callbacks run.
        bool reached = false;
        while (!(reached = done()) && !expired.second) pa_threaded_mainloop_wait(loop);
        // Freed with the lock held and before `expired` leaves scope, so `onTimeout` cannot write
        // to a dead pair.
        api->time_free(timer);
        return reached;
    }

    // The stream goes before the context it was made on. Callbacks are cleared first so that the
    // teardown signals nobody, and null handles are skipped, so a second call does nothing.
    void dropContext() {
        if (active != nullptr) {
            pa_stream_set_state_callback(active, nullptr, nullptr);
            pa_stream_disconnect(active);
            pa_stream_unref(active);
            active = nullptr;
        }
        if (context != nullptr) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }

    bool contextReady() const { return context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // With the loop locked: a context made afresh and connecting, the old one
    // dropped; false when none could be made.
    bool beginContext() {
        dropContext();
        // Begun before the new context exists, so the states it reports reach a watch that already
        // runs for this attempt.
        watch.begin();
        auto* proplist = pa_proplist_new();
        pa_proplist_sets(proplist, PA_PROP_MEDIA_ROLE, "event");
        context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Velmora Norvalis", proplist);
        pa_proplist_free(proplist);
        if (context == nullptr) {
            watch.observe(PA_CONTEXT_FAILED);
            return false;
        }
        pa_context_set_state_callback(context, onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            dropContext();
            // `dropContext` has cleared the state callback, so the watch has to be told of the
            // failure here.
            watch.observe(PA_CONTEXT_FAILED);
            return false;
        }
        return true;
    }

    // A connection that did not settle within the limit may hold the loop's
    // thread and lock for good.
    bool mayBeStuck() const { return watch.stalled(serverLimit); }

    void stopActive() {
        if (active == nullptr) return;
        pa_stream_set_state_callback(active, nullptr, nullptr);
        // Flushing throws away audio the server still holds, so the old sound ends at once; only a
        // ready stream can be flushed.
        if (pa_stream_get_state(active) == PA_STREAM_READY) {
            if (auto* op = pa_stream_flush(active, nullptr, nullptr)) pa_operation_unref(op);
        }
        pa_stream_disconnect(active);
        pa_stream_unref(active);
        active = nullptr;
    }

    // Needs the loop locked and a ready context. On success the stream passes to `active`, which
    // must be empty by then; on failure it is released here.
    bool start(const PCM16Sound& sound) {
        pa_sample_spec sampleFormat{PA_SAMPLE_S16LE, sound.sampleRate, sound.channels};
        auto* stream = pa_stream_new(context, "Overlay sound", &sampleFormat, nullptr);
        if (stream == nullptr) return false;
        pa_stream_set_state_callback(stream, onStreamState, this);
        pa_buffer_attr attributes;
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        // Asks for a buffer that takes the whole sound in one write: a second of stereo at 48 kHz
        // is 192,000 bytes. The fields set to -1 leave the choice to the server.
        attributes.tlength = static_cast<std::uint32_t>(sound.data.size());
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        bool ready =
            pa_stream_connect_playback(stream, nullptr, &attributes, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0 &&
            waitUntil([stream] {
                auto state = pa_stream_get_state(stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            }) &&
            pa_stream_get_state(stream) == PA_STREAM_READY;
        // Without a free callback libpulse copies the samples, so `sound` may go as soon as `play`
        // returns.
        bool written =
            ready && pa_stream_write(stream, sound.data.data(), sound.data.size(), nullptr, 0, PA_SEEK_RELATIVE) >= 0;
        if (!written) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            return false;
        }
        // Tell the server there is no more, so it plays out what it holds.
        if (auto* op = pa_stream_drain(stream, nullptr, nullptr)) pa_operation_unref(op);
        // Kept after it has played out, until the next `play` or the teardown releases it.
        active = stream;
        return true;
    }
};

PulseSoundPlayback::PulseSoundPlayback(std::filesystem::path folder, std::chrono::milliseconds serverLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(folder);
    impl_->serverLimit = serverLimit;
}

PulseSoundPlayback::~PulseSoundPlayback() {
    if (impl_->loop == nullptr) return;
    if (impl_->mayBeStuck()) {
        // Stopping the loop would wait for its lock forever.
        keepForStuckLoop(std::shared_ptr<Impl>(std::move(impl_)));
        return;
    }
    pa_threaded_mainloop_lock(impl_->loop);
    impl_->dropContext();
    // Stopping waits for the loop's thread to end, and that thread needs the lock, so it is given
    // up first.
    pa_threaded_mainloop_unlock(impl_->loop);
    pa_threaded_mainloop_stop(impl_->loop);
    pa_threaded_mainloop_free(impl_->loop);
}

// True means the sound was handed to the server, not that it has finished. `shouldContinue` is
// asked again before each costly step, the last time with the loop locked, so it should answer
// quickly.
bool PulseSoundPlayback::play(std::string_view name, const std::function<bool()>& shouldContinue) {
    if (!shouldContinue() || !isPlainFileName(name)) return false;
    auto bytes = readSoundFile(impl_->folder / (std::string(name) + ".wav"));
    if (!bytes) return false;

    if (!shouldContinue()) return false;
    auto sound = decodePCM16WAV(*bytes);
    if (!sound) return false;

    if (!shouldContinue() || impl_->mayBeStuck()) return false;
    if (impl_->loop == nullptr) {
        impl_->loop = pa_threaded_mainloop_new();
        if (impl_->loop == nullptr) return false;
        pa_threaded_mainloop_set_name(impl_->loop, "overlay-sound");
        if (pa_threaded_mainloop_start(impl_->loop) < 0) {
            pa_threaded_mainloop_free(impl_->loop);
            // Cleared so that the next `play` tries to start a loop again instead of locking a
            // freed one.
            impl_->loop = nullptr;
            return false;
        }
    }
    // A ready context, made afresh when there is none or the server went
    // away; its connection is awaited with the loop unlocked.
    pa_threaded_mainloop_lock(impl_->loop);
    const bool connected = impl_->contextReady();
    const bool connecting = !connected && impl_->beginContext();
    pa_threaded_mainloop_unlock(impl_->loop);
    if (!connected) {
        // Three outcomes: no answer in time returns below without touching the lock, false drops
        // the context so that the next call begins afresh, and true goes on to play.
        const auto settled = connecting ? impl_->watch.await(impl_->serverLimit) : std::optional<bool>(false);
        if (!settled) return false;
        if (!*settled) {
            pa_threaded_mainloop_lock(impl_->loop);
            impl_->dropContext();
            pa_threaded_mainloop_unlock(impl_->loop);
            return false;
        }
    }
    pa_threaded_mainloop_lock(impl_->loop);
    bool played = false;
    // Asked again, because the server may have gone away between the wait and this lock.
    if (impl_->contextReady()) {
        impl_->stopActive();
        // The last check runs with the loop locked: nothing plays if the
        // request lapsed while the previous sound was being stopped.
        played = shouldContinue() && impl_->start(*sound);
    }
    pa_threaded_mainloop_unlock(impl_->loop);
    return played;
}

}  // namespace norvalis::app::linux_pulse
