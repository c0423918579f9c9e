#include "pulse_hardware.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "threads.hpp"

namespace ostrel {

namespace {

OSStatus statusFor(int error) {
    if (error == PA_ERR_ACCESS) return kDevicePermissionsError;
    return error;
}

// A failed call whose error number is unset still must not read as success.
OSStatus failureStatusFor(int error) { return error == 0 ? PA_ERR_UNKNOWN : statusFor(error); }

struct SinkInfo {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::optional<std::string> description;
    std::string monitorSource;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

// How long a wait for the server may last. A local server answers in
// milliseconds; one that has not answered within `limit` is frozen or gone.
// A wait with a `silence` bound also gives up once the server has sent
// nothing for that long: a stop ends the helper promptly when the server
// froze, yet a live server that is slow to confirm it (a busy machine) still
// streams its frames meanwhile and is waited for.
struct Patience {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds silence{0};
};
constexpr Patience kRequestPatience{std::chrono::milliseconds{5000}};
constexpr Patience kStopPatience{std::chrono::milliseconds{5000}, std::chrono::milliseconds{750}};

std::uint64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

struct PulseAudioHardware::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::optional<OSStatus> connectStatus;

    // The tap: one record stream per run.
    pa_stream* stream = nullptr;
    AudioObjectID tapID = 0;
    pa_sample_spec spec{};
    std::string sinkName;
    AudioDeviceIOProc proc = nullptr;
    void* clientData = nullptr;
    std::uint64_t framesDelivered = 0;
    // The frames of the next callback, allocated before the device starts.
    std::vector<std::uint8_t> staging;
    std::size_t staged = 0;
    // Host time of the first staged frame.
    std::uint64_t stagedHostTime = 0;
    // The server's fragment: a callback goes out once this many frames are staged.
    std::size_t fragmentFrames = 1;
    // Sends staged frames that wait longer than two fragments (the stream
    // stalled); armed while frames wait.
    pa_time_event* restTimer = nullptr;
    bool restTimerArmed = false;
    pa_usec_t restWait = 0;
    // The current wake-up: when it began, the capture age of its first frame
    // and how many of its frames are staged so far.
    std::uint64_t cycleStart = 0;
    std::uint64_t cycleAge = 0;
    std::uint64_t cycleOffset = 0;
    // The server reported timing since the latency was last asked.
    bool latencyReported = false;

    // Told once when the tap's stream fails under a running device (the
    // server died or dropped the client) or a stop finds the server not
    // answering; called on the mainloop thread, or on the stopping thread,
    // with the lock held.
    std::function<void(OSStatus)> lost;
    bool lostReported = false;
    std::function<void()> cycleDone;
    // A request went unanswered: every wait, now and later, gives up at once.
    bool unresponsive = false;
    bool lastWaitTimedOut = false;
    // Counts the server's deliveries: a wait with a silence bound tells a
    // frozen server from a slow one by it.
    std::uint64_t heard = 0;

    struct Lock {
        pa_threaded_mainloop* loop;
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
    };

    static void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

    OSStatus connect() {
        if (connectStatus) return *connectStatus;
        loop = pa_threaded_mainloop_new();
        if (loop == nullptr) return *(connectStatus = PA_ERR_INTERNAL);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Velmora Norvalis System Audio");
        if (context == nullptr) return *(connectStatus = PA_ERR_INTERNAL);
        pa_context_set_state_callback(
            context, [](pa_context*, void* user) { signalLoop(static_cast<pa_threaded_mainloop*>(user)); }, loop);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return *(connectStatus = failureStatusFor(pa_context_errno(context)));
        }
        const int started = withStopSignalsBlocked([&] { return pa_threaded_mainloop_start(loop); });
        if (started < 0) return *(connectStatus = PA_ERR_INTERNAL);
        Lock lock(loop);
        const bool settled = waitUntil(
            [&] {
                return pa_context_get_state(context) != PA_CONTEXT_CONNECTING &&
                       pa_context_get_state(context) != PA_CONTEXT_AUTHORIZING &&
                       pa_context_get_state(context) != PA_CONTEXT_SETTING_NAME;
            },
            kRequestPatience);
        if (!settled) return *(connectStatus = PA_ERR_TIMEOUT);
        if (pa_context_get_state(context) == PA_CONTEXT_READY) {
            pa_context_set_state_callback(context, onContextState, this);
            return *(connectStatus = kNoError);
        }
        return *(connectStatus = failureStatusFor(pa_context_errno(context)));
    }

