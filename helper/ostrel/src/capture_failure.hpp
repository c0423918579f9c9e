#pragma once

// The vocabulary every step of the capture path shares: the one error value
// (`CaptureFailure`, whose description is exactly its message, since the
// application classifies failures from that text), the accepted tap format,
// the tap description object, and the check that proves the process may use
// the system-audio tap.

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_types.hpp"

namespace ostrel {

enum class CaptureFailureKind { authorizationOrDeviceAccess, captureSetup };

// "authorization-or-device-access" or "capture-setup".
const char* rawValue(CaptureFailureKind kind);

class CaptureFailure : public std::exception {
public:
    CaptureFailure(CaptureFailureKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    CaptureFailureKind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    CaptureFailureKind kind_;
    std::string message_;
};

inline CaptureFailure setupFailure(std::string message) {
    return CaptureFailure(CaptureFailureKind::captureSetup, std::move(message));
}

// What the rest of the helper needs of the tap's stream.
struct TapStreamFormat {
    double sampleRate = 0;
    std::int64_t channelCount = 0;
    std::int64_t bytesPerFrame = 0;
    bool isInterleaved = true;
};

// A process tap's description: which device stream it taps and how. The
// hardware layer may attach its own record of the tap (`layerData`). Passed
// through property reads and writes as an 8-byte object reference; whoever
// receives one from a read releases it with `releaseTapDescription`.
struct TapDescription {
    std::vector<std::int32_t> processes;  // with `exclusive`, the processes left out
    std::string deviceUID;                // empty for a global tap
    std::int64_t stream = 0;
    std::int64_t channels = 0;  // of a global tap
    std::array<std::uint8_t, 16> uuid{};
    int muteBehavior = 0;  // 0: the user keeps hearing the audio
    std::string name;
    bool isPrivate = false;
    bool exclusive = false;
    std::shared_ptr<void> layerData;
};

void releaseTapDescription(TapDescription* description);

// A fresh random UUID and its upper-case 8-4-4-4-12 text.
std::array<std::uint8_t, 16> randomUUID();
std::string uuidString(const std::array<std::uint8_t, 16>& uuid);

// The shapes of the hardware layer's property read and write.
using PropertyRead =
    std::function<OSStatus(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t* dataSize, void* data)>;
using PropertyWrite =
    std::function<OSStatus(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                           const void* qualifier, std::uint32_t dataSize, const void* data)>;

// Reads the tap's description and writes it back unchanged; a refused read or
// write means the system does not let this process use the tap. Throws a
// `CaptureFailure` of kind authorizationOrDeviceAccess.
void requireSystemAudioTapPermission(AudioObjectID tapID, const PropertyRead& read, const PropertyWrite& write);

}  // namespace ostrel
