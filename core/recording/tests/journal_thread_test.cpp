// The journal thread's processing of queued chunks: the echo canceller's
// life, the microphone gain, checkpoints, and the two kinds of processing
// failure that are no full disk.

#include "journal_thread.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <numbers>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "capture_requests.hpp"
#include "journal_backing.hpp"
#include "runtime_harness.hpp"

namespace norvalis::recording::runtime_test {
namespace journal_processing_cases {

using journal::Lane;
using network::record_audio_streaming_contract::AudioChunk;
using store::recording_stream::CapturePhase;
using store::recording_stream::DeliveryPhase;

// The same instant as recording_started_at in request_for, in milliseconds.
constexpr std::uint64_t kNowMs = 1738314000000;
constexpr const char* kEnded = "2025-01-31T09:05:07.123Z";

// A 250 Hz tone at 24000 samples a second: one period is 96 samples, so the default 480 samples
// are five whole periods and 20 ms. The amplitude is in sample units and has to stay within the
// 16-bit range.
AudioChunk sine(std::uint8_t lane, double amplitude, std::uint64_t samples = 480, std::uint64_t generation = 1) {
    AudioChunk chunk;
    chunk.sample_count = samples;
    chunk.generation = generation;
    chunk.lane = lane;
    chunk.encoding = 1;
    chunk.payload.resize(samples * 2);
    for (std::size_t i = 0; i < samples; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(amplitude * std::sin(2 * std::numbers::pi * 250 * static_cast<double>(i) / 24000.0)));
        // Little-endian, low byte first. The cast to unsigned makes the shift work on the bit
        // pattern: -2 is 0xFFFE and is stored as FE FF.
        chunk.payload[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xff);
        chunk.payload[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8);
    }
    return chunk;
}

// Silence on the microphone lane, as long as a default sine chunk.
AudioChunk quiet(std::uint64_t generation = 1) { return network::record_stream::silence_chunk(1, 480, generation); }

// The inverse of the packing in sine: FE FF is joined to 0xFFFE, and the cast to 16 bits turns
// that back into -2.
std::int16_t sample_at(const AudioChunk& chunk, std::size_t i) {
    return static_cast<std::int16_t>(chunk.payload[2 * i] | chunk.payload[2 * i + 1] << 8);
}

// Epoch and journal name come from the id, so recordings in one engine do not share a file. The
// platform matters to the gain tests: a macos recording takes gain steps, a windows one does not.
recording::StartRequest request_for(const std::string& id, const char* platform = "macos") {
    recording::StartRequest request;
    request.recording_id = id;
    request.recording_epoch = "epoch-" + id;
    request.journal_name = id + ".mstr";
    request.recording_started_at = "2025-01-31T09:00:00.000Z";
    request.device_platform = platform;
    request.now_ms = kNowMs;
    return request;
}

// A launcher whose journal threads wait for `gate` before they run.
recording::ThreadLauncher holding_journal_threads(const std::shared_future<void>& gate) {
    // The gate is captured by value, so each launched thread keeps its own copy of the shared
    // future. The thread itself starts at once and waits inside its body, which lets a start
    // succeed while the queue stays untouched.
    return [gate](std::string name, std::function<void()> body) {
        // Compared before the next statement moves the name away.
        const bool held = name == "norvalis-record-journal";
        return recording::system_thread_launcher()(std::move(name), [gate, held, body = std::move(body)] {
            if (held) gate.wait();
            body();
        });
    };
}

// Runs `step` on the recording's delivery under the runtime mutex.
template <class F>
auto with_delivery(RecordingRuntime& rt, const std::string& id, F&& step) {
    // The lock lasts for the whole step, so a step must not call anything that takes the runtime
    // mutex again. The id has to exist, as at() throws otherwise. The result is returned by value,
    // so what a step returns can be used after the lock is gone.
    std::lock_guard lock(rt.runtime_mutex);
    return step(rt.core, rt.core.deliveries.at(id));
}

std::uint64_t lane_cursor(const recording::DeliveryState& delivery, Lane lane) {
    // Reads the journal directly, so the caller holds the runtime mutex, as the steps of
    // with_delivery do.
    return delivery.journal->cursor(lane).sample_cursor;
}

// The journal thread is held at the gate while twenty chunks queue up, so the stop meets a queue
// that nobody has started on.
TEST(JournalProcessing, StopJournalsTheChunksStillQueued) {
    std::promise<void> release;
    auto engine = open_test_engine([&](TestEngineOptions& o) {
        o.file_store = true;
        // A future can be taken from a promise once, so this callback must run once; share() then
        // makes it copyable for the launcher.
        o.launch_thread = holding_journal_threads(release.get_future().share());
    });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-q")));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-q", sine(1, 3000)));
        ASSERT_TRUE(recording::ingest_pcm(rt, "rec-q", sine(2, 3000)));
    }
    // The stop returns while the journal thread still waits at the gate, so the queued chunks
    // reach the journal without that thread.
    auto stopped = recording::handle_stop(rt, "rec-q", kEnded, kNowMs + 1000);
    // Released before the assertion, so that a failed stop does not leave the thread waiting while
    // the engine is torn down.
    release.set_value();
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    with_delivery(rt, "rec-q", [&](auto&, recording::DeliveryState& d) {
        // Ten chunks of 480 samples on each lane. The durable length below equals the whole
        // journal, so the stop also made the last of them durable.
        EXPECT_EQ(lane_cursor(d, Lane::Microphone), 4800u);
        EXPECT_EQ(lane_cursor(d, Lane::System), 4800u);
        EXPECT_EQ(stopped->state.journal_durable_bytes, d.journal->logical_length());
    });
    auto session = recording::lookup_session(rt, "rec-q");
    // The session is checked if the lookup still finds it; a stop that has already dropped it
    // passes too.
    if (session) {
        std::lock_guard lock((*session)->ingress_mutex);
        EXPECT_TRUE((*session)->ingress.queue.empty());
        EXPECT_TRUE((*session)->ingress.closed);
    }
}