    struct Deadline {
        State* state;
        pa_usec_t end = 0;
        // With a silence bound: how often the server's activity is looked
        // at, and what was heard at the last look.
        pa_usec_t lookEvery = 0;
        std::uint64_t heardAtLook = 0;
        int silentLooks = 0;
        bool expired = false;
    };

    // A silent server is one that sent nothing between two looks in a row,
    // each half the silence bound apart, so at least the whole bound. One
    // look is never enough: a look that this thread makes late (it was not
    // scheduled) runs before the frames that arrived meanwhile are read.
    static void onDeadline(pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* user) {
        auto* deadline = static_cast<Deadline*>(user);
        State* state = deadline->state;
        const pa_usec_t now = pa_rtclock_now();
        if (deadline->lookEvery > 0 && now < deadline->end) {
            if (state->heard != deadline->heardAtLook) {
                deadline->heardAtLook = state->heard;
                deadline->silentLooks = 0;
            } else {
                ++deadline->silentLooks;
            }
            if (deadline->silentLooks < 2) {
                pa_context_rttime_restart(state->context, timer, std::min(now + deadline->lookEvery, deadline->end));
                return;
            }
        }
        deadline->expired = true;
        signalLoop(state->loop);
    }

    static pa_usec_t micros(std::chrono::milliseconds span) {
        return static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count());
    }

    // Waits (lock held) until `done()` holds, within `patience`. False when
    // it ended without `done()`. A wait that runs out marks the server
    // unresponsive and wakes the other waiters: they, and every later wait,
    // give up at once instead of waiting out their own limits.
    template <class Done>
    bool waitUntil(Done done, Patience patience) {
        lastWaitTimedOut = false;
        if (done()) return true;
        if (!unresponsive) {
            const pa_usec_t now = pa_rtclock_now();
            Deadline deadline{this, now + micros(patience.limit), micros(patience.silence) / 2, heard};
            const pa_usec_t firstLook =
                deadline.lookEvery > 0 ? std::min(now + deadline.lookEvery, deadline.end) : deadline.end;
            pa_time_event* timer = pa_context_rttime_new(context, firstLook, onDeadline, &deadline);
            while (!done() && !deadline.expired && !unresponsive) pa_threaded_mainloop_wait(loop);
            if (timer != nullptr) pa_threaded_mainloop_get_api(loop)->time_free(timer);
            if (done()) return true;
            if (deadline.expired && !unresponsive) {
                unresponsive = true;
                signalLoop(loop);
            }
        }
        lastWaitTimedOut = true;
        return false;
    }

