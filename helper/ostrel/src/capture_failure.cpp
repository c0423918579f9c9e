#include "capture_failure.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>

namespace ostrel {

const char* rawValue(CaptureFailureKind kind) {
    return kind == CaptureFailureKind::authorizationOrDeviceAccess ? "authorization-or-device-access" : "capture-setup";
}

void releaseTapDescription(TapDescription* description) { delete description; }

std::array<std::uint8_t, 16> randomUUID() {
    std::array<std::uint8_t, 16> uuid{};
    std::size_t filled = 0;
    while (filled < uuid.size()) {
        const ssize_t got = getrandom(uuid.data() + filled, uuid.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string uuidString(const std::array<std::uint8_t, 16>& uuid) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        std::snprintf(digits, sizeof digits, "%02X", uuid[i]);
        text += digits;
    }
    return text;
}

void requireSystemAudioTapPermission(AudioObjectID tapID, const PropertyRead& read, const PropertyWrite& write) {
    const PropertyAddress address{kTapDescription, kScopeGlobal, kElementMain};
    TapDescription* description = nullptr;
    std::uint32_t size = sizeof(description);
    const OSStatus readStatus = read(tapID, &address, 0, nullptr, &size, &description);
    if (readStatus != kNoError || description == nullptr || size != sizeof(description)) {
        // A reference handed over with a refused answer is still ours to release.
        if (description != nullptr && size == sizeof(description)) releaseTapDescription(description);
        throw CaptureFailure(CaptureFailureKind::authorizationOrDeviceAccess,
                             "Unable to verify system audio access: " + std::to_string(readStatus));
    }
    const OSStatus writeStatus = write(tapID, &address, 0, nullptr, sizeof(description), &description);
    releaseTapDescription(description);
    if (writeStatus != kNoError) {
        throw CaptureFailure(CaptureFailureKind::authorizationOrDeviceAccess,
                             "System audio access is not allowed: " + std::to_string(writeStatus));
    }
}

}  // namespace ostrel