TEST(JournalProcessing, TheEchoCancellersLife) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    // Calls the processing directly under the runtime mutex and passes the ingress queue by, so
    // the order of the chunks and the moment of each check are fixed.
    auto process = [&](const std::string& id, const AudioChunk& chunk) {
        std::lock_guard lock(rt.runtime_mutex);
        auto result = recording::process_chunk(rt.core, id, recording::QueuedChunk{chunk, 0});
        EXPECT_TRUE(result) << result.error().to_string();
    };

    // Microphone silence finishes the canceller: every pending microphone
    // chunk is journaled before the silence.
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-silence", "windows")));
    // The system chunk comes first because it is the reference: the canceller made from it already
    // has one when the microphone chunks arrive.
    process("rec-silence", sine(2, 4000));
    for (int i = 0; i < 3; ++i) process("rec-silence", sine(1, 4000));
    with_delivery(rt, "rec-silence", [](auto&, recording::DeliveryState& d) {
        ASSERT_TRUE(d.echo_canceller);
        EXPECT_TRUE(d.echo_canceller->has_reference);
    });
    // Three microphone chunks and this silence are 4 * 480 = 1920 samples. A chunk lost when the
    // canceller finishes would leave the cursor short of that.
    process("rec-silence", quiet());
    with_delivery(rt, "rec-silence", [](auto&, recording::DeliveryState& d) {
        EXPECT_FALSE(d.echo_canceller);
        EXPECT_EQ(lane_cursor(d, Lane::Microphone), 1920u);
        const auto& index = d.journal->lane_index(Lane::Microphone);
        ASSERT_FALSE(index.empty());
        EXPECT_EQ(index.back().sample_end, 1920u);
    });

    // System silence while the system lane is behind: no reference until the
    // microphone's position, then a canceller that started late.
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-late")));
    // Puts the microphone at 960 while the system lane is at 0. The system silence that follows
    // brings its lane to 480, still behind, so 960 is remembered as the position from which a
    // reference may start.
    process("rec-late", sine(1, 4000, 960));
    process("rec-late", network::record_stream::silence_chunk(2, 480, 1));
    with_delivery(rt, "rec-late", [](auto&, recording::DeliveryState& d) {
        EXPECT_EQ(d.reference_skip, 960u);
        EXPECT_TRUE(d.reference_started_late);
        EXPECT_FALSE(d.echo_canceller);
    });
    // The system lane reaches 960, the microphone's position, and the skip is cleared. Silence
    // alone still makes no canceller.
    process("rec-late", network::record_stream::silence_chunk(2, 480, 1));
    with_delivery(rt, "rec-late", [](auto&, recording::DeliveryState& d) {
        EXPECT_FALSE(d.reference_skip);
        EXPECT_FALSE(d.echo_canceller);
    });
    // The first system audio after the skip creates the canceller. The late mark moves from the
    // delivery to the canceller, so a later one does not inherit it. The system lane is now at 480
    // + 480 + 480 = 1440.
    process("rec-late", sine(2, 4000));
    with_delivery(rt, "rec-late", [](auto&, recording::DeliveryState& d) {
        ASSERT_TRUE(d.echo_canceller);
        EXPECT_TRUE(d.echo_canceller->started_late);
        EXPECT_FALSE(d.reference_started_late);
        EXPECT_EQ(lane_cursor(d, Lane::System), 1440u);
    });

    // A chunk of a new generation finishes the canceller first.
    process("rec-late", sine(1, 4000));
    // Generation 2 arrives while a canceller of generation 1 is alive. The microphone total of 960
    // + 480 + 480 = 1920 shows that the earlier chunk was journaled as well as the new one.
    process("rec-late", sine(1, 4000, 480, 2));
    with_delivery(rt, "rec-late", [](auto&, recording::DeliveryState& d) {
        EXPECT_FALSE(d.echo_canceller);
        EXPECT_EQ(lane_cursor(d, Lane::Microphone), 1920u);
    });
}

