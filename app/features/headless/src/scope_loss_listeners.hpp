#pragma once

#include <optional>

#include "norvalis/app/recording_contract/recording_status_contract.hpp"
#include "norvalis/app/runtime/task.hpp"

namespace norvalis::app::headless {

// What a loss of the account scope tells the meeting-notes sync above it:
// the attempt in flight is abandoned and shows `status`; the task it hands
// back runs on until the loss ended, which then cancels it.
class ScopeLossSyncListener {
public:
    virtual std::optional<runtime::Task<void>> abandonSyncForScopeLoss(
        recording_contract::RecordingHeadlessSyncStatus status) = 0;

protected:
    ~ScopeLossSyncListener() = default;
};

// What a loss of the account scope tells the reminders above it: what they
// present is withdrawn (not awaited).
class ScopeLossReminderListener {
public:
    virtual void withdrawRemindersForScopeLoss() = 0;

protected:
    ~ScopeLossReminderListener() = default;
};

}  // namespace norvalis::app::headless
