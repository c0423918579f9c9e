#pragma once

// What meeting detection asks of the audio server: which processes use the
// microphone and the output, and which devices are the defaults.
//
// Objects and selectors. Every object has a 32-bit id; 1 is the system
// object, 0 names nothing. A selector is a four-character code ('prs#',
// 'dIn ' with its trailing blank) read as a big-endian 32-bit value:
//   - on the system object: 'prs#' the list of process objects, 'srst' the
//     audio service was restarted (listened to only), 'dIn ', 'dOut' and
//     'sOut' the default input, output and system-output device;
//   - on a process object: 'ppid' its process id, 'pbid' its bundle
//     identifier, 'piri' / 'piro' whether it is running input / output.
//
// `MeetingAudioProcess` is one process object as described when it was read:
// its process identifier is always greater than 0; the optional fields are
// kept exactly as read (an empty bundle identifier stays empty). Values are
// equal when every field is.
//
// Neither interface ever reports an error: a failed read is an absent value
// (an unknown running state), a failed listener registration is an absent
// cancellation. Reads are synchronous and made on the caller's serial queue.
//
// `addListener(object, selector, queue, handler)` calls `handler` on `queue`
// once for each change notification of that selector on that object. The
// returned `ListenerCancellation` removes the listener when called or when
// released, whichever comes first; after that the handler is never called
// again by this registration.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::ports {

using AudioObjectID = std::uint32_t;
using AudioSelector = std::uint32_t;

constexpr AudioSelector fourCharCode(const char (&code)[5]) {
    return (AudioSelector(std::uint8_t(code[0])) << 24) | (AudioSelector(std::uint8_t(code[1])) << 16) |
           (AudioSelector(std::uint8_t(code[2])) << 8) | AudioSelector(std::uint8_t(code[3]));
}

inline constexpr AudioObjectID audioSystemObject = 1;

namespace selectors {
inline constexpr AudioSelector processList = fourCharCode("prs#");
inline constexpr AudioSelector serviceRestarted = fourCharCode("srst");
inline constexpr AudioSelector processID = fourCharCode("ppid");
inline constexpr AudioSelector bundleID = fourCharCode("pbid");
inline constexpr AudioSelector runningInput = fourCharCode("piri");
inline constexpr AudioSelector runningOutput = fourCharCode("piro");
inline constexpr AudioSelector defaultInput = fourCharCode("dIn ");
inline constexpr AudioSelector defaultOutput = fourCharCode("dOut");
inline constexpr AudioSelector defaultSystemOutput = fourCharCode("sOut");
}  // namespace selectors

// The selector as its four characters, for logs and test names.
inline std::string selectorText(AudioSelector selector) {
    return {char(selector >> 24), char(selector >> 16), char(selector >> 8), char(selector)};
}

struct MeetingAudioProcess {
    AudioObjectID objectID = 0;
    std::int32_t processIdentifier = 0;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> bundleURL;      // an absolute path
    std::optional<std::string> executableURL;  // an absolute path

    friend bool operator==(const MeetingAudioProcess&, const MeetingAudioProcess&) = default;
};

// Removes one listener, once: when called, or when released uncalled.
// Move-only.
class ListenerCancellation {
public:
    explicit ListenerCancellation(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    ListenerCancellation(ListenerCancellation&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    ListenerCancellation& operator=(ListenerCancellation&& other) noexcept {
        if (this != &other) {
            (*this)();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    ListenerCancellation(const ListenerCancellation&) = delete;
    ListenerCancellation& operator=(const ListenerCancellation&) = delete;
    ~ListenerCancellation() { (*this)(); }

    void operator()() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }

private:
    std::function<void()> cancel_;
};

class MeetingAudioProcessObserving {
public:
    virtual ~MeetingAudioProcessObserving() = default;

    virtual std::optional<std::vector<AudioObjectID>> processObjectIDs() = 0;
    virtual std::optional<MeetingAudioProcess> process(AudioObjectID objectID) = 0;
    // 'piri' or 'piro'. Unknown when the object no longer describes the
    // process's identifier, or the flag cannot be read or is neither 0 nor 1.
    virtual std::optional<bool> runningState(const MeetingAudioProcess& process, AudioSelector selector) = 0;
    virtual std::optional<ListenerCancellation> addListener(AudioObjectID objectID, AudioSelector selector,
                                                            runtime::SerialQueue queue,
                                                            std::function<void()> handler) = 0;
};

class CaptureAudioRouteObserving {
public:
    virtual ~CaptureAudioRouteObserving() = default;

    // 'dIn ', 'dOut' or 'sOut'; absent when unreadable or 0.
    virtual std::optional<std::uint32_t> defaultDevice(AudioSelector selector) = 0;
    // A listener on the system object.
    virtual std::optional<ListenerCancellation> addListener(AudioSelector selector, runtime::SerialQueue queue,
                                                            std::function<void()> handler) = 0;
};

}  // namespace norvalis::app::ports