TEST(JournalProcessing, MicrophoneGain) {
    // The RMS is the amplitude divided by the square root of 2 and by 32768, so 6000 gives 0.13,
    // 417 gives 0.009 and 100 gives 0.002.
    const double voice = 6000;  // RMS about 0.13
    const double middle = 417;  // RMS about 0.009: voice only after voice
    const double soft = 100;
    // A step moves the gain toward its target by 1 - exp(-t / tau), where t is the 0.02 s of a
    // chunk. Toward quiet the target is 0.22 and tau 0.19, so a tenth of the way is covered: 1 -
    // 0.78 * 0.0999 = 0.92207. Toward voice the target is 1 and tau 0.012, which is much faster.
    const double after_quiet = 1.0 - 0.78 * (1.0 - std::exp(-0.02 / 0.19));  // 0.92207
    struct Case {
        const char* name;
        const char* platform;
        std::uint8_t state;
        float gain;
        double amplitude;
        std::optional<double> expected_gain;  // none: no gain step
        std::uint8_t expected_state;
        bool scaled;
    };
    // The unset case starts from 1 whatever gain is stored: its 0.3 leads to the same 0.92207 as a
    // stored 1. The middle level keeps the state it finds, which stops the gain from flapping
    // between two levels. Voice lifts 0.22 to about 0.853 in one chunk, while quiet takes 0.5 down
    // to about 0.472.
    const Case cases[] = {
        {"quiet after voice", "macos", recording::kGainVoice, 1.0f, soft, after_quiet, recording::kGainQuiet, true},
        {"quiet, gain not yet set", "macos", recording::kGainUnset, 0.3f, soft, after_quiet, recording::kGainQuiet,
         true},
        {"voice at full gain", "macos", recording::kGainVoice, 1.0f, voice, 1.0, recording::kGainVoice, false},
        {"middle level after voice stays voice", "macos", recording::kGainVoice, 1.0f, middle, 1.0,
         recording::kGainVoice, false},
        {"middle level after quiet stays quiet", "macos", recording::kGainQuiet, 0.5f, middle,
         0.5 + (0.22 - 0.5) * (1.0 - std::exp(-0.02 / 0.19)), recording::kGainQuiet, true},
        {"voice lifts a low gain", "macos", recording::kGainQuiet, 0.22f, voice,
         0.22 + 0.78 * (1.0 - std::exp(-0.02 / 0.012)), recording::kGainVoice, true},
        {"a windows recording", "windows", recording::kGainVoice, 0.5f, soft, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare delivery without a journal is enough: the platform, the state and the gain are
        // set and each case starts afresh.
        recording::DeliveryState delivery;
        delivery.state.device_platform = c.platform;
        delivery.gain_state = c.state;
        delivery.microphone_gain = c.gain;
        // The untouched original is kept, because the gain is applied to the chunk in place.
        const AudioChunk captured = sine(1, c.amplitude);
        AudioChunk chunk = captured;
        const auto step = recording::apply_microphone_gain(delivery, chunk);
        ASSERT_EQ(step.has_value(), c.expected_gain.has_value());
        if (step) {
            // The tolerance leaves room for the gain being kept as a float while the expected
            // value is computed in double.
            EXPECT_NEAR(step->gain, *c.expected_gain, 1e-5);
            EXPECT_EQ(step->state, c.expected_state);
        }
        // Covers two situations: a windows recording takes no step at all, and a gain of exactly 1
        // gives a step but must leave the samples bit for bit as captured.
        if (!c.scaled) {
            EXPECT_EQ(chunk, captured);
            continue;
        }
        for (std::size_t i = 0; i < 480; ++i) {
            // One sample unit of tolerance, since a tiny difference in the gain can tip a product
            // near a half to the other side.
            EXPECT_NEAR(sample_at(chunk, i), std::round(sample_at(captured, i) * *c.expected_gain), 1.0) << i;
        }
    }

    // System audio and silence take no gain step.
    recording::DeliveryState delivery;
    delivery.state.device_platform = "macos";
    AudioChunk system = sine(2, soft);
    // Lane 2 is refused although platform and level would allow a step, and the microphone silence
    // below is refused although its lane would.
    EXPECT_FALSE(recording::apply_microphone_gain(delivery, system));
    AudioChunk silence = quiet();
    EXPECT_FALSE(recording::apply_microphone_gain(delivery, silence));

    // Through the journal thread's processing: the gain a recording keeps.
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    for (const char* platform : {"macos", "windows"}) {
        const std::string id = std::string("rec-") + platform;
        ASSERT_TRUE(recording::handle_start(rt, request_for(id, platform)));
        // process_chunk takes the core and runs here with the runtime mutex already held, so both
        // chunks and the checks form one step.
        with_delivery(rt, id, [&](recording::RuntimeCore& core, recording::DeliveryState& d) {
            ASSERT_TRUE(recording::process_chunk(core, id, {sine(1, voice), 0}));
            // The voice chunk leaves the gain at 1, so this quiet one gives the single step to
            // 0.92207. That holds only if the gain and state of the first chunk were kept in the
            // delivery. On windows both fields stay at their initial values.
            ASSERT_TRUE(recording::process_chunk(core, id, {sine(1, soft), 0}));
            if (std::string(platform) == "macos") {
                EXPECT_NEAR(d.microphone_gain, after_quiet, 1e-4);
                EXPECT_EQ(d.gain_state, recording::kGainQuiet);
            } else {
                EXPECT_EQ(d.microphone_gain, 1.0f);
                EXPECT_EQ(d.gain_state, recording::kGainUnset);
            }
        });
    }
}

// Covers the two ways a conversion to 16 bits goes wrong: rounding a tie the wrong way, and
// leaving the range.
TEST(JournalProcessing, SamplesRoundHalfAwayFromZeroAndClamp) {
    struct Case {
        double value;
        std::int16_t expected;
    };
    // 0.49999999999999994 is the largest double below a half; adding 0.5 to it gives exactly 1, so
    // rounding by adding and truncating would fail here. 32767.5 rounds to 32768 and has to be
    // clamped. 65536 would wrap to 0 if it were cut to 16 bits, and 1e300 and infinity fit no
    // integer type, so the range is settled before the conversion.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.49999999999999994, 0},
        {0.5, 1},
        {-0.5, -1},
        {1.5, 2},
        {2.5, 3},
        {-2.5, -3},
        {2.4999999, 2},
        {-2.5000001, -3},
        {32767.4, 32767},
        {32767.5, 32767},
        {-32768.5, -32768},
        {40000.7, 32767},
        {-65535.9, -32768},
        {65536.0, 32767},
        {-1e300, -32768},
        {1e300, 32767},
        {std::numeric_limits<double>::infinity(), 32767},
    };
    for (const auto& c : cases) EXPECT_EQ(recording::round_to_sample(c.value), c.expected) << c.value;

    // Every quarter step and its neighbours across and beyond the sample range, against
    // the rounding of the maths library.
    for (double v = -70000.0; v <= 70000.0; v += 0.25) {
        // Quarters are exact in binary, so the loop lands on each tie, and nextafter gives the
        // closest double on either side of it. The second argument, plus or minus 1e9, is just a
        // direction.
        for (const double x : {std::nextafter(v, -1e9), v, std::nextafter(v, 1e9)}) {
            // std::round takes halves away from zero too. Clamping comes before the cast, as a
            // value outside the range has no defined conversion.
            const auto expected = static_cast<std::int16_t>(std::clamp(std::round(x), -32768.0, 32767.0));
            ASSERT_EQ(recording::round_to_sample(x), expected) << x;
        }
    }
}

