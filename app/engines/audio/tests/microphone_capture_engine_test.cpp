/*
 * Drives a MicrophoneCaptureEngine against a fake audio input layer, from the permission check
 * through start, delivered buffers and stop. A test scripts the layer first, starts the engine,
 * pushes stereo buffers into the tap by hand, then reads three records: the chunks in the inbox,
 * the log entries in the sink and the calls made on the layer. The engine turns 48000 Hz stereo
 * into 24000 Hz 16-bit mono chunks and, unless switched off, conditions them. The layer and sink
 * are handed over when the engine is made, so a test that replaces either must do so before
 * makeEngine.
 */
#include "norvalis/app/audio/microphone_capture_engine.hpp"

#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/audio/microphone_tap_pipeline.hpp"
#include "norvalis/app/audio/pcm.hpp"
#include "norvalis/app/fakes/fake_audio_input.hpp"
#include "norvalis/app/observability/collecting_logger.hpp"
#include "norvalis/app/runtime/runtime.hpp"
#include "norvalis/app/support/norvalis_error.hpp"
#include "norvalis/app/testing/block_on.hpp"

namespace {

namespace app = norvalis::app;
namespace ports = norvalis::app::ports;
namespace rt = norvalis::app::runtime;
using app::audio::MicrophoneCaptureEngine;
using app::audio::RetryableAudioStartupError;
using app::support::NorvalisError;
using Authorization = ports::AudioCaptureAuthorization;

struct CapturedChunk {
    std::vector<std::uint8_t> pcm;
    // Empty when the buffer's timestamp was marked as not valid.
    std::optional<std::uint64_t> hostTime;
};

// Collects what the engine hands to its chunk handler. The mutex lets chunks be added and read
// from different threads.
class ChunkInbox {
public:
    MicrophoneCaptureEngine::ChunkHandler handler() {
        // The handler holds a plain pointer to the inbox, so the inbox must outlive every capture
        // that uses it.
        return [this](std::vector<std::uint8_t> pcm, std::optional<std::uint64_t> hostTime) {
            std::lock_guard lock(mutex_);
            chunks_.push_back({std::move(pcm), hostTime});
        };
    }
    std::vector<CapturedChunk> chunks() const {
        // Returns a copy made under the lock, so a test can go through it while more chunks
        // arrive.
        std::lock_guard lock(mutex_);
        return chunks_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedChunk> chunks_;
};

// 1024 stereo frames of a 440 Hz tone at 48000 Hz, starting at frame `first`.
std::vector<float> stereoToneBuffer(std::size_t first, float amplitude = 0.3f) {
    std::vector<float> samples(2 * 1024);
    // Both channels carry the same value, so mixing them down by averaging keeps the level.
    // Passing consecutive multiples of 1024 as `first` keeps the tone free of jumps between
    // buffers.
    for (std::size_t frame = 0; frame < 1024; ++frame) {
        const auto value =
            static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * static_cast<double>(first + frame) / 48000.0));
        samples[2 * frame] = value;
        samples[2 * frame + 1] = value;
    }
    return samples;
}

ports::AudioError audioError(ports::AudioErrorDomain domain, std::int64_t code, std::string description,
                             std::shared_ptr<const ports::AudioError> underlying = nullptr) {
    return ports::AudioError{domain, code, std::move(description), std::move(underlying)};
}

// The "retryable: " prefix lets a test check with one string both which kind of failure it was and
// its text.
std::string failureText(const MicrophoneCaptureEngine::StartFailure& failure) {
    if (const auto* error = std::get_if<NorvalisError>(&failure)) return error->message();
    return "retryable: " + std::get<RetryableAudioStartupError>(failure).errorDescription;
}

class MicrophoneCaptureEngineTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the engines run on its actors, and blockOn uses its io
    // context.
    rt::Runtime runtime;
    std::shared_ptr<norvalis::app::fakes::FakeAudioInputLayer> layer =
        std::make_shared<norvalis::app::fakes::FakeAudioInputLayer>();
    std::shared_ptr<app::observability::CollectingLogger> sink =
        std::make_shared<app::observability::CollectingLogger>();
    ChunkInbox inbox;

    // `latched` is the remembered permission grant the engine begins with. It matters while the
    // platform status reads notDetermined.
    std::shared_ptr<MicrophoneCaptureEngine> makeEngine(MicrophoneCaptureEngine::Config config = {},
                                                        bool latched = false) {
        return std::make_shared<MicrophoneCaptureEngine>(runtime.actors(), config, sink, latched, layer);
    }

    // Blocks until the start has finished, so the log and the layer's calls can be read right
    // after it returns.
    MicrophoneCaptureEngine::StartResult start(MicrophoneCaptureEngine& engine, bool gate = true) {
        return norvalis::app::testing::blockOn(
            runtime.io(), gate ? engine.start(inbox.handler()) : engine.startWithoutInputGate(inbox.handler()));
    }

    void stop(MicrophoneCaptureEngine& engine) { norvalis::app::testing::blockOn(runtime.io(), engine.stop()); }

    // Outcome of a start as text: "ok" or the failure's message.
    std::string startOutcome(MicrophoneCaptureEngine& engine) {
        const auto result = start(engine);
        return result ? "ok" : failureText(result.error());
    }

    // The flag in `when` says whether the host time is valid. Each call begins the tone again at
    // frame 0. A failed ASSERT here leaves only this helper, not the test that called it.
    void deliverTone(int buffers, ports::AudioTimeStamp when = {42, true}) {
        for (int i = 0; i < buffers; ++i) {
            ASSERT_TRUE(layer->deliver(stereoToneBuffer(static_cast<std::size_t>(i) * 1024), when));
        }
    }
};

// Covers a start with default settings: one log entry, four calls on the layer in this order, then
// the chunk sizes and host times of 20 buffers.
TEST_F(MicrophoneCaptureEngineTest, StartLogsTheFormatsAndEveryBufferGivesAChunk) {
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, app::observability::LogLevel::info);
    EXPECT_EQ(entries[0].message, "microphone-capture:start");
    EXPECT_EQ(entries[0].metadata, (app::observability::LogMetadata{{"inputSampleRate", "48000.0"},
                                                                    {"targetSampleRate", "24000.0"},
                                                                    {"tapBufferSize", "1024"},
                                                                    {"inputConditioning", "true"},
                                                                    {"inputGateEnabled", "true"}}));
    EXPECT_EQ(layer->calls(), (std::vector<std::string>{"make 1", "format 1", "tap 1 1024", "start 1"}));

    // The resampler's filter fills during the first buffer, which gives no
    // chunk; from then on every buffer gives one. The resampler works in
    // blocks of its own, so a chunk holds up to the output capacity of 544
    // samples, and 512 on average.
    deliverTone(20, {123456789, true});
    const auto chunks = inbox.chunks();
    ASSERT_EQ(chunks.size(), 19u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Chunks are mono with two bytes per sample.
        const std::size_t samples = chunks[i].pcm.size() / 2;
        total += samples;
        EXPECT_GE(samples, 256u) << i;
        EXPECT_LE(samples, 544u) << i;
        EXPECT_EQ(chunks[i].hostTime, 123456789u);
    }
    // 1024 frames at 48000 Hz become 512 samples at 24000 Hz, so 20 buffers can give at most
    // 10240. Up to 1024 of them may still be held in the resampler, which sets the lower limit at
    // 9216.
    EXPECT_LE(total, 20u * 512);
    EXPECT_GE(total, 20u * 512 - 1024);
    EXPECT_TRUE(sink->entries().size() == 1) << "the tap path logs nothing";
}

// A refused start must leave the running capture alone: no new call on the layer, no log entry,
// and the first tap still delivers.
TEST_F(MicrophoneCaptureEngineTest, ASecondStartIsRefusedAndTheFirstKeepsRunning) {
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));
    EXPECT_EQ(startOutcome(*engine), "Microphone capture already running");
    const auto second = start(*engine);
    ASSERT_FALSE(second);
    EXPECT_TRUE(std::holds_alternative<NorvalisError>(second.error()));
    EXPECT_TRUE(std::holds_alternative<NorvalisError::invalidState>(std::get<NorvalisError>(second.error()).value));
    deliverTone(3);
    // Three buffers give two chunks, because the first only fills the resampler.
    EXPECT_EQ(inbox.chunks().size(), 2u);
    EXPECT_EQ(layer->calls().front(), "make 1");
    EXPECT_EQ(layer->calls().size(), 4u) << "no second engine";
    EXPECT_EQ(sink->messages(), std::vector<std::string>{"microphone-capture:start"});
}

