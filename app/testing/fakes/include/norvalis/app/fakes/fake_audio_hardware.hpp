#pragma once

// A scripted audio server behind both meeting-detection hardware ports.
//
// - Objects: `setObject(id, object)` puts a process object into the table
//   (its process id, identifiers and flag values); the process list answers
//   the table's ids in ascending order unless a list was set with
//   `setProcessList` (which may name ids without an object) or made
//   unreadable with `failProcessList`.
// - Reads follow the port's rules: a 'ppid' of 0 (or an id not in the table)
//   is no process; a running state is unknown when the object now has
//   another process id, when the flag is unreadable (absent) or not 0/1.
// - `failListeners(object, selector)` makes every later registration of that
//   pair fail until `clearListenerFailures()`.
// - `fire(object, selector)` posts the handler of every live registration of
//   that pair onto its queue and answers how many there were.
// - `setDefaultDevice(selector, id)`: 'dIn ', 'dOut', 'sOut' (absent or 0
//   reads as absent).
// - Counters: live listeners, descriptions made per object, reads of the
//   list, and every hardware call of either port.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvalis/app/ports/meeting_audio.hpp"

namespace norvalis::app::fakes {

class FakeAudioHardware final : public ports::MeetingAudioProcessObserving, public ports::CaptureAudioRouteObserving {
public:
    struct Object {
        std::uint32_t processID = 0;
        std::optional<std::string> bundleIdentifier;
        std::optional<std::string> bundleURL;
        std::optional<std::string> executableURL;
        std::optional<std::uint32_t> runningInput = 0;
        std::optional<std::uint32_t> runningOutput = 0;
    };

    FakeAudioHardware();
    ~FakeAudioHardware() override;

    // MeetingAudioProcessObserving
    std::optional<std::vector<ports::AudioObjectID>> processObjectIDs() override;
    std::optional<ports::MeetingAudioProcess> process(ports::AudioObjectID objectID) override;
    std::optional<bool> runningState(const ports::MeetingAudioProcess& process, ports::AudioSelector selector) override;
    std::optional<ports::ListenerCancellation> addListener(ports::AudioObjectID objectID, ports::AudioSelector selector,
                                                           runtime::SerialQueue queue,
                                                           std::function<void()> handler) override;
    // CaptureAudioRouteObserving
    std::optional<std::uint32_t> defaultDevice(ports::AudioSelector selector) override;
    std::optional<ports::ListenerCancellation> addListener(ports::AudioSelector selector, runtime::SerialQueue queue,
                                                           std::function<void()> handler) override;

    void setObject(ports::AudioObjectID id, Object object);
    void removeObject(ports::AudioObjectID id);
    // 'piri' or 'piro'.
    void setFlag(ports::AudioObjectID id, ports::AudioSelector selector, std::optional<std::uint32_t> value);
    void setProcessList(std::vector<ports::AudioObjectID> ids);
    void useTableAsProcessList();
    void failProcessList(bool fail);
    void failListeners(ports::AudioObjectID objectID, ports::AudioSelector selector);
    void clearListenerFailures();
    void setDefaultDevice(ports::AudioSelector selector, std::optional<std::uint32_t> device);

    std::size_t fire(ports::AudioObjectID objectID, ports::AudioSelector selector);

    std::size_t listenerCount() const;
    std::size_t listenerCount(ports::AudioObjectID objectID, ports::AudioSelector selector) const;
    int descriptions(ports::AudioObjectID objectID) const;
    int processListReads() const;
    // Every read and registration made, of either port.
    int hardwareCalls() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace norvalis::app::fakes
