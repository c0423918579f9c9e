#pragma once

// The audio-hardware vocabulary the capture path is written against: object
// ids, property addresses, buffer lists, 64-byte time stamps and the IO
// procedure signature. They are our own plain structs; the layer that serves
// them on Linux is `PulseAudioHardware`. Layouts are fixed (checked below)
// because the realtime side reads them through raw pointers.

#include <cstddef>
#include <cstdint>

namespace ostrel {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr AudioObjectID kSystemObject = 1;

// Property selectors.
constexpr std::uint32_t kDefaultOutputDevice = fourCharCode("dOut");
constexpr std::uint32_t kDefaultSystemOutputDevice = fourCharCode("sOut");
constexpr std::uint32_t kDeviceUID = fourCharCode("uid ");
constexpr std::uint32_t kObjectName = fourCharCode("lnam");
constexpr std::uint32_t kTapFormat = fourCharCode("tfmt");
constexpr std::uint32_t kTapDescription = fourCharCode("tdsc");
constexpr std::uint32_t kBufferFrameSizeRange = fourCharCode("fsz#");
constexpr std::uint32_t kScopeGlobal = fourCharCode("glob");
constexpr std::uint32_t kElementMain = 0;

// Statuses with a meaning of their own.
constexpr OSStatus kNoError = 0;
constexpr OSStatus kDevicePermissionsError = static_cast<OSStatus>(fourCharCode("!hog"));  // 560492391
constexpr OSStatus kUnspecifiedError = static_cast<OSStatus>(fourCharCode("what"));

// Stream-description format id and flags.
constexpr std::uint32_t kFormatLinearPCM = fourCharCode("lpcm");  // 1819304813
constexpr std::uint32_t kFormatFlagIsFloat = 1;
constexpr std::uint32_t kFormatFlagIsPacked = 8;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 0x20;

struct PropertyAddress {
    std::uint32_t selector;
    std::uint32_t scope = kScopeGlobal;
    std::uint32_t element = kElementMain;
};

// The 40-byte stream description of a tap.
struct StreamDescription {
    double sampleRate;
    std::uint32_t formatID;
    std::uint32_t formatFlags;
    std::uint32_t bytesPerPacket;
    std::uint32_t framesPerPacket;
    std::uint32_t bytesPerFrame;
    std::uint32_t channelsPerFrame;
    std::uint32_t bitsPerChannel;
    std::uint32_t reserved;
};
static_assert(sizeof(StreamDescription) == 40);

// The buffer-frame-size range: minimum and maximum, 16 bytes.
struct ValueRange {
    double minimum;
    double maximum;
};
static_assert(sizeof(ValueRange) == 16);

struct AudioBuffer {
    std::uint32_t numberChannels;
    std::uint32_t dataByteSize;
    void* data;
};

// A count followed by that many buffers. Lists with more than one buffer are
// laid out by `AudioBufferListStorage`; `bufferAt` reads past the first.
struct AudioBufferList {
    std::uint32_t numberBuffers;
    AudioBuffer buffers[1];
};

inline const AudioBuffer* bufferAt(const AudioBufferList* list, std::uint32_t index) {
    auto* first = reinterpret_cast<const unsigned char*>(list) + offsetof(AudioBufferList, buffers);
    return reinterpret_cast<const AudioBuffer*>(first) + index;
}

template <std::uint32_t N>
struct AudioBufferListStorage {
    std::uint32_t numberBuffers = N;
    AudioBuffer buffers[N > 0 ? N : 1] = {};

    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(this); }
};
static_assert(offsetof(AudioBufferListStorage<2>, buffers) == offsetof(AudioBufferList, buffers));

constexpr std::uint32_t kTimeStampSampleTimeValid = 1;
constexpr std::uint32_t kTimeStampHostTimeValid = 2;

// The 64-byte audio time stamp.
struct AudioTimeStamp {
    double sampleTime;
    std::uint64_t hostTime;
    double rateScalar;
    std::uint64_t wordClockTime;
    unsigned char smpteTime[24];
    std::uint32_t flags;
    std::uint32_t reserved;
};
static_assert(sizeof(AudioTimeStamp) == 64);

using AudioDeviceIOProc = OSStatus (*)(AudioObjectID device, const AudioTimeStamp* now,
                                       const AudioBufferList* inputData, const AudioTimeStamp* inputTime,
                                       AudioBufferList* outputData, const AudioTimeStamp* outputTime, void* clientData);

// An opaque handle of a registered IO procedure; 0 means none.
using AudioDeviceIOProcID = std::uintptr_t;

}  // namespace ostrel
