#include "norvalis/app/linux_pulse/pulse_audio_input.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

#include "pulse_connection_watch.hpp"
#include "pulse_mainloop_lock.hpp"
#include "pulse_reconnecting_context.hpp"

namespace norvalis::app::linux_pulse {

namespace {

constexpr pa_usec_t kWaitLimit = 5 * PA_USEC_PER_SEC;
// A lost or refused authorization client is tried again after 1 s, then
// after twice as long each time, up to 8 s.
constexpr pa_usec_t kFirstRetryDelay = PA_USEC_PER_SEC;
constexpr pa_usec_t kLongestRetryDelay = 8 * PA_USEC_PER_SEC;

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// One threaded mainloop and one context. The connection is awaited on the
// watch's own deadline; a loop whose connection never settled may be stuck
// in libpulse with its lock held, so it is never locked, stopped or freed
// (`loop()` answers none for it).
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (stuck_) {
            keepForStuckLoop(std::shared_ptr<State>(std::move(state_)));
            return;
        }
        if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
    }

    pa_threaded_mainloop* loop() const noexcept { return stuck_ ? nullptr : loop_; }
    pa_context* context() const noexcept { return context_; }

    // 0 once the context is ready, else the PulseAudio error number. The
    // first answer is kept.
    int connect() {
        if (status_) return *status_;
        status_ = open();
        return *status_;
    }

    // Lock held: waits until `done` or the wait limit; false on the limit.
    template <class Done>
    bool waitUntil(Done done) {
        bool expired = false;
        struct Alarm {
            pa_threaded_mainloop* loop;
            bool* expired;
        } alarm{loop_, &expired};
        pa_time_event* timer = pa_context_rttime_new(
            context_, pa_rtclock_now() + kWaitLimit,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* a = static_cast<Alarm*>(user);
                *a->expired = true;
                pa_threaded_mainloop_signal(a->loop, 0);
            },
            &alarm);
        while (!done() && !expired) pa_threaded_mainloop_wait(loop_);
        if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
        return !expired || done();
    }

    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    int lastError() const {
        const int error = pa_context_errno(context_);
        return error == 0 ? PA_ERR_UNKNOWN : error;
    }

private:
    // What the context's state callback reaches; left allocated with a
    // stuck loop, whose thread may still call it.
    struct State {
        pa_threaded_mainloop* loop = nullptr;
        PulseConnectionWatch watch;
    };

    int open() {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) return PA_ERR_INTERNAL;
        state_->loop = loop_;
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Velmora Norvalis Microphone");
        if (context_ == nullptr) return PA_ERR_INTERNAL;
        pa_context_set_state_callback(
            context_,
            [](pa_context* context, void* user) {
                auto* state = static_cast<State*>(user);
                state->watch.observe(pa_context_get_state(context));
                signal(state->loop);
            },
            state_.get());
        state_->watch.begin();
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return lastError();
        if (pa_threaded_mainloop_start(loop_) < 0) return PA_ERR_INTERNAL;
        const auto settled = state_->watch.await(std::chrono::microseconds(kWaitLimit));
        if (!settled) {
            stuck_ = true;
            return PA_ERR_TIMEOUT;
        }
        if (*settled) return 0;
        MainloopLock lock(loop_);
        return lastError();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::unique_ptr<State> state_ = std::make_unique<State>();
    bool stuck_ = false;
    std::optional<int> status_;
};

class PulseAudioInputEngine final : public ports::AudioInputEngine {
public:
    ~PulseAudioInputEngine() override { removeTap(); }

