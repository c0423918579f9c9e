/*
 * Hands out a rising generation number under a lock, so concurrent advance calls each receive a
 * different value.
 */
#include "norvalis/app/settings/settings_generation_fence.hpp"

namespace norvalis::app::settings {

std::uint64_t VelmoraNorvalisSettingsGenerationFence::advance() {
    std::lock_guard guard(lock_);
    return ++generation_;
}

std::uint64_t VelmoraNorvalisSettingsGenerationFence::current() {
    std::lock_guard guard(lock_);
    return generation_;
}

}  // namespace norvalis::app::settings
