/*
 * Answers an audio hardware port from an in-memory table of objects, default devices and listener
 * registrations. Tests fill the table through the setters, and the port methods read it and count
 * their calls. Changing the table notifies nobody by itself: the test calls fire, which posts the
 * handlers of the matching registrations to their own queues. All state sits in one block behind
 * one mutex. Cancellations and posted calls hold that block weakly, so they do nothing once the
 * fake is gone.
 */
#include "norvalis/app/fakes/fake_audio_hardware.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace norvalis::app::fakes {

using ports::AudioObjectID;
using ports::AudioSelector;

struct FakeAudioHardware::State {
    struct Registration {
        AudioObjectID object;
        AudioSelector selector;
        runtime::SerialQueue queue;
        // Shared so that the pointer also serves as the registration's identity: a call posted by
        // fire looks for this very pointer before it runs the handler.
        std::shared_ptr<std::function<void()>> handler;
    };

    mutable std::mutex mutex;
    std::map<AudioObjectID, Object> objects;
    // When set, this replaces the keys of `objects` as the process list, so a test can list ids
    // that have no object or leave out ones that do.
    std::optional<std::vector<AudioObjectID>> explicitList;
    bool listFails = false;
    std::set<std::pair<AudioObjectID, AudioSelector>> failingListeners;
    std::map<AudioSelector, std::uint32_t> defaults;
    // Ids only grow and the map is ordered by them, so fire posts in the order of registration.
    std::map<std::uint64_t, Registration> registrations;
    std::uint64_t nextRegistration = 1;
    std::map<AudioObjectID, int> descriptions;
    int listReads = 0;
    int calls = 0;

    // The caller must hold `mutex`; the counter has no protection of its own.
    void noteCall() { ++calls; }
};

FakeAudioHardware::FakeAudioHardware() : state_(std::make_shared<State>()) {}
FakeAudioHardware::~FakeAudioHardware() = default;

std::optional<std::vector<AudioObjectID>> FakeAudioHardware::processObjectIDs() {
    std::lock_guard lock(state_->mutex);
    state_->noteCall();
    ++state_->listReads;
    // A scripted failure wins over both list sources. The read is already counted by now, so
    // failed reads show in processListReads too.
    if (state_->listFails) return std::nullopt;
    if (state_->explicitList) return state_->explicitList;
    std::vector<AudioObjectID> ids;
    for (const auto& [id, object] : state_->objects) ids.push_back(id);
    return ids;
}

std::optional<ports::MeetingAudioProcess> FakeAudioHardware::process(AudioObjectID objectID) {
    std::lock_guard lock(state_->mutex);
    state_->noteCall();
    // Counted before the lookup, so questions about unknown ids are visible to the test as well.
    ++state_->descriptions[objectID];
    const auto found = state_->objects.find(objectID);
    if (found == state_->objects.end()) return std::nullopt;
    const Object& object = found->second;
    // Ids of zero or below stand for no process: 0 and -1 give nullopt, 1 passes.
    if (std::int32_t(object.processID) <= 0) return std::nullopt;
    ports::MeetingAudioProcess result;
    result.objectID = objectID;
    result.processIdentifier = std::int32_t(object.processID);
    result.bundleIdentifier = object.bundleIdentifier;
    result.bundleURL = object.bundleURL;
    // The executable is only a fallback for a process with no bundle URL and no usable identifier.
    // A missing or empty identifier lets it through; any other text keeps it unset.
    if (!result.bundleURL && (!result.bundleIdentifier || result.bundleIdentifier->empty())) {
        result.executableURL = object.executableURL;
    }
    return result;
}

std::optional<bool> FakeAudioHardware::runningState(const ports::MeetingAudioProcess& process, AudioSelector selector) {
    std::lock_guard lock(state_->mutex);
    state_->noteCall();
    const auto found = state_->objects.find(process.objectID);
    // The process id must match as well as the object id. A description taken while the object
    // belonged to process 41 gets nullopt once the object belongs to 42.
    if (found == state_->objects.end() || std::int32_t(found->second.processID) != process.processIdentifier) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> value;
    if (selector == ports::selectors::runningInput) {
        value = found->second.runningInput;
    } else if (selector == ports::selectors::runningOutput) {
        value = found->second.runningOutput;
    }
    // Only 0 and 1 count as flag values: a stored 2 gives nullopt, not true. A selector other than
    // the two above leaves `value` empty and ends here too.
    if (!value || *value > 1) return std::nullopt;
    return *value == 1;
}

std::optional<ports::ListenerCancellation> FakeAudioHardware::addListener(AudioObjectID objectID,
                                                                          AudioSelector selector,
                                                                          runtime::SerialQueue queue,
                                                                          std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->noteCall();
    if (state_->failingListeners.contains({objectID, selector})) return std::nullopt;
    const std::uint64_t id = state_->nextRegistration++;
    state_->registrations.emplace(id, State::Registration{objectID, selector, std::move(queue),
                                                          std::make_shared<std::function<void()>>(std::move(handler))});
    // The cancellation must not keep the state alive, so it can run after the fake is destroyed.
    // Running it twice is harmless, because ids are not reused and the second erase finds nothing.
    std::weak_ptr<State> weak = state_;
    return ports::ListenerCancellation([weak, id] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->registrations.erase(id);
        }
    });
}