TEST(JournalProcessing, CheckpointsWriteOnlyNewBytes) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-c")));
    // The whole sequence is one step under the runtime mutex, so nothing else that takes that
    // mutex can slip a checkpoint in between.
    with_delivery(rt, "rec-c", [&](recording::RuntimeCore& core, recording::DeliveryState& d) {
        // The outer result says whether the call worked, the inner one whether a checkpoint was
        // written.
        auto nothing = recording::checkpoint_if_changed(core, "rec-c", kNowMs + 10);
        ASSERT_TRUE(nothing);
        EXPECT_FALSE(*nothing) << "an empty journal has nothing to make durable";
        ASSERT_TRUE(recording::process_chunk(core, "rec-c", {sine(1, 3000), 0}));
        auto first = recording::checkpoint_if_changed(core, "rec-c", kNowMs + 20);
        ASSERT_TRUE(first);
        EXPECT_TRUE(*first);
        const auto saved = d.state;
        EXPECT_EQ(saved.journal_durable_bytes, d.journal->logical_length());
        EXPECT_EQ(saved.updated_at_ms, kNowMs + 20);
        // Nothing was appended since the first checkpoint, so the state stays the same down to
        // updated_at_ms, which keeps kNowMs + 20 although + 30 is passed.
        auto second = recording::checkpoint_if_changed(core, "rec-c", kNowMs + 30);
        ASSERT_TRUE(second);
        EXPECT_FALSE(*second);
        EXPECT_EQ(d.state, saved);
        // The row read back from the store matches the state in memory field for field.
        auto stored = store::recording_stream::load_recording_stream(*core.store, "rec-c");
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ(**stored, saved);
        // A clock that went back never moves the row's time back.
        ASSERT_TRUE(recording::process_chunk(core, "rec-c", {sine(2, 3000), 0}));
        // New bytes exist, so this checkpoint is written, but with a time 20 ms before the last
        // one; the row keeps the later of the two.
        auto back = recording::checkpoint(core, "rec-c", kNowMs);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->updated_at_ms, kNowMs + 20);
    });
}