    // Waits (lock held) until `op` is done; false when it was cancelled or
    // the server did not answer in time (the operation is then cancelled).
    bool finish(pa_operation* op, Patience patience = kRequestPatience) {
        if (op == nullptr) {
            lastWaitTimedOut = false;
            return false;
        }
        const bool answered = waitUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, patience);
        if (!answered) pa_operation_cancel(op);
        const pa_operation_state_t state = pa_operation_get_state(op);
        pa_operation_unref(op);
        return answered && state == PA_OPERATION_DONE;
    }

    OSStatus lastError() { return lastWaitTimedOut ? PA_ERR_TIMEOUT : failureStatusFor(pa_context_errno(context)); }

    // Lock held.
    void reportLost(OSStatus status) {
        if (lostReported || !lost || proc == nullptr) return;
        lostReported = true;
        lost(status);
    }

    static void onContextState(pa_context* context, void* user) {
        auto* state = static_cast<State*>(user);
        signalLoop(state->loop);
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
            state->reportLost(failureStatusFor(pa_context_errno(context)));
        }
    }

    static void onStreamState(pa_stream* stream, void* user) {
        auto* state = static_cast<State*>(user);
        signalLoop(state->loop);
        const pa_stream_state_t streamState = pa_stream_get_state(stream);
        if (streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED) {
            state->reportLost(failureStatusFor(pa_context_errno(pa_stream_get_context(stream))));
        }
    }

    struct SinkQuery {
        State* state;
        std::vector<SinkInfo> sinks;
    };

    static void collectSink(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* query = static_cast<SinkQuery*>(user);
        if (eol == 0 && info != nullptr) {
            SinkInfo sink;
            sink.index = info->index;
            sink.name = info->name != nullptr ? info->name : "";
            if (info->description != nullptr) sink.description = info->description;
            sink.monitorSource = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
            sink.spec = info->sample_spec;
            sink.map = info->channel_map;
            query->sinks.push_back(std::move(sink));
        }
        if (eol != 0) signalLoop(query->state->loop);
    }

    // Lock held. A missing sink answers PA_ERR_NOENTITY.
    OSStatus sinkByName(const std::string& name, SinkInfo& out) {
        SinkQuery query{this, {}};
        if (!finish(pa_context_get_sink_info_by_name(context, name.c_str(), collectSink, &query))) return lastError();
        if (query.sinks.empty()) return pa_context_errno(context) != 0 ? lastError() : PA_ERR_NOENTITY;
        out = query.sinks.front();
        return kNoError;
    }

    OSStatus sinkByIndex(std::uint32_t index, SinkInfo& out) {
        SinkQuery query{this, {}};
        if (!finish(pa_context_get_sink_info_by_index(context, index, collectSink, &query))) return lastError();
        if (query.sinks.empty()) return pa_context_errno(context) != 0 ? lastError() : PA_ERR_NOENTITY;
        out = query.sinks.front();
        return kNoError;
    }

    OSStatus defaultOutputDevice(AudioObjectID& device) {
        struct Query {
            State* state;
            std::optional<std::string> defaultSink;
        } query{this, std::nullopt};
        const auto onServer = [](pa_context*, const pa_server_info* info, void* user) {
            auto* q = static_cast<Query*>(user);
            if (info != nullptr && info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') {
                q->defaultSink = info->default_sink_name;
            }
            signalLoop(q->state->loop);
        };
        if (!finish(pa_context_get_server_info(context, onServer, &query))) return lastError();
        device = 0;
        if (!query.defaultSink) return kNoError;  // answered, but no device
        SinkInfo sink;
        const OSStatus status = sinkByName(*query.defaultSink, sink);
        if (status == kNoError) device = sink.index + 1;
        return status;
    }

    OSStatus lowestSink(AudioObjectID& device) {
        SinkQuery query{this, {}};
        if (!finish(pa_context_get_sink_info_list(context, collectSink, &query))) return lastError();
        device = 0;
        for (const SinkInfo& sink : query.sinks) {
            if (device == 0 || sink.index + 1 < device) device = sink.index + 1;
        }
        return kNoError;
    }

    // The read callback: everything readable is gathered and passed on in
    // callbacks of at most 4096 frames, each once at least a fragment is
    // staged; a hole is passed as silence. The server sends what its source
    // produced every fragment period, in packets cut at its memory blocks
    // rather than at fragments, so a callback per wake-up would make one
    // large and one or two small callbacks per period; staging to whole
    // fragments makes one, as a device with fragment-sized buffers would.
    // libpulse passes what is readable, as pa_stream_readable_size would
    // answer: asking again would only cost a system call per wake-up (every
    // libpulse call checks for a fork).
    static void onReadable(pa_stream* stream, std::size_t readable, void* user) {
        auto* state = static_cast<State*>(user);
        ++state->heard;
        const std::size_t frameBytes = pa_frame_size(&state->spec);
        if (frameBytes == 0) return;
        state->beginCycle(stream, readable / frameBytes);
        while (readable > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            if (state->proc != nullptr) state->stage(data, bytes / frameBytes);
            pa_stream_drop(stream);
            readable -= std::min(bytes, readable);
        }
        if (state->proc == nullptr) return;
        if (state->staged >= state->fragmentFrames) {
            state->flush(state->cycleStart);
        } else if (state->staged > 0 && !state->restTimerArmed) {
            pa_context_rttime_restart(state->context, state->restTimer, pa_rtclock_now() + state->restWait);
            state->restTimerArmed = true;
        }
    }

    static void onRestTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* state = static_cast<State*>(user);
        state->restTimerArmed = false;
        if (state->proc != nullptr) state->flush(monotonicNanoseconds());
    }

    // The wake-up's first frame was captured `latency` ago, or, when the
    // server has reported no usable latency, as long ago as the readable
    // frames last. The age is read before anything is dropped, and only when
    // a callback may start in this wake-up: frames that complete a staged
    // fragment take the time of its first frame.
    //
    // The latency is asked once after each of the server's timing reports
    // (at most every 1.5 s once the stream settled). libpulse works it out
    // from the last report, which does not move while the stream is read, so
    // from the next callback on it comes out negative, and asking each time
    // would cost a system call per callback (libpulse checks for a fork) for
    // an answer that is not used.
    void beginCycle(pa_stream* stream, std::size_t readableFrames) {
        cycleStart = monotonicNanoseconds();
        cycleOffset = 0;
        if (staged != 0 && staged + readableFrames < kMaximumFrames) return;
        pa_usec_t latency = 0;
        int negative = 0;
        const bool reported = latencyReported;
        latencyReported = false;
        if (reported && pa_stream_get_latency(stream, &latency, &negative) == 0 && negative == 0) {
            cycleAge = latency * 1000;
        } else {
            cycleAge = static_cast<std::uint64_t>(static_cast<double>(readableFrames) * 1e9 / spec.rate);
        }
    }

    // Host time of the frame `offset` frames into the current wake-up.
    std::uint64_t hostTimeAt(std::uint64_t offset) const {
        const auto offsetNanoseconds = static_cast<std::uint64_t>(static_cast<double>(offset) * 1e9 / spec.rate);
        return cycleStart > cycleAge ? cycleStart - cycleAge + offsetNanoseconds : cycleStart;
    }

    void stage(const void* data, std::size_t frames) {
        const std::size_t frameBytes = pa_frame_size(&spec);
        std::size_t offset = 0;
        while (offset < frames) {
            if (staged == 0) stagedHostTime = hostTimeAt(cycleOffset + offset);
            const std::size_t count = std::min(frames - offset, kMaximumFrames - staged);
            std::uint8_t* target = staging.data() + staged * frameBytes;
            if (data != nullptr) {
                std::memcpy(target, static_cast<const std::uint8_t*>(data) + offset * frameBytes, count * frameBytes);
            } else {
                std::memset(target, 0, count * frameBytes);
            }
            staged += count;
            offset += count;
            if (staged == kMaximumFrames) flush(cycleStart);
        }
        cycleOffset += frames;
    }

    // Passes the staged frames to the IO procedure as one callback; `now` is
    // the callback's current time.
    void flush(std::uint64_t now) {
        if (restTimerArmed) {
            pa_context_rttime_restart(context, restTimer, PA_USEC_INVALID);
            restTimerArmed = false;
        }
        if (staged == 0) return;
        const std::size_t frameBytes = pa_frame_size(&spec);
        AudioBufferListStorage<1> input;
        input.buffers[0] = AudioBuffer{spec.channels, static_cast<std::uint32_t>(staged * frameBytes), staging.data()};
        AudioBufferListStorage<1> output;
        output.numberBuffers = 0;

        AudioTimeStamp stamp{};
        stamp.sampleTime = static_cast<double>(framesDelivered);
        stamp.hostTime = stagedHostTime;
        stamp.rateScalar = 1;
        stamp.flags = kTimeStampSampleTimeValid | kTimeStampHostTimeValid;
        AudioTimeStamp current{};
        current.hostTime = now;
        current.flags = kTimeStampHostTimeValid;
        proc(tapID, &current, input.list(), &stamp, output.list(), &stamp, clientData);
        if (cycleDone) cycleDone();

        framesDelivered += staged;
        staged = 0;
    }

    // Lock held.
    void releaseStream() {
        if (stream == nullptr) return;
        if (restTimer != nullptr) {
            pa_threaded_mainloop_get_api(loop)->time_free(restTimer);
            restTimer = nullptr;
            restTimerArmed = false;
        }
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_set_latency_update_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
        tapID = 0;
        proc = nullptr;
        clientData = nullptr;
        staged = 0;
    }

    OSStatus cork(bool corked, Patience patience = kRequestPatience) {
        if (stream == nullptr) return PA_ERR_BADSTATE;
        struct Result {
            State* state;
            int success = 0;
        } result{this};
        const auto onDone = [](pa_stream*, int success, void* user) {
            auto* r = static_cast<Result*>(user);
            r->success = success;
            signalLoop(r->state->loop);
        };
        if (!finish(pa_stream_cork(stream, corked ? 1 : 0, onDone, &result), patience) || result.success == 0) {
            return lastError();
        }
        return kNoError;
    }
};