std::optional<std::uint32_t> FakeAudioHardware::defaultDevice(AudioSelector selector) {
    std::lock_guard lock(state_->mutex);
    state_->noteCall();
    const auto found = state_->defaults.find(selector);
    // Device 0 is treated like a missing entry, so setting 0 and setting nullopt read the same.
    if (found == state_->defaults.end() || found->second == 0) return std::nullopt;
    return found->second;
}

std::optional<ports::ListenerCancellation> FakeAudioHardware::addListener(AudioSelector selector,
                                                                          runtime::SerialQueue queue,
                                                                          std::function<void()> handler) {
    // Takes no lock here, since the overload locks the same non-recursive mutex. It also counts
    // the call, once. Such listeners are fired with `audioSystemObject` as the object.
    return addListener(ports::audioSystemObject, selector, std::move(queue), std::move(handler));
}

void FakeAudioHardware::setObject(AudioObjectID id, Object object) {
    std::lock_guard lock(state_->mutex);
    state_->objects[id] = std::move(object);
}

void FakeAudioHardware::removeObject(AudioObjectID id) {
    std::lock_guard lock(state_->mutex);
    state_->objects.erase(id);
}

void FakeAudioHardware::setFlag(AudioObjectID id, AudioSelector selector, std::optional<std::uint32_t> value) {
    std::lock_guard lock(state_->mutex);
    // An unknown id gets a default object here, and from then on it appears in the process list
    // built from the table.
    Object& object = state_->objects[id];
    if (selector == ports::selectors::runningInput) {
        object.runningInput = value;
    } else {
        object.runningOutput = value;
    }
}

void FakeAudioHardware::setProcessList(std::vector<AudioObjectID> ids) {
    std::lock_guard lock(state_->mutex);
    state_->explicitList = std::move(ids);
    // Choosing a list also ends a scripted failure, so failProcessList(true) has to come after
    // this call to have an effect.
    state_->listFails = false;
}

void FakeAudioHardware::useTableAsProcessList() {
    std::lock_guard lock(state_->mutex);
    state_->explicitList.reset();
    state_->listFails = false;
}

void FakeAudioHardware::failProcessList(bool fail) {
    std::lock_guard lock(state_->mutex);
    state_->listFails = fail;
}

void FakeAudioHardware::failListeners(AudioObjectID objectID, AudioSelector selector) {
    std::lock_guard lock(state_->mutex);
    state_->failingListeners.insert({objectID, selector});
}

void FakeAudioHardware::clearListenerFailures() {
    std::lock_guard lock(state_->mutex);
    state_->failingListeners.clear();
}

void FakeAudioHardware::setDefaultDevice(AudioSelector selector, std::optional<std::uint32_t> device) {
    std::lock_guard lock(state_->mutex);
    if (device) {
        state_->defaults[selector] = *device;
    } else {
        state_->defaults.erase(selector);
    }
}

std::size_t FakeAudioHardware::fire(AudioObjectID objectID, AudioSelector selector) {
    // Targets are copied under the lock and posted after it is released, because each posted call
    // takes the same mutex.
    std::vector<std::pair<runtime::SerialQueue, std::shared_ptr<std::function<void()>>>> targets;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& [id, registration] : state_->registrations) {
            if (registration.object == objectID && registration.selector == selector) {
                targets.emplace_back(registration.queue, registration.handler);
            }
        }
    }
    // A registration removed before its posted call runs is not called: the
    // real server's removal is synchronous in the same way.
    std::weak_ptr<State> weak = state_;
    for (auto& [queue, handler] : targets) {
        // The posted call holds the handler weakly, so it does not prolong the life of a handler
        // whose registration is removed in the meantime.
        std::weak_ptr<std::function<void()>> weakHandler = handler;
        queue.post([weak, weakHandler] {
            auto state = weak.lock();
            if (!state) return;
            std::shared_ptr<std::function<void()>> live;
            {
                std::lock_guard lock(state->mutex);
                for (const auto& [id, registration] : state->registrations) {
                    // After a removal the weak pointer yields either null or a handler that no
                    // registration holds, so nothing matches and `live` stays empty.
                    if (registration.handler == weakHandler.lock()) live = registration.handler;
                }
            }
            // Runs without the lock so that the handler can call the fake, even to cancel itself;
            // `live` keeps the function alive until it returns.
            if (live) (*live)();
        });
    }
    // The number of calls posted, which can exceed the number that run if a registration is
    // cancelled first.
    return targets.size();
}

std::size_t FakeAudioHardware::listenerCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->registrations.size();
}

std::size_t FakeAudioHardware::listenerCount(AudioObjectID objectID, AudioSelector selector) const {
    std::lock_guard lock(state_->mutex);
    return std::size_t(std::count_if(
        state_->registrations.begin(), state_->registrations.end(),
        [&](const auto& entry) { return entry.second.object == objectID && entry.second.selector == selector; }));
}

int FakeAudioHardware::descriptions(AudioObjectID objectID) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->descriptions.find(objectID);
    return found == state_->descriptions.end() ? 0 : found->second;
}

int FakeAudioHardware::processListReads() const {
    std::lock_guard lock(state_->mutex);
    return state_->listReads;
}

// Counts calls of the port methods only. The setters, fire and these reading methods do not add to
// it.
int FakeAudioHardware::hardwareCalls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

}  // namespace norvalis::app::fakes