    std::expected<ports::AudioInputFormat, ports::AudioError> inputFormat() override {
        if (const int error = connection_.connect(); error != 0) return std::unexpected(pulseAudioError(error));
        struct Query {
            pa_threaded_mainloop* loop;
            bool done = false;
            std::optional<std::string> name;
            pa_sample_spec spec{};
            pa_channel_map map{};
        } query{connection_.loop(), false, std::nullopt, {}, {}};
        MainloopLock lock(connection_.loop());
        pa_operation* operation = pa_context_get_source_info_by_name(
            connection_.context(), "@DEFAULT_SOURCE@",
            [](pa_context*, const pa_source_info* info, int eol, void* user) {
                auto* q = static_cast<Query*>(user);
                if (eol == 0 && info != nullptr && !q->name) {
                    q->name = info->name != nullptr ? info->name : "";
                    q->spec = info->sample_spec;
                    q->map = info->channel_map;
                }
                if (eol != 0) {
                    q->done = true;
                    Connection::signal(q->loop);
                }
            },
            &query);
        if (operation == nullptr) return std::unexpected(pulseAudioError(connection_.lastError()));
        const bool answered = connection_.waitUntil([&] { return query.done; });
        if (!answered) pa_operation_cancel(operation);
        pa_operation_unref(operation);
        if (!answered) return std::unexpected(pulseAudioError(PA_ERR_TIMEOUT));
        if (!query.name) {
            const int error = pa_context_errno(connection_.context());
            return std::unexpected(pulseAudioError(error != 0 ? error : PA_ERR_NOENTITY));
        }
        sourceName_ = *query.name;
        map_ = query.map;
        format_ = {static_cast<double>(query.spec.rate), query.spec.channels};
        return format_;
    }

    void installTap(std::uint32_t bufferSize, ports::AudioInputFormat format, ports::AudioTapBlock block) override {
        tapFrames_ = bufferSize;
        tapFormat_ = format;
        block_ = std::move(block);
    }

    void removeTap() override {
        if (connection_.loop() == nullptr) {
            block_ = nullptr;
            return;
        }
        MainloopLock lock(connection_.loop());
        if (stream_ != nullptr) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        block_ = nullptr;
    }

    std::expected<void, ports::AudioError> start() override {
        if (const int error = connection_.connect(); error != 0) return std::unexpected(pulseAudioError(error));
        if (sourceName_.empty() || tapFrames_ == 0 || !block_) return std::unexpected(pulseAudioError(PA_ERR_INVALID));
        const std::uint32_t channels = tapFormat_.channelCount;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(tapFormat_.sampleRate),
                                  static_cast<std::uint8_t>(channels)};
        if (!pa_sample_spec_valid(&spec)) return std::unexpected(pulseAudioError(PA_ERR_INVALID));
        const pa_channel_map* map = map_.channels == channels ? &map_ : nullptr;

        staging_.assign(static_cast<std::size_t>(tapFrames_) * channels, 0.0f);
        staged_ = 0;
        framesRead_ = 0;
        anchor_.reset();
        delivered_ = false;
        frameBytes_ = pa_frame_size(&spec);

        MainloopLock lock(connection_.loop());
        stream_ = pa_stream_new(connection_.context(), "Microphone", &spec, map);
        if (stream_ == nullptr) return std::unexpected(pulseAudioError(connection_.lastError()));
        pa_stream_set_state_callback(
            stream_, [](pa_stream*, void* user) { Connection::signal(user); }, connection_.loop());
        pa_stream_set_read_callback(stream_, &PulseAudioInputEngine::onReadable, this);
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(tapFrames_ * frameBytes_);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        int failure = 0;
        if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attributes, flags) < 0) {
            failure = connection_.lastError();
        } else {
            const auto settled = [this] {
                const pa_stream_state_t state = pa_stream_get_state(stream_);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            };
            if (!connection_.waitUntil(settled)) {
                failure = PA_ERR_TIMEOUT;
            } else if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
                failure = connection_.lastError();
            }
        }
        if (failure != 0) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
            return std::unexpected(pulseAudioError(failure));
        }
        return {};
    }

    void stop() override { removeTap(); }