PulseAudioHardware::PulseAudioHardware() : state_(std::make_unique<State>()) {}

PulseAudioHardware::~PulseAudioHardware() {
    if (state_->loop == nullptr) return;
    if (state_->context != nullptr) {
        State::Lock lock(state_->loop);
        state_->releaseStream();
        pa_context_disconnect(state_->context);
    }
    pa_threaded_mainloop_stop(state_->loop);
    if (state_->context != nullptr) pa_context_unref(state_->context);
    pa_threaded_mainloop_free(state_->loop);
}

OSStatus PulseAudioHardware::getPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t,
                                             const void*, std::uint32_t* dataSize, void* data) {
    if (address == nullptr || dataSize == nullptr || data == nullptr) return PA_ERR_INVALID;
    const std::uint32_t selector = address->selector;

    if (selector == kBufferFrameSizeRange) {
        if (*dataSize < sizeof(ValueRange)) return PA_ERR_INVALID;
        *static_cast<ValueRange*>(data) = ValueRange{kMinimumFrames, kMaximumFrames};
        *dataSize = sizeof(ValueRange);
        return kNoError;
    }

    if (const OSStatus status = state_->connect(); status != kNoError) return status;
    State::Lock lock(state_->loop);

    if (object == kSystemObject && (selector == kDefaultOutputDevice || selector == kDefaultSystemOutputDevice)) {
        if (*dataSize < sizeof(AudioObjectID)) return PA_ERR_INVALID;
        AudioObjectID device = 0;
        const OSStatus status =
            selector == kDefaultOutputDevice ? state_->defaultOutputDevice(device) : state_->lowestSink(device);
        *static_cast<AudioObjectID*>(data) = device;
        *dataSize = sizeof(AudioObjectID);
        return status;
    }
    if (selector == kDeviceUID || selector == kObjectName) {
        if (*dataSize < sizeof(std::string*)) return PA_ERR_INVALID;
        *static_cast<std::string**>(data) = nullptr;
        *dataSize = sizeof(std::string*);
        if (object == 0) return PA_ERR_NOENTITY;
        SinkInfo sink;
        if (const OSStatus status = state_->sinkByIndex(object - 1, sink); status != kNoError) return status;
        if (selector == kDeviceUID) {
            *static_cast<std::string**>(data) = new std::string(sink.name);
        } else if (sink.description) {
            *static_cast<std::string**>(data) = new std::string(*sink.description);
        }
        return kNoError;
    }
    if (selector == kTapFormat) {
        if (*dataSize < sizeof(StreamDescription)) return PA_ERR_INVALID;
        if (state_->stream == nullptr || object != state_->tapID) return PA_ERR_NOENTITY;
        const std::uint32_t channels = state_->spec.channels;
        *static_cast<StreamDescription*>(data) = StreamDescription{
            .sampleRate = static_cast<double>(state_->spec.rate),
            .formatID = kFormatLinearPCM,
            .formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked,
            .bytesPerPacket = 4 * channels,
            .framesPerPacket = 1,
            .bytesPerFrame = 4 * channels,
            .channelsPerFrame = channels,
            .bitsPerChannel = 32,
            .reserved = 0,
        };
        *dataSize = sizeof(StreamDescription);
        return kNoError;
    }
    if (selector == kTapDescription) {
        if (*dataSize < sizeof(TapDescription*)) return PA_ERR_INVALID;
        *static_cast<TapDescription**>(data) = nullptr;
        *dataSize = sizeof(TapDescription*);
        if (object == 0) return PA_ERR_NOENTITY;
        struct Query {
            State* state;
            TapDescription* description = nullptr;
        } query{state_.get()};
        const auto onOutput = [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
            auto* q = static_cast<Query*>(user);
            if (eol == 0 && info != nullptr && q->description == nullptr) {
                q->description = new TapDescription;
                q->description->deviceUID = q->state->sinkName;
                q->description->channels = info->sample_spec.channels;
                q->description->exclusive = true;
                q->description->isPrivate = true;
                q->description->layerData =
                    std::shared_ptr<pa_proplist>(pa_proplist_copy(info->proplist), pa_proplist_free);
            }
            if (eol != 0) State::signalLoop(q->state->loop);
        };
        const bool done =
            state_->finish(pa_context_get_source_output_info(state_->context, object - 1, onOutput, &query));
        if (query.description == nullptr) return done ? PA_ERR_NOENTITY : state_->lastError();
        *static_cast<TapDescription**>(data) = query.description;
        return kNoError;
    }
    return PA_ERR_NOTSUPPORTED;
}

