#include "self_tests.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "capture_failure.hpp"
#include "handoff.hpp"
#include "system_audio_capture.hpp"

namespace ostrel {

namespace {

using namespace std::chrono_literals;

// A broken expectation of the permission self-test ends the run at once.
void require(bool condition) {
    if (!condition) std::abort();
}

const TapStreamFormat kSelfTestFormat{48000, 2, 8, true};

// One interleaved stereo buffer, used as both the input and the output list,
// and an input time stamp that carries only a sample time.
std::int32_t enqueueSynthetic(AudioFrameHandoff& handoff, const std::vector<float>& samples, double sampleTime) {
    std::vector<float> data = samples;
    AudioBufferListStorage<1> list;
    list.buffers[0] = AudioBuffer{2, static_cast<std::uint32_t>(data.size() * sizeof(float)), data.data()};
    AudioTimeStamp stamp{};
    stamp.sampleTime = sampleTime;
    stamp.flags = kTimeStampSampleTimeValid;
    return norvalis_system_audio_realtime_enqueue(handoff.realtimeContext(), &stamp, list.list(), &stamp, list.list(),
                                                  &stamp);
}

struct PcmCollector {
    std::vector<std::uint8_t> data;
    bool shouldWaitForGate = false;
    std::binary_semaphore entered{0};
    std::binary_semaphore gate{0};

    PcmWriter writer() {
        return [this](const std::uint8_t* bytes, std::size_t count) {
            if (shouldWaitForGate) {
                shouldWaitForGate = false;
                entered.release();
                gate.acquire();
            }
            data.insert(data.end(), bytes, bytes + count);
        };
    }
};

struct FrameCollector {
    std::vector<std::int64_t> sequences;
    std::vector<double> sampleTimes;

    FrameObserver observer() {
        return [this](std::int64_t sequence, const AudioTimeStamp& stamp) {
            sequences.push_back(sequence);
            sampleTimes.push_back(stamp.sampleTime);
        };
    }
};

struct BlockingSleeper {
    std::uint32_t maximumDelay = 0;
    std::binary_semaphore enteredMaximumDelay{0};
    std::binary_semaphore releaseMaximumDelay{0};
    bool blocked = false;