// The latch turns notDetermined into a yes but does not override denied or restricted, nor a
// status outside the known values such as 9.
TEST_F(MicrophoneCaptureEngineTest, PermissionDecidesBeforeAnyEngineIsMade) {
    struct Case {
        Authorization status;
        bool latched;
        std::string outcome;
    };
    const Case cases[] = {
        {Authorization::notDetermined, false, "Microphone permission is not enabled"},
        {Authorization::denied, true, "Microphone permission is not enabled"},
        {Authorization::restricted, true, "Microphone permission is not enabled"},
        {static_cast<Authorization>(9), true, "Microphone permission is not enabled"},
        {Authorization::notDetermined, true, "ok"},
        {Authorization::authorized, false, "ok"},
    };
    for (const auto& c : cases) {
        // A new layer and sink per case, so that empty call and log lists prove the refusal came
        // before any engine was made.
        layer = std::make_shared<norvalis::app::fakes::FakeAudioInputLayer>();
        sink = std::make_shared<app::observability::CollectingLogger>();
        layer->scriptAuthorization({c.status});
        auto engine = makeEngine({}, c.latched);
        const auto result = start(*engine);
        EXPECT_EQ(result ? "ok" : failureText(result.error()), c.outcome) << static_cast<int>(c.status);
        if (!result) {
            EXPECT_TRUE(std::holds_alternative<NorvalisError::preconditionFailed>(
                std::get<NorvalisError>(result.error()).value));
            EXPECT_TRUE(sink->entries().empty());
            EXPECT_TRUE(layer->calls().empty());
        }
    }
}

TEST_F(MicrophoneCaptureEngineTest, AFailedStartLogsBothPermissionStates) {
    // This one status answers both the read before the start and the read after the failure, which
    // is why the log shows it twice.
    layer->scriptAuthorization({Authorization::notDetermined});
    layer->failNextStart(audioError(ports::AudioErrorDomain::pulse, 8, "Entity exists"));
    auto engine = makeEngine({}, true);
    // This error is not one of the retryable kinds, so the outcome is a NorvalisError with the
    // error's description appended.
    EXPECT_EQ(startOutcome(*engine), "Failed to start microphone capture: Entity exists");
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, app::observability::LogLevel::warn);
    EXPECT_EQ(entries[0].message, "microphone-capture:start-failed");
    EXPECT_EQ(entries[0].metadata,
              (app::observability::LogMetadata{
                  {"statusBefore", "notDetermined"}, {"statusAfter", "notDetermined"}, {"error", "Entity exists"}}));
    // The tap is gone and the engine stopped and released.
    EXPECT_EQ(layer->calls(), (std::vector<std::string>{"make 1", "format 1", "tap 1 1024", "start 1", "removeTap 1",
                                                        "stop 1", "release 1"}));
    EXPECT_FALSE(layer->tapRunning());
    // Not running: the next start proceeds with a new engine.
    EXPECT_EQ(startOutcome(*engine), "ok");
}

TEST_F(MicrophoneCaptureEngineTest, AFailureWhilePermissionReadsDeniedClearsTheLatch) {
    // The statuses are read in order: notDetermined before the first start, denied after its
    // failure, notDetermined at the second start.
    layer->scriptAuthorization({Authorization::notDetermined, Authorization::denied, Authorization::notDetermined});
    layer->failNextStart(audioError(ports::AudioErrorDomain::posix, EBUSY, "Device or resource busy"));
    auto engine = makeEngine({}, true);
    // EBUSY alone would be retryable, but a denied status after the failure takes precedence and
    // gives the permission message.
    EXPECT_EQ(startOutcome(*engine), "Microphone permission is not enabled");
    EXPECT_EQ(sink->entries().at(0).metadata.at("statusAfter"), "denied");
    // The status reads notDetermined again, but the latch is cleared.
    EXPECT_EQ(startOutcome(*engine), "Microphone permission is not enabled");
    // The second refusal comes from the permission check and logs nothing, so the only entry is
    // that of the failed start.
    EXPECT_EQ(sink->entries().size(), 1u);
    // The setter latches it again.
    norvalis::app::testing::blockOn(runtime.io(), engine->setLatchedAuthorizationGrant(true));
    EXPECT_EQ(startOutcome(*engine), "ok");
}