OSStatus PulseAudioHardware::setPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t,
                                             const void*, std::uint32_t dataSize, const void* data) {
    if (address == nullptr || address->selector != kTapDescription) return PA_ERR_NOTSUPPORTED;
    if (dataSize != sizeof(TapDescription*) || data == nullptr) return PA_ERR_INVALID;
    const TapDescription* description = *static_cast<TapDescription* const*>(data);
    if (description == nullptr) return PA_ERR_INVALID;
    if (const OSStatus status = state_->connect(); status != kNoError) return status;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr || object != state_->tapID) return PA_ERR_NOENTITY;

    auto* properties = static_cast<pa_proplist*>(description->layerData.get());
    std::unique_ptr<pa_proplist, void (*)(pa_proplist*)> empty(nullptr, pa_proplist_free);
    if (properties == nullptr) {
        empty.reset(pa_proplist_new());
        properties = empty.get();
    }
    struct Result {
        State* state;
        int success = 0;
    } result{state_.get()};
    const auto onDone = [](pa_stream*, int success, void* user) {
        auto* r = static_cast<Result*>(user);
        r->success = success;
        State::signalLoop(r->state->loop);
    };
    if (!state_->finish(pa_stream_proplist_update(state_->stream, PA_UPDATE_REPLACE, properties, onDone, &result)) ||
        result.success == 0) {
        return state_->lastError();
    }
    return kNoError;
}