    PollSleeper sleeper() {
        return [this](std::uint32_t micros) {
            if (micros == maximumDelay && !blocked) {
                blocked = true;
                enteredMaximumDelay.release();
                releaseMaximumDelay.acquire();
            }
        };
    }
};

void discardDiagnostics(std::string_view, bool) {}

AudioFrameHandoff::Options selfTestOptions(std::int64_t slots, std::int64_t minimumFrames, std::int64_t maxFrames) {
    AudioFrameHandoff::Options options;
    options.format = kSelfTestFormat;
    options.minimumFrames = minimumFrames;
    options.maxFrames = maxFrames;
    options.queueCapacity = slots;
    // The self-test's answer is its JSON line; the writer's running
    // diagnostics describe capture and stay out of it.
    options.diagnostics = discardDiagnostics;
    return options;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::int64_t idleWakeupsPerSecond(const WorkerPollPolicy& policy) {
    std::uint64_t delay = policy.initialIdleBackoffMicros;
    std::uint64_t sum = 0;
    std::int64_t count = 0;
    while (delay > 0 && sum + delay <= 1'000'000) {
        sum += delay;
        ++count;
        delay = std::min(2 * delay, policy.maxIdleBackoffMicros);
    }
    return count;
}

}  // namespace

void runPermissionSelfTest() {
    struct Case {
        OSStatus readStatus;
        bool returnsDescription;
        OSStatus writeStatus;
        bool succeeds;
    };
    const Case cases[] = {
        {kNoError, true, kNoError, true},
        {kNoError, true, kDevicePermissionsError, false},
        {kDevicePermissionsError, false, kNoError, false},
        {kUnspecifiedError, false, kNoError, false},
        {kNoError, true, kUnspecifiedError, false},
        {kNoError, false, kNoError, false},
    };
    constexpr AudioObjectID kTap = 42;
    for (const Case& c : cases) {
        bool writeCalled = false;
        const PropertyRead read = [&](AudioObjectID object, const PropertyAddress* address, std::uint32_t, const void*,
                                      std::uint32_t* dataSize, void* data) {
            require(object == kTap && address != nullptr && address->selector == kTapDescription);
            *dataSize = sizeof(TapDescription*);
            if (c.returnsDescription) {
                auto* description = new TapDescription;
                description->channels = 2;
                *static_cast<TapDescription**>(data) = description;
            }
            return c.readStatus;
        };
        const PropertyWrite write = [&](AudioObjectID object, const PropertyAddress* address, std::uint32_t,
                                        const void*, std::uint32_t dataSize, const void* data) {
            require(object == kTap && dataSize == sizeof(TapDescription*) && address != nullptr &&
                    address->selector == kTapDescription && data != nullptr &&
                    *static_cast<TapDescription* const*>(data) != nullptr);
            writeCalled = true;
            return c.writeStatus;
        };
        bool succeeded = true;
        try {
            requireSystemAudioTapPermission(kTap, read, write);
        } catch (const CaptureFailure& failure) {
            require(failure.kind() == CaptureFailureKind::authorizationOrDeviceAccess);
            succeeded = false;
        }
        require(succeeded == c.succeeds);
        require(writeCalled == (c.readStatus == kNoError && c.returnsDescription));
    }
    std::fputs("system audio permission probe: PASS (6 cases)\n", stdout);
}

HandoffSelfTestResult runHandoffSelfTest() {
    HandoffSelfTestResult result;

    // 1. Ordering and terminal drain.
    {
        PcmCollector collector;
        FrameCollector frames;
        auto options = selfTestOptions(4, 1, 4);
        options.pcmWriter = collector.writer();
        options.frameObserver = frames.observer();
        const auto handoff = AudioFrameHandoff::make(std::move(options));
        handoff->start();
        const std::int32_t first = enqueueSynthetic(*handoff, {-1, -1, 0.5f, 0.5f}, 100);
        const std::int32_t second = enqueueSynthetic(*handoff, {0.25f, 0.25f}, 102);
        if (first != 1 || second != 1) {
            handoff->stopAccepting();
            handoff->finished.acquire();
            throw setupFailure("Self-test failed to enqueue ordered frames");
        }
        handoff->stopAccepting();
        handoff->finished.acquire();
        const std::vector<std::uint8_t> expected{0x00, 0x80, 0x00, 0x40, 0x00, 0x20};
        if (handoff->failureCode() != 0 || collector.data != expected ||
            frames.sequences != std::vector<std::int64_t>{0, 1} ||
            frames.sampleTimes != std::vector<double>{100, 102} || handoff->workerWriteCount != 2) {
            throw setupFailure("Self-test byte order or terminal drain failed");
        }
        result.pcmHex = hex(collector.data);
        result.sequences = frames.sequences;
        result.sampleTimes = frames.sampleTimes;
        result.workerWrites = handoff->workerWriteCount;
        result.terminalFlushFrames = handoff->callbackCount();
    }

    // 2. Bounded back-pressure.
    {
        PcmCollector collector;
        collector.shouldWaitForGate = true;
        auto options = selfTestOptions(2, 1, 1);
        options.pcmWriter = collector.writer();
        const auto handoff = AudioFrameHandoff::make(std::move(options));
        handoff->start();
        const std::int32_t first = enqueueSynthetic(*handoff, {0.5f, 0.5f}, 200);
        const bool entered = collector.entered.try_acquire_for(1s);
        const std::int32_t second = enqueueSynthetic(*handoff, {0.5f, 0.5f}, 201);
        const std::int32_t third = enqueueSynthetic(*handoff, {0.5f, 0.5f}, 202);
        if (first != 1 || second != 1 || third != -1 || !entered) {
            collector.gate.release();
            handoff->stopAccepting();
            handoff->finished.acquire();
            throw setupFailure("Self-test did not reach bounded backpressure");
        }
        collector.gate.release();
        handoff->finished.acquire();
        if (handoff->failureCode() != static_cast<std::int32_t>(AudioHandoffFailure::queueFull) ||
            handoff->callbackCount() != 2 || handoff->workerWriteCount != 2) {
            throw setupFailure("Self-test did not report queue saturation");
        }
        result.overflowFailure = handoff->failureCode();
    }

    // 3. Idle bound: the callbacks that arrive during one longest idle sleep fit the ring.
    const WorkerPollPolicy policy(48000, 128, 256);
    const std::int64_t arriving = static_cast<std::int64_t>(policy.maxIdleBackoffMicros * 48000 / 128'000'000) + 1;
    if (arriving > 255) throw setupFailure("Self-test idle policy can exhaust queue capacity");

    // 4. Idle burst: a writer asleep for its longest delay loses nothing.
    {
        PcmCollector collector;
        FrameCollector frames;
        BlockingSleeper sleeper;
        sleeper.maximumDelay = static_cast<std::uint32_t>(policy.maxIdleBackoffMicros);
        auto options = selfTestOptions(256, 128, 128);
        options.pcmWriter = collector.writer();
        options.frameObserver = frames.observer();
        options.pollSleeper = sleeper.sleeper();
        const auto handoff = AudioFrameHandoff::make(std::move(options));
        handoff->start();
        if (!sleeper.enteredMaximumDelay.try_acquire_for(1s)) {
            sleeper.releaseMaximumDelay.release();
            handoff->stopAccepting();
            handoff->finished.acquire();
            throw setupFailure("Self-test worker did not enter maximum idle wait");
        }
        const std::vector<float> callback(256, 0.25f);
        bool allAccepted = true;
        for (std::int64_t i = 0; i < arriving; ++i) {
            allAccepted =
                enqueueSynthetic(*handoff, callback, 300.0 + 128.0 * static_cast<double>(i)) == 1 && allAccepted;
        }
        handoff->stopAccepting();
        sleeper.releaseMaximumDelay.release();
        handoff->finished.acquire();
        std::vector<std::int64_t> expected(static_cast<std::size_t>(arriving));
        for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int64_t>(i);
        if (!allAccepted || handoff->failureCode() != 0 || handoff->callbackCount() != arriving ||
            handoff->workerWriteCount != arriving || frames.sequences != expected) {
            throw setupFailure("Self-test lost normal-cadence frames during idle backoff");
        }
    }

    result.passed = true;
    result.idleWakeupsPerSecond = idleWakeupsPerSecond(WorkerPollPolicy(48000, 128, 256));
    result.maxIdleBackoffMicros = policy.maxIdleBackoffMicros;
    result.normalCadenceCallbacksDuringMaxIdle = arriving;
    result.idleBurstDrained = true;
    return result;
}

pid_t waitForParentLivenessSelfTestReparentIfRequested() {
    const pid_t original = ::getppid();
    const char* wait = std::getenv("NORVALIS_PARENT_LIVENESS_WAIT_FOR_REPARENT");
    if (wait == nullptr || std::strcmp(wait, "1") != 0) return original;
    // An orphan goes to the nearest subreaper, which need not be pid 1: the
    // wait ends when the parent changes at all.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (pid_t parent = ::getppid(); parent == original && parent > 1; parent = ::getppid()) {
        if (std::chrono::steady_clock::now() >= deadline) throw setupFailure("Self-test parent did not exit");
        std::this_thread::sleep_for(1ms);
    }
    return original;
}

namespace {

// Writes "ready\n" to a fresh sibling and renames it over `path`.
void writeReadyFile(const std::string& path) {
    const std::string sibling = path + ".ostrel-" + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw setupFailure("Unable to write the ready file: " + std::string(std::strerror(errno)));
    bool written = true;
    try {
        writeAllToDescriptor(fd, reinterpret_cast<const std::uint8_t*>("ready\n"), 6);
    } catch (const StdoutWriteFailure&) {
        written = false;
    }
    const int error = errno;
    ::close(fd);
    if (!written || ::rename(sibling.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : error;
        ::unlink(sibling.c_str());
        throw setupFailure("Unable to write the ready file: " + std::string(std::strerror(failure)));
    }
}

}  // namespace

void runParentLivenessSelfTest() {
    const pid_t parent = waitForParentLivenessSelfTestReparentIfRequested();
    const ParentLivenessMonitor monitor{parent};
    AudioFrameHandoff::Options options;
    options.format = kSelfTestFormat;
    options.minimumFrames = 1;
    options.maxFrames = 1;
    options.queueCapacity = 2;
    options.pcmWriter = [](const std::uint8_t*, std::size_t) {};
    options.producerIsAlive = [monitor] { return monitor.isAlive(); };
    const auto handoff = AudioFrameHandoff::make(std::move(options));
    handoff->start();
    if (const char* ready = std::getenv("NORVALIS_PARENT_LIVENESS_READY_FILE")) {
        try {
            writeReadyFile(ready);
        } catch (...) {
            handoff->stopAccepting();
            handoff->finished.acquire();
            throw;
        }
    }
    handoff->finished.acquire();
}

}  // namespace ostrel
