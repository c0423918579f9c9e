#pragma once

// The meeting-detection hardware ports on a PulseAudio server (or
// pipewire-pulse): `norvalis::app::ports::MeetingAudioProcessObserving` and
// `norvalis::app::ports::CaptureAudioRouteObserving` in one object, on its own threaded
// mainloop and context, connected without autospawn.
//
// - Process objects are the server's clients that carry a process id:
//   object id = client index + 2 (1 is the system object, 0 nothing). The
//   list is the client list, read in one call, without the clients that
//   have none (made by a module, or still connecting); more than 256
//   listed clients reads as unreadable.
// - 'ppid' is the client property "application.process.id" as a decimal in
//   1..2^31-1 (anything else: not a process). 'pbid' is the process's
//   application identity from "/proc" (`norvalis::app::linux_proc::applicationIdentity`),
//   there is no bundle location, and the executable is "/proc/<pid>/exe",
//   read only when the identity is absent or empty.
// - 'piri' is true when the client owns an uncorked source output on a
//   source that is not a sink's monitor (recording what is played is not
//   microphone use); 'piro' when it owns an uncorked sink input. A client
//   that is gone, or whose process id changed, answers unknown.
// - Devices: 'dIn ' is the default source's index + 1, 'dOut' the default
//   sink's index + 1, 'sOut' the sink with the lowest index + 1; absent when
//   there is none.
// - Listeners (`VelmoraNorvalisHALListener`) are fed by the server's
//   subscription: a client appearing, changing (a connecting client gains
//   its process id so) or leaving fires 'prs#'; a source output
//   or sink input event fires 'piri' or 'piro' on its owner's object (on
//   every object listened to when the owner is no longer known); a server,
//   sink or source event re-reads the defaults and fires the selectors that
//   changed. A failed or ended connection is made again (after 250 ms, then
//   after twice as long each time, at most 32 s, until it succeeds), then
//   fires 'srst'. Handlers run on the queue given.
// - Every read is a synchronous round trip to the server made on the
//   caller's thread, limited to 5 seconds; a failure of any kind is an
//   absent value. It must not be called on the mainloop thread. While the
//   connection is not ready a read answers absent at once: a connection
//   that does not settle (libpulse can block its own thread reading the
//   cookie) never holds up the caller. Construction waits up to 5 seconds
//   for the first connection to settle, on a deadline of its own.

#include <memory>

#include "norvalis/app/ports/meeting_audio.hpp"
#include "norvalis/app/runtime/serial_queue.hpp"

namespace norvalis::app::linux_pulse {

// One registration of a block for one selector on one object. The block
// receives the selectors of one notification. `invalidate` removes it (more
// than once is harmless); releasing the last reference invalidates it.
class VelmoraNorvalisHALListener {
public:
    using Block = std::function<void(const std::vector<ports::AudioSelector>& addresses)>;
    struct Registry;

    // Null when the registration fails (the source is not connected).
    static std::shared_ptr<VelmoraNorvalisHALListener> create(std::shared_ptr<Registry> registry,
                                                              ports::AudioObjectID objectID,
                                                              ports::AudioSelector selector, runtime::SerialQueue queue,
                                                              Block block);
    ~VelmoraNorvalisHALListener();
    void invalidate();

    ports::AudioObjectID objectID() const { return objectID_; }
    ports::AudioSelector selector() const { return selector_; }

private:
    VelmoraNorvalisHALListener(std::shared_ptr<Registry> registry, std::uint64_t id, ports::AudioObjectID objectID,
                               ports::AudioSelector selector);

    std::weak_ptr<Registry> registry_;
    std::uint64_t id_;
    ports::AudioObjectID objectID_;
    ports::AudioSelector selector_;
};

class PulseMeetingAudioSource final : public ports::MeetingAudioProcessObserving,
                                      public ports::CaptureAudioRouteObserving {
public:
    PulseMeetingAudioSource();
    ~PulseMeetingAudioSource() override;

    std::optional<std::vector<ports::AudioObjectID>> processObjectIDs() override;
    std::optional<ports::MeetingAudioProcess> process(ports::AudioObjectID objectID) override;
    std::optional<bool> runningState(const ports::MeetingAudioProcess& process, ports::AudioSelector selector) override;
    std::optional<ports::ListenerCancellation> addListener(ports::AudioObjectID objectID, ports::AudioSelector selector,
                                                           runtime::SerialQueue queue,
                                                           std::function<void()> handler) override;
    std::optional<std::uint32_t> defaultDevice(ports::AudioSelector selector) override;
    std::optional<ports::ListenerCancellation> addListener(ports::AudioSelector selector, runtime::SerialQueue queue,
                                                           std::function<void()> handler) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace norvalis::app::linux_pulse
