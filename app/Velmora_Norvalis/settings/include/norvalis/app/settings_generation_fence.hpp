#pragma once

// The counter every settings change and every account-scope change
// advances, so that a publication prepared under an older generation is
// never written afterwards. Shared by reference (std::shared_ptr); starts at
// 0; safe to use from any thread.

#include <cstdint>
#include <mutex>

namespace norvalis::app {

class VelmoraNorvalisSettingsGenerationFence {
public:
    // Adds one to the generation under the fence's lock; returns the new value.
    std::uint64_t advance();

private:
    std::mutex lock_;
    std::uint64_t generation_ = 0;
};

}  // namespace norvalis::app