private:
    // On the mainloop thread, lock held.
    static void onReadable(pa_stream* stream, std::size_t, void* user) {
        auto* self = static_cast<PulseAudioInputEngine*>(user);
        if (!self->block_ || self->frameBytes_ == 0) return;
        self->estimateAnchor(stream);
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            const std::size_t frames = bytes / self->frameBytes_;
            self->stage(static_cast<const float*>(data), frames);
            pa_stream_drop(stream);
            if (!self->block_) break;
        }
    }

    // The capture time of stream frame 0, from this wake-up: the next frame
    // to read was captured the stream's latency ago (or, before the server
    // reports one, as long ago as the readable frames last). The server's
    // latency reports jitter by tens of milliseconds, enough to make
    // consecutive buffers' times go backwards, so each estimate only moves
    // the kept anchor by a sixteenth of the difference.
    void estimateAnchor(pa_stream* stream) {
        const double wakeUp = static_cast<double>(monotonicNanoseconds());
        const double nanosecondsPerFrame = 1e9 / tapFormat_.sampleRate;
        double age = 0;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
            age = static_cast<double>(latency) * 1000.0;
        } else if (const std::size_t readable = pa_stream_readable_size(stream);
                   readable != static_cast<std::size_t>(-1)) {
            age = static_cast<double>(readable / frameBytes_) * nanosecondsPerFrame;
        }
        const double estimate = wakeUp - age - static_cast<double>(framesRead_) * nanosecondsPerFrame;
        anchor_ = anchor_ ? *anchor_ + (estimate - *anchor_) / 16 : estimate;
    }

    // Appends `frames` frames (silence when `data` is null) and hands every
    // full buffer to the tap.
    void stage(const float* data, std::size_t frames) {
        const std::size_t channels = tapFormat_.channelCount;
        std::size_t done = 0;
        while (done < frames && block_) {
            if (staged_ == 0) stagedStartFrame_ = framesRead_ + done;
            const std::size_t take = std::min<std::size_t>(frames - done, tapFrames_ - staged_);
            float* to = staging_.data() + staged_ * channels;
            if (data != nullptr) {
                std::copy_n(data + done * channels, take * channels, to);
            } else {
                std::fill_n(to, take * channels, 0.0f);
            }
            staged_ += take;
            done += take;
            if (staged_ == tapFrames_) {
                staged_ = 0;
                const double at =
                    anchor_.value_or(0) + static_cast<double>(stagedStartFrame_) * 1e9 / tapFormat_.sampleRate;
                std::uint64_t hostTime = at > 0 ? static_cast<std::uint64_t>(at) : 0;
                if (delivered_ && hostTime <= lastHostTime_) hostTime = lastHostTime_ + 1;
                lastHostTime_ = hostTime;
                delivered_ = true;
                const ports::AudioTapBuffer buffer{staging_, tapFrames_, tapFormat_};
                block_(buffer, ports::AudioTimeStamp{hostTime, true});
            }
        }
        framesRead_ += frames;
    }

    Connection connection_;
    std::string sourceName_;
    pa_channel_map map_{};
    ports::AudioInputFormat format_;

    std::uint32_t tapFrames_ = 0;
    ports::AudioInputFormat tapFormat_;
    ports::AudioTapBlock block_;
    pa_stream* stream_ = nullptr;
    std::size_t frameBytes_ = 0;
    std::vector<float> staging_;
    std::size_t staged_ = 0;
    // Stream frames: read so far, and the position of the staged buffer's first.
    std::uint64_t framesRead_ = 0;
    std::uint64_t stagedStartFrame_ = 0;
    std::optional<double> anchor_;
    std::uint64_t lastHostTime_ = 0;
    bool delivered_ = false;
};

}  // namespace

ports::AudioError pulseAudioError(int error) {
    if (error == 0) error = PA_ERR_UNKNOWN;
    ports::AudioError record;
    record.description = pa_strerror(error);
    switch (error) {
        case PA_ERR_CONNECTIONREFUSED:
        case PA_ERR_TIMEOUT:
            record.domain = ports::AudioErrorDomain::posix;
            record.code = EAGAIN;
            break;
        case PA_ERR_BUSY:
            record.domain = ports::AudioErrorDomain::posix;
            record.code = EBUSY;
            break;
        default:
            record.domain = ports::AudioErrorDomain::pulse;
            record.code = error;
            break;
    }
    return record;
}