OSStatus PulseAudioHardware::createProcessTap(const TapDescription& description, AudioObjectID* tap) {
    if (tap == nullptr) return PA_ERR_INVALID;
    if (const OSStatus status = state_->connect(); status != kNoError) return status;
    State::Lock lock(state_->loop);
    if (state_->stream != nullptr) return PA_ERR_EXIST;
    SinkInfo sink;
    if (const OSStatus status = state_->sinkByName(description.deviceUID, sink); status != kNoError) return status;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink.spec.rate, sink.spec.channels};
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, description.name.c_str());
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "production");
    pa_stream* stream =
        pa_stream_new_with_proplist(state_->context, description.name.c_str(), &spec, &sink.map, properties);
    pa_proplist_free(properties);
    if (stream == nullptr) return state_->lastError();
    state_->stream = stream;
    state_->spec = spec;
    state_->sinkName = sink.name;
    state_->framesDelivered = 0;
    state_->staging.assign(static_cast<std::size_t>(kMaximumFrames) * pa_frame_size(&spec), 0);
    state_->staged = 0;

    pa_stream_set_state_callback(stream, State::onStreamState, state_.get());
    state_->latencyReported = false;
    pa_stream_set_latency_update_callback(
        stream, [](pa_stream*, void* user) { static_cast<State*>(user)->latencyReported = true; }, state_.get());
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    // 20 ms fragments: half the wake-ups of 10 ms ones here and in the reader
    // of the output, for at most 10 ms more hand-off latency; at 192 kHz a
    // fragment is 3840 frames, still one callback (at most 4096 frames).
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
    attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(stream, sink.monitorSource.c_str(), &attributes, flags) < 0) {
        const OSStatus status = state_->lastError();
        state_->releaseStream();
        return status;
    }
    state_->waitUntil([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, kRequestPatience);
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        const OSStatus status = state_->lastError();
        state_->releaseStream();
        return status;
    }
    state_->tapID = pa_stream_get_index(stream) + 1;
    // The fragment the server settled on, within the callback sizes.
    const pa_buffer_attr* settled = pa_stream_get_buffer_attr(stream);
    const std::size_t fragmentFrames = settled != nullptr && settled->fragsize != static_cast<std::uint32_t>(-1)
                                           ? settled->fragsize / pa_frame_size(&spec)
                                           : 1;
    state_->fragmentFrames = std::clamp<std::size_t>(fragmentFrames, 1, kMaximumFrames);
    state_->restWait = static_cast<pa_usec_t>(2 * state_->fragmentFrames * 1'000'000ULL / std::max(spec.rate, 1U));
    state_->restTimer = pa_context_rttime_new(state_->context, PA_USEC_INVALID, State::onRestTimer, state_.get());
    state_->restTimerArmed = false;
    pa_stream_set_read_callback(stream, State::onReadable, state_.get());
    *tap = state_->tapID;
    return kNoError;
}

