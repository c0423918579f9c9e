/*
 * Guards the active flag with one mutex, so any thread may test or end a state.
 */
#include "norvalis/app/hosted_account_authority.hpp"

namespace norvalis::app {

bool HostedAccountState::isActive() const {
    std::lock_guard guard(lock_);
    return active_;
}

void HostedAccountState::invalidate() {
    std::lock_guard guard(lock_);
    active_ = false;
}

}  // namespace norvalis::app