// The capture authorization from one client that stays connected: its
// context's state is the answer, so an ask costs no connection. The state
// callback settles the answer under this object's own mutex, which askers
// read without the loop's lock: a connection attempt may hold the loop's
// thread and lock for good (see pulse_connection_watch.hpp), and an asker
// then still answers, at once after the first attempt's limit.
class PulseCaptureAuthorization {
public:
    using Authorization = ports::AudioCaptureAuthorization;
    using Clock = std::chrono::steady_clock;

    PulseCaptureAuthorization() {
        auto& s = *shared_;
        s.loop = pa_threaded_mainloop_new();
        if (s.loop == nullptr) {
            s.settle(Authorization::notDetermined);
            return;
        }
        // The loop's thread is not running yet: no lock needed.
        s.connection.start(s.loop);
        if (pa_threaded_mainloop_start(s.loop) < 0) {
            s.connection.release();
            pa_threaded_mainloop_free(s.loop);
            s.loop = nullptr;
            s.settle(Authorization::notDetermined);
        }
    }

    ~PulseCaptureAuthorization() {
        auto& s = *shared_;
        s.connection.close();
        std::unique_lock lock(s.mutex);
        if (s.loop == nullptr) return;
        // No attempt starts any more; one in flight is given what is left of
        // its limit. One that does not settle may hold the loop for good.
        const bool idle = s.changed.wait_until(lock, s.began + kLimit, [&] { return !s.attempting; });
        lock.unlock();
        if (!idle) {
            keepForStuckLoop(shared_);
            return;
        }
        {
            MainloopLock loopLock(s.loop);
            s.connection.release();
        }
        pa_threaded_mainloop_stop(s.loop);
        pa_threaded_mainloop_free(s.loop);
    }

    PulseCaptureAuthorization(const PulseCaptureAuthorization&) = delete;
    PulseCaptureAuthorization& operator=(const PulseCaptureAuthorization&) = delete;

    // The last settled answer; before the first one, waits for it within the
    // first attempt's limit.
    Authorization status() {
        auto& s = *shared_;
        std::unique_lock lock(s.mutex);
        if (!s.answer) s.changed.wait_until(lock, s.began + kLimit, [&] { return s.answer.has_value(); });
        return s.answer.value_or(Authorization::notDetermined);
    }

private:
    static constexpr std::chrono::microseconds kLimit{kWaitLimit};

    // What the loop's thread reaches; kept for the rest of the process with
    // a loop that may be stuck.
    struct Shared final : PulseReconnectingContext::Listener {
        // Guarded by `mutex`.
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<Authorization> answer;
        bool attempting = false;
        Clock::time_point began = Clock::now();

        // The loop's thread, or its lock.
        pa_threaded_mainloop* loop = nullptr;
        PulseReconnectingContext connection{
            "Velmora Norvalis Microphone", {kFirstRetryDelay, kLongestRetryDelay}, *this};

        static Authorization answerFor(int error) {
            // No server reached: nothing is decided yet.
            return error == PA_ERR_ACCESS ? Authorization::denied : Authorization::notDetermined;
        }

        void settle(Authorization settled) {
            {
                std::lock_guard lock(mutex);
                answer = settled;
                attempting = false;
            }
            changed.notify_all();
        }

        void attemptBegins() override {
            std::lock_guard lock(mutex);
            attempting = true;
            began = Clock::now();
        }

        void connected(pa_context*, bool) override { settle(Authorization::authorized); }

        // Lost or refused; the connection tries again.
        void failed(int error) override { settle(answerFor(error)); }
    };

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

PulseAudioInputLayer::PulseAudioInputLayer() = default;
PulseAudioInputLayer::~PulseAudioInputLayer() = default;

ports::AudioCaptureAuthorization PulseAudioInputLayer::authorizationStatus() {
    PulseCaptureAuthorization* authorization = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (!authorization_) authorization_ = std::make_unique<PulseCaptureAuthorization>();
        authorization = authorization_.get();
    }
    return authorization->status();
}

std::unique_ptr<ports::AudioInputEngine> PulseAudioInputLayer::makeEngine() {
    return std::make_unique<PulseAudioInputEngine>();
}

}  // namespace norvalis::app::linux_pulse
