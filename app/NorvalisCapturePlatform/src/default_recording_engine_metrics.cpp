// The recording engine's capture metrics: the periodic metrics event while
// mixed audio flows, the rate-limited fallback-silence events, and the
// quality report written beside the recording when a stop settles the native
// audio pump.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "norvalis/app/default_recording_engine.hpp"
#include "norvalis/app/private_filesystem.hpp"

namespace norvalis::app {

namespace {

constexpr std::int64_t metricsIntervalMs = 3000;
constexpr std::int64_t fallbackLogIntervalMs = 2000;
constexpr const char* notPrivateReport = "Recording quality report is not a private regular file";

std::string fixedTwo(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
    return std::string(buffer, written.ptr);
}

std::string barJoined(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '|';
        out += parts[i];
    }
    return out;
}

// Writes `bytes` to a new owner-only file beside `path` and renames it over
// `path`; the temporary file is removed on failure.
std::expected<void, std::string> writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::random_device random;
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(random()));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("open: ") + std::strerror(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string reason = std::string("write: ") + std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(reason);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string reason = std::string("sync: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(reason);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::string("rename: ") + std::strerror(errno);
        ::unlink(temporary.c_str());
        return std::unexpected(reason);
    }
    return {};
}

bool isPrivateRegularFile(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0600;
}

}  // namespace

void DefaultRecordingEngine::updateMetrics() {
    const std::int64_t now = nowMs();
    if (now - lastMetricsLogAtMs_ < metricsIntervalMs) return;
    lastMetricsLogAtMs_ = now;
    const std::int64_t elapsedMs = std::max<std::int64_t>(1, now - startAtMs_);
    qualityCounters_.endedAtMs = now;
    qualityCounters_.maxMicStallMs = std::max({std::int64_t{0}, qualityCounters_.maxMicStallMs, now - lastMicChunkAtMs_});
    qualityCounters_.maxSystemStallMs =
        std::max({std::int64_t{0}, qualityCounters_.maxSystemStallMs, now - lastSystemChunkAtMs_});
    qualityCounters_.maxConsecutiveSystemSilentMs =
        std::max(qualityCounters_.maxConsecutiveSystemSilentMs, systemSilenceTracker_.maxConsecutiveSilentMs);
    qualityCounters_.systemSilentWarningEvents = systemSilenceTracker_.warningEvents;
    const auto report = RecordingQualityAssessment::evaluate(qualityCounters_, qualityThresholds_, elapsedMs, mixedBytes_);
    const double kbps = static_cast<double>(mixedBytes_) * 8.0 / static_cast<double>(elapsedMs);

    // Logged from a task of its own so that logging never delays chunk
    // handling; the counters are read when that task runs on the actor.
    rt::spawn(services_.actors, metricsLogTask(weak_from_this(), now, elapsedMs, kbps, report));
}

rt::Async<void> DefaultRecordingEngine::metricsLogTask(std::weak_ptr<DefaultRecordingEngine> weak, std::int64_t tickNow,
                                                       std::int64_t elapsed, double rate,
                                                       RecordingQualityReport tickReport) {
    auto engine = weak.lock();
    if (!engine) co_return;
    auto reading = engine->isolated([tickNow, elapsed, rate, tickReport](DefaultRecordingEngine& e) {
        return e.metricsMetadata(tickNow, elapsed, rate, tickReport);
    });
    auto metadata = co_await std::move(reading);
    auto logging = engine->logger_->info("recording-engine:metrics", std::move(metadata));
    co_await std::move(logging);
}

LogMetadata DefaultRecordingEngine::metricsMetadata(std::int64_t tickNow, std::int64_t elapsed, double rate,
                                                    const RecordingQualityReport& tickReport) const {
    const auto& c = qualityCounters_;
    return LogMetadata{
        {"mixedChunks", std::to_string(mixedChunkCount_)},
        {"mixedBytes", std::to_string(mixedBytes_)},
        {"micChunks", std::to_string(micChunkCount_)},
        {"systemChunks", std::to_string(systemChunkCount_)},
        {"elapsedMs", std::to_string(elapsed)},
        {"kbps", fixedTwo(rate)},
        {"systemAudioActive", systemAudioActive_ ? "true" : "false"},
        {"micStallMs", std::to_string(std::max<std::int64_t>(0, tickNow - lastMicChunkAtMs_))},
        {"systemStallMs", std::to_string(std::max<std::int64_t>(0, tickNow - lastSystemChunkAtMs_))},
        {"maxMicStallMs", std::to_string(c.maxMicStallMs)},
        {"maxSystemStallMs", std::to_string(c.maxSystemStallMs)},
        {"transientPopSamples", std::to_string(c.transientPopSamples)},
        {"fallbackEvents", std::to_string(c.microphoneFallbackEvents + c.systemFallbackEvents)},
        {"microphoneFallbackEvents", std::to_string(c.microphoneFallbackEvents)},
        {"systemFallbackEvents", std::to_string(c.systemFallbackEvents)},
        {"microphoneRestartAttempts", std::to_string(c.microphoneRestartAttempts)},
        {"microphoneRestartFailures", std::to_string(c.microphoneRestartFailures)},
        {"systemRestartAttempts", std::to_string(c.systemRestartAttempts)},
        {"systemUnexpectedExits", std::to_string(c.systemUnexpectedExits)},
        {"lowEffectiveSampleRateEvents", std::to_string(c.lowEffectiveSampleRateEvents)},
        {"maxConsecutiveSystemSilentMs", std::to_string(c.maxConsecutiveSystemSilentMs)},
        {"systemSilentWarningEvents", std::to_string(c.systemSilentWarningEvents)},
        {"qualityPassed", tickReport.passed ? "true" : "false"},
        {"qualityViolations", barJoined(tickReport.violations)},
        {"qualityWarnings", barJoined(tickReport.warnings)},
    };
}