// Start errors worth another try come back as RetryableAudioStartupError carrying the bare
// description; the others become a NorvalisError. Both kinds are logged as a failed start.
TEST_F(MicrophoneCaptureEngineTest, RetryableStartErrors) {
    const auto busy = std::make_shared<const ports::AudioError>(
        audioError(ports::AudioErrorDomain::posix, EBUSY, "Device or resource busy"));
    struct Case {
        ports::AudioError error;
        std::string outcome;
    };
    // The second case is retryable because of the EBUSY it wraps, yet reports the outer text
    // "wrapped".
    const Case cases[] = {
        {audioError(ports::AudioErrorDomain::posix, EBUSY, "busy"), "retryable: busy"},
        {audioError(ports::AudioErrorDomain::foundation, 4, "wrapped", busy), "retryable: wrapped"},
        {audioError(ports::AudioErrorDomain::posix, EPERM, "not permitted"),
         "Failed to start microphone capture: not permitted"},
    };
    for (const auto& c : cases) {
        sink = std::make_shared<app::observability::CollectingLogger>();
        layer->failNextStart(c.error);
        auto engine = makeEngine();
        EXPECT_EQ(startOutcome(*engine), c.outcome);
        EXPECT_EQ(sink->messages(), std::vector<std::string>{"microphone-capture:start-failed"});
    }
    // An input that cannot be reached fails the same way.
    sink = std::make_shared<app::observability::CollectingLogger>();
    // Here the failure comes from reading the input format, before a tap exists, and it takes the
    // same route through classification and logging.
    layer->setInputFormat(std::unexpected(audioError(ports::AudioErrorDomain::posix, EAGAIN, "Connection refused")));
    auto engine = makeEngine();
    EXPECT_EQ(startOutcome(*engine), "retryable: Connection refused");
    EXPECT_EQ(sink->entries().at(0).metadata.at("error"), "Connection refused");
}

