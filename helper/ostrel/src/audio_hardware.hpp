#pragma once

// The audio-hardware layer under `SystemAudioCapture`: property reads and
// writes on audio objects, process taps, aggregate devices and IO procedures.
// `PulseAudioHardware` serves it from a PulseAudio server; tests script it.
//
// Property data shapes: 'dOut' and 'sOut' on the system object, a 4-byte
// device id; 'uid ' and 'lnam' on a device, an 8-byte `std::string*` that the
// caller deletes (null when there is no string); 'tfmt' on a tap, a 40-byte
// `StreamDescription`; 'tdsc' on a tap, an 8-byte `TapDescription*` that the
// caller releases; 'fsz#' on a device, a 16-byte `ValueRange`.
// Every operation answers a status: 0 for success.

#include <functional>
#include <string>
#include <vector>

#include "audio_types.hpp"
#include "capture_failure.hpp"

namespace ostrel {

struct AggregateTap {
    std::string uid;
    bool drift = false;
};

struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    std::string mainSubDevice;
    std::vector<std::string> subDevices;
    std::vector<AggregateTap> taps;
    bool tapAutoStart = false;
    bool isPrivate = false;
    bool stacked = false;
};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual OSStatus getPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                     const void* qualifier, std::uint32_t* dataSize, void* data) = 0;
    virtual OSStatus setPropertyData(AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                                     const void* qualifier, std::uint32_t dataSize, const void* data) = 0;
    virtual OSStatus createProcessTap(const TapDescription& description, AudioObjectID* tap) = 0;
    virtual OSStatus destroyProcessTap(AudioObjectID tap) = 0;
    virtual OSStatus createAggregateDevice(const AggregateDeviceDescription& description, AudioObjectID* device) = 0;
    virtual OSStatus destroyAggregateDevice(AudioObjectID device) = 0;
    virtual OSStatus createIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                    AudioDeviceIOProcID* procID) = 0;
    virtual OSStatus destroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    // May be called from another thread than the one that started the device.
    virtual OSStatus deviceStart(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    virtual OSStatus deviceStop(AudioObjectID device, AudioDeviceIOProcID procID) = 0;
    // The device's liveness: `listener` is told, at most once and on any
    // thread, when the running device is lost (its server went away or stops
    // answering). Nothing, the default, removes it. A layer whose devices
    // cannot be lost never calls it.
    virtual void setDeviceLostListener(std::function<void(OSStatus)>) {}
    // Told after every IO cycle handed to the IO procedure, on the IO thread,
    // once the procedure returned. Nothing, the default, removes it.
    virtual void setCycleListener(std::function<void()>) {}

    PropertyRead propertyRead() {
        return [this](AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                      const void* qualifier, std::uint32_t* dataSize, void* data) {
            return getPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
        };
    }
    PropertyWrite propertyWrite() {
        return [this](AudioObjectID object, const PropertyAddress* address, std::uint32_t qualifierSize,
                      const void* qualifier, std::uint32_t dataSize, const void* data) {
            return setPropertyData(object, address, qualifierSize, qualifier, dataSize, data);
        };
    }
};

}  // namespace ostrel