rt::Async<void> DefaultRecordingEngine::logFallbackSilence(std::string lane, std::int64_t stalledMs,
                                                           std::int64_t insertedBytes) {
    const bool microphone = lane == "microphone";
    if (microphone ? !config_.enableMicrophone : !config_.enableSystemAudio) co_return;
    const std::int64_t now = nowMs();
    std::int64_t& lastLogged = microphone ? lastMicFallbackLogAtMs_ : lastSystemFallbackLogAtMs_;
    if (now - lastLogged < fallbackLogIntervalMs) co_return;
    lastLogged = now;
    // The system lane's event carries the area name that the diagnostics
    // allowlist knows.
    const std::string event =
        microphone ? "recording-engine:microphone:fallback-silence" : "recording-engine:system-audio:fallback-silence";
    if (microphone) {
        qualityCounters_.microphoneFallbackEvents += 1;
    } else {
        qualityCounters_.systemFallbackEvents += 1;
    }
    auto logging = logger_->warn(event, LogMetadata{{"stalledMs", std::to_string(std::max<std::int64_t>(0, stalledMs))},
                                                    {"bytes", std::to_string(std::max<std::int64_t>(0, insertedBytes))}});
    co_await std::move(logging);
}

RecordingQualityReport DefaultRecordingEngine::makeQualityReport(std::int64_t durationMs, std::int64_t mixedBytes) {
    qualityCounters_.endedAtMs = nowMs();
    qualityCounters_.maxConsecutiveSystemSilentMs =
        std::max(qualityCounters_.maxConsecutiveSystemSilentMs, systemSilenceTracker_.maxConsecutiveSilentMs);
    qualityCounters_.systemSilentWarningEvents = systemSilenceTracker_.warningEvents;
    return RecordingQualityAssessment::evaluate(qualityCounters_, qualityThresholds_, durationMs, mixedBytes);
}

std::optional<std::string> DefaultRecordingEngine::writeQualityReport(const RecordingQualityReport& report,
                                                                      std::optional<std::string> preferredLocation,
                                                                      std::optional<std::string> secondLocation) {
    if (!writeQualityReportEnabled_) return std::nullopt;
    std::filesystem::path base;
    if (preferredLocation) {
        base = *preferredLocation;
    } else if (secondLocation) {
        base = *secondLocation;
    } else if (activeContext_) {
        base = std::filesystem::path(artifactsDirectory_) / artifactFileName(*activeContext_);
    } else {
        base = std::filesystem::path(artifactsDirectory_) / "session-quality.wav";
    }
    std::filesystem::path location = base;
    location.replace_extension("quality.json");

    auto failed = [this, &location](std::string error) -> std::optional<std::string> {
        rt::spawn(services_.actors,
                  logEventTask(logger_, LogLevel::warn, "recording-engine:quality-report:write-failed",
                               LogMetadata{{"path", location.string()}, {"error", std::move(error)}}));
        return std::nullopt;
    };

    // Whatever already sits at the location must be a file of ours: a link
    // or another kind of entry is left alone rather than replaced.
    {
        struct stat status {};
        if (::lstat(location.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) return failed(notPrivateReport);
    }
    std::string bytes;
    try {
        // Through the map-backed form, which orders the keys.
        const nlohmann::json sorted = nlohmann::json::parse(encodeJSON(report).dump());
        bytes = sorted.dump(2);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    if (auto written = writeAtomically(location, bytes); !written) return failed(written.error());
    NorvalisPrivateFilesystem::hardenExistingFile(location.string());
    if (!isPrivateRegularFile(location)) return failed(notPrivateReport);
    return location.string();
}

}  // namespace norvalis::app
