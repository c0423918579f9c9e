/*
 * Checks byte arguments, copies answers into heap buffers for the C caller and frees them again
 * through the exported free functions. A buffer filled by write_response owns a new[] array whose
 * len and cap both equal the text size. The free functions first let an empty buffer pass as
 * already released, then refuse a malformed one. The four handle registries are also created here.
 */
#include "frame.hpp"

#include <memory>

#include "registry.hpp"
#include <norvalis/support/json.hpp>
#include <norvalis/support/secret.hpp>

namespace norvalis::ffi {

// The order of the checks decides the status: a null pointer gives null_status even with len 0 and
// min 0, and the UTF-8 scan reads the bytes only once the length is known to be in range.
std::uint32_t check_bytes(const std::uint8_t* data, std::uint64_t len, std::uint64_t min, std::uint64_t max, bool utf8,
                          std::uint32_t null_status, std::uint32_t range_status) noexcept {
    if (data == nullptr) return null_status;
    if (len < min || len > max) return range_status;
    if (utf8 && !support::is_valid_utf8(bytes(data, len))) return 3;
    return 0;
}

std::uint32_t write_response(CoreResponse* out, std::string_view text, std::uint64_t max, std::uint32_t write_failure) {
    if (text.empty() || text.size() > max) return write_failure;
    // The copy is made before out is touched, so an allocation that throws leaves out as it was;
    // the exception then travels to the caller's guarded body.
    auto copy = std::make_unique<std::uint8_t[]>(text.size());
    std::memcpy(copy.get(), text.data(), text.size());
    *out = CoreResponse{copy.release(), text.size(), text.size()};
    return 0;
}

bool response_empty(const CoreResponse& buffer) noexcept {
    return buffer.ptr == nullptr && buffer.len == 0 && buffer.cap == 0;
}

bool response_well_formed(const CoreResponse& buffer) noexcept {
    return buffer.ptr != nullptr && buffer.cap != 0 && buffer.len <= buffer.cap;
}

void release_response(CoreResponse& buffer) noexcept {
    // The pointer is kept aside because the reset clears it. An empty buffer ends in delete[] of
    // null, which does nothing, so reduction_free_v1 can pass empty parts.
    std::uint8_t* data = buffer.ptr;
    buffer = CoreResponse{};
    delete[] data;
}

// Created on first use and never destroyed: calls may arrive from threads
// that outlive static destruction.
HandleRegistry<CredentialSourceObject>& auth_registry() {
    static auto* registry = new HandleRegistry<CredentialSourceObject>(false);
    return *registry;
}
HandleRegistry<CompanionOwnerObject>& companion_registry() {
    static auto* registry = new HandleRegistry<CompanionOwnerObject>(true);
    return *registry;
}
HandleRegistry<RetiredEngineObject>& engine_registry() {
    static auto* registry = new HandleRegistry<RetiredEngineObject>(false);
    return *registry;
}
HandleRegistry<RecordingEngineObject>& recording_registry() {
    static auto* registry = new HandleRegistry<RecordingEngineObject>(true);
    return *registry;
}

}  // namespace norvalis::ffi

using namespace norvalis::ffi;

extern "C" {

uint32_t recording_response_free(CoreResponse* buffer) noexcept {
    if (buffer == nullptr) return 1;
    if (response_empty(*buffer)) return 0;
    if (!response_well_formed(*buffer)) return 3;
    release_response(*buffer);
    return 0;
}

uint32_t companion_control_response_free(CoreResponse* buffer) noexcept {
    return guarded(5, [&]() -> std::uint32_t {
        if (buffer == nullptr) return 1;
        if (response_empty(*buffer)) return 0;
        if (!response_well_formed(*buffer)) return 3;
        release_response(*buffer);
        return 0;
    });
}

// The bytes hold the bearer credential: they are wiped before release, and a
// buffer that is not well-formed still has its words cleared.
uint32_t auth_response_free(CoreResponse* buffer) noexcept {
    if (buffer == nullptr) return 1;
    if (response_empty(*buffer)) return 0;
    // The words are cleared before the check, so a second call on the same buffer finds it empty
    // and answers 0.
    const CoreResponse held = *buffer;
    *buffer = CoreResponse{};
    if (!response_well_formed(held)) return 5;
    norvalis::support::wipe(held.ptr, static_cast<std::size_t>(held.cap));
    delete[] held.ptr;
    return 0;
}

uint32_t reduction_free_v1(PolicyReduction* buffer) noexcept {
    return guarded(10, [&]() -> std::uint32_t {
        if (buffer == nullptr) return 1;
        const auto usable = [](const CoreResponse& part) { return response_empty(part) || response_well_formed(part); };
        // Both parts are checked before either is released, so status 9 leaves the two buffers
        // untouched.
        if (!usable(buffer->first) || !usable(buffer->second)) return 9;
        release_response(buffer->first);
        release_response(buffer->second);
        return 0;
    });
}

}  // extern "C"
