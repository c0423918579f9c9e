#include "norvalis/app/audio/system_audio_values.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace norvalis::app::audio {

namespace {

// The status the system answers when device permission is refused.
constexpr std::string_view kRefusedPermissionStatus = "560492391";

constexpr std::array<std::string_view, 3> kPermissionMessagePrefixes{
    "AudioHardwareCreateProcessTap failed:",
    "Unable to verify system audio access:",
    "System audio access is not allowed:",
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view trimmedText(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<SystemAudioFailureKind> normalizedFailureKind(std::optional<std::string_view> rawValue,
                                                            std::string_view message) {
    if (!rawValue) return std::nullopt;
    const auto kind = support::enumFromRawValue<SystemAudioFailureKind>(*rawValue);
    if (!kind) return std::nullopt;
    if (*kind == SystemAudioFailureKind::captureSetup) return kind;
    for (const auto prefix : kPermissionMessagePrefixes) {
        if (message.starts_with(prefix) && trimmedText(message.substr(prefix.size())) == kRefusedPermissionStatus) {
            return SystemAudioFailureKind::authorizationOrDeviceAccess;
        }
    }
    return SystemAudioFailureKind::captureSetup;
}

std::optional<double> parseDeclaredSampleRate(std::string_view line) {
    constexpr std::string_view key = "samplerate=";
    std::size_t found = std::string_view::npos;
    for (std::size_t i = 0; i + key.size() <= line.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < key.size(); ++k) {
            if (std::tolower(static_cast<unsigned char>(line[i + k])) != key[k]) {
                match = false;
                break;
            }
        }
        if (match) {
            found = i;
            break;
        }
    }
    if (found == std::string_view::npos) return std::nullopt;
    std::size_t end = found + key.size();
    const std::size_t begin = end;
    while (end < line.size() && (std::isdigit(static_cast<unsigned char>(line[end])) || line[end] == '.')) ++end;
    const std::string run(line.substr(begin, end - begin));
    if (run.empty()) return std::nullopt;
    double value = 0;
    const auto [rest, error] = std::from_chars(run.data(), run.data() + run.size(), value);
    if (error != std::errc{} || rest != run.data() + run.size()) return std::nullopt;
    if (value < 8000 || value > 96000) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> hostTimeAdvanced(std::uint64_t base, std::uint64_t frames, double sampleRate) {
    if (!std::isfinite(sampleRate) || !(sampleRate > 0)) return std::nullopt;
    // Host time is CLOCK_MONOTONIC nanoseconds: one tick per nanosecond.
    constexpr double numerator = 1;
    constexpr double denominator = 1;
    const double nanoseconds = static_cast<double>(frames) * 1e9 / sampleRate;
    const double ticks = denominator * nanoseconds / numerator;
    if (!std::isfinite(ticks) || ticks < 0 || ticks >= 18446744073709551616.0) return std::nullopt;
    const double rounded = std::round(ticks);
    if (rounded >= 18446744073709551616.0) return std::nullopt;
    const auto advance = static_cast<std::uint64_t>(rounded);
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(base, advance, &sum)) return std::nullopt;
    return sum;
}

}  // namespace norvalis::app::audio
