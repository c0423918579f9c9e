// The overlay sounds played on a PulseAudio daemon of the test's own (the
// peer's configuration): heard on the monitor of "nv_speakers", one stream at
// a time.

#include "norvalis/app/linux_pulse/pulse_sound_playback.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "norvalis/app/testing/pulse_clients.hpp"
#include "norvalis/support/testing/eventually.hpp"

namespace norvalis::app::linux_pulse::pulse_sound_playback_test {

using namespace std::chrono_literals;

std::filesystem::path soundsFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "NorvalisPackage_NorvalisSupport.bundle";
}

std::string runOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
        ::pclose(pipe);
    }
    return output;
}

int countLines(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

int recordingStreams() { return countLines(runOutput("pactl list short source-outputs 2>/dev/null")); }

// `parec` on the monitor of "nv_speakers", from its start until stop(),
// keeping the loudest sample heard so far.
class MonitorRecorder {
public:
    MonitorRecorder() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0) ::dup2(devNull, STDERR_FILENO);
            ::execlp("parec", "parec", "-d", "nv_speakers.monitor", "--raw", "--format=s16le", "--rate=48000",
                     "--channels=1", "--latency-msec=20", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        reader_ = std::thread([this, fd = fds[0]] {
            unsigned char buffer[4096];
            std::size_t held = 0;  // a sample's first byte may end one read
            ssize_t read = 0;
            while ((read = ::read(fd, buffer + held, sizeof buffer - held)) > 0) {
                const std::size_t size = held + static_cast<std::size_t>(read);
                int loudest = peak_.load();
                for (std::size_t i = 0; i + 1 < size; i += 2) {
                    auto sample = static_cast<std::int16_t>(buffer[i] | (buffer[i + 1] << 8));
                    loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
                }
                peak_.store(loudest);
                held = size % 2;
                if (held != 0) buffer[0] = buffer[size - 1];
            }
            ::close(fd);
        });
    }
    ~MonitorRecorder() { stop(); }
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    bool started() const { return pid_ > 0; }
    int peak() const { return peak_.load(); }

    // Ends the recording and answers the loudest sample it heard.
    int stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return peak_.load();
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::atomic<int> peak_{0};
};

// The loudest sample on the monitor of "nv_speakers" while `during` runs and
// after it, until a sample louder than `enough` is heard or `listen` has
// passed: a sound usually reaches the monitor within a few hundred
// milliseconds, but a null sink renders in blocks and a loaded machine
// delays both the server and the recorder, so no fixed wait is enough. The
// recording counts only once the server has its stream (the recorder may take
// seconds to connect), and ends only once the server has dropped it again, so
// the next call counts streams without it.
int monitorPeak(const std::function<void()>& during, std::chrono::milliseconds listen, int enough) {
    using norvalis::support::testing::eventually;
    const int before = recordingStreams();
    MonitorRecorder recorder;
    EXPECT_TRUE(recorder.started());
    EXPECT_TRUE(norvalis::support::testing::eventually([&] { return recordingStreams() > before; }, 30s, 20ms))
        << "the recorder connected";
    during();
    norvalis::support::testing::eventually([&] { return recorder.peak() > enough; }, listen, 20ms);
    const int peak = recorder.stop();
    norvalis::support::testing::eventually([&] { return recordingStreams() <= before; }, 30s, 20ms);
    return peak;
}

int playbackStreams() { return countLines(runOutput("pactl list short sink-inputs 2>/dev/null")); }

const auto always = [] { return true; };

// The product's two seconds to reach the server are not under test here; a
// loaded test machine may need more.
constexpr std::chrono::milliseconds kServerLimit = 30s;

TEST(PulseSoundPlaybackTest, PlaysTheSoundToTheDefaultSinkAndAnswersFalseForAMissingOne) {
    norvalis::app::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseSoundPlayback playback(soundsFolder(), kServerLimit);

    // The sounds last about a third of a second.
    EXPECT_LT(monitorPeak([] {}, 1s, 200), 200) << "the sink is silent before";
    bool played = false;
    int peak = monitorPeak([&] { played = playback.play("TolvaneStart", always); }, 20s, 1000);
    EXPECT_TRUE(played);
    EXPECT_GT(peak, 1000) << "the monitor of nv_speakers hears the sound";

    EXPECT_FALSE(playback.play("TolvaneMissing", always));
}

TEST(PulseSoundPlaybackTest, ASecondSoundStopsTheFirstStream) {
    norvalis::app::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseSoundPlayback playback(soundsFolder(), kServerLimit);
    // The peer's own loopbacks play into its sinks too.
    const int others = playbackStreams();
    ASSERT_TRUE(playback.play("TolvaneStart", always));
    EXPECT_EQ(playbackStreams(), others + 1);
    ASSERT_TRUE(playback.play("TolvaneError", always));
    EXPECT_EQ(playbackStreams(), others + 1) << "the first stream was disconnected";

    // A request that lapses after the previous sound was stopped starts none.
    int asked = 0;
    auto lapsesAtTheLastStep = [&asked] { return ++asked < 4; };
    EXPECT_FALSE(playback.play("TolvaneStop", lapsesAtTheLastStep));
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(playbackStreams(), others);
}

TEST(PulseSoundPlaybackTest, PlaysAgainAfterTheServerRestarted) {
    norvalis::app::testing::PrivatePulseDaemon daemon;
    ASSERT_TRUE(daemon.started());
    PulseSoundPlayback playback(soundsFolder(), kServerLimit);
    ASSERT_TRUE(playback.play("TolvaneStart", always));
    ASSERT_TRUE(daemon.stop());
    EXPECT_FALSE(playback.play("TolvaneStop", always)) << "no server: refused";
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(playback.play("TolvaneStop", always));
}

}  // namespace norvalis::app::linux_pulse::pulse_sound_playback_test
