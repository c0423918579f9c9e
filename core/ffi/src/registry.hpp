#pragma once

// The process-wide handle registries: one lock each, a map from handle to a
// shared object, and a counter that issues 1, 2, 3... and never reuses a
// value. A lookup takes its own reference, so a close never waits for calls
// in flight and the object lives until the last of them returns. A lock
// whose holder failed is marked; the recording and companion registries then
// refuse every later acquisition, the auth and engine registries go on.

#include <cstdint>
#include <expected>
#include <memory>
#include <type_traits>
#include <unordered_map>

#include <norvalis/support/poison_mutex.hpp>

namespace norvalis::ffi {

enum class RegistryFailure { Unknown, Marked, Exhausted, Busy };

template <class T>
class HandleRegistry {
public:
    explicit HandleRegistry(bool refuses_when_marked) : refuses_when_marked_(refuses_when_marked) {}

    std::expected<std::uint64_t, RegistryFailure> add(std::shared_ptr<T> object) {
        auto state = state_.lock();
        if (refuses_when_marked_ && state.poisoned()) return std::unexpected(RegistryFailure::Marked);
        const std::uint64_t handle = state->next;
        if (handle == 0 || state->objects.contains(handle)) return std::unexpected(RegistryFailure::Exhausted);
        state->objects.emplace(handle, std::move(object));
        ++state->next;
        return handle;
    }

    // `inside` runs under the lock (the failure it throws marks the lock).
    template <class Inside = void (*)()>
    std::expected<std::shared_ptr<T>, RegistryFailure> find(
        std::uint64_t handle, Inside inside = [] {}) {
        if (handle == 0) return std::unexpected(RegistryFailure::Unknown);
        auto state = state_.lock();
        if (refuses_when_marked_ && state.poisoned()) return std::unexpected(RegistryFailure::Marked);
        inside();
        const auto found = state->objects.find(handle);
        if (found == state->objects.end()) return std::unexpected(RegistryFailure::Unknown);
        return found->second;
    }

    // As find, but Busy instead of waiting when another thread holds the lock.
    std::expected<std::shared_ptr<T>, RegistryFailure> try_find(std::uint64_t handle) {
        auto state = state_.try_lock();
        if (!state) return std::unexpected(RegistryFailure::Busy);
        if (refuses_when_marked_ && state->poisoned()) return std::unexpected(RegistryFailure::Marked);
        const auto found = (*state)->objects.find(handle);
        if (found == (*state)->objects.end()) return std::unexpected(RegistryFailure::Unknown);
        return found->second;
    }

    // Runs `body(object)` on the handle's object while holding the lock, for
    // state that only ever changes under it; its result, or the lookup's failure.
    template <class Body>
    auto with_object(std::uint64_t handle, Body&& body)
        -> std::expected<std::invoke_result_t<Body, T&>, RegistryFailure> {
        if (handle == 0) return std::unexpected(RegistryFailure::Unknown);
        auto state = state_.lock();
        if (refuses_when_marked_ && state.poisoned()) return std::unexpected(RegistryFailure::Marked);
        const auto found = state->objects.find(handle);
        if (found == state->objects.end()) return std::unexpected(RegistryFailure::Unknown);
        return body(*found->second);
    }

    // As with_object, but Busy instead of waiting when another thread holds
    // the lock.
    template <class Body>
    auto try_with_object(std::uint64_t handle, Body&& body)
        -> std::expected<std::invoke_result_t<Body, T&>, RegistryFailure> {
        auto state = state_.try_lock();
        if (!state) return std::unexpected(RegistryFailure::Busy);
        if (refuses_when_marked_ && state->poisoned()) return std::unexpected(RegistryFailure::Marked);
        const auto found = (*state)->objects.find(handle);
        if (found == (*state)->objects.end()) return std::unexpected(RegistryFailure::Unknown);
        return body(*found->second);
    }

    // Runs `body` while holding the lock (tests use it to be the other thread).
    template <class Body>
    void while_locked(Body&& body) {
        auto state = state_.lock();
        body();
    }

    // Releases the registry's reference under the lock, so that the object
    // whose last reference this was is torn down before the close returns.
    template <class Inside = void (*)()>
    std::expected<void, RegistryFailure> remove(
        std::uint64_t handle, Inside inside = [] {}) {
        if (handle == 0) return std::unexpected(RegistryFailure::Unknown);
        auto state = state_.lock();
        if (refuses_when_marked_ && state.poisoned()) return std::unexpected(RegistryFailure::Marked);
        inside();
        if (state->objects.erase(handle) == 0) return std::unexpected(RegistryFailure::Unknown);
        return {};
    }

    // Takes the registry's reference out under the lock and hands it to the
    // caller, for objects whose shutdown must not run under the lock.
    std::expected<std::shared_ptr<T>, RegistryFailure> take(std::uint64_t handle) {
        if (handle == 0) return std::unexpected(RegistryFailure::Unknown);
        auto state = state_.lock();
        if (refuses_when_marked_ && state.poisoned()) return std::unexpected(RegistryFailure::Marked);
        const auto found = state->objects.find(handle);
        if (found == state->objects.end()) return std::unexpected(RegistryFailure::Unknown);
        auto object = std::move(found->second);
        state->objects.erase(found);
        return object;
    }

private:
    struct State {
        std::uint64_t next = 1;
        std::unordered_map<std::uint64_t, std::shared_ptr<T>> objects;
    };
    support::PoisonMutex<State> state_;
    bool refuses_when_marked_;
};

// What the registries hold (objects.hpp); built by their open functions.
struct CredentialSourceObject;
struct CompanionOwnerObject;
class RetiredEngineObject;
class RecordingEngineObject;

HandleRegistry<CredentialSourceObject>& auth_registry();
HandleRegistry<CompanionOwnerObject>& companion_registry();
HandleRegistry<RetiredEngineObject>& engine_registry();
HandleRegistry<RecordingEngineObject>& recording_registry();

}  // namespace norvalis::ffi
