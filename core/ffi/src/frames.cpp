// The recording functions that need no engine of their own: the encryption
// counters and the retired engine registry.

#include <utility>

#include "frame.hpp"
#include "lookup.hpp"
#include "objects.hpp"
#include "response_documents.hpp"

using namespace norvalis::ffi;

extern "C" {

// Recording engine.

uint32_t recording_encryption_metrics(CoreResponse* out) noexcept {
    if (out == nullptr) return 1;
    *out = CoreResponse{};
    return guarded(6, [&]() -> std::uint32_t {
        const auto entries = norvalis::audio_key::diagnostics::process_diagnostics().metrics_entries();
        // Every counter is one of 8 flag contexts times 44 events; more means
        // the snapshot itself is damaged.
        if (entries.size() > norvalis::audio_key::diagnostics::kEncryptionContextCount *
                                 norvalis::audio_key::diagnostics::kEncryptionEventCount) {
            return 4;
        }
        return write_response(out, write_encryption_metrics(entries), 1048576, 4);
    });
}

// Nothing in this interface registers a retired engine, so every handle answers 2.
uint32_t engine_retire_v3(uint64_t handle) noexcept {
    return guarded(8, [&]() -> std::uint32_t { return engine_registry().remove(handle) ? 0 : 2; });
}

}  // extern "C"