// A checkpoint falls due a second after the last one and is written though
// no chunk comes to wake the thread, with all that was appended, and never
// sooner than that second.
TEST(JournalProcessing, ACheckpointIsWrittenWhenItFallsDueWithoutAChunkToWakeTheThread) {
    // Uses the system clock, so the second between checkpoints is a real one and nothing in the
    // test moves the time forward.
    auto engine = open_test_engine([](TestEngineOptions& o) { o.system_clock = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-d")));
    // Both values are read under one lock, so the byte count and the time belong to the same
    // checkpoint.
    const auto durable = [&] {
        return with_delivery(rt, "rec-d", [](auto&, recording::DeliveryState& d) {
            return std::pair{d.state.journal_durable_bytes, d.state.updated_at_ms};
        });
    };
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-d", sine(2, 3000)));
    ASSERT_TRUE(eventually([&] { return durable().first > 0; }));
    const auto [first_bytes, first_ms] = durable();

    // The next chunk comes well within the second, and it is the last one.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // With a first checkpoint at T, this chunk comes at T + 600 ms or a little later, before the
    // next one is due at T + 1000. No further chunk follows, so the thread has to wake by itself.
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-d", sine(2, 3000)));
    ASSERT_TRUE(eventually([&] { return durable().first > first_bytes; }));
    const auto [second_bytes, second_ms] = durable();
    // Compared with the full logical length: the late checkpoint must cover the last chunk as
    // well.
    EXPECT_EQ(second_bytes, with_delivery(rt, "rec-d", [](auto&, recording::DeliveryState& d) {
                  return d.journal->logical_length();
              }));
    EXPECT_GE(second_ms, first_ms + 1000) << "never sooner than a second after the last one";
}

bool journal_thread_ended(recording::CaptureSession& session) {
    // The flag is polled from the test thread while the journal thread may be setting it, hence
    // the lock.
    std::lock_guard lock(session.threads.mutex);
    return session.threads.journal_finished;
}

TEST(JournalProcessing, AJournalWriteFailureBlocksTheRecording) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-w")));
    // Looked up while the recording is healthy and kept, so that its flags can be read after the
    // failure.
    auto session = recording::lookup_session(rt, "rec-w");
    ASSERT_TRUE(session);
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-w", sine(2, 3000)));
    // Waits for a first durable chunk, so the failure has a length above zero that it must leave
    // alone.
    ASSERT_TRUE(eventually([&] {
        return with_delivery(rt, "rec-w",
                             [](auto&, recording::DeliveryState& d) { return d.state.journal_durable_bytes > 0; });
    }));
    // The journal's descriptor now only reads: the next write fails in the kernel.
    with_delivery(rt, "rec-w", [](auto&, recording::DeliveryState& d) {
        // dup2 puts another open file behind the same descriptor number. The storage keeps its
        // number and its ownership of it and notices nothing until it writes. The swap is done
        // under the runtime mutex.
        const int fd = std::get<journal_backing::FileStorage>(d.journal->storage()).fd.get();
        const int read_only = ::open(d.journal->path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(read_only, 0);
        ASSERT_GE(::dup2(read_only, fd), 0);
        ::close(read_only);
    });
    const auto durable =
        with_delivery(rt, "rec-w", [](auto&, recording::DeliveryState& d) { return d.state.journal_durable_bytes; });

    ::testing::internal::CaptureStderr();
    // Results are kept in variables until the capture has ended: an assertion that returned in
    // between would leave stderr captured for the tests that follow.
    const bool queued = recording::ingest_pcm(rt, "rec-w", sine(2, 3000)).has_value();
    const bool ended = eventually([&] { return journal_thread_ended(**session); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(ended);
    EXPECT_NE(err.find("velmora-norvalis-recording:durable-ingress-failed:journal\n"), std::string::npos) << err;
    // The reason line carries the journal's path and the system's text for the error that a write
    // to a read-only descriptor gives.
    const std::string journal_file =
        with_delivery(rt, "rec-w", [](auto&, recording::DeliveryState& d) { return d.journal->path().string(); });
    EXPECT_NE(err.find("velmora-norvalis-recording:durable-ingress-failed:reason:" + journal_file +
                       ": Bad file descriptor\n"),
              std::string::npos)
        << err;
    {
        std::lock_guard lock((*session)->ingress_mutex);
        // The failed ingress is closed and keeps its chunk in the queue, unlike the memory journal
        // further down, whose queue is discarded.
        EXPECT_TRUE((*session)->ingress.closed);
        EXPECT_EQ((*session)->ingress.state, recording::kIngressFailed);
        EXPECT_EQ((*session)->ingress.queue.size(), 1u) << "the chunk stays, unprocessed";
    }
    EXPECT_FALSE(recording::ingest_pcm(rt, "rec-w", sine(2, 3000)));
    with_delivery(rt, "rec-w", [](auto&, recording::DeliveryState& d) {
        EXPECT_EQ(d.state.delivery_phase, DeliveryPhase::Blocked);
        EXPECT_EQ(d.state.recovery_failure, "v1:p:recovery:corrupt:0:0");
    });

    // A stop still succeeds after the failure and ends the capture, but does not lift the block or
    // raise the durable length.
    auto stopped = recording::handle_stop(rt, "rec-w", kEnded, kNowMs + 5000);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->state.capture_phase, CapturePhase::Stopped);
    EXPECT_EQ(stopped->state.delivery_phase, DeliveryPhase::Blocked);
    EXPECT_EQ(stopped->state.journal_durable_bytes, durable) << "no sync after the failure";
    EXPECT_TRUE(stopped->durable);
    // The blocked state has to be in the store too, not just in the runtime's memory.
    auto stored = store::recording_stream::load_recording_stream(*rt.core.store, "rec-w");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, stopped->state);
}

// A checkpoint the store refuses for another reason than a full disk (here
// it reads only; a full disk ends the intake without a block,
// storage_exhaustion_test.cpp): what was appended can no longer be made
// durable, so the ingress ends for good and the delivery is blocked as after
// a chunk that failed. The block holds while the store still refuses rows,
// and the stop saves it once the store takes them again: the recording ends
// blocked, with what was durable before.
TEST(JournalProcessing, ACheckpointTheStoreRefusesEndsTheIngressAndTheStopSavesTheBlock) {
    auto engine = open_test_engine([](TestEngineOptions& o) { o.file_store = true; });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-s")));
    auto session = recording::lookup_session(rt, "rec-s");
    ASSERT_TRUE(session);
    ASSERT_TRUE(recording::ingest_pcm(rt, "rec-s", sine(2, 3000)));
    ASSERT_TRUE(eventually([&] {
        return with_delivery(rt, "rec-s",
                             [](auto&, recording::DeliveryState& d) { return d.state.journal_durable_bytes > 0; });
    }));
    const auto durable =
        with_delivery(rt, "rec-s", [](auto&, recording::DeliveryState& d) { return d.state.journal_durable_bytes; });
    // With query_only set SQLite refuses writes on this connection and still answers reads, which
    // is why the row can be loaded below while rows are refused. The runtime mutex is held because
    // the connection is shared with the runtime.
    const auto refuse_rows = [&](bool refused) {
        std::lock_guard lock(rt.runtime_mutex);
        ASSERT_EQ(::sqlite3_exec(rt.core.store->db(), refused ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0",
                                 nullptr, nullptr, nullptr),
                  SQLITE_OK);
    };
    refuse_rows(true);

    ::testing::internal::CaptureStderr();
    // Queueing succeeds although the store refuses rows; the failure comes with the checkpoint.
    const bool queued = recording::ingest_pcm(rt, "rec-s", sine(2, 3000)).has_value();
    // The next checkpoint is due a second of the runtime's clock later.
    drive_clock_until(*engine->clock, [&] { return journal_thread_ended(**session); });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(queued);
    ASSERT_TRUE(journal_thread_ended(**session));
    // The label is store here and journal in the write failure above, so the log tells which side
    // refused.
    EXPECT_NE(err.find("velmora-norvalis-recording:durable-ingress-failed:store\n"
                       "velmora-norvalis-recording:durable-ingress-failed:reason:store: "),
              std::string::npos)
        << err;
    {
        std::lock_guard lock((*session)->ingress_mutex);
        EXPECT_TRUE((*session)->ingress.closed);
        EXPECT_EQ((*session)->ingress.state, recording::kIngressFailed);
    }
    EXPECT_FALSE(recording::ingest_pcm(rt, "rec-s", sine(2, 3000))) << "the ingress does not open again";
    // The block is set in memory, while the row loaded next still shows the phase before it. From
    // here until the stop the two differ.
    with_delivery(rt, "rec-s", [](auto&, recording::DeliveryState& d) {
        EXPECT_EQ(d.state.delivery_phase, DeliveryPhase::Blocked);
        EXPECT_EQ(d.state.recovery_failure, "v1:p:recovery:corrupt:0:0");
    });
    auto kept = store::recording_stream::load_recording_stream(*rt.core.store, "rec-s");
    ASSERT_TRUE(kept && *kept);
    EXPECT_NE((*kept)->delivery_phase, DeliveryPhase::Blocked) << "the store took no row meanwhile";

    // Writes are allowed again before the stop, which is then the first chance to save the block.
    refuse_rows(false);
    auto stopped = recording::handle_stop(rt, "rec-s", kEnded, kNowMs + 5000);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->state.capture_phase, CapturePhase::Stopped);
    EXPECT_EQ(stopped->state.delivery_phase, DeliveryPhase::Blocked);
    EXPECT_EQ(stopped->state.recovery_failure, "v1:p:recovery:corrupt:0:0");
    // The second chunk does not count: its checkpoint failed, so the durable length is still that
    // of the first.
    EXPECT_EQ(stopped->state.journal_durable_bytes, durable);
    auto stored = store::recording_stream::load_recording_stream(*rt.core.store, "rec-s");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, stopped->state);
}

