#include "system_audio_pcm_intake.hpp"

#include <cmath>
#include <utility>

#include "norvalis/app/audio/pcm.hpp"

namespace norvalis::app::audio {

namespace {

double intakeResamplerRate(double target) { return target > 8000 ? target : 8000; }

}  // namespace

SystemAudioPcmIntake::SystemAudioPcmIntake(double targetSampleRate, std::uint64_t nowNs)
    : targetSampleRate_(targetSampleRate),
      resampler_(intakeResamplerRate(targetSampleRate)),
      sampleRateMonitor_(std::isfinite(targetSampleRate) ? targetSampleRate : intakeResamplerRate(targetSampleRate),
                         nowNs) {
    resampler_.inputRate = intakeResamplerRate(targetSampleRate);
}

void SystemAudioPcmIntake::begin(ChunkHandler onChunk, TimedChunkHandler onTimed, HealthHandler onHealth,
                                 std::uint64_t nowNs) {
    pending_.clear();
    pendingReadOffset_ = 0;
    awaitingCaptureTimeline_ = static_cast<bool>(onTimed);
    captureTimelinePending_.clear();
    captureTimelineHostTime_.reset();
    captureTimelineOutputSamples_ = 0;
    resampler_.inputRate = intakeResamplerRate(targetSampleRate_);
    resampler_.reset();
    sampleRateMonitor_.reset(targetSampleRate_, nowNs);
    if (onTimed) {
        onTimedChunk_ = onTimed;
        onChunk_ = [onTimed](Bytes pcm) { onTimed(std::move(pcm), std::nullopt); };
    } else {
        onTimedChunk_ = nullptr;
        onChunk_ = std::move(onChunk);
    }
    onHealth_ = std::move(onHealth);
}

void SystemAudioPcmIntake::reset(std::uint64_t nowNs) {
    pending_.clear();
    pendingReadOffset_ = 0;
    awaitingCaptureTimeline_ = false;
    captureTimelinePending_.clear();
    captureTimelineHostTime_.reset();
    captureTimelineOutputSamples_ = 0;
    sampleRateMonitor_.reset(targetSampleRate_, nowNs);
    onChunk_ = nullptr;
    onTimedChunk_ = nullptr;
    onHealth_ = nullptr;
}

bool SystemAudioPcmIntake::hold(const Bytes& data) {
    if (captureTimelinePending_.size() + data.size() > captureTimelineHoldBytes) return false;
    captureTimelinePending_.insert(captureTimelinePending_.end(), data.begin(), data.end());
    return true;
}

SystemAudioPcmIntake::Bytes SystemAudioPcmIntake::endHold() {
    awaitingCaptureTimeline_ = false;
    return std::exchange(captureTimelinePending_, Bytes{});
}

std::optional<double> SystemAudioPcmIntake::consume(const Bytes& data, std::optional<std::uint64_t> measuredAt) {
    pending_.insert(pending_.end(), data.begin(), data.end());
    const std::size_t available = pending_.size() - pendingReadOffset_;
    const std::size_t whole = available & ~std::size_t{1};
    if (whole < 2) return std::nullopt;
    const std::size_t start = pendingReadOffset_;
    pendingReadOffset_ += whole;

    std::optional<double> effectiveRate;
    if (measuredAt) {
        const auto observation = sampleRateMonitor_.observe(static_cast<std::int64_t>(whole), *measuredAt);
        if (observation.newInputRate) {
            effectiveRate = *observation.newInputRate;
            applyInputRate(*observation.newInputRate, false);
        }
        if (observation.isLow && observation.healthRate && onHealth_) {
            onHealth_(SystemAudioHealthEvent{SystemAudioHealthEventKind::effectiveSampleRateLow,
                                             *observation.healthRate, targetSampleRate_, observation.lowRateStreak});
        }
    }

    Bytes chunk(pending_.begin() + static_cast<std::ptrdiff_t>(start),
                pending_.begin() + static_cast<std::ptrdiff_t>(start + whole));
    compactPending();
    if (!onChunk_) return std::nullopt;

    if (resamplerBypassing()) {
        deliverPCM16(chunk);
    } else {
        pcm::decodeFloats(chunk, decodeScratch_);
        if (!decodeScratch_.empty()) deliverResampled(resampler_.process(decodeScratch_));
    }
    return effectiveRate;
}

std::optional<double> SystemAudioPcmIntake::applyDeclaredRate(double declared, std::uint64_t nowNs) {
    const double rounded = std::round(declared);
    const auto outcome = sampleRateMonitor_.applyDeclaredRate(declared, nowNs);
    if (outcome.referenceChanged) {
        applyInputRate(rounded, true);
        return rounded;
    }
    if (outcome.newInputRate) {
        applyInputRate(rounded, false);
        return rounded;
    }
    return std::nullopt;
}

void SystemAudioPcmIntake::flush() { deliverResampled(resampler_.flush()); }

void SystemAudioPcmIntake::compactPending() {
    if (pendingReadOffset_ >= 1 && (pendingReadOffset_ > 32768 || 2 * pendingReadOffset_ >= pending_.size())) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingReadOffset_));
        pendingReadOffset_ = 0;
    }
}

bool SystemAudioPcmIntake::resamplerBypassing() const {
    return std::fabs(resampler_.inputRate - resampler_.outputRate()) < BandLimitedSincResampler::nearEqualRateBypassHz;
}

void SystemAudioPcmIntake::applyInputRate(double rate, bool flushWhileResampling) {
    const double newRate = rate > 8000 ? rate : 8000;
    const bool resampling = !resamplerBypassing();
    bool flush = false;
    if (flushWhileResampling) {
        flush = resampling;
    } else {
        flush = resampling && std::fabs(newRate - resampler_.inputRate) > 1e-12 &&
                std::fabs(newRate - resampler_.outputRate()) < BandLimitedSincResampler::nearEqualRateBypassHz;
    }
    if (flush) deliverResampled(resampler_.flush());
    resampler_.inputRate = newRate;
}

void SystemAudioPcmIntake::deliverResampled(const std::vector<float>& samples) {
    if (samples.empty() || !onChunk_) return;
    pcm::encodePCM16(samples, encodeScratch_);
    if (!encodeScratch_.empty()) deliverPCM16(encodeScratch_);
}

void SystemAudioPcmIntake::deliverPCM16(const Bytes& bytes) {
    if (bytes.empty() || !onChunk_) return;
    std::optional<std::uint64_t> hostTime;
    if (captureTimelineHostTime_) {
        hostTime = hostTimeAdvanced(*captureTimelineHostTime_, captureTimelineOutputSamples_, targetSampleRate_);
    }
    captureTimelineOutputSamples_ += bytes.size() / 2;
    if (onTimedChunk_) {
        onTimedChunk_(bytes, hostTime);
    } else {
        onChunk_(bytes);
    }
}

}  // namespace norvalis::app::audio
