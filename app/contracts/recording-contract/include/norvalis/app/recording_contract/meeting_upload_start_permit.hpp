#pragma once

// A one-shot gate around the start of one upload, shared by whoever holds it.
//
// The permit moves only forward: pending to consumed, or pending to
// cancelled. consume runs the start operation through the consume authority
// at most once over the permit's life, while holding the permit's lock, so a
// concurrent cancel or second consume waits for the start to finish and then
// finds the permit no longer pending. Once the permit is not pending, consume
// fails with invalidState "Meeting upload start authority was already
// consumed." (also for a cancelled permit) and runs nothing. A consume
// authority that fails leaves the permit cancelled; the cancel authority then
// runs, after the lock is released, and the caller receives the authority's
// own error. cancel withdraws a pending permit; dropping the last reference
// to a pending permit cancels it. The cancel authority runs at most once and
// never after a successful consume.
//
// The lock is not re-entrant: neither authority nor the start operation may
// call consume or cancel on the same permit.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "norvalis/app/account_contract/account_scope.hpp"
#include "norvalis/app/support/norvalis_error.hpp"

namespace norvalis::app::recording_contract {

class MeetingUploadStartPermit {
public:
    enum class State { pending, consumed, cancelled };

    using StartOperation = std::function<std::expected<void, support::NorvalisError>()>;
    using ConsumeAuthority = std::function<std::expected<void, support::NorvalisError>(const StartOperation&)>;
    using CancelAuthority = std::function<void()>;

    static constexpr std::string_view alreadyConsumedMessage = "Meeting upload start authority was already consumed.";

    // Runs the start operation itself and passes its failure on; cancelling
    // does nothing.
    static std::shared_ptr<MeetingUploadStartPermit> make();
    static std::shared_ptr<MeetingUploadStartPermit> make(ConsumeAuthority consumeAuthority,
                                                          CancelAuthority cancelAuthority);

    std::expected<void, support::NorvalisError> consume(const StartOperation& start);
    void cancel();

    MeetingUploadStartPermit(const MeetingUploadStartPermit&) = delete;
    MeetingUploadStartPermit& operator=(const MeetingUploadStartPermit&) = delete;
    ~MeetingUploadStartPermit();

private:
    MeetingUploadStartPermit(ConsumeAuthority consumeAuthority, CancelAuthority cancelAuthority)
        : consumeAuthority_(std::move(consumeAuthority)), cancelAuthority_(std::move(cancelAuthority)) {}

    std::mutex lock_;
    State state_ = State::pending;  // guarded by lock_
    ConsumeAuthority consumeAuthority_;
    CancelAuthority cancelAuthority_;
};

}  // namespace norvalis::app::recording_contract