TEST(JournalProcessing, AMemoryJournalOutOfMemoryDiscardsTheQueueWithoutBlocking) {
    // The total is shared by all memory storages, and the filler below takes the entire budget, so
    // audio left over from elsewhere would spoil the test.
    ASSERT_EQ(journal_backing::volatile_audio_total(), 0u);
    std::promise<void> release;
    // No file store is asked for, so the journal lives in memory. The gate keeps the three chunks
    // queued until the budget is used up.
    auto engine = open_test_engine(
        [&](TestEngineOptions& o) { o.launch_thread = holding_journal_threads(release.get_future().share()); });
    ASSERT_TRUE(engine);
    auto& rt = **engine;
    ASSERT_TRUE(recording::handle_start(rt, request_for("rec-m")));
    auto session = recording::lookup_session(rt, "rec-m");
    ASSERT_TRUE(session);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(recording::ingest_pcm(rt, "rec-m", sine(1, 3000)));
    {
        // Everything the budget allows is taken by another memory storage.
        journal_backing::JournalStorage filler = journal_backing::MemoryStorage{};
        const std::size_t size = journal_backing::kVolatileAudioBudget;
        // An anonymous mapping reads as zeros, and as it is only read here, it gives a source as
        // large as the budget without filling a second buffer of that size.
        void* zeros = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(zeros, MAP_FAILED);
        const auto written = journal_backing::storage_write(filler, {static_cast<const std::uint8_t*>(zeros), size});
        ::munmap(zeros, size);
        ASSERT_TRUE(written);

        ::testing::internal::CaptureStderr();
        // Opened only now that the budget is spent, so the first append finds no room.
        release.set_value();
        // The wait stays inside the block where the filler lives. If the filler were destroyed
        // earlier, its memory would return to the budget and the queued chunks could still be
        // appended.
        const bool ended = eventually([&] { return journal_thread_ended(**session); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ended);
        EXPECT_NE(err.find("velmora-norvalis-recording:durable-ingress-failed:journal\n"), std::string::npos) << err;
    }
    {
        std::lock_guard lock((*session)->ingress_mutex);
        // A state of its own, not kIngressFailed: the queue is emptied and its byte count goes
        // back to zero with it.
        EXPECT_EQ((*session)->ingress.state, recording::kIngressOutOfMemory);
        EXPECT_TRUE((*session)->ingress.queue.empty());
        EXPECT_EQ((*session)->ingress.queued_bytes, 0u);
    }
    // Running out of memory ends the intake but leaves the delivery unblocked and without a
    // recovery failure.
    with_delivery(rt, "rec-m", [](auto&, recording::DeliveryState& d) {
        EXPECT_NE(d.state.delivery_phase, DeliveryPhase::Blocked);
        EXPECT_FALSE(d.state.recovery_failure);
    });
    auto stopped = recording::handle_stop(rt, "rec-m", kEnded, kNowMs + 5000);
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->state.capture_phase, CapturePhase::Stopped);
    // Nothing of a memory journal outlives the process, so the stop succeeds and reports the
    // result as not durable.
    EXPECT_FALSE(stopped->durable);

    // A weak pointer watches the runtime without keeping it alive. After the reset below rt must
    // not be used any more.
    std::weak_ptr<RecordingRuntime> weak = engine->runtime;
    close_driving(rt, *engine->clock);
    engine->runtime.reset();
    // Polled, since a thread that is just ending may hold the runtime a moment longer. Once it is
    // gone, the memory journal's bytes must have left the shared total as well.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_TRUE(eventually([] { return journal_backing::volatile_audio_total() == 0; }));
}

}  // namespace journal_processing_cases
}  // namespace norvalis::recording::runtime_test
