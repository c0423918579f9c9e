#pragma once

// The lock that serialises the key loads of the process. A load that fails by
// an exception while holding it leaves it poisoned, and every later load then
// fails with LockFailed.

#include "norvalis/support/poison_mutex.hpp"

namespace norvalis::audio_key::detail {

support::PoisonMutex<int>& key_lock();

}  // namespace norvalis::audio_key::detail