// The domain decides how a code is read, so the same number can be retryable in one domain and not
// in another. Only the foundation domain looks at the underlying error, and the description is
// taken from the outer error even then.
TEST(RetryableAudioStartupError, Classification) {
    using Domain = ports::AudioErrorDomain;
    // The text "inner" would show up in the result if the description were taken from the
    // underlying error.
    const auto posix = [](std::int64_t code) {
        return std::make_shared<const ports::AudioError>(audioError(Domain::posix, code, "inner"));
    };
    struct Case {
        const char* name;
        ports::AudioError error;
        std::optional<std::string> description;
    };
    // The case with 35 relies on EAGAIN having another value on the platform the test runs on; on
    // Linux it is 11. The case with EBUSY directly in the foundation domain shows that the code of
    // a wrapper is not itself read as an errno value.
    const Case cases[] = {
        {"status domain, cannot do now", audioError(Domain::osStatus, -10863, "outer"), "outer"},
        {"audio engine domain, cannot do now", audioError(Domain::audioEngine, -10863, "outer"), "outer"},
        {"another domain with that code", audioError(Domain::pulse, -10863, "outer"), std::nullopt},
        {"status domain, another code", audioError(Domain::osStatus, -10868, "outer"), std::nullopt},
        {"POSIX EAGAIN", audioError(Domain::posix, EAGAIN, "outer"), "outer"},
        {"POSIX EBUSY", audioError(Domain::posix, EBUSY, "outer"), "outer"},
        {"POSIX EPERM", audioError(Domain::posix, EPERM, "outer"), std::nullopt},
        {"macOS's EAGAIN number is not Linux's", audioError(Domain::posix, 35, "outer"), std::nullopt},
        {"wrapped EBUSY", audioError(Domain::foundation, 1, "outer", posix(EBUSY)), "outer"},
        {"wrapped EPERM", audioError(Domain::foundation, 1, "outer", posix(EPERM)), std::nullopt},
        {"wrapper without an underlying error", audioError(Domain::foundation, EBUSY, "outer"), std::nullopt},
        {"an underlying error outside the wrapper domain is not read",
         audioError(Domain::pulse, 1, "outer", posix(EBUSY)), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto classified = RetryableAudioStartupError::classify(c.error);
        EXPECT_EQ(classified ? std::optional(classified->errorDescription) : std::nullopt, c.description) << c.name;
    }
}

// The first three cases fail on the target rate, the last two on the input format. Unlike a failed
// start, these refusals write no log entry. NaN has its own case because it compares false with
// everything, so a plain `<= 0` check would let it pass.
TEST_F(MicrophoneCaptureEngineTest, RefusedFormatsAndConverters) {
    struct Case {
        double targetRate;
        ports::AudioInputFormat input;
        std::string outcome;
    };
    const Case cases[] = {
        {0, {48000, 2}, "Failed to construct capture output format"},
        {std::nan(""), {48000, 2}, "Failed to construct capture output format"},
        {-24000, {48000, 2}, "Failed to construct capture output format"},
        {24000, {48000, 0}, "Failed to create audio converter"},
        {24000, {0, 2}, "Failed to create audio converter"},
    };
    for (const auto& c : cases) {
        sink = std::make_shared<app::observability::CollectingLogger>();
        layer->setInputFormat(c.input);
        MicrophoneCaptureEngine::Config config;
        config.sampleRate = c.targetRate;
        auto engine = makeEngine(config);
        EXPECT_EQ(startOutcome(*engine), c.outcome);
        EXPECT_TRUE(sink->entries().empty());
        EXPECT_FALSE(layer->tapRunning());
    }
}

TEST_F(MicrophoneCaptureEngineTest, WithoutConditioningChunksAreTheConvertersOutput) {
    MicrophoneCaptureEngine::Config config;
    // Switching conditioning off also switches the gate off, although start() asks for it, as the
    // log entry shows.
    config.enableInputConditioning = false;
    auto engine = makeEngine(config);
    ASSERT_TRUE(start(*engine));
    EXPECT_EQ(sink->entries().at(0).metadata.at("inputConditioning"), "false");
    EXPECT_EQ(sink->entries().at(0).metadata.at("inputGateEnabled"), "false");

    // A second converter with the same formats serves as the reference. Resampling depends on
    // earlier input, so it must get the same buffers in the same order as the engine.
    auto converter = app::audio::MicrophoneConverter::make({48000, 2}, 24000);
    ASSERT_TRUE(converter);
    std::vector<std::vector<std::uint8_t>> expected;
    for (int i = 0; i < 6; ++i) {
        // An amplitude of 0.001 is an RMS of about 0.0007, far below the default close level of
        // 0.007, so a gate still at work would change the bytes.
        const auto buffer = stereoToneBuffer(static_cast<std::size_t>(i) * 1024, 0.001f);
        ASSERT_TRUE(layer->deliver(buffer, {1, true}));
        const auto* converted = converter->convert(ports::AudioTapBuffer{buffer, 1024, {48000, 2}});
        // A null result means the buffer gave no output, and the engine passes on no chunk for it
        // either.
        if (converted != nullptr) expected.push_back(*converted);
    }
    const auto chunks = inbox.chunks();
    ASSERT_EQ(chunks.size(), expected.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].pcm, expected[i]) << i;
}

