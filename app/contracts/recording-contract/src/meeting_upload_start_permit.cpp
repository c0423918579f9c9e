/*
 * Lets one start operation through and refuses later ones. The state leaves pending under the
 * lock, for consumed when the start succeeds or for cancelled when it fails or the permit is given
 * up, and does not come back. The cancel callback runs only after the move to cancelled and
 * outside the lock; the destructor triggers it for a permit that is still pending.
 */
#include "norvalis/app/recording_contract/meeting_upload_start_permit.hpp"

#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_contract {

std::shared_ptr<MeetingUploadStartPermit> MeetingUploadStartPermit::make() {
    return make([](const StartOperation& start) { return start(); }, [] {});
}

std::shared_ptr<MeetingUploadStartPermit> MeetingUploadStartPermit::make(ConsumeAuthority consumeAuthority,
                                                                         CancelAuthority cancelAuthority) {
    return std::shared_ptr<MeetingUploadStartPermit>(
        new MeetingUploadStartPermit(std::move(consumeAuthority), std::move(cancelAuthority)));
}

std::expected<void, support::NorvalisError> MeetingUploadStartPermit::consume(const StartOperation& start) {
    std::unique_lock held(lock_);
    if (state_ != State::pending) {
        return std::unexpected(
            support::NorvalisError{support::NorvalisError::invalidState{std::string(alreadyConsumedMessage)}});
    }
    // The lock stays held while the start runs, so a concurrent cancel waits and then finds the
    // state settled.
    auto started = consumeAuthority_(start);
    if (started) {
        state_ = State::consumed;
        return {};
    }
    state_ = State::cancelled;
    held.unlock();
    cancelAuthority_();
    return std::unexpected(std::move(started.error()));
}

void MeetingUploadStartPermit::cancel() {
    {
        std::lock_guard held(lock_);
        if (state_ != State::pending) return;
        state_ = State::cancelled;
    }
    cancelAuthority_();
}

MeetingUploadStartPermit::~MeetingUploadStartPermit() { cancel(); }

}  // namespace norvalis::app::recording_contract