OSStatus PulseAudioHardware::destroyProcessTap(AudioObjectID tap) {
    if (state_->loop == nullptr) return PA_ERR_NOENTITY;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr || tap != state_->tapID) return PA_ERR_NOENTITY;
    state_->releaseStream();
    return kNoError;
}

OSStatus PulseAudioHardware::createAggregateDevice(const AggregateDeviceDescription&, AudioObjectID* device) {
    if (device == nullptr) return PA_ERR_INVALID;
    if (state_->loop == nullptr) return PA_ERR_NOENTITY;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr) return PA_ERR_NOENTITY;
    *device = state_->tapID;
    return kNoError;
}

OSStatus PulseAudioHardware::destroyAggregateDevice(AudioObjectID) { return kNoError; }

OSStatus PulseAudioHardware::createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                            AudioDeviceIOProcID* procID) {
    if (procID == nullptr || proc == nullptr) return PA_ERR_INVALID;
    if (state_->loop == nullptr) return PA_ERR_NOENTITY;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr || device != state_->tapID) return PA_ERR_NOENTITY;
    state_->proc = proc;
    state_->clientData = clientData;
    *procID = 1;
    return kNoError;
}

OSStatus PulseAudioHardware::destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID) {
    if (state_->loop == nullptr) return PA_ERR_NOENTITY;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr || device != state_->tapID) return PA_ERR_NOENTITY;
    state_->proc = nullptr;
    state_->clientData = nullptr;
    return kNoError;
}

OSStatus PulseAudioHardware::deviceStart(AudioObjectID device, AudioDeviceIOProcID) {
    if (state_->loop == nullptr) return PA_ERR_NOENTITY;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr || device != state_->tapID) return PA_ERR_NOENTITY;
    return state_->cork(false);
}

OSStatus PulseAudioHardware::deviceStop(AudioObjectID device, AudioDeviceIOProcID) {
    if (state_->loop == nullptr) return PA_ERR_NOENTITY;
    State::Lock lock(state_->loop);
    if (state_->stream == nullptr || device != state_->tapID) return PA_ERR_NOENTITY;
    const OSStatus status = state_->cork(true, kStopPatience);
    // A part of a fragment still waiting for its rest goes out with the stop
    // (the cork's wait let the read callback run).
    if (state_->proc != nullptr) state_->flush(monotonicNanoseconds());
    // A server that does not confirm the stop in time is frozen or gone.
    if (status == PA_ERR_TIMEOUT) state_->reportLost(status);
    return status;
}

void PulseAudioHardware::setCycleListener(std::function<void()> listener) {
    if (state_->loop == nullptr) {
        state_->cycleDone = std::move(listener);
        return;
    }
    State::Lock lock(state_->loop);
    state_->cycleDone = std::move(listener);
}

void PulseAudioHardware::setDeviceLostListener(std::function<void(OSStatus)> listener) {
    if (state_->loop == nullptr) {
        state_->lost = std::move(listener);
        return;
    }
    State::Lock lock(state_->loop);
    state_->lost = std::move(listener);
    state_->lostReported = false;
}

}  // namespace ostrel