TEST_F(MicrophoneCaptureEngineTest, TheGateOnlyActsWhenBothSwitchesAreOn) {
    // A quiet tone: the gate closes and lowers it; without the gate only the
    // filter acts and the level stays.
    const auto quietLevel = [&](bool gate) {
        layer = std::make_shared<norvalis::app::fakes::FakeAudioInputLayer>();
        sink = std::make_shared<app::observability::CollectingLogger>();
        // Declared before the engine, so it is destroyed after it; the handler points to this
        // inbox.
        ChunkInbox quietInbox;
        auto engine = makeEngine();
        auto started =
            norvalis::app::testing::blockOn(runtime.io(), gate ? engine->start(quietInbox.handler())
                                                               : engine->startWithoutInputGate(quietInbox.handler()));
        EXPECT_TRUE(started);
        // The amplitude 0.004 is an RMS of about 0.0028, below the close level of 0.007.
        for (int i = 0; i < 30; ++i) layer->deliver(stereoToneBuffer(static_cast<std::size_t>(i) * 1024, 0.004f), {});
        const auto chunks = quietInbox.chunks();
        EXPECT_EQ(sink->entries().at(0).metadata.at("inputGateEnabled"), gate ? "true" : "false");
        EXPECT_EQ(sink->entries().at(0).metadata.at("inputConditioning"), "true");
        // Only the last chunk is measured, when the gain has had the longest time to fall. The 0
        // returned without chunks would fail the ungated check below.
        return chunks.empty() ? 0.0f : norvalis::app::audio::pcm::levels(chunks.back().pcm, 1).rms;
    };
    const float ungated = quietLevel(false);
    const float gated = quietLevel(true);
    EXPECT_NEAR(ungated, 0.004f / std::sqrt(2.0f), 0.0005f);
    // The gain falls gradually. At one step of 0.051271 per chunk it is near 0.39 after 29 chunks,
    // giving an RMS of about 0.0011 against the 0.0006 expected here, which is just within 0.0005.
    // The number of buffers and the tolerance therefore belong together.
    EXPECT_NEAR(gated, ungated * 0.22f, 0.0005f);
}

// A chunk carries the host time of the buffer that produced it, or none if that time is not valid.
TEST_F(MicrophoneCaptureEngineTest, HostTimesAndEmptyBuffers) {
    auto engine = makeEngine();
    ASSERT_TRUE(start(*engine));
    deliverTone(4, {777, true});
    deliverTone(1, {888, false});
    ASSERT_TRUE(layer->deliver(std::vector<float>{}, {999, true}));
    const auto chunks = inbox.chunks();
    // The first buffer fills the resampler; the empty one gives nothing.
    ASSERT_EQ(chunks.size(), 4u);
    // Four buffers with time 777 give chunks 0 to 2, and the buffer with the invalid time gives
    // chunk 3.
    EXPECT_EQ(chunks[2].hostTime, 777u);
    EXPECT_EQ(chunks[3].hostTime, std::nullopt);
}

TEST_F(MicrophoneCaptureEngineTest, StopEndsTheCaptureAndAStartAfterItUsesANewEngine) {
    auto engine = makeEngine();
    stop(*engine);
    EXPECT_TRUE(sink->entries().empty()) << "stop while stopped logs nothing";

    ASSERT_TRUE(start(*engine));
    stop(*engine);
    EXPECT_EQ(sink->messages(), (std::vector<std::string>{"microphone-capture:start", "microphone-capture:stop"}));
    EXPECT_EQ(sink->entries().back().metadata, app::observability::LogMetadata{});
    // deliver returns false because the tap was removed, so this buffer adds nothing to the inbox.
    EXPECT_FALSE(layer->deliver(stereoToneBuffer(0), {}));
    EXPECT_EQ(layer->calls(), (std::vector<std::string>{"make 1", "format 1", "tap 1 1024", "start 1", "removeTap 1",
                                                        "stop 1", "release 1"}));
    // A repeated stop has nothing to end and adds no log entry.
    stop(*engine);
    EXPECT_EQ(sink->entries().size(), 2u);

    // The successful start latched the grant: notDetermined no longer blocks.
    layer->scriptAuthorization({Authorization::notDetermined});
    ASSERT_TRUE(start(*engine));
    // The first capture made seven calls, entries 0 to 6, so entry 7 is the first of the second
    // capture.
    EXPECT_EQ(layer->calls().at(7), "make 2");
    deliverTone(3);
    // Had the old resampler been kept, its filter would not have to fill again.
    EXPECT_EQ(inbox.chunks().size(), 2u) << "a new engine, a new resampler";
}

}  // namespace
